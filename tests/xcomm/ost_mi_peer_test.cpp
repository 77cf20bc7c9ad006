/*
 * The management client against a hostile or failing raw-socket server
 * (plain BSD sockets, frames built byte by byte): messages the server may not
 * send are refused without piling up, a stalled or dropped exchange is
 * followed by a new connection for the next one, the bound is configurable,
 * and a host name as long as the server-name syntax allows is carried whole.
 * The server listens on 127.0.0.4, port 0.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "ost_mi.h"
#include "raw_peer.h"

namespace {

const char *IP = "127.0.0.4";
const size_t REQ_BYTES = XCOMM_HDR_SIZE + OST_MI_FRAME_SIZE;

/* A 4108-byte MI frame of type mi_type whose body starts with text. */
std::string mi_frame(uint8_t mi_type, const std::string &text)
{
    std::string f(OST_MI_FRAME_SIZE, '\0');
    f[0] = (char)mi_type;
    f.replace(OST_MI_HDR_SIZE, text.size(), text);
    return f;
}

/* Accepts one connection and answers its negotiation as the appliance does. */
int accept_negotiated(int ls)
{
    int s = raw::accept_within(ls, 5000);
    if (s < 0)
        return -1;
    if (raw::read_n(s, XCOMM_HDR_SIZE).size() != XCOMM_HDR_SIZE ||
        !raw::write_all(s, raw::frame(6, 0x55AA, 0, 0, 0, "", 1, 0x010000))) {
        close(s);
        return -1;
    }
    return s;
}

/* Reads one request; returns its rpc_id, or -1. */
int read_request(int s)
{
    raw::bytes_t b = raw::read_n(s, REQ_BYTES);
    return b.size() == REQ_BYTES && b[0] == XCOMM_MSG_REQ ? raw::be16(&b[4]) : -1;
}

class OstMiPeer : public ::testing::Test {
  protected:
    int ls = -1;
    uint16_t port = 0;
    std::thread server;

    void SetUp() override
    {
        ls = raw::listen_on(IP, &port);
        ASSERT_GE(ls, 0);
    }
    void TearDown() override
    {
        if (server.joinable())
            server.join();
        close(ls);
    }
    ost_mi_ctx_t *session(const std::string &host = IP)
    {
        int err = 0;
        ost_mi_ctx_t *c = ost_mi_session(host.c_str(), port, nullptr, nullptr, "", false, &err);
        EXPECT_EQ(err, 0);
        return c;
    }
};

/* A server that sends requests, notifications or datagrams of its own while
 * a request waits: the connection is closed at the first, the exchange fails
 * at once, and none of them stays allocated in the host. */
TEST_F(OstMiPeer, UnaskedMessagesAreRefusedNotQueued)
{
    for (uint8_t type : {XCOMM_MSG_REQ, XCOMM_MSG_NOTIFY, XCOMM_MSG_DATAGRAM}) {
        SCOPED_TRACE(type);
        server = std::thread([&] {
            int s = accept_negotiated(ls);
            if (s < 0 || read_request(s) < 0)
                return;
            std::string body = mi_frame(1, "unasked");
            for (uint32_t seq = 1; seq <= 2000; seq++)
                if (!raw::write_all(s, raw::frame(type, 0, (uint16_t)seq, seq, 0, body)))
                    break; /* the client closed: what we want */
            raw::sees_eof(s);
            close(s);
        });
        ost_mi_ctx_t *c = session();
        ASSERT_NE(c, nullptr);
        uint64_t live0 = xcomm_msg_alloc_count() - xcomm_msg_free_count();
        uint8_t req[8] = {1}, reply[16];
        int rc = ost_mi_xdr_req_timed(c, req, sizeof req, reply, sizeof reply, 20000);
        EXPECT_EQ(rc, XCOMM_ERR_DROPPED);
        uint64_t live1 = xcomm_msg_alloc_count() - xcomm_msg_free_count();
        EXPECT_LE(live1, live0 + 2) << "messages left allocated in the host";
        ost_mi_free(c);
        server.join();
    }
}

/* After an exchange that stalls mid-frame past its bound, or whose
 * connection drops, the next exchange makes a new connection and succeeds. */
TEST_F(OstMiPeer, NextExchangeAfterAStallOrADropConnectsAgain)
{
    struct fail_case_t {
        const char *name;
        bool stall; /* else drop */
        int want;
    };
    const fail_case_t cases[] = {{"stall mid-frame", true, XCOMM_ERR_TIMEOUT},
                                 {"drop", false, XCOMM_ERR_DROPPED}};
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.name);
        server = std::thread([&] {
            int s = accept_negotiated(ls);
            if (s < 0 || read_request(s) < 0)
                return;
            if (fc.stall) {
                raw::bytes_t half = raw::frame(2, 0, 0, 1, 0, mi_frame(2, "late"));
                half.resize(100);
                raw::write_all(s, half);
                raw::sees_eof(s); /* the client gives up and closes */
            }
            close(s);
            int s2 = accept_negotiated(ls);
            int rpc = s2 >= 0 ? read_request(s2) : -1;
            if (rpc >= 0) {
                raw::write_all(s2, raw::frame(2, (uint16_t)rpc, 0, 1, 0, mi_frame(2, "pong")));
                raw::read_n(s2, XCOMM_HDR_SIZE); /* our acknowledgement */
            }
            if (s2 >= 0)
                close(s2);
        });
        ost_mi_ctx_t *c = session();
        ASSERT_NE(c, nullptr);
        ost_mi_set_timeout(c, 300);
        uint8_t req[8] = {1}, reply[4] = {0};
        EXPECT_EQ(ost_mi_xdr_req(c, req, sizeof req, reply, sizeof reply), fc.want);
        EXPECT_EQ(ost_mi_xdr_req_timed(c, req, sizeof req, reply, sizeof reply, 10000), 0);
        EXPECT_EQ(std::string((char *)reply, 4), "pong");
        ost_mi_free(c);
        server.join();
    }
}

TEST_F(OstMiPeer, DefaultBoundIsConfigurable)
{
    server = std::thread([&] {
        int s[2];
        for (int &one : s)
            one = accept_negotiated(ls);
        for (int one : s)
            if (one >= 0) {
                raw::sees_eof(one);
                close(one);
            }
    });
    EXPECT_EQ(ost_mi_default_timeout(), OST_MI_DEFAULT_TIMEOUT_MS);
    ost_mi_set_default_timeout(1234);
    ost_mi_ctx_t *c = session();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timeout_ms, 1234);
    ost_mi_set_default_timeout(0);
    EXPECT_EQ(ost_mi_default_timeout(), OST_MI_DEFAULT_TIMEOUT_MS);
    ost_mi_ctx_t *d = session();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->timeout_ms, OST_MI_DEFAULT_TIMEOUT_MS);
    ost_mi_free(c);
    ost_mi_free(d);
}

/* "127.0.0.000...0004" is 127.0.0.4; cut to the transport's old 80-character
 * name it would be 127.0.0.0, another host. */
TEST_F(OstMiPeer, LongHostNameIsCarriedWhole)
{
    std::string host = "127.0.0." + std::string(300, '0') + "4";
    server = std::thread([&] {
        int s = accept_negotiated(ls);
        if (s >= 0) {
            raw::sees_eof(s);
            close(s);
        }
    });
    ost_mi_ctx_t *c = session(host);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ost_mi_peer_addr(c), IP);
    ost_mi_free(c);
}

} // namespace
