/*
 * events_handoff_test.cpp - what lets a host act on a copy from another
 * process, and the appliance services behind stsctl's wait, cancel and
 * alerts: an operation id exported as the appliance's text and imported on
 * another server handle (waited for, cancelled, forgotten; refused when it
 * is not this handle's, released, empty or too long; an old id after the
 * appliance restarted names no copy); a copy without a
 * target LSU replicated to the source LSU's replication targets; admin
 * alerts counted per server and stopped per image, and the appliance's
 * status text that lists them.
 */
#include <algorithm>

#include "events_fixture.h"
#include "pgnasync.h"

namespace {

// Starts copies from lsu-a/src and drives the operation-id control call; each test starts its own
// simulated appliance on an address of its own.
class HandoffTest : public EventsTest {
  protected:
    void SetUp() override
    {
        EventsTest::SetUp();
        // Sets the asynchronous poll period to 5 ms for every test, after the base setup has run.
        pgn_async_set_poll_ms(5);
    }

    /* Starts a copy of lsu-a/src to lsu-b/<to>. */
    int copy(sts_server_handle_t sh, sts_opid_t *id, const std::string &to)
    {
        // src and tgt point into these locals, so the locals must outlive the async_copy_image
        // call, which they do.
        sts_lsu_t sl = lsu(sh, "lsu-a"), tl = lsu(sh, "lsu-b");
        sts_image_def_v10_t sd = def("src"), td = def(to);
        sts_async_image_t src{&sl, &sd}, tgt{&tl, &td};
        return ops_->async_copy_image(&tgt, &src, id, "", 0);
    }

    // One STS_IOCTL_ASYNC_OPID call: a non-null text is copied into the record before the call,
    // truncated and terminated by snprintf. After the call it is replaced by the record's text,
    // read with strnlen, so an unterminated record gives at most sizeof a.text characters.
    int opid_ctl(sts_server_handle_t sh, int action, sts_opid_t *id, std::string *text = nullptr)
    {
        sts_ioctl_opid_args_t a;
        memset(&a, 0, sizeof a);
        a.action = action;
        a.opid = id;
        if (text != nullptr)
            snprintf(a.text, sizeof a.text, "%s", text->c_str());
        int rc = ops_->ioctl(sh, STS_IOCTL_ASYNC_OPID, &a);
        if (text != nullptr)
            *text = std::string(a.text, strnlen(a.text, sizeof a.text));
        return rc;
    }

    // Asks the asynchronous layer whether the opaque id is still registered, by reinterpreting it
    // as the layer's own type.
    static bool live(sts_opid_t id) { return pgn_async_live(reinterpret_cast<pgn_opid_t *>(id)); }

    bool complete(sts_server_handle_t sh, const std::string &img, const std::string &l = "lsu-b")
    {
        sts_image_info_v10_t info;
        // A failed property lookup counts as not complete; otherwise the answer is the one info
        // flag tested here.
        return props(sh, img, &info, l) == 0 && (info.img_info_flags & 4) != 0;
    }
};

TEST_F(HandoffTest, an_id_moves_to_another_handle_by_its_text)
{
    sim_t *sim = start_image_sim("127.0.24.10");
    sts_server_handle_t sh = nullptr, other = nullptr;
    ASSERT_EQ(open(name("127.0.24.10"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(600 * 1024, 3), 0), 0);
    // Holding the simulator keeps the copy running, so its id can be exported mid-copy.
    sim_async_hold(sim, true);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "moved"), 0);
    ASSERT_TRUE(sim_async_wait_held(sim, 1, 10000));
    std::string text;
    ASSERT_EQ(opid_ctl(sh, STS_OPID_EXPORT, &id, &text), 0);
    // rfind with position 0 matches only at the start, so this checks the text's prefix.
    EXPECT_EQ(text.rfind("quarvelin-sim-copy-", 0), 0u) << text;
    /* This process lets it go; the copy goes on and the server closes. */
    ASSERT_EQ(opid_ctl(sh, STS_OPID_FORGET, &id), 0);
    // Forgetting releases the local id and the handle's reference without sending a cancel, so the
    // handle closes while the appliance copy continues.
    EXPECT_FALSE(live(id));
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_TRUE(requests_of(sim, OST_ASYNC_CANCEL_V11).empty());
    EXPECT_EQ(ops_->close_server(sh), 0);

    /* "Another process": a new handle rebuilds the id from the text. */
    ASSERT_EQ(open(name("127.0.24.10"), &other), 0);
    sts_opid_t again = nullptr;
    // Import registers a fresh id on the new handle and takes a reference on it, which is why
    // close_server answers STS_EBUSY until the id is released.
    ASSERT_EQ(opid_ctl(other, STS_OPID_IMPORT, &again, &text), 0);
    ASSERT_TRUE(live(again));
    EXPECT_EQ(pgn_sh(other)->refcnt.load(), 1);
    EXPECT_EQ(ops_->close_server(other), STS_EBUSY);
    sts_async_result_t r;
    // With 0 the call reports the held copy's state: STS_EBUSY in the result and 256 × 1024 =
    // 262144 bytes so far.
    ASSERT_EQ(ops_->async_wait(&session_, again, 0, &r), 0);
    EXPECT_EQ(r.sts_error, STS_EBUSY);
    EXPECT_EQ(r.bytes_transferred, 256u * 1024);
    sim_async_hold(sim, false);
    // With 1 the call returns once the copy ends, with all 600 × 1024 bytes; the id is then
    // released and the reference dropped.
    ASSERT_EQ(ops_->async_wait(&session_, again, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    EXPECT_EQ(r.bytes_transferred, 600u * 1024);
    EXPECT_FALSE(live(again));
    EXPECT_EQ(pgn_sh(other)->refcnt.load(), 0);
    EXPECT_TRUE(complete(other, "moved"));
    EXPECT_EQ(ops_->close_server(other), 0);
}

TEST_F(HandoffTest, an_imported_id_cancels_once)
{
    sim_t *sim = start_image_sim("127.0.24.11");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.24.11"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(900 * 1024, 4), 0), 0);
    sim_async_hold(sim, true);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "half"), 0);
    ASSERT_TRUE(sim_async_wait_held(sim, 1, 10000));
    std::string text;
    ASSERT_EQ(opid_ctl(sh, STS_OPID_EXPORT, &id, &text), 0);
    sts_opid_t again = nullptr;
    // Importing on the handle that exported gives a second, distinct id, and each id holds its own
    // reference, hence 2.
    ASSERT_EQ(opid_ctl(sh, STS_OPID_IMPORT, &again, &text), 0);
    EXPECT_NE(again, id);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 2);
    // Cancelling through the imported id ends the appliance copy but releases only that id.
    EXPECT_EQ(ops_->async_cancel(&session_, again), 0);
    EXPECT_FALSE(live(again));
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 1);
    EXPECT_FALSE(complete(sh, "half"));
    /* The first id names a copy the appliance has forgotten. */
    sts_async_result_t r;
    // The appliance no longer knows the copy, so the wait fails with STS_ENOENT. The id stays
    // registered, though, and still needs FORGET before the handle can reach refcount 0 and close.
    EXPECT_EQ(ops_->async_wait(&session_, id, 0, &r), STS_ENOENT);
    EXPECT_TRUE(live(id));
    ASSERT_EQ(opid_ctl(sh, STS_OPID_FORGET, &id), 0);
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(HandoffTest, ids_that_are_not_this_handles_or_texts_that_cannot_be_ids)
{
    start_image_sim("127.0.24.12");
    sts_server_handle_t sh = nullptr, other = nullptr;
    ASSERT_EQ(open(name("127.0.24.12"), &sh), 0);
    ASSERT_EQ(open(name("127.0.24.12"), &other), 0);
    ASSERT_EQ(backup(sh, "src", pattern(1000, 5), 0), 0);
    // released is forgotten at once, none stays null, and foreign is the address of a local that
    // the layer never handed out.
    sts_opid_t id = nullptr, released = nullptr, none = nullptr;
    ASSERT_EQ(copy(sh, &id, "kept"), 0);
    ASSERT_EQ(copy(sh, &released, "gone"), 0);
    ASSERT_EQ(opid_ctl(sh, STS_OPID_FORGET, &released), 0);
    pgn_opid_t stranger;
    sts_opid_t foreign = reinterpret_cast<sts_opid_t>(&stranger);
    std::string empty, long_text(STS_OPID_TEXT_MAX, 'x'), out, some = "quarvelin-sim-copy-1";
    struct row_t {
        const char *what;
        sts_server_handle_t sh;
        int action;
        sts_opid_t *id;
        std::string *text;
    } rows[] = {
        {"export on another handle", other, STS_OPID_EXPORT, &id, &out},
        {"forget on another handle", other, STS_OPID_FORGET, &id, nullptr},
        {"export of a released id", sh, STS_OPID_EXPORT, &released, &out},
        {"forget of a released id", sh, STS_OPID_FORGET, &released, nullptr},
        {"forget of an id never handed out", sh, STS_OPID_FORGET, &foreign, nullptr},
        {"forget of a null id", sh, STS_OPID_FORGET, &none, nullptr},
        {"forget without an id", sh, STS_OPID_FORGET, nullptr, nullptr},
        {"import of an empty text", sh, STS_OPID_IMPORT, &none, &empty},
        {"import without an out id", sh, STS_OPID_IMPORT, nullptr, &some},
        {"an unknown action", sh, 9, &id, nullptr},
    };
    // Each row goes through opid_ctl and must be refused with STS_EINVAL.
    for (row_t &r : rows)
        EXPECT_EQ(opid_ctl(r.sh, r.action, r.id, r.text), STS_EINVAL) << r.what;
    /* A text filling the record without its terminator. */
    sts_ioctl_opid_args_t a;
    memset(&a, 0, sizeof a);
    a.action = STS_OPID_IMPORT;
    a.opid = &none;
    // The raw ioctl is used here because opid_ctl's snprintf would terminate the text; copying
    // sizeof a.text bytes from long_text needs STS_OPID_TEXT_MAX to be at least that size.
    memcpy(a.text, long_text.data(), sizeof a.text);
    EXPECT_EQ(ops_->ioctl(sh, STS_IOCTL_ASYNC_OPID, &a), STS_EINVAL);
    EXPECT_EQ(ops_->ioctl(sh, STS_IOCTL_ASYNC_OPID, nullptr), STS_EINVAL);
    // No refused import wrote an id.
    EXPECT_EQ(none, nullptr);
    // Only id holds a reference on sh; no call on other succeeded, so it holds none.
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 1);
    EXPECT_EQ(pgn_sh(other)->refcnt.load(), 0);
    sts_async_result_t r;
    // Waiting to the end releases id, so both handles then close with 0.
    ASSERT_EQ(ops_->async_wait(&session_, id, 1, &r), 0);
    EXPECT_EQ(ops_->close_server(other), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(HandoffTest, an_old_id_names_no_copy_after_a_restart)
{
    qvtest::temp_dir store;
    // The store directory outlives the simulator, so the restarted one on the same address reads
    // the same store.
    sim_t *sim = start_image_sim("127.0.24.13", store.path());
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.24.13"), &sh), 0);
    ASSERT_EQ(backup(sh, "src", pattern(1000, 5), 0), 0);
    sts_opid_t id = nullptr;
    ASSERT_EQ(copy(sh, &id, "before"), 0);
    std::string old_text;
    ASSERT_EQ(opid_ctl(sh, STS_OPID_EXPORT, &id, &old_text), 0);
    ASSERT_EQ(opid_ctl(sh, STS_OPID_FORGET, &id), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    sim_stop(sim);
    // Drops the stopped simulator from the fixture's sims_ list.
    sims_.erase(std::find(sims_.begin(), sims_.end(), sim));
    start_image_sim("127.0.24.13", store.path());
    ASSERT_EQ(open(name("127.0.24.13"), &sh), 0);
    ASSERT_EQ(copy(sh, &id, "after"), 0);
    std::string new_text;
    ASSERT_EQ(opid_ctl(sh, STS_OPID_EXPORT, &id, &new_text), 0);
    // The restarted appliance exports a different text for its new copy.
    EXPECT_NE(new_text, old_text);
    sts_opid_t stale = nullptr;
    // Import accepts the old text without asking the appliance; only the wait shows that the
    // appliance knows no such copy.
    ASSERT_EQ(opid_ctl(sh, STS_OPID_IMPORT, &stale, &old_text), 0);
    sts_async_result_t r;
    EXPECT_EQ(ops_->async_wait(&session_, stale, 1, &r), STS_ENOENT);
    // The stale id still holds a reference and must be forgotten.
    ASSERT_EQ(opid_ctl(sh, STS_OPID_FORGET, &stale), 0);
    ASSERT_EQ(ops_->async_wait(&session_, id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(HandoffTest, without_a_target_lsu_the_image_goes_to_the_lsus_replication_targets)
{
    sim_t *b = start_sim({"127.0.24.21"}, [&](sim_config_t &c) {
        c.name = "partner";
        c.dm_port = 0;
    });
    sim_t *a = start_sim({"127.0.24.20"}, [&](sim_config_t &c) {
        c.dm_port = 0;
        // Each partner entry reads source LSU = name @ address / target LSU; only lsu-a has one.
        c.repl_partners = {"lsu-a=partner@127.0.24.21/lsu-b"};
    });
    sts_server_handle_t sa = nullptr, sb = nullptr;
    ASSERT_EQ(open(name("127.0.24.20"), &sa), 0);
    ASSERT_EQ(open(name("127.0.24.21", "partner"), &sb), 0);
    std::vector<uint8_t> data = pattern(700 * 1024 + 3, 6), back;
    ASSERT_EQ(backup(sa, "src", data, 0), 0);
    ASSERT_EQ(backup(sa, "alone", pattern(10, 1), 0, "lsu-c"), 0);
    // Waiting for src's automatic replication first fixes the count below: one event on B comes
    // from that replication and one from this copy.
    ASSERT_TRUE(sim_async_wait_ended(a, 30000)); /* the automatic replication of src */

    sts_lsu_t sl = lsu(sa, "lsu-a");
    sts_image_def_v10_t sd = def("src"), td = def("src-again");
    // A null target LSU makes the plugin log and send the copy to the source LSU's replication
    // targets.
    sts_async_image_t src{&sl, &sd}, tgt{nullptr, &td};
    sts_opid_t id = nullptr;
    ASSERT_EQ(ops_->async_copy_image(&tgt, &src, &id, "set-9", 0), 0);
    EXPECT_TRUE(logged("to_lsu is NULL"));
    sts_async_result_t r;
    ASSERT_EQ(ops_->async_wait(&session_, id, 1, &r), 0);
    EXPECT_EQ(r.sts_error, 0);
    EXPECT_EQ(r.bytes_transferred, data.size());
    ASSERT_EQ(restore(sb, "src-again", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    std::vector<sim_event_t> events;
    ASSERT_TRUE(sim_events_list(b, &events));
    // events[0] comes from the automatic replication and events[1] from this copy, which names
    // src-again on the partner's lsu-b.
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[1].images.size(), 1u);
    EXPECT_EQ(events[1].images[0].basename, "src-again");
    EXPECT_EQ(events[1].images[0].lsu, "lsu-b");

    /* An LSU without replication targets: refused, no id. */
    sts_lsu_t cl = lsu(sa, "lsu-c");
    sts_image_def_v10_t cd = def("alone");
    sts_async_image_t csrc{&cl, &cd};
    // lsu-c has no partner, so the copy is refused and id is set to null.
    EXPECT_EQ(ops_->async_copy_image(&tgt, &csrc, &id, "", 0), STS_EINVAL);
    EXPECT_EQ(id, nullptr);
    /* Nor is a missing target definition sent. */
    size_t sent = requests_of(a, OST_ASYNC_COPY_IMAGE_V11).size();
    sts_async_image_t nodef{nullptr, nullptr};
    EXPECT_EQ(ops_->async_copy_image(&nodef, &src, &id, "", 0), STS_EINVAL);
    EXPECT_TRUE(logged("To image def is Null"));
    EXPECT_EQ(requests_of(a, OST_ASYNC_COPY_IMAGE_V11).size(), sent);
    EXPECT_EQ(ops_->close_server(sb), 0);
    EXPECT_EQ(ops_->close_server(sa), 0);
}

TEST_F(HandoffTest, alerts_are_counted_per_server_and_stopped_per_image)
{
    sim_t *sim = start_image_sim("127.0.24.30");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.24.30"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d1 = def("one"), d2 = def("two");
    sts_image_handle_t i1 = nullptr, i2 = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d1, 0, &i1), 0);
    ASSERT_EQ(ops_->create_image(&l, &d2, 0, &i2), 0);
    pgn_image_handle_t *h1 = pgn_ih(i1), *h2 = pgn_ih(i2);
    // Setting the flag on the handles directly lets process_admin_alert send for both images.
    h1->img_flags |= OST_IMG_FLAG_ADMIN_ALERTS;
    h2->img_flags |= OST_IMG_FLAG_ADMIN_ALERTS;

    process_admin_alert(0, h1, "first");
    process_admin_alert(3, h1, "second\twith a tab");
    // The first argument is carried as the alert's seconds; both alerts were accepted, so the
    // server's count is 2.
    EXPECT_EQ(pgn_sh(sh)->alert_count.load(), 2);
    sim_fault_t f;
    f.msg = OST_ADMIN_ALERT;
    f.count = 1;
    f.status_where = SIM_STATUS_BODY;
    f.status = OST_ERR_ALERTS_DISABLED;
    // The next admin alert, once only, is answered with OST_ERR_ALERTS_DISABLED in its body.
    sim_set_fault(sim, &f);
    process_admin_alert(0, h1, "switched off");
    // That answer clears h1's flag and does not raise the count.
    EXPECT_EQ(h1->img_flags & OST_IMG_FLAG_ADMIN_ALERTS, 0u);
    EXPECT_EQ(pgn_sh(sh)->alert_count.load(), 2);
    // With its flag off, h1's alert is logged but not sent; the four requests are first, second,
    // switched off and other image.
    process_admin_alert(0, h1, "not sent");
    process_admin_alert(0, h2, "other image");
    EXPECT_EQ(requests_of(sim, OST_ADMIN_ALERT).size(), 4u);
    EXPECT_TRUE(logged("not sent"));

    auto alerts = sim_admin_alerts(sim);
    std::vector<std::pair<std::string, uint64_t>> seen;
    // The refused alert is left out of the comparison.
    for (const sim_alert_t &al : alerts)
        if (al.text != "switched off")
            seen.push_back({al.text, al.type});
    /* From ADMIN_ALERT_LIMIT (1) counted alerts on, the type adds 8. */
    std::vector<std::pair<std::string, uint64_t>> want{
        {"first", 4}, {"second\twith a tab", 12}, {"other image", 12}};
    // other image is h2's first alert yet gets 12, because the count it is checked against belongs
    // to the server, which is already at 2.
    EXPECT_EQ(seen, want);

    /* The appliance's status text about admin alerts lists them. */
    std::vector<char> text(4096, 'Z');
    sts_ioctl_status_args_t a;
    memset(&a, 0, sizeof a);
    a.msg = STS_STATUS_ADMIN_ALERTS;
    a.text = text.data();
    a.text_size = text.size();
    ASSERT_EQ(ops_->ioctl(sh, STS_IOCTL_STATUS_TEXT, &a), 0);
    std::string got(text.data());
    // alerts.size() includes the refused alert, so head counts every alert the appliance recorded.
    std::string head = "alerts " + std::to_string(alerts.size()) + " shown " +
                       std::to_string(alerts.size()) + "\n";
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    // A record line carries type 4, then seconds 0, then the server image id, all tab-separated.
    EXPECT_NE(got.find("\t4\t0\t" + std::to_string(h1->server_image) + "\t"), std::string::npos)
        << got;
    // The tab inside the alert text comes out as a space, which keeps the line's tab-separated
    // fields intact.
    EXPECT_NE(got.find("\tsecond with a tab\n"), std::string::npos) << got;
    /* Cut to the host's buffer, always terminated; refused without one. */
    a.text_size = 8;
    ASSERT_EQ(ops_->ioctl(sh, STS_IOCTL_STATUS_TEXT, &a), 0);
    EXPECT_STREQ(text.data(), "alerts ");
    a.text = nullptr;
    // A null text buffer is refused.
    EXPECT_EQ(ops_->ioctl(sh, STS_IOCTL_STATUS_TEXT, &a), STS_EINVAL);
    EXPECT_EQ(ops_->close_image(i1, 0), 0);
    EXPECT_EQ(ops_->close_image(i2, 0), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
