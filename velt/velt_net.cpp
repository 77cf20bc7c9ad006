/*
 * velt_net.cpp - bounded socket I/O of the block-transfer protocol
 * (velt_net.h): non-blocking sockets, poll, MSG_NOSIGNAL; TLS records
 * through velt_tls.h when the connection has a TLS object.
 */
#include "velt_net.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velt2.h"

namespace {

/* Longest single poll, so that a stop flag is noticed. */
const int SLICE_MS = 100;

} // namespace

// Each poll lasts at most SLICE_MS, so a set stop flag is seen within about 100 ms. Only polls
// that time out add to `waited`; an interrupted poll is repeated without adding its time. For
// example, with timeout_ms 250 the slices are 100, 100 and 50, and the call returns 0 once
// `waited` reaches 250.
int velt_net_wait(int fd, short events, int timeout_ms, const std::atomic<bool> *stop, bool endless)
{
    int waited = 0;
    for (;;) {
        if (stop != nullptr && stop->load())
            return 0;
        struct pollfd p = {fd, events, 0};
        int slice = SLICE_MS;
        if (!endless && timeout_ms - waited < slice)
            slice = timeout_ms - waited;
        if (slice < 0)
            slice = 0;
        int r = poll(&p, 1, slice);
        if (r > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (r == 0) {
            waited += slice;
            if (!endless && waited >= timeout_ms)
                return 0;
        }
    }
}

namespace {

/* A TLS call's result as a socket call's: bytes, or -1 with errno EAGAIN
 * (wait and repeat) or EPIPE (the connection failed). */
ssize_t as_socket_result(long r)
{
    // A TLS result of 0 means the TLS layer must wait, in the direction given by *want_write. That
    // is why the plain recv() meaning of 0, end of stream, is never seen on the TLS path.
    if (r == 0)
        errno = EAGAIN;
    else if (r < 0)
        errno = EPIPE;
    return r > 0 ? r : -1;
}

/* Reads up to n bytes over TLS or plain TCP: as recv(), with EAGAIN and
 * *want_write when it must wait. */
ssize_t read_some(int fd, velt_tls_t *tls, uint8_t *p, size_t n, bool *want_write)
{
    *want_write = false;
    if (tls == nullptr)
        return recv(fd, p, n, 0);
    return as_socket_result(velt_tls_read(tls, p, n, want_write));
}

/* Reads exactly n bytes; the wait for the first byte is bounded by
 * first_ms, every later one by timeout_ms. */
uint32_t recv_all(int fd, uint8_t *p, size_t n, int timeout_ms, const std::atomic<bool> *stop,
                  int first_ms, velt_tls_t *tls)
{
    size_t got = 0;
    // The first wait uses first_ms and every later one uses timeout_ms. For example, with idle_ms
    // 30000 and timeout_ms 5000, the header's first byte may take 30 s, but each later stall may
    // take only 5 s.
    int bound = first_ms;
    while (got < n) {
        bool want_write = false;
        ssize_t r = read_some(fd, tls, p + got, n - got, &want_write);
        if (r > 0) {
            got += (size_t)r;
            bound = timeout_ms;
            continue;
        }
        // Only plain recv() returns 0, and it means the peer closed before n bytes arrived.
        if (r == 0)
            return VELT2_E_ABORTED;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return VELT2_E_ABORTED;
        // A TLS read can need the socket writable, so it waits for POLLOUT and not POLLIN.
        if (velt_net_wait(fd, want_write ? POLLOUT : POLLIN, bound, stop, false) != 1)
            return VELT2_E_ABORTED;
    }
    return VELT2_OK;
}

/* Writes up to n bytes, as send() with MSG_NOSIGNAL (see read_some). */
ssize_t write_some(int fd, velt_tls_t *tls, const uint8_t *p, size_t n, bool *want_write)
{
    *want_write = true;
    // *want_write starts true, so plain TCP waits for POLLOUT. When the TLS call clears it, the
    // wait is for POLLIN instead.
    if (tls == nullptr)
        return send(fd, p, n, MSG_NOSIGNAL);
    return as_socket_result(velt_tls_write(tls, p, n, want_write));
}

void tune(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking mode makes connect return EINPROGRESS and makes recv/send return EAGAIN, and
    // the callers wait on both. TCP_NODELAY sends small frames at once.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

uint32_t velt_net_connect(const std::string &host, uint16_t port, int timeout_ms, int *fd)
{
    *fd = -1;
    struct addrinfo hints;
    // The hints are zeroed, which leaves ai_family as AF_UNSPEC, so IPv4 and IPv6 addresses are
    // both tried.
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::string svc = std::to_string(port);
    if (host.empty() || getaddrinfo(host.c_str(), svc.c_str(), &hints, &res) != 0)
        return VELT2_E_CONNECT;
    uint32_t rc = VELT2_E_CONNECT;
    // The loop stops at the first address that connects. Each address may take up to timeout_ms.
    for (struct addrinfo *a = res; a != nullptr && rc != VELT2_OK; a = a->ai_next) {
        int s = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        tune(s);
        int r = connect(s, a->ai_addr, a->ai_addrlen);
        // For a non-blocking connect, the socket becomes writable when the attempt ends. SO_ERROR
        // then tells success from refusal. On a timeout, r stays nonzero and the socket is closed.
        if (r != 0 && errno == EINPROGRESS && velt_net_wait(s, POLLOUT, timeout_ms, nullptr, false) == 1) {
            int err = 0;
            socklen_t el = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
            r = err == 0 ? 0 : -1;
        }
        if (r == 0) {
            *fd = s;
            rc = VELT2_OK;
        } else {
            close(s);
        }
    }
    // This is reached only when getaddrinfo succeeded, so res is valid here.
    freeaddrinfo(res);
    return rc;
}

uint32_t velt_net_send(int fd, const uint8_t *p, size_t n, int timeout_ms,
                       const std::atomic<bool> *stop, velt_tls_t *tls)
{
    size_t sent = 0;
    while (sent < n) {
        bool want_write = true;
        ssize_t r = write_some(fd, tls, p + sent, n - sent, &want_write);
        if (r > 0) {
            sent += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return VELT2_E_ABORTED;
        if (velt_net_wait(fd, want_write ? POLLOUT : POLLIN, timeout_ms, stop, false) != 1)
            return VELT2_E_ABORTED;
    }
    return VELT2_OK;
}

uint32_t velt_net_recv_frame(int fd, int timeout_ms, velt_hdr_t *h, std::vector<uint8_t> *payload,
                             const std::atomic<bool> *stop, int idle_ms, velt_tls_t *tls)
{
    uint8_t hb[VELT_HDR_SIZE];
    // The header's first byte is bounded by idle_ms when positive, and the rest of the frame by
    // timeout_ms.
    uint32_t rc = recv_all(fd, hb, sizeof hb, timeout_ms, stop, idle_ms > 0 ? idle_ms : timeout_ms,
                           tls);
    if (rc != VELT2_OK)
        return rc;
    if (velt_hdr_unpack(hb, sizeof hb, h) != VELT_W_OK)
        return VELT2_E_PROTOCOL;
    // The payload is resized before the read so that data() covers h->length bytes. A zero length
    // skips the second read.
    payload->resize(h->length);
    return h->length == 0 ? VELT2_OK
                          : recv_all(fd, payload->data(), h->length, timeout_ms, stop, timeout_ms,
                                     tls);
}

int velt_net_peek(int fd, int timeout_ms, const std::atomic<bool> *stop)
{
    for (;;) {
        uint8_t b = 0;
        // MSG_PEEK leaves the byte queued, so the later TLS handshake or frame read still receives
        // it. The read is always plain, even for TLS peers.
        ssize_t r = recv(fd, &b, 1, MSG_PEEK);
        if (r == 1)
            return b;
        if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        // After EINTR the recv is repeated at once, without waiting.
        if (errno != EINTR && velt_net_wait(fd, POLLIN, timeout_ms, stop) != 1)
            return -1;
    }
}
