/*
 * tls_bio.h - the socket BIO under every TLS connection of this project
 * (the XCOMM transport and the block-transfer library): OpenSSL reads and
 * writes a non-blocking socket through it, and its writes never raise
 * SIGPIPE (MSG_NOSIGNAL), which OpenSSL's own socket BIO would in a host
 * process that did not ignore the signal.
 *
 * Built on its own (qv_tls_bio, OpenSSL only) so that libvelt64.so can link
 * it without the rest of the transport.
 */
#ifndef QV_TLS_BIO_H
#define QV_TLS_BIO_H

#include <openssl/bio.h>

/* A BIO on socket `fd` (not owned: freeing the BIO leaves it open), or null
 * when OpenSSL cannot make one. Would-block and interrupted calls are
 * reported as retries, as a non-blocking socket BIO does. */
BIO *tls_bio_new_socket(int fd);

#endif
