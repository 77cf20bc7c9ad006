/*
 * copy_stitch_test.cpp - synthetic images on the block-transfer path, one
 * simulated appliance granting block transfer: ranges of block-transfer
 * sources included by reference (by the appliance on the caching path, by
 * the plugin's stitch for a hybrid-accelerator target), so the store gains
 * only the chunks of the plain writes; the flush triggers of the caching
 * path; a source range that runs into a hole of the source; the mixed
 * cases (a data-mover source into a block-transfer target and back,
 * optimized duplication into a block-transfer target) and the accelerator
 * refusal.
 */
#include <mutex>

#include "../veltpath/veltpath_fixture.h"
#include "ost_xdr.h"
#include "pgnimage.h"
#include "sim_velt.h"
#include "sim_velt_store.h"

namespace {

const uint64_t KiB = 1024, MiB = 1ull << 20;

class StitchTest : public VeltPathTest {
  protected:
    /* An appliance with 1 MiB BLOBs and two sources stored by block
     * transfer: s1 (3 MiB), s2 (2 MiB). */
    void start(const std::string &addr)
    {
        sim_ = start_velt_sim(addr, MiB);
        ASSERT_NE(sim_, nullptr);
        sh_ = open_sh(addr);
        s1_ = pattern(3 * MiB, 31);
        s2_ = pattern(2 * MiB, 32);
        ASSERT_EQ(backup(sh_, "s1", s1_, 0), 0);
        ASSERT_EQ(backup(sh_, "s2", s2_, 0), 0);
    }
    void TearDown() override
    {
        int rc = sh_ != nullptr ? ops_->close_server(sh_) : 0;
        EXPECT_EQ(rc, 0);
        VeltPathTest::TearDown();
    }

    sts_image_handle_t reader(const std::string &base)
    {
        sts_image_handle_t h = nullptr;
        EXPECT_EQ(open_read(sh_, base, &h), 0);
        return h;
    }
    sts_image_handle_t create(const std::string &base, uint32_t add_flags = 0)
    {
        sts_lsu_t l = lsu(sh_);
        sts_image_def_v10_t d = def(base);
        sts_image_handle_t h = nullptr;
        EXPECT_EQ(ops_->create_image(&l, &d, 0, &h), 0);
        if (h != nullptr)
            pgn_ih(h)->img_flags |= add_flags; /* what an appliance may grant */
        return h;
    }
    int include(sts_image_handle_t t, uint64_t toff, sts_image_handle_t s, uint64_t soff,
                uint64_t len)
    {
        uint64_t n = 0;
        int rc = ops_->include_in_image(t, toff, s, soff, len, &n);
        EXPECT_EQ(n, rc == 0 ? len : 0);
        return rc;
    }
    int write(sts_image_handle_t t, const std::vector<uint8_t> &data, uint64_t off)
    {
        uint64_t w = 0;
        int rc = ops_->write_image(t, data.data(), data.size(), off, &w);
        EXPECT_EQ(w, rc == 0 ? data.size() : w);
        return rc;
    }
    size_t includes() { return requests_of(sim_, OST_INCLUDE_IN_IMAGE).size(); }
    sim_velt_counts_t counts()
    {
        std::unique_lock<std::mutex> g;
        sim_velt_store_t *st = sim_velt_store_locked(sim_, &g);
        return st != nullptr ? sim_velt_store_counts(st) : sim_velt_counts_t{};
    }
    uint64_t lsu_stored() { return sim_velt_lsu_usage(sim_, "lsu-a").stored; }
    void expect_image(const std::string &base, const std::vector<uint8_t> &want)
    {
        std::vector<uint8_t> back;
        ASSERT_EQ(restore(sh_, base, &back, MiB), 0);
        ASSERT_EQ(back.size(), want.size());
        EXPECT_TRUE(back == want);
    }
    bool complete(const std::string &base)
    {
        sim_image_t img;
        return sim_store_image_get(sim_store(sim_), "lsu-a", base, "20260101", &img) ==
                   SIM_STORE_OK &&
               img.complete;
    }
    static void append(std::vector<uint8_t> *out, const std::vector<uint8_t> &from, uint64_t off,
                       uint64_t len)
    {
        out->insert(out->end(), from.begin() + (long)off, from.begin() + (long)(off + len));
    }

    sim_t *sim_ = nullptr;
    sts_server_handle_t sh_ = nullptr;
    std::vector<uint8_t> s1_, s2_;
};

/* Plain writes and includes around them, in either path; the store gains
 * the chunks of the written bytes only (at most 2 of at least 64 KiB per
 * 100 KiB write). */
TEST_F(StitchTest, included_ranges_store_no_new_chunk_and_restore_byte_exact)
{
    start("127.0.23.10");
    struct row_t {
        const char *what;
        uint32_t flags;     /* added to the target's image flags */
        size_t server_reqs; /* OST_INCLUDE_IN_IMAGE requests in all */
    } rows[] = {
        {"caching path: the appliance includes by reference", 0, 2},
        {"hybrid accelerator: the plugin stitches", OST_IMG_FLAG_HYBRID_AND_ACCEL, 0},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_clear_requests(sim_);
        std::string name = "synth" + std::to_string(i);
        std::vector<uint8_t> p1 = pattern(100 * KiB, 40 + i), p2 = pattern(100 * KiB, 50 + i);
        i++;
        sim_velt_counts_t before = counts();
        uint64_t stored_before = lsu_stored();
        sts_image_handle_t a = reader("s1"), b = reader("s2"), t = create(name, r.flags);
        const uint64_t P = p1.size();
        /* p1, s1 [512K, 2M) in two adjacent steps (across BLOBs of the
         * source and of the target), s2 [0, 2M), p2. */
        ASSERT_EQ(write(t, p1, 0), 0);
        ASSERT_EQ(include(t, P, a, 512 * KiB, MiB), 0);
        ASSERT_EQ(include(t, P + MiB, a, 1536 * KiB, 512 * KiB), 0);
        ASSERT_EQ(include(t, P + 1536 * KiB, b, 0, 2 * MiB), 0);
        ASSERT_EQ(write(t, p2, P + 3584 * KiB), 0);
        EXPECT_EQ(pgn_ih(t)->bytes_synthesized, 3584 * KiB);
        if (r.flags != 0) { /* piece by piece, a buffer attached to a source tag */
            pgnvelt_info_t *ti = pgn_image_velt_ctx(pgn_ih(t))->velt_info.get();
            EXPECT_GE(ti->op_stats[VOP_BUFFER_ATTACH_TAG].calls, 4);
        }
        EXPECT_EQ(ops_->close_image(a, 0), 0);
        EXPECT_EQ(ops_->close_image(b, 0), 0);
        EXPECT_EQ(ops_->close_image(t, 1), 0);
        EXPECT_EQ(includes(), r.server_reqs);
        std::vector<uint8_t> want = p1;
        append(&want, s1_, 512 * KiB, 1536 * KiB);
        append(&want, s2_, 0, 2 * MiB);
        want.insert(want.end(), p2.begin(), p2.end());
        expect_image(name, want);
        sim_velt_counts_t after = counts();
        EXPECT_LE(after.chunks - before.chunks, 4u);
        EXPECT_LE(after.stored_bytes - before.stored_bytes, 2 * P + 4 * KiB);
        EXPECT_LE(lsu_stored() - stored_before, 2 * P + 4 * KiB);
    }
}

/* The caching path on block-transfer images keeps its flush triggers:
 * adjacent requests merge, a plain write to either image or the close of
 * either sends the run first. */
TEST_F(StitchTest, flush_triggers_hold_for_block_transfer_images)
{
    start("127.0.23.11");
    const uint64_t H = 256 * KiB;
    std::vector<uint8_t> plain = pattern(1000, 41);
    enum trigger_t { WRITE_TARGET, CLOSE_SOURCE, CLOSE_TARGET, NON_ADJACENT };
    struct row_t {
        const char *what;
        trigger_t trigger;
        size_t sent, total;
    } rows[] = {
        {"plain write to the target", WRITE_TARGET, 1, 1},
        {"close of the source", CLOSE_SOURCE, 1, 1},
        {"close of the target", CLOSE_TARGET, 1, 1},
        {"a request that does not continue the run", NON_ADJACENT, 1, 2},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_clear_requests(sim_);
        std::string name = "t" + std::to_string(i++);
        sts_image_handle_t a = reader("s1"), t = create(name);
        ASSERT_EQ(include(t, 0, a, H, H), 0);
        ASSERT_EQ(include(t, H, a, 2 * H, H), 0);
        EXPECT_EQ(includes(), 0u);
        std::vector<uint8_t> want;
        append(&want, s1_, H, 2 * H);
        switch (r.trigger) {
        case WRITE_TARGET:
            ASSERT_EQ(write(t, plain, 2 * H), 0);
            want.insert(want.end(), plain.begin(), plain.end());
            break;
        case NON_ADJACENT:
            ASSERT_EQ(include(t, 2 * H, a, 2 * MiB, H), 0);
            append(&want, s1_, 2 * MiB, H);
            break;
        case CLOSE_SOURCE:
            EXPECT_EQ(ops_->close_image(a, 0), 0);
            a = nullptr;
            break;
        case CLOSE_TARGET:
            EXPECT_EQ(ops_->close_image(t, 1), 0);
            t = nullptr;
            break;
        }
        EXPECT_EQ(includes(), r.sent);
        int arc = a != nullptr ? ops_->close_image(a, 0) : 0;
        int trc = t != nullptr ? ops_->close_image(t, 1) : 0;
        EXPECT_EQ(arc, 0);
        EXPECT_EQ(trc, 0);
        EXPECT_EQ(includes(), r.total);
        expect_image(name, want);
    }
}

/* A data-mover source cannot be referenced by a block-transfer target: the
 * stitch and the appliance refuse it, the target never lists as complete.
 * A block-transfer source into a data-mover target is copied. A
 * client-side target with the accelerator alone is refused with an alert. */
TEST_F(StitchTest, mixed_transports_and_the_accelerator_refusal)
{
    start("127.0.23.12");
    std::vector<uint8_t> d1 = pattern(MiB, 42);
    ost_parse_line("IO_PATH=1");
    ASSERT_EQ(backup(sh_, "d1", d1, 0), 0);
    sts_image_handle_t dmt = create("dmtarget");
    ost_parse_line("IO_PATH=4");
    ASSERT_STREQ(pgn_ih(dmt)->transport->name(), "DM");

    {
        SCOPED_TRACE("block-transfer source into a data-mover target: copied");
        sts_image_handle_t a = reader("s1");
        ASSERT_EQ(include(dmt, 0, a, MiB, MiB), 0);
        EXPECT_EQ(ops_->close_image(dmt, 1), 0);
        EXPECT_EQ(ops_->close_image(a, 0), 0);
        std::vector<uint8_t> want;
        append(&want, s1_, MiB, MiB);
        /* Read over the data mover: this handle created images, so with
         * block transfer configured it would read by extents. */
        ost_parse_line("IO_PATH=1");
        expect_image("dmtarget", want);
        ost_parse_line("IO_PATH=4");
    }
    {
        SCOPED_TRACE("data-mover source, the appliance includes: refused at the flush");
        sts_image_handle_t d = reader("d1"), t = create("mixed1");
        ASSERT_EQ(include(t, 0, d, 0, MiB), 0);
        EXPECT_EQ(ops_->close_image(t, 1), STS_ENOT_SUPPORTED);
        EXPECT_EQ(ops_->close_image(d, 0), STS_EABORT);
        EXPECT_FALSE(complete("mixed1"));
    }
    {
        SCOPED_TRACE("data-mover source, the plugin stitches: nothing to reference");
        sts_image_handle_t d = reader("d1"), t = create("mixed2", OST_IMG_FLAG_HYBRID_AND_ACCEL);
        EXPECT_EQ(include(t, 0, d, 0, MiB), STS_EINVAL);
        EXPECT_EQ(include(t, 0, d, 0, MiB), STS_EABORT);
        EXPECT_EQ(ops_->close_image(t, 1), STS_EABORT);
        EXPECT_EQ(ops_->close_image(d, 0), STS_EABORT);
        EXPECT_FALSE(complete("mixed2"));
    }
    {
        SCOPED_TRACE("accelerator without the hybrid accelerator: refused with an alert");
        sim_clear_requests(sim_);
        const uint32_t ACCEL = OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_ADMIN_ALERTS;
        sts_image_handle_t a = reader("s1"), t = create("accel", ACCEL);
        EXPECT_EQ(include(t, 0, a, 0, MiB), STS_ENOT_SUPPORTED);
        EXPECT_EQ(includes(), 0u);
        std::vector<sim_alert_t> alerts = sim_admin_alerts(sim_);
        ASSERT_FALSE(alerts.empty());
        EXPECT_EQ(alerts.back().text,
                  "Trevant not supported for 'Accelerator' and 'Synthetic backup' features.");
        EXPECT_EQ(ops_->close_image(a, 0), 0);
        EXPECT_EQ(ops_->close_image(t, 0), 0);
    }
}

/* A source stored with a hole (a forward seek while it was written): a
 * range that covers stored bytes and then the hole cannot be included. The
 * plugin's stitch references the stored part first, then fails; the
 * appliance refuses the whole run at the flush. Either way both images are
 * poisoned and the target never lists as complete. */
TEST_F(StitchTest, a_range_running_into_a_hole_of_the_source_fails)
{
    start("127.0.26.10");
    std::vector<uint8_t> data = pattern(2 * MiB, 44);
    sts_image_handle_t sp = nullptr;
    /* Stored [0, 512K) and [1536K, 2M); [512K, 1536K) is a hole. */
    ASSERT_EQ(write_pieces(sh_, "holey", data, {{0, 512 * KiB}, {1536 * KiB, 512 * KiB}}, &sp),
              0);
    ASSERT_EQ(ops_->close_image(sp, 1), 0);
    struct row_t {
        const char *what;
        uint32_t flags;
        int include_rc;     /* of the include running into the hole */
        uint64_t stitched;  /* referenced by the plugin before the hole */
        int src_close, tgt_close;
    } rows[] = {
        {"caching path: the appliance refuses the run at the flush", 0, 0, 0, STS_EABORT,
         STS_EINVAL},
        {"hybrid accelerator: the plugin stitches up to the hole", OST_IMG_FLAG_HYBRID_AND_ACCEL,
         STS_EINVAL, 256 * KiB, STS_EABORT, STS_EABORT},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = "intohole" + std::to_string(i++);
        sts_image_handle_t s = reader("holey"), t = create(name, r.flags);
        /* [256K, 1280K) of the source: 256 KiB stored, then the hole. */
        EXPECT_EQ(include(t, 0, s, 256 * KiB, MiB), r.include_rc);
        if (r.flags != 0) {
            pgnvelt_info_t *ti = pgn_image_velt_ctx(pgn_ih(t))->velt_info.get();
            ASSERT_NE(ti, nullptr);
            EXPECT_EQ(ti->current_image_offset, r.stitched);
            EXPECT_EQ(ti->op_stats[VOP_BUFFER_ATTACH_TAG].calls, 1);
            EXPECT_TRUE(logged("No data available in source image"));
            EXPECT_EQ(include(t, r.stitched, s, 256 * KiB + r.stitched, 4 * KiB), STS_EABORT);
        }
        EXPECT_EQ(ops_->close_image(t, 1), r.tgt_close);
        EXPECT_EQ(ops_->close_image(s, 0), r.src_close);
        EXPECT_FALSE(complete(name));
    }
}

/* Optimized duplication into a block-transfer target on the same
 * appliance: the appliance's link puts the bytes into the target's data
 * file, which serves as long as the target holds no block-transfer data;
 * after the host's own bytes (their BLOB is finished before the copy is
 * accepted, so its extent is recorded) the bytes are refused: the copy
 * fails and the target never lists as complete. */
TEST_F(StitchTest, copies_into_block_transfer_targets)
{
    start("127.0.23.13");
    std::vector<uint8_t> own = pattern(100 * KiB, 43);
    struct row_t {
        const char *what;
        bool host_bytes_first;
        int src_close, tgt_close;
    } rows[] = {
        {"a target without block-transfer data", false, 0, 0},
        {"after the host's bytes", true, STS_ENOT_SUPPORTED, STS_EABORT},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = "dup" + std::to_string(i++);
        sts_image_handle_t a = reader("s1"), t = create(name);
        const uint64_t P = r.host_bytes_first ? own.size() : 0;
        if (r.host_bytes_first) {
            ASSERT_EQ(write(t, own, 0), 0);
        }
        uint64_t n = 0;
        ASSERT_EQ(ops_->copy_extent(t, P, a, 0, MiB, 0, &n), 0);
        EXPECT_EQ(n, MiB);
        sim_image_t img;
        ASSERT_EQ(sim_store_image_get(sim_store(sim_), "lsu-a", name, "20260101", &img),
                  SIM_STORE_OK);
        EXPECT_EQ(sim_velt_image_size(sim_, img.id), P);
        EXPECT_EQ(ops_->close_image(a, 0), r.src_close);
        EXPECT_EQ(ops_->close_image(t, 1), r.tgt_close);
        EXPECT_EQ(complete(name), r.tgt_close == 0);
        if (r.tgt_close == 0) {
            std::vector<uint8_t> want;
            append(&want, s1_, 0, MiB);
            ost_parse_line("IO_PATH=1"); /* the copy is in the data file */
            expect_image(name, want);
            ost_parse_line("IO_PATH=4");
        }
    }
}

} // namespace
