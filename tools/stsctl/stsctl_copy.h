/*
 * stsctl_copy.h - the stsctl commands that have appliances move image data
 * themselves: copy (optimized duplication, extent by extent, to another
 * appliance or another LSU of the same one) and synth (a new image built
 * from ranges of existing images of one LSU). Both report the bytes, the
 * seconds and how many copy or include requests the plugin sent to the
 * appliances for them.
 */
#ifndef QV_STSCTL_COPY_H
#define QV_STSCTL_COPY_H

#include <cstdint>
#include <string>
#include <vector>

#include "stsctl_image.h"

struct stsctl_copy_opts_t {
    std::string to_server;             /* copy: target QUARVELIN:server:host */
    std::string to_lsu;
    std::string to_image;              /* copy: empty = the source's name */
    std::vector<std::string> ranges;   /* synth: SRCIMAGE:OFFSET:LENGTH */
};

/* copy NAME LSU IMAGE TONAME TOLSU [TOIMAGE] (IMAGE's --date for both). */
int stsctl_cmd_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                    const stsctl_image_opts_t &io, const stsctl_copy_opts_t &co);
/* synth NAME LSU NEWIMAGE SRCIMAGE:OFFSET:LENGTH ... (sources with --date). */
int stsctl_cmd_synth(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                     const stsctl_image_opts_t &io, const stsctl_copy_opts_t &co);

#endif
