/*
 * sim_server.cpp - the simulator's server side: one XCOMM server endpoint and
 * thread per listen address, the MI frame and OST header around every
 * request and reply, the per-connection sessions, the fault knobs and the
 * record of received requests.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_dm.h"
#include "sim_async.h"
#include "sim_events.h"
#include "sim_images.h"
#include "sim_int.h"
#include "sim_velt.h"
#include "xcomm_tls.h"

namespace {

const int64_t LOOP_BOUND_US = 100000; /* longest wait of a server thread between stop checks */
const size_t RECORD_MAX = 4096;

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Accepts only payloads of exactly one MI frame; anything else closes the
 * connection before a byte of it is stored. */
xcomm_msg_t *alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *, const uint8_t *peek, uint32_t len)
{
    auto *lis = static_cast<sim_listener_t *>(endp->user_ctx);
    xcomm_hdr_t h;
    if (len < XCOMM_HDR_SIZE)
        return nullptr;
    xcomm_hdr_unpack(peek, &h);
    uint32_t size = xcomm_hdr_get_size(&h);
    if (size != MI_FRAME_SIZE) {
        sim_log(lis->sim, SIM_LOG_WARN, "%s: refusing a message of %u bytes\n", lis->addr.c_str(),
                size);
        return nullptr;
    }
    /* Every byte is received before the request is handed over. */
    return xcomm_msg_alloc_uninit(size);
}

/* A closed connection forgets its session. */
void close_cb(xcomm_endp_t *endp, xcomm_fd_t *fd, int)
{
    auto *lis = static_cast<sim_listener_t *>(endp->user_ctx);
    std::lock_guard<std::mutex> g(lis->sim->lock);
    lis->sim->sessions.erase(fd);
}

/* The session of a connection (a reused connection record starts afresh). */
sim_session_t *session_of(sim_t *sim, const xcomm_fd_t *fd, uint64_t gen)
{
    sim_session_t &s = sim->sessions[fd];
    if (s.serial == 0 || s.gen != gen) {
        s = sim_session_t();
        s.gen = gen;
        s.serial = sim->next_serial++;
    }
    return &s;
}

/* Key fields of a decoded request for the record. */
void describe(uint32_t msg, const ost_xdr_rec_t *rec, const void *r, sim_request_t *out)
{
    auto s = [](const char *p) { return std::string(p != nullptr ? p : ""); };
    if (rec == &ost_name_rec) {
        out->text = s(static_cast<const ost_name *>(r)->name);
    } else if (rec == &ost_int_rec) {
        out->value = static_cast<const ost_int *>(r)->value;
    } else if (rec == &ost_handle_rec) {
        out->value = (int64_t) static_cast<const ost_handle *>(r)->handle;
    } else if (rec == &ost_get_version_request_rec) {
        auto *q = static_cast<const ost_get_version_request *>(r);
        out->text = s(q->server_name);
        out->value = (uint32_t)q->pgn_operating_version;
    } else if (rec == &ost_open_server_request_rec) {
        auto *q = static_cast<const ost_open_server_request *>(r);
        out->text = s(q->server_name);
        out->value = q->open_mode;
    } else if (rec == &ost_authenticate_client_request_rec) {
        auto *q = static_cast<const ost_authenticate_client_request *>(r);
        out->text = s(q->user);
        out->value = q->auth_type;
    } else if (rec == &ost_open_lsu_list_request_rec) {
        auto *q = static_cast<const ost_open_lsu_list_request *>(r);
        out->text = s(q->lsu_def.lsu_name);
        out->value = q->all_lsus;
    } else if (rec == &ost_label_lsu_request_rec) {
        auto *q = static_cast<const ost_label_lsu_request *>(r);
        out->text = s(q->lsu_name);
        out->text2 = s(q->lsu_label);
    } else if (rec == &ost_lsu_repl_prop_open_request_rec) {
        auto *q = static_cast<const ost_lsu_repl_prop_open_request *>(r);
        out->text = s(q->lsu_name);
        out->value = ((int64_t)q->source_count << 32) | (uint32_t)q->target_count;
    } else if (!sim_events_describe(rec, r, out)) {
        sim_images_describe(rec, r, out);
    }
    (void)msg;
}

/* What to do with one request once its reply frame is built. */
struct action_t {
    bool close_conn = false;
    bool no_reply = false;
    int delay_ms = 0;
    std::vector<uint8_t> frame;
};

/* Takes the knob that applies to msg (counting it down), if any. */
bool take_fault(sim_t *sim, uint32_t msg, sim_fault_t *out)
{
    auto it = sim->faults.find(msg);
    if (it == sim->faults.end())
        it = sim->faults.find(0);
    if (it == sim->faults.end())
        return false;
    *out = it->second;
    if (it->second.count > 0 && --it->second.count == 0)
        sim->faults.erase(it);
    return true;
}

/* One request frame body, decoded as far as it goes. */
struct request_t {
    ost_header qh;
    bool hdr_ok = false;
    const sim_op_t *op = nullptr; /* null: a message the simulator does not serve */
    std::vector<uint8_t> buf;     /* the decoded request record */
    void *req = nullptr;          /* buf's data once decoding started, else null */
    bool req_ok = true;
    request_t() = default;
    request_t(const request_t &) = delete;
    request_t &operator=(const request_t &) = delete;
    ~request_t()
    {
        if (req != nullptr)
            ost_xdr_free(op->req, req);
    }
};

void decode_request(const uint8_t *body, request_t *rq)
{
    rq->hdr_ok = ost_xdr_decode(&ost_header_rec, body, OST_MI_BODY_SIZE, &rq->qh) == OST_R_OK;
    if (!rq->hdr_ok)
        memset(&rq->qh, 0, sizeof rq->qh);
    rq->op = sim_find_op(rq->qh.msg);
    if (rq->op == nullptr || rq->op->req == nullptr)
        return;
    rq->buf.assign(rq->op->req->size, 0);
    rq->req = rq->buf.data();
    rq->req_ok = ost_xdr_decode(rq->op->req, body + OST_HEADER_SIZE,
                                OST_MI_BODY_SIZE - OST_HEADER_SIZE, rq->req) == OST_R_OK;
}

/* Adds the request to the record (the oldest go past RECORD_MAX). */
void record_request(sim_listener_t *lis, const sim_session_t *sess, const uint8_t *body,
                    const request_t &rq)
{
    sim_t *sim = lis->sim;
    sim_request_t rec;
    rec.msg = rq.qh.msg;
    rec.xid = rq.qh.xid;
    rec.direction = rq.qh.direction;
    rec.conn = sess->serial;
    rec.local_addr = lis->addr;
    rec.body.assign(body, body + OST_MI_BODY_SIZE);
    if (rq.req != nullptr && rq.req_ok)
        describe(rq.qh.msg, rq.op->req, rq.req, &rec);
    rec.decoded = rq.op != nullptr && rq.req_ok;
    sim->requests.push_back(std::move(rec));
    if (sim->requests.size() > RECORD_MAX)
        sim->requests.pop_front();
    sim->recorded.notify_all();
}

/* Serves a decoded request (or says why not): the status for the reply
 * header, 0 when the reply record (if any) carries the answer. *has_body
 * is cleared for a header-only answer. */
uint32_t serve(sim_listener_t *lis, sim_session_t *sess, const request_t &rq, const sim_fault_t *f,
               sim_call_t *call, bool *has_body)
{
    sim_t *sim = lis->sim;
    const char *name = ost_msg_name(rq.qh.msg);
    uint32_t status = 0;
    if (!rq.hdr_ok || rq.qh.direction != OST_DIR_CALL) {
        status = SIM_ERR_INVALID;
    } else if (rq.op == nullptr) {
        sim_log(sim, SIM_LOG_WARN, "%s: message 0x%x (%s) not supported\n", lis->addr.c_str(),
                rq.qh.msg, name);
        status = SIM_ERR_NOT_SUPPORTED;
    } else if (!rq.req_ok) {
        sim_log(sim, SIM_LOG_WARN, "%s: %s: request body does not decode\n", lis->addr.c_str(),
                name);
        status = SIM_ERR_INVALID;
    } else if (f != nullptr && f->status_where == SIM_STATUS_HEADER) {
        status = f->status;
    } else if (f != nullptr && f->status_where == SIM_STATUS_BODY) {
        sim_set_status(call, f->status);
        return call->rep == nullptr ? f->status : 0;
    } else if (rq.op->needs_open && !sess->opened) {
        if (call->rep != nullptr)
            sim_set_status(call, SIM_ERR_ACCESS);
        return call->rep == nullptr ? SIM_ERR_ACCESS : 0;
    } else {
        rq.op->fn(call);
        return 0;
    }
    *has_body = false;
    return status;
}

/* The MI response frame: header rh, then the reply record when has_body
 * (a record that does not fit turns into a header-only SIM_ERR(22)). */
void build_frame(sim_listener_t *lis, const sim_op_t *op, ost_header *rh, const sim_call_t &call,
                 bool has_body, uint16_t mi_status, std::vector<uint8_t> *frame)
{
    frame->assign(MI_FRAME_SIZE, 0);
    mi_frame_hdr_t fh = {MI_TYPE_RESPONSE, 0, mi_status, 0};
    mi_frame_hdr_pack(&fh, frame->data());
    uint8_t *out = frame->data() + MI_FRAME_HDR_SIZE;
    size_t used = 0;
    ost_xdr_encode(&ost_header_rec, rh, out, OST_MI_BODY_SIZE, &used);
    if (!has_body)
        return;
    size_t bused = 0;
    if (ost_xdr_encode(op->rep, call.rep, out + used, OST_MI_BODY_SIZE - used, &bused) !=
        OST_R_OK) {
        /* The reply does not fit: say so in the header instead. */
        sim_log(lis->sim, SIM_LOG_ERR, "%s: reply to %s does not encode\n", lis->addr.c_str(),
                ost_msg_name(rh->msg));
        rh->status = SIM_ERR(22);
        ost_xdr_encode(&ost_header_rec, rh, out, OST_MI_BODY_SIZE, &used);
    }
}

/*
 * Builds the answer to one request frame body. Runs with sim->lock held.
 * The reply header echoes xid and msg, direction 1; a non-zero header
 * status means a header-only answer.
 */
void process(sim_listener_t *lis, sim_session_t *sess, const uint8_t *body, action_t *act)
{
    sim_t *sim = lis->sim;
    request_t rq;
    decode_request(body, &rq);
    record_request(lis, sess, body, rq);

    sim_fault_t f;
    bool faulty = !sess->close_next && take_fault(sim, rq.qh.msg, &f);
    if (sess->close_next || (faulty && f.close_before)) {
        act->close_conn = true; /* nothing carried out */
        return;
    }
    uint16_t mi_status = 0;
    if (faulty) {
        sess->close_next = f.close_after;
        act->close_conn = f.close_conn;
        act->no_reply = f.no_reply;
        act->delay_ms = f.delay_ms;
        if (f.status_where == SIM_STATUS_FRAME)
            mi_status = (uint16_t)f.status;
    }

    ost_header rh;
    memset(&rh, 0, sizeof rh);
    rh.xid = rq.qh.xid;
    rh.timestamp = (int64_t)time(nullptr);
    rh.direction = OST_DIR_REPLY;
    rh.msg = rq.qh.msg;

    std::vector<uint8_t> repbuf;
    sim_call_t call = {sim, sess, lis, rq.qh.msg, rq.req, nullptr, 0};
    if (rq.op != nullptr && rq.op->rep != nullptr) {
        repbuf.assign(rq.op->rep->size, 0);
        call.rep = repbuf.data();
        call.status_off = rq.op->status_off;
    }
    bool has_body = call.rep != nullptr;
    rh.status = serve(lis, sess, rq, faulty ? &f : nullptr, &call, &has_body);
    build_frame(lis, rq.op, &rh, call, has_body, mi_status, &act->frame);
    if (call.rep != nullptr)
        ost_xdr_free(rq.op->rep, call.rep);

    if (faulty) {
        if (f.corrupt_offset >= 0 && (size_t)f.corrupt_offset < act->frame.size())
            act->frame[(size_t)f.corrupt_offset] = f.corrupt_value;
        if (f.reply_size >= 0)
            act->frame.resize((size_t)f.reply_size, 0);
    }
}

/* Sends frame as the response to req; frees req either way. */
void send_reply(sim_listener_t *lis, xcomm_msg_t *req, const std::vector<uint8_t> &frame)
{
    sim_t *sim = lis->sim;
    xcomm_msg_t *rsp = xcomm_msg_alloc_uninit((uint32_t)frame.size()); /* filled below */
    if (rsp == nullptr) {
        sim_log(sim, SIM_LOG_ERR, "%s: out of memory for a reply\n", lis->addr.c_str());
        xcomm_msg_free(req);
        return;
    }
    if (!frame.empty())
        memcpy(rsp->sgl[0].iov_base, frame.data(), frame.size());
    xcomm_msg_make_response(rsp, req);
    rsp->flags |= XCOMM_MSGF_AUTOFREE;
    int rc;
    int64_t give_up = now_us() + 1000000;
    while ((rc = xcomm_send_msg(&sim->ctx, &lis->endp, rsp)) == XCOMM_ERR_BUSY &&
           now_us() < give_up && !sim->stop.load()) {
        xcomm_timeout_t t = {0, 10000};
        xcomm_endp_wait(&sim->ctx, &lis->endp, nullptr, &t, 0);
    }
    if (rc != 0) {
        sim_log(sim, SIM_LOG_WARN, "%s: reply not sent: %s\n", lis->addr.c_str(), dm_errstr(rc));
        xcomm_msg_free(rsp);
    }
    xcomm_msg_free(req);
}

void handle_request(sim_listener_t *lis, xcomm_msg_t *m)
{
    sim_t *sim = lis->sim;
    const uint8_t *frame = static_cast<const uint8_t *>(m->sgl[0].iov_base);
    mi_frame_hdr_t fh;
    const uint8_t *body = nullptr;
    if (m->sgl_ents < 1 ||
        mi_frame_unpack(frame, m->sgl[0].iov_len, &fh, &body) != 0 ||
        fh.mi_type != MI_TYPE_REQUEST) {
        sim_log(sim, SIM_LOG_WARN, "%s: bad MI frame, closing the connection\n", lis->addr.c_str());
        xcomm_msg_close_conn(&sim->ctx, &lis->endp, m);
        xcomm_msg_free(m);
        return;
    }
    const xcomm_fd_t *fd = m->fd;
    uint64_t gen = m->fd_gen;
    action_t act;
    {
        std::lock_guard<std::mutex> g(sim->lock);
        sim_session_t *sess = session_of(sim, fd, gen);
        process(lis, sess, body, &act);
    }
    if (act.close_conn) {
        xcomm_msg_close_conn(&sim->ctx, &lis->endp, m);
        xcomm_msg_free(m);
    } else if (act.no_reply) {
        xcomm_msg_free(m);
    } else if (act.delay_ms > 0) {
        lis->delayed.push_back({now_us() + act.delay_ms * 1000ll, m, std::move(act.frame)});
    } else {
        send_reply(lis, m, act.frame);
    }
}

void server_loop(sim_listener_t *lis)
{
    sim_t *sim = lis->sim;
    while (!sim->stop.load()) {
        int64_t now = now_us();
        int64_t wait = LOOP_BOUND_US;
        for (size_t i = 0; i < lis->delayed.size();) {
            if (lis->delayed[i].due_us <= now) {
                sim_delayed_t d = std::move(lis->delayed[i]);
                lis->delayed.erase(lis->delayed.begin() + (long)i);
                send_reply(lis, d.req, d.frame);
            } else {
                if (lis->delayed[i].due_us - now < wait)
                    wait = lis->delayed[i].due_us - now;
                i++;
            }
        }
        wait = (wait + 999) / 1000 * 1000; /* the transport counts whole milliseconds */
        xcomm_timeout_t t = {(int32_t)(wait / 1000000), (int32_t)(wait % 1000000)};
        xcomm_msg_t *m = nullptr;
        int rc = xcomm_endp_wait(&sim->ctx, &lis->endp, &m, &t, XCOMM_WAIT_ANY);
        if (rc == 0 && m != nullptr) {
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE)
                handle_request(lis, m);
            else
                xcomm_msg_free(m);
        } else if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
            sim_log(sim, SIM_LOG_ERR, "%s: wait failed: %s\n", lis->addr.c_str(), dm_errstr(rc));
            /* Bounded back-off so that a broken endpoint does not spin. */
            xcomm_timeout_t pause = {0, 50000};
            std::unique_lock<std::mutex> g(sim->lock);
            sim->recorded.wait_for(g, std::chrono::microseconds(pause.usec),
                                   [sim] { return sim->stop.load(); });
        }
    }
    for (sim_delayed_t &d : lis->delayed)
        xcomm_msg_free(d.req);
    lis->delayed.clear();
}

/* Server threads: end, and wait for them (no handler runs afterwards). */
void stop_servers(sim_t *sim)
{
    sim->stop.store(true);
    {
        std::lock_guard<std::mutex> g(sim->lock);
        sim->recorded.notify_all();
    }
    for (auto &lis : sim->listeners)
        if (lis->thr.joinable())
            lis->thr.join();
}

/* The management endpoints (a half set up one included), then the transport. */
void release_listeners(sim_t *sim)
{
    for (auto &lis : sim->listeners) {
        if (lis->endp_ready) {
            xcomm_endp_shutdown(&sim->ctx, &lis->endp);
            xcomm_endp_release(&sim->ctx, &lis->endp);
            lis->endp_ready = false;
        }
    }
    sim->listeners.clear();
    xcomm_ctx_shutdown(&sim->ctx);
}

/* Ends a simulator that sim_start gives up on, as sim_stop does; errno
 * stays what the failure left (the program names the reason). */
struct sim_abandon_t {
    void operator()(sim_t *sim) const
    {
        int err = errno;
        sim_stop(sim);
        errno = err;
    }
};

/* Opens the catalogue and stores what the configuration says in it:
 * credentials given now are kept (a restart without them uses the stored
 * ones), the name, and the LSUs not there yet. 0 or SIM_E_STORE. */
int open_catalogue(sim_t *sim)
{
    const sim_config_t &cfg = sim->cfg;
    sim_store_t *st = nullptr;
    if (sim_store_open(cfg.store_dir, &st) != SIM_STORE_OK)
        return SIM_E_STORE;
    sim->store.reset(st);
    int rc = 0;
    if (!cfg.user.empty()) {
        if (sim_store_setting_set(st, "user", cfg.user) != SIM_STORE_OK ||
            sim_store_setting_set(st, "password", cfg.password) != SIM_STORE_OK)
            rc = SIM_E_STORE;
        sim->user = cfg.user;
        sim->password = cfg.password;
    } else {
        sim_store_setting_get(st, "user", &sim->user);
        sim_store_setting_get(st, "password", &sim->password);
    }
    if (rc == 0 && sim_store_setting_set(st, "name", cfg.name) != SIM_STORE_OK)
        rc = SIM_E_STORE;
    for (const std::string &l : cfg.lsus) {
        int c = rc == 0 ? sim_store_lsu_create(st, l, cfg.lsu_capacity) : SIM_STORE_ERR;
        if (c != SIM_STORE_OK && c != SIM_STORE_EXISTS)
            rc = SIM_E_STORE;
    }
    return rc;
}

/* Why the management port of addr cannot be bound: the transport keeps no
 * errno, so a plain bind of the same address says why (in use, not an
 * address of this host). */
std::string bind_failure(const std::string &addr, uint16_t port, int rc)
{
    std::string why = dm_errstr(rc);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    int one = 1;
    if (fd >= 0 && inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
        why = strerror(errno);
    if (fd >= 0)
        close(fd);
    return why;
}

/* Binds the management service on every address (no thread yet). 0 or an
 * XCOMM error (logged); what was bound stays in sim->listeners. */
int open_listeners(sim_t *sim)
{
    const sim_config_t &cfg = sim->cfg;
    for (const std::string &addr : cfg.listen) {
        auto lis = std::make_unique<sim_listener_t>();
        lis->sim = sim;
        lis->addr = addr;
        std::string bind = std::to_string(cfg.port) + "@" + addr;
        uint32_t conns = cfg.max_conns > 0 ? (uint32_t)cfg.max_conns : 64;
        int rc = xcomm_endp_init(&sim->ctx, &lis->endp, bind.c_str(), conns, 256, htons(cfg.port));
        if (rc != 0) {
            sim_log(nullptr, SIM_LOG_ERR, "cannot listen on %s port %u: %s\n", addr.c_str(),
                    (unsigned)cfg.port, bind_failure(addr, cfg.port, rc).c_str());
            return rc;
        }
        lis->endp_ready = true;
        xcomm_hooks_t hooks = {};
        hooks.alloc_msg = alloc_msg;
        hooks.close_cb = close_cb;
        hooks.user = lis.get();
        xcomm_endp_set_hooks(&lis->endp, &hooks);
        xcomm_endp_set_neg_timeout(&lis->endp, 10000);
        /* Management clients wait for each answer before they send again:
         * after a message go back to poll rather than try a read that finds
         * nothing (a message already waiting is taken by the next pass). */
        xcomm_endp_set_msgs_per_pass(&lis->endp, 1);
        sim->listeners.push_back(std::move(lis));
        rc = sim_tls_setup(sim, &cfg, &sim->listeners.back()->endp);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* The services beside the management one, each after those it uses. They
 * are extras: one that cannot start is logged and the rest runs without it
 * (its port then reads 0). */
void start_services(sim_t *sim)
{
    const sim_config_t *cfg = &sim->cfg;
    if (sim_velt_start(sim, cfg) != 0)
        sim_log(sim, SIM_LOG_ERR, "block-transfer service not started\n");
    int drc = sim_dm_start(sim, cfg);
    if (drc != 0)
        sim_log(sim, SIM_LOG_ERR, "data mover not started: %s\n", dm_errstr(drc));
    if (sim_repl_start(sim, cfg) != 0)
        sim_log(sim, SIM_LOG_ERR, "replication link not started on every address\n");
    sim_async_start(sim);
}

} // namespace

void sim_log(const sim_t *sim, int level, const char *fmt, ...)
{
    if (sim != nullptr && level > sim->cfg.log_level)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "quarvelin-sim: %s", buf);
}

int sim_start(const sim_config_t *config, sim_t **out)
{
    if (out == nullptr)
        return SIM_E_ARGS;
    *out = nullptr;
    if (config == nullptr || config->listen.empty())
        return SIM_E_ARGS;
    std::unique_ptr<sim_t, sim_abandon_t> sim(new sim_t);
    sim->cfg = *config;
    for (size_t i = 0; i < config->listen.size(); i++)
        sim->ifaces.push_back({config->listen[i], 1000, (uint64_t)i});
    xcomm_ctx_init(&sim->ctx);
    int rc = open_catalogue(sim.get());
    if (rc == 0)
        rc = open_listeners(sim.get());
    if (rc != 0)
        return rc;
    start_services(sim.get());
    for (auto &lis : sim->listeners)
        lis->thr = std::thread(server_loop, lis.get());
    *out = sim.release();
    return 0;
}

void sim_stop(sim_t *sim)
{
    if (sim == nullptr)
        return;
    std::unique_ptr<sim_t> own(sim);
    /* In the reverse order of sim_start: each part is ended before the
     * ones it uses. */
    stop_servers(sim);
    sim->async.reset(); /* copies and replications use the link and the data mover */
    sim->repl.reset();
    sim->dm.reset();    /* its reads of block-transfer images use that store */
    sim->velt.reset();
    release_listeners(sim);
    sim->store.reset();
}

sim_store_t *sim_store(sim_t *sim) { return sim->store; }

void sim_set_fault(sim_t *sim, const sim_fault_t *fault)
{
    std::lock_guard<std::mutex> g(sim->lock);
    sim->faults[fault->msg] = *fault;
}

void sim_clear_fault(sim_t *sim, uint32_t msg)
{
    std::lock_guard<std::mutex> g(sim->lock);
    if (msg == SIM_ALL_FAULTS)
        sim->faults.clear();
    else
        sim->faults.erase(msg);
}

std::vector<sim_request_t> sim_requests(sim_t *sim)
{
    std::lock_guard<std::mutex> g(sim->lock);
    return std::vector<sim_request_t>(sim->requests.begin(), sim->requests.end());
}

void sim_clear_requests(sim_t *sim)
{
    std::lock_guard<std::mutex> g(sim->lock);
    sim->requests.clear();
}

bool sim_wait_requests(sim_t *sim, uint32_t msg, size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> g(sim->lock);
    auto enough = [&] {
        size_t n = 0;
        for (const sim_request_t &r : sim->requests)
            if (msg == 0 || r.msg == msg)
                n++;
        return n >= count;
    };
    return sim->recorded.wait_for(g, std::chrono::milliseconds(timeout_ms), enough);
}

void sim_set_interfaces(sim_t *sim, const std::vector<sim_iface_t> &ifaces)
{
    std::lock_guard<std::mutex> g(sim->lock);
    sim->ifaces = ifaces;
}

void sim_set_status_text(sim_t *sim, uint32_t msg, const std::string &text)
{
    std::lock_guard<std::mutex> g(sim->lock);
    sim->status_texts[msg] = text;
}

int sim_open_sessions(sim_t *sim)
{
    std::lock_guard<std::mutex> g(sim->lock);
    int n = 0;
    for (const auto &kv : sim->sessions)
        if (kv.second.opened)
            n++;
    return n;
}

int sim_tls_setup(const sim_t *sim, const sim_config_t *cfg, xcomm_endp_t *endp)
{
    if (cfg->tls_dir.empty())
        return 0;
    int rc = xcomm_ssl_initialize_config(cfg->tls_dir.c_str(), endp);
    if (rc == 0 && cfg->tls_required)
        endp->tls_opts |= XCOMM_TLS_REQUIRED;
    if (rc == 0)
        rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0)
        sim_log(sim, SIM_LOG_ERR, "TLS files in %s not usable: %s\n", cfg->tls_dir.c_str(),
                dm_errstr(rc));
    return rc;
}

bool sim_lsu_encrypted(const sim_config_t *cfg, const std::string &lsu)
{
    for (const std::string &e : cfg->encrypted_lsus)
        if (e == lsu)
            return true;
    return false;
}
