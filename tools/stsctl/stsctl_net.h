/*
 * stsctl_net.h - what stsctl finds out about an appliance's address on its
 * own, to say why a connection failed: the parts of a server name, name
 * resolution and whether a TCP port answers within a bound.
 */
#ifndef QV_STSCTL_NET_H
#define QV_STSCTL_NET_H

#include <cstdint>
#include <string>

#define STSCTL_MGMT_PORT 10002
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

/*
 * What stsctl's own management connection to an appliance learns. It is
 * made as the plugin makes its own: the TLS files of <base>/QUARVELIN and
 * ENCRYPTION_REQUIRED of the configuration file (read into pgn_config by
 * the caller), so it travels the way the plugin's connection would; the
 * plugin's connection itself is not visible through the host interface.
 */
struct stsctl_mgmt_info_t {
    bool connected = false;
    std::string error;       /* why not, when !connected */
    bool tls = false;
    std::string tls_version; /* "TLS 1.3", or "plain" */
    std::string cipher;      /* or "none" */
    int negotiated = 0;      /* operating version the appliance agreed (0: no answer) */
    int server_protocol = 0; /* the appliance's own protocol number */
    int dm_port = 0;         /* the data mover's port the appliance names (0: none named) */
};

/* Connects to host's management port (bounded by timeout_s), asks
 * OST_GET_VERSION offering table version `api` (as the plugin does) and
 * OST_DM_PORT, and closes. */
stsctl_mgmt_info_t stsctl_mgmt_probe(const std::string &host, int api, int timeout_s);

/* The data mover port a client uses when no appliance reply names one: the
 * service "dm_client" of the services database, else 3095. */
uint16_t stsctl_default_dm_port();

/* "TLS 1.3, TLS_AES_256_GCM_SHA384" or "plain (no TLS)". */
std::string stsctl_tls_text(const stsctl_mgmt_info_t &m);

#endif
