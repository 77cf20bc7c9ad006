/*
 * sim_velt_stitch.cpp - OST_INCLUDE_IN_IMAGE between two images the
 * block-transfer store holds: the target's range is mapped to the ranges of
 * the source's BLOBs (the source's extents, cut to the range), so no chunk
 * is stored and no byte is copied. The target's extents keep those BLOBs
 * (and their chunks) from the collection; deleting the source leaves the
 * target whole.
 */
#include <vector>

#include "sim_copy.h"
#include "sim_velt.h"
#include "sim_velt_store.h"
#include "velt2.h"

namespace {

/* The source's extents over [off, off + len), moved to start at tgt_off.
 * False when part of the range is sparse or unmapped; *rc the store's
 * failure. */
bool source_pieces(sim_velt_store_t *st, int64_t src, uint64_t off, uint64_t len,
                   uint64_t tgt_off, std::vector<sim_velt_extent_t> *out, uint32_t *rc)
{
    uint64_t done = 0;
    while (done < len) {
        bool found = false;
        sim_velt_extent_t e;
        uint64_t sparse = 0;
        *rc = sim_velt_store_get_extent(st, src, off + done, &found, &e, &sparse);
        if (*rc != VELT2_OK || !found || e.len == 0)
            return false;
        e.img_off = tgt_off + done;
        e.len = std::min(e.len, len - done);
        done += e.len;
        out->push_back(e);
    }
    return true;
}

} // namespace

uint32_t sim_velt_stitch(sim_t *sim, int64_t src, uint64_t src_off, uint64_t len, int64_t tgt,
                         uint64_t tgt_off, uint64_t *done)
{
    *done = 0;
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(sim, &g);
    if (st == nullptr)
        return SIM_ERR_NOT_SUPPORTED;
    std::vector<sim_velt_extent_t> pieces;
    uint32_t rc = VELT2_OK;
    if (!source_pieces(st, src, src_off, len, tgt_off, &pieces, &rc)) {
        sim_log(sim, SIM_LOG_WARN, "include in image: no block-transfer data in image %lld at %llu\n",
                (long long)src, (unsigned long long)src_off);
        return rc != VELT2_OK ? SIM_ERR_SYSTEM : SIM_ERR_INVALID;
    }
    for (const sim_velt_extent_t &e : pieces) {
        if (sim_velt_store_set_extent(st, tgt, e) != VELT2_OK) {
            sim_log(sim, SIM_LOG_ERR, "include in image: extent of image %lld at %llu not recorded\n",
                    (long long)tgt, (unsigned long long)e.img_off);
            return SIM_ERR_SYSTEM;
        }
        *done += e.len;
    }
    return 0;
}
