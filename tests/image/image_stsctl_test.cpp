/*
 * image_stsctl_test.cpp - stsctl's image commands run as a separate process
 * against an appliance simulated in this process: backup from a file and
 * from standard input, images, image, restore to a file and to standard
 * output, delete, and the exit statuses of failures.
 */
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "image_fixture.h"

namespace {

class ImageStsctl : public image_test {
};

TEST_F(ImageStsctl, backup_images_restore_delete)
{
    start_image_sim("127.0.0.160");
    /* The stsctl process reads the configuration file of the base directory. */
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n");
    std::string n = name("127.0.0.160");
    std::string src = dir_.file("src.bin"), dst = dir_.file("dst.bin");
    std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 5, 7);
    qvtest::write_file(src, std::string(data.begin(), data.end()));

    stsctl_result_t r = run("--chunk 100000 backup " + n + " lsu-a one " + src);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("backup one: 3145733 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, ""); /* no progress line off a terminal */
    r = run("--json backup " + n + " lsu-a two - <" + src);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["result"]["bytes"], 3145733);

    r = run("--json images " + n + " lsu-a");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["result"]["images"].size(), 2u);
    for (const auto &i : j["result"]["images"]) {
        EXPECT_EQ(i["size"], 3145733);
        EXPECT_EQ(i["complete"], true);
    }
    r = run("image " + n + " lsu-a two");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("complete"), std::string::npos) << r.out;

    r = run("restore " + n + " lsu-a one " + dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qvtest::read_file(dst) == qvtest::read_file(src));
    r = run("restore " + n + " lsu-a two -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == qvtest::read_file(src));
    EXPECT_NE(r.err.find("restore two: 3145733 bytes"), std::string::npos) << r.err;

    r = run("delete " + n + " lsu-a one");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("--json images " + n + " lsu-a");
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["result"]["images"].size(), 1u);
    EXPECT_EQ(j["result"]["images"][0]["image"], "two");

    r = run("restore --force " + n + " lsu-a one " + dst);
    EXPECT_EQ(r.status, 3); /* not found */
    EXPECT_NE(r.err.find("2060018"), std::string::npos) << r.err;
    r = run("backup " + n + " lsu-a three " + dir_.file("missing.bin"));
    EXPECT_EQ(r.status, 1);
    r = run("backup " + n + " lsu-a");
    EXPECT_EQ(r.status, 2);
}

} // namespace
