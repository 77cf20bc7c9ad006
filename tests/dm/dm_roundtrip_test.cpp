/*
 * dm_roundtrip_test.cpp - bytes written through the data mover come back
 * unchanged: one table of write/read sizes and alignments, run with the
 * client read-ahead off and on and with 4 and 128 cache pages. Each case
 * checks the bytes read through the same handle (cache), through a new open
 * (server), and the file the simulator stored.
 */
#include <fstream>
#include <iterator>
#include <tuple>

#include "dm_fixture.h"

namespace {

// Page size of the data mover; the case table and the expected read lengths are all built from it.
const uint32_t PG = DM_PG_SZ;

// One row of the table. The write span and the read span are independent, so a read may start
// before woff, where it sees zeros, or run past the end of the file.
struct rt_case {
    const char *name;
    uint64_t woff;   /* first byte written (bytes before it read as zeros) */
    uint32_t wlen;
    uint32_t wchunk; /* size of each dm_write */
    uint64_t roff;
    uint32_t rlen;   /* asked for; the end of file clips it */
    uint32_t rchunk;
};

// For example, across_pages_unaligned writes from byte 100, so its 600100-byte read starts with
// 100 zeros. read_across_eof asks for 50000 bytes at 290000 of a 300000-byte file and gets back
// only 10000.
const rt_case CASES[] = {
    {"below_a_page", 0, 1000, 1000, 0, 1000, 1000},
    {"across_pages_unaligned", 100, 600000, 70000, 0, 600100, 33333},
    {"chunks_64k", 0, 1u << 20, 65536, 0, 1u << 20, 65536},
    {"chunks_1m", 0, 3u << 20, 1u << 20, 0, 3u << 20, 1u << 20},
    {"last_partial_page", 0, 2 * PG + 123, 4096, 0, 2 * PG + 123, 2 * PG + 123},
    {"read_across_eof", 0, 300000, 300000, 290000, 50000, 50000},
    {"read_mid_page_small", 0, PG + 10, PG + 10, PG - 5, 10, 3},
};

// The parameter is (case index, read-ahead in MB, small-cache flag). The whole suite shares one
// simulator, so each test writes its own file name built from all three values, and runs never
// touch each other's files.
class DmRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, int>> {
  protected:
    static void SetUpTestSuite() { peer_ = new dmtest::sim_dm_peer("127.0.0.200"); }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }
    static dmtest::sim_dm_peer *peer_;
};
dmtest::sim_dm_peer *DmRoundTrip::peer_ = nullptr;

/* Reads [roff, roff+rlen) in chunks; returns the bytes in order. */
std::vector<uint8_t> read_all(dm_file_t *df, uint64_t roff, uint32_t rlen, uint32_t chunk,
                              uint64_t fsize)
{
    // Short reads are appended as they come, so the result can be compared directly with the
    // clipped expectation.
    std::vector<uint8_t> got;
    uint64_t pos = roff;
    while (pos < roff + rlen) {
        uint32_t n = (uint32_t)std::min<uint64_t>(chunk, roff + rlen - pos);
        std::vector<uint8_t> buf(n, 0xEE);
        int rc = dm_read(df, buf.data(), pos, n, nullptr);
        // The expected count is clipped at the end of file. In read_across_eof, pos 290000 with n
        // 50000 expects 10000. The next pass, at pos 300000, expects 0.
        uint32_t want = pos >= fsize ? 0 : (uint32_t)std::min<uint64_t>(n, fsize - pos);
        EXPECT_EQ(rc, (int)want) << "at " << pos;
        // A zero or negative return would leave pos unchanged, so the loop stops here rather than
        // spinning.
        if (rc <= 0)
            break;
        // Only the rc bytes the call reported are kept; the 0xEE fill would expose any claim of
        // bytes that were never delivered.
        got.insert(got.end(), buf.begin(), buf.begin() + rc);
        pos += (uint32_t)rc;
    }
    return got;
}

TEST_P(DmRoundTrip, BytesComeBack)
{
    const rt_case &c = CASES[std::get<0>(GetParam())];
    int ra = std::get<1>(GetParam());
    int small = std::get<2>(GetParam());
    dm_set_read_ahead_mb(ra);
    dm_client_t *dc = peer_->client(small);
    ASSERT_NE(dc, nullptr);
    std::string name = std::string("rt/") + c.name + "_" + std::to_string(ra) + "_" +
                       std::to_string(small);
    int rc = 1;
    dm_file_t *df = dm_open(dc, name.c_str(), DM_O_BINARY | DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC, &rc);
    ASSERT_NE(df, nullptr) << dm_errstr(rc);

    // The bytes below woff were never written, so the expected image holds zeros there.
    uint64_t fsize = c.woff + c.wlen;
    std::vector<uint8_t> expect(fsize, 0);
    std::vector<uint8_t> data(c.wlen);
    dmtest::fill(data, c.woff, 7);
    std::copy(data.begin(), data.end(), expect.begin() + (long)c.woff);
    for (uint32_t done = 0; done < c.wlen;) {
        uint32_t n = std::min(c.wchunk, c.wlen - done);
        ASSERT_EQ(dm_write(df, data.data() + done, c.woff + done, n), (int)n);
        done += n;
    }
    // Both ends are clipped to fsize, so a read that starts past the end expects an empty vector
    // rather than an out-of-range iterator.
    uint64_t rend = std::min<uint64_t>(c.roff + c.rlen, fsize);
    std::vector<uint8_t> want(expect.begin() + (long)std::min(c.roff, fsize),
                              expect.begin() + (long)rend);
    EXPECT_TRUE(read_all(df, c.roff, c.rlen, c.rchunk, fsize) == want) << "same handle";
    // A read that starts exactly at the end of file must return 0, not an error.
    EXPECT_EQ(dm_read(df, data.data(), fsize, 10, nullptr), 0);
    ASSERT_EQ(dm_close(df), 0);

    df = dm_open(dc, name.c_str(), DM_O_BINARY | DM_O_RDWR, &rc);
    ASSERT_NE(df, nullptr) << dm_errstr(rc);
    struct stat st;
    // The stat size comes from the reopened handle and must equal woff + wlen, including the
    // unwritten zero prefix.
    ASSERT_EQ(dm_stat(df, &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, fsize);
    EXPECT_TRUE(read_all(df, c.roff, c.rlen, c.rchunk, fsize) == want) << "new open";
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);

    // This reads the simulator's stored copy straight from its directory, bypassing the data mover
    // altogether.
    std::ifstream in(sim_dm_dir(peer_->sim) + "/" + name, std::ios::binary);
    std::vector<uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(disk == expect) << "stored file";
    // The read-ahead setting is process-wide, so it is reset here to keep it from leaking into the
    // next parameter set.
    dm_util_reset_settings();
}

// For example, the tuple (2, 4, 1) is named chunks_64k_ra4_4pages.
std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int, int>> &info)
{
    return std::string(CASES[std::get<0>(info.param)].name) + "_ra" +
           std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_4pages" : "_128pages");
}

// This yields 7 cases, times read-ahead 0 and 4, times small flag 1 and 0: 28 tests in all.
INSTANTIATE_TEST_SUITE_P(Table, DmRoundTrip,
                         ::testing::Combine(::testing::Range(0, (int)(sizeof CASES / sizeof CASES[0])),
                                            ::testing::Values(0, 4), ::testing::Values(1, 0)),
                         case_name);

} // namespace
