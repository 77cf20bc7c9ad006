/*
 * veltpath_roundtrip_test.cpp - images stored and read back by block
 * transfer through the plugin, against the simulated appliance over
 * loopback: BLOB boundaries, seeks forward and back, extents, sparse
 * ranges, reads across BLOBs, the tag cache, space reservations.
 */
#include "veltpath_fixture.h"

#include "mi_msg.h"
#include "sim_velt.h"

namespace {

const uint64_t MiB = 1u << 20;

/* The extents the appliance recorded for image `base` (in order). */
std::vector<sim_velt_extent_t> extents_of(sim_t *s, const std::string &base)
{
    std::vector<sim_velt_extent_t> out;
    sim_image_t img;
    if (sim_store_image_get(sim_store(s), "lsu-a", base, "20260101", &img) != 0)
        return out;
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(s, &g);
    uint64_t off = 0;
    for (int i = 0; st != nullptr && i < 1000; i++) {
        bool found = false;
        sim_velt_extent_t e;
        uint64_t sparse = 0;
        if (sim_velt_store_get_extent(st, img.id, off, &found, &e, &sparse) != 0)
            break;
        if (found) {
            out.push_back(e);
            off += e.len;
        } else if (sparse != 0) {
            off += sparse;
        } else {
            break;
        }
    }
    return out;
}

} // namespace

class VeltPathRoundTrip : public VeltPathTest {};

/* A write that ends at a BLOB boundary finishes the BLOB at once; the next
 * write opens a new one. 10 MiB with 4 MiB BLOBs is three extents. */
TEST_F(VeltPathRoundTrip, BlobBoundariesMakeExtents)
{
    ost_parse_line("WRITE_CACHE_SIZE=0");
    sim_t *s = start_velt_sim("127.0.10.2", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.2");
    std::vector<uint8_t> data = pattern(10 * MiB, 1);
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(write_pieces(sh, "edge", data, {{0, 4 * MiB}}, &img), 0);
    EXPECT_EQ(requests_of(s, MI_VELT_SET_EXTENT_V2).size(), 1u) << "finished at the boundary";
    uint64_t w = 0;
    ASSERT_EQ(ops_->write_image(img, data.data() + 4 * MiB, 6 * MiB, 4 * MiB, &w), 0);
    EXPECT_EQ(w, 6 * MiB);
    EXPECT_EQ(requests_of(s, MI_VELT_SET_EXTENT_V2).size(), 2u);
    ASSERT_EQ(ops_->close_image(img, 1), 0);
    std::vector<sim_velt_extent_t> e = extents_of(s, "edge");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].len, 4 * MiB);
    EXPECT_EQ(e[1].img_off, 4 * MiB);
    EXPECT_EQ(e[2].len, 2 * MiB);
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(sh, "edge", &back, 3 * MiB + 7), 0);
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(logged("Ingest using Flowmark transport."));
    EXPECT_TRUE(logged("Image opened using Flowmark transport."));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A seek forward records the BLOB so far and starts a new one; the gap
 * reads as zeros without a library retrieve; a seek back is refused. */
TEST_F(VeltPathRoundTrip, SeekForwardSparseAndSeekBack)
{
    ost_parse_line("WRITE_CACHE_SIZE=0");
    ost_parse_line("READ_CACHE_SIZE=0");
    sim_t *s = start_velt_sim("127.0.10.3", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.3");
    std::vector<uint8_t> data = pattern(3 * MiB, 2);
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(write_pieces(sh, "gap", data, {{0, MiB}, {2 * MiB, MiB}}, &img), 0);
    EXPECT_TRUE(logged("VELT seek from offset 1048576 to 2097152, finish processing BLOB."));
    ASSERT_EQ(ops_->close_image(img, 1), 0);
    std::vector<sim_velt_extent_t> e = extents_of(s, "gap");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].len, MiB);
    EXPECT_EQ(e[1].img_off, 2 * MiB);

    sts_image_handle_t rd = nullptr;
    ASSERT_EQ(open_read(sh, "gap", &rd), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_range(rd, 0, MiB, MiB, &back), 0);
    pgnvelt_info_t *vi = pgn_image_velt_ctx(pgn_ih(rd))->velt_info.get();
    ASSERT_NE(vi, nullptr);
    int32_t retrieves = vi->op_stats[VOP_RETRIEVE_BUFFER].calls;
    ASSERT_EQ(read_range(rd, MiB, MiB, MiB, &back), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(MiB, 0));
    EXPECT_EQ(vi->op_stats[VOP_RETRIEVE_BUFFER].calls, retrieves) << "sparse: no retrieve";
    ASSERT_EQ(read_range(rd, 2 * MiB, 2 * MiB, MiB, &back), 0);
    EXPECT_EQ(back.size(), MiB) << "short at the end of the image";
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 2 * MiB));
    EXPECT_EQ(ops_->close_image(rd, 0), 0);

    /* Seek back: refused, nothing stored, and the image cannot complete. */
    ASSERT_EQ(write_pieces(sh, "back", data, {{0, MiB}, {MiB / 2, 4096}}, &img), 2060022);
    EXPECT_TRUE(logged("VELT seek back from offset 1048576 not allowed."));
    EXPECT_NE(ops_->close_image(img, 1), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* Reads crossing BLOBs switch retrieves; the tag cache asks the server
 * once per extent. */
TEST_F(VeltPathRoundTrip, ReadsAcrossBlobsAndTagCache)
{
    ost_parse_line("READ_CACHE_SIZE=0");
    sim_t *s = start_velt_sim("127.0.10.4", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.4");
    std::vector<uint8_t> data = pattern(10 * MiB, 3);
    ASSERT_EQ(backup(sh, "cross", data, 1 * MiB), 0);
    sts_image_handle_t rd = nullptr;
    ASSERT_EQ(open_read(sh, "cross", &rd), 0);
    std::vector<uint8_t> back;
    size_t before = requests_of(s, MI_VELT_GET_EXTENT).size();
    ASSERT_EQ(read_range(rd, 0, 64 * 1024, 64 * 1024, &back), 0);
    ASSERT_EQ(read_range(rd, 64 * 1024, 64 * 1024, 64 * 1024, &back), 0);
    EXPECT_EQ(requests_of(s, MI_VELT_GET_EXTENT).size(), before + 1);
    EXPECT_EQ(count_logged("Tag cache miss."), 1);
    EXPECT_EQ(count_logged("Tag cache hit."), 1);
    ASSERT_EQ(read_range(rd, 3 * MiB, 2 * MiB, 2 * MiB, &back), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 3 * MiB));
    pgnvelt_info_t *vi = pgn_image_velt_ctx(pgn_ih(rd))->velt_info.get();
    EXPECT_EQ(vi->op_stats[VOP_RETRIEVE_START].calls, 2) << "one retrieve per BLOB";
    EXPECT_EQ(ops_->close_image(rd, 0), 0);
    EXPECT_TRUE(logged("velt2_retrieve_buffer = "));
    EXPECT_TRUE(logged("total_time of velt2 APIs = "));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* Space is reserved ahead of writes: rounded up to the BLOB size when the
 * shortfall is smaller, exactly otherwise. */
TEST_F(VeltPathRoundTrip, ReserveWithAndWithoutRoundUp)
{
    sim_t *s = start_velt_sim("127.0.10.5", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.5");
    std::vector<uint8_t> data = pattern(4096, 4);
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(write_pieces(sh, "reserve", data, {{0, 4096}}, &img), 0);
    pgnvelt_ctx_t *v = pgn_image_velt_ctx(pgn_ih(img));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->reserved_space, 4 * MiB - 4096);
    struct Case {
        bool round_up;
        uint64_t ask, left;
    } cases[] = {{true, 4 * MiB, 4 * MiB - 60}, {false, 60, 0}};
    for (const Case &c : cases) {
        sim_clear_requests(s);
        v->reserved_space = 40;
        EXPECT_EQ(pgnvelt_reserve_lsu_gp(v, 100, c.round_up), 0);
        std::vector<sim_request_t> r = requests_of(s, MI_RESERVE_LSUSPACE);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ((uint64_t)r[0].value, c.ask) << c.round_up;
        EXPECT_EQ(v->reserved_space, c.left) << c.round_up;
    }
    ASSERT_EQ(ops_->close_image(img, 1), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A server handle that created nothing reads over the data mover (protocol
 * 6 and later): the appliance serves the block-transfer image's bytes,
 * gaps as zeros, and its size. IO_PATH=1 never asks for block transfer,
 * and an image stored that way is read over the data mover whatever the
 * reader asks. */
TEST_F(VeltPathRoundTrip, FreshHandleReadsOverTheDataMover)
{
    ost_parse_line("WRITE_CACHE_SIZE=0");
    sim_t *s = start_velt_sim("127.0.10.7", 4 * MiB);
    sts_server_handle_t sh = open_sh("127.0.10.7");
    std::vector<uint8_t> data = pattern(9 * MiB + 5, 5);
    std::fill(data.begin() + 5 * MiB, data.begin() + 6 * MiB, 0);
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(write_pieces(sh, "dmread", data, {{0, 5 * MiB}, {6 * MiB, 3 * MiB + 5}}, &img), 0);
    ASSERT_EQ(ops_->close_image(img, 1), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(extents_of(s, "dmread").size(), 3u);

    sts_server_handle_t fresh = open_sh("127.0.10.7");
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(fresh, "dmread", &back, MiB + 3), 0);
    EXPECT_TRUE(logged("Reads using DM transport."));
    EXPECT_TRUE(back == data) << back.size() << " of " << data.size();
    sts_image_info_v10_t info;
    ASSERT_EQ(props(fresh, "dmread", &info), 0);
    EXPECT_EQ(info.img_size, data.size());

    ost_parse_line("IO_PATH=1");
    ASSERT_EQ(backup(fresh, "plain", data, MiB), 0);
    EXPECT_TRUE(logged("Ingest using DM transport."));
    EXPECT_EQ(extents_of(s, "plain").size(), 0u);

    /* That handle has created an image, so it asks for block transfer on
     * its reads; the appliance keeps an image stored through the data mover
     * there, and its bytes come back whole. */
    ost_parse_line("IO_PATH=4");
    std::vector<uint8_t> plain;
    ASSERT_EQ(restore(fresh, "plain", &plain, MiB + 3), 0);
    EXPECT_TRUE(plain == data) << plain.size() << " of " << data.size();
    EXPECT_EQ(ops_->close_server(fresh), 0);
}
