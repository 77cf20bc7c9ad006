/*
 * xcomm_framer.h - the receive framer of one XCOMM connection: bytes in,
 * events out, no I/O, no locks, no allocation.
 *
 * The framer owns the rules that cut a byte stream into messages: how many
 * bytes of a header to collect before acting on it (the peek area), which
 * header types are valid, the sequence check (a number ahead of `next_recv`
 * ends the connection, one behind it marks the message for discarding), and
 * where each byte of a message goes. Its owner does the reading and acts on
 * the events:
 *
 *     xcomm_frame_ev_t ev;
 *     rc = xcomm_framer_step(&fr, negotiating, &ev);
 *     XCOMM_FEV_NEED:      read at most ev.iov[0..iov_cnt) (the peek area while
 *                          a header is collected, the message buffers after),
 *                          then xcomm_framer_got(&fr, n).
 *     XCOMM_FEV_HEADER:    ev.hdr announces ev.size payload bytes; ev.discard
 *                          says the message is stale. Give it buffers:
 *                          xcomm_framer_begin(&fr, sgl, ents).
 *     XCOMM_FEV_NEGOTIATE: a negotiation command (or any header on a
 *                          connection still negotiating); its 24 bytes are
 *                          consumed. On success the owner calls
 *                          xcomm_framer_accept_seq(&fr).
 *     XCOMM_FEV_MESSAGE:   the message is complete; ev.hdr is its header as
 *                          received; next_recv has moved on.
 *     negative:            XCOMM_ERR_NOSUP (bad type) or XCOMM_ERR_RCV
 *                          (sequence ahead); ev.hdr is the offending header.
 *                          The connection must close.
 */
#ifndef QV_XCOMM_FRAMER_H
#define QV_XCOMM_FRAMER_H

#include <cstddef>
#include <cstdint>

#include "codec_err.h"
#include "xcomm_wire.h"

/* Plain I/O vector: where bytes go or come from. */
struct xcomm_iov_t {
    void *base;
    size_t len;
};

/* One scatter/gather entry of a message payload. */
struct xcomm_sgl_t {
    uint32_t iov_len;
    void *iov_base;
};

/* Framer events (non-negative results of xcomm_framer_step). */
#define XCOMM_FEV_NEED 0
#define XCOMM_FEV_HEADER 1
#define XCOMM_FEV_NEGOTIATE 2
#define XCOMM_FEV_MESSAGE 3

/* Framer phases */
#define XCOMM_FRAMER_HDR 0   /* collecting a header in the peek area */
#define XCOMM_FRAMER_ALLOC 1 /* header announced, waiting for buffers */
#define XCOMM_FRAMER_BODY 2  /* filling the message */

struct xcomm_framer_t {
    uint32_t peek_sz;   /* bytes collected before a header is acted on (24..40) */
    uint32_t next_recv; /* sequence number the next message must carry */
    uint8_t phase;
    uint32_t peek_bytes_available;
    uint8_t peek[XCOMM_HDR_PEEK_SIZE]; /* bytes read ahead of the message they belong to */
    uint8_t recv_hdr[XCOMM_HDR_SIZE];  /* header area of the message being filled */
    xcomm_hdr_t hdr;                   /* header being acted on */
    bool discard;
    xcomm_sgl_t dst[MAX_BUF_COUNT]; /* payload buffers of the message being filled */
    uint32_t dst_cnt;
    uint32_t total; /* header + payload bytes of the message being filled */
    uint32_t done;  /* of which in place */
};

struct xcomm_frame_ev_t {
    xcomm_hdr_t hdr;
    uint32_t size;    /* HEADER: payload bytes announced */
    bool discard;     /* HEADER, MESSAGE: stale sequence number */
    const uint8_t *peek; /* HEADER: the collected bytes (at least 24) */
    uint32_t peek_len;
    xcomm_iov_t iov[MAX_BUF_COUNT + 1]; /* NEED: where the next bytes go */
    int iov_cnt;
};

/* Resets fr for a fresh connection. peek_sz is clamped to 24..40. */
void xcomm_framer_init(xcomm_framer_t *fr, uint32_t peek_sz, uint32_t next_recv);

/* Acts on the bytes in hand (see above). negotiating: the connection has not
 * yet received its negotiation command. Returns an event or an error. */
int xcomm_framer_step(xcomm_framer_t *fr, bool negotiating, xcomm_frame_ev_t *ev);

/* n bytes were placed where the last XCOMM_FEV_NEED asked (n no more than
 * its vectors hold). */
void xcomm_framer_got(xcomm_framer_t *fr, size_t n);

/* Buffers for the announced message: ents entries covering exactly the
 * announced size. 0, or XCOMM_ERR_BADMSG (they do not cover it, or too many
 * entries, or no header is waiting). The buffers stay the caller's. */
int xcomm_framer_begin(xcomm_framer_t *fr, const xcomm_sgl_t *sgl, uint32_t ents);

/* A negotiation command was accepted: it took a sequence number. */
void xcomm_framer_accept_seq(xcomm_framer_t *fr);

/* Total of the first ents entries (saturating at 2^32-1). */
uint32_t xcomm_sgl_total(const xcomm_sgl_t *sgl, uint32_t ents);

/* I/O vectors covering the header area hdr_area and then the payload sgl,
 * from byte `skip` on. Returns the count (at most MAX_BUF_COUNT + 1). */
int xcomm_build_iov(xcomm_iov_t *iov, uint8_t *hdr_area, const xcomm_sgl_t *sgl, uint32_t ents,
                    uint32_t skip);

#endif
