/*
 * pgnvelt_cache.cpp - the read-ahead and write-behind caches of
 * block-transfer images (see pgnvelt_cache.h).
 */
#include "pgnvelt_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log.h"

namespace {

// Returned for a null or unusable argument, for a zero-length read, and for an append that is
// empty or does not fit.
const int32_t E_INVAL = 22;

// Logs a failed read_cb under the name of read_ahead_cache_read_gp as two ERROR lines, giving the
// requested range and the code.
void log_read_failure(uint64_t offset, uint64_t len, int32_t rc)
{
    static const char *const fn = "read_ahead_cache_read_gp";
    PLOG(LOG_ERROR, nullptr, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", fn,
         (long long)offset, (long long)len, rc);
    PLOG(LOG_ERROR, nullptr, "%s: retval=%d\n", fn, rc);
}

} // namespace

namespace {

/* A cache record with a buffer of `size` bytes and its context; null when
 * memory is short or size is 0. */
template <typename C> std::unique_ptr<C> cache_new(uint64_t size, void *ctx)
{
    // With the nothrow allocation, short memory gives null rather than an exception; when size is
    // 0, the record just made is released on return.
    std::unique_ptr<C> c(new (std::nothrow) C());
    if (c == nullptr || size == 0)
        return nullptr;
    c->buf.reset(new (std::nothrow) uint8_t[size]);
    if (c->buf == nullptr)
        return nullptr;
    // size is set only after the buffer exists, so a record returned with a non-zero size has a
    // buffer of exactly that many bytes.
    c->size = size;
    c->cb_ctx = ctx;
    return c;
}

} // namespace

std::unique_ptr<read_ahead_cache_t> pgn_read_ahead_cache_init(uint64_t size, pgn_read_cb_t cb,
                                                              void *ctx)
{
    PLOG(LOG_DEBUG, nullptr, "%s: initialize using cache size %llu\n", "pgn_read_ahead_cache_init",
         (unsigned long long)size);
    std::unique_ptr<read_ahead_cache_t> c = cache_new<read_ahead_cache_t>(size, ctx);
    if (c != nullptr)
        c->read_cb = cb;
    return c;
}

std::unique_ptr<write_behind_cache_t> pgn_write_behind_cache_init(uint64_t size, pgn_write_cb_t cb,
                                                                  void *ctx)
{
    std::unique_ptr<write_behind_cache_t> c = cache_new<write_behind_cache_t>(size, ctx);
    if (c != nullptr)
        c->write_cb = cb;
    return c;
}

int32_t read_ahead_cache_read_gp(read_ahead_cache_t *c, void *buf, uint64_t offset, uint64_t len,
                                 uint64_t *bytes_read)
{
    static const char *const fn = "read_ahead_cache_read_gp";
    if (c == nullptr || bytes_read == nullptr)
        return E_INVAL;
    *bytes_read = 0;
    // After a refill returned nothing, a read at or past that point ends at once with zero bytes
    // and result 0, and read_cb is not called again.
    if (c->eof != 0 && offset >= c->end_offset)
        return 0;
    // A request larger than the whole buffer bypasses it: read_cb fills the caller's buffer
    // directly, and the cached window stays as it was.
    if (len > c->size) {
        int32_t rc = c->read_cb(buf, offset, len, c->cb_ctx, bytes_read);
        if (rc != 0)
            log_read_failure(offset, len, rc);
        return rc;
    }
    // On a backwards read the window is emptied and eof is cleared, so the loop refills from the
    // new offset.
    if (offset < c->start_offset) {
        PLOG(LOG_TRACE, nullptr,
             "%s: seeking backwards, offset=%lld, start_offset=%lld, "
             "end_offset=%lld, len=%lld, "
             "eof=%u\n",
             fn, (long long)offset, (long long)c->start_offset, (long long)c->end_offset,
             (long long)len, (unsigned)c->eof);
        c->eof = 0;
        c->start_offset = c->end_offset = 0;
    }
    if (len == 0) {
        PLOG(LOG_ERROR, nullptr, "%s: retval=%d\n", fn, E_INVAL);
        return E_INVAL;
    }
    auto *out = static_cast<uint8_t *>(buf);
    for (;;) {
        PLOG(LOG_TRACE, nullptr,
             "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, "
             "eof=%u\n",
             fn, (long long)offset, (long long)c->start_offset, (long long)c->end_offset,
             (long long)len, (unsigned)c->eof);
        // When offset lies outside [start_offset, end_offset), the whole buffer is refilled from
        // offset. With size 4096, a read of 3000 at 0 fills [0, 4096) and copies 3000; a later
        // read of 2000 at 3000 copies 1096, refills [4096, 8192) and copies the other 904.
        if (offset < c->start_offset || offset >= c->end_offset) {
            uint64_t got = 0;
            int32_t rc = c->read_cb(c->buf.get(), offset, c->size, c->cb_ctx, &got);
            if (rc != 0) {
                log_read_failure(offset, c->size, rc);
                return rc;
            }
            c->start_offset = offset;
            c->end_offset = offset + got;
            // An empty refill marks the end: the loop stops, and *bytes_read keeps what was copied
            // so far, giving a short read with result 0.
            if (got == 0) {
                c->eof = 1;
                break;
            }
            continue;
        }
        // A short refill (got < size) is copied from only as far as it reaches; the next pass
        // refills after it.
        uint64_t n = std::min(len, c->end_offset - offset);
        memcpy(out, c->buf.get() + (offset - c->start_offset), n);
        *bytes_read += n;
        if (n == len || c->eof != 0)
            break;
        offset += n;
        out += n;
        len -= n;
    }
    PLOG(LOG_TRACE, nullptr,
         "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", fn,
         (long long)c->start_offset, (long long)c->end_offset, (long long)*bytes_read,
         (unsigned)c->eof);
    return 0;
}

int32_t write_behind_cache_append(write_behind_cache_t *c, const void *data, uint64_t len)
{
    // The test size - count < len rejects data that would not fit, without overflowing a sum;
    // offset stays at the start of the buffered data while next_offset follows its end.
    if (c == nullptr || c->buf == nullptr || data == nullptr || len == 0 ||
        c->size - c->count < len)
        return E_INVAL;
    memcpy(c->buf.get() + c->count, data, len);
    c->count += len;
    c->next_offset += len;
    return 0;
}

int32_t write_behind_cache_flush(write_behind_cache_t *c)
{
    if (c == nullptr)
        return E_INVAL;
    if (c->count == 0)
        return 0;
    // The buffered bytes always start at offset; on failure nothing moves, so the next flush sends
    // the same bytes again.
    int32_t rc = c->write_cb(c->buf.get(), c->offset, c->count, c->cb_ctx);
    if (rc != 0)
        return rc;
    c->offset += c->count;
    c->next_offset = c->offset;
    c->count = 0;
    return 0;
}

int32_t write_behind_cache_write(write_behind_cache_t *c, const void *data, uint64_t offset,
                                 uint64_t len)
{
    if (c == nullptr || data == nullptr)
        return E_INVAL;
    int32_t rc = 0;
    // When the data is not contiguous with what is buffered, the buffer is written out first and a
    // new run starts at offset.
    if (offset != c->next_offset) {
        if ((rc = write_behind_cache_flush(c)) != 0)
            return rc;
        c->offset = c->next_offset = offset;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    if (len > c->size) {
        if ((rc = write_behind_cache_flush(c)) != 0)
            return rc;
        if ((rc = c->write_cb(p, offset, len, c->cb_ctx)) == 0)
            c->offset = c->next_offset = offset + len;
        return rc;
    }
    // Overflow is split: with size 4096, count 4000 and len 200, 96 bytes top up the buffer, 4096
    // are flushed and 104 start the next run. The rest fits because len <= size here.
    if (c->count + len > c->size) {
        uint64_t first = c->size - c->count;
        if ((rc = write_behind_cache_append(c, p, first)) == 0 &&
            (rc = write_behind_cache_flush(c)) == 0)
            rc = write_behind_cache_append(c, p + first, len - first);
        return rc;
    }
    // A buffer that is filled exactly is flushed now rather than on the next write.
    if ((rc = write_behind_cache_append(c, p, len)) == 0 && c->count == c->size)
        rc = write_behind_cache_flush(c);
    return rc;
}
