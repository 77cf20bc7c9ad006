/*
 * velt_store_full_test.cpp - the appliance's store on a full disk, through
 * the plugin on both paths (block transfer and data mover): backups fill a
 * small file system of the test's own (a size-limited tmpfs in a mount
 * namespace of this process) until one fails out of space; every earlier
 * image restores byte-exact, also after a restart on the still-full disk;
 * deleting images gives space back and the next backup succeeds.
 */
#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "../veltpath/veltpath_fixture.h"

namespace {

const size_t MiB = 1u << 20;

/* The mount namespace is made once, before any test starts a thread
 * (a threaded process cannot leave its file-system context). */
struct ns_env : ::testing::Environment {
    static std::string &why()
    {
        static std::string w;
        return w;
    }
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0)
            why() = std::string("no mount namespace: ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why() = std::string("mounts not made private: ") + strerror(errno);
    }
};
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ns_env);

/* A tmpfs of `mib` MiB at `dir`, unmounted at the end. */
struct small_fs {
    std::string dir;
    std::string why; /* empty when mounted */
    small_fs(const std::string &d, int mib) : dir(d)
    {
        mkdir(dir.c_str(), 0755);
        std::string opt = "size=" + std::to_string(mib) + "m";
        if (!ns_env::why().empty())
            why = ns_env::why();
        else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opt.c_str()) != 0)
            why = std::string("tmpfs not mounted: ") + strerror(errno);
    }
    ~small_fs()
    {
        if (why.empty())
            umount2(dir.c_str(), MNT_DETACH);
    }
    uint64_t free_bytes() const
    {
        struct statvfs fs;
        return statvfs(dir.c_str(), &fs) == 0 ? (uint64_t)fs.f_bavail * fs.f_frsize : 0;
    }
};

} // namespace

class StoreFull : public VeltPathTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool velt() const { return GetParam(); }

    void SetUp() override
    {
        VeltPathTest::SetUp();
        if (!velt())
            ost_parse_line("IO_PATH=1");
    }

    sim_t *start(const std::string &addr, const std::string &store)
    {
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.grant_velt = velt();
            c.server_config = 4 * MiB;
            c.store_dir = store;
        });
    }

    void restart(const std::string &addr, const std::string &store)
    {
        for (sim_t *s : sims_)
            sim_stop(s);
        sims_.clear();
        ASSERT_NE(start(addr, store), nullptr);
    }

    int remove(sts_server_handle_t sh, const std::string &name)
    {
        sts_lsu_t l = lsu(sh);
        sts_image_def_v10_t d = def(name);
        return ops_->delete_image(&l, &d, 0);
    }

    /* Every image of `names` reads back as `data` of its number. */
    void expect_restores(sts_server_handle_t sh, const std::vector<std::string> &names,
                         const std::vector<std::vector<uint8_t>> &data)
    {
        for (size_t i = 0; i < names.size(); i++) {
            std::vector<uint8_t> got;
            EXPECT_EQ(restore(sh, names[i], &got, 1 * MiB), 0) << names[i];
            EXPECT_TRUE(got == data[i]) << names[i] << ": " << got.size() << " bytes";
        }
    }
};

TEST_P(StoreFull, FillsFailsOutOfSpaceRestoresAndFreesOnDelete)
{
    small_fs fs(dir_.file("small"), 64);
    if (!fs.why.empty())
        GTEST_SKIP() << "no small file system for this test: " << fs.why;
    const std::string addr = velt() ? "127.0.23.2" : "127.0.23.3";
    const std::string store = fs.dir + "/appliance";
    ASSERT_NE(start(addr, store), nullptr);
    sts_server_handle_t sh = open_sh(addr);
    ASSERT_NE(sh, nullptr);

    /* Distinct random images until the disk is full (64 MiB hold at most
     * ten of them). */
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> data;
    int rc = 0;
    for (int i = 0; i < 12 && rc == 0; i++) {
        std::vector<uint8_t> d = pattern(6 * MiB + 1000, 100 + (uint32_t)i);
        std::string n = "full" + std::to_string(i);
        rc = backup(sh, n, d, 1 * MiB);
        if (rc == 0) {
            names.push_back(n);
            data.push_back(std::move(d));
        }
    }
    ASSERT_EQ(rc, STS_ENOSPC) << "a backup on the full disk fails out of space";
    ASSERT_GE(names.size(), 2u);
    expect_restores(sh, names, data);

    /* A restart on the still-full disk: the store opens, the images read. */
    EXPECT_EQ(ops_->close_server(sh), 0);
    restart(addr, store);
    sh = open_sh(addr);
    ASSERT_NE(sh, nullptr);
    expect_restores(sh, names, data);

    /* The failed image and two complete ones go; their room comes back. */
    uint64_t before = fs.free_bytes();
    EXPECT_EQ(remove(sh, "full" + std::to_string(names.size())), 0) << "the failed image";
    EXPECT_EQ(remove(sh, names[0]), 0);
    EXPECT_EQ(remove(sh, names[1]), 0);
    EXPECT_GT(fs.free_bytes(), before + 8 * MiB);
    names.erase(names.begin(), names.begin() + 2);
    data.erase(data.begin(), data.begin() + 2);
    std::vector<uint8_t> d = pattern(6 * MiB + 1000, 999);
    EXPECT_EQ(backup(sh, "after", d, 1 * MiB), 0) << "a backup after the deletes";
    names.push_back("after");
    data.push_back(d);
    expect_restores(sh, names, data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreFull, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "BlockTransfer" : "DataMover");
                         });
