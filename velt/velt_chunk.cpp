/*
 * velt_chunk.cpp - chunk names, keys, compression and encryption
 * (velt_chunk.h), with BLAKE3 (names, sub-keys), OpenSSL (PBKDF2, AES-GCM)
 * and zstd.
 */
#include "velt_chunk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <blake3.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zstd.h>

#include "velt2.h"

struct velt_codec_ctx_t {
    ZSTD_CCtx *cctx = nullptr;
    ZSTD_DCtx *dctx = nullptr;
    std::vector<uint8_t> tmp;    /* compressed form */
    std::vector<uint8_t> sealed; /* encrypted form */
};

void velt_codec_ctx_deleter::operator()(velt_codec_ctx_t *c) const
{
    if (c == nullptr)
        return;
    ZSTD_freeCCtx(c->cctx);
    ZSTD_freeDCtx(c->dctx);
    delete c;
}

velt_codec_ptr velt_codec_new()
{
    velt_codec_ptr c(new velt_codec_ctx_t);
    c->cctx = ZSTD_createCCtx();
    c->dctx = ZSTD_createDCtx();
    if (c->cctx == nullptr || c->dctx == nullptr)
        return nullptr;
    return c;
}

namespace {

/* BLAKE3 finds the processor's features on its first use and keeps them in
 * a plain global, which two threads hashing for the first time would both
 * write. Hashing once during static initialisation, while the program (or
 * this library, as it is loaded) runs no thread of ours yet, leaves every
 * later use a read. */
[[maybe_unused]] const bool BLAKE3_FEATURES_FOUND = [] {
    static const uint8_t zeros[4096] = {};
    uint8_t out[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, zeros, sizeof zeros);
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
}();

const size_t NONCE = 12;
const size_t GCM_TAG = 16;
static_assert(NONCE + GCM_TAG == VELT_SEAL_OVERHEAD, "sealed form");
const int ZSTD_LEVEL = 1;
const int KDF_ROUNDS = 20000;

struct cipher_ctx_t {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ~cipher_ctx_t() { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER *cipher_of(size_t key_len)
{
    return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

/* AES-GCM of p[0..n) appended to *out as nonce | ciphertext | tag. */
bool seal(const velt_keys_t &k, const velt_id_t &id, const uint8_t *p, size_t n,
          std::vector<uint8_t> *out)
{
    cipher_ctx_t cx;
    size_t at = out->size();
    out->resize(at + NONCE + n + GCM_TAG);
    uint8_t *nonce = out->data() + at;
    int len = 0;
    if (cx.c == nullptr || RAND_bytes(nonce, (int)NONCE) != 1 ||
        EVP_EncryptInit_ex(cx.c, cipher_of(k.enc_len), nullptr, k.enc_key, nonce) != 1 ||
        EVP_EncryptUpdate(cx.c, nullptr, &len, id.b, VELT_ID_SIZE) != 1 ||
        EVP_EncryptUpdate(cx.c, nonce + NONCE, &len, p, (int)n) != 1 ||
        EVP_EncryptFinal_ex(cx.c, nonce + NONCE + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(cx.c, EVP_CTRL_GCM_GET_TAG, (int)GCM_TAG, nonce + NONCE + n) != 1)
        return false;
    return true;
}

/* Opens nonce | ciphertext | tag into *out; false when it does not
 * authenticate under this key. */
bool open_sealed(const velt_keys_t &k, const velt_id_t &id, const uint8_t *p, size_t n,
                 std::vector<uint8_t> *out)
{
    if (n < NONCE + GCM_TAG)
        return false;
    size_t body = n - NONCE - GCM_TAG;
    out->resize(body);
    cipher_ctx_t cx;
    int len = 0;
    uint8_t tag[GCM_TAG];
    memcpy(tag, p + NONCE + body, GCM_TAG);
    return cx.c != nullptr &&
           EVP_DecryptInit_ex(cx.c, cipher_of(k.enc_len), nullptr, k.enc_key, p) == 1 &&
           EVP_DecryptUpdate(cx.c, nullptr, &len, id.b, VELT_ID_SIZE) == 1 &&
           EVP_DecryptUpdate(cx.c, out->data(), &len, p + NONCE, (int)body) == 1 &&
           EVP_CIPHER_CTX_ctrl(cx.c, EVP_CTRL_GCM_SET_TAG, (int)GCM_TAG, tag) == 1 &&
           EVP_DecryptFinal_ex(cx.c, out->data() + len, &len) == 1;
}

} // namespace

namespace {

/* BLAKE3's derive-key mode: 32 bytes of `context` from `material`. */
void derive(const char *context, const uint8_t *material, size_t n, uint8_t out[32])
{
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, context);
    blake3_hasher_update(&h, material, n);
    blake3_hasher_finalize(&h, out, 32);
}

} // namespace

uint32_t velt_keys_derive(uint32_t mode, const std::string &pass, velt_keys_t *k)
{
    *k = velt_keys_t();
    k->mode = mode;
    if (mode == VELT2_MODE_NONE)
        return VELT2_OK;
    if (mode != VELT2_MODE_AES128 && mode != VELT2_MODE_AES256)
        return VELT2_E_NOT_SUPPORTED;
    k->enc_len = mode == VELT2_MODE_AES128 ? 16 : 32;
    /* The salt names the mode, so the two modes never share keys or names. */
    char salt[40];
    int sl = snprintf(salt, sizeof salt, "quarvelin-velt-%08x", mode);
    uint8_t master[32];
    if (PKCS5_PBKDF2_HMAC(pass.data(), (int)pass.size(), reinterpret_cast<uint8_t *>(salt), sl,
                          KDF_ROUNDS, EVP_sha256(), (int)sizeof master, master) != 1)
        return VELT2_E_NO_MEMORY;
    derive(VELT_CTX_ENC, master, sizeof master, k->enc_key);
    derive(VELT_CTX_NAME, master, sizeof master, k->name_key);
    derive(VELT_CTX_TOKEN, master, sizeof master, k->ns_token);
    OPENSSL_cleanse(master, sizeof master);
    velt_ns_of_token(k->ns_token, &k->ns);
    return VELT2_OK;
}

void velt_keys_wipe(velt_keys_t *k)
{
    OPENSSL_cleanse(k->enc_key, sizeof k->enc_key);
    OPENSSL_cleanse(k->name_key, sizeof k->name_key);
    OPENSSL_cleanse(k->ns_token, sizeof k->ns_token);
}

void velt_ns_of_token(const uint8_t token[VELT_NS_SIZE], velt_ns_t *ns)
{
    static const uint8_t zero[VELT_NS_SIZE] = {};
    if (memcmp(token, zero, VELT_NS_SIZE) == 0) {
        *ns = velt_ns_t();
        return;
    }
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, token, VELT_NS_SIZE);
    blake3_hasher_finalize(&h, ns->b, VELT_NS_SIZE);
}

/* One update over the whole chunk: BLAKE3 then hashes its 1 KiB pieces
 * side by side in the largest subtrees it can (16 at once with AVX-512).
 * Feeding it in steps with the next bytes prefetched, as SHA-256 wanted,
 * was a quarter slower here. */
void velt_chunk_id(const velt_keys_t &k, const uint8_t *data, size_t n, velt_id_t *id)
{
    blake3_hasher h;
    if (k.enc_len == 0)
        blake3_hasher_init(&h);
    else
        blake3_hasher_init_keyed(&h, k.name_key);
    blake3_hasher_update(&h, data, n);
    blake3_hasher_finalize(&h, id->b, VELT_ID_SIZE);
}

namespace {

/* Samples a chunk is probed with before it is compressed whole. */
const size_t PROBE_SAMPLE = 4096;
const int PROBE_SAMPLES = 4;

/* Might the chunk compress? Samples spread over it are compressed alone; a
 * chunk none of whose samples shrinks by 1/16 (already compressed or
 * encrypted bytes) is not worth the whole pass, which would cost more
 * than hashing it. Small chunks are always tried. */
bool worth_compressing(velt_codec_ctx_t *cx, const uint8_t *data, size_t n)
{
    if (n <= 4 * PROBE_SAMPLE * PROBE_SAMPLES)
        return true;
    uint8_t out[PROBE_SAMPLE + 512];
    static_assert(sizeof out >= ZSTD_COMPRESSBOUND(PROBE_SAMPLE), "probe buffer");
    for (int i = 0; i < PROBE_SAMPLES; i++) {
        size_t at = (n - PROBE_SAMPLE) / (PROBE_SAMPLES - 1) * (size_t)i;
        size_t z = ZSTD_compressCCtx(cx->cctx, out, sizeof out, data + at, PROBE_SAMPLE,
                                     ZSTD_LEVEL);
        if (!ZSTD_isError(z) && z < PROBE_SAMPLE - PROBE_SAMPLE / 16)
            return true;
    }
    return false;
}

} // namespace

uint32_t velt_chunk_encode(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_id_t &id,
                           const uint8_t *data, size_t n, const uint8_t **stored,
                           size_t *stored_len, uint8_t *codec)
{
    *codec = 0;
    const uint8_t *p = data;
    size_t len = n;
    if (worth_compressing(cx, data, n)) {
        size_t bound = ZSTD_compressBound(n);
        if (cx->tmp.size() < bound)
            cx->tmp.resize(bound);
        size_t z = ZSTD_compressCCtx(cx->cctx, cx->tmp.data(), bound, data, n, ZSTD_LEVEL);
        /* Compressed only when it saves at least 1/32 of the chunk. */
        if (!ZSTD_isError(z) && z < n - n / 32) {
            p = cx->tmp.data();
            len = z;
            *codec |= VELT_CODEC_ZSTD;
        }
    }
    if (k.enc_len == 0) {
        *stored = p;
        *stored_len = len;
        return VELT2_OK;
    }
    *codec |= VELT_CODEC_AESGCM;
    cx->sealed.clear();
    if (!seal(k, id, p, len, &cx->sealed))
        return VELT2_E_CORRUPT;
    *stored = cx->sealed.data();
    *stored_len = cx->sealed.size();
    return VELT2_OK;
}

namespace {

/* Did the raw bytes p[0..n) give the chunk's id? */
bool matches(const velt_keys_t &k, const velt_chunk_ref_t &c, const uint8_t *p, size_t n)
{
    velt_id_t check;
    velt_chunk_id(k, p, n, &check);
    return memcmp(check.b, c.id.b, VELT_ID_SIZE) == 0;
}

} // namespace

uint32_t velt_chunk_open(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_chunk_ref_t &c,
                         std::vector<uint8_t> *own, const uint8_t **raw)
{
    *raw = nullptr;
    if (c.codec == 0 && k.enc_len == 0) {
        /* Stored as it is: checked and used where it lies. */
        if (c.stored_len != c.raw_len || !matches(k, c, c.data, c.stored_len))
            return VELT2_E_CORRUPT;
        *raw = c.data;
        return VELT2_OK;
    }
    uint32_t rc = velt_chunk_decode(cx, k, c, own);
    if (rc == VELT2_OK)
        *raw = own->data();
    return rc;
}

uint32_t velt_chunk_decode(velt_codec_ctx_t *cx, const velt_keys_t &k, const velt_chunk_ref_t &c,
                           std::vector<uint8_t> *out)
{
    const uint8_t *p = c.data;
    size_t n = c.stored_len;
    std::vector<uint8_t> plain;
    if (c.codec & VELT_CODEC_AESGCM) {
        if (k.enc_len == 0 || !open_sealed(k, c.id, p, n, &plain))
            return VELT2_E_AUTH;
        p = plain.data();
        n = plain.size();
    } else if (k.enc_len != 0) {
        return VELT2_E_AUTH; /* plain data under an encrypting credential */
    }
    if (c.codec & VELT_CODEC_ZSTD) {
        out->resize(c.raw_len);
        size_t d = ZSTD_decompressDCtx(cx->dctx, out->data(), c.raw_len, p, n);
        if (ZSTD_isError(d) || d != c.raw_len)
            return VELT2_E_CORRUPT;
    } else {
        if (n != c.raw_len)
            return VELT2_E_CORRUPT;
        out->assign(p, p + n);
    }
    return matches(k, c, out->data(), out->size()) ? VELT2_OK : VELT2_E_CORRUPT;
}
