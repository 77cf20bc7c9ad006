/*
 * fuzz_sim_request.cpp - libFuzzer target for the simulator's request
 * decoding: the input is an MI frame as it arrives (12-byte frame header,
 * then the body), decoded the way quarvelin-sim does it: the frame header,
 * the OST header, then the body with the request record of the message the
 * header names. A decoded request is encoded again, decoded again and
 * encoded once more: the two encodings must be equal.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mi_msg.h"
#include "ost_msg.h"
#include "ost_xdr.h"

namespace {

/* Encodes `req` with `rec`; empty when it does not encode. */
std::vector<uint8_t> encode(const ost_xdr_rec_t *rec, const void *req) {
    std::vector<uint8_t> out(OST_MI_BODY_SIZE);
    size_t used = 0;
    if (ost_xdr_encode(rec, req, out.data(), out.size(), &used) != 0)
        return {};
    out.resize(used);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < MI_FRAME_HDR_SIZE)
        return 0;
    mi_frame_hdr_t fh;
    if (mi_frame_hdr_unpack(data, &fh) != 0)
        return 0;
    /* The body the simulator decodes: always a whole 4096 bytes, zero-filled
     * past what arrived. */
    std::vector<uint8_t> body(OST_MI_BODY_SIZE, 0);
    memcpy(body.data(), data + MI_FRAME_HDR_SIZE,
           std::min(size - MI_FRAME_HDR_SIZE, body.size()));
    ost_header qh;
    if (ost_xdr_decode(&ost_header_rec, body.data(), body.size(), &qh) != 0)
        return 0;
    const ost_msg_desc_t *row = ost_msg_find(qh.msg, 11);
    if (row == nullptr || row->request == nullptr)
        return 0;
    std::vector<uint8_t> rec(row->request->size);
    const uint8_t *p = body.data() + OST_HEADER_SIZE;
    if (ost_xdr_decode(row->request, p, body.size() - OST_HEADER_SIZE, rec.data()) != 0)
        return 0;
    std::vector<uint8_t> once = encode(row->request, rec.data());
    ost_xdr_free(row->request, rec.data());
    if (once.empty())
        return 0; /* decodes but is not ours to send (e.g. a string over a width) */
    std::vector<uint8_t> again(row->request->size);
    if (ost_xdr_decode(row->request, once.data(), once.size(), again.data()) != 0)
        abort();
    std::vector<uint8_t> twice = encode(row->request, again.data());
    ost_xdr_free(row->request, again.data());
    if (twice != once)
        abort();
    return 0;
}
