/*
 * velt_store.cpp - the store path of libvelt64.so: bytes are cut into
 * content-defined chunks and named; the server is asked which of a batch of
 * chunks it lacks, and only those are sent (compressed and encrypted as the
 * credential asks); the BLOB is committed as a recipe whose hash is its tag.
 * Ranges of stored BLOBs are added by reference (their slices), without
 * moving their bytes.
 *
 * The caller's thread copies and cuts; each full segment of cut chunks goes
 * to the store's sender thread, which names its chunks, asks the server
 * about them and sends those it lacks while the caller cuts the next one.
 * A caller that has to wait for room names chunks of the queued segments,
 * so both cores hash.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "velt_int.h"

/* The sender thread of a store and the segments handed to it. */
struct velt_sender_t {
    velt2_store_s *st = nullptr;
    std::mutex m;
    std::condition_variable work;     /* a segment queued, or stop */
    std::condition_variable progress; /* a chunk named, a segment done */
    std::deque<velt_segment_ptr> queue; /* oldest first; the front is being sent */
    std::vector<velt_segment_ptr> done; /* sent, for the caller to fill again */
    uint64_t events = 0;                /* names and segments done */
    uint32_t failed = 0;                /* the first failure; later segments are dropped */
    bool stop = false;                  /* leave once the queue is empty */
    std::thread thread;
};

void velt_sender_deleter::operator()(velt_sender_t *p) const
{
    {
        std::lock_guard<std::mutex> l(p->m);
        p->stop = true;
        if (!p->queue.empty() && p->failed == VELT2_OK)
            p->failed = VELT2_E_ABORTED;
    }
    p->work.notify_all();
    if (p->thread.joinable())
        p->thread.join();
    delete p;
}

namespace {

/* A segment is handed on once it holds this many bytes; the caller goes on
 * while at most SEGS_QUEUED of them wait or are being sent. */
const size_t SEG_FILL = 4u << 20;
const size_t SEGS_QUEUED = 1;
/* A PUT frame is sent once it holds this many bytes: small enough that the
 * server writes a frame's chunks while they are still in its cache (16 MiB
 * frames made the server's copy into its pack files three times dearer). */
const size_t PUT_BYTES = 2u << 20;
/* How often a waiting thread looks again (its bound is the handle's
 * time-out without progress). */
const auto POLL = std::chrono::milliseconds(200);

/* Sends a PUT without waiting: the server stores it while the next batch
 * is cut and named; its reply is read before the next reply expected. */
uint32_t send_put(velt2_store_s *st, std::vector<uint8_t> *frame, size_t start, uint32_t count)
{
    velt_enc_chunks_end(start, count, frame);
    uint32_t rc = velt_send(st->s->h, *frame);
    frame->clear();
    if (rc == VELT2_OK)
        st->puts_pending++;
    return rc;
}

/* Reads the replies of the PUTs sent so far; the first failure. */
uint32_t drain_puts(velt2_store_s *st)
{
    uint32_t first = VELT2_OK;
    std::vector<uint8_t> rp;
    while (st->puts_pending > 0) {
        st->puts_pending--;
        uint32_t rc = velt_recv(st->s->h, VELT_OP_PUT, &rp);
        if (rc == VELT2_OK)
            rc = velt_status_of(st->s->h, rp);
        if (first == VELT2_OK)
            first = rc;
        if (st->s->h->fd < 0) {
            st->puts_pending = 0;
            break;
        }
    }
    return first;
}

/* Asks the server which chunks of the batch it lacks: have[k] for each. */
uint32_t ask_batch(velt2_store_s *st, std::vector<uint8_t> *have)
{
    velt2_handle_s *h = st->s->h;
    std::vector<velt_id_t> ids;
    ids.reserve(st->batch.size());
    for (const velt_pending_chunk_t &c : st->batch)
        ids.push_back(c.id);
    std::vector<uint8_t> q, rp;
    velt_enc_ids(VELT_OP_HAVE, 0, ids, &q);
    /* The replies of the previous batch's PUTs come before this one's. */
    uint32_t rc = velt_send(h, q);
    if (rc == VELT2_OK)
        rc = drain_puts(st);
    if (rc == VELT2_OK)
        rc = velt_recv(h, VELT_OP_HAVE, &rp);
    uint32_t status = 0;
    if (rc == VELT2_OK && (velt_dec_have_reply(rp.data(), rp.size(), &status, have) != VELT_W_OK ||
                           (status == 0 && have->size() != ids.size())))
        rc = VELT2_E_PROTOCOL;
    return rc == VELT2_OK ? status : rc;
}

/* Asks the server about the batch and sends the chunks of `base` it
 * lacks. */
uint32_t flush_batch(velt2_store_s *st, const uint8_t *base)
{
    if (st->batch.empty())
        return VELT2_OK;
    velt2_handle_s *h = st->s->h;
    std::vector<uint8_t> have;
    uint32_t rc = ask_batch(st, &have);
    std::vector<uint8_t> &frame = st->frame;
    frame.clear();
    frame.reserve(PUT_BYTES + VELT_CHUNK_RAW_MAX + 4096);
    size_t start = 0;
    uint32_t count = 0;
    for (size_t i = 0; rc == VELT2_OK && i < st->batch.size(); i++) {
        const velt_pending_chunk_t &c = st->batch[i];
        st->known[c.id] = true;
        if (have[i] != 0)
            continue;
        velt_chunk_ref_t ref;
        ref.id = c.id;
        ref.raw_len = (uint32_t)c.len;
        size_t stored_len = 0;
        rc = velt_chunk_encode(st->codec.get(), h->cred->keys, c.id, base + c.off, c.len,
                               &ref.data, &stored_len, &ref.codec);
        if (rc != VELT2_OK)
            break;
        ref.stored_len = (uint32_t)stored_len;
        if (frame.empty()) {
            start = velt_enc_chunks_begin(VELT_OP_PUT, false, &frame);
            count = 0;
        }
        velt_enc_chunk(ref, &frame);
        count++;
        st->ops.unique_precompressed += ref.raw_len;
        st->ops.unique_compressed += ref.stored_len;
        if (frame.size() >= PUT_BYTES || count == VELT_IDS_MAX)
            rc = send_put(st, &frame, start, count);
    }
    if (rc == VELT2_OK && !frame.empty())
        rc = send_put(st, &frame, start, count);
    st->batch.clear();
    return rc;
}

/* The chunk at `off` of a segment, named: added to the recipe, queued
 * unless known. */
uint32_t add_chunk(velt2_store_s *st, size_t off, size_t n, const velt_id_t &id)
{
    /* A recipe must fit into one frame (a BLOB of some 150 GiB); beyond
     * that the store fails. */
    if (st->recipe.slices.size() >= VELT_RECIPE_MAX)
        return VELT2_E_NOT_SUPPORTED;
    velt_slice_t sl;
    sl.id = id;
    sl.off = 0;
    sl.len = (uint32_t)n;
    st->recipe.slices.push_back(sl);
    st->recipe.length += n;
    if (st->known.count(sl.id) != 0)
        return VELT2_OK;
    for (const velt_pending_chunk_t &c : st->batch)
        if (memcmp(c.id.b, sl.id.b, VELT_ID_SIZE) == 0)
            return VELT2_OK;
    st->batch.push_back({sl.id, off, n});
    return VELT2_OK;
}

/* Names chunk i of seg (claimed by the calling thread) and counts it. */
void name_one(velt2_store_s *st, velt_sender_t *p, velt_segment_t *seg, size_t i)
{
    const std::pair<size_t, size_t> &c = seg->spans[i];
    velt_chunk_id(st->s->h->cred->keys, seg->bytes.data() + c.first, c.second, &seg->ids[i]);
    if (p == nullptr) {
        seg->named++;
        return;
    }
    std::lock_guard<std::mutex> l(p->m);
    seg->named++;
    p->events++;
    p->progress.notify_all();
}

/* Names the chunks of seg nobody has claimed (with `name` false it only
 * closes them to helpers) and waits for those claimed by others. */
void name_rest(velt2_store_s *st, velt_sender_t *p, velt_segment_t *seg, bool name)
{
    const size_t n = seg->spans.size();
    if (!name) {
        size_t was = std::min(seg->claim.exchange(n), n);
        std::lock_guard<std::mutex> l(p->m);
        seg->named += n - was;
    }
    for (size_t i; name && (i = seg->claim.fetch_add(1)) < n;)
        name_one(st, p, seg, i);
    if (p == nullptr)
        return;
    /* A name another thread claimed is a few milliseconds of hashing. */
    std::unique_lock<std::mutex> l(p->m);
    while (seg->named < n)
        p->progress.wait_for(l, POLL);
}

/* The sender's work on one segment: names, recipe, question, PUTs. */
uint32_t send_segment(velt2_store_s *st, velt_sender_t *p, velt_segment_t *seg)
{
    name_rest(st, p, seg, true);
    uint32_t rc = VELT2_OK;
    for (size_t i = 0; rc == VELT2_OK && i < seg->spans.size(); i++)
        rc = add_chunk(st, seg->spans[i].first, seg->spans[i].second, seg->ids[i]);
    if (rc == VELT2_OK)
        rc = flush_batch(st, seg->bytes.data());
    st->batch.clear();
    return rc;
}

/* send_segment on the sender thread, where nothing may throw: an
 * allocation failure fails the store. The segment's names are all done
 * either way, so the caller's helpers are never left behind. */
uint32_t send_segment_guarded(velt2_store_s *st, velt_sender_t *p, velt_segment_t *seg)
{
    try {
        return send_segment(st, p, seg);
    } catch (...) {
        name_rest(st, p, seg, false);
        return VELT2_E_NO_MEMORY;
    }
}

void sender_main(velt_sender_t *p)
{
    std::unique_lock<std::mutex> l(p->m);
    for (;;) {
        if (p->queue.empty()) {
            if (p->stop)
                return;
            p->work.wait_for(l, POLL);
            continue;
        }
        velt_segment_t *seg = p->queue.front().get();
        bool drop = p->failed != VELT2_OK;
        l.unlock();
        uint32_t rc = VELT2_OK;
        if (drop)
            name_rest(p->st, p, seg, false);
        else
            rc = send_segment_guarded(p->st, p, seg);
        l.lock();
        if (p->failed == VELT2_OK)
            p->failed = rc;
        p->done.push_back(std::move(p->queue.front()));
        p->queue.pop_front();
        p->events++;
        p->progress.notify_all();
    }
}

/* The caller names one unclaimed chunk of a queued segment; false when
 * there is none. */
bool help_name(velt2_store_s *st, velt_sender_t *p, std::unique_lock<std::mutex> &l)
{
    for (const velt_segment_ptr &sp : p->queue) {
        velt_segment_t *seg = sp.get();
        size_t i = seg->claim.fetch_add(1);
        if (i >= seg->spans.size())
            continue;
        /* The sender keeps seg until its every claimed name is done. */
        l.unlock();
        name_one(st, p, seg, i);
        l.lock();
        return true;
    }
    return false;
}

/* Waits, naming meanwhile, until at most `most` segments are queued; the
 * sender's failure, or VELT2_E_ABORTED after the handle's time-out without
 * progress. */
uint32_t wait_queue(velt2_store_s *st, std::unique_lock<std::mutex> &l, size_t most)
{
    velt_sender_t *p = st->sender.get();
    const auto bound = std::chrono::milliseconds(st->s->h->timeout_ms);
    auto last = std::chrono::steady_clock::now();
    uint64_t seen = p->events;
    while (p->queue.size() > most && p->failed == VELT2_OK) {
        if (help_name(st, p, l))
            continue;
        p->progress.wait_for(l, POLL);
        auto now = std::chrono::steady_clock::now();
        if (p->events != seen) {
            seen = p->events;
            last = now;
        } else if (now - last > bound) {
            return VELT2_E_ABORTED;
        }
    }
    return p->failed;
}

/* A segment to fill: one the sender is done with, a spare, or a new one. */
velt_segment_ptr take_segment(velt2_store_s *st)
{
    velt_segment_ptr seg;
    if (st->sender) {
        std::lock_guard<std::mutex> l(st->sender->m);
        if (!st->sender->done.empty()) {
            seg = std::move(st->sender->done.back());
            st->sender->done.pop_back();
        }
    }
    if (!seg && !st->s->spare_segs.empty()) {
        seg = std::move(st->s->spare_segs.back());
        st->s->spare_segs.pop_back();
    }
    if (!seg) {
        seg.reset(new velt_segment_t);
        seg->bytes.reserve(SEG_FILL + VELT_CDC_MAX);
    }
    seg->bytes.clear();
    seg->cut_done = 0;
    seg->spans.clear();
    seg->ids.clear();
    seg->claim = 0;
    seg->named = 0;
    return seg;
}

/* Keeps a segment for the session's next store. */
void spare_segment(velt2_store_s *st, velt_segment_ptr seg)
{
    if (seg && st->s->spare_segs.size() <= SEGS_QUEUED + 1)
        st->s->spare_segs.push_back(std::move(seg));
}

/* Stops the sender once it has sent what is queued (`abandon`: drops it);
 * the caller owns the connection and the recipe again. */
uint32_t stop_sender(velt2_store_s *st, bool abandon)
{
    if (!st->sender)
        return VELT2_OK;
    velt_sender_t *p = st->sender.get();
    uint32_t rc;
    {
        std::unique_lock<std::mutex> l(p->m);
        if (abandon && p->failed == VELT2_OK)
            p->failed = VELT2_E_ABORTED;
        rc = wait_queue(st, l, 0);
        /* Given up waiting: the sender drops what is left. */
        if (rc != VELT2_OK && p->failed == VELT2_OK)
            p->failed = rc;
        p->stop = true;
    }
    p->work.notify_all();
    p->thread.join();
    for (velt_segment_ptr &seg : p->done)
        spare_segment(st, std::move(seg));
    st->sender.reset();
    return rc;
}

/* The sender's failure so far. */
uint32_t sender_failure(velt2_store_s *st)
{
    if (!st->sender)
        return VELT2_OK;
    std::lock_guard<std::mutex> l(st->sender->m);
    return st->sender->failed;
}

/* Starts the sender thread; false when there is none (the caller then
 * sends each segment itself). */
bool start_sender(velt2_store_s *st)
{
    velt_sender_ptr p(new velt_sender_t);
    p->st = st;
    /* Segments alive at once are a few; the sender's pushes never
     * allocate. */
    p->done.reserve(2 * SEGS_QUEUED + 4);
    try {
        p->thread = std::thread(sender_main, p.get());
    } catch (const std::system_error &) {
        return false;
    }
    st->sender = std::move(p);
    return true;
}

/* Cuts what the segment holds beyond its last cut; with `final` the rest
 * is a chunk. */
void cut_segment(velt2_store_s *st, velt_segment_t *seg, bool final)
{
    for (;;) {
        size_t k = velt_cdc_next(&st->cdc, seg->bytes.data() + seg->cut_done,
                                 seg->bytes.size() - seg->cut_done, final);
        if (k == 0)
            return;
        seg->spans.emplace_back(seg->cut_done, k);
        seg->cut_done += k;
    }
}

/* Hands a cut segment to the sender, or sends it here without one. */
uint32_t hand_on_segment(velt2_store_s *st, velt_segment_ptr seg)
{
    if (seg->spans.empty()) {
        spare_segment(st, std::move(seg));
        return VELT2_OK;
    }
    seg->ids.resize(seg->spans.size());
    if (!st->sender && !start_sender(st)) {
        uint32_t rc = send_segment(st, nullptr, seg.get());
        spare_segment(st, std::move(seg));
        return rc;
    }
    velt_sender_t *p = st->sender.get();
    std::unique_lock<std::mutex> l(p->m);
    p->queue.push_back(std::move(seg));
    p->work.notify_one();
    return wait_queue(st, l, SEGS_QUEUED);
}

/* Hands the current segment's chunks to the sender (`final`: its last
 * bytes become a chunk too); the chunk still being cut moves to a new
 * segment. */
uint32_t hand_on(velt2_store_s *st, bool final)
{
    velt_segment_ptr seg = std::move(st->seg);
    if (!seg)
        return VELT2_OK;
    cut_segment(st, seg.get(), final);
    if (seg->cut_done < seg->bytes.size()) {
        st->seg = take_segment(st);
        st->seg->bytes.assign(seg->bytes.begin() + (long)seg->cut_done, seg->bytes.end());
        seg->bytes.resize(seg->cut_done);
    }
    return hand_on_segment(st, std::move(seg));
}

/* Everything written so far cut, named and sent, the sender stopped: the
 * caller may use the connection and the recipe. */
uint32_t sync_store(velt2_store_s *st)
{
    uint32_t rc = hand_on(st, true);
    uint32_t src = stop_sender(st, false);
    if (rc == VELT2_OK)
        rc = src;
    if (rc == VELT2_OK)
        rc = drain_puts(st);
    return rc;
}

/* Lets the sender send what it has before counters are read (they are
 * the sender's while it works). */
void settle(velt2_store_s *st)
{
    uint32_t rc = stop_sender(st, false);
    if (st->failed == VELT2_OK)
        st->failed = rc;
}

uint32_t store_memory(velt2_store_s *st, const uint8_t *p, uint64_t n)
{
    uint32_t rc = VELT2_OK;
    while (rc == VELT2_OK && n > 0) {
        if (!st->seg)
            st->seg = take_segment(st);
        velt_segment_t *seg = st->seg.get();
        size_t k = (size_t)std::min<uint64_t>(n, SEG_FILL - seg->bytes.size());
        seg->bytes.insert(seg->bytes.end(), p, p + k);
        cut_segment(st, seg, false);
        if (seg->bytes.size() >= SEG_FILL)
            rc = hand_on(st, false);
        p += k;
        n -= k;
    }
    return rc;
}

/* Adds n bytes of a stored BLOB, from offset off, as slices of its chunks. */
uint32_t store_range(velt2_store_s *st, const uint8_t tag[VELT_TAG_SIZE], uint64_t off, uint64_t n)
{
    /* What was written before ends its chunk here. */
    uint32_t rc = sync_store(st);
    if (rc != VELT2_OK)
        return rc;
    if (!st->src_valid || memcmp(st->src_tag, tag, VELT_TAG_SIZE) != 0) {
        st->src_valid = false;
        rc = velt_fetch_recipe(st->s->h, tag, &st->src, &st->src_starts);
        if (rc != VELT2_OK)
            return rc;
        memcpy(st->src_tag, tag, VELT_TAG_SIZE);
        st->src_valid = true;
    }
    if (off > st->src.length || n > st->src.length - off)
        return VELT2_E_INVALID;
    while (n > 0) {
        size_t i = velt_slice_at(st->src_starts, off);
        velt_slice_t sl = st->src.slices[i];
        uint64_t in = off - st->src_starts[i];
        uint64_t k = std::min<uint64_t>(sl.len - in, n);
        sl.off += (uint32_t)in;
        sl.len = (uint32_t)k;
        if (st->recipe.slices.size() >= VELT_RECIPE_MAX)
            return VELT2_E_INVALID;
        st->recipe.slices.push_back(sl);
        st->recipe.length += k;
        off += k;
        n -= k;
    }
    return VELT2_OK;
}

} // namespace

VELT_API uint32_t velt2_store_create(velt2_session_t s, uint32_t, velt2_store_t *out,
                                     char **error_text)
{
    return velt_guarded(error_text, "velt2_store_create", [&]() -> uint32_t {
        if (s == nullptr || out == nullptr || !s->started)
            return velt_fail(error_text, VELT2_E_INVALID, "session missing or not started");
        auto st = std::make_unique<velt2_store_s>();
        st->s = s;
        st->codec = velt_codec_new();
        if (!st->codec)
            return velt_fail(error_text, VELT2_E_NO_MEMORY, "no compression context");
        st->tx0 = s->h->wire_tx;
        st->rx0 = s->h->wire_rx;
        st->frame.swap(s->spare_frame);
        s->users++;
        *out = st.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_start(velt2_store_t st, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_start", [&]() -> uint32_t {
        bool none = false;
        return velt_flip(st, st != nullptr ? &st->started : &none, true, error_text, "store");
    });
}

VELT_API uint32_t velt2_store_buffer(velt2_store_t st, velt2_buffer_t b, uint64_t length,
                                     uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_buffer", [&]() -> uint32_t {
        if (st == nullptr || b == nullptr || !st->started || st->tagged)
            return velt_fail(error_text, VELT2_E_INVALID, "store not started or already tagged");
        if (st->failed == VELT2_OK)
            st->failed = sender_failure(st);
        if (st->failed != VELT2_OK)
            return velt_fail(error_text, st->failed, "an earlier failure ended this store");
        uint32_t rc;
        if (b->kind == VELT_BUF_MEMORY) {
            if (length > b->len)
                return velt_fail(error_text, VELT2_E_INVALID, "length beyond the buffer");
            rc = store_memory(st, b->mem, length);
        } else if (b->kind == VELT_BUF_TAG) {
            rc = store_range(st, b->tag, b->off, length);
            if (rc == VELT2_OK)
                b->off += length;
        } else {
            return velt_fail(error_text, VELT2_E_INVALID, "buffer not attached");
        }
        if (rc != VELT2_OK) {
            if (rc != VELT2_E_INVALID)
                st->failed = rc;
            return velt_fail(error_text, rc, "store failed: %s", velt2_strerror(rc));
        }
        st->ops.input += length;
        st->link.virtual_tx += length;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_tag(velt2_store_t st, uint32_t, uint8_t *tag, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_tag", [&]() -> uint32_t {
        if (st == nullptr || tag == nullptr || !st->started)
            return velt_fail(error_text, VELT2_E_INVALID, "store not started");
        if (st->failed != VELT2_OK)
            return velt_fail(error_text, st->failed, "an earlier failure ended this store");
        if (!st->tagged) {
            uint32_t rc = sync_store(st);
            if (rc == VELT2_OK) {
                velt_recipe_hash(st->s->h->cred->keys.ns, st->recipe, st->tag);
                std::vector<uint8_t> q;
                velt_enc_commit(st->tag, st->recipe, &q);
                rc = velt_exchange_status(st->s->h, q, VELT_OP_COMMIT);
            }
            if (rc != VELT2_OK) {
                st->failed = rc;
                return velt_fail(error_text, rc, "BLOB not committed: %s", velt2_strerror(rc));
            }
            st->tagged = true;
        }
        tag[0] = VELT_TAG_SIZE;
        memcpy(tag + 1, st->tag, VELT_TAG_SIZE);
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_finish(velt2_store_t st, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_finish", [&]() -> uint32_t {
        if (st == nullptr || !st->started)
            return velt_fail(error_text, VELT2_E_INVALID, "store not started");
        st->started = false;
        if (st->failed != VELT2_OK)
            return velt_fail(error_text, st->failed, "store failed: %s", velt2_strerror(st->failed));
        if (!st->tagged)
            return velt_fail(error_text, VELT2_E_INVALID, "store finished without a tag");
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_destroy(velt2_store_t st, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_destroy", [&]() -> uint32_t {
        if (st == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no store");
        stop_sender(st, true);
        /* Replies of PUTs a failure left unread would answer the next request. */
        drain_puts(st);
        st->s->users--;
        spare_segment(st, std::move(st->seg));
        st->frame.clear();
        st->s->spare_frame.swap(st->frame);
        delete st;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_get_link_statistics(velt2_store_t st, uint32_t,
                                                  velt2_link_statistics_t *out, char **error_text)
{
    return velt_guarded(error_text, "velt2_store_get_link_statistics", [&]() -> uint32_t {
        if (st == nullptr || out == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no store or record");
        settle(st);
        *out = st->link;
        out->actual_tx = st->s->h->wire_tx - st->tx0;
        out->actual_rx = st->s->h->wire_rx - st->rx0;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_get_operation_statistics(velt2_store_t st, uint32_t,
                                                       velt2_operation_statistics_t *out,
                                                       char **error_text)
{
    return velt_guarded(error_text, "velt2_store_get_operation_statistics", [&]() -> uint32_t {
        if (st == nullptr || out == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no store or record");
        settle(st);
        *out = st->ops;
        return VELT2_OK;
    });
}
