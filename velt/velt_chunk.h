/*
 * velt_chunk.h - one chunk between its bytes and its stored form: the chunk
 * id (SHA-256, or HMAC-SHA256 under the credential's key in the encrypted
 * modes, so ids reveal nothing of the bytes), zstd compression when it
 * saves space, and AES-GCM encryption of the payload in the encrypted modes
 * (12-byte random nonce, then ciphertext, then the 16-byte GCM tag; the id
 * is the additional data).
 */
#ifndef QV_VELT_CHUNK_H
#define QV_VELT_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velt_wire.h"

/* Keys of a credential; derived once with PBKDF2-HMAC-SHA256. */
struct velt_keys_t {
    uint32_t mode = 0;
    size_t enc_len = 0;      /* 0 (no encryption), 16 or 32 */
    uint8_t enc_key[32] = {};
    uint8_t mac_key[32] = {}; /* id key in the encrypted modes */
};

/* 0, or VELT2_E_NOT_SUPPORTED for an unknown mode, VELT2_E_NO_MEMORY. */
uint32_t velt_keys_derive(uint32_t mode, const std::string &pass_phrase, velt_keys_t *keys);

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
