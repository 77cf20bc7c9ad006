/*
 * dm_threads_test.cpp - several threads writing and reading different files
 * through one client whose cache is smaller than their working set: no
 * deadlock (a watchdog bounds the run) and every byte intact. Also run under
 * ThreadSanitizer (CTest label tsan).
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dm_fixture.h"

namespace {

const uint32_t PG = DM_PG_SZ;

/* Aborts the process when the body does not finish in time. */
class watchdog {
  public:
    // The thread waits on the condition for at most `seconds`. The predicate covers both spurious
    // wakeups and a done_ that was set before the wait began. thr_ is declared last, so m_, cv_
    // and done_ already exist when the thread starts.
    explicit watchdog(int seconds)
        : thr_([this, seconds] {
              std::unique_lock<std::mutex> g(m_);
              if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "watchdog: no progress in %d s (deadlock?)\n", seconds);
                  abort();
              }
          })
    {
    }
    // done_ is set under the lock before notifying, so the waiting thread cannot miss it. The join
    // means the watchdog never outlives its scope.
    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thr_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thr_;
};

// Each id gets its own file, size and chunk, so page boundaries fall at different places per
// thread. For id 1: size 6*PG+1234, write chunk 57000, read chunk 28501.
void worker(dm_client_t *dc, int id, std::atomic<int> *failures)
{
    const uint32_t size = 6 * PG + 1234 * (uint32_t)id;
    std::string name = "mt/f" + std::to_string(id);
    int rc = 1;
    dm_file_t *df = dm_open(dc, name.c_str(), DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC, &rc);
    if (df == nullptr) {
        ADD_FAILURE() << "open " << id << ": " << rc;
        (*failures)++;
        return;
    }
    std::vector<uint8_t> data(size);
    dmtest::fill(data, 0, (uint32_t)id);
    uint32_t chunk = 50000 + 7000 * (uint32_t)id;
    for (uint32_t done = 0; done < size;) {
        uint32_t n = std::min(chunk, size - done);
        int w = dm_write(df, data.data() + done, done, n);
        if (w != (int)n) {
            ADD_FAILURE() << "write " << id << ": " << w;
            (*failures)++;
            break;
        }
        done += n;
    }
    // The file is closed even after a failed write, so its slot and cached pages are released
    // before the reads.
    int c = dm_close(df);
    if (c != 0) {
        ADD_FAILURE() << "close " << id << ": " << c;
        (*failures)++;
    }
    // Two reopen-and-read passes per file, run while other threads keep the small cache busy.
    for (int pass = 0; pass < 2; pass++) {
        df = dm_open(dc, name.c_str(), DM_O_RDWR, &rc);
        if (df == nullptr) {
            ADD_FAILURE() << "reopen " << id << ": " << rc;
            (*failures)++;
            return;
        }
        std::vector<uint8_t> got(size);
        for (uint32_t done = 0; done < size;) {
            uint32_t n = std::min(chunk / 2 + 1, size - done);
            int r = dm_read(df, got.data() + done, done, n, nullptr);
            if (r != (int)n) {
                ADD_FAILURE() << "read " << id << " at " << done << ": " << r;
                (*failures)++;
                break;
            }
            done += n;
        }
        // A content mismatch is only counted here; the test's final EXPECT reports it.
        if (got != data)
            (*failures)++;
        if (dm_close(df) != 0)
            (*failures)++;
    }
}

TEST(DmThreads, ManyFilesOneSmallCache)
{
    dmtest::sim_dm_peer peer("127.0.0.212");
    // Read-ahead 0 and 4 each get a fresh client; the setting is read when the client is used, so
    // it is set before creating it.
    for (int ra : {0, 4}) {
        dm_set_read_ahead_mb(ra);
        dm_client_t *dc = peer.client(1); /* 4 pages for 4 threads */
        ASSERT_NE(dc, nullptr);
        std::atomic<int> failures{0};
        {
            // The watchdog's scope spans only the thread joins. Its destructor then stops it, so a
            // hang in the workers aborts after 120 s.
            watchdog wd(120);
            std::vector<std::thread> ts;
            for (int i = 0; i < 4; i++)
                ts.emplace_back(worker, dc, i + 1, &failures);
            for (auto &t : ts)
                t.join();
        }
        EXPECT_EQ(failures.load(), 0) << "read-ahead " << ra;
        dm_client_destroy(dc);
    }
    dm_util_reset_settings();
}

} // namespace
