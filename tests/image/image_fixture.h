/*
 * image_fixture.h - the server fixture with the data mover path chosen, no
 * pause at close, and helpers to back up and restore whole images through
 * the host's version 11 table (version 10 image records).
 */
#ifndef QV_IMAGE_FIXTURE_H
#define QV_IMAGE_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "../server/server_fixture.h"
#include "pgnimage.h"

class ImageTest : public ServerTest {
  protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        ost_parse_line("IO_PATH=1");
        ost_parse_line("LEGACY_BACKUP_OPT=0");
    }

    /* An appliance whose data mover takes any free port (named in replies). */
    sim_t *start_image_sim(const std::string &addr, const std::string &store = "")
    {
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.store_dir = store;
        });
    }

    static sts_image_def_v10_t def(const std::string &base, const std::string &date = "20260101")
    {
        sts_image_def_v10_t d;
        memset(&d, 0, sizeof d);
        d.img_value0 = 7;
        snprintf(d.img_basename, sizeof d.img_basename, "%s", base.c_str());
        snprintf(d.img_date, sizeof d.img_date, "%s", date.c_str());
        return d;
    }

    static sts_lsu_t lsu(sts_server_handle_t sh, const std::string &name = "lsu-a")
    {
        sts_lsu_t l;
        memset(&l, 0, sizeof l);
        l.sh = sh;
        snprintf(l.lsu_name, sizeof l.lsu_name, "%s", name.c_str());
        return l;
    }

    /* Deterministic bytes of an image. */
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        std::mt19937 g(seed);
        for (size_t i = 0; i < n; i++)
            v[i] = (uint8_t)g();
        return v;
    }

    /* Creates `name` and writes `data` in pieces of `piece` bytes (0: one
     * piece); closes with the completion flag. Returns the first failure. */
    int backup(sts_server_handle_t sh, const std::string &name, const std::vector<uint8_t> &data,
               size_t piece, const std::string &lsu_name = "lsu-a")
    {
        sts_lsu_t l = lsu(sh, lsu_name);
        sts_image_def_v10_t d = def(name);
        sts_image_handle_t img = nullptr;
        int rc = ops_->create_image(&l, &d, 0, &img);
        if (rc != 0)
            return rc;
        size_t off = 0, step = piece == 0 ? data.size() : piece;
        while (rc == 0 && off < data.size()) {
            size_t n = std::min(step, data.size() - off);
            uint64_t w = 0;
            rc = ops_->write_image(img, data.data() + off, n, off, &w);
            if (rc == 0 && w != n)
                rc = -1;
            off += n;
        }
        int crc = ops_->close_image(img, rc == 0 ? 1 : 0);
        return rc != 0 ? rc : crc;
    }

    /* Opens `name` for read and reads it whole in pieces of `piece` bytes. */
    int restore(sts_server_handle_t sh, const std::string &name, std::vector<uint8_t> *out,
                size_t piece = 100000, const std::string &lsu_name = "lsu-a")
    {
        out->clear();
        sts_lsu_t l = lsu(sh, lsu_name);
        sts_image_def_v10_t d = def(name);
        sts_image_handle_t img = nullptr;
        int rc = ops_->open_image(&l, &d, STS_O_READ, &img);
        if (rc != 0)
            return rc;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            uint64_t got = 0;
            rc = ops_->read_image(img, buf.data(), buf.size(), out->size(), &got);
            if (rc != 0 || got == 0)
                break;
            out->insert(out->end(), buf.begin(), buf.begin() + (long)got);
        }
        int crc = ops_->close_image(img, 0);
        return rc != 0 ? rc : crc;
    }

    int props(sts_server_handle_t sh, const std::string &name, sts_image_info_v10_t *info,
              const std::string &lsu_name = "lsu-a")
    {
        sts_lsu_t l = lsu(sh, lsu_name);
        sts_image_def_v10_t d = def(name);
        memset(info, 0, sizeof *info);
        return ops_->get_image_prop_byname(&l, &d, info);
    }

    /* Basenames the image list of an LSU returns; *rc the list's end code. */
    std::vector<std::string> list(sts_server_handle_t sh, const std::string &lsu_name = "lsu-a",
                                  int *end_rc = nullptr)
    {
        std::vector<std::string> names;
        sts_lsu_t l = lsu(sh, lsu_name);
        sts_image_list_handle_t h = nullptr;
        int rc = ops_->open_image_list(&l, 0, &h);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            return names;
        for (;;) {
            sts_image_def_v10_t d;
            memset(&d, 0, sizeof d);
            rc = ops_->list_image(h, &d);
            if (rc != 0)
                break;
            EXPECT_EQ(d.img_value0, 7u);
            names.push_back(d.img_basename);
        }
        if (end_rc != nullptr)
            *end_rc = rc;
        EXPECT_EQ(ops_->close_image_list(h), 0);
        return names;
    }

    struct stsctl_result_t {
        int status;
        std::string out;
        std::string err;
    };
    /* stsctl with `args`, run as an admin would against this test's base
     * directory and the simulator's account (bounded at two minutes): its
     * exit status, standard output and standard error. */
    stsctl_result_t run(const std::string &args)
    {
        std::string out = dir_.file("out.txt"), err = dir_.file("err.txt");
        std::string cmd = "env WINDIR=" + dir_.path() +
                          " STS_USER=" SIM_USER " STS_PASSWORD=" SIM_PASSWORD " timeout 120 " +
                          QV_BINARY_DIR "/bin/stsctl " + args + " >" + out + " 2>" + err;
        int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, qvtest::read_file(out),
                qvtest::read_file(err)};
    }
};

/* The older name, still used by the stsctl image suite. */
using image_test = ImageTest;

#endif
