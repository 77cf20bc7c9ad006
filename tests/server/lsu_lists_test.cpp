/*
 * lsu_lists_test.cpp - an LSU list whose close the server refuses: it stays
 * for a retry, is no longer counted (the final terminate is not refused for
 * ever), and may be closed again after its server handle was closed.
 */
#include "server_fixture.h"

namespace {

class LsuLists : public server_test {};

TEST_F(LsuLists, RefusedCloseThenServerCloseThenRetry)
{
    sim_t *sim = start_sim({"127.0.7.20"});
    ASSERT_NE(sim, nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.7.20"), &sh), 0);
    sts_lsu_list_handle_t list = nullptr;
    ASSERT_EQ(ops_->open_lsu_list(sh, nullptr, &list), 0);
    EXPECT_EQ(open_handle_count.load(), 2);

    sim_fault_t f;
    f.msg = OST_CLOSE_LSU_LIST;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR(17);
    sim_set_fault(sim, &f);
    EXPECT_NE(ops_->close_lsu_list(list), 0);
    EXPECT_EQ(open_handle_count.load(), 1) << "a refused close counts the list down";
    EXPECT_NE(ops_->close_lsu_list(list), 0) << "still there for a retry";
    EXPECT_EQ(open_handle_count.load(), 1) << "counted down once only";

    EXPECT_EQ(ops_->close_server(sh), 0) << "lists do not keep the server open";
    EXPECT_EQ(open_handle_count.load(), 0);
    /* The retry after the server's close touches only what the list keeps. */
    EXPECT_EQ(ops_->close_lsu_list(list), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
    EXPECT_EQ(pgn_plugin_release(), 0) << "the final terminate goes through";
}

TEST_F(LsuLists, ListingAfterTheServerCloseFailsCleanly)
{
    start_sim({"127.0.7.21"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.7.21"), &sh), 0);
    sts_lsu_list_handle_t list = nullptr;
    ASSERT_EQ(ops_->open_lsu_list(sh, nullptr, &list), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    char lsu[STS_MAX_LSU_NAME];
    EXPECT_NE(ops_->list_lsu(list, lsu), 0);
    EXPECT_EQ(ops_->close_lsu_list(list), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

} // namespace
