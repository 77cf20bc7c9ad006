/*
 * sim_velt_read.cpp - the appliance reads an image that block transfer
 * stored: its extents, the BLOB recipes and the stored chunks, decoded
 * here. The data mover serves such an image's (empty) data file from this,
 * as a server reads a deduplicated image for a client that reads over the
 * data mover.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sim_int.h"
#include "sim_velt.h"
#include "sim_velt_store.h"
#include "velt2.h"
#include "velt_chunk.h"

const std::vector<velt_keys_t> &sim_velt_known_keys()
{
    static const std::vector<velt_keys_t> keys = [] {
        std::vector<velt_keys_t> k(3);
        velt_keys_derive(VELT2_MODE_NONE, "", &k[0]);
        velt_keys_derive(VELT2_MODE_AES128, "mirabelo", &k[1]);
        velt_keys_derive(VELT2_MODE_AES256, "3F9A27C0E41B58D6A7C09E3B12F4D86C", &k[2]);
        return k;
    }();
    return keys;
}

namespace {

const std::vector<velt_keys_t> &known_keys() { return sim_velt_known_keys(); }

/* The bytes of one stored chunk of namespace ns, checked: *raw points at
 * them (into *stored when it was stored as it is, else into *own) and
 * *raw_len is their length. 0 or EIO (also under a key not known). */
int chunk_bytes(sim_velt_store_t *st, velt_codec_ctx_t *cx, const velt_ns_t &ns,
                const velt_id_t &id, std::vector<uint8_t> *stored, std::vector<uint8_t> *own,
                const uint8_t **raw, size_t *raw_len)
{
    velt_chunk_ref_t c;
    const velt_keys_t *k = sim_velt_known_keys(ns);
    if (k == nullptr || sim_velt_store_get(st, ns, id, &c, stored) != 0 ||
        velt_chunk_open(cx, *k, c, own, raw) != 0)
        return EIO;
    *raw_len = c.raw_len;
    return 0;
}

/* Bytes [off, +len) of BLOB `tag` into dst. 0 or EIO. */
int blob_bytes(sim_velt_store_t *st, velt_codec_ctx_t *cx, const uint8_t *tag, uint64_t off,
               uint64_t len, uint8_t *dst)
{
    velt_recipe_t r;
    velt_ns_t ns;
    if (sim_velt_store_recipe(st, tag, &r, &ns) != 0 || off + len > r.length)
        return EIO;
    uint64_t pos = 0;
    std::vector<uint8_t> stored, own;
    for (const velt_slice_t &s : r.slices) {
        uint64_t end = pos + s.len;
        if (end > off && pos < off + len) {
            const uint8_t *raw = nullptr;
            size_t raw_len = 0;
            if (chunk_bytes(st, cx, ns, s.id, &stored, &own, &raw, &raw_len) != 0 ||
                (uint64_t)s.off + s.len > raw_len)
                return EIO;
            uint64_t from = std::max(pos, off), to = std::min(end, off + len);
            memcpy(dst + (from - off), raw + s.off + (from - pos), to - from);
        }
        pos = end;
        if (pos >= off + len)
            break;
    }
    return 0;
}

} // namespace

const velt_keys_t *sim_velt_known_keys(const velt_ns_t &ns)
{
    for (const velt_keys_t &k : known_keys())
        if (memcmp(k.ns.b, ns.b, VELT_NS_SIZE) == 0)
            return &k;
    return nullptr;
}

int64_t sim_velt_image_of_file(sim_t *sim, const std::string &rel, uint64_t *size)
{
    *size = 0;
    size_t a = rel.find('/'), b = a == std::string::npos ? a : rel.find('/', a + 1);
    if (b == std::string::npos || sim->velt == nullptr)
        return 0;
    std::string lsu = rel.substr(a + 1, b - a - 1), file = rel.substr(b + 1);
    std::vector<sim_image_t> imgs;
    {
        std::lock_guard<std::mutex> g(sim->lock);
        if (sim_store_image_list(sim->store, lsu, &imgs) != 0)
            return 0;
    }
    for (const sim_image_t &img : imgs) {
        if (img.basename + "_" + img.date + ".img" != file)
            continue;
        *size = sim_velt_image_size(sim, img.id);
        return *size != 0 ? img.id : 0;
    }
    return 0;
}

int sim_velt_read_image(sim_t *sim, int64_t image, uint64_t off, uint32_t len, uint8_t *dst,
                        uint32_t *got)
{
    *got = 0;
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(sim, &g);
    if (st == nullptr)
        return EIO;
    velt_codec_ptr cx = velt_codec_new();
    while (*got < len) {
        bool found = false;
        sim_velt_extent_t e;
        uint64_t sparse = 0;
        if (sim_velt_store_get_extent(st, image, off + *got, &found, &e, &sparse) != 0)
            return EIO;
        uint64_t n = std::min<uint64_t>(len - *got, found ? e.len : sparse);
        if (n == 0)
            break; /* beyond the last extent */
        if (!found)
            memset(dst + *got, 0, n);
        else if (blob_bytes(st, cx.get(), e.tag, e.tag_off, n, dst + *got) != 0)
            return EIO;
        *got += (uint32_t)n;
    }
    return 0;
}

/* ---- What block transfer stored per image --------------------------------- */

void sim_velt_note_extent(sim_t *sim, int64_t image, uint64_t input, uint64_t unique)
{
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(sim, &g);
    if (st != nullptr && sim_velt_store_add_figures(st, image, input, unique) != VELT2_OK)
        sim_log(sim, SIM_LOG_ERR, "block transfer: figures of image %lld not recorded\n", (long long)image);
}

std::string sim_velt_image_text(sim_t *sim, int64_t image)
{
    uint64_t input = 0, unique = 0;
    {
        std::unique_lock<std::mutex> g;
        sim_velt_store_t *st = sim_velt_store_locked(sim, &g);
        if (st == nullptr || sim_velt_store_figures(st, image, &input, &unique) != VELT2_OK)
            return "";
    }
    char text[160];
    snprintf(text, sizeof text, "block-transfer input=%llu unique=%llu",
             (unsigned long long)input, (unsigned long long)unique);
    return text;
}
