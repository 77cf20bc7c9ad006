/*
 * platform_xcomm.cpp - POSIX sockets for the XCOMM transport: non-blocking
 * sockets, bounded connect, poll(), MSG_NOSIGNAL writes, and the transport
 * settings applied to each new socket.
 */
#include "platform_xcomm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "dm_util.h"
#include "xcomm.h"

/* Linux limits of the keep-alive options (MAX_TCP_KEEPIDLE, MAX_TCP_KEEPINTVL, MAX_TCP_KEEPCNT). */
static const int KEEP_SECS_MAX = 32767;
// Upper bound a keep-alive probe count is clamped to.
static const int KEEP_CNT_MAX = 127;
// At most this many non-empty buffers go into one send or receive. Later entries are not passed,
// so the byte count covers only the first 16.
static const int IOV_LIMIT = 16;

void xcomm_net_init() {}

int xcomm_sock_create(int *err)
{
    // The flags are set atomically at creation, so no window exists in which the socket blocks or
    // leaks across exec.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        *err = errno;
    return s;
}

// Negative values are ignored, so a -1 sentinel can be closed unconditionally.
void xcomm_sock_close(int sock)
{
    if (sock >= 0)
        close(sock);
}

// Returns fcntl's result directly and does not report errno through an out-parameter.
int xcomm_set_nonblocking(int sock)
{
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0)
        return -1;
    return fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}

int xcomm_set_int_opt(int sock, int level, int name, int value, int *err)
{
    if (setsockopt(sock, level, name, &value, sizeof value) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

// Rounds up to whole seconds. For example, 1500 ms becomes 2 s and 1 ms becomes 1 s, while
// 40,000,000 ms clamps to 32767. The 64-bit sum avoids overflow near INT32_MAX.
int xcomm_keepalive_secs(int32_t ms)
{
    if (ms <= 0)
        return 0;
    int64_t secs = ((int64_t)ms + 999) / 1000;
    if (secs < 1)
        secs = 1;
    if (secs > KEEP_SECS_MAX)
        secs = KEEP_SECS_MAX;
    return (int)secs;
}

int xcomm_keepalive_cnt(int32_t cnt)
{
    if (cnt <= 0)
        return 0;
    return cnt > KEEP_CNT_MAX ? KEEP_CNT_MAX : cnt;
}

// Zero results are skipped. The first failing option stops the sequence, and options set before it
// stay applied.
int xcomm_set_keepalive(int sock, int32_t idle_ms, int32_t intvl_ms, int32_t cnt, int *err)
{
    int idle = xcomm_keepalive_secs(idle_ms);
    int intvl = xcomm_keepalive_secs(intvl_ms);
    int c = xcomm_keepalive_cnt(cnt);
    if (idle > 0 && xcomm_set_int_opt(sock, IPPROTO_TCP, TCP_KEEPIDLE, idle, err) != 0)
        return -1;
    if (intvl > 0 && xcomm_set_int_opt(sock, IPPROTO_TCP, TCP_KEEPINTVL, intvl, err) != 0)
        return -1;
    if (c > 0 && xcomm_set_int_opt(sock, IPPROTO_TCP, TCP_KEEPCNT, c, err) != 0)
        return -1;
    return 0;
}

int xcomm_set_config_sockopts(int sock, int *err)
{
    int32_t rcv = dm_getsockopt(DM_OPT_TCP_RCVBUF);
    int32_t snd = dm_getsockopt(DM_OPT_TCP_SNDBUF);
    int32_t nodelay = dm_getsockopt(DM_OPT_TCP_NODELAY);
    // Buffer sizes are applied only when explicitly configured, so the stored defaults never reach
    // a socket unless dm_setsockopt stored them.
    if (dm_sockopt_is_set(DM_OPT_TCP_RCVBUF) && rcv > 0 &&
        xcomm_set_int_opt(sock, SOL_SOCKET, SO_RCVBUF, rcv, err) != 0)
        return -1;
    if (dm_sockopt_is_set(DM_OPT_TCP_SNDBUF) && snd > 0 &&
        xcomm_set_int_opt(sock, SOL_SOCKET, SO_SNDBUF, snd, err) != 0)
        return -1;
    /* Unset means on: every exchange ends with a small acknowledgement, and
     * Nagle would hold the next request behind it until the peer's delayed
     * ACK (about 40 ms per exchange). Only an explicit 0 leaves Nagle on. */
    if (nodelay < 0)
        nodelay = 1;
    if (xcomm_set_int_opt(sock, IPPROTO_TCP, TCP_NODELAY, nodelay, err) != 0)
        return -1;
    int32_t idle = dm_getsockopt(DM_OPT_TCP_KEEPIDLE);
    int32_t intvl = dm_getsockopt(DM_OPT_TCP_KEEPINTVL);
    int32_t cnt = dm_getsockopt(DM_OPT_TCP_KEEPCNT);
    // Option defaults are -1, so keep-alive parameters are touched only when at least one is
    // configured positive.
    if (idle > 0 || intvl > 0 || cnt > 0)
        return xcomm_set_keepalive(sock, idle, intvl, cnt, err);
    return 0;
}

int xcomm_bind(int sock, const struct sockaddr_in *addr, int *err)
{
    if (bind(sock, (const struct sockaddr *)addr, sizeof *addr) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

int xcomm_listen(int sock, int backlog, int *err)
{
    if (listen(sock, backlog) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

int xcomm_accept(int sock, struct sockaddr_in *remote, int *err)
{
    socklen_t len = sizeof *remote;
    int s;
    do {
        // Retried on EINTR. The accepted socket is non-blocking from creation, and len is updated
        // by the kernel.
        s = accept4(sock, (struct sockaddr *)remote, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0)
        *err = errno;
    return s;
}

int xcomm_getsockname(int sock, struct sockaddr_in *addr, int *err)
{
    socklen_t len = sizeof *addr;
    if (getsockname(sock, (struct sockaddr *)addr, &len) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

int xcomm_connect_nb(int sock, const struct sockaddr_in *addr, int timeout_ms, int *err)
{
    // Immediate success is possible, for example on loopback. EINTR is treated like EINPROGRESS
    // because the connection attempt continues in the background.
    if (connect(sock, (const struct sockaddr *)addr, sizeof *addr) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR) {
        *err = errno;
        return -1;
    }
    // A negative timeout becomes 0, giving a single poll with no wait.
    int64_t deadline = xcomm_now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // The remaining time is recomputed on each pass, so retries after EINTR do not extend the
        // total wait.
        int64_t left = deadline - xcomm_now_ms();
        if (left < 0)
            left = 0;
        struct pollfd p = {sock, POLLOUT, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = errno;
            return -1;
        }
        if (n == 0) {
            *err = ETIMEDOUT;
            return -1;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writability only means the attempt finished; SO_ERROR tells success from failures such
        // as ECONNREFUSED.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            *err = errno;
            return -1;
        }
        if (soerr != 0) {
            *err = soerr;
            return -1;
        }
        return 0;
    }
}

// Drops empty entries and stops at IOV_LIMIT. For example, lengths {0, 10, 0, 5} become two
// entries.
static int to_iovec(struct iovec *out, const xcomm_iov_t *iov, int cnt)
{
    int n = 0;
    for (int i = 0; i < cnt && n < IOV_LIMIT; i++) {
        if (iov[i].len == 0)
            continue;
        out[n].iov_base = iov[i].base;
        out[n].iov_len = iov[i].len;
        n++;
    }
    return n;
}

long xcomm_sendmsg(int sock, const xcomm_iov_t *iov, int cnt, int *err)
{
    struct iovec v[IOV_LIMIT];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = v;
    mh.msg_iovlen = to_iovec(v, iov, cnt);
    // With no non-empty buffers, 0 is returned without a system call.
    if (mh.msg_iovlen == 0)
        return 0;
    // MSG_NOSIGNAL makes a closed peer produce EPIPE in *err instead of SIGPIPE. A short write
    // returns the partial count.
    ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL);
    if (n < 0) {
        *err = errno;
        return -1;
    }
    return (long)n;
}

long xcomm_recvmsg(int sock, xcomm_iov_t *iov, int cnt, int *err)
{
    struct iovec v[IOV_LIMIT];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = v;
    mh.msg_iovlen = to_iovec(v, iov, cnt);
    // With no non-empty buffers this returns 0, the same value as end of stream.
    if (mh.msg_iovlen == 0)
        return 0;
    ssize_t n = recvmsg(sock, &mh, 0);
    if (n < 0) {
        *err = errno;
        return -1;
    }
    return (long)n;
}

int xcomm_poll(xcomm_pollent_t *ents, int cnt, int ms, int *err)
{
    struct pollfd stackp[64];
    struct pollfd *p = stackp;
    std::unique_ptr<struct pollfd[]> heap;
    // Up to 64 entries use the stack array; more are allocated without throwing, and allocation
    // failure is reported as ENOMEM.
    if (cnt > 64) {
        heap.reset(new (std::nothrow) struct pollfd[cnt]);
        if (!heap) {
            *err = ENOMEM;
            return -1;
        }
        p = heap.get();
    }
    for (int i = 0; i < cnt; i++) {
        p[i].fd = ents[i].sock;
        p[i].events = (short)(((ents[i].events & XCOMM_POLL_IN) ? POLLIN : 0) |
                              ((ents[i].events & XCOMM_POLL_OUT) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    // A negative ms becomes 0, a non-blocking check, because poll with -1 would wait forever.
    int n = poll(p, (nfds_t)cnt, ms < 0 ? 0 : ms);
    if (n < 0) {
        *err = errno;
        return -1;
    }
    for (int i = 0; i < cnt; i++) {
        int r = 0;
        // A hang-up is reported as readable, so the reader's recv returns 0 and it sees end of
        // stream.
        if (p[i].revents & (POLLIN | POLLHUP))
            r |= XCOMM_POLL_IN;
        if (p[i].revents & POLLOUT)
            r |= XCOMM_POLL_OUT;
        if (p[i].revents & (POLLERR | POLLNVAL))
            r |= XCOMM_POLL_ERR;
        ents[i].revents = r;
    }
    return n;
}

// An err of 0 uses the current errno. len must be at least 1, because buf[len - 1] is written.
const char *xcomm_errstr(int err, char *buf, size_t len)
{
    if (err == 0)
        err = errno;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU form may return static text instead of filling buf, so that text is copied into buf
    // and truncated to fit.
    const char *s = strerror_r(err, buf, len);
    if (s != buf) {
        strncpy(buf, s, len - 1);
        buf[len - 1] = '\0';
    }
#else
    if (strerror_r(err, buf, len) != 0)
        snprintf(buf, len, "error %d", err);
#endif
    return buf;
}

// Both names are compared because they can differ on some platforms.
bool xcomm_err_wouldblock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool xcomm_err_intr(int err) { return err == EINTR; }

int xcomm_wake_create(int fds[2], int *err)
{
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        *err = errno;
        // Both ends are set to -1 so that later signal and drain calls become no-ops.
        fds[0] = fds[1] = -1;
        return -1;
    }
    return 0;
}

void xcomm_wake_signal(int wfd)
{
    if (wfd < 0)
        return;
    char b = 1;
    ssize_t n = write(wfd, &b, 1);
    (void)n; /* a full pipe already wakes the poller */
}

void xcomm_wake_drain(int rfd)
{
    char buf[64];
    // Reads until the non-blocking pipe is empty or closed, so one poll wake-up covers any number
    // of signals.
    while (rfd >= 0 && read(rfd, buf, sizeof buf) > 0) {
    }
}

// A steady clock is used, so deadlines such as the one in xcomm_connect_nb are unaffected by
// wall-clock changes.
int64_t xcomm_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void xcomm_wallclock(int64_t *sec, int64_t *usec)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

// Values of 0 or below return at once.
void xcomm_sleep_ms(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
