/*
 * stsctl_server.h - the stsctl commands that open a storage server: server,
 * lsus, lsu and label. Each opens the server with the given credentials,
 * does its work, closes what it opened and returns the exit status (0, or
 * the exit code of stsctl_out.h after reporting the failure).
 */
#ifndef QV_STSCTL_SERVER_H
#define QV_STSCTL_SERVER_H

#include <string>

#include "stsctl_host.h"

struct stsctl_server_opts_t {
    std::string server; /* QUARVELIN:server:host */
    std::string lsu;
    std::string text;   /* label */
    std::string user;
    std::string password;
    bool json = false;
};

/* An open server, closed when the object goes. */
struct open_server_t {
    const sts_ops_v9_t *ops = nullptr;
    sts_server_handle_t sh = nullptr;
    sts_session_t session{};
    ~open_server_t()
    {
        if (sh != nullptr)
            ops->close_server(sh);
    }
    /* Closes explicitly; returns the close result. */
    int close()
    {
        int rc = sh != nullptr ? ops->close_server(sh) : 0;
        sh = nullptr;
        return rc;
    }
};

/* Opens o.server with the credentials of `o`: 0, or the exit code after
 * the error report (a connection failure says whether the host resolves
 * and whether its management port answers). */
int open_server(const stsctl_plugin_t &p, const stsctl_server_opts_t &o, open_server_t *s);

/* Reports a failed LSU operation; "not found" names the LSU and points to
 * `stsctl lsus`. Returns the exit code. */
int stsctl_fail_lsu(const stsctl_server_opts_t &o, const std::string &what, int rc);

int stsctl_cmd_server(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);
int stsctl_cmd_lsus(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);
int stsctl_cmd_lsu(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);
int stsctl_cmd_label(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);

#endif
