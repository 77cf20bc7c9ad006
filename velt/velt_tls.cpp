/*
 * velt_tls.cpp - TLS of block-transfer connections (velt_tls.h), OpenSSL 3:
 * contexts from PEM files, the bounded handshake, record I/O over the
 * transport's socket BIO that never raises SIGPIPE (tls_bio.h).
 */
#include "velt_tls.h"

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tls_bio.h"
#include "velt2.h"
#include "velt_net.h"

// Owns one OpenSSL SSL_CTX; velt_tls_ctx_new creates it and the deleter below frees it when the
// last connection's shared_ptr lets go.
struct velt_tls_ctx_t {
    SSL_CTX *ctx = nullptr;
};
struct velt_tls_t {
    SSL *ssl = nullptr;
};

// The context may still hold a null SSL_CTX when creation failed early; SSL_CTX_free accepts null.
void velt_tls_ctx_deleter::operator()(velt_tls_ctx_t *c) const
{
    if (c != nullptr)
        SSL_CTX_free(c->ctx);
    delete c;
}

void velt_tls_deleter::operator()(velt_tls_t *t) const
{
    if (t == nullptr)
        return;
    /* A close_notify when it can go at once; never waits. */
    if (SSL_is_init_finished(t->ssl))
        SSL_shutdown(t->ssl);
    // A close_notify on a dead socket can leave errors in this thread's OpenSSL queue; clearing
    // them keeps the next ssl_reason from reporting a stale cause.
    ERR_clear_error();
    SSL_free(t->ssl);
    delete t;
}

namespace {

// Only TLS 1.2 suites are limited here; SSL_CTX_set_cipher_list leaves the TLS 1.3 suites alone.
const char *const TLS12_CIPHERS = "AES256-SHA256";

/* OpenSSL's last queued error as text (the queue is cleared). */
std::string ssl_reason()
{
    // With an empty queue the text stays "no detail".
    unsigned long e = ERR_peek_last_error();
    char buf[256] = "no detail";
    if (e != 0)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

/* ---- context ---- */

/* The key must exist and be readable by its owner only. */
bool key_private(const std::string &key, std::string *why)
{
    struct stat st;
    if (stat(key.c_str(), &st) != 0) {
        *why = "key file " + key + ": " + strerror(errno);
        return false;
    }
    // Only the group and other bits count: mode 0640 is refused with "mode 640", while 0600 or
    // 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%03o", (unsigned)(st.st_mode & 0777));
        *why = "key file " + key + " is open to group or others (mode " + mode +
               "); allow its owner only (chmod 600)";
        return false;
    }
    return true;
}

bool load_files(SSL_CTX *ctx, const velt_tls_files_t &f, std::string *why)
{
    // The certificate is loaded before the key because SSL_CTX_check_private_key compares the key
    // with the certificate already in the context.
    if (SSL_CTX_use_certificate_file(ctx, f.cert.c_str(), SSL_FILETYPE_PEM) != 1) {
        *why = "certificate file " + f.cert + " not usable: " + ssl_reason();
        return false;
    }
    if (!key_private(f.key, why))
        return false;
    if (SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *why = "key file " + f.key + " not usable with " + f.cert + ": " + ssl_reason();
        return false;
    }
    if (SSL_CTX_load_verify_locations(ctx, f.ca.c_str(), nullptr) != 1) {
        *why = "CA certificate file " + f.ca + " not usable: " + ssl_reason();
        return false;
    }
    // No revocation list means no revocation checking at all.
    if (f.crl.empty())
        return true;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_load_file(store, f.crl.c_str()) != 1) {
        *why = "revocation list " + f.crl + " not usable: " + ssl_reason();
        return false;
    }
    // CRL_CHECK covers the peer's own certificate, not the whole chain; OpenSSL then fails
    // verification when no list from the issuer is loaded.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    return true;
}

/* Why a handshake failed: the verification result when there is one. */
std::string handshake_reason(SSL *ssl, int kind)
{
    // X509_V_OK also comes back when no certificate was checked yet, so such failures fall through
    // to the error kinds below.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate not accepted: ") + X509_verify_cert_error_string(v);
    }
    if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return "the peer closed the connection during the handshake";
    }
    return ssl_reason();
}

} // namespace

uint32_t velt_tls_ctx_new(const velt_tls_files_t &f, bool server, velt_tls_ctx_ptr *out,
                          std::string *why)
{
    // Emptied first so every failure path leaves *out empty.
    out->reset();
    std::unique_ptr<velt_tls_ctx_t, velt_tls_ctx_deleter> c(new (std::nothrow) velt_tls_ctx_t);
    if (c == nullptr)
        return VELT2_E_NO_MEMORY;
    ERR_clear_error();
    // Any failure while creating or configuring the context is reported as VELT2_E_NO_MEMORY,
    // whereas file problems give VELT2_E_AUTH.
    c->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (c->ctx == nullptr || SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(c->ctx, TLS12_CIPHERS) != 1) {
        *why = "no TLS context: " + ssl_reason();
        return VELT2_E_NO_MEMORY;
    }
    // A null callback keeps OpenSSL's own chain verification as the verdict.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // No session tickets are issued, so no connection resumes an earlier session.
    SSL_CTX_set_num_tickets(c->ctx, 0);
    if (!load_files(c->ctx, f, why))
        return VELT2_E_AUTH;
    *out = velt_tls_ctx_ptr(c.release(), velt_tls_ctx_deleter());
    return VELT2_OK;
}

uint32_t velt_tls_handshake(velt_tls_ctx_t *ctx, int fd, bool server, int timeout_ms,
                            const std::atomic<bool> *stop, velt_tls_ptr *out, std::string *why)
{
    out->reset();
    ERR_clear_error();
    velt_tls_ptr t(new (std::nothrow) velt_tls_t);
    BIO *b = nullptr;
    if (t != nullptr)
        t->ssl = SSL_new(ctx->ctx);
    if (t != nullptr && t->ssl != nullptr)
        b = tls_bio_new_socket(fd);
    // Reached when any of the three allocations failed; t's deleter frees whatever was made.
    if (b == nullptr) {
        *why = "no TLS object: " + ssl_reason();
        return VELT2_E_NO_MEMORY;
    }
    // One BIO serves both directions and is owned by the SSL object from here on.
    SSL_set_bio(t->ssl, b, b);
    // Writes may return after part of the buffer, and a repeated write may pass the same bytes at
    // another address.
    SSL_set_mode(t->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server)
        SSL_set_accept_state(t->ssl);
    else
        SSL_set_connect_state(t->ssl);
    // timeout_ms bounds each wait for the socket, not the handshake as a whole.
    for (;;) {
        ERR_clear_error();
        int ret = SSL_do_handshake(t->ssl);
        if (ret == 1)
            break;
        int kind = SSL_get_error(t->ssl, ret);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            *why = handshake_reason(t->ssl, kind);
            return VELT2_E_AUTH;
        }
        short ev = kind == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        // Any result but 1 (time-out, *stop set, socket error) ends the handshake as
        // VELT2_E_ABORTED.
        if (velt_net_wait(fd, ev, timeout_ms, stop) != 1) {
            *why = "no progress in the TLS handshake within the time-out";
            return VELT2_E_ABORTED;
        }
    }
    *out = std::move(t);
    return VELT2_OK;
}

namespace {

// Maps an OpenSSL _ex result to the header's convention; *want_write is set only when the call did
// not succeed.
long io_result(SSL *ssl, int ret, size_t done, bool *want_write)
{
    if (ret == 1)
        return (long)done;
    int kind = SSL_get_error(ssl, ret);
    *want_write = kind == SSL_ERROR_WANT_WRITE;
    // Every other kind, including a close_notify from the peer (SSL_ERROR_ZERO_RETURN), becomes
    // -1.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)
        return 0;
    ERR_clear_error();
    return -1;
}

} // namespace

long velt_tls_read(velt_tls_t *t, uint8_t *p, size_t n, bool *want_write)
{
    size_t got = 0;
    ERR_clear_error();
    int ret = SSL_read_ex(t->ssl, p, n, &got);
    return io_result(t->ssl, ret, got, want_write);
}

long velt_tls_write(velt_tls_t *t, const uint8_t *p, size_t n, bool *want_write)
{
    size_t put = 0;
    ERR_clear_error();
    int ret = SSL_write_ex(t->ssl, p, n, &put);
    return io_result(t->ssl, ret, put, want_write);
}

void velt_tls_describe(velt_tls_t *t, std::string *version, std::string *cipher)
{
    *version = SSL_get_version(t->ssl);
    // The name may be null when no cipher was negotiated.
    const char *c = SSL_get_cipher_name(t->ssl);
    *cipher = c != nullptr ? c : "unknown";
}
