/*
 * xcomm_name.cpp - XCOMM names: "service@host" into an IPv4 address (port
 * number or service name, dotted address or host name), and addresses back
 * into text.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "xcomm_engine.h"

int xcomm_name_to_svc(const char *name, uint16_t default_port, struct sockaddr_in *addr)
{
    // The address is reset to the wildcard with port 0 before anything is checked, so every early
    // return, successful or not, leaves that default in addr.
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    if (name == nullptr)
        return XCOMM_ERR_NAME;
    const char *at = strchr(name, '@');
    // A name that begins with '@' returns at once with the wildcard address and port 0; anything
    // after the '@' is not read.
    if (at == name)
        return 0;
    char service[128] = "";
    const char *host = name;
    uint32_t port = 0;
    // Without an '@' the whole name is the host and the port stays 0.
    if (at != nullptr) {
        size_t slen = (size_t)(at - name);
        if (slen >= sizeof service)
            return XCOMM_ERR_NAME;
        memcpy(service, name, slen);
        service[slen] = '\0';
        host = at + 1;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(service, &end, 10);
        // Digits only, with the whole text consumed and at most 65535, count as a port number. For
        // example "8080@h" gives 8080, while "80x@h" goes to the service lookup.
        if (service[0] >= '0' && service[0] <= '9' && end && *end == '\0' && errno == 0 &&
            v <= 65535) {
            port = (uint32_t)v;
        } else {
            struct servent sbuf, *se = nullptr;
            char tmp[1024];
            if (getservbyname_r(service, "tcp", &sbuf, tmp, sizeof tmp, &se) == 0 && se)
                port = ntohs((uint16_t)se->s_port);
            // A failed lookup, or one that yields port 0, falls back to default_port; a zero
            // default makes the name an error.
            if (port == 0) {
                if (default_port == 0) {
                    XLOG(DM_LOG_ERR, "%s: no port for service '%s'\n", __func__, service);
                    return XCOMM_ERR_NAME;
                }
                port = default_port;
                XLOG(DM_LOG_NOTICE,
                     "%s: using default port %d since we could not find the specified port in "
                     "'/etc/services'",
                     __func__, (int)port);
            }
        }
    }
    addr->sin_port = htons((uint16_t)port);
    // An empty host, as in "8080@", keeps the wildcard address with the port already set.
    if (*host == '\0')
        return 0;
    // A dotted IPv4 address is taken as it is, with no resolver call.
    if (inet_pton(AF_INET, host, &addr->sin_addr) == 1)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    char port_txt[16];
    snprintf(port_txt, sizeof port_txt, "%u", port);
    if (getaddrinfo(host, port_txt, &hints, &res) != 0 || res == nullptr) {
        XLOG(DM_LOG_ERR, "%s: cannot resolve host '%s'\n", __func__, host);
        return XCOMM_ERR_NAME;
    }
    // Only the first IPv4 result is used.
    addr->sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

char *xcomm_svc_to_name(const struct sockaddr_in *addr, char *buf, size_t len)
{
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == nullptr) {
        char eb[128];
        int err = errno;
        snprintf(buf, len, "inet_ntop failed: errno: %d, errmsg: %s", err,
                 xcomm_errstr(err, eb, sizeof eb));
        return buf;
    }
    snprintf(buf, len, "%u@%s", ntohs(addr->sin_port), ip);
    return buf;
}

char *xcomm_svc_to_host(const struct sockaddr_in *addr, char *buf, size_t len)
{
    if (inet_ntop(AF_INET, &addr->sin_addr, buf, (socklen_t)len) == nullptr)
        snprintf(buf, len, "%s", "");
    return buf;
}

bool xcomm_is_remote(const struct sockaddr_in *addr)
{
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == nullptr) {
        char eb[128];
        int err = errno;
        XLOG(DM_LOG_ERR, "inet_ntop failed: errno: %d, errmsg: %s\n", err,
             xcomm_errstr(err, eb, sizeof eb));
        // When the address cannot be turned into text, it counts as remote.
        return true;
    }
    XDEBUG("%s: Service address %s \n", __func__, ip);
    return strcmp(ip, "127.0.0.1") != 0;
}

