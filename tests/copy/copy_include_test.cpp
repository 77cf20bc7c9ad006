/*
 * copy_include_test.cpp - synthetic images through the host's table on one
 * simulated appliance: a new image from ranges of two sources, adjacent
 * requests (forward and backward) merged into one server request, each
 * flush trigger (a request that does not continue the run, another source,
 * the 1 GiB limit, a plain write to the target or to the source, the close
 * of either image), the refusals, and a failed include poisoning both
 * images.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "copy_fixture.h"
#include "pgninclude.h"
#include "sim_images.h"

namespace {

const uint64_t KiB = 1024, MiB = 1ull << 20;

// Runs on one appliance with the two sources s1 (3 MiB) and s2 (2 MiB), backed up with different
// pattern seeds so a range of one cannot pass for a range of the other. Targets and sources share
// the LSU that `lsu(sh_)` names.
class IncludeTest : public CopyTest {
  protected:
    // Each test must call this before anything else, because every helper below uses `sim_` and
    // `sh_`.
    void start(const std::string &addr)
    {
        sim_ = start_image_sim(addr);
        ASSERT_NE(sim_, nullptr);
        ASSERT_EQ(open(name(addr), &sh_), 0);
        s1_ = pattern(3 * MiB, 21);
        s2_ = pattern(2 * MiB, 22);
        ASSERT_EQ(backup(sh_, "s1", s1_, 0), 0);
        ASSERT_EQ(backup(sh_, "s2", s2_, 0), 0);
    }
    void TearDown() override
    {
        // Closes this fixture's own server handle first. CopyTest::TearDown then closes `src_sh_`
        // and `tgt_sh_`, which stay null here and so count as 0.
        int rc = sh_ != nullptr ? ops_->close_server(sh_) : 0;
        EXPECT_EQ(rc, 0);
        CopyTest::TearDown();
    }

    // Returns null after recording the failure with EXPECT. ASSERT cannot return from a function
    // that returns a value.
    sts_image_handle_t open_read(const std::string &base)
    {
        sts_lsu_t l = lsu(sh_);
        sts_image_def_v10_t d = def(base);
        sts_image_handle_t h = nullptr;
        EXPECT_EQ(ops_->open_image(&l, &d, STS_O_READ, &h), 0);
        return h;
    }
    sts_image_handle_t create(const std::string &base)
    {
        sts_lsu_t l = lsu(sh_);
        sts_image_def_v10_t d = def(base);
        sts_image_handle_t h = nullptr;
        EXPECT_EQ(ops_->create_image(&l, &d, 0, &h), 0);
        return h;
    }
    // Checks the reported count on every call: the whole length on success, 0 on any failure.
    int include(sts_image_handle_t t, uint64_t toff, sts_image_handle_t s, uint64_t soff,
                uint64_t len)
    {
        uint64_t n = 0;
        int rc = ops_->include_in_image(t, toff, s, soff, len, &n);
        EXPECT_EQ(n, rc == 0 ? len : 0);
        return rc;
    }
    /* Lengths of the include requests the appliance received so far. */
    std::vector<int64_t> includes()
    {
        // Each body is decoded past OST_HEADER_SIZE. If a decode fails, the failure is reported
        // and the zero-initialised length 0 is still pushed, so the count of requests stays right.
        std::vector<int64_t> v;
        for (const sim_request_t &r : requests_of(sim_, OST_INCLUDE_IN_IMAGE)) {
            ost_include_in_image_request q{};
            EXPECT_EQ(ost_xdr_decode(&ost_include_in_image_request_rec,
                                     r.body.data() + OST_HEADER_SIZE,
                                     r.body.size() - OST_HEADER_SIZE, &q),
                      0);
            v.push_back((int64_t)q.length);
        }
        return v;
    }
    /* The target read back equals `want`. */
    void expect_image(const std::string &base, const std::vector<uint8_t> &want)
    {
        std::vector<uint8_t> back;
        ASSERT_EQ(restore(sh_, base, &back, MiB), 0);
        ASSERT_EQ(back.size(), want.size());
        EXPECT_TRUE(back == want);
    }
    static void append(std::vector<uint8_t> *out, const std::vector<uint8_t> &from, uint64_t off,
                       uint64_t len)
    {
        // The caller keeps off + len within from.size(); the iterators are not checked.
        out->insert(out->end(), from.begin() + (long)off, from.begin() + (long)(off + len));
    }

    sim_t *sim_ = nullptr;
    sts_server_handle_t sh_ = nullptr;
    std::vector<uint8_t> s1_, s2_;
};

TEST_F(IncludeTest, a_new_image_from_ranges_of_two_sources)
{
    start("127.0.11.30");
    // Trace: the 64 KiB steps at 0, 64K and 128K continue one run up to 192K, so nothing is sent
    // yet.
    sts_image_handle_t a = open_read("s1"), b = open_read("s2"), t = create("synth");
    /* s1 [0,192K) in three steps: one request, sent when s2 comes. */
    for (uint64_t o = 0; o < 192 * KiB; o += 64 * KiB)
        ASSERT_EQ(include(t, o, a, o, 64 * KiB), 0);
    EXPECT_TRUE(includes().empty());
    /* s2 whole in two steps; then s1 [2M,3M) and [1M,2M) before it. */
    const uint64_t B = 192 * KiB;
    // The include from s2 comes from another source, so it flushes the cached s1 run as a single
    // 192 KiB request.
    ASSERT_EQ(include(t, B, b, 0, MiB), 0);
    EXPECT_EQ(includes(), std::vector<int64_t>{(int64_t)(192 * KiB)});
    ASSERT_EQ(include(t, B + MiB, b, MiB, MiB), 0);
    // s2 [0,1M) and [1M,2M) at B and B+1M formed one 2 MiB run. This s1 include changes source and
    // sends that run. [1M,2M) at B+2M then joins the s1 run from before, making 2 MiB that is kept
    // until a close.
    ASSERT_EQ(include(t, B + 3 * MiB, a, 2 * MiB, MiB), 0);
    ASSERT_EQ(include(t, B + 2 * MiB, a, MiB, MiB), 0);
    // The target's close sends the last cached run. The two source closes after it send nothing
    // more.
    EXPECT_EQ(ops_->close_image(t, 1), 0);
    EXPECT_EQ(ops_->close_image(a, 0), 0);
    EXPECT_EQ(ops_->close_image(b, 0), 0);
    EXPECT_EQ(includes(), (std::vector<int64_t>{(int64_t)(192 * KiB), (int64_t)(2 * MiB),
                                                (int64_t)(2 * MiB)}));
    std::vector<uint8_t> want;
    append(&want, s1_, 0, 192 * KiB);
    append(&want, s2_, 0, 2 * MiB);
    append(&want, s1_, MiB, 2 * MiB);
    expect_image("synth", want);
}

TEST_F(IncludeTest, flush_triggers)
{
    start("127.0.11.31");
    const uint64_t H = 64 * KiB;
    std::vector<uint8_t> plain = pattern(100, 23);
    /* Each row: includes of s1 [0,H) and [H,2H) at target 0 and H, then the
     * trigger; `sent` requests before the closes, `total` after. */
    enum trigger_t { WRITE_TARGET, NON_ADJACENT, CLOSE_SOURCE_FIRST, CLOSE_TARGET_FIRST,
                     OTHER_TARGET };
    // Counts for each row. The plain write sends the run and nothing is cached after it. The
    // non-adjacent include (source MiB after a run ending at 2H) sends [0,2H) and keeps the new
    // range until a close. A bare close sends the whole run at once. An include of the same source
    // into t2 sends t's run, and t2's run goes at the source's close.
    struct row_t {
        const char *what;
        trigger_t trigger;
        size_t sent, total;
    } rows[] = {
        {"plain write to the target", WRITE_TARGET, 1, 1},
        {"a request that does not continue the run", NON_ADJACENT, 1, 2},
        {"close of the source first", CLOSE_SOURCE_FIRST, 0, 1},
        {"close of the target first", CLOSE_TARGET_FIRST, 0, 1},
        {"the source included into another target", OTHER_TARGET, 1, 2},
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_clear_requests(sim_);
        std::string name = "t" + std::to_string(i++);
        sts_image_handle_t a = open_read("s1"), t = create(name), t2 = nullptr;
        ASSERT_EQ(include(t, 0, a, 0, H), 0);
        ASSERT_EQ(include(t, H, a, H, H), 0);
        std::vector<uint8_t> want;
        append(&want, s1_, 0, 2 * H);
        uint64_t w = 0;
        switch (r.trigger) {
        case WRITE_TARGET:
            ASSERT_EQ(ops_->write_image(t, plain.data(), plain.size(), 2 * H, &w), 0);
            want.insert(want.end(), plain.begin(), plain.end());
            break;
        case NON_ADJACENT:
            ASSERT_EQ(include(t, 2 * H, a, MiB, H), 0);
            append(&want, s1_, MiB, H);
            break;
        case OTHER_TARGET:
            t2 = create(name + "b");
            ASSERT_EQ(include(t2, 0, a, 0, H), 0);
            break;
        default:
            break;
        }
        EXPECT_EQ(includes().size(), r.sent);
        // The closes come in the row's order, so `total` is always checked right after the first
        // close, whichever image that is.
        if (r.trigger == CLOSE_TARGET_FIRST) {
            EXPECT_EQ(ops_->close_image(t, 1), 0);
            EXPECT_EQ(includes().size(), r.total);
            EXPECT_EQ(ops_->close_image(a, 0), 0);
        } else {
            EXPECT_EQ(ops_->close_image(a, 0), 0);
            EXPECT_EQ(includes().size(), r.total);
            EXPECT_EQ(ops_->close_image(t, 1), 0);
        }
        // t2 exists only in the OTHER_TARGET row. It is closed with flag 0 and is not read back.
        int t2rc = t2 != nullptr ? ops_->close_image(t2, 0) : 0;
        EXPECT_EQ(t2rc, 0);
        expect_image(name, want);
    }
}

TEST_F(IncludeTest, a_plain_write_to_the_source_sends_its_cache_first)
{
    start("127.0.11.32");
    /* A source still being written: incomplete, opened again for write. */
    std::vector<uint8_t> part = pattern(256 * KiB, 24), more = pattern(1000, 25);
    sts_lsu_t l = lsu(sh_);
    sts_image_def_v10_t d = def("growing");
    sts_image_handle_t s = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &s), 0);
    uint64_t w = 0;
    ASSERT_EQ(ops_->write_image(s, part.data(), part.size(), 0, &w), 0);
    ASSERT_EQ(ops_->close_image(s, 0), 0);
    // Reopening for write makes `s` a source that can still change under a cached include.
    ASSERT_EQ(ops_->open_image(&l, &d, STS_O_WRITE, &s), 0);
    sts_image_handle_t t = create("fromgrowing");
    ASSERT_EQ(include(t, 0, s, 0, part.size()), 0);
    EXPECT_TRUE(includes().empty());
    // Writing to the source sends the cached include before the new bytes land. The target then
    // holds only the first 256 KiB, while the source holds all of it.
    ASSERT_EQ(ops_->write_image(s, more.data(), more.size(), part.size(), &w), 0);
    EXPECT_EQ(includes(), std::vector<int64_t>{(int64_t)part.size()});
    EXPECT_EQ(ops_->close_image(t, 1), 0);
    EXPECT_EQ(ops_->close_image(s, 1), 0);
    expect_image("fromgrowing", part);
    std::vector<uint8_t> whole = part;
    whole.insert(whole.end(), more.begin(), more.end());
    expect_image("growing", whole);
}

TEST_F(IncludeTest, a_run_reaching_1_gib_sends_1_gib_and_keeps_the_rest)
{
    start("127.0.11.33");
    /* A sparse source of 1 GiB + 8 KiB; the appliance is told to answer
     * includes without copying, so nothing that large is written. */
    sim_image_t img;
    ASSERT_EQ(sim_store_image_get(sim_store(sim_), "lsu-a", "s1", "20260101", &img), 0);
    std::string rel;
    uint64_t size = 0;
    ASSERT_TRUE(sim_image_data_file(sim_, img, &rel, &size));
    // Extends s1's data file with a sparse tail to PGN_OPSYNTH_CACHE_MAX + 8 KiB, so ranges near
    // the limit lie inside the source.
    ASSERT_EQ(truncate((sim_dm_dir(sim_) + "/" + rel).c_str(), (off_t)(PGN_OPSYNTH_CACHE_MAX + 8 * KiB)), 0);
    sim_fault_t f;
    f.msg = OST_INCLUDE_IN_IMAGE;
    f.status_where = SIM_STATUS_BODY;
    f.status = 0;
    sim_set_fault(sim_, &f);
    sts_image_handle_t a = open_read("s1"), t = create("big");
    // HALF plus (HALF + 4 KiB) is the limit plus 4 KiB. Reaching the limit sends exactly
    // PGN_OPSYNTH_CACHE_MAX at once and keeps 4 KiB for the target's close.
    const uint64_t HALF = PGN_OPSYNTH_CACHE_MAX / 2;
    ASSERT_EQ(include(t, 0, a, 0, HALF), 0);
    ASSERT_EQ(include(t, HALF, a, HALF, HALF + 4 * KiB), 0);
    EXPECT_EQ(includes(), std::vector<int64_t>{(int64_t)PGN_OPSYNTH_CACHE_MAX});
    // Flag 0 closes the target without completion. The kept 4 KiB is sent anyway.
    EXPECT_EQ(ops_->close_image(t, 0), 0);
    EXPECT_EQ(includes(), (std::vector<int64_t>{(int64_t)PGN_OPSYNTH_CACHE_MAX, (int64_t)(4 * KiB)}));
    EXPECT_EQ(ops_->close_image(a, 0), 0);
}

TEST_F(IncludeTest, refusals_and_a_failed_include)
{
    start("127.0.11.34");
    sts_image_handle_t a = open_read("s1"), t = create("bad");
    uint64_t n = 7;
    // These refusals go to the host before any request: 3 MiB + 1 runs past the 3 MiB source,
    // offset 3 MiB starts at its end, and 1 + UINT64_MAX wraps to 0 in 64 bits. A read-only handle
    // cannot be the target, and the count pointer must not be null.
    EXPECT_EQ(ops_->include_in_image(t, 0, a, 0, 3 * MiB + 1, &n), STS_EINVAL);
    EXPECT_EQ(ops_->include_in_image(t, 0, a, 3 * MiB, 1, &n), STS_EINVAL);
    EXPECT_EQ(ops_->include_in_image(t, 0, a, 1, UINT64_MAX, &n), STS_EINVAL);
    EXPECT_EQ(ops_->include_in_image(a, 0, a, 0, 10, &n), STS_EINVAL);
    EXPECT_EQ(ops_->include_in_image(t, 0, a, 0, 10, nullptr), STS_EINVAL);
    // Even refused calls zero the count they were given.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(includes().empty());
    /* The appliance refuses the include: both images are poisoned. */
    sim_fault_t f;
    f.msg = OST_INCLUDE_IN_IMAGE;
    f.count = 1;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR_SYSTEM;
    sim_set_fault(sim_, &f);
    // This include is only cached, so it returns 0 before the fault is reached.
    ASSERT_EQ(include(t, 0, a, 0, MiB), 0);
    // Source offset 2 MiB does not continue the run ending at 1 MiB. The cached include is sent,
    // meets the fault, and its error comes back on this later call.
    EXPECT_EQ(include(t, 2 * MiB, a, 2 * MiB, MiB), STS_ESYSTEM);
    // From here every call on either image returns STS_EABORT, including the writes and the
    // closes.
    EXPECT_EQ(include(t, 2 * MiB, a, 2 * MiB, MiB), STS_EABORT);
    uint64_t w = 0;
    EXPECT_EQ(ops_->write_image(t, s1_.data(), 10, 0, &w), STS_EABORT);
    EXPECT_EQ(ops_->close_image(a, 0), STS_EABORT);
    EXPECT_EQ(ops_->close_image(t, 1), STS_EABORT);
    sim_image_t img;
    // The target `bad` is looked up in lsu-a, the LSU its sources live in. Completion flag 1 did
    // not make it complete.
    ASSERT_EQ(sim_store_image_get(sim_store(sim_), "lsu-a", "bad", "20260101", &img), 0);
    EXPECT_FALSE(img.complete);
}

} // namespace
