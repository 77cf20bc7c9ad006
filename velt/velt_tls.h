/*
 * velt_tls.h - TLS on block-transfer connections, for the certificate
 * credential mode: a context built from PEM files (the CA certificates the
 * peer must chain to, our certificate, its key, and optionally revocations),
 * the bounded handshake on a connected non-blocking socket, and record I/O.
 *
 * Both sides verify each other: TLS 1.2 at least (cipher AES256-SHA256;
 * TLS 1.3 keeps OpenSSL's suites), a peer certificate is required, a
 * revocation list, when given, is checked for the peer's certificate. The
 * common name is not compared with the host name (as on the management
 * connection). Writes never raise SIGPIPE (a socket BIO that sends with
 * MSG_NOSIGNAL).
 *
 * The library's and the simulator's only file that includes OpenSSL's TLS
 * headers. A context is shared (shared_ptr) by every connection made with
 * it; a TLS object belongs to one connection and one thread at a time.
 */
#ifndef QV_VELT_TLS_H
#define QV_VELT_TLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct velt_tls_ctx_t; /* a TLS context (OpenSSL SSL_CTX) */
struct velt_tls_t;     /* TLS on one connection (OpenSSL SSL) */

struct velt_tls_ctx_deleter {
    void operator()(velt_tls_ctx_t *c) const;
};
struct velt_tls_deleter {
    void operator()(velt_tls_t *t) const;
};
using velt_tls_ctx_ptr = std::shared_ptr<velt_tls_ctx_t>;
using velt_tls_ptr = std::unique_ptr<velt_tls_t, velt_tls_deleter>;

/* PEM files of one side; `crl` empty when there is no revocation list. */
struct velt_tls_files_t {
    std::string ca, cert, key, crl;
};

/*
 * Builds a context for the client or the server side from f. The key must
 * be readable by its owner only. 0, or VELT2_E_AUTH (a file missing,
 * unreadable, not PEM, the key open to others or not matching the
 * certificate) or VELT2_E_NO_MEMORY; *why names the file and the reason.
 */
uint32_t velt_tls_ctx_new(const velt_tls_files_t &f, bool server, velt_tls_ctx_ptr *out,
                          std::string *why);

/*
 * Runs the handshake on fd (connected, non-blocking), each wait bounded by
 * timeout_ms without progress, stopped early when *stop is set. 0 with *out
 * owning the TLS object (fd stays the caller's: close it after *out), or
 * VELT2_E_AUTH (the peer's certificate or the protocol refused; *why says
 * why) or VELT2_E_ABORTED (peer gone, no progress, stopped).
 */
uint32_t velt_tls_handshake(velt_tls_ctx_t *ctx, int fd, bool server, int timeout_ms,
                            const std::atomic<bool> *stop, velt_tls_ptr *out, std::string *why);

/* Record I/O: bytes moved (> 0); 0 when the call must wait (*want_write
 * says for writability, else readability) and be repeated with the same
 * bytes; -1 when the connection failed or the peer closed it. */
long velt_tls_read(velt_tls_t *t, uint8_t *p, size_t n, bool *want_write);
long velt_tls_write(velt_tls_t *t, const uint8_t *p, size_t n, bool *want_write);

/* "TLS 1.3" and the cipher name of an established connection. */
void velt_tls_describe(velt_tls_t *t, std::string *version, std::string *cipher);

#endif
