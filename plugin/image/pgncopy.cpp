/*
 * pgncopy.cpp - optimized duplication (copy extent): pairing of a source
 * and a target image, accumulation of adjacent extents, and the flush that
 * reserves space on the target's appliance and has the source's appliance
 * copy the run, retrying while it has no free replication stream.
 */
#include "pgncopy.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <ctime>
#include <thread>

#include "comm.h"
#include "log.h"
#include "pgn_op.h"
#include "pgnconfig.h"
#include "pgnimage_int.h"
#include "pgninclude.h"
#include "sts_err.h"

namespace {

// Wait between two OST_COPY_EXTENT requests while the source appliance has no free stream,
// starting at 5000 ms; it is atomic so that pgn_copy_set_retry_ms may change it while another
// thread sleeps on it in send_copy.
std::atomic<int> g_retry_ms{PGN_COPY_RETRY_SECONDS * 1000};

/* Server status "no free replication stream, repeat the call". */
const uint32_t SERVER_NO_STREAM = 0x21E0000Cu;
/* Put in its place once OPDUP_TIMEOUT has passed (translates to 2060017). */
const uint32_t SERVER_STREAM_TIMEOUT = 0x21E00011u;

/* OPDUP_MBYTES in bytes: at least 1 MiB, whatever the configuration says. */
uint64_t flush_threshold()
{
    int32_t mb = pgn_config.opdup_mbytes;
    // The megabyte count is widened to 64 bits before the shift, so a large setting cannot
    // overflow int32. For example, 0 or a negative value gives 1 << 20 = 1,048,576 bytes, and 64
    // gives 67,108,864.
    return (uint64_t)(mb < 1 ? 1 : mb) << 20;
}

// The flag is set on a created target whose DM path carries PGN_BE_MARK (create_dm_file). Such a
// target has its whole run sent on every extent, and its DM file is given up and reopened around
// each flush.
bool is_backup_exec(const pgn_image_handle_t *tgt)
{
    return (tgt->opdup_flags & PGN_OPDUP_BACKUP_EXEC) != 0;
}

// The run lives on the source handle only. The triple (0, 0, 0) is the marker that accumulate
// reads as "no run yet", and reserve_and_copy writes it after a run is fully sent.
void start_run(pgn_image_handle_t *src, uint64_t src_off, uint64_t tgt_off, uint64_t len)
{
    src->acc_src_offset = src_off;
    src->acc_tgt_offset = tgt_off;
    src->acc_len = len;
}

/* OST_RESERVE_LSUSPACE of `count` bytes for the target. */
int reserve_on_target(pgn_image_handle_t *tgt, uint64_t count)
{
    // The reservation is made against the target's own server handle and server image, not the
    // source's. A non-zero reply status is translated and logged by pgn_image_count_mi.
    return pgn_image_count_mi(tgt->sh, OST_RESERVE_LSUSPACE, tgt->server_image, count,
                              "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                              "Reply for OST_RESERVE_LSUSPACE is NULL\n");
}

/* Sends OST_COPY_EXTENT until it is served, retrying while the source
 * appliance has no free stream; *copied gets the bytes it copied. The
 * reservation of `len` bytes on the target is the caller's to return. */
int send_copy(pgn_image_handle_t *src, pgn_image_handle_t *tgt, uint64_t len, int32_t flush,
              uint64_t *copied)
{
    // The request is sent over the source's connection, but it names the target's server,
    // replication address, LSU and image so that the source appliance can write there directly.
    pgn_server_handle_t *ssh = src->sh, *tsh = tgt->sh;
    const sts_session_t *session = ssh->log_ctx;
    ost_copy_extent_request req{};
    req.src_handle = src->server_image;
    // Both offsets are read from the run as it stands, so reserve_and_copy must call this before
    // it advances the run.
    req.src_offset = src->acc_src_offset;
    req.length = len;
    req.tgt_server = tsh->server_name;
    req.tgt_address = tsh->rep_addr;
    req.tgt_lsu = tgt->lsu_name;
    req.tgt_image = tgt->imgname;
    req.tgt_offset = src->acc_tgt_offset;
    req.flush_flags = flush;
    // The server is told OPDUP_TIMEOUT too. The same value also bounds the client-side wait for a
    // stream below.
    req.timeout = pgn_config.opdup_timeout;
    *copied = 0;
    // This is taken once, before the first request, so the wait measured below covers every retry
    // and sleep, not just the last one.
    auto first = std::chrono::steady_clock::now();
    for (;;) {
        PLOG(LOG_DEBUG, session,
             "ost_flush: send OST_COPY_EXTENT with source offset=%lld, target offset=%lld, "
             "len=%lld\n",
             (long long)req.src_offset, (long long)req.tgt_offset, (long long)len);
        ost_reply_t rep;
        int rc = pgn_send_request(ssh->conn, session, OST_COPY_EXTENT, &req, &rep,
                                  "Message(OST_COPY_EXTENT) Send Failed:%s\n",
                                  "Reply for OST_COPY_EXTENT is NULL\n");
        // A transport failure returns at once, without retrying, and *copied stays 0. The caller
        // therefore gives the whole reservation back.
        if (rc != STS_EOK)
            return rc;
        const ost_count_reply *r = rep.as<ost_count_reply>();
        uint32_t status = (uint32_t)r->status;
        // This is the only status that repeats the request. Every other status, including 0,
        // leaves the loop on this pass.
        if (status == SERVER_NO_STREAM) {
            int32_t limit = pgn_config.opdup_timeout;
            auto waited = std::chrono::steady_clock::now() - first;
            // A limit of 0 waits without end. With a limit of 60 and the default 5 s wait,
            // requests go out at about 0, 5, …, 60 s, and the first reply seen at or after 60 s
            // ends the wait.
            if (limit != 0 && waited >= std::chrono::seconds(limit)) {
                PLOG(LOG_ERROR, session,
                     "Time exceeded (%d seconds) while waiting for free replication stream\n",
                     limit);
                pgn_log_server_status(ssh, OST_COPY_EXTENT, 4);
                // The status is replaced so that it falls into the error branch below and is
                // translated there. The server status was just logged at level 4, which is why
                // that branch does not log it a second time for this value.
                status = SERVER_STREAM_TIMEOUT;
            } else {
                pgn_log_server_status(ssh, OST_COPY_EXTENT, 3);
                PLOG(LOG_DEBUG, session,
                     "No replication streams available, waiting for %d seconds to retry\n",
                     PGN_COPY_RETRY_SECONDS);
                // This blocks the calling thread for the whole wait; there is no early wake-up.
                std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_ms.load()));
                continue;
            }
        }
        if (status != 0) {
            PLOG(LOG_ERROR, session, "Received error(%d) from server.\n", (int)status);
            if (status != SERVER_STREAM_TIMEOUT)
                pgn_log_server_status(ssh, OST_COPY_EXTENT, 4);
            return ostServerErrortoStsErr(status);
        }
        *copied = r->count;
        return STS_EOK;
    }
}

/* The pair's consistency checks of a flush. 0 or 2060022. */
int check_pair(const pgn_image_handle_t *src, const pgn_image_handle_t *tgt, uint64_t remainder)
{
    const sts_session_t *session = src->log_ctx;
    // The partner links must point at each other. A target that was paired with a different source
    // fails here before anything is sent.
    if (tgt->partner != src) {
        PLOG(LOG_ERROR, session, "target ih 0x%p not partnered with source ih 0x%p\n",
             (const void *)tgt, (const void *)src);
        return STS_ESOFTWARE;
    }
    // The roles are checked separately from the links, so a pair whose links agree but whose roles
    // are swapped is also refused.
    if (src->partner_type != PGN_OPDUP_TGTIMG) {
        PLOG(LOG_ERROR, session,
             "%s: wrong image partner_type %d, expected partner_type OPDUP_TGTIMG\n",
             src->imgname, (int)src->partner_type);
        return STS_ESOFTWARE;
    }
    if (tgt->partner_type != PGN_OPDUP_SRCIMG) {
        PLOG(LOG_ERROR, session,
             "%s: wrong image partner_type %d, expected partner_type OPDUP_SRCIMG\n",
             tgt->imgname, (int)tgt->partner_type);
        return STS_ESOFTWARE;
    }
    // The remainder is what stays in the run after the flush, so it cannot exceed the run. For
    // example, a run of 10 MiB with a remainder of 3 MiB sends 7 MiB.
    if (src->acc_len < remainder) {
        PLOG(LOG_ERROR, session, "%s: pending extent length %llu less than requested remainder %llu\n",
             src->imgname, (unsigned long long)src->acc_len, (unsigned long long)remainder);
        return STS_ESOFTWARE;
    }
    return STS_EOK;
}

/* Gives the image's DM file up (the appliance works on the data itself). */
int give_up_dm_file(pgn_image_handle_t *ih, bool by_pointer)
{
    // An image without a DM file has nothing to give up, and this counts as success.
    if (ih->rmtfd == nullptr)
        return STS_EOK;
    // pgn_dm_file_close releases the pointer before closing, so rmtfd is null afterwards even when
    // dm_close fails.
    int drc = pgn_dm_file_close(&ih->rmtfd);
    if (drc == 0)
        return STS_EOK;
    // by_pointer only chooses how the error line names the image: the source is logged by name,
    // the target by handle address.
    if (by_pointer)
        PLOG(LOG_ERROR, ih->log_ctx, "dm_close(%p) returned error:%s\n", (void *)ih,
             dm_errstr(drc));
    else
        PLOG(LOG_ERROR, ih->log_ctx, "dm_close(%s) returned error:%s\n", ih->imgname,
             dm_errstr(drc));
    // A failed close stops the flush before any reservation. pgn_flush_accumulated_source then
    // marks both images failed.
    return pgn_dm_error_to_sts(drc);
}

/* Reserves, copies and returns what the copy left unused. The run
 * advances by what was sent when everything was copied. */
int reserve_and_copy(pgn_image_handle_t *src, pgn_image_handle_t *tgt, uint64_t len,
                     uint64_t remainder)
{
    // The first-of-source and first-into-target bits travel only on the first flush of each image.
    // The image flag is set before the reservation, so it stays set even when this flush fails,
    // and no later flush carries the bit again.
    int32_t flush = 0;
    if ((src->flags & PGN_IMG_OPDUP_SOURCE) == 0) {
        flush |= PGN_COPY_FIRST_OF_SOURCE;
        src->flags |= PGN_IMG_OPDUP_SOURCE;
    }
    if ((tgt->flags & PGN_IMG_OPDUP_TARGET) == 0) {
        flush |= PGN_COPY_FIRST_INTO_TARGET;
        tgt->flags |= PGN_IMG_OPDUP_TARGET;
    }
    // Space is reserved on the target's appliance before the source's appliance is asked to write
    // into it. A refused reservation returns before any copy request.
    int rc = reserve_on_target(tgt, len);
    if (rc != STS_EOK)
        return rc;
    uint64_t copied = 0;
    rc = send_copy(src, tgt, len, flush, &copied);
    // A copy that served fewer bytes than requested is turned into a failure, even though the
    // server returned status 0.
    if (rc == STS_EOK && copied < len) {
        PLOG(LOG_ERROR, src->log_ctx, "Copy partially successful.\n");
        pgn_log_server_status(src->sh, OST_COPY_EXTENT, 4);
        rc = STS_ESOFTWARE;
    }
    if (rc != STS_EOK) {
        // Only the unused part of the reservation is given back. For example, len 8 MiB with
        // copied 5 MiB returns 3 MiB, and a transport failure (copied 0) returns all 8 MiB. The
        // result of that give-back is not checked; the copy's error is what this returns.
        uint64_t unused = copied < len ? len - copied : 0;
        if (unused != 0)
            pgn_write_image_mi(tgt->sh, tgt->server_image, unused);
        return rc;
    }
    // When the whole run was sent, the run is cleared to the (0, 0, 0) marker rather than
    // advanced. An advanced run would keep non-zero offsets with length 0, which accumulate would
    // not treat as empty.
    if (remainder == 0) {
        start_run(src, 0, 0, 0);
    } else {
        // A partial flush moves the run past what was sent. For example, a run at source 100 and
        // target 200 with 10 MiB, sending 7 MiB, becomes source 100+7 MiB, target 200+7 MiB,
        // length 3 MiB.
        src->acc_src_offset += len;
        src->acc_tgt_offset += len;
        src->acc_len -= len;
    }
    return STS_EOK;
}

/* Sends the run now when the rules say so; *out the accepted length. */
int flush_by_rule(pgn_image_handle_t *src, pgn_image_handle_t *tgt, uint64_t len, uint64_t *out)
{
    const sts_session_t *session = src->log_ctx;
    uint64_t limit = flush_threshold();
    int rc = STS_EOK;
    // A Backup Exec target never keeps a run: it is sent in pieces of at most the threshold until
    // the run is empty. For example, 2.5 MiB with a 1 MiB threshold sends 1, 1 and 0.5 MiB. The
    // last piece has remainder 0, which clears the run and ends the loop.
    if (is_backup_exec(tgt)) {
        while (rc == STS_EOK && src->acc_len != 0) {
            uint64_t chunk = std::min(src->acc_len, limit);
            PLOG(LOG_INFO, session,
                 "Flushing accumulated copy extent request from offset: %llu, length: %llu\n",
                 (unsigned long long)src->acc_src_offset, (unsigned long long)chunk);
            rc = pgn_flush_accumulated_source(src, src->acc_len - chunk);
        }
    } else if (src->acc_len >= limit) {
        PLOG(LOG_INFO, session,
             "Flushing accumulated copy extent request from offset: %llu, length: %llu\n",
             (unsigned long long)src->acc_src_offset, (unsigned long long)src->acc_len);
        /* What is sent ends on a multiple of the threshold in the source. */
        uint64_t keep = (src->acc_src_offset + src->acc_len) % limit;
        rc = pgn_flush_accumulated_source(src, keep);
    }
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to flush pending copy requests\n");
        return rc;
    }
    *out = len;
    return STS_EOK;
}

/* Pairs the images or grows their run; flushes an extent that does not
 * continue it. 0 or the error. */
int accumulate(pgn_image_handle_t *tgt, uint64_t tgt_off, pgn_image_handle_t *src,
               uint64_t src_off, uint64_t len)
{
    const sts_session_t *session = src->log_ctx;
    // Two unpaired images become a pair on their first extent, and that extent is their run. This
    // function itself never undoes the pairing.
    if (src->partner == nullptr && tgt->partner == nullptr) {
        src->partner = tgt;
        src->partner_type = PGN_OPDUP_TGTIMG;
        tgt->partner = src;
        tgt->partner_type = PGN_OPDUP_SRCIMG;
        start_run(src, src_off, tgt_off, len);
        return STS_EOK;
    }
    // An image paired with some other image, or a pair in the wrong roles, is refused without
    // touching the run.
    if (src->partner != tgt || tgt->partner != src || src->partner_type != PGN_OPDUP_TGTIMG ||
        tgt->partner_type != PGN_OPDUP_SRCIMG) {
        PLOG(LOG_ERROR, session, "unexpected image handle relationship");
        return STS_EINVAL;
    }
    // The (0, 0, 0) marker means the previous run was fully sent, so this extent starts a new run
    // wherever it lies.
    if (src->acc_len == 0 && src->acc_src_offset == 0 && src->acc_tgt_offset == 0) {
        start_run(src, src_off, tgt_off, len);
    } else if (src_off == src->acc_src_offset + src->acc_len &&
               tgt_off == src->acc_tgt_offset + src->acc_len) {
        src->acc_len += len;
    } else if (src_off + len == src->acc_src_offset && tgt_off + len == src->acc_tgt_offset) {
        src->acc_src_offset -= len;
        src->acc_tgt_offset -= len;
        src->acc_len += len;
    } else {
        // Any other extent sends the whole current run first. If that fails, the new extent is not
        // taken into the run.
        int rc = pgn_flush_accumulated_source(src, 0);
        if (rc != STS_EOK) {
            PLOG(LOG_ERROR, session, "Failed to flush pending copy requests\n");
            return rc;
        }
        start_run(src, src_off, tgt_off, len);
    }
    return STS_EOK;
}

} // namespace

void pgn_copy_set_retry_ms(int ms)
{
    // Any value below 1 restores the default of PGN_COPY_RETRY_SECONDS seconds.
    g_retry_ms.store(ms >= 1 ? ms : PGN_COPY_RETRY_SECONDS * 1000);
}

int pgn_flush_accumulated_source(pgn_image_handle_t *src, uint64_t remainder)
{
    // A null or unpaired source returns before the failure marking below, so no image is flagged.
    if (src == nullptr || src->partner == nullptr)
        return STS_EINVAL;
    pgn_image_handle_t *tgt = src->partner;
    pgn_op_t op("pgn_flush_accumulated_source", src->log_ctx);
    // A failed pair check skips the copy but still reaches the marking of both images.
    int rc = check_pair(src, tgt, remainder);
    // An empty run sends nothing and returns success.
    if (rc == STS_EOK && src->acc_len != 0) {
        // The source's DM file is given up before the appliance copies from it. A target's DM file
        // is given up only when the target is a Backup Exec image.
        rc = give_up_dm_file(src, false);
        bool be = is_backup_exec(tgt);
        if (rc == STS_EOK && be)
            rc = give_up_dm_file(tgt, true);
        if (rc == STS_EOK)
            rc = reserve_and_copy(src, tgt, src->acc_len - remainder, remainder);
        if (be) {
            // A Backup Exec target gets its DM file back even when the flush failed before or
            // during the copy. The reopen's error is reported only when nothing else failed first.
            int rrc = ost_dm_reopen(tgt->sh, tgt);
            if (rc == STS_EOK)
                rc = rrc;
        }
    }
    if (rc != STS_EOK) {
        // Both images are marked on every failure past the null checks, which makes their later
        // closes fail.
        src->opdup_flags |= PGN_OPDUP_FLUSH_FAILED;
        tgt->opdup_flags |= PGN_OPDUP_FLUSH_FAILED;
    }
    return op.exit(rc, "%s", "");
}

int pgn_copy_extent(sts_image_handle_t target, uint64_t target_offset, sts_image_handle_t source,
                    uint64_t source_offset, uint64_t len, int flags, uint64_t *bytes_copied)
{
    pgn_image_handle_t *tgt = pgn_ih(target), *src = pgn_ih(source);
    const sts_session_t *session = src != nullptr ? src->log_ctx : nullptr;
    pgn_op_t op("pgn_copy_extent", session, LOG_TRACE);
    // When the operation is not ready, this returns before any argument is read or any log line is
    // written.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("to_image=%p, to_offset=%lld, from_image=%p, from_offset=%lld, len=%lld, flags=0x%x",
             (void *)tgt, (long long)target_offset, (void *)src, (long long)source_offset,
             (long long)len, (unsigned)flags);
    // The count is zeroed before any check, so a caller that passed a pointer sees 0 on every
    // early failure.
    if (bytes_copied != nullptr)
        *bytes_copied = 0;
    if (tgt == nullptr || src == nullptr || bytes_copied == nullptr || tgt->sh == nullptr ||
        src->sh == nullptr)
        return op.exit(STS_EINVAL, "%s", "");
    if (tgt == src) {
        PLOG(LOG_ERROR, session, "source and target are the same image (%s)\n", src->imgname);
        return op.exit(STS_EINVAL, "%s", "");
    }
    // This also refuses every offset on an empty source, since its open_size is 0.
    if (source_offset >= src->open_size) {
        PLOG(LOG_ERROR, session, "Reading an offset beyond file size\n");
        return op.exit(STS_EINVAL, "%s", "");
    }
    // TO_END is applied before the unsupported-flag test, so flags 0x3 still end in
    // STS_ENOT_SUPPORTED.
    if ((flags & PGN_COPY_TO_END) != 0)
        len = src->open_size - source_offset;
    if ((flags & PGN_COPY_UNSUPPORTED) != 0)
        return op.exit(STS_ENOT_SUPPORTED, "%s", "");
    // The length is clipped to the end of the source. The subtraction cannot wrap because offset <
    // open_size was checked above. For example, size 1000, offset 900 and len 500 give 100.
    len = std::min(len, src->open_size - source_offset);
    /* A block-transfer target's bytes so far are recorded before the
     * appliance copies after them. */
    int rc = tgt->transport->flush(tgt, true);
    // A failed transport flush stops the extent before the images are paired or the run is
    // touched.
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to set the tag to the image header\n");
        return op.exit(rc, "%s", "");
    }
    uint64_t out = 0;
    // The extent is added to the run first; the flush rules then decide whether anything is sent
    // now. If either step fails, out stays 0.
    rc = accumulate(tgt, target_offset, src, source_offset, len);
    if (rc == STS_EOK)
        rc = flush_by_rule(src, tgt, len, &out);
    *bytes_copied = out;
    // This counts bytes accepted into runs, not bytes the appliance has already copied.
    tgt->bytes_written += out;
    if (pgn_progress_due(tgt))
        PLOG(LOG_DEBUG, session, "%s: to_image=%p, from_image=%p, total bytes written=%lld\n",
             op.name(), (void *)tgt, (void *)src, (long long)tgt->bytes_written);
    return op.exit(rc, "to_image=%p, from_image=%p, len=%lld, bytescopied=%lld", (void *)tgt,
                   (void *)src, (long long)len, (long long)out);
}
