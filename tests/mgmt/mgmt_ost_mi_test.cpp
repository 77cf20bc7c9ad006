/*
 * The management client over real loopback XCOMM connections: framing of
 * requests, copying of response bodies, frame status, refused sizes, a
 * malformed or missing response, a dropped connection and a refused connect.
 * Each test runs its own server endpoint on 127.0.19.2, port 0.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ost_mi.h"
#include "server_loop.h"
#include "xcomm.h"

namespace {

// Per-request behaviour read by answer: ECHO returns a full type-2 frame whose body is the request
// body inverted, STATUS7 also puts 7 in byte 3, SHORT_RSP sends 100 bytes, TYPE3 sends type 3,
// SILENT keeps the request unanswered and CLOSE closes the connection.
enum mode_t_ { ECHO, STATUS7, SHORT_RSP, TYPE3, SILENT, CLOSE };

// mode is atomic so a test can switch it between exchanges while the loop thread reads it in
// answer.
struct mi_server_t {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    server_loop_t loop;
    std::atomic<int> mode{ECHO};
    std::mutex held_lock;
    std::vector<xcomm_msg_t *> held; /* requests never answered */
    // Written by the loop thread and read by the tests, both under held_lock.
    std::vector<uint8_t> last_req;
    int port = 0;

    // Returns false when the context or endpoint fails to initialise or the local address cannot
    // be read, and true only when a nonzero port was found.
    bool start() {
        if (xcomm_ctx_init(&ctx) != 0 ||
            xcomm_endp_init(&ctx, &endp, "0@127.0.19.2", 4, 64, htons(10002)) != 0)
            return false;
        loop.ctx = &ctx;
        loop.endp = &endp;
        loop.on_request = [this](xcomm_msg_t *req) { return answer(req); };
        /* The listener starts at the first wait; the port is known after init. */
        sockaddr_in a = {};
        if (xcomm_endp_local_addr(&endp, &a) != 0)
            return false;
        port = ntohs(a.sin_port);
        loop.start(1);
        return port != 0;
    }

    // The payload is recorded before the mode is checked, so even swallowed or closed requests are
    // visible to the test. Every path returns true and either frees the request or keeps it in
    // held.
    bool answer(xcomm_msg_t *req) {
        {
            std::lock_guard<std::mutex> lk(held_lock);
            std::string p = server_loop_t::payload(req);
            last_req.assign(p.begin(), p.end());
        }
        int m = mode.load();
        if (m == SILENT) {
            std::lock_guard<std::mutex> lk(held_lock);
            held.push_back(req);
            return true;
        }
        if (m == CLOSE) {
            xcomm_msg_close_conn(&ctx, &endp, req);
            release(req);
            return true;
        }
        // The 100-byte reply gets no body bytes written, so the loop below never runs past its
        // end.
        uint32_t size = m == SHORT_RSP ? 100 : OST_MI_FRAME_SIZE;
        xcomm_msg_t *rsp = xcomm_msg_alloc(size);
        uint8_t *r = static_cast<uint8_t *>(rsp->sgl[0].iov_base);
        r[0] = m == TYPE3 ? 3 : 2;
        if (m == STATUS7)
            r[3] = 7;
        if (size == OST_MI_FRAME_SIZE)
            for (size_t i = 0; i < OST_MI_BODY_SIZE; i++)
                r[OST_MI_HDR_SIZE + i] = static_cast<uint8_t>(~last_req[OST_MI_HDR_SIZE + i]);
        xcomm_msg_make_response(rsp, req);
        rsp->flags |= XCOMM_MSGF_AUTOFREE;
        if (xcomm_send_msg(&ctx, &endp, rsp) != 0)
            xcomm_msg_free(rsp);
        release(req);
        return true;
    }

    static void release(xcomm_msg_t *req) {
        xcomm_msg_free(req->rmsg);
        xcomm_msg_free(req);
    }

    // The loop is joined first so answer can no longer add to held. Then the held requests are
    // freed before the context is shut down.
    ~mi_server_t() {
        loop.join();
        for (xcomm_msg_t *m : held)
            release(m);
        xcomm_ctx_shutdown(&ctx);
    }
};

// Prints only when MI_DEBUG is set in the environment, with level and line as a prefix.
static void test_log(void *, int level, const char *, unsigned long long line, const char *fmt, ...) {
    if (getenv("MI_DEBUG") == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "[%d:%llu] ", level, line);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

struct OstMi : ::testing::Test {
    mi_server_t srv;
    ost_mi_ctx_t *mi = nullptr;
    // Every test gets a fresh server and a session to it. SetUp fails unless the session exists
    // and reported error 0.
    void SetUp() override {
        ASSERT_TRUE(srv.start());
        int err = -1;
        mi = ost_mi_session("127.0.19.2", srv.port, nullptr, test_log, "", false, &err);
        ASSERT_NE(mi, nullptr) << "error " << err;
        EXPECT_EQ(err, 0);
    }
    void TearDown() override { ost_mi_free(mi); }
};

TEST_F(OstMi, ExchangeFramesRequestAndCopiesReply) {
    EXPECT_STREQ(ost_mi_peer_addr(mi), "127.0.19.2");
    EXPECT_STREQ(ost_mi_tls_dir(mi), "");
    for (size_t req_sz : {size_t(0), size_t(5), size_t(OST_MI_BODY_SIZE)}) {
        SCOPED_TRACE(req_sz);
        // The reply is prefilled with 0x77 so any byte the client leaves untouched fails the
        // check.
        std::vector<uint8_t> req(req_sz, 0x11), reply(OST_MI_BODY_SIZE, 0x77);
        ASSERT_EQ(ost_mi_xdr_req(mi, req.data(), req.size(), reply.data(), reply.size()), 0);
        std::vector<uint8_t> sent;
        {
            std::lock_guard<std::mutex> lk(srv.held_lock);
            sent = srv.last_req;
        }
        // Whatever the request size, one full frame is sent: a type-1 header, then the body padded
        // with zeros.
        ASSERT_EQ(sent.size(), size_t(OST_MI_FRAME_SIZE));
        const uint8_t hdr[OST_MI_HDR_SIZE] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(sent.data(), hdr, sizeof(hdr)), 0);
        for (size_t i = 0; i < OST_MI_BODY_SIZE; i++) {
            // With req_sz 5, bytes 0 to 4 are 0x11 and return as 0xEE, while bytes from 5 on are
            // padding 0 and return as 0xFF.
            ASSERT_EQ(sent[OST_MI_HDR_SIZE + i], i < req_sz ? 0x11 : 0) << i;
            ASSERT_EQ(reply[i], i < req_sz ? 0xEE : 0xFF) << i;
        }
    }
    /* A short reply buffer takes only its own size. */
    uint8_t small[4] = {0};
    uint8_t one = 0;
    // The 1-byte request 0 and its padding all invert to 0xFF, and only 4 bytes are copied into
    // small.
    ASSERT_EQ(ost_mi_xdr_req(mi, &one, 1, small, sizeof(small)), 0);
    EXPECT_EQ(small[0], 0xFF);
    EXPECT_EQ(small[3], 0xFF);
}

TEST_F(OstMi, FrameStatusIsReturnedWithBody) {
    srv.mode = STATUS7;
    uint8_t req[4] = {1, 2, 3, 4}, reply[8] = {0};
    // Frame status 7 becomes the return value while the body is still copied: request byte 1
    // inverts to 0xFE.
    EXPECT_EQ(ost_mi_xdr_req(mi, req, sizeof(req), reply, sizeof(reply)), 7);
    EXPECT_EQ(reply[0], 0xFE);
}

TEST_F(OstMi, OversizedRequestIsRefusedWithoutTraffic) {
    std::vector<uint8_t> req(OST_MI_BODY_SIZE + 1, 1);
    uint8_t reply[4];
    // One byte over the body size is refused before sending, as the loop's request count of 0
    // shows.
    EXPECT_EQ(ost_mi_xdr_req(mi, req.data(), req.size(), reply, sizeof(reply)), DM_ERR_BADMSG);
    EXPECT_EQ(srv.loop.requests.load(), 0);
    EXPECT_EQ(ost_mi_xdr_req(nullptr, req.data(), 1, reply, sizeof(reply)), DM_ERR_INVALID_ARGS);
}

/* Malformed responses close the connection: the exchange fails without any
 * assertion, and the next one makes a new connection. */
TEST_F(OstMi, MalformedResponsesFailTheExchange) {
    // After each malformed reply, an ECHO exchange on the same session must succeed. The session
    // is then replaced, without a logger, before the next mode.
    for (int m : {SHORT_RSP, TYPE3}) {
        SCOPED_TRACE(m);
        srv.mode = m;
        uint8_t req[4] = {0}, reply[4];
        int rc = ost_mi_xdr_req_timed(mi, req, sizeof(req), reply, sizeof(reply), 10000);
        EXPECT_LT(rc, 0);
        // The failure comes from the reply itself, not from waiting out the bound.
        EXPECT_NE(rc, XCOMM_ERR_TIMEOUT);
        srv.mode = ECHO;
        EXPECT_EQ(ost_mi_xdr_req_timed(mi, req, sizeof(req), reply, sizeof(reply), 10000), 0);
        ost_mi_free(mi);
        int err = -1;
        mi = ost_mi_session("127.0.19.2", srv.port, nullptr, nullptr, "", false, &err);
        ASSERT_NE(mi, nullptr);
    }
}

TEST_F(OstMi, ClosedConnectionIsDropped) {
    srv.mode = CLOSE;
    uint8_t req[4] = {0}, reply[4];
    EXPECT_EQ(ost_mi_xdr_req_timed(mi, req, sizeof(req), reply, sizeof(reply), 10000),
              XCOMM_ERR_DROPPED);
    // Mode stays CLOSE, so the next exchange fails too.
    EXPECT_LT(ost_mi_xdr_req_timed(mi, req, sizeof(req), reply, sizeof(reply), 10000), 0);
}

TEST_F(OstMi, SilentServerIsBounded) {
    // The request stays in held until the server is destroyed, so only the 200 bound ends the
    // exchange.
    srv.mode = SILENT;
    uint8_t req[4] = {0}, reply[4];
    EXPECT_EQ(ost_mi_xdr_req_timed(mi, req, sizeof(req), reply, sizeof(reply), 200),
              XCOMM_ERR_TIMEOUT);
}

TEST(OstMiSession, RefusedConnectAndBadArguments) {
    /* Bind and release a port so nothing listens there. */
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, "0@127.0.19.3", 1, 1, htons(10002)), 0);
    sockaddr_in a = {};
    ASSERT_EQ(xcomm_endp_local_addr(&endp, &a), 0);
    int port = ntohs(a.sin_port);
    xcomm_ctx_shutdown(&ctx);

    int err = 0;
    // Connecting to that port gives a negative error, and a null address gives
    // DM_ERR_INVALID_ARGS. A null error pointer is accepted.
    EXPECT_EQ(ost_mi_session("127.0.19.3", port, nullptr, nullptr, "", false, &err), nullptr);
    EXPECT_LT(err, 0);
    EXPECT_EQ(ost_mi_session(nullptr, port, nullptr, nullptr, "", false, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(ost_mi_session("127.0.19.3", port, nullptr, nullptr, "", false, nullptr), nullptr);
}

} // namespace
