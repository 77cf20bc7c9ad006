/*
 * ost_mi.h - the management (MI) client: one XCOMM connection to a storage
 * server over which every OST and MI request travels as one synchronous
 * exchange of a 4108-byte MI frame (12-byte frame header, 4096-byte body).
 * One exchange is in flight per client at a time; every exchange is bounded.
 * A connection lost to a drop or a stalled exchange is made again by the
 * next exchange, and with it the server's session when the owner set a
 * reopen hook (ost_mi_set_reopen_hook). The server may only answer: anything
 * it sends of its own (requests, notifications, datagrams) closes the
 * connection.
 */
#ifndef QV_OST_MI_H
#define QV_OST_MI_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "dm_util.h"
#include "xcomm.h"

#ifndef OST_MI_BODY_SIZE
#define OST_MI_BODY_SIZE 4096
#endif
#define OST_MI_HDR_SIZE 12
#define OST_MI_FRAME_SIZE (OST_MI_HDR_SIZE + OST_MI_BODY_SIZE)
#define OST_MI_DEFAULT_PORT 10002
#define OST_MI_OREQS 256
/* Bound of an exchange unless the caller gives its own. */
#define OST_MI_DEFAULT_TIMEOUT_MS 300000
/* Connections made for one exchange while the session set-up on the new
 * connection keeps losing it. */
#define OST_MI_REOPEN_TRIES 3

struct ost_mi_ctx_t;
/* Makes the server's session again on a connection that was just made again
 * (log in, open the server). Returns 0, or non-zero when the session could
 * not be made. */
typedef int (*ost_mi_reopen_hook_t)(ost_mi_ctx_t *c, void *user);

struct ost_mi_ctx_t {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    dm_log_hook_t log;   /* may be null */
    void *log_user;      /* first argument of log (the host session) */
    std::string tls_dir; /* empty when TLS is not configured */
    /* One exchange at a time. Taken again by the thread that holds it only
     * for the exchanges of the reopen hook. */
    std::recursive_mutex req_lock;
    char peer[INET_ADDRSTRLEN];
    int32_t timeout_ms;  /* bound of ost_mi_xdr_req */
    std::string remote;  /* "port@host" the client connects to */
    /* Connections made so far (1 after ost_mi_session): whatever the server
     * kept for an earlier connection (open lists, the session) is gone. */
    std::atomic<uint64_t> generation{1};
    /* Set under req_lock. */
    ost_mi_reopen_hook_t reopen = nullptr;
    void *reopen_user = nullptr;
    bool reopening = false;      /* the hook runs: its exchanges never reconnect */
    int64_t reopen_deadline = 0; /* bound of the hook's exchanges (xcomm_now_ms) */
    bool session_lost = false;   /* connected again, but the hook has not succeeded */
};

/*
 * Creates a client and connects it to port@host (port 0: the service
 * "ost_mi_client", default port 10002). `errp` must not be null; it gets 0,
 * or the XCOMM error of the step that failed (the failure's text is logged at
 * level 3), or DM_ERR_INVALID_ARGS. Returns the client (free it with
 * ost_mi_free) or null.
 */
ost_mi_ctx_t *ost_mi_session(const char *host, int port, void *log_user, dm_log_hook_t log,
                             const char *tls_dir, bool tls_required, int *errp);
/* The same with the connect and its negotiation bounded by connect_ms
 * (> 0; 0 or less: the transport's 60 s): a peer that accepts but never
 * negotiates costs no more than that (XCOMM_ERR_TIMEOUT). */
ost_mi_ctx_t *ost_mi_session_bounded(const char *host, int port, void *log_user,
                                     dm_log_hook_t log, const char *tls_dir, bool tls_required,
                                     int32_t connect_ms, int *errp);

/* Closes the connection, cancels whatever is pending and frees the client.
 * Null is ignored. */
void ost_mi_free(ost_mi_ctx_t *c);

/*
 * One exchange: sends req[0..req_sz) as the body of a request frame and
 * copies the first reply_sz bytes (at most 4096) of the response body into
 * reply. Returns 0; the response's frame status when it is not 0 (the body
 * is copied all the same); DM_ERR_BADMSG (request over 4096 bytes, or a
 * response that is not a well-formed 4108-byte response frame);
 * DM_ERR_NOMEM; DM_ERR_INVALID_ARGS; XCOMM_ERR_DROPPED (the connection
 * closed during the exchange); XCOMM_ERR_TIMEOUT (no answer within the
 * bound: the connection is closed); an XCOMM error of connecting again (when
 * the connection was gone before the exchange: it is made again first,
 * within the exchange's bound), XCOMM_ERR_AUTH or XCOMM_ERR_DROPPED when the
 * reopen hook could not make the session on it; or another XCOMM error of
 * the send.
 */
int ost_mi_xdr_req(ost_mi_ctx_t *c, const void *req, size_t req_sz, void *reply, size_t reply_sz);
/* The same with an explicit bound in milliseconds (> 0). */
int ost_mi_xdr_req_timed(ost_mi_ctx_t *c, const void *req, size_t req_sz, void *reply,
                         size_t reply_sz, int32_t timeout_ms);

/*
 * Sets the hook that makes the server's session again after the connection
 * was made again (null: none). The hook runs on the thread of the exchange
 * that found the connection gone, under the exchange lock, before that
 * exchange is sent. Its own exchanges (ost_mi_xdr_req) go out on the new
 * connection, are never reconnected, and share what is left of the first
 * exchange's bound. When the hook fails and the connection has gone again,
 * the connection and the hook are tried again, up to OST_MI_REOPEN_TRIES
 * connections; when the hook fails on a live connection (the server
 * refused), the exchange fails with XCOMM_ERR_AUTH, and every later exchange
 * runs the hook again first. The owner keeps `user` valid while the client
 * lives.
 */
void ost_mi_set_reopen_hook(ost_mi_ctx_t *c, ost_mi_reopen_hook_t hook, void *user);

/* Sets the bound of ost_mi_xdr_req (milliseconds, > 0). */
void ost_mi_set_timeout(ost_mi_ctx_t *c, int32_t timeout_ms);

/* The bound every client created from now on starts with (milliseconds;
 * 0 or less restores OST_MI_DEFAULT_TIMEOUT_MS). Process-wide; the host's
 * configuration or a tool sets it once. */
void ost_mi_set_default_timeout(int32_t timeout_ms);
int32_t ost_mi_default_timeout();

/* Dotted address of the connected peer ("" if unknown). Owned by the client. */
const char *ost_mi_peer_addr(const ost_mi_ctx_t *c);

/* The TLS directory ("" when TLS is not configured). Owned by the client. */
const char *ost_mi_tls_dir(const ost_mi_ctx_t *c);

/* Allocation hook of the client's endpoint (exposed for tests). Returns
 * null, which makes the transport close the connection, for a message the
 * server may not send (anything but a response or an acknowledgement) and
 * for a response that is not a 4108-byte frame of MI type 1 or 2. */
xcomm_msg_t *ost_mi_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peek,
                              uint32_t peek_len);

#endif
