/*
 * TLS through the plugin against the simulated appliance (127.0.0.232 and
 * 127.0.0.233): the management connection for every plugin mode (no TLS
 * files / files / ENCRYPTION_REQUIRED=1) against every appliance mode (plain
 * / --tls-dir / --tls-required), a backup and restore over TLS with digests,
 * an LSU whose images ask for encryption, and a shared data session that
 * must not carry such an image in clear text, and a revoked server
 * certificate (127.0.14.40).
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "../image/image_fixture.h"
#include "comm.h"
#include "ost_mi.h"
#include "tls_certs.h"
#include "tls_test_util.h"
#include "xcomm_tls.h"

namespace {

const char *const ADDR = "127.0.0.232";

enum side_mode_t { PLAIN, ENABLED, REQUIRED };

class TlsPlugin : public image_test {
  protected:
    tlstest::cred_t ca_, server_, client_;

    void SetUp() override
    {
        image_test::SetUp();
        ca_ = tlstest::make_cred("QUARVELIN test CA", nullptr, -1, 365, tlstest::test_key(0));
        server_ = tlstest::make_cred("quarvelin-sim", &ca_, -1, 30, tlstest::test_key(2));
        client_ = tlstest::make_cred("quarvelin-plugin", &ca_, -1, 30, tlstest::test_key(1));
        ASSERT_TRUE(tlstest::write_dir(dir_.file("sim-tls"), ca_, server_));
    }

    /* The plugin's side: its files in <base>/QUARVELIN and ENCRYPTION_REQUIRED. */
    void plugin_mode(side_mode_t m)
    {
        std::string q = dir_.file("QUARVELIN");
        if (m == PLAIN)
            qvtest::temp_dir::remove_tree(q);
        else
            ASSERT_TRUE(tlstest::write_dir(q, ca_, client_));
        ost_parse_line(m == REQUIRED ? "ENCRYPTION_REQUIRED=1" : "ENCRYPTION_REQUIRED=0");
    }

    sim_t *start_tls_sim(side_mode_t m, const std::string &addr = ADDR,
                         const std::vector<std::string> &encrypted = {})
    {
        std::string tls = dir_.file("sim-tls");
        return start_sim({addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            if (m != PLAIN)
                c.tls_dir = tls;
            c.tls_required = m == REQUIRED;
            c.encrypted_lsus = encrypted;
        });
    }

    static pgn_server_handle_t *handle(sts_server_handle_t sh)
    {
        return reinterpret_cast<pgn_server_handle_t *>(sh);
    }
    static std::string mgmt_mode(sts_server_handle_t sh)
    {
        return tlstest::conn_version(&handle(sh)->conn->mi->endp);
    }
    static std::string data_mode(sts_server_handle_t sh)
    {
        dm_client_t *dm = handle(sh)->dm;
        return dm != nullptr ? tlstest::conn_version(&dm->endp) : "none";
    }

    std::string all_messages()
    {
        std::string s;
        for (const std::string &m : messages())
            s += m;
        return s;
    }

    void stop_sims()
    {
        for (sim_t *s : sims_)
            sim_stop(s);
        sims_.clear();
    }
};

} // namespace

/* Which pairs connect, in which mode, and what a refusal returns; none is
 * plain where either side required TLS. */
TEST_F(TlsPlugin, ManagementModeMatrix)
{
    struct row_t {
        side_mode_t plugin, sim;
        int rc;
        const char *mode;
    };
    const row_t rows[] = {
        {PLAIN, PLAIN, 0, "plain"},
        {PLAIN, ENABLED, 0, "plain"},
        {PLAIN, REQUIRED, STS_EABORT, "none"}, /* "does not support TLS" */
        {ENABLED, PLAIN, 0, "plain"},
        {ENABLED, ENABLED, 0, "plain"},
        {ENABLED, REQUIRED, 0, "TLS 1.3"},
        {REQUIRED, PLAIN, STS_EABORT, "none"}, /* "requires SSL but it is not enabled" */
        {REQUIRED, ENABLED, 0, "TLS 1.3"},
        {REQUIRED, REQUIRED, 0, "TLS 1.3"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE("plugin " + std::to_string(r.plugin) + " appliance " + std::to_string(r.sim));
        plugin_mode(r.plugin);
        ASSERT_NE(start_tls_sim(r.sim), nullptr);
        sts_server_handle_t sh = nullptr;
        int rc = open(name(ADDR), &sh);
        EXPECT_EQ(rc, r.rc);
        if (rc == 0) {
            EXPECT_EQ(mgmt_mode(sh), r.mode);
            EXPECT_EQ(ops_->close_server(sh), 0);
        }
        stop_sims();
    }
}

/* A backup and restore with digests, every byte over TLS on both connections. */
TEST_F(TlsPlugin, BackupAndRestoreOverTlsWithDigests)
{
    plugin_mode(REQUIRED);
    ost_parse_line("COMP_DATA_CHECKSUMS=1");
    pgn_apply_settings(); /* what loading the configuration file does */
    ASSERT_NE(start_tls_sim(REQUIRED), nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name(ADDR), &sh), 0);
    std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 12345, 77);
    ASSERT_EQ(backup(sh, "tls-full", data, 262144), 0);
    EXPECT_EQ(mgmt_mode(sh), "TLS 1.3");
    EXPECT_EQ(data_mode(sh), "TLS 1.3");
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(sh, "tls-full", &back, 100000), 0) << all_messages();
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* An LSU whose images ask for encryption: the plugin's data session runs TLS
 * although nothing else required it; the appliance would refuse it in clear. */
TEST_F(TlsPlugin, EncryptedLsuImageTravelsOverTls)
{
    plugin_mode(ENABLED);
    ASSERT_NE(start_tls_sim(ENABLED, ADDR, {"lsu-b"}), nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name(ADDR), &sh), 0);
    EXPECT_EQ(mgmt_mode(sh), "plain");
    std::vector<uint8_t> data = pattern(700000, 5);
    ASSERT_EQ(backup(sh, "secret", data, 65536, "lsu-b"), 0) << all_messages();
    EXPECT_EQ(data_mode(sh), "TLS 1.3");
    std::vector<uint8_t> back;
    ASSERT_EQ(restore(sh, "secret", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A data session opened plain for one image never carries a later image that
 * needs encryption; a plugin without TLS files never sends it at all. */
TEST_F(TlsPlugin, PlainSessionNeverCarriesEncryptedImage)
{
    for (side_mode_t m : {ENABLED, PLAIN}) {
        SCOPED_TRACE(m == PLAIN ? "no TLS files" : "TLS files");
        plugin_mode(m);
        sim_t *sim = start_tls_sim(ENABLED, ADDR, {"lsu-b"});
        ASSERT_NE(sim, nullptr);
        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name(ADDR), &sh), 0);
        std::vector<uint8_t> data = pattern(300000, 9);
        if (m == ENABLED) {
            ASSERT_EQ(backup(sh, "open", data, 0, "lsu-a"), 0);
            EXPECT_EQ(data_mode(sh), "plain");
        }
        uint64_t opens = sim_dm_count(sim, DM_CMD_OPEN);
        EXPECT_NE(backup(sh, "secret", data, 0, "lsu-b"), 0);
        EXPECT_EQ(sim_dm_count(sim, DM_CMD_OPEN), opens); /* not a byte of it sent */
        if (m == ENABLED)
            EXPECT_TRUE(logged("refusing to send it in clear text")) << all_messages();
        else
            EXPECT_TRUE(logged("Could not open DM session")) << all_messages();
        EXPECT_EQ(ops_->close_server(sh), 0);
        stop_sims();
    }
}

/* crl.pem in the plugin's TLS directory: a server whose certificate it
 * names is refused as an authorization failure; a list that names other
 * certificates only lets the same server in. */
TEST_F(TlsPlugin, RevokedServerCertificateIsRefused)
{
    const std::string addr = "127.0.14.40";
    plugin_mode(REQUIRED);
    ASSERT_NE(start_tls_sim(REQUIRED, addr), nullptr);
    std::string crl = dir_.file("QUARVELIN/crl.pem");
    ASSERT_TRUE(tlstest::write_crl(crl, ca_, {server_.cert.get()}));
    sts_server_handle_t sh = nullptr;
    EXPECT_EQ(open(name(addr), &sh), STS_EAUTH);
    EXPECT_TRUE(logged("ost_mi_session returned error")) << all_messages();

    tlstest::cred_t other = tlstest::make_cred("retired", &ca_, -1, 30, tlstest::test_key(1));
    ASSERT_TRUE(tlstest::write_crl(crl, ca_, {other.cert.get()}));
    ASSERT_EQ(open(name(addr), &sh), 0) << all_messages();
    EXPECT_EQ(mgmt_mode(sh), "TLS 1.3");
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* The files scripts/make-certs.sh makes work as they are laid out. */
TEST_F(TlsPlugin, MakeCertsScriptOutputConnects)
{
    std::string out = dir_.file("made");
    std::string cmd = std::string(QV_SOURCE_DIR) + "/scripts/make-certs.sh " + out + " 2 >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((out + "/client/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string q = dir_.file("QUARVELIN");
    ASSERT_EQ(system(("cp -rp " + out + "/client " + q).c_str()), 0);
    ost_parse_line("ENCRYPTION_REQUIRED=1");
    ASSERT_NE(start_sim({ADDR}, [&](sim_config_t &c) {
                  c.dm_port = 0;
                  c.tls_dir = out + "/server";
                  c.tls_required = true;
              }),
              nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name(ADDR), &sh), 0);
    EXPECT_EQ(mgmt_mode(sh), "TLS 1.3");
    EXPECT_EQ(ops_->close_server(sh), 0);
}
