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
    dm_file_t *f = ih->rmtfd;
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
    } else if (ih->io_path == IO_PATH_DM && offset == ih->open_size) {
        PLOG(LOG_DEBUG, session, "stsp_read_image_v9 bailing out early - no data\n");
    } else {
        log_alignment(ih, offset, len);
        if (ih->io_path == IO_PATH_DM)
            rc = dm_path_read(ih, buf, len, offset, &total);
        else
            rc = pgn_velt_read(ih, buf, len, offset, &total);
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

/* Writes on the DM path (after the periodic session check); *written gets
 * the bytes dm_write took. 0 or the failure translated. */
int dm_path_write(pgn_image_handle_t *ih, const void *buf, uint64_t len, uint64_t offset,
                  uint64_t *written)
{
    const sts_session_t *session = ih->log_ctx;
    int64_t now = (int64_t)time(nullptr);
    if (ih->dm_check_error == 0 && now - ih->last_dm_check >= PGN_DM_CHECK_INTERVAL) {
        int crc = dm_check(ih->rmtfd);
        if (crc != 0) {
            PLOG(LOG_ERROR, session, "dm_check(%p) returned %d\n", (void *)ih->rmtfd, crc);
            ih->dm_check_error = crc;
        }
        ih->last_dm_check = now;
    }
    if (ih->dm_check_error != 0) {
        pgn_dm_note_failure(ih->sh, ih->dm.get(), ih->dm_check_error);
        return pgn_dm_error_to_sts(ih->dm_check_error);
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    while (*written < len) {
        uint32_t piece = (uint32_t)std::min<uint64_t>(len - *written, WRITE_PIECE);
        int n = dm_write(ih->rmtfd, p + *written, offset + *written, piece);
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

} // namespace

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
    } else if (ih->io_path != IO_PATH_DM) {
        attempted = true;
        rc = pgn_velt_write(ih, buf, len, offset, &written);
    } else if (ih->rmtfd == nullptr) {
        PLOG(LOG_ERROR, session, "write to image %s without an open DM file\n", ih->imgname);
        rc = STS_ESOFTWARE;
    } else {
        attempted = true;
        rc = dm_path_write(ih, buf, len, offset, &written);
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
        if (ih->io_path != IO_PATH_DM) {
            int mrc = pgn_write_image_mi(ih->sh, ih->server_image, len - written);
            if (rc == STS_EOK)
                rc = mrc;
        }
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
    PLOG(LOG_DEBUG, session, "%s: %s\n", op.name(), ih->imgname);

    int dm_err = 0;     /* first DM failure */
    int pending = 0;    /* first failure of pending duplication or synthesis work */
    int teardown = 0;   /* block-transfer teardown failure */
    if (ih->rmtfd != nullptr && (ih->mode & PGN_IMG_MODE_WRITE) != 0) {
        int drc = dm_synchronize(ih->rmtfd);
        if (drc != 0) {
            PLOG(LOG_ERROR, session, "dm_synchronize(%p) returned %s\n", (void *)ih->rmtfd,
                 dm_errstr(drc));
            dm_err = drc;
            pgn_dm_note_failure(sh, ih->dm.get(), drc);
            ih->rmtfd = nullptr; /* given up by the DM client */
        }
    }

    pgn_image_handle_t *partner = ih->partner;
    uint32_t partner_type = ih->partner_type;
    if ((ih->opdup_flags & PGN_OPDUP_FLUSH_FAILED) != 0) {
        PLOG(LOG_ERROR, session,
             "opdup flags = 0x%x, previous flush of source failed, abort target\n",
             ih->opdup_flags);
        pending = STS_EABORT;
    } else if (partner != nullptr) {
        /* What is still accumulated goes now, from the source of the pair. */
        int frc = pgn_flush_accumulated_source(partner_type == PGN_OPDUP_TGTIMG ? ih : partner, 0);
        if (frc != STS_EOK) {
            PLOG(LOG_ERROR, session, "Failed to flush pending copy requests, error=%d\n", frc);
            pending = frc;
        }
    }
    if (partner != nullptr) {
        partner->partner = nullptr;
        partner->partner_type = 0;
    }
    if (ih->opsynth_flush_failed == 1) {
        PLOG(LOG_ERROR, session,
             "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
             ih->imgname);
        if (pending == 0)
            pending = STS_EABORT;
    } else {
        /* Cached includes go now; an earlier failure stays the result. */
        int src_rc = pgn_opsynth_flush_pair(ih);
        if (pending == 0)
            pending = src_rc;
    }
    if (ih->opsynth_partner != nullptr) {
        ih->opsynth_partner->opsynth_partner = nullptr;
        ih->opsynth_partner = nullptr;
    }

    /* A data-mover source of a block-transfer stitch has block-transfer
     * state too. */
    if (ih->io_path == IO_PATH_VELT || ih->io_path == IO_PATH_VELT_SERVER ||
        ih->velt_info != nullptr) {
        teardown = pgn_velt_teardown(ih);
        if (teardown != STS_EOK)
            PLOG(LOG_ERROR, session, "image %s: the block-transfer teardown failed (%d)\n",
                 ih->imgname, teardown);
    }

    if (ih->rmtfd != nullptr) {
        int drc = dm_close(ih->rmtfd);
        if (drc != 0) {
            PLOG(LOG_ERROR, session, "dm_close(%s) returned %s\n", ih->imgname, dm_errstr(drc));
            if (dm_err == 0)
                dm_err = drc;
        }
        ih->rmtfd = nullptr;
    }

    if (ih->write_error != 0)
        PLOG(LOG_ERROR, session, "image %s had a failed write: it is closed incomplete\n",
             ih->imgname);
    /* The server hears "complete" only when no write and nothing pending
     * failed. */
    int32_t flag =
        (ih->write_error == 0 && dm_err == 0 && teardown == 0 && pending == 0) ? complete : 0;

    int32_t pause = std::min(pgn_config.legacy_backup_opt, LEGACY_PAUSE_MAX);
    uint32_t shf = sh->flags.load();
    if (pause > 0 && flag != 0 && (ih->mode & PGN_IMG_MODE_CREATED) == PGN_IMG_MODE_CREATED &&
        (shf & PGN_SH_IMAGE_CREATED) != 0 && (shf & PGN_SH_IMAGE_INCLUDED) == 0 &&
        strstr(ih->imgname, PGN_HEADER_IMAGE_MARK) == nullptr)
        std::this_thread::sleep_for(std::chrono::seconds(pause));

    int mi_rc = pgn_close_image_mi(sh, ih->server_image, flag);
    if (dm_err == 0)
        log_throughput(ih, close_start);

    int rc = STS_EOK;
    if (ih->write_error != 0) {
        rc = ih->write_error;
    } else if (dm_err != 0) {
        rc = pgn_dm_error_to_sts(dm_err);
        if (rc == STS_EOK)
            rc = STS_ESOFTWARE;
    } else if (pending != 0) {
        rc = pending;
    } else if (teardown != 0) {
        rc = teardown;
    } else {
        rc = mi_rc;
    }
    if (rc != STS_EOK && partner != nullptr && partner_type == PGN_OPDUP_TGTIMG) {
        partner->opdup_flags |= PGN_OPDUP_FLUSH_FAILED;
        PLOG(LOG_WARNING, session, "%s: marking %s for close failure\n", op.name(),
             partner->imgname);
    }
    bool counted = ih->sh_ref.drop();
    delete ih;
    pgn_open_handle_dec();
    if (!counted) {
        PLOG(LOG_ERROR, session, "storage server handle (%p) refcnt=%d\n", (void *)sh,
             sh->refcnt.load());
        rc = STS_ESOFTWARE;
    }
    return op.exit(rc, "ih=%p", (void *)nullptr);
}
