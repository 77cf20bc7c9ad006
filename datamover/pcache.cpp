/*
 * pcache.cpp - the data mover's page cache (see pcache.h for the lock rules).
 *
 * Lookup and binding happen in one hold of the cache lock, so a (file, page)
 * pair is never bound twice and no separate allocation lock is needed. A
 * thread that finds no free page waits on free_cv, which releases the cache
 * lock; pcache_freepg wakes it. Dirty pages picked for reuse are written back
 * outside the cache lock (PCACHE_RECLAIM marks them meanwhile). Local I/O
 * completes inside the submission call; asynchronous submissions still pass
 * through the I/O records and pcache_iolist_done.
 */
#include "pcache.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>

using pcache_clock = std::chrono::steady_clock;
using pcache_deadline_t = pcache_clock::time_point;

// One asynchronous I/O record: file_io_submit fills the embedded submission record, pce names the
// page it carries (null while free), and next links it on the free or the pending list.
struct pcache_aio_t {
    file_io_req_t req;
    pcache_entry_t *pce;
    pcache_aio_t *next;
};

// Singly linked FIFO: aio_push appends at the tail and aio_pop takes the head, so completions are
// applied in submission order.
struct pcache_aio_list_t {
    pcache_aio_t *head = nullptr;
    pcache_aio_t *tail = nullptr;
};

// Whole cache state. lock guards every page list, count and state change; aio_lock guards the
// record lists and is taken after lock wherever both are held, as in iosubmit, pcache_iolist_done
// and pcache_get_stats.
struct pcache_t {
    std::mutex lock;
    std::mutex aio_lock;
    std::condition_variable free_cv; /* a page joined the free list */
    std::condition_variable io_cv;   /* a page's local I/O ended */
    pcache_aio_t *aio = nullptr;
    int32_t aio_cnt = 0, aio_free_cnt = 0, aio_pend_cnt = 0;
    pcache_aio_list_t aio_free, aio_pend;
    uint32_t hash_mult = 0;
    uint32_t pg_sz = 0;
    int32_t pg_cnt = 0;
    int32_t free_cnt = 0, hashed_cnt = 0, dirty_cnt = 0;
    // Entries form one array of pg_cnt, so indexing pages reaches every entry whatever list it is
    // on.
    pcache_entry_t *pages = nullptr; /* every entry (the all-pages list) */
    pcache_entry_t *free_head = nullptr, *free_tail = nullptr;
    pcache_entry_t *dirty_head = nullptr, *dirty_tail = nullptr;
    // Hash chains indexed by hash_index; bucket_cnt mirrors each chain's length and pcache_check
    // verifies it.
    pcache_entry_t *bucket_head[PCACHE_HASH_SIZE] = {};
    pcache_entry_t *bucket_tail[PCACHE_HASH_SIZE] = {};
    int32_t bucket_cnt[PCACHE_HASH_SIZE] = {};
    // Atomic because deadline_of reads it without the cache lock; a new value applies only to
    // deadlines taken afterwards.
    std::atomic<uint32_t> wait_ms{PCACHE_DEFAULT_WAIT_MS};
    // Source of reclaim tokens: each dirty page handed out for write-back gets the next value, so
    // a stale reclaim can be told from a newer one.
    uint32_t next_reclaim_seq = 0;
    uint64_t free_waits = 0, lookups = 0, hits = 0, misses = 0, loads = 0, flushes = 0,
             busy_waits = 0;
};

namespace {

#define PC_LOG(level, ...) dm_util_log((level), __FILE__, __LINE__, __VA_ARGS__)

using link_t = pcache_entry_t *pcache_entry_t::*;

// Intrusive doubly linked lists parameterised by member pointers, so one entry sits on the free,
// hash, file and dirty lists at once through separate link pairs (the *_L macros below).
template <link_t PREV, link_t NEXT>
void lst_append(pcache_entry_t *&head, pcache_entry_t *&tail, pcache_entry_t *e)
{
    e->*PREV = tail;
    e->*NEXT = nullptr;
    if (tail != nullptr)
        tail->*NEXT = e;
    else
        head = e;
    tail = e;
}

template <link_t PREV, link_t NEXT>
void lst_prepend(pcache_entry_t *&head, pcache_entry_t *&tail, pcache_entry_t *e)
{
    e->*PREV = nullptr;
    e->*NEXT = head;
    if (head != nullptr)
        head->*PREV = e;
    else
        tail = e;
    head = e;
}

template <link_t PREV, link_t NEXT>
void lst_remove(pcache_entry_t *&head, pcache_entry_t *&tail, pcache_entry_t *e)
{
    // The entry must be on the named list; the helpers check the matching bit (FREE, HASHED,
    // DIRTY) before removing. Links are cleared afterwards so stale pointers are not followed.
    if (e->*PREV != nullptr)
        (e->*PREV)->*NEXT = e->*NEXT;
    else
        head = e->*NEXT;
    if (e->*NEXT != nullptr)
        (e->*NEXT)->*PREV = e->*PREV;
    else
        tail = e->*PREV;
    e->*PREV = nullptr;
    e->*NEXT = nullptr;
}

#define FREE_L &pcache_entry_t::free_prev, &pcache_entry_t::free_next
#define HASH_L &pcache_entry_t::hash_prev, &pcache_entry_t::hash_next
#define FILE_L &pcache_entry_t::file_prev, &pcache_entry_t::file_next
#define DIRTY_L &pcache_entry_t::dirty_prev, &pcache_entry_t::dirty_next

void aio_push(pcache_aio_list_t &l, pcache_aio_t *a)
{
    a->next = nullptr;
    if (l.tail != nullptr)
        l.tail->next = a;
    else
        l.head = a;
    l.tail = a;
}

pcache_aio_t *aio_pop(pcache_aio_list_t &l)
{
    pcache_aio_t *a = l.head;
    if (a != nullptr) {
        l.head = a->next;
        if (l.head == nullptr)
            l.tail = nullptr;
        a->next = nullptr;
    }
    return a;
}

pcache_deadline_t deadline_of(const pcache_t *pc)
{
    // The deadline is fixed when taken; with wait_ms 0 it has already passed, so every wait fails
    // at once unless its condition already holds.
    return pcache_clock::now() + std::chrono::milliseconds(pc->wait_ms.load());
}

/* ---- page lock ---- */

bool plock_acquire(pcache_plock_t &l, pcache_deadline_t deadline)
{
    std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(l.m);
    // Page locks are recursive per thread: the owner re-entering only deepens depth and must
    // release as many times.
    if (l.depth > 0 && l.owner == me) {
        l.depth++;
        return true;
    }
    while (l.depth > 0) {
        // Depth is rechecked on timeout, so a release landing just at the deadline still lets this
        // thread take the lock.
        if (l.cv.wait_until(g, deadline) == std::cv_status::timeout && l.depth > 0)
            return false;
    }
    l.owner = me;
    l.depth = 1;
    return true;
}

void plock_release(pcache_plock_t &l)
{
    bool wake = false;
    bool foreign = false;
    {
        std::lock_guard<std::mutex> g(l.m);
        // Only the owning thread releases; a release from another thread changes nothing and is
        // only logged.
        if (l.depth > 0 && l.owner == std::this_thread::get_id()) {
            if (--l.depth == 0) {
                l.owner = std::thread::id();
                wake = true;
            }
        } else {
            foreign = true;
        }
    }
    // The waiter is woken after l.m is released, so it can take l.m at once.
    if (wake)
        l.cv.notify_one();
    if (foreign)
        PC_LOG(DM_LOG_ERR, "pcache_unlock: page lock %p not held by this thread\n", (void *)&l);
}

/* ---- state and lists (cache lock held) ---- */

void state_change(pcache_entry_t *e, uint32_t set, uint32_t clear)
{
    // The read-modify-write is not one atomic step; it relies on writers holding the cache lock,
    // while readers may load the atomic without it.
    uint16_t s = e->state.load(std::memory_order_relaxed);
    e->state.store((uint16_t)((s | set) & ~clear));
}

// True when any of the given bits is set, not all of them.
bool has(const pcache_entry_t *e, uint32_t bits) { return (e->state.load() & bits) != 0; }

uint32_t hash_index(const pcache_t *pc, uint16_t fid, uint64_t off)
{
    // The page number plus one is mixed with the fid shifted left 8, multiplied and masked, so
    // PCACHE_HASH_SIZE must be a power of two. With pg_sz 4096, fid 1 and off 8192 give page 2 and
    // v = 256 ^ 3 = 259. gen and key are not hashed, so pages differing only in them share a
    // chain.
    uint32_t v = ((uint32_t)fid << 8) ^ (uint32_t)(off / pc->pg_sz + 1);
    return (v * pc->hash_mult) & (PCACHE_HASH_SIZE - 1);
}

void free_unlink_locked(pcache_t *pc, pcache_entry_t *e)
{
    // A no-op for a page not on the free list, so it may be called on referenced pages.
    if (!has(e, PCACHE_FREE))
        return;
    lst_remove<FREE_L>(pc->free_head, pc->free_tail, e);
    pc->free_cnt--;
    state_change(e, 0, PCACHE_FREE);
}

void free_add_locked(pcache_t *pc, pcache_entry_t *e, bool at_head)
{
    // Unbound pages go to the head, where take_free_locked starts scanning, so they are reused
    // before pages still holding cached data; released pages go to the tail.
    if (at_head)
        lst_prepend<FREE_L>(pc->free_head, pc->free_tail, e);
    else
        lst_append<FREE_L>(pc->free_head, pc->free_tail, e);
    pc->free_cnt++;
    state_change(e, PCACHE_FREE, 0);
    pc->free_cv.notify_all();
}

void clean_locked(pcache_t *pc, pcache_entry_t *e)
{
    if (!has(e, PCACHE_DIRTY))
        return;
    lst_remove<DIRTY_L>(pc->dirty_head, pc->dirty_tail, e);
    pc->dirty_cnt--;
    e->dirty_stamp = 0;
    state_change(e, 0, PCACHE_DIRTY);
}

int evict_locked(pcache_t *pc, pcache_entry_t *e)
{
    if (!has(e, PCACHE_HASHED))
        return PCACHE_ERR_PGSTATE;
    // The bucket is computed from fid and off before they are cleared below. Dirty data is dropped
    // without being written, and refs and free-list membership are left to the caller.
    uint32_t b = hash_index(pc, e->fid, e->off);
    lst_remove<HASH_L>(pc->bucket_head[b], pc->bucket_tail[b], e);
    pc->bucket_cnt[b]--;
    lst_remove<FILE_L>(e->f->pg_head, e->f->pg_tail, e);
    e->f->pg_cnt--;
    pc->hashed_cnt--;
    clean_locked(pc, e);
    state_change(e, 0, PCACHE_HASHED | PCACHE_SWAP | PCACHE_RA);
    e->f = nullptr;
    e->fid = 0;
    e->gen = 0;
    e->off = 0;
    return 0;
}

void bind_locked(pcache_t *pc, pcache_entry_t *e, file_io_t *f, uint64_t page_off, uint16_t key)
{
    // Identity is set first so hash_index uses the new fid and offset; SWAP, RA and ERROR left
    // from the previous binding are cleared, and the caller adds SWAP if wanted.
    e->f = f;
    e->fid = f->fid;
    e->gen = f->gen;
    e->key = key;
    e->off = page_off;
    uint32_t b = hash_index(pc, e->fid, page_off);
    lst_append<HASH_L>(pc->bucket_head[b], pc->bucket_tail[b], e);
    pc->bucket_cnt[b]++;
    lst_append<FILE_L>(f->pg_head, f->pg_tail, e);
    f->pg_cnt++;
    pc->hashed_cnt++;
    state_change(e, PCACHE_HASHED, PCACHE_SWAP | PCACHE_RA | PCACHE_ERROR);
}

pcache_entry_t *lookup_locked(pcache_t *pc, file_io_t *f, uint64_t off, uint16_t key, bool whole)
{
    uint64_t page_off = off - off % pc->pg_sz;
    uint32_t b = hash_index(pc, f->fid, page_off);
    for (pcache_entry_t *e = pc->bucket_head[b]; e != nullptr; e = e->hash_next) {
        // A match needs the same file pointer, fid, gen, key and page; comparing fid and gen too
        // keeps a page of a closed file from matching a new object at the same address.
        if (!has(e, PCACHE_HASHED) || e->f != f || e->fid != f->fid || e->gen != f->gen ||
            e->key != key || e->off != page_off)
            continue;
        uint32_t usz = e->usz.load();
        // With whole, any offset in the page matches; otherwise only offsets below the used size.
        // For pg_sz 4096, usz 100 at page 0, off 99 matches and off 100 does not; usz 0 matches
        // only the first byte.
        uint64_t span = whole ? pc->pg_sz - 1 : (usz != 0 ? usz - 1 : 0);
        if (off <= e->off + span)
            return e;
    }
    return nullptr;
}

void take_ref_locked(pcache_t *pc, pcache_entry_t *e)
{
    // Pulling the page off the free list stops its reuse, and clearing RECLAIM cancels a
    // write-back reclaim in progress: the reclaiming thread's token check then fails and it leaves
    // the page alone.
    free_unlink_locked(pc, e);
    state_change(e, 0, PCACHE_RECLAIM);
    e->refs++;
}

int drop_ref_locked(pcache_t *pc, pcache_entry_t *e)
{
    // A page already on the free list has no reference to drop; the call returns 0 and only logs
    // when refs disagrees.
    if (has(e, PCACHE_FREE)) {
        if (e->refs != 0)
            PC_LOG(DM_LOG_WARNING, "%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n",
                   "pcache_freepg", (void *)e, e->f != nullptr ? e->f->name : "",
                   (unsigned long long)e->off, (int)e->usz.load(), (unsigned)e->state.load(),
                   e->refs);
        return 0;
    }
    // Dropping from zero on a page off the free list is refused rather than going negative.
    if (e->refs <= 0)
        return PCACHE_ERR_PGSTATE;
    // The last reference puts the page on the free tail, still cached but reused after pages
    // released earlier; 1 reports a drop.
    if (--e->refs == 0)
        free_add_locked(pc, e, false);
    return 1;
}

/* Waits, cache lock held through `lk`, until the page has no local I/O. */
bool wait_idle_locked(pcache_t *pc, std::unique_lock<std::mutex> &lk, pcache_entry_t *e,
                      pcache_deadline_t deadline)
{
    while (has(e, PCACHE_BUSY)) {
        pc->busy_waits++;
        // wait_until releases the cache lock while waiting; BUSY is rechecked on timeout so a
        // completion right at the deadline still counts.
        if (pc->io_cv.wait_until(lk, deadline) == std::cv_status::timeout &&
            has(e, PCACHE_BUSY))
            return false;
    }
    return true;
}

/*
 * Picks a free entry for reuse and returns it unbound, off the free list. A
 * dirty candidate is not returned but handed out through *reclaim (marked
 * PCACHE_RECLAIM with token *seq) for the caller to write back first.
 */
pcache_entry_t *take_free_locked(pcache_t *pc, pcache_entry_t **reclaim, uint32_t *seq)
{
    dm_util_trace(1, __FILE__, __LINE__, "%s: free_cnt=%u, free_waits=%lld\n",
                  "pcache_find_freepg", (unsigned)pc->free_cnt, (long long)pc->free_waits);
    pcache_entry_t *dirty = nullptr;
    // From the head, pages with I/O pending or running, or with references, are skipped; the first
    // unbound page is returned as is, the first clean bound page is evicted and returned, and a
    // dirty page is only remembered.
    for (pcache_entry_t *e = pc->free_head; e != nullptr; e = e->free_next) {
        if (has(e, PCACHE_PENDING | PCACHE_BUSY) || e->refs != 0)
            continue;
        if (!has(e, PCACHE_HASHED)) {
            free_unlink_locked(pc, e);
            return e;
        }
        if (!has(e, PCACHE_DIRTY)) {
            free_unlink_locked(pc, e);
            evict_locked(pc, e);
            return e;
        }
        if (dirty == nullptr)
            dirty = e;
    }
    // Only when no clean page exists is the first dirty one handed out: it leaves the free list so
    // nobody else takes it, gets RECLAIM and a fresh token, and null is still returned because its
    // data must be written first.
    if (dirty != nullptr) {
        free_unlink_locked(pc, dirty);
        state_change(dirty, PCACHE_RECLAIM, 0);
        dirty->reclaim_seq = ++pc->next_reclaim_seq;
        *seq = dirty->reclaim_seq;
        *reclaim = dirty;
    }
    return nullptr;
}

/* Applies the result of a local transfer to its page (cache lock held). */
void apply_io_locked(pcache_t *pc, pcache_entry_t *e, int op, int result, int sys_errno,
                     bool async)
{
    if (result < 0) {
        // For asynchronous completions the saved errno is mapped with file_errno_to_err; otherwise
        // the negative result is already a code.
        int code = (async && sys_errno != 0) ? file_errno_to_err(sys_errno) : result;
        e->error = code;
        // A failed read leaves no valid data, so the used size drops to 0.
        if (op == FILE_IO_REQ_READ)
            e->usz.store(0);
        state_change(e, PCACHE_ERROR, PCACHE_BUSY | PCACHE_PENDING);
        // DIRTY is cleared on failure too, and the code also becomes the file's deferred error,
        // where only the first one sticks.
        clean_locked(pc, e);
        if (e->f != nullptr)
            file_io_set_error(e->f, code);
        if (async)
            PC_LOG(DM_LOG_WARNING, "%s: aio_failed - %s[%d]\n", "pcache_iolist_done",
                   sys_errno != 0 ? strerror(sys_errno) : dm_errstr(result), code);
    } else {
        // A successful read's byte count becomes the used size, so a page at end of file holds
        // only the bytes that exist.
        if (op == FILE_IO_REQ_READ)
            e->usz.store((uint32_t)result);
        state_change(e, 0, PCACHE_BUSY | PCACHE_PENDING);
        clean_locked(pc, e);
    }
    // Wakes every thread in wait_idle_locked or pcache_wait_notbusy; each rechecks its own page.
    pc->io_cv.notify_all();
}

/*
 * Transfers len bytes between the page (locked by the caller, marked BUSY)
 * and its file at page offset `off`. Returns the transfer's result.
 */
int iosubmit(pcache_t *pc, pcache_entry_t *e, int type, uint64_t off, uint32_t len, bool sync)
{
    file_io_t *f;
    bool swap;
    pcache_aio_t *a = nullptr;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        // The file and SWAP bit are copied under the cache lock, and ERROR cleared, before the
        // transfer runs without it.
        f = e->f;
        swap = has(e, PCACHE_SWAP);
        state_change(e, 0, PCACHE_ERROR);
        if (!sync) {
            std::lock_guard<std::mutex> ga(pc->aio_lock);
            // An asynchronous request takes a free record when one exists; with none left it
            // becomes synchronous through the else branch below.
            a = aio_pop(pc->aio_free);
            if (a != nullptr) {
                pc->aio_free_cnt--;
                a->pce = e;
                e->aio = a;
                state_change(e, PCACHE_PENDING, 0);
            }
        }
    }
    e->error = 0;
    int op = (type == FILE_IO_READ) ? FILE_IO_REQ_READ : FILE_IO_REQ_WRITE;
    int rc = 0;
    if (f == nullptr)
        rc = PCACHE_ERR_PGSTATE;
    else if (swap) {
        type |= FILE_IO_SWAP;
        rc = file_io_swap_open(f);
    } else {
        // Main-file page offsets skip the header: with hdr_sz 512, page offset 8192 maps to file
        // offset 8704. The swap companion has no header, so swap transfers use the page offset
        // unchanged.
        off += (uint64_t)f->hdr_sz;
    }
    if (rc == 0 && a != nullptr) {
        // file_io_submit finishes the transfer before returning, so the record carries its result
        // when it joins the pending list; pcache_iolist_done applies it and pcache_wait_notbusy
        // waits for BUSY to clear.
        rc = file_io_submit(&a->req, f, type, e->buf, off, len);
        std::lock_guard<std::mutex> g(pc->lock);
        std::lock_guard<std::mutex> ga(pc->aio_lock);
        aio_push(pc->aio_pend, a);
        pc->aio_pend_cnt++;
    } else {
        if (rc == 0)
            rc = file_io_submit(nullptr, f, type | FILE_IO_SYNC, e->buf, off, len);
        std::lock_guard<std::mutex> g(pc->lock);
        if (a != nullptr) { /* opening the companion failed: the record goes back */
            std::lock_guard<std::mutex> ga(pc->aio_lock);
            e->aio = nullptr;
            a->pce = nullptr;
            aio_push(pc->aio_free, a);
            pc->aio_free_cnt++;
        }
        // The synchronous result is applied at once; no record is involved.
        apply_io_locked(pc, e, op, rc, 0, false);
        return rc;
    }
    pcache_iolist_done(pc, pc->aio_cnt);
    int werr = pcache_wait_notbusy(pc, e);
    // A submission error takes precedence over one reported by the wait; otherwise the byte count
    // is returned.
    return rc < 0 ? rc : (werr < 0 ? werr : rc);
}

/*
 * Finds or binds the page; returns it locked with a reference. *fresh tells
 * whether it was bound by this call (its data are then loaded here).
 */
pcache_entry_t *load_page(pcache_t *pc, file_io_t *f, uint64_t off, uint32_t len, uint16_t key,
                          uint32_t flags, int *rc)
{
    if (pc == nullptr || f == nullptr || f->magic != FILE_IO_MAGIC_IN_USE ||
        (pc != nullptr && len > pc->pg_sz)) {
        PC_LOG(DM_LOG_ERR, "Invalid Arguments pc(%p), f(%p), usz(%u)\n", (void *)pc, (void *)f,
               (unsigned)len);
        *rc = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    uint64_t page_off = off - off % pc->pg_sz;
    // One deadline covers every wait in this call (free pages, page I/O, page lock), so the total
    // wait stays within wait_ms.
    pcache_deadline_t deadline = deadline_of(pc);
    std::unique_lock<std::mutex> lk(pc->lock);
    pc->lookups++;
    pcache_entry_t *e = nullptr;
    for (;;) {
        e = lookup_locked(pc, f, page_off, key, true);
        if (e != nullptr) {
            pc->hits++;
            take_ref_locked(pc, e);
            if (!wait_idle_locked(pc, lk, e, deadline)) {
                drop_ref_locked(pc, e);
                *rc = PCACHE_ERR_NOPAGE;
                return nullptr;
            }
            lk.unlock();
            // The page lock is taken only after the cache lock is dropped, so no thread blocks on
            // a page while holding the cache lock; on timeout the reference is dropped again under
            // the cache lock.
            if (!plock_acquire(e->lock, deadline)) {
                lk.lock();
                drop_ref_locked(pc, e);
                *rc = PCACHE_ERR_NOPAGE;
                return nullptr;
            }
            *rc = 0;
            return e;
        }
        pcache_entry_t *reclaim = nullptr;
        uint32_t seq = 0;
        e = take_free_locked(pc, &reclaim, &seq);
        if (e != nullptr)
            break;
        if (reclaim != nullptr) {
            /* Write the dirty page back outside the cache lock, then offer it again. */
            lk.unlock();
            if (plock_acquire(reclaim->lock, deadline)) {
                pcache_flushpg(pc, reclaim, PCACHE_F_WAIT);
                plock_release(reclaim->lock);
            }
            lk.lock();
            // The page goes back only if it is still reclaimed with the same token and
            // unreferenced; after a successful write-back it is clean, so it is unbound and placed
            // at the head, otherwise it returns to the tail still dirty.
            if (has(reclaim, PCACHE_RECLAIM) && reclaim->reclaim_seq == seq && reclaim->refs == 0) {
                state_change(reclaim, 0, PCACHE_RECLAIM);
                if (!has(reclaim, PCACHE_DIRTY))
                    evict_locked(pc, reclaim);
                free_add_locked(pc, reclaim, !has(reclaim, PCACHE_HASHED));
            }
            // Each reclaim round checks the deadline, so repeated write-backs cannot stretch the
            // wait past it.
            if (pcache_clock::now() >= deadline) {
                *rc = PCACHE_ERR_NOPAGE;
                return nullptr;
            }
            continue;
        }
        if ((flags & PCACHE_F_NOWAIT) != 0 || pcache_clock::now() >= deadline) {
            *rc = PCACHE_ERR_NOPAGE;
            return nullptr;
        }
        pc->free_waits++;
        // Woken by free_add_locked or the deadline; the loop then repeats the lookup, since
        // another thread may have bound the page meanwhile.
        pc->free_cv.wait_until(lk, deadline);
    }
    pc->misses++;
    bind_locked(pc, e, f, page_off, key);
    // The page gets one reference and BUSY before the cache lock is released, so another thread
    // that finds it waits in wait_idle_locked until the load ends.
    e->refs = 1;
    state_change(e, PCACHE_BUSY | ((flags & PCACHE_F_SWAP) ? PCACHE_SWAP : 0), 0);
    lk.unlock();
    if (!plock_acquire(e->lock, deadline)) {
        lk.lock();
        // Without the page lock the binding is undone and the page returns unbound to the free
        // head; io_cv waiters are woken to see it no longer busy.
        evict_locked(pc, e);
        e->refs = 0;
        state_change(e, 0, PCACHE_BUSY);
        free_add_locked(pc, e, true);
        pc->io_cv.notify_all();
        *rc = PCACHE_ERR_NOPAGE;
        return nullptr;
    }
    e->usz.store(0);
    e->error = 0;
    // Zero length binds an empty page without reading and clears BUSY directly.
    if (len == 0) {
        lk.lock();
        state_change(e, 0, PCACHE_BUSY | PCACHE_ERROR);
        pc->io_cv.notify_all();
        lk.unlock();
    } else {
        lk.lock();
        pc->loads++;
        lk.unlock();
        bool sync = (flags & PCACHE_F_WAIT) != 0;
        // PCACHE_F_WAIT selects a synchronous read. A failed read is only logged: the page is
        // still returned with rc 0, and the failure shows as PCACHE_ERROR and in the page's error,
        // which pcache_wait_notbusy returns.
        int r = iosubmit(pc, e, FILE_IO_READ, page_off, len, sync);
        if (r < 0)
            PC_LOG(DM_LOG_WARNING, "%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n",
                   "pcache_load_page", f->name, (unsigned)FILE_IO_READ,
                   (unsigned long long)page_off, (int)len, r);
    }
    *rc = 0;
    return e;
}

bool valid_page(const pcache_t *pc, const pcache_entry_t *pce)
{
    // The entry's back pointer must name this cache, which rejects pages of another cache.
    if (pc == nullptr || pce == nullptr || pce->pc != pc) {
        PC_LOG(DM_LOG_ERR, "Invalid Arguments pc(%p), pce(%p)\n", (const void *)pc,
               (const void *)pce);
        return false;
    }
    return true;
}

} // namespace

pcache_t *pcache_init(void *mem, uint32_t pg_sz, int pg_cnt, int aio_cnt, int *rc)
{
    int local = 0;
    // A null rc is redirected to a local so every path can store a code.
    int *out = rc != nullptr ? rc : &local;
    if (pg_sz == 0 || pg_cnt <= 0 || aio_cnt < 0) {
        PC_LOG(DM_LOG_ERR, "Invalid Arguments pg_sz(%u), pg_cnt(%d), aio_cnt(%d)\n",
               (unsigned)pg_sz, pg_cnt, aio_cnt);
        *out = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    pcache_t *pc = new (std::nothrow) pcache_t();
    if (pc == nullptr) {
        *out = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    pc->hash_mult = prev_prime(PCACHE_HASH_SIZE);
    pc->pg_sz = pg_sz;
    if (aio_cnt > 0) {
        pc->aio = new (std::nothrow) pcache_aio_t[(size_t)aio_cnt]();
        if (pc->aio == nullptr) {
            delete pc;
            *out = PCACHE_ERR_NOMEM;
            return nullptr;
        }
    }
    pc->aio_cnt = aio_cnt;
    // All records start on the free list.
    for (int i = 0; i < aio_cnt; i++)
        aio_push(pc->aio_free, &pc->aio[i]);
    pc->aio_free_cnt = aio_cnt;
    pc->pages = new (std::nothrow) pcache_entry_t[(size_t)pg_cnt];
    if (pc->pages == nullptr) {
        // pg_cnt is still 0 here, so cleanup frees only the records and the cache object.
        pcache_cleanup(pc, 0);
        *out = PCACHE_ERR_NOPAGE;
        return nullptr;
    }
    for (int i = 0; i < pg_cnt; i++) {
        pcache_entry_t *e = &pc->pages[i];
        e->pc = pc;
        e->aio = nullptr;
        e->f = nullptr;
        e->gen = 0;
        e->fid = 0;
        e->key = 0;
        e->off = 0;
        e->state.store(PCACHE_ALLOCATED);
        e->refs = 0;
        e->error = 0;
        e->usz.store(0);
        e->dirty_stamp = 0;
        memset(e->digest, 0, sizeof e->digest);
        e->hash_prev = e->hash_next = e->free_prev = e->free_next = nullptr;
        e->file_prev = e->file_next = e->dirty_prev = e->dirty_next = nullptr;
        e->reclaim_seq = 0;
        // With caller memory, page i uses bytes i*pg_sz up to (i+1)*pg_sz, so mem must hold
        // pg_cnt*pg_sz bytes and stays the caller's; otherwise each page gets its own zeroed
        // buffer.
        if (mem != nullptr) {
            e->buf = static_cast<unsigned char *>(mem) + (size_t)i * pg_sz;
            e->own_buf = false;
        } else {
            e->buf = static_cast<unsigned char *>(calloc(1, pg_sz));
            e->own_buf = true;
            if (e->buf == nullptr) {
                // pg_cnt counts only pages built so far, so cleanup frees exactly their buffers.
                pc->pg_cnt = i;
                pcache_cleanup(pc, 0);
                *out = PCACHE_ERR_NOPAGE;
                return nullptr;
            }
        }
        // Pages join the free tail in index order; no other thread can see the cache yet.
        free_add_locked(pc, e, false);
        pc->pg_cnt = i + 1;
    }
    *out = 0;
    return pc;
}

int pcache_cleanup(pcache_t *pc, int flush)
{
    if (pc == nullptr)
        return DM_ERR_INVALID_ARGS;
    int rc = 0;
    if (flush != 0) {
        for (int i = 0; i < pc->pg_cnt; i++) {
            pcache_entry_t *e = &pc->pages[i];
            // Each page is flushed under its page lock with a fresh deadline; only the first lock
            // timeout or flush failure is kept and the loop moves on.
            if (!plock_acquire(e->lock, deadline_of(pc))) {
                if (rc == 0)
                    rc = PCACHE_ERR_NOPAGE;
                continue;
            }
            int r = pcache_flushpg(pc, e, PCACHE_F_WAIT);
            if (r < 0 && rc == 0)
                rc = r;
            // Pages with their own buffers are also unbound, which removes them from their file's
            // page list before the entries are freed.
            if (e->own_buf) {
                std::lock_guard<std::mutex> g(pc->lock);
                evict_locked(pc, e);
            }
            plock_release(e->lock);
        }
    }
    // Completed records are applied until a pass applies none; records still in progress end the
    // loop and are reported below. With no records, max 1 just lets the empty pass return 0.
    while (pcache_iolist_done(pc, pc->aio_cnt > 0 ? pc->aio_cnt : 1) > 0) {
    }
    if (pc->aio_free_cnt != pc->aio_cnt)
        PC_LOG(DM_LOG_ERR, "pcache_cleanup: %d of %d I/O records still pending\n",
               pc->aio_cnt - pc->aio_free_cnt, pc->aio_cnt);
    if (pc->pages != nullptr) {
        for (int i = 0; i < pc->pg_cnt; i++)
            if (pc->pages[i].own_buf)
                free(pc->pages[i].buf);
        delete[] pc->pages;
    }
    delete[] pc->aio;
    delete pc;
    return rc;
}

void pcache_set_wait_ms(pcache_t *pc, uint32_t ms)
{
    if (pc != nullptr)
        pc->wait_ms.store(ms);
}

pcache_entry_t *pcache_getpg(pcache_t *pc, file_io_t *f, uint64_t off, uint32_t usz, uint16_t key,
                             uint32_t flags, int *rc)
{
    int local = 0;
    // usz is the number of bytes loaded from the page start and may not exceed pg_sz.
    return load_page(pc, f, off, usz, key, flags, rc != nullptr ? rc : &local);
}

pcache_entry_t *pcache_getpg_ra(pcache_t *pc, file_io_t *f, uint64_t off, uint16_t key,
                                int ra_cnt, uint32_t flags, int *rc)
{
    int local = 0;
    int *out = rc != nullptr ? rc : &local;
    if (pc == nullptr) {
        *out = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    // The first page is always loaded whole; with PCACHE_F_WAIT or no read-ahead the call ends
    // here.
    pcache_entry_t *first = load_page(pc, f, off, pc->pg_sz, key, flags, out);
    if (first == nullptr || (flags & PCACHE_F_WAIT) != 0 || ra_cnt <= 0)
        return first;
    uint64_t page_off = off - off % pc->pg_sz;
    // Read-ahead covers the next ra_cnt pages: off 10000, pg_sz 4096, ra_cnt 2 gives page 8192,
    // then 12288 and 16384. It stops on offset wrap-around, at the first page already cached, or
    // when no free page is at hand, since PCACHE_F_NOWAIT never waits.
    for (int i = 1; i <= ra_cnt; i++) {
        uint64_t o = page_off + (uint64_t)i * pc->pg_sz;
        if (o < page_off)
            break;
        {
            std::lock_guard<std::mutex> g(pc->lock);
            if (lookup_locked(pc, f, o, key, true) != nullptr)
                break;
        }
        int r = 0;
        pcache_entry_t *e = load_page(pc, f, o, pc->pg_sz, key, flags | PCACHE_F_NOWAIT, &r);
        if (e == nullptr)
            break;
        // Read-ahead pages are marked RA and their reference and page lock released at once,
        // leaving them cached on the free list where they may be reused.
        pcache_setflags(pc, e, PCACHE_RA, 0);
        pcache_freepg(pc, e);
        plock_release(e->lock);
    }
    return first;
}

pcache_entry_t *pcache_findpg(pcache_t *pc, file_io_t *f, uint64_t off, uint16_t key,
                              uint32_t flags, int *rc)
{
    int local = 0;
    int *out = rc != nullptr ? rc : &local;
    *out = 0;
    if (pc == nullptr || f == nullptr || f->magic != FILE_IO_MAGIC_IN_USE) {
        PC_LOG(DM_LOG_ERR, "Invalid Arguments pc(%p), f(%p)\n", (void *)pc, (void *)f);
        *out = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    pcache_deadline_t deadline = deadline_of(pc);
    std::unique_lock<std::mutex> lk(pc->lock);
    pc->lookups++;
    // PCACHE_F_WHOLEPG lets off match anywhere in the page instead of only below its used size.
    pcache_entry_t *e = lookup_locked(pc, f, off, key, (flags & PCACHE_F_WHOLEPG) != 0);
    if (e == nullptr) {
        pc->misses++;
        return nullptr;
    }
    pc->hits++;
    take_ref_locked(pc, e);
    if (!wait_idle_locked(pc, lk, e, deadline)) {
        drop_ref_locked(pc, e);
        *out = PCACHE_ERR_NOPAGE;
        return nullptr;
    }
    lk.unlock();
    if (!plock_acquire(e->lock, deadline)) {
        lk.lock();
        drop_ref_locked(pc, e);
        *out = PCACHE_ERR_NOPAGE;
        return nullptr;
    }
    // Returned locked and referenced; the caller releases with pcache_freepg and pcache_unlock.
    return e;
}

int pcache_freepg(pcache_t *pc, pcache_entry_t *pce)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    std::lock_guard<std::mutex> g(pc->lock);
    // Drops one reference without touching the page lock; 0 means the page was already free, 1 a
    // drop.
    return drop_ref_locked(pc, pce);
}

int pcache_lock(pcache_t *pc, pcache_entry_t *pce)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    return plock_acquire(pce->lock, deadline_of(pc)) ? 0 : PCACHE_ERR_NOPAGE;
}

void pcache_unlock(pcache_entry_t *pce)
{
    if (pce != nullptr)
        plock_release(pce->lock);
}

int pcache_dirtypg(pcache_t *pc, pcache_entry_t *pce, uint64_t stamp)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    std::lock_guard<std::mutex> g(pc->lock);
    if (!has(pce, PCACHE_HASHED))
        return PCACHE_ERR_PGSTATE;
    // A page already dirty keeps its first stamp and its place, so the dirty list stays ordered by
    // when pages first became dirty; 1 reports a newly dirty page.
    if (has(pce, PCACHE_DIRTY))
        return 0;
    lst_append<DIRTY_L>(pc->dirty_head, pc->dirty_tail, pce);
    pc->dirty_cnt++;
    pce->dirty_stamp = stamp;
    state_change(pce, PCACHE_DIRTY, 0);
    return 1;
}

int pcache_flushpg(pcache_t *pc, pcache_entry_t *pce, uint32_t flags)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    uint64_t off;
    uint32_t len;
    {
        std::lock_guard<std::mutex> g(pc->lock);
        // Returns 0 for an unbound or clean page, 2 while a transfer is already running, 1 once a
        // write was issued.
        if (!has(pce, PCACHE_HASHED) || !has(pce, PCACHE_DIRTY))
            return 0;
        if (has(pce, PCACHE_BUSY))
            return 2;
        // BUSY set under the cache lock allows one transfer per page at a time; the write covers
        // only the used size, and usz 0 writes nothing yet still clears DIRTY.
        state_change(pce, PCACHE_BUSY, 0);
        pc->flushes++;
        off = pce->off;
        len = pce->usz.load();
    }
    bool sync = (flags & PCACHE_F_WAIT) != 0;
    int r = iosubmit(pc, pce, FILE_IO_WRITE, off, len, sync);
    return r < 0 ? r : 1;
}

int pcache_flush_file(pcache_t *pc, file_io_t *f, pcache_evict_fn_t evict, uint32_t flags)
{
    if (pc == nullptr || f == nullptr || f->magic != FILE_IO_MAGIC_IN_USE) {
        PC_LOG(DM_LOG_ERR, "Invalid Arguments pc(%p), f(%p)\n", (void *)pc, (void *)f);
        return DM_ERR_INVALID_ARGS;
    }
    // The evict callback runs only for waiting flushes, after the page's write has ended, with the
    // page lock held and the cache lock not.
    bool evicting = evict != nullptr && (flags & PCACHE_F_WAIT) != 0;
    int count = 0;
    int rc = 0;
    int steps = 0;
    // The walk may restart from the file's head when a page is unbound meanwhile, so the step cap
    // bounds it: pg_cnt 100 allows 416 steps.
    int limit = pc->pg_cnt * 4 + 16;
    std::unique_lock<std::mutex> lk(pc->lock);
    pcache_entry_t *e = f->pg_head;
    while (e != nullptr && steps++ < limit) {
        // The reference keeps the page from reuse while the cache lock is dropped to take its page
        // lock.
        take_ref_locked(pc, e);
        lk.unlock();
        if (!plock_acquire(e->lock, deadline_of(pc))) {
            lk.lock();
            drop_ref_locked(pc, e);
            rc = PCACHE_ERR_NOPAGE;
            break;
        }
        int r = pcache_flushpg(pc, e, flags);
        if (r == 2 && (flags & PCACHE_F_WAIT) != 0)
            pcache_wait_notbusy(pc, e);
        if (r < 0) {
            plock_release(e->lock);
            lk.lock();
            drop_ref_locked(pc, e);
            rc = r;
            break;
        }
        // A page counts when this call wrote it, or, when waiting, when it waited for a write
        // already running.
        if (r == 1 || (r == 2 && (flags & PCACHE_F_WAIT) != 0))
            count++;
        if (evicting)
            evict(pc, e);
        lk.lock();
        // A page unbound or rebound meanwhile no longer links into this file's list, so the walk
        // restarts from the head.
        pcache_entry_t *next =
            (has(e, PCACHE_HASHED) && e->f == f) ? e->file_next : f->pg_head;
        drop_ref_locked(pc, e);
        plock_release(e->lock);
        e = next;
    }
    return rc < 0 ? rc : count;
}

int pcache_evict(pcache_t *pc, pcache_entry_t *pce)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    std::lock_guard<std::mutex> g(pc->lock);
    // Unbinding discards dirty data unwritten and leaves references and free-list membership as
    // they are.
    return evict_locked(pc, pce);
}

int pcache_iolist_done(pcache_t *pc, int max)
{
    if (pc == nullptr)
        return 0;
    int n = 0;
    std::lock_guard<std::mutex> g(pc->lock);
    std::lock_guard<std::mutex> ga(pc->aio_lock);
    pcache_aio_list_t keep;
    while (pcache_aio_t *a = aio_pop(pc->aio_pend)) {
        // Records still in progress, and any beyond max, are set aside in keep and restored in
        // their original order.
        if (n >= max || a->req.result == PCACHE_AIO_INPROGRESS) {
            aio_push(keep, a);
            continue;
        }
        pc->aio_pend_cnt--;
        pcache_entry_t *e = a->pce;
        if (e != nullptr) {
            // The page is updated as on the synchronous path, and page and record are unlinked
            // before the record returns to the free list.
            apply_io_locked(pc, e, a->req.op, a->req.result, a->req.sys_errno, true);
            e->aio = nullptr;
        }
        a->pce = nullptr;
        aio_push(pc->aio_free, a);
        pc->aio_free_cnt++;
        n++;
    }
    pc->aio_pend = keep;
    return n;
}

int pcache_wait_notbusy(pcache_t *pc, pcache_entry_t *pce)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    pcache_deadline_t deadline = deadline_of(pc);
    std::unique_lock<std::mutex> lk(pc->lock);
    while (has(pce, PCACHE_BUSY)) {
        // The cache lock is released first because pcache_iolist_done takes it itself and
        // std::mutex is not recursive.
        lk.unlock();
        pcache_iolist_done(pc, pc->aio_cnt);
        lk.lock();
        if (!has(pce, PCACHE_BUSY))
            break;
        pc->busy_waits++;
        if (pc->io_cv.wait_until(lk, deadline) == std::cv_status::timeout &&
            has(pce, PCACHE_BUSY))
            return PCACHE_ERR_NOPAGE;
    }
    // Once idle, the page's own error, 0 or a negative code, is returned.
    return pce->error;
}

int pcache_raise_usz(pcache_t *pc, pcache_entry_t *pce, uint32_t end)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    if (end > pc->pg_sz) {
        PC_LOG(DM_LOG_ERR, "pce->usz: %d pg_sz: %d\n", (int)end, (int)pc->pg_sz);
        return PCACHE_ERR_PGSTATE;
    }
    uint32_t cur = pce->usz.load();
    // Only grows the used size: with usz 100, end 50 changes nothing and end 200 stores 200. A
    // failed exchange reloads cur, so the loop also stops when another thread stored a larger size
    // first.
    while (cur < end && !pce->usz.compare_exchange_weak(cur, end)) {
    }
    return 0;
}

int pcache_setflags(pcache_t *pc, pcache_entry_t *pce, uint32_t set, uint32_t clear)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    // Only flags without a list behind them may change; FREE, HASHED, DIRTY and BUSY must match
    // list membership and I/O state, so they are refused.
    const uint32_t allowed = PCACHE_PENDING | PCACHE_RA | PCACHE_ERROR;
    if (((set | clear) & ~allowed) != 0)
        return PCACHE_ERR_PGSTATE;
    std::lock_guard<std::mutex> g(pc->lock);
    uint16_t s = pce->state.load();
    pce->state.store((uint16_t)((s | set) & ~clear));
    return 0;
}

uint32_t pcache_pg_sz(const pcache_t *pc) { return pc != nullptr ? pc->pg_sz : 0; }

int pcache_free_count(pcache_t *pc)
{
    if (pc == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(pc->lock);
    return pc->free_cnt;
}

int pcache_refs(pcache_t *pc, pcache_entry_t *pce)
{
    if (!valid_page(pc, pce))
        return DM_ERR_INVALID_ARGS;
    std::lock_guard<std::mutex> g(pc->lock);
    return pce->refs;
}

void pcache_get_stats(pcache_t *pc, pcache_stats_t *out)
{
    if (pc == nullptr || out == nullptr)
        return;
    std::lock_guard<std::mutex> g(pc->lock);
    // Both locks are held so record and page counts come from one moment.
    std::lock_guard<std::mutex> ga(pc->aio_lock);
    out->pg_cnt = pc->pg_cnt;
    out->free_cnt = pc->free_cnt;
    out->hashed_cnt = pc->hashed_cnt;
    out->dirty_cnt = pc->dirty_cnt;
    out->aio_cnt = pc->aio_cnt;
    out->aio_free_cnt = pc->aio_free_cnt;
    out->aio_pend_cnt = pc->aio_pend_cnt;
    out->free_waits = pc->free_waits;
    out->lookups = pc->lookups;
    out->hits = pc->hits;
    out->misses = pc->misses;
    out->loads = pc->loads;
    out->flushes = pc->flushes;
    out->busy_waits = pc->busy_waits;
}

int pcache_check(pcache_t *pc)
{
    if (pc == nullptr)
        return DM_ERR_INVALID_ARGS;
    std::lock_guard<std::mutex> g(pc->lock);
    const char *what = nullptr;
    int on_free = 0, on_dirty = 0, in_hash = 0;
    // Each list is walked and counted, then every count is compared with both the stored counter
    // and the number of entries carrying the matching state bit; only one problem is logged.
    for (pcache_entry_t *e = pc->free_head; e != nullptr && what == nullptr; e = e->free_next) {
        on_free++;
        if (!has(e, PCACHE_FREE) || e->refs != 0)
            what = "free list entry without FREE or with references";
    }
    for (pcache_entry_t *e = pc->dirty_head; e != nullptr && what == nullptr; e = e->dirty_next) {
        on_dirty++;
        if (!has(e, PCACHE_DIRTY) || !has(e, PCACHE_HASHED))
            what = "dirty list entry not dirty and hashed";
    }
    for (uint32_t b = 0; b < PCACHE_HASH_SIZE && what == nullptr; b++) {
        int n = 0;
        for (pcache_entry_t *e = pc->bucket_head[b]; e != nullptr; e = e->hash_next) {
            n++;
            if (!has(e, PCACHE_HASHED) || hash_index(pc, e->fid, e->off) != b)
                what = "chain entry not hashed or in the wrong chain";
        }
        if (n != pc->bucket_cnt[b])
            what = "chain count";
        in_hash += n;
    }
    int with_free = 0, with_dirty = 0, with_hash = 0;
    for (int i = 0; i < pc->pg_cnt; i++) {
        const pcache_entry_t *e = &pc->pages[i];
        with_free += has(e, PCACHE_FREE) ? 1 : 0;
        with_dirty += has(e, PCACHE_DIRTY) ? 1 : 0;
        with_hash += has(e, PCACHE_HASHED) ? 1 : 0;
        if (e->refs < 0 && what == nullptr)
            what = "negative references";
    }
    if (what == nullptr && (on_free != pc->free_cnt || with_free != pc->free_cnt))
        what = "free count";
    if (what == nullptr && (on_dirty != pc->dirty_cnt || with_dirty != pc->dirty_cnt))
        what = "dirty count";
    if (what == nullptr && (in_hash != pc->hashed_cnt || with_hash != pc->hashed_cnt))
        what = "hashed count";
    if (what != nullptr) {
        PC_LOG(DM_LOG_ERR, "pcache_check: %s\n", what);
        return PCACHE_ERR_PGSTATE;
    }
    return 0;
}
