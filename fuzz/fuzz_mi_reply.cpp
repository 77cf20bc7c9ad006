/*
 * fuzz_mi_reply.cpp - libFuzzer target for the MI reply decoders. The first
 * four bytes choose a row of the MI message table that has a reply body; the
 * rest is the reply buffer, MI header and body, decoded into a record of the
 * row's size. A decoded reply must encode again and round-trip unchanged.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mi_msg.h"

static std::vector<const ost_msg_desc_t *> mi_reply_rows() {
    std::vector<const ost_msg_desc_t *> v;
    for (const ost_msg_desc_t *row = mi_msg_table(); row->msg != 0; row++)
        if (row->reply != nullptr)
            v.push_back(row);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t sel = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) |
                   (uint32_t(data[2]) << 8) | data[3];
    static const std::vector<const ost_msg_desc_t *> rows = mi_reply_rows();
    const ost_msg_desc_t *row = rows[sel % rows.size()];

    std::vector<uint8_t> rec(row->reply->size, 0xA5);
    mi_header hdr;
    int rc = mi_decode_reply(row->msg, data + 4, size - 4, &hdr, rec.data());
    if (rc != 0) {
        for (uint8_t b : rec)
            if (b != 0)
                abort(); /* a failed decode leaves the record cleared */
        return 0;
    }
    static uint8_t enc1[OST_MI_BODY_SIZE], enc2[OST_MI_BODY_SIZE];
    size_t n1 = 0, n2 = 0;
    if (ost_xdr_encode(row->reply, rec.data(), enc1, sizeof(enc1), &n1) != 0)
        abort();
    std::vector<uint8_t> again(row->reply->size);
    if (ost_xdr_decode(row->reply, enc1, n1, again.data()) != 0)
        abort();
    if (ost_xdr_encode(row->reply, again.data(), enc2, sizeof(enc2), &n2) != 0 || n1 != n2 ||
        memcmp(enc1, enc2, n1) != 0)
        abort();
    ost_xdr_free(row->reply, again.data());
    mi_free_reply(row->msg, rec.data());
    return 0;
}
