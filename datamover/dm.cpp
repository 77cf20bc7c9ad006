/*
 * dm.cpp - the data mover client's session side: connection set-up, the
 * configuration exchange, the request pool, the completion engine shared by
 * every waiting thread, the reply placement hook, file slots, open, close,
 * synchronise, check and delete. The data path (reads, writes, read-ahead,
 * digests) is in dm_io.cpp.
 *
 * Every request is sent with XCOMM_MSGF_AUTOFREE and a completion hook that
 * moves it onto this client's own completion list, so no thread can take
 * another's reply off the transport's queue. Whoever waits makes the
 * transport progress (dm_progress) and then processes the list (dm_drain).
 * Locks: endpoint lock -> dmc->lock (the completion hook), page locks are
 * never held while waiting.
 */
#include "dm_int.h"
#include "dm_hash.h"
#include "xcomm_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

/* ---- log --------------------------------------------------------------- */

void dm_log(const dm_client_t *dmc, const char *file, unsigned long long line, int level,
            const char *fmt, ...)
{
    dm_log_hook_t hook = dm_get_log_hook();
    if (hook == nullptr)
        return;
    if (level >= DM_LOG_TRACE && !dm_util_trace_flag())
        return;
    if (level == DM_LOG_DEBUG && !dm_util_debug_flag())
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    hook(dmc != nullptr ? dmc->log_ctx : nullptr, level, file, line, "%s", text);
}

/* ---- requests and completions ----------------------------------------- */

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

dm_stall_t::dm_stall_t(const dm_client_t *c)
    : dc(c), seen(c->completions.load()), since_ms(now_ms())
{
}

bool dm_stall_t::expired()
{
    uint64_t n = dc->completions.load();
    int64_t t = now_ms();
    if (n != seen) {
        seen = n;
        since_ms = t;
        return false;
    }
    return t - since_ms >= (int64_t)dc->bound_ms;
}

namespace {

/* Runs (endpoint lock held) when a request's exchange ends: hands it to the
 * client's completion list. A request whose send failed (xcomm strips the
 * auto-free flag then) stays with the sender and is not listed. */
void complete_cb(xcomm_endp_t *, xcomm_msg_t *m)
{
    if (!(m->flags & XCOMM_MSGF_AUTOFREE) || !(m->flags & DM_MSGF_REQ))
        return;
    dm_req_t *r = static_cast<dm_req_t *>(m->ctx);
    if (r == nullptr)
        return;
    dm_client_t *dc = r->dc;
    dc->completions++;
    std::lock_guard<std::mutex> g(dc->lock);
    r->xstatus = m->status;
    r->rsp = m->rmsg;
    m->rmsg = nullptr;
    r->next = nullptr;
    if (dc->done_tail)
        dc->done_tail->next = r;
    else
        dc->done_head = r;
    dc->done_tail = r;
}

/* The transport's free hook: our requests are never the transport's to free. */
void free_hook(xcomm_endp_t *, xcomm_msg_t *m)
{
    if (m == nullptr || (m->flags & DM_MSGF_REQ))
        return;
    xcomm_msg_free(m);
}

xcomm_msg_t *plain_reply(uint32_t size, uint32_t flags)
{
    xcomm_msg_t *m = xcomm_msg_alloc(size);
    if (m != nullptr)
        m->flags |= flags;
    return m;
}

/* The header of a request's reply, unless the reply was flagged bad on
 * arrival (which it is when shorter than a header: nothing is read from
 * it then). */
bool reply_hdr(const dm_req_t *r, dm_hdr_t *rh)
{
    *rh = dm_hdr_t{};
    if ((r->rsp->flags & DM_MSGF_BAD) || r->rsp->sgl[0].iov_len < DM_HDR_SIZE)
        return false;
    dm_hdr_unpack(static_cast<const uint8_t *>(r->rsp->sgl[0].iov_base), rh);
    return true;
}

} // namespace

namespace {

/* The request pending in the reply's slot, when it is one of ours, fully
 * sent on this connection and still waiting (endpoint lock held). */
dm_req_t *pending_req(dm_client_t *dc, xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t rpc_id)
{
    if (rpc_id >= (uint32_t)dc->max_pend || rpc_id >= endp->oreqs || endp->pmsgs == nullptr)
        return nullptr;
    xcomm_msg_t *req = endp->pmsgs[rpc_id].msg;
    if (req != nullptr && req->status == XCOMM_MSG_BUSY && req->hdr.type == XCOMM_MSG_REQ &&
        (req->flags & DM_MSGF_REQ) && req->fd == fd && req->fd_gen == fd->gen &&
        req->total != 0 && req->done == req->total)
        return static_cast<dm_req_t *>(req->ctx);
    return nullptr;
}

dm_expect_t expect_of(const dm_req_t *r)
{
    dm_expect_t e = {};
    e.cmd = r->cmd;
    e.slot = r->exp_slot;
    e.off = r->off;
    e.len = r->len;
    e.min_reply = r->min_reply;
    e.page = r->pce != nullptr;
    e.pg_pos = r->pg_pos;
    return e;
}

/* The log line of a verdict (the texts of the checks). */
void log_verdict(dm_client_t *dc, const dm_reply_verdict_t &v, const dm_req_t *r)
{
    switch (v.why) {
    case DM_WHY_NOT_PENDING:
        DM_LOG(dc, DM_LOG_ERR, "rpc_id(%u) not pending!\n", v.xh.rpc_id);
        break;
    case DM_WHY_BAD_READ:
        DM_LOG(dc, DM_LOG_ERR,
               "bad read reply: cmd=%d slot=%d off=%llu size=%u for off=%llu len=%u\n", v.h.cmd,
               v.h.fid_hi, (unsigned long long)v.h.off, v.size, (unsigned long long)r->off,
               r->len);
        break;
    case DM_WHY_TOO_BIG:
        DM_LOG(dc, DM_LOG_ERR, "reply of %u bytes refused\n", v.size);
        break;
    case DM_WHY_BAD_REPLY:
        DM_LOG(dc, DM_LOG_ERR, "bad reply: cmd=%d slot=%d size=%u for cmd=%d slot=%d\n", v.h.cmd,
               v.h.fid_hi, v.size, r->cmd, r->exp_slot);
        break;
    case DM_WHY_OK:
        if (r->cmd != DM_CMD_READ)
            DM_LOG(dc, DM_LOG_TRACE, "msg=%p\n", (void *)r->msg);
        break;
    default:
        break;
    }
}

/* A receive buffer for a read reply that lands in its request's page: only
 * the DM header is ours, the data go straight to the page. */
xcomm_msg_t *paged_reply(const dm_req_t *r, uint32_t n)
{
    xcomm_msg_t *m = xcomm_msg_alloc(DM_HDR_SIZE);
    if (m == nullptr)
        return nullptr;
    m->flags |= DM_MSGF_PAGED;
    if (n > 0) {
        m->sgl[1].iov_base = r->pce->buf + r->pg_pos;
        m->sgl[1].iov_len = n;
        m->sgl_ents = 2;
    }
    return m;
}

} // namespace

/*
 * Allocation hook: decides where an arriving message is received. Each
 * reply is checked against the request waiting in its slot (dm_reply_check);
 * a read reply that passes goes straight into the page its request
 * reserved; anything else is received into a plain buffer, flagged
 * DM_MSGF_BAD when it did not match, so its data never reach a page. Null
 * (the connection closes) for requests from the server and for oversized
 * non-data replies.
 */
xcomm_msg_t *dm_rsp_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peek, uint32_t plen)
{
    if (endp == nullptr || fd == nullptr || peek == nullptr || plen < XCOMM_HDR_SIZE) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments endp(%p), fd(%p), mhdr(%p)\n",
               (void *)endp, (void *)fd, (const void *)peek);
        return nullptr;
    }
    dm_client_t *dc = static_cast<dm_client_t *>(endp->user_ctx);
    if (dc == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments\n");
        return nullptr;
    }
    /* The lock keeps the request (and its page) in place until the buffer is made. */
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    xcomm_hdr_t xh;
    xcomm_hdr_unpack(peek, &xh);
    dm_req_t *r = xh.type == XCOMM_MSG_RSP ? pending_req(dc, endp, fd, xh.rpc_id) : nullptr;
    dm_expect_t e = r != nullptr ? expect_of(r) : dm_expect_t{};
    dm_reply_verdict_t v = dm_reply_check(peek, plen, r != nullptr ? &e : nullptr);
    if (v.why == DM_WHY_TYPE) {
        DM_LOG(dc, DM_LOG_ERR, "bad msg type[%d]\n", v.xh.type);
        return nullptr;
    }
    if (v.why == DM_WHY_SIZE) {
        DM_LOG(dc, DM_LOG_ERR, "Invalid Size\n");
        return plain_reply(v.size, DM_MSGF_BAD);
    }
    if (v.why != DM_WHY_ACK) {
        DM_LOG(dc, DM_LOG_TRACE, "cmd=%d, off=%llu\n", v.h.cmd, (unsigned long long)v.h.off);
        if (v.h.cmd >= DM_CMD_LIMIT) /* cannot match any request: discarded */
            DM_LOG(dc, DM_LOG_ERR, "bad msg[%d]\n", v.h.cmd);
        log_verdict(dc, v, r);
    }
    switch (v.action) {
    case DM_REPLY_PAGE:
        return paged_reply(r, v.data_len);
    case DM_REPLY_PLAIN:
        return plain_reply(v.size, 0);
    case DM_REPLY_BAD:
        return plain_reply(v.size, DM_MSGF_BAD);
    default:
        return nullptr;
    }
}

/* One step of transport progress, bounded by slice_ms, then the completion
 * list. Returns the transport's result (0, XCOMM_ERR_TIMEOUT, NOCONN, ...). */
int dm_progress(dm_client_t *dc, int slice_ms)
{
    {
        /* Another thread is in poll: wait for its pass to end or for a
         * message to complete (both signal the endpoint's condition), not
         * for a whole slice. */
        std::unique_lock<std::recursive_mutex> lk(dc->endp.lock);
        if (dc->endp.polling && dc->endp.poller != std::this_thread::get_id()) {
            dc->endp.cv.wait_for(lk, std::chrono::milliseconds(slice_ms));
            lk.unlock();
            dm_drain(dc);
            return 0;
        }
    }
    xcomm_timeout_t t = {slice_ms / 1000, (slice_ms % 1000) * 1000};
    int rc = xcomm_endp_wait(&dc->ctx, &dc->endp, nullptr, &t, XCOMM_WAIT_ANY);
    if (rc == XCOMM_ERR_NOCONN || rc == XCOMM_ERR_ENDP) {
        /* Nothing to poll: pause briefly so that a waiting loop does not spin. */
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dm_drain(dc);
    return rc;
}

/* Processes every listed completion. Synchronous requests are only marked
 * done for their waiter; reads and writes run their handlers here. */
void dm_drain(dm_client_t *dc)
{
    dm_req_t *list = nullptr, **tail = &list;
    {
        std::lock_guard<std::mutex> g(dc->lock);
        dm_req_t *r = dc->done_head;
        dc->done_head = dc->done_tail = nullptr;
        while (r) {
            dm_req_t *next = r->next;
            r->next = nullptr;
            if (r->sync) {
                /* Its waiter owns it from here on: never touched again here. */
                r->done = true;
            } else {
                *tail = r;
                tail = &r->next;
            }
            r = next;
        }
    }
    if (list == nullptr)
        return;
    /* The completing thread may still be inside the transport's completion
     * (endpoint lock held): wait until it has left before reusing records. */
    if (dc->endp_ready) {
        std::lock_guard<std::recursive_mutex> g(dc->endp.lock);
    }
    while (list) {
        dm_req_t *r = list;
        list = r->next;
        r->next = nullptr;
        if (r->cmd == DM_CMD_READ)
            dm_read_done(dc, r);
        else if (r->cmd == DM_CMD_WRITE)
            dm_write_done(dc, r);
        else {
            DM_LOG(dc, DM_LOG_ERR, "cmd=%d, off=%llu failed [%d]\n", r->cmd,
                   (unsigned long long)r->off, DM_ERR_BADMSG);
            dm_req_put(dc, r);
        }
    }
}

dm_req_t *dm_req_get(dm_client_t *dc, bool nowait, int *rc)
{
    dm_stall_t stall(dc);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(dc->lock);
            dm_req_t *r = dc->free_reqs;
            if (r != nullptr) {
                dc->free_reqs = r->next;
                dc->free_msg_cnt--;
                r->next = nullptr;
                r->done = false;
                r->sync = false;
                r->rsp = nullptr;
                r->xstatus = XCOMM_MSG_BUSY;
                r->pce = nullptr;
                r->df = nullptr;
                r->msg->complete_cb = complete_cb;
                r->msg->rmsg = nullptr;
                r->msg->status = 0;
                r->msg->flags = DM_MSGF_REQ | XCOMM_MSGF_AUTOFREE;
                r->msg->sgl_ents = 1;
                r->msg->sgl[0].iov_len = DM_HDR_SIZE;
                *rc = 0;
                return r;
            }
        }
        if (nowait || stall.expired()) {
            *rc = DM_ERR_NOMSG;
            return nullptr;
        }
        int prc = dm_progress(dc, 20);
        if (prc != 0 && prc != XCOMM_ERR_TIMEOUT && xcomm_endp_busy(&dc->endp) == false) {
            std::lock_guard<std::mutex> g(dc->lock);
            if (dc->free_reqs == nullptr && dc->done_head == nullptr) {
                DM_LOG(dc, DM_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", prc);
                *rc = prc;
                return nullptr;
            }
        }
    }
}

void dm_req_put(dm_client_t *dc, dm_req_t *r)
{
    if (r->rsp != nullptr) {
        free_hook(nullptr, r->rsp);
        r->rsp = nullptr;
    }
    if (!r->pooled) {
        xcomm_msg_free(r->msg);
        delete r;
        return;
    }
    std::lock_guard<std::mutex> g(dc->lock);
    r->next = dc->free_reqs;
    dc->free_reqs = r;
    dc->free_msg_cnt++;
}

/* A request outside the pool with a payload of `size` bytes (header first). */
static dm_req_t *req_alloc(dm_client_t *dc, uint32_t size)
{
    dm_req_t *r = new (std::nothrow) dm_req_t();
    if (r == nullptr)
        return nullptr;
    r->msg = xcomm_msg_alloc(size);
    if (r->msg == nullptr) {
        delete r;
        return nullptr;
    }
    r->dc = dc;
    r->pooled = false;
    r->msg->ctx = r;
    r->msg->complete_cb = complete_cb;
    r->msg->flags = DM_MSGF_REQ | XCOMM_MSGF_AUTOFREE;
    return r;
}

int dm_send_req(dm_client_t *dc, dm_req_t *r)
{
    r->msg->hdr.type = XCOMM_MSG_REQ;
    r->msg->flags |= DM_MSGF_REQ | XCOMM_MSGF_AUTOFREE;
    dm_stall_t stall(dc);
    for (;;) {
        int rc = xcomm_send_msg(&dc->ctx, &dc->endp, r->msg);
        if (rc != XCOMM_ERR_BUSY)
            return rc;
        if (stall.expired()) {
            DM_LOG(dc, DM_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n",
                   XCOMM_ERR_TIMEOUT);
            return XCOMM_ERR_BUSY;
        }
        dm_progress(dc, 20);
    }
}

/* Waits for a sent synchronous request. When no request of the client has
 * completed for the bound, the connection is closed (cancelling the
 * request) before it is handed back. Returns 0 with r->rsp set,
 * XCOMM_ERR_DROPPED (cancelled), or XCOMM_ERR_TIMEOUT. */
int dm_wait_req(dm_client_t *dc, dm_req_t *r)
{
    dm_stall_t stall(dc);
    int64_t deadline = 0;
    bool timed_out = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(dc->lock);
            if (r->done)
                break;
        }
        if (!timed_out && stall.expired()) {
            timed_out = true;
            /* Fails only when it is on no connection any more; it then
             * completes (cancelled) shortly anyway. */
            (void)xcomm_msg_close_conn(&dc->ctx, &dc->endp, r->msg);
            deadline = now_ms() + 5000;
        } else if (timed_out && now_ms() >= deadline) {
            /* Never seen: leak the record rather than free what the transport may hold. */
            DM_LOG(dc, DM_LOG_ERR, "req %p lost\n", (void *)r);
            return XCOMM_ERR_TIMEOUT; /* not done: the caller keeps its hands off r */
        }
        dm_progress(dc, 20);
    }
    /* The completing thread may still be inside the transport's completion
     * of this message (endpoint lock held): let it leave first. */
    if (dc->endp_ready) {
        std::lock_guard<std::recursive_mutex> g(dc->endp.lock);
    }
    if (timed_out)
        return XCOMM_ERR_TIMEOUT;
    if (r->xstatus != XCOMM_MSG_DONE || r->rsp == nullptr) {
        DM_LOG(dc, DM_LOG_WARNING, "req %p cancelled\n", (void *)r);
        return XCOMM_ERR_DROPPED;
    }
    return 0;
}

/* Sends a control request and waits for its reply. On 0 the caller reads
 * r->rsp and calls dm_req_put. On failure r is already released (or, when it
 * cannot be, deliberately kept). */
static int send_wait(dm_client_t *dc, dm_req_t *r)
{
    r->sync = true;
    int rc = dm_send_req(dc, r);
    if (rc != 0) {
        dm_req_put(dc, r);
        return rc;
    }
    rc = dm_wait_req(dc, r);
    bool done;
    {
        std::lock_guard<std::mutex> g(dc->lock);
        done = r->done;
    }
    if (rc != 0) {
        if (done)
            dm_req_put(dc, r);
        return rc;
    }
    return 0;
}

/* Waits until this file has no request in flight (processing any
 * completions meanwhile). 0, or XCOMM_ERR_TIMEOUT once no request of the
 * client has completed for the bound (the connection was then closed, so
 * the requests complete as cancelled). A slow but steady server is waited
 * for however long the whole drain takes. */
int dm_drain_file(dm_file_t *df)
{
    dm_client_t *dc = df->dc;
    dm_stall_t stall(dc);
    int64_t deadline = 0;
    int result = 0;
    while (df->inflight.load() > 0) {
        if (result != 0 ? now_ms() >= deadline : stall.expired()) {
            if (result == 0) {
                DM_LOG(dc, DM_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n",
                       XCOMM_ERR_TIMEOUT);
                result = XCOMM_ERR_TIMEOUT;
                /* Cancel everything of the connection so the pages come back. */
                std::lock_guard<std::recursive_mutex> g(dc->endp.lock);
                for (uint32_t i = 0; i < dc->endp.oreqs; i++) {
                    xcomm_msg_t *m = dc->endp.pmsgs ? dc->endp.pmsgs[i].msg : nullptr;
                    if (m != nullptr && m->fd != nullptr) {
                        xcomm_msg_close_conn(&dc->ctx, &dc->endp, m);
                        break;
                    }
                }
                deadline = now_ms() + 5000;
            } else {
                break;
            }
        }
        dm_progress(dc, 20);
    }
    return result;
}

/* ---- client set-up ----------------------------------------------------- */

namespace {

bool service_known(const char *name)
{
    struct servent sbuf, *se = nullptr;
    char tmp[1024];
    return getservbyname_r(name, "tcp", &sbuf, tmp, sizeof tmp, &se) == 0 && se != nullptr;
}

int page_count(int small)
{
    const char *v = getenv("DMC_PAGE_CNT");
    if (v != nullptr && *v != '\0') {
        char *end = nullptr;
        errno = 0;
        long n = strtol(v, &end, 10);
        if (end != nullptr && *end == '\0' && errno == 0) {
            if (n <= 3)
                return 4;
            if (n > 4096)
                return 4096;
            return (int)n;
        }
    }
    return small ? 4 : 128;
}

void msg_cleanup(dm_client_t *dc)
{
    if (dc->reqs == nullptr)
        return;
    for (int i = 0; i < 2 * dc->max_pend; i++)
        xcomm_msg_free(dc->reqs[i].msg);
    delete[] dc->reqs;
    dc->reqs = nullptr;
    dc->free_reqs = nullptr;
    dc->free_msg_cnt = 0;
}

int msg_init(dm_client_t *dc)
{
    int n = 2 * dc->max_pend;
    dc->reqs = new (std::nothrow) dm_req_t[n];
    if (dc->reqs == nullptr)
        return DM_ERR_NOMEM;
    for (int i = 0; i < n; i++) {
        dm_req_t *r = &dc->reqs[i];
        r->dc = dc;
        r->pooled = true;
        r->msg = xcomm_msg_alloc(DM_HDR_SIZE);
        if (r->msg == nullptr) {
            msg_cleanup(dc);
            return DM_ERR_NOMEM;
        }
        r->msg->ctx = r;
        r->next = dc->free_reqs;
        dc->free_reqs = r;
        dc->free_msg_cnt++;
    }
    return 0;
}

void endp_down(dm_client_t *dc)
{
    if (dc->endp_ready) {
        xcomm_endp_shutdown(&dc->ctx, &dc->endp);
        xcomm_endp_release(&dc->ctx, &dc->endp);
        dc->endp_ready = false;
    }
}

int config_exchange(dm_client_t *dc)
{
    dm_req_t *r = req_alloc(dc, DM_HDR_SIZE + DM_CONFIG_BODY);
    if (r == nullptr)
        return DM_ERR_NOMEM;
    r->cmd = DM_CMD_CONFIG;
    r->exp_slot = 0;
    r->min_reply = DM_HDR_SIZE + DM_CONFIG_BODY;
    uint8_t *p = static_cast<uint8_t *>(r->msg->sgl[0].iov_base);
    dm_hdr_t h = {};
    h.cmd = DM_CMD_CONFIG;
    dm_hdr_pack(&h, p);
    dm_config_t want = {0x40000, 1, 1, 0, 0, 0};
    dm_config_pack(&want, p + DM_HDR_SIZE);
    int rc = send_wait(dc, r);
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_ERR, "dm_config_req failed - [%d]\n", rc);
        return rc;
    }
    const uint8_t *rp = static_cast<const uint8_t *>(r->rsp->sgl[0].iov_base);
    dm_hdr_t rh;
    if (!reply_hdr(r, &rh) || rh.status != 0) {
        DM_LOG(dc, DM_LOG_ERR, "dm_config_req failed - [%d]\n",
               rh.status != 0 ? (int)rh.status : DM_ERR_BADMSG);
        dm_req_put(dc, r);
        return DM_ERR_BADMSG;
    }
    dm_config_unpack(rp + DM_HDR_SIZE, &dc->cfg);
    dm_req_put(dc, r);
    DM_LOG(dc, DM_LOG_DEBUG,
           "dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], "
           "pref_reserve_mb[%u]\n",
           (int)dc->cfg.pref_bsz, dc->cfg.pref_compress, dc->cfg.pref_dedup,
           (unsigned)dc->cfg.pref_reserve_mb);
    if (dc->cfg.pref_bsz < DM_PG_SZ)
        return DM_ERR_PAGESZ;
    return 0;
}

int client_init(dm_client_t *dc, int pg_cnt)
{
    int rc = xcomm_ctx_init(&dc->ctx);
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_ERR, "xcomm_ctx_init failed - [%d]\n", rc);
        return rc;
    }
    dc->ctx_ready = true;
    for (int i = 0; i < DM_MAX_FILES; i++) {
        dm_file_t *df = &dc->files[i];
        df->slot = (int16_t)i;
        df->next = nullptr;
        if (dc->free_files_tail)
            dc->free_files_tail->next = df;
        else
            dc->free_files = df;
        dc->free_files_tail = df;
        dc->free_file_cnt++;
    }
    rc = msg_init(dc);
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_ERR, "dm_msg_init failed: - [%d].\n", rc);
        return rc;
    }
    int tries = 0;
    for (tries = 1; tries <= 20; tries++) {
        rc = xcomm_endp_init(&dc->ctx, &dc->endp, "", 1, (uint32_t)dc->max_pend,
                             htons(DM_DEFAULT_PORT));
        if (rc != 0) {
            DM_LOG(dc, DM_LOG_ERR, "xcomm_endp_init failed - [%d]\n", rc);
            return rc;
        }
        dc->endp_ready = true;
        xcomm_hooks_t hooks = {};
        hooks.alloc_msg = dm_rsp_alloc;
        hooks.free_msg = free_hook;
        hooks.user = dc;
        xcomm_endp_set_hooks(&dc->endp, &hooks);
        xcomm_endp_set_msgs_per_pass(&dc->endp, 1);
        xcomm_endp_set_peek_sz(&dc->endp, XCOMM_HDR_SIZE + DM_HDR_SIZE);
        if (dc->cert_dir[0] != '\0') {
            rc = xcomm_ssl_initialize_config(dc->cert_dir, &dc->endp);
            if (rc != 0) {
                DM_LOG(dc, DM_LOG_ERR, "xcomm_ssl_initialize_config failed - [%d]\n", rc);
                return rc;
            }
            if (dc->tls_flags & 0x2)
                dc->endp.tls_opts |= XCOMM_TLS_REQUIRED;
        }
        rc = xcomm_endp_open(&dc->ctx, &dc->endp, dc->svc_name);
        if (rc == 0) {
            DM_LOG(dc, DM_LOG_DEBUG, "xcomm_endp_open[%s] successful\n",
                   dc->svc_name);
            break;
        }
        endp_down(dc);
        if (rc != XCOMM_ERR_CONN)
            break;
        DM_LOG(dc, DM_LOG_DEBUG, "xcomm_endp_open[%s] failed - [%d], try=%d\n",
               dc->svc_name, rc, tries);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_ERR, "xcomm_endp_open[%s] failed - [%d], tries=%d\n",
               dc->svc_name, rc, tries > 20 ? 20 : tries);
        return rc;
    }
    rc = config_exchange(dc);
    if (rc != 0)
        return rc;
    dc->pc = pcache_init(nullptr, DM_PG_SZ, pg_cnt, pg_cnt / 4, &rc);
    if (dc->pc == nullptr) {
        DM_LOG(dc, DM_LOG_ERR, "pcache_init failed: - [%d].\n", rc);
        return rc;
    }
    dc->pg_cnt = pg_cnt;
    DM_LOG(dc, DM_LOG_DEBUG, "initialized pcache with %d pages\n", pg_cnt);
    return 0;
}

/* Frees whatever client_init / create built (no files open). */
void client_teardown(dm_client_t *dc)
{
    endp_down(dc);         /* cancels every request first */
    dm_drain(dc);          /* pages held by requests come back */
    msg_cleanup(dc);
    if (dc->pc != nullptr) {
        int rc = pcache_cleanup(dc->pc, 1);
        if (rc != 0)
            DM_LOG(dc, DM_LOG_ERR, "pcache_cleanup failed - [%d]\n", rc);
        dc->pc = nullptr;
    }
    if (dc->ctx_ready) {
        xcomm_ctx_shutdown(&dc->ctx);
        dc->ctx_ready = false;
    }
}

/* The data mover service of `host` in dc->svc_name: "<port>@host" for a
 * given port, else one of the "dm_client" services this host knows, chosen
 * at random. False when the name does not fit. */
bool make_svc_name(dm_client_t *dc, const char *host, int port)
{
    int n;
    if (port != 0) {
        n = snprintf(dc->svc_name, sizeof dc->svc_name, "%d@%s", port, host);
    } else {
        int count = 0;
        if (service_known("dm_client")) {
            count = 1;
            for (int i = 1; i < 99; i++) {
                char name[32];
                snprintf(name, sizeof name, "dm_client%d", i);
                if (!service_known(name))
                    break;
                count++;
            }
        }
        int r = 0;
        if (count >= 2) {
            std::mt19937 gen((uint32_t)time(nullptr) ^ (uint32_t)(uintptr_t)dc);
            r = (int)(gen() % (uint32_t)count);
        }
        if (r == 0)
            n = snprintf(dc->svc_name, sizeof dc->svc_name, "dm_client@%s", host);
        else
            n = snprintf(dc->svc_name, sizeof dc->svc_name, "dm_client%d@%s", r, host);
    }
    return n >= 0 && n <= DM_NAME_MAX;
}

} // namespace

dm_client_t *dm_client_create(const char *host, int port, void *log_ctx, int small,
                              const char *cert_dir, int encryption_required, int *rc)
{
    if (rc == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments\n");
        return nullptr;
    }
    if (host == nullptr || *host == '\0' || port < 0 || port > 65535) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments\n");
        *rc = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    std::unique_ptr<dm_client_t> dc(new (std::nothrow) dm_client_t());
    if (dc == nullptr) {
        *rc = DM_ERR_NOMEM;
        return nullptr;
    }
    dc->max_pend = DM_MAX_PEND;
    dc->bound_ms = 60000;
    dc->log_ctx = log_ctx;
    if (!make_svc_name(dc.get(), host, port)) {
        *rc = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    int pg_cnt = page_count(small);
    if (cert_dir != nullptr && *cert_dir != '\0') {
        snprintf(dc->cert_dir, sizeof dc->cert_dir, "%s", cert_dir);
        if (encryption_required)
            dc->tls_flags |= 0x2;
    }
    if (encryption_required && dc->cert_dir[0] == '\0') {
        /* Data that must be encrypted never travels in clear text. */
        DM_LOG(dc.get(), DM_LOG_ERR, "encryption required, no TLS directory\n");
        *rc = XCOMM_ERR_NOSUP;
        return nullptr;
    }
    int irc = client_init(dc.get(), pg_cnt);
    if (irc != 0) {
        client_teardown(dc.get());
        *rc = irc;
        return nullptr;
    }
    dc->ra_threshold = (uint32_t)pg_cnt * DM_PG_SZ;
    *rc = 0;
    return dc.release(); /* the caller's until dm_client_destroy */
}

void dm_client_set_bound_ms(dm_client_t *dmc, uint32_t ms)
{
    if (dmc != nullptr)
        dmc->bound_ms = ms;
}

void dm_client_destroy(dm_client_t *dmc)
{
    if (dmc == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments\n");
        return;
    }
    /* Transport first: every request completes (cancelled) and gives back its page. */
    endp_down(dmc);
    dm_drain(dmc);
    for (int i = 0; i < DM_MAX_FILES; i++) {
        dm_file_t *df = &dmc->files[i];
        if (df->f != nullptr) {
            pcache_flush_file(dmc->pc, df->f, pcache_evict, PCACHE_F_WAIT);
            file_io_close(df->f);
            df->f = nullptr;
        }
    }
    client_teardown(dmc);
    dm_hasher_free(dmc->hasher);
    std::unique_ptr<dm_client_t> freed(dmc);
}

/* ---- files ------------------------------------------------------------- */

namespace {

dm_file_t *file_get(dm_client_t *dc)
{
    std::lock_guard<std::mutex> g(dc->lock);
    dm_file_t *df = dc->free_files;
    if (df == nullptr)
        return nullptr;
    dc->free_files = df->next;
    if (dc->free_files == nullptr)
        dc->free_files_tail = nullptr;
    df->next = nullptr;
    dc->free_file_cnt--;
    return df;
}

void file_put(dm_client_t *dc, dm_file_t *df)
{
    std::lock_guard<std::mutex> g(dc->lock);
    df->next = nullptr;
    if (dc->free_files_tail)
        dc->free_files_tail->next = df;
    else
        dc->free_files = df;
    dc->free_files_tail = df;
    dc->free_file_cnt++;
}

/* Local end of a file: pages dropped, shadow closed, slot free. */
void file_release(dm_client_t *dc, dm_file_t *df)
{
    if (df->f != nullptr) {
        pcache_flush_file(dc->pc, df->f, pcache_evict, PCACHE_F_WAIT);
        file_io_close(df->f);
        df->f = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(df->err_lock);
        df->rd_errs.clear();
    }
    df->dc = nullptr;
    file_put(dc, df);
}

/* Header-only request on a file (close, sync, check). */
int rmt_simple(dm_client_t *dc, dm_file_t *df, uint8_t cmd)
{
    dm_req_t *r = req_alloc(dc, DM_HDR_SIZE);
    if (r == nullptr)
        return DM_ERR_NOMEM;
    r->cmd = cmd;
    r->df = df;
    r->exp_slot = (uint16_t)df->slot;
    r->min_reply = DM_HDR_SIZE;
    dm_hdr_t h = {};
    h.cmd = cmd;
    dm_hdr_set_rfid(&h, df->rfid);
    dm_hdr_pack(&h, static_cast<uint8_t *>(r->msg->sgl[0].iov_base));
    int rc = send_wait(dc, r);
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "dm_close_req failed - [%d]\n", rc);
        return rc;
    }
    dm_hdr_t rh;
    bool bad = !reply_hdr(r, &rh);
    dm_req_put(dc, r);
    if (bad) {
        DM_LOG(dc, DM_LOG_ERR, "dm_close_req failed - [%d]\n", DM_ERR_BADMSG);
        return DM_ERR_BADMSG;
    }
    if (rh.status != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "dm_close_req failed - [%d]\n", rh.status);
        return rh.status == DM_STATUS_NOSPC ? DM_ERR_NOSPC : (int)rh.status;
    }
    int ferr = file_io_get_error(df->f);
    if (ferr != 0) {
        /* A refused write (no space included) is reported, never cleared here. */
        DM_LOG(dc, DM_LOG_WARNING, "file error found - [%d]\n", ferr);
        return ferr;
    }
    DM_LOG(dc, DM_LOG_TRACE, "dm_close_req ok\n");
    return 0;
}

int check_file(dm_file_t *df, const char *what)
{
    (void)what;
    if (df == nullptr || df->f == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments df(%p), df->f(%p)\n",
               (void *)df, df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (df->dc == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_BADFILE;
    }
    return 0;
}

int rmt_open(dm_client_t *dc, const char *path, dm_file_t *df, int flags)
{
    char rname[DM_NAME_MAX + 1];
    if (file_io_unix_path(path, rname, sizeof rname) == nullptr) {
        DM_LOG(dc, DM_LOG_ERR, "Invalid Arguments: name too long\n");
        return DM_ERR_INVALID_ARGS;
    }
    if (flags & (DM_O_CREAT | DM_O_RESERVE))
        df->flags |= DMF_RESERVE;
    df->cl_ra_start = df->cl_ra_end = 0;
    df->ra_started = 0;
    memset(df->attr, 0, sizeof df->attr);
    df->attr[0] = (uint32_t)df->f->stats.st_uid;
    df->attr[1] = (uint32_t)df->f->stats.st_gid;
    df->size.store(0);
    size_t nlen = strlen(rname) + 1;
    dm_req_t *r = req_alloc(dc, (uint32_t)(DM_HDR_SIZE + DM_OPEN_BODY + nlen));
    if (r == nullptr)
        return DM_ERR_NOMEM;
    r->cmd = DM_CMD_OPEN;
    r->df = df;
    r->exp_slot = (uint16_t)df->slot;
    r->min_reply = DM_HDR_SIZE + DM_OPEN_BODY;
    uint8_t *p = static_cast<uint8_t *>(r->msg->sgl[0].iov_base);
    dm_hdr_t h = {};
    h.cmd = DM_CMD_OPEN;
    h.fid_hi = (uint16_t)df->slot;
    dm_hdr_pack(&h, p);
    dm_open_body_t body = {};
    memcpy(body.attr, df->attr, sizeof body.attr);
    body.mode = dm_open_mode(flags);
    dm_open_body_pack(&body, p + DM_HDR_SIZE);
    memcpy(p + DM_HDR_SIZE + DM_OPEN_BODY, rname, nlen);
    int rc = send_wait(dc, r);
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "dm_open_req[%s] failed - [%d]\n",
               df->f->name, rc);
        return rc;
    }
    const uint8_t *rp = static_cast<const uint8_t *>(r->rsp->sgl[0].iov_base);
    dm_hdr_t rh;
    if (!reply_hdr(r, &rh)) {
        dm_req_put(dc, r);
        DM_LOG(dc, DM_LOG_ERR, "dm_open_req[%s] failed - [%d]\n", df->f->name,
               DM_ERR_BADMSG);
        return DM_ERR_BADMSG;
    }
    if (rh.status != 0) {
        dm_req_put(dc, r);
        DM_LOG(dc, DM_LOG_WARNING, "dm_open_req[%s] failed - [%d]\n",
               df->f->name, rh.status);
        return rh.status;
    }
    df->rfid = dm_hdr_rfid(&rh);
    dm_open_body_t rb;
    dm_open_body_unpack(rp + DM_HDR_SIZE, &rb);
    memcpy(df->attr, rb.attr, sizeof df->attr);
    dm_req_put(dc, r);
    int vrc = dm_open_reply_check(&rb, flags);
    if (vrc != 0) {
        /* An impossible size, or a create that found an old file's bytes:
         * the server has the file open, so close it there first. */
        DM_LOG(dc, DM_LOG_ERR, "dm_open_req[%s] failed - [%d]\n", df->f->name, vrc);
        (void)rmt_simple(dc, df, DM_CMD_CLOSE);
        return vrc;
    }
    df->size.store(rb.size);
    df->f->stats.st_size = (off_t)rb.size;
    DM_LOG(dc, DM_LOG_TRACE, "dm_open_req[%s] ok\n", df->f->name);
    return 0;
}

} // namespace

dm_file_t *dm_open(dm_client_t *dmc, const char *path, int flags, int *rc)
{
    if (dmc == nullptr || rc == nullptr || path == nullptr) {
        DM_LOG(dmc, DM_LOG_ERR, "Invalid Arguments dc(%p), errp(%p)\n",
               (void *)dmc, (void *)rc);
        if (rc != nullptr)
            *rc = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    dm_file_t *df = file_get(dmc);
    if (df == nullptr) {
        DM_LOG(dmc, DM_LOG_WARNING, "dm_client_file_get failed\n");
        *rc = DM_ERR_NOFILES;
        return nullptr;
    }
    df->reserve_left = 0;
    df->flags = 0;
    df->io_started = 0;
    df->inflight.store(0);
    df->rfid = 0;
    int ra = dm_get_read_ahead_mb();
    df->ra_factor = ra < 0 ? DM_DEFAULT_RA_FACTOR : ra;
    char dir[256];
    int frc = file_io_shadow_dir(dir, sizeof dir);
    file_io_t *f = frc == 0 ? file_io_shadow_create(dir, &frc) : nullptr;
    if (f == nullptr) {
        int e = errno;
        DM_LOG(dmc, DM_LOG_ERR, "file_io_open (%s) failed [%d] errno=%d:%s\n",
               dir, frc, e, strerror(e));
        file_put(dmc, df);
        *rc = frc != 0 ? frc : FILE_ERR_OPEN;
        return nullptr;
    }
    DM_LOG(dmc, DM_LOG_INFO, "Creating shadow file %s for file %s\n", f->name,
           path);
    if (unlink(f->name) == 0) {
        DM_LOG(dmc, DM_LOG_INFO,
               "Deleting shadow file %s for file %s, status %d\n", f->name, path, 0);
    } else {
        int e = errno;
        DM_LOG(dmc, DM_LOG_INFO,
               "Deleting shadow file %s for file %s failed, errno %d: %s\n", f->name, path, e,
               strerror(e));
    }
    df->f = f;
    df->dc = dmc;
    int orc = rmt_open(dmc, path, df, flags);
    if (orc != 0) {
        file_io_close(df->f);
        df->f = nullptr;
        df->dc = nullptr;
        file_put(dmc, df);
        *rc = orc;
        if (orc != DM_ERR_NOFILES)
            DM_LOG(dmc, DM_LOG_WARNING, "dm_rmt_open failed for %s, dm_error:%s\n",
                   path, dm_errstr(orc));
        return nullptr;
    }
    DM_LOG(dmc, DM_LOG_DEBUG, "dc = %p, file name = %s\n", (void *)dmc, path);
    *rc = 0;
    return df;
}

int dm_close(dm_file_t *df)
{
    int rc = check_file(df, "close");
    if (rc != 0)
        return rc;
    dm_client_t *dc = df->dc;
    int wrc = dm_drain_file(df);
    int crc = rmt_simple(dc, df, DM_CMD_CLOSE);
    int ferr = file_io_get_error(df->f);
    file_release(dc, df);
    int result = wrc != 0 ? wrc : (crc != 0 ? crc : ferr);
    DM_LOG(dc, DM_LOG_DEBUG, "dm_close rc[%d]\n", result);
    return result;
}

int dm_synchronize(dm_file_t *df)
{
    int rc = check_file(df, "sync");
    if (rc == DM_ERR_BADFILE)
        rc = DM_ERR_INVALID_ARGS;
    if (rc != 0)
        return rc;
    dm_client_t *dc = df->dc;
    int wrc = dm_drain_file(df);
    int src = wrc != 0 ? wrc : rmt_simple(dc, df, DM_CMD_SYNC);
    if (src != 0) {
        /* The file is given up: its server side is closed too (a send on a
         * connection that is gone fails at once). */
        (void)rmt_simple(dc, df, DM_CMD_CLOSE);
        file_release(dc, df);
    }
    return src;
}

int dm_check(dm_file_t *df)
{
    int rc = check_file(df, "check");
    if (rc == DM_ERR_BADFILE)
        rc = DM_ERR_INVALID_ARGS;
    if (rc != 0)
        return rc;
    int wrc = dm_drain_file(df);
    return wrc != 0 ? wrc : rmt_simple(df->dc, df, DM_CMD_CHECK);
}

int dm_stat(dm_file_t *df, struct stat *out)
{
    if (df == nullptr || df->f == nullptr || out == nullptr)
        return DM_ERR_INVALID_ARGS;
    *out = df->f->stats;
    out->st_size = (off_t)df->size.load();
    return 0;
}

int dm_rmt_delete(dm_client_t *dmc, const char *name)
{
    char rname[DM_NAME_MAX + 1];
    if (dmc == nullptr || file_io_unix_path(name, rname, sizeof rname) == nullptr)
        return DM_ERR_INVALID_ARGS;
    size_t nlen = strlen(rname) + 1;
    dm_req_t *r = req_alloc(dmc, (uint32_t)(DM_HDR_SIZE + nlen));
    if (r == nullptr)
        return DM_ERR_NOMEM;
    r->cmd = DM_CMD_DELETE;
    r->exp_slot = 0;
    r->min_reply = DM_HDR_SIZE;
    uint8_t *p = static_cast<uint8_t *>(r->msg->sgl[0].iov_base);
    dm_hdr_t h = {};
    h.cmd = DM_CMD_DELETE;
    dm_hdr_pack(&h, p);
    memcpy(p + DM_HDR_SIZE, rname, nlen);
    int rc = send_wait(dmc, r);
    if (rc != 0)
        return rc;
    dm_hdr_t rh;
    bool bad = !reply_hdr(r, &rh);
    dm_req_put(dmc, r);
    if (bad)
        return DM_ERR_BADMSG;
    if (rh.status != 0) {
        DM_LOG(dmc, DM_LOG_WARNING, "dm_delete_req[%s] failed - [%d]\n", rname,
               rh.status);
        return rh.status;
    }
    DM_LOG(dmc, DM_LOG_TRACE, "dm_delete_req[%s] ok\n", rname);
    return 0;
}
