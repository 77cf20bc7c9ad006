/*
 * image_plan_test.cpp - the pure steps of image create and open: the
 * features each server version brings, the message and request flags sent,
 * the reply flags kept and the transport a reply chooses.
 */
#include <gtest/gtest.h>

#include "ost_msg.h"
#include "pgnconfig.h"
#include "pgnimage.h"
#include "pgnimage_plan.h"

namespace {

// Short names for the two configured transport settings the tables use; the rows also pass setting
// 2, which is neither of them.
const int32_t DM = IO_PATH_CFG_DM, FM = IO_PATH_CFG_VELT;
// ALERTS groups the three reply flags that a version 6 server gets kept even when the reply
// carried none, while version 7 keeps only what the reply sent.
const uint32_t HYB = OST_IMG_FLAG_HYBRID, ENC = OST_IMG_FLAG_ENCRYPTION,
               DMENC = OST_IMG_FLAG_DM_ENCRYPTION, FALLBACK = OST_IMG_FLAG_DM_FALLBACK,
               ALERTS = OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_MODERN_VELT |
                        OST_IMG_FLAG_ADMIN_ALERTS;

// pgn_image_plan turns the operation, the version's feature set, the configured transport and the
// server's encryption setting into the message to send and the request flags it carries.
TEST(ImagePlan, MessageAndRequestFlags)
{
    // One case: the version goes through pgn_server_features, as the plugin would, and msg and
    // flags are the expected plan.
    struct row_t {
        pgn_image_op_t op;
        int version;
        int32_t cfg_io;
        int32_t server_encryption;
        uint32_t msg;
        uint32_t flags;
    };
    // The rows show the encryption flag is not a copy of server_encryption: at version 5 on FM, 1
    // gives HYB|ENC and 0 gives HYB. At version 6 and later, DM requests carry ENC|DMENC even with
    // 0.
    const row_t rows[] = {
        /* never negotiated and version 2: the old forms, no flags */
        {PGN_IMAGE_CREATE, 0, DM, 1, OST_CREATE_IMAGE, 0},
        {PGN_IMAGE_CREATE, 2, DM, 1, OST_CREATE_IMAGE_V2, 0},
        {PGN_IMAGE_CREATE, 2, FM, 1, OST_CREATE_IMAGE, 0},
        {PGN_IMAGE_OPEN, 2, DM, 1, OST_OPEN_IMAGE_V2, 0},
        {PGN_IMAGE_OPEN, 2, FM, 1, OST_OPEN_IMAGE, 0},
        /* version 3..5: V3 without the data mover fallback */
        {PGN_IMAGE_CREATE, 3, DM, 1, OST_CREATE_IMAGE_V3, 0},
        {PGN_IMAGE_CREATE, 5, FM, 1, OST_CREATE_IMAGE_V3, HYB | ENC},
        {PGN_IMAGE_CREATE, 5, FM, 0, OST_CREATE_IMAGE_V3, HYB},
        {PGN_IMAGE_OPEN, 3, DM, 1, OST_OPEN_IMAGE_V3, 0},
        {PGN_IMAGE_OPEN, 4, FM, 1, OST_OPEN_IMAGE_V3, HYB | ENC},
        /* version 6 and later: fallback and data mover encryption */
        {PGN_IMAGE_CREATE, 6, DM, 0, OST_CREATE_IMAGE_V3, FALLBACK | ENC | DMENC},
        {PGN_IMAGE_CREATE, 10, FM, 0, OST_CREATE_IMAGE_V3, FALLBACK | HYB},
        {PGN_IMAGE_CREATE, 10, FM, 1, OST_CREATE_IMAGE_V3, FALLBACK | HYB | ENC},
        {PGN_IMAGE_OPEN, 6, DM, 0, OST_OPEN_IMAGE_V3, ENC | DMENC | FALLBACK},
        {PGN_IMAGE_OPEN, 10, FM, 0, OST_OPEN_IMAGE_V3, HYB | ENC | DMENC | FALLBACK},
        /* a transport setting outside 1 and 4 keeps the plain form */
        {PGN_IMAGE_CREATE, 10, 2, 1, OST_CREATE_IMAGE, 0},
        {PGN_IMAGE_OPEN, 10, 2, 1, OST_OPEN_IMAGE, 0},
    };
    // Each row builds its own feature set, so a failing row cannot affect the next.
    for (const row_t &r : rows) {
        pgn_image_plan_t p =
            pgn_image_plan(r.op, pgn_server_features(r.version), r.cfg_io, r.server_encryption);
        // The failure text names op, version and transport but not server_encryption, so rows
        // differing only there look alike in output.
        EXPECT_EQ(p.msg, r.msg) << "op " << r.op << " version " << r.version << " io " << r.cfg_io;
        EXPECT_EQ(p.request_flags, r.flags)
            << "op " << r.op << " version " << r.version << " io " << r.cfg_io;
    }
}

// pgn_image_flags_kept filters the reply's flags by version and by reply form. Examples: V2 form
// at version 2 drops HYB (0), and plain form at version 5 drops everything. At version 6, ALERTS
// is added even to an empty plain reply. At version 7 FALLBACK comes back alone.
TEST(ImagePlan, ReplyFlagsKept)
{
    pgn_server_features_t v2 = pgn_server_features(2), v5 = pgn_server_features(5),
                          v6 = pgn_server_features(6), v7 = pgn_server_features(7);
    EXPECT_EQ(pgn_image_flags_kept(v2, PGN_IMAGE_FORM_V2, HYB), 0u);
    EXPECT_EQ(pgn_image_flags_kept(v5, PGN_IMAGE_FORM_V3, HYB | ENC), HYB | ENC);
    EXPECT_EQ(pgn_image_flags_kept(v5, PGN_IMAGE_FORM_PLAIN, HYB), 0u) << "no flags in the reply";
    EXPECT_EQ(pgn_image_flags_kept(v6, PGN_IMAGE_FORM_V3, FALLBACK), FALLBACK | ALERTS);
    EXPECT_EQ(pgn_image_flags_kept(v6, PGN_IMAGE_FORM_PLAIN, 0), ALERTS);
    EXPECT_EQ(pgn_image_flags_kept(v7, PGN_IMAGE_FORM_V3, FALLBACK), FALLBACK);
}

// pgn_image_transport picks the I/O path, the encryption value and the log line from the plan
// inputs and the flags kept from the reply.
TEST(ImagePlan, TransportChosenByTheReply)
{
    // kept is the already filtered reply flags; handle_created and mode are the extra inputs the
    // open rows vary.
    struct row_t {
        pgn_image_op_t op;
        int version;
        int32_t cfg_io;
        int32_t encryption_required;
        uint32_t kept;
        bool handle_created;
        int mode;
        uint32_t io_path;
        int32_t encryption;
        const char *text;
    };
    const int R = STS_O_READ, W = STS_O_WRITE;
    // Create at version 10 on DM: with FALLBACK kept the path is DM; with only ENC or HYB it is
    // the VELT server. At version 5, ENC alone still gives DM. Encryption becomes 1 when required,
    // or at version 10 when FALLBACK|ENC is kept. For open, a read without handle_created at
    // version 10 goes over DM even when FM is configured.
    const row_t rows[] = {
        /* create */
        {PGN_IMAGE_CREATE, 5, DM, 0, 0, true, 0, IO_PATH_DM, 0, "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 5, DM, 1, 0, true, 0, IO_PATH_DM, 1, "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 5, DM, 0, ENC, true, 0, IO_PATH_DM, 0, "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 5, FM, 0, HYB, true, 0, IO_PATH_VELT, 0,
         "Ingest using Flowmark transport.\n"},
        {PGN_IMAGE_CREATE, 10, FM, 0, HYB, true, 0, IO_PATH_VELT, 0,
         "Ingest using Flowmark transport.\n"},
        {PGN_IMAGE_CREATE, 10, DM, 0, FALLBACK, true, 0, IO_PATH_DM, 0,
         "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 10, DM, 0, FALLBACK | ENC, true, 0, IO_PATH_DM, 1,
         "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 10, DM, 1, FALLBACK, true, 0, IO_PATH_DM, 1,
         "Ingest using DM transport.\n"},
        {PGN_IMAGE_CREATE, 10, DM, 0, ENC, true, 0, IO_PATH_VELT_SERVER, 0,
         "Ingest using VELT server transport.\n"},
        {PGN_IMAGE_CREATE, 10, DM, 0, HYB, true, 0, IO_PATH_VELT_SERVER, 0,
         "Ingest using VELT server transport.\n"},
        /* open */
        {PGN_IMAGE_OPEN, 10, FM, 0, HYB, false, R, IO_PATH_DM, 0, "Reads using DM transport.\n"},
        {PGN_IMAGE_OPEN, 10, DM, 0, ENC, false, R, IO_PATH_DM, 1, "Reads using DM transport.\n"},
        {PGN_IMAGE_OPEN, 5, FM, 0, HYB, false, R, IO_PATH_VELT, 0,
         "Image opened using Flowmark transport.\n"},
        {PGN_IMAGE_OPEN, 10, FM, 0, HYB, true, R, IO_PATH_VELT, 0,
         "Image opened using Flowmark transport.\n"},
        {PGN_IMAGE_OPEN, 10, FM, 0, HYB, false, W, IO_PATH_VELT, 0,
         "Image opened using Flowmark transport.\n"},
        {PGN_IMAGE_OPEN, 5, DM, 0, ENC, true, W, IO_PATH_DM, 0,
         "Image opened using DM transport.\n"},
        {PGN_IMAGE_OPEN, 10, DM, 0, FALLBACK | ENC, true, W, IO_PATH_DM, 1,
         "Image opened using DM transport.\n"},
        {PGN_IMAGE_OPEN, 10, DM, 0, 0, true, R, IO_PATH_VELT_SERVER, 0,
         "Image opened using VELT server transport.\n"},
    };
    // All expectations in a row run even after one fails, so every wrong field is reported.
    for (const row_t &r : rows) {
        pgn_image_transport_t t =
            pgn_image_transport(r.op, pgn_server_features(r.version), r.cfg_io,
                                r.encryption_required, r.kept, r.handle_created, r.mode);
        // Several rows share op and text, so version and kept are added to tell them apart.
        std::string what = std::string(r.text) + " version " + std::to_string(r.version) +
                           " kept " + std::to_string(r.kept);
        EXPECT_EQ(t.io_path, r.io_path) << what;
        EXPECT_EQ(t.encryption, r.encryption) << what;
        EXPECT_STREQ(t.log_text, r.text) << what;
    }
}

} // namespace
