/*
 * xcomm_tls.h - TLS on XCOMM connections: the certificate files of an
 * endpoint, its TLS context, the client and server handshakes and the
 * connection operations that replace the plain socket after the handshake.
 *
 * Files, all PEM, in the TLS directory: "cacert.pem" (CAs the peer must
 * chain to), "cert.pem" (our certificate), "key.pem" (its key, which must be
 * readable by its owner only) and, optionally, "crl.pem" (revocations
 * checked against the peer's certificate).
 *
 * Use: xcomm_ssl_initialize_config(dir, endp) before the endpoint connects or
 * listens (it also plugs this layer into the transport); add
 * XCOMM_TLS_REQUIRED to endp->tls_opts to refuse plain connections. The TLS
 * context is built at the first handshake (or by xcomm_ssl_initialize_ctx, to
 * find bad files early) and freed when the endpoint is shut down.
 *
 * This is the only protocol file that includes OpenSSL's headers.
 */
#ifndef QV_XCOMM_TLS_H
#define QV_XCOMM_TLS_H

#include <cstddef>
#include <cstdint>

#include "xcomm.h"

/* Names of the files in a TLS directory. */
#define XCOMM_TLS_CA_FILE "cacert.pem"
#define XCOMM_TLS_CERT_FILE "cert.pem"
#define XCOMM_TLS_KEY_FILE "key.pem"
#define XCOMM_TLS_CRL_FILE "crl.pem"
#define XCOMM_TLS_PATH_MAX 1023

/*
 * Records the three file names "dir/cacert.pem", "dir/cert.pem",
 * "dir/key.pem" in endp, makes XCOMM_TLS_ENABLED its only TLS option and
 * marks it TLS-configured. Registers the TLS layer with the transport.
 * Returns 0, XCOMM_ERR_ENDP (null argument, or a directory so long that a
 * name would pass XCOMM_TLS_PATH_MAX) or XCOMM_ERR_NOMEM. The names belong
 * to the endpoint (freed at its shutdown).
 */
int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp);

/*
 * Builds the endpoint's TLS context from its files, once: minimum TLS 1.2,
 * cipher list "AES256-SHA256" for TLS 1.2 (TLS 1.3 keeps the library's
 * suites), peer certificate required and verified. 0 (also when already
 * built) or XCOMM_ERR_AUTH, with the reason logged (file name or OpenSSL's
 * text). Takes the endpoint lock.
 */
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);

/*
 * Client handshake on fd's connected, negotiated socket, finished by
 * deadline_ms (monotonic ms), then the check of the server's certificate.
 * On success installs the TLS operations in fd (the TLS object belongs to
 * fd and is freed when fd closes). 0, XCOMM_ERR_AUTH (context, handshake
 * or certificate failure), XCOMM_ERR_TIMEOUT (deadline passed) or
 * XCOMM_ERR_NOMEM. On failure fd keeps its plain operations; the caller
 * closes the socket.
 */
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd, int64_t deadline_ms);

/*
 * One step of the server handshake on an accepted connection (endpoint lock
 * held). 0 when complete (TLS operations installed), XCOMM_ERR_NOMSG when it
 * needs more data from the client (call again on readability), else
 * XCOMM_ERR_AUTH. The TLS object of an unfinished handshake is freed when the
 * connection closes.
 */
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);

/*
 * Frees the endpoint's TLS context (null is ignored). Called by the
 * transport at endpoint shutdown; no connection of the endpoint may still
 * run TLS.
 */
void xcomm_ssl_release(xcomm_endp_t *endp);

/* "TLS 1.0" .. "TLS 1.3" for protocol versions 0x0301..0x0304, else
 * "OpenSSL protocol version N". Writes into buf and returns it. */
const char *tls_version_name(int version, char *buf, size_t len);

/*
 * Describes fd's TLS session: version name and cipher name. Returns true
 * when fd runs TLS (buffers filled), false for a plain connection (buffers
 * hold "plain" and "none"). Endpoint lock held or fd not shared.
 */
bool xcomm_ssl_describe(const xcomm_fd_t *fd, char *version, size_t vlen, char *cipher,
                        size_t clen);

/* The TLS connection operations (read, write, readable, close). */
extern const xcomm_conn_ops_t xcomm_tls_ops;

#endif
