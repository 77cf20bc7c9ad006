/*
 * pgnimage_plan.cpp - the pure steps of image create and open: message form
 * and request flags, kept reply flags, transport chosen by the reply.
 */
#include "pgnimage_plan.h"

#include "ost_msg.h"
#include "pgnconfig.h"
#include "pgnimage.h"
#include "sts_host.h"

namespace {

uint32_t msg_of(pgn_image_op_t op, pgn_image_form_t form)
{
    // The form value indexes these tables directly, so the plain, V2 and V3 forms must keep the
    // positions of their messages here.
    static const uint32_t create[] = {OST_CREATE_IMAGE, OST_CREATE_IMAGE_V2, OST_CREATE_IMAGE_V3};
    static const uint32_t open[] = {OST_OPEN_IMAGE, OST_OPEN_IMAGE_V2, OST_OPEN_IMAGE_V3};
    return op == PGN_IMAGE_CREATE ? create[form] : open[form];
}

/* The V3 request flags of a create. */
uint32_t create_flags(const pgn_server_features_t &f, int32_t cfg_io, int32_t server_encryption)
{
    // Create chooses either the hybrid bits or the data-mover encryption bits. With VELT
    // configured, the server's dm_encryption feature adds nothing.
    uint32_t flags = f.dm_fallback ? OST_IMG_FLAG_DM_FALLBACK : 0;
    if (cfg_io == IO_PATH_CFG_VELT) {
        flags |= OST_IMG_FLAG_HYBRID;
        if (server_encryption != 0)
            flags |= OST_IMG_FLAG_ENCRYPTION;
    } else if (f.dm_encryption) {
        flags |= OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION;
    }
    return flags;
}

/* The V3 request flags of an open. */
uint32_t open_flags(const pgn_server_features_t &f, int32_t cfg_io, int32_t server_encryption)
{
    uint32_t flags = 0;
    if (cfg_io == IO_PATH_CFG_VELT) {
        flags |= OST_IMG_FLAG_HYBRID;
        if (server_encryption != 0)
            flags |= OST_IMG_FLAG_ENCRYPTION;
    }
    // Unlike a create, an open adds data-mover encryption even on the VELT path. For example, VELT
    // with server_encryption 0 and dm_encryption set sends HYBRID, ENCRYPTION and DM_ENCRYPTION.
    if (f.dm_encryption)
        flags |= OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION;
    if (f.dm_fallback)
        flags |= OST_IMG_FLAG_DM_FALLBACK;
    return flags;
}

} // namespace

pgn_image_plan_t pgn_image_plan(pgn_image_op_t op, const pgn_server_features_t &f,
                                int32_t cfg_io, int32_t server_encryption)
{
    // V3 needs the DM or VELT path, and V2 needs the DM path. Any other pairing falls back to the
    // plain message with no flags. For example, a V2 server with VELT configured gets the plain
    // form.
    bool known_io = cfg_io == IO_PATH_CFG_DM || cfg_io == IO_PATH_CFG_VELT;
    pgn_image_form_t form = PGN_IMAGE_FORM_PLAIN;
    if (f.image_form == PGN_IMAGE_FORM_V3 && known_io)
        form = PGN_IMAGE_FORM_V3;
    else if (f.image_form == PGN_IMAGE_FORM_V2 && cfg_io == IO_PATH_CFG_DM)
        form = PGN_IMAGE_FORM_V2;
    uint32_t flags = 0;
    if (form == PGN_IMAGE_FORM_V3)
        flags = op == PGN_IMAGE_CREATE ? create_flags(f, cfg_io, server_encryption)
                                       : open_flags(f, cfg_io, server_encryption);
    bool create = op == PGN_IMAGE_CREATE;
    // An open neither creates nor deletes the server's image when a later step fails.
    return {msg_of(op, form), form, flags, create, create};
}

uint32_t pgn_image_flags_kept(const pgn_server_features_t &f, pgn_image_form_t form,
                              uint32_t reply_flags)
{
    // A server not of V3 form keeps nothing, even with admin alerts.
    if (f.image_form != PGN_IMAGE_FORM_V3)
        return 0;
    // A plain or V2 reply from a V3 server keeps none of its own flags, but it can still gain the
    // admin-alert bits.
    uint32_t kept = form == PGN_IMAGE_FORM_V3 ? reply_flags : 0;
    if (f.admin_alerts)
        kept |= OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_MODERN_VELT | OST_IMG_FLAG_ADMIN_ALERTS;
    return kept;
}

pgn_image_transport_t pgn_image_transport(pgn_image_op_t op, const pgn_server_features_t &f,
                                          int32_t cfg_io, int32_t encryption_required,
                                          uint32_t kept, bool handle_created, int mode)
{
    bool create = op == PGN_IMAGE_CREATE;
    pgn_image_transport_t t{IO_PATH_DM, encryption_required, nullptr};
    // A read-only open, on a handle that created no image, goes over DM when the server reads over
    // DM. This holds even with VELT configured and HYBRID kept.
    if (!create && !handle_created && mode == STS_O_READ && f.reads_over_dm) {
        t.log_text = "Reads using DM transport.\n";
    } else if (cfg_io == IO_PATH_CFG_VELT && (kept & OST_IMG_FLAG_HYBRID) != 0) {
        t.io_path = IO_PATH_VELT;
        t.log_text = create ? "Ingest using Flowmark transport.\n"
                            : "Image opened using Flowmark transport.\n";
    } else if (!f.dm_fallback || (kept & OST_IMG_FLAG_DM_FALLBACK) != 0) {
        t.log_text = create ? "Ingest using DM transport.\n" : "Image opened using DM transport.\n";
    } else {
        t.io_path = IO_PATH_VELT_SERVER;
        t.log_text = create ? "Ingest using VELT server transport.\n"
                            : "Image opened using VELT server transport.\n";
    }
    // The reply sets encryption only on the DM path when the setting does not require it. For
    // example, a kept ENCRYPTION gives 1. On VELT paths the setting stands.
    if (t.io_path == IO_PATH_DM && encryption_required == 0 && f.dm_encryption)
        t.encryption = (kept & OST_IMG_FLAG_ENCRYPTION) != 0 ? 1 : 0;
    return t;
}
