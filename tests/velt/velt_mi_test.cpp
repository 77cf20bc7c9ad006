/*
 * velt_mi_test.cpp - the simulator's MI block-transfer messages over a
 * real management connection: request bodies written by hand from the
 * field tables (velt_set_extent_request and its V2 and V3, velt_tag_request,
 * ost_image_count_request for MI_VELT_GET_EXTENT and MI_RESERVE_LSUSPACE),
 * reply bodies compared with hand-written bytes, extents, sparse regions,
 * holds, the grant of block transfer and the cleanup when an image goes.
 * Addresses 127.0.0.240 .. 127.0.0.243.
 */
#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {

velttest::lib_init g_init;

std::string hex_of(const std::vector<uint8_t> &v, size_t from = 0)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = from; i < v.size(); i++) {
        s += d[v[i] >> 4];
        s += d[v[i] & 15];
    }
    return s;
}

std::string u32(uint32_t v)
{
    char b[9];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}
std::string u64(uint64_t v) { return u32((uint32_t)(v >> 32)) + u32((uint32_t)v); }
/* XDR string: length, bytes, zero padding to 4. */
std::string xstr(const std::string &s)
{
    std::string h = u32((uint32_t)s.size());
    for (unsigned char c : s)
        h += hex_of({c});
    for (size_t i = s.size(); i % 4 != 0; i++)
        h += "00";
    return h;
}

/* One management connection that sends hand-written MI bodies. */
struct mi_conn {
    simtest::client c;
    explicit mi_conn(const std::string &addr)
    {
        EXPECT_EQ(c.connect(addr), 0);
        EXPECT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    }
    /* Sends the MI header for msg and the body `body_hex`; returns the
     * reply body after the 36-byte header, as hex, cut to `keep` bytes. */
    std::string send(uint32_t msg, const std::string &body_hex, size_t keep)
    {
        std::string h = "0000000000000000" + u64(0) + u32(0) + u32(msg) + u64(0) + u32(0);
        std::vector<uint8_t> f = velttest::unhex("01 00 0000 0000000000000000" + h + body_hex);
        f.resize(MI_FRAME_SIZE, 0);
        std::vector<uint8_t> in;
        EXPECT_EQ(c.exchange_raw(f, &in), 0);
        if (in.size() != MI_FRAME_SIZE)
            return "short";
        /* The reply header: direction 1, msg echoed, status 0. */
        EXPECT_EQ(hex_of(std::vector<uint8_t>(in.begin() + 12 + 16, in.begin() + 12 + 36)),
                  u32(1) + u32(msg) + u64(0) + u32(0));
        return hex_of(std::vector<uint8_t>(in.begin() + 48, in.begin() + 48 + (long)keep));
    }
    /* Create (V3) of an image; its handle and reply flags. */
    uint64_t create(const std::string &base, int32_t *flags, int32_t request_flags = 1)
    {
        ost_image_v3_request q = {};
        q.request_flags = request_flags; /* 1: asks for block transfer */
        q.lsu_name = const_cast<char *>("lsu-a");
        q.img_def.img_basename = const_cast<char *>(base.c_str());
        q.img_def.img_date = const_cast<char *>("");
        q.img_def.img_text32 = q.img_def.img_text1024 = q.img_def.img_text16 =
            const_cast<char *>("");
        ost_image_v3_reply r = {};
        ost_header rh;
        EXPECT_EQ(c.call(OST_CREATE_IMAGE_V3, &ost_image_v3_request_rec, &q,
                         &ost_image_v3_reply_rec, &r, &rh),
                  0);
        EXPECT_EQ(r.status, 0);
        *flags = r.reply_flags;
        uint64_t h = r.handle;
        ost_xdr_free(&ost_image_v3_reply_rec, &r);
        return h;
    }
    uint32_t status_call(uint32_t msg, const ost_xdr_rec_t *rq, const void *req)
    {
        ost_status_reply r = {};
        ost_header rh;
        EXPECT_EQ(c.call(msg, rq, req, &ost_status_reply_rec, &r, &rh), 0);
        return rh.status != 0 ? rh.status : (uint32_t)r.status;
    }
};

const std::string OK = u32(0);

} // namespace

TEST(VeltMi, ExtentsHoldsAndReservationsFollowTheFieldTables)
{
    sim_config_t cfg = simtest::config("127.0.0.240");
    cfg.dm_port = -1;
    cfg.grant_velt = true;
    running_sim s(cfg);
    std::vector<uint8_t> data = random_bytes(3u << 20, 21);
    std::string tag;
    {
        conn v("127.0.0.240");
        ASSERT_EQ(v.rc(), 0u);
        conn::stored_t st = v.store(data);
        ASSERT_EQ(st.rc, 0u);
        tag = velt_hex(st.tag.data() + 1, 32);
    }
    ASSERT_TRUE(velttest::wait_connections(s.sim, 0));
    mi_conn m("127.0.0.240");
    int32_t flags = 0;
    uint64_t h = m.create("vimg", &flags);
    EXPECT_EQ(flags, SIM_IMG_FLAG_HYBRID | SIM_IMG_FLAG_CHARGEBACK);
    const std::string H = u64(h);
    /* velt_tag_request: server_image, tag. */
    EXPECT_EQ(m.send(MI_VELT_HOLD_TAG, H + xstr(tag), 4), OK);
    /* velt_set_extent_request: the ten fields. */
    std::string stats = u64(1) + u64(2) + u64(3) + u64(4) + u64(5);
    EXPECT_EQ(m.send(MI_VELT_SET_EXTENT, H + u64(0) + xstr(tag) + u64(0) + u64(data.size()) + stats,
                     4),
              OK);
    /* V3 (ten + three + six fields): the tail of the BLOB again, 100 bytes
     * after a gap. */
    std::string v3 = H + u64(data.size() + 100) + xstr(tag) + u64(1000) + u64(500) + stats +
                     u64(6) + u64(7) + u64(8) + u64(9) + u64(10) + u64(11) + u64(12) + u64(13) +
                     u64(14);
    EXPECT_EQ(m.send(MI_VELT_SET_EXTENT_V3, v3, 4), OK);
    /* V2 (thirteen fields) over the middle of the first extent. */
    std::string v2 = H + u64(4096) + xstr(tag) + u64(0) + u64(10) + stats + u64(1) + u64(2) +
                     u64(3);
    EXPECT_EQ(m.send(MI_VELT_SET_EXTENT_V2, v2, 4), OK);
    /* velt_get_extent_reply: status, tag, tag_offset, length. */
    struct row_t {
        uint64_t at;
        std::string reply;
    } rows[] = {
        {10, OK + xstr(tag) + u64(10) + u64(4086)},
        {4100, OK + xstr(tag) + u64(4) + u64(6)},
        {4106, OK + xstr(tag) + u64(4106) + u64(data.size() - 4106)},
        {data.size() + 50, OK + xstr("") + u64(0) + u64(50)},
        {data.size() + 150, OK + xstr(tag) + u64(1050) + u64(450)},
        {data.size() + 600, OK + xstr("") + u64(0) + u64(0)},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(m.send(MI_VELT_GET_EXTENT, H + u64(r.at), r.reply.size() / 2), r.reply) << r.at;
    /* MI_RESERVE_LSUSPACE: ost_image_count_request {handle, count}. */
    EXPECT_EQ(m.send(MI_RESERVE_LSUSPACE, H + u64(1u << 20), 4), OK);
    /* Refusals. */
    std::string unknown(64, 'a');
    EXPECT_EQ(m.send(MI_VELT_HOLD_TAG, H + xstr(unknown), 4), u32(SIM_ERR_NOT_FOUND));
    EXPECT_EQ(m.send(MI_VELT_HOLD_TAG, H + xstr(tag.substr(2)), 4), u32(SIM_ERR_INVALID));
    EXPECT_EQ(m.send(MI_VELT_DROP_TAG, H + xstr(unknown), 4), u32(SIM_ERR_NOT_FOUND));
    EXPECT_EQ(m.send(MI_VELT_SET_EXTENT,
                     H + u64(0) + xstr(tag) + u64(1) + u64(data.size()) + stats, 4),
              u32(SIM_ERR_INVALID));
    EXPECT_EQ(m.send(MI_VELT_GET_EXTENT, u64(h + 999) + u64(0), 4), u32(SIM_ERR_INVALID));

    /* Close complete: the image is as long as its extents reach. */
    ost_close_image_request cl = {h, 1};
    EXPECT_EQ(m.status_call(OST_CLOSE_IMAGE, &ost_close_image_request_rec, &cl), 0u);
    sim_image_t img;
    ASSERT_EQ(sim_store_image_get(sim_store(s.sim), "lsu-a", "vimg", "", &img), SIM_STORE_OK);
    EXPECT_EQ(img.size, data.size() + 600);
    EXPECT_TRUE(img.complete);
    EXPECT_EQ(sim_velt_counts(s.sim).holds, 1u);

    /* Delete: holds and extents go, and with them the BLOB and its chunks. */
    ost_image_request del = {};
    del.lsu_name = const_cast<char *>("lsu-a");
    del.img_def.img_basename = const_cast<char *>("vimg");
    del.img_def.img_date = const_cast<char *>("");
    EXPECT_EQ(m.status_call(OST_DELETE_IMAGE, &ost_image_request_rec, &del), 0u);
    sim_velt_counts_t n = sim_velt_counts(s.sim);
    EXPECT_EQ(n.holds, 0u);
    EXPECT_EQ(n.extents, 0u);
    EXPECT_EQ(n.recipes, 0u);
    EXPECT_EQ(n.chunks, 0u);
}

TEST(VeltMi, BlockTransferIsGrantedOnlyWhenAskedFor)
{
    sim_config_t cfg = simtest::config("127.0.0.241");
    cfg.dm_port = -1;
    {
        running_sim s(cfg);
        mi_conn m("127.0.0.241");
        int32_t flags = 0;
        m.create("plain", &flags, 0);
        EXPECT_EQ(flags, SIM_IMG_FLAG_DM_FALLBACK) << "not asked";
        m.create("asked", &flags);
        EXPECT_EQ(flags, SIM_IMG_FLAG_HYBRID | SIM_IMG_FLAG_CHARGEBACK) << "granted by default";
    }
    cfg.grant_velt = false;
    running_sim s(cfg);
    mi_conn m("127.0.0.241");
    int32_t flags = 0;
    m.create("refused", &flags);
    EXPECT_EQ(flags, SIM_IMG_FLAG_DM_FALLBACK) << "--no-grant-velt";
}

TEST(VeltMi, HoldsAreCountedAndDropsMatchThem)
{
    sim_config_t cfg = simtest::config("127.0.0.242");
    cfg.dm_port = -1;
    running_sim s(cfg);
    std::string tag;
    {
        conn v("127.0.0.242");
        ASSERT_EQ(v.rc(), 0u);
        conn::stored_t st = v.store(random_bytes(300000, 22));
        ASSERT_EQ(st.rc, 0u);
        tag = velt_hex(st.tag.data() + 1, 32);
    }
    ASSERT_TRUE(velttest::wait_connections(s.sim, 0));
    mi_conn m("127.0.0.242");
    int32_t flags = 0;
    const std::string H = u64(m.create("held", &flags));
    EXPECT_EQ(m.send(MI_VELT_HOLD_TAG, H + xstr(tag), 4), OK);
    EXPECT_EQ(m.send(MI_VELT_HOLD_TAG, H + xstr(tag), 4), OK);
    EXPECT_EQ(sim_velt_counts(s.sim).holds, 2u);
    EXPECT_EQ(m.send(MI_VELT_DROP_TAG, H + xstr(tag), 4), OK);
    /* Still held once: the collection keeps it. */
    ASSERT_EQ(sim_velt_gc(s.sim), 0u);
    EXPECT_EQ(sim_velt_counts(s.sim).recipes, 1u);
    EXPECT_EQ(m.send(MI_VELT_DROP_TAG, H + xstr(tag), 4), OK);
    EXPECT_EQ(m.send(MI_VELT_DROP_TAG, H + xstr(tag), 4), u32(SIM_ERR_NOT_FOUND));
    ASSERT_EQ(sim_velt_gc(s.sim), 0u);
    EXPECT_EQ(sim_velt_counts(s.sim).recipes, 0u);
    EXPECT_EQ(sim_velt_counts(s.sim).chunks, 0u);
}
