/*
 * stsctl_events.h - the stsctl commands of automatic image replication:
 * events (list the events an appliance queued, with their payloads, and
 * delete them), async-copy (have an appliance copy an image to another LSU,
 * on itself or on a target server, or to its LSU's replication targets;
 * print the operation id, or wait for the copy), wait and cancel (a copy
 * started by another stsctl process, by the id it printed) and alerts (the
 * admin alerts the appliance recorded). All need the version 11 table
 * (--api 11, the default).
 *
 * The host's operation id is a handle of the process that started the
 * copy. Another process rebuilds one from the appliance's own id text
 * through the plugin's control operation (STS_IOCTL_ASYNC_OPID: export,
 * import, forget) and then waits or cancels with the ordinary operations.
 */
#ifndef QV_STSCTL_EVENTS_H
#define QV_STSCTL_EVENTS_H

#include <cstdint>
#include <string>

#include "stsctl_image.h"
#include "stsctl_server.h"

struct stsctl_events_opts_t {
    uint64_t from = 0;      /* events after this sequence number */
    bool payload = false;   /* fetch and list each event's images */
    bool del = false;       /* delete each event once listed */
    std::string to_server;  /* async-copy: target server name */
    std::string to_lsu;
    std::string to_image;   /* empty: the source's name */
    bool wait = false;      /* async-copy: wait for the end in this process */
    std::string opid;       /* wait, cancel: the id async-copy printed */
    bool no_block = false;  /* wait: ask once, do not wait for the end */
};

int stsctl_cmd_events(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_events_opts_t &eo);
int stsctl_cmd_async_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                          const stsctl_image_opts_t &io, const stsctl_events_opts_t &eo);
int stsctl_cmd_wait(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                    const stsctl_events_opts_t &eo);
int stsctl_cmd_cancel(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_events_opts_t &eo);
int stsctl_cmd_alerts(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);

#endif
