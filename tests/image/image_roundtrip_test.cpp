/*
 * image_roundtrip_test.cpp - backup then restore over the data mover: sizes
 * around the 256 KiB page, written whole, in unaligned pieces and in 64 KiB
 * pieces; restore after the appliance restarts; the appliance stopped in the
 * middle of a backup; four threads on one server handle.
 */
#include <thread>

#include "image_fixture.h"

namespace {

// piece is passed straight to backup, where 0 means the whole image in one write.
struct roundtrip_case_t {
    size_t size;
    size_t piece; /* 0: one piece */
};

TEST_F(ImageTest, backup_then_restore_table)
{
    // Sizes sit one byte either side of the 256 KiB page and of 4095, so writes end just short of
    // or just past a page boundary.
    const size_t K = 1024, PAGE = 256 * K;
    // The size 0 row makes backup skip its write loop: only create, then close with flag 1. The
    // big row writes 63 pieces of 1052675 bytes and a last one of 790339.
    const roundtrip_case_t cases[] = {
        {0, 0},          {1, 0},          {4095, 0},          {PAGE - 1, 0},
        {PAGE + 1, 0},   {1, 7},          {4095, 1000},       {PAGE - 1, 4099},
        {PAGE + 1, 4099}, {4095, 64 * K}, {PAGE - 1, 64 * K}, {PAGE + 1, 64 * K},
        {64 * K * K, (1 << 20) + 4099}, /* the one big row: 64 MiB in unaligned pieces */
    };
    start_image_sim("127.0.0.150");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.150"), &sh), 0);
    // i is bumped while building the name, so image rtN is filled with seed N+1.
    int i = 0;
    for (const roundtrip_case_t &c : cases) {
        std::string img = "rt" + std::to_string(i++);
        SCOPED_TRACE(img + " size " + std::to_string(c.size) + " piece " + std::to_string(c.piece));
        std::vector<uint8_t> data = pattern(c.size, (uint32_t)i), back;
        ASSERT_EQ(backup(sh, img, data, c.piece), 0);
        sts_image_info_v10_t info;
        ASSERT_EQ(props(sh, img, &info), 0);
        EXPECT_EQ(info.img_size, c.size);
        // Bit 4 of the info flags must be set after a clean backup; the cut image below expects it
        // clear.
        EXPECT_NE(info.img_info_flags & 4, 0);
        // Larger images are read in 3 pages plus 17 bytes, so reads cross page boundaries
        // unaligned. A size 0 image ends on the first read returning 0 bytes.
        ASSERT_EQ(restore(sh, img, &back, c.size > PAGE ? 3 * PAGE + 17 : 1000), 0);
        // Comparing sizes first reports a length mismatch plainly before the byte compare.
        ASSERT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ImageTest, restore_after_the_appliance_restarts)
{
    qvtest::temp_dir store;
    sim_t *sim = start_image_sim("127.0.0.151", store.path());
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.151"), &sh), 0);
    std::vector<uint8_t> data = pattern(700 * 1024 + 3, 5), back;
    // 716803 bytes in 64 KiB pieces: ten full writes and one of 61443 bytes.
    ASSERT_EQ(backup(sh, "kept", data, 64 * 1024), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    sim_stop(sim);
    sims_.clear();

    // Same address and the same store directory, so the new appliance sees the image the stopped
    // one kept.
    start_image_sim("127.0.0.151", store.path());
    ASSERT_EQ(open(name("127.0.0.151"), &sh), 0);
    ASSERT_EQ(restore(sh, "kept", &back), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(list(sh), std::vector<std::string>{"kept"});
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(ImageTest, appliance_stopped_in_the_middle_of_a_backup)
{
    qvtest::temp_dir store;
    sim_t *sim = start_image_sim("127.0.0.152", store.path());
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.152"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("cut");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    std::vector<uint8_t> data = pattern(1 << 20, 9);
    uint64_t w = 0;
    ASSERT_EQ(ops_->write_image(img, data.data(), data.size(), 0, &w), 0);
    sim_stop(sim);
    sims_.clear();

    /* The host carries on: further writes, then a close with the flag. */
    int wrc = 0;
    // The writes go to offsets 1, 2 and 3 MiB and stop at the first failure. The close sends flag
    // 1 only if every write reported success.
    for (int i = 1; i < 4 && wrc == 0; i++)
        wrc = ops_->write_image(img, data.data(), data.size(), (uint64_t)i << 20, &w);
    int crc = ops_->close_image(img, wrc == 0 ? 1 : 0);
    // With the appliance gone, at least one step must fail, and the close must fail either way.
    EXPECT_TRUE(wrc != 0 || crc != 0) << "write " << wrc << " close " << crc;
    EXPECT_NE(crc, 0);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    ops_->close_server(sh);
    EXPECT_EQ(open_handle_count.load(), 0);

    /* Back up again: the image is not complete and cannot be read. */
    start_image_sim("127.0.0.152", store.path());
    ASSERT_EQ(open(name("127.0.0.152"), &sh), 0);
    sts_image_info_v10_t info;
    int prc = props(sh, "cut", &info);
    // The properties call may fail for a cut image; the bit is checked only when it succeeds.
    if (prc == 0) {
        EXPECT_EQ(info.img_info_flags & 4, 0);
    }
    std::vector<uint8_t> back;
    EXPECT_NE(restore(sh, "cut", &back), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(ImageTest, four_threads_share_one_server_handle)
{
    start_image_sim("127.0.0.153");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.153"), &sh), 0);
    const int N = 4;
    std::vector<std::vector<uint8_t>> data(N), back(N);
    int brc[N], rrc[N];
    for (int i = 0; i < N; i++)
        data[i] = pattern((size_t)(3 << 20) + (size_t)i * 4099, 100 + (uint32_t)i);
    std::vector<std::thread> t;
    for (int i = 0; i < N; i++)
        t.emplace_back([&, i] { brc[i] = backup(sh, "thr" + std::to_string(i), data[i], 64 * 1024); });
    // All backups are joined before any restore starts, so each restore reads a closed image.
    for (auto &th : t)
        th.join();
    t.clear();
    for (int i = 0; i < N; i++)
        t.emplace_back([&, i] { rrc[i] = restore(sh, "thr" + std::to_string(i), &back[i], 300000); });
    for (auto &th : t)
        th.join();
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(brc[i], 0) << i;
        EXPECT_EQ(rrc[i], 0) << i;
        EXPECT_TRUE(back[i] == data[i]) << i;
    }
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    // With every image handle closed, the server handle is the only open handle left.
    EXPECT_EQ(open_handle_count.load(), 1); /* the server handle */
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

} // namespace
