/*
 * xcomm_framer.cpp - the receive framer: cuts a connection's byte stream into
 * XCOMM messages. Pure state machine; the owner reads and acts on events.
 */
#include "xcomm_framer.h"

#include <cstring>

#include "codec_err.h"

namespace {

void peek_consume(xcomm_framer_t *fr, uint32_t n)
{
    // Consuming at least everything held empties the area without a memmove.
    if (n >= fr->peek_bytes_available) {
        fr->peek_bytes_available = 0;
        return;
    }
    // Surplus bytes, which belong to the next message, slide to the front so that the next header
    // starts at peek[0].
    memmove(fr->peek, fr->peek + n, fr->peek_bytes_available - n);
    fr->peek_bytes_available -= n;
}

/* Bytes of the current header to hold before acting on it: acks, negotiation
 * commands, bad types and anything while negotiating need the 24 header
 * bytes; other messages the peek area, or the whole message if smaller. */
uint32_t header_need(const xcomm_framer_t *fr, bool negotiating)
{
    if (fr->peek_bytes_available < XCOMM_HDR_SIZE)
        return XCOMM_HDR_SIZE;
    const xcomm_hdr_t &h = fr->hdr;
    if (h.type == XCOMM_MSG_ACK || h.type == XCOMM_MSG_NEGOTIATE || negotiating ||
        !xcomm_hdr_type_valid(h.type))
        return XCOMM_HDR_SIZE;
    // Computed in 64 bits. With peek_sz 40, a 10-byte payload needs 34 bytes, and a 100-byte
    // payload needs 40, the whole peek area.
    uint64_t whole = (uint64_t)XCOMM_HDR_SIZE + xcomm_hdr_get_size(&h);
    return whole < fr->peek_sz ? (uint32_t)whole : fr->peek_sz;
}

int step_header(xcomm_framer_t *fr, bool negotiating, xcomm_frame_ev_t *ev)
{
    // The header is unpacked only once 24 bytes are held, so header_need can look at its type and
    // size.
    if (fr->peek_bytes_available >= XCOMM_HDR_SIZE)
        xcomm_hdr_unpack(fr->peek, &fr->hdr);
    if (fr->peek_bytes_available < header_need(fr, negotiating)) {
        /* Never past the peek area (surplus stays for the next message), and
         * while negotiating never past the command, so that a TLS handshake
         * that follows it is left in the socket. */
        uint32_t limit = negotiating ? XCOMM_HDR_SIZE : fr->peek_sz;
        ev->iov[0].base = fr->peek + fr->peek_bytes_available;
        // Asks only for the gap. For example, with 30 of 40 bytes held, the owner is told to read
        // at most 10 more.
        ev->iov[0].len = limit - fr->peek_bytes_available;
        ev->iov_cnt = 1;
        return XCOMM_FEV_NEED;
    }
    const xcomm_hdr_t &h = fr->hdr;
    ev->hdr = h;
    if (!xcomm_hdr_type_valid(h.type))
        return XCOMM_ERR_NOSUP;
    // The negotiation header is consumed at once, so the next step starts on whatever follows it.
    if (h.type == XCOMM_MSG_NEGOTIATE || negotiating) {
        peek_consume(fr, XCOMM_HDR_SIZE);
        return XCOMM_FEV_NEGOTIATE;
    }
    // A sequence number ahead of next_recv means a message was lost, which is fatal. One behind
    // marks a stale message, which is still read through so the stream stays aligned.
    if (h.seq_no > fr->next_recv)
        return XCOMM_ERR_RCV;
    fr->discard = h.seq_no < fr->next_recv;
    ev->size = xcomm_hdr_get_size(&h);
    ev->discard = fr->discard;
    ev->peek = fr->peek;
    ev->peek_len = fr->peek_bytes_available;
    // From here until xcomm_framer_begin, every step repeats this HEADER event.
    fr->phase = XCOMM_FRAMER_ALLOC;
    return XCOMM_FEV_HEADER;
}

int step_body(xcomm_framer_t *fr, xcomm_frame_ev_t *ev)
{
    xcomm_iov_t iov[MAX_BUF_COUNT + 1];
    // Vectors start at byte `done` of header area plus payload, so a partly filled message resumes
    // where it stopped.
    int cnt = xcomm_build_iov(iov, fr->recv_hdr, fr->dst, fr->dst_cnt, fr->done);
    /* Bytes already in the peek area come first. */
    uint32_t from_peek = fr->peek_bytes_available;
    // Capped at what the message still lacks, so bytes of the next message stay in the peek area.
    if (from_peek > fr->total - fr->done)
        from_peek = fr->total - fr->done;
    uint32_t copied = 0;
    int vi = 0;
    while (copied < from_peek && vi < cnt) {
        size_t take = iov[vi].len;
        if (take > from_peek - copied)
            take = from_peek - copied;
        // Drains the peek area into the vectors in order. For example, 34 peeked bytes of a
        // 10-byte-payload message fill the 24-byte header area, then 10 payload bytes.
        memcpy(iov[vi].base, fr->peek + copied, take);
        copied += (uint32_t)take;
        // The partly filled vector is advanced, so a following NEED hands out only its unfilled
        // tail.
        iov[vi].base = (uint8_t *)iov[vi].base + take;
        iov[vi].len -= take;
        if (iov[vi].len == 0)
            vi++;
    }
    peek_consume(fr, copied);
    fr->done += copied;
    if (fr->done < fr->total) {
        ev->iov_cnt = cnt - vi;
        for (int i = 0; i < ev->iov_cnt; i++)
            ev->iov[i] = iov[vi + i];
        return XCOMM_FEV_NEED;
    }
    // The header is taken from recv_hdr, the bytes actually placed for this message, not from the
    // peek copy.
    xcomm_hdr_unpack(fr->recv_hdr, &ev->hdr);
    ev->discard = fr->discard;
    fr->phase = XCOMM_FRAMER_HDR;
    fr->discard = false;
    fr->dst_cnt = 0;
    // The framer returns to header collection. Any surplus left in the peek area is parsed by the
    // next step.
    fr->next_recv++;
    return XCOMM_FEV_MESSAGE;
}

} // namespace

void xcomm_framer_init(xcomm_framer_t *fr, uint32_t peek_sz, uint32_t next_recv)
{
    memset(fr, 0, sizeof *fr);
    // Clamped to 24..40: 10 becomes 24, and 100 becomes 40.
    if (peek_sz < XCOMM_HDR_SIZE)
        peek_sz = XCOMM_HDR_SIZE;
    if (peek_sz > XCOMM_HDR_PEEK_SIZE)
        peek_sz = XCOMM_HDR_PEEK_SIZE;
    fr->peek_sz = peek_sz;
    fr->next_recv = next_recv;
    fr->phase = XCOMM_FRAMER_HDR;
}

int xcomm_framer_step(xcomm_framer_t *fr, bool negotiating, xcomm_frame_ev_t *ev)
{
    // Event fields are reset on every step, so a field that an event does not set reads as empty.
    ev->iov_cnt = 0;
    ev->size = 0;
    ev->discard = false;
    ev->peek = nullptr;
    ev->peek_len = 0;
    switch (fr->phase) {
    case XCOMM_FRAMER_HDR:
        return step_header(fr, negotiating, ev);
    case XCOMM_FRAMER_BODY:
        return step_body(fr, ev);
    // ALLOC phase: the header is announced again until buffers are given, so the owner may retry
    // after failing to get them.
    default: /* still waiting for buffers: the same header again */
        ev->hdr = fr->hdr;
        ev->size = xcomm_hdr_get_size(&fr->hdr);
        ev->discard = fr->discard;
        ev->peek = fr->peek;
        ev->peek_len = fr->peek_bytes_available;
        return XCOMM_FEV_HEADER;
    }
}

void xcomm_framer_got(xcomm_framer_t *fr, size_t n)
{
    if (fr->phase == XCOMM_FRAMER_HDR) {
        uint32_t room = XCOMM_HDR_PEEK_SIZE - fr->peek_bytes_available;
        // Capped at the room left, so peek_bytes_available never exceeds the peek array.
        fr->peek_bytes_available += n < room ? (uint32_t)n : room;
    } else if (fr->phase == XCOMM_FRAMER_BODY) {
        uint32_t left = fr->total - fr->done;
        fr->done += n < left ? (uint32_t)n : left;
    }
}

int xcomm_framer_begin(xcomm_framer_t *fr, const xcomm_sgl_t *sgl, uint32_t ents)
{
    // A zero-size message is accepted with ents 0 and a null sgl, since the total of no entries is
    // 0.
    if (fr->phase != XCOMM_FRAMER_ALLOC || ents > MAX_BUF_COUNT ||
        (ents != 0 && sgl == nullptr) || xcomm_sgl_total(sgl, ents) != xcomm_hdr_get_size(&fr->hdr))
        return XCOMM_ERR_BADMSG;
    for (uint32_t i = 0; i < ents; i++)
        fr->dst[i] = sgl[i];
    fr->dst_cnt = ents;
    // total counts the header too, because the message is refilled from its first header byte into
    // recv_hdr.
    fr->total = XCOMM_HDR_SIZE + xcomm_hdr_get_size(&fr->hdr);
    fr->done = 0;
    fr->phase = XCOMM_FRAMER_BODY;
    return 0;
}

void xcomm_framer_accept_seq(xcomm_framer_t *fr) { fr->next_recv++; }

uint32_t xcomm_sgl_total(const xcomm_sgl_t *sgl, uint32_t ents)
{
    // Summed in 64 bits and saturated. A total of 2^32 or more becomes 0xFFFFFFFF, which can never
    // match a 24-bit announced size.
    uint64_t t = 0;
    for (uint32_t i = 0; i < ents && i < MAX_BUF_COUNT; i++)
        t += sgl[i].iov_len;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)t;
}

int xcomm_build_iov(xcomm_iov_t *iov, uint8_t *hdr_area, const xcomm_sgl_t *sgl, uint32_t ents,
                    uint32_t skip)
{
    int n = 0;
    // The header area takes the first 24 bytes. For example, skip 30 over entries of 4 and 10
    // bytes passes the header and the first entry, and yields one vector: the second entry from
    // its byte 2, 8 bytes long.
    if (skip < XCOMM_HDR_SIZE) {
        iov[n].base = hdr_area + skip;
        iov[n].len = XCOMM_HDR_SIZE - skip;
        n++;
        skip = 0;
    } else {
        skip -= XCOMM_HDR_SIZE;
    }
    for (uint32_t i = 0; i < ents && i < MAX_BUF_COUNT; i++) {
        uint32_t len = sgl[i].iov_len;
        // Entries lying wholly inside the skipped bytes produce no vector, so the count can fall
        // below ents + 1.
        if (skip >= len) {
            skip -= len;
            continue;
        }
        iov[n].base = (uint8_t *)sgl[i].iov_base + skip;
        iov[n].len = len - skip;
        n++;
        skip = 0;
    }
    return n;
}
