/*
 * copy_extent_test.cpp - optimized duplication between two simulated
 * appliances through the host's table: 64 MiB byte-exact in extents that
 * continue, precede and skip the accumulated run; a run large enough for
 * two link connections; threshold flushes; no
 * free replication stream for a while and for longer than OPDUP_TIMEOUT; a
 * partial copy; failures at the reservation, the copy and the target's
 * close; the argument refusals.
 */
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "copy_fixture.h"
#include "dm_wire.h"
#include "sim_images.h"
#include "sim_repl.h"

namespace {

const uint64_t MiB = 1ull << 20;

TEST_F(CopyTest, copies_64_mib_across_appliances_in_few_requests)
{
    start_pair("127.0.11.10", "127.0.11.11");
    std::vector<uint8_t> data = pattern(64 * MiB, 11), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 4 * MiB), 0);
    open_both("src", "tgt");
    /* [8,16) then [0,8) before it, then [16,40) in 1 MiB steps: one run.
     * [48,64) skips ahead and sends [0,40); [40,48) comes before it. */
    std::vector<extent_t> ext = {{8 * MiB, 8 * MiB, 8 * MiB}, {0, 0, 8 * MiB}};
    for (uint64_t o = 16 * MiB; o < 40 * MiB; o += MiB)
        ext.push_back({o, o, MiB});
    ext.push_back({48 * MiB, 48 * MiB, 16 * MiB});
    ext.push_back({40 * MiB, 40 * MiB, 8 * MiB});
    ASSERT_EQ(copy(ext), 0);
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(close_both(), std::make_pair(0, 0));

    std::vector<ost_copy_extent_request> c = copies();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].src_offset, 0u);
    EXPECT_EQ(c[0].length, 40 * MiB);
    EXPECT_EQ(c[0].flush_flags, PGN_COPY_FIRST_OF_SOURCE | PGN_COPY_FIRST_INTO_TARGET);
    EXPECT_EQ(c[1].src_offset, 40 * MiB);
    EXPECT_EQ(c[1].tgt_offset, 40 * MiB);
    EXPECT_EQ(c[1].length, 24 * MiB);
    EXPECT_EQ(c[1].flush_flags, 0);
    EXPECT_EQ(c[1].timeout, 43200);
    /* Each copy reserved its bytes on the target first. */
    std::vector<sim_request_t> res = requests_of(tgt_sim_, OST_RESERVE_LSUSPACE);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].value, (int64_t)(40 * MiB));
    /* No byte went through this host. */
    EXPECT_EQ(sim_repl_bytes_received(tgt_sim_), 64 * MiB);
    EXPECT_TRUE(target_complete("tgt"));
    ASSERT_EQ(restore(tgt_sh_, "tgt", &back, 4 * MiB, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
}

/* A source of 2 x 64 MiB and more, put into the appliance's store
 * directly, copied to its end: the appliance sends the run over two link
 * connections at once; the target's data file equals the source. */
TEST_F(CopyTest, a_large_run_travels_over_two_link_connections_byte_exact)
{
    start_pair("127.0.23.20", "127.0.23.21");
    const uint64_t size = 131 * MiB + 5;
    std::vector<uint8_t> data = pattern(size, 13);
    sim_image_t img;
    img.lsu = "lsu-a";
    img.basename = "big";
    img.date = "20260101";
    img.dm_path = sim_image_dm_path(src_sim_->cfg.name, "127.0.23.20", "lsu-a", "big", "20260101");
    ASSERT_EQ(sim_store_image_create(sim_store(src_sim_), &img), SIM_STORE_OK);
    std::string path = sim_dm_dir(src_sim_) + "/" + img.dm_path;
    for (size_t i = sim_dm_dir(src_sim_).size() + 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
    close(fd);
    ASSERT_EQ(sim_store_image_settle(sim_store(src_sim_), img.id, true, size, img.dm_path),
              SIM_STORE_OK);

    open_both("big", "bigcopy");
    uint64_t n = 0;
    ASSERT_EQ(ops_->copy_extent(tgt_img_, 0, src_img_, 0, 0, PGN_COPY_TO_END, &n), 0);
    EXPECT_EQ(n, size);
    EXPECT_EQ(close_both(), std::make_pair(0, 0));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(sim_repl_bytes_received(tgt_sim_), size);
    EXPECT_TRUE(target_complete("bigcopy"));
    sim_image_t t;
    ASSERT_EQ(sim_store_image_get(sim_store(tgt_sim_), "lsu-b", "bigcopy", "20260101", &t),
              SIM_STORE_OK);
    std::string rel;
    uint64_t tsize = 0;
    ASSERT_TRUE(sim_image_data_file(tgt_sim_, t, &rel, &tsize));
    ASSERT_EQ(tsize, size);
    std::vector<uint8_t> back(size);
    fd = ::open((sim_dm_dir(tgt_sim_) + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), (ssize_t)size);
    close(fd);
    EXPECT_TRUE(back == data);
}

TEST_F(CopyTest, runs_reaching_opdup_mbytes_are_sent_at_once)
{
    /* 0 and negative values count as 1 MiB; 3 MiB sends at each multiple
     * of 3 MiB in the source and keeps the rest. */
    struct row_t {
        const char *setting;
        size_t sent_before_close;
    } rows[] = {{"OPDUP_MBYTES=3", 3}, {"OPDUP_MBYTES=0", 10}, {"OPDUP_MBYTES=-5", 10}};
    start_pair("127.0.11.12", "127.0.11.13");
    std::vector<uint8_t> data = pattern(10 * MiB, 12), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.setting);
        ost_parse_line(r.setting);
        sim_clear_requests(src_sim_);
        std::string tgt = "tgt" + std::to_string(i++);
        open_both("src", tgt);
        std::vector<extent_t> ext;
        for (uint64_t o = 0; o < 10 * MiB; o += MiB)
            ext.push_back({o, o, MiB});
        ASSERT_EQ(copy(ext), 0);
        EXPECT_EQ(copies().size(), r.sent_before_close);
        EXPECT_EQ(close_both(), std::make_pair(0, 0));
        ASSERT_EQ(restore(tgt_sh_, tgt, &back, 4 * MiB, "lsu-b"), 0);
        EXPECT_TRUE(back == data);
    }
}

TEST_F(CopyTest, waits_for_a_replication_stream_and_then_copies)
{
    start_pair("127.0.11.14", "127.0.11.15");
    pgn_copy_set_retry_ms(10);
    std::vector<uint8_t> data = pattern(3 * MiB + 5, 13), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "tgt");
    ASSERT_EQ(copy({{0, 0, data.size()}}), 0);
    sim_set_repl_streams(src_sim_, 0);
    auto closing = std::async(std::launch::async, [this] { return close_both(); });
    /* Refused a few times, then a stream comes free. */
    ASSERT_TRUE(sim_wait_requests(src_sim_, OST_COPY_EXTENT, 3, 20000));
    sim_set_repl_streams(src_sim_, 1);
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(closing.get(), std::make_pair(0, 0));
    EXPECT_GE(sim_repl_refusals(src_sim_), 3u);
    ASSERT_EQ(restore(tgt_sh_, "tgt", &back, MiB, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
}

TEST_F(CopyTest, no_stream_within_opdup_timeout_fails_both_closes)
{
    start_pair("127.0.11.16", "127.0.11.17");
    ost_parse_line("OPDUP_TIMEOUT=1");
    pgn_copy_set_retry_ms(50);
    std::vector<uint8_t> data = pattern(MiB, 14);
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "tgt");
    ASSERT_EQ(copy({{0, 0, MiB}}), 0);
    sim_set_repl_streams(src_sim_, 0);
    EXPECT_EQ(close_both(), std::make_pair(STS_ESYSTEM, STS_EABORT));
    EXPECT_GE(requests_of(src_sim_, OST_COPY_EXTENT).size(), 2u);
    EXPECT_FALSE(target_complete("tgt"));
    /* The reservation went back. */
    sim_image_t img;
    ASSERT_EQ(sim_store_image_get(sim_store(tgt_sim_), "lsu-b", "tgt", "20260101", &img), 0);
    EXPECT_EQ(img.reserved, 0u);
}

TEST_F(CopyTest, a_partial_copy_fails_and_returns_the_unused_reservation)
{
    start_pair("127.0.11.18", "127.0.11.19");
    std::vector<uint8_t> data = pattern(4 * MiB, 15);
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "tgt");
    ASSERT_EQ(copy({{0, 0, 4 * MiB}}), 0);
    sim_repl_set_copy_limit(src_sim_, (int64_t)MiB);
    EXPECT_EQ(close_both(), std::make_pair(STS_ESOFTWARE, STS_EABORT));
    std::vector<sim_request_t> back = requests_of(tgt_sim_, OST_WRITE_IMAGE);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].value, (int64_t)(3 * MiB));
    EXPECT_FALSE(target_complete("tgt"));
}

TEST_F(CopyTest, failures_at_reserve_copy_and_close_never_complete_the_target)
{
    struct row_t {
        const char *what;
        bool on_target;
        uint32_t msg;
        uint32_t status;
        std::pair<int, int> closes;
    } rows[] = {
        {"reserve", true, OST_RESERVE_LSUSPACE, SIM_ERR_NO_SPACE, {2060031, STS_EABORT}},
        {"copy", false, OST_COPY_EXTENT, SIM_ERR_SYSTEM, {STS_ESYSTEM, STS_EABORT}},
        {"target close", true, OST_CLOSE_IMAGE, SIM_ERR_SYSTEM, {0, STS_ESYSTEM}},
    };
    start_pair("127.0.11.20", "127.0.11.21");
    std::vector<uint8_t> data = pattern(2 * MiB, 16);
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string tgt = "fail" + std::to_string(i++);
        open_both("src", tgt);
        ASSERT_EQ(copy({{0, 0, MiB}, {MiB, MiB, MiB}}), 0);
        sim_fault_t f;
        f.msg = r.msg;
        f.count = 1;
        f.status_where = SIM_STATUS_BODY;
        f.status = r.status;
        sim_set_fault(r.on_target ? tgt_sim_ : src_sim_, &f);
        EXPECT_EQ(close_both(), r.closes);
        EXPECT_FALSE(target_complete(tgt));
        sim_clear_fault(tgt_sim_, SIM_ALL_FAULTS);
        sim_clear_fault(src_sim_, SIM_ALL_FAULTS);
    }
}

TEST_F(CopyTest, refusals_and_the_flags)
{
    start_pair("127.0.11.22", "127.0.11.23");
    std::vector<uint8_t> data = pattern(MiB, 17), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "tgt");
    uint64_t n = 9;
    EXPECT_EQ(ops_->copy_extent(src_img_, 0, src_img_, 0, 10, 0, &n), STS_EINVAL);
    EXPECT_EQ(ops_->copy_extent(tgt_img_, 0, tgt_img_, 0, 10, 0, &n), STS_EINVAL);
    EXPECT_EQ(ops_->copy_extent(tgt_img_, 0, src_img_, MiB, 10, 0, &n), STS_EINVAL);
    EXPECT_EQ(ops_->copy_extent(tgt_img_, 0, src_img_, 0, 10, 1, &n), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->copy_extent(tgt_img_, 0, src_img_, 0, 10, 0, nullptr), STS_EINVAL);
    EXPECT_EQ(n, 0u);
    /* Flag 2: to the end of the source, whatever the length; a length past
     * the end is cut there. */
    EXPECT_EQ(ops_->copy_extent(tgt_img_, 0, src_img_, 0, 1, PGN_COPY_TO_END, &n), 0);
    EXPECT_EQ(n, MiB);
    /* A third image cannot join the pair. */
    sts_lsu_t lt = lsu(tgt_sh_, "lsu-b");
    sts_image_def_v10_t d3 = def("third");
    sts_image_handle_t third = nullptr;
    ASSERT_EQ(ops_->create_image(&lt, &d3, 0, &third), 0);
    EXPECT_EQ(ops_->copy_extent(third, 0, src_img_, 0, 10, 0, &n), STS_EINVAL);
    EXPECT_EQ(ops_->close_image(third, 0), 0);
    EXPECT_EQ(close_both(), std::make_pair(0, 0));
    ASSERT_EQ(restore(tgt_sh_, "tgt", &back, MiB, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
}

} // namespace

namespace {

TEST_F(CopyTest, opdup_timeout_0_waits_for_a_slow_copy)
{
    /* 0 retries without limit; one exchange is not cut after a second. */
    start_pair("127.0.11.24", "127.0.11.25");
    ost_parse_line("OPDUP_TIMEOUT=0");
    std::vector<uint8_t> data = pattern(MiB, 18), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "tgt");
    ASSERT_EQ(copy({{0, 0, MiB}}), 0);
    sim_fault_t f;
    f.msg = OST_COPY_EXTENT;
    f.count = 1;
    f.delay_ms = 1500;
    sim_set_fault(src_sim_, &f);
    EXPECT_EQ(close_both(), std::make_pair(0, 0));
    EXPECT_EQ(copies().at(0).timeout, 0);
    ASSERT_EQ(restore(tgt_sh_, "tgt", &back, MiB, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
}

} // namespace

namespace {

TEST_F(CopyTest, backup_exec_targets_are_sent_at_once_in_chunks)
{
    /* A Backup Exec image: every extent goes at once, OPDUP_MBYTES MiB a
     * request, the target's DM file closed around each and opened again. */
    start_pair("127.0.11.26", "127.0.11.27");
    ost_parse_line("OPDUP_MBYTES=1");
    std::vector<uint8_t> data = pattern(3 * MiB + 100, 19), back;
    ASSERT_EQ(backup(src_sh_, "src", data, 0), 0);
    open_both("src", "BEOST_tgt");
    uint64_t opens = sim_dm_count(tgt_sim_, DM_CMD_OPEN);
    ASSERT_EQ(copy({{0, 0, data.size()}}), 0);
    std::vector<ost_copy_extent_request> c = copies();
    ASSERT_EQ(c.size(), 4u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(c[i].src_offset, i * MiB);
        EXPECT_EQ(c[i].tgt_offset, i * MiB);
        EXPECT_EQ(c[i].length, MiB);
    }
    EXPECT_EQ(c[3].length, 100u);
    EXPECT_EQ(sim_dm_count(tgt_sim_, DM_CMD_OPEN) - opens, 4u);
    EXPECT_EQ(close_both(), std::make_pair(0, 0));
    EXPECT_EQ(copies().size(), 4u);
    ASSERT_EQ(restore(tgt_sh_, "BEOST_tgt", &back, MiB, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
}

} // namespace
