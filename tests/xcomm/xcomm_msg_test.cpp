/* Message allocation: the cache of large blocks (reuse, zeroing, bounds,
 * counters, threads) and the checks on freeing. */
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "dm_wire.h"
#include "xcomm.h"

namespace {

xcomm_msg_cache_stats_t cache_stats()
{
    xcomm_msg_cache_stats_t s{};
    xcomm_msg_cache_get_stats(&s);
    return s;
}

/* Every test starts with an empty, enabled cache (sanitizer builds turn it
 * off by default) and leaves the setting as it found it. */
class MsgCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        was_on = cache_stats().enabled;
        xcomm_msg_cache_set_enabled(false);
        xcomm_msg_cache_set_enabled(true);
    }
    void TearDown() override
    {
        xcomm_msg_cache_set_enabled(false);
        xcomm_msg_cache_set_enabled(was_on);
    }
    bool was_on = false;
};

uint8_t *payload(xcomm_msg_t *m) { return static_cast<uint8_t *>(m->sgl[0].iov_base); }

/* Marks the record and the payload as a used message would leave them. */
void dirty(xcomm_msg_t *m)
{
    memset(payload(m), 0xA5, m->sgl[0].iov_len);
    m->flags = 0xFFFF;
    m->ctx = m;
    m->rmsg = m;
    m->status = 7;
    m->done = m->total = 99;
    m->hdr.rpc_id = 5;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

void expect_fresh(xcomm_msg_t *m, uint32_t size, bool zeroed, const char *what)
{
    ASSERT_NE(m, nullptr) << what;
    EXPECT_EQ(m->magic, XCOMM_MAGIC_IN_USE) << what;
    EXPECT_GE(m->alloc_size, size) << what;
    EXPECT_EQ(xcomm_hdr_get_size(&m->hdr), size) << what;
    EXPECT_EQ(m->hdr.rpc_id, 0u) << what;
    EXPECT_EQ(m->sgl_ents, size > 0 ? 1u : 0u) << what;
    EXPECT_EQ(m->sgl[0].iov_len, size) << what;
    EXPECT_EQ(m->flags, 0u) << what;
    EXPECT_EQ(m->ctx, nullptr) << what;
    EXPECT_EQ(m->rmsg, nullptr) << what;
    EXPECT_EQ(m->status, 0) << what;
    EXPECT_EQ(m->done, 0u) << what;
    EXPECT_EQ(m->total, 0u) << what;
    if (zeroed) {
        EXPECT_TRUE(all_zero(payload(m), size)) << what;
    }
}

} // namespace

/* A freed large block comes back for the next allocation of a size it holds,
 * with a clean record, and zeroed when a zeroed message is asked for. */
TEST_F(MsgCache, ReusedBlocksComeBackClean)
{
    const uint32_t read_reply = DM_HDR_SIZE + 256 * 1024;
    for (uint32_t size : {64u * 1024, read_reply, 1024u * 1024}) {
        for (bool zeroed : {true, false}) {
            xcomm_msg_t *m = xcomm_msg_alloc(size);
            ASSERT_NE(m, nullptr);
            dirty(m);
            xcomm_msg_free(m);
            EXPECT_EQ(cache_stats().blocks, 1u) << size;
            uint64_t reuses = cache_stats().reuses;
            xcomm_msg_t *again = zeroed ? xcomm_msg_alloc(size) : xcomm_msg_alloc_uninit(size);
            EXPECT_EQ(again, m) << size;
            EXPECT_EQ(cache_stats().reuses, reuses + 1) << size;
            EXPECT_EQ(cache_stats().blocks, 0u) << size;
            expect_fresh(again, size, zeroed, zeroed ? "zeroed" : "uninit");
            xcomm_msg_free(again);
            xcomm_msg_cache_set_enabled(false);
            xcomm_msg_cache_set_enabled(true);
        }
    }
}

/* Which freed block serves which later size: small ones are never kept, a
 * block serves sizes it holds up to an eighth more than asked. */
TEST_F(MsgCache, BlockServesOnlyFittingSizes)
{
    struct case_t {
        uint32_t freed, asked;
        bool reused;
    };
    const uint32_t rr = DM_HDR_SIZE + 256 * 1024;
    const case_t cases[] = {
        {rr, rr, true},
        {rr, 256 * 1024, true},
        {rr, rr + 1000, true},          /* within the rounding of the block */
        {rr, rr + 8192, false},         /* larger than the block */
        {rr, 64 * 1024, false},         /* would waste most of it */
        {1024 * 1024, 1000 * 1024, true},
        {64 * 1024, 64 * 1024, true},
        {64 * 1024 - 1, 64 * 1024 - 1, false}, /* below the cached sizes */
        {4096, 4096, false},
        {0, 0, false},
    };
    for (const auto &c : cases) {
        xcomm_msg_t *m = xcomm_msg_alloc(c.freed);
        ASSERT_NE(m, nullptr);
        xcomm_msg_free(m);
        uint64_t reuses = cache_stats().reuses;
        xcomm_msg_t *n = xcomm_msg_alloc(c.asked);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(cache_stats().reuses - reuses, c.reused ? 1u : 0u) << c.freed << " -> " << c.asked;
        expect_fresh(n, c.asked, true, "fits");
        xcomm_msg_free(n);
        xcomm_msg_cache_set_enabled(false);
        xcomm_msg_cache_set_enabled(true);
    }
}

/* The cache holds at most 32 blocks and 8 MiB; the counters count messages,
 * not heap blocks; turning it off gives everything back. */
TEST_F(MsgCache, BoundedAndCounted)
{
    struct case_t {
        uint32_t size;
        int count;
        uint32_t kept;
    };
    const case_t cases[] = {
        {DM_HDR_SIZE + 256 * 1024, 40, 31}, /* the bytes bound comes first */
        {64 * 1024, 40, 32},                /* the block bound */
        {1024 * 1024, 10, 7},
        {2 * 1024 * 1024, 5, 3},
        {9 * 1024 * 1024, 2, 0},
    };
    for (const auto &c : cases) {
        std::vector<xcomm_msg_t *> ms;
        uint64_t a0 = xcomm_msg_alloc_count(), f0 = xcomm_msg_free_count();
        for (int i = 0; i < c.count; i++)
            ms.push_back(xcomm_msg_alloc_uninit(c.size));
        for (xcomm_msg_t *m : ms) {
            ASSERT_NE(m, nullptr);
            xcomm_msg_free(m);
        }
        xcomm_msg_cache_stats_t s = cache_stats();
        EXPECT_EQ(s.blocks, c.kept) << c.size;
        EXPECT_LE(s.bytes, 8u << 20) << c.size;
        EXPECT_EQ(xcomm_msg_alloc_count() - a0, (uint64_t)c.count) << c.size;
        EXPECT_EQ(xcomm_msg_free_count() - f0, (uint64_t)c.count) << c.size;
        /* reuse moves the counters the same way */
        xcomm_msg_free(xcomm_msg_alloc(c.size));
        EXPECT_EQ(xcomm_msg_alloc_count() - a0, (uint64_t)c.count + 1) << c.size;
        EXPECT_EQ(xcomm_msg_free_count() - f0, (uint64_t)c.count + 1) << c.size;
        xcomm_msg_cache_set_enabled(false);
        s = cache_stats();
        EXPECT_EQ(s.blocks, 0u);
        EXPECT_EQ(s.bytes, 0u);
        xcomm_msg_free(xcomm_msg_alloc(c.size));
        EXPECT_EQ(cache_stats().blocks, 0u) << "kept while off";
        xcomm_msg_cache_set_enabled(true);
    }
}

/* Threads allocating on one side and freeing on the other (as a server's
 * workers and its poll thread do) never share a live block. */
TEST_F(MsgCache, ThreadsNeverShareALiveBlock)
{
    const uint32_t sizes[] = {DM_HDR_SIZE + 256 * 1024, 64 * 1024, 100, 300 * 1024};
    auto run = [&](int id) {
        for (int i = 0; i < 400; i++) {
            xcomm_msg_t *held[4];
            for (int k = 0; k < 4; k++) {
                uint32_t size = sizes[(i + k + id) % 4];
                held[k] = (i % 2) ? xcomm_msg_alloc(size) : xcomm_msg_alloc_uninit(size);
                ASSERT_NE(held[k], nullptr);
                if (i % 2) {
                    ASSERT_TRUE(all_zero(payload(held[k]), size));
                }
                memset(payload(held[k]), id * 4 + k + 1, size);
            }
            for (int k = 0; k < 4; k++) {
                const uint8_t *p = payload(held[k]);
                uint8_t want = (uint8_t)(id * 4 + k + 1);
                ASSERT_EQ(p[0], want);
                ASSERT_EQ(p[held[k]->sgl[0].iov_len - 1], want);
                xcomm_msg_free(held[k]);
            }
        }
    };
    uint64_t live0 = xcomm_msg_alloc_count() - xcomm_msg_free_count();
    std::vector<std::thread> ts;
    for (int id = 0; id < 4; id++)
        ts.emplace_back(run, id);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(xcomm_msg_alloc_count() - xcomm_msg_free_count(), live0);
    EXPECT_GT(cache_stats().reuses, 0u);
    EXPECT_LE(cache_stats().bytes, 8u << 20);
}

/* A message freed twice is caught even when its block sits in the cache. */
TEST_F(MsgCache, DoubleFreeOfACachedBlockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            xcomm_msg_t *m = xcomm_msg_alloc(256 * 1024);
            xcomm_msg_free(m);
            xcomm_msg_free(m);
        },
        "");
}

#if defined(__SANITIZE_ADDRESS__)
/* With the sanitizer, a block in the cache is poisoned: a use after free is
 * still reported. */
TEST_F(MsgCache, UseAfterFreeOfACachedBlockIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            xcomm_msg_t *m = xcomm_msg_alloc(256 * 1024);
            uint8_t *p = payload(m);
            xcomm_msg_free(m);
            p[10] = 1;
        },
        "use-after-poison");
}
#endif
