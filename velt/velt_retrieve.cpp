/*
 * velt_retrieve.cpp - the retrieve path of libvelt64.so: a BLOB's recipe is
 * fetched once, any byte range is then read by fetching only the chunks
 * under it (a group per GET, kept in a small cache), each checked against
 * its id. With VELT2_RETRIEVE_READ_AHEAD the client fetches larger groups
 * ahead of the position, the server reads ahead on disk, and the chunks
 * are checked on a second thread while the caller receives the next group
 * and copies out of the last.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "velt_int.h"

/* The checker thread and the queue of groups it checks, oldest first. */
struct velt_checker_t {
    velt_keys_t keys;
    velt_codec_ptr codec;
    std::mutex m;
    std::condition_variable work; /* a group queued, or stop */
    std::condition_variable done; /* a group checked */
    std::deque<velt_group_ptr> queue;
    size_t pending = 0; /* queued or being checked */
    bool stop = false;
    std::thread thr;
};

namespace {

/* Bytes of fetched groups kept between reads. */
const size_t CACHE_BYTES = 32u << 20;
/* Raw bytes fetched by one GET at most (without / with read-ahead). */
const size_t GROUP_BYTES = 4u << 20;
const size_t GROUP_BYTES_AHEAD = 16u << 20;
/* Groups received ahead and not yet checked, at most. */
const size_t PENDING_MAX = 2;
/* Chunks of a read-ahead group at most: the reply of a GET sent ahead is
 * received early only while it starts within this many slices of the
 * reader, so that it never pushes unread groups out of the cache. */
const size_t GROUP_CHUNKS = GROUP_BYTES_AHEAD / VELT_CHUNK_RAW_MAX;

/* Checks the chunks of g nobody has claimed yet, one at a time (raw and
 * rc of each); returns how many it checked. */
size_t check_unclaimed(velt_codec_ctx_t *cx, const velt_keys_t &k, velt_group_t *g)
{
    size_t n = g->chunks.size(), done = 0;
    for (size_t i; (i = g->claim.fetch_add(1)) < n; done++)
        g->rc[i] = velt_chunk_open(cx, k, g->chunks[i], &g->own[i], &g->raw[i]);
    return done;
}

/* Counts `done` more checked chunks of g (the checker's lock held); the
 * group is checked once all are. */
void note_checked(velt_checker_t *c, velt_group_t *g, size_t done)
{
    g->finished += done;
    if (!g->checked && g->finished == g->chunks.size()) {
        g->checked = true;
        c->done.notify_all();
    }
}

void checker_run(velt_checker_t *c)
{
    std::unique_lock<std::mutex> l(c->m);
    for (;;) {
        /* Idle until work or the owner's stop (it notifies both). */
        while (!c->stop && c->queue.empty())
            c->work.wait_for(l, std::chrono::seconds(1));
        if (c->stop)
            return;
        velt_group_ptr g = std::move(c->queue.front());
        c->queue.pop_front();
        l.unlock();
        size_t done = check_unclaimed(c->codec.get(), c->keys, g.get());
        l.lock();
        note_checked(c, g.get(), done);
        g.reset(); /* before the owner may see the group settled */
        c->pending--;
        c->done.notify_all();
    }
}

/* A checker thread for r; null when none can be had (checks stay inline). */
velt_checker_ptr checker_new(velt2_retrieve_s *r)
{
    velt_checker_ptr c(new (std::nothrow) velt_checker_t);
    if (c == nullptr)
        return nullptr;
    c->keys = r->s->h->cred->keys;
    c->codec = velt_codec_new();
    if (!c->codec)
        return nullptr;
    try {
        c->thr = std::thread(checker_run, c.get());
    } catch (...) {
        return nullptr;
    }
    return c;
}

/* Has g been checked? (No thread: it was, when it was received.) */
bool settled(velt2_retrieve_s *r, const velt_group_t *g)
{
    if (r->checker == nullptr)
        return true;
    std::lock_guard<std::mutex> l(r->checker->m);
    return g->checked;
}

size_t pending_checks(velt2_retrieve_s *r)
{
    std::lock_guard<std::mutex> l(r->checker->m);
    return r->checker->pending;
}

/* Checks g on the checker thread, or here without one. */
void submit(velt2_retrieve_s *r, const velt_group_ptr &g)
{
    size_t n = g->chunks.size();
    g->raw.assign(n, nullptr);
    g->rc.assign(n, VELT2_OK);
    g->own.resize(n);
    velt_checker_t *c = r->checker.get();
    if (c == nullptr) {
        check_unclaimed(r->codec.get(), r->s->h->cred->keys, g.get());
        g->checked = true;
        return;
    }
    {
        std::lock_guard<std::mutex> l(c->m);
        c->queue.push_back(g);
        c->pending++;
    }
    c->work.notify_one();
}

/* Waits (bounded by the handle's time-out) until g is checked, checking
 * the chunks of it the checker has not taken yet meanwhile. */
uint32_t await_group(velt2_retrieve_s *r, velt_group_t *g)
{
    velt_checker_t *c = r->checker.get();
    if (c == nullptr)
        return VELT2_OK;
    size_t done = 0;
    if (!settled(r, g))
        done = check_unclaimed(r->codec.get(), c->keys, g);
    std::unique_lock<std::mutex> l(c->m);
    note_checked(c, g, done);
    bool ok = c->done.wait_for(l, std::chrono::milliseconds(r->s->h->timeout_ms),
                               [g] { return g->checked; });
    return ok ? VELT2_OK : VELT2_E_ABORTED;
}

/* The cached group holding chunk `id` and its index there; a hit moves
 * the group to the front when `touch`. */
bool cache_find(velt2_retrieve_s *r, const velt_id_t &id, velt_group_ptr *g, size_t *k,
                bool touch = true)
{
    for (auto it = r->cache.begin(); it != r->cache.end(); ++it) {
        const std::vector<velt_chunk_ref_t> &ch = (*it)->chunks;
        for (size_t i = 0; i < ch.size(); i++) {
            if (memcmp(ch[i].id.b, id.b, VELT_ID_SIZE) != 0)
                continue;
            if (touch)
                r->cache.splice(r->cache.begin(), r->cache, it);
            if (g != nullptr)
                *g = r->cache.front();
            *k = i;
            return true;
        }
    }
    return false;
}

bool cache_has(velt2_retrieve_s *r, const velt_id_t &id)
{
    size_t k = 0;
    return cache_find(r, id, nullptr, &k, false);
}

/* Keeps the frame of a group nothing else holds for the next receive. */
void recycle(velt2_retrieve_s *r, velt_group_ptr g)
{
    if (g.use_count() != 1 || !settled(r, g.get()))
        return;
    std::vector<std::vector<uint8_t>> &spare = r->s->h->spare;
    size_t held = g->frame.capacity();
    for (const std::vector<uint8_t> &f : spare)
        held += f.capacity();
    if (held <= VELT_SPARE_BYTES)
        spare.push_back(std::move(g->frame));
}

/* Drops the least recently used group. */
void cache_drop_last(velt2_retrieve_s *r)
{
    velt_group_ptr g = std::move(r->cache.back());
    r->cache.pop_back();
    r->cache_bytes -= g->bytes;
    recycle(r, std::move(g));
}

/* Caches g: the cache holds CACHE_BYTES of groups at most, or one. */
void cache_put(velt2_retrieve_s *r, const velt_group_ptr &g)
{
    r->cache_bytes += g->bytes;
    r->cache.push_front(g);
    while (r->cache_bytes > CACHE_BYTES && r->cache.size() > 1)
        cache_drop_last(r);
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
        if (dup || (j != i && cache_has(r, id)))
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
 * the server reads and sends it while this one is checked. */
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
    r->ahead_from = from;
    r->ahead_next = next;
    return VELT2_OK;
}

/* Reads the reply of a GET of `ids` (into a spare frame of the handle;
 * the chunks are used where they lie), caches it, asks for the next group ahead of
 * `next`, and has the group checked. */
uint32_t recv_group(velt2_retrieve_s *r, const std::vector<velt_id_t> &ids, size_t next)
{
    auto g = std::make_shared<velt_group_t>();
    std::vector<std::vector<uint8_t>> &spare = r->s->h->spare;
    if (!spare.empty()) {
        g->frame.swap(spare.back());
        spare.pop_back();
    }
    uint32_t rc = velt_recv(r->s->h, VELT_OP_GET, &g->frame);
    if (rc != VELT2_OK)
        return rc;
    uint32_t status = 0;
    if (velt_dec_chunks(g->frame.data(), g->frame.size(), true, &status, &g->chunks) != VELT_W_OK)
        return VELT2_E_PROTOCOL;
    if (status != 0)
        return status;
    if (g->chunks.size() != ids.size())
        return VELT2_E_PROTOCOL;
    g->bytes = g->frame.size();
    for (size_t k = 0; k < ids.size(); k++) {
        const velt_chunk_ref_t &c = g->chunks[k];
        if (memcmp(c.id.b, ids[k].b, VELT_ID_SIZE) != 0)
            return VELT2_E_PROTOCOL;
        if (c.codec != 0)
            g->bytes += c.raw_len; /* its decoded copy */
    }
    cache_put(r, g);
    submit(r, g);
    return send_ahead(r, next);
}

/* Takes the reply of the GET sent ahead, if one is unread. */
uint32_t take_ahead(velt2_retrieve_s *r)
{
    if (r->ahead_ids.empty())
        return VELT2_OK;
    std::vector<velt_id_t> ids = std::move(r->ahead_ids);
    r->ahead_ids.clear();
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
    if (rc != VELT2_OK || cache_has(r, r->recipe.slices[i].id))
        return rc;
    std::vector<velt_id_t> ids;
    size_t next = 0;
    group_ids(r, i, end, &ids, &next);
    rc = send_get(r, ids);
    return rc != VELT2_OK ? rc : recv_group(r, ids, next);
}

/* Waits until g, which holds slice i, is checked. The reply of the GET
 * sent ahead, when it follows closely, is received and queued first, so
 * that its check follows without a gap and runs while the caller copies
 * out of g. */
uint32_t await_chunk(velt2_retrieve_s *r, velt_group_t *g, size_t i)
{
    if (r->checker == nullptr)
        return VELT2_OK;
    if (!r->ahead_ids.empty() && r->ahead_from < i + GROUP_CHUNKS &&
        pending_checks(r) < PENDING_MAX) {
        uint32_t rc = take_ahead(r);
        if (rc != VELT2_OK)
            return rc;
    }
    return await_group(r, g);
}

/* Copies n bytes from the current position into dst. */
uint32_t read_range(velt2_retrieve_s *r, uint8_t *dst, uint64_t n)
{
    uint64_t end = r->pos + n;
    while (r->pos < end) {
        size_t i = velt_slice_at(r->starts, r->pos);
        const velt_slice_t &sl = r->recipe.slices[i];
        velt_group_ptr g;
        size_t k = 0;
        if (!cache_find(r, sl.id, &g, &k)) {
            uint32_t rc = fetch_group(r, i, end);
            if (rc != VELT2_OK)
                return rc;
            if (!cache_find(r, sl.id, &g, &k))
                return VELT2_E_PROTOCOL;
        }
        uint32_t rc = await_chunk(r, g.get(), i);
        if (rc != VELT2_OK)
            return rc;
        if (g->rc[k] != VELT2_OK)
            return g->rc[k];
        if ((uint64_t)sl.off + sl.len > g->chunks[k].raw_len)
            return VELT2_E_CORRUPT;
        uint64_t in = r->pos - r->starts[i];
        uint64_t m = std::min<uint64_t>(sl.len - in, end - r->pos);
        memcpy(dst, g->raw[k] + sl.off + in, (size_t)m);
        dst += m;
        r->pos += m;
    }
    return VELT2_OK;
}

/* Stops the checker, empties the cache and leaves the reply of a GET
 * sent ahead to the next request on the handle, which reads and drops it
 * (finish, destroy). */
void retrieve_quiet(velt2_retrieve_s *r)
{
    r->ahead_ids.clear();
    if (r->s->h->ahead_owner == r)
        r->s->h->ahead_owner = VELT_AHEAD_ORPHAN;
    r->checker.reset();
    while (!r->cache.empty())
        cache_drop_last(r);
}

} // namespace

void velt_checker_deleter::operator()(velt_checker_t *c) const
{
    if (c == nullptr)
        return;
    {
        std::lock_guard<std::mutex> l(c->m);
        c->stop = true;
    }
    c->work.notify_all();
    if (c->thr.joinable())
        c->thr.join();
    delete c;
}

VELT_API uint32_t velt2_retrieve_create(velt2_session_t s, uint32_t, velt2_retrieve_t *out,
                                        char **error_text)
{
    return velt_guarded(error_text, "velt2_retrieve_create", [&]() -> uint32_t {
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
    return velt_guarded(error_text, "velt2_retrieve_start", [&]() -> uint32_t {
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
        if ((flags & VELT2_RETRIEVE_READ_AHEAD) != 0)
            r->checker = checker_new(r);
        r->started = true;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_seek(velt2_retrieve_t r, uint64_t offset, uint32_t,
                                      uint64_t *available, char **error_text)
{
    return velt_guarded(error_text, "velt2_retrieve_seek", [&]() -> uint32_t {
        if (r == nullptr || !r->started || available == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "retrieve not started");
        if (offset > r->recipe.length)
            return velt_fail(error_text, VELT2_E_INVALID, "offset %llu beyond the BLOB's %llu bytes",
                             (unsigned long long)offset, (unsigned long long)r->recipe.length);
        r->pos = offset;
        *available = r->recipe.length - offset;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_buffer(velt2_retrieve_t r, velt2_buffer_t b, uint64_t length,
                                        uint32_t, uint64_t *count, uint64_t *available,
                                        char **error_text)
{
    return velt_guarded(error_text, "velt2_retrieve_buffer", [&]() -> uint32_t {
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
    return velt_guarded(error_text, "velt2_retrieve_finish", [&]() -> uint32_t {
        if (r == nullptr || !r->started)
            return velt_fail(error_text, VELT2_E_INVALID, "retrieve not started");
        r->started = false;
        retrieve_quiet(r);
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_retrieve_destroy(velt2_retrieve_t r, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_retrieve_destroy", [&]() -> uint32_t {
        if (r == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no retrieve");
        retrieve_quiet(r);
        r->s->users--;
        delete r;
        return VELT2_OK;
    });
}
