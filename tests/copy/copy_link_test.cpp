/*
 * copy_link_test.cpp - the replication link between two simulated
 * appliances: a range of one appliance's image copied into an image of the
 * other in pieces, created there and completed; a target named by its data
 * file; refusals (no such LSU or image, nothing listening) and a source range
 * that reaches past the end of the image.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "sim.h"
#include "sim_images.h"
#include "test_util.h"

namespace {

const char *const ADDR_A = "127.0.11.2";
const char *const ADDR_B = "127.0.11.3";

// Each test starts one or two appliances through `start()`, and `TearDown` stops every appliance
// recorded in `sims_`.
class CopyLinkTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        for (sim_t *s : sims_)
            sim_stop(s);
    }

    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // that return void. Callers must check the returned pointer for null themselves.
    sim_t *start(const std::string &addr)
    {
        sim_config_t c;
        c.listen = {addr};
        // Both LSUs exist on every appliance. Sources go into lsu-a and copy targets into lsu-b.
        c.lsus = {"lsu-a", "lsu-b"};
        c.dm_port = 0;
        c.velt_port = -1;
        c.log_level = 2;
        sim_t *s = nullptr;
        EXPECT_EQ(sim_start(&c, &s), 0);
        // Only started appliances are recorded, so `TearDown` never hands null to `sim_stop`.
        if (s != nullptr)
            sims_.push_back(s);
        return s;
    }

    /* A complete image of `data` on sim, written straight into its store. */
    static int64_t put_image(sim_t *sim, const std::string &base, const std::vector<uint8_t> &data)
    {
        // `put_image` registers the image record first, then writes the data file by hand, then
        // settles the record as complete. A reader sees a finished image only after that last
        // step.
        sim_image_t img;
        img.lsu = "lsu-a";
        img.basename = base;
        img.date = "d1";
        img.dm_path = sim_image_dm_path("quarvelin-sim", "h", img.lsu, base, img.date);
        EXPECT_EQ(sim_store_image_create(sim_store(sim), &img), SIM_STORE_OK);
        std::string path = sim_dm_dir(sim) + "/" + img.dm_path;
        // These create the two directories that the data file's path goes through. The return
        // values are not checked, so putting a second image on the same appliance still works when
        // they already exist.
        mkdir((sim_dm_dir(sim) + "/quarvelin-sim_h").c_str(), 0700);
        mkdir((sim_dm_dir(sim) + "/quarvelin-sim_h/lsu-a").c_str(), 0700);
        qvtest::write_file(path, std::string(data.begin(), data.end()));
        // Settling marks the image complete with `data.size()` bytes at `img.dm_path`.
        EXPECT_EQ(sim_store_image_settle(sim_store(sim), img.id, true, data.size(), img.dm_path),
                  SIM_STORE_OK);
        return img.id;
    }

    // Returns the bytes of the image's data file, or the text "(no data file)" when there is none.
    // A missing file then shows up as a mismatch in the comparison instead of a failed read.
    static std::string read_image(sim_t *sim, const std::string &lsu, const std::string &base,
                                  const std::string &date, sim_image_t *img)
    {
        EXPECT_EQ(sim_store_image_get(sim_store(sim), lsu, base, date, img), SIM_STORE_OK);
        std::string rel;
        uint64_t size = 0;
        if (!sim_image_data_file(sim, *img, &rel, &size))
            return "(no data file)";
        return qvtest::read_file(sim_dm_dir(sim) + "/" + rel);
    }

    // The bytes depend only on `n` and `seed`, using the low 8 bits of each mt19937 draw. The same
    // seed always gives the same data, so expected contents can be rebuilt at any time.
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        std::mt19937 g(seed);
        for (auto &b : v)
            b = (uint8_t)g();
        return v;
    }

    std::vector<sim_t *> sims_;
};

TEST_F(CopyLinkTest, copies_in_pieces_creates_and_completes_the_target)
{
    sim_t *a = start(ADDR_A);
    sim_t *b = start(ADDR_B);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sim_repl_port(b), SIM_REPL_PORT);
    // The size is 3145728 + 123 = 3145851 bytes. `half` becomes 1572925, so the first call copies
    // the remaining 1572926 bytes to offset 1572925.
    std::vector<uint8_t> data = pattern(3 * (1 << 20) + 123, 1);
    int64_t id = put_image(a, "src", data);

    sim_repl_target_t t;
    t.address = ADDR_B;
    t.lsu = "lsu-b";
    t.basename = "copy";
    t.date = "d2";
    uint64_t copied = 0;
    /* The second half first: the target is created by it. */
    uint64_t half = data.size() / 2;
    // `SIM_REPL_CREATE` is passed only here. The second call, with flags 0, depends on the target
    // this call created.
    ASSERT_EQ(sim_repl_copy(a, id, half, data.size() - half, t, half, SIM_REPL_CREATE, &copied), 0u);
    EXPECT_EQ(copied, data.size() - half);
    sim_image_t img;
    read_image(b, "lsu-b", "copy", "d2", &img);
    // The target stays incomplete until `sim_repl_complete` is called, even though bytes have
    // arrived.
    EXPECT_FALSE(img.complete);
    ASSERT_EQ(sim_repl_copy(a, id, 0, half, t, 0, 0, &copied), 0u);
    EXPECT_EQ(copied, half);
    ASSERT_EQ(sim_repl_complete(a, t), 0u);
    std::string got = read_image(b, "lsu-b", "copy", "d2", &img);
    EXPECT_TRUE(img.complete);
    EXPECT_EQ(img.size, data.size());
    EXPECT_TRUE(got == std::string(data.begin(), data.end()));
    // The receiver's counter adds up both pieces, which together make the whole image.
    EXPECT_EQ(sim_repl_bytes_received(b), data.size());
}

TEST_F(CopyLinkTest, target_named_by_its_data_file_and_short_sources)
{
    sim_t *a = start(ADDR_A);
    sim_t *b = start(ADDR_B);
    ASSERT_NE(b, nullptr);
    // The target is made directly on b. Its data file path does not follow the usual layout, so
    // the copy must find it through `t.file` rather than a basename and date.
    std::vector<uint8_t> data = pattern(5000, 2);
    int64_t id = put_image(a, "src", data);
    sim_image_t made;
    made.lsu = "lsu-b";
    made.basename = "x_y";
    made.date = "z";
    made.dm_path = "elsewhere/lsu-b/x_y_z.img";
    ASSERT_EQ(sim_store_image_create(sim_store(b), &made), SIM_STORE_OK);

    sim_repl_target_t t;
    t.address = ADDR_B;
    t.lsu = "lsu-b";
    t.file = "x_y_z.img";
    uint64_t copied = 0;
    /* A range past the end copies what there is. */
    ASSERT_EQ(sim_repl_copy(a, id, 4000, 4096, t, 10, 0, &copied), 0u);
    // Source range 4000 + 4096 runs past the 5000-byte image, so only bytes 4000..4999 are sent,
    // which is 1000 bytes.
    EXPECT_EQ(copied, 1000u);
    sim_image_t img;
    std::string got = read_image(b, "lsu-b", "x_y", "z", &img);
    // Written at target offset 10, so the file ends at 10 + 1000 = 1010. The first 10 bytes are
    // not checked.
    ASSERT_EQ(got.size(), 1010u);
    EXPECT_TRUE(got.substr(10) == std::string(data.begin() + 4000, data.end()));
    // A start offset beyond the end still returns status 0 and simply copies nothing.
    ASSERT_EQ(sim_repl_copy(a, id, 6000, 10, t, 0, 0, &copied), 0u);
    EXPECT_EQ(copied, 0u);
}

TEST_F(CopyLinkTest, refusals)
{
    sim_t *a = start(ADDR_A);
    start(ADDR_B);
    int64_t id = put_image(a, "src", pattern(100, 3));
    struct row_t {
        const char *what;
        std::string address, lsu, basename;
        uint32_t flags;
        uint32_t status;
    } rows[] = {
        {"no such LSU", ADDR_B, "nope", "t", SIM_REPL_CREATE, SIM_ERR_NOT_FOUND},
        {"no such image without create", ADDR_B, "lsu-b", "t", 0, SIM_ERR_NOT_FOUND},
        {"a name that is no file name", ADDR_B, "lsu-b", "a/b", SIM_REPL_CREATE, SIM_ERR_INVALID},
        {"a text too long", ADDR_B, std::string(SIM_REPL_TEXT_MAX + 1, 'l'), "t", 0,
         SIM_ERR_INVALID},
        {"nothing listens", "127.0.11.4", "lsu-b", "t", SIM_REPL_CREATE, SIM_REPL_ERR_LINK},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_repl_target_t t;
        t.address = r.address;
        t.lsu = r.lsu;
        t.basename = r.basename;
        // `copied` starts at 7 so the test proves each refusal resets it to 0.
        uint64_t copied = 7;
        EXPECT_EQ(sim_repl_copy(a, id, 0, 100, t, 0, r.flags, &copied), r.status);
        EXPECT_EQ(copied, 0u);
    }
    std::vector<sim_image_t> imgs;
    // `sims_[1]` is b, started second. No row leaves an image behind, even the rows that pass
    // `SIM_REPL_CREATE`.
    ASSERT_EQ(sim_store_image_list(sim_store(sims_[1]), "lsu-b", &imgs), SIM_STORE_OK);
    EXPECT_TRUE(imgs.empty());
}

} // namespace
