/*
 * veltpath_appliance_test.cpp - the block-transfer path against appliances
 * set up in other ways: an encrypted LSU on an appliance with TLS, whose
 * images store over a TLS connection with the plugin's certificate files
 * (and fail, never in clear, without them), and the per-image figures the
 * appliance keeps across a restart; a plugin that requires encryption
 * never stores in clear. Addresses 127.0.22.1 .. 127.0.22.4.
 */
#include "../tls/tls_certs.h"
#include "veltpath_fixture.h"

#include <cinttypes>

namespace {

const uint64_t MiB = 1u << 20;

} // namespace

class VeltPathAppliance : public VeltPathTest {
  protected:
    tlstest::cred_t ca_, server_, client_;

    void SetUp() override
    {
        VeltPathTest::SetUp();
        ca_ = tlstest::make_cred("QUARVELIN test CA", nullptr, -1, 365, tlstest::test_key(0));
        server_ = tlstest::make_cred("quarvelin-sim", &ca_, -1, 30, tlstest::test_key(2));
        client_ = tlstest::make_cred("quarvelin-plugin", &ca_, -1, 30, tlstest::test_key(1));
        ASSERT_TRUE(tlstest::write_dir(dir_.file("sim-tls"), ca_, server_));
    }

    /* Block transfer granted; lsu-b asks for encryption, the appliance has
     * certificates and, when `required`, refuses plain connections. */
    sim_t *start_tls_velt_sim(const std::string &addr, bool required)
    {
        std::string tls = dir_.file("sim-tls");
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.grant_velt = true;
            c.server_config = MiB;
            c.tls_dir = tls;
            c.tls_required = required;
            c.encrypted_lsus = {"lsu-b"};
        });
    }

    std::string all_messages()
    {
        std::string s;
        for (const std::string &m : messages())
            s += m;
        return s;
    }

    /* Stored, unique figures of the image's text; false without them. */
    bool figures(sts_server_handle_t sh, const std::string &name, uint64_t *in, uint64_t *uniq,
                 const std::string &lsu_name = "lsu-a")
    {
        sts_image_info_v10_t info;
        if (props(sh, name, &info, lsu_name) != 0)
            return false;
        return sscanf(info.img_info_text512, "block-transfer input=%" SCNu64 " unique=%" SCNu64,
                      in, uniq) == 2;
    }
};

/* An image of the encrypted LSU is stored and read back through the
 * certificate credential over TLS (the appliance requires TLS, so a plain
 * block-transfer connection would be refused); the profile the appliance
 * records is the certificate mode's. Without certificate files the image
 * fails: no crash, no plain store. */
TEST_F(VeltPathAppliance, EncryptedLsuStoresOverTlsWithCertificateFiles)
{
    const std::string addr = "127.0.22.1";
    ASSERT_TRUE(tlstest::write_dir(dir_.file("QUARVELIN"), ca_, client_));
    sim_t *s = start_tls_velt_sim(addr, true);
    ASSERT_NE(s, nullptr);
    sts_server_handle_t sh = open_sh(addr);
    ASSERT_NE(sh, nullptr);
    std::vector<uint8_t> data = pattern(3 * MiB + 4321, 22);
    ASSERT_EQ(backup(sh, "cert-mode", data, 300000, "lsu-b"), 0) << all_messages();
    ASSERT_FALSE(sim_velt_profiles(s).empty());
    EXPECT_EQ(sim_velt_profiles(s).back(), "hybrid-dedupe/01a2b3c4");
    EXPECT_FALSE(logged("Invalid encryption type"));
    uint64_t in = 0, uniq = 0;
    EXPECT_TRUE(figures(sh, "cert-mode", &in, &uniq, "lsu-b"));
    EXPECT_EQ(in, data.size());
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(sh, "cert-mode", &back, 200000, "lsu-b"), 0) << all_messages();
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);

    /* A plugin without certificate files, at an appliance that does not
     * require TLS: the encrypted LSU's image fails, and not a byte of it
     * reaches the block-transfer service in clear. */
    qvtest::temp_dir::remove_tree(dir_.file("QUARVELIN"));
    const std::string other = "127.0.22.3";
    sim_t *p = start_tls_velt_sim(other, false);
    ASSERT_NE(p, nullptr);
    sh = open_sh(other);
    ASSERT_NE(sh, nullptr);
    EXPECT_NE(backup(sh, "no-files", data, 0, "lsu-b"), 0);
    EXPECT_TRUE(sim_velt_profiles(p).empty()) << "nothing connected";
    EXPECT_EQ(sim_velt_counts(p).chunks, 0u);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A plugin that requires encryption, at an appliance that would take a
 * plain block-transfer connection and whose reply asks for no encryption:
 * the image still travels over TLS with the certificate credential. */
TEST_F(VeltPathAppliance, RequiredEncryptionNeverStoresInClear)
{
    const std::string addr = "127.0.22.4";
    ASSERT_TRUE(tlstest::write_dir(dir_.file("QUARVELIN"), ca_, client_));
    ost_parse_line("ENCRYPTION_REQUIRED=1");
    sim_t *s = start_tls_velt_sim(addr, false);
    ASSERT_NE(s, nullptr);
    sts_server_handle_t sh = open_sh(addr);
    ASSERT_NE(sh, nullptr);
    std::vector<uint8_t> data = pattern(2 * MiB + 77, 24);
    ASSERT_EQ(backup(sh, "required", data, 0), 0) << all_messages();
    ASSERT_FALSE(sim_velt_profiles(s).empty());
    for (const std::string &profile : sim_velt_profiles(s))
        EXPECT_EQ(profile, "hybrid-dedupe/01a2b3c4");
    EXPECT_TRUE(logged("uses certificate credentials over TLS"));
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(sh, "required", &back, MiB), 0) << all_messages();
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* The bytes written and unique bytes of a block-transfer image are part
 * of the appliance's store: they read the same after a restart, and go
 * with the image. */
TEST_F(VeltPathAppliance, ImageFiguresSurviveRestart)
{
    const std::string addr = "127.0.22.2", store = dir_.file("appliance");
    auto start = [&] {
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.grant_velt = true;
            c.server_config = MiB;
            c.store_dir = store;
        });
    };
    ASSERT_NE(start(), nullptr);
    sts_server_handle_t sh = open_sh(addr);
    std::vector<uint8_t> data = pattern(2 * MiB + 100, 23);
    ASSERT_EQ(backup(sh, "first", data, 0), 0);
    ASSERT_EQ(backup(sh, "second", data, 0), 0);
    uint64_t in[2] = {}, uniq[2] = {};
    ASSERT_TRUE(figures(sh, "first", &in[0], &uniq[0]));
    ASSERT_TRUE(figures(sh, "second", &in[1], &uniq[1]));
    EXPECT_EQ(in[0], data.size());
    EXPECT_EQ(in[1], data.size());
    EXPECT_GE(uniq[0], data.size() / 2);
    EXPECT_LT(uniq[1], data.size() / 100) << "the same bytes again";
    EXPECT_EQ(ops_->close_server(sh), 0);

    for (sim_t *s : sims_)
        sim_stop(s);
    sims_.clear();
    ASSERT_NE(start(), nullptr);
    sh = open_sh(addr);
    for (int i = 0; i < 2; i++) {
        uint64_t a = 0, b = 0;
        ASSERT_TRUE(figures(sh, i == 0 ? "first" : "second", &a, &b)) << i;
        EXPECT_EQ(a, in[i]) << i;
        EXPECT_EQ(b, uniq[i]) << i;
    }
    sts_lsu_t l = lsu(sh);
    sts_image_def_v10_t d = def("first");
    ASSERT_EQ(ops_->delete_image(&l, &d, 0), 0);
    ASSERT_EQ(backup(sh, "first", data, 0), 0);
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(figures(sh, "first", &a, &b));
    EXPECT_EQ(a, data.size()) << "a new image under the old name starts afresh";
    EXPECT_EQ(ops_->close_server(sh), 0);
}
