/*
 * image_digest_test.cpp - restores with data digests on: every piece size
 * (hashed on the reading thread or on the data mover's hashing thread)
 * restores exactly with the digest logged; a delivered digest that differs
 * from the buffer's fails the read with 2060022, logs both digests and
 * still reports the bytes read.
 */
#include <openssl/evp.h>

#include "dm.h"
#include "image_fixture.h"
#include "pgnconfig.h"

namespace {

const size_t PAGE = 256 * 1024;

void flip_digest(unsigned char d[16]) { d[3] ^= 0x5a; }

class ImageDigestTest : public ImageTest {
  protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        ost_parse_line("COMP_DATA_CHECKSUMS=1");
        pgn_apply_settings(); /* what loading the configuration file does */
    }
    void TearDown() override
    {
        dm_set_digest_test_hook(nullptr);
        ImageTest::TearDown();
    }
};

TEST_F(ImageDigestTest, restores_with_digests_for_every_piece_size)
{
    const size_t pieces[] = {1000, PAGE, PAGE + 17, 1 << 20, 3 * PAGE + 5};
    start_image_sim("127.0.20.10");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.20.10"), &sh), 0);
    std::vector<uint8_t> data = pattern(5 * PAGE + 333, 41), back;
    ASSERT_EQ(backup(sh, "sums", data, 1 << 20), 0);
    for (size_t piece : pieces) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        ASSERT_EQ(restore(sh, "sums", &back, piece), 0);
        EXPECT_TRUE(back == data);
    }
    EXPECT_TRUE(logged("data digest = "));
    EXPECT_FALSE(logged("data digest did not match"));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(ImageDigestTest, a_digest_that_differs_fails_the_read_with_both_logged)
{
    start_image_sim("127.0.20.11");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.20.11"), &sh), 0);
    std::vector<uint8_t> data = pattern(4 * PAGE, 43);
    ASSERT_EQ(backup(sh, "bad-sum", data, 1 << 20), 0);
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("bad-sum");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->open_image(&l, &d, STS_O_READ, &img), 0);
    dm_set_digest_test_hook(flip_digest);
    /* One read on the hashing thread (whole pages), one on the reader's. */
    const size_t reads[][2] = {{0, 2 * PAGE}, {2 * PAGE + 10, 1000}};
    for (const auto &r : reads) {
        SCOPED_TRACE("offset " + std::to_string(r[0]));
        std::vector<uint8_t> buf(r[1]);
        uint64_t got = 0;
        EXPECT_EQ(ops_->read_image(img, buf.data(), buf.size(), r[0], &got), STS_ESOFTWARE);
        EXPECT_EQ(got, r[1]); /* the bytes stay in the buffer and are counted */
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + (long)r[0]));
        /* rec_digest is the buffer's MD5; exp_digest the one delivered. */
        unsigned char md[16];
        unsigned int n = 16;
        ASSERT_EQ(EVP_Digest(buf.data(), buf.size(), md, &n, EVP_md5(), nullptr), 1);
        unsigned char exp[16];
        memcpy(exp, md, 16);
        flip_digest(exp);
        char rec_hex[33], exp_hex[33];
        for (int i = 0; i < 16; i++) {
            snprintf(rec_hex + 2 * i, 3, "%02x", md[i]);
            snprintf(exp_hex + 2 * i, 3, "%02x", exp[i]);
        }
        EXPECT_TRUE(logged(std::string("exp_digest = ") + exp_hex + ", rec_digest = " + rec_hex))
            << exp_hex << " " << rec_hex;
    }
    dm_set_digest_test_hook(nullptr);
    EXPECT_EQ(ops_->close_image(img, 0), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
