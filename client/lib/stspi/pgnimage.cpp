/*
 * pgnimage.cpp - image handles: create, open and delete of images, the
 * transport chosen from the server's reply, the server handle's data mover
 * session, image properties, image lists and the version 10 converters.
 * Reads, writes and close live in pgnimage_io.cpp.
 */
#include "pgnimage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "log.h"
#include "ostutil.h"
#include "pgnconfig.h"
#include "pgnentry.h"
#include "pgnimage_int.h"
#include "sts_err.h"

namespace {

/* Creation of a server handle's data mover session; held across the
 * connection so that two images reaching ostDmSession at once leave exactly
 * one session in the handle. */
std::mutex dm_session_lock;

// Entry i names the flag bit 1 << i, so the order must follow the bit values. Index 4 (0x10) is
// null, and pgn_img_flag_text reports that bit under UNKNOWN. The 13 entries cover bits 0 to 12.
const char *const flag_names[] = {
    "OST_IMG_FLAG_HYBRID",           "OST_IMG_FLAG_ENCRYPTION",
    "OST_IMG_FLAG_ENCRYPTION_AES_128_BIT", "OST_IMG_FLAG_ENCRYPTION_AES_256_BIT",
    nullptr, /* 0x10 has no name */
    "OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT", "OST_IMG_FLAG_CHARGEBACK",
    "OST_IMG_FLAG_DM_ENCRYPTION",    "OST_IMG_FLAG_DM_FALLBACK",
    "OST_IMG_FLAG_ACCELERATOR",      "OST_IMG_FLAG_MODERN_VELT",
    "OST_IMG_FLAG_ADMIN_ALERTS",     "OST_IMG_FLAG_HYBRID_AND_ACCEL",
};

/* The reply of any create or open form, in one shape. */
struct image_reply_t {
    // The zero defaults matter: the version 2 and plain reply forms leave reply_flags at 0, and
    // the plain form also leaves dm_port at 0.
    int32_t status = 0;
    uint64_t handle = 0;
    int32_t dm_port = 0;
    uint32_t reply_flags = 0;
};

// The layout is chosen by the message that was sent, so the caller must pass the same msg it used
// for the request. The V3 create and open replies carry dm_port and reply_flags. V2 carries
// dm_port only. Every other message is read as a plain handle reply. The function always returns
// 0.
int image_reply_of(uint32_t msg, const ost_reply_t &rep, image_reply_t *out)
{
    if (msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3) {
        const auto *r = rep.as<ost_image_v3_reply>();
        *out = {r->status, r->handle, r->dm_port, (uint32_t)r->reply_flags};
    } else if (msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2) {
        const auto *r = rep.as<ost_image_v2_reply>();
        *out = {r->status, r->handle, r->dm_port, 0};
    } else {
        const auto *r = rep.as<ost_handle_reply>();
        *out = {r->status, r->handle, 0, 0};
    }
    return 0;
}

// Any mode other than STS_O_READ prints as STS_O_WRITE, including undefined modes. This function
// is used only for log text.
const char *stsmode_name(int mode) { return mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE"; }

} // namespace

/* ---- Shared helpers (pgnimage_int.h) -------------------------------------- */

int pgn_image_exit_level(int rc) { return sts_exit_is_quiet(rc) ? LOG_DEBUG : LOG_ERROR; }

// Returns whole milliseconds of the steady clock, expressed as seconds. The epoch is unspecified,
// so only differences such as start_time against a later tick mean anything.
double pgn_tick_seconds()
{
    using namespace std::chrono;
    return (double)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() /
           1000.0;
}

// The whole host struct is copied first, and then the last byte of each text field is forced to
// NUL. Later %s logging, strncmp and by-name lookups therefore stop inside the field even if the
// host sent unterminated text.
void pgn_image_def_local(const sts_image_def_v9_t *in, sts_image_def_v9_t *out)
{
    memcpy(out, in, sizeof *out);
    out->img_basename[sizeof out->img_basename - 1] = '\0';
    out->img_date[sizeof out->img_date - 1] = '\0';
    out->img_text32[sizeof out->img_text32 - 1] = '\0';
    out->img_text1024[sizeof out->img_text1024 - 1] = '\0';
    out->img_text16[sizeof out->img_text16 - 1] = '\0';
}

void BackupExecImageDateFixup(const sts_session_t *session, sts_image_def_v9_t *d)
{
    // This applies only when the basename starts with BEOST and the date is empty; the date
    // becomes ten zeros. Callers apply it to the copy d that goes to the server and into the DM
    // path, while host_def keeps the host's text for logs.
    if (strncmp(d->img_basename, "BEOST", 5) == 0 && d->img_date[0] == '\0') {
        pgn_copy_text(d->img_date, sizeof d->img_date, "0000000000");
        PLOG(LOG_WARNING, session, "%s: BackupExec: img_date field is empty\n",
             "BackupExecImageDateFixup");
    }
}

// Only pointers are stored, into d's arrays, so d must stay alive and unchanged until the request
// using out has been sent.
void pgn_image_def_to_server(sts_image_def_v9_t *d, ost_image_def *out)
{
    out->img_basename = d->img_basename;
    out->img_date = d->img_date;
    out->img_text32 = d->img_text32;
    out->img_text1024 = d->img_text1024;
    out->img_word1 = d->img_word1;
    out->img_word2 = d->img_word2;
    out->img_text16 = d->img_text16;
}

// The copies back to the host are bounded by each host field's size. The two words are copied as
// values.
void pgn_image_def_to_host(const ost_image_def *in, sts_image_def_v9_t *out)
{
    pgn_copy_text(out->img_basename, sizeof out->img_basename, in->img_basename);
    pgn_copy_text(out->img_date, sizeof out->img_date, in->img_date);
    pgn_copy_text(out->img_text32, sizeof out->img_text32, in->img_text32);
    pgn_copy_text(out->img_text1024, sizeof out->img_text1024, in->img_text1024);
    out->img_word1 = in->img_word1;
    out->img_word2 = in->img_word2;
    pgn_copy_text(out->img_text16, sizeof out->img_text16, in->img_text16);
}

int pgn_image_dm_path(const pgn_server_handle_t *sh, const char *lsu_name,
                      const sts_image_def_v9_t *d, std::string *path, std::string *imgname)
{
    // Example: server srv, host h1, LSU L, basename img and date 20 give srv_h1/L/img_20.img, and
    // imgname img_20.img. A negative n or a length above DM_NAME_MAX is refused with STS_EINVAL,
    // and nothing is sent to the server.
    char buf[4 * STS_MAX_IMAGE_NAME];
    int n = snprintf(buf, sizeof buf, "%s_%s/%s/%s_%s.img", sh->server_name, sh->host, lsu_name,
                     d->img_basename, d->img_date);
    if (n < 0 || n > DM_NAME_MAX) {
        PLOG(LOG_ERROR, sh->log_ctx,
             "DM path of image %s is %d characters long, at most %d are allowed\n",
             d->img_basename, n, DM_NAME_MAX);
        return STS_EINVAL;
    }
    *path = buf;
    // Either slash or backslash counts as a separator. A path with neither makes imgname the whole
    // path.
    size_t cut = path->find_last_of("/\\");
    *imgname = cut == std::string::npos ? *path : path->substr(cut + 1);
    return STS_EOK;
}

/* ---- Converters ----------------------------------------------------------- */

void pgn_image_def_v10_to_v9(const sts_image_def_v10_t *in, sts_image_def_v9_t *out)
{
    // Each field is copied with memcpy at the v9 field size, without forcing a terminator. Fields
    // of the v10 struct that have no v9 counterpart are dropped.
    memcpy(out->img_basename, in->img_basename, sizeof out->img_basename);
    memcpy(out->img_date, in->img_date, sizeof out->img_date);
    memcpy(out->img_text32, in->img_text32, sizeof out->img_text32);
    memcpy(out->img_text1024, in->img_text1024, sizeof out->img_text1024);
    out->img_word1 = in->img_word1;
    out->img_word2 = in->img_word2;
    memcpy(out->img_text16, in->img_text16, sizeof out->img_text16);
}

void pgn_image_def_v9_to_v10(const sts_image_def_v9_t *in, sts_image_def_v10_t *out)
{
    // Zeroing first gives every v10-only field the value 0. img_value0 is then set to the constant
    // 7 before the shared fields are copied.
    memset(out, 0, sizeof *out);
    out->img_value0 = 7;
    memcpy(out->img_basename, in->img_basename, sizeof out->img_basename);
    memcpy(out->img_date, in->img_date, sizeof out->img_date);
    memcpy(out->img_text32, in->img_text32, sizeof out->img_text32);
    memcpy(out->img_text1024, in->img_text1024, sizeof out->img_text1024);
    out->img_word1 = in->img_word1;
    out->img_word2 = in->img_word2;
    memcpy(out->img_text16, in->img_text16, sizeof out->img_text16);
}

void pgn_image_info_v9_to_v10(const sts_image_info_v9_t *in, sts_image_info_v10_t *out)
{
    // The info struct's own img_value0 is 0, while the nested definition gets 7 from
    // pgn_image_def_v9_to_v10. Unlike info_to_host, this converter also copies img_block.
    memset(out, 0, sizeof *out);
    out->img_value0 = 0;
    pgn_image_def_v9_to_v10(&in->img_def, &out->img_def);
    memcpy(out->img_info_text512, in->img_info_text512, sizeof out->img_info_text512);
    memcpy(out->img_info_text1024, in->img_info_text1024, sizeof out->img_info_text1024);
    out->img_size = in->img_size;
    out->img_value2 = in->img_value2;
    memcpy(out->img_block, in->img_block, sizeof out->img_block);
    out->img_info_flags = in->img_info_flags;
}

// Example: flags 0x101 set bits 0 and 8 and give "OST_IMG_FLAG_HYBRID | OST_IMG_FLAG_DM_FALLBACK".
// Flags 0x10 give "UNKNOWN (0x10)" because that entry is null. Flags 0 give "NONE". The text is
// copied into out with PGN_FLAG_TEXT_MAX as the bound.
const char *pgn_img_flag_text(uint32_t flags, char out[PGN_FLAG_TEXT_MAX])
{
    if (flags == 0) {
        pgn_copy_text(out, PGN_FLAG_TEXT_MAX, "NONE");
        return out;
    }
    std::string s;
    uint32_t named = 0;
    // The loop stops at the table's 13 entries, so bits 13 to 31 are never named and always fall
    // into rest.
    for (unsigned bit = 0; bit < sizeof flag_names / sizeof flag_names[0]; bit++) {
        uint32_t v = 1u << bit;
        if (flag_names[bit] == nullptr || (flags & v) == 0)
            continue;
        if (!s.empty())
            s += " | ";
        s += flag_names[bit];
        named |= v;
    }
    // rest collects every set bit that no name covered, and all of them are printed together as
    // one hexadecimal value.
    uint32_t rest = flags & ~named;
    if (rest != 0) {
        char tail[64];
        snprintf(tail, sizeof tail, "%sUNKNOWN (0x%x)", s.empty() ? "" : " | ", rest);
        s += tail;
    }
    pgn_copy_text(out, PGN_FLAG_TEXT_MAX, s.c_str());
    return out;
}

// Zero and negative codes go straight to the transport mapping. Positive codes are errno values:
// five are mapped directly, and any other is first converted by dm_status_to_err.
int pgn_dm_error_to_sts(int dm_rc)
{
    if (dm_rc <= 0)
        return transport_error_to_sts(dm_rc);
    switch (dm_rc) {
    case ENOENT: return STS_ENOENT;
    case EEXIST: return STS_EEXIST;
    case ENOSPC: return STS_ENOSPC;
    case EACCES:
    case EPERM: return STS_EACCESS;
    case EBUSY: return STS_EBUSY;
    default: return transport_error_to_sts(dm_status_to_err((uint32_t)dm_rc));
    }
}

/* ---- Server requests ------------------------------------------------------- */

int pgn_close_image_mi(pgn_server_handle_t *sh, uint64_t server_image, int32_t complete)
{
    const sts_session_t *session = sh->log_ctx;
    // complete is passed to the server unchanged. Both rollback paths in this file pass 0.
    ost_close_image_request req{server_image, complete};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_CLOSE_IMAGE, &req, &rep,
                              "Message(OST_CLOSE_IMAGE) Send Failed:%s\n",
                              "Reply for OST_CLOSE_IMAGE is NULL\n");
    if (rc != STS_EOK)
        return rc;
    int32_t status = rep.as<ost_status_reply>()->status;
    if (status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)status);
        PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        pgn_log_server_status(sh, OST_CLOSE_IMAGE, 4);
    }
    return rc;
}

int pgn_delete_image_mi(pgn_server_handle_t *sh, const char *lsu_name,
                        const sts_image_def_v9_t *def)
{
    const sts_session_t *session = sh->log_ctx;
    // Local copies give terminated LSU and image text. The request points into these locals, so
    // they must outlive pgn_send_request.
    char lsu[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu, sizeof lsu, lsu_name);
    sts_image_def_v9_t d;
    pgn_image_def_local(def, &d);
    ost_image_request req{};
    req.lsu_name = lsu;
    pgn_image_def_to_server(&d, &req.img_def);
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_DELETE_IMAGE, &req, &rep,
                              "Message(OST_DELETE_IMAGE) Send Failed:%s\n",
                              "Reply for OST_DELETE_IMAGE is NULL\n");
    if (rc != STS_EOK)
        return rc;
    int32_t status = rep.as<ost_status_reply>()->status;
    if (status == 0)
        return STS_EOK;
    rc = ostServerErrortoStsErr((uint32_t)status);
    // A missing image is still returned as an error, but it is logged as a warning, not an error.
    if (rc == STS_ENO_MORE || rc == STS_ENOENT)
        PLOG(LOG_WARNING, session, "stspi_delete_image on a non-existent image\n");
    else
        PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
    return rc;
}

int pgn_write_image_mi(pgn_server_handle_t *sh, uint64_t server_image, uint64_t count)
{
    const sts_session_t *session = sh->log_ctx;
    ost_image_count_request req{server_image, count};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_WRITE_IMAGE, &req, &rep,
                              "Message(OST_WRITE_IMAGE) Send Failed:%s\n",
                              "Reply for OST_WRITE_IMAGE is NULL\n");
    if (rc == STS_EOK) {
        int32_t status = rep.as<ost_status_reply>()->status;
        if (status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)status);
            PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        }
    }
    // This warning about used bytes is logged on both a send failure and a server refusal. rc
    // carries whichever failure occurred.
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, session, "LSU information might show incorrect used bytes\n");
    return rc;
}

/* ---- Data mover session ------------------------------------------------------ */

int ostDmSession(pgn_server_handle_t *sh, uint32_t dm_port, int32_t encryption, uint32_t io_path)
{
    static const char *const fn = "ostDmSession";
    const sts_session_t *session = sh->log_ctx;
    // The lock is held for the whole function, including the network connect in dm_client_create.
    // Concurrent calls for different server handles therefore also wait on one another.
    std::lock_guard<std::mutex> guard(dm_session_lock);
    // Only an image that asks for encryption is checked against the existing session. An image
    // that allows plain text reuses an existing session whatever its tls_flags.
    if (sh->dm != nullptr && encryption != 0 && (sh->dm->tls_flags & 0x2) == 0) {
        /* The shared session was opened for an image that allowed plain
         * text; one that needs encryption never travels over it. */
        PLOG(LOG_ERROR, session,
             "%s:%d image data must be encrypted and the data session to %s is not: "
             "refusing to send it in clear text\n",
             fn, __LINE__, sh->host);
        return STS_ENOT_SUPPORTED;
    }
    // The first image to get here fixes the session's port, encryption and size mode for the
    // server handle. Later callers' dm_port and io_path are ignored once sh->dm exists.
    if (sh->dm != nullptr) {
        PLOG(LOG_DEBUG, session, "%s:%d connection already established to host %s\n", fn,
             __LINE__, sh->host);
        return STS_EOK;
    }
    PLOG(LOG_DEBUG, session, "%s:%d Establishing new connection to host %s:%u\n", fn, __LINE__,
         sh->host, dm_port);
    std::string host = sh->host;
    // The peer address of the management connection is preferred over sh->host, so data goes to
    // the address the control connection actually reached. A null or empty peer falls back to
    // sh->host.
    if (sh->conn != nullptr && sh->conn->mi != nullptr) {
        const char *peer = ost_mi_peer_addr(sh->conn->mi);
        if (peer != nullptr && *peer != '\0')
            host = peer;
    }
    // small is 1 only for the two VELT io paths and 0 for DM.
    int small = (io_path == IO_PATH_VELT || io_path == IO_PATH_VELT_SERVER) ? 1 : 0;
    std::string cert_dir = ost_tls_dir();
    int drc = 0;
    dm_client_t *dc = dm_client_create(host.c_str(), (int)dm_port, (void *)session, small,
                                       cert_dir.c_str(), encryption, &drc);
    if (dc == nullptr) {
        PLOG(LOG_ERROR, session, "Could not open DM session to server %s:%u\n", host.c_str(),
             dm_port);
        // If the mapped code is STS_EOK, STS_ESOFTWARE is returned instead, so a null client never
        // reports success.
        int rc = pgn_dm_error_to_sts(drc);
        return rc != STS_EOK ? rc : STS_ESOFTWARE;
    }
    sh->dm = dc;
    PLOG(LOG_DEBUG, session, "%s:%d Successfully created connection to host %s:%u\n", fn,
         __LINE__, host.c_str(), dm_port);
    return STS_EOK;
}

/* ---- Create ---------------------------------------------------------------- */

namespace {

/* The flags of a version 3 create or open reply, as the image keeps them:
 * logged, and on a version 6 server with the admin-alert bits added. */
uint32_t reply_flags_kept(const sts_session_t *session, const char *msgname, int32_t reply_flags,
                          int ver, int32_t cfg_io)
{
    char ft[PGN_FLAG_TEXT_MAX];
    uint32_t kept = (uint32_t)reply_flags;
    PLOG(LOG_DEBUG, session, "%s reply flags = %s\n", msgname, pgn_img_flag_text(kept, ft));
    // This check only logs. The caller decides the transport from the HYBRID bit itself.
    if (cfg_io == IO_PATH_CFG_VELT && (kept & OST_IMG_FLAG_HYBRID) == 0)
        PLOG(LOG_DEBUG, session, "Dropping back to non %s mode\n", "Flowmark");
    // Only a server of exactly version 6 gets the three extra bits; version 7 and above are left
    // as the reply gave them. The added bits do not include DM_FALLBACK.
    if (ver == 6) {
        kept |= OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_MODERN_VELT | OST_IMG_FLAG_ADMIN_ALERTS;
        PLOG(LOG_INFO, session, "Admin alerts enabled: ver=%d\n", 6);
    }
    return kept;
}

/* A new, empty image handle and the DM path of the image. The path is
 * checked before anything is asked of the server: two long names must never
 * share a DM file. Returns 0, 2060002 or the path's refusal; *ih may be set
 * (and is the caller's to delete) whatever the result. */
int image_handle_new(pgn_server_handle_t *sh, const char *lsu_name, const sts_image_def_v9_t *d,
                     pgn_image_handle_t **ih, std::string *path, std::string *imgname)
{
    *ih = new (std::nothrow) pgn_image_handle_t();
    // With nothrow new, a failed allocation leaves *ih null. The caller's later delete of a null
    // pointer does nothing.
    if (*ih == nullptr) {
        PLOG(LOG_ERROR, sh->log_ctx, "Failed to allocate memory for image handle\n");
        return STS_ENOMEM;
    }
    // A path refusal returns with the handle already allocated. The caller deletes it on that path
    // too.
    return pgn_image_dm_path(sh, lsu_name, d, path, imgname);
}

/* Fills a created or opened image handle with its server image, data
 * mover file and transport, and counts it: one more open handle, one more
 * image on its server handle. */
void image_handle_bind(pgn_image_handle_t *ih, pgn_server_handle_t *sh, dm_file_t *f,
                       uint64_t server_image, uint32_t img_flags, uint32_t io_path,
                       double start, const char *lsu_name, const std::string &imgname)
{
    // Binding increments two counters: the global open-handle count and sh->refcnt. Whatever
    // releases the image handle has to undo both.
    ih->rmtfd = f;
    ih->server_image = server_image;
    ih->sh = sh;
    ih->log_ctx = sh->log_ctx;
    ih->img_flags = img_flags;
    ih->io_path = io_path;
    ih->start_time = start;
    pgn_copy_text(ih->lsu_name, sizeof ih->lsu_name, lsu_name);
    pgn_copy_text(ih->imgname, sizeof ih->imgname, imgname.c_str());
    pgn_open_handle_inc();
    sh->refcnt.fetch_add(1);
}

} // namespace

int pgn_create_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int cflags,
                     sts_image_handle_t *out)
{
    static const char *const fn = "pgn_create_image";
    double start = pgn_tick_seconds();
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr || out == nullptr)
        return STS_EINVAL;
    // host_def keeps the host's own text for log lines and for the by-name existence check. d gets
    // the BackupExec date fix and is what the server and the DM path see.
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    PLOG(LOG_DEBUG, session, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", fn, lsu_name,
         (void *)sh, host_def.img_basename, host_def.img_date);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    *out = nullptr;

    int rc = STS_EOK;
    bool created = false;
    image_reply_t r;
    std::string path, imgname;
    pgn_image_handle_t *ih = nullptr;
    // The path is built from d, after the fix. A BEOST image with an empty date therefore maps to
    // a file ending in _0000000000.img.
    rc = image_handle_new(sh, lsu_name, &d, &ih, &path, &imgname);
    int ver = pgn_server_version(sh);
    // Servers of version 3 or below are checked for an existing image first. A successful lookup
    // fails the create with STS_EEXIST. STS_ENO_MORE, STS_ENOENT and STS_ENODEV let it proceed.
    // Any other lookup error is returned.
    if (rc == STS_EOK && ver <= 3) {
        sts_image_info_v9_t info;
        memset(&info, 0, sizeof info);
        int prc = pgn_get_image_prop_byname(lsu, &host_def, &info);
        if (prc == STS_EOK) {
            PLOG(LOG_ERROR, session, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n",
                 prc);
            rc = STS_EEXIST;
        } else if (prc != STS_ENO_MORE && prc != STS_ENOENT && prc != STS_ENODEV) {
            PLOG(LOG_ERROR, session, "pgn_get_image_prop_byname() returned unexpected error: %d\n",
                 prc);
            rc = prc;
        }
    }
    int32_t cfg_io = pgn_config.io_path;
    uint32_t msg = OST_CREATE_IMAGE;
    if (rc == STS_EOK) {
        PLOG(LOG_DEBUG, session, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n", ver,
             pgn_io_path_name(cfg_io));
        uint32_t rflags = 0;
        // Example: version 6 with DM configured sends V3 with DM_FALLBACK, ENCRYPTION and
        // DM_ENCRYPTION. Version 6 with VELT sends V3 with DM_FALLBACK and HYBRID, plus ENCRYPTION
        // when server_encryption is set. Version 2 with VELT falls to plain OST_CREATE_IMAGE.
        if (ver >= 6)
            rflags |= OST_IMG_FLAG_DM_FALLBACK;
        if (ver >= 3 && cfg_io == IO_PATH_CFG_VELT) {
            rflags |= OST_IMG_FLAG_HYBRID;
            if (pgn_config.server_encryption != 0)
                rflags |= OST_IMG_FLAG_ENCRYPTION;
            msg = OST_CREATE_IMAGE_V3;
        } else if (ver >= 3 && cfg_io == IO_PATH_CFG_DM) {
            if (ver >= 6)
                rflags |= OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION;
            msg = OST_CREATE_IMAGE_V3;
        } else if (ver == 2 && cfg_io == IO_PATH_CFG_DM) {
            msg = OST_CREATE_IMAGE_V2;
            PLOG(LOG_DEBUG, session, "Requesting OST_CREATE_IMAGE_V2 with %s transport.\n",
                 pgn_io_path_name(cfg_io));
        } else {
            PLOG(LOG_DEBUG, session, "Requesting OST_CREATE_IMAGE with %s transport.\n",
                 pgn_io_path_name(cfg_io));
        }
        // Both request forms are built, and msg picks which one is sent. req1 shares req's
        // image-definition pointers, so both point into d and lsu_name.
        ost_image_v3_request req{};
        req.lsu_name = lsu_name;
        pgn_image_def_to_server(&d, &req.img_def);
        req.img_mode = cflags;
        req.request_flags = (int32_t)rflags;
        ost_image_request req1{};
        req1.lsu_name = lsu_name;
        req1.img_def = req.img_def;
        req1.img_mode = cflags;
        if (msg == OST_CREATE_IMAGE_V3) {
            char ft[PGN_FLAG_TEXT_MAX];
            PLOG(LOG_DEBUG, session,
                 "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
                 pgn_io_path_name(cfg_io), pgn_img_flag_text(rflags, ft));
        }
        ost_reply_t rep;
        rc = pgn_send_request(sh->conn, session, msg,
                              msg == OST_CREATE_IMAGE_V3 ? (const void *)&req : (const void *)&req1,
                              &rep, "Message(OST_CREATE_IMAGE) Send Failed: %s\n",
                              "Reply for OST_CREATE_IMAGE is NULL\n");
        if (rc == STS_EOK) {
            image_reply_of(msg, rep, &r);
            if (r.status != 0) {
                rc = ostServerErrortoStsErr((uint32_t)r.status);
                PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
                pgn_log_server_status(sh, OST_CREATE_IMAGE, 4);
            } else {
                // created records that the server now holds the image. Every later failure checks
                // it to close and delete that image.
                created = true;
            }
        }
    }
    uint32_t kept = 0, io_path = IO_PATH_DM;
    int32_t enc = pgn_config.encryption_required;
    if (rc == STS_EOK) {
        // Below version 3, kept stays 0, so the HYBRID test fails and ver < 6 selects DM.
        if (ver >= 3)
            kept = reply_flags_kept(session, "OST_CREATE_IMAGE_V3", r.reply_flags, ver, cfg_io);
        // Example: a version 6 reply under VELT that carries HYBRID selects IO_PATH_VELT. One
        // without HYBRID or DM_FALLBACK selects IO_PATH_VELT_SERVER. Either way
        // pgn_image_transport_supported refuses it, and the server image is rolled back.
        if (cfg_io == IO_PATH_CFG_VELT && (kept & OST_IMG_FLAG_HYBRID) != 0) {
            io_path = IO_PATH_VELT;
            PLOG(LOG_INFO, session, "Ingest using %s transport.\n", "Flowmark");
        } else if (ver < 6 || (kept & OST_IMG_FLAG_DM_FALLBACK) != 0) {
            io_path = IO_PATH_DM;
            PLOG(LOG_INFO, session, "Ingest using DM transport.\n");
            // Only when the configuration does not demand encryption and the server is version 6
            // or later does enc follow the reply's ENCRYPTION bit. Otherwise enc stays at
            // encryption_required.
            if (pgn_config.encryption_required == 0 && ver >= 6)
                enc = (kept & OST_IMG_FLAG_ENCRYPTION) != 0 ? 1 : 0;
        } else {
            io_path = IO_PATH_VELT_SERVER;
            PLOG(LOG_INFO, session, "Ingest using VELT server transport.\n");
        }
        rc = pgn_image_transport_supported(session, io_path, d.img_basename);
    }
    if (rc == STS_EOK) {
        // The server handle is marked before the DM session is attempted and stays marked even if
        // a later step fails. pgn_open_image tests this mark when it picks a transport for reads.
        sh->flags.fetch_or(PGN_SH_IMAGE_CREATED);
        PLOG(LOG_DEBUG, session, "call ostDmSession() for %s, encryption_required=%d\n",
             path.c_str(), enc);
        // Version 3 and later use the reply's port. Version 2 uses it only on the DM path.
        // Anything older passes 0.
        uint32_t port = (ver >= 3 || (ver == 2 && io_path == IO_PATH_DM)) ? (uint32_t)r.dm_port : 0;
        rc = ostDmSession(sh, port, enc, io_path);
        if (rc != STS_EOK)
            PLOG(LOG_ERROR, session, "Failed to open DM session for %s, rc=%d\n", path.c_str(), rc);
    }
    if (rc == STS_EOK) {
        PLOG(LOG_DEBUG, session, "call dm_open(%s)\n", path.c_str());
        int drc = 0;
        // DM_O_EXCL with DM_O_CREAT makes an already existing DM file fail the create instead of
        // reusing it.
        dm_file_t *f = dm_open(sh->dm, path.c_str(), DM_O_BINARY | DM_O_EXCL | DM_O_CREAT | DM_O_RDWR,
                               &drc);
        if (f == nullptr) {
            // Paths containing /BEOST_S log this failure at debug level only. All other paths log
            // at error level.
            PLOG(path.find("/BEOST_S") != std::string::npos ? LOG_DEBUG : LOG_ERROR, session,
                 "Failed to create DM file (%s) [%d]\n", path.c_str(), drc);
            rc = pgn_dm_error_to_sts(drc);
            if (rc == STS_EOK)
                rc = STS_ESOFTWARE;
        } else {
            ih->flags |= PGN_IMG_DM_CREATED;
            // Every LSU other than the literal _PhysicalLSU gets PGN_IMG_NOT_PHYSICAL_LSU.
            if (strcmp(lsu_name, "_PhysicalLSU") != 0)
                ih->flags |= PGN_IMG_NOT_PHYSICAL_LSU;
            PLOG(LOG_DEBUG, session, "Successfully created image file (%s), flags=0x%x\n",
                 path.c_str(), ih->flags);
            if (path.find("/BEOST_") != std::string::npos) {
                PLOG(LOG_DEBUG, session, "Remember BE file %s with rmtfd=%p\n", path.c_str(),
                     (void *)f);
                ih->opdup_flags = PGN_OPDUP_BACKUP_EXEC;
            } else {
                ih->opdup_flags = 0;
            }
            ih->mode = PGN_IMG_MODE_CREATED;
            ih->open_size = 0;
            // Ownership of ih passes to the host through *out here. This is the only path on which
            // ih is not deleted before returning.
            image_handle_bind(ih, sh, f, r.handle, kept, io_path, start, lsu_name, imgname);
            PLOG(LOG_DEBUG, session, "stspi_create_image(%s) with rmtfd=%p\n", ih->imgname,
                 (void *)f);
            *out = reinterpret_cast<sts_image_handle_t>(ih);
            PLOG(LOG_DEBUG, session,
                 "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n", fn,
                 getStsErrStr(rc), rc, lsu_name, (void *)sh, host_def.img_basename,
                 host_def.img_date, (void *)ih);
            return STS_EOK;
        }
    }
    // The rollback closes the server image with complete set to 0 and then deletes it. Errors from
    // both steps are only logged, and the first failure's rc is what is returned.
    if (created) {
        int urc = pgn_close_image_mi(sh, r.handle, 0);
        if (urc != STS_EOK)
            PLOG(LOG_WARNING, session, "pgn_close_image_mi() returned error: %d\n", urc);
        urc = pgn_delete_image_mi(sh, lsu_name, &d);
        if (urc != STS_EOK)
            PLOG(LOG_WARNING, session, "pgn_delete_image_mi() returned error: %d\n", urc);
    }
    delete ih;
    PLOG(pgn_image_exit_level(rc), session, "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n",
         fn, getStsErrStr(rc), rc, lsu_name, (void *)sh, host_def.img_basename, host_def.img_date);
    return rc;
}

int pgn_image_transport_supported(const sts_session_t *session, uint32_t io_path,
                                  const char *basename)
{
    // Only the DM transport passes. Both VELT paths are refused with STS_ENOT_SUPPORTED after an
    // error log.
    if (io_path == IO_PATH_DM)
        return STS_EOK;
    PLOG(LOG_ERROR, session,
         "image %s: the server chose the %s transport, which this plugin does not provide yet\n",
         basename, io_path == IO_PATH_VELT ? "Flowmark" : "VELT server");
    return STS_ENOT_SUPPORTED;
}

/* ---- Open ------------------------------------------------------------------ */

int pgn_open_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int mode,
                   sts_image_handle_t *out)
{
    static const char *const fn = "pgn_open_image";
    double start = pgn_tick_seconds();
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr || out == nullptr)
        return STS_EINVAL;
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    PLOG(LOG_DEBUG, session, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", fn,
         lsu_name, (void *)sh, host_def.img_basename, host_def.img_date, mode);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    *out = nullptr;

    int rc = STS_EOK;
    bool opened = false;
    image_reply_t r;
    std::string path, imgname;
    pgn_image_handle_t *ih = nullptr;
    rc = image_handle_new(sh, lsu_name, &d, &ih, &path, &imgname);
    // A read open is refused with STS_EBUSY when the lookup succeeds and bit value 4 of
    // img_info_flags is clear. A failed lookup is ignored, so a missing image goes on to the open
    // request and fails there.
    if (rc == STS_EOK && mode == STS_O_READ) {
        sts_image_info_v9_t info;
        memset(&info, 0, sizeof info);
        if (pgn_get_image_prop_byname(lsu, &host_def, &info) == STS_EOK &&
            (info.img_info_flags & 4) == 0) {
            PLOG(LOG_ERROR, session,
                 "Attempting to open non-created image for read, failing EBUSY.\n");
            rc = STS_EBUSY;
        }
    }
    int ver = pgn_server_version(sh);
    int32_t cfg_io = pgn_config.io_path;
    uint32_t msg = OST_OPEN_IMAGE;
    if (rc == STS_EOK) {
        uint32_t rflags = 0;
        if (ver >= 3 && (cfg_io == IO_PATH_CFG_DM || cfg_io == IO_PATH_CFG_VELT)) {
            if (cfg_io == IO_PATH_CFG_VELT) {
                rflags |= OST_IMG_FLAG_HYBRID;
                if (pgn_config.server_encryption != 0)
                    rflags |= OST_IMG_FLAG_ENCRYPTION;
            }
            // For version 6 and later, DM and VELT configurations alike add ENCRYPTION,
            // DM_ENCRYPTION and DM_FALLBACK. Create adds the encryption bits only for DM.
            if (ver >= 6)
                rflags |= OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION |
                          OST_IMG_FLAG_DM_FALLBACK;
            msg = OST_OPEN_IMAGE_V3;
            char ft[PGN_FLAG_TEXT_MAX];
            PLOG(LOG_DEBUG, session,
                 "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and stsmode = %s\n",
                 pgn_io_path_name(cfg_io), pgn_img_flag_text(rflags, ft), stsmode_name(mode));
        } else if (ver == 2 && cfg_io == IO_PATH_CFG_DM) {
            msg = OST_OPEN_IMAGE_V2;
            PLOG(LOG_DEBUG, session, "Requesting OST_OPEN_IMAGE_V2 with %s transport.\n",
                 pgn_io_path_name(cfg_io));
        } else {
            PLOG(LOG_DEBUG, session, "Requesting OST_OPEN_IMAGE with %s transport.\n",
                 pgn_io_path_name(cfg_io));
        }
        ost_image_v3_request req{};
        req.lsu_name = lsu_name;
        pgn_image_def_to_server(&d, &req.img_def);
        req.img_mode = mode;
        req.request_flags = (int32_t)rflags;
        ost_image_request req1{};
        req1.lsu_name = lsu_name;
        req1.img_def = req.img_def;
        req1.img_mode = mode;
        ost_reply_t rep;
        rc = pgn_send_request(sh->conn, session, msg,
                              msg == OST_OPEN_IMAGE_V3 ? (const void *)&req : (const void *)&req1,
                              &rep, "Message(OST_OPEN_IMAGE) Send Failed:%s\n",
                              "Reply for OST_OPEN_IMAGE is NULL\n");
        if (rc == STS_EOK) {
            image_reply_of(msg, rep, &r);
            if (r.status != 0) {
                rc = ostServerErrortoStsErr((uint32_t)r.status);
                // A missing image is an expected answer here, so it is logged at debug level, with
                // 3 rather than 4 passed to pgn_log_server_status.
                if (rc == STS_ENO_MORE || rc == STS_ENOENT) {
                    PLOG(LOG_DEBUG, session, "Received file-not-found (%d) from server\n", rc);
                    pgn_log_server_status(sh, OST_OPEN_IMAGE, 3);
                } else {
                    PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
                    pgn_log_server_status(sh, OST_OPEN_IMAGE, 4);
                }
            } else {
                opened = true;
            }
        }
    }
    uint32_t kept = 0, io_path = IO_PATH_DM;
    int32_t enc = pgn_config.encryption_required;
    if (rc == STS_EOK) {
        if (ver >= 3)
            kept = reply_flags_kept(session, "OST_OPEN_IMAGE_V3", r.reply_flags, ver, cfg_io);
        // A read on a version 6 or later server goes over DM, whatever the reply says, when no
        // image has been created through this server handle.
        if ((sh->flags.load() & PGN_SH_IMAGE_CREATED) == 0 && mode == STS_O_READ && ver >= 6) {
            io_path = IO_PATH_DM;
            PLOG(LOG_INFO, session, "Reads using DM transport.\n");
        } else if (cfg_io == IO_PATH_CFG_VELT && (kept & OST_IMG_FLAG_HYBRID) != 0) {
            io_path = IO_PATH_VELT;
            PLOG(LOG_INFO, session, "Image opened using %s transport.\n", "Flowmark");
        } else if (ver <= 5 || (kept & OST_IMG_FLAG_DM_FALLBACK) != 0) {
            io_path = IO_PATH_DM;
            PLOG(LOG_INFO, session, "Image opened using DM transport.\n");
        } else {
            io_path = IO_PATH_VELT_SERVER;
            PLOG(LOG_INFO, session, "Image opened using VELT server transport.\n");
        }
        // Unlike in create, the enc override is applied only when the chosen path is DM.
        if (io_path == IO_PATH_DM && pgn_config.encryption_required == 0 && ver >= 6)
            enc = (kept & OST_IMG_FLAG_ENCRYPTION) != 0 ? 1 : 0;
        rc = pgn_image_transport_supported(session, io_path, d.img_basename);
    }
    if (rc == STS_EOK) {
        PLOG(LOG_DEBUG, session, "%s:%d Opening DM session to host %s, encryption_required=%d\n",
             fn, __LINE__, sh->host, enc);
        // The port rule differs from create: for version 2 it tests the configured path, not the
        // chosen one.
        uint32_t port =
            (ver >= 3 || (ver == 2 && cfg_io == IO_PATH_CFG_DM)) ? (uint32_t)r.dm_port : 0;
        rc = ostDmSession(sh, port, enc, io_path);
    }
    if (rc == STS_EOK) {
        // The mode is validated only after the server open and the DM session. An undefined mode
        // is then rolled back by closing the server image, while the DM session stays on the
        // server handle.
        if (mode == STS_O_READ) {
            PLOG(LOG_DEBUG, session, "open image:%s in read mode, io_path=%d\n", path.c_str(),
                 (int)io_path);
        } else if (mode == STS_O_WRITE) {
            PLOG(LOG_DEBUG, session, "open image:%s in write mode\n", path.c_str());
        } else {
            PLOG(LOG_ERROR, session, "open image:%s in undefined mode\n", path.c_str());
            rc = STS_EINVAL;
        }
    }
    if (rc == STS_EOK) {
        PLOG(LOG_DEBUG, session, "call dm_open(%s)\n", path.c_str());
        int drc = 0;
        // The file is opened without create flags, so it must already exist. dm_stat supplies the
        // size recorded in open_size.
        dm_file_t *f = dm_open(sh->dm, path.c_str(), DM_O_BINARY | DM_O_RDWR, &drc);
        struct stat st;
        if (f == nullptr) {
            PLOG(path.find("/BEOST_S") != std::string::npos ? LOG_DEBUG : LOG_ERROR, session,
                 "Failed to open DM file (%s), mode=%d [%d]\n", path.c_str(), mode, drc);
            rc = pgn_dm_error_to_sts(drc);
            if (rc == STS_EOK)
                rc = STS_ESOFTWARE;
        } else if ((drc = dm_stat(f, &st)) != 0) {
            PLOG(LOG_ERROR, session, "Failed to read the attributes of %s [%d]\n", path.c_str(),
                 drc);
            dm_close(f);
            rc = pgn_dm_error_to_sts(drc);
        } else {
            PLOG(LOG_DEBUG, session, "Successfully opened image file %s\n", path.c_str());
            ih->open_size = (uint64_t)st.st_size;
            // Write mode sets PGN_IMG_MODE_WRITE. A read open leaves the mode at 0.
            ih->mode = mode == STS_O_WRITE ? PGN_IMG_MODE_WRITE : 0;
            image_handle_bind(ih, sh, f, r.handle, kept, io_path, start, lsu_name, imgname);
            *out = reinterpret_cast<sts_image_handle_t>(ih);
            PLOG(LOG_DEBUG, session,
                 "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, imageHandle=%p\n",
                 fn, getStsErrStr(rc), rc, lsu_name, (void *)sh, host_def.img_basename,
                 host_def.img_date, mode, (void *)ih);
            return STS_EOK;
        }
    }
    // Open rolls back by closing the server image only. The image is never deleted.
    if (opened) {
        int urc = pgn_close_image_mi(sh, r.handle, 0);
        if (urc != STS_EOK)
            PLOG(LOG_WARNING, session, "pgn_close_image_mi() returned error: %d\n", urc);
    }
    delete ih;
    PLOG(pgn_image_exit_level(rc), session,
         "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", fn, getStsErrStr(rc),
         rc, lsu_name, (void *)sh, host_def.img_basename, host_def.img_date, mode);
    return rc;
}

/* ---- Delete ---------------------------------------------------------------- */

int pgn_delete_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def)
{
    static const char *const fn = "pgn_delete_image";
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr)
        return STS_EINVAL;
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    PLOG(LOG_DEBUG, session, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", fn, lsu_name,
         (void *)sh, host_def.img_basename, host_def.img_date);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    int rc = STS_EOK;
    bool go = true;
    // Only servers of version 3 or below are asked first. A missing image ends the call with
    // STS_ENO_MORE and no delete request. Any other lookup result lets the delete go ahead.
    if (pgn_server_version(sh) <= 3) {
        sts_image_info_v9_t info;
        memset(&info, 0, sizeof info);
        int prc = pgn_get_image_prop_byname(lsu, &host_def, &info);
        if (prc == STS_ENO_MORE || prc == STS_ENOENT) {
            PLOG(LOG_WARNING, session,
                 "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with STS_ENOENT\n",
                 prc);
            rc = STS_ENO_MORE;
            go = false;
        }
    }
    if (go)
        rc = pgn_delete_image_mi(sh, lsu_name, &d);
    PLOG(pgn_image_exit_level(rc), session, "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n",
         fn, getStsErrStr(rc), rc, lsu_name, (void *)sh, host_def.img_basename, host_def.img_date);
    return rc;
}

/* ---- Properties -------------------------------------------------------------- */

namespace {

// img_block and any field not listed keep whatever out already held. The callers in this file zero
// their info structs first.
void info_to_host(const ost_image_info *in, sts_image_info_v9_t *out)
{
    pgn_image_def_to_host(&in->img_def, &out->img_def);
    pgn_copy_text(out->img_info_text512, sizeof out->img_info_text512, in->img_info_text512);
    pgn_copy_text(out->img_info_text1024, sizeof out->img_info_text1024, in->img_info_text1024);
    out->img_size = in->img_size;
    out->img_value2 = in->img_value2;
    out->img_info_flags = in->img_info_flags;
}

} // namespace

int pgn_get_image_prop(sts_image_handle_t img, sts_image_info_v9_t *out)
{
    static const char *const fn = "pgn_get_image_prop";
    pgn_image_handle_t *ih = pgn_ih(img);
    pgn_server_handle_t *sh = ih != nullptr ? ih->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    PLOG(LOG_DEBUG, session, "ENTER %s: imageHandle=%p, sh=%p\n", fn, (void *)ih, (void *)sh);
    // The lookup uses the server's image id stored at bind time, not the image's name.
    ost_handle req{ih->server_image};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_GET_IMAGE_PROP, &req, &rep,
                              "Message(OST_GET_IMAGE_PROP) Send Failed:%s\n",
                              "Reply for OST_GET_IMAGE_PROP is NULL\n");
    if (rc == STS_EOK) {
        const auto *r = rep.as<ost_image_info_reply>();
        if (r->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)r->status);
            PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        } else {
            info_to_host(&r->info, out);
        }
    }
    // out->img_size is logged on failure too, so the log then shows whatever out held before the
    // call.
    PLOG(pgn_image_exit_level(rc), session, "EXIT %s: (%s:%d) imageHandle=%p, sh=%p size=%llu\n",
         fn, getStsErrStr(rc), rc, (void *)ih, (void *)sh, (unsigned long long)out->img_size);
    return rc;
}

int pgn_get_image_prop_byname(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                              sts_image_info_v9_t *out)
{
    static const char *const fn = "pgn_get_image_prop_byname";
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr || out == nullptr)
        return STS_EINVAL;
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    PLOG(LOG_DEBUG, session, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", fn, lsu_name,
         (void *)sh, host_def.img_basename, host_def.img_date);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    ost_image_byname_request req{};
    req.lsu_name = lsu_name;
    pgn_image_def_to_server(&d, &req.img_def);
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_GET_IMAGE_PROP_BYNAME, &req, &rep,
                              "Message(OST_GET_IMAGE_PROP_BYNAME) Send Failed:%s\n",
                              "Reply for OST_GET_IMAGE_PROP_BYNAME is NULL\n");
    if (rc == STS_EOK) {
        const auto *r = rep.as<ost_image_info_reply>();
        if (r->status == 0) {
            info_to_host(&r->info, out);
        } else {
            rc = ostServerErrortoStsErr((uint32_t)r->status);
            if (rc == STS_ENO_MORE || rc == STS_ENOENT)
                PLOG(LOG_WARNING, session, "stspi_get_image_properties on a non-existent image\n");
            else
                PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        }
    }
    PLOG(pgn_image_exit_level(rc), session,
         "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s size=%llu\n", fn, getStsErrStr(rc),
         rc, lsu_name, (void *)sh, host_def.img_basename, host_def.img_date,
         (unsigned long long)out->img_size);
    return rc;
}

/* ---- Image lists ------------------------------------------------------------ */

int pgn_open_image_list(const sts_lsu_t *lsu, int type, sts_image_list_handle_t *out)
{
    static const char *const fn = "pgn_open_image_list";
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    // Only lsu and out are checked here. A null server handle is caught inside and reported as an
    // invalid server name.
    if (lsu == nullptr || out == nullptr)
        return STS_EINVAL;
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    PLOG(LOG_DEBUG, session, "ENTER %s: lsu=%s, sh=%p\n", fn, lsu_name, (void *)sh);
    *out = nullptr;
    int rc = STS_EOK;
    uint64_t server_list = 0;
    pgn_image_list_t *list = nullptr;
    if (sh == nullptr) {
        PLOG(LOG_ERROR, session, "LSU object contains invalid server name\n");
        rc = STS_EINVAL;
    } else if ((list = new (std::nothrow) pgn_image_list_t()) == nullptr) {
        PLOG(LOG_ERROR, session, "Memory Allocation Failure\n");
        rc = STS_ENOMEM;
    } else {
        PLOG(LOG_DEBUG, session, "Send open_image_list_request with lsu_name=%s, type=%d\n",
             lsu_name, type);
        open_image_list_request req{lsu_name, type};
        ost_reply_t rep;
        rc = pgn_send_request(sh->conn, session, OST_OPEN_IMAGE_LIST, &req, &rep,
                              "Message(OST_OPEN_IMAGE_LIST) Send Failed:%s\n",
                              "Reply for OST_OPEN_IMAGE_LIST is NULL\n");
        if (rc == STS_EOK) {
            const auto *r = rep.as<ost_handle_reply>();
            if (r->status != 0) {
                rc = ostServerErrortoStsErr((uint32_t)r->status);
                PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
            } else {
                list->sh = sh;
                // The list keeps the server's list id for the later list and close calls. The
                // open-handle count is incremented, and a successful pgn_close_image_list
                // decrements it.
                list->server_list = server_list = r->handle;
                *out = reinterpret_cast<sts_image_list_handle_t>(list);
                pgn_open_handle_inc();
            }
        }
        if (rc != STS_EOK) {
            delete list;
            list = nullptr;
        }
    }
    PLOG(pgn_image_exit_level(rc), session,
         "EXIT %s: (%s:%d) server image_list_handle=%llx, plugin image_list_handle=%p\n", fn,
         getStsErrStr(rc), rc, (unsigned long long)server_list, (void *)list);
    return rc;
}

int pgn_list_image(sts_image_list_handle_t h, sts_image_def_v9_t *out)
{
    static const char *const fn = "pgn_list_image";
    pgn_image_list_t *list = pgn_il(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    PLOG(LOG_DEBUG, session, "ENTER %s: image_list_handle=%p, sh=%p\n", fn, (void *)list,
         (void *)sh);
    // Each call asks the server for the next definition of this list. A nonzero status returns its
    // mapped code and leaves out untouched.
    ost_handle req{list->server_list};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_LIST_IMAGE, &req, &rep,
                              "Message(OST_LIST_IMAGE) Send Failed:%s\n",
                              "Reply for OST_LIST_IMAGE is NULL\n");
    if (rc == STS_EOK) {
        const auto *r = rep.as<ost_list_image_reply>();
        if (r->status != 0)
            rc = ostServerErrortoStsErr((uint32_t)r->status);
        else
            pgn_image_def_to_host(&r->img_def, out);
    }
    PLOG(pgn_image_exit_level(rc), session, "EXIT %s: (%s:%d) \n", fn, getStsErrStr(rc), rc);
    return rc;
}

int pgn_close_image_list(sts_image_list_handle_t h)
{
    static const char *const fn = "pgn_close_image_list";
    pgn_image_list_t *list = pgn_il(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    if (!pgn_check_init(fn, session))
        return STS_ENOT_INIT;
    if (sh == nullptr)
        return STS_EINVAL;
    PLOG(LOG_DEBUG, session, "ENTER %s: image_list_handle=%p, sh=%p\n", fn, (void *)list,
         (void *)sh);
    ost_handle req{list->server_list};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_CLOSE_IMAGE_LIST, &req, &rep,
                              "Message(OST_CLOSE_IMAGE_LIST) Send Failed:%s\n",
                              "Reply for OST_CLOSE_IMAGE_LIST is NULL\n");
    if (rc == STS_EOK) {
        int32_t status = rep.as<ost_status_reply>()->status;
        if (status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)status);
            PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        }
    }
    // The list is freed and the count decremented only after the server accepts the close. On
    // failure the handle stays allocated and can be passed to this function again.
    if (rc == STS_EOK) {
        delete list;
        pgn_open_handle_dec();
    }
    PLOG(pgn_image_exit_level(rc), session, "EXIT %s: (%s:%d) \n", fn, getStsErrStr(rc), rc);
    return rc;
}
