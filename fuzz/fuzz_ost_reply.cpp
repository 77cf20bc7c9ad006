/*
 * fuzz_ost_reply.cpp - libFuzzer target for the OST reply decoders. The first
 * four bytes choose a row of the OST message table (and the protocol version
 * from their top bits); the rest is the reply buffer, header and body. A
 * decoded reply is encoded again, decoded again and encoded once more: the
 * two encodings must be equal.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ost_msg.h"
#include "ost_xdr.h"

static size_t ost_row_count() {
    size_t n = 0;
    while (ost_msg_table()[n].msg != 0)
        n++;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t sel = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) |
                   (uint32_t(data[2]) << 8) | data[3];
    static const size_t rows = ost_row_count();
    const ost_msg_desc_t *row = &ost_msg_table()[sel % rows];
    uint16_t version = static_cast<uint16_t>(9 + (sel >> 30) % 3);
    if (ost_msg_find(row->msg, version) != row)
        abort();

    ost_header hdr;
    void *reply = nullptr;
    int rc = ost_decode_reply(row, data + 4, size - 4, &hdr, &reply);
    if (rc != 0 && reply != nullptr)
        abort();
    if (reply == nullptr)
        return 0;

    static uint8_t enc1[OST_MI_BODY_SIZE], enc2[OST_MI_BODY_SIZE];
    size_t n1 = 0, n2 = 0;
    if (ost_xdr_encode(row->reply, reply, enc1, sizeof(enc1), &n1) != 0)
        abort(); /* what decoded from one body must encode into one */
    std::vector<uint8_t> again(row->reply->size);
    if (ost_xdr_decode(row->reply, enc1, n1, again.data()) != 0)
        abort();
    if (ost_xdr_encode(row->reply, again.data(), enc2, sizeof(enc2), &n2) != 0 || n1 != n2 ||
        memcmp(enc1, enc2, n1) != 0)
        abort();
    ost_xdr_free(row->reply, again.data());
    ost_reply_free(row, reply);
    return 0;
}
