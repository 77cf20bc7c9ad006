/*
 * veltpath_cache_test.cpp - the read-ahead and write-behind caches: alone
 * over a recording callback (refills, bypass, end of image, flush splits),
 * and through the plugin with each cache on and off under small and
 * unaligned host writes and reads.
 */
#include "veltpath_fixture.h"

#include "pgnvelt_cache.h"

namespace {

const uint64_t MiB = 1u << 20;
using span_t = std::pair<uint64_t, uint64_t>;

/* An image of `size` bytes behind a read callback that counts its calls. */
struct fake_image_t {
    std::vector<uint8_t> bytes;
    std::vector<span_t> reads, writes;
    int32_t fail = 0;
};

int32_t fake_read(void *buf, uint64_t off, uint64_t len, void *ctx, uint64_t *got)
{
    auto *f = static_cast<fake_image_t *>(ctx);
    f->reads.push_back({off, len});
    *got = 0;
    if (f->fail != 0)
        return f->fail;
    if (off < f->bytes.size())
        *got = std::min<uint64_t>(len, f->bytes.size() - off);
    memcpy(buf, f->bytes.data() + off, *got);
    return 0;
}

int32_t fake_write(const void *buf, uint64_t off, uint64_t len, void *ctx)
{
    auto *f = static_cast<fake_image_t *>(ctx);
    if (f->fail != 0)
        return f->fail;
    f->writes.push_back({off, len});
    if (f->bytes.size() < off + len)
        f->bytes.resize(off + len);
    memcpy(f->bytes.data() + off, buf, len);
    return 0;
}

} // namespace

TEST(VeltPathCache, ReadAheadRefillsBypassAndEnd)
{
    fake_image_t f;
    f.bytes.resize(20 * MiB + 100, 7);
    auto c = pgn_read_ahead_cache_init(16 * MiB, fake_read, &f);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> buf(32 * MiB);
    uint64_t got = 0, off = 0;
    for (int i = 0; i < 64; i++, off += 256 * 1024)
        ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), off, 256 * 1024, &got), 0);
    EXPECT_EQ(f.reads.size(), 1u) << "64 reads of 256 KiB: one refill";
    ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), off, 256 * 1024, &got), 0);
    EXPECT_EQ(f.reads.size(), 2u) << "the 65th refills";
    ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 20 * MiB, 4096, &got), 0);
    EXPECT_EQ(got, 100u) << "only the bytes that exist";
    size_t calls = f.reads.size();
    ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 20 * MiB + 100, 4096, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 20 * MiB + 100, 4096, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_LE(f.reads.size(), calls + 1) << "end of image remembered";
    ASSERT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 0, 32 * MiB, &got), 0);
    EXPECT_EQ(f.reads.back(), span_t(0, 32 * MiB))
        << "larger than the cache: straight through";
    f.fail = 2060014;
    EXPECT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 5 * MiB, 10, &got), 2060014)
        << "a failed refill is an error, never the end of the image";
    EXPECT_EQ(read_ahead_cache_read_gp(c.get(), buf.data(), 5 * MiB, 0, &got), 22);
}

TEST(VeltPathCache, WriteBehindGathersAndFlushes)
{
    fake_image_t f;
    auto c = pgn_write_behind_cache_init(4 * MiB, fake_write, &f);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> d(8 * MiB, 1);
    ASSERT_EQ(write_behind_cache_write(c.get(), d.data(), 0, MiB), 0);
    ASSERT_EQ(write_behind_cache_write(c.get(), d.data(), MiB, MiB), 0);
    EXPECT_TRUE(f.writes.empty());
    ASSERT_EQ(write_behind_cache_write(c.get(), d.data(), 5 * MiB, MiB), 0);
    ASSERT_EQ(f.writes.size(), 1u) << "a jump stores what is buffered first";
    EXPECT_EQ(f.writes[0], span_t(0, 2 * MiB));
    ASSERT_EQ(write_behind_cache_write(c.get(), d.data(), 6 * MiB, 3 * MiB + 5), 0);
    EXPECT_EQ(f.writes.back().second, 4 * MiB) << "filled to the brim and stored";
    f.fail = 2060031;
    EXPECT_EQ(write_behind_cache_flush(c.get()), 2060031);
    EXPECT_EQ(c->count, 5u) << "a failed flush keeps the bytes";
    f.fail = 0;
    ASSERT_EQ(write_behind_cache_flush(c.get()), 0);
    EXPECT_EQ(f.writes.back(), span_t(9 * MiB, 5));
    ASSERT_EQ(write_behind_cache_write(c.get(), d.data(), 20 * MiB, 8 * MiB), 0);
    EXPECT_EQ(f.writes.back().second, 8 * MiB) << "larger than the cache: straight through";
    EXPECT_EQ(write_behind_cache_append(c.get(), d.data(), 0), 22);
}

/* Through the plugin: every combination of the caches, with host writes of
 * odd sizes, gives back the same bytes. */
TEST_F(VeltPathTest, CachesOnAndOffWithSmallUnalignedWrites)
{
    struct Case {
        const char *wcache, *rcache;
        size_t wpiece, rpiece;
    } cases[] = {
        {"WRITE_CACHE_SIZE=1", "READ_CACHE_SIZE=1", 1000, 4096},
        {"WRITE_CACHE_SIZE=0", "READ_CACHE_SIZE=1", 65536 + 3, 1000},
        {"WRITE_CACHE_SIZE=1", "READ_CACHE_SIZE=0", 3 * MiB + 1, 2 * MiB},
        {"WRITE_CACHE_SIZE=0", "READ_CACHE_SIZE=0", 512, 3 * MiB},
    };
    start_velt_sim("127.0.10.6", 2 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.6");
    int i = 0;
    for (const Case &c : cases) {
        ost_parse_line(c.wcache);
        ost_parse_line(c.rcache);
        std::vector<uint8_t> data = pattern(c.wpiece == 512 ? 300 * 1024 : 5 * MiB + 77, 10 + i);
        std::string base = "cache" + std::to_string(i++);
        ASSERT_EQ(backup(sh, base, data, c.wpiece), 0) << base;
        std::vector<uint8_t> back;
        ASSERT_EQ(restore(sh, base, &back, c.rpiece), 0) << base;
        EXPECT_TRUE(back == data) << base << " " << back.size() << " of " << data.size();
    }
    EXPECT_EQ(ops_->close_server(sh), 0);
}
