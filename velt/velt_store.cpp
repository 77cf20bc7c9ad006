/*
 * velt_store.cpp - the store path of libvelt64.so: bytes are cut into
 * content-defined chunks and named; the server is asked which of a batch of
 * chunks it lacks, and only those are sent (compressed and encrypted as the
 * credential asks); the BLOB is committed as a recipe whose hash is its tag.
 * Ranges of stored BLOBs are added by reference (their slices), without
 * moving their bytes.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "velt_int.h"

namespace {

/* A batch is asked about once it holds this many bytes or chunks. */
const size_t BATCH_BYTES = 16u << 20;
const size_t BATCH_CHUNKS = 256;
/* A PUT frame is sent once it holds this many bytes: small enough that the
 * server writes a frame's chunks while they are still in its cache (16 MiB
 * frames made the server's copy into its pack files three times dearer). */
const size_t PUT_BYTES = 2u << 20;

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

/* Asks the server about the batch and sends the chunks it lacks. */
uint32_t flush_batch(velt2_store_s *st)
{
    if (st->batch.empty())
        return VELT2_OK;
    velt2_handle_s *h = st->s->h;
    std::vector<velt_id_t> ids;
    ids.reserve(st->batch.size());
    for (const velt_pending_chunk_t &c : st->batch)
        ids.push_back(c.id);
    std::vector<uint8_t> q, rp, have;
    velt_enc_ids(VELT_OP_HAVE, 0, ids, &q);
    /* The replies of the previous batch's PUTs come before this one's. */
    uint32_t rc = velt_send(h, q);
    if (rc == VELT2_OK)
        rc = drain_puts(st);
    if (rc == VELT2_OK)
        rc = velt_recv(h, VELT_OP_HAVE, &rp);
    uint32_t status = 0;
    if (rc == VELT2_OK && (velt_dec_have_reply(rp.data(), rp.size(), &status, &have) != VELT_W_OK ||
                           (status == 0 && have.size() != ids.size())))
        rc = VELT2_E_PROTOCOL;
    if (rc == VELT2_OK)
        rc = status;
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
        rc = velt_chunk_encode(st->codec.get(), h->cred->keys, c.id, st->cut.data() + c.off, c.len,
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
    st->batch_bytes = 0;
    return rc;
}

/* The chunk at `off` of the cut buffer, already named: added to the
 * recipe, queued unless known. */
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
    st->batch_bytes += n;
    return VELT2_OK;
}

/*
 * The chunks of one cut_chunks call and their names. The caller cuts and
 * publishes each chunk as soon as it is cut; a helper thread names
 * published chunks meanwhile, and the caller, once everything is cut, names
 * those the helper has not taken. Both claim chunks one at a time under
 * `m`. `spans` and `ids` are sized before the helper starts and never
 * reallocated while it runs.
 */
struct naming_t {
    const velt_keys_t *keys = nullptr;
    const uint8_t *base = nullptr;
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<velt_id_t> ids;
    std::mutex m;
    std::condition_variable more; /* a chunk published, or cutting ended */
    size_t published = 0;
    size_t claimed = 0;
    bool cut_all = false;
};

/* Names published chunks until none is left; the helper (`wait`) also
 * waits for more until cutting has ended. */
void name_published(naming_t *n, bool wait)
{
    std::unique_lock<std::mutex> l(n->m);
    for (;;) {
        if (n->claimed < n->published) {
            size_t i = n->claimed++;
            l.unlock();
            velt_chunk_id(*n->keys, n->base + n->spans[i].first, n->spans[i].second, &n->ids[i]);
            l.lock();
        } else if (wait && !n->cut_all) {
            /* The caller ends it (cut_all) once it has cut everything. */
            n->more.wait_for(l, std::chrono::seconds(1));
        } else {
            return;
        }
    }
}

/* Cuts cut[from..) into n->spans, publishing each chunk; returns the end of
 * the last chunk. */
size_t cut_and_publish(velt2_store_s *st, size_t from, bool final, naming_t *n, bool helper)
{
    size_t done = from;
    while (done < st->cut.size() && n->spans.size() < n->spans.capacity()) {
        size_t k = velt_cdc_next(&st->cdc, st->cut.data() + done, st->cut.size() - done, final);
        if (k == 0)
            break;
        std::lock_guard<std::mutex> l(n->m);
        n->spans.emplace_back(done, k);
        n->published = n->spans.size();
        done += k;
        if (helper)
            n->more.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(n->m);
        n->cut_all = true;
    }
    if (helper)
        n->more.notify_one();
    return done;
}

/* Cuts what the cut buffer holds beyond cut_done; with `final` the rest
 * becomes a chunk. A full batch is asked about; bytes neither queued nor
 * needed any more leave the buffer. */
uint32_t cut_chunks(velt2_store_s *st, bool final)
{
    naming_t n;
    n.keys = &st->s->h->cred->keys;
    n.base = st->cut.data();
    /* Every chunk but a last one holds at least the minimum. */
    size_t most = (st->cut.size() - st->cut_done) / st->cdc.min + 2;
    n.spans.reserve(most);
    n.ids.resize(most);
    std::thread helper;
    if (st->cut.size() - st->cut_done >= 4 * (size_t)st->cdc.min) {
        try {
            helper = std::thread(name_published, &n, true);
        } catch (const std::system_error &) {
            /* No thread: the caller names them all. */
        }
    }
    size_t done = cut_and_publish(st, st->cut_done, final, &n, helper.joinable());
    name_published(&n, false);
    if (helper.joinable())
        helper.join();
    uint32_t rc = VELT2_OK;
    for (size_t i = 0; rc == VELT2_OK && i < n.spans.size(); i++)
        rc = add_chunk(st, n.spans[i].first, n.spans[i].second, n.ids[i]);
    st->cut_done = done;
    /* Known chunks keep their bytes in the buffer while the batch does:
     * it is asked about early rather than let the buffer grow. */
    if (rc == VELT2_OK && (st->batch_bytes >= BATCH_BYTES || st->batch.size() >= BATCH_CHUNKS ||
                           st->cut_done >= 2 * BATCH_BYTES))
        rc = flush_batch(st);
    if (st->batch.empty()) {
        st->cut.erase(st->cut.begin(), st->cut.begin() + (long)st->cut_done);
        st->cut_done = 0;
    }
    return rc;
}

uint32_t store_memory(velt2_store_s *st, const uint8_t *p, uint64_t n)
{
    /* Appended in pieces, so that the cut buffer stays small. */
    const size_t piece = 4u << 20;
    if (st->cut.capacity() < 2 * BATCH_BYTES + 2 * piece)
        st->cut.reserve(2 * BATCH_BYTES + 2 * piece);
    uint32_t rc = VELT2_OK;
    while (rc == VELT2_OK && n > 0) {
        size_t k = n < piece ? (size_t)n : piece;
        st->cut.insert(st->cut.end(), p, p + k);
        rc = cut_chunks(st, false);
        p += k;
        n -= k;
    }
    return rc;
}

/* Adds n bytes of a stored BLOB, from offset off, as slices of its chunks. */
uint32_t store_range(velt2_store_s *st, const uint8_t tag[VELT_TAG_SIZE], uint64_t off, uint64_t n)
{
    /* What was written before ends its chunk here. */
    uint32_t rc = cut_chunks(st, true);
    if (rc == VELT2_OK)
        rc = flush_batch(st);
    if (rc == VELT2_OK)
        rc = drain_puts(st);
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
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (s == nullptr || out == nullptr || !s->started)
            return velt_fail(error_text, VELT2_E_INVALID, "session missing or not started");
        auto st = std::make_unique<velt2_store_s>();
        st->s = s;
        st->codec = velt_codec_new();
        if (!st->codec)
            return velt_fail(error_text, VELT2_E_NO_MEMORY, "no compression context");
        st->tx0 = s->h->wire_tx;
        st->rx0 = s->h->wire_rx;
        st->cut.swap(s->spare_cut);
        st->frame.swap(s->spare_frame);
        s->users++;
        *out = st.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_store_start(velt2_store_t st, uint32_t, char **error_text)
{
    bool none = false;
    return velt_flip(st, st != nullptr ? &st->started : &none, true, error_text, "store");
}

VELT_API uint32_t velt2_store_buffer(velt2_store_t st, velt2_buffer_t b, uint64_t length,
                                     uint32_t, char **error_text)
{
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (st == nullptr || b == nullptr || !st->started || st->tagged)
            return velt_fail(error_text, VELT2_E_INVALID, "store not started or already tagged");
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
    return velt_guarded(error_text, [&]() -> uint32_t {
        if (st == nullptr || tag == nullptr || !st->started)
            return velt_fail(error_text, VELT2_E_INVALID, "store not started");
        if (st->failed != VELT2_OK)
            return velt_fail(error_text, st->failed, "an earlier failure ended this store");
        if (!st->tagged) {
            uint32_t rc = cut_chunks(st, true);
            if (rc == VELT2_OK)
                rc = flush_batch(st);
            if (rc == VELT2_OK)
                rc = drain_puts(st);
            if (rc == VELT2_OK) {
                velt_recipe_hash(st->recipe, st->tag);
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
    velt_clear(error_text);
    if (st == nullptr || !st->started)
        return velt_fail(error_text, VELT2_E_INVALID, "store not started");
    st->started = false;
    if (st->failed != VELT2_OK)
        return velt_fail(error_text, st->failed, "store failed: %s", velt2_strerror(st->failed));
    if (!st->tagged)
        return velt_fail(error_text, VELT2_E_INVALID, "store finished without a tag");
    return VELT2_OK;
}

VELT_API uint32_t velt2_store_destroy(velt2_store_t st, uint32_t, char **error_text)
{
    velt_clear(error_text);
    if (st == nullptr)
        return velt_fail(error_text, VELT2_E_INVALID, "no store");
    /* Replies of PUTs a failure left unread would answer the next request. */
    drain_puts(st);
    st->s->users--;
    st->cut.clear();
    st->frame.clear();
    st->s->spare_cut.swap(st->cut);
    st->s->spare_frame.swap(st->frame);
    delete st;
    return VELT2_OK;
}

VELT_API uint32_t velt2_store_get_link_statistics(velt2_store_t st, uint32_t,
                                                  velt2_link_statistics_t *out, char **error_text)
{
    velt_clear(error_text);
    if (st == nullptr || out == nullptr)
        return velt_fail(error_text, VELT2_E_INVALID, "no store or record");
    *out = st->link;
    out->actual_tx = st->s->h->wire_tx - st->tx0;
    out->actual_rx = st->s->h->wire_rx - st->rx0;
    return VELT2_OK;
}

VELT_API uint32_t velt2_store_get_operation_statistics(velt2_store_t st, uint32_t,
                                                       velt2_operation_statistics_t *out,
                                                       char **error_text)
{
    velt_clear(error_text);
    if (st == nullptr || out == nullptr)
        return velt_fail(error_text, VELT2_E_INVALID, "no store or record");
    *out = st->ops;
    return VELT2_OK;
}
