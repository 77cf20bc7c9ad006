/*
 * velt_net.h - the socket layer of the block-transfer protocol, shared by
 * the library and the simulator's service: a bounded connect, whole-frame
 * send and receive over a non-blocking TCP socket with poll. Every wait is
 * bounded by `timeout_ms` without progress; no call raises SIGPIPE. A
 * connection in the certificate mode passes its TLS object (velt_tls.h)
 * and its frames travel as TLS records; null means plain TCP.
 */
#ifndef QV_VELT_NET_H
#define QV_VELT_NET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velt_tls.h"
#include "velt_wire.h"

/* Connects to host:port (IPv4/IPv6 name or address). Returns 0 and *fd, or
 * VELT2_E_CONNECT (name unknown, refused, timed out). */
uint32_t velt_net_connect(const std::string &host, uint16_t port, int timeout_ms, int *fd);

/* Sends all n bytes. 0, or VELT2_E_ABORTED (peer gone, no progress within
 * timeout_ms, or *stop set). */
uint32_t velt_net_send(int fd, const uint8_t *p, size_t n, int timeout_ms,
                       const std::atomic<bool> *stop = nullptr, velt_tls_t *tls = nullptr);

/* Receives one frame: its header into *h and its payload into *payload.
 * 0, VELT2_E_ABORTED (end of stream, error, no progress within timeout_ms,
 * *stop set) or VELT2_E_PROTOCOL (bad header). `idle_ms` > 0 bounds the
 * wait for the frame's first byte instead (a server waiting for the next
 * request); every wait after it is bounded by timeout_ms. */
uint32_t velt_net_recv_frame(int fd, int timeout_ms, velt_hdr_t *h, std::vector<uint8_t> *payload,
                             const std::atomic<bool> *stop = nullptr, int idle_ms = 0,
                             velt_tls_t *tls = nullptr);

/* Waits for `events` (POLLIN, POLLOUT) on fd: 1 ready, 0 no progress within
 * timeout_ms or *stop set (stop may be null), -1 error. `endless` waits
 * without a bound (still returning when *stop is set). */
int velt_net_wait(int fd, short events, int timeout_ms, const std::atomic<bool> *stop,
                  bool endless = false);

/* The first byte the peer sent, left unread (a server telling a TLS client
 * hello, 0x16, from a plain frame): 0..255, or -1 (end of stream, error,
 * nothing within timeout_ms, *stop set). */
int velt_net_peek(int fd, int timeout_ms, const std::atomic<bool> *stop);

#endif
