/*
 * xcomm_int.h - the seam between the transport and its TLS layer. The TLS
 * unit registers its handshake steps here; without it, a connection that
 * negotiates TLS fails with XCOMM_ERR_AUTH.
 */
#ifndef QV_XCOMM_INT_H
#define QV_XCOMM_INT_H

#include "xcomm.h"

struct xcomm_tls_iface_t {
    /* Client handshake on a connected, negotiated socket, finished by
     * deadline_ms (monotonic). Installs the TLS connection operations in fd.
     * 0 or a negative XCOMM error. Called without the endpoint lock. */
    int (*client_connect)(xcomm_endp_t *endp, xcomm_fd_t *fd, int64_t deadline_ms);
    /* One step of the server handshake: 0 done (ops installed),
     * XCOMM_ERR_NOMSG call again on readability, else an error. Lock held. */
    int (*accept_step)(xcomm_endp_t *endp, xcomm_fd_t *fd);
    /* Frees the endpoint's TLS context at its shutdown. */
    void (*release_ctx)(xcomm_endp_t *endp);
};

void xcomm_tls_register(const xcomm_tls_iface_t *iface);

#endif
