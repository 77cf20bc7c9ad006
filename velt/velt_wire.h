/*
 * velt_wire.h - the block-transfer protocol between libvelt64.so and the
 * appliance's block-transfer service (port 1062): frame header, message
 * bodies and their encoders and decoders. Pure functions of bytes, no I/O;
 * the service in the simulator decodes with the same functions.
 *
 * The protocol is specified in velt/PROTOCOL.md: every message's byte
 * layout, the allowed values of each field, the order of requests, the
 * statuses, the server's time rules, the namespaces and the naming scheme.
 * This file implements that document; where the two differ, this file is
 * wrong. In short: a 12-byte header, then `length` payload bytes, integers
 * big-endian,
 *
 *   u32 magic 0x56454C54 ("VELT") | u8 op | u8 flags (0) | u16 0 | u32 length
 *
 * a reply carries the request's op with VELT_OP_REPLY set and its payload
 * starts with a u32 status. Decoders refuse (VELT_W_BAD) every field
 * outside its allowed values, padding that is not zero and trailing bytes.
 */
#ifndef QV_VELT_WIRE_H
#define QV_VELT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define VELT_MAGIC 0x56454C54u
#define VELT_HDR_SIZE 12
/* 2: BLAKE3 names, namespaces, strict frames (1: SHA-256 names). */
#define VELT_PROTO_VERSION 2
#define VELT_ID_SIZE 32
#define VELT_NS_SIZE 32
#define VELT_TAG_SIZE 32
/* Largest payload of one frame; receivers refuse anything larger. */
#define VELT_FRAME_MAX (24u << 20)
/* Largest chunk (raw bytes) and largest stored form of one. */
#define VELT_CHUNK_RAW_MAX (1u << 20)
#define VELT_CHUNK_STORED_MAX (VELT_CHUNK_RAW_MAX + 1024u)
/* Most ids in one HAVE or GET request; most slices in one recipe. */
#define VELT_IDS_MAX 16384u
#define VELT_RECIPE_MAX ((VELT_FRAME_MAX - 64u) / 40u)
/* Longest profile and application texts. */
#define VELT_TEXT_MAX 255u

/* Operations. */
#define VELT_OP_HELLO 0x01  /* mode, connect flags, namespace token, profile, application */
#define VELT_OP_OPEN 0x02   /* u32 0 */
#define VELT_OP_HAVE 0x03   /* ids -> one byte per id: 1 stored, 0 missing */
#define VELT_OP_PUT 0x04    /* chunks (stored form) */
#define VELT_OP_COMMIT 0x05 /* tag + recipe */
#define VELT_OP_RECIPE 0x06 /* tag -> recipe */
#define VELT_OP_GET 0x07    /* read-ahead flag, ids -> chunks */
#define VELT_OP_REPLY 0x80

/* Chunk codec bits. */
#define VELT_CODEC_ZSTD 0x01
#define VELT_CODEC_AESGCM 0x02

/* Decoder results. */
#define VELT_W_OK 0
#define VELT_W_SHORT 1 /* fewer bytes than the frame or field needs */
#define VELT_W_BAD (-1) /* malformed: wrong magic, bound exceeded, trailing bytes */

struct velt_hdr_t {
    uint8_t op = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
};

struct velt_id_t {
    uint8_t b[VELT_ID_SIZE];
};

/* A namespace of the store: zeros for the plain one (modes none and
 * certificate, whose chunks the server checks), else BLAKE3-256 of the
 * connection's namespace token. */
struct velt_ns_t {
    uint8_t b[VELT_NS_SIZE] = {};
};

struct velt_hello_t {
    uint16_t version = VELT_PROTO_VERSION;
    uint32_t mode = 0;
    uint32_t connect_flags = 0;
    uint8_t token[VELT_NS_SIZE] = {}; /* zeros in modes none and certificate */
    std::string profile;
    std::string application;
};

struct velt_hello_reply_t {
    uint32_t status = 0;
    uint16_t version = VELT_PROTO_VERSION;
    uint16_t tag_len = VELT_TAG_SIZE;
    uint32_t max_frame = VELT_FRAME_MAX;
};

/* One chunk in stored form (PUT, GET reply). `data` points into the frame. */
struct velt_chunk_ref_t {
    velt_id_t id;
    uint8_t codec = 0;
    uint32_t raw_len = 0;
    uint32_t stored_len = 0;
    const uint8_t *data = nullptr;
};

struct velt_slice_t {
    velt_id_t id;
    uint32_t off = 0;
    uint32_t len = 0;
};

struct velt_recipe_t {
    uint64_t length = 0;
    std::vector<velt_slice_t> slices;
};

/* Frame header: pack into 12 bytes; unpack checks the magic, the flags and
 * padding (zero) and the bound (VELT_W_BAD) and needs 12 bytes
 * (VELT_W_SHORT). */
void velt_hdr_pack(const velt_hdr_t &h, uint8_t out[VELT_HDR_SIZE]);
int velt_hdr_unpack(const uint8_t *in, size_t len, velt_hdr_t *h);

/* Encoders append a whole frame (header and payload) to `out`. */
void velt_enc_hello(const velt_hello_t &m, std::vector<uint8_t> *out);
void velt_enc_hello_reply(const velt_hello_reply_t &m, std::vector<uint8_t> *out);
void velt_enc_status(uint8_t op, uint32_t status, std::vector<uint8_t> *out);
void velt_enc_ids(uint8_t op, uint8_t lead, const std::vector<velt_id_t> &ids,
                  std::vector<uint8_t> *out);
void velt_enc_have_reply(const std::vector<uint8_t> &have, std::vector<uint8_t> *out);
/* PUT and the GET reply: chunks follow a count written by velt_enc_chunks_begin;
 * velt_enc_chunk appends one, velt_enc_chunks_end fixes count and length. */
size_t velt_enc_chunks_begin(uint8_t op, bool with_status, std::vector<uint8_t> *out);
void velt_enc_chunk(const velt_chunk_ref_t &c, std::vector<uint8_t> *out);
void velt_enc_chunks_end(size_t start, uint32_t count, std::vector<uint8_t> *out);
/* The same GET reply (status 0) laid out at once for chunks whose heads
 * are known: *out is sized to the whole frame (bytes it held before are
 * overwritten, not cleared first), the header and every head written; the
 * stored bytes of chunk k belong at (*at)[k], for the caller to fill. */
void velt_enc_get_reply_heads(const std::vector<velt_chunk_ref_t> &heads, std::vector<uint8_t> *out,
                              std::vector<size_t> *at);
void velt_enc_commit(const uint8_t tag[VELT_TAG_SIZE], const velt_recipe_t &r,
                     std::vector<uint8_t> *out);
void velt_enc_recipe_request(const uint8_t tag[VELT_TAG_SIZE], std::vector<uint8_t> *out);
void velt_enc_recipe_reply(uint32_t status, const velt_recipe_t &r, std::vector<uint8_t> *out);

/* The recipe's own encoding (u64 length, u32 count, slices) and its tag:
 * BLAKE3-256 of the namespace's 32 bytes followed by that encoding, so
 * equal content in one namespace gets equal tags, a tag never names
 * BLOBs of two namespaces, and the server checks it. */
void velt_recipe_bytes(const velt_recipe_t &r, std::vector<uint8_t> *out);
void velt_recipe_hash(const velt_ns_t &ns, const velt_recipe_t &r, uint8_t tag[VELT_TAG_SIZE]);

/* Payload decoders (p = payload after the header, n = its length). Return
 * VELT_W_OK or VELT_W_BAD; never read outside [p, p + n). */
int velt_dec_hello(const uint8_t *p, size_t n, velt_hello_t *m);
int velt_dec_hello_reply(const uint8_t *p, size_t n, velt_hello_reply_t *m);
int velt_dec_status(const uint8_t *p, size_t n, uint32_t *status);
/* OPEN request: its u32 must be 0. */
int velt_dec_open(const uint8_t *p, size_t n);
/* HAVE request (lead byte absent) or GET request (lead = read-ahead flag,
 * 0 or 1). */
int velt_dec_ids(const uint8_t *p, size_t n, bool with_lead, uint8_t *lead,
                 std::vector<velt_id_t> *ids);
int velt_dec_have_reply(const uint8_t *p, size_t n, uint32_t *status, std::vector<uint8_t> *have);
/* PUT request (with_status false) or GET reply (true). */
int velt_dec_chunks(const uint8_t *p, size_t n, bool with_status, uint32_t *status,
                    std::vector<velt_chunk_ref_t> *chunks);
int velt_dec_commit(const uint8_t *p, size_t n, uint8_t tag[VELT_TAG_SIZE], velt_recipe_t *r);
int velt_dec_recipe_request(const uint8_t *p, size_t n, uint8_t tag[VELT_TAG_SIZE]);
int velt_dec_recipe_reply(const uint8_t *p, size_t n, uint32_t *status, velt_recipe_t *r);
/* A recipe body as velt_recipe_bytes writes it (the store keeps it so). */
int velt_dec_recipe_bytes(const uint8_t *p, size_t n, velt_recipe_t *r);

/* Lower-case hex of bytes, and back (exactly 2*n digits; false otherwise). */
std::string velt_hex(const uint8_t *p, size_t n);
bool velt_unhex(const char *text, size_t len, uint8_t *out, size_t n);

#endif
