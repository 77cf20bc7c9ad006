/*
 * xcomm.h - the XCOMM message transport: contexts, endpoints, connections,
 * messages, and the calls that send, receive and wait.
 *
 * An endpoint is either a client (xcomm_endp_init without a bind name, then
 * xcomm_endp_open to a "port@host" name) or a server (xcomm_endp_init with a
 * bind name "port@host"; it starts listening at its first xcomm_select or
 * xcomm_endp_wait). The transport owns no thread: it makes progress only
 * inside xcomm_send_msg, xcomm_select and xcomm_endp_wait, which any number of
 * caller threads may call at once on one endpoint. Every wait has a bound.
 *
 * Client exchange:
 *     xcomm_msg_t *req = xcomm_msg_alloc(n);      fill req->sgl[0] payload
 *     req->hdr.type = XCOMM_MSG_REQ;
 *     rc = xcomm_send_msg(ctx, endp, req);         0: req now belongs to the
 *                                                  transport until waited for
 *     rc = xcomm_endp_wait(ctx, endp, &req, &bound, 0);
 *       rc 0, req->status XCOMM_MSG_DONE: req->rmsg is the response;
 *       rc 0, status XCOMM_MSG_CANCELLED/ERROR: the connection dropped;
 *       rc XCOMM_ERR_TIMEOUT: the bound fired; the connection was closed, its
 *         messages cancelled, and req (status CANCELLED) is handed back.
 *     In every case above the caller frees req and req->rmsg (xcomm_msg_free).
 *
 * Server loop:
 *     xcomm_msg_t *m = nullptr;
 *     rc = xcomm_endp_wait(ctx, endp, &m, &bound, 0);   any completed message
 *     m->hdr.type == XCOMM_MSG_REQ, status DONE: answer it:
 *         rsp = xcomm_msg_alloc(k); xcomm_msg_make_response(rsp, m);
 *         rsp->flags |= XCOMM_MSGF_AUTOFREE;   (transport frees it when acked)
 *         xcomm_send_msg(ctx, endp, rsp); then free m.
 *     status CANCELLED: its connection closed; free it.
 *     Sent messages without XCOMM_MSGF_AUTOFREE come back here when their
 *     exchange ends (DONE once acknowledged, or CANCELLED); free them.
 *
 * Locks: each endpoint has one re-entrant lock. It is never held while
 * waiting in poll, while connecting, or while the allocate hook runs; reads
 * and writes are non-blocking. Hooks (completion, close) run with it held.
 */
#ifndef QV_XCOMM_H
#define QV_XCOMM_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <thread>

#include "dm_util.h"
#include "xcomm_framer.h"
#include "xcomm_wire.h"

/* Message status */
#define XCOMM_MSG_DONE 0
#define XCOMM_MSG_BUSY 1
#define XCOMM_MSG_CANCELLED 2
#define XCOMM_MSG_ERROR 3

/* Message flags owned by the transport (bits 24-31; the rest belong to the layer above). */
#define XCOMM_MSGF_AUTOFREE 0x01000000u /* free through the free hook when the exchange ends */
#define XCOMM_MSGF_RECEIVED 0x02000000u /* set by the transport on received messages */
#define XCOMM_MSGF_INTERNAL 0x04000000u /* allocated by the transport for itself (acks, discards) */

#define XCOMM_MAGIC_IN_USE 0xFEEDFACEu
#define XCOMM_MAGIC_FREE 0xDEADBEEFu

/* Endpoint state bits */
#define XCOMM_ENDP_OPEN 0x01
#define XCOMM_ENDP_LISTEN 0x02
#define XCOMM_ENDP_CONNECTED 0x04
#define XCOMM_ENDP_SHUTDOWN 0x08

/* Connection state bits */
#define XCOMM_FD_ACTIVE 0x01
#define XCOMM_FD_SERVER 0x02      /* accepted connection that finished negotiation */
#define XCOMM_FD_CLIENT 0x04      /* client connection that finished negotiation */
#define XCOMM_FD_NEGOTIATING 0x10 /* accepted, negotiation command not yet received */
#define XCOMM_FD_LISTENER 0x20    /* the listening socket */

/* Receive states */
#define XCOMM_FD_RECEIVE_HDR 0
#define XCOMM_FD_RECEIVE_DATA 1
#define XCOMM_FD_TLS_ACCEPT 2
/* Send states */
#define XCOMM_FD_INIT_HDR 0
#define XCOMM_FD_SEND_DATA 1

/* Wait modes and time-outs */
#define XCOMM_WAIT_ANY 0
#define XCOMM_WAIT_PENDING 1 /* fail with XCOMM_ERR_NOMSG when nothing is pending */
#define XCOMM_QUEUE_POLL (-1)
/* Bound of a wait given no time-out, of connect + negotiation, and of an
 * accepted connection's negotiation. */
#define XCOMM_DEFAULT_BOUND_MS 60000

#define XCOMM_NAME_LEN 80
/* Longest endpoint name: "65535@" and a host of up to 511 characters (the
 * server-name syntax allows that many); longer names are refused, never cut. */
#define XCOMM_ENDP_NAME_LEN 520

struct xcomm_ctx_t;
struct xcomm_poll_tab_t;
/* Frees a poll table (defined where the table is). */
struct xcomm_poll_tab_del_t {
    void operator()(xcomm_poll_tab_t *pt) const;
};
struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_msg_t;

struct xcomm_timeout_t {
    int32_t sec;
    int32_t usec;
};

typedef void (*xcomm_msg_cb_t)(xcomm_endp_t *endp, xcomm_msg_t *msg);

struct xcomm_pmsg_t {
    xcomm_msg_t *msg;
    uint16_t index;
    int32_t next_free; /* free-list link (slot index), -1 at the end */
};

struct xcomm_msg_t {
    xcomm_hdr_t hdr;
    uint32_t sgl_ents;
    xcomm_sgl_t sgl[MAX_BUF_COUNT];
    int status;
    uint32_t retries;
    void *ctx;           /* for the layer above */
    xcomm_fd_t *fd;      /* connection the message travels on */
    uint64_t fd_gen;     /* generation of fd when the message was bound to it */
    xcomm_msg_t *rmsg;   /* response attached to a request */
    uint32_t flags;
    xcomm_msg_cb_t complete_cb; /* called (lock held) when it enters the completed queue */
    xcomm_msg_cb_t release_cb;  /* called when a sent response is written, or its
                                   connection closes under it */
    xcomm_msg_t *cq_next, *cq_prev; /* completed queue */
    xcomm_msg_t *sq_next;           /* connection's send queue */
    uint32_t total;  /* header + payload bytes */
    uint32_t done;   /* bytes transferred so far */
    xcomm_pmsg_t *pmsg;
    uint32_t magic;
    uint32_t alloc_size; /* payload bytes allocated with the record (at least the size) */
};

/*
 * Per-connection I/O operations: the plain socket by default; TLS replaces
 * them after its handshake. read/write return bytes moved (read: 0 at end of
 * stream) or -1 with *err set (EAGAIN/EWOULDBLOCK: call again later).
 * readable: bytes are buffered above the socket (poll would not see them).
 * close: ends the layer and closes the socket; quiet skips any goodbye.
 */
struct xcomm_conn_ops_t {
    long (*read)(xcomm_fd_t *fd, xcomm_iov_t *iov, int cnt, int *err);
    long (*write)(xcomm_fd_t *fd, const xcomm_iov_t *iov, int cnt, int *err);
    bool (*readable)(xcomm_fd_t *fd);
    void (*close)(xcomm_fd_t *fd, bool quiet);
};

struct xcomm_fd_t {
    int sock;
    uint32_t state;
    uint8_t version;
    uint32_t next_send;
    struct sockaddr_in local;
    uint16_t local_port;
    struct sockaddr_in remote;
    uint16_t remote_port;
    uint32_t addr_len;
    xcomm_fd_t *next, *prev; /* free or active list */
    xcomm_endp_t *endp;
    uint32_t index;
    uint64_t gen; /* bumped at every close: stale message->fd references are refused */
    uint8_t receive_state;
    xcomm_framer_t rx; /* receive framing: peek area, header area, next_recv */
    uint8_t send_hdr[XCOMM_HDR_SIZE];
    uint8_t send_state;
    xcomm_msg_t *receive_msg;
    xcomm_msg_t *send_msg;
    xcomm_msg_t *sq_head, *sq_tail; /* messages queued for writing, in order */
    int64_t ts_sec, ts_usec;
    int64_t neg_deadline_ms; /* accepted connection: monotonic ms by which negotiation ends */
    const xcomm_conn_ops_t *ops;
    void *ops_ctx; /* the TLS object when TLS runs */
    uint16_t granted;
};

struct xcomm_stats_t {
    uint64_t rcvd[6];  /* per type: index type-1 (req, rsp, notify, ack, datagram, negotiate) */
    uint64_t sent[6];
    uint64_t partial_reads, partial_writes;
    uint64_t bytes_sent, bytes_rcvd, bytes_discarded;
    uint64_t bad_rsp_slot, bad_ack_slot, stale_rsp, stale_ack;
    uint64_t seq_errors, send_errors, send_error_bytes;
    uint64_t no_free_slot, accepted, connections, polls, handler_calls;
    uint64_t over_cap; /* connections closed for sending past the uncollected cap */
};

/* Hooks; any member may be null (default behaviour). */
struct xcomm_hooks_t {
    /* Allocates the message for a received header (peek holds peek_len bytes,
     * at least the 24 header bytes). Its sgl must cover exactly the announced
     * payload size. Called without the endpoint lock. */
    xcomm_msg_t *(*alloc_msg)(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peek,
                              uint32_t peek_len);
    void (*free_msg)(xcomm_endp_t *endp, xcomm_msg_t *msg);
    /* Server: runs before the negotiation reply; non-zero refuses the connection. */
    int (*accept_cb)(xcomm_endp_t *endp, xcomm_fd_t *fd);
    /* Runs (lock held) when a connection closes, with XCOMM_ERR_CLOSED, or
     * XCOMM_ERR_DROPPED when a server's negotiation reply failed. */
    void (*close_cb)(xcomm_endp_t *endp, xcomm_fd_t *fd, int reason);
    void *user; /* endp->user_ctx */
};

/*
 * An endpoint. `lock` guards every field below it except those set before
 * the endpoint is shared (name, default_port, hooks, tls_* and the limits set
 * through the xcomm_endp_set_* calls, which tests and owners make before the
 * first exchange) and `wake`, whose descriptors live as long as the
 * endpoint. While the poller (`polling`, `poller`) waits in poll() the
 * lock is released and only the poller uses the poll table; a connect runs
 * without the lock on its own connection record, counted in `connecting`.
 */
struct xcomm_endp_t {
    std::recursive_mutex lock;
    std::condition_variable_any cv; /* signalled when a poll pass ends or messages complete */
    uint32_t state;
    uint32_t peek_sz;
    uint32_t fd_cnt;
    uint32_t rotor;
    uint32_t connect_retries;
    uint32_t free_fds, active_fds, oreqs, pending, free_pmsgs, completed;
    uint32_t unasked;    /* received requests, notifications, datagrams in the completed queue */
    uint32_t unasked_cap; /* most of them uncollected before the next closes its connection; 0: no cap */
    uint32_t msgs_per_pass;
    void *user_ctx;
    uint32_t peer_gen;
    uint32_t connecting; /* threads inside a connect of this endpoint (lock released) */
    uint16_t default_port; /* network order */
    int32_t neg_timeout_ms;
    std::unique_ptr<xcomm_fd_t[]> fds;                         /* fd_cnt records */
    std::unique_ptr<xcomm_poll_tab_t, xcomm_poll_tab_del_t> poll_tab; /* fd_cnt + 1 entries */
    xcomm_fd_t *free_head, *free_tail, *active_head, *active_tail;
    std::unique_ptr<xcomm_pmsg_t[]> pmsgs; /* oreqs slots */
    int32_t free_pmsg_head;
    xcomm_msg_t *cq_head, *cq_tail;
    xcomm_hooks_t hooks;
    xcomm_stats_t stats;
    int64_t last_poll_sec, last_poll_usec;
    char name[XCOMM_ENDP_NAME_LEN + 1];
    int tls_opts;
    bool tls_configured;
    void *tls_ctx;
    char *tls_ca_file, *tls_cert_file, *tls_key_file;
    /* Poller hand-off: one thread at a time waits in poll; the others wait on cv. */
    bool polling;
    std::thread::id poller;
    int wake[2]; /* self-pipe that interrupts the poller */
    xcomm_ctx_t *ctx;
    xcomm_endp_t *ctx_next, *ctx_prev;
};

/* A context: `lock` guards the endpoint list and its count. */
struct xcomm_ctx_t {
    std::recursive_mutex lock;
    uint32_t endp_cnt;
    char host_name[XCOMM_NAME_LEN + 1];
    xcomm_endp_t *head, *tail;
};

/* ---- Contexts and endpoints ------------------------------------------- */

/* 0, or XCOMM_ERR_NAME if the host name cannot be read. */
int xcomm_ctx_init(xcomm_ctx_t *ctx);
/* Shuts down and unlinks every endpoint. Returns 0. */
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);

/*
 * Sets up an endpoint with conns connections (+1 record for the listener) and
 * oreqs pending slots (1..65535). bind_name "port@host" makes a server
 * endpoint bound there (port "0" = any free port; read it back with
 * xcomm_endp_local_addr); empty or null makes a client. default_port is in
 * network order. Returns 0, XCOMM_ERR_NOMEM, XCOMM_ERR_NAME, XCOMM_ERR_SOCKET,
 * XCOMM_ERR_SOCKOPT, XCOMM_ERR_BIND or XCOMM_ERR_ENDP (bad arguments).
 * The record stays caller-owned; xcomm_endp_shutdown + xcomm_endp_release end it.
 */
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *bind_name, uint32_t conns,
                    uint32_t oreqs, uint16_t default_port);

/* Optional settings, before first use. set_peek_sz: 24..40, else XCOMM_ERR_ENDP. */
int xcomm_endp_set_peek_sz(xcomm_endp_t *endp, uint32_t peek_sz);
void xcomm_endp_set_hooks(xcomm_endp_t *endp, const xcomm_hooks_t *hooks);
/* Bound of an accepted connection's negotiation (default 60 s). */
void xcomm_endp_set_neg_timeout(xcomm_endp_t *endp, int32_t ms);
void xcomm_endp_set_connect_retries(xcomm_endp_t *endp, uint32_t retries);
void xcomm_endp_set_msgs_per_pass(xcomm_endp_t *endp, uint32_t n);
/* Most received requests, notifications and datagrams that may wait
 * uncollected in the completed queue; one more closes the connection that
 * sent it. 0: no cap. Default: the slot count (oreqs) for a client endpoint,
 * no cap for a server endpoint (its owner collects what it serves). */
void xcomm_endp_set_unasked_cap(xcomm_endp_t *endp, uint32_t n);

/*
 * Connects a client endpoint to "port@host" and negotiates, all within
 * bound (null: 60 s). A closed connection is re-made by calling it again.
 * Returns 0, XCOMM_ERR_ENDP (not a usable client), XCOMM_ERR_NAME (name not
 * resolvable, port 0 or address 0.0.0.0), XCOMM_ERR_CONN_REFUSED,
 * XCOMM_ERR_CONN, XCOMM_ERR_TIMEOUT (bound fired), XCOMM_ERR_NEGOTIATE,
 * XCOMM_ERR_SOCKET/SOCKOPT. On failure the connection is closed. An endpoint
 * shut down by another thread meanwhile makes it fail with XCOMM_ERR_CONN.
 * xcomm_endp_open also records the remote name as the endpoint name; a name
 * longer than XCOMM_ENDP_NAME_LEN is refused with XCOMM_ERR_NAME.
 */
int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
int xcomm_endp_open_bounded(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name,
                            const xcomm_timeout_t *bound);
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
int xcomm_connect_bounded(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name,
                          const xcomm_timeout_t *bound);

/* Closes every connection (pending messages complete as cancelled and are
 * freed unless collected before), frees the tables. Returns 0. Uncollected
 * messages on the completed queue are freed through the free hook. Waits for
 * a poll pass and for connects running in other threads to end first (each
 * is bounded). */
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
/* Unlinks a shut-down endpoint from its context. 0 or XCOMM_ERR_ENDP. */
int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp);

/* Local address of a server endpoint's listening socket. 0 or XCOMM_ERR_ENDP. */
int xcomm_endp_local_addr(xcomm_endp_t *endp, struct sockaddr_in *addr);
/* Copy of the statistics, taken under the lock. */
void xcomm_endp_get_stats(xcomm_endp_t *endp, xcomm_stats_t *out);
/* True if any message is pending or completed. */
bool xcomm_endp_busy(xcomm_endp_t *endp);

/* ---- Messages ---------------------------------------------------------- */

/* One zeroed block of record + size payload bytes (sgl[0] covers it when
 * size > 0); null when out of memory or size > XCOMM_MAX_PAYLOAD. */
xcomm_msg_t *xcomm_msg_alloc(uint32_t size);
/* The same with the payload left uninitialised: for messages whose payload
 * is filled completely before it is read (a receive buffer, data read from
 * a file), where zeroing 256 KiB per message is measurable. */
xcomm_msg_t *xcomm_msg_alloc_uninit(uint32_t size);
/* Frees a message from xcomm_msg_alloc (null is ignored). Does not free rmsg. */
void xcomm_msg_free(xcomm_msg_t *msg);
/* Makes rsp the response to the received request req: type, rpc_id, tag and
 * the connection to answer on. */
void xcomm_msg_make_response(xcomm_msg_t *rsp, const xcomm_msg_t *req);
/* Writes the one-line description into buf; returns buf. */
char *xcomm_msg_to_str(const xcomm_msg_t *msg, char *buf, size_t len);
/* Global allocation counters (tests): messages allocated and freed, whether
 * or not their blocks came from or went to the cache below. */
uint64_t xcomm_msg_alloc_count();
uint64_t xcomm_msg_free_count();

/* Blocks of freed messages with payloads of 64 KiB or more are kept (at most
 * 32 blocks and 8 MiB per process) and reused by the next allocation of a
 * size they hold (up to an eighth more); xcomm_msg_alloc still returns a
 * zeroed payload. On by default, off in AddressSanitizer builds. Turning it
 * off gives the held blocks back. */
struct xcomm_msg_cache_stats_t {
    bool enabled;
    uint32_t blocks;  /* held now */
    uint64_t bytes;   /* held now, records included */
    uint64_t reuses;  /* allocations served from the cache so far */
};
void xcomm_msg_cache_set_enabled(bool on);
void xcomm_msg_cache_get_stats(xcomm_msg_cache_stats_t *out);

/*
 * Queues msg and writes as much of it as the socket takes now. The header's
 * type is the caller's (REQ, RSP, NOTIFY, DATAGRAM); sizes, msg_id, rpc_id
 * (for a request) and seq_no are set here. A client endpoint picks one of
 * its connections; a server endpoint sends on msg->fd (set by
 * xcomm_msg_make_response). Returns 0 (the message belongs to the transport
 * until it comes back through xcomm_endp_wait, or is freed with AUTOFREE),
 * XCOMM_ERR_BUSY (no free slot; nothing changed), XCOMM_ERR_FD (no usable
 * connection), XCOMM_ERR_BADMSG (bad type or size), XCOMM_ERR_ENDP, or
 * XCOMM_ERR_SEND (write failed: the connection was closed; msg is not queued
 * and stays the caller's).
 */
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg);

/*
 * Waits for a completed message. msgp null: one poll pass, no message taken.
 * *msgp null: any completed message; *msgp set: that message. timeout null:
 * 60 s; XCOMM_QUEUE_POLL in sec: no waiting (one zero-time pass at most).
 * wait_mode XCOMM_WAIT_PENDING fails with XCOMM_ERR_NOMSG when nothing is
 * pending. Returns 0 with the message taken off the completed queue (or,
 * with XCOMM_QUEUE_POLL, possibly none); XCOMM_ERR_TIMEOUT when the bound
 * fires: a wanted message's connection is then closed, and the message,
 * cancelled, is handed back through *msgp; XCOMM_ERR_NOCONN (no connection
 * at all), XCOMM_ERR_BADSEL, XCOMM_ERR_ENDP.
 */
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    const xcomm_timeout_t *timeout, int wait_mode);

/* One poll pass: write what can be written, accept, read and dispatch, waiting
 * at most timeout (null: 60 s). Returns 0, XCOMM_ERR_TIMEOUT (nothing became
 * ready), XCOMM_ERR_NOCONN, XCOMM_ERR_BADSEL, XCOMM_ERR_LISTEN, XCOMM_ERR_ENDP.
 * Connection failures close that connection and cancel its messages; they
 * are not returned. */
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const xcomm_timeout_t *timeout);

/* Closes the connection a message came on or was sent on (fault injection,
 * refusing a peer). 0, or XCOMM_ERR_FD when it is already gone. */
int xcomm_msg_close_conn(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const xcomm_msg_t *msg);

/* ---- Names ------------------------------------------------------------- */

/* "service@host" into an IPv4 address (see README). 0 or XCOMM_ERR_NAME. */
int xcomm_name_to_svc(const char *name, uint16_t default_port, struct sockaddr_in *addr);
/* "port@a.b.c.d" */
char *xcomm_svc_to_name(const struct sockaddr_in *addr, char *buf, size_t len);
char *xcomm_svc_to_host(const struct sockaddr_in *addr, char *buf, size_t len);
/* False only for 127.0.0.1. */
bool xcomm_is_remote(const struct sockaddr_in *addr);
int xcomm_get_hdr_size(const xcomm_endp_t *endp);

/* Plain-socket connection operations (TLS falls back to / wraps them). */
extern const xcomm_conn_ops_t xcomm_plain_ops;

#endif
