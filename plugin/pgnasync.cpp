/*
 * pgnasync.cpp - asynchronous image copy, wait and cancel, admin alerts and
 * the auto-replication registration (see pgnasync.h).
 */
#include "pgnasync.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unistd.h>

#include "log.h"
#include "mi_comm.h"
#include "pgn_op.h"
#include "pgnconfig.h"
#include "pgnimage_int.h"
#include "sts_err.h"

namespace {

/* Every id handed out and not released: a released or foreign id is
 * refused instead of being read. */
std::mutex g_live_lock;
// Holds every id pointer handed to the host and not yet released; both copy and import add to it,
// and only release_opid removes from it. Lookups compare pointers only, so a stale handle is never
// dereferenced to be checked.
std::set<const pgn_opid_t *> g_live;
// Poll interval of a blocking wait, read on each pass of the wait loop, so a change from
// pgn_async_set_poll_ms takes effect at the next sleep even for a wait already running.
std::atomic<int> g_poll_ms{5000};

// Turns the host's opaque handle back into the plugin's record, but only when the set still holds
// it; a null, foreign or already released handle yields null.
pgn_opid_t *live_opid(sts_opid_t h)
{
    auto *op = reinterpret_cast<pgn_opid_t *>(h);
    return pgn_async_live(op) ? op : nullptr;
}

/* Releases a live id once: true when this call released it. The server
 * handle's reference goes with it; a count already at 0 is logged. */
bool release_opid(pgn_opid_t *op, const sts_session_t *session)
{
    {
        // The erase is done under the lock and before anything is freed. When two callers release
        // the same id, only the one whose erase removed it goes on to free it; the other gets
        // false and touches nothing.
        std::lock_guard<std::mutex> g(g_live_lock);
        if (g_live.erase(op) == 0)
            return false;
    }
    // Takes ownership only after the erase succeeded, so the record is deleted exactly once, after
    // its server-handle reference has been dropped below.
    std::unique_ptr<pgn_opid_t> owned(op);
    pgn_server_handle_t *sh = op->sh.get();
    // A false result from drop is only logged with the current count; the record is still freed
    // and the function still reports true.
    if (sh != nullptr && !op->sh.drop())
        PLOG(LOG_ERROR, session, "storage server handle (%p) refcnt=%d\n", (void *)sh,
             sh->refcnt.load());
    return true;
}

/* The request-context checks shared by wait and cancel. */
int check_opid_server(const sts_session_t *session, const pgn_server_handle_t *sh)
{
    // Wait, cancel, the control commands and the copy (through check_copy) all stop here. It
    // requires both a handle and a connection object, because each caller then sends through
    // sh->conn.
    if (sh == nullptr) {
        PLOG(LOG_ERROR, session, "Server handle is Null\n");
        return STS_EINVAL;
    }
    if (sh->conn == nullptr) {
        PLOG(LOG_ERROR, session, "Server Handle has no Connection object\n");
        return STS_EINVAL;
    }
    return STS_EOK;
}

} // namespace

// A null pointer is answered without taking the lock; any other pointer counts as live only while
// it is in the set.
bool pgn_async_live(const pgn_opid_t *opid)
{
    if (opid == nullptr)
        return false;
    std::lock_guard<std::mutex> g(g_live_lock);
    return g_live.count(opid) != 0;
}

// Clamps zero and negative values to 1 ms, so a blocking wait never spins without sleeping; for
// example -3 is stored as 1, and 250 as 250.
void pgn_async_set_poll_ms(int ms) { g_poll_ms.store(ms > 0 ? ms : 1); }

/* ---- Copy ---------------------------------------------------------------- */

namespace {

/* The message form of a host image definition; texts point into `d9`/`d`. */
struct def_msg_t {
    sts_image_def_v9_t d9;
    sts_image_def_v10_t d;
    // The wire form. Its text fields are pointers into d, so the record must stay in place until
    // the request using m has been sent.
    ost_image_def_v11 m;
};

void def_to_server(const sts_image_def_v10_t *in, def_msg_t *out)
{
    // Zeroing first means a null definition yields an all-zero record, with null text pointers,
    // rather than leftover memory.
    memset(out, 0, sizeof *out);
    if (in == nullptr)
        return;
    out->d = *in;
    // The texts are copied from the host and then forced to end inside their arrays, so the
    // pointers stored in m below never run past them.
    out->d.img_app_name[sizeof out->d.img_app_name - 1] = '\0';
    out->d.img_text32b[sizeof out->d.img_text32b - 1] = '\0';
    // The v10 definition is narrowed to v9 and then converted to the server's base image form; the
    // v10-only texts are attached separately below.
    pgn_image_def_v10_to_v9(&out->d, &out->d9);
    pgn_image_def_to_server(&out->d9, &out->m.img_base);
    // Points at the copy in out->d, not at the host's record, so the host's buffers are never read
    // while the request is being sent.
    out->m.img_app_name = out->d.img_app_name;
    out->m.img_text32b = out->d.img_text32b;
    sts_image_app_info_t &a = out->d.img_app;
    a.app_text512a[sizeof a.app_text512a - 1] = '\0';
    a.app_text512b[sizeof a.app_text512b - 1] = '\0';
    a.app_text1024[sizeof a.app_text1024 - 1] = '\0';
    out->m.img_app.app_text512a = a.app_text512a;
    // app_word is copied by value, while the three application texts are terminated first and then
    // passed as pointers.
    memcpy(out->m.img_app.app_word, a.app_word, sizeof a.app_word);
    out->m.img_app.app_text512b = a.app_text512b;
    out->m.img_app.app_text1024 = a.app_text1024;
}

/* The INFO lines describing a copy (definitions may be null). */
void log_copy(const sts_session_t *s, const sts_async_image_t *target,
              const sts_async_image_t *source, const char *image_set, int event_flags)
{
    // The target LSU may legitimately be absent, so its line differs. Its definition is used
    // unchecked because check_copy has already refused a null one.
    const sts_lsu_t *tl = target->lsu;
    if (tl != nullptr)
        PLOG(LOG_INFO, s, "to_lsu = %s sh = %p\n", tl->lsu_name, (void *)tl->sh);
    else
        PLOG(LOG_INFO, s, "to_lsu is NULL\n");
    const sts_image_def_v10_t *td = target->def;
    PLOG(LOG_INFO, s, "to_image = %s img_date = %s img_flags = 0x%x\n", td->img_basename,
         td->img_date, (unsigned)td->img_word2);
    const sts_lsu_t *sl = source->lsu;
    // The source LSU is dereferenced without a test: check_copy passed only if the source LSU's
    // server handle and connection exist, which requires the LSU itself.
    PLOG(LOG_INFO, s, "from_lsu = %s sh = %p\n", sl->lsu_name, (void *)sl->sh);
    PLOG(LOG_INFO, s, "from_image = %s img_date = %s img_flags = 0x%x\n",
         source->def->img_basename, source->def->img_date, (unsigned)source->def->img_word2);
    PLOG(LOG_INFO, s, "imgset = %s eventflags = 0x%x\n", image_set != nullptr ? image_set : "",
         (unsigned)event_flags);
}

/* The argument checks of the copy; 0 or 2060001 after its line. The
 * target LSU may be absent (the appliance then replicates to the source
 * LSU's replication targets); the target definition may not. */
int check_copy(const sts_session_t *s, const sts_async_image_t *target,
               const sts_async_image_t *source, sts_opid_t *out)
{
    // *out is cleared right after this test, so on every later failure the host holds null and
    // never a dangling id.
    if (out == nullptr) {
        PLOG(LOG_ERROR, s, "Opid is Null\n");
        return STS_EINVAL;
    }
    *out = nullptr;
    if (source == nullptr || source->def == nullptr) {
        PLOG(LOG_ERROR, s, "From image def is Null\n");
        return STS_EINVAL;
    }
    if (target == nullptr || target->def == nullptr) {
        PLOG(LOG_ERROR, s, "To image def is Null\n");
        return STS_EINVAL;
    }
    // A target LSU without a server handle is refused, even though the request is always sent
    // through the source's server handle.
    if (target->lsu != nullptr && target->lsu->sh == nullptr) {
        PLOG(LOG_ERROR, s, "Server handle is Null\n");
        return STS_EINVAL;
    }
    // Only the source side chooses the server. A missing source LSU becomes a null handle here and
    // is reported as "Server handle is Null".
    pgn_server_handle_t *sh = source->lsu != nullptr ? pgn_sh(source->lsu->sh) : nullptr;
    return check_opid_server(s, sh);
}

/* Sends the copy request; *opid gets the server's id. */
int send_copy(pgn_server_handle_t *sh, const sts_async_image_t *target,
              const sts_async_image_t *source, const char *image_set, int event_flags,
              char opid[PGN_OPID_MAX])
{
    /* The target comes first on the wire: its LSU, whether there is none,
     * its definition; then the source's LSU and definition. */
    std::unique_ptr<def_msg_t[]> defs(new (std::nothrow) def_msg_t[2]);
    // The two wire definitions are large, so they go on the heap; an allocation failure returns
    // STS_ENOMEM before anything is sent.
    if (!defs) {
        PLOG(LOG_ERROR, sh->log_ctx, "Memory allocation failure\n");
        return STS_ENOMEM;
    }
    def_to_server(target != nullptr ? target->def : nullptr, &defs[0]);
    def_to_server(source->def, &defs[1]);
    // With no target LSU, an empty name and the flag value 1 are sent, so the server chooses the
    // destination.
    const sts_lsu_t *tl = target != nullptr ? target->lsu : nullptr;
    char tgt_lsu[STS_MAX_LSU_NAME], src_lsu[STS_MAX_LSU_NAME], set[PGN_OPID_MAX];
    pgn_copy_text(tgt_lsu, sizeof tgt_lsu, tl != nullptr ? tl->lsu_name : "");
    pgn_copy_text(src_lsu, sizeof src_lsu, source->lsu->lsu_name);
    pgn_copy_text(set, sizeof set, image_set);
    // Field order follows the wire layout: target LSU, no-target flag, target definition, source
    // LSU, source definition, image set, event flags.
    ost_async_copy_image_request req{tgt_lsu, tl == nullptr ? 1 : 0, defs[0].m, src_lsu,
                                     defs[1].m, set, event_flags};
    ost_reply_t reply;
    int rc = pgn_send_request(sh->conn, sh->log_ctx, OST_ASYNC_COPY_IMAGE_V11, &req, &reply,
                              "Message(OST_ASYNC_COPY_IMAGE_V11) send failed:%s\n",
                              "Reply for OST_ASYNC_COPY_IMAGE_V11 is NULL\n");
    if (rc != STS_EOK)
        return rc;
    // The reply is read as a text reply. A nonzero status is mapped to an STS code, and opid is
    // then left unwritten.
    const auto *rep = reply.as<ost_text_reply>();
    if (rep->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)rep->status);
        PLOG(LOG_ERROR, sh->log_ctx, "Received error(%d) from server\n", rc);
        return rc;
    }
    // The server's id text becomes the plugin's copy, bounded by PGN_OPID_MAX.
    pgn_copy_text(opid, PGN_OPID_MAX, rep->text);
    return STS_EOK;
}

} // namespace

int pgn_async_copy_image_v11(const sts_async_image_t *target, const sts_async_image_t *source,
                             sts_opid_t *out, const char *image_set, int event_flags)
{
    // The handle is found before any argument check, so that even the checks' error lines carry
    // the source server's log session.
    pgn_server_handle_t *sh = source != nullptr && source->lsu != nullptr
                                  ? pgn_sh(source->lsu->sh)
                                  : nullptr;
    const sts_session_t *s = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_async_copy_image_v11", s);
    // An uninitialised plugin returns STS_ENOT_INIT without an entry line and without touching
    // *out.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p", (void *)sh);
    /* Every argument is checked before the lines that describe them. */
    int rc = check_copy(s, target, source, out);
    if (rc != STS_EOK)
        return op.exit(rc, "sh=%p opid=%p", (void *)sh, (void *)nullptr);
    log_copy(s, target, source, image_set, event_flags);
    // The record is allocated before the request is sent; a failure here means nothing reaches the
    // server.
    std::unique_ptr<pgn_opid_t> id(new (std::nothrow) pgn_opid_t());
    if (!id) {
        PLOG(LOG_ERROR, s, "Memory Allocation for Opid handle failed\n");
        return op.exit(STS_ENOMEM, "sh=%p opid=%p", (void *)sh, (void *)nullptr);
    }
    // The server's id is written straight into the record, which is discarded by unique_ptr if the
    // send fails.
    rc = send_copy(sh, target, source, image_set, event_flags, id->opid);
    if (rc == STS_EOK) {
        // The server-handle reference is taken, and the record becomes live, only after the server
        // has accepted the copy; the set is updated before the host receives the pointer.
        id->sh.take(sh);
        std::lock_guard<std::mutex> g(g_live_lock);
        g_live.insert(id.get());
        *out = reinterpret_cast<sts_opid_t>(id.release());
    }
    // On failure *out is null, or untouched when out itself was null, so the exit line prints the
    // resulting value in either case.
    return op.exit(rc, "sh=%p opid=%p", (void *)sh, out != nullptr ? (void *)*out : nullptr);
}

/* ---- Wait and cancel ----------------------------------------------------- */

namespace {

/* One OST_ASYNC_WAIT_V11 exchange into *out. */
int wait_once(pgn_opid_t *op, sts_async_result_t *out)
{
    // Callers have already passed check_opid_server, so sh and its connection exist here.
    pgn_server_handle_t *sh = op->sh.get();
    PLOG(LOG_DEBUG, sh->log_ctx, "Call async wait for opid (%s)\n", op->opid);
    ost_async_wait_request req{op->opid, 0};
    ost_reply_t reply;
    int rc = pgn_send_request(sh->conn, sh->log_ctx, OST_ASYNC_WAIT_V11, &req, &reply,
                              "Message(OST_ASYNC_WAIT_V11) send failed:%s\n",
                              "Async wait reply is NULL\n");
    if (rc != STS_EOK)
        return rc;
    const auto *rep = reply.as<ost_async_wait_reply>();
    // A failed exchange leaves *out as the caller zeroed it and returns the mapped status; only a
    // successful one fills bytes and state.
    if (rep->status != 0)
        return ostServerErrortoStsErr((uint32_t)rep->status);
    PLOG(LOG_DEBUG, sh->log_ctx, "reply error = %d aio_error = %d aio_bytes_transferred = %llu\n",
         0, rep->aio_error, (unsigned long long)rep->aio_bytes_transferred);
    // The copy's own state is separate from the exchange status: 0 means ended without error,
    // STS_EBUSY means still running.
    out->bytes_transferred = rep->aio_bytes_transferred;
    /* ostServerErrortoStsErr logs an unknown value and makes it 2060022. */
    out->sts_error = rep->aio_error == 0 ? 0 : ostServerErrortoStsErr((uint32_t)rep->aio_error);
    return STS_EOK;
}

} // namespace

int pgn_async_wait_v11(const sts_session_t *session, sts_opid_t opid, int block,
                       sts_async_result_t *out)
{
    pgn_op_t op("pgn_async_wait_v11", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    // The id is validated before anything is logged from it; an invalid handle is only printed as
    // a pointer.
    pgn_opid_t *id = live_opid(opid);
    if (id == nullptr) {
        op.enter("opid=%p, blockflag=%x", (void *)opid, (unsigned)block);
        PLOG(LOG_ERROR, session, "Opid is Null\n");
        return op.exit(STS_EINVAL, "aio_error: (%s:%d)", sts_err_lookup(STS_EINVAL), STS_EINVAL);
    }
    pgn_server_handle_t *sh = id->sh.get();
    op.enter("opid=%p(%s), sh=%p, blockflag=%x", (void *)id, id->opid, (void *)sh,
             (unsigned)block);
    // The id stays live here, so the caller may retry with a result record.
    if (out == nullptr) {
        PLOG(LOG_ERROR, session, "result pointer is Null\n");
        return op.exit(STS_EINVAL, "aio_error: (%s:%d)", sts_err_lookup(STS_EINVAL), STS_EINVAL);
    }
    // Clearing *out first makes sts_error start at 0, which both the loop exit and the fallback
    // below depend on.
    memset(out, 0, sizeof *out);
    int rc = check_opid_server(session, sh);
    // A non-blocking wait makes one exchange. A blocking wait repeats until the copy leaves
    // STS_EBUSY or an exchange fails, sleeping g_poll_ms between passes.
    while (rc == STS_EOK) {
        rc = wait_once(id, out);
        if (rc != STS_EOK || !block || out->sts_error != STS_EBUSY)
            break;
        /* No lock is held while sleeping. */
        std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
    }
    // Release happens only after a successful exchange reports the copy ended, whether with or
    // without error. A busy copy or a failed exchange keeps the id usable for another wait or a
    // cancel.
    if (rc == STS_EOK && out->sts_error != STS_EBUSY)
        release_opid(id, session); /* ended: the id goes, and only once */
    // A failed exchange is also reported in the record: for example, a send failure leaves
    // sts_error at 0 and it becomes rc.
    if (rc != STS_EOK && out->sts_error == 0)
        out->sts_error = rc;
    return op.exit(rc, "aio_error: (%s:%d)", sts_err_lookup(out->sts_error), out->sts_error);
}

int pgn_async_cancel_v11(const sts_session_t *session, sts_opid_t opid)
{
    pgn_op_t op("pgn_async_cancel_v11", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    // Same validation as wait; an unknown handle is refused without being dereferenced.
    pgn_opid_t *id = live_opid(opid);
    if (id == nullptr) {
        op.enter("opid=%p", (void *)opid);
        PLOG(LOG_ERROR, session, "Opid is Null\n");
        return op.exit(STS_EINVAL, "%s", "");
    }
    pgn_server_handle_t *sh = id->sh.get();
    op.enter("opid=%p(%s), sh=%p", (void *)id, id->opid, (void *)sh);
    int rc = check_opid_server(session, sh);
    if (rc != STS_EOK)
        return op.exit(rc, "%s", "");
    char text[PGN_OPID_MAX];
    // The id is copied into a local buffer, and that copy, not the record, is what the request
    // points to.
    pgn_copy_text(text, sizeof text, id->opid);
    PLOG(LOG_DEBUG, session, "Call async cancel for opid (%s)\n", text);
    ost_name req{text};
    ost_reply_t reply;
    rc = pgn_send_request(sh->conn, session, OST_ASYNC_CANCEL_V11, &req, &reply,
                          "Message(OST_ASYNC_CANCEL_V11) send failed:%s\n",
                          "Async cancel reply is NULL\n");
    // A server refusal keeps the id live; only a successful cancel releases it. The release's own
    // result is ignored, so rc stays 0.
    if (rc == STS_EOK && reply.as<ost_status_reply>()->status != 0)
        rc = ostServerErrortoStsErr((uint32_t)reply.as<ost_status_reply>()->status);
    else if (rc == STS_EOK)
        release_opid(id, session); /* freed: whatever the count said, the result is 0 */
    return op.exit(rc, "%s", "");
}

/* ---- Auto-replication registration --------------------------------------- */

int pgn_autorep_register(sts_server_handle_t h, int, void *args)
{
    // The log session comes from the handle when there is one, so the refusals below go to that
    // server's log.
    pgn_server_handle_t *sh = pgn_sh(h);
    pgn_op_t op("pgn_autorep_register", sh != nullptr ? sh->log_ctx : nullptr);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p", (void *)sh);
    int rc = check_opid_server(op.session(), sh);
    const auto *a = static_cast<const sts_ioctl_autorep_args_t *>(args);
    // A null argument block is reported as STS_EINVAL only when the handle checks have passed.
    if (rc == STS_EOK && a == nullptr)
        rc = STS_EINVAL;
    if (rc != STS_EOK)
        return op.exit(rc, "sh=%p", (void *)sh);
    /* Our own bounded copies of the host's texts. */
    char t[5][STS_MAX_LSU_NAME];
    // Each of the five host texts is bounded to an LSU name's size before it is logged or sent.
    for (int i = 0; i < 5; i++)
        pgn_copy_text(t[i], sizeof t[i], a->text[i]);
    PLOG(LOG_DEBUG, sh->log_ctx, "Call autorep register for (%s(%s)/%s -> %s/%s)\n", t[2], t[3],
         t[1], sh->server_name, t[0]);
    /* The host's second and third texts change places on the wire. */
    ost_autorep_register_request req{t[0], t[2], t[1], t[3], t[4], 0};
    // The reply status is always converted, so the result is whatever ostServerErrortoStsErr makes
    // of the server's status.
    ost_reply_t reply;
    rc = pgn_send_request(sh->conn, sh->log_ctx, OST_LSU_AUTOREP_REGISTER, &req, &reply,
                          "Message(OST_LSU_AUTOREP_REGISTER) send failed:%s\n",
                          "Autorep register reply is NULL\n");
    if (rc == STS_EOK)
        rc = ostServerErrortoStsErr((uint32_t)reply.as<ost_status_reply>()->status);
    return op.exit(rc, "sh=%p", (void *)sh);
}

/* ---- Admin alerts -------------------------------------------------------- */

uint64_t pgn_admin_alert_type(const pgn_server_handle_t *sh)
{
    // The base type is 4, or 6 once an include in image was done through this handle. Reaching the
    // limit adds 8; for example, included with alert_count at the limit gives 14.
    uint64_t type = (sh->flags.load() & PGN_SH_IMAGE_INCLUDED) != 0 ? PGN_ALERT_INCLUDED
                                                                    : PGN_ALERT_BASE;
    if (sh->alert_count.load() >= pgn_config.admin_alert_limit)
        type += PGN_ALERT_OVER_LIMIT;
    return type;
}

namespace {

/* Sends one alert; clears the image's alert flag on 0x21E0003D. */
void send_alert(uint64_t seconds, pgn_image_handle_t *ih, const char *text)
{
    pgn_server_handle_t *sh = ih->sh;
    // The 1024-byte text buffer is zero-filled and allocated before the connection is checked, so
    // an allocation failure is logged under its caller's name.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[1024]());
    if (!buf) {
        PLOG(LOG_ERROR, ih->log_ctx, "malloc failed in %s\n", "process_admin_alert");
        return;
    }
    // No connection means no alert. The failure is logged with EINVAL's text and the alert flag is
    // left set, so a later alert tries again.
    if (sh == nullptr || sh->conn == nullptr) {
        PLOG(LOG_ERROR, ih->log_ctx, "Message(OST_ADMIN_ALERT) send failed: %s\n",
             strerror(EINVAL));
        return;
    }
    pgn_copy_text(buf.get(), 1024, text);
    admin_alert_request req{ih->server_image, (uint64_t)getpid(), seconds, buf.get(),
                            pgn_admin_alert_type(sh)};
    // A send failure logs errno text and returns without freeing the reply or touching the flag or
    // count.
    ost_status_reply rep{};
    int rc = miSendRequest(sh->conn->mi, MI_ADMIN_ALERT, &req, &rep);
    if (rc != 0) {
        PLOG(LOG_ERROR, ih->log_ctx, "Message(OST_ADMIN_ALERT) send failed: %s\n", strerror(rc));
        return;
    }
    // Only this status switches alerts off for the image. Every other status, even another error,
    // counts as a sent alert.
    if ((uint32_t)rep.status == OST_ERR_ALERTS_DISABLED) {
        PLOG(LOG_INFO, ih->log_ctx, "OST admin alerts for VELT transport disabled on server\n");
        ih->img_flags &= ~OST_IMG_FLAG_ADMIN_ALERTS;
    } else {
        sh->alert_count++; /* the type of the server's later alerts counts it */
    }
    // Reached after any status the exchange returned, so the reply's resources are freed on both
    // branches.
    mi_free_reply(MI_ADMIN_ALERT, &rep);
}

} // namespace

void process_admin_alert(uint64_t seconds, pgn_image_handle_t *ih, const char *text)
{
    // A null image handle sends nothing and also logs nothing.
    if (ih == nullptr)
        return;
    if ((ih->img_flags & OST_IMG_FLAG_ADMIN_ALERTS) != 0)
        send_alert(seconds, ih, text);
    // Logged whether or not an alert went out, with an empty line for a null text.
    PLOG(LOG_ERROR, ih->log_ctx, "%s\n", text != nullptr ? text : "");
}

/* ---- Operation ids across processes, status texts ------------------------ */

namespace {

/* The live id *args->opid when it belongs to `sh`; else null after a line. */
pgn_opid_t *own_opid(const sts_session_t *session, pgn_server_handle_t *sh,
                     const sts_ioctl_opid_args_t *a)
{
    // A null handle pointer in the arguments and an id that is not live are both refused with the
    // same line.
    pgn_opid_t *id = a->opid != nullptr ? live_opid(*a->opid) : nullptr;
    if (id == nullptr) {
        PLOG(LOG_ERROR, session, "Opid is Null\n");
        return nullptr;
    }
    // An id taken on another server handle is refused, so one handle cannot export or forget
    // another handle's operation.
    if (id->sh.get() != sh) {
        PLOG(LOG_ERROR, session, "Opid %s belongs to another server handle\n", id->opid);
        return nullptr;
    }
    return id;
}

/* A new live id for the server's operation `text` on `sh`. */
int import_opid(const sts_session_t *session, pgn_server_handle_t *sh,
                sts_ioctl_opid_args_t *a)
{
    // The text must be non-empty and terminated inside its array; a full array without a NUL is
    // too long.
    size_t len = strnlen(a->text, sizeof a->text);
    if (a->opid == nullptr || len == 0 || len >= sizeof a->text) {
        PLOG(LOG_ERROR, session, "Operation id text is empty or too long\n");
        return STS_EINVAL;
    }
    *a->opid = nullptr;
    std::unique_ptr<pgn_opid_t> id(new (std::nothrow) pgn_opid_t());
    if (!id) {
        PLOG(LOG_ERROR, session, "Memory Allocation for Opid handle failed\n");
        return STS_ENOMEM;
    }
    // Copies the terminator too (len + 1 bytes). Like a copy's id, the new record then holds sh
    // until it is released.
    memcpy(id->opid, a->text, len + 1);
    id->sh.take(sh);
    std::lock_guard<std::mutex> g(g_live_lock);
    g_live.insert(id.get());
    *a->opid = reinterpret_cast<sts_opid_t>(id.release());
    return STS_EOK;
}

} // namespace

int pgn_async_opid_ctl(sts_server_handle_t h, int, void *args)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    const sts_session_t *s = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_async_opid_ctl", s);
    if (!op.ready())
        return STS_ENOT_INIT;
    // The action is logged only when the block exists; the handle checks run before a null block
    // is refused.
    auto *a = static_cast<sts_ioctl_opid_args_t *>(args);
    op.enter("sh=%p, action=%d", (void *)sh, a != nullptr ? a->action : 0);
    int rc = check_opid_server(s, sh);
    if (rc == STS_EOK && a == nullptr)
        rc = STS_EINVAL;
    if (rc != STS_EOK)
        return op.exit(rc, "sh=%p", (void *)sh);
    pgn_opid_t *id = nullptr;
    // Only EXPORT and FORGET need an existing id; IMPORT creates one. None of the actions sends
    // anything to the server.
    switch (a->action) {
    case STS_OPID_EXPORT:
        if ((id = own_opid(s, sh, a)) == nullptr)
            return op.exit(STS_EINVAL, "sh=%p", (void *)sh);
        // The server's id text is written back into the same argument block that named the id.
        pgn_copy_text(a->text, sizeof a->text, id->opid);
        break;
    case STS_OPID_IMPORT:
        rc = import_opid(s, sh, a);
        break;
    case STS_OPID_FORGET:
        if ((id = own_opid(s, sh, a)) == nullptr)
            return op.exit(STS_EINVAL, "sh=%p", (void *)sh);
        PLOG(LOG_DEBUG, s, "Forget opid (%s); the operation goes on\n", id->opid);
        // Releasing drops the id and its reference in this process only; the server is not told
        // and the copy keeps running.
        release_opid(id, s);
        break;
    default:
        PLOG(LOG_ERROR, s, "Unknown operation id action %d\n", a->action);
        rc = STS_EINVAL;
    }
    return op.exit(rc, "sh=%p", (void *)sh);
}

int pgn_status_text(sts_server_handle_t h, int, void *args)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    const sts_session_t *s = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_status_text", s);
    if (!op.ready())
        return STS_ENOT_INIT;
    auto *a = static_cast<sts_ioctl_status_args_t *>(args);
    op.enter("sh=%p, msg=%u", (void *)sh, a != nullptr ? a->msg : 0u);
    int rc = check_opid_server(s, sh);
    // Besides the handle checks, a usable output buffer is required: a non-null text and a nonzero
    // size.
    if (rc == STS_EOK && (a == nullptr || a->text == nullptr || a->text_size == 0))
        rc = STS_EINVAL;
    if (rc != STS_EOK)
        return op.exit(rc, "sh=%p", (void *)sh);
    // The buffer is cleared before the request, so any later failure leaves the host an empty
    // string rather than old text.
    a->text[0] = '\0';
    ost_int req{(int32_t)a->msg};
    ost_reply_t reply;
    rc = pgn_send_request(sh->conn, s, OST_GET_STATUS_INFO, &req, &reply,
                          "Message(OST_GET_STATUS_INFO) send failed:%s\n",
                          "Reply for OST_GET_STATUS_INFO is NULL.\n");
    if (rc == STS_EOK) {
        // On success the reply text is cut to text_size - 1 characters; for example, with size 4 a
        // reply "READY" leaves "REA".
        const auto *rep = reply.as<ost_text_reply>();
        if (rep->status != 0)
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
        else
            snprintf(a->text, (size_t)a->text_size, "%s", rep->text != nullptr ? rep->text : "");
    }
    return op.exit(rc, "sh=%p", (void *)sh);
}
