/*
 * velt_retrieve_test.cpp - the retrieve path of libvelt64.so against the
 * simulator: a chunk whose stored bytes no longer match its id is an error
 * whether it is checked where it lies (stored as it is) or decoded first
 * (compressed), on the caller's thread or on the read-ahead checker, and
 * the chunks before it still read; read-ahead fetches every chunk once.
 * Addresses 127.0.27.1 and 127.0.27.2.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "test_util.h"
#include "velt_cdc.h"
#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {

velttest::lib_init g_init;

sim_config_t velt_config(const std::string &addr)
{
    sim_config_t c = simtest::config(addr);
    c.dm_port = -1;
    return c;
}

/* The pack files of the store. */
std::vector<std::string> packs_of(sim_t *sim)
{
    std::vector<std::string> out;
    std::string dir = sim_velt_dir(sim) + "/packs";
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] != '.')
            out.push_back(dir + "/" + e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

/* Flips one stored byte: the first byte of `needle` where it lies in a
 * pack, or (needle empty) the byte `back` bytes before the end of the
 * newest pack. */
bool flip_stored_byte(sim_t *sim, const std::vector<uint8_t> &needle, size_t back = 0)
{
    std::vector<std::string> packs = packs_of(sim);
    std::sort(packs.begin(), packs.end()); /* numbered in order */
    for (size_t i = packs.size(); i-- > 0;) {
        std::ifstream f(packs[i], std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = needle.empty() ? (back < all.size() ? all.size() - back : std::string::npos)
                                   : all.find(std::string(needle.begin(), needle.end()));
        if (at == std::string::npos)
            continue;
        int fd = open(packs[i].c_str(), O_WRONLY);
        uint8_t b = (uint8_t)(all[at] ^ 0x5a);
        bool ok = fd >= 0 && pwrite(fd, &b, 1, (off_t)at) == 1;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    return false;
}

/* Start of the chunk the library's chunker puts offset x of data into. */
size_t chunk_start(const std::vector<uint8_t> &data, size_t x)
{
    velt_cdc_t c;
    size_t at = 0;
    while (at < data.size()) {
        size_t n = velt_cdc_next(&c, data.data() + at, data.size() - at, true);
        if (at + n > x)
            return at;
        at += n;
    }
    return at;
}

} // namespace

TEST(VeltRetrieve, AChunkWhoseBytesDoNotMatchItsIdIsAnError)
{
    running_sim s(velt_config("127.0.27.1"));
    conn c("127.0.27.1");
    ASSERT_EQ(c.rc(), 0u);
    const size_t N = 6u << 20, X = (4u << 20) + 123;
    struct {
        const char *what;
        bool compressible; /* else stored as it is, checked in place */
        uint32_t flags;
    } cases[] = {
        {"as stored, on the caller's thread", false, 0},
        {"as stored, on the checker thread", false, VELT2_RETRIEVE_READ_AHEAD},
        {"compressed, on the caller's thread", true, 0},
        {"compressed, on the checker thread", true, VELT2_RETRIEVE_READ_AHEAD},
    };
    uint32_t seed = 70;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> data = random_bytes(N, seed++);
        if (k.compressible)
            for (uint8_t &b : data)
                b &= 0x0f;
        conn::stored_t st = c.store(data);
        ASSERT_EQ(st.rc, 0u);
        uint32_t rc = 0;
        ASSERT_TRUE(c.read(st.tag, 0, N, &rc, k.flags) == data);
        /* Compressed chunks hold no plain run to find: a byte a third of
         * their stored size before the end of the newest pack is flipped. */
        std::vector<uint8_t> needle;
        if (!k.compressible)
            needle.assign(data.begin() + (long)X, data.begin() + (long)X + 64);
        if (k.compressible) {
            ASSERT_LT(st.ops.unique_compressed, (uint64_t)N * 3 / 4);
        }
        ASSERT_TRUE(flip_stored_byte(s.sim, needle, (size_t)st.ops.unique_compressed / 3));

        std::vector<uint8_t> got = c.read(st.tag, 0, N, &rc, k.flags);
        EXPECT_EQ(rc, VELT2_E_CORRUPT);
        EXPECT_LT(got.size(), N);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        if (!k.compressible) {
            /* The chunks before the damaged one read, though read-ahead
             * fetched and checked it with them. */
            size_t before = chunk_start(data, X);
            ASSERT_GT(before, 0u);
            EXPECT_TRUE(c.read(st.tag, 0, before, &rc, k.flags) ==
                        std::vector<uint8_t>(data.begin(), data.begin() + (long)before));
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(got.size(), before);
        }
    }
}

/* The bytes the handle received while a whole BLOB was read with
 * read-ahead: each chunk travels once (a store open on the handle counts
 * them in its link statistics). */
TEST(VeltRetrieve, ReadAheadFetchesEveryChunkOnce)
{
    running_sim s(velt_config("127.0.27.2"));
    conn c("127.0.27.2");
    ASSERT_EQ(c.rc(), 0u);
    const size_t N = 40u << 20;
    std::vector<uint8_t> data = random_bytes(N, 77);
    conn::stored_t stored = c.store(data);
    ASSERT_EQ(stored.rc, 0u);
    for (uint32_t flags : {0u, VELT2_RETRIEVE_READ_AHEAD}) {
        SCOPED_TRACE(flags);
        velt2_store_t st = nullptr;
        ASSERT_EQ(velt2_store_create(c.session(), 0, &st, nullptr), 0u);
        ASSERT_EQ(velt2_store_start(st, VELT2_STORE_FLAGS | 1, nullptr), 0u);
        uint32_t rc = 0;
        EXPECT_TRUE(c.read(stored.tag, 0, N, &rc, flags) == data);
        EXPECT_EQ(rc, 0u);
        velt2_link_statistics_t link = {};
        ASSERT_EQ(velt2_store_get_link_statistics(st, 0, &link, nullptr), 0u);
        EXPECT_GT(link.actual_rx, (uint64_t)N);
        EXPECT_LT(link.actual_rx, (uint64_t)N + N / 50);
        velt2_store_finish(st, 0, nullptr);
        velt2_store_destroy(st, 0, nullptr);
    }
}
