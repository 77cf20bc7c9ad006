/*
 * reliab_found_test.cpp - defects the fault matrix found, one case each: a
 * data-mover reply shorter than its header was read past its end; a list
 * whose management connection was lost could never be closed (every close
 * answered "not authorized" on the new connection), so it leaked and kept
 * the final terminate refused; a block-transfer backup whose BLOB hold or
 * extent the appliance refused closed complete (the refusal was read from
 * the reply after it was freed).
 */
#include "../image/image_fixture.h"
#include "dm_wire.h"

namespace {

class ReliabFound : public ImageTest {};

TEST_F(ReliabFound, DataMoverReplyShorterThanItsHeaderIsRefused) {
    sim_t *sim = start_image_sim("127.0.13.30");
    ASSERT_NE(sim, nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.13.30"), &sh), 0);
    std::vector<uint8_t> data = pattern(300 << 10, 3);
    int n = 0;
    for (int cmd : {DM_CMD_CONFIG, DM_CMD_OPEN, DM_CMD_WRITE, DM_CMD_SYNC, DM_CMD_CLOSE}) {
        SCOPED_TRACE(cmd);
        sim_dm_fault_t f;
        f.cmd = cmd;
        f.reply_size = 7;
        sim_dm_set_fault(sim, &f);
        std::string image = "short" + std::to_string(n++);
        /* Refused, or the exchange was made again: either way whole or
         * never complete. */
        int rc = backup(sh, image, data, 100 << 10);
        sim_dm_clear_faults(sim);
        std::vector<uint8_t> back;
        if (rc == 0) {
            EXPECT_EQ(restore(sh, image, &back), 0);
            EXPECT_TRUE(back == data);
        } else {
            sts_image_info_v10_t info;
            if (props(sh, image, &info) == 0) {
                EXPECT_EQ((uint32_t)info.img_info_flags & PGN_IMG_INFO_CREATED, 0u);
            }
        }
    }
    EXPECT_EQ(backup(sh, "after", data, 100 << 10), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(ReliabFound, ListOfALostConnectionIsFreedByTheRetriedClose) {
    sim_t *sim = start_image_sim("127.0.13.31");
    ASSERT_NE(sim, nullptr);
    for (bool images : {false, true}) {
        SCOPED_TRACE(images ? "image list" : "LSU list");
        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name("127.0.13.31"), &sh), 0);
        int32_t handles = open_handle_count.load();
        /* The connection drops while the close is served: the close fails,
         * and the retry (on a new connection, where the list does not
         * exist) frees it. */
        sim_fault_t f;
        f.count = 1;
        f.close_conn = true;
        f.msg = images ? OST_CLOSE_IMAGE_LIST : OST_CLOSE_LSU_LIST;
        sim_set_fault(sim, &f);
        sts_lsu_t l = lsu(sh);
        if (images) {
            sts_image_list_handle_t h = nullptr;
            ASSERT_EQ(ops_->open_image_list(&l, 0, &h), 0);
            EXPECT_NE(ops_->close_image_list(h), 0);
            EXPECT_EQ(ops_->close_image_list(h), 0);
        } else {
            sts_lsu_list_handle_t h = nullptr;
            ASSERT_EQ(ops_->open_lsu_list(sh, nullptr, &h), 0);
            EXPECT_NE(ops_->close_lsu_list(h), 0);
            EXPECT_EQ(ops_->close_lsu_list(h), 0);
        }
        EXPECT_EQ(open_handle_count.load(), handles);
        ops_->close_server(sh);
    }
    EXPECT_TRUE(logged("went with its lost connection: freed"));
    EXPECT_EQ(ops_->terminate(), 0) << "nothing is left open";
}

/* The block-transfer store: a BLOB the appliance refused to hold, or whose
 * extent it refused to record (the first one, or every one), fails the
 * backup, and the image is never complete. */
TEST_F(ReliabFound, ARefusedBlockTransferExtentFailsTheBackup) {
    ost_parse_line("IO_PATH=4");
    sim_t *sim = start_sim({"127.0.25.30"}, [](sim_config_t &c) {
        c.dm_port = 0;
        c.grant_velt = true;
    });
    ASSERT_NE(sim, nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.25.30"), &sh), 0);
    std::vector<uint8_t> data = pattern(768 << 10, 5);
    int n = 0;
    const std::pair<uint32_t, int> cases[] = {{OST_VELT_HOLD_TAG, 1},
                                              {OST_VELT_HOLD_TAG, 0},
                                              {OST_VELT_SET_EXTENT_V2, 1},
                                              {OST_VELT_SET_EXTENT_V2, 0}};
    for (const auto &[msg, count] : cases) {
        SCOPED_TRACE(ost_msg_name(msg) + std::string(" count ") + std::to_string(count));
        std::string image = "extent" + std::to_string(n++);
        sim_fault_t f;
        f.msg = msg;
        f.count = count;
        f.status_where = SIM_STATUS_BODY;
        f.status = SIM_ERR_SYSTEM;
        sim_set_fault(sim, &f);
        int rc = backup(sh, image, data, 256 << 10);
        sim_clear_fault(sim, SIM_ALL_FAULTS);
        EXPECT_NE(rc, 0) << "the backup failed";
        sts_image_info_v10_t info;
        if (props(sh, image, &info) == 0) {
            EXPECT_EQ((uint32_t)info.img_info_flags & PGN_IMG_INFO_CREATED, 0u);
        }
    }
    EXPECT_EQ(backup(sh, "after", data, 256 << 10), 0);
    std::vector<uint8_t> back;
    EXPECT_EQ(restore(sh, "after", &back), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
