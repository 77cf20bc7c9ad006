/*
 * dm_wire.cpp - packing of the data mover's header and bodies, the open-mode
 * rule, the status mapping and the reply checks. Pure code: no I/O, no
 * logging, no allocation.
 */
#include "dm_wire.h"

#include <cerrno>

#include "codec_err.h"

// Packs and unpacks the data mover's header, config body and open body at fixed byte offsets
// through the xcomm_put/xcomm_get helpers, maps open flags to a wire mode and server statuses to
// negative DM codes, and classifies each peeked reply. The header has no field of its own for
// length: a 24-bit length lives in len_hi plus the 16-bit status field, so setting a length
// overwrites the status. The remote file id is likewise split across fid_lo and fid_hi.
// dm_reply_check reads the XCOMM header first, then the DM header, and returns a verdict holding
// an action and a reason; read replies take the extra page checks in check_read.
void dm_hdr_pack(const dm_hdr_t *h, uint8_t out[DM_HDR_SIZE])
{
    xcomm_put8(out, h->cmd);
    xcomm_put8(out + 1, h->len_hi);
    xcomm_put16(out + 2, h->status);
    xcomm_put16(out + 4, h->fid_lo);
    xcomm_put16(out + 6, h->fid_hi);
    xcomm_put64(out + 8, h->off);
}

void dm_hdr_unpack(const uint8_t in[DM_HDR_SIZE], dm_hdr_t *h)
{
    h->cmd = xcomm_get8(in);
    h->len_hi = xcomm_get8(in + 1);
    h->status = xcomm_get16(in + 2);
    h->fid_lo = xcomm_get16(in + 4);
    h->fid_hi = xcomm_get16(in + 6);
    h->off = xcomm_get64(in + 8);
}

// Only 24 bits survive: len 0x012345 gives len_hi 0x01 and status 0x2345, and any higher bits are
// dropped.
void dm_hdr_set_len(dm_hdr_t *h, uint32_t len)
{
    h->len_hi = (uint8_t)(len >> 16);
    h->status = (uint16_t)len;
}

uint32_t dm_hdr_get_len(const dm_hdr_t *h) { return ((uint32_t)h->len_hi << 16) | h->status; }

// fid_hi is the half that dm_reply_check compares with the expected slot.
uint32_t dm_hdr_rfid(const dm_hdr_t *h) { return ((uint32_t)h->fid_hi << 16) | h->fid_lo; }

void dm_hdr_set_rfid(dm_hdr_t *h, uint32_t rfid)
{
    h->fid_lo = (uint16_t)rfid;
    h->fid_hi = (uint16_t)(rfid >> 16);
}

void dm_config_pack(const dm_config_t *c, uint8_t out[DM_CONFIG_BODY])
{
    xcomm_put32(out, c->pref_bsz);
    xcomm_put32(out + 4, (uint32_t)c->pref_compress);
    xcomm_put32(out + 8, (uint32_t)c->pref_dedup);
    xcomm_put8(out + 12, c->pref_b1);
    xcomm_put8(out + 13, c->pref_b2);
    xcomm_put16(out + 14, c->pref_reserve_mb);
}

void dm_config_unpack(const uint8_t in[DM_CONFIG_BODY], dm_config_t *c)
{
    c->pref_bsz = xcomm_get32(in);
    c->pref_compress = (int32_t)xcomm_get32(in + 4);
    c->pref_dedup = (int32_t)xcomm_get32(in + 8);
    c->pref_b1 = xcomm_get8(in + 12);
    c->pref_b2 = xcomm_get8(in + 13);
    c->pref_reserve_mb = xcomm_get16(in + 14);
}

void dm_open_body_pack(const dm_open_body_t *b, uint8_t out[DM_OPEN_BODY])
{
    for (int i = 0; i < 4; i++)
        xcomm_put32(out + 4 * i, b->attr[i]);
    xcomm_put64(out + 16, b->size);
    xcomm_put32(out + 24, b->mode);
    xcomm_put32(out + 28, b->pad);
}

void dm_open_body_unpack(const uint8_t in[DM_OPEN_BODY], dm_open_body_t *b)
{
    for (int i = 0; i < 4; i++)
        b->attr[i] = xcomm_get32(in + 4 * i);
    b->size = xcomm_get64(in + 16);
    b->mode = xcomm_get32(in + 24);
    b->pad = xcomm_get32(in + 28);
}

uint32_t dm_open_mode(int flags)
{
    // The binary, reserve and exclusive bits never affect the mode.
    int f = flags & ~(DM_O_BINARY | DM_O_RESERVE | DM_O_EXCL);
    uint32_t mode = 0;
    // For example, CREAT|RDWR|TRUNC yields RDWR|CREATE|TRUNC.
    if (f & DM_O_CREAT)
        mode = (f & DM_O_RDWR) ? (DM_MODE_RDWR | DM_MODE_CREATE) : DM_MODE_CREATE;
    else if (f & DM_O_RDWR)
        mode = DM_MODE_RDWR;
    if (f & DM_O_TRUNC)
        mode |= DM_MODE_TRUNC;
    // When nothing is left after masking, the mode is read-only. Other leftover bits that name no
    // case here give mode 0.
    if (f == 0)
        mode = DM_MODE_RDONLY;
    return mode;
}

int dm_status_to_err(uint32_t status)
{
    // DM_STATUS_NOSPC is matched alongside the errno values, and any status not listed becomes
    // DM_ERR_AIO.
    switch (status) {
    case 0:
        return 0;
    case DM_STATUS_NOSPC:
        return DM_ERR_NOSPC;
    case EPERM:
    case EACCES:
    case EROFS:
        return DM_ERR_PERM;
    case ENOENT:
    case EBADF:
        return DM_ERR_BADFILE;
    case ENOMEM:
        return DM_ERR_NOMEM;
    case EINVAL:
        return DM_ERR_INVALID_ARGS;
    default:
        return DM_ERR_AIO;
    }
}

/* ---- reply checks ------------------------------------------------------ */

namespace {

// Works on a copy: it fills in action and why, then returns that copy.
dm_reply_verdict_t verdict(dm_reply_verdict_t v, dm_reply_action_t a, dm_reply_why_t why)
{
    v.action = a;
    v.why = why;
    return v;
}

/* A read reply: straight into the page when everything agrees and it has
 * status 0; a status reply is kept in a plain buffer (its data dropped). */
dm_reply_verdict_t check_read(dm_reply_verdict_t v, const dm_expect_t *e, bool match)
{
    // No underflow is possible, because dm_reply_check rejects v.size < DM_HDR_SIZE before calling
    // this.
    uint32_t n = v.size - DM_HDR_SIZE;
    // The sum is widened to 64 bits so that a large n cannot wrap past the page-fit test.
    if (match && v.h.status == 0 && n <= e->len && e->page &&
        (uint64_t)e->pg_pos + n <= DM_PG_SZ) {
        v.data_len = n;
        return verdict(v, DM_REPLY_PAGE, DM_WHY_OK);
    }
    // A mismatch, or a successful read longer than requested, is bad. A matching reply with a
    // nonzero status is kept plain.
    if (!match || (v.h.status == 0 && n > e->len))
        return verdict(v, DM_REPLY_BAD, DM_WHY_BAD_READ);
    return verdict(v, DM_REPLY_PLAIN, DM_WHY_READ_STATUS);
}

} // namespace

dm_reply_verdict_t dm_reply_check(const uint8_t *peek, uint32_t plen, const dm_expect_t *exp)
{
    dm_reply_verdict_t v = {};
    // There must be enough peeked bytes to hold the XCOMM header before anything else is read.
    if (peek == nullptr || plen < XCOMM_HDR_SIZE)
        return verdict(v, DM_REPLY_REFUSE, DM_WHY_SIZE);
    xcomm_hdr_unpack(peek, &v.xh);
    v.size = xcomm_hdr_get_size(&v.xh);
    // An ACK is accepted before any DM-header size checks.
    if (v.xh.type == XCOMM_MSG_ACK)
        return verdict(v, DM_REPLY_PLAIN, DM_WHY_ACK);
    if (v.xh.type != XCOMM_MSG_RSP)
        return verdict(v, DM_REPLY_REFUSE, DM_WHY_TYPE);
    // The declared size must cover the DM header, and the peeked bytes must actually contain it.
    if (v.size < DM_HDR_SIZE || plen < XCOMM_HDR_SIZE + DM_HDR_SIZE)
        return verdict(v, DM_REPLY_BAD, DM_WHY_SIZE);
    dm_hdr_unpack(peek + XCOMM_HDR_SIZE, &v.h);
    if (exp == nullptr) {
        /* The transport drops it as stale; a huge one closes the connection. */
        return verdict(v, v.size <= DM_NONREAD_REPLY_MAX ? DM_REPLY_BAD : DM_REPLY_REFUSE,
                       DM_WHY_NOT_PENDING);
    }
    // fid_hi carries the slot. Read and write replies must also echo the requested offset.
    bool match = v.h.cmd == exp->cmd && v.h.fid_hi == exp->slot;
    if (exp->cmd == DM_CMD_READ || exp->cmd == DM_CMD_WRITE)
        match = match && v.h.off == exp->off;
    if (exp->cmd == DM_CMD_READ)
        return check_read(v, exp, match);
    // Oversized non-read replies are refused rather than marked bad.
    if (v.size > DM_NONREAD_REPLY_MAX)
        return verdict(v, DM_REPLY_REFUSE, DM_WHY_TOO_BIG);
    if (!match || v.size < exp->min_reply)
        return verdict(v, DM_REPLY_BAD, DM_WHY_BAD_REPLY);
    return verdict(v, DM_REPLY_PLAIN, DM_WHY_OK);
}

int dm_open_reply_check(const dm_open_body_t *reply, int flags)
{
    // A reported size above DM_OFF_LIMIT makes the reply malformed. After that, a create must
    // report an empty file.
    if (reply->size > DM_OFF_LIMIT)
        return DM_ERR_BADMSG;
    if ((flags & DM_O_CREAT) && reply->size != 0)
        return DM_ERR_BADFILE;
    return 0;
}
