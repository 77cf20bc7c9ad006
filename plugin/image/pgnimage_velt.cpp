/*
 * pgnimage_velt.cpp - images on the block-transfer transports: the call
 * view handed to the block-transfer client, the image's block-transfer
 * state and caches created on first use, writes (with the space
 * reservation and data extents), reads, and the teardown at close.
 */
#include <cstring>
#include <functional>
#include <mutex>

#include "log.h"
#include "ost_mi.h"
#include "pgnconfig.h"
#include "pgn_state.h"
#include "pgnimage.h"
#include "pgnimage_int.h"
#include "sts_err.h"
#include "xcomm.h"

namespace {

/* The call view of an image, written back when the call is done. */
class velt_view_scope {
  public:
    explicit velt_view_scope(pgn_image_handle_t *ih) : ih_(ih)
    {
        pgn_server_handle_t *sh = ih->sh;
        v.server_image = ih->server_image;
        v.mi = sh->conn != nullptr ? sh->conn->mi : nullptr;
        v.session = ih->log_ctx;
        const char *peer = v.mi != nullptr ? ost_mi_peer_addr(v.mi) : nullptr;
        v.host = peer != nullptr && *peer != '\0' ? peer : sh->host;
        v.imgname = ih->imgname;
        v.flags = ih->flags;
        v.write_time = ih->write_time;
        v.synth_time = ih->synth_time;
        v.bytes_written = ih->bytes_written;
        v.bytes_synthesized = ih->bytes_synthesized;
        v.velt_stats = ih->velt_stats;
        v.reserved_space = ih->reserved_space;
        v.alert_count = sh->alert_count.load();
        v.velt_info = ih->velt_info;
        v.img_flags = ih->img_flags;
        v.io_path = ih->io_path;
    }
    ~velt_view_scope()
    {
        ih_->img_flags = v.img_flags;
        ih_->velt_stats = v.velt_stats;
        ih_->reserved_space = v.reserved_space;
        ih_->sh->alert_count.store(v.alert_count);
        ih_->velt_info = v.velt_info;
    }
    velt_view_scope(const velt_view_scope &) = delete;
    velt_view_scope &operator=(const velt_view_scope &) = delete;
    pgnvelt_view_t v;

  private:
    pgn_image_handle_t *ih_;
};

/* STS code of a cache result: 22 is a bad argument; a callback's STS code
 * passes; anything else is a software failure. */
int cache_result_to_sts(int32_t rc)
{
    if (rc == 0)
        return STS_EOK;
    if (rc == 22)
        return STS_EINVAL;
    if (rc > 2060000 && rc <= 2060060)
        return rc;
    return STS_ESOFTWARE;
}

/* Stores [offset, +len) through pgnvelt_write_gp; STS code. */
int32_t store_range(pgn_image_handle_t *ih, const void *buf, uint64_t offset, uint64_t len)
{
    uint64_t written = 0;
    uint32_t rc;
    {
        velt_view_scope s(ih);
        rc = pgnvelt_write_gp(&s.v, buf, len, offset, &written);
    }
    if (rc != 0)
        return ostServerErrortoStsErr(rc);
    return written < len ? STS_ESOFTWARE : STS_EOK;
}

/* write_cb of the write-behind cache: one store never spans two BLOBs. */
int32_t velt_write_cb(const void *buf, uint64_t offset, uint64_t len, void *ctx)
{
    auto *ih = static_cast<pgn_image_handle_t *>(ctx);
    pgnvelt_info_t *vi = ih->velt_info;
    uint64_t room = vi->blob_size - vi->current_blob_offset;
    if (len > room) {
        int32_t rc = store_range(ih, buf, offset, room);
        if (rc != STS_EOK)
            return rc;
        return store_range(ih, static_cast<const uint8_t *>(buf) + room, offset + room,
                           len - room);
    }
    return store_range(ih, buf, offset, len);
}

/* read_cb of the read-ahead cache. */
int32_t velt_read_cb(void *buf, uint64_t offset, uint64_t len, void *ctx, uint64_t *bytes_read)
{
    auto *ih = static_cast<pgn_image_handle_t *>(ctx);
    uint32_t rc;
    {
        velt_view_scope s(ih);
        rc = pgnvelt_read_gp(&s.v, buf, len, offset, bytes_read);
    }
    int32_t sts = ostServerErrortoStsErr(rc);
    if (sts != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "pgnvelt_read failed, offset=%llu, length=%llu, rc=%d\n",
             (unsigned long long)offset, (unsigned long long)len, sts);
    else
        PLOG(LOG_TRACE, ih->log_ctx,
             "pgnvelt_read complete, offset=%llu, length=%llu, bytes_read=%llu\n",
             (unsigned long long)offset, (unsigned long long)len,
             (unsigned long long)*bytes_read);
    return sts;
}

/* A client that requires encryption never sends an image in clear: when the
 * reply asks for no encryption, the block-transfer connection still goes
 * over TLS with the certificate credential (an appliance at 127.0.0.1
 * excepted, as for the management connection). */
void require_tls_credential(pgn_image_handle_t *ih, pgnvelt_info_t *vi)
{
    if (pgn_config.encryption_required == 0 || vi->mode != PGNVELT_MODE_NONE)
        return;
    struct sockaddr_in a {};
    if (xcomm_name_to_svc(ih->sh->host, 0, &a) == 0 && !xcomm_is_remote(&a))
        return;
    vi->mode = PGNVELT_MODE_CERTIFICATE;
    PLOG(LOG_INFO, ih->log_ctx,
         "Encryption required: block transfer of %s uses certificate credentials over TLS\n",
         ih->imgname);
}

} // namespace

int pgnvelt_initialize_gp(pgn_image_handle_t *ih)
{
    const sts_session_t *session = ih->log_ctx;
    uint32_t rc;
    {
        std::lock_guard<std::recursive_mutex> guard(plugin_lock);
        rc = pgnvelt_api_initialize(session);
    }
    if (rc != 0)
        return ostServerErrortoStsErr(rc);
    std::unique_ptr<pgnvelt_info_t> vi =
        pgnvelt_info_create(session, ih->img_flags, ih->sh->server_config);
    if (vi == nullptr)
        return ih->sh->server_config == 0 ? STS_ENOT_SUPPORTED : STS_ENOMEM;
    require_tls_credential(ih, vi.get());
    {
        velt_view_scope s(ih);
        s.v.velt_info = vi.get();
        rc = pgnvelt_connect_new_session_gp(&s.v);
        s.v.velt_info = nullptr;
    }
    if (rc != 0)
        return ostServerErrortoStsErr(rc);
    ih->velt_info = vi.release();
    if (pgn_config.write_cache_size > 0) {
        ih->wbc = pgn_write_behind_cache_init((uint64_t)pgn_config.write_cache_size,
                                              velt_write_cb, ih).release();
        if (ih->wbc == nullptr)
            return STS_ENOMEM;
    }
    if (pgn_config.read_cache_size > 0) {
        ih->rac = pgn_read_ahead_cache_init((uint64_t)pgn_config.read_cache_size, velt_read_cb,
                                            ih).release();
        if (ih->rac == nullptr)
            return STS_ENOMEM;
    }
    return STS_EOK;
}

int pgn_velt_write(pgn_image_handle_t *ih, const void *buf, uint64_t len, uint64_t offset,
                   uint64_t *written)
{
    *written = 0;
    int rc = ih->velt_info == nullptr ? pgnvelt_initialize_gp(ih) : STS_EOK;
    if (rc != STS_EOK)
        return rc;
    PLOG(LOG_TRACE, ih->log_ctx, "VELT current_image_offset=%lld, current_blob_offset=%lld\n",
         (long long)ih->velt_info->current_image_offset,
         (long long)ih->velt_info->current_blob_offset);
    PLOG(LOG_TRACE, ih->log_ctx, "lsu reserve space size is %llu\n", (unsigned long long)len);
    rc = pgn_velt_reserve(ih, len);
    if (rc != STS_EOK)
        return rc;
    if ((ih->flags & PGN_IMG_LAST_SYNTH) != 0 || offset == 0) {
        ih->velt_stats.counters[PGN_VELT_DATA_EXTENTS]++;
        ih->flags &= ~PGN_IMG_LAST_SYNTH;
    }
    if (ih->wbc != nullptr) {
        rc = cache_result_to_sts(write_behind_cache_write(ih->wbc, buf, offset, len));
        if (rc == STS_EOK)
            *written = len;
    } else {
        uint32_t src;
        {
            velt_view_scope s(ih);
            src = pgnvelt_write_gp(&s.v, buf, len, offset, written);
        }
        rc = ostServerErrortoStsErr(src);
    }
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "Write to image failed. STS Error: %d\n", rc);
    return rc;
}

uint32_t pgn_velt_call(pgn_image_handle_t *ih,
                       const std::function<uint32_t(pgnvelt_view_t *)> &fn)
{
    velt_view_scope s(ih);
    return fn(&s.v);
}

int pgn_velt_reserve(pgn_image_handle_t *ih, uint64_t len)
{
    velt_view_scope s(ih);
    int rc = ostServerErrortoStsErr(pgnvelt_reserve_lsu_gp(&s.v, len, true));
    if (rc == STS_ENOSPC)
        rc = ostServerErrortoStsErr(pgnvelt_reserve_lsu_gp(&s.v, len, false));
    return rc;
}

int pgn_velt_flush_wbc(pgn_image_handle_t *ih)
{
    if (ih->wbc == nullptr || ih->wbc->count == 0)
        return STS_EOK;
    return cache_result_to_sts(write_behind_cache_flush(ih->wbc));
}

int pgn_velt_read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                  uint64_t *total)
{
    *total = 0;
    int rc = ih->velt_info == nullptr ? pgnvelt_initialize_gp(ih) : STS_EOK;
    if (rc != STS_EOK)
        return rc;
    if (ih->rac != nullptr)
        return cache_result_to_sts(read_ahead_cache_read_gp(ih->rac, buf, offset, len, total));
    uint32_t src;
    {
        velt_view_scope s(ih);
        src = pgnvelt_read_gp(&s.v, buf, len, offset, total);
    }
    return ostServerErrortoStsErr(src);
}

int pgn_velt_teardown(pgn_image_handle_t *ih)
{
    int cache_rc = STS_EOK;
    std::unique_ptr<write_behind_cache_t> wbc(ih->wbc);
    std::unique_ptr<read_ahead_cache_t> rac(ih->rac);
    if (ih->velt_info == nullptr) {
        ih->wbc = nullptr;
        ih->rac = nullptr;
        return STS_EOK;
    }
    if (wbc != nullptr)
        cache_rc = cache_result_to_sts(write_behind_cache_flush(wbc.get()));
    ih->wbc = nullptr;
    ih->rac = nullptr;
    wbc.reset();
    rac.reset();
    std::unique_ptr<pgnvelt_info_t> vi(ih->velt_info);
    uint32_t drc;
    {
        velt_view_scope s(ih);
        drc = pgnvelt_disconnect_gp(&s.v);
        pgnvelt_log_op_stats(&s.v);
        pgnvelt_finalize_gp(&s.v, std::move(vi));
    }
    int disc_rc = ostServerErrortoStsErr(drc);
    return cache_rc != STS_EOK ? cache_rc : disc_rc;
}
