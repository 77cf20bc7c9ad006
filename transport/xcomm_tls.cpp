/*
 * xcomm_tls.cpp - the TLS layer of the XCOMM transport (OpenSSL 3): the
 * endpoint's certificate files and TLS context, the client handshake with the
 * check of the server's certificate, the server handshake in non-blocking
 * steps, and the connection operations used after a handshake.
 *
 * Sockets stay non-blocking throughout. The socket is reached through the
 * platform's BIO (tls_bio.h: MSG_NOSIGNAL writes), so a peer
 * that goes away never raises SIGPIPE in the host process. OpenSSL reads
 * ahead, several records per receive; decrypted bytes and whole records held
 * inside it count as readable, so a poll pass never sleeps on them.
 */
#include "xcomm_tls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform_xcomm.h"
#include "tls_bio.h"
#include "xcomm_int.h"

#define XLOG(level, ...) dm_util_log((level), __FILE__, __LINE__, __VA_ARGS__)
#define XDEBUG(...) dm_util_debug(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) dm_util_trace(1, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const char *const CTX_FN = "xcomm_ssl_initialize_ctx";
const char *const TLS12_CIPHERS = "AES256-SHA256";
/* Small vectors (headers, management payloads) are gathered into one record. */
const size_t GATHER_MAX = 16384;
/* Raw bytes read from the socket per call: several full records, so that a
 * stream of records costs one receive per batch instead of two per record
 * (header, then body). */
const size_t READ_BUF_LEN = 4 * (16384 + 512);

struct ssl_ctx_free_t {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_free_t {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct x509_free_t {
    void operator()(X509 *x) const { X509_free(x); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free_t>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free_t>;
using x509_ptr = std::unique_ptr<X509, x509_free_t>;

SSL *conn_ssl(const xcomm_fd_t *fd) { return (SSL *)fd->ops_ctx; }

/*
 * Whether the last read of a connection stopped for want of socket bytes.
 * With read-ahead OpenSSL may hold raw bytes beyond the current record: a
 * whole record among them is readable without the socket, a partial one is
 * not, and only a read that stops on the socket tells the two apart.
 */
void *const STARVED = (void *)1;
void set_starved(SSL *ssl, bool starved) { SSL_set_app_data(ssl, starved ? STARVED : nullptr); }
bool starved(const SSL *ssl) { return SSL_get_app_data(ssl) == STARVED; }

/* Logs and clears every queued OpenSSL error of this thread as
 * "<fmt prefix> err=%lu:%s". */
void drain_errors(const char *what, int ret)
{
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        XLOG(DM_LOG_ERR, "%s, ret=%d, err=%lu:%s\n", what, ret, e, buf);
    }
}

/* Logs the queued errors of a failed file load, naming the file. */
void drain_file_errors(const char *file)
{
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        XLOG(DM_LOG_ERR, "%s: (%s) err=%lu:%s\n", CTX_FN, file, e, buf);
    }
}

/* New TLS object of endp's context on fd's socket. Null (logged) on failure. */
SSL *new_conn(SSL_CTX *ctx, int sock)
{
    ssl_ptr ssl(SSL_new(ctx));
    BIO *b = ssl ? tls_bio_new_socket(sock) : nullptr;
    if (b == nullptr) {
        unsigned long e = ERR_peek_last_error();
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        XLOG(DM_LOG_ERR, "SSL_new failed, err=%lu:%s\n", e, buf);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(ssl.get(), b, b);
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* Read ahead: what OpenSSL holds beyond the current record counts as
     * readable too (tls_readable). */
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), READ_BUF_LEN);
    return ssl.release();
}

/* ---- context ---- */

void log_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XDEBUG("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
    });
}

/*
 * The private key must exist, be readable by us and by nobody but its owner.
 * 0 (including "missing": OpenSSL's load reports that) or XCOMM_ERR_AUTH.
 */
int check_key_file(const char *key)
{
    struct stat st;
    if (stat(key, &st) != 0)
        return 0;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        XLOG(DM_LOG_ERR,
             "%s: SSL key file %s is open to group or others (mode %03o); allow its owner "
             "only (chmod 600)\n",
             CTX_FN, key, (unsigned)(st.st_mode & 0777));
        return XCOMM_ERR_AUTH;
    }
    if (access(key, R_OK) != 0) {
        char eb[128];
        int err = errno;
        XLOG(DM_LOG_ERR, "%s: Can't read SSL keyfile %s: %s\n", CTX_FN, key,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_AUTH;
    }
    return 0;
}

/* "crl.pem" beside the CA file, when it exists: revocations of peer certificates. */
int load_crl(SSL_CTX *ctx, const char *ca_file)
{
    std::string crl = ca_file;
    size_t slash = crl.rfind('/');
    crl = (slash == std::string::npos ? std::string() : crl.substr(0, slash + 1)) +
          XCOMM_TLS_CRL_FILE;
    if (access(crl.c_str(), F_OK) != 0)
        return 0;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_load_file(store, crl.c_str()) != 1) {
        drain_file_errors(crl.c_str());
        XLOG(DM_LOG_ERR, "%s: Can't read SSL CRL file %s\n", CTX_FN, crl.c_str());
        return XCOMM_ERR_AUTH;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    XDEBUG("%s: revocations from %s\n", CTX_FN, crl.c_str());
    return 0;
}

/* Loads our certificate, key and the CAs into ctx. 0 or XCOMM_ERR_AUTH. */
int load_files(SSL_CTX *ctx, const xcomm_endp_t *endp)
{
    const char *cert = endp->tls_cert_file, *key = endp->tls_key_file, *ca = endp->tls_ca_file;
    if (cert == nullptr) {
        XLOG(DM_LOG_ERR, "%s: SSL certificate file not specified\n", CTX_FN);
        return XCOMM_ERR_AUTH;
    }
    if (SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1) {
        drain_file_errors(cert);
        XLOG(DM_LOG_ERR, "%s: Can't read SSL certificate file %s\n", CTX_FN, cert);
        return XCOMM_ERR_AUTH;
    }
    if (key == nullptr) {
        XLOG(DM_LOG_ERR, "%s: SSL key file not specified\n", CTX_FN);
        return XCOMM_ERR_AUTH;
    }
    if (check_key_file(key) != 0)
        return XCOMM_ERR_AUTH;
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        /* OpenSSL 3 compares key and certificate already while loading. */
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        drain_file_errors(key);
        if (mismatch)
            XLOG(DM_LOG_ERR, "%s: SSL Key and Certificate don't match\n", CTX_FN);
        else
            XLOG(DM_LOG_ERR, "%s: Can't read SSL keyfile %s\n", CTX_FN, key);
        return XCOMM_ERR_AUTH;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        drain_file_errors(key);
        XLOG(DM_LOG_ERR, "%s: SSL Key and Certificate don't match\n", CTX_FN);
        return XCOMM_ERR_AUTH;
    }
    if (ca == nullptr) {
        XLOG(DM_LOG_ERR, "%s: SSL CA certificate not specified\n", CTX_FN);
        return XCOMM_ERR_AUTH;
    }
    if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
        drain_file_errors(ca);
        XLOG(DM_LOG_ERR, "%s: Can't read SSL CA certificate %s\n", CTX_FN, ca);
        return XCOMM_ERR_AUTH;
    }
    return load_crl(ctx, ca);
}

/* Builds a context; null (logged) on failure. */
SSL_CTX *build_ctx(const xcomm_endp_t *endp)
{
    log_library_once();
    ctx_ptr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        XLOG(DM_LOG_ERR, "SSL_CTX_new TLS_method failed\n");
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        XLOG(DM_LOG_ERR, "SSL_CTX_set_min_proto_version failed\n");
        return nullptr;
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), TLS12_CIPHERS) != 1) {
        XLOG(DM_LOG_ERR, "SSL_CTX_set_cipher_list failed\n");
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    /* No session resumption is used: spare the tickets. */
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    if (load_files(ctx.get(), endp) != 0)
        return nullptr;
    XDEBUG("SSL TLS ctx initialized OK\n");
    return ctx.release();
}

/* Text of a failed handshake or I/O call; fills buf. */
const char *describe_failure(int kind, const char *op, int ret, char *buf, size_t len)
{
    int err = errno;
    char eb[128];
    switch (kind) {
    case SSL_ERROR_SSL:
        drain_errors(op, ret);
        snprintf(buf, len, "SSL_ERROR_SSL: %d:%s", err,
                 err ? xcomm_errstr(err, eb, sizeof eb) : "remote connection closed by peer");
        break;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (err != 0)
            snprintf(buf, len, "SSL_ERROR_SYSCALL: %s", xcomm_errstr(err, eb, sizeof eb));
        else
            snprintf(buf, len, "SSL_ERROR_SYSCALL remote connection closed");
        break;
    case SSL_ERROR_ZERO_RETURN:
        snprintf(buf, len, "SSL_ERROR_ZERO_RETURN: %d:%s", err, "remote connection closed");
        break;
    default:
        ERR_error_string_n((unsigned long)kind, buf, len);
        ERR_clear_error();
    }
    return buf;
}

/* ---- the peer's certificate ---- */

void log_name(const char *what, X509_NAME *name)
{
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    XDEBUG("%s: %s=%s\n", "verify_cert", what, buf);
}

void log_time(const ASN1_TIME *t, char *out, size_t len)
{
    out[0] = '\0';
    BIO *m = BIO_new(BIO_s_mem());
    if (m == nullptr)
        return;
    if (ASN1_TIME_print(m, t) == 1) {
        int n = BIO_read(m, out, (int)len - 1);
        out[n > 0 ? n : 0] = '\0';
    }
    BIO_free(m);
}

/* Checks the server's certificate after the client handshake. 0 or XCOMM_ERR_AUTH. */
int verify_cert(SSL *ssl)
{
    x509_ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        XLOG(DM_LOG_ERR, "%s: unable to get peer certificate\n", __func__);
        return XCOMM_ERR_AUTH;
    }
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
        XLOG(DM_LOG_ERR, "%s: Certificate doesn't verify: %ld:%s\n", __func__, v,
             X509_verify_cert_error_string(v));
        return XCOMM_ERR_AUTH;
    }
    if (dm_util_debug_flag()) {
        log_name("subject", X509_get_subject_name(cert.get()));
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn,
                                  sizeof cn);
        XDEBUG("%s: Certificate Common Name (%s)\n", __func__, cn);
        log_name("issuer", X509_get_issuer_name(cert.get()));
        char start[65], end[65];
        log_time(X509_get0_notBefore(cert.get()), start, sizeof start);
        log_time(X509_get0_notAfter(cert.get()), end, sizeof end);
        XDEBUG("%s: startdate=\"%s\", enddate=\"%s\"\n", __func__, start, end);
    }
    /* The common name is not compared with the host name. */
    return 0;
}

/* Logs why verification of the peer failed, when it did. */
void log_verify_result(SSL *ssl, const char *fn)
{
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK)
        XLOG(DM_LOG_ERR, "%s: Certificate doesn't verify: %ld:%s\n", fn, v,
             X509_verify_cert_error_string(v));
}

/* Waits (bounded by deadline) for the socket to become readable or writable. */
int wait_sock(int sock, bool want_write, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - xcomm_now_ms();
        if (left <= 0)
            return XCOMM_ERR_TIMEOUT;
        xcomm_pollent_t pe = {sock, want_write ? XCOMM_POLL_OUT : XCOMM_POLL_IN, 0};
        int err = 0;
        int r = xcomm_poll(&pe, 1, (int)(left > INT_MAX ? INT_MAX : left), &err);
        if (r > 0)
            return 0;
        if (r == 0)
            return XCOMM_ERR_TIMEOUT;
        if (!xcomm_err_intr(err))
            return XCOMM_ERR_NOCONN;
    }
}

/* ---- connection operations ---- */

/* Result of a failed SSL_read/SSL_write: true when the call may simply be
 * repeated later (*err = EAGAIN); false for a fatal failure (*err set). */
bool io_would_block(SSL *ssl, int ret, const char *op, xcomm_fd_t *fd, int *err)
{
    int kind = SSL_get_error(ssl, ret);
    if (kind == SSL_ERROR_NONE || kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        *err = EAGAIN;
        return true;
    }
    int sys = errno;
    char why[256];
    describe_failure(kind, op, ret, why, sizeof why);
    XLOG(kind == SSL_ERROR_ZERO_RETURN ? DM_LOG_DEBUG : DM_LOG_ERR,
         "%s: %s failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__, op, (void *)fd, fd->sock,
         ret, kind, why);
    *err = sys != 0 && kind == SSL_ERROR_SYSCALL ? sys : (kind == SSL_ERROR_ZERO_RETURN ? 0 : EPROTO);
    return false;
}

/*
 * Fills the vectors in order, each completely before the next, for as long as
 * OpenSSL has bytes. Bytes read; 0 when the peer closed TLS cleanly before
 * any byte; -1 with *err (EAGAIN: nothing yet).
 */
long tls_read(xcomm_fd_t *fd, xcomm_iov_t *iov, int cnt, int *err)
{
    SSL *ssl = conn_ssl(fd);
    *err = 0;
    long total = 0;
    /* Every failure below leaves the error queue empty again. */
    ERR_clear_error();
    set_starved(ssl, false);
    for (int i = 0; i < cnt; i++) {
        size_t off = 0;
        while (off < iov[i].len) {
            size_t got = 0;
            errno = 0;
            int ret = SSL_read_ex(ssl, (uint8_t *)iov[i].base + off, iov[i].len - off, &got);
            if (ret == 1) {
                off += got;
                continue;
            }
            total += (long)off;
            if (io_would_block(ssl, ret, "SSL_read", fd, err)) {
                set_starved(ssl, SSL_get_error(ssl, ret) == SSL_ERROR_WANT_READ);
                if (total > 0)
                    *err = 0;
                return total > 0 ? total : -1;
            }
            if (total > 0) {
                *err = 0;
                return total; /* the failure shows again at the next read */
            }
            return *err == 0 ? 0 : -1;
        }
        total += (long)off;
    }
    return total;
}

/* Writes one buffer; bytes written or -1 with *err (EAGAIN: repeat the same bytes later). */
long write_buf(xcomm_fd_t *fd, const void *p, size_t len, int *err)
{
    SSL *ssl = conn_ssl(fd);
    size_t put = 0;
    errno = 0;
    int ret = SSL_write_ex(ssl, p, len, &put);
    if (ret == 1)
        return (long)put;
    if (!io_would_block(ssl, ret, "SSL_write", fd, err) && *err == 0)
        *err = EPIPE;
    return -1;
}

/*
 * Writes the vectors in order; runs of small vectors are gathered into one
 * record. Bytes written (a retry after EAGAIN must offer the same bytes
 * again, which the transport does) or -1 with *err.
 */
long tls_write(xcomm_fd_t *fd, const xcomm_iov_t *iov, int cnt, int *err)
{
    *err = 0;
    /* Every failure below leaves the error queue empty again. */
    ERR_clear_error();
    long total = 0;
    uint8_t gather[GATHER_MAX];
    int i = 0;
    while (i < cnt) {
        const void *p = iov[i].base;
        size_t len = iov[i].len;
        if (len < GATHER_MAX && i + 1 < cnt && len + iov[i + 1].len <= GATHER_MAX) {
            len = 0;
            while (i < cnt && len + iov[i].len <= GATHER_MAX) {
                memcpy(gather + len, iov[i].base, iov[i].len);
                len += iov[i].len;
                i++;
            }
            p = gather;
        } else {
            i++;
        }
        /* OpenSSL returns after each record (partial writes are on): go on
         * with the rest until the socket is full. */
        while (len > 0) {
            long n = write_buf(fd, p, len, err);
            if (n < 0) {
                if (total > 0)
                    *err = 0;
                return total > 0 ? total : -1;
            }
            total += n;
            p = (const uint8_t *)p + n;
            len -= (size_t)n;
        }
    }
    return total;
}

/* Decrypted bytes, or raw bytes read ahead that the last read did not find
 * short of a record. */
bool tls_readable(xcomm_fd_t *fd)
{
    SSL *ssl = conn_ssl(fd);
    if (ssl == nullptr)
        return false;
    return SSL_pending(ssl) > 0 || (!starved(ssl) && SSL_has_pending(ssl) == 1);
}

/* Ends TLS (a close_notify unless quiet), frees the TLS object, closes the socket. */
void tls_close(xcomm_fd_t *fd, bool quiet)
{
    SSL *ssl = conn_ssl(fd);
    if (ssl != nullptr) {
        if (!quiet && SSL_is_init_finished(ssl)) {
            ERR_clear_error();
            int ret = SSL_shutdown(ssl);
            if (ret < 0) {
                int kind = SSL_get_error(ssl, ret);
                if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE &&
                    kind != SSL_ERROR_SYSCALL)
                    drain_errors("SSL_shutdown failed", ret);
            }
            ERR_clear_error();
        }
        SSL_free(ssl);
        fd->ops_ctx = nullptr;
    }
    xcomm_sock_close(fd->sock);
}

/* Handshake operations: the plain socket, but closing frees the TLS object. */
long hs_read(xcomm_fd_t *fd, xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_plain_ops.read(fd, iov, cnt, err);
}
long hs_write(xcomm_fd_t *fd, const xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_plain_ops.write(fd, iov, cnt, err);
}
bool hs_readable(xcomm_fd_t *) { return false; }
void hs_close(xcomm_fd_t *fd, bool) { tls_close(fd, true); }
const xcomm_conn_ops_t HANDSHAKE_OPS = {hs_read, hs_write, hs_readable, hs_close};

/* The context of endp, built on first use. Null on failure (logged). */
SSL_CTX *endp_ctx(xcomm_endp_t *endp)
{
    return xcomm_ssl_initialize_ctx(endp) == 0 ? (SSL_CTX *)endp->tls_ctx : nullptr;
}

const xcomm_tls_iface_t TLS_IFACE = {xcomm_ssl_connect, xcomm_ssl_accept, xcomm_ssl_release};

char *dup_path(const char *dir, const char *file)
{
    size_t n = strlen(dir) + 1 + strlen(file) + 1;
    char *p = (char *)malloc(n);
    if (p != nullptr)
        snprintf(p, n, "%s/%s", dir, file);
    return p;
}

} // namespace

const xcomm_conn_ops_t xcomm_tls_ops = {tls_read, tls_write, tls_readable, tls_close};

int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp)
{
    if (dir == nullptr || endp == nullptr)
        return XCOMM_ERR_ENDP;
    if (strlen(dir) + 1 + strlen(XCOMM_TLS_CERT_FILE) > XCOMM_TLS_PATH_MAX) {
        XLOG(DM_LOG_ERR, "%s: TLS directory name too long: %s\n", __func__, dir);
        return XCOMM_ERR_ENDP;
    }
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    char *ca = dup_path(dir, XCOMM_TLS_CA_FILE);
    char *cert = dup_path(dir, XCOMM_TLS_CERT_FILE);
    char *key = dup_path(dir, XCOMM_TLS_KEY_FILE);
    if (ca == nullptr || cert == nullptr || key == nullptr) {
        free(ca);
        free(cert);
        free(key);
        return XCOMM_ERR_NOMEM;
    }
    free(endp->tls_ca_file);
    free(endp->tls_cert_file);
    free(endp->tls_key_file);
    endp->tls_ca_file = ca;
    endp->tls_cert_file = cert;
    endp->tls_key_file = key;
    endp->tls_opts = XCOMM_TLS_ENABLED;
    endp->tls_configured = true;
    xcomm_tls_register(&TLS_IFACE);
    return 0;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp)
{
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    if (endp->tls_ctx != nullptr)
        return 0;
    SSL_CTX *ctx = build_ctx(endp);
    ERR_clear_error();
    if (ctx == nullptr)
        return XCOMM_ERR_AUTH;
    endp->tls_ctx = ctx;
    return 0;
}

void xcomm_ssl_release(xcomm_endp_t *endp)
{
    if (endp == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    SSL_CTX_free((SSL_CTX *)endp->tls_ctx);
    endp->tls_ctx = nullptr;
}

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd, int64_t deadline_ms)
{
    char peer[64];
    xcomm_svc_to_name(&fd->remote, peer, sizeof peer);
    SSL_CTX *ctx = endp_ctx(endp);
    if (ctx == nullptr) {
        XLOG(DM_LOG_ERR, "%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", __func__,
             endp->tls_key_file ? endp->tls_key_file : "NULL", XCOMM_ERR_AUTH);
        return XCOMM_ERR_AUTH;
    }
    XDEBUG("%s: attempt SSL connection to %s\n", __func__, peer);
    ssl_ptr ssl(new_conn(ctx, fd->sock));
    if (!ssl)
        return XCOMM_ERR_AUTH;
    SSL_set_connect_state(ssl.get());
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int ret = SSL_connect(ssl.get());
        if (ret == 1)
            break;
        int kind = SSL_get_error(ssl.get(), ret);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            int rc = wait_sock(fd->sock, kind == SSL_ERROR_WANT_WRITE, deadline_ms);
            if (rc != 0) {
                XLOG(DM_LOG_ERR, "SSL_connect to %s failed: %s\n", peer,
                     rc == XCOMM_ERR_TIMEOUT ? "no progress before the bound" : "poll failed");
                return rc;
            }
            continue;
        }
        char why[256];
        log_verify_result(ssl.get(), __func__);
        describe_failure(kind, "SSL_connect failed", ret, why, sizeof why);
        XLOG(DM_LOG_ERR, "SSL_connect to %s failed, ret=%d, err=%d:%s\n", peer, ret, kind, why);
        return XCOMM_ERR_AUTH;
    }
    int rc = verify_cert(ssl.get());
    if (rc != 0)
        return rc;
    char vn[48];
    XDEBUG("%s: %s %s OK\n", __func__, peer, tls_version_name(SSL_version(ssl.get()), vn, sizeof vn));
    fd->ops_ctx = ssl.release();
    fd->ops = &xcomm_tls_ops;
    return 0;
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    XDEBUG("%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, (void *)fd, fd->ops_ctx);
    if (fd->ops_ctx == nullptr) {
        SSL_CTX *ctx = endp_ctx(endp);
        if (ctx == nullptr) {
            XLOG(DM_LOG_ERR, "%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->tls_key_file ? endp->tls_key_file : "NULL", XCOMM_ERR_AUTH);
            return XCOMM_ERR_AUTH;
        }
        SSL *ssl = new_conn(ctx, fd->sock);
        if (ssl == nullptr) {
            XLOG(DM_LOG_ERR, "SSL_new fd=%p, failed, err=%d:%s\n", (void *)fd, 0, "no TLS object");
            return XCOMM_ERR_AUTH;
        }
        SSL_set_accept_state(ssl);
        fd->ops_ctx = ssl;
        fd->ops = &HANDSHAKE_OPS; /* a close now frees the TLS object */
    }
    SSL *ssl = conn_ssl(fd);
    ERR_clear_error();
    errno = 0;
    int ret = SSL_accept(ssl);
    if (ret == 1) {
        XDEBUG("%s: SSL_accept fd=%p, complete\n", __func__, (void *)fd);
        fd->ops = &xcomm_tls_ops;
        return 0;
    }
    int kind = SSL_get_error(ssl, ret);
    if (kind != SSL_ERROR_SSL && kind != SSL_ERROR_SYSCALL && kind != SSL_ERROR_ZERO_RETURN) {
        XDEBUG("%s: SSL_accept fp=%p, not complete, retry later\n", __func__, (void *)fd);
        return XCOMM_ERR_NOMSG;
    }
    char why[256];
    char op[64];
    snprintf(op, sizeof op, "SSL_accept fd=%p, failed", (void *)fd);
    log_verify_result(ssl, __func__);
    describe_failure(kind, op, ret, why, sizeof why);
    XLOG(DM_LOG_ERR, "SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", (void *)fd, ret, kind, why);
    return XCOMM_ERR_AUTH;
}

const char *tls_version_name(int version, char *buf, size_t len)
{
    switch (version) {
    case 0x0301:
        snprintf(buf, len, "TLS 1.0");
        break;
    case 0x0302:
        snprintf(buf, len, "TLS 1.1");
        break;
    case 0x0303:
        snprintf(buf, len, "TLS 1.2");
        break;
    case 0x0304:
        snprintf(buf, len, "TLS 1.3");
        break;
    default:
        snprintf(buf, len, "OpenSSL protocol version %d", version);
    }
    return buf;
}

bool xcomm_ssl_describe(const xcomm_fd_t *fd, char *version, size_t vlen, char *cipher,
                        size_t clen)
{
    SSL *ssl = fd != nullptr && fd->ops == &xcomm_tls_ops ? conn_ssl(fd) : nullptr;
    if (ssl == nullptr) {
        snprintf(version, vlen, "plain");
        snprintf(cipher, clen, "none");
        return false;
    }
    tls_version_name(SSL_version(ssl), version, vlen);
    const char *c = SSL_get_cipher_name(ssl);
    snprintf(cipher, clen, "%s", c != nullptr ? c : "unknown");
    return true;
}
