/*
 * velt_tls_test.cpp - the certificate credential mode of libvelt64.so: its
 * connection runs over TLS to the simulator's block-transfer service with
 * the same certificate files as the management connection (cacert.pem,
 * cert.pem, key.pem, crl.pem when present). Byte-exact store and retrieve,
 * and each refusal with its code and text: a CA that does not vouch for
 * the server, a revoked server certificate, a plain client at a service
 * that requires TLS, a TLS client at a service without TLS, and unusable
 * certificate material. Addresses 127.0.14.10 .. 127.0.14.13.
 */
#include "../tls/tls_certs.h"
#include "test_util.h"
#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;

namespace {

velttest::lib_init g_init;

// Each test gets a fresh temporary directory with a CA, plus a server and a client credential it
// signed, written to the server and client subdirectories.
class VeltTls : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ca_ = tlstest::make_cred("QUARVELIN test CA", nullptr, -1, 365, tlstest::test_key(0));
        server_ = tlstest::make_cred("quarvelin-sim", &ca_, -1, 30, tlstest::test_key(2));
        client_ = tlstest::make_cred("quarvelin-plugin", &ca_, -1, 30, tlstest::test_key(1));
        ASSERT_TRUE(tlstest::write_dir(dir_.file("server"), ca_, server_));
        ASSERT_TRUE(tlstest::write_dir(dir_.file("client"), ca_, client_));
    }

    // tls gives the simulator the server's certificate directory; required is set even without
    // tls. The tests use (true, true), (false, false) and (true, false).
    sim_config_t config(const std::string &addr, bool tls, bool required)
    {
        sim_config_t c = simtest::config(addr);
        c.dm_port = -1;
        if (tls)
            c.tls_dir = dir_.file("server");
        c.tls_required = required;
        return c;
    }

    /* A certificate credential from dir; its code and error text. */
    velt2_credential_t cert_cred(const std::string &dir, uint32_t *rc, std::string *err,
                                 bool crl = false)
    {
        velt2_credential_t c = nullptr;
        char *e = nullptr;
        *rc = velt2_credential_create_certificate_files(
            VELT2_MODE_CERTIFICATE, VELT2_CERTIFICATE_MAGIC, (dir + "/cacert.pem").c_str(),
            (dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str(),
            crl ? (dir + "/crl.pem").c_str() : nullptr, 0, &c, &e);
        *err = e != nullptr ? e : "";
        // The text is copied into *err before the library's string is freed; a null e gives an
        // empty text.
        velt2_free_error_string(e);
        return c;
    }

    // With crl the client also loads client/crl.pem, which only EachRefusalHasItsCodeAndReason
    // writes.
    velt2_credential_t client_cred(bool crl = false)
    {
        uint32_t rc = 0;
        std::string err;
        velt2_credential_t c = cert_cred(dir_.file("client"), &rc, &err, crl);
        EXPECT_EQ(rc, 0u) << err;
        return c;
    }

    // Holds server, client and the directories individual tests add.
    qvtest::temp_dir dir_;
    tlstest::cred_t ca_, server_, client_;
};

} // namespace

TEST_F(VeltTls, CertificateModeStoresAndRetrievesByteExact)
{
    running_sim s(config("127.0.14.10", true, true));
    // 5 MiB plus 12345 bytes, so the BLOB does not end on a MiB boundary.
    std::vector<uint8_t> data = random_bytes((5u << 20) + 12345, 51);
    conn v("127.0.14.10", client_cred());
    ASSERT_EQ(v.rc(), 0u) << v.error();
    conn::stored_t st = v.store(data);
    ASSERT_EQ(st.rc, 0u);
    EXPECT_EQ(st.link.virtual_tx, data.size());
    uint32_t rc = 0;
    EXPECT_TRUE(v.read(st.tag, 0, data.size(), &rc) == data);
    EXPECT_EQ(rc, 0u);
    // A read-ahead range that starts mid-BLOB; std::equal compares only the bytes mid holds, so rc
    // is what shows the range was served.
    std::vector<uint8_t> mid = v.read(st.tag, 3000000, 70000, &rc, VELT2_RETRIEVE_READ_AHEAD);
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), data.begin() + 3000000));
    std::vector<std::string> profiles = sim_velt_profiles(s.sim);
    ASSERT_FALSE(profiles.empty());
    EXPECT_EQ(profiles.back(), "ost/01a2b3c4");
}

TEST_F(VeltTls, EachRefusalHasItsCodeAndReason)
{
    running_sim s(config("127.0.14.11", true, true));
    /* A CA that never signed the server's certificate. */
    tlstest::cred_t other = tlstest::make_cred("another CA", nullptr, -1, 365, tlstest::test_key(1));
    // The client's own certificate and key with a CA file that never signed the server's
    // certificate.
    ASSERT_TRUE(tlstest::write_dir(dir_.file("wrong-ca"), other, client_));
    /* The client's revocation list names the server's certificate. */
    ASSERT_TRUE(tlstest::write_crl(dir_.file("client/crl.pem"), ca_, {server_.cert.get()}));
    uint32_t rc = 0;
    std::string err;
    struct case_t {
        const char *what;
        velt2_credential_t cred;
        uint32_t rc;
        const char *text;
    } cases[] = {
        {"wrong CA", cert_cred(dir_.file("wrong-ca"), &rc, &err), VELT2_E_AUTH,
         "certificate not accepted: "},
        {"revoked", client_cred(true), VELT2_E_AUTH, "certificate not accepted: certificate revoked"},
        {"plain client", nullptr, VELT2_E_AUTH, "refuses plain connections"},
    };
    for (const case_t &c : cases) {
        // A null credential makes a plain connection; the unique_ptr ends each connection before
        // the next case starts.
        std::unique_ptr<conn> v(c.cred != nullptr ? new conn("127.0.14.11", c.cred)
                                                   : new conn("127.0.14.11"));
        EXPECT_EQ(v->rc(), c.rc) << c.what << ": " << v->error();
        EXPECT_NE(v->error().find(c.text), std::string::npos) << c.what << ": " << v->error();
    }
    /* Without the revocation list the same files connect. */
    conn ok("127.0.14.11", client_cred(false));
    EXPECT_EQ(ok.rc(), 0u) << ok.error();
    EXPECT_TRUE(velttest::wait_connections(s.sim, 1));
}

TEST_F(VeltTls, TlsClientAtAServiceWithoutTlsIsRefused)
{
    running_sim s(config("127.0.14.12", false, false));
    conn v("127.0.14.12", client_cred());
    EXPECT_EQ(v.rc(), VELT2_E_AUTH) << v.error();
    // The error text names the server's address.
    EXPECT_NE(v.error().find("TLS with 127.0.14.12 port"), std::string::npos) << v.error();
    /* A plain client is still served. */
    conn plain("127.0.14.12");
    EXPECT_EQ(plain.rc(), 0u) << plain.error();
}

TEST_F(VeltTls, UnusableCertificateMaterialIsNamed)
{
    ASSERT_TRUE(tlstest::write_dir(dir_.file("bad"), ca_, client_));
    // The key file is made readable by group and others.
    chmod(dir_.file("bad/key.pem").c_str(), 0644);
    ASSERT_TRUE(tlstest::write_dir(dir_.file("nokey"), ca_, client_));
    unlink(dir_.file("nokey/key.pem").c_str());
    struct case_t {
        std::string dir;
        std::string text;
    } cases[] = {
        {dir_.file("bad"), "key file " + dir_.file("bad/key.pem") + " is open to group or others"},
        {dir_.file("nokey"), "key file " + dir_.file("nokey/key.pem") + ": No such file"},
        {dir_.file("missing"), "certificate file " + dir_.file("missing/cert.pem") + " not usable"},
    };
    for (const case_t &c : cases) {
        uint32_t rc = 0;
        std::string err;
        velt2_credential_t cred = cert_cred(c.dir, &rc, &err);
        // Every case must yield no credential and VELT2_E_AUTH, with a text naming the file at
        // fault; the missing directory was never written.
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(rc, VELT2_E_AUTH) << c.dir;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

TEST_F(VeltTls, ThePlainServiceStaysUnchangedForPasswordModes)
{
    // TLS is offered but not required, so the plain and the TLS client both connect.
    running_sim s(config("127.0.14.13", true, false));
    conn plain("127.0.14.13");
    ASSERT_EQ(plain.rc(), 0u) << plain.error();
    conn::stored_t st = plain.store(random_bytes(100000, 52));
    EXPECT_EQ(st.rc, 0u);
    conn tls("127.0.14.13", client_cred());
    ASSERT_EQ(tls.rc(), 0u) << tls.error();
    uint32_t rc = 0;
    // The same seed is used again to rebuild the bytes stored over the plain connection, now read
    // over TLS.
    EXPECT_EQ(tls.read(st.tag, 0, 100000, &rc), random_bytes(100000, 52));
    EXPECT_EQ(rc, 0u);
}
