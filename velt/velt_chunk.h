/*
 * velt_chunk.h - one chunk between its bytes and its stored form: the chunk
 * name (BLAKE3-256 of its bytes, or BLAKE3's keyed mode under the
 * credential's name key in the encrypted modes, so names reveal nothing of
 * the bytes), zstd compression when it saves space, and AES-GCM encryption
 * of the payload in the encrypted modes (12-byte random nonce, then
 * ciphertext, then the 16-byte GCM tag; the name is the additional data).
 * The naming scheme and the key derivation are fixed in PROTOCOL.md.
 */
#ifndef QV_VELT_CHUNK_H
#define QV_VELT_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velt_wire.h"

/* Bytes a sealed chunk adds: the 12-byte nonce and the 16-byte GCM tag. */
#define VELT_SEAL_OVERHEAD 28u

/* BLAKE3 derive-key contexts of the sub-keys (PROTOCOL.md, "Naming"). */
#define VELT_CTX_ENC "QUARVELIN velt 2026-12-13 chunk encryption key"
#define VELT_CTX_NAME "QUARVELIN velt 2026-12-13 chunk name key"
#define VELT_CTX_TOKEN "QUARVELIN velt 2026-12-13 namespace token"

/* Keys of a credential. In the encrypted modes a 32-byte master key comes
 * from the pass phrase by PBKDF2-HMAC-SHA256 (once per credential) and the
 * sub-keys from it by BLAKE3's derive-key mode; in modes none and
 * certificate every key is zero and `ns` is the plain namespace (zeros). */
struct velt_keys_t {
    uint32_t mode = 0;
    size_t enc_len = 0;        /* 0 (no encryption), 16 or 32 */
    uint8_t enc_key[32] = {};  /* AES key (its first enc_len bytes) */
    uint8_t name_key[32] = {}; /* BLAKE3 key of chunk names */
    uint8_t ns_token[32] = {}; /* sent at HELLO; never the other keys */
    velt_ns_t ns;              /* the namespace: BLAKE3 of the token */
};

/* 0, or VELT2_E_NOT_SUPPORTED for an unknown mode, VELT2_E_NO_MEMORY. */
uint32_t velt_keys_derive(uint32_t mode, const std::string &pass_phrase, velt_keys_t *keys);
/* Zeroes every key. */
void velt_keys_wipe(velt_keys_t *keys);

/* The namespace of a HELLO token: the plain namespace (zeros) for a token
 * of zeros, else BLAKE3-256 of the token. */
void velt_ns_of_token(const uint8_t token[VELT_NS_SIZE], velt_ns_t *ns);

/* The chunk's name: BLAKE3-256 of its bytes, keyed with k.name_key when
 * the mode encrypts. */
void velt_chunk_id(const velt_keys_t &k, const uint8_t *data, size_t n, velt_id_t *id);

/* Per-thread work space for compression (owned by a store or retrieve). */
struct velt_codec_ctx_t;
struct velt_codec_ctx_deleter {
    void operator()(velt_codec_ctx_t *c) const;
};
using velt_codec_ptr = std::unique_ptr<velt_codec_ctx_t, velt_codec_ctx_deleter>;
velt_codec_ptr velt_codec_new();

/* Stored form of data[0..n): *stored points at it (at data itself when
 * neither compressed nor encrypted, else into cx, valid until cx is used
 * again), *stored_len its length, *codec its codec bits. zstd is tried
 * only when samples of the chunk compress. 0, VELT2_E_NO_MEMORY or
 * VELT2_E_CORRUPT (encryption failed). */
uint32_t velt_chunk_encode(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_id_t &id,
                           const uint8_t *data, size_t n, const uint8_t **stored,
                           size_t *stored_len, uint8_t *codec);

/* Bytes of a stored chunk into *out (raw_len bytes), checked against its
 * id. 0, VELT2_E_AUTH (cannot be decrypted with these keys, or an encrypted
 * chunk without keys), VELT2_E_CORRUPT (bad form or id mismatch). */
uint32_t velt_chunk_decode(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_chunk_ref_t &c,
                           std::vector<uint8_t> *out);

/* As velt_chunk_decode, without a copy where none is needed: *raw points
 * at the chunk's bytes (raw_len of them), c.data itself for a chunk that
 * is neither compressed nor encrypted, else *own, which holds the decoded
 * bytes. The same results. */
uint32_t velt_chunk_open(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_chunk_ref_t &c,
                         std::vector<uint8_t> *own, const uint8_t **raw);

#endif
