/*
 * image_reliability_test.cpp - an image never ends complete after a failed
 * write: a stalled appliance makes the write fail, later writes are refused
 * and the close sends completion flag 0 and fails.
 */
#include <thread>

#include "image_fixture.h"

namespace {

class ImageReliability : public image_test {};

TEST_F(ImageReliability, FailedWriteLeavesTheImageIncomplete)
{
    /* Four cache pages, so a 4 MiB write needs pages the appliance has not
     * answered for yet. */
    qvtest::env_override pages("DMC_PAGE_CNT", "4");
    start_image_sim("127.0.7.1");
    sim_t *sim = sims_.back();
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.7.1"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("stalled");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);

    /* The first data request is answered 3 s late (those after it wait
     * behind it); no page comes free within the 300 ms bound. */
    sim_dm_fault_t f;
    f.cmd = DM_CMD_WRITE;
    f.delay_ms = 3000;
    sim_dm_set_fault(sim, &f);
    dm_client_set_bound_ms(pgn_sh(sh)->dm, 300);
    std::vector<uint8_t> data = pattern(4 << 20, 7);
    uint64_t w = 0;
    int rc = ops_->write_image(img, data.data(), data.size(), 0, &w);
    EXPECT_EQ(rc, STS_EABORT) << "a stalled appliance is not a shortage of memory";

    /* The appliance answers again: the handle stays failed all the same. */
    dm_client_set_bound_ms(pgn_sh(sh)->dm, 60000);
    sim_dm_clear_faults(sim);
    EXPECT_EQ(ops_->write_image(img, data.data(), 512, 0, &w), rc);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(ops_->close_image(img, 1), rc);

    sts_image_info_v10_t info;
    ASSERT_EQ(props(sh, "stalled", &info), 0);
    EXPECT_EQ((uint32_t)info.img_info_flags & PGN_IMG_INFO_CREATED, 0u) << "never complete";
    std::vector<uint8_t> back;
    EXPECT_EQ(restore(sh, "stalled", &back), STS_EBUSY) << "an incomplete image is not read";
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
