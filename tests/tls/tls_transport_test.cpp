/*
 * TLS on XCOMM connections, over loopback (127.0.0.230..233, port 0): our
 * client endpoint against our server endpoint in every TLS mode, certificate
 * failures on either side, a server capped at TLS 1.1, peers that stop in the
 * middle of the handshake, and a TLS peer of our own (OpenSSL directly) that
 * splits records byte by byte or sends a whole frame in one record.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "../xcomm/raw_peer.h"
#include "../xcomm/server_loop.h"
#include "test_util.h"
#include "tls_certs.h"
#include "tls_test_util.h"
#include "xcomm.h"
#include "platform_xcomm.h"
#include "xcomm_tls.h"

namespace {

const xcomm_timeout_t BOUND{10, 0};
const char *const SRV_IP = "127.0.0.230";
const char *const RAW_IP = "127.0.0.231";

/* ---- log lines of the transport ---- */

std::mutex g_log_mu;
std::vector<std::string> g_log;

void log_hook(int, const char *, unsigned long long, const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(buf);
}

bool logged(const std::string &part)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const std::string &l : g_log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

std::string log_text()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    std::string s;
    for (const std::string &l : g_log)
        s += l;
    return s;
}

/* ---- credentials, made once ---- */

struct creds_t {
    tlstest::cred_t ca, other_ca, server, client, expired, future, other_cn, foreign;
};

const creds_t &creds()
{
    static creds_t c = [] {
        creds_t k;
        /* Three keys serve all: the CAs, the server's certificates, the client's. */
        auto k0 = tlstest::test_key(0), k1 = tlstest::test_key(1), k2 = tlstest::test_key(2);
        k.ca = tlstest::make_cred("QUARVELIN test CA", nullptr, -1, 365, k0);
        k.other_ca = tlstest::make_cred("Another CA", nullptr, -1, 365, k1);
        k.server = tlstest::make_cred(SRV_IP, &k.ca, -1, 30, k2);
        k.client = tlstest::make_cred("quarvelin-plugin", &k.ca, -1, 30, k1);
        k.expired = tlstest::make_cred(SRV_IP, &k.ca, -30, -1, k2);
        k.future = tlstest::make_cred(SRV_IP, &k.ca, 2, 30, k2);
        k.other_cn = tlstest::make_cred("not-this-host.example", &k.ca, -1, 30, k2);
        k.foreign = tlstest::make_cred(SRV_IP, &k.other_ca, -1, 30, k2);
        return k;
    }();
    return c;
}

enum mode_t_ { PLAIN = 0, ENABLED = 1, REQUIRED = 2 };

int opts_of(mode_t_ m)
{
    return m == PLAIN ? 0 : m == ENABLED ? XCOMM_TLS_ENABLED : XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED;
}

int non_listening(xcomm_endp_t *endp)
{
    std::lock_guard<std::recursive_mutex> g(endp->lock);
    int n = 0;
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next)
        if (!(fd->state & XCOMM_FD_LISTENER))
            n++;
    return n;
}

class Tls : public ::testing::Test {
  public:
    qvtest::temp_dir tmp;
    xcomm_ctx_t ctx;
    xcomm_endp_t srv, cli;
    bool srv_up = false, cli_up = false;
    server_loop_t loop;
    std::string name;

    void SetUp() override
    {
        dm_util_log_init(nullptr, nullptr, log_hook);
        creds(); /* before any bound starts */
        std::lock_guard<std::mutex> g(g_log_mu);
        g_log.clear();
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    }

    void TearDown() override
    {
        loop.join();
        xcomm_ctx_shutdown(&ctx);
        dm_util_log_init(nullptr, nullptr, nullptr);
    }

    /* A TLS directory named sub: trust ca, present own (with another key if given). */
    std::string dir(const std::string &sub, const tlstest::cred_t &ca, const tlstest::cred_t &own,
                    EVP_PKEY *other_key = nullptr)
    {
        std::string d = tmp.file(sub);
        EXPECT_TRUE(tlstest::write_dir(d, ca, own, other_key));
        return d;
    }

    void start_server(const std::string &tls_dir, mode_t_ m, int32_t neg_ms = 60000)
    {
        std::string bind = std::string("0@") + SRV_IP;
        ASSERT_EQ(xcomm_endp_init(&ctx, &srv, bind.c_str(), 4, 64, 0), 0);
        srv_up = true;
        xcomm_endp_set_neg_timeout(&srv, neg_ms);
        if (m != PLAIN) {
            ASSERT_EQ(xcomm_ssl_initialize_config(tls_dir.c_str(), &srv), 0);
            srv.tls_opts = opts_of(m);
        }
        sockaddr_in a;
        ASSERT_EQ(xcomm_endp_local_addr(&srv, &a), 0);
        name = std::to_string(ntohs(a.sin_port)) + "@" + SRV_IP;
        loop.ctx = &ctx;
        loop.endp = &srv;
        loop.start(1);
    }

    int open_client(const std::string &tls_dir, mode_t_ m, const xcomm_timeout_t *bound = &BOUND,
                    const std::string &to = "")
    {
        EXPECT_EQ(xcomm_endp_init(&ctx, &cli, nullptr, 1, 8, 0), 0);
        cli_up = true;
        if (m != PLAIN) {
            EXPECT_EQ(xcomm_ssl_initialize_config(tls_dir.c_str(), &cli), 0);
            cli.tls_opts = opts_of(m);
        }
        return xcomm_endp_open_bounded(&ctx, &cli, (to.empty() ? name : to).c_str(), bound);
    }

    /* One request through the client; true when the echo came back intact. */
    bool echo(const std::string &body)
    {
        xcomm_msg_t *m = xcomm_msg_alloc((uint32_t)body.size());
        memcpy(m->sgl[0].iov_base, body.data(), body.size());
        m->hdr.type = XCOMM_MSG_REQ;
        if (xcomm_send_msg(&ctx, &cli, m) != 0) {
            xcomm_msg_free(m);
            return false;
        }
        xcomm_msg_t *w = m;
        int rc = xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY);
        bool ok = rc == 0 && m->status == XCOMM_MSG_DONE && m->rmsg != nullptr &&
                  server_loop_t::payload(m->rmsg) == "r:" + body;
        xcomm_msg_free(m->rmsg);
        xcomm_msg_free(m);
        return ok;
    }

    /* Good directories for both sides. */
    std::string srv_dir() { return dir("srv", creds().ca, creds().server); }
    std::string cli_dir() { return dir("cli", creds().ca, creds().client); }
};

} // namespace

/* client mode x server mode: which pairs connect, in which mode, and the exact refusal. */
TEST_F(Tls, ModeMatrix)
{
    struct row_t {
        mode_t_ c, s;
        int rc;
        bool tls;
        const char *log; /* a line the refusal leaves, or null */
    };
    const row_t rows[] = {
        {PLAIN, PLAIN, 0, false, nullptr},
        {PLAIN, ENABLED, 0, false, nullptr},
        {PLAIN, REQUIRED, XCOMM_ERR_NEGOTIATE, false, "does not support TLS but this server requires it"},
        {ENABLED, PLAIN, 0, false, nullptr},
        {ENABLED, ENABLED, 0, false, nullptr},
        {ENABLED, REQUIRED, 0, true, nullptr},
        {REQUIRED, PLAIN, XCOMM_ERR_NEGOTIATE, false, "requires SSL but it is not enabled on this server"},
        {REQUIRED, ENABLED, 0, true, nullptr},
        {REQUIRED, REQUIRED, 0, true, nullptr},
    };
    std::string sd = srv_dir(), cd = cli_dir();
    for (const row_t &r : rows) {
        SCOPED_TRACE("client " + std::to_string(r.c) + " server " + std::to_string(r.s));
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            g_log.clear();
        }
        start_server(sd, r.s);
        int rc = open_client(cd, r.c);
        EXPECT_EQ(rc, r.rc) << log_text();
        if (rc == 0) {
            EXPECT_TRUE(echo(std::string(70000, 'x') + "end"));
            std::string want = r.tls ? "TLS 1.3/" : "plain/none";
            EXPECT_EQ(tlstest::conn_mode(&cli).substr(0, want.size()), want);
            EXPECT_EQ(tlstest::conn_mode(&srv).substr(0, want.size()), want);
        } else {
            EXPECT_EQ(tlstest::conn_mode(&cli), "none");
        }
        if (r.log != nullptr) {
            EXPECT_TRUE(logged(r.log)) << log_text();
        }
        loop.join();
        loop.stop = false;
        xcomm_endp_shutdown(&ctx, &cli);
        xcomm_endp_release(&ctx, &cli);
        xcomm_endp_shutdown(&ctx, &srv);
        xcomm_endp_release(&ctx, &srv);
    }
}

/* Each bad file is refused with XCOMM_ERR_AUTH and a line naming the reason;
 * a server certificate for another name is accepted (the name is not checked). */
TEST_F(Tls, CertificateFailures)
{
    const creds_t &k = creds();
    struct row_t {
        const char *what;
        int side; /* 0: the server's directory is bad, 1: the client's */
        std::function<std::string(Tls *)> make;
        int rc;
        const char *log;
    };
    const row_t rows[] = {
        {"server signed by another CA", 0, [&](Tls *t) { return t->dir("s1", k.ca, k.foreign); },
         XCOMM_ERR_AUTH, "certificate verify failed"},
        {"expired server certificate", 0, [&](Tls *t) { return t->dir("s2", k.ca, k.expired); },
         XCOMM_ERR_AUTH, "certificate has expired"},
        {"server certificate not yet valid", 0,
         [&](Tls *t) { return t->dir("s3", k.ca, k.future); }, XCOMM_ERR_AUTH,
         "certificate is not yet valid"},
        {"common name of another host", 0, [&](Tls *t) { return t->dir("s4", k.ca, k.other_cn); },
         0, nullptr},
        {"client key not matching", 1,
         [&](Tls *t) { return t->dir("c1", k.ca, k.client, k.server.key.get()); }, XCOMM_ERR_AUTH,
         "SSL Key and Certificate don't match"},
        {"client key missing", 1,
         [&](Tls *t) {
             std::string d = t->dir("c2", k.ca, k.client);
             unlink((d + "/key.pem").c_str());
             return d;
         },
         XCOMM_ERR_AUTH, "Can't read SSL keyfile"},
        {"client CA file missing", 1,
         [&](Tls *t) {
             std::string d = t->dir("c3", k.ca, k.client);
             unlink((d + "/cacert.pem").c_str());
             return d;
         },
         XCOMM_ERR_AUTH, "Can't read SSL CA certificate"},
        {"client key readable by others", 1,
         [&](Tls *t) {
             std::string d = t->dir("c4", k.ca, k.client);
             chmod((d + "/key.pem").c_str(), 0644);
             return d;
         },
         XCOMM_ERR_AUTH, "is open to group or others (mode 644)"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            g_log.clear();
        }
        std::string bad = r.make(this);
        start_server(r.side == 0 ? bad : srv_dir(), REQUIRED);
        int rc = open_client(r.side == 1 ? bad : cli_dir(), REQUIRED);
        EXPECT_EQ(rc, r.rc) << log_text();
        if (rc == 0)
            EXPECT_TRUE(echo("hello"));
        else
            EXPECT_EQ(tlstest::conn_mode(&cli), "none");
        if (r.log != nullptr) {
            EXPECT_TRUE(logged(r.log)) << log_text();
        }
        loop.join();
        loop.stop = false;
        xcomm_endp_shutdown(&ctx, &cli);
        xcomm_endp_release(&ctx, &cli);
        xcomm_endp_shutdown(&ctx, &srv);
        xcomm_endp_release(&ctx, &srv);
    }
}

/* A client whose certificate the server's CA did not sign never gets a request answered. */
TEST_F(Tls, ServerRefusesForeignClient)
{
    start_server(srv_dir(), REQUIRED);
    std::string bad = dir("c", creds().ca, creds().foreign);
    int rc = open_client(bad, REQUIRED);
    /* TLS 1.3 finishes the client's side before the server has judged the
     * client's certificate: the refusal shows at the first exchange at the latest. */
    if (rc == 0)
        EXPECT_FALSE(echo("must not be answered"));
    else
        EXPECT_EQ(rc, XCOMM_ERR_AUTH);
    EXPECT_EQ(loop.requests.load(), 0);
    EXPECT_TRUE(logged("SSL_accept")) << log_text();
}

namespace {

/* The server's negotiation reply granting TLS, with the generation 1. */
raw::bytes_t tls_grant() { return raw::frame(6, 0x55AD, 0, 0, 0, "", 1, 0x010002); }
/* A client's negotiation command asking for TLS (capable flag set). */
raw::bytes_t tls_ask() { return raw::frame(6, 0x55AD, 0, 0, 0, "", 1, 0x010002); }

struct ctx_free_t {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

/* An OpenSSL context of the test's own peer with the given credentials. */
std::unique_ptr<SSL_CTX, ctx_free_t> peer_ctx(bool server, const tlstest::cred_t &own,
                                              int max_version = 0)
{
    std::unique_ptr<SSL_CTX, ctx_free_t> c(
        SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (max_version != 0) {
        SSL_CTX_set_security_level(c.get(), 0);
        SSL_CTX_set_min_proto_version(c.get(), max_version);
        SSL_CTX_set_max_proto_version(c.get(), max_version);
    }
    SSL_CTX_use_certificate(c.get(), own.cert.get());
    SSL_CTX_use_PrivateKey(c.get(), own.key.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c.get()), creds().ca.cert.get());
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    return c;
}

} // namespace

/* A server capped at TLS 1.1 is refused; one capped at 1.2 gets AES256-SHA256. */
TEST_F(Tls, ServerProtocolVersions)
{
    struct row_t {
        int version;
        int rc;
        const char *mode;
    } rows[] = {{TLS1_1_VERSION, XCOMM_ERR_AUTH, "none"},
                {TLS1_2_VERSION, 0, "TLS 1.2/AES256-SHA256"}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.mode);
        uint16_t port = 0;
        int ls = raw::listen_on(RAW_IP, &port);
        ASSERT_GE(ls, 0);
        std::thread peer([&] {
            int s = raw::accept_within(ls, 10000);
            if (s < 0)
                return;
            raw::read_n(s, 24);
            raw::write_all(s, tls_grant());
            auto c = peer_ctx(true, creds().server, r.version);
            SSL *ssl = SSL_new(c.get());
            SSL_set_fd(ssl, s);
            if (SSL_accept(ssl) == 1)
                raw::sees_eof(s, 10000); /* until the client closes */
            SSL_free(ssl);
            close(s);
        });
        int rc = open_client(cli_dir(), REQUIRED, &BOUND, std::to_string(port) + "@" + RAW_IP);
        EXPECT_EQ(rc, r.rc) << log_text();
        EXPECT_EQ(tlstest::conn_mode(&cli), r.mode);
        xcomm_endp_shutdown(&ctx, &cli);
        xcomm_endp_release(&ctx, &cli);
        peer.join();
        close(ls);
    }
    EXPECT_TRUE(logged("SSL_connect to")) << log_text();
}

/* A server that grants TLS and then says nothing: the client's bound fires. */
TEST_F(Tls, SilentServerMidHandshakeIsBounded)
{
    uint16_t port = 0;
    int ls = raw::listen_on(RAW_IP, &port);
    ASSERT_GE(ls, 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        int s = raw::accept_within(ls, 10000);
        if (s < 0)
            return;
        raw::read_n(s, 24);
        raw::write_all(s, tls_grant());
        raw::sees_eof(s, 10000); /* reads the ClientHello, answers nothing */
        close(s);
        done = true;
    });
    xcomm_timeout_t short_bound{0, 400000};
    auto t0 = std::chrono::steady_clock::now();
    int rc = open_client(cli_dir(), REQUIRED, &short_bound, std::to_string(port) + "@" + RAW_IP);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    peer.join();
    close(ls);
    EXPECT_EQ(rc, XCOMM_ERR_TIMEOUT);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(done.load()); /* the client closed its socket */
}

/* A client that asks for TLS and then stops: the server closes it at its negotiation bound. */
TEST_F(Tls, SilentClientMidHandshakeIsClosed)
{
    start_server(srv_dir(), REQUIRED, 300);
    uint16_t port = (uint16_t)std::stoi(name.substr(0, name.find('@')));
    int s = raw::connect_to(SRV_IP, port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(raw::write_all(s, tls_ask()));
    EXPECT_EQ(raw::read_n(s, 24), tls_grant());
    /* Half a record header, then silence. */
    ASSERT_TRUE(raw::write_all(s, raw::bytes_t{0x16, 0x03}));
    EXPECT_TRUE(raw::sees_eof(s, 5000));
    close(s);
    for (int i = 0; i < 200 && non_listening(&srv) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); /* bounded: 2 s at most */
    EXPECT_EQ(non_listening(&srv), 0);
    EXPECT_TRUE(logged("negotiate timeout")) << log_text();
}

namespace {

/* Our own TLS client on a blocking socket to the server endpoint: negotiation, handshake. */
struct raw_tls_client_t {
    int sock = -1;
    std::unique_ptr<SSL_CTX, ctx_free_t> c;
    SSL *ssl = nullptr;

    bool open(const std::string &ip, uint16_t port)
    {
        sock = raw::connect_to(ip.c_str(), port);
        if (sock < 0 || !raw::write_all(sock, tls_ask()) || raw::read_n(sock, 24) != tls_grant())
            return false;
        c = peer_ctx(false, creds().client);
        ssl = SSL_new(c.get());
        SSL_set_fd(ssl, sock);
        return SSL_connect(ssl) == 1;
    }
    bool send(const raw::bytes_t &b, size_t piece)
    {
        for (size_t off = 0; off < b.size(); off += piece) {
            size_t n = std::min(piece, b.size() - off);
            if (SSL_write(ssl, b.data() + off, (int)n) != (int)n)
                return false;
        }
        return true;
    }
    /* Reads exactly n bytes (a receive time-out on the socket bounds it). */
    raw::bytes_t recv(size_t n)
    {
        timeval tv{5, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        raw::bytes_t b(n);
        size_t got = 0;
        while (got < n) {
            int r = SSL_read(ssl, b.data() + got, (int)(n - got));
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        b.resize(got);
        return b;
    }
    ~raw_tls_client_t()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (sock >= 0)
            close(sock);
    }
};

} // namespace

/* Records of one byte each, and a whole frame in one record that the
 * server reads in parts (bytes left inside OpenSSL must count as readable). */
TEST_F(Tls, RecordSplitsStillFrame)
{
    start_server(srv_dir(), REQUIRED);
    xcomm_endp_set_peek_sz(&srv, 40);
    uint16_t port = (uint16_t)std::stoi(name.substr(0, name.find('@')));
    for (size_t piece : {(size_t)1, (size_t)7, (size_t)100000}) {
        SCOPED_TRACE("record size " + std::to_string(piece));
        raw_tls_client_t c;
        ASSERT_TRUE(c.open(SRV_IP, port)) << log_text();
        std::string body;
        for (int i = 0; i < 3000; i++)
            body.push_back((char)('a' + i % 26));
        ASSERT_TRUE(c.send(raw::frame(1, 9, 0, 1, 0x0102030405060708ull, body), piece));
        std::string want = "r:" + body;
        raw::bytes_t hdr = c.recv(24);
        ASSERT_EQ(hdr.size(), 24u);
        EXPECT_EQ(hdr[0], 2); /* a response */
        EXPECT_EQ(raw::be32(&hdr[0]) & 0xFFFFFF, want.size());
        raw::bytes_t payload = c.recv(want.size());
        EXPECT_EQ(std::string(payload.begin(), payload.end()), want);
    }
}

/* A larger exchange over TLS, byte-exact both ways, across many messages. */
TEST_F(Tls, ManyMessagesByteExact)
{
    start_server(srv_dir(), REQUIRED);
    ASSERT_EQ(open_client(cli_dir(), REQUIRED), 0) << log_text();
    for (int i = 0; i < 40; i++) {
        std::string body((size_t)(i * 6007 + 1), (char)i);
        body[0] = 'S';
        ASSERT_TRUE(echo(body)) << i;
    }
    xcomm_stats_t st;
    xcomm_endp_get_stats(&cli, &st);
    EXPECT_EQ(st.send_errors, 0u);
}

TEST(TlsNames, VersionNames)
{
    char b[64];
    EXPECT_STREQ(tls_version_name(0x0301, b, sizeof b), "TLS 1.0");
    EXPECT_STREQ(tls_version_name(0x0302, b, sizeof b), "TLS 1.1");
    EXPECT_STREQ(tls_version_name(0x0303, b, sizeof b), "TLS 1.2");
    EXPECT_STREQ(tls_version_name(0x0304, b, sizeof b), "TLS 1.3");
    EXPECT_STREQ(tls_version_name(0x0300, b, sizeof b), "OpenSSL protocol version 768");
}

TEST(TlsConfig, FileNamesAndOptions)
{
    xcomm_endp_t e;
    e.tls_opts = XCOMM_TLS_REQUIRED;
    e.tls_configured = false;
    e.tls_ctx = nullptr;
    e.tls_ca_file = e.tls_cert_file = e.tls_key_file = nullptr;
    ASSERT_EQ(xcomm_ssl_initialize_config("/etc/qv/QUARVELIN", &e), 0);
    EXPECT_STREQ(e.tls_ca_file, "/etc/qv/QUARVELIN/cacert.pem");
    EXPECT_STREQ(e.tls_cert_file, "/etc/qv/QUARVELIN/cert.pem");
    EXPECT_STREQ(e.tls_key_file, "/etc/qv/QUARVELIN/key.pem");
    EXPECT_EQ(e.tls_opts, XCOMM_TLS_ENABLED);
    EXPECT_TRUE(e.tls_configured);
    EXPECT_EQ(xcomm_ssl_initialize_config(std::string(1020, 'd').c_str(), &e), XCOMM_ERR_ENDP);
    free(e.tls_ca_file);
    free(e.tls_cert_file);
    free(e.tls_key_file);
}

namespace {

/* Both ends of a socket pair with TLS run by the module itself. */
class TlsPair : public ::testing::Test {
  public:
    qvtest::temp_dir tmp;
    xcomm_endp_t ce{}, se{};
    xcomm_fd_t cf{}, sf{};

    void SetUp() override
    {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(fcntl(sp[i], F_SETFL, O_NONBLOCK), 0);
        cf.sock = sp[0];
        sf.sock = sp[1];
        cf.ops = sf.ops = &xcomm_plain_ops;
        ASSERT_TRUE(tlstest::write_dir(tmp.file("c"), creds().ca, creds().client));
        ASSERT_TRUE(tlstest::write_dir(tmp.file("s"), creds().ca, creds().server));
        ASSERT_EQ(xcomm_ssl_initialize_config(tmp.file("c").c_str(), &ce), 0);
        ASSERT_EQ(xcomm_ssl_initialize_config(tmp.file("s").c_str(), &se), 0);
        int crc = -1;
        std::thread client([&] { crc = xcomm_ssl_connect(&ce, &cf, xcomm_now_ms() + 10000); });
        int src = XCOMM_ERR_NOMSG;
        for (int i = 0; i < 1000 && src == XCOMM_ERR_NOMSG; i++) {
            pollfd p{sf.sock, POLLIN, 0};
            poll(&p, 1, 10);
            src = xcomm_ssl_accept(&se, &sf);
        }
        client.join();
        ASSERT_EQ(crc, 0);
        ASSERT_EQ(src, 0);
    }

    void TearDown() override
    {
        cf.ops->close(&cf, false);
        sf.ops->close(&sf, true);
        for (xcomm_endp_t *e : {&ce, &se}) {
            xcomm_ssl_release(e);
            free(e->tls_ca_file);
            free(e->tls_cert_file);
            free(e->tls_key_file);
        }
    }

    /* Reads into the vectors until they are full; bounded by polls of 5 s. */
    size_t read_all(xcomm_iov_t *iov, int cnt)
    {
        size_t want = 0, got = 0;
        for (int i = 0; i < cnt; i++)
            want += iov[i].len;
        while (got < want) {
            if (!cf.ops->readable(&cf)) {
                pollfd p{cf.sock, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    break;
            }
            int err = 0;
            long n = cf.ops->read(&cf, iov, cnt, &err);
            if (n < 0 && err == EAGAIN)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
            /* Advance the vectors past what was read, as the transport does. */
            size_t left = (size_t)n;
            for (int i = 0; i < cnt && left > 0; i++) {
                size_t take = std::min(left, iov[i].len);
                iov[i].base = (char *)iov[i].base + take;
                iov[i].len -= take;
                left -= take;
            }
        }
        return got;
    }
};

} // namespace

/* One-byte records land in the right vectors, in order. */
TEST_F(TlsPair, OneByteRecordsFillVectorsInOrder)
{
    std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (char c : text) {
        xcomm_iov_t one = {&c, 1};
        int err = 0;
        ASSERT_EQ(sf.ops->write(&sf, &one, 1, &err), 1);
    }
    char a[5], b[7], c[24];
    xcomm_iov_t iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    ASSERT_EQ(read_all(iov, 3), text.size());
    EXPECT_EQ(std::string(a, 5) + std::string(b, 7) + std::string(c, 24), text);
}

/* A record read in part leaves bytes in OpenSSL that poll cannot see: readable says so. */
TEST_F(TlsPair, BytesLeftInsideTlsCountAsReadable)
{
    std::string text(3000, 'q');
    xcomm_iov_t w = {&text[0], text.size()};
    int err = 0;
    ASSERT_EQ(sf.ops->write(&sf, &w, 1, &err), (long)text.size());
    char head[40];
    xcomm_iov_t h = {head, sizeof head};
    ASSERT_EQ(read_all(&h, 1), sizeof head);
    pollfd p{cf.sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0); /* the socket is drained... */
    EXPECT_TRUE(cf.ops->readable(&cf)); /* ...but the rest of the record waits */
    std::string rest(text.size() - sizeof head, '\0');
    xcomm_iov_t r = {&rest[0], rest.size()};
    ASSERT_EQ(read_all(&r, 1), rest.size());
    EXPECT_FALSE(cf.ops->readable(&cf));
}

/* A peer gone away: writes fail with an error, no SIGPIPE (the test would die). */
TEST_F(TlsPair, WriteToClosedPeerFailsQuietly)
{
    sf.ops->close(&sf, true);
    sf.ops = &xcomm_plain_ops;
    sf.sock = socket(AF_UNIX, SOCK_STREAM, 0); /* something for TearDown to close */
    std::string big(1 << 20, 'w');
    long n = 0;
    int err = 0;
    for (int i = 0; i < 8 && n >= 0; i++) {
        xcomm_iov_t w = {&big[0], big.size()};
        n = cf.ops->write(&cf, &w, 1, &err);
    }
    EXPECT_LT(n, 0);
    EXPECT_NE(err, EAGAIN);
}

/* Several whole records taken from the socket in one receive: what is left
 * after the first counts as readable, though the socket is drained. */
TEST_F(TlsPair, WholeRecordsReadAheadCountAsReadable)
{
    std::string parts[3] = {std::string(100, 'a'), std::string(200, 'b'), std::string(300, 'c')};
    for (std::string &s : parts) {
        xcomm_iov_t w = {&s[0], s.size()};
        int err = 0;
        ASSERT_EQ(sf.ops->write(&sf, &w, 1, &err), (long)s.size());
    }
    char first[100];
    xcomm_iov_t f = {first, sizeof first};
    ASSERT_EQ(read_all(&f, 1), sizeof first);
    EXPECT_EQ(std::string(first, sizeof first), parts[0]);
    pollfd p{cf.sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(cf.ops->readable(&cf));
    std::string rest(500, '\0');
    xcomm_iov_t r = {&rest[0], rest.size()};
    ASSERT_EQ(read_all(&r, 1), rest.size());
    EXPECT_EQ(rest, parts[1] + parts[2]);
    EXPECT_FALSE(cf.ops->readable(&cf));
}

/* A record that has arrived only in part is not readable (a poll pass would
 * spin on it); the rest arriving makes the socket readable and the read
 * completes byte-exact. */
TEST_F(TlsPair, PartialRecordIsNotReadable)
{
    std::string text(3000, 'p');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    xcomm_iov_t w = {&text[0], text.size()};
    int err = 0;
    ASSERT_EQ(sf.ops->write(&sf, &w, 1, &err), (long)text.size());
    /* Take the sealed record off the wire and hand it over in two parts. */
    std::vector<uint8_t> wire(65536);
    ssize_t got = recv(cf.sock, wire.data(), wire.size(), 0);
    ASSERT_GT(got, (ssize_t)text.size());
    size_t half = 1000;
    ASSERT_EQ(send(sf.sock, wire.data(), half, 0), (ssize_t)half);
    std::string out(text.size(), '\0');
    xcomm_iov_t r = {&out[0], out.size()};
    err = 0;
    EXPECT_EQ(cf.ops->read(&cf, &r, 1, &err), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_FALSE(cf.ops->readable(&cf));
    ASSERT_EQ(send(sf.sock, wire.data() + half, (size_t)got - half, 0), got - (ssize_t)half);
    ASSERT_EQ(read_all(&r, 1), text.size());
    EXPECT_EQ(out, text);
    EXPECT_FALSE(cf.ops->readable(&cf));
}
