/*
 * sim_dm.cpp - the simulator's data mover service: one XCOMM server endpoint
 * and thread per listen address serving CONFIG, OPEN, READ, WRITE, SYNC,
 * CHECK, CLOSE and DELETE on files under the data mover directory, with the
 * fault knobs of sim.h. One thread per endpoint receives the requests and
 * hands each to a small pool of workers, chosen by connection and file, so
 * connections and files are served in parallel while the requests of one
 * file are applied in the order they arrive. Data I/O runs without any
 * shared lock: a connection's lock covers only its table of open files.
 */
#include "sim_dm.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dm_wire.h"
#include "sim_int.h"
#include "sim_velt.h"
#include "xcomm_tls.h"

namespace {

const uint32_t DM_REQ_MAX = DM_HDR_SIZE + (16u << 20) - 64; /* largest request we take */

const unsigned DM_WORKERS = 4; /* per listen address */

/* An open file; the descriptor closes with the last request using it. */
struct dm_open_file_t {
    int fd = -1;
    bool writable = false;
    std::string name;
    int64_t velt_image = 0; /* an empty file of an image block transfer stored */
    dm_open_file_t(int d, bool w, std::string n) : fd(d), writable(w), name(std::move(n)) {}
    dm_open_file_t(const dm_open_file_t &) = delete;
    dm_open_file_t &operator=(const dm_open_file_t &) = delete;
    ~dm_open_file_t()
    {
        if (fd >= 0)
            close(fd);
    }
};
using dm_file_ptr = std::shared_ptr<dm_open_file_t>;

/* One connection; it lives while the listener or a queued request uses it. */
struct dm_conn_t {
    uint64_t gen = 0;
    bool tls = false;        /* the connection runs TLS */
    uint64_t data_bytes = 0; /* the receiving thread only */
    std::mutex lock;         /* guards next_lo and files */
    uint16_t next_lo = 1;
    std::map<uint32_t, dm_file_ptr> files;
};
using dm_conn_ptr = std::shared_ptr<dm_conn_t>;

/* The requests of one file of one connection (or of a connection's file
 * slot, for an open): they go to one worker while any of them is queued. */
struct dm_key_t {
    const xcomm_fd_t *fd;
    uint64_t gen;
    uint32_t rfid;
    bool operator<(const dm_key_t &o) const
    {
        return fd != o.fd ? fd < o.fd : gen != o.gen ? gen < o.gen : rfid < o.rfid;
    }
};

/* A request on its way to a worker, with the fault knob picked for it. */
struct dm_work_t {
    xcomm_msg_t *m = nullptr;
    dm_key_t key = {};
    dm_conn_ptr conn;
    bool faulty = false;
    sim_dm_fault_t f;
};

struct dm_listener_t;

/* One worker: its queue is served in order. */
struct dm_worker_t {
    dm_listener_t *l = nullptr;
    std::mutex lock;            /* guards q */
    std::condition_variable cv; /* q has work; stop */
    std::deque<dm_work_t> q;
    std::thread thr;
    unsigned load = 0; /* requests queued or in service (the listener's keys_lock) */
};

struct dm_key_use_t {
    unsigned worker = 0;
    unsigned queued = 0;
};

struct dm_fault_state_t {
    sim_dm_fault_t f;
    int seen = 0;
    int used = 0;
};

struct dm_listener_t {
    sim_dm_t *dm = nullptr;
    std::string addr;
    xcomm_endp_t endp;
    bool ready = false;
    std::thread thr;
    std::mutex conns_lock; /* guards conns; taken after the endpoint lock (close_cb) */
    std::map<const xcomm_fd_t *, dm_conn_ptr> conns;
    dm_worker_t workers[DM_WORKERS];
    std::mutex keys_lock; /* guards keys and every worker's load */
    std::map<dm_key_t, dm_key_use_t> keys;
};

} // namespace

struct sim_dm_t {
    sim_t *sim = nullptr;
    sim_config_t cfg;
    std::string dir;
    bool temp_dir = false;
    xcomm_ctx_t ctx;
    std::vector<std::unique_ptr<dm_listener_t>> lis;
    std::atomic<bool> stop{false};
    uint16_t port = 0;
    /* Guards the knobs and counters below. */
    std::mutex lock;
    std::vector<dm_fault_state_t> faults;
    int64_t close_after = -1;
    uint64_t capacity = 0;
    uint64_t used = 0;    /* bytes the files grew by, charged after their writes */
    uint64_t pending = 0; /* growth of the writes running now, held against capacity */
    std::map<int, uint64_t> counts;
    uint64_t connections = 0;
};

namespace {


void log_dm(sim_dm_t *dm, int level, const char *fmt, const std::string &a, long b)
{
    sim_log(dm->sim, level, fmt, a.c_str(), b);
}

xcomm_msg_t *alloc_msg(xcomm_endp_t *, xcomm_fd_t *, const uint8_t *peek, uint32_t len)
{
    if (len < XCOMM_HDR_SIZE)
        return nullptr;
    xcomm_hdr_t h;
    xcomm_hdr_unpack(peek, &h);
    uint32_t size = xcomm_hdr_get_size(&h);
    if (size < DM_HDR_SIZE || size > DM_REQ_MAX)
        return nullptr;
    /* The transport fills the whole payload before the request is seen. */
    return xcomm_msg_alloc_uninit(size);
}

/* The connection's files close once the requests still queued for it are done. */
void close_cb(xcomm_endp_t *endp, xcomm_fd_t *fd, int)
{
    auto *l = static_cast<dm_listener_t *>(endp->user_ctx);
    dm_conn_ptr gone;
    std::lock_guard<std::mutex> g(l->conns_lock);
    auto it = l->conns.find(fd);
    if (it != l->conns.end()) {
        gone = std::move(it->second);
        l->conns.erase(it);
    }
}

int accept_cb(xcomm_endp_t *endp, xcomm_fd_t *)
{
    auto *l = static_cast<dm_listener_t *>(endp->user_ctx);
    std::lock_guard<std::mutex> g(l->dm->lock);
    l->dm->connections++;
    return 0;
}

dm_conn_ptr conn_of(dm_listener_t *l, const xcomm_fd_t *fd, uint64_t gen)
{
    std::lock_guard<std::mutex> g(l->conns_lock);
    dm_conn_ptr &c = l->conns[fd];
    if (c == nullptr || c->gen != gen) {
        c = std::make_shared<dm_conn_t>();
        c->gen = gen;
        c->tls = fd->ops == &xcomm_tls_ops;
    }
    return c;
}

/* A remote name as a path under the data mover directory; false when it
 * would leave it (absolute parts are taken relative, ".." is refused). */
bool map_name(const std::string &dir, const char *name, size_t max, std::string *out)
{
    size_t n = strnlen(name, max);
    if (n == 0 || n == max)
        return false;
    std::string rel;
    std::string part;
    for (size_t i = 0; i <= n; i++) {
        char ch = i < n ? name[i] : '/';
        if (ch == '/' || ch == '\\') {
            if (part == "..")
                return false;
            if (!part.empty() && part != ".") {
                if (!rel.empty())
                    rel += '/';
                rel += part;
            }
            part.clear();
        } else {
            part += ch;
        }
    }
    if (rel.empty())
        return false;
    *out = dir + "/" + rel;
    return true;
}

void make_parents(const std::string &path)
{
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

/* True when the data file lies under an encrypted LSU ("<dir>/server_host/LSU/file"). */
bool encrypted_path(const sim_dm_t *dm, const std::string &path)
{
    std::string rel = path.substr(dm->dir.size() + 1);
    size_t a = rel.find('/');
    size_t b = a == std::string::npos ? a : rel.find('/', a + 1);
    return b != std::string::npos && sim_lsu_encrypted(&dm->cfg, rel.substr(a + 1, b - a - 1));
}

struct reply_t {
    dm_hdr_t h = {};
    std::vector<uint8_t> body; /* after the header */
    xcomm_msg_t *data = nullptr; /* read data already in its reply message (after 16 bytes) */
    bool close_conn = false;
    int delay_ms = 0;
};

/* One request being served: what the command functions read and fill. */
struct dm_req_t {
    sim_dm_t *dm;
    dm_conn_t *c;
    dm_hdr_t rq;
    const uint8_t *data; /* after the header */
    uint32_t dlen;
    uint16_t disk_error; /* a write's disk write fails with this errno (knob), 0: none */
    dm_file_ptr file;    /* the open file the request names (file commands) */
    reply_t *rp;
};

void cmd_config(dm_req_t *q)
{
    dm_config_t cf = {q->dm->cfg.dm_pref_bsz, 0, 0, 0, 0, q->dm->cfg.dm_reserve_mb};
    q->rp->body.resize(DM_CONFIG_BODY);
    dm_config_pack(&cf, q->rp->body.data());
    q->rp->h.fid_lo = q->rp->h.fid_hi = 0;
    q->rp->h.off = 0;
}

/* The open flags of a request's mode (make_parents: its folders are
 * created first); false for a mode without read, write or create. */
bool open_flags(uint32_t mode, int *oflags, bool *writable, bool *make_parents)
{
    *writable = true;
    *make_parents = false;
    if (mode & DM_MODE_RDONLY) {
        *oflags = O_RDONLY;
        *writable = false;
    } else if (mode & DM_MODE_CREATE) {
        *oflags = O_RDWR | O_CREAT;
        *make_parents = true;
    } else if (mode & DM_MODE_RDWR) {
        *oflags = O_RDWR;
    } else {
        return false;
    }
    if (mode & DM_MODE_TRUNC)
        *oflags |= O_TRUNC;
    return true;
}

/* Adds an open file to the connection's table: its fid_lo (never 0). */
uint16_t add_file(dm_conn_t *c, uint16_t slot, dm_file_ptr of)
{
    std::lock_guard<std::mutex> g(c->lock);
    uint16_t lo = c->next_lo;
    while (lo == 0 || c->files.count(((uint32_t)slot << 16) | lo))
        lo++;
    c->next_lo = (uint16_t)(lo + 1);
    c->files[((uint32_t)slot << 16) | lo] = std::move(of);
    return lo;
}

void cmd_open(dm_req_t *q)
{
    sim_dm_t *dm = q->dm;
    reply_t *rp = q->rp;
    rp->body.assign(DM_OPEN_BODY, 0);
    std::string path;
    int oflags = 0;
    bool writable = false, parents = false;
    dm_open_body_t ob;
    if (q->dlen < DM_OPEN_BODY + 1) {
        rp->h.status = EINVAL;
        return;
    }
    dm_open_body_unpack(q->data, &ob);
    if (!map_name(dm->dir, (const char *)q->data + DM_OPEN_BODY, q->dlen - DM_OPEN_BODY, &path)) {
        rp->h.status = EINVAL;
        return;
    }
    if (!q->c->tls && encrypted_path(dm, path)) {
        sim_log(dm->sim, SIM_LOG_ERR, "dm: %s needs encryption, refused over a plain connection\n",
                path.c_str());
        rp->h.status = EACCES;
        return;
    }
    if (!open_flags(ob.mode, &oflags, &writable, &parents)) {
        rp->h.status = EINVAL;
        return;
    }
    if (parents)
        make_parents(path);
    int fd = open(path.c_str(), oflags | O_CLOEXEC, 0600);
    if (fd < 0) {
        rp->h.status = (uint16_t)errno;
        return;
    }
    struct stat st;
    fstat(fd, &st);
    auto of = std::make_shared<dm_open_file_t>(fd, writable, path);
    if (st.st_size == 0 && path.size() > dm->dir.size()) {
        uint64_t vsize = 0;
        of->velt_image = sim_velt_image_of_file(dm->sim, path.substr(dm->dir.size() + 1), &vsize);
        st.st_size = (off_t)vsize;
    }
    rp->h.fid_lo = add_file(q->c, q->rq.fid_hi, std::move(of));
    /* Attribute words and mode echoed, with the file's size. */
    ob.size = (uint64_t)st.st_size;
    ob.pad = 0;
    dm_open_body_pack(&ob, rp->body.data());
}

void cmd_delete(dm_req_t *q)
{
    std::string path;
    if (!map_name(q->dm->dir, (const char *)q->data, q->dlen, &path))
        q->rp->h.status = EINVAL;
    else if (unlink(path.c_str()) != 0)
        q->rp->h.status = (uint16_t)errno;
}

/* Up to len bytes of the file at off into dst: 0 and *got, or an errno. */
int read_file(sim_dm_t *dm, const dm_open_file_t &of, uint64_t off, uint32_t len, uint8_t *dst,
              uint32_t *got)
{
    *got = 0;
    if (of.velt_image != 0)
        return sim_velt_read_image(dm->sim, of.velt_image, off, len, dst, got) != 0 ? EIO : 0;
    while (*got < len) {
        ssize_t n = pread(of.fd, dst + *got, len - *got, (off_t)(off + *got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        *got += (uint32_t)n;
    }
    return 0;
}

/* Reads straight into the reply message (no copies of the data); only the
 * bytes read are sent, so the payload needs no zeroing. */
void cmd_read(dm_req_t *q)
{
    uint32_t len = dm_hdr_get_len(&q->rq);
    if (len > DM_REQ_MAX - DM_HDR_SIZE) {
        q->rp->h.status = EINVAL;
        return;
    }
    xcomm_msg_t *m = xcomm_msg_alloc_uninit(DM_HDR_SIZE + len);
    if (m == nullptr) {
        q->rp->h.status = ENOMEM;
        return;
    }
    uint8_t *dst = static_cast<uint8_t *>(m->sgl[0].iov_base) + DM_HDR_SIZE;
    uint32_t got = 0;
    int err = read_file(q->dm, *q->file, q->rq.off, len, dst, &got);
    if (err != 0) {
        q->rp->h.status = (uint16_t)err;
        xcomm_msg_free(m);
        return;
    }
    m->sgl[0].iov_len = DM_HDR_SIZE + got;
    q->rp->data = m;
}

/* Holds `grow` bytes of the capacity for a write about to run; false (no
 * space) when the stored bytes and those of the writes running would pass
 * the capacity. */
bool space_hold(sim_dm_t *dm, uint64_t grow)
{
    std::lock_guard<std::mutex> g(dm->lock);
    if (dm->capacity != 0 && dm->used + dm->pending + grow > dm->capacity)
        return false;
    dm->pending += grow;
    return true;
}

/* The write is over: its bytes count as stored only when it succeeded. */
void space_settle(sim_dm_t *dm, uint64_t grow, bool written)
{
    std::lock_guard<std::mutex> g(dm->lock);
    dm->pending -= grow;
    if (written)
        dm->used += grow;
}

/* All of n bytes at off: 0 or an errno. */
int write_file(int fd, const uint8_t *p, uint32_t n, uint64_t off)
{
    uint32_t put = 0;
    while (put < n) {
        ssize_t w = pwrite(fd, p + put, n - put, (off_t)(off + put));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : EIO;
        put += (uint32_t)w;
    }
    return 0;
}

/* The capacity is charged with the bytes the file grows by once they are
 * written; a write that fails charges nothing. */
void cmd_write(dm_req_t *q)
{
    uint32_t len = dm_hdr_get_len(&q->rq);
    if (len != q->dlen) {
        q->rp->h.status = EINVAL;
        return;
    }
    if (!q->file->writable) {
        q->rp->h.status = EBADF;
        return;
    }
    struct stat st;
    fstat(q->file->fd, &st);
    uint64_t end = q->rq.off + len;
    uint64_t grow = end > (uint64_t)st.st_size ? end - (uint64_t)st.st_size : 0;
    if (!space_hold(q->dm, grow)) {
        q->rp->h.status = SIM_DM_NOSPC;
        return;
    }
    int err = q->disk_error != 0 ? q->disk_error : write_file(q->file->fd, q->data, len, q->rq.off);
    space_settle(q->dm, grow, err == 0);
    q->rp->h.status = (uint16_t)err;
}

void cmd_sync(dm_req_t *q)
{
    if (fsync(q->file->fd) != 0)
        q->rp->h.status = (uint16_t)errno;
}

void cmd_check(dm_req_t *q)
{
    struct stat st;
    if (fstat(q->file->fd, &st) != 0)
        q->rp->h.status = (uint16_t)errno;
}

/* The file left the connection's table when it was looked up; its
 * descriptor closes with the last request using it. */
void cmd_close(dm_req_t *) {}

/* The data mover's commands, one row each: whether the request names an
 * open file of the connection (an unknown one answers EBADF), and the
 * function that serves it. Codes without a row answer EOPNOTSUPP. */
struct dm_cmd_t {
    int cmd;
    bool on_file;
    void (*fn)(dm_req_t *q);
};

const dm_cmd_t DM_CMDS[] = {
    {DM_CMD_CONFIG, false, cmd_config}, {DM_CMD_OPEN, false, cmd_open},
    {DM_CMD_DELETE, false, cmd_delete}, {DM_CMD_READ, true, cmd_read},
    {DM_CMD_WRITE, true, cmd_write},    {DM_CMD_SYNC, true, cmd_sync},
    {DM_CMD_CHECK, true, cmd_check},    {DM_CMD_CLOSE, true, cmd_close},
};

const dm_cmd_t *find_cmd(int cmd)
{
    for (const dm_cmd_t &c : DM_CMDS)
        if (c.cmd == cmd)
            return &c;
    return nullptr;
}

/* The open file a request names (a close takes it out of the table). */
dm_file_ptr take_file(dm_conn_t *c, const dm_hdr_t &rq)
{
    std::lock_guard<std::mutex> g(c->lock);
    auto it = c->files.find(dm_hdr_rfid(&rq));
    if (it == c->files.end())
        return nullptr;
    dm_file_ptr file = it->second;
    if (rq.cmd == DM_CMD_CLOSE)
        c->files.erase(it); /* the descriptor closes with the last reference */
    return file;
}

/* Serves one request; fills the reply (its header echoes the request's,
 * with the status). */
void serve(sim_dm_t *dm, dm_conn_t &c, const dm_hdr_t &rq, const uint8_t *data, uint32_t dlen,
           uint16_t disk_error, reply_t *rp)
{
    rp->h = rq;
    rp->h.status = 0;
    rp->h.len_hi = 0;
    const dm_cmd_t *cmd = find_cmd(rq.cmd);
    if (cmd == nullptr) {
        rp->h.status = EOPNOTSUPP;
        return;
    }
    dm_req_t q = {dm, &c, rq, data, dlen, disk_error, nullptr, rp};
    if (cmd->on_file && (q.file = take_file(&c, rq)) == nullptr) {
        rp->h.status = EBADF;
        return;
    }
    cmd->fn(&q);
}

/* The knob that applies to this request, if any (counts it). */
bool pick_fault(sim_dm_t *dm, int cmd, sim_dm_fault_t *out)
{
    std::lock_guard<std::mutex> g(dm->lock);
    dm->counts[cmd]++;
    for (dm_fault_state_t &s : dm->faults) {
        if (s.f.cmd >= 0 && s.f.cmd != cmd)
            continue;
        s.seen++;
        if (s.seen < s.f.nth)
            continue;
        if (s.f.count > 0 && s.used >= s.f.count)
            continue;
        s.used++;
        *out = s.f;
        return true;
    }
    return false;
}

void send_reply(dm_listener_t *l, xcomm_msg_t *req, const reply_t &rp, int64_t size)
{
    sim_dm_t *dm = l->dm;
    xcomm_msg_t *rsp = nullptr;
    if (rp.data != nullptr && size < 0) {
        rsp = rp.data; /* data in place: only the header is written */
        dm_hdr_pack(&rp.h, static_cast<uint8_t *>(rsp->sgl[0].iov_base));
    } else {
        uint32_t dlen = rp.data != nullptr ? rp.data->sgl[0].iov_len - DM_HDR_SIZE
                                           : (uint32_t)rp.body.size();
        const uint8_t *dsrc = rp.data != nullptr
                                  ? static_cast<const uint8_t *>(rp.data->sgl[0].iov_base) + DM_HDR_SIZE
                                  : rp.body.data();
        uint32_t full = DM_HDR_SIZE + dlen;
        uint32_t n = size >= 0 ? (uint32_t)size : full;
        rsp = xcomm_msg_alloc(n);
        if (rsp == nullptr) {
            xcomm_msg_free(rp.data);
            xcomm_msg_free(req);
            return;
        }
        std::vector<uint8_t> bytes(full);
        dm_hdr_pack(&rp.h, bytes.data());
        if (dlen > 0)
            memcpy(bytes.data() + DM_HDR_SIZE, dsrc, dlen);
        if (n > 0)
            memcpy(rsp->sgl[0].iov_base, bytes.data(), std::min(n, full));
        xcomm_msg_free(rp.data);
    }
    xcomm_msg_make_response(rsp, req);
    rsp->flags |= XCOMM_MSGF_AUTOFREE;
    int rc;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((rc = xcomm_send_msg(&dm->ctx, &l->endp, rsp)) == XCOMM_ERR_BUSY &&
           std::chrono::steady_clock::now() < give_up && !dm->stop.load()) {
        xcomm_timeout_t t = {0, 10000};
        xcomm_endp_wait(&dm->ctx, &l->endp, nullptr, &t, 0);
    }
    if (rc != 0)
        xcomm_msg_free(rsp);
    xcomm_msg_free(req);
}

/* Serves one request on a worker: the knob's status or the service, the
 * knob's changes to the reply, its delay, then the reply. */
void work(dm_listener_t *l, dm_work_t &w)
{
    sim_dm_t *dm = l->dm;
    xcomm_msg_t *m = w.m;
    const uint8_t *p = static_cast<const uint8_t *>(m->sgl[0].iov_base);
    uint32_t size = m->sgl[0].iov_len;
    dm_hdr_t rq;
    dm_hdr_unpack(p, &rq);
    const sim_dm_fault_t &f = w.f;
    reply_t rp;
    if (w.faulty && f.status != 0) {
        rp.h = rq;
        rp.h.len_hi = 0;
        rp.h.status = f.status;
    } else {
        uint16_t disk_error = w.faulty && rq.cmd == DM_CMD_WRITE ? w.f.disk_error : 0;
        serve(dm, *w.conn, rq, p + DM_HDR_SIZE, size - DM_HDR_SIZE, disk_error, &rp);
    }
    int64_t rsize = -1;
    if (w.faulty) {
        rp.h.off += (uint64_t)f.off_delta;
        if (f.slot >= 0)
            rp.h.fid_hi = (uint16_t)f.slot;
        if (f.reply_cmd >= 0)
            rp.h.cmd = (uint8_t)f.reply_cmd;
        if (f.reply_size >= 0)
            rsize = f.reply_size;
        if (f.delay_ms > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.delay_ms);
            while (!dm->stop.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    send_reply(l, m, rp, rsize);
}

/* A request of key is done. */
void release_key(dm_listener_t *l, const dm_key_t &key)
{
    std::lock_guard<std::mutex> g(l->keys_lock);
    auto it = l->keys.find(key);
    if (it == l->keys.end())
        return;
    l->workers[it->second.worker].load--;
    if (--it->second.queued == 0)
        l->keys.erase(it);
}

void worker_loop(dm_worker_t *wk)
{
    sim_dm_t *dm = wk->l->dm;
    std::unique_lock<std::mutex> lk(wk->lock);
    for (;;) {
        wk->cv.wait(lk, [&] { return dm->stop.load() || !wk->q.empty(); });
        if (wk->q.empty())
            return; /* stopping, nothing left */
        dm_work_t w = std::move(wk->q.front());
        wk->q.pop_front();
        lk.unlock();
        if (dm->stop.load())
            xcomm_msg_free(w.m);
        else
            work(wk->l, w);
        w.conn.reset(); /* a closed connection's files close here, without our lock */
        release_key(wk->l, w.key);
        lk.lock();
    }
}

/* The worker of a request: the one its file's earlier requests are queued
 * on (so they stay in order), else the least busy. */
dm_worker_t *worker_of(dm_listener_t *l, const dm_key_t &key)
{
    std::lock_guard<std::mutex> g(l->keys_lock);
    dm_key_use_t &u = l->keys[key];
    if (u.queued == 0) {
        unsigned best = 0;
        for (unsigned i = 1; i < DM_WORKERS; i++)
            if (l->workers[i].load < l->workers[best].load)
                best = i;
        u.worker = best;
    }
    u.queued++;
    l->workers[u.worker].load++;
    return &l->workers[u.worker];
}

/* On the receiving thread, in arrival order: checks the size, counts the
 * request and picks its knob, applies the connection's byte limit, and
 * queues it for its worker. */
void dispatch(dm_listener_t *l, xcomm_msg_t *m)
{
    sim_dm_t *dm = l->dm;
    const uint8_t *p = static_cast<const uint8_t *>(m->sgl[0].iov_base);
    uint32_t size = m->sgl_ents > 0 ? m->sgl[0].iov_len : 0;
    if (size < DM_HDR_SIZE) {
        xcomm_msg_close_conn(&dm->ctx, &l->endp, m);
        xcomm_msg_free(m);
        return;
    }
    dm_hdr_t rq;
    dm_hdr_unpack(p, &rq);
    dm_work_t w;
    w.m = m;
    w.conn = conn_of(l, m->fd, m->fd_gen);
    w.faulty = pick_fault(dm, rq.cmd, &w.f);
    if (w.faulty && w.f.close_conn) {
        xcomm_msg_close_conn(&dm->ctx, &l->endp, m);
        xcomm_msg_free(m);
        return;
    }
    int64_t limit;
    {
        std::lock_guard<std::mutex> g(dm->lock);
        limit = dm->close_after;
    }
    dm_conn_t &c = *w.conn;
    uint64_t moved = rq.cmd == DM_CMD_WRITE   ? size - DM_HDR_SIZE
                     : rq.cmd == DM_CMD_READ ? dm_hdr_get_len(&rq)
                                             : 0;
    if (limit >= 0 && c.data_bytes + moved > (uint64_t)limit) {
        sim_log(dm->sim, SIM_LOG_NOTICE, "dm: closing a connection after %llu bytes\n",
                (unsigned long long)c.data_bytes);
        xcomm_msg_close_conn(&dm->ctx, &l->endp, m);
        xcomm_msg_free(m);
        return;
    }
    c.data_bytes += moved;
    w.key = {m->fd, m->fd_gen, dm_hdr_rfid(&rq)};
    dm_worker_t *wk = worker_of(l, w.key);
    {
        std::lock_guard<std::mutex> g(wk->lock);
        wk->q.push_back(std::move(w));
    }
    wk->cv.notify_one();
}

void loop(dm_listener_t *l)
{
    sim_dm_t *dm = l->dm;
    while (!dm->stop.load()) {
        xcomm_timeout_t t = {0, 100000};
        xcomm_msg_t *m = nullptr;
        int rc = xcomm_endp_wait(&dm->ctx, &l->endp, &m, &t, XCOMM_WAIT_ANY);
        if (rc == 0 && m != nullptr) {
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE)
                dispatch(l, m);
            else
                xcomm_msg_free(m);
        } else if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

void remove_tree(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(p);
        else
            unlink(p.c_str());
    }
    closedir(d);
    rmdir(dir.c_str());
}

/* Stops the threads, closes every file and connection, removes a temporary
 * directory (what was set up of a service that did not start included). */
void shutdown_dm(sim_dm_t *dm)
{
    dm->stop.store(true);
    for (auto &l : dm->lis) {
        if (l->thr.joinable())
            l->thr.join();
        for (dm_worker_t &wk : l->workers) {
            {
                std::lock_guard<std::mutex> g(wk.lock);
            }
            wk.cv.notify_all();
            if (wk.thr.joinable())
                wk.thr.join();
        }
    }
    for (auto &l : dm->lis) {
        if (l->ready) {
            xcomm_endp_shutdown(&dm->ctx, &l->endp);
            xcomm_endp_release(&dm->ctx, &l->endp);
            l->ready = false;
        }
        std::lock_guard<std::mutex> g(l->conns_lock);
        l->conns.clear();
    }
    xcomm_ctx_shutdown(&dm->ctx);
    if (dm->temp_dir)
        remove_tree(dm->dir);
}

} // namespace

namespace {

/* The folder of the data mover's files: DIR/dm, or a temporary one for an
 * in-memory store. False when the temporary one cannot be made. */
bool make_dir(sim_dm_t *dm, const sim_config_t *cfg)
{
    if (!cfg->store_dir.empty()) {
        dm->dir = cfg->store_dir + "/dm";
        mkdir(cfg->store_dir.c_str(), 0700);
        mkdir(dm->dir.c_str(), 0700);
        return true;
    }
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qvsim-dm.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr)
        return false;
    dm->dir = b.data();
    dm->temp_dir = true;
    return true;
}

/* Binds the service on every address (port 0: the first free one, then the
 * same on the others). 0 or an XCOMM error; what was bound is in dm->lis. */
int open_listeners(sim_dm_t *dm, const sim_config_t *cfg)
{
    int port = cfg->dm_port;
    for (const std::string &addr : cfg->listen) {
        auto l = std::make_unique<dm_listener_t>();
        l->dm = dm;
        l->addr = addr;
        std::string bind = std::to_string(port) + "@" + addr;
        int rc = xcomm_endp_init(&dm->ctx, &l->endp, bind.c_str(), 64, 512, htons(SIM_DM_PORT));
        if (rc != 0) {
            log_dm(dm, SIM_LOG_ERR, "dm: cannot listen on %s: %ld\n", bind, rc);
            return rc;
        }
        l->ready = true;
        xcomm_hooks_t hooks = {};
        hooks.alloc_msg = alloc_msg;
        hooks.close_cb = close_cb;
        hooks.accept_cb = accept_cb;
        hooks.user = l.get();
        xcomm_endp_set_hooks(&l->endp, &hooks);
        xcomm_endp_set_neg_timeout(&l->endp, 10000);
        dm_listener_t *lp = l.get();
        dm->lis.push_back(std::move(l));
        rc = sim_tls_setup(dm->sim, cfg, &lp->endp);
        if (rc != 0)
            return rc;
        if (port == 0) {
            struct sockaddr_in sa;
            xcomm_endp_local_addr(&lp->endp, &sa);
            port = ntohs(sa.sin_port);
        }
    }
    dm->port = (uint16_t)port;
    return 0;
}

} // namespace

void sim_dm_end_t::operator()(sim_dm_t *dm) const
{
    shutdown_dm(dm);
    delete dm;
}

int sim_dm_start(sim_t *sim, const sim_config_t *cfg)
{
    if (cfg->dm_port < 0)
        return 0;
    std::unique_ptr<sim_dm_t, sim_dm_end_t> dm(new sim_dm_t);
    dm->sim = sim;
    dm->cfg = *cfg;
    dm->capacity = cfg->dm_capacity;
    xcomm_ctx_init(&dm->ctx);
    if (!make_dir(dm.get(), cfg))
        return SIM_E_STORE;
    int rc = open_listeners(dm.get(), cfg);
    if (rc != 0)
        return rc;
    for (auto &l : dm->lis) {
        for (dm_worker_t &wk : l->workers) {
            wk.l = l.get();
            wk.thr = std::thread(worker_loop, &wk);
        }
        l->thr = std::thread(loop, l.get());
    }
    sim->dm = std::move(dm);
    return 0;
}

void sim_dm_set_fault(sim_t *sim, const sim_dm_fault_t *fault)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr || fault == nullptr)
        return;
    std::lock_guard<std::mutex> g(dm->lock);
    dm->faults.push_back({*fault, 0, 0});
}

void sim_dm_clear_faults(sim_t *sim)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr)
        return;
    std::lock_guard<std::mutex> g(dm->lock);
    dm->faults.clear();
    dm->close_after = -1;
}

void sim_dm_close_after(sim_t *sim, int64_t bytes)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr)
        return;
    std::lock_guard<std::mutex> g(dm->lock);
    dm->close_after = bytes;
}

void sim_dm_set_capacity(sim_t *sim, uint64_t bytes)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr)
        return;
    std::lock_guard<std::mutex> g(dm->lock);
    dm->capacity = bytes;
}

uint16_t sim_dm_port(sim_t *sim)
{
    sim_dm_t *dm = sim->dm.get();
    return dm != nullptr ? dm->port : 0;
}

std::string sim_dm_dir(sim_t *sim)
{
    sim_dm_t *dm = sim->dm.get();
    return dm != nullptr ? dm->dir : std::string();
}

uint64_t sim_dm_count(sim_t *sim, int cmd)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(dm->lock);
    if (cmd >= 0)
        return dm->counts[cmd];
    uint64_t n = 0;
    for (auto &kv : dm->counts)
        n += kv.second;
    return n;
}

uint64_t sim_dm_connections(sim_t *sim)
{
    sim_dm_t *dm = sim->dm.get();
    if (dm == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(dm->lock);
    return dm->connections;
}
