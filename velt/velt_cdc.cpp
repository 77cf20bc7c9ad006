/*
 * velt_cdc.cpp - the gear rolling hash and FastCDC's normalised cut
 * (velt_cdc.h). The gear table is fixed for ever: it decides where every
 * stored BLOB was cut, and so what deduplicates against it.
 */
#include "velt_cdc.h"

namespace {

struct gear_t {
    uint64_t g[256];
    gear_t()
    {
        /* splitmix64 from a fixed seed. */
        uint64_t x = 0x51554152564C494Eull; /* "QUARVLIN" */
        for (uint64_t &v : g) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
    }
};

const gear_t GEAR;

/* A mask of `bits` ones in the top bits: the gear hash's high bits depend
 * on the last 64 bytes. */
uint64_t top_mask(uint32_t bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

} // namespace

void velt_cdc_init(velt_cdc_t *c, uint32_t min, uint32_t avg_bits, uint32_t max)
{
    *c = velt_cdc_t();
    c->min = min;
    c->avg_bits = avg_bits;
    c->max = max;
}

size_t velt_cdc_next(velt_cdc_t *c, const uint8_t *data, size_t n, bool final)
{
    size_t cut = 0;
    if (n >= c->max) {
        n = c->max;
        final = true;
    }
    if (n <= c->min) {
        cut = final ? n : 0;
    } else {
        /* Normalised chunking, level 2: two bits harder below the average,
         * two bits easier above it. */
        const uint64_t mask_s = top_mask(c->avg_bits + 2);
        const uint64_t mask_l = top_mask(c->avg_bits - 2);
        const size_t avg = (size_t)1 << c->avg_bits;
        size_t i = c->pos > c->min ? c->pos : c->min;
        uint64_t h = c->hash;
        size_t barrier = n < avg ? n : avg;
        for (; i < barrier; i++) {
            h = (h << 1) + GEAR.g[data[i]];
            if ((h & mask_s) == 0) {
                cut = i + 1;
                break;
            }
        }
        if (cut == 0) {
            for (; i < n; i++) {
                h = (h << 1) + GEAR.g[data[i]];
                if ((h & mask_l) == 0) {
                    cut = i + 1;
                    break;
                }
            }
        }
        if (cut == 0 && final)
            cut = n;
        c->pos = i;
        c->hash = h;
    }
    if (cut != 0) {
        c->pos = 0;
        c->hash = 0;
    }
    return cut;
}
