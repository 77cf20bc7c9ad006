/*
 * tls_test_util.h - what the TLS tests ask of an endpoint: the mode of its
 * first (non-listening) connection.
 */
#ifndef QV_TEST_TLS_UTIL_H
#define QV_TEST_TLS_UTIL_H

#include <mutex>
#include <string>

#include "xcomm.h"
#include "xcomm_tls.h"

namespace tlstest {

/* "TLS 1.3/<cipher>", "plain/none", or "none" without a connection. */
inline std::string conn_mode(xcomm_endp_t *endp)
{
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next) {
        if (fd->state & XCOMM_FD_LISTENER)
            continue;
        char v[64], c[64];
        xcomm_ssl_describe(fd, v, sizeof v, c, sizeof c);
        return std::string(v) + "/" + c;
    }
    return "none";
}

/* The version part of conn_mode ("TLS 1.3", "plain", "none"). */
inline std::string conn_version(xcomm_endp_t *endp)
{
    std::string m = conn_mode(endp);
    return m.substr(0, m.find('/'));
}

} // namespace tlstest

#endif
