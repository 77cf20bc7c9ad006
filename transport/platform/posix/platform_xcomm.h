/*
 * platform_xcomm.h - the operating-system layer of the XCOMM transport
 * (POSIX sockets). Everything above it sees only these calls, so another
 * platform can supply its own file. Sockets are always non-blocking; sends
 * never raise SIGPIPE; waiting is poll(), never select().
 */
#ifndef QV_PLATFORM_XCOMM_H
#define QV_PLATFORM_XCOMM_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct xcomm_iov_t;

/* Poll interest/result bits as the transport uses them. */
#define XCOMM_POLL_IN 0x1
#define XCOMM_POLL_OUT 0x2
#define XCOMM_POLL_ERR 0x4

struct xcomm_pollent_t {
    int sock;
    int events;  /* XCOMM_POLL_IN / OUT */
    int revents; /* XCOMM_POLL_IN / OUT / ERR */
};

/* Starts the socket library (nothing to do on POSIX). */
void xcomm_net_init();

/* Creates a non-blocking, close-on-exec IPv4 stream socket. Returns the socket
 * or -1 with *err. */
int xcomm_sock_create(int *err);
void xcomm_sock_close(int sock);
int xcomm_set_nonblocking(int sock);
/* Sets one integer option; 0 or -1 with *err. */
int xcomm_set_int_opt(int sock, int level, int name, int value, int *err);

/*
 * Applies the configured transport settings (dm_getsockopt): SO_RCVBUF and
 * SO_SNDBUF only when configured and non-zero, TCP_NODELAY when 0 or more,
 * keep-alive idle/interval/count when positive (milliseconds converted to
 * whole seconds, rounded up, clamped to the kernel's range). 0 or -1 with *err.
 */
int xcomm_set_config_sockopts(int sock, int *err);
/* Keep-alive parameters: idle/interval in ms, count; values <= 0 are left alone. */
int xcomm_set_keepalive(int sock, int32_t idle_ms, int32_t intvl_ms, int32_t cnt, int *err);
/* Kernel values a keep-alive setting in ms becomes (exposed for tests). */
int xcomm_keepalive_secs(int32_t ms);
int xcomm_keepalive_cnt(int32_t cnt);

/* Binds; 0 or -1 with *err. */
int xcomm_bind(int sock, const struct sockaddr_in *addr, int *err);
int xcomm_listen(int sock, int backlog, int *err);
/* Accepts one connection as a non-blocking socket; -1 with *err (EAGAIN: none). */
int xcomm_accept(int sock, struct sockaddr_in *remote, int *err);
int xcomm_getsockname(int sock, struct sockaddr_in *addr, int *err);

/* Non-blocking connect waiting at most timeout_ms. 0, or -1 with *err
 * (ECONNREFUSED, ETIMEDOUT, ...). */
int xcomm_connect_nb(int sock, const struct sockaddr_in *addr, int timeout_ms, int *err);

/* One gather write with MSG_NOSIGNAL; cnt < MAX_BUF_COUNT is not required here
 * (the caller enforces its own limit). Bytes written or -1 with *err. */
long xcomm_sendmsg(int sock, const xcomm_iov_t *iov, int cnt, int *err);
/* One scatter read. Bytes, 0 at end of stream, or -1 with *err. */
long xcomm_recvmsg(int sock, xcomm_iov_t *iov, int cnt, int *err);

/* Waits at most ms (>= 0) for the entries. Ready count, 0 on time-out, -1 with *err. */
int xcomm_poll(xcomm_pollent_t *ents, int cnt, int ms, int *err);

/* System text of a socket error. */
const char *xcomm_errstr(int err, char *buf, size_t len);
bool xcomm_err_wouldblock(int err);
bool xcomm_err_intr(int err);

/* Self-pipe that wakes a poller: both ends non-blocking. 0 or -1 with *err. */
int xcomm_wake_create(int fds[2], int *err);
void xcomm_wake_signal(int wfd);
void xcomm_wake_drain(int rfd);

/* Monotonic milliseconds and wall-clock seconds/microseconds. */
int64_t xcomm_now_ms();
void xcomm_wallclock(int64_t *sec, int64_t *usec);
/* Sleeps at most ms. */
void xcomm_sleep_ms(int ms);

#endif
