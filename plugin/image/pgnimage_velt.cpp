/*
 * pgnimage_velt.cpp - the block-transfer transport of images: its
 * block-transfer context and caches, made on first use; writes (with the
 * space reservation and data extents) and reads through the caches; the
 * teardown at close; and the translation of the caches' results.
 */
#include <cstring>
#include <mutex>
#include <new>

#include "log.h"
#include "ost_mi.h"
#include "pgn_state.h"
#include "pgnconfig.h"
#include "pgnimage.h"
#include "pgnimage_int.h"
#include "pgnvelt_cache.h"
#include "pgnvelt_int.h"
#include "sts_err.h"
#include "xcomm.h"

namespace {

class pgnvelt_transport_t;

int32_t velt_write_cb(const void *buf, uint64_t offset, uint64_t len, void *ctx);
int32_t velt_read_cb(void *buf, uint64_t offset, uint64_t len, void *ctx, uint64_t *bytes_read);

/* Block transfer: the image's context (with its state) and its caches. */
class pgnvelt_transport_t : public pgn_transport_t {
  public:
    pgnvelt_transport_t(pgn_image_handle_t *ih, uint32_t io_path);
    ~pgnvelt_transport_t() override;
    const char *name() const override { return "VELT"; }
    unsigned flags() const override { return 0; }
    int open(pgn_image_handle_t *ih) override;
    int write(pgn_image_handle_t *ih, const void *buf, uint64_t len, uint64_t offset,
              uint64_t *written) override;
    int read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
             uint64_t *got) override;
    int short_write(pgn_image_handle_t *ih, uint64_t unused) override;
    int flush(pgn_image_handle_t *ih, bool seal) override;
    int close(pgn_image_handle_t *ih) override;
    void statistics(const pgn_image_handle_t *ih) const override;
    pgn_include_route_t include_route(uint32_t img_flags) const override;
    int stitch_ctx(pgn_image_handle_t *ih, bool connect, pgnvelt_ctx_t **out) override;

    /* Stores [offset, +len) through the client; STS code. */
    int32_t store_range(const void *buf, uint64_t offset, uint64_t len);

    pgnvelt_ctx_t ctx;
    std::unique_ptr<write_behind_cache_t> wbc; /* null when WRITE_CACHE_SIZE is 0 */
    std::unique_ptr<read_ahead_cache_t> rac;   /* null when READ_CACHE_SIZE is 0 */
    bool closed = false;                       /* close ended the connection */
};

/* A client that requires encryption never sends an image in clear: when the
 * reply asks for no encryption, the block-transfer connection still goes
 * over TLS with the certificate credential (an appliance at 127.0.0.1
 * excepted, as for the management connection). */
void require_tls_credential(const pgn_image_handle_t *ih, pgnvelt_info_t *vi)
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

pgnvelt_transport_t::pgnvelt_transport_t(pgn_image_handle_t *ih, uint32_t io_path)
{
    pgn_server_handle_t *sh = ih->sh;
    ctx.server_image = ih->server_image;
    ctx.mi = sh->conn != nullptr ? sh->conn->mi : nullptr;
    ctx.session = ih->log_ctx;
    const char *peer = ctx.mi != nullptr ? ost_mi_peer_addr(ctx.mi) : nullptr;
    ctx.host = peer != nullptr && *peer != '\0' ? peer : sh->host;
    ctx.imgname = ih->imgname;
    ctx.io_path = io_path;
    ctx.flags = &ih->flags;
    ctx.img_flags = &ih->img_flags;
    ctx.write_time = &ih->write_time;
    ctx.synth_time = &ih->synth_time;
    ctx.bytes_written = &ih->bytes_written;
    ctx.bytes_synthesized = &ih->bytes_synthesized;
    ctx.velt_stats = &ih->velt_stats;
    ctx.alert_count = &sh->alert_count;
}

pgnvelt_transport_t::~pgnvelt_transport_t()
{
    /* An image that never got to its close (a failed create or open) ends
     * its connection here. */
    wbc.reset();
    rac.reset();
    if (ctx.velt_info == nullptr)
        return;
    if (!closed)
        pgnvelt_disconnect_gp(&ctx);
    pgnvelt_finalize_gp(&ctx);
}

/* The image's block-transfer state, connected. STS code. */
int pgnvelt_connect(pgnvelt_transport_t *t, pgn_image_handle_t *ih)
{
    pgnvelt_ctx_t &ctx = t->ctx;
    const sts_session_t *session = ih->log_ctx;
    int32_t rc;
    {
        std::lock_guard<std::recursive_mutex> guard(plugin_lock);
        rc = pgnvelt_api_initialize(session);
    }
    if (rc != STS_EOK)
        return rc;
    ctx.velt_info = pgnvelt_info_create(session, ih->img_flags, ih->sh->server_config);
    if (ctx.velt_info == nullptr)
        return ih->sh->server_config == 0 ? STS_ENOT_SUPPORTED : STS_ENOMEM;
    require_tls_credential(ih, ctx.velt_info.get());
    rc = pgnvelt_connect_new_session_gp(&ctx);
    if (rc != STS_EOK)
        ctx.velt_info.reset(); /* left unconnected by the failed connect */
    return rc;
}

/* The block-transfer state of the image, connected, and its caches, whose
 * callbacks call the transport. STS code. */
int pgnvelt_initialize_gp(pgnvelt_transport_t *t, pgn_image_handle_t *ih)
{
    int rc = pgnvelt_connect(t, ih);
    if (rc != STS_EOK)
        return rc;
    if (pgn_config.write_cache_size > 0) {
        t->wbc = pgn_write_behind_cache_init((uint64_t)pgn_config.write_cache_size,
                                             velt_write_cb, t);
        if (t->wbc == nullptr)
            return STS_ENOMEM;
    }
    if (pgn_config.read_cache_size > 0) {
        t->rac =
            pgn_read_ahead_cache_init((uint64_t)pgn_config.read_cache_size, velt_read_cb, t);
        if (t->rac == nullptr)
            return STS_ENOMEM;
    }
    return STS_EOK;
}

int pgnvelt_transport_t::open(pgn_image_handle_t *ih)
{
    return ctx.velt_info != nullptr ? STS_EOK : pgnvelt_initialize_gp(this, ih);
}

int32_t pgnvelt_transport_t::store_range(const void *buf, uint64_t offset, uint64_t len)
{
    uint64_t written = 0;
    int32_t rc = pgnvelt_write_gp(&ctx, buf, len, offset, &written);
    if (rc != STS_EOK)
        return rc;
    return written < len ? STS_ESOFTWARE : STS_EOK;
}

/* write_cb of the write-behind cache: one store never spans two BLOBs. */
int32_t velt_write_cb(const void *buf, uint64_t offset, uint64_t len, void *ctx)
{
    auto *t = static_cast<pgnvelt_transport_t *>(ctx);
    pgnvelt_info_t *vi = t->ctx.velt_info.get();
    uint64_t room = vi->blob_size - vi->current_blob_offset;
    if (len > room) {
        int32_t rc = t->store_range(buf, offset, room);
        if (rc != STS_EOK)
            return rc;
        return t->store_range(static_cast<const uint8_t *>(buf) + room, offset + room,
                              len - room);
    }
    return t->store_range(buf, offset, len);
}

/* read_cb of the read-ahead cache. */
int32_t velt_read_cb(void *buf, uint64_t offset, uint64_t len, void *ctx, uint64_t *bytes_read)
{
    auto *t = static_cast<pgnvelt_transport_t *>(ctx);
    int32_t rc = pgnvelt_read_gp(&t->ctx, buf, len, offset, bytes_read);
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, t->ctx.session, "pgnvelt_read failed, offset=%llu, length=%llu, rc=%d\n",
             (unsigned long long)offset, (unsigned long long)len, rc);
    else
        PLOG(LOG_TRACE, t->ctx.session,
             "pgnvelt_read complete, offset=%llu, length=%llu, bytes_read=%llu\n",
             (unsigned long long)offset, (unsigned long long)len,
             (unsigned long long)*bytes_read);
    return rc;
}

int pgnvelt_transport_t::write(pgn_image_handle_t *ih, const void *buf, uint64_t len,
                               uint64_t offset, uint64_t *written)
{
    *written = 0;
    int rc = open(ih);
    if (rc != STS_EOK)
        return rc;
    PLOG(LOG_TRACE, ih->log_ctx, "VELT current_image_offset=%lld, current_blob_offset=%lld\n",
         (long long)ctx.velt_info->current_image_offset,
         (long long)ctx.velt_info->current_blob_offset);
    PLOG(LOG_TRACE, ih->log_ctx, "lsu reserve space size is %llu\n", (unsigned long long)len);
    rc = pgnvelt_reserve(&ctx, len);
    if (rc != STS_EOK)
        return rc;
    if ((ih->flags & PGN_IMG_LAST_SYNTH) != 0 || offset == 0) {
        ih->velt_stats.counters[PGN_VELT_DATA_EXTENTS]++;
        ih->flags &= ~PGN_IMG_LAST_SYNTH;
    }
    if (wbc != nullptr) {
        rc = cache_result_to_sts(write_behind_cache_write(wbc.get(), buf, offset, len));
        if (rc == STS_EOK)
            *written = len;
    } else {
        rc = pgnvelt_write_gp(&ctx, buf, len, offset, written);
    }
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, ih->log_ctx, "Write to image failed. STS Error: %d\n", rc);
    return rc;
}

int pgnvelt_transport_t::read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                              uint64_t *got)
{
    *got = 0;
    int rc = open(ih);
    if (rc != STS_EOK)
        return rc;
    if (rac != nullptr)
        return cache_result_to_sts(read_ahead_cache_read_gp(rac.get(), buf, offset, len, got));
    return pgnvelt_read_gp(&ctx, buf, len, offset, got);
}

int pgnvelt_transport_t::short_write(pgn_image_handle_t *ih, uint64_t unused)
{
    return pgn_write_image_mi(ih->sh, ih->server_image, unused);
}

int pgnvelt_transport_t::flush(pgn_image_handle_t *, bool seal)
{
    if (ctx.velt_info == nullptr)
        return STS_EOK;
    int rc = STS_EOK;
    if (wbc != nullptr && wbc->count != 0)
        rc = cache_result_to_sts(write_behind_cache_flush(wbc.get()));
    if (rc == STS_EOK && seal && ctx.velt_info->store != nullptr)
        rc = finish_blob_in_image_gp(&ctx);
    return rc;
}

/* The write-behind cache written out and both caches freed, the session
 * ended (finishing an open BLOB): the cache's failure, else the
 * disconnect's. */
int pgnvelt_transport_t::close(pgn_image_handle_t *)
{
    int cache_rc = STS_EOK;
    if (ctx.velt_info != nullptr && wbc != nullptr)
        cache_rc = cache_result_to_sts(write_behind_cache_flush(wbc.get()));
    wbc.reset();
    rac.reset();
    if (ctx.velt_info == nullptr)
        return STS_EOK;
    closed = true;
    int disc_rc = pgnvelt_disconnect_gp(&ctx);
    return cache_rc != STS_EOK ? cache_rc : disc_rc;
}

void pgnvelt_transport_t::statistics(const pgn_image_handle_t *) const
{
    pgnvelt_log_op_stats(&ctx);
}

pgn_include_route_t pgnvelt_transport_t::include_route(uint32_t img_flags) const
{
    if ((img_flags & OST_IMG_FLAG_HYBRID_AND_ACCEL) != 0)
        return PGN_INCLUDE_STITCH;
    if ((img_flags & OST_IMG_FLAG_ACCELERATOR) == 0)
        return PGN_INCLUDE_CACHE;
    /* The accelerator alone: the server side stitches, the client side
     * cannot. */
    return ctx.io_path == IO_PATH_VELT_SERVER ? PGN_INCLUDE_STITCH : PGN_INCLUDE_REFUSE;
}

int pgnvelt_transport_t::stitch_ctx(pgn_image_handle_t *ih, bool connect, pgnvelt_ctx_t **out)
{
    *out = &ctx;
    return connect ? open(ih) : STS_EOK;
}

} // namespace

int cache_result_to_sts(int32_t rc)
{
    if (rc == 0)
        return STS_EOK;
    /* The caches' own refusal (no cache, no data, a zero length, data that
     * do not fit), or a callback's errno 22. */
    if (rc == 22)
        return STS_EINVAL;
    /* A deliberate exception: a full store must read as out of space, never
     * as a software error, so the host can tell the backup to go elsewhere. */
    if (rc == STS_ENOSPC)
        return STS_ENOSPC;
    /* Any other failure of a callback. */
    return STS_ESOFTWARE;
}

int pgnvelt_reserve(pgnvelt_ctx_t *c, uint64_t len)
{
    int rc = pgnvelt_reserve_lsu_gp(c, len, true);
    if (rc == STS_ENOSPC)
        rc = pgnvelt_reserve_lsu_gp(c, len, false);
    return rc;
}

std::unique_ptr<pgn_transport_t> pgn_velt_transport_new(pgn_image_handle_t *ih, uint32_t io_path)
{
    return std::unique_ptr<pgn_transport_t>(new (std::nothrow) pgnvelt_transport_t(ih, io_path));
}

pgnvelt_ctx_t *pgn_image_velt_ctx(pgn_image_handle_t *ih)
{
    pgnvelt_ctx_t *c = nullptr;
    if (ih != nullptr && ih->transport != nullptr)
        ih->transport->stitch_ctx(ih, false, &c);
    return c;
}

write_behind_cache_t *pgnvelt_transport_wbc(pgn_transport_t *t)
{
    auto *v = dynamic_cast<pgnvelt_transport_t *>(t);
    return v != nullptr ? v->wbc.get() : nullptr;
}
