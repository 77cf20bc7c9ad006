/*
 * stsctl_image.h - the stsctl commands on images: images (list), backup
 * (from a file or standard input), restore (to a file or standard output),
 * delete and image (properties). Each opens the server, does its work,
 * closes what it opened and returns the exit status of stsctl_out.h after
 * reporting any failure.
 */
#ifndef QV_STSCTL_IMAGE_H
#define QV_STSCTL_IMAGE_H

#include <cstdint>
#include <string>

#include "stsctl_server.h"

struct stsctl_image_opts_t {
    std::string image;             /* basename */
    std::string date;              /* image date (may be empty) */
    std::string file = "-";        /* backup source / restore target; "-" standard I/O */
    uint64_t chunk = 1024 * 1024;  /* bytes per write or read call */
    std::string from_command;      /* backup: producer run with /bin/sh */
    bool force = false;            /* restore: overwrite an existing file */
};

int stsctl_cmd_images(const stsctl_plugin_t &p, const stsctl_server_opts_t &o);
int stsctl_cmd_backup(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io);
int stsctl_cmd_restore(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                       const stsctl_image_opts_t &io);
int stsctl_cmd_delete(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io);
int stsctl_cmd_image(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                     const stsctl_image_opts_t &io);

/* ---- Shared with the copy commands (stsctl_copy.cpp) ---------------------- */

/* Opens (mode STS_O_READ or STS_O_WRITE) or, with mode 0, creates an image
 * in the table version the plugin handed out; an open also gives the
 * image's size (when `size` is not null). The STS code. */
int stsctl_image_handle(const stsctl_plugin_t &p, sts_server_handle_t sh, const std::string &lsu,
                        const std::string &image, const std::string &date, int mode,
                        sts_image_handle_t *out, uint64_t *size);
/* Reports a failed open of an image (missing LSU, image under another
 * date); returns the exit code. */
int stsctl_image_not_found(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                           const stsctl_image_opts_t &io, sts_server_handle_t sh,
                           const std::string &what, int rc);

#endif
