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
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "log.h"
#include "ostutil.h"
#include "pgn_op.h"
#include "pgnconfig.h"
#include "pgn_state.h"
#include "pgnimage_int.h"
#include "pgnimage_plan.h"
#include "sts_err.h"

namespace {

// Entries are indexed by bit position: entry i names 1u << i. The null entry leaves 0x10 to the
// UNKNOWN tail. The thirteen entries cover bits 0 to 12, and any higher bit is also reported as
// UNKNOWN.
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
    int32_t status = 0;
    uint64_t handle = 0;
    // Only V2 and V3 replies carry a data mover port; the older form leaves it 0.
    int32_t dm_port = 0;
    // Only V3 replies carry flags; the other forms leave them 0.
    uint32_t reply_flags = 0;
};

// The reply layout is chosen from the message that was sent, not from the reply. Every message
// that is not a V2 or V3 form is read as a plain handle reply. This always returns 0.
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

// Any mode other than STS_O_READ is named STS_O_WRITE; the name is used only in log lines.
const char *stsmode_name(int mode) { return mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE"; }

} // namespace

/* ---- Shared helpers (pgnimage_int.h) -------------------------------------- */

double pgn_tick_seconds()
{
    using namespace std::chrono;
    // This is a monotonic tick with millisecond resolution, so only differences between two values
    // mean anything.
    return (double)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() /
           1000.0;
}

void pgn_image_def_local(const sts_image_def_v9_t *in, sts_image_def_v9_t *out)
{
    // The host's definition is copied whole, and each text field is then cut at its last byte.
    // Later %s logging and copies therefore stop inside the buffer even when the host filled a
    // field completely.
    memcpy(out, in, sizeof *out);
    out->img_basename[sizeof out->img_basename - 1] = '\0';
    out->img_date[sizeof out->img_date - 1] = '\0';
    out->img_text32[sizeof out->img_text32 - 1] = '\0';
    out->img_text1024[sizeof out->img_text1024 - 1] = '\0';
    out->img_text16[sizeof out->img_text16 - 1] = '\0';
}

int pgn_dm_open_fail_level(const std::string &path)
{
    // A path carrying the optional mark logs a failed dm_open at DEBUG; every other path logs it
    // at ERROR.
    return path.find(PGN_BE_OPTIONAL_MARK) != std::string::npos ? LOG_DEBUG : LOG_ERROR;
}

void BackupExecImageDateFixup(const sts_session_t *session, sts_image_def_v9_t *d)
{
    size_t be = strlen(PGN_BE_BASENAME);
    // Only a basename with the Backup Exec prefix and an empty date is changed: the date becomes
    // ten zeros. Callers pass their sent copy (d), so the host's definition stays as given.
    if (strncmp(d->img_basename, PGN_BE_BASENAME, be) == 0 && d->img_date[0] == '\0') {
        pgn_copy_text(d->img_date, sizeof d->img_date, "0000000000");
        PLOG(LOG_WARNING, session, "%s: BackupExec: img_date field is empty\n",
             "BackupExecImageDateFixup");
    }
}

void pgn_image_def_to_server(sts_image_def_v9_t *d, ost_image_def *out)
{
    // The request points into d's buffers rather than copying them, so d must outlive the send.
    // This is why callers keep a writable local copy.
    out->img_basename = d->img_basename;
    out->img_date = d->img_date;
    out->img_text32 = d->img_text32;
    out->img_text1024 = d->img_text1024;
    out->img_word1 = d->img_word1;
    out->img_word2 = d->img_word2;
    out->img_text16 = d->img_text16;
}

void pgn_image_def_to_host(const ost_image_def *in, sts_image_def_v9_t *out)
{
    // Each text field is bounded by the host buffer's size, whatever length the server sent.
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
    char buf[4 * STS_MAX_IMAGE_NAME];
    // The path has the form server_host/lsu/basename_date.img; for example, s1, h1, L, b and d
    // give "s1_h1/L/b_d.img". n is the full length the path needs, so an over-long name is refused
    // rather than cut.
    int n = snprintf(buf, sizeof buf, "%s_%s/%s/%s_%s.img", sh->server_name, sh->host, lsu_name,
                     d->img_basename, d->img_date);
    if (n < 0 || n > DM_NAME_MAX) {
        PLOG(LOG_ERROR, sh->log_ctx,
             "DM path of image %s is %d characters long, at most %d are allowed\n",
             d->img_basename, n, DM_NAME_MAX);
        return STS_EINVAL;
    }
    *path = buf;
    // The image name is the last path component after either slash, for example "b_d.img".
    size_t cut = path->find_last_of("/\\");
    *imgname = cut == std::string::npos ? *path : path->substr(cut + 1);
    return STS_EOK;
}

/* ---- Converters ----------------------------------------------------------- */

void pgn_image_def_v10_to_v9(const sts_image_def_v10_t *in, sts_image_def_v9_t *out)
{
    // Each field is copied at v9 size; anything that exists only in v10 is dropped.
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
    // The output is zeroed first, so every v10-only field is 0 except img_value0, which is set to
    // 7.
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
    memset(out, 0, sizeof *out);
    // The info form sets img_value0 to 0, and the nested definition gets its own value from the
    // converter.
    out->img_value0 = 0;
    pgn_image_def_v9_to_v10(&in->img_def, &out->img_def);
    memcpy(out->img_info_text512, in->img_info_text512, sizeof out->img_info_text512);
    memcpy(out->img_info_text1024, in->img_info_text1024, sizeof out->img_info_text1024);
    out->img_size = in->img_size;
    out->img_value2 = in->img_value2;
    memcpy(out->img_block, in->img_block, sizeof out->img_block);
    out->img_info_flags = in->img_info_flags;
}

const char *pgn_img_flag_text(uint32_t flags, char out[PGN_FLAG_TEXT_MAX])
{
    if (flags == 0) {
        pgn_copy_text(out, PGN_FLAG_TEXT_MAX, "NONE");
        return out;
    }
    std::string s;
    uint32_t named = 0;
    // The loop runs over table positions only, so bits past the table are never named. For
    // example, flags 0x3 give the first two names joined by " | ".
    for (unsigned bit = 0; bit < sizeof flag_names / sizeof flag_names[0]; bit++) {
        uint32_t v = 1u << bit;
        if (flag_names[bit] == nullptr || (flags & v) == 0)
            continue;
        if (!s.empty())
            s += " | ";
        s += flag_names[bit];
        named |= v;
    }
    // Bits with no name, including 0x10 and every bit past the table, are collected into one
    // hexadecimal tail. For example, 0x11 gives the first name followed by " | UNKNOWN (0x10)".
    uint32_t rest = flags & ~named;
    if (rest != 0) {
        char tail[64];
        snprintf(tail, sizeof tail, "%sUNKNOWN (0x%x)", s.empty() ? "" : " | ", rest);
        s += tail;
    }
    // The text is bounded by PGN_FLAG_TEXT_MAX, so a long flag list may be cut.
    pgn_copy_text(out, PGN_FLAG_TEXT_MAX, s.c_str());
    return out;
}

int pgn_dm_file_close(pgn_dm_file_ptr *f)
{
    // The pointer is released before dm_close, so the owner is null afterwards whatever the close
    // returns. A null file returns 0 without a call.
    return *f != nullptr ? dm_close(f->release()) : 0;
}

int pgn_dm_error_to_sts(int dm_rc)
{
    /* No page or message slot came free within the bound: the appliance
     * stopped answering, which is not a shortage of memory here. */
    if (dm_rc == DM_ERR_NOPAGE || dm_rc == DM_ERR_NOMSG)
        return STS_EABORT;
    // Zero and negative codes are transport errors; positive codes are errno-style values from the
    // appliance.
    if (dm_rc <= 0)
        return transport_error_to_sts(dm_rc);
    switch (dm_rc) {
    case ENOENT: return STS_ENOENT;
    case EEXIST: return STS_EEXIST;
    case ENOSPC: return STS_ENOSPC;
    case EACCES:
    case EPERM: return STS_EACCESS;
    case EBUSY: return STS_EBUSY;
    // Other positive codes are turned into a transport error by dm_status_to_err first, and then
    // translated like any other transport error.
    default: return transport_error_to_sts(dm_status_to_err((uint32_t)dm_rc));
    }
}

/* ---- Server requests ------------------------------------------------------- */

int pgn_close_image_mi(pgn_server_handle_t *sh, uint64_t server_image, int32_t complete)
{
    const sts_session_t *session = sh->log_ctx;
    // complete is passed through unchanged; the server_image_guard closes with 0.
    ost_close_image_request req{server_image, complete};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_CLOSE_IMAGE, &req, &rep,
                              "Message(OST_CLOSE_IMAGE) Send Failed:%s\n",
                              "Reply for OST_CLOSE_IMAGE is NULL\n");
    if (rc != STS_EOK)
        return rc;
    // A non-zero status is translated, logged, and the server's status is logged at level 4.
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
    char lsu[STS_MAX_LSU_NAME];
    // The LSU name and the definition are copied into bounded, terminated locals, and the request
    // points into them.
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
    // Deleting a missing image is logged only as a warning, but its error is still returned.
    if (rc == STS_ENO_MORE || rc == STS_ENOENT)
        PLOG(LOG_WARNING, session, "stspi_delete_image on a non-existent image\n");
    else
        PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
    return rc;
}

// This is shared by the reservation and the write count. The two texts are the log formats for a
// failed send and for a missing reply.
int pgn_image_count_mi(pgn_server_handle_t *sh, uint32_t msg, uint64_t server_image,
                       uint64_t count, const char *send_failed, const char *no_reply)
{
    ost_image_count_request req{server_image, count};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, sh->log_ctx, msg, &req, &rep, send_failed, no_reply);
    if (rc != STS_EOK)
        return rc;
    int32_t status = rep.as<ost_status_reply>()->status;
    if (status == 0)
        return STS_EOK;
    rc = ostServerErrortoStsErr((uint32_t)status);
    PLOG(LOG_ERROR, sh->log_ctx, "Received error(%d) from server\n", rc);
    return rc;
}

int pgn_write_image_mi(pgn_server_handle_t *sh, uint64_t server_image, uint64_t count)
{
    int rc = pgn_image_count_mi(sh, OST_WRITE_IMAGE, server_image, count,
                                "Message(OST_WRITE_IMAGE) Send Failed:%s\n",
                                "Reply for OST_WRITE_IMAGE is NULL\n");
    // Only the extra warning line differs from pgn_image_count_mi; the error is returned
    // unchanged.
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, sh->log_ctx, "LSU information might show incorrect used bytes\n");
    return rc;
}

/* ---- Data mover session ------------------------------------------------------ */

bool pgn_dm_conn_lost(int dm_rc)
{
    /* Any transport failure but a shortage of memory may have closed the
     * connection; a session made again needlessly costs only a connect. */
    if (dm_rc <= XCOMM_ERR_NOMEM - 1 && dm_rc >= XCOMM_ERR_CLOSED)
        return dm_rc != XCOMM_ERR_BUSY && dm_rc != XCOMM_ERR_THROTTLE;
    // Besides the transport range above, only the data mover's no-session and bad-message errors
    // count as a lost connection.
    return dm_rc == DM_ERR_NOSESS || dm_rc == DM_ERR_BADMSG;
}

void pgn_dm_note_failure(pgn_server_handle_t *sh, const dm_client_t *dc, int dm_rc)
{
    // Failures that do not mean a lost connection leave the handle's session alone.
    if (sh == nullptr || dc == nullptr || !pgn_dm_conn_lost(dm_rc))
        return;
    std::lock_guard<std::mutex> guard(sh->dm_lock);
    // Only the session the handle currently holds is marked. A late failure from a session that
    // was already replaced cannot mark its replacement. The warning is written once per session.
    if (sh->dm == dc && !sh->dm_lost) {
        sh->dm_lost = true;
        PLOG(LOG_WARNING, sh->log_ctx,
             "data mover connection to host %s lost (%d): the next image makes a new one\n",
             sh->host, dm_rc);
    }
}

namespace {

/* The handle's usable session for an image that needs `encryption`, under
 * dm_lock: STS_EOK (*out set), STS_ENOT_SUPPORTED (a plain session for an
 * image that must be encrypted) or STS_ENOENT (none yet). */
int dm_session_current(pgn_server_handle_t *sh, int32_t encryption,
                       std::shared_ptr<dm_client_t> *out)
{
    static const char *const fn = "ostDmSession";
    // No session, or a lost one, is STS_ENOENT, which makes ostDmSession connect.
    if (sh->dm == nullptr || sh->dm_lost)
        return STS_ENOENT;
    // A session without bit 0x2 in tls_flags is refused for any image with encryption set, instead
    // of a new encrypted session being made beside it.
    if (encryption != 0 && (sh->dm->tls_flags & 0x2) == 0) {
        /* The shared session was opened for an image that allowed plain
         * text; one that needs encryption never travels over it. */
        PLOG(LOG_ERROR, sh->log_ctx,
             "%s:%d image data must be encrypted and the data session to %s is not: "
             "refusing to send it in clear text\n",
             fn, __LINE__, sh->host);
        return STS_ENOT_SUPPORTED;
    }
    // The caller gets a share of dm_owner, so the session lives as long as any image holding it.
    if (out != nullptr)
        *out = sh->dm_owner;
    return STS_EOK;
}

} // namespace

int ostDmSession(pgn_server_handle_t *sh, uint32_t dm_port, int32_t encryption, uint32_t io_path,
                 std::shared_ptr<dm_client_t> *out)
{
    static const char *const fn = "ostDmSession";
    const sts_session_t *session = sh->log_ctx;
    {
        /* The lock covers the handle's fields only, never a connect with its
         * retries: images of the handle that have their session, and the
         * failure notes of the data path, do not wait behind it. */
        std::lock_guard<std::mutex> guard(sh->dm_lock);
        // This first look, under the lock, serves every image that already has a usable session
        // without connecting.
        int rc = dm_session_current(sh, encryption, out);
        if (rc == STS_EOK)
            PLOG(LOG_DEBUG, session, "%s:%d connection already established to host %s\n", fn,
                 __LINE__, sh->host);
        // Both success and the encryption refusal return here; only STS_ENOENT goes on to connect.
        if (rc != STS_ENOENT)
            return rc;
    }
    PLOG(LOG_DEBUG, session, "%s:%d Establishing new connection to host %s:%u\n", fn, __LINE__,
         sh->host, dm_port);
    std::string host = sh->host;
    // The MI connection's peer address is preferred to the configured host name, so the data
    // session goes to the address MI reached.
    if (sh->conn != nullptr && sh->conn->mi != nullptr) {
        const char *peer = ost_mi_peer_addr(sh->conn->mi);
        if (peer != nullptr && *peer != '\0')
            host = peer;
    }
    // The VELT paths pass 1 as dm_client_create's fourth argument; every other path passes 0.
    int small = (io_path == IO_PATH_VELT || io_path == IO_PATH_VELT_SERVER) ? 1 : 0;
    std::string cert_dir = ost_tls_dir();
    int drc = 0;
    dm_client_t *dc = dm_client_create(host.c_str(), (int)dm_port, (void *)session, small,
                                       cert_dir.c_str(), encryption, &drc);
    if (dc == nullptr) {
        PLOG(LOG_ERROR, session, "Could not open DM session to server %s:%u\n", host.c_str(),
             dm_port);
        int rc = pgn_dm_error_to_sts(drc);
        // A null client with a code of 0 would translate to success, so STS_ESOFTWARE is returned
        // in its place.
        return rc != STS_EOK ? rc : STS_ESOFTWARE;
    }
    // dm_client_destroy runs when the last share goes, whether that share belongs to the handle or
    // to an image.
    std::shared_ptr<dm_client_t> made(dc, dm_client_destroy);
    {
        std::lock_guard<std::mutex> guard(sh->dm_lock);
        /* Another image connected meanwhile: use its session, drop ours
         * (outside the lock, when `made` goes). */
        int rc = dm_session_current(sh, encryption, out);
        if (rc == STS_EOK)
            return rc;
        /* A lost session stays with the images still using it. */
        sh->dm_owner = made;
        sh->dm = dc;
        // Clearing the mark makes images opened from now on use the new session.
        sh->dm_lost = false;
        if (out != nullptr)
            *out = made;
    }
    PLOG(LOG_DEBUG, session, "%s:%d Successfully created connection to host %s:%u\n", fn,
         __LINE__, host.c_str(), dm_port);
    return STS_EOK;
}

/* ---- Create and open --------------------------------------------------------- */

namespace {

/* What one create or open works with: the host's definition as given and
 * as sent (BackupExec date fixed), the LSU name and the DM path. */
struct image_call_t {
    const sts_lsu_t *lsu = nullptr;
    pgn_server_handle_t *sh = nullptr;
    const sts_session_t *session = nullptr;
    double start = 0;
    // host_def is the host's definition as given, used for look-ups and log lines. d is the
    // definition actually sent, with the Backup Exec date fixed.
    sts_image_def_v9_t host_def{}, d{};
    char lsu_name[STS_MAX_LSU_NAME] = {};
    std::string path, imgname;
};

void image_call_init(image_call_t *c, const sts_lsu_t *lsu, const sts_image_def_v9_t *def)
{
    c->lsu = lsu;
    // lsu is non-null here because image_entry returns when lsu, and so sh, is null.
    c->sh = pgn_sh(lsu->sh);
    c->session = c->sh->log_ctx;
    pgn_image_def_local(def, &c->host_def);
    pgn_copy_text(c->lsu_name, sizeof c->lsu_name, lsu->lsu_name);
}

using image_ptr = std::unique_ptr<pgn_image_handle_t>;

/* A new, empty image handle and the DM path of the image. The path is
 * checked before anything is asked of the server: two long names must never
 * share a DM file. Returns 0, 2060002 or the path's refusal. */
int image_handle_new(image_call_t *c, image_ptr *ih)
{
    // The nothrow form turns a failed allocation into STS_ENOMEM instead of an exception.
    ih->reset(new (std::nothrow) pgn_image_handle_t());
    if (*ih == nullptr) {
        PLOG(LOG_ERROR, c->session, "Failed to allocate memory for image handle\n");
        return STS_ENOMEM;
    }
    // The path is built from the sent definition, so a Backup Exec image with an empty date has
    // the zeros in its DM path as well.
    return pgn_image_dm_path(c->sh, c->lsu_name, &c->d, &c->path, &c->imgname);
}

/* The server's image of a create or open until the image handle takes it:
 * closed with flag 0 (and, for a create, deleted) unless released. */
class server_image_guard {
  public:
    // The guard keeps a reference to the call, so the call must outlive it. In image_steps both
    // are locals, and the guard is destroyed first.
    server_image_guard(const image_call_t &c, bool delete_too) : c_(c), delete_(delete_too) {}
    server_image_guard(const server_image_guard &) = delete;
    server_image_guard &operator=(const server_image_guard &) = delete;
    // An armed guard closes the server image with 0 and then, for a create, deletes it. Failures
    // of either step are only logged.
    ~server_image_guard()
    {
        if (!armed_)
            return;
        int urc = pgn_close_image_mi(c_.sh, handle_, 0);
        if (urc != STS_EOK)
            PLOG(LOG_WARNING, c_.session, "pgn_close_image_mi() returned error: %d\n", urc);
        if (!delete_)
            return;
        // The delete names the image by the sent definition, the same one the create used.
        urc = pgn_delete_image_mi(c_.sh, c_.lsu_name, &c_.d);
        if (urc != STS_EOK)
            PLOG(LOG_WARNING, c_.session, "pgn_delete_image_mi() returned error: %d\n", urc);
    }
    void arm(uint64_t handle)
    {
        // The guard is armed only once the server has handed out an image.
        handle_ = handle;
        armed_ = true;
    }
    // Release is called only after the handle is fully bound, so any earlier return undoes the
    // server's image.
    void release() { armed_ = false; }

  private:
    const image_call_t &c_;
    bool delete_;
    bool armed_ = false;
    uint64_t handle_ = 0;
};

/* The DEBUG line naming the request about to be sent. */
void log_plan(const image_call_t &c, pgn_image_op_t op, const pgn_image_plan_t &plan,
              int32_t cfg_io, int mode)
{
    // This names the configured transport, not the one the reply will choose.
    const char *io = pgn_io_path_name(cfg_io);
    char ft[PGN_FLAG_TEXT_MAX];
    bool create = op == PGN_IMAGE_CREATE;
    if (plan.form == PGN_IMAGE_FORM_V3 && create)
        PLOG(LOG_DEBUG, c.session,
             "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n", io,
             pgn_img_flag_text(plan.request_flags, ft));
    else if (plan.form == PGN_IMAGE_FORM_V3)
        PLOG(LOG_DEBUG, c.session,
             "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and stsmode = %s\n",
             io, pgn_img_flag_text(plan.request_flags, ft), stsmode_name(mode));
    else
        PLOG(LOG_DEBUG, c.session, "Requesting %s with %s transport.\n", ost_msg_name(plan.msg),
             io);
}

/* The server's refusal of a create or open: logged, translated. */
int image_refused(const image_call_t &c, pgn_image_op_t op, int32_t status)
{
    int rc = ostServerErrortoStsErr((uint32_t)status);
    // An open of a missing image is logged at DEBUG with server status level 3; every other
    // refusal is logged at ERROR with level 4.
    if (op == PGN_IMAGE_OPEN && (rc == STS_ENO_MORE || rc == STS_ENOENT)) {
        PLOG(LOG_DEBUG, c.session, "Received file-not-found (%d) from server\n", rc);
        pgn_log_server_status(c.sh, OST_OPEN_IMAGE, 3);
    } else {
        PLOG(LOG_ERROR, c.session, "Received error(%d) from server\n", rc);
        pgn_log_server_status(c.sh, op == PGN_IMAGE_CREATE ? OST_CREATE_IMAGE : OST_OPEN_IMAGE, 4);
    }
    return rc;
}

/* Sends the create or open `plan` chose; `mode` is the host's create flags
 * or open mode. 0 with the reply in *r, the send failure, or the server's
 * refusal translated. */
int image_exchange(const image_call_t &c, pgn_image_op_t op, const pgn_image_plan_t &plan,
                   int mode, image_reply_t *r)
{
    ost_image_v3_request req{};
    req.lsu_name = const_cast<char *>(c.lsu_name);
    // A writable copy is needed because pgn_image_def_to_server takes a non-const definition, and
    // both requests point into it until the send returns.
    sts_image_def_v9_t d = c.d;
    pgn_image_def_to_server(&d, &req.img_def);
    req.img_mode = mode;
    req.request_flags = (int32_t)plan.request_flags;
    ost_image_request req1{};
    req1.lsu_name = req.lsu_name;
    req1.img_def = req.img_def;
    req1.img_mode = mode;
    // Both request shapes are built, and the plan's form picks which one is sent.
    const void *body = plan.form == PGN_IMAGE_FORM_V3 ? (const void *)&req : (const void *)&req1;
    bool create = op == PGN_IMAGE_CREATE;
    ost_reply_t rep;
    int rc = pgn_send_request(c.sh->conn, c.session, plan.msg, body, &rep,
                              create ? "Message(OST_CREATE_IMAGE) Send Failed: %s\n"
                                     : "Message(OST_OPEN_IMAGE) Send Failed:%s\n",
                              create ? "Reply for OST_CREATE_IMAGE is NULL\n"
                                     : "Reply for OST_OPEN_IMAGE is NULL\n");
    if (rc != STS_EOK)
        return rc;
    // The reply is read in the layout of the message the plan sent.
    image_reply_of(plan.msg, rep, r);
    return r->status == 0 ? STS_EOK : image_refused(c, op, r->status);
}

/* The flags the image keeps from the reply, with their DEBUG and INFO lines. */
uint32_t image_flags_kept(const image_call_t &c, pgn_image_op_t op, const pgn_image_plan_t &plan,
                          const image_reply_t &r, int32_t cfg_io)
{
    const pgn_server_features_t &f = c.sh->features;
    // pgn_image_flags_kept decides which flags are kept. The log lines below appear only for
    // servers whose image form is V3.
    uint32_t kept = pgn_image_flags_kept(f, plan.form, r.reply_flags);
    if (f.image_form != PGN_IMAGE_FORM_V3)
        return kept;
    char ft[PGN_FLAG_TEXT_MAX];
    // Without the V3 form the reply carried no flags, so 0 is logged, which shows as "NONE".
    uint32_t raw = plan.form == PGN_IMAGE_FORM_V3 ? r.reply_flags : 0;
    PLOG(LOG_DEBUG, c.session, "%s reply flags = %s\n",
         op == PGN_IMAGE_CREATE ? "OST_CREATE_IMAGE_V3" : "OST_OPEN_IMAGE_V3",
         pgn_img_flag_text(raw, ft));
    // Configured VELT without the hybrid bit in the reply is logged as a fall-back.
    if (cfg_io == IO_PATH_CFG_VELT && (raw & OST_IMG_FLAG_HYBRID) == 0)
        PLOG(LOG_DEBUG, c.session, "Dropping back to non %s mode\n", "Flowmark");
    if (f.admin_alerts)
        PLOG(LOG_INFO, c.session, "Admin alerts enabled: ver=%d\n", pgn_server_version(c.sh));
    return kept;
}

/* Fills a created or opened image handle (its transport already made)
 * with its server image and data mover file, and counts it: one more open
 * handle, one more reference on its server handle. */
void image_handle_bind(pgn_image_handle_t *ih, const image_call_t &c, dm_file_t *f,
                       uint64_t server_image, uint32_t img_flags)
{
    // The handle takes ownership of the DM file here; on a failure before this point the caller
    // closes it.
    ih->rmtfd.reset(f);
    ih->server_image = server_image;
    ih->sh = c.sh;
    ih->log_ctx = c.session;
    ih->img_flags = img_flags;
    ih->start_time = c.start;
    pgn_copy_text(ih->lsu_name, sizeof ih->lsu_name, c.lsu_name);
    pgn_copy_text(ih->imgname, sizeof ih->imgname, c.imgname.c_str());
    // Each bound handle counts one open handle and holds one reference on its server handle.
    pgn_open_handle_inc();
    ih->sh_ref.take(c.sh);
}

/* A create of an old server whose image already exists is refused: 0,
 * 2060006, or the unexpected failure of the look-up. */
int refuse_existing(const image_call_t &c)
{
    sts_image_info_v9_t info;
    memset(&info, 0, sizeof info);
    // The look-up uses the host's definition as given, not the one with the fixed date.
    int prc = pgn_get_image_prop_byname(c.lsu, &c.host_def, &info);
    if (prc == STS_EOK) {
        PLOG(LOG_ERROR, c.session,
             "pgn_get_image_prop_byname() succeeded, failing create call: %d\n", prc);
        return STS_EEXIST;
    }
    // Only these three errors mean the image is not there; any other look-up failure fails the
    // create.
    if (prc != STS_ENO_MORE && prc != STS_ENOENT && prc != STS_ENODEV) {
        PLOG(LOG_ERROR, c.session, "pgn_get_image_prop_byname() returned unexpected error: %d\n",
             prc);
        return prc;
    }
    return STS_EOK;
}

/* Where an image's data session goes: what ostDmSession needs. */
struct dm_target_t {
    uint32_t port;
    int32_t encryption;
    uint32_t io_path;
};

/* dm_open on the image's session (ih->dm); when that session's connection
 * turns out to be lost (dropped while idle), it is made again once. */
dm_file_t *dm_open_on_session(const image_call_t &c, pgn_image_handle_t *ih,
                              const dm_target_t &t, int flags, int *drc)
{
    // There is at most one retry, and only when the failure means the session's connection was
    // lost.
    dm_file_t *f = dm_open(ih->dm.get(), c.path.c_str(), flags, drc);
    if (f != nullptr || !pgn_dm_conn_lost(*drc))
        return f;
    // The session is marked lost first, so ostDmSession makes a new one instead of handing back
    // the same one. ih->dm is replaced by it.
    pgn_dm_note_failure(c.sh, ih->dm.get(), *drc);
    // When no new session can be made, drc still holds the first dm_open's error, which the caller
    // translates.
    if (ostDmSession(c.sh, t.port, t.encryption, t.io_path, &ih->dm) != STS_EOK)
        return nullptr;
    return dm_open(ih->dm.get(), c.path.c_str(), flags, drc);
}

/* Translation of a failed dm_open. */
int dm_open_failed(int drc)
{
    int rc = pgn_dm_error_to_sts(drc);
    // A failure with code 0 would translate to success, so STS_ESOFTWARE is returned in its place.
    return rc != STS_EOK ? rc : STS_ESOFTWARE;
}

/* The DM file of a new image, bound into *ih. */
int create_dm_file(const image_call_t &c, pgn_image_handle_t *ih, const image_reply_t &r,
                   uint32_t kept, const dm_target_t &t)
{
    const char *path = c.path.c_str();
    PLOG(LOG_DEBUG, c.session, "call dm_open(%s)\n", path);
    int drc = 0;
    // EXCL with CREAT makes an existing DM file fail the create rather than be reused.
    dm_file_t *f = dm_open_on_session(c, ih, t, DM_O_BINARY | DM_O_EXCL | DM_O_CREAT | DM_O_RDWR,
                                      &drc);
    if (f == nullptr) {
        PLOG(pgn_dm_open_fail_level(c.path), c.session,
             "Failed to create DM file (%s) [%d]\n", path, drc);
        return dm_open_failed(drc);
    }
    ih->flags |= PGN_IMG_DM_CREATED;
    // Every LSU other than the physical one sets the not-physical flag.
    if (strcmp(c.lsu_name, PGN_PHYSICAL_LSU) != 0)
        ih->flags |= PGN_IMG_NOT_PHYSICAL_LSU;
    PLOG(LOG_DEBUG, c.session, "Successfully created image file (%s), flags=0x%x\n", path,
         ih->flags);
    // The copy flags are reset; only a path carrying the Backup Exec mark sets the flag that
    // pgncopy reads.
    ih->opdup_flags = 0;
    if (c.path.find(PGN_BE_MARK) != std::string::npos) {
        PLOG(LOG_DEBUG, c.session, "Remember BE file %s with rmtfd=%p\n", path, (void *)f);
        ih->opdup_flags = PGN_OPDUP_BACKUP_EXEC;
    }
    ih->mode = PGN_IMG_MODE_CREATED;
    // A new image starts with size 0, so pgn_copy_extent refuses every extent from it as a source.
    ih->open_size = 0;
    image_handle_bind(ih, c, f, r.handle, kept);
    PLOG(LOG_DEBUG, c.session, "stspi_create_image(%s) with rmtfd=%p\n", ih->imgname, (void *)f);
    return STS_EOK;
}

/* A read of an image whose creation has not completed is refused: 0 or
 * 2060005. */
int refuse_uncreated(const image_call_t &c)
{
    sts_image_info_v9_t info;
    memset(&info, 0, sizeof info);
    // An open is refused only when the look-up succeeds and the created bit is clear. A failed
    // look-up lets the open go on, and the server decides.
    if (pgn_get_image_prop_byname(c.lsu, &c.host_def, &info) == STS_EOK &&
        ((uint32_t)info.img_info_flags & PGN_IMG_INFO_CREATED) == 0) {
        PLOG(LOG_ERROR, c.session,
             "Attempting to open non-created image for read, failing EBUSY.\n");
        return STS_EBUSY;
    }
    return STS_EOK;
}

/* 0 for STS_O_READ and STS_O_WRITE (with their DEBUG lines), else 2060001. */
int check_open_mode(const image_call_t &c, int mode, uint32_t io_path)
{
    if (mode == STS_O_READ) {
        PLOG(LOG_DEBUG, c.session, "open image:%s in read mode, io_path=%d\n", c.path.c_str(),
             (int)io_path);
    } else if (mode == STS_O_WRITE) {
        PLOG(LOG_DEBUG, c.session, "open image:%s in write mode\n", c.path.c_str());
    } else {
        PLOG(LOG_ERROR, c.session, "open image:%s in undefined mode\n", c.path.c_str());
        // Only read and write are accepted; anything else is refused.
        return STS_EINVAL;
    }
    return STS_EOK;
}

/* The DM file of an existing image and its size, bound into *ih. */
int open_dm_file(const image_call_t &c, pgn_image_handle_t *ih, const image_reply_t &r,
                 uint32_t kept, const dm_target_t &t, int mode)
{
    const char *path = c.path.c_str();
    PLOG(LOG_DEBUG, c.session, "call dm_open(%s)\n", path);
    int drc = 0;
    // No CREAT here, so a missing DM file fails the open.
    dm_file_t *f = dm_open_on_session(c, ih, t, DM_O_BINARY | DM_O_RDWR, &drc);
    if (f == nullptr) {
        PLOG(pgn_dm_open_fail_level(c.path), c.session,
             "Failed to open DM file (%s), mode=%d [%d]\n", path, mode, drc);
        return dm_open_failed(drc);
    }
    struct stat st;
    if ((drc = dm_stat(f, &st)) != 0) {
        PLOG(LOG_ERROR, c.session, "Failed to read the attributes of %s [%d]\n", path, drc);
        // The file is not bound yet, so it is closed here directly.
        dm_close(f);
        return pgn_dm_error_to_sts(drc);
    }
    PLOG(LOG_DEBUG, c.session, "Successfully opened image file %s\n", path);
    // The size is read once at open. pgn_copy_extent bounds its source offsets and lengths by it.
    ih->open_size = (uint64_t)st.st_size;
    // Only write mode is recorded; read leaves the mode at 0.
    ih->mode = mode == STS_O_WRITE ? PGN_IMG_MODE_WRITE : 0;
    image_handle_bind(ih, c, f, r.handle, kept);
    return STS_EOK;
}

/* Refusals before the exchange: a create of an existing image on an old
 * server, a read of an image whose creation has not completed. */
int image_precheck(const image_call_t &c, const pgn_image_plan_t &plan, int mode)
{
    // The existence check runs only on servers with the exists_check feature. Opens check for
    // completed creation only when reading.
    if (plan.creates)
        return c.sh->features.exists_check ? refuse_existing(c) : STS_EOK;
    return mode == STS_O_READ ? refuse_uncreated(c) : STS_EOK;
}

/* The image's transport, chosen once here from the reply. */
int image_transport_new(const image_call_t &c, pgn_image_handle_t *ih, uint64_t server_image,
                        uint32_t io_path)
{
    // These fields are set before the transport is made, because the VELT transport is handed the
    // handle. image_handle_bind sets them again later.
    ih->sh = c.sh;
    ih->log_ctx = c.session;
    ih->server_image = server_image;
    // Every path other than DM gets the VELT transport. Unknown paths were already refused by
    // pgn_image_transport_supported.
    ih->transport =
        io_path == IO_PATH_DM ? pgn_dm_transport_new() : pgn_velt_transport_new(ih, io_path);
    return ih->transport != nullptr ? STS_EOK : STS_ENOMEM;
}

/* The server handle's data mover session for the image. */
int image_dm_session(const image_call_t &c, const pgn_image_plan_t &plan, const dm_target_t &t,
                     pgn_image_handle_t *ih)
{
    pgn_server_handle_t *sh = c.sh;
    if (!plan.creates) {
        PLOG(LOG_DEBUG, c.session, "%s:%d Opening DM session to host %s, encryption_required=%d\n",
             "pgn_open_image", __LINE__, sh->host, t.encryption);
        return ostDmSession(sh, t.port, t.encryption, t.io_path, &ih->dm);
    }
    // A create marks the server handle, and image_steps reads that mark to choose the transport of
    // later opens on the same handle.
    sh->flags.fetch_or(PGN_SH_IMAGE_CREATED);
    PLOG(LOG_DEBUG, c.session, "call ostDmSession() for %s, encryption_required=%d\n",
         c.path.c_str(), t.encryption);
    int rc = ostDmSession(sh, t.port, t.encryption, t.io_path, &ih->dm);
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, c.session, "Failed to open DM session for %s, rc=%d\n", c.path.c_str(),
             rc);
    return rc;
}

/*
 * Create and open past the argument checks, one sequence that the plan
 * drives: the exchange, the transport the reply chooses, the data mover
 * session and file. `mode` is the host's create flags or open mode. On
 * success *out holds the bound handle; on failure the server's image is
 * closed again (and, for a create, deleted).
 */
int image_steps(image_call_t &c, pgn_image_op_t op, int mode, image_ptr *out)
{
    pgn_server_handle_t *sh = c.sh;
    const pgn_server_features_t &f = sh->features;
    int32_t cfg_io = pgn_config.io_path;
    // The plan fixes the message, its form, whether it creates, and whether a failure deletes what
    // was made.
    pgn_image_plan_t plan = pgn_image_plan(op, f, cfg_io, pgn_config.server_encryption);
    // For a create, the open mode is 0: its create flags are sent in the request but are not an
    // open mode for logging or transport choice.
    int open_mode = plan.creates ? 0 : mode;
    int rc = image_handle_new(&c, out);
    // The handle and DM path come first, so an over-long name is refused before the server is
    // asked anything.
    if (rc == STS_EOK)
        rc = image_precheck(c, plan, mode);
    if (rc != STS_EOK)
        return rc;
    if (plan.creates)
        PLOG(LOG_DEBUG, c.session, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n",
             pgn_server_version(sh), pgn_io_path_name(cfg_io));
    log_plan(c, op, plan, cfg_io, open_mode);
    image_reply_t r;
    // Nothing exists on the server before this exchange succeeds, so earlier returns need no undo.
    if ((rc = image_exchange(c, op, plan, mode, &r)) != STS_EOK)
        return rc;
    // From here on, any return that does not reach the release closes the server image, and
    // deletes it too when the plan says so.
    server_image_guard guard(c, plan.undo_delete);
    guard.arm(r.handle);
    uint32_t kept = image_flags_kept(c, op, plan, r, cfg_io);
    // A handle on which an image was already created also counts as created for opens.
    bool created = plan.creates || (sh->flags.load() & PGN_SH_IMAGE_CREATED) != 0;
    pgn_image_transport_t t = pgn_image_transport(op, f, cfg_io, pgn_config.encryption_required,
                                                  kept, created, open_mode);
    PLOG(LOG_INFO, c.session, "%s", t.log_text);
    // An unknown transport is refused here, after arming, so the server image is closed again.
    if ((rc = pgn_image_transport_supported(c.session, t.io_path, c.d.img_basename)) != STS_EOK)
        return rc;
    if ((rc = image_transport_new(c, out->get(), r.handle, t.io_path)) != STS_EOK)
        return rc;
    dm_target_t target{(uint32_t)r.dm_port, t.encryption, t.io_path};
    rc = image_dm_session(c, plan, target, out->get());
    // An open with a mode other than read or write is refused only after the session is made, and
    // the guard closes its server image.
    if (rc == STS_EOK && !plan.creates)
        rc = check_open_mode(c, mode, t.io_path);
    if (rc == STS_EOK)
        rc = plan.creates ? create_dm_file(c, out->get(), r, kept, target)
                          : open_dm_file(c, out->get(), r, kept, target, mode);
    // On failure *out may hold a partly filled handle; image_entry's owner frees it.
    if (rc == STS_EOK)
        guard.release();
    return rc;
}

} // namespace

namespace {

/* The host's create or open: arguments checked, ENTER and EXIT lines (an
 * open's with its mode), the sequence, the handle handed out. */
int image_entry(pgn_image_op_t op, const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int mode,
                sts_image_handle_t *out)
{
    // The start time is taken before any check, so it includes the whole call.
    double start = pgn_tick_seconds();
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    bool create = op == PGN_IMAGE_CREATE;
    pgn_op_t fop(create ? "pgn_create_image" : "pgn_open_image",
                 sh != nullptr ? sh->log_ctx : nullptr);
    if (!fop.ready())
        return STS_ENOT_INIT;
    // A null lsu also ends up here, because sh is derived from it.
    if (sh == nullptr || def == nullptr || out == nullptr)
        return STS_EINVAL;
    image_call_t c;
    image_call_init(&c, lsu, def);
    c.start = start;
    const char *base = c.host_def.img_basename, *date = c.host_def.img_date;
    char m[32] = "";
    // The mode is added to the ENTER and EXIT lines only for an open.
    if (!create)
        snprintf(m, sizeof m, ", mode=%d", mode);
    fop.enter("lsu=%s, sh=%p, basename=%s, date=%s%s", c.lsu_name, (void *)sh, base, date, m);
    // The date fix-up changes the sent copy only; log lines keep the host's values.
    c.d = c.host_def;
    BackupExecImageDateFixup(c.session, &c.d);
    *out = nullptr;
    image_ptr ih;
    int rc = image_steps(c, op, mode, &ih);
    if (rc != STS_EOK)
        return fop.exit(rc, "lsu=%s, sh=%p, basename=%s, date=%s%s", c.lsu_name, (void *)sh, base,
                        date, m);
    fop.exit(rc, "lsu=%s, sh=%p, basename=%s, date=%s%s, imageHandle=%p", c.lsu_name, (void *)sh,
             base, date, m, (void *)ih.get());
    *out = reinterpret_cast<sts_image_handle_t>(ih.release()); /* the host's until close */
    return STS_EOK;
}

} // namespace

int pgn_create_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int cflags,
                     sts_image_handle_t *out)
{
    return image_entry(PGN_IMAGE_CREATE, lsu, def, cflags, out);
}

int pgn_open_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int mode,
                   sts_image_handle_t *out)
{
    return image_entry(PGN_IMAGE_OPEN, lsu, def, mode, out);
}

int pgn_image_transport_supported(const sts_session_t *session, uint32_t io_path,
                                  const char *basename)
{
    // Only these three transports are accepted; any other value the server chose is refused.
    if (io_path == IO_PATH_DM || io_path == IO_PATH_VELT || io_path == IO_PATH_VELT_SERVER)
        return STS_EOK;
    PLOG(LOG_ERROR, session, "image %s: the server chose an unknown transport %u\n", basename,
         io_path);
    return STS_ENOT_SUPPORTED;
}

/* ---- Delete ---------------------------------------------------------------- */

int pgn_delete_image(const sts_lsu_t *lsu, const sts_image_def_v9_t *def)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_delete_image", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr)
        return STS_EINVAL;
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    op.enter("lsu=%s, sh=%p, basename=%s, date=%s", lsu_name, (void *)sh, host_def.img_basename,
             host_def.img_date);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    int rc = STS_EOK;
    bool go = true;
    // On servers with exists_check, a missing image ends the delete without sending it. Other
    // look-up failures still go on to the delete.
    if (sh->features.exists_check) {
        sts_image_info_v9_t info;
        memset(&info, 0, sizeof info);
        int prc = pgn_get_image_prop_byname(lsu, &host_def, &info);
        if (prc == STS_ENO_MORE || prc == STS_ENOENT) {
            PLOG(LOG_WARNING, session,
                 "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with STS_ENOENT\n",
                 prc);
            // The missing image is reported as STS_ENO_MORE.
            rc = STS_ENO_MORE;
            go = false;
        }
    }
    if (go)
        rc = pgn_delete_image_mi(sh, lsu_name, &d);
    return op.exit(rc, "lsu=%s, sh=%p, basename=%s, date=%s", lsu_name, (void *)sh,
                   host_def.img_basename, host_def.img_date);
}

/* ---- Properties -------------------------------------------------------------- */

namespace {

void info_to_host(const ost_image_info *in, sts_image_info_v9_t *out)
{
    // The definition and texts are bounded by the host buffers; size, value and flags are copied
    // as they are.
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
    pgn_image_handle_t *ih = pgn_ih(img);
    pgn_server_handle_t *sh = ih != nullptr ? ih->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_get_image_prop", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    op.enter("imageHandle=%p, sh=%p", (void *)ih, (void *)sh);
    // The image is asked for by its server handle, not by name.
    ost_handle req{ih->server_image};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_GET_IMAGE_PROP, &req, &rep,
                              "Message(OST_GET_IMAGE_PROP) Send Failed:%s\n",
                              "Reply for OST_GET_IMAGE_PROP is NULL\n");
    if (rc == STS_EOK) {
        const auto *r = rep.as<ost_image_info_reply>();
        // A non-zero status is translated and logged, and *out is not filled.
        if (r->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)r->status);
            PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        } else {
            info_to_host(&r->info, out);
        }
    }
    return op.exit(rc, "imageHandle=%p, sh=%p size=%llu", (void *)ih, (void *)sh,
                   (unsigned long long)out->img_size);
}

int pgn_get_image_prop_byname(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                              sts_image_info_v9_t *out)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_get_image_prop_byname", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (sh == nullptr || def == nullptr || out == nullptr)
        return STS_EINVAL;
    sts_image_def_v9_t host_def, d;
    pgn_image_def_local(def, &host_def);
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    op.enter("lsu=%s, sh=%p, basename=%s, date=%s", lsu_name, (void *)sh, host_def.img_basename,
             host_def.img_date);
    d = host_def;
    BackupExecImageDateFixup(session, &d);
    // The request carries the sent definition (Backup Exec date fixed), while log lines show the
    // host's.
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
            // A missing image is logged as a warning; every other error is logged at ERROR. Both
            // are returned.
            if (rc == STS_ENO_MORE || rc == STS_ENOENT)
                PLOG(LOG_WARNING, session, "stspi_get_image_properties on a non-existent image\n");
            else
                PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        }
    }
    return op.exit(rc, "lsu=%s, sh=%p, basename=%s, date=%s size=%llu", lsu_name, (void *)sh,
                   host_def.img_basename, host_def.img_date, (unsigned long long)out->img_size);
}

/* ---- Image lists ------------------------------------------------------------ */

int pgn_open_image_list(const sts_lsu_t *lsu, int type, sts_image_list_handle_t *out)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_open_image_list", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (lsu == nullptr || out == nullptr)
        return STS_EINVAL;
    char lsu_name[STS_MAX_LSU_NAME];
    pgn_copy_text(lsu_name, sizeof lsu_name, lsu->lsu_name);
    op.enter("lsu=%s, sh=%p", lsu_name, (void *)sh);
    *out = nullptr;
    int rc = STS_EOK;
    uint64_t server_list = 0;
    std::unique_ptr<pgn_image_list_t> list;
    // A null server handle is checked here rather than up front, so the ENTER and EXIT lines are
    // still written.
    if (sh == nullptr) {
        PLOG(LOG_ERROR, session, "LSU object contains invalid server name\n");
        rc = STS_EINVAL;
    } else if ((list.reset(new (std::nothrow) pgn_image_list_t()), list == nullptr)) {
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
        const auto *r = rep.as<ost_handle_reply>();
        if (rc == STS_EOK && r->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)r->status);
            PLOG(LOG_ERROR, session, "Received error(%d) from server\n", rc);
        } else if (rc == STS_EOK) {
            list->sh = sh;
            // The list holds a reference on its server handle and records the connection
            // generation. This lets pgn_close_image_list tell when the list died with its
            // connection.
            list->hold.take(sh);
            list->server_list = server_list = r->handle;
            list->conn_gen = ost_req_conn_generation(sh->conn);
            pgn_open_handle_inc();
        }
        // On any failure the list is freed, and *out ends up null.
        if (rc != STS_EOK)
            list.reset();
    }
    op.exit(rc, "server image_list_handle=%llx, plugin image_list_handle=%p",
            (unsigned long long)server_list, (void *)list.get());
    *out = reinterpret_cast<sts_image_list_handle_t>(list.release()); /* null on failure */
    return rc;
}

int pgn_list_image(sts_image_list_handle_t h, sts_image_def_v9_t *out)
{
    pgn_image_list_t *list = pgn_il(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_list_image", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    op.enter("image_list_handle=%p, sh=%p", (void *)list, (void *)sh);
    ost_handle req{list->server_list};
    ost_reply_t rep;
    int rc = pgn_send_request(sh->conn, session, OST_LIST_IMAGE, &req, &rep,
                              "Message(OST_LIST_IMAGE) Send Failed:%s\n",
                              "Reply for OST_LIST_IMAGE is NULL\n");
    if (rc == STS_EOK) {
        const auto *r = rep.as<ost_list_image_reply>();
        // A non-zero status is translated without a log line, unlike the other requests.
        if (r->status != 0)
            rc = ostServerErrortoStsErr((uint32_t)r->status);
        else
            pgn_image_def_to_host(&r->img_def, out);
    }
    return op.exit(rc, "%s", "");
}

int pgn_close_image_list(sts_image_list_handle_t h)
{
    pgn_image_list_t *list = pgn_il(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_close_image_list", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (sh == nullptr)
        return STS_EINVAL;
    op.enter("image_list_handle=%p, sh=%p", (void *)list, (void *)sh);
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
    // A close that fails after the connection generation has changed is counted as success,
    // because the server's list went with the old connection.
    if (rc != STS_EOK && ost_req_conn_generation(sh->conn) != list->conn_gen) {
        /* The connection it was opened on is gone, and the server's list
         * with it: no close could ever succeed, and nothing is left open. */
        PLOG(LOG_WARNING, session, "Image list %p went with its lost connection: freed\n",
             (void *)list);
        rc = STS_EOK;
    }
    // The list is freed only on success. After a failed close on the same connection, the host
    // still owns the list and may close it again.
    if (rc == STS_EOK) {
        std::unique_ptr<pgn_image_list_t> owned(list); /* the host's until this close */
        pgn_open_handle_dec();
    }
    return op.exit(rc, "%s", "");
}
