/*
 * sim_velt_blob.h - BLOBs of plain chunks for the tests of the simulator's
 * block-transfer store: named as the library names them, stored with their
 * recipe and a hold for an image, and with an extent over the whole BLOB
 * when asked.
 */
#ifndef QV_SIM_VELT_BLOB_H
#define QV_SIM_VELT_BLOB_H

#include <cstring>
#include <vector>

#include "sim_velt_store.h"
#include "velt2.h"
#include "velt_chunk.h"
#include "velt_wire.h"

namespace simtest {

struct blob_t {
    std::vector<std::vector<uint8_t>> chunks;
    velt_recipe_t recipe;
    uint8_t tag[VELT_TAG_SIZE];
};

/* A BLOB of these chunks in the plain namespace, each its own slice. */
inline blob_t blob_of(std::vector<std::vector<uint8_t>> chunks)
{
    blob_t b;
    b.chunks = std::move(chunks);
    for (const std::vector<uint8_t> &c : b.chunks) {
        velt_slice_t s;
        velt_chunk_id(velt_keys_t(), c.data(), c.size(), &s.id);
        s.len = (uint32_t)c.size();
        b.recipe.slices.push_back(s);
        b.recipe.length += c.size();
    }
    velt_recipe_hash(velt_ns_t(), b.recipe, b.tag);
    return b;
}

/* Stores the BLOB for `image`: chunks, recipe, a hold and, with `map`, an
 * extent over the whole BLOB. 0 or the store's code. */
inline uint32_t store_blob(sim_velt_store_t *st, const blob_t &b, int64_t image, bool map = false)
{
    std::vector<velt_chunk_ref_t> refs;
    for (size_t i = 0; i < b.chunks.size(); i++) {
        velt_chunk_ref_t r;
        r.id = b.recipe.slices[i].id;
        r.raw_len = r.stored_len = (uint32_t)b.chunks[i].size();
        r.data = b.chunks[i].data();
        refs.push_back(r);
    }
    uint32_t rc = sim_velt_store_put(st, velt_ns_t(), refs);
    if (rc == 0)
        rc = sim_velt_store_commit(st, velt_ns_t(), b.tag, b.recipe, VELT2_MODE_NONE, "test");
    if (rc == 0)
        rc = sim_velt_store_hold(st, image, b.tag);
    if (rc == 0 && map) {
        sim_velt_extent_t e;
        memcpy(e.tag, b.tag, VELT_TAG_SIZE);
        e.len = b.recipe.length;
        rc = sim_velt_store_set_extent(st, image, e);
    }
    return rc;
}

} // namespace simtest

#endif
