/*
 * veltpath_fixture.h - the image fixture with the block-transfer path:
 * IO_PATH 4, an appliance that grants block transfer (its service on port
 * 1062 of the test's own address), helpers to write an image piece by piece
 * and read it back on the same server handle (a handle that created an
 * image reads by block transfer too).
 */
#ifndef QV_VELTPATH_FIXTURE_H
#define QV_VELTPATH_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include "../image/image_fixture.h"
#include "pgnimage_int.h"
#include "pgnvelt.h"

class VeltPathTest : public ImageTest {
  protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        ost_parse_line("IO_PATH=4");
    }

    /* An appliance granting block transfer with `blob` bytes per BLOB. */
    sim_t *start_velt_sim(const std::string &addr, uint64_t blob = 16u << 20)
    {
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.grant_velt = true;
            c.server_config = blob;
        });
    }

    /* Opens `addr`'s server; fails the test on error. */
    sts_server_handle_t open_sh(const std::string &addr)
    {
        sts_server_handle_t sh = nullptr;
        EXPECT_EQ(open(name(addr), &sh), 0);
        return sh;
    }

    /* Writes (offset, length) pieces of `data` into a new image `img`;
     * returns the first failure, the image stays open in *out. */
    int write_pieces(sts_server_handle_t sh, const std::string &name,
                     const std::vector<uint8_t> &data,
                     const std::vector<std::pair<uint64_t, uint64_t>> &pieces,
                     sts_image_handle_t *out)
    {
        sts_lsu_t l = lsu(sh);
        sts_image_def_v10_t d = def(name);
        int rc = ops_->create_image(&l, &d, 0, out);
        for (size_t i = 0; rc == 0 && i < pieces.size(); i++) {
            uint64_t w = 0;
            rc = ops_->write_image(*out, data.data() + pieces[i].first, pieces[i].second,
                                   pieces[i].first, &w);
            if (rc == 0 && w != pieces[i].second)
                rc = -1;
        }
        return rc;
    }

    /* Reads [offset, +len) of an open image in reads of `piece` bytes. */
    int read_range(sts_image_handle_t img, uint64_t offset, uint64_t len, size_t piece,
                   std::vector<uint8_t> *out)
    {
        out->clear();
        std::vector<uint8_t> buf(piece);
        while (out->size() < len) {
            uint64_t got = 0;
            size_t n = std::min<uint64_t>(piece, len - out->size());
            int rc = ops_->read_image(img, buf.data(), n, offset + out->size(), &got);
            if (rc != 0)
                return rc;
            if (got == 0)
                break;
            out->insert(out->end(), buf.begin(), buf.begin() + (long)got);
        }
        return 0;
    }

    int open_read(sts_server_handle_t sh, const std::string &name, sts_image_handle_t *img)
    {
        sts_lsu_t l = lsu(sh);
        sts_image_def_v10_t d = def(name);
        return ops_->open_image(&l, &d, STS_O_READ, img);
    }

    int count_logged(const std::string &needle)
    {
        int n = 0;
        for (const std::string &m : messages())
            if (m.find(needle) != std::string::npos)
                n++;
        return n;
    }
};

#endif
