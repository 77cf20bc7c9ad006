/*
 * dm_io.cpp - the data mover's data path: dm_write sends caller data from
 * cache pages, dm_read copies from pages that read replies were received
 * into, the client read-ahead keeps reads outstanding ahead of a sequential
 * reader, and with data checksums on dm_read delivers the MD5 of the bytes
 * it returns.
 *
 * Digests cost one MD5 pass per byte read, off the reading thread: each span
 * is handed to the client's hashing thread (dm_hash.h) as soon as it sits in
 * the caller's buffer, and hashed there while the reader receives and copies
 * the next pages. The digest covers the caller's buffer itself, so it is
 * both the digest delivered and the buffer's, which the image layer compares
 * without hashing again (dm_read_sums). No digest travels on the wire, so a
 * page digest at landing compared with another at read time would only hash
 * our own memory twice more; neither is computed.
 *
 * A read or write request holds one reference on its page from the moment it
 * is built until its completion, which releases the page through the pointer
 * kept in the request (never by a new lookup). A page that a read reply will
 * fill is PCACHE_PENDING meanwhile; readers and writers wait for it.
 * PCACHE_ERROR on a page means its bytes below `usz` are not all known (a
 * write landed beyond a gap): readers fetch such a page again.
 */
#include "dm_int.h"
#include "dm_hash.h"

#include <atomic>
#include <cstring>
#include <openssl/evp.h>

namespace {

void hex(const unsigned char d[16], char out[33])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    out[32] = '\0';
}

void raise_size(dm_file_t *df, uint64_t end)
{
    uint64_t cur = df->size.load();
    while (cur < end && !df->size.compare_exchange_weak(cur, end)) {
    }
}

void set_rd_err(dm_file_t *df, uint64_t pgoff, int err)
{
    std::lock_guard<std::mutex> g(df->err_lock);
    if (err == 0)
        df->rd_errs.erase(pgoff);
    else
        df->rd_errs[pgoff] = err;
}

int take_rd_err(dm_file_t *df, uint64_t pgoff)
{
    std::lock_guard<std::mutex> g(df->err_lock);
    auto it = df->rd_errs.find(pgoff);
    if (it == df->rd_errs.end())
        return 0;
    int e = it->second;
    df->rd_errs.erase(it);
    return e;
}

/* Result of a completed transfer: 0, or the negative code of what went wrong. */
int reply_result(const dm_req_t *r, dm_hdr_t *rh)
{
    if (r->xstatus != XCOMM_MSG_DONE || r->rsp == nullptr)
        return XCOMM_ERR_DROPPED;
    if (r->rsp->flags & DM_MSGF_BAD)
        return DM_ERR_BADMSG;
    if (r->rsp->sgl_ents < 1 || r->rsp->sgl[0].iov_len < DM_HDR_SIZE)
        return DM_ERR_BADMSG;
    dm_hdr_unpack(static_cast<const uint8_t *>(r->rsp->sgl[0].iov_base), rh);
    if (rh->status != 0)
        return dm_status_to_err(rh->status);
    return 0;
}

/* The failure of a wait that ran out of progress: a stalled server while
 * requests are in flight (XCOMM_ERR_TIMEOUT), else `idle` (nothing of ours
 * could have freed what was waited for). */
int stall_error(dm_client_t *dc, int idle)
{
    return xcomm_endp_busy(&dc->endp) ? XCOMM_ERR_TIMEOUT : idle;
}

/* Takes a page of f for off, waiting only while completions can free one
 * (never while holding a lock), until no request has completed for the
 * bound. nowait: give up at once when none is free. Returns the page locked
 * with one more reference, or null with *rc: DM_ERR_NOPAGE (none free),
 * XCOMM_ERR_TIMEOUT (the server stopped answering while pages were held by
 * its requests), or the cache's failure. */
pcache_entry_t *get_page(dm_client_t *dc, file_io_t *f, uint64_t pgoff, bool nowait, int *rc)
{
    dm_stall_t stall(dc);
    for (;;) {
        int grc = 0;
        pcache_entry_t *pce = pcache_getpg(dc->pc, f, pgoff, 0, 1, PCACHE_F_NOWAIT, &grc);
        if (pce != nullptr) {
            *rc = 0;
            return pce;
        }
        if (grc != PCACHE_ERR_NOPAGE && grc != 0) {
            *rc = grc;
            return nullptr;
        }
        if (nowait) {
            *rc = DM_ERR_NOPAGE;
            return nullptr;
        }
        if (stall.expired()) {
            *rc = stall_error(dc, DM_ERR_NOPAGE);
            return nullptr;
        }
        dm_progress(dc, 20);
    }
}

/* Sends the read of the page at pgoff, which the caller marked PENDING and
 * holds unlocked in pg: the reference goes to the request. On failure the
 * page is no longer PENDING and the reference is dropped. */
int send_read(dm_client_t *dc, dm_file_t *df, dm_page_hold_t &pg, uint64_t pgoff, bool ra)
{
    int rc = 0;
    dm_req_t *r = dm_req_get(dc, ra, &rc);
    if (r == nullptr) {
        pcache_setflags(dc->pc, pg.get(), 0, PCACHE_PENDING);
        pg.reset();
        return rc;
    }
    r->df = df;
    r->cmd = DM_CMD_READ;
    r->exp_slot = (uint16_t)df->slot;
    r->off = pgoff;
    r->len = DM_PG_SZ;
    r->pce = pg.get();
    r->pg_pos = 0;
    dm_hdr_t h = {};
    h.cmd = DM_CMD_READ;
    dm_hdr_set_len(&h, DM_PG_SZ);
    dm_hdr_set_rfid(&h, df->rfid);
    h.off = pgoff;
    dm_hdr_pack(&h, static_cast<uint8_t *>(r->msg->sgl[0].iov_base));
    DM_LOG(dc, DM_LOG_TRACE, "filename = %s, pce offset=%llu\n", df->f->name,
           (unsigned long long)pgoff);
    df->inflight++;
    rc = dm_send_req(dc, r);
    if (rc != 0) {
        df->inflight--;
        r->pce = nullptr;
        dm_req_put(dc, r);
        pcache_setflags(dc->pc, pg.get(), 0, PCACHE_PENDING);
        pg.reset();
        return rc;
    }
    pg.hand_over();
    return 0;
}

/*
 * Read-ahead of the page of df at pgoff. Does nothing when the page is
 * already valid or on its way; never waits for a page or a message
 * (DM_ERR_NOPAGE / DM_ERR_NOMSG when none is free).
 */
int rmt_read(dm_client_t *dc, dm_file_t *df, uint64_t pgoff, bool ra)
{
    int rc = 0;
    dm_page_hold_t pg(dc->pc, get_page(dc, df->f, pgoff, ra, &rc));
    if (!pg)
        return rc;
    uint64_t size = df->size.load();
    uint32_t want = size > pgoff ? (uint32_t)std::min<uint64_t>(DM_PG_SZ, size - pgoff) : 0;
    uint16_t st = pg.get()->state.load();
    if ((st & PCACHE_PENDING) || (!(st & PCACHE_ERROR) && pg.get()->usz.load() >= want))
        return 0;
    pcache_setflags(dc->pc, pg.get(), PCACHE_PENDING, 0);
    set_rd_err(df, pgoff, 0);
    pg.unlock();
    return send_read(dc, df, pg, pgoff, ra);
}

/* Client read-ahead (see DM.md for the window rule). */
int read_ahead(dm_client_t *dc, dm_file_t *df, uint64_t off, uint32_t len)
{
    const uint64_t psz = DM_PG_SZ;
    uint64_t pstart = off - off % psz;
    uint64_t span = ((uint64_t)len / psz + 1) * psz;
    uint64_t limit = dc->ra_threshold / 2;
    if (df->cl_ra_end > df->cl_ra_start && df->cl_ra_end - df->cl_ra_start > limit &&
        pstart >= df->cl_ra_start && pstart + span <= df->cl_ra_end)
        return 0;
    uint64_t amount, from;
    if (df->ra_started == 0) {
        amount = span * (uint64_t)df->ra_factor;
        df->cl_ra_start = pstart;
        df->cl_ra_end = pstart;
        df->ra_started = 1;
        from = pstart;
    } else {
        amount = span;
        from = (pstart >= df->cl_ra_start && pstart <= df->cl_ra_end) ? df->cl_ra_end : pstart;
        if (from == pstart && pstart > df->cl_ra_end)
            df->cl_ra_start = pstart;
        if (pstart < df->cl_ra_start)
            df->cl_ra_start = pstart;
    }
    uint64_t size = df->size.load();
    if (from >= size)
        return 0;
    if (amount > size - from)
        amount = size - from;
    /* Never ask for more than half the cache ahead of the reader. */
    if (from + amount > df->cl_ra_start + limit)
        amount = df->cl_ra_start + limit > from ? df->cl_ra_start + limit - from : 0;
    uint64_t done = 0;
    while (done < amount) {
        uint64_t p = from + done;
        uint64_t pg = p - p % psz;
        int rc = rmt_read(dc, df, pg, true);
        if (rc == DM_ERR_NOPAGE || rc == DM_ERR_NOMSG)
            break; /* cache or pool full: read ahead later */
        if (rc != 0)
            return rc;
        uint64_t end = std::min(pg + psz, from + amount);
        done = end - from;
    }
    df->cl_ra_end = from + done;
    if (df->cl_ra_end % psz != 0 && df->cl_ra_end != size)
        df->cl_ra_end -= df->cl_ra_end % psz;
    if (df->cl_ra_end < df->cl_ra_start)
        df->cl_ra_end = df->cl_ra_start;
    return 0;
}

} // namespace

void dm_read_done(dm_client_t *dc, dm_req_t *r)
{
    dm_file_t *df = r->df;
    pcache_entry_t *pce = r->pce;
    dm_hdr_t rh = {};
    int err = reply_result(r, &rh);
    if (err == 0 && !(r->rsp->flags & DM_MSGF_PAGED))
        err = DM_ERR_BADMSG;
    uint32_t n = 0;
    if (err == 0 && r->rsp->sgl_ents > 1)
        n = r->rsp->sgl[1].iov_len;
    if (err == 0 && n < r->len && r->off + n < df->size.load())
        err = DM_ERR_BADMSG; /* short reply inside the file */
    if (pce != nullptr) {
        /* The request's reference comes back here; the lock is held only to
         * raise usz and is released before the reference is dropped. */
        dm_page_hold_t pg(dc->pc, pce, false);
        r->pce = nullptr;
        bool locked = pg.relock() == 0;
        if (err == 0 && locked) {
            pcache_raise_usz(dc->pc, pce, r->pg_pos + n);
            pcache_setflags(dc->pc, pce, 0, PCACHE_PENDING | PCACHE_ERROR);
        } else {
            if (err == 0)
                err = DM_ERR_NOPAGE;
            pcache_setflags(dc->pc, pce, 0, PCACHE_PENDING);
        }
        pg.unlock();
    }
    if (err != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "cmd=%d, off=%llu failed [%d]\n",
               DM_CMD_READ, (unsigned long long)r->off, err);
        set_rd_err(df, r->off, err);
    }
    df->inflight--;
    dm_req_put(dc, r);
}

void dm_write_done(dm_client_t *dc, dm_req_t *r)
{
    dm_file_t *df = r->df;
    dm_hdr_t rh = {};
    int err = reply_result(r, &rh);
    if (err != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "cmd=%d, off=%llu failed [%d]\n",
               DM_CMD_WRITE, (unsigned long long)r->off, err);
        file_io_set_error(df->f, err);
    } else {
        DM_LOG(dc, DM_LOG_TRACE, "f[%s] off[%llu] sz[%d]\n", df->f->name,
               (unsigned long long)r->off, (int)r->len);
    }
    {
        dm_page_hold_t pg(dc->pc, r->pce, false); /* the request's reference, dropped */
        r->pce = nullptr;
    }
    df->inflight--;
    dm_req_put(dc, r);
}

/* ---- reads -------------------------------------------------------------- */

namespace {

/* Reads shorter than this hash on the reading thread: handing them over
 * would cost more than it saves. */
const uint32_t DM_HASH_ASYNC_MIN = 2 * DM_PG_SZ;

std::atomic<void (*)(unsigned char *)> g_digest_hook{nullptr};

/* The client's hashing thread, made on first use; null when it cannot be. */
dm_hasher_t *client_hasher(dm_client_t *dc)
{
    std::lock_guard<std::mutex> g(dc->lock);
    if (dc->hasher == nullptr)
        dc->hasher = dm_hasher_new();
    return dc->hasher;
}

/* While the hashing thread works on a read's last spans, the reader takes
 * in the replies already waiting on the connection (read-ahead pages), one
 * pass that does not wait at a time, as long as passes bring something. */
void receive_while_hashing(dm_client_t *dc, dm_hash_job_t &md5)
{
    while (md5.busy()) {
        uint64_t before = dc->completions.load();
        xcomm_timeout_t t = {XCOMM_QUEUE_POLL, 0};
        int rc = xcomm_endp_wait(&dc->ctx, &dc->endp, nullptr, &t, XCOMM_WAIT_ANY);
        dm_drain(dc);
        if (rc != 0 || dc->completions.load() == before)
            return;
    }
}

/* Waits (page unlocked) until the page's read reply has landed or the
 * server stalls. 0, or the failure that ends the wait. */
int wait_landed(dm_client_t *dc, pcache_entry_t *pce, dm_stall_t &stall)
{
    while (pce->state.load() & PCACHE_PENDING) {
        if (stall.expired())
            return stall_error(dc, DM_ERR_NOPAGE);
        int prc = dm_progress(dc, 20);
        if (prc != 0 && prc != XCOMM_ERR_TIMEOUT && !xcomm_endp_busy(&dc->endp) &&
            (pce->state.load() & PCACHE_PENDING))
            return prc; /* nothing can complete any more */
    }
    return 0;
}

/* Asks the server again for the held, locked page: one more reference for
 * the request (same page: the lookup cannot wait), sent with the page
 * unlocked, which is locked again afterwards. */
int ask_page(dm_client_t *dc, dm_file_t *df, dm_page_hold_t &pg, uint64_t pgoff)
{
    int grc = 0;
    dm_page_hold_t req(dc->pc, pcache_getpg(dc->pc, df->f, pgoff, 0, 1, PCACHE_F_NOWAIT, &grc));
    if (req.get() != pg.get())
        return DM_ERR_NOPAGE;
    req.unlock(); /* the lock is re-entrant: still held once by pg */
    pcache_setflags(dc->pc, pg.get(), PCACHE_PENDING, 0);
    /* Sending may wait for a free message: never with the page locked. */
    pg.unlock();
    int rc = send_read(dc, df, req, pgoff, false);
    if (rc != 0)
        return rc;
    return pg.relock() == 0 ? 0 : DM_ERR_NOPAGE;
}

/* Makes the held, locked page hold the bytes [in, in + need) of this file:
 * waits for a reply on its way, or asks for the page (at most three times).
 * 0 with the page locked and usable, or the failure. */
int page_usable(dm_client_t *dc, dm_file_t *df, dm_page_hold_t &pg, uint64_t pgoff, uint32_t in,
                uint32_t need, dm_stall_t &stall)
{
    int asked = 0;
    for (;;) {
        pcache_entry_t *pce = pg.get();
        uint16_t st = pce->state.load();
        if (!(st & (PCACHE_PENDING | PCACHE_ERROR)) && pce->usz.load() >= in + need)
            return 0;
        if (stall.expired())
            return stall_error(dc, DM_ERR_NOPAGE);
        if (st & PCACHE_PENDING) {
            pg.unlock();
            int rc = wait_landed(dc, pce, stall);
            if (pg.relock() != 0)
                return rc != 0 ? rc : DM_ERR_NOPAGE;
            if (rc != 0)
                return rc;
            continue;
        }
        int e = take_rd_err(df, pgoff);
        if (e != 0 && asked > 0)
            return e;
        if (asked >= 3)
            return DM_ERR_NOPAGE;
        asked++;
        int rc = ask_page(dc, df, pg, pgoff);
        if (rc != 0)
            return rc;
    }
}

/* Copies [off, off + len) of the file, page by page, into out, handing each
 * copied span to the digest. 0 or the first failure. */
int copy_pages(dm_client_t *dc, dm_file_t *df, uint8_t *out, uint64_t off, uint32_t len,
               dm_hash_job_t &md5)
{
    dm_stall_t stall(dc);
    uint32_t copied = 0;
    while (copied < len) {
        uint64_t pos = off + copied;
        uint64_t pgoff = pos - pos % DM_PG_SZ;
        uint32_t in = (uint32_t)(pos - pgoff);
        uint32_t need = std::min<uint32_t>(DM_PG_SZ - in, len - copied);
        int rc = 0;
        /* Hold the page (one reference) until its bytes are copied, so that
         * no other thread can take it between its reply and this copy. */
        dm_page_hold_t pg(dc->pc, get_page(dc, df->f, pgoff, false, &rc));
        if (!pg)
            return rc;
        rc = page_usable(dc, df, pg, pgoff, in, need, stall);
        if (rc != 0)
            return rc;
        memcpy(out + copied, pg.get()->buf + in, need);
        md5.add(out + copied, need); /* the bytes as the caller has them */
        copied += need;
        uint64_t end = off + copied;
        df->cl_ra_start = end - end % DM_PG_SZ;
        if (df->cl_ra_end < df->cl_ra_start)
            df->cl_ra_end = df->cl_ra_start;
    }
    return 0;
}

} // namespace

void dm_set_digest_test_hook(void (*hook)(unsigned char data[16])) { g_digest_hook.store(hook); }

int dm_read(dm_file_t *df, void *buf, uint64_t off, uint32_t len, unsigned char *digest)
{
    dm_read_sums_t sums;
    int rc = dm_read_sums(df, buf, off, len, digest != nullptr ? &sums : nullptr);
    if (digest != nullptr && rc >= 0 && sums.valid)
        memcpy(digest, sums.data, 16);
    return rc;
}

int dm_read_sums(dm_file_t *df, void *buf, uint64_t off, uint32_t len, dm_read_sums_t *sums)
{
    if (sums != nullptr)
        sums->valid = 0;
    if (df == nullptr || df->f == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df,
               df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client_t *dc = df->dc;
    if (dc == nullptr || dc->pc == nullptr || (buf == nullptr && len > 0)) {
        DM_LOG(dc, DM_LOG_ERR, "Invalid Arguments dc(%p), dc->pc(%p)\n", (void *)dc,
               dc ? (void *)dc->pc : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    df->io_started = 1;
    if (len > DM_READ_MAX)
        return DM_ERR_INVALID_LEN;
    uint64_t size = df->size.load();
    if (off >= size)
        return 0;
    if (len > size - off)
        len = (uint32_t)(size - off);
    int rc = 0;
    if (df->ra_factor != 0)
        rc = read_ahead(dc, df, off, len);
    dm_hash_job_t md5;
    if (rc == 0 && dm_get_data_checksum() != 0 && sums != nullptr)
        md5.start(len >= DM_HASH_ASYNC_MIN ? client_hasher(dc) : nullptr);
    if (rc == 0)
        rc = copy_pages(dc, df, static_cast<uint8_t *>(buf), off, len, md5);
    if (rc == 0 && md5.active())
        receive_while_hashing(dc, md5);
    if (rc == 0 && sums != nullptr && md5.finish(sums->buf)) {
        memcpy(sums->data, sums->buf, 16);
        if (auto hook = g_digest_hook.load())
            hook(sums->data);
        sums->valid = 1;
        char hx[33];
        hex(sums->data, hx);
        DM_LOG(dc, DM_LOG_DEBUG, "file_name = %s, offset = %llu, data digest = %s\n", df->f->name,
               (unsigned long long)off, hx);
    }
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "off=%llu, len=%d failed [%d]\n", (unsigned long long)off,
               (int)len, rc);
        return rc;
    }
    return (int)len;
}

/* ---- writes ------------------------------------------------------------- */

namespace {

/* Sends the bytes [pos, pos+n) of the page held (unlocked) in pg; the
 * request takes the reference over once it is sent. */
int rmt_write(dm_client_t *dc, dm_file_t *df, dm_page_hold_t &pg, uint32_t pos, uint64_t off,
              uint32_t n)
{
    pcache_entry_t *pce = pg.get();
    int rc = 0;
    dm_req_t *r = dm_req_get(dc, false, &rc);
    if (r == nullptr) {
        DM_LOG(dc, DM_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", rc);
        return rc;
    }
    int ferr = file_io_get_error(df->f);
    if (ferr != 0) {
        dm_req_put(dc, r);
        return ferr;
    }
    r->df = df;
    r->cmd = DM_CMD_WRITE;
    r->exp_slot = (uint16_t)df->slot;
    r->off = off;
    r->len = n;
    r->pce = pce;
    r->pg_pos = pos;
    r->min_reply = DM_HDR_SIZE;
    dm_hdr_t h = {};
    h.cmd = DM_CMD_WRITE;
    dm_hdr_set_len(&h, n);
    dm_hdr_set_rfid(&h, df->rfid);
    h.off = off;
    dm_hdr_pack(&h, static_cast<uint8_t *>(r->msg->sgl[0].iov_base));
    r->msg->sgl[1].iov_base = pce->buf + pos;
    r->msg->sgl[1].iov_len = n;
    r->msg->sgl_ents = 2;
    df->inflight++;
    rc = dm_send_req(dc, r);
    if (rc != 0) {
        df->inflight--;
        r->pce = nullptr;
        dm_req_put(dc, r);
        return rc;
    }
    pg.hand_over();
    return 0;
}

int write_pages(dm_client_t *dc, dm_file_t *df, const uint8_t *buf, uint64_t off, uint32_t len)
{
    df->io_started = 1;
    uint32_t done = 0;
    dm_stall_t stall(dc);
    while (done < len) {
        uint64_t pos = off + done;
        uint64_t pgoff = pos - pos % DM_PG_SZ;
        uint32_t in = (uint32_t)(pos - pgoff);
        uint32_t n = std::min<uint32_t>(DM_PG_SZ - in, len - done);
        int rc = 0;
        dm_page_hold_t pg(dc->pc, get_page(dc, df->f, pgoff, false, &rc));
        if (!pg) {
            DM_LOG(dc, DM_LOG_WARNING, "page allocation failed\n");
            return rc;
        }
        pcache_entry_t *pce = pg.get();
        if (pce->state.load() & PCACHE_PENDING) {
            /* A read reply is about to land in this page: let it, then write. */
            pg.reset();
            if (stall.expired())
                return stall_error(dc, DM_ERR_NOPAGE);
            dm_progress(dc, 20);
            continue;
        }
        uint32_t usz = pce->usz.load();
        if (in > usz) {
            uint64_t known = df->size.load();
            if (pgoff + usz >= known)
                memset(pce->buf + usz, 0, in - usz); /* beyond the end: reads as zeros */
            else
                pcache_setflags(dc->pc, pce, PCACHE_ERROR, 0);
        }
        memcpy(pce->buf + in, buf + done, n);
        pcache_raise_usz(dc->pc, pce, in + n);
        pg.unlock();
        raise_size(df, pos + n);
        rc = rmt_write(dc, df, pg, in, pos, n);
        if (rc != 0) {
            DM_LOG(dc, DM_LOG_WARNING, "remote write failed [%d]\n", rc);
            return rc;
        }
        DM_LOG(dc, DM_LOG_TRACE, "wrote f[%s] off[%lld] sz[%d]\n",
               df->f->name, (long long)off, (int)pce->usz.load());
        done += n;
    }
    return 0;
}

} // namespace

int dm_write(dm_file_t *df, const void *buf, uint64_t off, uint32_t len)
{
    if (df == nullptr || df->f == nullptr) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments df(%p), df->f(%p)\n",
               (void *)df, df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client_t *dc = df->dc;
    if (dc == nullptr || (buf == nullptr && len > 0)) {
        DM_LOG(nullptr, DM_LOG_ERR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    if (off > DM_OFF_LIMIT || len > DM_OFF_LIMIT - off) {
        DM_LOG(dc, DM_LOG_ERR, "Invalid Offset: off=%llu\n",
               (unsigned long long)off);
        return DM_ERR_INVALID_LEN;
    }
    if (len > 0x7FFFFFFFu)
        return DM_ERR_INVALID_LEN;
    int ferr = file_io_get_error(df->f);
    if (ferr != 0)
        return ferr;
    if (len == 0)
        return 0;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    uint64_t resv = (uint64_t)dc->cfg.pref_reserve_mb << 20;
    bool sync = (df->flags & DMF_RESERVE) && resv != 0 && df->reserve_left < len;
    int rc = write_pages(dc, df, src, off, len);
    if (rc == 0 && sync) {
        /* This write waits for the server: it opens the next reservation. */
        rc = dm_drain_file(df);
        if (rc == 0)
            rc = file_io_get_error(df->f);
    }
    if (rc == 0 && (df->flags & DMF_RESERVE) && resv != 0) {
        if (sync)
            df->reserve_left = df->reserve_left + resv > len ? df->reserve_left + resv - len : 0;
        else
            df->reserve_left -= len;
    }
    if (rc == 0) {
        int e = file_io_get_error(df->f);
        if (e != 0)
            rc = e;
    }
    if (rc != 0) {
        DM_LOG(dc, DM_LOG_WARNING, "off=%llu, len=%d failed [rc=%d]\n",
               (unsigned long long)off, (int)len, rc);
        rc = rc > 0 ? DM_ERR_AIO : rc;
        /* Some of its pages may have gone out already: the file stays failed,
         * so its close never reports the data complete. */
        file_io_set_error(df->f, rc);
        return rc;
    }
    return (int)len;
}
