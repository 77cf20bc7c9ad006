/*
 * tls_bio.cpp - the socket BIO with MSG_NOSIGNAL writes.
 */
#include "tls_bio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

namespace {

// The descriptor is kept in the BIO's data pointer as an integer cast through intptr_t, so there
// is no allocation for the BIO to free.
int bio_fd(BIO *b) { return (int)(intptr_t)BIO_get_data(b); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO *b, const char *in, int len)
{
    // Retry flags are cleared first, so a would-block flag left by an earlier call is not read as
    // a retry after a hard error.
    BIO_clear_retry_flags(b);
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = send(bio_fd(b), in, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && retryable(errno))
        BIO_set_retry_write(b);
    return (int)n;
}

int bio_read(BIO *b, char *out, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), out, (size_t)len, 0);
    if (n < 0 && retryable(errno))
        BIO_set_retry_read(b);
    return (int)n;
}

int bio_puts(BIO *b, const char *s) { return bio_write(b, s, (int)strlen(s)); }

// Writes go straight to send with no buffer, so a flush has nothing to do and reports success;
// unhandled commands return 0.
long bio_ctrl(BIO *b, int cmd, long, void *ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *(int *)ptr = bio_fd(b);
        return bio_fd(b);
    default:
        return 0;
    }
}

BIO_METHOD *bio_method()
{
    // A function-local static is initialised once even with concurrent callers, so every BIO
    // shares one method table; if BIO_meth_new fails it stays null and each tls_bio_new_socket
    // returns null.
    static BIO_METHOD *m = [] {
        BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                          BIO_TYPE_DESCRIPTOR,
                                      "socket without SIGPIPE");
        if (bm != nullptr) {
            BIO_meth_set_write(bm, bio_write);
            BIO_meth_set_read(bm, bio_read);
            BIO_meth_set_puts(bm, bio_puts);
            BIO_meth_set_ctrl(bm, bio_ctrl);
        }
        return bm;
    }();
    return m;
}

} // namespace

BIO *tls_bio_new_socket(int fd)
{
    BIO_METHOD *m = bio_method();
    BIO *b = m != nullptr ? BIO_new(m) : nullptr;
    if (b == nullptr)
        return nullptr;
    BIO_set_data(b, (void *)(intptr_t)fd);
    // Without the init flag OpenSSL refuses reads and writes on the BIO.
    BIO_set_init(b, 1);
    return b;
}
