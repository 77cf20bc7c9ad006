/*
 * events_stsctl_test.cpp - stsctl's events, async-copy, wait, cancel and
 * alerts commands run as separate processes against appliances simulated
 * in this process: events listed in sequence order with their images,
 * --from, --delete; an asynchronous copy between LSUs waited for with
 * --wait that restores byte for byte; a copy of a missing image fails with
 * the not-found exit code; a copy started by one stsctl process is seen
 * running, waited for or cancelled by others through the id it printed;
 * the admin alerts the appliance recorded.
 */
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "events_fixture.h"
#include "pgnasync.h"

namespace {

// Adds nothing of its own: run, name and dir_ come from the fixture's bases.
class EventsStsctl : public EventsTest {
};

TEST_F(EventsStsctl, events_listed_with_their_images_then_deleted)
{
    sim_t *sim = start_image_sim("127.0.12.60");
    // sim_events_add returns the added event's sequence number; first is used for --from below.
    uint64_t first = sim_events_add(sim, "quarvelin-sim", {{"mon", "d1", "lsu-a", "x", 10, 0}});
    sim_events_add(sim, "quarvelin-sim",
                   {{"tue", "d2", "lsu-b", "x", 20, 0}, {"wed", "d3", "lsu-b", "x", 30, 0}});
    std::string n = name("127.0.12.60");
    stsctl_result_t r = run("--json events " + n + " --payload");
    ASSERT_EQ(r.status, 0) << r.err;
    // With --json the events sit under result.events, and the first event added is j[0].
    nlohmann::json j = nlohmann::json::parse(r.out)["result"]["events"];
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["seqno"], first);
    EXPECT_EQ(j[1]["images"].size(), 2u);
    EXPECT_EQ(j[1]["images"][1]["image"], "wed");
    EXPECT_EQ(j[1]["images"][1]["lsu"], "lsu-b");
    EXPECT_EQ(j[1]["images"][1]["size"], 30);

    // --from first leaves out the event numbered first, so the text lists only the later event's
    // images, shown as lsu/image followed by the date.
    r = run("events " + n + " --payload --from " + std::to_string(first));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("lsu-a/mon"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lsu-b/tue d2"), std::string::npos) << r.out;

    // --delete empties the queue, so the next listing prints no events.
    r = run("events " + n + " --delete");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("deleted"), std::string::npos) << r.out;
    r = run("events " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no events"), std::string::npos) << r.out;
}

TEST_F(EventsStsctl, async_copy_between_lsus)
{
    start_image_sim("127.0.12.61");
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n");
    std::string n = name("127.0.12.61");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(n, &sh), 0);
    std::vector<uint8_t> data = pattern(400 * 1024 + 1, 12), back;
    ASSERT_EQ(backup(sh, "orig", data, 0), 0);
    // --wait makes the command return after the copy, with the bytes copied in the JSON result.
    stsctl_result_t r = run("--json async-copy " + n + " lsu-a orig " + n + " lsu-b copy1 --date 20260101 --wait");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["result"]["bytes"], data.size());
    ASSERT_EQ(restore(sh, "copy1", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    r = run("async-copy " + n + " lsu-a nothing " + n + " lsu-b");
    // A missing source image exits with 3, the not-found code.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* The id async-copy printed on standard output. */
std::string printed_id(const std::string &out)
{
    // With -q the whole output must be the id and one newline, which EXPECT_EQ checks.
    std::string id = out.substr(0, out.find('\n'));
    EXPECT_EQ(out, id + "\n");
    return id;
}

TEST_F(EventsStsctl, another_process_waits_for_or_cancels_the_copy_by_its_id)
{
    sim_t *sim = start_image_sim("127.0.24.40");
    std::string n = name("127.0.24.40");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(n, &sh), 0);
    std::vector<uint8_t> data = pattern(700 * 1024, 13), back;
    ASSERT_EQ(backup(sh, "orig", data, 0), 0);
    sim_async_hold(sim, true);
    stsctl_result_t r = run("-q async-copy " + n + " lsu-a orig " + n + " lsu-b held --date 20260101");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string held = printed_id(r.out);
    ASSERT_TRUE(sim_async_wait_held(sim, 1, 10000));
    // --no-block reports the held copy as running with 256 × 1024 = 262144 bytes, the same figure
    // the text form prints.
    r = run("--json wait " + n + " " + held + " --no-block");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"];
    EXPECT_EQ(j["state"], "running");
    EXPECT_EQ(j["bytes"], 256 * 1024);
    EXPECT_EQ(j["opid"], held);
    r = run("wait " + n + " " + held + " --no-block");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("running, 262144 bytes"), std::string::npos) << r.out;
    // A separate process cancels the copy through the printed id alone.
    r = run("cancel " + n + " " + held);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;
    sim_async_hold(sim, false);
    /* Gone from the appliance: waiting or cancelling again is "not found". */
    r = run("wait " + n + " " + held);
    // The appliance dropped the cancelled copy, so both wait and cancel end with 3, and the wait
    // names the unknown id.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("does not know the id"), std::string::npos) << r.err;
    r = run("cancel " + n + " " + held);
    EXPECT_EQ(r.status, 3) << r.err;
    r = run("wait " + n + " " + std::string(300, 'x'));
    // A 300-character id exits with 2, the same code as the usage error at the end.
    EXPECT_EQ(r.status, 2) << r.err;

    /* Started here, waited for there: the whole copy. */
    r = run("--json async-copy " + n + " lsu-a orig " + n + " lsu-b whole --date 20260101");
    ASSERT_EQ(r.status, 0) << r.err;
    // In JSON form async-copy puts the id under result.opid.
    std::string whole = nlohmann::json::parse(r.out)["result"]["opid"];
    // Waiting on the simulator first means the later wait reports done, not running.
    ASSERT_TRUE(sim_async_wait_ended(sim, 30000));
    r = run("--json wait " + n + " " + whole);
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out)["result"];
    EXPECT_EQ(j["state"], "done");
    EXPECT_EQ(j["bytes"], data.size());
    ASSERT_EQ(restore(sh, "whole", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    /* Usage: a target server needs its LSU. */
    r = run("async-copy " + n + " lsu-a orig " + n);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(EventsStsctl, alerts_lists_what_the_appliance_recorded)
{
    start_image_sim("127.0.24.41");
    std::string n = name("127.0.24.41");
    stsctl_result_t r = run("alerts " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no admin alerts"), std::string::npos) << r.out;
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(n, &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("slow");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    pgn_ih(img)->img_flags |= OST_IMG_FLAG_ADMIN_ALERTS;
    // The first argument is reported as the alert's seconds, 301 for the second alert.
    process_admin_alert(0, pgn_ih(img), "store is slow");
    process_admin_alert(301, pgn_ih(img), "retrieve is slow");
    uint64_t server_image = pgn_ih(img)->server_image;
    EXPECT_EQ(ops_->close_image(img, 0), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);

    // The alerts are still listed after the server handle is closed.
    r = run("--json alerts " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"];
    EXPECT_EQ(j["total"], 2);
    ASSERT_EQ(j["alerts"].size(), 2u);
    EXPECT_EQ(j["alerts"][0]["text"], "store is slow");
    EXPECT_EQ(j["alerts"][0]["type"], 4);
    EXPECT_EQ(j["alerts"][1]["text"], "retrieve is slow");
    EXPECT_EQ(j["alerts"][1]["seconds"], 301);
    // The second counted alert on the server gets type 12, where the first got 4.
    EXPECT_EQ(j["alerts"][1]["type"], 12);
    EXPECT_EQ(j["alerts"][1]["server_image"], server_image);
    r = run("alerts " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("retrieve is slow"), std::string::npos) << r.out;
    // The text form prints a header containing TEXT.
    EXPECT_NE(r.out.find("TEXT"), std::string::npos) << r.out;
}

} // namespace
