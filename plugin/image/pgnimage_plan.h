/*
 * pgnimage_plan.h - the pure steps of image create and open: which message
 * and request flags to send to a server with given features, which reply
 * flags the image keeps, and which transport (and data session encryption)
 * the reply chooses. No I/O and no logging: the exchange in pgnimage.cpp
 * logs what these decide.
 */
#ifndef QV_PGNIMAGE_PLAN_H
#define QV_PGNIMAGE_PLAN_H

#include <cstdint>

#include "pgnserver.h"

enum pgn_image_op_t { PGN_IMAGE_CREATE, PGN_IMAGE_OPEN };

/* What to send, and how the one sequence of create and open goes for it. */
struct pgn_image_plan_t {
    uint32_t msg;           /* OST_CREATE_IMAGE{,_V2,_V3} or OST_OPEN_IMAGE{,_V2,_V3} */
    pgn_image_form_t form;  /* the form of `msg` */
    uint32_t request_flags; /* OST_IMG_FLAG_*; sent with the V3 form only (else 0) */
    bool creates;           /* the image and its DM file are new (create) */
    bool undo_delete;       /* a failure after the exchange deletes the server's image too */
};

/*
 * The request for `op` to a server with `f`, with the configured transport
 * `cfg_io` (IO_PATH_CFG_*) and SERVER_ENCRYPTION `server_encryption`.
 */
pgn_image_plan_t pgn_image_plan(pgn_image_op_t op, const pgn_server_features_t &f,
                                int32_t cfg_io, int32_t server_encryption);

/* The reply flags an image keeps: those of a V3 reply, with the accelerator,
 * modern and admin-alert bits added where the server has admin alerts; 0
 * for the other forms. */
uint32_t pgn_image_flags_kept(const pgn_server_features_t &f, pgn_image_form_t form,
                              uint32_t reply_flags);

/* The transport the reply chooses. */
struct pgn_image_transport_t {
    uint32_t io_path;      /* IO_PATH_* */
    int32_t encryption;    /* the data session must be encrypted */
    const char *log_text;  /* the INFO line naming the choice */
};

/*
 * `kept`: pgn_image_flags_kept of the reply. `encryption_required`: the
 * ENCRYPTION_REQUIRED setting. `handle_created`: an image was created
 * through the server handle before. `mode`: STS_O_READ or STS_O_WRITE (open
 * only).
 */
pgn_image_transport_t pgn_image_transport(pgn_image_op_t op, const pgn_server_features_t &f,
                                          int32_t cfg_io, int32_t encryption_required,
                                          uint32_t kept, bool handle_created, int mode);

#endif
