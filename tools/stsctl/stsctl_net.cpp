/*
 * stsctl_net.cpp - server-name parts, name resolution and bounded TCP
 * probes for stsctl's error messages and its doctor.
 */
#include "stsctl_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stsctl_out.h"

bool stsctl_split_name(const std::string &name, std::string *server, std::string *host)
{
    size_t a = name.find(':');
    if (a == std::string::npos)
        return false;
    size_t b = name.find(':', a + 1);
    if (b == std::string::npos || b + 1 >= name.size())
        return false;
    *server = name.substr(a + 1, b - a - 1);
    *host = name.substr(b + 1);
    return true;
}

namespace {

/* Closes a descriptor at scope end. */
struct fd_guard_t {
    // A negative value means there is nothing to close.
    int fd;
    ~fd_guard_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

// On a connection failure `err` gets the errno or the socket's SO_ERROR; on an immediate success
// or a timeout `err` is left as the caller set it.
stsctl_probe_t connect_one(const struct addrinfo *ai, int timeout_ms, int *err)
{
    fd_guard_t s{socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        ai->ai_protocol)};
    if (s.fd < 0) {
        *err = errno;
        return STSCTL_PROBE_ERROR;
    }
    // With the socket non-blocking, connect succeeds at once only when the handshake completes
    // immediately; otherwise EINPROGRESS means it continues in the background.
    if (connect(s.fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return STSCTL_PROBE_OK;
    if (errno != EINPROGRESS) {
        *err = errno;
        return errno == ECONNREFUSED ? STSCTL_PROBE_REFUSED : STSCTL_PROBE_ERROR;
    }
    struct pollfd p = {s.fd, POLLOUT, 0};
    int n;
    // A signal restarts the wait with the whole timeout_ms again.
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return STSCTL_PROBE_SILENT;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded. If poll itself
    // failed, its errno is reported instead.
    if (n < 0 || getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    *err = soerr;
    if (soerr == 0)
        return STSCTL_PROBE_OK;
    return soerr == ECONNREFUSED ? STSCTL_PROBE_REFUSED : STSCTL_PROBE_ERROR;
}

} // namespace

stsctl_probe_t stsctl_probe(const std::string &host, uint16_t port, int timeout_ms,
                            std::string *why)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Only IPv4 addresses are asked for.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (g != 0) {
        *why = "cannot resolve " + host + " (" + gai_strerror(g) + ")";
        return STSCTL_PROBE_UNRESOLVED;
    }
    int err = 0;
    // Only the first resolved address is tried.
    stsctl_probe_t r = connect_one(res, timeout_ms, &err);
    freeaddrinfo(res);
    std::string where = host + " port " + std::to_string(port);
    switch (r) {
    case STSCTL_PROBE_OK: *why = where + " accepts connections"; break;
    case STSCTL_PROBE_REFUSED: *why = "nothing listens on " + where + " (connection refused)"; break;
    case STSCTL_PROBE_SILENT: {
        char secs[32];
        // Milliseconds are shown as seconds with one decimal, e.g. 3000 becomes "3.0".
        snprintf(secs, sizeof secs, "%.1f", timeout_ms / 1000.0);
        *why = where + " does not answer within " + secs + " s";
        break;
    }
    default: *why = "cannot connect to " + where + " (" + strerror(err) + ")"; break;
    }
    return r;
}

bool stsctl_explain_connection(const std::string &name, std::string *msg, std::string *hint)
{
    std::string server, host;
    if (!stsctl_split_name(name, &server, &host))
        return false;
    std::string why;
    // The management port gets a three-second bound.
    switch (stsctl_probe(host, STSCTL_MGMT_PORT, 3000, &why)) {
    case STSCTL_PROBE_UNRESOLVED:
        *msg = why;
        *hint = "check the host part of " + name + ", or give its address";
        break;
    case STSCTL_PROBE_REFUSED:
        *msg = why;
        *hint = "is the appliance running, and is " + host + " its address?";
        break;
    case STSCTL_PROBE_SILENT:
        *msg = why;
        *hint = "a firewall may drop the connection, or the host is down";
        break;
    // The TCP port answered, so the failure lies in the session above it, and `why` is not used.
    case STSCTL_PROBE_OK:
        *msg = host + " accepts connections on port " + std::to_string(STSCTL_MGMT_PORT) +
               " but the session failed";
        *hint = "run stsctl doctor " + name + "; the plugin's log may say more: " +
                diag_log_file();
        break;
    default:
        *msg = why;
        *hint = "check the network between this host and " + host;
        break;
    }
    return true;
}

uint16_t stsctl_default_dm_port()
{
    struct servent *se = getservbyname("dm_client", "tcp");
    // s_port is in network byte order, hence ntohs; without a "dm_client" entry the fixed default
    // is used.
    return se != nullptr ? ntohs((uint16_t)se->s_port) : STSCTL_DM_PORT;
}

std::string stsctl_tls_text(const diag_mgmt_t &m)
{
    return m.tls ? m.tls_version + ", " + m.cipher : "plain (no TLS)";
}
