/*
 * copy_stsctl_test.cpp - stsctl copy and synth run as separate processes
 * against two appliances simulated in this process: a copy to the other
 * appliance and one between the LSUs of one appliance, each read back; a
 * synthetic image from ranges of two images; the counts of requests the
 * summaries report; a range that is no range.
 */
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "../image/image_fixture.h"

namespace {

class CopyStsctl : public ImageTest {
};

TEST_F(CopyStsctl, copy_to_another_appliance_and_between_lsus)
{
    start_image_sim("127.0.11.40");
    start_image_sim("127.0.11.41");
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n");
    std::string a = name("127.0.11.40"), b = name("127.0.11.41");
    std::string src = dir_.file("src.bin"), dst = dir_.file("dst.bin");
    std::vector<uint8_t> data = pattern(5 * 1024 * 1024 + 7, 31);
    qvtest::write_file(src, std::string(data.begin(), data.end()));
    ASSERT_EQ(run("backup " + a + " lsu-a img " + src).status, 0);

    /* 1 MiB host calls, one request at the source's close. */
    stsctl_result_t r = run("--json copy " + a + " lsu-a img " + b + " lsu-b");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"];
    EXPECT_EQ(j["bytes"], data.size());
    EXPECT_EQ(j["host_calls"], 6);
    EXPECT_EQ(j["server_requests"], 1);
    r = run("restore " + b + " lsu-b img " + dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qvtest::read_file(dst) == qvtest::read_file(src));

    /* The same appliance, another LSU and name. */
    r = run("copy " + a + " lsu-a img " + a + " lsu-c again");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("copy again: 5242887 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 server requests"), std::string::npos) << r.out;
    r = run("restore --force " + a + " lsu-c again " + dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qvtest::read_file(dst) == qvtest::read_file(src));

    r = run("copy " + a + " lsu-a nope " + b + " lsu-b");
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST_F(CopyStsctl, synth_from_ranges_of_two_images)
{
    start_image_sim("127.0.11.42");
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n");
    std::string a = name("127.0.11.42");
    std::vector<uint8_t> one = pattern(300000, 32), two = pattern(200000, 33);
    std::string f1 = dir_.file("one.bin"), f2 = dir_.file("two.bin"), dst = dir_.file("dst.bin");
    qvtest::write_file(f1, std::string(one.begin(), one.end()));
    qvtest::write_file(f2, std::string(two.begin(), two.end()));
    ASSERT_EQ(run("backup " + a + " lsu-a one " + f1).status, 0);
    ASSERT_EQ(run("backup " + a + " lsu-a two " + f2).status, 0);

    /* one [0,100000) and [100000,150000) merge; two whole; one again. */
    stsctl_result_t r = run("--json synth " + a +
                         " lsu-a new one:0:100000 one:100000:50000 two:0:200000 one:0x10:16");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"];
    EXPECT_EQ(j["bytes"], 350016);
    EXPECT_EQ(j["host_calls"], 4);
    EXPECT_EQ(j["server_requests"], 3);
    r = run("restore " + a + " lsu-a new " + dst);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want(one.begin(), one.begin() + 150000);
    want.append(two.begin(), two.end());
    want.append(one.begin() + 16, one.begin() + 32);
    EXPECT_TRUE(qvtest::read_file(dst) == want);

    r = run("synth " + a + " lsu-a bad one:zero:5");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("SRCIMAGE:OFFSET:LENGTH"), std::string::npos) << r.err;
}

} // namespace
