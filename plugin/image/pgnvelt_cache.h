/*
 * pgnvelt_cache.h - the read-ahead and write-behind caches of a
 * block-transfer image: generic buffers over one callback and its context.
 * The read-ahead cache turns small sequential reads into few large
 * retrievals; the write-behind cache gathers small sequential writes into
 * large stores. Neither takes a lock: a cache belongs to one image, used by
 * one thread at a time.
 *
 * Results: 0, 22 (no cache, no data, a zero length, data that do not fit)
 * or the callback's result unchanged.
 */
#ifndef QV_PGNVELT_CACHE_H
#define QV_PGNVELT_CACHE_H

#include <cstdint>
#include <memory>

typedef int32_t (*pgn_read_cb_t)(void *buf, uint64_t offset, uint64_t len, void *ctx,
                                 uint64_t *bytes_read);
typedef int32_t (*pgn_write_cb_t)(const void *buf, uint64_t offset, uint64_t len, void *ctx);

struct read_ahead_cache_t {
    pgn_read_cb_t read_cb = nullptr;
    void *cb_ctx = nullptr; /* not owned */
    std::unique_ptr<uint8_t[]> buf;
    uint64_t size = 0;
    uint64_t start_offset = 0, end_offset = 0;
    uint8_t eof = 0;
};

struct write_behind_cache_t {
    pgn_write_cb_t write_cb = nullptr;
    void *cb_ctx = nullptr; /* not owned */
    std::unique_ptr<uint8_t[]> buf;
    uint64_t size = 0;
    uint64_t count = 0;
    uint64_t offset = 0, next_offset = 0;
};

/* New caches of `size` bytes (null when memory is short). */
std::unique_ptr<read_ahead_cache_t> pgn_read_ahead_cache_init(uint64_t size, pgn_read_cb_t cb,
                                                              void *ctx);
std::unique_ptr<write_behind_cache_t> pgn_write_behind_cache_init(uint64_t size, pgn_write_cb_t cb,
                                                                  void *ctx);

/* Reads [offset, +len) through the cache; *bytes_read may be short at the
 * end of the image (result 0). */
int32_t read_ahead_cache_read_gp(read_ahead_cache_t *c, void *buf, uint64_t offset, uint64_t len,
                                 uint64_t *bytes_read);

/* Buffers or passes on a write; a write at another offset than the next
 * one first writes out what is buffered. A failed flush keeps the bytes. */
int32_t write_behind_cache_write(write_behind_cache_t *c, const void *data, uint64_t offset,
                                 uint64_t len);
int32_t write_behind_cache_append(write_behind_cache_t *c, const void *data, uint64_t len);
int32_t write_behind_cache_flush(write_behind_cache_t *c);

#endif
