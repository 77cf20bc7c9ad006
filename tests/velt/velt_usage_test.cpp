/*
 * velt_usage_test.cpp - what an LSU reports as used when its images are
 * stored by block transfer: the unique bytes of the deduplicating store,
 * not the bytes written, with the bytes written and stored in the fourth
 * and fifth figures (the deduplication ratio stsctl shows). The data goes
 * through libvelt64.so, the images through the management connection.
 * Address 127.0.14.2.
 */
#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {

velttest::lib_init g_init;

struct figures_t {
    uint64_t used = 0, free = 0, written = 0, stored = 0;
};

figures_t lsu_figures(simtest::client &c, const std::string &lsu)
{
    ost_name q = {const_cast<char *>(lsu.c_str())};
    ost_lsu_info_reply r = {};
    ost_header rh;
    EXPECT_EQ(c.call(OST_GET_LSU_PROP_BYNAME, &ost_name_rec, &q, &ost_lsu_info_reply_rec, &r, &rh),
              0);
    EXPECT_EQ(r.status, 0);
    figures_t f = {r.info.used, r.info.lsu_counter2, r.info.lsu_counter4, r.info.lsu_counter5};
    EXPECT_EQ(r.info.capacity, f.used + f.free);
    ost_xdr_free(&ost_lsu_info_reply_rec, &r);
    return f;
}

int64_t delete_image(simtest::client &c, const std::string &base)
{
    ost_image_request del = {};
    del.lsu_name = const_cast<char *>("lsu-a");
    del.img_def.img_basename = const_cast<char *>(base.c_str());
    del.img_def.img_date = const_cast<char *>("");
    ost_status_reply sr = {};
    ost_header sh;
    if (c.call(OST_DELETE_IMAGE, &ost_image_request_rec, &del, &ost_status_reply_rec, &sr, &sh) !=
        0)
        return -1;
    return sh.status != 0 ? sh.status : sr.status;
}

} // namespace

TEST(VeltUsage, UsedCountsUniqueStoredBytesOnce)
{
    sim_config_t cfg = simtest::config("127.0.14.2");
    cfg.dm_port = -1;
    cfg.grant_velt = true;
    running_sim s(cfg);
    const size_t N = 3u << 20;
    std::vector<uint8_t> data = random_bytes(N, 41);
    simtest::client m;
    ASSERT_EQ(m.connect("127.0.14.2"), 0);
    ASSERT_EQ(m.login("backup", "s3cret", "ost1"), 0);
    figures_t empty = lsu_figures(m, "lsu-a");
    EXPECT_EQ(empty.used, 0u);
    EXPECT_EQ(empty.written, 0u);
    EXPECT_EQ(empty.stored, 0u);

    /* The same bytes stored twice, as two images. */
    std::vector<uint8_t> tags[2];
    for (int i = 0; i < 2; i++) {
        conn v("127.0.14.2");
        ASSERT_EQ(v.rc(), 0u);
        conn::stored_t st = v.store(data);
        ASSERT_EQ(st.rc, 0u);
        tags[i] = st.tag;
        ASSERT_EQ(velttest::image_of_blob(m, "lsu-a", "gen" + std::to_string(i), st.tag, N), 0);
        figures_t f = lsu_figures(m, "lsu-a");
        /* Random bytes do not compress: the store keeps N bytes, once. */
        EXPECT_EQ(f.used, N) << i;
        EXPECT_EQ(f.stored, N) << i;
        EXPECT_EQ(f.written, (i + 1) * N) << i;
    }
    EXPECT_EQ(tags[0], tags[1]);
    figures_t two = lsu_figures(m, "lsu-a");
    EXPECT_DOUBLE_EQ((double)two.written / (double)two.stored, 2.0);
    /* The other LSU is untouched. */
    EXPECT_EQ(lsu_figures(m, "lsu-b").used, 0u);

    /* One image gone: the other still holds every chunk. */
    ASSERT_EQ(delete_image(m, "gen0"), 0);
    figures_t one = lsu_figures(m, "lsu-a");
    EXPECT_EQ(one.used, N);
    EXPECT_EQ(one.written, N);
    ASSERT_EQ(delete_image(m, "gen1"), 0);
    figures_t none = lsu_figures(m, "lsu-a");
    EXPECT_EQ(none.used, 0u);
    EXPECT_EQ(none.stored, 0u);
}
