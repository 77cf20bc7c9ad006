/*
 * xcomm_engine.h - what the transport's own units share and nobody else
 * uses: connection records and lists, pending slots and the completed
 * queue, the send and receive handlers, the poll pass. Every function here
 * runs with the endpoint lock held unless it says otherwise.
 */
#ifndef QV_XCOMM_ENGINE_H
#define QV_XCOMM_ENGINE_H

#include <memory>
#include <mutex>

#include "platform_xcomm.h"
#include "xcomm.h"
#include "xcomm_int.h"

#define XLOG(level, ...) dm_util_log((level), __FILE__, __LINE__, __VA_ARGS__)
#define XINFO(...) dm_util_info(__FILE__, __LINE__, __VA_ARGS__)
#define XDEBUG(...) dm_util_debug(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) dm_util_trace(1, __FILE__, __LINE__, __VA_ARGS__)

/* Poll entries of one pass: the wake pipe, then one per connection. */
struct xcomm_poll_tab_t {
    std::unique_ptr<xcomm_pollent_t[]> ents;
    std::unique_ptr<xcomm_fd_t *[]> fds;
    std::unique_ptr<uint64_t[]> gens;
};

/* The engine's internal functions keep short names (they show in log lines). */
namespace xcomm_eng {

using lock_t = std::unique_lock<std::recursive_mutex>;

struct addr_text_t {
    char buf[64];
};
addr_text_t addr_text(const struct sockaddr_in *a);
int64_t bound_ms(const xcomm_timeout_t *t);
bool is_loopback(const struct sockaddr_in *a);
const xcomm_tls_iface_t *tls_iface();

/* ---- connection records (xcomm_conn.cpp) ---- */
void fd_reset(xcomm_fd_t *fd);
xcomm_fd_t *take_fd(xcomm_endp_t *endp);
void activate_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t state);
void put_fd(xcomm_endp_t *endp, xcomm_fd_t *fd);
bool fd_ready(const xcomm_fd_t *fd);
bool fd_has_output(const xcomm_fd_t *fd);
/* Closes fd: cancels its pending messages, marks its uncollected received
 * messages cancelled, runs the close hook, returns the record. */
void close_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, bool quiet);
void accept_conns(xcomm_endp_t *endp, xcomm_fd_t *lfd);
xcomm_fd_t *listener_of(xcomm_endp_t *endp);
/* 0 or XCOMM_ERR_LISTEN. */
int endp_listen(xcomm_endp_t *endp, xcomm_fd_t *lfd);
/* Connects and negotiates fd before deadline, without the lock (see the unit). */
int connect_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t retries, int tls_opts,
               int64_t deadline, uint32_t *peer_gen);
/* Binds and listens on bind_name: 0, XCOMM_ERR_NAME/NOCONN/SOCKET/SOCKOPT/BIND/LISTEN. */
int server_socket(xcomm_endp_t *endp, const char *bind_name);
/* Server side of a negotiation command: 1 (taken) or an error. */
int server_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h);

/* ---- messages, slots, queues (xcomm_endp.cpp) ---- */
void free_any(xcomm_endp_t *endp, xcomm_msg_t *m);
void kick(xcomm_endp_t *endp);
xcomm_pmsg_t *take_slot(xcomm_endp_t *endp, xcomm_msg_t *m);
void release_slot(xcomm_endp_t *endp, xcomm_pmsg_t *p);
/* Ends a message's exchange: to the completed queue, or freed when AUTOFREE. */
void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *m, int status);
/* A received request, notification or datagram (counted against the cap). */
bool is_unasked(const xcomm_msg_t *m);
void cq_unlink(xcomm_endp_t *endp, xcomm_msg_t *m);
bool cq_contains(xcomm_endp_t *endp, xcomm_msg_t *m);
void sendq_push(xcomm_fd_t *fd, xcomm_msg_t *m);
xcomm_msg_t *sendq_pop(xcomm_fd_t *fd);

/* ---- send, receive, dispatch (xcomm_xfer.cpp) ---- */
/* 0 (queue empty), XCOMM_ERR_PARTIAL_WRITE or XCOMM_ERR_SEND. */
int send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd);
/* 0 or XCOMM_ERR_SEND. */
int send_ack(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msg_t *m);
/* Reads and dispatches up to msgs_per_pass messages. 0 or an error (the
 * caller closes fd). May release the lock while the allocate hook runs. */
int recv_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, lock_t &lk);

/* ---- the poll pass (xcomm_endp.cpp) ---- */
int pass_as_poller(xcomm_endp_t *endp, lock_t &lk, int64_t timeout_ms);

} // namespace xcomm_eng

#endif
