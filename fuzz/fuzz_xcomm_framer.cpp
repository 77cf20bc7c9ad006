/*
 * fuzz_xcomm_framer.cpp - libFuzzer target of the XCOMM receive framer.
 *
 * Input: one control byte, then the byte stream. The control byte picks the
 * peek size (24 + bits 0-4, at most 40), whether the connection starts out
 * negotiating (bit 5) and the largest read (bits 6-7: 1, 7, 64 bytes or
 * everything). The harness plays the connection's owner: it answers each
 * header with a buffer of the announced size split in two (sizes above
 * 64 KiB are refused, as an allocation hook may) and accepts negotiation
 * commands. Any crash, overrun, leak or a framer that asks for nothing
 * without an event fails.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xcomm_framer.h"

namespace {

const uint32_t MAX_BODY = 64 * 1024;
const size_t READS[4] = {1, 7, 64, SIZE_MAX};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t ctl = data[0];
    data++;
    size--;
    uint32_t peek = XCOMM_HDR_SIZE + (ctl & 0x1F);
    bool negotiating = (ctl & 0x20) != 0;
    size_t chunk = READS[ctl >> 6];
    xcomm_framer_t fr;
    xcomm_framer_init(&fr, peek, 0);
    std::vector<uint8_t> body;
    size_t pos = 0;
    for (;;) {
        xcomm_frame_ev_t ev;
        int rc = xcomm_framer_step(&fr, negotiating, &ev);
        if (rc < 0)
            return 0;
        if (rc == XCOMM_FEV_NEED) {
            size_t ask = 0;
            for (int i = 0; i < ev.iov_cnt; i++)
                ask += ev.iov[i].len;
            if (ask == 0)
                abort(); /* a framer that wants nothing must say why */
            size_t n = ask < chunk ? ask : chunk;
            if (n > size - pos)
                n = size - pos;
            if (n == 0)
                return 0;
            size_t left = n;
            for (int i = 0; i < ev.iov_cnt && left > 0; i++) {
                size_t t = left < ev.iov[i].len ? left : ev.iov[i].len;
                memcpy(ev.iov[i].base, data + pos, t);
                pos += t;
                left -= t;
            }
            xcomm_framer_got(&fr, n);
        } else if (rc == XCOMM_FEV_NEGOTIATE) {
            if (ev.hdr.type != XCOMM_MSG_NEGOTIATE)
                return 0; /* the owner refuses the connection */
            xcomm_framer_accept_seq(&fr);
            negotiating = false;
        } else if (rc == XCOMM_FEV_HEADER) {
            if (ev.size > MAX_BODY || ev.peek_len < XCOMM_HDR_SIZE)
                return 0;
            body.assign(ev.size, 0);
            uint32_t half = ev.size / 2;
            xcomm_sgl_t sgl[2] = {{half, body.data()}, {ev.size - half, body.data() + half}};
            if (xcomm_framer_begin(&fr, sgl, 2) != 0)
                abort();
        } else if (rc == XCOMM_FEV_MESSAGE) {
            if (xcomm_hdr_get_size(&ev.hdr) != body.size())
                abort(); /* the header delivered is the one announced */
        }
    }
}
