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

namespace {

/* What the write-behind cache's callback answers once a test replaced it. */
int32_t stub_rc = 0;

int32_t stub_write(const void *, uint64_t, uint64_t, void *)
{
    return stub_rc;
}

/* The write-behind cache of an open block-transfer image. */
write_behind_cache_t *wbc_of(sts_image_handle_t img)
{
    return pgnvelt_transport_wbc(pgn_ih(img)->transport.get());
}

} // namespace

/* What the host sees of a failed write-behind callback, at the write that
 * fills the cache and at the close that writes it out: errno 22 is a bad
 * argument; an out-of-space store stays out of space (a full store must
 * never read as a software error); any other failure, an STS code or a
 * library code alike, is a software error. */
TEST_F(VeltPathTest, CacheCallbackResultsAtWriteAndClose)
{
    struct Case {
        int32_t cb;
        int32_t host;
    } cases[] = {
        {22, STS_EINVAL},
        {STS_ENOSPC, STS_ENOSPC},
        {STS_EABORT, STS_ESOFTWARE},
        {(int32_t)VELT2_E_ABORTED, STS_ESOFTWARE},
    };
    ost_parse_line("WRITE_CACHE_SIZE=1");
    sim_t *s = start_velt_sim("127.0.10.8", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.8");
    std::vector<uint8_t> data = pattern(MiB, 40);
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cb);
        /* At the write that fills the cache; the close fails with it. */
        sts_image_handle_t img = nullptr;
        std::string base = "cbw" + std::to_string(i);
        ASSERT_EQ(write_pieces(sh, base, data, {{0, 4096}}, &img), 0);
        ASSERT_NE(wbc_of(img), nullptr);
        wbc_of(img)->write_cb = stub_write;
        stub_rc = c.cb;
        uint64_t w = 0;
        EXPECT_EQ(ops_->write_image(img, data.data() + 4096, MiB - 4096, 4096, &w), c.host);
        EXPECT_EQ(ops_->close_image(img, 1), c.host);
        EXPECT_EQ(requests_of(s, OST_CLOSE_IMAGE).back().value, 0) << "closed incomplete";
        /* At the close that writes the cache out. */
        base = "cbc" + std::to_string(i++);
        ASSERT_EQ(write_pieces(sh, base, data, {{0, 4096}}, &img), 0);
        wbc_of(img)->write_cb = stub_write;
        EXPECT_EQ(ops_->close_image(img, 1), c.host);
        EXPECT_EQ(requests_of(s, OST_CLOSE_IMAGE).back().value, 0) << "closed incomplete";
    }
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A close runs all its steps and returns the first failure in their order:
 * a failed write, pending duplication work, the transport's teardown, the
 * server's answer. The server hears "complete" only when nothing before its
 * close failed. */
TEST_F(VeltPathTest, CloseReturnsTheFirstFailureInStepOrder)
{
    struct Case {
        bool write, pending, teardown, server;
        int32_t result;
        int64_t flag;
    } cases[] = {
        {true, true, true, true, STS_ENOSPC, 0},
        {false, true, true, true, STS_EABORT, 0},
        {false, false, true, true, STS_EINVAL, 0},
        {false, false, false, true, STS_EBUSY, 1},
        {false, false, false, false, STS_EOK, 1},
    };
    ost_parse_line("WRITE_CACHE_SIZE=1");
    ost_parse_line("LEGACY_BACKUP_OPT=0");
    sim_t *s = start_velt_sim("127.0.10.9", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.9");
    std::vector<uint8_t> data = pattern(MiB, 41);
    int i = 0;
    for (const Case &c : cases) {
        std::string base = "order" + std::to_string(i++);
        SCOPED_TRACE(base);
        sts_image_handle_t img = nullptr;
        ASSERT_EQ(write_pieces(sh, base, data, {{0, 4096}}, &img), 0);
        if (c.write || c.teardown)
            wbc_of(img)->write_cb = stub_write;
        if (c.write) {
            stub_rc = STS_ENOSPC;
            uint64_t w = 0;
            ASSERT_EQ(ops_->write_image(img, data.data() + 4096, MiB - 4096, 4096, &w),
                      STS_ENOSPC);
        }
        stub_rc = 22; /* the teardown's write-out, when the stub is in place */
        if (c.pending)
            pgn_ih(img)->opdup_flags |= PGN_OPDUP_FLUSH_FAILED;
        if (c.server) {
            sim_fault_t f;
            f.msg = OST_CLOSE_IMAGE;
            f.count = 1;
            f.status_where = SIM_STATUS_BODY;
            f.status = 0x21E00005u;
            sim_set_fault(s, &f);
        }
        EXPECT_EQ(ops_->close_image(img, 1), c.result);
        EXPECT_EQ(requests_of(s, OST_CLOSE_IMAGE).back().value, c.flag);
        sim_clear_fault(s, SIM_ALL_FAULTS);
    }
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}
