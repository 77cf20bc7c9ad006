/*
 * pgninclude.cpp - optimized synthesis (include in image): the include
 * cache held by the source of a pair, its flushes, and the
 * OST_INCLUDE_IN_IMAGE request (data-mover files closed around it); and the
 * block-transfer stitch, which appends ranges of the source's BLOBs to the
 * target's BLOB by reference (pgnvelt_include_in_image_gp).
 */
#include "pgninclude.h"

#include <cstdio>
#include <string>

#include "comm.h"
#include "log.h"
#include "pgn_op.h"
#include "pgnimage_int.h"
#include "pgnvelt_int.h"
#include "sts_err.h"

namespace {

/* Closes the image's DM file before the appliance changes the data. */
int close_for_include(pgn_image_handle_t *ih)
{
    // A handle with no open DM file has nothing to close, so the include goes ahead as if the
    // close had succeeded.
    if (ih->rmtfd == nullptr)
        return STS_EOK;
    PLOG(LOG_DEBUG, ih->log_ctx, "calling dm_close for image: %s\n", ih->imgname);
    int drc = pgn_dm_file_close(&ih->rmtfd);
    // A zero DM result is success; any other result is logged with dm_errstr and translated by
    // pgn_dm_error_to_sts.
    if (drc == 0)
        return STS_EOK;
    PLOG(LOG_ERROR, ih->log_ctx, "dm_close(%s) returned error:%s\n", ih->imgname, dm_errstr(drc));
    return pgn_dm_error_to_sts(drc);
}

int reopen_after_include(pgn_image_handle_t *ih)
{
    PLOG(LOG_DEBUG, ih->log_ctx, "reopening image: %s\n", ih->imgname);
    // ost_dm_reopen rebuilds the DM path from the server and image names and stores the newly
    // opened file in rmtfd.
    int rc = ost_dm_reopen(ih->sh, ih);
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "ost_dm_reopen(%s) returned error:%d\n", ih->imgname, rc);
    return rc;
}

/* One OST_INCLUDE_IN_IMAGE on the target's connection. */
int opsynth_include_in_image_req_send(pgn_image_handle_t *tgt, uint64_t tgt_off,
                                      pgn_image_handle_t *src, uint64_t src_off, uint64_t len)
{
    const sts_session_t *session = tgt->log_ctx;
    pgn_op_t op("opsynth_include_in_image_req_send", session);
    PLOG(LOG_DEBUG, session,
         "%s: sending include in image req to server: target_ih=%p, target_offset=%llu, target "
         "size=%llu, source_ih=%p, source_offset=%llu, source size=%llu len=%llu\n",
         op.name(), (void *)tgt, (unsigned long long)tgt_off, (unsigned long long)tgt->open_size,
         (void *)src, (unsigned long long)src_off, (unsigned long long)src->open_size,
         (unsigned long long)len);
    // A zero-length run sends nothing and leaves both DM files open, so nothing needs reopening.
    if (len == 0)
        return STS_EOK;
    // The target is closed before the source. If the target close fails, the source is never
    // closed and nothing is sent.
    int rc = close_for_include(tgt);
    if (rc == STS_EOK)
        rc = close_for_include(src);
    if (rc != STS_EOK)
        return op.exit(rc, "source_ih=%p, target_ih=%p, len=%lld", (void *)src, (void *)tgt,
                       (long long)len);
    // The request fields run source image, source offset, length, target image, target offset; the
    // server images come from the handles, not the host's handles.
    ost_include_in_image_request req{src->server_image, src_off, len, tgt->server_image, tgt_off};
    ost_reply_t rep;
    // The request travels on the target's server connection, even though it also names the source
    // image.
    rc = pgn_send_request(tgt->sh->conn, session, OST_INCLUDE_IN_IMAGE, &req, &rep,
                          "Message(OST_INCLUDE_IN_IMAGE) Send Failed:%s\n",
                          "Reply for OST_INCLUDE_IN_IMAGE is NULL\n");
    // A delivered request can still fail on the appliance. A nonzero status in the count reply is
    // turned into an STS code and replaces the success of the send.
    if (rc == STS_EOK && rep.as<ost_count_reply>()->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)rep.as<ost_count_reply>()->status);
        PLOG(LOG_ERROR, session, "Recieved error(%d) from server\n", rc);
    }
    /* Only images whose data is their DM file have it to reopen. */
    if (rc == STS_EOK && (src->transport->flags() & PGN_TRANSPORT_DATA_IN_DM_FILE) != 0)
        rc = reopen_after_include(src);
    if (rc == STS_EOK && (tgt->transport->flags() & PGN_TRANSPORT_DATA_IN_DM_FILE) != 0)
        rc = reopen_after_include(tgt);
    return op.exit(rc, "source_ih=%p, target_ih=%p, len=%lld", (void *)src, (void *)tgt,
                   (long long)len);
}

/* A block-transfer target's bytes so far reach the appliance before it
 * includes ranges after them. STS code. */
int finish_target_blob(pgn_image_handle_t *tgt)
{
    // dm_optimized_copy calls this first on every caching-path request. A failure here stops the
    // request before the cache is touched.
    int rc = tgt->transport->flush(tgt, true);
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, tgt->log_ctx, "Failed to set the tag in the image %s\n", tgt->imgname);
    return rc;
}

/* The image's block-transfer context, made and connected when it has
 * none. STS code. */
int pgnvelt_state(pgn_image_handle_t *ih, pgnvelt_ctx_t **out)
{
    // On failure the caller returns at once and never reads *out.
    int rc = ih->transport->stitch_ctx(ih, true, out);
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "ost_init_velt_iopath failed for image %s.\n", ih->imgname);
    return rc;
}

/* The block-transfer path: the range is stitched into the target's BLOB by
 * reference to the source's BLOBs. STS code; a failure poisons both images. */
int velt_stitch(pgn_image_handle_t *tgt, uint64_t tgt_off, pgn_image_handle_t *src,
                uint64_t src_off, uint64_t len, uint64_t *out)
{
    const sts_session_t *session = tgt->log_ctx;
    *out = 0;
    pgnvelt_ctx_t *tc = nullptr, *sc = nullptr;
    // The target context is made first, then the source's. Both must exist before anything is
    // flushed or reserved.
    int rc = pgnvelt_state(tgt, &tc);
    if (rc == STS_EOK)
        rc = pgnvelt_state(src, &sc);
    if (rc != STS_EOK)
        return rc;
    // The target's pending written bytes are flushed before the stitch. The trace that follows
    // shows the context's image and BLOB offsets after that flush.
    if ((rc = tgt->transport->flush(tgt, false)) != STS_EOK) {
        PLOG(LOG_ERROR, session, "write_behind_cache_flush failed for image %s.\n", tgt->imgname);
        return rc;
    }
    PLOG(LOG_TRACE, session,
         "After flushing wbc: current_image_offset=%llu, current_blob_offset=%llu\n",
         (unsigned long long)tc->velt_info->current_image_offset,
         (unsigned long long)tc->velt_info->current_blob_offset);
    PLOG(LOG_TRACE, session, "lsu reserve space size is %llu\n", (unsigned long long)len);
    // Space for the whole length is reserved on the target's LSU before stitching. A failed
    // reservation returns without poisoning either image.
    if ((rc = pgnvelt_reserve(tc, len)) != STS_EOK) {
        PLOG(LOG_ERROR, session, "Reserving space on target lsu failed for image %s.\n",
             tgt->imgname);
        return rc;
    }
    uint64_t included = 0;
    // The caller is told the count the stitch reports in included, not the requested len.
    rc = pgnvelt_include_in_image_gp(sc, src_off, len, tc, tgt_off, &included);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session,
             "VELT stitch failed on this image set. Source: %s. Target: %s. Source offset %llu, "
             "Target offset %llu, length %llu \n",
             src->imgname, tgt->imgname, (unsigned long long)src_off, (unsigned long long)tgt_off,
             (unsigned long long)len);
        // Unlike a reservation failure, a stitch failure poisons both images. check_include then
        // refuses every later include on either image with STS_EABORT.
        src->opsynth_flush_failed = 1;
        tgt->opsynth_flush_failed = 1;
        return rc;
    }
    PLOG(LOG_TRACE, session,
         "VELT stitching succeeded on this image set. Source: %s. Target: %s. Length %llu \n",
         src->imgname, tgt->imgname, (unsigned long long)included);
    *out = included;
    return STS_EOK;
}

/* A client-side block-transfer target with the accelerator but without
 * the hybrid accelerator is refused (2060016), with an admin alert. */
int refuse_accelerator(pgn_image_handle_t *tgt)
{
    char text[1024];
    snprintf(text, 1023, "%s",
             "Trevant not supported for 'Accelerator' and 'Synthetic backup' features.");
    pgnvelt_ctx_t *c = nullptr;
    // Passing false only looks up an existing context. Without one the admin alert is skipped, but
    // the refusal still stands.
    if (tgt->transport->stitch_ctx(tgt, false, &c) == STS_EOK && c != nullptr)
        process_admin_alert(0, c, text);
    return STS_ENOT_SUPPORTED;
}

// Links the two images as a fresh pair. Only the source holds the run's offsets and length; the
// target holds just the back-link and its role. Any run already cached on src is overwritten, so
// every caller flushes or dissolves it first.
void start_cache(pgn_image_handle_t *src, pgn_image_handle_t *tgt, uint64_t src_off,
                 uint64_t tgt_off, uint64_t len)
{
    src->opsynth_src_offset = src_off;
    src->opsynth_tgt_offset = tgt_off;
    src->opsynth_len = len;
    src->opsynth_partner = tgt;
    src->opsynth_role = PGN_OPSYNTH_SOURCE;
    tgt->opsynth_partner = src;
    tgt->opsynth_role = PGN_OPSYNTH_TARGET;
}

/* Caches the request, merging it with the pair's run when adjacent. */
int dm_optimized_copy(pgn_image_handle_t *tgt, uint64_t tgt_off, pgn_image_handle_t *src,
                      uint64_t src_off, uint64_t len, uint64_t *out)
{
    const sts_session_t *session = tgt->log_ctx;
    const char *fn = "dm_optimized_copy";
    *out = 0;
    // Any failure here returns before the cache is examined, so a cached run is neither merged nor
    // sent.
    int rc = finish_target_blob(tgt);
    if (rc != STS_EOK)
        return rc;
    // Case 1: neither image is paired, so the request opens a new run.
    if (src->opsynth_partner == nullptr && tgt->opsynth_partner == nullptr) {
        PLOG(LOG_DEBUG, session, "%s: case 1, updating cache\n", fn);
        start_cache(src, tgt, src_off, tgt_off, len);
    } else if (src->opsynth_partner == tgt && tgt->opsynth_partner == src &&
               src->opsynth_role == PGN_OPSYNTH_SOURCE) {
        // Case 2: the same pair with the same roles. The request is merged only when it touches
        // one end of the run on both images at once.
        PLOG(LOG_DEBUG, session, "%s: case 2, updating cache\n", fn);
        // Forward merge example: a run at src 0, tgt 100, len 50 and a request at src 50, tgt 150,
        // len 30 give src 0, tgt 100, len 80.
        if (src_off == src->opsynth_src_offset + src->opsynth_len &&
            tgt_off == src->opsynth_tgt_offset + src->opsynth_len) {
            PLOG(LOG_DEBUG, session,
                 "%s: adjucent (subsequent block) include in image request, caching request\n", fn);
            src->opsynth_len += len;
        } else if (src_off + len == src->opsynth_src_offset &&
                   tgt_off + len == src->opsynth_tgt_offset) {
            PLOG(LOG_DEBUG, session,
                 "%s: adjucent (previous block) include in image request, caching request\n", fn);
            // Backward merge example: a run at src 100, tgt 300, len 50 and a request at src 60,
            // tgt 260, len 40 satisfy 60+40=100 and 260+40=300. The run becomes src 60, tgt 260,
            // len 90.
            src->opsynth_src_offset -= len;
            src->opsynth_tgt_offset -= len;
            src->opsynth_len += len;
        } else {
            PLOG(LOG_DEBUG, session,
                 "%s: out of order include in image request, calling flush and starting over\n",
                 fn);
            // A remainder of 0 sends the whole run and dissolves the pair. start_cache then links
            // the same two images again with the new request alone.
            rc = opsynth_flush(src, 0);
            if (rc != STS_EOK)
                return rc;
            start_cache(src, tgt, src_off, tgt_off, len);
        }
    } else {
        /* Either image is in another pair (or the roles are swapped): what
         * is pending there goes first. */
        rc = pgn_opsynth_flush_pair(src);
        if (rc == STS_EOK)
            rc = pgn_opsynth_flush_pair(tgt);
        if (rc != STS_EOK)
            return rc;
        start_cache(src, tgt, src_off, tgt_off, len);
    }
    // Example with the 1 GiB cap: a run of 1.5 GiB gives rem 0.5 GiB. The flush sends 1 GiB and
    // keeps 0.5 GiB cached, starting 1 GiB further on both images, and the pair stays linked. A
    // run of exactly 1 GiB has rem 0, so it is sent whole and the pair dissolves.
    if (src->opsynth_len >= PGN_OPSYNTH_CACHE_MAX) {
        uint64_t rem = src->opsynth_len % PGN_OPSYNTH_CACHE_MAX;
        PLOG(LOG_DEBUG, session,
             "flushing cached include in image request offset: %llu, length: %llu, remainder: "
             "%llu\n",
             (unsigned long long)src->opsynth_src_offset, (unsigned long long)src->opsynth_len,
             (unsigned long long)rem);
        rc = opsynth_flush(src, rem);
        if (rc != STS_EOK)
            return rc;
    }
    *out = len;
    // The full length counts as included, even when it is still only cached.
    return STS_EOK;
}

/* Refusals before anything is cached. 0 or the STS code. */
int check_include(pgn_image_handle_t *tgt, pgn_image_handle_t *src, uint64_t src_off,
                  uint64_t len)
{
    const sts_session_t *session = tgt->log_ctx;
    // A pair needs two distinct handles, because the source and target roles are stored on the
    // handles themselves.
    if (tgt == src) {
        PLOG(LOG_ERROR, session, "source and target are the same image (%s)\n", src->imgname);
        return STS_EINVAL;
    }
    // An offset at or past the open size is refused. This also makes open_size - src_off below at
    // least 1, so that subtraction cannot wrap.
    if (src_off >= src->open_size) {
        PLOG(LOG_ERROR, session, "Reading an offset beyond file size.\n");
        return STS_EINVAL;
    }
    /* Compared without the sum, which could wrap. */
    if (len > src->open_size - src_off) {
        PLOG(LOG_ERROR, session, "Range beyond file size.\n");
        return STS_EINVAL;
    }
    // The poisoning check comes after the argument checks, so a bad range reports STS_EINVAL even
    // on a poisoned pair.
    if (src->opsynth_flush_failed == 1 || tgt->opsynth_flush_failed == 1) {
        PLOG(LOG_ERROR, session,
             "Previous flush of opsynth extents failed on this image set. Source: %s. Target: "
             "%s. Aborting ...\n",
             src->imgname, tgt->imgname);
        return STS_EABORT;
    }
    return STS_EOK;
}

} // namespace

int ost_dm_reopen(pgn_server_handle_t *sh, pgn_image_handle_t *ih)
{
    if (sh == nullptr || ih == nullptr || ih->dm == nullptr)
        return STS_EINVAL;
    // The path has the form server_name_host/lsu_name/imgname.
    std::string path = std::string(sh->server_name) + "_" + sh->host + "/" + ih->lsu_name + "/" +
                       ih->imgname;
    int drc = 0;
    dm_file_t *f = dm_open(ih->dm.get(), path.c_str(), DM_O_BINARY | DM_O_RDWR, &drc);
    if (f == nullptr) {
        PLOG(LOG_ERROR, ih->log_ctx, "Failed to open DM file (%s) [%d]\n", path.c_str(), drc);
        // A failed open is also reported to the server handle through pgn_dm_note_failure. A DM
        // code that translates to STS_EOK is returned as STS_ESOFTWARE, so a null file never reads
        // as success.
        pgn_dm_note_failure(sh, ih->dm.get(), drc);
        int rc = pgn_dm_error_to_sts(drc);
        return rc != STS_EOK ? rc : STS_ESOFTWARE;
    }
    // Replaces whatever rmtfd held. After close_for_include that is empty.
    ih->rmtfd.reset(f);
    return STS_EOK;
}

int opsynth_flush(pgn_image_handle_t *src, uint64_t remainder)
{
    if (src == nullptr || src->opsynth_partner == nullptr)
        return STS_EINVAL;
    pgn_image_handle_t *tgt = src->opsynth_partner;
    // The remainder is clamped to the run. A remainder of 0 sends everything, and a remainder at
    // or above the run's length sends nothing. Example: a 1.5 GiB run with a 0.5 GiB remainder
    // sends 1 GiB.
    uint64_t len = src->opsynth_len - std::min(remainder, src->opsynth_len);
    PLOG(LOG_DEBUG, src->log_ctx, "%s: ih=%p, rem_length=%lld, flush_length=%lld\n",
         "opsynth_flush", (void *)src, (long long)remainder, (long long)len);
    int rc = STS_EOK;
    if (len != 0) {
        PLOG(LOG_DEBUG, src->log_ctx, "%s: calling opsynth_include_in_image_req_send, length=%llu\n",
             "opsynth_flush", (unsigned long long)len);
        // The request starts at the run's start offsets; the bytes kept back are its tail.
        rc = opsynth_include_in_image_req_send(tgt, src->opsynth_tgt_offset, src,
                                               src->opsynth_src_offset, len);
        if (rc != STS_EOK) {
            // On failure the run and the pair link are left as they were, and both images are
            // poisoned.
            src->opsynth_flush_failed = 1;
            tgt->opsynth_flush_failed = 1;
            PLOG(LOG_ERROR, src->log_ctx,
                 "Error (%d) flushing opsynth extents for source %s and target image set %s.\n",
                 rc, src->imgname, tgt->imgname);
            return rc;
        }
        // Advancing both offsets keeps the tail in place. After sending 1 GiB from src 0 and tgt
        // 0, the kept 0.5 GiB starts at 1 GiB on both images.
        src->opsynth_src_offset += len;
        src->opsynth_tgt_offset += len;
        src->opsynth_len -= len;
    }
    // Only a remainder of 0 unlinks the pair, even when nothing was sent. A nonzero remainder
    // leaves the pair linked for later merges.
    if (remainder == 0) {
        tgt->opsynth_partner = nullptr;
        src->opsynth_partner = nullptr;
    }
    return rc;
}

int pgn_opsynth_flush_pair(pgn_image_handle_t *ih)
{
    if (ih == nullptr || ih->opsynth_partner == nullptr)
        return STS_EOK;
    // Whichever image is given, the flush runs from the source side, because only the source holds
    // the run.
    pgn_image_handle_t *src = ih->opsynth_role == PGN_OPSYNTH_SOURCE ? ih : ih->opsynth_partner;
    PLOG(LOG_DEBUG, ih->log_ctx, "%s: calling opsynth_flush; img_handle=%p\n", "opsynth_flush",
         (void *)src);
    int rc = opsynth_flush(src, 0);
    /* A failed flush keeps the cache; the link goes all the same, the
     * images stay poisoned. */
    if (ih->opsynth_partner != nullptr) {
        // On success opsynth_flush has already cleared both links, so this runs only after a
        // failed flush.
        ih->opsynth_partner->opsynth_partner = nullptr;
        ih->opsynth_partner = nullptr;
    }
    return rc;
}

int pgn_include_in_image(sts_image_handle_t target, uint64_t target_offset,
                         sts_image_handle_t source, uint64_t source_offset, uint64_t len,
                         uint64_t *bytes_included)
{
    // Timing starts before validation, so refused calls add to synth_time too.
    double t0 = pgn_tick_seconds();
    pgn_image_handle_t *tgt = pgn_ih(target), *src = pgn_ih(source);
    // bytes_included is validated before it is first written. With a null pointer nothing is
    // written.
    if (tgt == nullptr || src == nullptr || bytes_included == nullptr)
        return STS_EINVAL;
    *bytes_included = 0;
    pgn_op_t op("pgn_include_in_image", tgt->log_ctx);
    // When the op is not ready the call returns before anything is logged or checked.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("target_ih=%p, target_offset=%llu, source_ih=%p, source image size=%llu,"
             "source_offset=%llu, len=%llu",
             (void *)tgt, (unsigned long long)target_offset, (void *)src,
             (unsigned long long)src->open_size, (unsigned long long)source_offset,
             (unsigned long long)len);
    // The route is computed even when the checks fail, but it is used only when they pass.
    int rc = check_include(tgt, src, source_offset, len);
    uint64_t out = 0;
    pgn_include_route_t route = tgt->transport->include_route(tgt->img_flags);
    if (rc == STS_EOK) {
        // The server handle is marked once the checks pass, even if the route then refuses the
        // include.
        tgt->sh->flags |= PGN_SH_IMAGE_INCLUDED;
        if (route == PGN_INCLUDE_REFUSE)
            rc = refuse_accelerator(tgt);
    }
    if (rc == STS_EOK) {
        // The extent counter rises only while PGN_IMG_LAST_SYNTH is clear. Consecutive includes
        // into the same target therefore count once until the flag is cleared.
        if ((tgt->flags & PGN_IMG_LAST_SYNTH) == 0) {
            tgt->flags |= PGN_IMG_LAST_SYNTH;
            tgt->velt_stats.counters[PGN_VELT_SYNTH_EXTENTS]++;
        }
        // Only PGN_INCLUDE_STITCH takes velt_stitch; every other route that was not refused takes
        // the caching path.
        bool stitch = route == PGN_INCLUDE_STITCH;
        rc = stitch ? velt_stitch(tgt, target_offset, src, source_offset, len, &out)
                    : dm_optimized_copy(tgt, target_offset, src, source_offset, len, &out);
        if (rc != STS_EOK)
            PLOG(LOG_ERROR, tgt->log_ctx,
                 "Optimized copy using %s transport failed on this image set. Source: %s. "
                 "Target: %s. Source offset %llu, Target offset %llu, length %llu \n",
                 stitch ? "VELT" : "DM", src->imgname, tgt->imgname,
                 (unsigned long long)source_offset, (unsigned long long)target_offset,
                 (unsigned long long)len);
    }
    // The elapsed time is added to both synth_time and the block-transfer plugin_time, whatever
    // the result.
    double dt = pgn_tick_seconds() - t0;
    tgt->synth_time += dt;
    tgt->velt_stats.plugin_time += dt;
    // out is 0 on every failure path, so *bytes_included is 0 whenever rc is an error.
    if (rc == STS_EOK)
        tgt->bytes_synthesized += out;
    *bytes_included = out;
    return op.exit(rc, "source_ih=%p, target_ih=%p, bytes_included=%llu", (void *)src,
                   (void *)tgt, (unsigned long long)out);
}
