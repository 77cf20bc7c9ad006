/*
 * velt_retrieve.cpp - the retrieve path of libvelt64.so: a BLOB's recipe is
 * fetched once, any byte range is then read by fetching only the chunks
 * under it (a few at a time, through a small cache of decoded chunks), each
 * checked against its id. With VELT2_RETRIEVE_READ_AHEAD the client fetches
 * larger groups ahead of the position and the server reads ahead on disk.
 */
#include <algorithm>
#include <new>

#include "velt_int.h"

namespace {

/* Decoded chunk bytes kept between reads. */
const size_t CACHE_BYTES = 32u << 20;
/* Raw bytes fetched by one GET at most (without / with read-ahead). */
const size_t GROUP_BYTES = 4u << 20;
const size_t GROUP_BYTES_AHEAD = 16u << 20;

velt_cached_t *cache_find(velt2_retrieve_s *r, const velt_id_t &id)
{
    for (auto it = r->cache.begin(); it != r->cache.end(); ++it) {
        if (memcmp(it->id.b, id.b, VELT_ID_SIZE) == 0) {
            r->cache.splice(r->cache.begin(), r->cache, it);
            return &r->cache.front();
        }
    }
    return nullptr;
}

void cache_put(velt2_retrieve_s *r, const velt_id_t &id, std::vector<uint8_t> &&bytes)
{
    r->cache_bytes += bytes.size();
    r->cache.push_front({id, std::move(bytes)});
    while (r->cache_bytes > CACHE_BYTES && r->cache.size() > 1) {
        r->cache_bytes -= r->cache.back().bytes.size();
        r->cache.pop_back();
    }
}

/* Ids of the uncached chunks from slice i on, up to `end` (or further
 * with read-ahead), at most a group's worth; *next the slice after them. */
void group_ids(velt2_retrieve_s *r, size_t i, uint64_t end, std::vector<velt_id_t> *ids,
               size_t *next)
{
    bool ahead = (r->flags & VELT2_RETRIEVE_READ_AHEAD) != 0;
    size_t limit = ahead ? GROUP_BYTES_AHEAD : GROUP_BYTES;
    size_t bytes = 0, j = i;
    for (; j < r->recipe.slices.size() && bytes < limit; j++) {
        if (!ahead && r->starts[j] >= end)
            break;
        const velt_id_t &id = r->recipe.slices[j].id;
        bool dup = false;
        for (const velt_id_t &k : *ids)
            dup = dup || memcmp(k.b, id.b, VELT_ID_SIZE) == 0;
        if (dup || (j != i && cache_find(r, id) != nullptr))
            continue;
        ids->push_back(id);
        bytes += VELT_CHUNK_RAW_MAX; /* raw sizes are known only once fetched */
    }
    *next = j;
}

uint32_t send_get(velt2_retrieve_s *r, const std::vector<velt_id_t> &ids)
{
    std::vector<uint8_t> q;
    velt_enc_ids(VELT_OP_GET, (r->flags & VELT2_RETRIEVE_READ_AHEAD) != 0 ? 1 : 0, ids, &q);
    return velt_send(r->s->h, q);
}

/* With read-ahead, sends the GET of the group after slice `from` so that
 * the server reads and sends it while this one is decoded. */
uint32_t send_ahead(velt2_retrieve_s *r, size_t from)
{
    if ((r->flags & VELT2_RETRIEVE_READ_AHEAD) == 0 || from >= r->recipe.slices.size())
        return VELT2_OK;
    std::vector<velt_id_t> ids;
    size_t next = 0;
    group_ids(r, from, 0, &ids, &next);
    if (ids.empty())
        return VELT2_OK;
    uint32_t rc = send_get(r, ids);
    if (rc != VELT2_OK)
        return rc;
    r->s->h->ahead_owner = r;
    r->ahead_ids = std::move(ids);
    r->ahead_next = next;
    return VELT2_OK;
}

/* Reads the reply of a GET of `ids`, asks for the next group ahead of
 * `next`, then decodes and checks the chunks into the cache. */
uint32_t recv_group(velt2_retrieve_s *r, const std::vector<velt_id_t> &ids, size_t next)
{
    velt2_handle_s *h = r->s->h;
    std::vector<uint8_t> rp;
    uint32_t rc = velt_recv(h, VELT_OP_GET, &rp);
    if (rc != VELT2_OK)
        return rc;
    uint32_t status = 0;
    std::vector<velt_chunk_ref_t> chunks;
    if (velt_dec_chunks(rp.data(), rp.size(), true, &status, &chunks) != VELT_W_OK)
        return VELT2_E_PROTOCOL;
    if (status != 0)
        return status;
    if (chunks.size() != ids.size())
        return VELT2_E_PROTOCOL;
    if ((rc = send_ahead(r, next)) != VELT2_OK)
        return rc;
    for (size_t k = 0; k < chunks.size(); k++) {
        if (memcmp(chunks[k].id.b, ids[k].b, VELT_ID_SIZE) != 0)
            return VELT2_E_PROTOCOL;
        std::vector<uint8_t> raw;
        rc = velt_chunk_decode(r->codec.get(), h->cred->keys, chunks[k], &raw);
        if (rc != VELT2_OK)
            return rc;
        cache_put(r, ids[k], std::move(raw));
    }
    return VELT2_OK;
}

/* Takes the reply of the GET sent ahead, if one is unread. */
uint32_t take_ahead(velt2_retrieve_s *r)
{
    if (r->ahead_ids.empty())
        return VELT2_OK;
    std::vector<velt_id_t> ids = std::move(r->ahead_ids);
    r->ahead_ids.clear();
    if (r->s->h->ahead_owner == r)
        r->s->h->ahead_owner = VELT_AHEAD_ORPHAN;
    velt2_handle_s *h = r->s->h;
    if (h->ahead_owner != r)
        return VELT2_OK; /* another request on the handle discarded it */
    h->ahead_owner = nullptr;
    return recv_group(r, ids, r->ahead_next);
}

/* Brings the chunk of slice i into the cache: from the GET sent ahead
 * when it carries it, else with one GET of it and the next uncached
 * chunks of the range up to `end` (or further with read-ahead). */
uint32_t fetch_group(velt2_retrieve_s *r, size_t i, uint64_t end)
{
    uint32_t rc = take_ahead(r);
    if (rc != VELT2_OK || cache_find(r, r->recipe.slices[i].id) != nullptr)
        return rc;
    std::vector<velt_id_t> ids;
    size_t next = 0;
    group_ids(r, i, end, &ids, &next);
    rc = send_get(r, ids);
    return rc != VELT2_OK ? rc : recv_group(r, ids, next);
}

/* Copies n bytes from the current position into dst. */
uint32_t read_range(velt2_retrieve_s *r, uint8_t *dst, uint64_t n)
{
    uint64_t end = r->pos + n;
    while (r->pos < end) {
        size_t i = velt_slice_at(r->starts, r->pos);
        const velt_slice_t &sl = r->recipe.slices[i];
        velt_cached_t *c = cache_find(r, sl.id);
        if (c == nullptr) {
            uint32_t rc = fetch_group(r, i, end);
            if (rc != VELT2_OK)
                return rc;
            c = cache_find(r, sl.id);
            if (c == nullptr)
                return VELT2_E_PROTOCOL;
        }
        if ((uint64_t)sl.off + sl.len > c->bytes.size())
            return VELT2_E_CORRUPT;
        uint64_t in = r->pos - r->starts[i];
        uint64_t k = std::min<uint64_t>(sl.len - in, end - r->pos);
        memcpy(dst, c->bytes.data() + sl.off + in, (size_t)k);
        dst += k;
        r->pos += k;
    }
    return VELT2_OK;
}

} // namespace

VELT_API uint32_t velt2_retrieve_create(velt2_session_t s, uint32_t, velt2_retrieve_t *out,
                                        char **error_text)
{
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (s == nullptr || out == nullptr || !s->started)
            return velt_fail(error_text, VELT2_E_INVALID, "session missing or not started");
        auto r = std::make_unique<velt2_retrieve_s>();
        r->s = s;
        r->codec = velt_codec_new();
        if (!r->codec)
            return velt_fail(error_text, VELT2_E_NO_MEMORY, "no decompression context");
        s->users++;
        *out = r.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_start(velt2_retrieve_t r, const uint8_t *tag, uint32_t flags,
                                       char **error_text)
{
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (r == nullptr || tag == nullptr || r->started)
            return velt_fail(error_text, VELT2_E_INVALID, "retrieve missing or started");
        if (tag[0] != VELT_TAG_SIZE)
            return velt_fail(error_text, VELT2_E_INVALID, "tag of %u bytes", tag[0]);
        uint32_t rc = velt_fetch_recipe(r->s->h, tag + 1, &r->recipe, &r->starts);
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "BLOB %s: %s", velt_hex(tag + 1, VELT_TAG_SIZE).c_str(),
                             velt2_strerror(rc));
        r->flags = flags;
        r->pos = 0;
        r->started = true;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_seek(velt2_retrieve_t r, uint64_t offset, uint32_t,
                                      uint64_t *available, char **error_text)
{
    velt_clear(error_text);
    if (r == nullptr || !r->started || available == nullptr)
        return velt_fail(error_text, VELT2_E_INVALID, "retrieve not started");
    if (offset > r->recipe.length)
        return velt_fail(error_text, VELT2_E_INVALID, "offset %llu beyond the BLOB's %llu bytes",
                         (unsigned long long)offset, (unsigned long long)r->recipe.length);
    r->pos = offset;
    *available = r->recipe.length - offset;
    return VELT2_OK;
}

VELT_API uint32_t velt2_retrieve_buffer(velt2_retrieve_t r, velt2_buffer_t b, uint64_t length,
                                        uint32_t, uint64_t *count, uint64_t *available,
                                        char **error_text)
{
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (count != nullptr)
            *count = 0;
        if (r == nullptr || !r->started || b == nullptr || b->kind != VELT_BUF_MEMORY ||
            count == nullptr || available == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "retrieve not started or bad buffer");
        uint64_t n = std::min(length, std::min(b->len, r->recipe.length - r->pos));
        uint64_t from = r->pos;
        uint32_t rc = read_range(r, b->mem, n);
        *count = r->pos - from;
        *available = r->recipe.length - r->pos;
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "retrieve failed: %s", velt2_strerror(rc));
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_finish(velt2_retrieve_t r, uint32_t, char **error_text)
{
    velt_clear(error_text);
    if (r == nullptr || !r->started)
        return velt_fail(error_text, VELT2_E_INVALID, "retrieve not started");
    r->started = false;
    return VELT2_OK;
}

VELT_API uint32_t velt2_retrieve_destroy(velt2_retrieve_t r, uint32_t, char **error_text)
{
    velt_clear(error_text);
    if (r == nullptr)
        return velt_fail(error_text, VELT2_E_INVALID, "no retrieve");
    /* The reply of a GET sent ahead is read (and dropped) by the next
     * request on the handle. */
    r->ahead_ids.clear();
    if (r->s->h->ahead_owner == r)
        r->s->h->ahead_owner = VELT_AHEAD_ORPHAN;
    r->s->users--;
    delete r;
    return VELT2_OK;
}
