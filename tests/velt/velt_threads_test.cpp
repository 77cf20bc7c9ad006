/*
 * velt_threads_test.cpp - the block-transfer service under concurrent
 * clients (also run under ThreadSanitizer): several connections store data
 * that shares chunks and read it back while the collection runs; every BLOB
 * reads back byte-exact and nothing a live connection uses is freed;
 * stores hand their chunks to a sender thread; retrieves with read-ahead
 * check chunks on a thread of their own, ended by finish and destroy. Addresses 127.0.0.244 and 127.0.27.3.
 */
#include <dirent.h>

#include <atomic>
#include <thread>

#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {

velttest::lib_init g_init;

/* Threads of this process. */
int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (d != nullptr) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        n += e->d_name[0] != '.';
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

} // namespace

TEST(VeltThreads, ConcurrentStoresSharingChunksSurviveTheCollection)
{
    sim_config_t cfg = simtest::config("127.0.0.244");
    cfg.dm_port = -1;
    running_sim s(cfg);
    std::vector<uint8_t> common = random_bytes(3u << 20, 31);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) {
        ts.emplace_back([&, t] {
            conn c("127.0.0.244");
            if (c.rc() != 0) {
                failures++;
                return;
            }
            for (int round = 0; round < 3; round++) {
                std::vector<uint8_t> d = random_bytes(500000, (uint32_t)(100 + t * 10 + round));
                d.insert(d.end(), common.begin(), common.end());
                conn::stored_t st = c.store(d, 300000);
                uint32_t rc = 1;
                if (st.rc != 0 || c.read(st.tag, 0, d.size(), &rc) != d || rc != 0)
                    failures++;
            }
        });
    }
    std::thread gc([&] {
        while (!done.load()) {
            if (sim_velt_gc(s.sim) != 0)
                failures++;
            (void)sim_velt_counts(s.sim);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (std::thread &t : ts)
        t.join();
    done.store(true);
    gc.join();
    EXPECT_EQ(failures.load(), 0);
}

/* Two retrieves with read-ahead on one handle, read in turns, a piece at
 * a time: each checks on its own thread; finish ends it, as does destroy
 * of a retrieve never finished, with its checks still under way. */
TEST(VeltThreads, ReadAheadChecksOnAThreadThatFinishAndDestroyEnd)
{
    sim_config_t cfg = simtest::config("127.0.27.3");
    cfg.dm_port = -1;
    running_sim s(cfg);
    conn c("127.0.27.3");
    ASSERT_EQ(c.rc(), 0u);
    const size_t N = 20u << 20, PIECE = 700000;
    std::vector<uint8_t> data[2] = {random_bytes(N, 51), random_bytes(N, 52)};
    std::vector<uint8_t> tags[2];
    /* Stored in 1 MiB writes and in one write. */
    for (int i = 0; i < 2; i++) {
        conn::stored_t st = c.store(data[i], i == 0 ? (size_t)1 << 20 : N);
        ASSERT_EQ(st.rc, 0u);
        tags[i] = st.tag;
    }
    int before = thread_count();
    velt2_retrieve_t r[2] = {};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(velt2_retrieve_create(c.session(), 0, &r[i], nullptr), 0u);
        ASSERT_EQ(velt2_retrieve_start(r[i], tags[i].data(), VELT2_RETRIEVE_READ_AHEAD, nullptr),
                  0u);
    }
    EXPECT_EQ(thread_count(), before + 2);
    std::vector<uint8_t> back[2];
    for (size_t k = 0; back[0].size() < N || back[1].size() < N / 2; k++) {
        int i = back[0].size() < N && (k % 2 == 0 || back[1].size() >= N / 2) ? 0 : 1;
        ASSERT_EQ(velttest::read_next(r[i], PIECE, &back[i]), 0u);
    }
    EXPECT_TRUE(back[0] == data[0]);
    EXPECT_TRUE(std::equal(back[1].begin(), back[1].end(), data[1].begin()));
    EXPECT_EQ(velt2_retrieve_finish(r[0], 0, nullptr), 0u);
    EXPECT_EQ(thread_count(), before + 1);
    velt2_retrieve_destroy(r[0], 0, nullptr);
    velt2_retrieve_destroy(r[1], 0, nullptr);
    EXPECT_EQ(thread_count(), before);
    /* The handle serves the next reader. */
    uint32_t rc = 1;
    EXPECT_TRUE(c.read(tags[1], N - 1000, 1000, &rc, VELT2_RETRIEVE_READ_AHEAD) ==
                std::vector<uint8_t>(data[1].end() - 1000, data[1].end()));
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(thread_count(), before);
}
