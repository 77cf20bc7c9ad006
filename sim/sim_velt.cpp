/*
 * sim_velt.cpp - the simulated appliance's block-transfer service
 * (sim_velt.h): listeners on port 1062 of every address, one thread per
 * connection speaking the protocol of velt_wire.h over the chunk store,
 * client limits, the fault knobs that drop or silence a connection
 * mid-store, the pins that keep a connection's chunks and BLOBs from the
 * collection until an image holds them, and TLS for clients with
 * certificate credentials.
 */
#include "sim_velt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velt2.h"
#include "velt_chunk.h"
#include "velt_net.h"

namespace {

/* Bound on each wait for progress inside a frame, a reply's send, a TLS
 * handshake and the first frame (HELLO) of a connection. */
const int IO_TIMEOUT_MS = 60000;
/* Bound on the silence between two requests of a connection. */
const int IDLE_MS = 30 * 60 * 1000;
/* Chunks the server reads ahead of a GET with the read-ahead flag. */
const size_t READ_AHEAD_CHUNKS = 8;

struct conn_t {
    sim_velt_t *svc = nullptr;
    int fd = -1;
    velt_tls_ptr tls; /* a client with certificate credentials */
    std::string addr; /* the listen address it came to */
    std::string peer; /* its own address and port */
    uint64_t serial = 0; /* the service's number of the connection, for its log lines */
    std::thread thr;
    std::atomic<bool> done{false};
    bool counted = false; /* counted against the client limits */
    bool opened = false;  /* OPEN answered */
    bool closing = false; /* close once the reply is sent */
    uint32_t mode = 0;
    std::string profile;
    velt_ns_t ns;                  /* the connection's namespace */
    bool sealed = false;           /* its mode encrypts chunks */
    const velt_keys_t *keys = nullptr; /* the namespace's keys when the server knows them */
    velt_codec_ptr codec;          /* checks of arriving chunks */
    std::vector<uint8_t> scratch;  /* a checked chunk's decoded bytes */
    sim_velt_pins_t pins; /* chunks sent or confirmed since the last commit, and committed BLOBs */
    velt_recipe_t last;   /* last recipe asked for (read-ahead) */
    std::vector<uint8_t> reply; /* GET replies, a frame at most */
};

} // namespace

struct sim_velt_t {
    sim_t *sim = nullptr;
    std::string dir;
    bool tmp_dir = false;
    sim_velt_store_t *store = nullptr;
    std::atomic<bool> stop{false};
    velt_tls_ctx_ptr tls_ctx; /* with --tls-dir */
    bool tls_required = false;
    uint16_t port = 0;
    std::vector<int> lfds;
    std::vector<std::string> addrs;
    std::vector<std::thread> acceptors;

    std::mutex lock; /* guards the store and everything below */
    std::list<std::unique_ptr<conn_t>> conns;
    uint64_t serials = 0;
    int active = 0;
    std::map<std::string, int> active_addr;
    int64_t close_after = -1;
    int64_t stall_after = -1;
    std::vector<std::string> profiles;
};

namespace {

uint32_t send_frame(conn_t *c, const std::vector<uint8_t> &f)
{
    return velt_net_send(c->fd, f.data(), f.size(), IO_TIMEOUT_MS, &c->svc->stop, c->tls.get());
}

uint32_t recv_frame(conn_t *c, velt_hdr_t *h, std::vector<uint8_t> *p, bool idle)
{
    return velt_net_recv_frame(c->fd, IO_TIMEOUT_MS, h, p, &c->svc->stop, idle ? IDLE_MS : 0,
                               c->tls.get());
}

/* A client that opens with a TLS hello (0x16) gets TLS when the service
 * has a TLS directory; a plain one goes on to HELLO. false: close. */
bool start_tls(conn_t *c)
{
    sim_velt_t *v = c->svc;
    int first = velt_net_peek(c->fd, IO_TIMEOUT_MS, &v->stop);
    if (first != 0x16)
        return first >= 0;
    if (!v->tls_ctx) {
        sim_log(v->sim, SIM_LOG_WARN, "velt %s: a TLS client, but TLS is not enabled (--tls-dir)\n",
                c->addr.c_str());
        return false;
    }
    std::string why;
    if (velt_tls_handshake(v->tls_ctx.get(), c->fd, true, IO_TIMEOUT_MS, &v->stop, &c->tls,
                           &why) != VELT2_OK) {
        sim_log(v->sim, SIM_LOG_ERR, "velt %s: TLS handshake failed: %s\n", c->addr.c_str(), why.c_str());
        return false;
    }
    return true;
}

/* Why a HELLO is refused (its status into *st), or null when it is
 * acceptable: the version, a known mode, the connect flags, and a
 * namespace token that fits the mode (zeros unless the mode encrypts). */
const char *hello_refusal(const velt_hello_t &m, uint32_t *st)
{
    static const uint8_t zero[VELT_NS_SIZE] = {};
    bool sealed = m.mode == VELT2_MODE_AES128 || m.mode == VELT2_MODE_AES256;
    *st = VELT2_E_PROTOCOL;
    if (m.version != VELT_PROTO_VERSION)
        return "protocol version not served";
    if (!sealed && m.mode != VELT2_MODE_NONE && m.mode != VELT2_MODE_CERTIFICATE) {
        *st = VELT2_E_NOT_SUPPORTED;
        return "unknown mode";
    }
    if ((m.connect_flags & ~VELT2_CONNECT_PLUGIN_SIDE) != 0)
        return "unknown connect flags";
    if (sealed == (memcmp(m.token, zero, VELT_NS_SIZE) == 0))
        return "namespace token does not fit the mode";
    return nullptr;
}

/* The connection's mode, profile and namespace, counted against the
 * client limits (lock held): its status. */
uint32_t admit(conn_t *c, const velt_hello_t &m)
{
    sim_velt_t *v = c->svc;
    const sim_config_t &cfg = v->sim->cfg;
    if (v->active >= cfg.velt_max_clients)
        return VELT2_E_CLIENT_LIMIT;
    if (cfg.velt_max_clients_addr > 0 && v->active_addr[c->addr] >= cfg.velt_max_clients_addr)
        return VELT2_E_VSERVER_CLIENT_LIMIT;
    v->active++;
    v->active_addr[c->addr]++;
    c->counted = true;
    c->mode = m.mode;
    c->profile = m.profile;
    c->sealed = m.mode == VELT2_MODE_AES128 || m.mode == VELT2_MODE_AES256;
    velt_ns_of_token(m.token, &c->ns);
    c->keys = sim_velt_known_keys(c->ns);
    char mode[16];
    snprintf(mode, sizeof mode, "%08x", m.mode);
    v->profiles.push_back(m.profile + "/" + mode);
    return VELT2_OK;
}

/* HELLO: the checks of hello_refusal, the client limits, then the
 * connection's mode, profile and namespace. */
bool on_hello(conn_t *c, const std::vector<uint8_t> &p)
{
    sim_velt_t *v = c->svc;
    velt_hello_t m;
    velt_hello_reply_t r;
    const char *why = nullptr;
    if (velt_dec_hello(p.data(), p.size(), &m) != VELT_W_OK) {
        r.status = VELT2_E_PROTOCOL;
        why = "malformed HELLO";
    } else if ((why = hello_refusal(m, &r.status)) != nullptr) {
    } else if (v->tls_required && !c->tls) {
        sim_log(v->sim, SIM_LOG_WARN, "velt %s: plain client refused: this service requires TLS\n",
                c->addr.c_str());
        r.status = VELT2_E_AUTH;
    } else {
        std::lock_guard<std::mutex> g(v->lock);
        r.status = admit(c, m);
    }
    if (why != nullptr)
        sim_log(v->sim, SIM_LOG_WARN, "velt conn %llu (%s from %s): HELLO refused: %s (version %u, mode 0x%08x)\n",
                (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str(), why, m.version,
                m.mode);
    std::vector<uint8_t> f;
    velt_enc_hello_reply(r, &f);
    return send_frame(c, f) == VELT2_OK && r.status == 0;
}

bool on_have(conn_t *c, const std::vector<uint8_t> &p, std::vector<uint8_t> *f)
{
    std::vector<velt_id_t> ids;
    uint8_t lead = 0;
    if (velt_dec_ids(p.data(), p.size(), false, &lead, &ids) != VELT_W_OK)
        return false;
    std::vector<uint8_t> have(ids.size(), 0);
    std::lock_guard<std::mutex> g(c->svc->lock);
    for (size_t i = 0; i < ids.size(); i++) {
        int h = sim_velt_store_has(c->svc->store, c->ns, ids[i]);
        if (h < 0) {
            velt_enc_status(VELT_OP_HAVE | VELT_OP_REPLY, VELT2_E_SERVER, f);
            return true;
        }
        have[i] = (uint8_t)h;
        if (h == 1)
            c->pins.ids.insert(sim_velt_chunk_key(c->ns, ids[i]));
    }
    velt_enc_have_reply(have, f);
    return true;
}

/* The stall knob: once it has counted down, the connection reads and
 * answers nothing more (its client's sends fill the socket and wait) until
 * the knob is switched off or the service stops; true then closes it. */
bool stalled(sim_velt_t *v)
{
    {
        std::lock_guard<std::mutex> g(v->lock);
        if (v->stall_after != 0) {
            if (v->stall_after > 0)
                v->stall_after--;
            return false;
        }
    }
    for (;;) {
        if (v->stop.load())
            return true;
        {
            std::lock_guard<std::mutex> g(v->lock);
            if (v->stall_after != 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/*
 * The check on arrival: why chunk k may not be stored in the connection's
 * namespace, or null. The codec must fit the mode (sealed exactly when the
 * mode encrypts). Where the server knows the namespace's key (the plain
 * namespace always) the chunk is opened: decrypted, decompressed, its
 * length and name compared. Under a key it does not know only the form is
 * checked: a sealed chunk holds at least a nonce and a GCM tag, and one not
 * compressed exactly raw_len bytes besides.
 */
const char *check_chunk(conn_t *c, const velt_chunk_ref_t &k)
{
    bool sealed = (k.codec & VELT_CODEC_AESGCM) != 0;
    if (sealed != c->sealed)
        return sealed ? "sealed chunk on a connection whose mode does not encrypt"
                      : "chunk not sealed on a connection whose mode encrypts";
    bool zstd = (k.codec & VELT_CODEC_ZSTD) != 0;
    size_t seal = sealed ? VELT_SEAL_OVERHEAD : 0;
    if (k.stored_len < seal || (!zstd && k.stored_len - seal != k.raw_len))
        return "stated length differs from the bytes sent";
    if (c->keys == nullptr)
        return nullptr;
    const uint8_t *raw = nullptr;
    uint32_t rc = velt_chunk_open(c->codec.get(), *c->keys, k, &c->scratch, &raw);
    if (rc == VELT2_OK)
        return nullptr;
    if (rc == VELT2_E_AUTH)
        return "does not authenticate under the namespace's key";
    return zstd ? "bytes are not a zstd frame of the stated length and name"
                : "bytes do not give the chunk's name";
}

/* Every chunk of a PUT checked before anything of it is stored; false
 * (logged, status into *f) when one fails. */
bool check_put(conn_t *c, const std::vector<velt_chunk_ref_t> &chunks, std::vector<uint8_t> *f)
{
    for (const velt_chunk_ref_t &k : chunks) {
        const char *why = check_chunk(c, k);
        if (why == nullptr)
            continue;
        sim_log(c->svc->sim, SIM_LOG_ERR,
                "ERROR velt conn %llu (%s from %s): PUT refused, chunk %s: %s; nothing of the "
                "PUT stored, closing\n",
                (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str(),
                velt_hex(k.id.b, VELT_ID_SIZE).c_str(), why);
        velt_enc_status(VELT_OP_PUT | VELT_OP_REPLY, VELT2_E_MISMATCH, f);
        c->closing = true;
        return false;
    }
    return true;
}

/* PUT; false closes the connection (bad frame, or the drop knob). */
bool on_put(conn_t *c, const std::vector<uint8_t> &p, std::vector<uint8_t> *f)
{
    std::vector<velt_chunk_ref_t> chunks;
    uint32_t st = 0;
    if (velt_dec_chunks(p.data(), p.size(), false, &st, &chunks) != VELT_W_OK)
        return false;
    if (!check_put(c, chunks, f))
        return true;
    if (stalled(c->svc))
        return false;
    std::lock_guard<std::mutex> g(c->svc->lock);
    if (c->svc->close_after == 0)
        return false;
    if (c->svc->close_after > 0)
        c->svc->close_after--;
    uint32_t rc = sim_velt_store_put(c->svc->store, c->ns, chunks);
    if (rc == VELT2_OK)
        for (const velt_chunk_ref_t &k : chunks)
            c->pins.ids.insert(sim_velt_chunk_key(c->ns, k.id));
    velt_enc_status(VELT_OP_PUT | VELT_OP_REPLY, rc, f);
    return true;
}

bool on_commit(conn_t *c, const std::vector<uint8_t> &p, std::vector<uint8_t> *f)
{
    uint8_t tag[VELT_TAG_SIZE];
    velt_recipe_t r;
    if (velt_dec_commit(p.data(), p.size(), tag, &r) != VELT_W_OK)
        return false;
    std::lock_guard<std::mutex> g(c->svc->lock);
    uint32_t rc = sim_velt_store_commit(c->svc->store, c->ns, tag, r, c->mode, c->profile);
    if (rc == VELT2_OK) {
        /* The BLOB is this connection's until an image holds it. */
        c->pins.ids.clear();
        c->pins.tags.insert(std::string(reinterpret_cast<const char *>(tag), VELT_TAG_SIZE));
    }
    velt_enc_status(VELT_OP_COMMIT | VELT_OP_REPLY, rc, f);
    return true;
}

/* RECIPE: a BLOB of another namespace is not found. */
bool on_recipe(conn_t *c, const std::vector<uint8_t> &p, std::vector<uint8_t> *f)
{
    uint8_t tag[VELT_TAG_SIZE];
    if (velt_dec_recipe_request(p.data(), p.size(), tag) != VELT_W_OK)
        return false;
    std::lock_guard<std::mutex> g(c->svc->lock);
    velt_ns_t ns;
    uint32_t rc = sim_velt_store_recipe(c->svc->store, tag, &c->last, &ns);
    if (rc == VELT2_OK && memcmp(ns.b, c->ns.b, VELT_NS_SIZE) != 0)
        rc = VELT2_E_NOT_FOUND;
    velt_enc_recipe_reply(rc, c->last, f);
    if (rc != VELT2_OK)
        c->last = velt_recipe_t();
    return true;
}

/* Hints the kernel to read the chunks that follow `id` in the last recipe. */
void read_ahead(conn_t *c, const velt_id_t &id)
{
    const std::vector<velt_slice_t> &s = c->last.slices;
    size_t i = 0;
    while (i < s.size() && memcmp(s[i].id.b, id.b, VELT_ID_SIZE) != 0)
        i++;
    for (size_t k = i + 1; k < s.size() && k <= i + READ_AHEAD_CHUNKS; k++) {
        int fd = -1;
        uint64_t off = 0, len = 0;
        if (sim_velt_store_where(c->svc->store, c->ns, s[k].id, &fd, &off, &len))
            posix_fadvise(fd, (off_t)off, (off_t)len, POSIX_FADV_WILLNEED);
    }
}

bool on_get(conn_t *c, const std::vector<uint8_t> &p, std::vector<uint8_t> *f)
{
    std::vector<velt_id_t> ids;
    uint8_t ahead = 0;
    if (velt_dec_ids(p.data(), p.size(), true, &ahead, &ids) != VELT_W_OK)
        return false;
    std::lock_guard<std::mutex> g(c->svc->lock);
    /* The heads first, then each chunk read from its pack straight into
     * its place in the reply. */
    std::vector<sim_velt_chunk_at_t> at(ids.size());
    std::vector<velt_chunk_ref_t> heads(ids.size());
    uint64_t total = VELT_HDR_SIZE + 8;
    uint32_t rc = VELT2_OK;
    for (size_t k = 0; k < ids.size() && rc == VELT2_OK; k++) {
        rc = sim_velt_store_find(c->svc->store, c->ns, ids[k], &at[k]);
        heads[k] = at[k].head;
        total += 44 + (uint64_t)at[k].head.stored_len;
        if (rc == VELT2_OK && total > VELT_FRAME_MAX + VELT_HDR_SIZE)
            rc = VELT2_E_INVALID; /* asked for more than one frame carries */
    }
    std::vector<size_t> where;
    if (rc == VELT2_OK)
        velt_enc_get_reply_heads(heads, f, &where);
    for (size_t k = 0; k < ids.size() && rc == VELT2_OK; k++)
        rc = sim_velt_store_read_at(at[k], f->data() + where[k]);
    if (rc != VELT2_OK) {
        f->clear();
        velt_enc_status(VELT_OP_GET | VELT_OP_REPLY, rc, f);
        return true;
    }
    if (ahead != 0 && !ids.empty())
        read_ahead(c, ids.back());
    return true;
}

bool bad_request(conn_t *c, const velt_hdr_t &h, const std::vector<uint8_t> &p)
{
    sim_log(c->svc->sim, SIM_LOG_WARN, "velt conn %llu (%s from %s): bad request (op 0x%02x, %zu bytes), closing\n",
            (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str(), h.op, p.size());
    return false;
}

/* A request other than OPEN before OPEN: refused with VELT2_E_PROTOCOL,
 * then the connection is closed. */
bool before_open(conn_t *c, const velt_hdr_t &h, std::vector<uint8_t> *f)
{
    sim_log(c->svc->sim, SIM_LOG_WARN, "velt conn %llu (%s from %s): request op 0x%02x before OPEN, closing\n",
            (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str(), h.op);
    velt_enc_status(h.op | VELT_OP_REPLY, VELT2_E_PROTOCOL, f);
    c->closing = true;
    return true;
}

/* One request after HELLO; false ends the connection. */
bool on_request(conn_t *c, const velt_hdr_t &h, const std::vector<uint8_t> &p)
{
    std::vector<uint8_t> f;
    bool ok;
    bool known = h.op >= VELT_OP_OPEN && h.op <= VELT_OP_GET;
    if (known && h.op != VELT_OP_OPEN && !c->opened)
        ok = before_open(c, h, &f);
    else switch (h.op) {
    case VELT_OP_OPEN:
        ok = velt_dec_open(p.data(), p.size()) == VELT_W_OK;
        c->opened = ok;
        velt_enc_status(VELT_OP_OPEN | VELT_OP_REPLY, 0, &f);
        break;
    case VELT_OP_HAVE: ok = on_have(c, p, &f); break;
    case VELT_OP_PUT: ok = on_put(c, p, &f); break;
    case VELT_OP_COMMIT: ok = on_commit(c, p, &f); break;
    case VELT_OP_RECIPE: ok = on_recipe(c, p, &f); break;
    case VELT_OP_GET:
        /* Into the connection's reply buffer, which keeps its pages from
         * one GET to the next. */
        ok = on_get(c, p, &c->reply);
        return ok ? send_frame(c, c->reply) == VELT2_OK : bad_request(c, h, p);
    default: ok = false; break;
    }
    if (!ok)
        return bad_request(c, h, p);
    return send_frame(c, f) == VELT2_OK && !c->closing;
}

/* The first frame: HELLO. */
bool greet(conn_t *c)
{
    velt_hdr_t h;
    std::vector<uint8_t> p;
    uint32_t rc = recv_frame(c, &h, &p, false);
    if (rc == VELT2_OK && h.op == VELT_OP_HELLO)
        return on_hello(c, p);
    if (rc == VELT2_OK || rc == VELT2_E_PROTOCOL)
        sim_log(c->svc->sim, SIM_LOG_WARN, "velt conn %llu (%s from %s): %s instead of HELLO, closing\n",
                (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str(),
                rc == VELT2_OK ? "another request" : "a bad frame header");
    return false;
}

void serve(conn_t *c)
{
    sim_velt_t *v = c->svc;
    c->codec = velt_codec_new();
    velt_hdr_t h;
    std::vector<uint8_t> p;
    bool ok = c->codec != nullptr && start_tls(c) && greet(c);
    while (ok && !v->stop.load()) {
        uint32_t rc = recv_frame(c, &h, &p, true);
        if (rc == VELT2_E_PROTOCOL)
            sim_log(v->sim, SIM_LOG_WARN, "velt conn %llu (%s from %s): bad frame header, closing\n",
                    (unsigned long long)c->serial, c->addr.c_str(), c->peer.c_str());
        ok = rc == VELT2_OK && on_request(c, h, p);
    }
    {
        std::lock_guard<std::mutex> g(v->lock);
        if (c->counted) {
            v->active--;
            v->active_addr[c->addr]--;
        }
        c->pins = sim_velt_pins_t();
    }
    c->tls.reset();
    close(c->fd);
    c->done.store(true);
}

/* Joins the threads of finished connections. */
void reap(sim_velt_t *v, bool all)
{
    std::list<std::unique_ptr<conn_t>> gone;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (auto it = v->conns.begin(); it != v->conns.end();) {
            if (all || (*it)->done.load()) {
                gone.push_back(std::move(*it));
                it = v->conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone)
        if (c->thr.joinable())
            c->thr.join();
}

void accept_loop(sim_velt_t *v, size_t i)
{
    while (!v->stop.load()) {
        struct pollfd pf = {v->lfds[i], POLLIN, 0};
        int r = poll(&pf, 1, 100);
        reap(v, false);
        if (r <= 0)
            continue;
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        int fd = accept4(v->lfds[i], reinterpret_cast<struct sockaddr *>(&from), &fl,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        /* Replies are small and follow each other: never hold one back
         * for the acknowledgement of the last. */
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<conn_t>();
        c->svc = v;
        c->fd = fd;
        c->addr = v->addrs[i];
        char peer[INET_ADDRSTRLEN + 8] = "?";
        if (inet_ntop(AF_INET, &from.sin_addr, peer, INET_ADDRSTRLEN) != nullptr)
            snprintf(peer + strlen(peer), 8, ":%u", ntohs(from.sin_port));
        c->peer = peer;
        conn_t *raw = c.get();
        std::lock_guard<std::mutex> g(v->lock);
        c->serial = ++v->serials;
        v->conns.push_back(std::move(c));
        raw->thr = std::thread(serve, raw);
    }
}

int listen_on(const std::string &addr, uint16_t port, uint16_t *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    socklen_t sl = sizeof sa;
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &sl) != 0) {
        int e = errno != 0 ? errno : EINVAL;
        close(fd);
        return -e;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

void remove_tree(const std::string &dir)
{
    std::string cmd_free_dir = dir + "/packs";
    if (DIR *d = opendir(cmd_free_dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((cmd_free_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(cmd_free_dir.c_str());
    for (const char *f : {"/index.db", "/index.db-wal", "/index.db-shm"})
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

} // namespace

namespace {

/* Image rows of the catalogue, for dropping the holds of images a crash
 * left behind. */
bool catalogue_images(sim_t *sim, std::set<int64_t> *ids)
{
    std::vector<std::string> lsus;
    if (sim_store_lsu_names(sim->store, &lsus) != SIM_STORE_OK)
        return false;
    for (const std::string &l : lsus) {
        std::vector<sim_image_t> imgs;
        if (sim_store_image_list(sim->store, l, &imgs) != SIM_STORE_OK)
            return false;
        for (const sim_image_t &i : imgs)
            ids->insert(i.id);
    }
    return true;
}

/* The pins of every live connection (lock held). */
sim_velt_pins_t all_pins(sim_velt_t *v)
{
    sim_velt_pins_t p;
    for (auto &c : v->conns) {
        p.ids.insert(c->pins.ids.begin(), c->pins.ids.end());
        p.tags.insert(c->pins.tags.begin(), c->pins.tags.end());
    }
    return p;
}

bool open_store(sim_velt_t *v, const sim_config_t *cfg)
{
    if (cfg->store_dir.empty()) {
        char tmpl[] = "/tmp/qv-velt-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        v->dir = tmpl;
        v->tmp_dir = true;
    } else {
        v->dir = cfg->store_dir + "/velt";
    }
    if (sim_velt_store_open(v->dir, &v->store) != 0)
        return false;
    /* Rows of images the catalogue no longer has (a delete that could not
     * drop them, or a crash in between) and whatever a previous run left
     * unreferenced go now. Neither keeps the service from starting: every
     * complete image stays readable, and the next start tries again. */
    std::set<int64_t> ids;
    if (!catalogue_images(v->sim, &ids))
        return false;
    if (sim_velt_store_keep_images(v->store, ids) != VELT2_OK)
        sim_log(v->sim, SIM_LOG_ERR, "block transfer: holds of deleted images not dropped; "
                           "the next start drops them\n");
    else if (sim_velt_store_gc(v->store, sim_velt_pins_t()) != VELT2_OK)
        sim_log(v->sim, SIM_LOG_ERR, "block transfer: collection at start failed; "
                           "space is given back by the next one\n");
    return true;
}

/* The server side of the certificate mode: the TLS directory's files
 * (crl.pem when present). false (logged) when they are not usable. */
bool load_tls(sim_velt_t *v, const sim_config_t *cfg)
{
    const std::string &d = cfg->tls_dir;
    velt_tls_files_t f = {d + "/cacert.pem", d + "/cert.pem", d + "/key.pem", d + "/crl.pem"};
    if (access(f.crl.c_str(), F_OK) != 0)
        f.crl.clear();
    std::string why;
    if (velt_tls_ctx_new(f, true, &v->tls_ctx, &why) != VELT2_OK) {
        sim_log(v->sim, SIM_LOG_ERR, "block transfer: TLS files not usable: %s\n", why.c_str());
        return false;
    }
    v->tls_required = cfg->tls_required;
    return true;
}

void free_service(sim_velt_t *v)
{
    for (int fd : v->lfds)
        close(fd);
    sim_velt_store_close(v->store);
    if (v->tmp_dir)
        remove_tree(v->dir);
    delete v;
}

} // namespace

int sim_velt_start(sim_t *sim, const sim_config_t *cfg)
{
    if (cfg->velt_port < 0)
        return 0;
    std::unique_ptr<sim_velt_t, sim_velt_end_t> v(new sim_velt_t);
    v->sim = sim;
    if (!open_store(v.get(), cfg)) {
        sim_log(sim, SIM_LOG_ERR, "block-transfer store unusable in %s\n", v->dir.c_str());
        return -1;
    }
    if (!cfg->tls_dir.empty() && !load_tls(v.get(), cfg)) {
        return -1;
    }
    uint16_t port = (uint16_t)cfg->velt_port;
    for (const std::string &a : cfg->listen) {
        uint16_t bound = 0;
        int fd = listen_on(a, port, &bound);
        if (fd < 0) {
            sim_log(sim, SIM_LOG_ERR, "block transfer cannot listen on %s:%u: %s\n", a.c_str(), port,
                    strerror(-fd));
            return fd;
        }
        port = bound;
        v->lfds.push_back(fd);
        v->addrs.push_back(a);
    }
    v->port = port;
    for (size_t i = 0; i < v->lfds.size(); i++)
        v->acceptors.emplace_back(accept_loop, v.get(), i);
    sim->velt = std::move(v);
    return 0;
}

void sim_velt_end_t::operator()(sim_velt_t *v) const
{
    v->stop.store(true);
    for (std::thread &t : v->acceptors)
        t.join();
    reap(v, true);
    free_service(v);
}

uint16_t sim_velt_port(sim_t *sim) { return sim->velt != nullptr ? sim->velt->port : 0; }

std::string sim_velt_dir(sim_t *sim) { return sim->velt != nullptr ? sim->velt->dir : ""; }

sim_velt_counts_t sim_velt_counts(sim_t *sim)
{
    if (sim->velt == nullptr)
        return sim_velt_counts_t();
    std::lock_guard<std::mutex> g(sim->velt->lock);
    return sim_velt_store_counts(sim->velt->store);
}

uint32_t sim_velt_gc(sim_t *sim)
{
    sim_velt_t *v = sim->velt.get();
    if (v == nullptr)
        return VELT2_E_INVALID;
    std::lock_guard<std::mutex> g(v->lock);
    return sim_velt_store_gc(v->store, all_pins(v));
}

void sim_velt_stall_after_puts(sim_t *sim, int64_t puts)
{
    if (sim->velt == nullptr)
        return;
    std::lock_guard<std::mutex> g(sim->velt->lock);
    sim->velt->stall_after = puts;
}

void sim_velt_close_after_puts(sim_t *sim, int64_t puts)
{
    if (sim->velt == nullptr)
        return;
    std::lock_guard<std::mutex> g(sim->velt->lock);
    sim->velt->close_after = puts;
}

std::vector<std::string> sim_velt_profiles(sim_t *sim)
{
    if (sim->velt == nullptr)
        return {};
    std::lock_guard<std::mutex> g(sim->velt->lock);
    return sim->velt->profiles;
}

int sim_velt_connections(sim_t *sim)
{
    if (sim->velt == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(sim->velt->lock);
    return sim->velt->active;
}

int sim_velt_image_deleted(sim_t *sim, int64_t image)
{
    sim_velt_t *v = sim->velt.get();
    if (v == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(v->lock);
    if (sim_velt_store_forget_image(v->store, image) != VELT2_OK) {
        sim_log(sim, SIM_LOG_ERR, "block transfer: holds of image %lld not dropped; "
                        "the next start drops them\n", (long long)image);
        return -1;
    }
    if (sim_velt_store_gc(v->store, all_pins(v)) != VELT2_OK)
        sim_log(sim, SIM_LOG_ERR, "block transfer: collection after the delete of image %lld failed; "
                        "its space is given back by the next one\n", (long long)image);
    return 0;
}

void sim_velt_release_reserve(sim_t *sim)
{
    sim_velt_t *v = sim->velt.get();
    if (v == nullptr)
        return;
    std::lock_guard<std::mutex> g(v->lock);
    sim_velt_store_release_reserve(v->store);
}

uint64_t sim_velt_image_size(sim_t *sim, int64_t image)
{
    sim_velt_t *v = sim->velt.get();
    if (v == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(v->lock);
    return sim_velt_store_image_size(v->store, image);
}

sim_velt_usage_t sim_velt_lsu_usage(sim_t *sim, const std::string &lsu)
{
    sim_velt_usage_t u;
    sim_velt_t *v = sim->velt.get();
    std::vector<sim_image_t> imgs;
    if (v == nullptr || sim_store_image_list(sim->store, lsu, &imgs) != SIM_STORE_OK)
        return u;
    std::lock_guard<std::mutex> g(v->lock);
    std::set<int64_t> ids;
    uint64_t counted = 0;
    for (const sim_image_t &i : imgs)
        if (sim_velt_store_image_size(v->store, i.id) > 0) {
            ids.insert(i.id);
            counted += i.size;
        }
    /* The store's figure, the same for every LSU. */
    if (sim_velt_store_reclaimable(v->store, &u.reclaimable) != VELT2_OK)
        u.reclaimable = 0;
    if (ids.empty())
        return u;
    if (sim_velt_store_usage(v->store, ids, &u.written, &u.stored) != VELT2_OK) {
        sim_log(sim, SIM_LOG_ERR, "block transfer: figures of LSU %s not read\n", lsu.c_str());
        return sim_velt_usage_t();
    }
    u.counted = counted;
    return u;
}

uint64_t sim_velt_lsu_used(uint64_t catalogue_used, const sim_velt_usage_t &u)
{
    uint64_t rest = catalogue_used > u.counted ? catalogue_used - u.counted : 0;
    return rest + u.stored;
}

int sim_velt_make_stable(sim_t *sim)
{
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(sim, &g);
    uint32_t rc = st != nullptr ? sim_velt_store_sync(st) : VELT2_OK;
    return rc == VELT2_OK ? 0 : rc == VELT2_E_NO_SPACE ? ENOSPC : EIO;
}

sim_velt_store_t *sim_velt_store_locked(sim_t *sim, std::unique_lock<std::mutex> *g)
{
    if (sim->velt == nullptr)
        return nullptr;
    *g = std::unique_lock<std::mutex>(sim->velt->lock);
    return sim->velt->store;
}
