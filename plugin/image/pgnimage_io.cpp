/*
 * pgnimage_io.cpp - reads and writes of an open image on the data mover path
 * (with the per-image counters, the periodic session check, the digest
 * comparison and the short-write report) and the close of an image.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "dm_util.h"
#include "log.h"
#include "pgn_op.h"
#include "pgnconfig.h"
#include "pgncopy.h"
#include "pgn_state.h"
#include "pgnimage.h"
#include "pgnimage_int.h"
#include "pgninclude.h"
#include "sts_err.h"

namespace {

/* Longest piece handed to dm_write in one call. */
const uint64_t WRITE_PIECE = 1ull << 30;
/* Longest legacy pause at close, whatever the configuration says. */
const int32_t LEGACY_PAUSE_MAX = 300;

void hex16(const unsigned char d[16], char out[33])
{
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
}

void log_alignment(const pgn_image_handle_t *ih, uint64_t offset, uint64_t len)
{
    static const char *const fn = "pgn_read_image_ex";
    bool off_bad = offset % STS_BLOCK_SIZE != 0, len_bad = len % STS_BLOCK_SIZE != 0;
    if (off_bad && len_bad)
        PLOG(LOG_WARNING, ih->log_ctx,
             "%s: image:%s, <offset=%lld and len=%lld> unaligned to STS_BLOCK_SIZE\n", fn,
             ih->imgname, (long long)offset, (long long)len);
    else if (off_bad)
        PLOG(LOG_WARNING, ih->log_ctx,
             "%s: image:%s, offset=%lld unaligned to STS_BLOCK_SIZE, len=%lld\n", fn,
             ih->imgname, (long long)offset, (long long)len);
    else if (len_bad)
        PLOG(LOG_WARNING, ih->log_ctx,
             "%s: image:%s, len=%lld unaligned to STS_BLOCK_SIZE, offset=%lld\n", fn,
             ih->imgname, (long long)len, (long long)offset);
}

/*
 * Compares the digest dm_read delivered with the MD5 of the bytes it
 * returned, as they are in the caller's buffer: the data mover takes that
 * one in the same pass as the delivered one (dm_read_sums), so the buffer
 * is hashed here only when it gave none. 0 or 2060022 (with the ERROR line
 * naming both).
 */
int check_digest(const pgn_image_handle_t *ih, const void *buf, int n,
                 const dm_read_sums_t &sums, uint64_t offset, uint64_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 16;
    if (sums.valid)
        memcpy(md, sums.buf, 16);
    else if (EVP_Digest(buf, (size_t)n, md, &mdlen, EVP_md5(), nullptr) != 1 || mdlen != 16) {
        PLOG(LOG_ERROR, ih->log_ctx, "MD5 of the data read could not be computed\n");
        return STS_ESOFTWARE;
    }
    unsigned char got[16];
    if (sums.valid)
        memcpy(got, sums.data, 16);
    else
        memset(got, 0, sizeof got); /* none delivered */
    char exp[33], rec[33];
    hex16(got, exp);
    hex16(md, rec);
    PLOG(LOG_DEBUG, ih->log_ctx, "data digest = %s\n", rec);
    if (memcmp(md, got, 16) == 0)
        return STS_EOK;
    PLOG(LOG_ERROR, ih->log_ctx,
         "data digest did not match: image name = %s, offset = %lld, bytes read = %lld, "
         "length = %llu, exp_digest = %s, rec_digest = %s\n",
         ih->imgname, (long long)offset, (long long)n, (unsigned long long)len, exp, rec);
    return STS_ESOFTWARE;
}

/* Reads from the DM file; *total gets the bytes delivered. */
int dm_path_read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                 uint64_t *total)
{
    const sts_session_t *session = ih->log_ctx;
    pgn_server_handle_t *sh = ih->sh;
    dm_file_t *f = ih->rmtfd.get();
    bool temporary = false;
    std::string path;
    if (f == nullptr) {
        /* The DM file was given up by a duplication or synthesis: open it for
         * this read only. */
        char buf2[4 * STS_MAX_IMAGE_NAME];
        snprintf(buf2, sizeof buf2, "%s_%s/%s/%s", sh->server_name, sh->host, ih->lsu_name,
                 ih->imgname);
        path = buf2;
        int drc = 0;
        f = ih->dm != nullptr ? dm_open(ih->dm.get(), path.c_str(), DM_O_BINARY | DM_O_RDWR, &drc)
                              : nullptr;
        if (f == nullptr) {
            PLOG(pgn_dm_open_fail_level(path), session,
                 "Failed to open DM file %s with O_RDWR\n", path.c_str());
            return STS_ESOFTWARE;
        }
        PLOG(LOG_DEBUG, session, "Opened DM file %s\n", path.c_str());
        temporary = true;
    }
    int rc = STS_EOK;
    int dm_rc = 0;
    bool checksums = pgn_config.comp_data_checksums > 0;
    auto *p = static_cast<unsigned char *>(buf);
    *total = 0;
    while (*total < len) {
        uint32_t piece = (uint32_t)std::min<uint64_t>(len - *total, DM_READ_MAX);
        dm_read_sums_t sums;
        int n = dm_read_sums(f, p + *total, offset + *total, piece, checksums ? &sums : nullptr);
        if (n < 0) {
            dm_rc = n;
            break;
        }
        if (checksums && n > 0 && rc == STS_EOK)
            rc = check_digest(ih, p + *total, n, sums, offset + *total, len);
        *total += (uint64_t)n;
        if ((uint32_t)n < piece)
            break;
    }
    if (temporary) {
        int crc = dm_close(f);
        ih->rmtfd = nullptr;
        if (crc != 0) {
            PLOG(LOG_ERROR, session, "dm_close(%s) returned %s\n", ih->imgname, dm_errstr(crc));
            if (dm_rc < 0) {
                PLOG(LOG_ERROR, session, "read(offset=%lld, len=%lld) = %d\n, %s(%d)",
                     (long long)offset, (long long)len, -1, dm_errstr(dm_rc), dm_rc);
                return pgn_dm_error_to_sts(dm_rc);
            }
            return STS_ESYSTEM;
        }
    }
    pgn_dm_note_failure(sh, ih->dm.get(), dm_rc);
    if (dm_rc < 0) {
        PLOG(LOG_ERROR, session, "read(offset=%lld, len=%lld) = %d, %s(%d)\n", (long long)offset,
             (long long)len, -1, dm_errstr(dm_rc), dm_rc);
        return pgn_dm_error_to_sts(dm_rc);
    }
    return rc;
}

} // namespace

bool pgn_progress_due(pgn_image_handle_t *ih)
{
    if (log_get_level(plugin_log) < LOG_DEBUG)
        return false;
    int64_t now = (int64_t)time(nullptr);
    if (now - ih->last_progress_log <= PGN_PROGRESS_INTERVAL)
        return false;
    ih->last_progress_log = now;
    return true;
}

/* ---- Reads ----------------------------------------------------------------- */

int pgn_read_image_ex(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                      uint64_t *bytes_read)
{
    double t0 = pgn_tick_seconds();
    const sts_session_t *session = ih->log_ctx;
    pgn_op_t op("pgn_read_image_ex", session, LOG_TRACE);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("ih=%p, sh=%p, offset=%lld, len=%lld", (void *)ih, (void *)ih->sh, (long long)offset,
             (long long)len);
    *bytes_read = 0;
    int rc = STS_EOK;
    uint64_t total = 0;
    if ((ih->mode & PGN_IMG_MODE_WRITE) != 0) {
        PLOG(LOG_ERROR, session, "read attempted on write-only image (%s)\n", ih->imgname);
        rc = STS_EINVAL;
    } else if ((ih->transport->flags() & PGN_TRANSPORT_DATA_IN_DM_FILE) != 0 &&
               offset == ih->open_size) {
        PLOG(LOG_DEBUG, session, "stsp_read_image_v9 bailing out early - no data\n");
    } else {
        log_alignment(ih, offset, len);
        rc = ih->transport->read(ih, buf, len, offset, &total);
        /* A digest mismatch still reports what was read; the bytes stay in
         * the caller's buffer. */
        if (rc == STS_EOK || rc == STS_ESOFTWARE) {
            *bytes_read = total;
            ih->read_time += pgn_tick_seconds() - t0;
            ih->bytes_read += total;
        }
        if (rc == STS_EOK && total < len)
            PLOG(LOG_DEBUG, session,
                 "bytes read is less than requested. req bytes = %lld, returned bytes = %lld\n",
                 (long long)len, (long long)total);
    }
    return op.exit(rc, "ih=%p, bytesRead=%lld", (void *)ih, (long long)*bytes_read);
}

int pgn_read_image(sts_image_handle_t img, void *buf, uint64_t len, uint64_t offset,
                   uint64_t *bytes_read)
{
    if (bytes_read != nullptr)
        *bytes_read = 0;
    pgn_image_handle_t *ih = pgn_ih(img);
    const sts_session_t *session = ih != nullptr ? ih->log_ctx : nullptr;
    pgn_op_t op("pgn_read_image", session, LOG_TRACE);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (ih == nullptr || ih->sh == nullptr || buf == nullptr || bytes_read == nullptr)
        return STS_EINVAL;
    op.enter("ih=%p, sh=%p, offset=%lld, len=%lld", (void *)ih, (void *)ih->sh, (long long)offset,
             (long long)len);
    int rc = pgn_read_image_ex(ih, buf, len, offset, bytes_read);
    if (pgn_progress_due(ih))
        PLOG(LOG_DEBUG, session, "%s: ih=%p, total bytes read=%lld\n", op.name(), (void *)ih,
             (long long)ih->bytes_read);
    return op.exit(rc, "ih=%p, bytesRead=%lld", (void *)ih, (long long)*bytes_read);
}

/* ---- Writes ---------------------------------------------------------------- */

namespace {

/* The data mover transport: the image's bytes are its DM file's. Its own
 * state is the periodic session check of writes; a stitch from the image
 * gives it block-transfer state as well, torn down at its close. */
class pgn_dm_transport_t : public pgn_transport_t {
  public:
    const char *name() const override { return "DM"; }
    unsigned flags() const override { return PGN_TRANSPORT_DATA_IN_DM_FILE; }
    int open(pgn_image_handle_t *) override { return STS_EOK; }
    int write(pgn_image_handle_t *ih, const void *buf, uint64_t len, uint64_t offset,
              uint64_t *written) override;
    int read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
             uint64_t *got) override
    {
        return dm_path_read(ih, buf, len, offset, got);
    }
    int short_write(pgn_image_handle_t *, uint64_t) override { return STS_EOK; }
    int flush(pgn_image_handle_t *ih, bool seal) override
    {
        return stitch_ != nullptr ? stitch_->flush(ih, seal) : STS_EOK;
    }
    int close(pgn_image_handle_t *ih) override
    {
        return stitch_ != nullptr ? stitch_->close(ih) : STS_EOK;
    }
    void statistics(const pgn_image_handle_t *ih) const override
    {
        if (stitch_ != nullptr)
            stitch_->statistics(ih);
    }
    pgn_include_route_t include_route(uint32_t img_flags) const override
    {
        return (img_flags & OST_IMG_FLAG_HYBRID_AND_ACCEL) != 0 ? PGN_INCLUDE_STITCH
                                                                : PGN_INCLUDE_CACHE;
    }
    int stitch_ctx(pgn_image_handle_t *ih, bool connect, pgnvelt_ctx_t **out) override;

  private:
    int64_t last_check_ = 0;  /* epoch seconds of the last session check */
    int32_t check_error_ = 0; /* sticky result of the periodic check */
    std::unique_ptr<pgn_transport_t> stitch_;
};

/* Writes on the DM path (after the periodic session check); *written gets
 * the bytes dm_write took. 0 or the failure translated. */
int pgn_dm_transport_t::write(pgn_image_handle_t *ih, const void *buf, uint64_t len,
                              uint64_t offset, uint64_t *written)
{
    const sts_session_t *session = ih->log_ctx;
    *written = 0;
    if (ih->rmtfd == nullptr) {
        PLOG(LOG_ERROR, session, "write to image %s without an open DM file\n", ih->imgname);
        return STS_ESOFTWARE;
    }
    int64_t now = (int64_t)time(nullptr);
    if (check_error_ == 0 && now - last_check_ >= PGN_DM_CHECK_INTERVAL) {
        int crc = dm_check(ih->rmtfd.get());
        if (crc != 0) {
            PLOG(LOG_ERROR, session, "dm_check(%p) returned %d\n", (void *)ih->rmtfd.get(), crc);
            check_error_ = crc;
        }
        last_check_ = now;
    }
    if (check_error_ != 0) {
        pgn_dm_note_failure(ih->sh, ih->dm.get(), check_error_);
        return pgn_dm_error_to_sts(check_error_);
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    while (*written < len) {
        uint32_t piece = (uint32_t)std::min<uint64_t>(len - *written, WRITE_PIECE);
        int n = dm_write(ih->rmtfd.get(), p + *written, offset + *written, piece);
        if (n < 0) {
            pgn_dm_note_failure(ih->sh, ih->dm.get(), n);
            int rc = pgn_dm_error_to_sts(n);
            PLOG(LOG_ERROR, session, "Write to image failed.  dm_error: %d, STS Error: %d\n", n,
                 rc);
            return rc;
        }
        *written += (uint64_t)n;
        if ((uint32_t)n < piece)
            break;
    }
    return STS_EOK;
}

int pgn_dm_transport_t::stitch_ctx(pgn_image_handle_t *ih, bool connect, pgnvelt_ctx_t **out)
{
    *out = nullptr;
    if (stitch_ == nullptr && !connect)
        return STS_EOK;
    if (stitch_ == nullptr && (stitch_ = pgn_velt_transport_new(ih, IO_PATH_DM)) == nullptr)
        return STS_ENOMEM;
    return stitch_->stitch_ctx(ih, connect, out);
}

} // namespace

std::unique_ptr<pgn_transport_t> pgn_dm_transport_new()
{
    return std::unique_ptr<pgn_transport_t>(new (std::nothrow) pgn_dm_transport_t());
}

int pgn_write_image(sts_image_handle_t img, const void *buf, uint64_t len, uint64_t offset,
                    uint64_t *bytes_written)
{
    double t0 = pgn_tick_seconds();
    if (bytes_written != nullptr)
        *bytes_written = 0;
    pgn_image_handle_t *ih = pgn_ih(img);
    const sts_session_t *session = ih != nullptr ? ih->log_ctx : nullptr;
    pgn_op_t op("pgn_write_image", session, LOG_TRACE);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (ih == nullptr || ih->sh == nullptr || buf == nullptr || bytes_written == nullptr)
        return STS_EINVAL;
    op.enter("ih=%p, sh=%p, imgname=%s, offset=%lld, len=%lld\n", (void *)ih, (void *)ih->sh,
             ih->imgname, (long long)offset, (long long)len);
    int rc = STS_EOK;
    uint64_t written = 0;
    bool attempted = false;
    if ((ih->mode & PGN_IMG_MODE_WRITE) == 0) {
        PLOG(LOG_ERROR, session, "write attempted on read-only image (%s)\n", ih->imgname);
        rc = STS_EINVAL;
    } else if (len == 0) {
        PLOG(LOG_DEBUG, session, "Length is zero\n");
    } else if (ih->write_error != 0) {
        PLOG(LOG_ERROR, session, "write to image %s refused: an earlier write failed (%d)\n",
             ih->imgname, ih->write_error);
        rc = ih->write_error;
    } else if (ih->opsynth_flush_failed == 1) {
        PLOG(LOG_ERROR, session,
             "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
             ih->imgname);
        rc = STS_EABORT;
    } else if ((rc = pgn_opsynth_flush_pair(ih)) != STS_EOK) {
        /* A plain write never overtakes a cached include. */
    } else if ((ih->transport->flags() & PGN_TRANSPORT_DATA_IN_DM_FILE) != 0 &&
               ih->rmtfd == nullptr) {
        PLOG(LOG_ERROR, session, "write to image %s without an open DM file\n", ih->imgname);
        rc = STS_ESOFTWARE;
    } else {
        attempted = true;
        rc = ih->transport->write(ih, buf, len, offset, &written);
    }
    if (attempted && written == len) {
        double dt = pgn_tick_seconds() - t0;
        ih->write_time += dt;
        ih->velt_stats.plugin_time += dt;
        ih->bytes_written += written;
    } else if (attempted) {
        /* A short write: the DM path had no room for the rest; on the
         * block-transfer path the unused reservation goes back. A write
         * error already taken stays the result. */
        int mrc = ih->transport->short_write(ih, len - written);
        if (rc == STS_EOK)
            rc = mrc;
        if (rc == STS_EOK)
            rc = STS_ENOSPC;
        PLOG(LOG_ERROR, session,
             "Write is only partially successful. Requested: %lld, actual written: %lld, "
             "return value: %d\n",
             (long long)len, (long long)written, rc);
    }
    /* Some of a failed write's bytes may have reached the appliance and
     * others not: the image can no longer be completed. */
    if (rc != STS_EOK && (ih->mode & PGN_IMG_MODE_WRITE) != 0 && ih->write_error == 0)
        ih->write_error = rc;
    *bytes_written = written;
    if (pgn_progress_due(ih))
        PLOG(LOG_DEBUG, session, "%s: ih=%p, total bytes written = %lld\n", op.name(), (void *)ih,
             (long long)ih->bytes_written);
    return op.exit(rc, "ih=%p, bytesWritten=%lld", (void *)ih, (long long)written);
}

/* ---- Close ------------------------------------------------------------------ */

namespace {

void log_throughput(pgn_image_handle_t *ih, double close_start)
{
    const sts_session_t *session = ih->log_ctx;
    double now = pgn_tick_seconds();
    double t = now - ih->start_time;
    if (ih->bytes_read != 0) {
        float rate = t > 0 ? (float)((double)ih->bytes_read / t / 1024.0) : 0.0f;
        float pct = t > 0 ? (float)(ih->read_time / t * 100.0) : 100.0f;
        PLOG(LOG_INFO, session, "Image Name: %s, KB read=%llu, KB/sec=%.1f plugin time=%.1f%%\n",
             ih->imgname, (unsigned long long)(ih->bytes_read / 1024), (double)rate, (double)pct);
    }
    if (ih->bytes_written != 0) {
        double dt = now - close_start;
        ih->write_time += dt;
        ih->velt_stats.plugin_time += dt;
        if (ih->bytes_synthesized == 0) {
            float rate = t > 0 ? (float)((double)ih->bytes_written / t / 1024.0) : 0.0f;
            float pct = t > 0 ? (float)(ih->write_time / t * 100.0) : 100.0f;
            PLOG(LOG_INFO, session,
                 "Image Name: %s, KB written=%llu, KB/sec=%.1f, plugin time=%.1f%%\n",
                 ih->imgname, (unsigned long long)(ih->bytes_written / 1024), (double)rate,
                 (double)pct);
        } else {
            unsigned long long in_kb = (ih->bytes_synthesized + ih->bytes_written) / 1024;
            float rate = t > 0 ? (float)((double)in_kb / t) : 0.0f;
            float pct = t > 0 ? (float)((ih->synth_time + ih->write_time) / t * 100.0) : 0.0f;
            float opt = (float)((double)ih->bytes_synthesized /
                                (double)(ih->bytes_written + ih->bytes_synthesized) * 100.0);
            PLOG(LOG_INFO, session,
                 "Image Name: %s, KB ingested=%llu, KB/sec=%.1f, plugin time=%.1f%%, KB "
                 "synthesized=%llu, KB written=%llu, synth plugin time=%.1f, write Plugin "
                 "time=%.1f, optimization %.1f%%\n",
                 ih->imgname, in_kb, (double)rate, (double)pct,
                 (unsigned long long)(ih->bytes_synthesized / 1024),
                 (unsigned long long)(ih->bytes_written / 1024), ih->synth_time, ih->write_time,
                 (double)opt);
        }
    }
}

} // namespace

namespace {

/*
 * What each step of a close found. The server hears "complete" only when
 * no write and no step before the server's close failed; the close's
 * result is the first failure in this order: the failed write, the data
 * mover's, the pending duplication or synthesis work's, the transport's
 * teardown, then the server's answer.
 */
struct pgn_close_result_t {
    int write = STS_EOK;    /* the sticky failure of an earlier write */
    int dm = 0;             /* the first DM failure (a DM code) */
    int pending = STS_EOK;  /* the first failure of pending duplication or synthesis */
    int teardown = STS_EOK; /* the transport's close */
    int server = STS_EOK;   /* OST_CLOSE_IMAGE */

    int32_t flag(int complete) const
    {
        return write == STS_EOK && dm == 0 && pending == STS_EOK && teardown == STS_EOK ? complete
                                                                                       : 0;
    }
    int result() const
    {
        if (write != STS_EOK)
            return write;
        if (dm != 0) {
            int rc = pgn_dm_error_to_sts(dm);
            return rc != STS_EOK ? rc : STS_ESOFTWARE;
        }
        if (pending != STS_EOK)
            return pending;
        return teardown != STS_EOK ? teardown : server;
    }
};

/* The DM file of a writable image synchronised; after a failure the data
 * mover has given the file up itself, so no close follows for it. */
void close_sync_dm_file(pgn_image_handle_t *ih, pgn_close_result_t *r)
{
    if (ih->rmtfd == nullptr || (ih->mode & PGN_IMG_MODE_WRITE) == 0)
        return;
    int drc = dm_synchronize(ih->rmtfd.get());
    if (drc == 0)
        return;
    PLOG(LOG_ERROR, ih->log_ctx, "dm_synchronize(%p) returned %s\n", (void *)ih->rmtfd.get(),
         dm_errstr(drc));
    r->dm = drc;
    pgn_dm_note_failure(ih->sh, ih->dm.get(), drc);
    (void)ih->rmtfd.release(); /* freed by the data mover when it gave the file up */
}

/* What is still accumulated for a duplication goes now, from the source of
 * the pair, and the pair is dissolved. */
void close_flush_duplication(pgn_image_handle_t *ih, pgn_image_handle_t *partner,
                             uint32_t partner_type, pgn_close_result_t *r)
{
    if ((ih->opdup_flags & PGN_OPDUP_FLUSH_FAILED) != 0) {
        PLOG(LOG_ERROR, ih->log_ctx,
             "opdup flags = 0x%x, previous flush of source failed, abort target\n",
             ih->opdup_flags);
        r->pending = STS_EABORT;
    } else if (partner != nullptr) {
        int frc = pgn_flush_accumulated_source(partner_type == PGN_OPDUP_TGTIMG ? ih : partner, 0);
        if (frc != STS_EOK) {
            PLOG(LOG_ERROR, ih->log_ctx, "Failed to flush pending copy requests, error=%d\n",
                 frc);
            r->pending = frc;
        }
    }
    if (partner != nullptr) {
        partner->partner = nullptr;
        partner->partner_type = 0;
    }
}

/* Cached includes go now; an earlier failure stays the result. */
void close_flush_synthesis(pgn_image_handle_t *ih, pgn_close_result_t *r)
{
    int rc;
    if (ih->opsynth_flush_failed == 1) {
        PLOG(LOG_ERROR, ih->log_ctx,
             "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
             ih->imgname);
        rc = STS_EABORT;
    } else {
        rc = pgn_opsynth_flush_pair(ih);
    }
    if (r->pending == STS_EOK)
        r->pending = rc;
    if (ih->opsynth_partner != nullptr) {
        ih->opsynth_partner->opsynth_partner = nullptr;
        ih->opsynth_partner = nullptr;
    }
}

/* The transport's close, its statistics, and the transport released. */
void close_transport(pgn_image_handle_t *ih, pgn_close_result_t *r)
{
    if (ih->transport == nullptr)
        return;
    r->teardown = ih->transport->close(ih);
    if (r->teardown != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "image %s: the block-transfer teardown failed (%d)\n",
             ih->imgname, r->teardown);
    ih->transport->statistics(ih);
    ih->transport.reset();
}

void close_dm_file(pgn_image_handle_t *ih, pgn_close_result_t *r)
{
    if (ih->rmtfd == nullptr)
        return;
    int drc = pgn_dm_file_close(&ih->rmtfd);
    if (drc != 0) {
        PLOG(LOG_ERROR, ih->log_ctx, "dm_close(%s) returned %s\n", ih->imgname, dm_errstr(drc));
        if (r->dm == 0)
            r->dm = drc;
    }
}

/* The legacy pause after a completed backup image created through a server
 * handle without includes (never for a header image). */
void close_legacy_pause(const pgn_image_handle_t *ih, int32_t flag)
{
    int32_t pause = std::min(pgn_config.legacy_backup_opt, LEGACY_PAUSE_MAX);
    uint32_t shf = ih->sh->flags.load();
    if (pause > 0 && flag != 0 && (ih->mode & PGN_IMG_MODE_CREATED) == PGN_IMG_MODE_CREATED &&
        (shf & PGN_SH_IMAGE_CREATED) != 0 && (shf & PGN_SH_IMAGE_INCLUDED) == 0 &&
        strstr(ih->imgname, PGN_HEADER_IMAGE_MARK) == nullptr)
        std::this_thread::sleep_for(std::chrono::seconds(pause));
}

/* A failed source makes its duplication target's close fail too. */
void close_mark_partner(const pgn_image_handle_t *ih, pgn_image_handle_t *partner,
                        uint32_t partner_type, int rc)
{
    if (rc == STS_EOK || partner == nullptr || partner_type != PGN_OPDUP_TGTIMG)
        return;
    partner->opdup_flags |= PGN_OPDUP_FLUSH_FAILED;
    PLOG(LOG_WARNING, ih->log_ctx, "%s: marking %s for close failure\n", "pgn_close_image",
         partner->imgname);
}

} // namespace

int pgn_close_image(sts_image_handle_t img, int complete)
{
    double close_start = pgn_tick_seconds();
    pgn_image_handle_t *ih = pgn_ih(img);
    const sts_session_t *session = ih != nullptr ? ih->log_ctx : nullptr;
    pgn_op_t op("pgn_close_image", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (ih == nullptr)
        return STS_EINVAL;
    op.enter("ih=%p, completeFlag=0x%x length=%llu", (void *)ih, (unsigned)complete,
             (unsigned long long)ih->open_size);
    pgn_server_handle_t *sh = ih->sh;
    if (sh == nullptr)
        return STS_EINVAL;
    std::unique_ptr<pgn_image_handle_t> owned(ih); /* freed whatever happens from here */
    PLOG(LOG_DEBUG, session, "%s: %s\n", op.name(), ih->imgname);
    pgn_close_result_t r;
    pgn_image_handle_t *partner = ih->partner;
    uint32_t partner_type = ih->partner_type;
    close_sync_dm_file(ih, &r);
    close_flush_duplication(ih, partner, partner_type, &r);
    close_flush_synthesis(ih, &r);
    close_transport(ih, &r);
    close_dm_file(ih, &r);
    r.write = ih->write_error;
    if (r.write != STS_EOK)
        PLOG(LOG_ERROR, session, "image %s had a failed write: it is closed incomplete\n",
             ih->imgname);
    int32_t flag = r.flag(complete);
    close_legacy_pause(ih, flag);
    r.server = pgn_close_image_mi(sh, ih->server_image, flag);
    if (r.dm == 0)
        log_throughput(ih, close_start);
    int rc = r.result();
    close_mark_partner(ih, partner, partner_type, rc);
    bool counted = ih->sh_ref.drop();
    owned.reset();
    pgn_open_handle_dec();
    if (!counted) {
        PLOG(LOG_ERROR, session, "storage server handle (%p) refcnt=%d\n", (void *)sh,
             sh->refcnt.load());
        rc = STS_ESOFTWARE;
    }
    return op.exit(rc, "ih=%p", (void *)nullptr);
}
