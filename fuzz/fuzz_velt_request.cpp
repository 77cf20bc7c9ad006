/*
 * fuzz_velt_request.cpp - libFuzzer target: the requests the simulator's
 * block-transfer service decodes (velt_wire.h) from a hostile client. The
 * first byte picks the decoder, the rest is the frame: header, then payload.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_velt_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t pick = 0;
    const uint8_t *p = nullptr;
    size_t n = 0;
    if (!fuzz_velt_frame(data, size, &pick, &p, &n))
        return 0;
    switch (pick % 7) {
    case 0: {
        velt_hello_t m;
        velt_dec_hello(p, n, &m);
        break;
    }
    case 6:
        velt_dec_open(p, n);
        break;
    case 1:
    case 2: {
        std::vector<velt_id_t> ids;
        uint8_t lead = 0;
        velt_dec_ids(p, n, pick % 7 == 2, &lead, &ids);
        break;
    }
    case 3: {
        uint32_t st = 0;
        std::vector<velt_chunk_ref_t> chunks;
        velt_dec_chunks(p, n, false, &st, &chunks);
        break;
    }
    case 4: {
        uint8_t tag[VELT_TAG_SIZE];
        velt_recipe_t r;
        if (velt_dec_commit(p, n, tag, &r) == VELT_W_OK)
            velt_recipe_hash(velt_ns_t(), r, tag);
        break;
    }
    default: {
        uint8_t tag[VELT_TAG_SIZE];
        velt_recipe_t r;
        velt_dec_recipe_request(p, n, tag);
        velt_dec_recipe_bytes(p, n, &r);
        break;
    }
    }
    return 0;
}
