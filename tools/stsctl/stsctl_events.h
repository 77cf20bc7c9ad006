/*
 * stsctl_events.h - the stsctl commands of automatic image replication:
 * events (list the events an appliance queued, with their payloads, and
 * delete them) and async-copy (have an appliance copy an image to another
 * LSU, on itself or on a target server, and wait for the copy). Both need
 * the version 11 table (--api 11, the default).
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
};

int stsctl_cmd_events(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_events_opts_t &eo);
int stsctl_cmd_async_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                          const stsctl_image_opts_t &io, const stsctl_events_opts_t &eo);

#endif
