/*
 * pcache.h - the data mover's page cache: a fixed pool of equal-sized page
 * buffers, each bound to (local file object, page offset), with a hash table,
 * a free list, a dirty list and write-back/load to the local (shadow) file.
 *
 * Locks, in the only order they are ever taken:
 *   page lock (pce->lock)  ->  cache lock (pc->lock)  ->  aio_lock.
 * - The cache lock guards the lists, hash chains, counters, every page's
 *   binding, `refs` and `state`. List membership and the FREE flag always
 *   change together under it.
 * - The page lock guards the page's data: buf, usz (raise it through
 *   pcache_raise_usz), error, digest. Functions that return a page return it
 *   locked with one more reference; the caller unlocks it (pcache_unlock).
 * - No function waits while holding the cache lock, except on the free-page
 *   and I/O condition variables, which release it. Releasing a page
 *   (pcache_freepg) takes only the cache lock and never waits, so completions
 *   release pages through the pointer they kept, whatever other threads wait
 *   for. Never call a function that may wait for a free page while holding
 *   a page lock.
 * - Every wait has a bound (pcache_set_wait_ms, 30 s by default); when it
 *   fires the call fails with PCACHE_ERR_NOPAGE.
 *
 * Errors: PCACHE_ERR_NOMEM, PCACHE_ERR_NOPAGE, PCACHE_ERR_PGSTATE,
 * DM_ERR_INVALID_ARGS (bad arguments, logged "Invalid Arguments ..."), and
 * the FILE_ERR_ codes of local I/O. Nothing asserts on bad input.
 */
#ifndef QV_PCACHE_H
#define QV_PCACHE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "dm_util.h"
#include "file_io.h"

/* Page state bits */
#define PCACHE_ALLOCATED 0x001
#define PCACHE_FREE 0x002
#define PCACHE_HASHED 0x004
#define PCACHE_DIRTY 0x008
#define PCACHE_SWAP 0x010
#define PCACHE_PENDING 0x020
#define PCACHE_REAPING 0x040
#define PCACHE_BUSY 0x080
#define PCACHE_RA 0x100
#define PCACHE_RECLAIM 0x400 /* off the free list, being written back for reuse */
#define PCACHE_ERROR 0x800

#define IS_PAGE_FREE(pce) (((pce)->state.load() & PCACHE_FREE) != 0)
#define IS_PAGE_PENDING(pce) (((pce)->state.load() & PCACHE_PENDING) != 0)
#define IS_PAGE_BUSY(pce) (((pce)->state.load() & PCACHE_BUSY) != 0)

/* Lookup flags */
#define PCACHE_F_SWAP 0x1     /* a newly loaded page is a swap page */
#define PCACHE_F_WHOLEPG 0x2  /* match any offset inside the page, not only inside usz */
#define PCACHE_F_WAIT 0x1000  /* loads and flushes are synchronous (always so here) */
#define PCACHE_F_NOWAIT 0x2000 /* fail at once with PCACHE_ERR_NOPAGE instead of waiting
                                  for a free page */

#define PCACHE_AIO_INPROGRESS FILE_IO_INPROGRESS
#define PCACHE_HASH_SIZE 16384
#define PCACHE_DEFAULT_WAIT_MS 30000

struct pcache_t;
struct pcache_aio_t;

/* Per-page lock: re-entrant for its owner thread, acquired with a bound
 * (built on a mutex and a condition variable so that thread checkers see it). */
struct pcache_plock_t {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int depth = 0;
};

/* A page entry. Fields are read freely by the lock holder; write only those
 * said to be the caller's. */
struct pcache_entry_t {
    pcache_plock_t lock;
    pcache_t *pc;
    pcache_aio_t *aio;            /* (cache lock) record attached, or null */
    file_io_t *f;                 /* (cache lock) binding: file, fid, gen, key, off */
    uint32_t gen;
    uint16_t fid;
    uint16_t key;
    uint64_t off;                 /* page-aligned file offset */
    std::atomic<uint16_t> state;  /* changed only under the cache lock */
    int32_t refs;                 /* (cache lock) */
    int32_t error;                /* (page lock) result of the last local I/O */
    std::atomic<uint32_t> usz;    /* valid bytes from the page start, <= pg_sz */
    uint64_t dirty_stamp;         /* (cache lock) */
    unsigned char digest[16];     /* (page lock) the caller's */
    unsigned char *buf;           /* (page lock) pg_sz bytes, the caller's */
    /* (cache lock) list links */
    pcache_entry_t *hash_prev, *hash_next;
    pcache_entry_t *free_prev, *free_next;
    pcache_entry_t *file_prev, *file_next;
    pcache_entry_t *dirty_prev, *dirty_next;
    uint32_t reclaim_seq;         /* (cache lock) owner token of PCACHE_RECLAIM */
    bool own_buf;
};

/* Counters, copied under the cache lock. */
struct pcache_stats_t {
    int32_t pg_cnt, free_cnt, hashed_cnt, dirty_cnt;
    int32_t aio_cnt, aio_free_cnt, aio_pend_cnt;
    uint64_t free_waits, lookups, hits, misses, loads, flushes, busy_waits;
};

/*
 * Builds a cache of pg_cnt pages of pg_sz bytes with aio_cnt I/O records.
 * With `mem` (pg_sz * pg_cnt bytes, the caller's, outliving the cache) page j
 * uses its j-th slice; without it each page gets its own zeroed buffer.
 * Returns the cache (freed by pcache_cleanup) or null with *rc set:
 * DM_ERR_INVALID_ARGS (pg_sz or pg_cnt not positive, aio_cnt negative),
 * PCACHE_ERR_NOMEM, PCACHE_ERR_NOPAGE (a page could not be made). `rc` may
 * be null.
 */
pcache_t *pcache_init(void *mem, uint32_t pg_sz, int pg_cnt, int aio_cnt, int *rc);

/*
 * With `flush`, writes every dirty page back (and evicts pages when the cache
 * owns its buffers); applies outstanding completions; frees everything.
 * No page may still be locked or used by anyone. Returns 0 or the first
 * negative code met (the cache is freed anyway).
 */
int pcache_cleanup(pcache_t *pc, int flush);

/* Bound of every wait of this cache, in milliseconds (0: never wait). */
void pcache_set_wait_ms(pcache_t *pc, uint32_t ms);

/*
 * Finds or loads the page of file f holding `off` (rounded down to the page).
 * A new page is loaded with a read of usz bytes from the file (0: no read,
 * usz 0). Returns the page locked with one more reference, never free, or
 * null with *rc (may be null): DM_ERR_INVALID_ARGS (null/closed f, usz above
 * pg_sz), PCACHE_ERR_NOPAGE (no page free within the bound, or
 * PCACHE_F_NOWAIT). A page whose load failed is returned with `error`
 * negative and PCACHE_ERROR set; the code is also the file's deferred error.
 */
pcache_entry_t *pcache_getpg(pcache_t *pc, file_io_t *f, uint64_t off, uint32_t usz, uint16_t key,
                             uint32_t flags, int *rc);

/*
 * As pcache_getpg with a load of the whole page; without PCACHE_F_WAIT also
 * loads up to ra_cnt following pages that are not cached yet, never waiting
 * for a free page for them (they are marked PCACHE_RA and left on the free
 * list, bound).
 */
pcache_entry_t *pcache_getpg_ra(pcache_t *pc, file_io_t *f, uint64_t off, uint16_t key,
                                int ra_cnt, uint32_t flags, int *rc);

/*
 * Cache lookup only. A hit is taken off the free list if it was there and
 * returned locked with one more reference; null on a miss (*rc 0) or when the
 * page lock could not be had in the bound (*rc PCACHE_ERR_NOPAGE). Without
 * PCACHE_F_WHOLEPG `off` must lie inside the page's usz bytes.
 */
pcache_entry_t *pcache_findpg(pcache_t *pc, file_io_t *f, uint64_t off, uint16_t key,
                              uint32_t flags, int *rc);

/*
 * Drops one reference; at 0 the page joins the tail of the free list, still
 * bound, and waiters are woken. Needs no page lock and never waits: this is
 * how completions release the page they kept. Returns 1 (dropped), 0 (page
 * already free), PCACHE_ERR_PGSTATE (no reference to drop) or
 * DM_ERR_INVALID_ARGS.
 */
int pcache_freepg(pcache_t *pc, pcache_entry_t *pce);

/* Page lock with the cache's bound: 0 or PCACHE_ERR_NOPAGE. Unlock. */
int pcache_lock(pcache_t *pc, pcache_entry_t *pce);
void pcache_unlock(pcache_entry_t *pce);

/* Marks a hashed page dirty (caller holds the page lock). Returns 1 (newly
 * dirty), 0 (already dirty), PCACHE_ERR_PGSTATE (not hashed). */
int pcache_dirtypg(pcache_t *pc, pcache_entry_t *pce, uint64_t stamp);

/* Writes a hashed dirty page's usz bytes back to its file (caller holds the
 * page lock). Returns 0 (nothing to do), 1 (written; the page is clean), 2
 * (busy) or a negative file code (the page is cleaned anyway, marked
 * PCACHE_ERROR, and the code becomes the file's deferred error). */
int pcache_flushpg(pcache_t *pc, pcache_entry_t *pce, uint32_t flags);

typedef int (*pcache_evict_fn_t)(pcache_t *pc, pcache_entry_t *pce);

/*
 * Flushes every page of file f; with PCACHE_F_WAIT and an evict function,
 * calls it on each page under its lock (pcache_evict: the file leaves no
 * hashed page). Returns the pages written or the first negative code.
 */
int pcache_flush_file(pcache_t *pc, file_io_t *f, pcache_evict_fn_t evict, uint32_t flags);

/* Unbinds a hashed page (dropping it from the dirty list too: flush first).
 * Returns 0 or PCACHE_ERR_PGSTATE when not hashed. */
int pcache_evict(pcache_t *pc, pcache_entry_t *pce);

/* Applies the results of up to `max` finished I/O records; returns how many. */
int pcache_iolist_done(pcache_t *pc, int max);

/* Waits (bounded) until the locked page has no local I/O in flight; returns
 * its error, or PCACHE_ERR_NOPAGE when the bound fired. */
int pcache_wait_notbusy(pcache_t *pc, pcache_entry_t *pce);

/* Raises usz to at least `end` (caller holds the page lock). Returns 0, or
 * PCACHE_ERR_PGSTATE when end is above pg_sz (nothing changed). */
int pcache_raise_usz(pcache_t *pc, pcache_entry_t *pce, uint32_t end);

/* Sets then clears caller-owned state bits: only PCACHE_PENDING, PCACHE_RA
 * and PCACHE_ERROR. Returns 0, PCACHE_ERR_PGSTATE for other bits. */
int pcache_setflags(pcache_t *pc, pcache_entry_t *pce, uint32_t set, uint32_t clear);

uint32_t pcache_pg_sz(const pcache_t *pc);
int pcache_free_count(pcache_t *pc);
int pcache_refs(pcache_t *pc, pcache_entry_t *pce);
void pcache_get_stats(pcache_t *pc, pcache_stats_t *out);

/* Checks the lists against the state bits and counters (tests, debugging).
 * Returns 0 or PCACHE_ERR_PGSTATE, logging the first mismatch. */
int pcache_check(pcache_t *pc);

#endif
