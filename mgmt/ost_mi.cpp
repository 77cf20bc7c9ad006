/*
 * ost_mi.cpp - the management client: connection set-up, the MI frame
 * around each request, one bounded synchronous exchange at a time.
 */
#include "ost_mi.h"
#include "xcomm_tls.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform_xcomm.h"

namespace {

// The client-wide default in ms, read when a session is created and by request_bound_ms. It is
// atomic because it is set and read without any lock.
std::atomic<int32_t> g_default_timeout_ms{OST_MI_DEFAULT_TIMEOUT_MS};

void mi_log(const ost_mi_ctx_t *c, int level, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats into a 512-byte buffer, so longer text is cut short. The hook gets the finished text
// through "%s", so the hook's own formatting never reinterprets it. Without a log hook nothing
// happens.
void mi_log(const ost_mi_ctx_t *c, int level, unsigned long long line, const char *fmt, ...) {
    if (c == nullptr || c->log == nullptr)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    c->log(c->log_user, level, __FILE__, line, "%s", text);
}

void ost_mi_free_msg(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    if (msg == nullptr)
        return;
    // A non-ACK message that still carries ctx is only warned about; it is freed either way.
    if (msg->hdr.type != XCOMM_MSG_ACK && msg->ctx != nullptr)
        mi_log(static_cast<ost_mi_ctx_t *>(endp->user_ctx), DM_LOG_WARNING, __LINE__,
               "msg->ctx not NULL!\n");
    xcomm_msg_free(msg);
}

// Lays out the MI frame header: the type byte, a zero byte, a 16-bit status at offset 2, and eight
// zero bytes at offset 4. ost_mi_xdr_req_timed reads the type and status back from the same
// offsets of a response.
void pack_frame_hdr(uint8_t *p, uint8_t type, uint16_t status) {
    xcomm_put8(p, type);
    xcomm_put8(p + 1, 0);
    xcomm_put16(p + 2, status);
    xcomm_put64(p + 4, 0);
}

/* Remote address of the client's connection, dotted. */
void find_peer(ost_mi_ctx_t *c) {
    std::lock_guard<std::recursive_mutex> lk(c->endp.lock);
    // Cleared first, so when no connection is active the address reads as an empty string.
    c->peer[0] = '\0';
    for (xcomm_fd_t *fd = c->endp.active_head; fd != nullptr; fd = fd->next) {
        if ((fd->state & XCOMM_FD_ACTIVE) && !(fd->state & XCOMM_FD_LISTENER)) {
            // Formats the IPv4 address of the first active, non-listening connection and stops
            // there.
            inet_ntop(AF_INET, &fd->remote.sin_addr, c->peer, sizeof(c->peer));
            return;
        }
    }
}

// Splits ms into seconds and microseconds; for example, 2500 ms gives {2, 500000}. A negative
// value, such as an already-passed deadline, becomes a zero wait.
xcomm_timeout_t to_timeout(int64_t ms) {
    if (ms < 0)
        ms = 0;
    return xcomm_timeout_t{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
}

/* Whether the client's connection is up. */
bool connected(ost_mi_ctx_t *c) {
    std::lock_guard<std::recursive_mutex> lk(c->endp.lock);
    for (xcomm_fd_t *fd = c->endp.active_head; fd != nullptr; fd = fd->next)
        if ((fd->state & XCOMM_FD_ACTIVE) && !(fd->state & XCOMM_FD_LISTENER))
            return true;
    return false;
}

/* Makes the lost connection again, within ms. 0 or an XCOMM error. */
int connect_again(ost_mi_ctx_t *c, int64_t ms) {
    // The connect is capped at XCOMM_DEFAULT_BOUND_MS even when more of the caller's time remains.
    xcomm_timeout_t bound = to_timeout(ms < XCOMM_DEFAULT_BOUND_MS ? ms : XCOMM_DEFAULT_BOUND_MS);
    int rc = xcomm_endp_open_bounded(&c->ctx, &c->endp, c->remote.c_str(), &bound);
    if (rc != 0)
        mi_log(c, DM_LOG_ERR, __LINE__, "reconnect to %s failed - [%d]\n", c->remote.c_str(), rc);
    else
        mi_log(c, DM_LOG_INFO, __LINE__, "connection to %s made again\n", c->remote.c_str());
    if (rc == 0) {
        // Each successful reconnect raises the generation, which ost_req_conn_generation reports.
        c->generation.fetch_add(1);
        // Marks the session as lost only when a reopen hook exists. Without a hook, the new
        // connection is used as it is.
        c->session_lost = c->reopen != nullptr;
    }
    return rc;
}

/* Runs the owner's hook on the new connection, its exchanges bounded by
 * deadline. 0 or the hook's result. */
int reopen_session(ost_mi_ctx_t *c, int64_t deadline) {
    // Returns early if no session needs setting up again.
    if (!c->session_lost)
        return 0;
    // While the flag is set, the hook's own exchanges through sync_rpc skip reconnecting and are
    // held to reopen_deadline. A nested reconnect returns XCOMM_ERR_FD.
    c->reopening = true;
    c->reopen_deadline = deadline;
    int rc = c->reopen(c, c->reopen_user);
    c->reopening = false;
    if (rc == 0) {
        // The flag is cleared only on success, so after a failed hook the next request tries
        // again.
        c->session_lost = false;
        mi_log(c, DM_LOG_INFO, __LINE__, "session with %s made again\n", c->remote.c_str());
    }
    return rc;
}

/*
 * Makes the lost connection again, and the server's session on it, within
 * ms: a session set-up that loses its connection is tried on a new one, up
 * to OST_MI_REOPEN_TRIES connections. 0, the XCOMM error of a connect,
 * XCOMM_ERR_AUTH (the server refused the session), XCOMM_ERR_DROPPED (each
 * new connection was lost again, or the bound ran out) or XCOMM_ERR_FD (an
 * exchange of the hook itself found no connection).
 */
int reconnect(ost_mi_ctx_t *c, int64_t ms) {
    // Stops a reopen hook from starting a reconnect of its own.
    if (c->reopening)
        return XCOMM_ERR_FD;
    // One deadline covers every try, connects and hook runs alike.
    int64_t deadline = xcomm_now_ms() + ms;
    int rc = 0;
    for (int tries = 1; tries <= OST_MI_REOPEN_TRIES; tries++) {
        if (!connected(c)) {
            // Passes only the time that remains; an overrun gives a zero bound.
            rc = connect_again(c, deadline - xcomm_now_ms());
            if (rc != 0)
                return rc;
        }
        int hrc = reopen_session(c, deadline);
        if (hrc == 0)
            return 0;
        // If the connection is still up after the hook failed, the server refused the session. If
        // not, the connection dropped during set-up, and the loop tries a new one.
        rc = connected(c) ? XCOMM_ERR_AUTH : XCOMM_ERR_DROPPED;
        mi_log(c, DM_LOG_WARNING, __LINE__, "session with %s not made again (try %d of %d) - [%d]\n",
               c->remote.c_str(), tries, OST_MI_REOPEN_TRIES, hrc);
        // A refusal stops at once. A drop is retried while time remains, up to
        // OST_MI_REOPEN_TRIES.
        if (rc == XCOMM_ERR_AUTH || xcomm_now_ms() >= deadline)
            break;
    }
    mi_log(c, DM_LOG_ERR, __LINE__,
           "connection to %s made again, but not its session: the request is not sent - [%d]\n",
           c->remote.c_str(), rc);
    return rc;
}

/*
 * Sends *msg as a request and waits for it, all within timeout_ms, under the
 * request lock. A connection gone before the send (a drop, or an earlier
 * exchange that ran out of time) is made again first. 0 with the response
 * attached, or an XCOMM error; *msg is handed back in every case.
 */
int sync_rpc(ost_mi_ctx_t *c, xcomm_msg_t **msg, int32_t timeout_ms) {
    // The deadline is taken before the lock, so time spent waiting for another thread's exchange
    // counts against this one.
    int64_t deadline = xcomm_now_ms() + timeout_ms;
    // The lock is recursive because the reopen hook runs inside this lock, through reconnect, and
    // its own exchanges lock it again on the same thread.
    std::lock_guard<std::recursive_mutex> lk(c->req_lock);
    (*msg)->hdr.type = XCOMM_MSG_REQ;
    int rc;
    // Inside the hook, the wait is shortened to the reopen deadline and no reconnect is tried.
    if (c->reopening) {
        deadline = deadline < c->reopen_deadline ? deadline : c->reopen_deadline;
    } else if (c->session_lost) {
        rc = reconnect(c, deadline - xcomm_now_ms());
        if (rc != 0)
            return rc;
    }
    bool remade = false;
    for (;;) {
        rc = xcomm_send_msg(&c->ctx, &c->endp, *msg);
        // A busy endpoint is retried at once.
        if (rc == XCOMM_ERR_BUSY)
            continue;
        // Only one reconnect is tried per call; a second XCOMM_ERR_FD is returned to the caller.
        if (rc != XCOMM_ERR_FD || remade)
            break;
        /* Nothing was sent: no usable connection. */
        remade = true;
        rc = reconnect(c, deadline - xcomm_now_ms());
        if (rc != 0)
            return rc;
    }
    if (rc != 0)
        return rc;
    // The wait gets only what is left of the deadline.
    xcomm_timeout_t bound = to_timeout(deadline - xcomm_now_ms());
    return xcomm_endp_wait(&c->ctx, &c->endp, msg, &bound, XCOMM_WAIT_PENDING);
}

} // namespace

// The allocation hook reads the peeked header to size the incoming message. Returning null rejects
// the message.
xcomm_msg_t *ost_mi_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peek,
                              uint32_t peek_len) {
    (void)fd;
    ost_mi_ctx_t *c = static_cast<ost_mi_ctx_t *>(endp->user_ctx);
    if (peek == nullptr || peek_len < XCOMM_HDR_SIZE)
        return nullptr;
    xcomm_hdr_t h;
    xcomm_hdr_unpack(peek, &h);
    uint32_t size = xcomm_hdr_get_size(&h);
    if (h.type != XCOMM_MSG_ACK && h.type != XCOMM_MSG_RSP) {
        /* The server only answers: a request, notification or datagram of
         * its own would wait in the completed queue for ever. */
        mi_log(c, DM_LOG_WARNING, __LINE__, "unexpected msg type[%d] from server\n", h.type);
        return nullptr;
    }
    if (h.type != XCOMM_MSG_ACK) {
        /* Sizes come from the peer: a wrong one is a bad message, never an assertion. */
        if (size != OST_MI_FRAME_SIZE || peek_len < XCOMM_HDR_SIZE + OST_MI_HDR_SIZE) {
            mi_log(c, DM_LOG_WARNING, __LINE__, "bad msg size[%u]\n", size);
            return nullptr;
        }
        uint8_t mi_type = peek[XCOMM_HDR_SIZE];
        // Only MI type 1 (what pack_frame_hdr sends) and type 2 (what ost_mi_xdr_req_timed accepts
        // as a response) pass here.
        if (mi_type == 0 || mi_type > 2) {
            mi_log(c, DM_LOG_WARNING, __LINE__, "bad msg[%d]\n", mi_type);
            return nullptr;
        }
    }
    /* Every byte is received before the message is handed over. */
    return xcomm_msg_alloc_uninit(size);
}

ost_mi_ctx_t *ost_mi_session(const char *host, int port, void *log_user, dm_log_hook_t log,
                             const char *tls_dir, bool tls_required, int *errp) {
    // A connect_ms of 0 opens the connection with no bound.
    return ost_mi_session_bounded(host, port, log_user, log, tls_dir, tls_required, 0, errp);
}

ost_mi_ctx_t *ost_mi_session_bounded(const char *host, int port, void *log_user,
                                     dm_log_hook_t log, const char *tls_dir, bool tls_required,
                                     int32_t connect_ms, int *errp) {
    // Without errp nothing is created, since no error could be reported.
    if (errp == nullptr)
        return nullptr;
    *errp = 0;
    if (host == nullptr || host[0] == '\0') {
        *errp = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    // The unique_ptr frees the context on every failure path; it is released only at the end.
    std::unique_ptr<ost_mi_ctx_t> c(new (std::nothrow) ost_mi_ctx_t());
    if (c == nullptr) {
        *errp = DM_ERR_NOMEM;
        return nullptr;
    }
    c->log = log;
    c->log_user = log_user;
    c->tls_dir = tls_dir != nullptr ? tls_dir : "";
    // A snapshot of the default: a later ost_mi_set_default_timeout does not change clients that
    // already exist.
    c->timeout_ms = g_default_timeout_ms.load();

    // When set, this names the first step that failed, and every later step is skipped.
    const char *what = nullptr;
    bool ctx_up = false;
    int rc = xcomm_ctx_init(&c->ctx);
    if (rc != 0) {
        what = "xcomm_ctx_init failed";
    } else {
        ctx_up = true;
        rc = xcomm_endp_init(&c->ctx, &c->endp, nullptr, 1, OST_MI_OREQS,
                             htons(OST_MI_DEFAULT_PORT));
        if (rc != 0)
            what = "xcomm_endp_init failed";
    }
    if (what == nullptr) {
        xcomm_endp_set_msgs_per_pass(&c->endp, 1);
        // TLS is configured only when a directory is given; otherwise tls_required has no effect.
        if (!c->tls_dir.empty()) {
            rc = xcomm_ssl_initialize_config(c->tls_dir.c_str(), &c->endp);
            if (rc != 0)
                what = "xcomm_ssl_initialize_config failed";
            else if (tls_required)
                c->endp.tls_opts |= XCOMM_TLS_REQUIRED;
        }
    }
    if (what == nullptr) {
        // Kept for connect_again. For example, port 5000 and host "h" give "5000@h"; port 0 gives
        // "ost_mi_client@h".
        c->remote = (port != 0 ? std::to_string(port) : std::string("ost_mi_client")) + "@" + host;
        xcomm_hooks_t hooks = {};
        hooks.alloc_msg = ost_mi_alloc_msg;
        hooks.free_msg = ost_mi_free_msg;
        hooks.user = c.get();
        xcomm_endp_set_hooks(&c->endp, &hooks);
        // The peek covers the MI header so that ost_mi_alloc_msg can check the MI type byte.
        xcomm_endp_set_peek_sz(&c->endp, XCOMM_HDR_SIZE + OST_MI_HDR_SIZE);
        xcomm_timeout_t bound = to_timeout(connect_ms);
        rc = xcomm_endp_open_bounded(&c->ctx, &c->endp, c->remote.c_str(),
                                     connect_ms > 0 ? &bound : nullptr);
        if (rc != 0)
            what = "xcomm_endp_open failed";
    }
    if (what != nullptr) {
        mi_log(c.get(), DM_LOG_ERR, __LINE__, "%s\n", what);
        // The transport context is shut down only if its initialisation succeeded.
        if (ctx_up)
            xcomm_ctx_shutdown(&c->ctx);
        *errp = rc != 0 ? rc : XCOMM_ERR_ENDP;
        return nullptr;
    }
    find_peer(c.get());
    return c.release(); /* the caller's until ost_mi_free */
}

void ost_mi_free(ost_mi_ctx_t *c) {
    if (c == nullptr)
        return;
    // A failed shutdown is only logged; the context is freed either way.
    int rc = xcomm_ctx_shutdown(&c->ctx);
    if (rc != 0)
        mi_log(c, DM_LOG_WARNING, __LINE__, "xcomm_ctx_shutdown failed - [%d]\n", rc);
    std::unique_ptr<ost_mi_ctx_t> freed(c);
}

void ost_mi_set_reopen_hook(ost_mi_ctx_t *c, ost_mi_reopen_hook_t hook, void *user) {
    if (c == nullptr)
        return;
    // Set under req_lock so the hook never changes during an exchange. session_lost is cleared so
    // a new hook starts with no set-up pending.
    std::lock_guard<std::recursive_mutex> lk(c->req_lock);
    c->reopen = hook;
    c->reopen_user = user;
    c->session_lost = false;
}

void ost_mi_set_timeout(ost_mi_ctx_t *c, int32_t timeout_ms) {
    // Non-positive values are ignored and the current limit stays.
    if (c != nullptr && timeout_ms > 0)
        c->timeout_ms = timeout_ms;
}

void ost_mi_set_default_timeout(int32_t timeout_ms) {
    // A non-positive value restores the built-in default.
    g_default_timeout_ms = timeout_ms > 0 ? timeout_ms : OST_MI_DEFAULT_TIMEOUT_MS;
}

int32_t ost_mi_default_timeout() { return g_default_timeout_ms.load(); }

const char *ost_mi_peer_addr(const ost_mi_ctx_t *c) { return c != nullptr ? c->peer : ""; }

const char *ost_mi_tls_dir(const ost_mi_ctx_t *c) { return c != nullptr ? c->tls_dir.c_str() : ""; }

int ost_mi_xdr_req(ost_mi_ctx_t *c, const void *req, size_t req_sz, void *reply, size_t reply_sz) {
    return ost_mi_xdr_req_timed(c, req, req_sz, reply, reply_sz,
                                c != nullptr ? c->timeout_ms : OST_MI_DEFAULT_TIMEOUT_MS);
}

int ost_mi_xdr_req_timed(ost_mi_ctx_t *c, const void *req, size_t req_sz, void *reply,
                         size_t reply_sz, int32_t timeout_ms) {
    // Sizes must agree with their pointers, and the limit must be positive. A null client is
    // rejected here too.
    if (c == nullptr || (req == nullptr && req_sz != 0) || (reply == nullptr && reply_sz != 0) ||
        timeout_ms <= 0)
        return DM_ERR_INVALID_ARGS;
    if (req_sz > OST_MI_BODY_SIZE) {
        mi_log(c, DM_LOG_WARNING, __LINE__, "request size (%d), exceeds limit (%d)\n",
               static_cast<int>(req_sz), OST_MI_BODY_SIZE);
        return DM_ERR_BADMSG;
    }
    // A full fixed-size frame is always sent, whatever req_sz is.
    xcomm_msg_t *msg = xcomm_msg_alloc_uninit(OST_MI_FRAME_SIZE);
    if (msg == nullptr)
        return DM_ERR_NOMEM;
    uint8_t *frame = static_cast<uint8_t *>(msg->sgl[0].iov_base);
    pack_frame_hdr(frame, 1, 0);
    if (req_sz != 0)
        memcpy(frame + OST_MI_HDR_SIZE, req, req_sz);
    // The rest of the body is zeroed so no leftover bytes go out.
    memset(frame + OST_MI_HDR_SIZE + req_sz, 0, OST_MI_BODY_SIZE - req_sz);

    int rc = sync_rpc(c, &msg, timeout_ms);
    if (rc != 0) {
        mi_log(c, DM_LOG_WARNING, __LINE__, "ost_mi_sync_rpc failed - [%d]\n", rc);
        // sync_rpc hands the message back in every case, so both it and any response attached to
        // it are freed here.
        if (msg != nullptr) {
            xcomm_msg_free(msg->rmsg);
            xcomm_msg_free(msg);
        }
        return rc;
    }
    xcomm_msg_t *rsp = msg->rmsg;
    // A completion other than XCOMM_MSG_DONE, or one with no response attached, is reported as a
    // dropped exchange.
    if (msg->status != XCOMM_MSG_DONE || rsp == nullptr) {
        mi_log(c, DM_LOG_ERR, __LINE__, "req %p cancelled\n", static_cast<void *>(msg));
        xcomm_msg_free(rsp);
        xcomm_msg_free(msg);
        return XCOMM_ERR_DROPPED;
    }
    // Detached so that rsp and msg are each freed once below.
    msg->rmsg = nullptr;
    rc = 0;
    if (rsp->sgl_ents != 1 || rsp->sgl[0].iov_len != OST_MI_FRAME_SIZE) {
        mi_log(c, DM_LOG_WARNING, __LINE__, "bad response size\n");
        rc = DM_ERR_BADMSG;
    } else {
        const uint8_t *r = static_cast<const uint8_t *>(rsp->sgl[0].iov_base);
        uint8_t mi_type = xcomm_get8(r);
        uint16_t mi_status = xcomm_get16(r + 2);
        if (mi_type != 2) {
            mi_log(c, DM_LOG_WARNING, __LINE__, "bad msg[%d]\n", mi_type);
            rc = DM_ERR_BADMSG;
        } else {
            if (mi_status != 0)
                mi_log(c, DM_LOG_WARNING, __LINE__, "failed - [%d]\n", mi_status);
            else
                mi_log(c, DM_LOG_DEBUG, __LINE__, "ost_mi_xdr_req ok\n");
            // Copies at most one body; a reply_sz of 0 copies nothing.
            size_t n = reply_sz < OST_MI_BODY_SIZE ? reply_sz : OST_MI_BODY_SIZE;
            if (n != 0)
                memcpy(reply, r + OST_MI_HDR_SIZE, n);
            // The frame status becomes the result, and the body is still copied. A positive status
            // therefore reaches ostSendRequest, which does not treat it as a transport failure.
            rc = mi_status;
        }
    }
    xcomm_msg_free(rsp);
    xcomm_msg_free(msg);
    return rc;
}
