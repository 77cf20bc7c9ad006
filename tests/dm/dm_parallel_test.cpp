/*
 * dm_parallel_test.cpp - the simulator's data mover serves connections and
 * files in parallel (a reply held back for one file does not hold up
 * another's), and a read's digests: one MD5 of the bytes returned, the same
 * for the delivered digest and the caller's buffer, whether hashed on the
 * reading thread or on the client's hashing thread. Also run under
 * ThreadSanitizer (CTest label tsan).
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/evp.h>

#include "dm_fixture.h"

namespace {

const uint32_t PG = DM_PG_SZ;
const int CREATE = DM_O_BINARY | DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC;
const int READ = DM_O_BINARY | DM_O_RDWR;

std::vector<uint8_t> md5_of(const uint8_t *p, size_t n)
{
    unsigned char md[16];
    unsigned int len = 16;
    EXPECT_EQ(EVP_Digest(p, n, md, &len, EVP_md5(), nullptr), 1);
    return std::vector<uint8_t>(md, md + 16);
}

/* Waits (bounded) until the service has taken n requests of cmd. */
bool wait_count(sim_t *sim, int cmd, uint64_t n)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim_dm_count(sim, cmd) < n)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return true;
}

TEST(DmParallel, HeldReplyOfOneFileDoesNotHoldUpAnother)
{
    dmtest::sim_dm_peer peer("127.0.20.1");
    dm_set_read_ahead_mb(0);
    for (bool own_connection : {true, false}) {
        SCOPED_TRACE(own_connection ? "two connections" : "one connection, two files");
        dm_client_t *a = peer.client(0);
        dm_client_t *b = own_connection ? peer.client(0) : a;
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        int rc = 1;
        for (const char *name : {"par/a", "par/b"}) {
            dm_file_t *df = dm_open(a, name, CREATE, &rc);
            ASSERT_NE(df, nullptr);
            ASSERT_EQ(dmtest::write_pattern(df, 2 * PG, PG, 9), 0);
            ASSERT_EQ(dm_close(df), 0);
        }
        dm_file_t *fa = dm_open(a, "par/a", READ, &rc);
        dm_file_t *fb = dm_open(b, "par/b", READ, &rc);
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        /* The next read's reply comes 2 s late. */
        sim_dm_fault_t f;
        f.cmd = DM_CMD_READ;
        f.delay_ms = 2000;
        sim_dm_set_fault(peer.sim, &f);
        uint64_t before = sim_dm_count(peer.sim, DM_CMD_READ);
        std::atomic<bool> a_done{false};
        std::vector<uint8_t> got_a(PG), got_b(2 * PG), want(2 * PG);
        dmtest::fill(want, 0, 9);
        std::thread ta([&] {
            EXPECT_EQ(dm_read(fa, got_a.data(), 0, PG, nullptr), (int)PG);
            a_done = true;
        });
        ASSERT_TRUE(wait_count(peer.sim, DM_CMD_READ, before + 1));
        EXPECT_EQ(dm_read(fb, got_b.data(), 0, 2 * PG, nullptr), (int)(2 * PG));
        EXPECT_FALSE(a_done.load()) << "file b waited for file a's held reply";
        ta.join();
        EXPECT_TRUE(std::equal(got_a.begin(), got_a.end(), want.begin()));
        EXPECT_TRUE(got_b == want);
        sim_dm_clear_faults(peer.sim);
        EXPECT_EQ(dm_close(fa), 0);
        EXPECT_EQ(dm_close(fb), 0);
        if (b != a)
            dm_client_destroy(b);
        dm_client_destroy(a);
    }
    dm_util_reset_settings();
}

struct sums_case_t {
    uint64_t off;
    uint32_t len;
    uint32_t want; /* bytes returned */
};

TEST(DmParallel, ReadDigestsAreTheMd5OfTheBytesReturned)
{
    dmtest::sim_dm_peer peer("127.0.20.2");
    dm_client_t *dc = peer.client(0);
    ASSERT_NE(dc, nullptr);
    const uint32_t SIZE = 6 * PG + 123;
    int rc = 1;
    dm_file_t *df = dm_open(dc, "sums/f", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dmtest::write_pattern(df, SIZE, PG, 4), 0);
    ASSERT_EQ(dm_close(df), 0);
    std::vector<uint8_t> file(SIZE);
    dmtest::fill(file, 0, 4);
    const sums_case_t cases[] = {
        {0, 100, 100},                      /* small: hashed by the reader */
        {PG - 7, 2 * PG - 1, 2 * PG - 1},   /* the hashing thread, pages cut at both ends */
        {0, 4 * PG, 4 * PG},                /* whole pages */
        {5 * PG, 2 * PG, PG + 123},         /* crossing the end */
    };
    for (bool checksums : {false, true}) {
        if (checksums)
            dm_set_data_checksum();
        df = dm_open(dc, "sums/f", READ, &rc);
        ASSERT_NE(df, nullptr);
        for (const sums_case_t &c : cases) {
            SCOPED_TRACE("off " + std::to_string(c.off) + " len " + std::to_string(c.len) +
                         (checksums ? " checksums" : ""));
            std::vector<uint8_t> buf(c.len);
            dm_read_sums_t sums;
            memset(&sums, 0xee, sizeof sums);
            ASSERT_EQ(dm_read_sums(df, buf.data(), c.off, c.len, &sums), (int)c.want);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.want, file.begin() + (long)c.off));
            EXPECT_EQ(sums.valid, checksums ? 1 : 0);
            if (!checksums)
                continue;
            std::vector<uint8_t> md = md5_of(buf.data(), c.want);
            EXPECT_EQ(std::vector<uint8_t>(sums.data, sums.data + 16), md);
            EXPECT_EQ(std::vector<uint8_t>(sums.buf, sums.buf + 16), md);
            unsigned char d[16] = {};
            ASSERT_EQ(dm_read(df, buf.data(), c.off, c.len, d), (int)c.want);
            EXPECT_EQ(std::vector<uint8_t>(d, d + 16), md);
        }
        EXPECT_EQ(dm_close(df), 0);
    }
    dm_client_destroy(dc);
    dm_util_reset_settings();
}

} // namespace
