/*
 * pgnimage.h - backup images: the image handle the host holds between a
 * create or open and its close, the choice of transport from the server's
 * reply, the server handle's data mover session, reads and writes on the
 * data mover path, close with its completion flag, image properties and
 * image lists, and the converters of the host's version 10 image records.
 *
 * Every function returning int returns an STS code (0 on success) unless its
 * comment says otherwise. Handles are heap records owned by the host between
 * the call that hands them out and the matching close, which frees them.
 */
#ifndef QV_PGNIMAGE_H
#define QV_PGNIMAGE_H

#include <cstdint>

#include "dm.h"
#include "pgnserver.h"
#include "pgnimage_transport.h"
#include "pgnvelt.h"
#include "sts_host.h"

/* Transports of an image (`io_path`). */
#define IO_PATH_DM 2u
#define IO_PATH_VELT 16u
#define IO_PATH_VELT_SERVER 32u

/* Request and reply flags of the V3 create and open messages. */
#define OST_IMG_FLAG_HYBRID 0x0001u
#define OST_IMG_FLAG_ENCRYPTION 0x0002u
#define OST_IMG_FLAG_ENCRYPTION_AES_128_BIT 0x0004u
#define OST_IMG_FLAG_ENCRYPTION_AES_256_BIT 0x0008u
#define OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT 0x0020u
#define OST_IMG_FLAG_CHARGEBACK 0x0040u
#define OST_IMG_FLAG_DM_ENCRYPTION 0x0080u
#define OST_IMG_FLAG_DM_FALLBACK 0x0100u
#define OST_IMG_FLAG_ACCELERATOR 0x0200u
#define OST_IMG_FLAG_MODERN_VELT 0x0400u
#define OST_IMG_FLAG_ADMIN_ALERTS 0x0800u
#define OST_IMG_FLAG_HYBRID_AND_ACCEL 0x1000u

/* Bits of the server handle's `flags` set by the image operations. */
#define PGN_SH_IMAGE_CREATED 0x10u   /* an image was created through the handle */
#define PGN_SH_IMAGE_INCLUDED 0x100u /* an include in image was done through it */

/* `mode` of an image handle. */
#define PGN_IMG_MODE_WRITE 0x1u
#define PGN_IMG_MODE_CREATED 0x501u

/* `flags` of an image handle. */
#define PGN_IMG_OPDUP_SOURCE 0x1u
#define PGN_IMG_OPDUP_TARGET 0x2u
#define PGN_IMG_DM_CREATED 0x4u
#define PGN_IMG_NOT_PHYSICAL_LSU 0x8u
#define PGN_IMG_LAST_SYNTH 0x10u

/* `opdup_flags` of an image handle. */
#define PGN_OPDUP_BACKUP_EXEC 0x1u
#define PGN_OPDUP_FLUSH_FAILED 0x2u

/* `img_info_flags` of image properties: the image's creation completed. */
#define PGN_IMG_INFO_CREATED 0x4u

/* `partner_type` of an optimized-duplication partner: the target image. */
#define PGN_OPDUP_TGTIMG 2u

/* Offsets and lengths are expected in multiples of this (logged, not refused). */
#define STS_BLOCK_SIZE 512u
/* Seconds between two data mover session checks of one image during writes. */
#define PGN_DM_CHECK_INTERVAL 30
/* Seconds between two progress lines of one image. */
#define PGN_PROGRESS_INTERVAL 300

#define PGN_IMGNAME_MAX 1061
/* Flag text buffer: 1023 characters and the NUL. */
#define PGN_FLAG_TEXT_MAX 1024

/* An open DM file, closed with dm_close when its owner lets it go (before
 * the session it belongs to: declare it after that session). */
struct pgn_dm_file_closer_t {
    void operator()(dm_file_t *f) const { dm_close(f); }
};
using pgn_dm_file_ptr = std::unique_ptr<dm_file_t, pgn_dm_file_closer_t>;

/* Closes the DM file *f holds (none: 0); the DM code of dm_close. */
int pgn_dm_file_close(pgn_dm_file_ptr *f);

/* Block-transfer statistics of an image (indexes PGN_VELT_* in pgnvelt.h). */
using pgn_velt_stats_t = pgnvelt_stats_t;

/* One open image. Used by one host thread at a time. */
struct pgn_image_handle_t {
    uint64_t server_image;            /* the server's handle of the open image */
    const sts_session_t *log_ctx;     /* the server handle's session */
    pgn_server_handle_t *sh;          /* not owned */
    pgn_sh_ref_t sh_ref;              /* the reference on sh the handle holds */
    std::shared_ptr<dm_client_t> dm;  /* the data mover session rmtfd belongs to */
    pgn_dm_file_ptr rmtfd;            /* owned: the image's DM file, null when none is open */
    char lsu_name[STS_MAX_LSU_NAME];
    char imgname[PGN_IMGNAME_MAX];    /* DM file name behind the last '/' */
    uint32_t mode;                    /* PGN_IMG_MODE_* */
    uint64_t open_size;               /* DM file size at open, 0 after create */
    uint32_t flags;                   /* PGN_IMG_* */
    pgn_image_handle_t *partner;      /* optimized duplication, not owned */
    uint32_t partner_type;
    uint64_t acc_src_offset, acc_tgt_offset, acc_len;
    uint32_t opdup_flags;             /* PGN_OPDUP_* */
    double write_time, synth_time, read_time, start_time; /* seconds */
    uint64_t bytes_written, bytes_synthesized, bytes_read;
    pgn_velt_stats_t velt_stats;
    int64_t last_progress_log;        /* epoch seconds */
    int32_t write_error;              /* sticky: the first failed write (STS code) */
    uint32_t opsynth_role;
    pgn_image_handle_t *opsynth_partner;
    uint64_t opsynth_src_offset, opsynth_tgt_offset, opsynth_len;
    uint32_t opsynth_flush_failed;
    uint32_t img_flags;               /* OST_IMG_FLAG_* of the reply */
    /* Owned: the transport the reply chose, with its state (the data
     * mover's session check; the block-transfer state and caches). */
    std::unique_ptr<pgn_transport_t> transport;
};

/* Image list handle handed to the host. */
struct pgn_image_list_t {
    pgn_server_handle_t *sh;
    pgn_sh_hold_t hold; /* keeps sh's record while the list lives */
    uint64_t server_list;
    uint64_t conn_gen; /* the management connection it was opened on */
};

inline pgn_image_handle_t *pgn_ih(sts_image_handle_t h)
{
    return reinterpret_cast<pgn_image_handle_t *>(h);
}
inline pgn_image_list_t *pgn_il(sts_image_list_handle_t h)
{
    return reinterpret_cast<pgn_image_list_t *>(h);
}

/* ---- Version 10 records -------------------------------------------------- */

/* The seven shared fields; the application part is ignored. */
void pgn_image_def_v10_to_v9(const sts_image_def_v10_t *in, sts_image_def_v9_t *out);
/* Clears the record, stores 7 in the leading word, copies the seven fields. */
void pgn_image_def_v9_to_v10(const sts_image_def_v9_t *in, sts_image_def_v10_t *out);
/* Clears the record and copies field by field. */
void pgn_image_info_v9_to_v10(const sts_image_info_v9_t *in, sts_image_info_v10_t *out);

/* "NONE", the names of the set bits joined by " | ", "UNKNOWN (0x%x)" for the
 * rest. `out` holds PGN_FLAG_TEXT_MAX bytes. */
const char *pgn_img_flag_text(uint32_t flags, char out[PGN_FLAG_TEXT_MAX]);

/* ---- Create, open, delete -------------------------------------------------- */

/*
 * Creates an image and its DM file. On success *out gets the handle
 * (freed by pgn_close_image), open_handle_count and sh->refcnt grow by one.
 * Errors: 2060010, 2060001 (null argument, DM path longer than 253
 * characters), 2060002, 2060006 (exists, old servers), 2060016 (a
 * block-transfer transport, or a session that would have to be encrypted),
 * the server's status or the DM error translated. A failure after the server
 * created the image closes (flag 0) and deletes it again.
 */
int pgn_create_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int flags,
                     sts_image_handle_t *out);

/*
 * Opens an image for STS_O_READ or STS_O_WRITE. As create; also 2060005 for
 * a read of an image whose creation has not completed, 2060013/2060018 for a
 * missing image. A failure after the server opened the image closes it.
 */
int pgn_open_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int mode,
                   sts_image_handle_t *out);

/* Deletes an image (data and catalogue entry on the server). */
int pgn_delete_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def);

/* OST_CLOSE_IMAGE with the completion flag. */
int pgn_close_image_mi(pgn_server_handle_t *sh, uint64_t server_image, int32_t complete);
/* OST_DELETE_IMAGE. */
int pgn_delete_image_mi(pgn_server_handle_t *sh, const char *lsu_name,
                        const sts_image_def_v9_t *def);
/* One image-and-count request (OST_WRITE_IMAGE, OST_RESERVE_LSUSPACE) whose
 * reply is a status: STS_EOK, the send failure, or the server's status as an
 * STS code (logged). */
int pgn_image_count_mi(pgn_server_handle_t *sh, uint32_t msg, uint64_t server_image,
                       uint64_t count, const char *send_failed, const char *no_reply);
/* OST_WRITE_IMAGE: bytes of a reservation a transfer left unused. */
int pgn_write_image_mi(pgn_server_handle_t *sh, uint64_t server_image, uint64_t count);

/*
 * Makes sure the server handle has a live data mover session (sh->dm),
 * created on first use, and again after its connection was lost, towards
 * the management session's peer on `dm_port`. Creation is serialised per
 * server handle (other handles are not held up), so a handle never gets two
 * at once; images still using a lost session keep it until they close.
 * 2060016 when `encryption` is set (this build has no TLS for data
 * sessions: an image that must be encrypted is refused rather than sent in
 * clear), else the DM error translated. On success *out (when not null)
 * gets the session.
 */
int ostDmSession(pgn_server_handle_t *sh, uint32_t dm_port, int32_t encryption, uint32_t io_path,
                 std::shared_ptr<dm_client_t> *out = nullptr);

/* True for a DM result that means the session's connection is gone. */
bool pgn_dm_conn_lost(int dm_rc);
/* After a failure `dm_rc` on session `dc` of sh: a lost connection marks the
 * session lost (when it is still sh's), so the next image makes a new one. */
void pgn_dm_note_failure(pgn_server_handle_t *sh, const dm_client_t *dc, int dm_rc);

/* STS code of a DM result: no page or message slot in time (a stalled
 * appliance) 2060014, other negative codes by transport_error_to_sts, a
 * server's positive status by its errno meaning. */
int pgn_dm_error_to_sts(int dm_rc);

/* ---- Reads and writes ------------------------------------------------------ */

int pgn_read_image(sts_image_handle_t img, void *buf, uint64_t len, uint64_t offset,
                   uint64_t *bytes_read);
int pgn_read_image_ex(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                      uint64_t *bytes_read);
/* A failed or short write makes the handle sticky-failed: later writes
 * return the same code and the close sends completion flag 0 and fails. */
int pgn_write_image(sts_image_handle_t img, const void *buf, uint64_t len, uint64_t offset,
                    uint64_t *bytes_written);

/* ---- Close, properties, lists --------------------------------------------- */

/*
 * Closes an image: data mover sync and close, OST_CLOSE_IMAGE with the host's
 * completion flag only when nothing pending failed (else 0), throughput
 * lines, then frees the handle whatever happened (past the null checks).
 * The result is the first failure: a failed write (which also makes the
 * flag 0), the DM error translated, a pending duplication or synthesis
 * failure (2060014 for an earlier one), the transport's teardown, the
 * server's answer; 2060022 when the server handle's count was already 0.
 */
int pgn_close_image(sts_image_handle_t img, int complete);

int pgn_get_image_prop(sts_image_handle_t img, sts_image_info_v9_t *out);
int pgn_get_image_prop_byname(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                              sts_image_info_v9_t *out);

/* Image lists: open (the list counts as an open handle), next definition
 * (2060013 after the last), close (the handle stays valid when it fails). */
int pgn_open_image_list(const sts_lsu_t *lsu, int type, sts_image_list_handle_t *out);
int pgn_list_image(sts_image_list_handle_t list, sts_image_def_v9_t *out);
int pgn_close_image_list(sts_image_list_handle_t list);

#endif
