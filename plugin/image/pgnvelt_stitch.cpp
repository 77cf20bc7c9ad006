/*
 * pgnvelt_stitch.cpp - include in image on the block-transfer path: ranges
 * of a source image appended to the target image's current BLOB by
 * reference (a buffer attached to the source BLOB's tag), so that only the
 * recipe of the target's BLOB moves; the target's BLOBs are then finished
 * like written ones (pgnvelt_store.cpp).
 */
#include <algorithm>

#include "pgnvelt_int.h"
#include "sts_err.h"

namespace {

pgnvelt_api_t &A()
{
    return *pgnvelt_api();
}

/* Appends `n` bytes of BLOB `tag` from `blob_off` to the target's open
 * store. Library code: the first failure, else that of the detach or the
 * destroy. */
uint32_t stitch_piece(pgnvelt_ctx_t *tv, const pgnvelt_tag_t &tag, uint64_t blob_off,
                      uint64_t n)
{
    pgnvelt_info_t *ti = tv->velt_info.get();
    velt2_buffer_t b = nullptr;
    uint32_t rc = VELT_CALL(tv, VOP_BUFFER_CREATE, "VELT buffer create failed.",
                            [&](char **t) { return A().velt2_buffer_create(0, &b, t); });
    if (rc != 0)
        return rc;
    rc = VELT_CALL(tv, VOP_BUFFER_ATTACH_TAG, "VELT buffer attach failed.",
                   [&](char **t) { return A().velt2_buffer_attach_tag(b, tag.b, 0, t); });
    bool attached = rc == 0;
    if (rc == 0)
        rc = VELT_CALL(tv, VOP_BUFFER_SEEK, "VELT buffer seek on tag failed.",
                       [&](char **t) { return A().velt2_buffer_seek(b, blob_off, 0, t); });
    if (rc == 0) {
        auto t0 = std::chrono::steady_clock::now();
        rc = VELT_CALL(tv, VOP_STORE_BUFFER, "VELT buffer store failed.",
                       [&](char **t) { return A().velt2_store_buffer(ti->store, b, n, 0, t); });
        tv->velt_stats->counters[PGN_VELT_CLOSE_LATENCY_MS] += pgnvelt_ms_since(t0);
    }
    if (attached) {
        uint32_t drc = VELT_CALL(tv, VOP_BUFFER_DETACH, "VELT buffer detach failed.",
                                 [&](char **t) { return A().velt2_buffer_detach(b, 0, t); });
        rc = rc != 0 ? rc : drc;
    }
    uint32_t drc = VELT_CALL(tv, VOP_BUFFER_DESTROY, "VELT buffer destroy failed.",
                             [&](char **t) { return A().velt2_buffer_destroy(b, 0, t); });
    return rc != 0 ? rc : drc;
}

/* Moves the target to `tgt_off`: a gap finishes the BLOB that holds data;
 * no seek back. STS code. */
int32_t target_to(pgnvelt_ctx_t *tv, uint64_t tgt_off)
{
    pgnvelt_info_t *ti = tv->velt_info.get();
    if (tgt_off < ti->current_image_offset) {
        PLOG(LOG_ERROR, tv->session, "VELT seek back from offset %#llx not allowed\n",
             (unsigned long long)ti->current_image_offset);
        return STS_EINVAL;
    }
    if (tgt_off > ti->current_image_offset && ti->current_blob_offset != 0) {
        PLOG(LOG_INFO, tv->session,
             "VELT gap from offset %#llx to %#llx found. Finish processing\n",
             (unsigned long long)ti->current_image_offset, (unsigned long long)tgt_off);
        int32_t rc = finish_blob_in_image_gp(tv);
        if (rc != 0)
            return rc;
    }
    ti->current_image_offset = tgt_off;
    return 0;
}

} // namespace

int32_t pgnvelt_include_in_image_gp(pgnvelt_ctx_t *sv, uint64_t src_off, uint64_t len,
                                    pgnvelt_ctx_t *tv, uint64_t tgt_off, uint64_t *included)
{
    pgnvelt_info_t *si = sv->velt_info.get(), *ti = tv->velt_info.get();
    PGN_ASSERT(si != nullptr && ti != nullptr && si != ti);
    *included = 0;
    /* A store and a retrieve never share the target's session. */
    if (ti->retrieve != nullptr)
        finish_velt_retrieve(tv);
    if ((ti->cache_len != 0 || !ti->cache_tag.empty()) && tgt_off < ti->cache_off + ti->cache_len &&
        ti->cache_off < tgt_off + len) {
        ti->cache_len = 0;
        ti->cache_tag.clear();
    }
    int32_t rc = target_to(tv, tgt_off);
    std::lock_guard<std::mutex> g(si->lock);
    while (rc == 0 && *included < len) {
        pgnvelt_tag_t tag;
        uint64_t blob_off = 0, avail = 0;
        rc = get_extent(sv, src_off, &tag, &blob_off, &avail);
        if (rc != 0) {
            PLOG(LOG_ERROR, tv->session,
                 "Couldn't get the VELT source tag for image %s and offset %#llx \n", sv->imgname,
                 (unsigned long long)src_off);
            return rc;
        }
        if (avail == 0 || tag.empty()) {
            PLOG(LOG_ERROR, tv->session, "No data available in source image %s at offset %#llx \n",
                 sv->imgname, (unsigned long long)src_off);
            return STS_EINVAL;
        }
        uint64_t n = std::min({len - *included, avail, ti->blob_size - ti->current_blob_offset});
        uint32_t lrc = ensure_store(tv);
        if (lrc == 0)
            lrc = stitch_piece(tv, tag, blob_off, n);
        if (lrc != 0)
            return pgnvelt_error_to_sts(lrc);
        ti->current_image_offset += n;
        ti->current_blob_offset += n;
        *included += n;
        tv->velt_stats->counters[PGN_VELT_INGEST_SYNTH] += n;
        src_off += n;
        PLOG(LOG_DEBUG, tv->session,
             "Bytes stitched in this iteration %llu. Total bytes stitched in this call so far "
             "%llu\n",
             (unsigned long long)n, (unsigned long long)*included);
        if (ti->current_blob_offset >= ti->blob_size)
            rc = finish_blob_in_image_gp(tv);
    }
    return rc;
}
