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

#endif
