/*
 * pgnvelt.h - the block-transfer client: images stored as content-addressed
 * BLOBs through libvelt64.so (loaded with dlopen on first use), their
 * ranges recorded with the server as extents (MI messages).
 *
 * Every call works on the image's block-transfer context (pgnvelt_ctx_t),
 * which the image's block-transfer transport owns; the per-image state,
 * pgnvelt_info_t, lives in the context's `velt_info` between the connect
 * and pgnvelt_finalize_gp.
 *
 * Results: functions returning int32_t return an STS code: a library code
 * is translated once, by pgnvelt_error_to_sts; a server's reply status by
 * ostServerErrortoStsErr; a failed MI exchange is 2060022. Functions
 * returning uint32_t return a library code. Nothing here throws.
 */
#ifndef QV_PGNVELT_H
#define QV_PGNVELT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ost_mi.h"
#include "sts_host.h"
#include "velt2.h"

/* Credential modes (pgnvelt_info_t::mode). */
#define PGNVELT_MODE_NONE 0x0D70A169u
#define PGNVELT_MODE_AES128 0x08A361DCu
#define PGNVELT_MODE_AES256 0x0B615B7Bu
#define PGNVELT_MODE_CERTIFICATE 0x01A2B3C4u

/* The server's reply status: admin alerts are switched off for the image. */
#define PGNVELT_ADMIN_ALERTS_OFF 0x21E0003Du

/* Block-transfer statistics of an image (the image's `velt_stats`). */
struct pgnvelt_stats_t {
    double plugin_time; /* seconds in writes, includes and close */
    uint64_t counters[12];
};
#define PGN_VELT_VIRTUAL_TX 0
#define PGN_VELT_VIRTUAL_RX 1
#define PGN_VELT_ACTUAL_TX 2
#define PGN_VELT_ACTUAL_RX 3
#define PGN_VELT_INPUT 4
#define PGN_VELT_UNIQUE_PRE 5 /* also sent as IngestUniqueBytes */
#define PGN_VELT_UNIQUE_COMP 6
#define PGN_VELT_INGEST_DATA 7
#define PGN_VELT_INGEST_SYNTH 8
#define PGN_VELT_CLOSE_LATENCY_MS 9
#define PGN_VELT_SYNTH_EXTENTS 10
#define PGN_VELT_DATA_EXTENTS 11

/* The 26 timed library operations, in the order of the close's table. */
enum pgnvelt_op_t {
    VOP_SESSION_CREATE,
    VOP_SESSION_START,
    VOP_SESSION_FINISH,
    VOP_SESSION_DESTROY,
    VOP_STORE_CREATE,
    VOP_STORE_START,
    VOP_STORE_TAG,
    VOP_STORE_FINISH,
    VOP_STORE_DESTROY,
    VOP_RETRIEVE_CREATE,
    VOP_RETRIEVE_START,
    VOP_RETRIEVE_SEEK,
    VOP_RETRIEVE_FINISH,
    VOP_RETRIEVE_DESTROY,
    VOP_BUFFER_CREATE,
    VOP_BUFFER_ATTACH_MEMORY,
    VOP_RETRIEVE_BUFFER,
    VOP_STORE_BUFFER,
    VOP_BUFFER_DESTROY,
    VOP_BUFFER_ATTACH_TAG,
    VOP_BUFFER_SEEK,
    VOP_BUFFER_DETACH,
    VOP_ASCII_TO_TAG,
    VOP_TAG_TO_ASCII,
    VOP_STORE_LINK_STATS,
    VOP_STORE_OP_STATS,
    VOP_COUNT
};
/* "velt2_session_create", ... */
const char *pgnvelt_op_name(int op);

struct pgnvelt_op_stat_t {
    double seconds = 0;
    int32_t calls = 0;
};

/* A tag buffer: one length byte, then the tag (length 0: none / sparse). */
struct pgnvelt_tag_t {
    uint8_t b[VELT2_TAG_BUFFER_MAX] = {};
    uint8_t len() const { return b[0]; }
    bool empty() const { return b[0] == 0; }
    void clear() { b[0] = 0; }
    bool same(const pgnvelt_tag_t &o) const;
};

/* Per-image block-transfer state. */
struct pgnvelt_info_t {
    uint32_t mode = 0;
    uint64_t blob_size = 0;
    velt2_handle_t handle = nullptr;
    uint32_t tag_len = 0;
    uint32_t session_started = 0;
    velt2_session_t session = nullptr;
    velt2_store_t store = nullptr;
    velt2_retrieve_t retrieve = nullptr;
    pgnvelt_tag_t retrieve_tag;
    std::mutex lock; /* reads of the image */
    uint64_t cache_off = 0, cache_tag_off = 0, cache_len = 0;
    pgnvelt_tag_t cache_tag;
    uint64_t current_blob_offset = 0;
    uint64_t current_image_offset = 0;
    velt2_credential_t credential = nullptr;
    pgnvelt_op_stat_t op_stats[VOP_COUNT];
};

/*
 * The block-transfer context of one image: what every call of the client
 * works on. Owned by the image's block-transfer transport and used by one
 * thread at a time (reads also take velt_info->lock). Nothing is copied in
 * or out around a call: the image's own figures are reached by pointer
 * (the image handle owns them and outlives its transport); a context made
 * alone (tests) points at figures of its own.
 */
struct pgnvelt_ctx_t {
    pgnvelt_ctx_t();
    pgnvelt_ctx_t(const pgnvelt_ctx_t &) = delete;
    pgnvelt_ctx_t &operator=(const pgnvelt_ctx_t &) = delete;

    /* Fixed when the image's transport is made. */
    uint64_t server_image = 0;
    ost_mi_ctx_t *mi = nullptr;             /* the server connection's management client */
    const sts_session_t *session = nullptr; /* for log lines */
    std::string host;                       /* where the block-transfer service is */
    const char *imgname = "";
    uint32_t io_path = 0; /* IO_PATH_VELT (16) or IO_PATH_VELT_SERVER (32) */

    /* Owned: the block-transfer state, from the connect to pgnvelt_finalize_gp. */
    std::unique_ptr<pgnvelt_info_t> velt_info;
    uint64_t reserved_space = 0; /* reserved on the LSU and not yet written */

    /* The image's figures (not owned). */
    const uint32_t *flags;              /* image flags; 0x10: last extent synthesized */
    uint32_t *img_flags;                /* OST_IMG_FLAG_*; admin alerts may be switched off */
    const double *write_time, *synth_time;
    const uint64_t *bytes_written, *bytes_synthesized;
    pgnvelt_stats_t *velt_stats;
    std::atomic<int32_t> *alert_count;  /* the server handle's admin-alert count */

    /* The figures of a context made alone. */
    struct own_t {
        uint32_t flags = 0, img_flags = 0;
        double write_time = 0, synth_time = 0;
        uint64_t bytes_written = 0, bytes_synthesized = 0;
        pgnvelt_stats_t velt_stats{};
        std::atomic<int32_t> alert_count{0};
    } own;
};

/* Image flags the client tests (OST_IMG_FLAG_*). */
#define PGNVELT_IMG_ENCRYPTION 0x0002u
#define PGNVELT_IMG_AES_128 0x0004u
#define PGNVELT_IMG_AES_256 0x0008u
#define PGNVELT_IMG_TLS_AES_256 0x0020u
#define PGNVELT_IMG_CHARGEBACK 0x0040u
#define PGNVELT_IMG_ACCELERATOR 0x0200u
#define PGNVELT_IMG_MODERN_VELT 0x0400u
#define PGNVELT_IMG_ADMIN_ALERTS 0x0800u
#define PGNVELT_IO_PATH_VELT 16u

/* ---- The library -----------------------------------------------------------
 */

/* The 39 operations, resolved from libvelt64.so. */
struct pgnvelt_api_t {
#define PGNVELT_FN(name) decltype(&::name) name
    PGNVELT_FN(velt2_initialize);
    PGNVELT_FN(velt2_finalize);
    PGNVELT_FN(velt2_strerror);
    PGNVELT_FN(velt2_free_error_string);
    PGNVELT_FN(velt2_credential_create_password);
    PGNVELT_FN(velt2_credential_create_certificate_files);
    PGNVELT_FN(velt2_credential_destroy);
    PGNVELT_FN(velt2_handle_create_remote_with_credential);
    PGNVELT_FN(velt2_connect);
    PGNVELT_FN(velt2_open);
    PGNVELT_FN(velt2_disconnect);
    PGNVELT_FN(velt2_handle_destroy);
    PGNVELT_FN(velt2_get_tag_length);
    PGNVELT_FN(velt2_session_create);
    PGNVELT_FN(velt2_session_start);
    PGNVELT_FN(velt2_session_finish);
    PGNVELT_FN(velt2_session_destroy);
    PGNVELT_FN(velt2_store_create);
    PGNVELT_FN(velt2_store_start);
    PGNVELT_FN(velt2_store_buffer);
    PGNVELT_FN(velt2_store_tag);
    PGNVELT_FN(velt2_store_finish);
    PGNVELT_FN(velt2_store_destroy);
    PGNVELT_FN(velt2_store_get_link_statistics);
    PGNVELT_FN(velt2_store_get_operation_statistics);
    PGNVELT_FN(velt2_retrieve_create);
    PGNVELT_FN(velt2_retrieve_start);
    PGNVELT_FN(velt2_retrieve_seek);
    PGNVELT_FN(velt2_retrieve_buffer);
    PGNVELT_FN(velt2_retrieve_finish);
    PGNVELT_FN(velt2_retrieve_destroy);
    PGNVELT_FN(velt2_buffer_create);
    PGNVELT_FN(velt2_buffer_attach_memory);
    PGNVELT_FN(velt2_buffer_attach_tag);
    PGNVELT_FN(velt2_buffer_seek);
    PGNVELT_FN(velt2_buffer_detach);
    PGNVELT_FN(velt2_buffer_destroy);
    PGNVELT_FN(velt2_tag_to_ascii);
    PGNVELT_FN(velt2_ascii_to_tag);
#undef PGNVELT_FN
};

/*
 * Loads libvelt64.so (the plugin's own directory first, then the loader's
 * search path) and resolves the 39 operations, once per process; then,
 * once, velt2_initialize("VELT_OST") with the INFO lines of the cache
 * settings. The caller holds the plugin's process-wide lock. Returns 0, or
 * an STS code: 2060022 when the library cannot be loaded or lacks an
 * operation (ERROR line naming the path and the loader's reason), the
 * translated initialisation failure.
 */
int32_t pgnvelt_api_initialize(const sts_session_t *session);
/* The resolved table (null before a successful load). Tests may replace
 * entries to inject failures. */
pgnvelt_api_t *pgnvelt_api();
/* At the final terminate (caller holds the process-wide lock): finalises
 * the library when it was initialised, and forgets that it was. */
void pgnvelt_api_finalize_gp();
/* Pause between connection attempts while the server is full (10 s;
 * tests shorten it). */
void pgnvelt_set_retry_interval_ms(int ms);
/* True while the library is initialised. */
bool pgnvelt_api_initialized();

/* STS code of a library code (VELT2_E_*): the one translation of the
 * library's codes. 0 stays 0; a full store or used-up quota is 2060031; a
 * code without a meaning of its own is 2060022. */
int32_t pgnvelt_error_to_sts(uint32_t code);

/* ---- Record, connection
 * ------------------------------------------------------- */

/* A new unconnected record for an image with `img_flags`, `blob_size`
 * bytes per BLOB. Null when blob_size is 0 (ERROR line; a server that
 * reports no BLOB size cannot be written by block transfer) or memory is
 * short. */
std::unique_ptr<pgnvelt_info_t> pgnvelt_info_create(const sts_session_t *session,
                                                    uint32_t img_flags, uint64_t blob_size);
/* Connects the context's record: credential, handle, connect with retries,
 * open, session, tag length. A failure tears down what was made. */
int32_t pgnvelt_connect_new_session_gp(pgnvelt_ctx_t *v);
/* Library code. Connects, retrying while the server is full, for at most
 * DATA_CONNECTION_BUSY_TIMEOUT seconds. */
uint32_t handle_velt_connect_retry(pgnvelt_ctx_t *v, velt2_handle_t handle, bool plugin_side);
/* Finishes an open BLOB (its result is returned), a retrieve, the session;
 * disconnects and destroys the handle and credential. */
int32_t pgnvelt_disconnect_gp(pgnvelt_ctx_t *v);
/* Releases the context's record (after pgnvelt_disconnect_gp). */
void pgnvelt_finalize_gp(pgnvelt_ctx_t *v);
/* The INFO table of the timed calls ("Image Name: %s" ... total). */
void pgnvelt_log_op_stats(const pgnvelt_ctx_t *v);

/* ---- Store path
 * ---------------------------------------------------------------- */

int32_t pgnvelt_write_gp(pgnvelt_ctx_t *v, const void *buf, uint64_t len, uint64_t offset,
                          uint64_t *written);
int32_t finish_blob_in_image_gp(pgnvelt_ctx_t *v);
int32_t pgnvelt_reserve_lsu_gp(pgnvelt_ctx_t *v, uint64_t len, bool round_up);

/* ---- Include in image (pgnvelt_stitch.cpp)
 * ------------------------------------------------------- */

/*
 * Stitches `len` bytes of the source image from `src_off` into the target
 * image at `tgt_off` by reference: the target's BLOB takes ranges of the
 * source's BLOBs (their tags and offsets), no byte of them moves.
 * *included: the bytes stitched, also after a failure (the target's BLOB
 * stays open with them). STS code: 2060001 for a target offset below
 * the target's current offset, or a source range that is sparse or not
 * mapped; the extent look-up's failure; a library failure translated; the
 * result of finishing a full target BLOB. Takes the source's lock while it
 * uses the source's tag cache.
 */
int32_t pgnvelt_include_in_image_gp(pgnvelt_ctx_t *src, uint64_t src_off, uint64_t len,
                                     pgnvelt_ctx_t *tgt, uint64_t tgt_off, uint64_t *included);

/* ---- Retrieve path
 * ------------------------------------------------------------- */

/* Reads up to `len` bytes at `offset`; *bytes_read may be short at the end
 * of the image (result 0). A failed extent look-up or retrieve is an error,
 * never a short read. */
int32_t pgnvelt_read_gp(pgnvelt_ctx_t *v, void *buf, uint64_t len, uint64_t offset,
                         uint64_t *bytes_read);

#endif
