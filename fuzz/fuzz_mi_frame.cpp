/*
 * fuzz_mi_frame.cpp - libFuzzer target for the MI frame: any input is
 * unpacked as a received frame; an accepted frame must pack back into the
 * same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mi_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* Short inputs are padded to a whole frame half the time, so the
     * accepted path is reached as well as the size check. */
    std::vector<uint8_t> frame(data, data + size);
    if (size > 0 && (data[0] & 0x80) && size < MI_FRAME_SIZE)
        frame.resize(MI_FRAME_SIZE, 0);
    if (!frame.empty())
        frame[0] &= 0x7F;

    mi_frame_hdr_t hdr;
    const uint8_t *body = nullptr;
    int rc = mi_frame_unpack(frame.data(), frame.size(), &hdr, &body);
    if (rc != 0) {
        if (body != nullptr)
            abort();
        return 0;
    }
    if (frame.size() != MI_FRAME_SIZE || body != frame.data() + MI_FRAME_HDR_SIZE ||
        (hdr.mi_type != MI_TYPE_REQUEST && hdr.mi_type != MI_TYPE_RESPONSE))
        abort();
    std::vector<uint8_t> out(MI_FRAME_SIZE);
    if (mi_frame_pack(&hdr, body, OST_MI_BODY_SIZE, out.data(), out.size()) != 0 ||
        memcmp(out.data(), frame.data(), MI_FRAME_SIZE) != 0)
        abort();
    return 0;
}
