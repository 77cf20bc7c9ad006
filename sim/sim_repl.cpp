/*
 * sim_repl.cpp - the replication link between simulated appliances (wire
 * and rules in sim_repl.h): the sending side reads the source image's data
 * file and streams it to the target appliance; the receiving side, one
 * thread per connection, writes it into the target image's data file and
 * completes the image when asked. Also the replication-stream count that
 * copy-extent requests take.
 */
#include "sim_repl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim_events.h"
#include "sim_images.h"
#include "sim_velt.h"

namespace {

const uint32_t MAGIC = 0x5156524Cu; /* "QVRL" */
const size_t FIXED_HDR = 4 + 4 + 8 + 8;
const size_t CHUNK = 1u << 20;
/* Bytes received between two starts of their disk writes. */
const uint64_t WRITEBACK = 8u << 20;
const int CONNECT_MS = 10000;
const int ACCEPT_POLL_MS = 200;

/* A file descriptor closed when it goes out of scope. */
struct fd_guard_t {
    int fd = -1;
    explicit fd_guard_t(int f = -1) : fd(f) {}
    ~fd_guard_t()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_guard_t(const fd_guard_t &) = delete;
    fd_guard_t &operator=(const fd_guard_t &) = delete;
};

struct link_conn_t {
    std::thread thr;
    std::atomic<bool> done{false};
};

} // namespace

struct sim_link_t {
    sim_t *sim = nullptr;
    uint16_t port = 0;
    std::vector<int> listen_fds;
    std::thread acceptor;
    std::atomic<bool> stop{false};
    std::mutex lock; /* guards conns */
    std::vector<std::unique_ptr<link_conn_t>> conns;
    /* Knobs and counters, atomic: read and changed without a lock. */
    std::atomic<int> streams_max{4};
    std::atomic<int> streams_used{0};
    std::atomic<uint64_t> refusals{0};
    std::atomic<int64_t> copy_limit{-1};
    std::atomic<uint64_t> received{0};
};

namespace {


/* ---- Bounded socket I/O ----------------------------------------------------- */

/* Waits until fd is ready for `events` or the idle bound passes. */
bool wait_fd(int fd, short events, const std::atomic<bool> *stop)
{
    int waited = 0;
    while (waited < SIM_REPL_IDLE_MS) {
        if (stop != nullptr && stop->load())
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ACCEPT_POLL_MS);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        waited += ACCEPT_POLL_MS;
    }
    return false;
}

/* Sends all n bytes; false when the peer goes away or stays blocked for the
 * idle bound. */
bool send_all(int fd, const void *buf, size_t n, const std::atomic<bool> *stop)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            done += (size_t)w;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_fd(fd, POLLOUT, stop))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

/* Receives exactly n bytes; false at end of stream, an error or the idle bound. */
bool recv_all(int fd, void *buf, size_t n, const std::atomic<bool> *stop)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += (size_t)r;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_fd(fd, POLLIN, stop))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back((uint8_t)(v >> (8 * i)));
}
void put64(std::vector<uint8_t> &b, uint64_t v)
{
    put32(b, (uint32_t)(v >> 32));
    put32(b, (uint32_t)v);
}
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }

/* Connects to addr:port within CONNECT_MS. The descriptor, or -1. */
int connect_to(const std::string &addr, uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 || sa.sin_addr.s_addr == 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || poll(&p, 1, CONNECT_MS) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* ---- Receiving side ---------------------------------------------------------- */

struct link_req_t {
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string lsu, basename, date, file;
    std::string text32, text1024, text16;
    int32_t word1 = 0, word2 = 0;
};

bool read_text(int fd, std::string *out, const std::atomic<bool> *stop)
{
    uint8_t b[2];
    if (!recv_all(fd, b, 2, stop))
        return false;
    size_t n = (size_t)b[0] << 8 | b[1];
    if (n > SIM_REPL_TEXT_MAX)
        return false;
    out->assign(n, '\0');
    return n == 0 || recv_all(fd, &(*out)[0], n, stop);
}

bool read_words(int fd, link_req_t *q, const std::atomic<bool> *stop)
{
    uint8_t w[8];
    if (!recv_all(fd, w, sizeof w, stop))
        return false;
    q->word1 = (int32_t)get32(w);
    q->word2 = (int32_t)get32(w + 4);
    return true;
}

bool read_request(int fd, link_req_t *q, const std::atomic<bool> *stop)
{
    uint8_t h[FIXED_HDR];
    if (!recv_all(fd, h, sizeof h, stop) || get32(h) != MAGIC)
        return false;
    q->flags = get32(h + 4);
    q->offset = get64(h + 8);
    q->length = get64(h + 16);
    return read_text(fd, &q->lsu, stop) && read_text(fd, &q->basename, stop) &&
           read_text(fd, &q->date, stop) && read_text(fd, &q->file, stop) &&
           read_text(fd, &q->text32, stop) && read_text(fd, &q->text1024, stop) &&
           read_text(fd, &q->text16, stop) && read_words(fd, q, stop);
}

bool plain_name(const std::string &s) { return s.find_first_of("/\\") == std::string::npos; }

/* The target image of a request, created when asked. 0 or a status. */
uint32_t resolve_target(sim_t *sim, const link_req_t &q, sim_image_t *img)
{
    sim_store_t *st = sim_store(sim);
    sim_lsu_t l;
    if (sim_store_lsu_get(st, q.lsu, &l) != SIM_STORE_OK)
        return SIM_ERR_NOT_FOUND;
    if (q.basename.empty()) {
        std::vector<sim_image_t> all;
        if (sim_store_image_list(st, q.lsu, &all) != SIM_STORE_OK)
            return SIM_ERR_SYSTEM;
        for (const sim_image_t &i : all)
            if (i.basename + "_" + i.date + ".img" == q.file) {
                *img = i;
                return 0;
            }
        return SIM_ERR_NOT_FOUND;
    }
    int rc = sim_store_image_get(st, q.lsu, q.basename, q.date, img);
    if (rc == SIM_STORE_OK)
        return 0;
    if (rc != SIM_STORE_NOT_FOUND)
        return SIM_ERR_SYSTEM;
    if ((q.flags & SIM_REPL_CREATE) == 0)
        return SIM_ERR_NOT_FOUND;
    if (!plain_name(q.basename) || !plain_name(q.date))
        return SIM_ERR_INVALID;
    img->lsu = q.lsu;
    img->basename = q.basename;
    img->date = q.date;
    /* The path a client that named the appliance by its first address builds. */
    const std::vector<std::string> &listen = sim->cfg.listen;
    img->dm_path = sim_image_dm_path(sim->cfg.name, listen.empty() ? "" : listen.front(), q.lsu,
                                     q.basename, q.date);
    img->text32 = q.text32;
    img->text1024 = q.text1024;
    img->text16 = q.text16;
    img->word1 = q.word1;
    img->word2 = q.word2;
    img->created = (int64_t)time(nullptr);
    rc = sim_store_image_create(st, img);
    return rc == SIM_STORE_OK ? 0 : rc == SIM_STORE_EXISTS ? SIM_ERR_EXISTS : SIM_ERR_SYSTEM;
}

/* Opens the image's data file for writing (folders and file made when
 * missing). The descriptor, or -1. */
int open_target_file(sim_t *sim, const sim_image_t &img, std::string *rel)
{
    const std::string dir = sim_dm_dir(sim);
    uint64_t size = 0;
    if (dir.empty())
        return -1;
    if (!sim_image_data_file(sim, img, rel, &size))
        *rel = img.dm_path;
    if (rel->empty())
        return -1;
    const std::string path = dir + "/" + *rel;
    for (size_t i = dir.size() + 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

/* Moves up to n bytes from the socket into the file at off through a
 * pipe (no copy through this process). *taken: bytes taken from the
 * socket (0 when it had none yet), *put: bytes that reached the file.
 * False when the socket ended or failed; a failed file write drains the
 * pipe (the bytes are taken, not put) and sets errno EIO. */
bool splice_in(int sock, int pipe_fds[2], int fd, uint64_t off, size_t n, size_t *taken,
               size_t *put)
{
    *taken = *put = 0;
    ssize_t in = splice(sock, nullptr, pipe_fds[1], nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (in <= 0)
        return false;
    *taken = (size_t)in;
    loff_t at = (loff_t)off;
    while (*put < *taken) {
        ssize_t out = splice(pipe_fds[0], nullptr, fd, &at, *taken - *put, SPLICE_F_MOVE);
        if (out <= 0)
            break;
        *put += (size_t)out;
    }
    uint8_t sink[65536];
    for (size_t left = *taken - *put; left > 0;) {
        ssize_t r = read(pipe_fds[0], sink, std::min(left, sizeof sink));
        if (r <= 0)
            return false;
        left -= (size_t)r;
    }
    if (*put < *taken)
        errno = EIO;
    return true;
}

/* Starts the disk writes of what landed in the file since *from, once
 * WRITEBACK bytes have gathered (or at the end): the target's close then
 * finds little left to sync, and the disk works while bytes still arrive.
 * Best effort: a failure only leaves the work to that sync. */
void start_writeback(int fd, uint64_t base, uint64_t upto, uint64_t *from, bool last)
{
    if (upto <= *from || (!last && upto - *from < WRITEBACK))
        return;
    sync_file_range(fd, (off64_t)(base + *from), (off64_t)(upto - *from), SYNC_FILE_RANGE_WRITE);
    *from = upto;
}

/* Receives the data of a request into fd: spliced while that works, else
 * (and after a failed write, to drain the rest so the reply stays in step)
 * through a buffer; the disk writes start as the bytes land. False when
 * the link broke. */
bool receive_data(sim_link_t *lk, int sock, int fd, const link_req_t &q, uint64_t *written,
                  uint32_t *status)
{
    int pipe_fds[2] = {-1, -1};
    bool spliced = pipe2(pipe_fds, O_CLOEXEC) == 0;
    fd_guard_t p0(pipe_fds[0]), p1(pipe_fds[1]);
    if (spliced)
        fcntl(pipe_fds[1], F_SETPIPE_SZ, (int)CHUNK); /* best effort */
    std::vector<uint8_t> buf;
    uint64_t got = 0, synced = 0;
    while (got < q.length) {
        start_writeback(fd, q.offset, *written, &synced, false);
        size_t n = (size_t)std::min<uint64_t>(CHUNK, q.length - got);
        if (spliced && *status == 0) {
            size_t taken = 0, put = 0;
            if (!splice_in(sock, pipe_fds, fd, q.offset + got, n, &taken, &put))
                return false;
            got += taken;
            *written += put;
            lk->received += put;
            if (put < taken)
                *status = SIM_ERR_SYSTEM; /* the rest is drained below */
            else if (taken == 0 && !wait_fd(sock, POLLIN, &lk->stop))
                return false;
            continue;
        }
        buf.resize(CHUNK);
        if (!recv_all(sock, buf.data(), n, &lk->stop))
            return false;
        size_t put = 0;
        while (*status == 0 && put < n) {
            ssize_t w = pwrite(fd, buf.data() + put, n - put, (off_t)(q.offset + got + put));
            if (w <= 0) {
                *status = SIM_ERR_SYSTEM;
                break;
            }
            put += (size_t)w;
        }
        *written += put;
        lk->received += put;
        got += n;
    }
    if (*status == 0)
        start_writeback(fd, q.offset, *written, &synced, true);
    return true;
}

/* Settles the image complete with its data file's size, data first. */
uint32_t complete_target(sim_t *sim, const sim_image_t &img, const std::string &rel)
{
    struct stat stt;
    const std::string path = sim_dm_dir(sim) + "/" + rel;
    if (stat(path.c_str(), &stt) != 0 || sim_image_make_stable(sim, rel, true) != 0)
        return SIM_ERR_SYSTEM;
    return sim_store_image_settle(sim_store(sim), img.id, true, (uint64_t)stt.st_size, rel) ==
                   SIM_STORE_OK
               ? 0
               : SIM_ERR_SYSTEM;
}

void serve_conn(sim_link_t *lk, int sock)
{
    fd_guard_t sg(sock);
    link_req_t q;
    if (!read_request(sock, &q, &lk->stop))
        return;
    sim_image_t img;
    uint32_t status = resolve_target(lk->sim, q, &img);
    /* An image with block-transfer extents is read by them only: bytes put
     * into its data file would never be read back. */
    if (status == 0 && q.length != 0 && sim_velt_image_size(lk->sim, img.id) != 0)
        status = SIM_ERR_NOT_SUPPORTED;
    std::string rel;
    fd_guard_t file;
    if (status == 0) {
        file.fd = open_target_file(lk->sim, img, &rel);
        if (file.fd < 0)
            status = SIM_ERR_SYSTEM;
    }
    std::vector<uint8_t> b;
    put32(b, status);
    if (!send_all(sock, b.data(), b.size(), &lk->stop) || status != 0)
        return;
    uint64_t written = 0;
    if (!receive_data(lk, sock, file.fd, q, &written, &status))
        return;
    if (status == 0 && (q.flags & SIM_REPL_COMPLETE) != 0)
        status = complete_target(lk->sim, img, rel);
    if (status == 0 && (q.flags & (SIM_REPL_COMPLETE | SIM_REPL_EVENT)) ==
                           (SIM_REPL_COMPLETE | SIM_REPL_EVENT))
        status = sim_events_replicated(lk->sim, img.id);
    sim_log(lk->sim, SIM_LOG_INFO, "link: %llu bytes into %s/%s%s at %llu, status 0x%x\n",
            (unsigned long long)written, q.lsu.c_str(),
            q.basename.empty() ? q.file.c_str() : q.basename.c_str(),
            (q.flags & SIM_REPL_COMPLETE) != 0 ? " (complete)" : "",
            (unsigned long long)q.offset, status);
    b.clear();
    put32(b, status);
    put64(b, written);
    send_all(sock, b.data(), b.size(), &lk->stop);
}

/* Joins the connection threads that finished (all of them at stop). */
void reap(sim_link_t *lk, bool all)
{
    std::vector<std::unique_ptr<link_conn_t>> gone;
    {
        std::lock_guard<std::mutex> g(lk->lock);
        for (auto it = lk->conns.begin(); it != lk->conns.end();) {
            if (all || (*it)->done.load()) {
                gone.push_back(std::move(*it));
                it = lk->conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone)
        if (c->thr.joinable())
            c->thr.join();
}

void accept_loop(sim_link_t *lk)
{
    std::vector<struct pollfd> pf;
    for (int fd : lk->listen_fds)
        pf.push_back({fd, POLLIN, 0});
    while (!lk->stop.load()) {
        reap(lk, false);
        if (poll(pf.data(), pf.size(), ACCEPT_POLL_MS) <= 0)
            continue;
        for (auto &p : pf) {
            if ((p.revents & POLLIN) == 0)
                continue;
            int s = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (s < 0)
                continue;
            auto c = std::make_unique<link_conn_t>();
            link_conn_t *cp = c.get();
            cp->thr = std::thread([lk, s, cp] {
                serve_conn(lk, s);
                cp->done.store(true);
            });
            std::lock_guard<std::mutex> g(lk->lock);
            lk->conns.push_back(std::move(c));
        }
    }
}

/* Binds the link port on addr. The descriptor, or -1 (logged). */
int listen_on(const sim_t *sim, const std::string &addr, uint16_t port, uint16_t *bound)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    socklen_t len = sizeof sa;
    if (fd < 0 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        sim_log(sim, SIM_LOG_ERR, "replication link: cannot listen on %s port %u: %s\n",
                addr.c_str(), (unsigned)port, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

/* ---- Sending side ---------------------------------------------------------------- */

bool put_text(std::vector<uint8_t> &b, const std::string &s)
{
    if (s.size() > SIM_REPL_TEXT_MAX)
        return false;
    b.push_back((uint8_t)(s.size() >> 8));
    b.push_back((uint8_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
    return true;
}

/* Streams [offset, +length) of the source image to the link: sendfile out
 * of its data file (no copy through this process), a buffer where the
 * kernel cannot or where the appliance assembles the bytes. */
bool send_data(int sock, sim_image_reader_t *src, uint64_t offset, uint64_t length)
{
    uint64_t sent = 0;
    std::vector<uint8_t> buf;
    if (src->velt != 0)
        buf.resize(CHUNK);
    while (sent < length) {
        size_t n = (size_t)std::min<uint64_t>(CHUNK * 8, length - sent);
        off_t off = (off_t)(offset + sent);
        ssize_t w = buf.empty() ? sendfile(sock, src->fd, &off, n) : -1;
        if (w > 0) {
            sent += (uint64_t)w;
            continue;
        }
        if (w == 0)
            return false; /* the file ended early */
        if (buf.empty() && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(sock, POLLOUT, nullptr))
                return false;
            continue;
        }
        if (buf.empty() && errno != EINVAL && errno != ENOSYS)
            return false;
        buf.resize(CHUNK);
        ssize_t r = sim_image_reader_pread(src, buf.data(), std::min(n, CHUNK), offset + sent);
        if (r <= 0 || !send_all(sock, buf.data(), (size_t)r, nullptr))
            return false;
        sent += (uint64_t)r;
    }
    return true;
}

} // namespace

uint32_t sim_repl_copy(sim_t *sim, int64_t src_id, uint64_t src_offset, uint64_t length,
                       const sim_repl_target_t &tgt, uint64_t tgt_offset, uint32_t flags,
                       uint64_t *copied)
{
    if (copied != nullptr)
        *copied = 0;
    sim_link_t *lk = sim->repl.get();
    sim_image_t src;
    std::string rel;
    uint64_t size = 0;
    sim_image_reader_t file;
    if (length != 0) {
        if (sim_store_image_get_id(sim_store(sim), src_id, &src) != SIM_STORE_OK)
            return SIM_ERR_NOT_FOUND;
        if (sim_image_data_file(sim, src, &rel, &size)) {
            if (sim_image_reader_open(sim, rel, &file) != 0)
                return SIM_ERR_SYSTEM;
            size = file.size;
        } else {
            size = 0;
        }
        length = src_offset >= size ? 0 : std::min(length, size - src_offset);
    }
    std::vector<uint8_t> b;
    put32(b, MAGIC);
    put32(b, flags);
    put64(b, tgt_offset);
    put64(b, length);
    if (!put_text(b, tgt.lsu) || !put_text(b, tgt.basename) || !put_text(b, tgt.date) ||
        !put_text(b, tgt.file) || !put_text(b, tgt.text32) || !put_text(b, tgt.text1024) ||
        !put_text(b, tgt.text16))
        return SIM_ERR_INVALID;
    put32(b, (uint32_t)tgt.word1);
    put32(b, (uint32_t)tgt.word2);
    uint16_t port = tgt.port != 0 ? tgt.port : lk != nullptr ? lk->port : (uint16_t)SIM_REPL_PORT;
    fd_guard_t sock(connect_to(tgt.address, port));
    uint8_t ready[4];
    if (sock.fd < 0 || !send_all(sock.fd, b.data(), b.size(), nullptr) ||
        !recv_all(sock.fd, ready, sizeof ready, nullptr))
        return SIM_REPL_ERR_LINK;
    if (get32(ready) != 0)
        return get32(ready);
    bool sent = send_data(sock.fd, &file, src_offset, length);
    uint8_t done[12];
    if (!recv_all(sock.fd, done, sizeof done, nullptr))
        return sent ? SIM_REPL_ERR_LINK : SIM_ERR_SYSTEM;
    if (copied != nullptr)
        *copied = get64(done + 4);
    return get32(done);
}

uint32_t sim_repl_complete(sim_t *sim, const sim_repl_target_t &tgt)
{
    return sim_repl_copy(sim, 0, 0, 0, tgt, 0, SIM_REPL_COMPLETE, nullptr);
}

uint16_t sim_repl_port(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    return lk != nullptr ? lk->port : 0;
}

bool sim_repl_stream_take(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    if (lk == nullptr)
        return true;
    int used = lk->streams_used.load();
    for (;;) {
        int max = lk->streams_max.load();
        if (max >= 0 && used >= max) {
            lk->refusals++;
            return false;
        }
        if (lk->streams_used.compare_exchange_weak(used, used + 1))
            return true;
    }
}

void sim_repl_stream_give(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    if (lk != nullptr)
        lk->streams_used--;
}

void sim_set_repl_streams(sim_t *sim, int streams)
{
    sim_link_t *lk = sim->repl.get();
    if (lk != nullptr)
        lk->streams_max.store(streams);
}

uint64_t sim_repl_refusals(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    return lk != nullptr ? lk->refusals.load() : 0;
}

void sim_repl_set_copy_limit(sim_t *sim, int64_t bytes)
{
    sim_link_t *lk = sim->repl.get();
    if (lk != nullptr)
        lk->copy_limit.store(bytes);
}

int64_t sim_repl_copy_limit(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    return lk != nullptr ? lk->copy_limit.load() : -1;
}

uint64_t sim_repl_bytes_received(sim_t *sim)
{
    sim_link_t *lk = sim->repl.get();
    return lk != nullptr ? lk->received.load() : 0;
}

int sim_repl_start(sim_t *sim, const sim_config_t *cfg)
{
    std::unique_ptr<sim_link_t, sim_link_end_t> lk(new sim_link_t);
    lk->sim = sim;
    lk->streams_max.store(cfg->repl_streams);
    int rc = 0;
    if (cfg->repl_port >= 0) {
        uint16_t port = (uint16_t)cfg->repl_port;
        for (const std::string &addr : cfg->listen) {
            int fd = listen_on(sim, addr, port, &port);
            if (fd < 0) {
                rc = -1;
                continue;
            }
            lk->listen_fds.push_back(fd);
        }
        if (!lk->listen_fds.empty()) {
            lk->port = port;
            lk->acceptor = std::thread(accept_loop, lk.get());
        }
    }
    sim->repl = std::move(lk);
    return rc;
}

/* Stops accepting, waits for the connections being served, closes the
 * ports and frees the record. */
void sim_link_end_t::operator()(sim_link_t *lk) const
{
    lk->stop.store(true);
    if (lk->acceptor.joinable())
        lk->acceptor.join();
    reap(lk, true);
    for (int fd : lk->listen_fds)
        close(fd);
    delete lk;
}
