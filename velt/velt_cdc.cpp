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

inline uint64_t roll(uint64_t h, uint8_t b) { return (h << 1) + GEAR.g[b]; }

/* Bytes of one lane of a window: four lanes are hashed side by side. */
const size_t LANE = 16u << 10;
const size_t WINDOW = 4 * LANE;

/* The first i in [from, to) whose hash after byte i has no bit of `mask`
 * set: returns i + 1, or 0 with *h the hash after byte to - 1. *h is the
 * hash before `from`. */
size_t scan_serial(const uint8_t *d, size_t from, size_t to, uint64_t mask, uint64_t *h)
{
    uint64_t x = *h;
    for (size_t i = from; i < to; i++) {
        x = roll(x, d[i]);
        if ((x & mask) == 0)
            return i + 1;
    }
    *h = x;
    return 0;
}

/*
 * The same over the WINDOW bytes from `from`, as four lanes whose hash
 * chains do not depend on each other (one chain is bound by its
 * shift-add latency, four keep the core busy). A hash depends on the last
 * 64 bytes only (each byte's term is shifted out after 64 more), so lanes
 * 1 to 3 start from the 64 bytes before them and see exactly the hashes a
 * single pass would. Lane 0 continues from *h. The earliest hit wins.
 */
size_t scan_window(const uint8_t *d, size_t from, uint64_t mask, uint64_t *h)
{
    const uint8_t *p0 = d + from, *p1 = p0 + LANE, *p2 = p1 + LANE, *p3 = p2 + LANE;
    uint64_t h0 = *h, h1 = 0, h2 = 0, h3 = 0;
    for (size_t j = LANE - 64; j < LANE; j++) {
        h1 = roll(h1, p0[j]);
        h2 = roll(h2, p1[j]);
        h3 = roll(h3, p2[j]);
    }
    size_t hit[4] = {0, 0, 0, 0};
    for (size_t j = 0; j < LANE; j++) {
        h0 = roll(h0, p0[j]);
        h1 = roll(h1, p1[j]);
        h2 = roll(h2, p2[j]);
        h3 = roll(h3, p3[j]);
        if ((((h0 & mask) == 0) | ((h1 & mask) == 0) | ((h2 & mask) == 0) | ((h3 & mask) == 0)) ==
            0)
            continue;
        if ((h0 & mask) == 0)
            return from + j + 1;
        const uint64_t hs[4] = {h0, h1, h2, h3};
        for (int k = 1; k < 4; k++)
            if (hit[k] == 0 && (hs[k] & mask) == 0)
                hit[k] = j + 1;
    }
    for (int k = 1; k < 4; k++)
        if (hit[k] != 0)
            return from + (size_t)k * LANE + hit[k];
    *h = h3;
    return 0;
}

/* scan_serial's result, a window at a time while whole windows remain. */
size_t scan(const uint8_t *d, size_t from, size_t to, uint64_t mask, uint64_t *h)
{
    for (; to - from >= WINDOW; from += WINDOW) {
        size_t cut = scan_window(d, from, mask, h);
        if (cut != 0)
            return cut;
    }
    return scan_serial(d, from, to, mask, h);
}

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
        const size_t avg = (size_t)1 << c->avg_bits;
        size_t i = c->pos > c->min ? c->pos : c->min;
        uint64_t h = c->hash;
        size_t barrier = n < avg ? n : avg;
        if (i < barrier) {
            cut = scan(data, i, barrier, top_mask(c->avg_bits + 2), &h);
            i = barrier;
        }
        if (cut == 0 && i < n) {
            cut = scan(data, i, n, top_mask(c->avg_bits - 2), &h);
            i = n;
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
