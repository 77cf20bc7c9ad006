/*
 * stsctl_net.h - what stsctl finds out about an appliance's address on its
 * own, to say why a connection failed: the parts of a server name, name
 * resolution, whether a TCP port answers within a bound, and the data
 * mover's port a client falls back to.
 */
#ifndef QV_STSCTL_NET_H
#define QV_STSCTL_NET_H

#include <cstdint>
#include <string>

#include "qv_diag.h"

#define STSCTL_MGMT_PORT DIAG_MGMT_PORT
#define STSCTL_DM_PORT 3095
#define STSCTL_VELT_PORT 1062

/* Splits PREFIX:server:host; false when the name has not that shape. */
bool stsctl_split_name(const std::string &name, std::string *server, std::string *host);

enum stsctl_probe_t {
    STSCTL_PROBE_OK,         /* the port accepted a connection */
    STSCTL_PROBE_UNRESOLVED, /* the host name does not resolve */
    STSCTL_PROBE_REFUSED,    /* nothing listens there */
    STSCTL_PROBE_SILENT,     /* no answer within the bound */
    STSCTL_PROBE_ERROR,      /* another socket error */
};

/* Connects to host:port within timeout_ms (non-blocking connect, poll).
 * `why` gets a one-line description of the outcome. */
stsctl_probe_t stsctl_probe(const std::string &host, uint16_t port, int timeout_ms,
                            std::string *why);

/* Explains a failed connection to server `name`: probes its management port
 * and fills `msg` and `hint`. Returns false when the name has no host. */
bool stsctl_explain_connection(const std::string &name, std::string *msg, std::string *hint);

/* The data mover port a client uses when no appliance reply names one: the
 * service "dm_client" of the services database, else 3095. */
uint16_t stsctl_default_dm_port();

/* How a management connection travels (diag_mgmt_probe):
 * "TLS 1.3, TLS_AES_256_GCM_SHA384" or "plain (no TLS)". */
std::string stsctl_tls_text(const diag_mgmt_t &m);

#endif
