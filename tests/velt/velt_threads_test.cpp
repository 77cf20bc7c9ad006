/*
 * velt_threads_test.cpp - the block-transfer service under concurrent
 * clients (also run under ThreadSanitizer): several connections store data
 * that shares chunks and read it back while the collection runs; every BLOB
 * reads back byte-exact and nothing a live connection uses is freed.
 * Address 127.0.0.244.
 */
#include <atomic>
#include <thread>

#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {
velttest::lib_init g_init;
}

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
