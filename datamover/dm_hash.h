/*
 * dm_hash.h - the data mover client's hashing thread: the MD5 of the bytes a
 * read returns is taken off the reading thread, span by span as the bytes
 * are placed in the caller's buffer, so the hash runs beside the receiving
 * and copying of the next pages instead of after them.
 */
#ifndef QV_DM_HASH_H
#define QV_DM_HASH_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

struct dm_hasher_t;

/* One digest: spans are hashed in the order they are added. */
class dm_hash_job_t {
public:
    dm_hash_job_t() = default;
    dm_hash_job_t(const dm_hash_job_t &) = delete;
    dm_hash_job_t &operator=(const dm_hash_job_t &) = delete;
    /* Waits for the spans still queued (they point into the caller's buffer). */
    ~dm_hash_job_t();
    /* Starts a digest, hashed by `h`, or here when h is null. False (no
     * digest) when OpenSSL cannot. */
    bool start(dm_hasher_t *h);
    bool active() const { return ctx_ != nullptr; }
    /* Adds the next span; the bytes must stay unchanged until finish. */
    void add(const void *p, size_t n);
    /* True while spans are queued or being hashed. */
    bool busy();
    /* Waits for every span, then the digest. False without one. */
    bool finish(unsigned char out[16]);

private:
    friend struct dm_hasher_t;
    void wait_idle();
    EVP_MD_CTX *ctx_ = nullptr;
    dm_hasher_t *h_ = nullptr;
    uint64_t queued_ = 0; /* under the hasher's lock */
    uint64_t hashed_ = 0; /* under the hasher's lock */
};

/* The thread; stopped and joined by dm_hasher_free, after its jobs ended. */
dm_hasher_t *dm_hasher_new();
void dm_hasher_free(dm_hasher_t *h);

#endif
