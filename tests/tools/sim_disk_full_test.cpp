/*
 * sim_disk_full_test.cpp - quarvelin-sim's catalogue on a full disk, for
 * real: the simulator runs in a child process whose files may not grow past
 * a limit (RLIMIT_FSIZE, SIGXFSZ ignored, as a full file system answers a
 * write), so SQLite's writes fail inside the catalogue. The change that does
 * not fit is refused with the out-of-space status (0x21E0001F), nothing
 * stored before is lost, and the simulator keeps serving: lists, properties
 * and deletes work, and a delete makes room again. Address 127.0.14.30.
 */
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../sim/sim_client.h"
#include "test_util.h"

namespace {

const std::string SIM = QV_BINARY_DIR "/bin/quarvelin-sim";
const char *const ADDR = "127.0.14.30";

/* Starts quarvelin-sim on the store; files it writes may not pass
 * `fsize` bytes (0: no limit). Waits (bounded) for "ready". */
pid_t start_sim(const std::string &store, const std::string &out, rlim_t fsize)
{
    std::vector<std::string> args = {SIM,   "--listen",   ADDR,   "--store",   store,
                                     "--user", "backup", "--password", "s3cret", "--lsu",
                                     "lsu-a", "--name",   "ost1", "--dm-port", "-1",
                                     "--velt-port", "-1", "--log-level", "2"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        if (fsize > 0) {
            struct rlimit rl = {fsize, fsize};
            setrlimit(RLIMIT_FSIZE, &rl);
            struct sigaction sa = {};
            sa.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &sa, nullptr);
        }
        execv(SIM.c_str(), argv.data());
        _exit(127);
    }
    for (int i = 0; i < 3000 && qvtest::read_file(out) != "ready\n"; i++)
        poll(nullptr, 0, 10);
    EXPECT_EQ(qvtest::read_file(out), "ready\n");
    return pid;
}

void stop_sim(pid_t pid)
{
    kill(pid, SIGTERM);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

/* Creates an image with a 1000-byte description and closes it complete:
 * the first non-zero status. */
int64_t add_image(simtest::client &c, const std::string &base)
{
    std::string text(1000, 'd');
    ost_image_v3_request q = {};
    q.lsu_name = const_cast<char *>("lsu-a");
    q.img_def.img_basename = const_cast<char *>(base.c_str());
    q.img_def.img_date = q.img_def.img_text32 = q.img_def.img_text16 = const_cast<char *>("");
    q.img_def.img_text1024 = const_cast<char *>(text.c_str());
    ost_image_v3_reply r = {};
    ost_header rh;
    if (c.call(OST_CREATE_IMAGE_V3, &ost_image_v3_request_rec, &q, &ost_image_v3_reply_rec, &r,
               &rh) != 0)
        return -1;
    int64_t st = rh.status != 0 ? rh.status : r.status;
    uint64_t h = r.handle;
    ost_xdr_free(&ost_image_v3_reply_rec, &r);
    if (st != 0)
        return st;
    ost_close_image_request cl = {h, 1};
    ost_status_reply sr = {};
    if (c.call(OST_CLOSE_IMAGE, &ost_close_image_request_rec, &cl, &ost_status_reply_rec, &sr,
               &rh) != 0)
        return -1;
    return rh.status != 0 ? rh.status : sr.status;
}

int64_t image_call(simtest::client &c, uint32_t msg, const std::string &base)
{
    ost_image_request q = {};
    q.lsu_name = const_cast<char *>("lsu-a");
    q.img_def.img_basename = const_cast<char *>(base.c_str());
    q.img_def.img_date = const_cast<char *>("");
    ost_header rh;
    if (msg == OST_DELETE_IMAGE) {
        ost_status_reply sr = {};
        if (c.call(msg, &ost_image_request_rec, &q, &ost_status_reply_rec, &sr, &rh) != 0)
            return -1;
        return rh.status != 0 ? rh.status : sr.status;
    }
    ost_image_byname_request b = {q.lsu_name, q.img_def};
    ost_image_info_reply ir = {};
    if (c.call(msg, &ost_image_byname_request_rec, &b, &ost_image_info_reply_rec, &ir, &rh) != 0)
        return -1;
    int64_t st = rh.status != 0 ? rh.status : ir.status;
    ost_xdr_free(&ost_image_info_reply_rec, &ir);
    return st;
}

} // namespace

TEST(SimDiskFull, CatalogueWritesFailAsOutOfSpaceAndLoseNothing)
{
    qvtest::temp_dir dir;
    std::string store = dir.file("store");
    /* A first run makes the catalogue; the second may grow it by 24 KiB. */
    stop_sim(start_sim(store, dir.file("out0"), 0));
    struct stat sb;
    ASSERT_EQ(stat((store + "/catalogue.db").c_str(), &sb), 0);
    pid_t pid = start_sim(store, dir.file("out1"), (rlim_t)sb.st_size + 24576);

    simtest::client c;
    ASSERT_EQ(c.connect(ADDR), 0);
    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    int added = 0;
    int64_t st = 0;
    while (added < 500 && (st = add_image(c, "img" + std::to_string(added))) == 0)
        added++;
    EXPECT_EQ(st, (int64_t)0x21E0001F) << "after " << added << " images";
    ASSERT_LT(added, 500);

    /* Still serving, on this connection and a new one; nothing lost. */
    simtest::client c2;
    ASSERT_EQ(c2.connect(ADDR), 0);
    ASSERT_EQ(c2.login("backup", "s3cret", "ost1"), 0);
    for (int i = 0; i < added; i++)
        EXPECT_EQ(image_call(c2, OST_GET_IMAGE_PROP_BYNAME, "img" + std::to_string(i)), 0) << i;
    /* Deletes work on the full disk, and once they free whole pages of
     * the catalogue there is room for another image. */
    const int DELETED = 8;
    ASSERT_GT(added, DELETED);
    for (int i = 0; i < DELETED; i++)
        EXPECT_EQ(image_call(c, OST_DELETE_IMAGE, "img" + std::to_string(i)), 0) << i;
    EXPECT_EQ(add_image(c, "after-delete"), 0);
    stop_sim(pid);

    /* Everything that was answered as stored is there after a restart. */
    pid = start_sim(store, dir.file("out2"), 0);
    simtest::client c3;
    ASSERT_EQ(c3.connect(ADDR), 0);
    ASSERT_EQ(c3.login("backup", "s3cret", "ost1"), 0);
    EXPECT_EQ(image_call(c3, OST_GET_IMAGE_PROP_BYNAME, "after-delete"), 0);
    for (int i = DELETED; i < added; i++)
        EXPECT_EQ(image_call(c3, OST_GET_IMAGE_PROP_BYNAME, "img" + std::to_string(i)), 0) << i;
    EXPECT_EQ(image_call(c3, OST_GET_IMAGE_PROP_BYNAME, "img0"), (int64_t)0x21E00012);
    stop_sim(pid);
}
