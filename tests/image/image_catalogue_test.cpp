/*
 * image_catalogue_test.cpp - what the appliance's catalogue says about
 * images the plugin made: incomplete images, deletes, lists; failures at
 * close never leave a complete image behind; refusals before anything is
 * sent (over-long names, data that would have to travel encrypted).
 */
#include <sys/stat.h>

#include "dm.h"
#include "image_fixture.h"

namespace {

// Only whether stat succeeds matters; the metadata is discarded.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Zero prints "NONE", and known bits are joined with " | ". When a value carries a bit without a
// name, the whole value is printed as UNKNOWN with its hex, for example 0x4010. 0x181 sets three
// known bits and 0x1002 two.
TEST(ImageFlags, flag_text)
{
    char buf[PGN_FLAG_TEXT_MAX];
    EXPECT_STREQ(pgn_img_flag_text(0, buf), "NONE");
    EXPECT_STREQ(pgn_img_flag_text(0x181, buf),
                 "OST_IMG_FLAG_HYBRID | OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_DM_FALLBACK");
    EXPECT_STREQ(pgn_img_flag_text(0x10, buf), "UNKNOWN (0x10)");
    EXPECT_STREQ(pgn_img_flag_text(0x4010, buf), "UNKNOWN (0x4010)");
    EXPECT_STREQ(pgn_img_flag_text(0x1002, buf),
                 "OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_HYBRID_AND_ACCEL");
}

TEST(ImageRecords, version_10_conversions)
{
    sts_image_def_v10_t d10;
    // The 0x5a fill gives the fields version 9 lacks non-zero contents. The round trip must still
    // come back with them zero.
    memset(&d10, 0x5a, sizeof d10);
    snprintf(d10.img_basename, sizeof d10.img_basename, "base");
    snprintf(d10.img_date, sizeof d10.img_date, "date");
    d10.img_word1 = 11;
    d10.img_word2 = -3;
    sts_image_def_v9_t d9;
    memset(&d9, 0, sizeof d9);
    pgn_image_def_v10_to_v9(&d10, &d9);
    EXPECT_STREQ(d9.img_basename, "base");
    EXPECT_EQ(d9.img_word2, -3);
    // back is never cleared, so the zero and 7 values checked below must come from the conversion
    // itself.
    sts_image_def_v10_t back;
    pgn_image_def_v9_to_v10(&d9, &back);
    EXPECT_EQ(back.img_value0, 7u);
    EXPECT_STREQ(back.img_date, "date");
    EXPECT_EQ(back.img_word1, 11);
    EXPECT_EQ(back.img_app_name[0], 0); /* the application part stays zero */
    EXPECT_EQ(back.img_app.app_word[5], 0);

    sts_image_info_v9_t i9;
    memset(&i9, 0, sizeof i9);
    i9.img_def = d9;
    i9.img_size = 12345;
    // A far element of the block array is marked to show that the whole array is copied.
    i9.img_block[3][1031] = 'z';
    i9.img_info_flags = 4;
    sts_image_info_v10_t i10;
    // The 0x77 fill means img_value0 and img_value2 reading zero proves the conversion writes
    // them.
    memset(&i10, 0x77, sizeof i10);
    pgn_image_info_v9_to_v10(&i9, &i10);
    EXPECT_EQ(i10.img_value0, 0u);
    EXPECT_EQ(i10.img_def.img_value0, 7u);
    EXPECT_EQ(i10.img_size, 12345u);
    EXPECT_EQ(i10.img_block[3][1031], 'z');
    EXPECT_EQ(i10.img_info_flags, 4);
    EXPECT_EQ(i10.img_value2, 0u);
}

// An image closed with completion flag 0 is catalogued without the completed bit 4. A read open of
// it then fails with STS_EBUSY and a log line.
TEST_F(ImageTest, incomplete_image_is_refused_for_read)
{
    start_image_sim("127.0.0.155");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.155"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("half");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    std::vector<uint8_t> data = pattern(5000, 1);
    uint64_t n = 0;
    ASSERT_EQ(ops_->write_image(img, data.data(), data.size(), 0, &n), 0);
    /* A write handle reads nothing; the server is not closed under it. */
    EXPECT_EQ(ops_->read_image(img, data.data(), 10, 0, &n), STS_EINVAL);
    // The server close is refused while an image handle still depends on it.
    EXPECT_EQ(ops_->close_server(sh), STS_EBUSY);
    EXPECT_EQ(ops_->close_image(img, 0), 0);

    sts_image_info_v10_t info;
    ASSERT_EQ(props(sh, "half", &info), 0);
    EXPECT_EQ(info.img_info_flags & 4, 0);
    std::vector<uint8_t> back;
    EXPECT_EQ(restore(sh, "half", &back), STS_EBUSY);
    EXPECT_TRUE(logged("Attempting to open non-created image for read, failing EBUSY."));
    EXPECT_EQ(ops_->close_server(sh), 0);
    // Every handle taken by open and by the image calls has been given back.
    EXPECT_EQ(open_handle_count.load(), 0);
}

// A read handle rejects writes with STS_EINVAL and sets the count to 0, overwriting the 99. Reads
// are clipped to the image size of 3000. At offset 3000 nothing is returned without error, and at
// offset 1000 a 4096-byte buffer receives 2000 bytes.
TEST_F(ImageTest, read_handle_refuses_writes_and_reads_past_the_end_are_empty)
{
    start_image_sim("127.0.0.156");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.156"), &sh), 0);
    std::vector<uint8_t> data = pattern(3000, 2);
    ASSERT_EQ(backup(sh, "ro", data, 0), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("ro");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->open_image(&l, &d, STS_O_READ, &img), 0);
    uint64_t n = 99;
    EXPECT_EQ(ops_->write_image(img, data.data(), 10, 0, &n), STS_EINVAL);
    EXPECT_EQ(n, 0u);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(ops_->read_image(img, buf.data(), buf.size(), 3000, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ops_->read_image(img, buf.data(), buf.size(), 1000, &n), 0); /* short */
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(memcmp(buf.data(), data.data() + 1000, 2000), 0);
    sts_image_info_v10_t info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(ops_->get_image_prop(img, &info), 0);
    EXPECT_EQ(info.img_size, 3000u);
    EXPECT_STREQ(info.img_def.img_basename, "ro");
    EXPECT_EQ(ops_->close_image(img, 0), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

// An empty LSU lists nothing and signals the end with STS_ENO_MORE. The default list covers lsu-a
// only, since b1 lives in lsu-b. Names come back in no fixed order, so they are sorted before
// comparing.
TEST_F(ImageTest, delete_removes_data_and_catalogue_entry_and_lists_follow)
{
    sim_t *sim = start_image_sim("127.0.0.157");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.157"), &sh), 0);
    int end = 0;
    EXPECT_TRUE(list(sh, "lsu-a", &end).empty());
    EXPECT_EQ(end, STS_ENO_MORE);
    std::vector<uint8_t> data = pattern(10000, 3);
    for (const char *n : {"a1", "a2", "a3"})
        ASSERT_EQ(backup(sh, n, data, 4096), 0);
    ASSERT_EQ(backup(sh, "b1", data, 0, "lsu-b"), 0);
    std::vector<std::string> names = list(sh);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(list(sh, "lsu-b"), std::vector<std::string>{"b1"});

    // The image's data file sits under the simulator's data-mover directory, in a folder named
    // after the server and then the LSU.
    std::string file = sim_dm_dir(sim) + "/quarvelin-sim_127.0.0.157/lsu-a/a2_20260101.img";
    EXPECT_TRUE(exists(file)) << file;
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("a2");
    EXPECT_EQ(ops_->delete_image(&l, &d, 0), 0);
    EXPECT_FALSE(exists(file));
    sts_image_info_v10_t info;
    int prc = props(sh, "a2", &info);
    // Either not-found code is accepted for an image that is gone.
    EXPECT_TRUE(prc == STS_ENOENT || prc == STS_ENO_MORE) << prc;
    names = list(sh);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a3"}));
    std::vector<uint8_t> back;
    EXPECT_NE(restore(sh, "a2", &back), 0);
    // Deleting the same image again reports not-found rather than success.
    int drc = ops_->delete_image(&l, &d, 0);
    EXPECT_TRUE(drc == STS_ENOENT || drc == STS_ENO_MORE) << drc;
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A failure the close finds (sync refused, no space) is returned and the
 * server hears completion flag 0: the image is never catalogued complete. */
TEST_F(ImageTest, close_failures_leave_the_image_incomplete)
{
    // Two faults are tried in turn. In one, the sync command is answered with status 5. In the
    // other, capacity is set to 100 KiB against 600 KiB of data. Either way the close must fail
    // and send completion flag 0, and the catalogue must not mark the image complete.
    sim_t *sim = start_image_sim("127.0.0.158");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.158"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    std::vector<uint8_t> data = pattern(600 * 1024, 4);

    struct fault_case_t {
        const char *image;
        bool full; /* data mover out of space instead of a refused sync */
    };
    for (const fault_case_t &c : {fault_case_t{"syncfail", false}, fault_case_t{"nospace", true}}) {
        SCOPED_TRACE(c.image);
        sim_dm_clear_faults(sim);
        // Faults are cleared before the create so that only the write and close meet them.
        // Capacity 0 is the setting the test restores between cases.
        sim_dm_set_capacity(sim, 0);
        sts_image_def_v10_t d = def(c.image);
        sts_image_handle_t img = nullptr;
        ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
        if (c.full) {
            sim_dm_set_capacity(sim, 100 * 1024);
        } else {
            sim_dm_fault_t f;
            f.cmd = DM_CMD_SYNC;
            f.status = 5; /* EIO */
            sim_dm_set_fault(sim, &f);
        }
        uint64_t n = 0;
        // The write may still report success, because the fault may only surface at close. So its
        // result is checked only when it failed under the space fault.
        int wrc = ops_->write_image(img, data.data(), data.size(), 0, &n);
        /* The host closes with the flag whatever the write said. */
        int crc = ops_->close_image(img, 1);
        EXPECT_NE(crc, 0) << "write " << wrc;
        if (c.full && wrc != 0) {
            EXPECT_EQ(wrc, STS_ENOSPC);
        }
        sim_dm_clear_faults(sim);
        sim_dm_set_capacity(sim, 0);
        std::vector<sim_request_t> closes = requests_of(sim, OST_CLOSE_IMAGE);
        ASSERT_FALSE(closes.empty());
        // Even though the host asked for completion, the last close request carries value 0.
        EXPECT_EQ(closes.back().value, 0); /* completion flag sent */
        sts_image_info_v10_t info;
        ASSERT_EQ(props(sh, c.image, &info), 0);
        EXPECT_EQ(info.img_info_flags & 4, 0);
    }
    // Both closes, failed ones included, released their references on the server handle.
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ImageTest, refusals_before_anything_is_created)
{
    sim_t *sim = start_image_sim("127.0.0.159");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.159"), &sh), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_handle_t img = nullptr;

    /* DM paths are refused beyond 253 characters, never cut. The path is
     * "quarvelin-sim_127.0.0.159/lsu-a/" (32) + name + "_20260101.img" (13). */
    std::string fits(253 - 32 - 13, 'n'), too_long = fits + "x";
    sts_image_def_v10_t d = def(too_long);
    // The over-long name is refused on create and on open. No handle is set and no create request
    // reaches the server.
    EXPECT_EQ(ops_->create_image(&l, &d, 0, &img), STS_EINVAL);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(ops_->open_image(&l, &d, STS_O_READ, &img), STS_EINVAL);
    EXPECT_TRUE(requests_of(sim, OST_CREATE_IMAGE_V3).empty());
    d = def(fits);
    // At the exact limit the create goes through.
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    EXPECT_EQ(ops_->close_image(img, 1), 0);

    /* Data that must be encrypted is never sent over a plain session: the
     * create is undone on the server. */
    ost_parse_line("ENCRYPTION_REQUIRED=1");
    d = def("secret");
    EXPECT_EQ(ops_->create_image(&l, &d, 0, &img), STS_ENOT_SUPPORTED);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(requests_of(sim, OST_DELETE_IMAGE).size(), 1u);
    sts_image_info_v10_t info;
    int prc = props(sh, "secret", &info);
    EXPECT_TRUE(prc == STS_ENOENT || prc == STS_ENO_MORE) << prc;
    d = def(fits);
    EXPECT_EQ(ops_->open_image(&l, &d, STS_O_READ, &img), STS_ENOT_SUPPORTED);
    ost_parse_line("ENCRYPTION_REQUIRED=0");

    // The refused create and open leave no reference held on the server handle.
    EXPECT_EQ(pgn_sh(sh)->refcnt.load(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

} // namespace
