/*
 * copy_fixture.h - two simulated appliances (source and target, each on an
 * address of the test's own), a server handle on each, and helpers to run
 * an optimized duplication through the host's table: open the source for
 * read, create the target, copy a list of extents, close both in a chosen
 * order; then read the target back and look at what the appliances were
 * asked.
 */
#ifndef QV_COPY_FIXTURE_H
#define QV_COPY_FIXTURE_H

#include <string>
#include <vector>

#include "../image/image_fixture.h"
#include "ost_xdr.h"
#include "pgncopy.h"

class CopyTest : public ImageTest {
  protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        pgn_copy_set_retry_ms(0);
    }
    void TearDown() override
    {
        pgn_copy_set_retry_ms(0);
        for (sts_server_handle_t sh : {src_sh_, tgt_sh_}) {
            int rc = sh != nullptr ? ops_->close_server(sh) : 0;
            EXPECT_EQ(rc, 0);
        }
        ImageTest::TearDown();
    }

    /* Starts both appliances and opens a server handle on each. */
    void start_pair(const std::string &src_addr, const std::string &tgt_addr)
    {
        src_sim_ = start_image_sim(src_addr);
        tgt_sim_ = start_image_sim(tgt_addr);
        ASSERT_NE(src_sim_, nullptr);
        ASSERT_NE(tgt_sim_, nullptr);
        ASSERT_EQ(open(name(src_addr), &src_sh_), 0);
        ASSERT_EQ(open(name(tgt_addr), &tgt_sh_), 0);
    }

    struct extent_t {
        uint64_t src_off, tgt_off, len;
    };

    /* Opens `src` (lsu-a on the source appliance) for read and creates
     * `tgt` (lsu-b on the target appliance). */
    void open_both(const std::string &src, const std::string &tgt)
    {
        sts_lsu_t ls = lsu(src_sh_, "lsu-a"), lt = lsu(tgt_sh_, "lsu-b");
        sts_image_def_v10_t ds = def(src), dt = def(tgt);
        ASSERT_EQ(ops_->open_image(&ls, &ds, STS_O_READ, &src_img_), 0);
        ASSERT_EQ(ops_->create_image(&lt, &dt, 0, &tgt_img_), 0);
    }

    /* Copies the extents in order; the first failure, else 0. Each
     * accepted length is checked against the asked one. */
    int copy(const std::vector<extent_t> &extents)
    {
        for (const extent_t &e : extents) {
            uint64_t n = 0;
            int rc = ops_->copy_extent(tgt_img_, e.tgt_off, src_img_, e.src_off, e.len, 0, &n);
            if (rc != 0)
                return rc;
            EXPECT_EQ(n, e.len);
        }
        return 0;
    }

    /* Closes the source, then the target (completion flag 1); the results. */
    std::pair<int, int> close_both()
    {
        int s = ops_->close_image(src_img_, 0);
        int t = ops_->close_image(tgt_img_, 1);
        src_img_ = tgt_img_ = nullptr;
        return {s, t};
    }

    /* True when the target image lists as complete on its appliance. */
    bool target_complete(const std::string &tgt)
    {
        sim_image_t img;
        return sim_store_image_get(sim_store(tgt_sim_), "lsu-b", tgt, "20260101", &img) ==
                   SIM_STORE_OK &&
               img.complete;
    }

    /* The copy-extent requests the source appliance received, decoded. */
    std::vector<ost_copy_extent_request> copies()
    {
        std::vector<ost_copy_extent_request> out;
        for (const sim_request_t &r : requests_of(src_sim_, OST_COPY_EXTENT)) {
            ost_copy_extent_request q{};
            if (ost_xdr_decode(&ost_copy_extent_request_rec, r.body.data() + OST_HEADER_SIZE,
                               r.body.size() - OST_HEADER_SIZE, &q) != 0)
                continue;
            ost_copy_extent_request keep = q;
            keep.tgt_server = keep.tgt_address = keep.tgt_lsu = keep.tgt_image = nullptr;
            out.push_back(keep);
            ost_xdr_free(&ost_copy_extent_request_rec, &q);
        }
        return out;
    }

    sim_t *src_sim_ = nullptr, *tgt_sim_ = nullptr;
    sts_server_handle_t src_sh_ = nullptr, tgt_sh_ = nullptr;
    sts_image_handle_t src_img_ = nullptr, tgt_img_ = nullptr;
};

#endif
