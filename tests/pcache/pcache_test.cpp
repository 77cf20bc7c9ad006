/*
 * Page cache: references and the free list, hash lookups, dirty pages written
 * to and read back from the shadow file, failed local I/O, bounded waits for
 * a free page, release by completions through the kept pointer, and many
 * threads on a cache of four pages under a watchdog.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"
#include "pcache.h"
#include "test_util.h"

namespace {

// Drives the page cache through gtest fixtures. Each test builds a cache with make or pcache_init
// and opens files under a temporary directory with open_file. Pages are taken with pcache_getpg or
// pcache_findpg and handed back with pcache_freepg followed by pcache_unlock, and counts are
// checked through stats_of, pcache_free_count and pcache_refs. TearDown runs pcache_check, flushes
// and evicts every opened file, cleans up the cache and only then closes the files, so tests must
// leave their pages released. Threaded tests run inside under_watchdog, so a deadlock aborts the
// binary instead of hanging, and use eventually to wait for a state another thread reaches.
const uint32_t PG = 4096;
const uint16_t KEY = 1;

// Seeds give different page contents: seed 1 at i 0 gives 101. The i >> 7 term makes byte 256
// differ from byte 0 by 2 instead of repeating every 256 bytes.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)((i * 13 + seed * 101 + (i >> 7)) & 0xFF);
    return v;
}

pcache_stats_t stats_of(pcache_t *pc)
{
    // Zeroed first, so any field pcache_get_stats does not set reads as zero.
    pcache_stats_t s;
    memset(&s, 0, sizeof s);
    pcache_get_stats(pc, &s);
    return s;
}

/* Runs fn on its own thread; aborts the test binary if it does not finish in
 * time (a hang here means a deadlock). */
template <typename Fn> void under_watchdog(int seconds, Fn fn)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing by reference holds because this frame either joins t or aborts before returning.
    std::thread t([&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    // The predicate form also covers a done that was set before the wait began, and spurious
    // wakeups.
    if (!cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return done; })) {
        fprintf(stderr, "watchdog: no progress after %d s, deadlock suspected\n", seconds);
        // Aborts rather than returning, because t would still run fn against locals of this frame.
        std::abort();
    }
    lk.unlock();
    t.join();
}

/* Polls cond until true or the bound runs out. */
template <typename Cond> bool eventually(Cond cond, int ms = 10000)
{
    // Checks cond before each 1 ms sleep and gives up only once the deadline has passed; the
    // default bound is 10 s.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Pcache : public testing::Test {
  protected:
    void make(int pages, int aio = 1, uint32_t wait_ms = PCACHE_DEFAULT_WAIT_MS)
    {
        int rc = -1;
        // A failed ASSERT here returns only from make, not from the test body.
        pc = pcache_init(nullptr, PG, pages, aio, &rc);
        ASSERT_NE(pc, nullptr);
        ASSERT_EQ(rc, 0);
        // Sets how long a wait for a free page lasts: small values let the bound fire, large ones
        // cover a release expected from another thread.
        pcache_set_wait_ms(pc, wait_ms);
    }
    file_io_t *open_file(const std::string &name, int flags = O_RDWR | O_CREAT)
    {
        int rc = -1;
        // The handle is kept in files even when rc is nonzero, so TearDown can flush and close it;
        // TearDown skips null entries.
        file_io_t *x = file_io_open(dir.file(name).c_str(), 0, flags, &rc);
        EXPECT_EQ(rc, 0);
        files.push_back(x);
        return x;
    }
    /* Gets a page and releases it at once (lock and reference). */
    pcache_entry_t *touch(file_io_t *x, uint64_t off)
    {
        // The reference is dropped before the unlock, the order used throughout. The returned
        // pointer is only good for a null check, since the released page may be reused at once.
        pcache_entry_t *e = pcache_getpg(pc, x, off, 0, KEY, PCACHE_F_WAIT, nullptr);
        if (e != nullptr) {
            pcache_freepg(pc, e);
            pcache_unlock(e);
        }
        return e;
    }
    void TearDown() override
    {
        if (pc != nullptr) {
            // The check runs before the flushes so it sees what the test left. Flushing with
            // pcache_evict writes dirty pages and unbinds them before cleanup, and the files are
            // closed last because flushes still write to them.
            EXPECT_EQ(pcache_check(pc), 0);
            for (file_io_t *x : files)
                if (x != nullptr)
                    pcache_flush_file(pc, x, pcache_evict, PCACHE_F_WAIT);
            EXPECT_EQ(pcache_cleanup(pc, 0), 0);
        }
        for (file_io_t *x : files)
            if (x != nullptr)
                file_io_close(x);
    }

    qvtest::temp_dir dir;
    pcache_t *pc = nullptr;
    std::vector<file_io_t *> files;
};

TEST(PcacheInit, arguments)
{
    // Zero page size, zero or negative page count and negative I/O count must fail; zero I/O
    // records and a single page are accepted.
    struct row_t {
        uint32_t pg_sz;
        int pg_cnt, aio_cnt, rc;
    } rows[] = {
        {0, 4, 1, DM_ERR_INVALID_ARGS}, {PG, 0, 1, DM_ERR_INVALID_ARGS},
        {PG, -1, 1, DM_ERR_INVALID_ARGS}, {PG, 4, -1, DM_ERR_INVALID_ARGS},
        {PG, 4, 0, 0}, {PG, 1, 1, 0},
    };
    for (const row_t &r : rows) {
        int rc = -1;
        pcache_t *pc = pcache_init(nullptr, r.pg_sz, r.pg_cnt, r.aio_cnt, &rc);
        EXPECT_EQ(rc, r.rc) << r.pg_sz << " " << r.pg_cnt << " " << r.aio_cnt;
        EXPECT_EQ(pc != nullptr, r.rc == 0);
        if (pc != nullptr) {
            // A fresh cache starts with every page on the free list.
            EXPECT_EQ(pcache_free_count(pc), r.pg_cnt);
            EXPECT_EQ(pcache_cleanup(pc, 1), 0);
        }
    }
    // A null cache is an argument error, not a no-op.
    EXPECT_EQ(pcache_cleanup(nullptr, 0), DM_ERR_INVALID_ARGS);
}

TEST_F(Pcache, caller_memory_is_sliced)
{
    std::vector<unsigned char> mem(PG * 3);
    int rc = -1;
    // Three pages carved from mem with no I/O records; each buffer must start at a page-size
    // multiple inside mem, and no two may share one.
    pc = pcache_init(mem.data(), PG, 3, 0, &rc);
    ASSERT_NE(pc, nullptr);
    file_io_t *f = open_file("f");
    std::vector<unsigned char *> bufs;
    std::vector<pcache_entry_t *> held;
    for (int i = 0; i < 3; i++) {
        pcache_entry_t *e = pcache_getpg(pc, f, (uint64_t)i * PG, 0, KEY, PCACHE_F_WAIT, &rc);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((e->buf - mem.data()) % PG, 0);
        EXPECT_TRUE(e->buf >= mem.data() && e->buf < mem.data() + mem.size());
        bufs.push_back(e->buf);
        held.push_back(e);
        pcache_unlock(e);
    }
    std::sort(bufs.begin(), bufs.end());
    EXPECT_EQ(std::unique(bufs.begin(), bufs.end()), bufs.end());
    // Pages were unlocked but still referenced, so each release returns 1.
    for (pcache_entry_t *e : held)
        EXPECT_EQ(pcache_freepg(pc, e), 1);
}

TEST_F(Pcache, references_and_free_list)
{
    make(4);
    file_io_t *f = open_file("f");
    int rc = -1;
    // Offset 5 falls in the first page, so the entry's off is rounded down to 0, and usz starts at
    // 0 on the new, empty file.
    pcache_entry_t *e = pcache_getpg(pc, f, 5, 0, KEY, PCACHE_F_WAIT, &rc);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(e->off, 0u);
    EXPECT_EQ(e->usz.load(), 0u);
    EXPECT_EQ(pcache_refs(pc, e), 1);
    EXPECT_TRUE(e->state.load() & PCACHE_HASHED);
    EXPECT_FALSE(IS_PAGE_FREE(e));
    // One of four pages in use leaves three free, and the file's pg_cnt counts its cached pages.
    EXPECT_EQ(pcache_free_count(pc), 3);
    EXPECT_EQ(f->pg_cnt, 1);
    memcpy(e->buf, "abc", 3);
    // usz is raised to 3 after writing three bytes; the smaller value 2 that follows leaves it at
    // 3.
    EXPECT_EQ(pcache_raise_usz(pc, e, 3), 0);
    EXPECT_EQ(pcache_raise_usz(pc, e, 2), 0); /* never lowers */
    EXPECT_EQ(e->usz.load(), 3u);

    /* the same page again from the same thread: same entry, one more reference */
    pcache_entry_t *again = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, &rc);
    EXPECT_EQ(again, e);
    EXPECT_EQ(pcache_refs(pc, e), 2);
    EXPECT_EQ(pcache_freepg(pc, again), 1);
    pcache_unlock(again);

    // With its count back to zero the page returns to the free list but stays hashed, so it can be
    // found again.
    EXPECT_EQ(pcache_freepg(pc, e), 1);
    EXPECT_TRUE(IS_PAGE_FREE(e));
    EXPECT_EQ(pcache_free_count(pc), 4);
    EXPECT_EQ(pcache_freepg(pc, e), 0); /* already free: nothing changes */
    EXPECT_EQ(pcache_free_count(pc), 4);
    // The page lock is still released even though the page is already free.
    pcache_unlock(e);
    EXPECT_EQ(pcache_check(pc), 0);

    /* a released page found again is a hit taken off the free list, without I/O */
    uint64_t loads = stats_of(pc).loads;
    // Offset 1 lies in the same page; the loads counter must not move.
    pcache_entry_t *hit = pcache_findpg(pc, f, 1, KEY, 0, &rc);
    ASSERT_EQ(hit, e);
    EXPECT_FALSE(IS_PAGE_FREE(hit));
    EXPECT_EQ(pcache_free_count(pc), 3);
    EXPECT_EQ(memcmp(hit->buf, "abc", 3), 0);
    EXPECT_EQ(stats_of(pc).loads, loads);
    EXPECT_EQ(pcache_freepg(pc, hit), 1);
    pcache_unlock(hit);
}

TEST_F(Pcache, hash_lookups)
{
    make(8);
    file_io_t *f = open_file("f");
    file_io_t *g = open_file("g");
    struct bound_t {
        file_io_t *x;
        uint64_t off;
        uint32_t usz;
    } bound[] = {{f, 0, 10}, {f, PG, PG}, {f, 5 * PG, 0}, {g, 0, 100}};
    std::vector<pcache_entry_t *> pages;
    for (const bound_t &b : bound) {
        pcache_entry_t *e = pcache_getpg(pc, b.x, b.off, 0, KEY, PCACHE_F_WAIT, nullptr);
        ASSERT_NE(e, nullptr);
        pcache_raise_usz(pc, e, b.usz);
        pcache_freepg(pc, e);
        pcache_unlock(e);
        pages.push_back(e);
    }
    // Without PCACHE_F_WHOLEPG an offset hits only below usz, so 9 hits and 10 misses page 0. With
    // the flag any offset in the page hits, as PG-1 does. A page's first byte hits even on the
    // empty page at 5*PG, while 5*PG+1 misses; g has no page at PG.
    struct row_t {
        file_io_t *x;
        uint64_t off;
        uint32_t flags;
        int page; /* index in pages, -1: miss */
    } rows[] = {
        {f, 0, 0, 0},           {f, 9, 0, 0},         {f, 10, 0, -1},
        {f, 10, PCACHE_F_WHOLEPG, 0}, {f, PG - 1, PCACHE_F_WHOLEPG, 0},
        {f, PG, 0, 1},          {f, 2 * PG - 1, 0, 1}, {f, 2 * PG, 0, -1},
        {f, 5 * PG, 0, 2},      {f, 5 * PG + 1, 0, -1}, {g, 50, 0, 3},
        {g, PG, PCACHE_F_WHOLEPG, -1},
    };
    for (const row_t &r : rows) {
        int rc = -1;
        pcache_entry_t *e = pcache_findpg(pc, r.x, r.off, KEY, r.flags, &rc);
        // A miss also returns rc 0; only the pointer tells hit from miss.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(e, r.page < 0 ? nullptr : pages[(size_t)r.page])
            << (r.x == f ? "f" : "g") << " off " << r.off << " flags " << r.flags;
        if (e != nullptr) {
            pcache_freepg(pc, e);
            pcache_unlock(e);
        }
    }
    /* another key, or a file object reused with a new generation, never hits */
    EXPECT_EQ(pcache_findpg(pc, f, 0, 2, 0, nullptr), nullptr);
    // Key 2 differs from KEY. Raising gen makes f's cached pages unreachable, and getpg then takes
    // another entry; gen is restored so the old pages match f again before TearDown.
    f->gen += 1000;
    EXPECT_EQ(pcache_findpg(pc, f, 0, KEY, PCACHE_F_WHOLEPG, nullptr), nullptr);
    pcache_entry_t *fresh = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, nullptr);
    EXPECT_NE(fresh, pages[0]);
    pcache_freepg(pc, fresh);
    pcache_unlock(fresh);
    f->gen -= 1000;
}

TEST_F(Pcache, dirty_pages_written_back_and_read_again)
{
    // Two pages, so the reuse below has only one candidate.
    make(2);
    file_io_t *f = open_file("shadow");
    file_io_t *g = open_file("other");
    std::vector<unsigned char> v1 = pattern(PG, 1), v2 = pattern(PG, 2);

    pcache_entry_t *e = pcache_getpg(pc, f, 3 * PG, 0, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(e, nullptr);
    memcpy(e->buf, v1.data(), PG);
    pcache_raise_usz(pc, e, PG);
    // The first dirtypg marks the page and returns 1; the second returns 0 and the dirty count
    // stays 1.
    EXPECT_EQ(pcache_dirtypg(pc, e, 0), 1);
    EXPECT_EQ(pcache_dirtypg(pc, e, 0), 0);
    EXPECT_EQ(stats_of(pc).dirty_cnt, 1);
    // With PCACHE_F_WAIT the write-back finishes before return: 1 when the page was written, 0
    // when it was already clean.
    EXPECT_EQ(pcache_flushpg(pc, e, PCACHE_F_WAIT), 1);
    EXPECT_EQ(stats_of(pc).dirty_cnt, 0);
    EXPECT_EQ(pcache_flushpg(pc, e, PCACHE_F_WAIT), 0);
    std::vector<unsigned char> disk(PG);
    ASSERT_EQ(file_io_pread(f, disk.data(), 3 * PG, PG), (int)PG);
    EXPECT_EQ(disk, v1);

    /* dirty again, release, and let page reuse write it back */
    memcpy(e->buf, v2.data(), PG);
    // The page is released while still dirty.
    EXPECT_EQ(pcache_dirtypg(pc, e, 0), 1);
    pcache_freepg(pc, e);
    pcache_unlock(e);
    /* with a clean page held, the dirty one is the only page left to reuse */
    pcache_entry_t *held = pcache_getpg(pc, g, 0, 0, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(held, nullptr);
    // With g's page 0 held, f's dirty page is the only one left, so touching g at PG reuses it and
    // first writes v2 to the file.
    ASSERT_NE(touch(g, PG), nullptr);
    pcache_freepg(pc, held);
    pcache_unlock(held);
    EXPECT_EQ(stats_of(pc).dirty_cnt, 0);
    ASSERT_EQ(file_io_pread(f, disk.data(), 3 * PG, PG), (int)PG);
    EXPECT_EQ(disk, v2);
    // The reused page no longer maps f at 3*PG.
    EXPECT_EQ(pcache_findpg(pc, f, 3 * PG, KEY, PCACHE_F_WHOLEPG, nullptr), nullptr);

    /* a miss loads the page from the file: all of it, or what the file has */
    struct row_t {
        // usz asks getpg for that many valid bytes: PG loads the whole page back, 0 loads nothing,
        // and at 4*PG only the 4 bytes written below exist, so want becomes 4.
        uint64_t off;
        uint32_t usz;
        uint32_t want;
    } rows[] = {{3 * PG, PG, PG}, {3 * PG, 0, 0}, {4 * PG, PG, 0}};
    ASSERT_EQ(file_io_pwrite(f, "tail", 4 * PG, 4), 4);
    rows[2].want = 4;
    for (const row_t &r : rows) {
        pcache_entry_t *p = pcache_getpg(pc, f, r.off, r.usz, KEY, PCACHE_F_WAIT, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->usz.load(), r.want) << r.off << " " << r.usz;
        EXPECT_EQ(p->error, 0);
        if (r.want == PG) {
            EXPECT_EQ(memcmp(p->buf, v2.data(), PG), 0);
        }
        pcache_freepg(pc, p);
        // Evicting after release unbinds the page, so the next row misses and loads from the file
        // again.
        pcache_evict(pc, p);
        pcache_unlock(p);
    }
}

/* Fault hook: every write fails with the errno in ctx. */
int fail_writes(void *ctx, int op, uint64_t, size_t)
{
    // Writes get the negated errno from ctx; every other operation gets 0.
    return op == FILE_IO_REQ_WRITE ? -*static_cast<int *>(ctx) : 0;
}

TEST_F(Pcache, failed_local_io)
{
    make(4, 1);
    /* a load that fails still returns the page, marked */
    file_io_t *wo = open_file("writeonly", O_WRONLY | O_CREAT);
    // A write-only file cannot be read, so the load fails: the page comes back with FILE_ERR_IO in
    // error, PCACHE_ERROR set and no valid bytes, and the file keeps the same error.
    pcache_entry_t *e = pcache_getpg(pc, wo, 0, PG, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error, FILE_ERR_IO);
    EXPECT_TRUE(e->state.load() & PCACHE_ERROR);
    EXPECT_EQ(e->usz.load(), 0u);
    EXPECT_EQ(file_io_get_error(wo), FILE_ERR_IO);
    pcache_freepg(pc, e);
    pcache_unlock(e);

    /* a write-back on a full disk: synchronous and through an I/O record */
    struct row_t {
        // ENOSPC yields FILE_ERR_NOSPC for a synchronous write and for one through an I/O record.
        // EIO through a record returns FILE_ERR_IO from the flush but leaves FILE_ERR_AIO on the
        // file.
        uint32_t flags;
        int err, rc, file_err;
    } rows[] = {
        {PCACHE_F_WAIT, ENOSPC, FILE_ERR_NOSPC, FILE_ERR_NOSPC},
        {0, ENOSPC, FILE_ERR_NOSPC, FILE_ERR_NOSPC},
        {0, EIO, FILE_ERR_IO, FILE_ERR_AIO},
    };
    int n = 0;
    for (const row_t &r : rows) {
        file_io_t *f = open_file("full" + std::to_string(n++));
        pcache_entry_t *p = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, nullptr);
        ASSERT_NE(p, nullptr);
        memset(p->buf, 'x', 100);
        pcache_raise_usz(pc, p, 100);
        pcache_dirtypg(pc, p, 0);
        // The hook's ctx points at this local, which lives until the hook is removed two lines
        // down.
        int err = r.err;
        file_io_set_fault_hook(fail_writes, &err);
        EXPECT_EQ(pcache_flushpg(pc, p, r.flags), r.rc) << r.flags << " " << r.err;
        // Removed right after the flush so later writes, TearDown's included, go through.
        file_io_set_fault_hook(nullptr, nullptr);
        EXPECT_EQ(file_io_get_error(f), r.file_err);
        EXPECT_TRUE(p->state.load() & PCACHE_ERROR);
        // A failed write still clears PCACHE_DIRTY and sets PCACHE_ERROR.
        EXPECT_FALSE(p->state.load() & PCACHE_DIRTY);
        EXPECT_EQ(p->usz.load(), 100u); /* the data stay in memory */
        pcache_freepg(pc, p);
        pcache_unlock(p);
    }
    pcache_stats_t s = stats_of(pc);
    // Every I/O record taken by the failed write-backs is back in the pool.
    EXPECT_EQ(s.aio_free_cnt, s.aio_cnt);
}

TEST_F(Pcache, bad_arguments_and_states)
{
    make(2);
    file_io_t *f = open_file("f");
    int rc = 0;
    // Rejected: usz above the page size, a null file and a null cache.
    EXPECT_EQ(pcache_getpg(pc, f, 0, PG + 1, KEY, 0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(pcache_getpg(pc, nullptr, 0, 0, KEY, 0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(pcache_getpg(nullptr, f, 0, 0, KEY, 0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(pcache_findpg(pc, nullptr, 0, KEY, 0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(pcache_freepg(pc, nullptr), DM_ERR_INVALID_ARGS);

    // A second cache, used only to hand it a page it does not own.
    pcache_t *other = pcache_init(nullptr, PG, 1, 0, nullptr);
    ASSERT_NE(other, nullptr);
    pcache_entry_t *e = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, &rc);
    ASSERT_NE(e, nullptr);
    // Braced initializers are evaluated in order, so these calls run top to bottom on e.
    // PCACHE_FREE belongs to the cache and cannot be set, while PCACHE_PENDING may be set and
    // cleared. After the evict the page is unbound, so a second evict and dirtypg both fail with
    // PCACHE_ERR_PGSTATE.
    struct row_t {
        const char *what;
        int got, want;
    } rows[] = {
        {"page of another cache", pcache_freepg(other, e), DM_ERR_INVALID_ARGS},
        {"usz above the page", pcache_raise_usz(pc, e, PG + 1), PCACHE_ERR_PGSTATE},
        {"flag kept by the cache", pcache_setflags(pc, e, PCACHE_FREE, 0), PCACHE_ERR_PGSTATE},
        {"caller's flag", pcache_setflags(pc, e, PCACHE_PENDING, 0), 0},
        {"caller's flag cleared", pcache_setflags(pc, e, 0, PCACHE_PENDING), 0},
        {"evict", pcache_evict(pc, e), 0},
        {"evict twice", pcache_evict(pc, e), PCACHE_ERR_PGSTATE},
        {"dirty when unbound", pcache_dirtypg(pc, e, 0), PCACHE_ERR_PGSTATE},
        {"release", pcache_freepg(pc, e), 1},
        {"release a free page", pcache_freepg(pc, e), 0},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
    pcache_unlock(e);
    EXPECT_EQ(pcache_cleanup(other, 0), 0);
}

TEST_F(Pcache, the_bound_fires_when_nothing_is_released)
{
    // Two pages and a 50 ms bound on waits for a free page.
    make(2, 1, 50);
    file_io_t *f = open_file("f");
    pcache_entry_t *a = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, nullptr);
    pcache_entry_t *b = pcache_getpg(pc, f, PG, 0, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Unlocked but still referenced, so neither page is free.
    pcache_unlock(a);
    pcache_unlock(b);
    struct row_t {
        uint32_t flags;
        uint64_t waits;
    } rows[] = {{PCACHE_F_NOWAIT, 0}, {PCACHE_F_WAIT, 1}, {0, 2}};
    for (const row_t &r : rows) {
        int rc = 0;
        EXPECT_EQ(pcache_getpg(pc, f, 2 * PG, 0, KEY, r.flags, &rc), nullptr);
        EXPECT_EQ(rc, PCACHE_ERR_NOPAGE);
        EXPECT_EQ(stats_of(pc).free_waits, r.waits);
    }
    pcache_freepg(pc, a);
    pcache_freepg(pc, b);
    // Once both are released, a third offset gets a page.
    EXPECT_NE(touch(f, 2 * PG), nullptr);
}

TEST_F(Pcache, a_waiter_gets_the_page_a_completion_releases)
{
    // One page and a 20 s bound, long enough for the release below and well inside the 60 s
    // watchdog.
    make(1, 1, 20000);
    file_io_t *f = open_file("f");
    /* a write in flight: the page stays referenced, unlocked */
    pcache_entry_t *inflight = pcache_getpg(pc, f, 0, 0, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(inflight, nullptr);
    // The page stays referenced after the unlock, so the cache has no free page.
    pcache_unlock(inflight);

    under_watchdog(60, [&] {
        pcache_entry_t *got = nullptr;
        int rc = -1;
        std::thread writer([&] {
            // Blocks, since the only page is referenced.
            got = pcache_getpg(pc, f, 7 * PG, 0, KEY, PCACHE_F_WAIT, &rc);
            pcache_unlock(got); /* page locks are released by the thread that took them */
        });
        // Goes on only once the writer is counted as waiting for a free page.
        EXPECT_TRUE(eventually([&] { return stats_of(pc).free_waits >= 1; }));
        /* lookups do not queue behind the waiting writer */
        pcache_entry_t *hit = pcache_findpg(pc, f, 0, KEY, PCACHE_F_WHOLEPG, nullptr);
        // The lookup hits and returns while the writer is still blocked.
        EXPECT_EQ(hit, inflight);
        if (hit != nullptr) {
            pcache_freepg(pc, hit);
            pcache_unlock(hit);
        }
        /* the completion runs on another thread and releases by the kept pointer */
        std::thread completion([&] { EXPECT_EQ(pcache_freepg(pc, inflight), 1); });
        // The reference is dropped from a thread that never held the page lock. The last reference
        // going lets the blocked writer take the single page, rebound to 7*PG.
        completion.join();
        writer.join();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got->off, 7u * PG);
        // The writer already unlocked, so only its reference is dropped here.
        EXPECT_EQ(pcache_freepg(pc, got), 1);
    });
}

TEST_F(Pcache, many_threads_on_four_pages)
{
    make(4, 1, 20000);
    file_io_t *fs[2] = {open_file("a"), open_file("b")};
    // Eight workers of 300 rounds each spread over 12 pages in each of two files, sharing four
    // cache pages.
    const int workers = 8, rounds = 300, span = 12;
    std::atomic<int> failures{0}, mismatches{0};
    std::mutex qm;
    std::condition_variable qcv;
    std::deque<pcache_entry_t *> q;
    // stop and q are guarded by qm.
    bool stop = false;

    under_watchdog(120, [&] {
        /* completions: release pages handed over by the workers, never waiting */
        std::thread completer([&] {
            std::unique_lock<std::mutex> lk(qm);
            for (;;) {
                // Wakes at least every 100 ms. The queue is drained before stop is checked, so
                // pages queued before stop are still released.
                qcv.wait_for(lk, std::chrono::milliseconds(100), [&] { return stop || !q.empty(); });
                while (!q.empty()) {
                    pcache_entry_t *e = q.front();
                    q.pop_front();
                    // qm is dropped around each release, so workers can queue more pages while it
                    // runs.
                    lk.unlock();
                    if (pcache_freepg(pc, e) != 1)
                        failures++;
                    lk.lock();
                }
                if (stop)
                    return;
            }
        });
        std::vector<std::thread> ts;
        for (int w = 0; w < workers; w++)
            ts.emplace_back([&, w] {
                // Each worker steps its own LCG from a fixed seed. Bit 8 picks the file, bits 12
                // up modulo 12 the page, bits 20 to 22 make one round in eight a lookup only, bits
                // 24 and 25 dirty one page in four, and bit 27 hands the page to the completer.
                unsigned s = 77u + (unsigned)w;
                for (int i = 0; i < rounds; i++) {
                    s = s * 1103515245u + 12345u;
                    file_io_t *f = fs[(s >> 8) & 1];
                    uint64_t off = (uint64_t)((s >> 12) % span) * PG;
                    if (((s >> 20) & 7) == 0) {
                        pcache_entry_t *h = pcache_findpg(pc, f, off, KEY, PCACHE_F_WHOLEPG, nullptr);
                        if (h != nullptr) {
                            pcache_freepg(pc, h);
                            pcache_unlock(h);
                        }
                        continue;
                    }
                    int rc = 0;
                    pcache_entry_t *e = pcache_getpg(pc, f, off, 0, KEY, PCACHE_F_WAIT, &rc);
                    if (e == nullptr) {
                        failures++;
                        continue;
                    }
                    /* each page carries its identity; a hit must show the right one */
                    uint64_t id[2] = {(uint64_t)f->fid, off};
                    // The first 16 bytes hold the file id and offset. A page with fewer valid
                    // bytes is stamped now; one with enough must already hold its own identity.
                    if (e->usz.load() >= sizeof id) {
                        if (memcmp(e->buf, id, sizeof id) != 0)
                            mismatches++;
                    } else {
                        memcpy(e->buf, id, sizeof id);
                        pcache_raise_usz(pc, e, sizeof id);
                    }
                    if (((s >> 24) & 3) == 0)
                        pcache_dirtypg(pc, e, 0);
                    if ((s >> 27) & 1) {
                        // The lock is dropped on the thread that took it, before the page is
                        // queued.
                        pcache_unlock(e); /* in flight: the completer releases it */
                        std::lock_guard<std::mutex> g(qm);
                        q.push_back(e);
                        qcv.notify_one();
                    } else {
                        pcache_freepg(pc, e);
                        pcache_unlock(e);
                    }
                }
            });
        for (std::thread &t : ts)
            t.join();
        {
            // stop is set under qm so the completer cannot miss it between its check and its wait.
            std::lock_guard<std::mutex> g(qm);
            stop = true;
            qcv.notify_one();
        }
        completer.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(pcache_check(pc), 0);
    // All four pages are free once every handed-over page has been released.
    EXPECT_EQ(pcache_free_count(pc), 4);
    pcache_stats_t s = stats_of(pc);
    EXPECT_EQ(s.aio_free_cnt, s.aio_cnt);
    /* every page written back went to its own file and offset */
    for (file_io_t *f : fs) {
        // Writes back and evicts each file's pages before its contents are read.
        EXPECT_GE(pcache_flush_file(pc, f, pcache_evict, PCACHE_F_WAIT), 0);
        for (int k = 0; k < span; k++) {
            uint64_t id[2] = {0, 0};
            // Only slots whose first 16 bytes were read in full and are nonzero are checked;
            // offsets never written back read short or as zeros.
            if (file_io_pread(f, id, (uint64_t)k * PG, sizeof id) == (int)sizeof id &&
                (id[0] != 0 || id[1] != 0)) {
                EXPECT_EQ(id[0], (uint64_t)f->fid);
                EXPECT_EQ(id[1], (uint64_t)k * PG);
            }
        }
    }
}

TEST_F(Pcache, flush_file_writes_and_evicts_one_file)
{
    // Six pages: three of f, with only the second dirtied, and one of g.
    make(6);
    file_io_t *f = open_file("f");
    file_io_t *g = open_file("g");
    for (int i = 0; i < 3; i++) {
        pcache_entry_t *e = pcache_getpg(pc, f, (uint64_t)i * PG, 0, KEY, PCACHE_F_WAIT, nullptr);
        ASSERT_NE(e, nullptr);
        if (i == 1) {
            memcpy(e->buf, "dirty", 5);
            pcache_raise_usz(pc, e, 5);
            pcache_dirtypg(pc, e, 0);
        }
        pcache_freepg(pc, e);
        pcache_unlock(e);
    }
    ASSERT_NE(touch(g, 0), nullptr);
    struct row_t {
        uint32_t flags;
        int rc, f_pages, hashed;
    } rows[] = {{0, 1, 3, 4}, {PCACHE_F_WAIT, 0, 0, 1}};
    for (const row_t &r : rows) {
        EXPECT_EQ(pcache_flush_file(pc, f, pcache_evict, r.flags), r.rc) << r.flags;
        EXPECT_EQ(f->pg_cnt, r.f_pages);
        EXPECT_EQ(stats_of(pc).hashed_cnt, r.hashed);
        EXPECT_EQ(pcache_check(pc), 0);
    }
    char b[5];
    // The dirty page reached the file at PG.
    ASSERT_EQ(file_io_pread(f, b, PG, 5), 5);
    EXPECT_EQ(memcmp(b, "dirty", 5), 0);
    EXPECT_EQ(pcache_free_count(pc), 6);
    // A null file is an argument error.
    EXPECT_EQ(pcache_flush_file(pc, nullptr, pcache_evict, 0), DM_ERR_INVALID_ARGS);
}

TEST_F(Pcache, read_ahead_loads_following_pages)
{
    // Eight pages and two I/O records for the read-ahead loads.
    make(8, 2);
    file_io_t *f = open_file("f");
    std::vector<unsigned char> data = pattern(5 * PG, 9);
    ASSERT_EQ(file_io_pwrite(f, data.data(), 0, data.size()), (int)data.size());
    // Page 3 is cached first.
    ASSERT_NE(touch(f, 3 * PG), nullptr); /* already cached: read-ahead stops there */
    // Asks for up to 16 pages of read-ahead without waiting; the requested page itself comes back
    // full with the file's first page.
    pcache_entry_t *e = pcache_getpg_ra(pc, f, 0, KEY, 16, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->usz.load(), PG);
    EXPECT_EQ(memcmp(e->buf, data.data(), PG), 0);
    pcache_freepg(pc, e);
    pcache_unlock(e);
    struct row_t {
        uint64_t page;
        bool cached, ra;
    } rows[] = {{1, true, true}, {2, true, true}, {3, true, false}, {4, false, false}};
    for (const row_t &r : rows) {
        pcache_entry_t *p = pcache_findpg(pc, f, r.page * PG, KEY, PCACHE_F_WHOLEPG, nullptr);
        EXPECT_EQ(p != nullptr, r.cached) << r.page;
        if (p == nullptr)
            continue;
        EXPECT_EQ((p->state.load() & PCACHE_RA) != 0, r.ra) << r.page;
        if (r.ra) {
            EXPECT_EQ(memcmp(p->buf, data.data() + r.page * PG, PG), 0);
        }
        pcache_freepg(pc, p);
        pcache_unlock(p);
    }
    /* waiting callers get no read-ahead */
    pcache_entry_t *w = pcache_getpg_ra(pc, f, 4 * PG, KEY, 16, PCACHE_F_WAIT, nullptr);
    // With PCACHE_F_WAIT only the requested page is loaded, so page 5 is not cached.
    ASSERT_NE(w, nullptr);
    pcache_freepg(pc, w);
    pcache_unlock(w);
    EXPECT_EQ(pcache_findpg(pc, f, 5 * PG, KEY, PCACHE_F_WHOLEPG, nullptr), nullptr);
}

TEST_F(Pcache, cleanup_writes_dirty_pages)
{
    make(2);
    file_io_t *f = open_file("f");
    pcache_entry_t *e = pcache_getpg(pc, f, 2 * PG, 0, KEY, PCACHE_F_WAIT, nullptr);
    ASSERT_NE(e, nullptr);
    memcpy(e->buf, "kept", 4);
    pcache_raise_usz(pc, e, 4);
    pcache_dirtypg(pc, e, 0);
    pcache_freepg(pc, e);
    pcache_unlock(e);
    // The released dirty page is written out by cleanup. pc is cleared so TearDown skips the cache
    // but still closes f.
    EXPECT_EQ(pcache_cleanup(pc, 1), 0);
    pc = nullptr;
    char b[4];
    ASSERT_EQ(file_io_pread(f, b, 2 * PG, 4), 4);
    EXPECT_EQ(memcmp(b, "kept", 4), 0);
}

} // namespace
