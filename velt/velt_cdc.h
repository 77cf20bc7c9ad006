/*
 * velt_cdc.h - content-defined chunking: a gear rolling hash with FastCDC's
 * normalised cut (a harder mask below the average size, an easier one
 * above), so that an insertion moves the cuts near it only and equal
 * content is cut equally wherever it lies in a BLOB.
 *
 * Sizes: at least VELT_CDC_MIN (except a BLOB's last chunk), about
 * VELT_CDC_AVG on average, at most VELT_CDC_MAX bytes.
 */
#ifndef QV_VELT_CDC_H
#define QV_VELT_CDC_H

#include <cstddef>
#include <cstdint>

#define VELT_CDC_MIN (64u << 10)
#define VELT_CDC_AVG (256u << 10)
#define VELT_CDC_MAX (1u << 20)

/* Scan position of a chunk being cut, kept between calls. */
struct velt_cdc_t {
    size_t pos = 0;
    uint64_t hash = 0;
    uint32_t min = VELT_CDC_MIN;
    uint32_t avg_bits = 18; /* log2 of the average size */
    uint32_t max = VELT_CDC_MAX;
};

/* Sets the sizes (min < avg = 2^avg_bits < max <= VELT_CDC_MAX). */
void velt_cdc_init(velt_cdc_t *c, uint32_t min, uint32_t avg_bits, uint32_t max);

/*
 * data[0..n) are the bytes of the chunk being cut, from its start (n grows
 * between calls; the same bytes are passed again). Returns the length of the
 * chunk once its cut is known, or 0 when more bytes are needed; with
 * `final` (no more bytes come) the rest is one chunk. The state resets at
 * every cut.
 */
size_t velt_cdc_next(velt_cdc_t *c, const uint8_t *data, size_t n, bool final);

#endif
