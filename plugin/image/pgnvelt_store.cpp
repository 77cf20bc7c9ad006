/*
 * pgnvelt_store.cpp - the block-transfer store path: writes appended to the
 * image's current BLOB, BLOBs finished at their size, at a seek forward and
 * at close (tag held, extent recorded with the image's statistics), tag
 * hold and drop, and the LSU space reservation ahead of writes.
 */
#include <cinttypes>
#include <cstring>

#include "mi_comm.h"
#include "pgnvelt_int.h"
#include "sts_err.h"

namespace {

pgnvelt_api_t &A()
{
    return *pgnvelt_api();
}

/* Library code. */
uint32_t start_velt_store(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // The session must already be started and no store open; ensure_store is the caller that
    // guarantees this.
    PGN_ASSERT(vi->store == nullptr && vi->session_started != 0);
    uint32_t rc = VELT_CALL(v, VOP_STORE_CREATE, "VELT store create failed.", [&](char **t) {
        return A().velt2_store_create(vi->session, 0, &vi->store, t);
    });
    if (rc != 0) {
        vi->store = nullptr;
    } else {
        // One is added to the store flags only when the image's I/O path is PGNVELT_IO_PATH_VELT.
        uint32_t flags = VELT2_STORE_FLAGS + (v->io_path == PGNVELT_IO_PATH_VELT ? 1 : 0);
        rc = VELT_CALL(v, VOP_STORE_START, "VELT store start failed.",
                       [&](char **t) { return A().velt2_store_start(vi->store, flags, t); });
    }
    // A store that was created but failed to start is destroyed, and its handle cleared, so a
    // later ensure_store retries from scratch.
    if (rc != 0 && vi->store != nullptr) {
        VELT_CALL(v, VOP_STORE_DESTROY, "VELT store destroy failed.", [&](char **t) {
            return A().velt2_store_destroy(vi->store, 0, t);
        });
        vi->store = nullptr;
    }
    // Plugin time is reset for each new store, so the time later sent with the extent covers this
    // BLOB only.
    v->velt_stats->plugin_time = 0;
    return rc;
}

void get_chargeback_statistics(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    velt2_operation_statistics_t s{};
    // A failed query reports zeros instead of partly filled values.
    if (VELT_CALL(v, VOP_STORE_OP_STATS, "VELT get operation statistics failed.", [&](char **t) {
            return A().velt2_store_get_operation_statistics(vi->store, 0, &s, t);
        }) != 0)
        s = velt2_operation_statistics_t{};
    PLOG(LOG_DEBUG, v->session,
         "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, "
         "Bytes "
         "unique_compressed=%llu\n",
         v->imgname, (unsigned long long)s.input, (unsigned long long)s.unique_precompressed,
         (unsigned long long)s.unique_compressed);
    // These counters are overwritten, not summed, so they hold the last finished store's figures.
    v->velt_stats->counters[PGN_VELT_INPUT] = s.input;
    v->velt_stats->counters[PGN_VELT_UNIQUE_PRE] = s.unique_precompressed;
    v->velt_stats->counters[PGN_VELT_UNIQUE_COMP] = s.unique_compressed;
}

void get_link_statistics(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    velt2_link_statistics_t s{};
    // A failed query leaves the link counters as they were.
    if (VELT_CALL(v, VOP_STORE_LINK_STATS, "VELT get link statistics failed.", [&](char **t) {
            return A().velt2_store_get_link_statistics(vi->store, 0, &s, t);
        }) != 0)
        return;
    // Rates are in KB/s, with a zero time giving 0 instead of a division by zero. Example:
    // 2,048,000 bytes over 2 s gives 1000.0.
    double wr = *v->write_time > 0 ? (double)*v->bytes_written / *v->write_time / 1024.0 : 0.0;
    double sr = *v->synth_time > 0 ? (double)*v->bytes_synthesized / *v->synth_time / 1024.0 : 0.0;
    PLOG(LOG_DEBUG, v->session,
         "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, "
         "KB/sec %.1f, "
         "Bytes virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, "
         "Bytes "
         "actual_rx=%llu, VELT time (ms)=%.1f\n",
         v->imgname, (unsigned long long)*v->bytes_written, wr,
         (unsigned long long)*v->bytes_synthesized, sr, (unsigned long long)s.virtual_tx,
         (unsigned long long)s.actual_tx, (unsigned long long)s.virtual_rx,
         (unsigned long long)s.actual_rx, v->velt_stats->plugin_time * 1000.0);
    v->velt_stats->counters[PGN_VELT_VIRTUAL_TX] = s.virtual_tx;
    v->velt_stats->counters[PGN_VELT_VIRTUAL_RX] = s.virtual_rx;
    v->velt_stats->counters[PGN_VELT_ACTUAL_TX] = s.actual_tx;
    v->velt_stats->counters[PGN_VELT_ACTUAL_RX] = s.actual_rx;
}

/* Library code: the finish failure, else the destroy failure. */
uint32_t finish_velt_store(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi->store != nullptr);
    uint32_t rc = VELT_CALL(v, VOP_STORE_FINISH, "VELT store finish failed.",
                            [&](char **t) { return A().velt2_store_finish(vi->store, 0, t); });
    // Chargeback statistics are read after the finish but before the destroy, while the store
    // handle is still valid.
    if ((*v->img_flags & PGNVELT_IMG_CHARGEBACK) != 0)
        get_chargeback_statistics(v);
    // The destroy runs whatever the finish returned.
    uint32_t drc = VELT_CALL(v, VOP_STORE_DESTROY, "VELT store destroy failed.",
                             [&](char **t) { return A().velt2_store_destroy(vi->store, 0, t); });
    vi->store = nullptr;
    // Resetting the BLOB offset marks that no data is pending. The gap tests in the write and
    // include paths rely on this, and the next write starts a new BLOB.
    vi->current_blob_offset = 0;
    return rc != 0 ? rc : drc;
}

/* MI_VELT_HOLD_TAG or MI_VELT_DROP_TAG. STS code. */
int32_t manage_tag(pgnvelt_ctx_t *v, const pgnvelt_tag_t &tag, uint32_t msg)
{
    PGN_ASSERT(msg == MI_VELT_HOLD_TAG || msg == MI_VELT_DROP_TAG);
    bool hold = msg == MI_VELT_HOLD_TAG;
    std::string text;
    uint32_t lrc = pgnvelt_tag_text(v, tag, &text);
    if (lrc != 0)
        return pgnvelt_error_to_sts(lrc);
    // The request points into `text`'s buffer, so `text` must stay alive until the send returns.
    velt_tag_request req{v->server_image, &text[0]};
    ost_status_reply rep{};
    int src = miSendRequest(v->mi, msg, &req, &rep);
    if (src != 0) {
        PLOG(LOG_ERROR, v->session, "Message(%s) send failed: %d\n",
             hold ? "MI_VELT_HOLD_TAG" : "MI_VELT_DROP_TAG", src);
    } else {
        // A server error is logged, and the hold/drop line is still written after it.
        if (rep.status != 0)
            PLOG(LOG_ERROR, v->session, "Received error(%d) from server\n", rep.status);
        PLOG(LOG_DEBUG, v->session, "%s tag for %s\n", hold ? "Hold" : "Drop", text.c_str());
    }
    int32_t rc = pgnvelt_mi_result(src, rep.status); /* before the free clears the reply */
    mi_free_reply(msg, &rep);
    return rc;
}

/* The ten fields every set-extent form carries. */
void extent_fields(pgnvelt_ctx_t *v, uint64_t offset, char *tag, uint64_t len,
                   velt_set_extent_request *e)
{
    // The tag offset (fourth field) is always 0: every recorded extent starts at the beginning of
    // its BLOB. Plugin time is sent in milliseconds.
    const uint64_t *c = v->velt_stats->counters;
    *e = velt_set_extent_request{v->server_image,
                                 offset,
                                 tag,
                                 0,
                                 len,
                                 c[PGN_VELT_VIRTUAL_TX],
                                 c[PGN_VELT_VIRTUAL_RX],
                                 c[PGN_VELT_ACTUAL_TX],
                                 c[PGN_VELT_ACTUAL_RX],
                                 (uint64_t)(v->velt_stats->plugin_time * 1000.0)};
}

/* Records [offset, +len) of the image as BLOB `tag` from 0. STS code. */
int32_t set_extent(pgnvelt_ctx_t *v, uint64_t offset, const pgnvelt_tag_t &tag, uint64_t len)
{
    PGN_ASSERT(v->velt_info != nullptr && !tag.empty());
    std::string text;
    uint32_t lrc = pgnvelt_tag_text(v, tag, &text);
    if (lrc != 0)
        return pgnvelt_error_to_sts(lrc);
    uint64_t *c = v->velt_stats->counters;
    velt_set_extent_v3_request r{};
    // The plain form is filled inside the v2 request, so each larger form only adds fields around
    // it.
    extent_fields(v, offset, &text[0], len, &r.v2.ext);
    uint32_t msg = MI_VELT_SET_EXTENT;
    const void *body = &r.v2.ext;
    bool chargeback = (*v->img_flags & PGNVELT_IMG_CHARGEBACK) != 0;
    // With chargeback on, the V2 message carries the input and unique byte counts next to the
    // plain fields.
    if (chargeback) {
        r.v2.input = c[PGN_VELT_INPUT];
        r.v2.unique_precompressed = c[PGN_VELT_UNIQUE_PRE];
        r.v2.unique_compressed = c[PGN_VELT_UNIQUE_COMP];
        msg = MI_VELT_SET_EXTENT_V2;
        body = &r.v2;
    }
    // With the accelerator flag on, V3 replaces either earlier form and sends the whole request.
    // Its v2 byte counts stay zero unless chargeback filled them.
    if ((*v->img_flags & PGNVELT_IMG_ACCELERATOR) != 0) {
        r.IngestDataBytes = c[PGN_VELT_INGEST_DATA];
        r.IngestUniqueBytes = c[PGN_VELT_UNIQUE_PRE];
        r.IngestSynthBytes = c[PGN_VELT_INGEST_SYNTH];
        r.DataExtents = c[PGN_VELT_DATA_EXTENTS];
        r.SynthExtents = c[PGN_VELT_SYNTH_EXTENTS];
        r.CloseLatencyMS = c[PGN_VELT_CLOSE_LATENCY_MS];
        PLOG(LOG_DEBUG, v->session,
             "Accelerator stats - IngestDataBytes:%llu, IngestUniqueBytes:%llu, "
             "IngestSynthBytes:%llu, DataExtents:%llu, SynthExtents:%llu, "
             "CloseLatencyMS:%llu.\n",
             (unsigned long long)r.IngestDataBytes, (unsigned long long)r.IngestUniqueBytes,
             (unsigned long long)r.IngestSynthBytes, (unsigned long long)r.DataExtents,
             (unsigned long long)r.SynthExtents, (unsigned long long)r.CloseLatencyMS);
        msg = MI_VELT_SET_EXTENT_V3;
        body = &r;
        // The per-extent accelerator counters are zeroed once copied, before the send and whatever
        // its result, so the next extent reports only its own figures.
        c[PGN_VELT_INGEST_DATA] = c[PGN_VELT_INGEST_SYNTH] = 0;
        c[PGN_VELT_DATA_EXTENTS] = c[PGN_VELT_SYNTH_EXTENTS] = 0;
        c[PGN_VELT_CLOSE_LATENCY_MS] = 0;
    }
    ost_status_reply rep{};
    int src = miSendRequest(v->mi, msg, body, &rep);
    if (src != 0) {
        PLOG(LOG_ERROR, v->session, "Message(%d) send failed: %d\n", (int)msg, src);
    } else if (rep.status != 0) {
        PLOG(LOG_ERROR, v->session, "Received error(%d) from server\n", rep.status);
    } else {
        PLOG(LOG_DEBUG, v->session,
             "Set extent for BLOB tag %s img offset %#llx tag offset %#llx length "
             "%#llx\n",
             text.c_str(), (unsigned long long)offset, 0ull, (unsigned long long)len);
    }
    int32_t rc = pgnvelt_mi_result(src, rep.status); /* before the free clears the reply */
    mi_free_reply(msg, &rep);
    return rc;
}

/* Appends `n` bytes to the open store. Library code. */
uint32_t store_piece(pgnvelt_ctx_t *v, const uint8_t *p, uint64_t n)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    velt2_buffer_t b = nullptr;
    uint32_t rc = VELT_CALL(v, VOP_BUFFER_CREATE, "VELT buffer create failed.",
                            [&](char **t) { return A().velt2_buffer_create(0, &b, t); });
    if (rc != 0)
        return rc;
    rc = VELT_CALL(v, VOP_BUFFER_ATTACH_MEMORY, "VELT buffer attach failed.", [&](char **t) {
        return A().velt2_buffer_attach_memory(b, const_cast<uint8_t *>(p), n, 0, t);
    });
    if (rc == 0) {
        auto t0 = std::chrono::steady_clock::now();
        rc = VELT_CALL(v, VOP_STORE_BUFFER, "VELT buffer store failed.",
                       [&](char **t) { return A().velt2_store_buffer(vi->store, b, n, 0, t); });
        // Store time is added to the close-latency counter that the accelerator form reports.
        v->velt_stats->counters[PGN_VELT_CLOSE_LATENCY_MS] += pgnvelt_ms_since(t0);
    }
    // The buffer is destroyed even when the attach or the store failed; the first failure wins.
    uint32_t drc = VELT_CALL(v, VOP_BUFFER_DESTROY, "VELT buffer destroy failed.",
                             [&](char **t) { return A().velt2_buffer_destroy(b, 0, t); });
    return rc != 0 ? rc : drc;
}

} // namespace

uint32_t ensure_store(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    uint32_t rc = 0;
    bool started_here = false;
    // started_here records whether this call began the session, so that only a session it started
    // is ended below.
    if (vi->session_started == 0) {
        if ((rc = start_velt_session(v)) != 0)
            return rc;
        started_here = true;
    }
    // A failed store start ends the session only if this call started it; a session that was
    // already running is left alone.
    if (vi->store == nullptr && (rc = start_velt_store(v)) != 0 && started_here)
        finish_velt_session(v);
    return rc;
}

int32_t finish_blob_in_image_gp(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // A store must be open and no retrieve active; both writers finish any retrieve before
    // storing.
    PGN_ASSERT(vi != nullptr && vi->store != nullptr && vi->retrieve == nullptr);
    // Both offsets are captured before finish_velt_store resets the BLOB offset. The extent starts
    // at image_off - blob_off: for example, 0x30000 - 0x10000 gives [0x20000, +0x10000).
    uint64_t image_off = vi->current_image_offset, blob_off = vi->current_blob_offset;
    pgnvelt_tag_t tag;
    // The tag's first byte is set to the connection's tag length before velt2_store_tag fills the
    // tag.
    tag.b[0] = (uint8_t)vi->tag_len;
    auto t0 = std::chrono::steady_clock::now();
    uint32_t lrc = VELT_CALL(v, VOP_STORE_TAG, "VELT store tag failed.",
                             [&](char **t) { return A().velt2_store_tag(vi->store, 0, tag.b, t); });
    v->velt_stats->counters[PGN_VELT_CLOSE_LATENCY_MS] += pgnvelt_ms_since(t0);
    // `pending` keeps a store-tag or hold failure while the store and session are still finished
    // below.
    int32_t pending;
    bool held = false;
    if (lrc != 0) {
        pending = pgnvelt_error_to_sts(lrc);
    } else {
        pending = manage_tag(v, tag, MI_VELT_HOLD_TAG);
        held = pending == 0;
    }
    get_link_statistics(v);
    // The store and session are finished on every path, whether or not the tag step succeeded.
    uint32_t src = finish_velt_store(v);
    uint32_t xrc = finish_velt_session(v);
    if (src != 0 || xrc != 0) {
        /* Only a hold this call took is given back: with content-derived
         * tags another image may hold the same BLOB. */
        if (held)
            manage_tag(v, tag, MI_VELT_DROP_TAG);
        return pgnvelt_error_to_sts(src != 0 ? src : xrc);
    }
    if (pending != 0)
        return pending;
    // The extent is recorded only when the tag was stored and held and everything closed cleanly.
    return set_extent(v, image_off - blob_off, tag, blob_off);
}

int32_t pgnvelt_write_gp(pgnvelt_ctx_t *v, const void *buf, uint64_t len, uint64_t offset,
                          uint64_t *written)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi != nullptr);
    *written = 0;
    // A store and a retrieve do not run together; finish_blob_in_image_gp asserts that no retrieve
    // is open.
    if (vi->retrieve != nullptr)
        finish_velt_retrieve(v);
    // A cached extent that overlaps the written range is dropped, so later reads ask the server
    // again. Example: cache [0x1000, +0x800) and a write at 0x1400 overlap.
    if ((vi->cache_len != 0 || !vi->cache_tag.empty()) && offset < vi->cache_off + vi->cache_len &&
        vi->cache_off < offset + len) {
        vi->cache_len = 0;
        vi->cache_tag.clear();
    }
    // Writes may only move forward in the image.
    if (offset < vi->current_image_offset) {
        PLOG(LOG_ERROR, v->session, "VELT seek back from offset %llu not allowed.\n",
             (unsigned long long)vi->current_image_offset);
        return STS_ESOFTWARE;
    }
    // A forward seek with data pending finishes that BLOB first. With nothing pending, only the
    // image offset moves.
    if (offset > vi->current_image_offset && vi->current_blob_offset != 0) {
        PLOG(LOG_INFO, v->session, "VELT seek from offset %llu to %llu, finish processing BLOB.\n",
             (unsigned long long)vi->current_image_offset, (unsigned long long)offset);
        int32_t rc = finish_blob_in_image_gp(v);
        if (rc != 0)
            return rc;
    }
    vi->current_image_offset = offset;
    const auto *p = static_cast<const uint8_t *>(buf);
    int32_t rc = STS_EOK;
    while (*written < len && rc == STS_EOK) {
        // Writes are split at BLOB boundaries. Example: blob_size 0x100000, current_blob_offset
        // 0xF0000 and len 0x20000 store 0x10000, finish the BLOB, then store the other 0x10000 in
        // a new one.
        uint64_t room = vi->blob_size - vi->current_blob_offset;
        uint64_t n = std::min(len - *written, room);
        // The store is reopened on each pass, since finishing a BLOB closes both the store and the
        // session.
        uint32_t lrc = ensure_store(v);
        if (lrc == 0)
            lrc = store_piece(v, p + *written, n);
        // On failure, *written still counts the pieces already stored.
        if (lrc != 0)
            return pgnvelt_error_to_sts(lrc);
        vi->current_image_offset += n;
        vi->current_blob_offset += n;
        *written += n;
        v->velt_stats->counters[PGN_VELT_INGEST_DATA] += n;
        if (vi->current_blob_offset >= vi->blob_size)
            rc = finish_blob_in_image_gp(v);
    }
    return rc;
}

int32_t pgnvelt_reserve_lsu_gp(pgnvelt_ctx_t *v, uint64_t len, bool round_up)
{
    // Space already reserved is used up first, with no server call.
    if (v->reserved_space >= len) {
        v->reserved_space -= len;
        return 0;
    }
    uint64_t shortfall = len - v->reserved_space;
    uint64_t blob = v->velt_info != nullptr ? v->velt_info->blob_size : 0;
    // With round_up, a shortfall smaller than one BLOB is raised to a whole BLOB. Example:
    // reserved 100, len 300 and blob_size 1000 give a shortfall of 200 and an ask of 1000, leaving
    // 800 reserved.
    uint64_t ask = round_up && shortfall < blob ? blob : shortfall;
    ost_image_count_request req{v->server_image, ask};
    ost_status_reply rep{};
    int src = miSendRequest(v->mi, MI_RESERVE_LSUSPACE, &req, &rep);
    int32_t rc = pgnvelt_mi_result(src, rep.status);
    if (src != 0)
        PLOG(LOG_ERROR, v->session, "Message(MI_RESERVE_LSUSPACE) Send Failed:%d\n", src);
    else if (rep.status != 0)
        PLOG(round_up ? LOG_INFO : LOG_ERROR, v->session,
             "Received error(%d) from server, MI_RESERVE_LSUSPACE for %lld bytes "
             "failed\n",
             rep.status, (long long)ask);
    mi_free_reply(MI_RESERVE_LSUSPACE, &rep);
    // On success the surplus is kept, which is zero when no rounding applied. On failure
    // reserved_space is unchanged.
    if (rc == 0)
        v->reserved_space += ask - len;
    return rc;
}
