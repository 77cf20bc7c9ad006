/*
 * velt_wire.cpp - encoders and decoders of the block-transfer protocol
 * (velt_wire.h). Decoders check every length against the bytes at hand and
 * the protocol's bounds before they read or allocate.
 */
#include "velt_wire.h"

#include <cstring>

#include <blake3.h>

namespace {

// Integers go out big-endian, most significant byte first, as every decoder in rd_t reads them.
void put8(std::vector<uint8_t> *o, uint8_t v) { o->push_back(v); }
void put16(std::vector<uint8_t> *o, uint16_t v)
{
    o->push_back((uint8_t)(v >> 8));
    o->push_back((uint8_t)v);
}
void put32(std::vector<uint8_t> *o, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        o->push_back((uint8_t)(v >> s));
}
void put64(std::vector<uint8_t> *o, uint64_t v)
{
    put32(o, (uint32_t)(v >> 32));
    put32(o, (uint32_t)v);
}
void putb(std::vector<uint8_t> *o, const uint8_t *p, size_t n) { o->insert(o->end(), p, p + n); }
// Overwrites four bytes in place rather than appending; end_frame uses it to patch a length after
// the payload is written.
void set32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Starts a frame; returns the offset of its header for end_frame. */
size_t begin_frame(uint8_t op, std::vector<uint8_t> *o)
{
    // The header is packed with length 0 (velt_hdr_t's default) and fixed by end_frame, so
    // begin_frame and end_frame must pair on the same vector and offset.
    size_t at = o->size();
    o->resize(at + VELT_HDR_SIZE);
    velt_hdr_t h;
    h.op = op;
    velt_hdr_pack(h, o->data() + at);
    return at;
}
void end_frame(size_t at, std::vector<uint8_t> *o)
{
    // Offset 8 is the header's length field; the length covers only the payload after this frame's
    // header. For example, a HELLO with empty texts gives 2+2+4+4+32+2+2 = 48.
    set32(o->data() + at + 8, (uint32_t)(o->size() - at - VELT_HDR_SIZE));
}

/* Bounded reader over a payload. */
struct rd_t {
    const uint8_t *p;
    size_t n;
    bool ok = true;
    bool need(size_t k)
    {
        // Checking n < k rather than comparing p + k with an end pointer avoids pointer overflow
        // for huge k.
        if (!ok || n < k)
            ok = false;
        return ok;
    }
    uint8_t u8()
    {
        if (!need(1))
            return 0;
        uint8_t v = p[0];
        p++, n--;
        return v;
    }
    uint16_t u16()
    {
        if (!need(2))
            return 0;
        uint16_t v = (uint16_t)((p[0] << 8) | p[1]);
        p += 2, n -= 2;
        return v;
    }
    uint32_t u32()
    {
        if (!need(4))
            return 0;
        uint32_t v = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
        p += 4, n -= 4;
        return v;
    }
    uint64_t u64()
    {
        // If the first u32 fails, the second fails too and the result is 0.
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    const uint8_t *bytes(size_t k)
    {
        // A zero-length request succeeds and returns the current position, not nullptr.
        if (!need(k))
            return nullptr;
        const uint8_t *v = p;
        p += k, n -= k;
        return v;
    }
    void copy(uint8_t *dst, size_t k)
    {
        const uint8_t *s = bytes(k);
        if (s != nullptr)
            memcpy(dst, s, k);
    }
    std::string text()
    {
        uint16_t k = u16();
        // An over-long length marks the reader bad; bytes() then refuses, so an empty string is
        // returned.
        if (k > VELT_TEXT_MAX)
            ok = false;
        const uint8_t *s = bytes(k);
        return s != nullptr ? std::string(reinterpret_cast<const char *>(s), k) : std::string();
    }
    /* Everything read and nothing left over. */
    int done() const { return ok && n == 0 ? VELT_W_OK : VELT_W_BAD; }
};

void put_text(std::vector<uint8_t> *o, const std::string &s)
{
    // Longer strings are cut to 255 bytes, so a decoded text may differ from the one encoded.
    size_t k = s.size() > VELT_TEXT_MAX ? VELT_TEXT_MAX : s.size();
    put16(o, (uint16_t)k);
    putb(o, reinterpret_cast<const uint8_t *>(s.data()), k);
}

void put_slices(std::vector<uint8_t> *o, const velt_recipe_t &r)
{
    put64(o, r.length);
    // Each slice takes 40 bytes: a 32-byte id plus two u32s. The recipe encoding is therefore 12 +
    // 40 × count bytes.
    put32(o, (uint32_t)r.slices.size());
    for (const velt_slice_t &s : r.slices) {
        putb(o, s.id.b, VELT_ID_SIZE);
        put32(o, s.off);
        put32(o, s.len);
    }
}

/* Reads a recipe (length, count, slices); the slices must add up to the
 * length and each be non-empty. */
bool get_slices(rd_t *r, velt_recipe_t *out)
{
    out->length = r->u64();
    uint32_t count = r->u32();
    // Before resizing, this checks that count slices of 40 bytes each can fit in what is left, so
    // a forged count cannot force a large allocation.
    if (!r->ok || count > VELT_RECIPE_MAX || (uint64_t)count * 40u > r->n)
        return false;
    out->slices.resize(count);
    uint64_t sum = 0;
    for (velt_slice_t &s : out->slices) {
        r->copy(s.id.b, VELT_ID_SIZE);
        s.off = r->u32();
        s.len = r->u32();
        // Written as off > MAX - len so the sum cannot overflow; len ≤ MAX is already checked.
        // With len = 1 MiB, only off = 0 passes.
        if (s.len == 0 || s.len > VELT_CHUNK_RAW_MAX || s.off > VELT_CHUNK_RAW_MAX - s.len)
            return false;
        sum += s.len;
    }
    // The u64 sum cannot overflow here, because count is bounded and each len is at most 1 MiB.
    return r->ok && sum == out->length;
}

} // namespace

void velt_hdr_pack(const velt_hdr_t &h, uint8_t out[VELT_HDR_SIZE])
{
    set32(out, VELT_MAGIC);
    out[4] = h.op;
    out[5] = h.flags;
    // Bytes 6 and 7 are the u16 padding that velt_hdr_unpack requires to be zero.
    out[6] = 0;
    out[7] = 0;
    set32(out + 8, h.length);
}

int velt_hdr_unpack(const uint8_t *in, size_t len, velt_hdr_t *h)
{
    // Too few bytes gives VELT_W_SHORT so a caller can wait for more. A bad value gives
    // VELT_W_BAD. Only the first 12 bytes are read, whatever len is.
    if (len < VELT_HDR_SIZE)
        return VELT_W_SHORT;
    rd_t r{in, VELT_HDR_SIZE};
    uint32_t magic = r.u32();
    h->op = r.u8();
    h->flags = r.u8();
    uint16_t zero = r.u16();
    h->length = r.u32();
    if (magic != VELT_MAGIC || h->flags != 0 || zero != 0 || h->length > VELT_FRAME_MAX)
        return VELT_W_BAD;
    return VELT_W_OK;
}

void velt_enc_hello(const velt_hello_t &m, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_HELLO, out);
    put16(out, m.version);
    // This u16 is padding; velt_dec_hello refuses the frame unless it is zero.
    put16(out, 0);
    put32(out, m.mode);
    put32(out, m.connect_flags);
    putb(out, m.token, VELT_NS_SIZE);
    put_text(out, m.profile);
    put_text(out, m.application);
    end_frame(at, out);
}

void velt_enc_hello_reply(const velt_hello_reply_t &m, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_HELLO | VELT_OP_REPLY, out);
    put32(out, m.status);
    put16(out, m.version);
    put16(out, m.tag_len);
    put32(out, m.max_frame);
    end_frame(at, out);
}

void velt_enc_status(uint8_t op, uint32_t status, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(op, out);
    put32(out, status);
    end_frame(at, out);
}

void velt_enc_ids(uint8_t op, uint8_t lead, const std::vector<velt_id_t> &ids,
                  std::vector<uint8_t> *out)
{
    size_t at = begin_frame(op, out);
    // Only GET carries the four-byte block of read-ahead flag and padding. velt_dec_ids must be
    // called with with_lead set for GET and cleared for HAVE.
    if (op == VELT_OP_GET) {
        put8(out, lead);
        put8(out, 0);
        put16(out, 0);
    }
    put32(out, (uint32_t)ids.size());
    for (const velt_id_t &id : ids)
        putb(out, id.b, VELT_ID_SIZE);
    end_frame(at, out);
}

void velt_enc_have_reply(const std::vector<uint8_t> &have, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_HAVE | VELT_OP_REPLY, out);
    // The status is always 0. A refusal goes out as a status-only frame, which velt_dec_have_reply
    // accepts when nothing follows a non-zero status.
    put32(out, 0);
    put32(out, (uint32_t)have.size());
    putb(out, have.data(), have.size());
    end_frame(at, out);
}

size_t velt_enc_chunks_begin(uint8_t op, bool with_status, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(op, out);
    // The count slot sits 4 bytes further in when a status precedes it. velt_enc_chunks_end finds
    // that slot again from the op's reply bit, not from this flag, so with_status must match it.
    if (with_status)
        put32(out, 0);
    put32(out, 0); /* count, fixed by velt_enc_chunks_end */
    return at;
}

namespace {

/* A chunk's head: id, codec, three zero bytes, raw and stored lengths. */
const size_t CHUNK_HEAD = VELT_ID_SIZE + 12;

void chunk_head(const velt_chunk_ref_t &c, uint8_t *p)
{
    memcpy(p, c.id.b, VELT_ID_SIZE);
    p += VELT_ID_SIZE;
    p[0] = c.codec;
    p[1] = p[2] = p[3] = 0;
    set32(p + 4, c.raw_len);
    set32(p + 8, c.stored_len);
}

} // namespace

void velt_enc_chunk(const velt_chunk_ref_t &c, std::vector<uint8_t> *out)
{
    // Nothing here updates the frame length or count; velt_enc_chunks_end does both once all
    // chunks are appended.
    size_t at = out->size();
    out->resize(at + CHUNK_HEAD);
    chunk_head(c, out->data() + at);
    putb(out, c.data, c.stored_len);
}

void velt_enc_get_reply_heads(const std::vector<velt_chunk_ref_t> &heads, std::vector<uint8_t> *out,
                              std::vector<size_t> *at)
{
    // The 8 bytes are the status (0) and the count. For two chunks stored as 100 and 50 bytes, n =
    // 20 + 144 + 94 = 258, the header length is 246, and at becomes {64, 208}.
    size_t n = VELT_HDR_SIZE + 8;
    for (const velt_chunk_ref_t &c : heads)
        n += CHUNK_HEAD + c.stored_len;
    // The vector is resized, not cleared, so bytes it held before survive in the data areas until
    // the caller fills them.
    out->resize(n);
    velt_hdr_t h;
    h.op = VELT_OP_GET | VELT_OP_REPLY;
    h.length = (uint32_t)(n - VELT_HDR_SIZE);
    velt_hdr_pack(h, out->data());
    set32(out->data() + VELT_HDR_SIZE, 0);
    set32(out->data() + VELT_HDR_SIZE + 4, (uint32_t)heads.size());
    at->clear();
    size_t pos = VELT_HDR_SIZE + 8;
    for (const velt_chunk_ref_t &c : heads) {
        chunk_head(c, out->data() + pos);
        at->push_back(pos + CHUNK_HEAD);
        pos += CHUNK_HEAD + c.stored_len;
    }
}

void velt_enc_chunks_end(size_t start, uint32_t count, std::vector<uint8_t> *out)
{
    velt_hdr_t h;
    // The header still has length 0 from begin_frame, so unpack succeeds here; it is used only to
    // recover the op.
    velt_hdr_unpack(out->data() + start, VELT_HDR_SIZE, &h);
    bool with_status = (h.op & VELT_OP_REPLY) != 0;
    // The count is written before end_frame so that the final length covers every appended chunk.
    set32(out->data() + start + VELT_HDR_SIZE + (with_status ? 4 : 0), count);
    end_frame(start, out);
}

void velt_enc_commit(const uint8_t tag[VELT_TAG_SIZE], const velt_recipe_t &r,
                     std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_COMMIT, out);
    putb(out, tag, VELT_TAG_SIZE);
    put_slices(out, r);
    end_frame(at, out);
}

void velt_enc_recipe_request(const uint8_t tag[VELT_TAG_SIZE], std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_RECIPE, out);
    putb(out, tag, VELT_TAG_SIZE);
    end_frame(at, out);
}

void velt_enc_recipe_reply(uint32_t status, const velt_recipe_t &r, std::vector<uint8_t> *out)
{
    size_t at = begin_frame(VELT_OP_RECIPE | VELT_OP_REPLY, out);
    put32(out, status);
    // A non-zero status sends no recipe, matching velt_dec_recipe_reply, which then expects
    // nothing after the status.
    if (status == 0)
        put_slices(out, r);
    end_frame(at, out);
}

void velt_recipe_bytes(const velt_recipe_t &r, std::vector<uint8_t> *out) { put_slices(out, r); }

void velt_recipe_hash(const velt_ns_t &ns, const velt_recipe_t &r, uint8_t tag[VELT_TAG_SIZE])
{
    std::vector<uint8_t> b;
    // 12 bytes of length and count plus 40 per slice is the exact size put_slices writes, so the
    // vector does not grow again.
    b.reserve(12 + r.slices.size() * 40);
    put_slices(&b, r);
    blake3_hasher h;
    blake3_hasher_init(&h);
    // Hashing the namespace bytes before the recipe makes equal recipes in different namespaces
    // get different tags.
    blake3_hasher_update(&h, ns.b, VELT_NS_SIZE);
    blake3_hasher_update(&h, b.data(), b.size());
    blake3_hasher_finalize(&h, tag, VELT_TAG_SIZE);
}

int velt_dec_hello(const uint8_t *p, size_t n, velt_hello_t *m)
{
    rd_t r{p, n};
    m->version = r.u16();
    uint16_t pad = r.u16();
    m->mode = r.u32();
    m->connect_flags = r.u32();
    r.copy(m->token, VELT_NS_SIZE);
    // The padding is checked only after the fixed fields are read. A short buffer still gets
    // VELT_W_BAD later from r.done().
    if (pad != 0)
        return VELT_W_BAD;
    m->profile = r.text();
    m->application = r.text();
    return r.done();
}

int velt_dec_hello_reply(const uint8_t *p, size_t n, velt_hello_reply_t *m)
{
    rd_t r{p, n};
    m->status = r.u32();
    m->version = r.u16();
    m->tag_len = r.u16();
    m->max_frame = r.u32();
    // tag_len must be 1 to 255. The r.ok guard leaves short input to r.done(), which also returns
    // VELT_W_BAD.
    if (r.ok && (m->tag_len == 0 || m->tag_len > 255))
        return VELT_W_BAD;
    return r.done();
}

int velt_dec_status(const uint8_t *p, size_t n, uint32_t *status)
{
    rd_t r{p, n};
    *status = r.u32();
    return r.done();
}

int velt_dec_open(const uint8_t *p, size_t n)
{
    rd_t r{p, n};
    uint32_t zero = r.u32();
    // A truncated payload falls through to r.done(), which is VELT_W_BAD. Only a complete,
    // zero-valued u32 with nothing after it gives VELT_W_OK.
    return r.ok && zero != 0 ? VELT_W_BAD : r.done();
}

int velt_dec_ids(const uint8_t *p, size_t n, bool with_lead, uint8_t *lead,
                 std::vector<velt_id_t> *ids)
{
    rd_t r{p, n};
    if (with_lead) {
        *lead = r.u8();
        uint8_t pad8 = r.u8();
        uint16_t pad16 = r.u16();
        // The read-ahead flag may only be 0 or 1.
        if (*lead > 1 || pad8 != 0 || pad16 != 0)
            return VELT_W_BAD;
    }
    uint32_t count = r.u32();
    // The ids must fill the rest of the payload exactly, 32 bytes each, so the final r.done() only
    // confirms the reads.
    if (!r.ok || count > VELT_IDS_MAX || (uint64_t)count * VELT_ID_SIZE != r.n)
        return VELT_W_BAD;
    ids->resize(count);
    for (velt_id_t &id : *ids)
        r.copy(id.b, VELT_ID_SIZE);
    return r.done();
}

int velt_dec_have_reply(const uint8_t *p, size_t n, uint32_t *status, std::vector<uint8_t> *have)
{
    rd_t r{p, n};
    *status = r.u32();
    // A non-zero status with no further bytes is a complete refusal, and have is left untouched. A
    // non-zero status followed by a count is still decoded in full.
    if (r.ok && r.n == 0 && *status != 0)
        return VELT_W_OK; /* a refusal carries the status alone */
    uint32_t count = r.u32();
    // There is one byte per id, so the count must equal the remaining bytes exactly.
    if (!r.ok || count > VELT_IDS_MAX || count != r.n)
        return VELT_W_BAD;
    const uint8_t *b = r.bytes(count);
    have->assign(b, b + count);
    return r.done();
}

int velt_dec_chunks(const uint8_t *p, size_t n, bool with_status, uint32_t *status,
                    std::vector<velt_chunk_ref_t> *chunks)
{
    rd_t r{p, n};
    *status = with_status ? r.u32() : 0;
    // As in the HAVE reply, a non-zero status alone is a complete refusal, and chunks is left
    // untouched.
    if (with_status && r.ok && r.n == 0 && *status != 0)
        return VELT_W_OK;
    uint32_t count = r.u32();
    /* Each chunk takes at least its 44-byte head. */
    if (!r.ok || count > VELT_IDS_MAX || (uint64_t)count * 44u > r.n)
        return VELT_W_BAD;
    chunks->resize(count);
    for (velt_chunk_ref_t &c : *chunks) {
        r.copy(c.id.b, VELT_ID_SIZE);
        c.codec = r.u8();
        uint8_t pad8 = r.u8();
        uint16_t pad16 = r.u16();
        c.raw_len = r.u32();
        c.stored_len = r.u32();
        // The codec may set only the ZSTD and AES-GCM bits; any other bit refuses the frame. A raw
        // length of 0 is refused, but a stored length of 0 passes.
        if (!r.ok || pad8 != 0 || pad16 != 0 || c.raw_len == 0 || c.raw_len > VELT_CHUNK_RAW_MAX ||
            c.stored_len > VELT_CHUNK_STORED_MAX || (c.codec & ~(VELT_CODEC_ZSTD | VELT_CODEC_AESGCM)))
            return VELT_W_BAD;
        // data points into the caller's buffer, so each chunk is valid only while that buffer
        // lives. A short stored part yields nullptr here and VELT_W_BAD from r.done().
        c.data = r.bytes(c.stored_len);
    }
    return r.done();
}

int velt_dec_commit(const uint8_t *p, size_t n, uint8_t tag[VELT_TAG_SIZE], velt_recipe_t *rec)
{
    rd_t r{p, n};
    // A short tag leaves the reader bad, so get_slices fails on its first check.
    r.copy(tag, VELT_TAG_SIZE);
    if (!get_slices(&r, rec))
        return VELT_W_BAD;
    return r.done();
}

int velt_dec_recipe_request(const uint8_t *p, size_t n, uint8_t tag[VELT_TAG_SIZE])
{
    rd_t r{p, n};
    r.copy(tag, VELT_TAG_SIZE);
    return r.done();
}

int velt_dec_recipe_reply(const uint8_t *p, size_t n, uint32_t *status, velt_recipe_t *rec)
{
    rd_t r{p, n};
    *status = r.u32();
    // With a non-zero status, nothing may follow it, and rec is left untouched.
    if (r.ok && *status != 0)
        return r.done();
    if (!get_slices(&r, rec))
        return VELT_W_BAD;
    return r.done();
}

int velt_dec_recipe_bytes(const uint8_t *p, size_t n, velt_recipe_t *rec)
{
    rd_t r{p, n};
    if (!get_slices(&r, rec))
        return VELT_W_BAD;
    return r.done();
}

std::string velt_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    // Each byte becomes two digits, high nibble first; n = 0 gives an empty string.
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

bool velt_unhex(const char *text, size_t len, uint8_t *out, size_t n)
{
    // The length must be exactly 2n, and upper- and lower-case digits are both accepted. On a bad
    // digit, out may already hold the bytes decoded before it.
    if (text == nullptr || len != 2 * n)
        return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; i++) {
        int hi = val(text[2 * i]);
        int lo = val(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}
