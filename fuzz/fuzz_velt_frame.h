/*
 * fuzz_velt_frame.h - the input shape of the block-transfer fuzz targets:
 * one byte that picks the decoder, then a frame (header, payload).
 */
#ifndef QV_FUZZ_VELT_FRAME_H
#define QV_FUZZ_VELT_FRAME_H

#include "velt_wire.h"

/* Splits the input; false when the frame header does not decode. The
 * payload is cut to the header's length. */
inline bool fuzz_velt_frame(const uint8_t *data, size_t size, uint8_t *pick, const uint8_t **p,
                            size_t *n)
{
    if (size < 1)
        return false;
    *pick = data[0];
    velt_hdr_t h;
    if (velt_hdr_unpack(data + 1, size - 1, &h) != VELT_W_OK)
        return false;
    *p = data + 1 + VELT_HDR_SIZE;
    *n = size - 1 - VELT_HDR_SIZE;
    if (*n > h.length)
        *n = h.length;
    return true;
}

#endif
