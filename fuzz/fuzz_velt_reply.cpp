/*
 * fuzz_velt_reply.cpp - libFuzzer target: the replies libvelt64.so decodes
 * (velt_wire.h) from a hostile server. The first byte picks the decoder,
 * the rest is the frame: header, then payload.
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
    uint32_t status = 0;
    switch (pick % 5) {
    case 0: {
        velt_hello_reply_t m;
        velt_dec_hello_reply(p, n, &m);
        break;
    }
    case 1: {
        std::vector<uint8_t> have;
        velt_dec_have_reply(p, n, &status, &have);
        break;
    }
    case 2: {
        std::vector<velt_chunk_ref_t> chunks;
        if (velt_dec_chunks(p, n, true, &status, &chunks) == VELT_W_OK)
            for (const velt_chunk_ref_t &c : chunks)
                if (c.stored_len > 0 && (c.data < p || c.data + c.stored_len > p + n))
                    __builtin_trap();
        break;
    }
    case 3: {
        velt_recipe_t r;
        velt_dec_recipe_reply(p, n, &status, &r);
        break;
    }
    default:
        velt_dec_status(p, n, &status);
        break;
    }
    return 0;
}
