/*
 * events_async_test.cpp - asynchronous image copies on one simulated
 * appliance: wait until done (the copy's bytes restored), a non-blocking
 * wait while the copy is held (2060005), cancel in the middle (the target
 * stays incomplete) and after the end, a refused cancel, ids used after
 * their release; admin alerts and their switch-off; the auto-replication
 * registration; a target server of targeted replication copied into.
 *
 * "While it runs" is made certain by the simulator's hold, which stops
 * every copy after its first piece until it is released.
 */
#include "events_fixture.h"
#include "pgnasync.h"

namespace {

class AsyncTest : public EventsTest {
  protected:
    void SetUp() override
    {
        EventsTest::SetUp();
        pgn_async_set_poll_ms(5);
    }

    /* Starts a copy of lsu-a/src to lsu-b/<to> (empty: the source's name). */
    int copy(sts_server_handle_t sh, sts_opid_t *id, const std::string &to = "",
             sts_server_handle_t tsh = nullptr, const std::string &from = "src")
    {
        // The source LSU always comes from sh, while the target LSU comes from tsh when one is
        // given, so a targeted copy reads lsu-a on the source server and writes lsu-b through the
        // target handle.
        sts_lsu_t sl = lsu(sh, "lsu-a"), tl = lsu(tsh != nullptr ? tsh : sh, "lsu-b");
        sts_image_def_v10_t sd = def(from), td = def(to);
        sts_async_image_t src{&sl, &sd}, tgt{&tl, &td};
        // Both image descriptions are built on this stack frame, so the call has to take what it
        // needs from them before copy returns.
        return ops_->async_copy_image(&tgt, &src, id, "set-1", 0);
    }

    // With block nonzero the call returns once the copy has ended; with block 0 it returns at
    // once, and r.sts_error is STS_EBUSY while the copy is still held.
    int wait(sts_opid_t id, int block, sts_async_result_t *r)
    {
        return ops_->async_wait(&session_, id, block, r);
    }

    bool complete(sts_server_handle_t sh, const std::string &img)
    {
        sts_image_info_v10_t info;
        // A missing image counts as incomplete because props must succeed first; after that, only
        // the flag bit with value 4 decides.
        return props(sh, img, &info, "lsu-b") == 0 && (info.img_info_flags & 4) != 0;
    }
};

TEST_F(AsyncTest, copy_then_wait_until_done_restores_the_same_bytes)
{
    start_image_sim("127.0.12.20");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.20"), &sh), 0);
    // The size is not a whole number of the 256 KiB pieces seen in the held-copy test, so the last
    // piece is a partial one.
    std::vector<uint8_t> data = pattern(700 * 1024 + 5, 3), back;
    ASSERT_EQ(backup(sh, "src", data, 0), 0);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "dup"), 0);
    ASSERT_NE(id, nullptr);
    // An outstanding copy id holds one reference on the server handle, and the finishing wait
    // below drops it to 0.
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 1);
    sts_async_result_t r;
    ASSERT_EQ(wait(id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    EXPECT_EQ(r.bytes_transferred, data.size());
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    // A wait that reports completion also releases the id, so it is no longer live afterwards.
    EXPECT_FALSE(pgn_async_live(reinterpret_cast<pgn_opid_t *>(id)));
    ASSERT_EQ(restore(sh, "dup", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(logged("from_image = src"));
    EXPECT_TRUE(logged("to_image = dup"));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, a_wait_without_blocking_sees_the_copy_running)
{
    // The simulator is kept in this test because the hold has to be switched on and off on it.
    sim_t *sim = start_image_sim("127.0.12.21");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.21"), &sh), 0);
    std::vector<uint8_t> data = pattern(600 * 1024, 4);
    ASSERT_EQ(backup(sh, "src", data, 0), 0);
    sim_async_hold(sim, true);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id), 0);
    // The copy is stopped after its first piece, so the non-blocking wait below finds it running
    // every time rather than by chance.
    ASSERT_TRUE(sim_async_wait_held(sim, 1, 10000));
    sts_async_result_t r;
    ASSERT_EQ(wait(id, 0, &r), 0);
    EXPECT_EQ(r.sts_error, STS_EBUSY);
    // While held, the bytes reported are those of the first piece only: 256 KiB of the 600 KiB.
    EXPECT_EQ(r.bytes_transferred, 256u * 1024);
    /* The id is still live and holds the server. */
    EXPECT_TRUE(pgn_async_live(reinterpret_cast<pgn_opid_t *>(id)));
    // The server cannot be closed while a live id still holds it.
    EXPECT_EQ(ops_->close_server(sh), STS_EBUSY);
    sim_async_hold(sim, false);
    ASSERT_EQ(wait(id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    EXPECT_EQ(r.bytes_transferred, data.size());
    // copy was given no target name, so the target in lsu-b carries the source's name, "src".
    EXPECT_TRUE(complete(sh, "src"));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, cancel_in_the_middle_leaves_the_target_incomplete_and_frees_the_id_once)
{
    sim_t *sim = start_image_sim("127.0.12.22");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.22"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(900 * 1024, 5), 0), 0);
    sim_async_hold(sim, true);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "half"), 0);
    ASSERT_TRUE(sim_async_wait_held(sim, 1, 10000));
    // Cancelling releases the id and its server reference at once, with no wait needed.
    EXPECT_EQ(ops_->async_cancel(&session_, id), 0);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_FALSE(complete(sh, "half"));
    /* Released exactly once: the id is refused afterwards, never read. */
    sts_async_result_t r;
    EXPECT_EQ(ops_->async_cancel(&session_, id), STS_EINVAL);
    EXPECT_EQ(wait(id, 0, &r), STS_EINVAL);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    // The refused second cancel and the wait send nothing, so the appliance sees exactly one
    // cancel request.
    EXPECT_EQ(requests_of(sim, OST_ASYNC_CANCEL_V11).size(), 1u);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, cancel_after_the_end_keeps_the_copy)
{
    sim_t *sim = start_image_sim("127.0.12.23");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.23"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(1000, 6), 0), 0);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "whole"), 0);
    // The copy has ended on the appliance but the id has not been waited on, so it is still live
    // when the cancel arrives.
    ASSERT_TRUE(sim_async_wait_ended(sim, 10000));
    // A cancel that comes after the end still succeeds and releases the id, and the finished
    // target stays complete.
    EXPECT_EQ(ops_->async_cancel(&session_, id), 0);
    EXPECT_TRUE(complete(sh, "whole"));
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, refused_cancels_and_unknown_ids)
{
    sim_t *sim = start_image_sim("127.0.12.24");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.24"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(1000, 7), 0), 0);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "kept"), 0);
    /* The appliance does not know the id: the cancel fails, the id stays. */
    sim_fault_t f;
    // Only one cancel request is answered with a not-found status in its body, which the plugin
    // maps to STS_ENOENT.
    f.msg = OST_ASYNC_CANCEL_V11;
    f.count = 1;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR_NOT_FOUND;
    sim_set_fault(sim, &f);
    EXPECT_EQ(ops_->async_cancel(&session_, id), STS_ENOENT);
    // The failed cancel keeps the id and its server reference, so the blocking wait below can
    // still collect the result.
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 1);
    sts_async_result_t r;
    ASSERT_EQ(wait(id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    /* Ids the plugin never handed out. */
    pgn_opid_t stranger;
    // stranger is left uninitialised, so both calls must reject it as never handed out without
    // using its contents.
    EXPECT_EQ(ops_->async_cancel(&session_, reinterpret_cast<sts_opid_t>(&stranger)), STS_EINVAL);
    EXPECT_EQ(wait(reinterpret_cast<sts_opid_t>(&stranger), 0, &r), STS_EINVAL);
    EXPECT_EQ(ops_->async_cancel(&session_, nullptr), STS_EINVAL);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, failed_copies_hand_out_no_id)
{
    sim_t *sim = start_image_sim("127.0.12.25");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.25"), &sh), 0);
    // id is preset to a non-null value so that the check below proves a failed copy writes
    // nullptr.
    sts_opid_t id = reinterpret_cast<sts_opid_t>(&id);
    EXPECT_EQ(copy(sh, &id, "", nullptr, "missing"), STS_ENOENT);
    EXPECT_EQ(id, nullptr);
    ASSERT_EQ(backup(sh, "src", pattern(10, 8), 0), 0);
    /* No target LSU: sent with the flag, refused by the appliance. */
    sts_lsu_t sl = lsu(sh, "lsu-a");
    sts_image_def_v10_t sd = def("src"), td = def("");
    sts_async_image_t src{&sl, &sd}, tgt{nullptr, &td};
    EXPECT_EQ(ops_->async_copy_image(&tgt, &src, &id, "", 0), STS_EINVAL);
    EXPECT_TRUE(logged("to_lsu is NULL"));
    auto reqs = requests_of(sim, OST_ASYNC_COPY_IMAGE_V11);
    // Both failed copies reached the appliance: the one with the missing source and the one with
    // no target LSU.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, admin_alerts_stop_when_the_appliance_says_so)
{
    sim_t *sim = start_image_sim("127.0.12.26");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.26"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("alerted");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    pgn_image_handle_t *ih = pgn_ih(img);
    // Admin alerts are switched on for the image by setting its flag directly.
    ih->img_flags |= OST_IMG_FLAG_ADMIN_ALERTS;
    process_admin_alert(7, ih, "slow store");
    auto alerts = sim_admin_alerts(sim);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, "slow store");
    EXPECT_EQ(alerts[0].seconds, 7u);
    // The type is only checked against the value the plugin computes for this handle's state.
    EXPECT_EQ(alerts[0].type, 4u);
    EXPECT_EQ(alerts[0].server_image, ih->server_image);

    sim_fault_t f;
    f.msg = OST_ADMIN_ALERT;
    f.status_where = SIM_STATUS_BODY;
    f.status = OST_ERR_ALERTS_DISABLED;
    sim_set_fault(sim, &f);
    // The second alert is answered with the alerts-disabled status, and the plugin clears the
    // image's flag in response.
    process_admin_alert(0, ih, "second");
    EXPECT_EQ(ih->img_flags & OST_IMG_FLAG_ADMIN_ALERTS, 0u);
    process_admin_alert(0, ih, "third");
    // The third alert is not sent, because the flag is off, so the appliance saw just two alert
    // requests; its text is still logged locally.
    EXPECT_EQ(requests_of(sim, OST_ADMIN_ALERT).size(), 2u);
    EXPECT_TRUE(logged("OST admin alerts for VELT transport disabled on server"));
    EXPECT_TRUE(logged("third"));
    EXPECT_EQ(ops_->close_image(img, 0), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, alert_types)
{
    pgn_server_handle_t sh;
    sh.flags = 0;
    sh.alert_count = 0;
    struct row_t {
        bool included;
        int32_t count;
        uint64_t type;
    } rows[] = {{false, 0, 4}, {true, 0, 6}, {false, 1, 12}, {true, 5, 14}};
    for (const row_t &r : rows) {
        // flags is set again in every row, so no row carries state over from the one before.
        sh.flags = r.included ? PGN_SH_IMAGE_INCLUDED : 0;
        sh.alert_count = r.count;
        EXPECT_EQ(pgn_admin_alert_type(&sh), r.type) << r.included << " " << r.count;
    }
}

TEST_F(AsyncTest, registration_swaps_the_second_and_third_texts)
{
    sim_t *sim = start_image_sim("127.0.12.27");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.27"), &sh), 0);
    sts_ioctl_autorep_args_t a{{"t1", "t2", "t3", "t4", "t5"}};
    ASSERT_EQ(ops_->ioctl(sh, STS_IOCTL_AUTOREP_REGISTER, &a), 0);
    auto regs = sim_autorep_registrations(sim);
    ASSERT_EQ(regs.size(), 1u);
    // Only the second and third texts change places in the registration; the first, fourth and
    // fifth keep their positions.
    EXPECT_EQ(regs[0], (std::vector<std::string>{"t1", "t3", "t2", "t4", "t5"}));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(AsyncTest, a_target_server_opened_through_its_source_is_copied_into)
{
    sim_t *sim = start_image_sim("127.0.12.28");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.28"), &sh), 0);
    std::vector<uint8_t> data = pattern(300 * 1024, 9), back;
    ASSERT_EQ(backup(sh, "src", data, 0), 0);
    sts_cred_t none = cred("", "", 0);
    sts_server_handle_t tsh = nullptr;
    // Only the simulator at .28 is started, so the target server is opened through the source's
    // connection, not by a direct connection to .29.
    ASSERT_EQ(ops_->open_target_server(sh, "QUARVELIN:partner:127.0.12.29", &none, "", &tsh), 0);
    EXPECT_TRUE(pgn_is_targeted(pgn_sh(tsh)));
    auto opens = requests_of(sim, OST_OPEN_SERVER);
    ASSERT_FALSE(opens.empty());
    // The open request does not carry the target name as given: its type prefix is replaced by the
    // source server's name, and the colons become underscores.
    EXPECT_EQ(opens.back().text, "quarvelin-sim_partner_127.0.12.29");
    /* The target handle serves no image operations itself. */
    sts_lsu_t tl = lsu(tsh, "lsu-b");
    sts_image_def_v10_t d = def("direct");
    sts_image_handle_t img = nullptr;
    EXPECT_EQ(ops_->create_image(&tl, &d, 0, &img), STS_ENOT_SUPPORTED);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "air", tsh), 0);
    sts_async_result_t r;
    ASSERT_EQ(wait(id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    ASSERT_EQ(restore(sh, "air", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(tsh), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    // Every handle opened here, the target handle included, has been closed.
    EXPECT_EQ(open_handle_count.load(), 0);
}

} // namespace
