/*
 * events_stsctl_test.cpp - stsctl's events and async-copy commands run as a
 * separate process against appliances simulated in this process: events
 * listed in sequence order with their images, --from, --delete; an
 * asynchronous copy between LSUs that restores byte for byte; a copy of a
 * missing image fails with the not-found exit code.
 */
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "events_fixture.h"

namespace {

class EventsStsctl : public EventsTest {
};

TEST_F(EventsStsctl, events_listed_with_their_images_then_deleted)
{
    sim_t *sim = start_image_sim("127.0.12.60");
    uint64_t first = sim_events_add(sim, "quarvelin-sim", {{"mon", "d1", "lsu-a", "x", 10, 0}});
    sim_events_add(sim, "quarvelin-sim",
                   {{"tue", "d2", "lsu-b", "x", 20, 0}, {"wed", "d3", "lsu-b", "x", 30, 0}});
    std::string n = name("127.0.12.60");
    stsctl_result_t r = run("--json events " + n + " --payload");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"]["events"];
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["seqno"], first);
    EXPECT_EQ(j[1]["images"].size(), 2u);
    EXPECT_EQ(j[1]["images"][1]["image"], "wed");
    EXPECT_EQ(j[1]["images"][1]["lsu"], "lsu-b");
    EXPECT_EQ(j[1]["images"][1]["size"], 30);

    r = run("events " + n + " --payload --from " + std::to_string(first));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("lsu-a/mon"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lsu-b/tue d2"), std::string::npos) << r.out;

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
    stsctl_result_t r = run("--json async-copy " + n + " lsu-a orig " + n + " lsu-b copy1 --date 20260101");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["result"]["bytes"], data.size());
    ASSERT_EQ(restore(sh, "copy1", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    r = run("async-copy " + n + " lsu-a nothing " + n + " lsu-b");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
