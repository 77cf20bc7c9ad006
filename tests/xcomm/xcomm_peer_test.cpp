/*
 * Protocol tests against a raw-socket peer: the peer is plain BSD sockets and
 * hand-built frames, so these check the wire behaviour of our endpoints, not
 * our encoder against itself. Every socket is bound to port 0 on 127.0.0.2.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "client_fixture.h"
#include "raw_peer.h"
#include "server_loop.h"
#include "xcomm.h"

namespace {

const char *IP = "127.0.0.2";
// Five-second bound on opening a connection. xcomm_timeout_t holds seconds and microseconds, as
// wait() converts them: 1500 ms becomes {1, 500000}.
const xcomm_timeout_t BOUND{5, 0};

/* Server negotiation reply as the appliance sends it: type 6, marker 1, flags 0, CONNECT. */
raw::bytes_t neg_reply(uint32_t gen = 1)
{
    // Matches the command checked in connect_peer byte for byte except bytes 6–7, which are 0 here
    // where the client sends 0xFFFF. The gen argument lands in bytes 12–15.
    return raw::frame(6, 0x55AA, 0, 0, 0, "", gen, 0x010000);
}

// Uses steady_clock so the bounds checked below are measured on a clock that never jumps.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// Drives our client endpoint against a raw peer. Tests read the peer's side through the fixture's
// listening socket ls and the accepted socket ps.
class ClientPeer : public ClientEndpointTest {
  protected:
    ClientPeer() : ClientEndpointTest(IP) {}

    /* Connects the endpoint; the raw peer checks the command and answers. */
    void connect_peer(uint32_t peek = XCOMM_HDR_SIZE)
    {
        // The peek size has to be set before the open, since it governs how the endpoint reads
        // from the start.
        ASSERT_EQ(xcomm_endp_set_peek_sz(&endp, peek), 0);
        int rc = -1;
        // The open blocks until the negotiation reply arrives, so it runs on its own thread while
        // this thread plays the peer. Done inline, it would wait for a reply nobody writes until
        // BOUND expired.
        std::thread t([&] { rc = xcomm_endp_open_bounded(&ctx, &endp, name.c_str(), &BOUND); });
        ps = raw::accept_within(ls, 5000);
        // If accept fails, cmd stays empty, the comparison below fails, no reply is written, and
        // the open ends by its bound rather than hanging.
        raw::bytes_t cmd = ps >= 0 ? raw::read_n(ps, 24) : raw::bytes_t();
        // Type 6 in byte 0, 0x55AA at bytes 4–5, slot 0xFFFF at 6–7, seq 0 and gen 1 at bytes
        // 12–15.
        const raw::bytes_t want = {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0,
                                   0,    0,    0,    1,    0,    0,    0,    0,    0, 0, 0, 0};
        EXPECT_EQ(cmd, want);
        if (ps >= 0)
            raw::write_all(ps, neg_reply());
        // Joined before rc is read, so the thread's write to rc has finished.
        t.join();
        ASSERT_EQ(rc, 0);
    }

    xcomm_msg_t *send(uint8_t type, const std::string &body, uint64_t tag = 0)
    {
        // An empty body allocates size 0, so nothing is copied into a payload that has no scatter
        // entry.
        xcomm_msg_t *m = xcomm_msg_alloc((uint32_t)body.size());
        if (!body.empty())
            memcpy(m->sgl[0].iov_base, body.data(), body.size());
        m->hdr.type = type;
        m->hdr.tag = tag;
        // Returns 0 even when the send is only partly written (see the 16 MB request below); the
        // message stays owned by the endpoint until completed.
        EXPECT_EQ(xcomm_send_msg(&ctx, &endp, m), 0);
        return m;
    }

    int wait(xcomm_msg_t **m, int ms = 5000)
    {
        // For example 3000 ms becomes {3, 0} and 1500 ms becomes {1, 500000}.
        xcomm_timeout_t t{ms / 1000, (ms % 1000) * 1000};
        // On entry *m names the message to wait for, or nullptr to take any received message. On
        // return *m is the message that completed.
        return xcomm_endp_wait(&ctx, &endp, m, &t, XCOMM_WAIT_ANY);
    }

    // The reply is reached through m, so it is freed first, while m is still valid.
    static void free_msg(xcomm_msg_t *m)
    {
        if (m) {
            xcomm_msg_free(m->rmsg);
            xcomm_msg_free(m);
        }
    }

    xcomm_stats_t stats()
    {
        xcomm_stats_t s;
        xcomm_endp_get_stats(&endp, &s);
        return s;
    }
};

} // namespace

TEST_F(ClientPeer, RequestResponseAck)
{
    connect_peer();
    xcomm_msg_t *req = send(XCOMM_MSG_REQ, "ping", 0x1122334455667788ull);
    // 28 bytes is the 24-byte header plus "ping".
    raw::bytes_t got = raw::read_n(ps, 28);
    raw::bytes_t want = raw::frame(1, 0, 0, 1, 0x1122334455667788ull, "ping");
    EXPECT_EQ(got, want) << "first request: slot 0, seq_no 1";
    // The response names the request through its second field (slot 0) and carries the peer's own
    // id 7 in its third. The peer's seq count restarts at 1 after negotiation, as the client's
    // does.
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 0, 7, 1, 0x1122334455667788ull, "pong")));
    xcomm_msg_t *m = req;
    ASSERT_EQ(wait(&m), 0);
    ASSERT_EQ(m, req);
    EXPECT_EQ(req->status, XCOMM_MSG_DONE);
    ASSERT_NE(req->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(req->rmsg), "pong");
    // The client's counter has used 0 for negotiation and 1 for the request, so the ack takes 2.
    EXPECT_EQ(raw::read_n(ps, 24), raw::frame(4, 0, 7, 2, 0x1122334455667788ull))
        << "ack repeats msg_id and tag, takes the next seq_no";
    free_msg(req);
}

TEST_F(ClientPeer, RetransmittedCopyIsReadAndDropped)
{
    connect_peer();
    xcomm_msg_t *a = send(XCOMM_MSG_REQ, "a");
    xcomm_msg_t *b = send(XCOMM_MSG_REQ, "b");
    // Two requests of 24 + 1 bytes each.
    raw::read_n(ps, 50);
    /* Response to a, a retransmitted copy of it (old seq_no, counted by both
     * sides), then the response to b numbered after the retransmission. */
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 0, 3, 1, 0, "ra")));
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 0, 3, 1, 0, "ra")));
    // The retransmitted copy used up seq 2 on the peer's side, so b's response carries 3.
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 1, 4, 3, 0, "rb")));
    xcomm_msg_t *m = a;
    ASSERT_EQ(wait(&m), 0);
    EXPECT_EQ(a->status, XCOMM_MSG_DONE);
    m = b;
    ASSERT_EQ(wait(&m), 0);
    EXPECT_EQ(b->status, XCOMM_MSG_DONE);
    ASSERT_NE(b->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(b->rmsg), "rb");
    xcomm_stats_t s = stats();
    EXPECT_EQ(s.seq_errors, 1u);
    // The dropped copy is a 24-byte header plus its 2-byte body "ra".
    EXPECT_EQ(s.bytes_discarded, 26u);
    /* Acks for the two delivered responses carry seq_no 3 and 4. */
    raw::bytes_t acks = raw::read_n(ps, 48);
    ASSERT_EQ(acks.size(), 48u);
    // The seq field is at byte 8. The client used 1 and 2 for the requests, so its two acks take 3
    // and 4.
    EXPECT_EQ(raw::be32(&acks[8]), 3u);
    EXPECT_EQ(raw::be32(&acks[32]), 4u);
    free_msg(a);
    free_msg(b);
}

TEST_F(ClientPeer, SequenceAheadClosesConnection)
{
    connect_peer();
    xcomm_msg_t *req = send(XCOMM_MSG_REQ, "x");
    raw::read_n(ps, 25);
    // The client expects seq 1; 5 is ahead, which the framer refuses, and the endpoint drops the
    // connection.
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 0, 0, 5, 0, "r")));
    xcomm_msg_t *m = req;
    // The wait still returns 0: the request completes, but as cancelled and with no reply.
    ASSERT_EQ(wait(&m), 0);
    EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
    EXPECT_EQ(req->rmsg, nullptr);
    EXPECT_TRUE(raw::sees_eof(ps));
    EXPECT_EQ(stats().seq_errors, 1u);
    xcomm_msg_t *again = xcomm_msg_alloc(1);
    again->hdr.type = XCOMM_MSG_REQ;
    // Once the connection is gone, sends fail at once instead of queueing.
    EXPECT_EQ(xcomm_send_msg(&ctx, &endp, again), XCOMM_ERR_FD);
    xcomm_msg_free(again);
    free_msg(req);
}

TEST_F(ClientPeer, BadTypesCloseConnection)
{
    // Each bad type kills the connection, so every pass closes the old peer socket and rebuilds
    // the endpoint before connecting again.
    for (uint8_t type : {0, 7, 9, 255}) {
        SCOPED_TRACE(type);
        if (ps >= 0)
            close(ps);
        xcomm_endp_shutdown(&ctx, &endp);
        xcomm_endp_release(&ctx, &endp);
        ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 8, 0), 0);
        connect_peer();
        xcomm_msg_t *req = send(XCOMM_MSG_REQ, "x");
        raw::read_n(ps, 25);
        ASSERT_TRUE(raw::write_all(ps, raw::frame(type, 0, 0, 1, 0)));
        xcomm_msg_t *m = req;
        ASSERT_EQ(wait(&m), 0);
        EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
        EXPECT_TRUE(raw::sees_eof(ps));
        free_msg(req);
    }
}

TEST_F(ClientPeer, FramesDeliveredOneByteAtATime)
{
    // A peek size of 36 is larger than a bare header, so the endpoint must cope with a read that
    // stops mid-header.
    connect_peer(36);
    xcomm_msg_t *req = send(XCOMM_MSG_REQ, "q");
    raw::read_n(ps, 25);
    raw::bytes_t f = raw::frame(2, 0, 1, 1, 42, std::string(100, 'z'));
    for (size_t i = 0; i < f.size(); i++) {
        ASSERT_TRUE(raw::write_all(ps, raw::bytes_t{f[i]}));
        // Checked before the select for this byte, so the request is still busy even after its
        // last byte is written; only the select that reads it completes it.
        EXPECT_EQ(req->status, XCOMM_MSG_BUSY) << "byte " << i;
        xcomm_timeout_t t{5, 0};
        int rc = xcomm_select(&ctx, &endp, &t);
        ASSERT_EQ(rc, 0) << "byte " << i;
    }
    xcomm_msg_t *m = req;
    ASSERT_EQ(wait(&m), 0);
    EXPECT_EQ(req->status, XCOMM_MSG_DONE);
    ASSERT_NE(req->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(req->rmsg), std::string(100, 'z'));
    EXPECT_EQ(req->rmsg->hdr.tag, 42u);
    EXPECT_GT(stats().partial_reads, 0u);
    free_msg(req);
}

TEST_F(ClientPeer, CoalescedFramesFramedCorrectly)
{
    // Peek 40 lets one read span several of the coalesced frames. B's 70-byte body is longer than
    // the peek area, so it needs its own read.
    connect_peer(40);
    xcomm_msg_t *a = send(XCOMM_MSG_REQ, "a");
    xcomm_msg_t *b = send(XCOMM_MSG_REQ, "b");
    raw::read_n(ps, 50);
    ASSERT_TRUE(raw::write_all(ps, raw::cat({raw::frame(2, 0, 0, 1, 0, "A"),
                                             raw::frame(2, 1, 1, 2, 0, std::string(70, 'B')),
                                             raw::frame(3, 0, 2, 3, 9, ""),
                                             raw::frame(5, 0, 3, 4, 0, "dg")})));
    // Waiting for b first shows a named wait finds its reply whatever order the replies arrived
    // in.
    xcomm_msg_t *m = b;
    ASSERT_EQ(wait(&m), 0);
    ASSERT_NE(b->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(b->rmsg), std::string(70, 'B'));
    m = a;
    ASSERT_EQ(wait(&m), 0);
    ASSERT_NE(a->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(a->rmsg), "A");
    xcomm_msg_t *n = nullptr;
    ASSERT_EQ(wait(&n), 0);
    EXPECT_EQ(n->hdr.type, XCOMM_MSG_NOTIFY);
    EXPECT_EQ(n->hdr.tag, 9u);
    xcomm_msg_t *d = nullptr;
    ASSERT_EQ(wait(&d), 0);
    EXPECT_EQ(d->hdr.type, XCOMM_MSG_DATAGRAM);
    EXPECT_EQ(server_loop_t::payload(d), "dg");
    /* Three acks (two responses, one notify); the datagram is not acknowledged. */
    raw::bytes_t acks = raw::read_n(ps, 72);
    ASSERT_EQ(acks.size(), 72u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(acks[24 * i], 4);
    // A 100 ms read that finds nothing shows no fourth ack for the datagram.
    EXPECT_EQ(raw::read_n(ps, 1, 100).size(), 0u);
    free_msg(a);
    free_msg(b);
    free_msg(n);
    free_msg(d);
}

TEST_F(ClientPeer, AckProcessedWithItsHeaderAlone)
{
    connect_peer(36);
    xcomm_msg_t *n1 = send(XCOMM_MSG_NOTIFY, "n1", 5);
    // 24-byte header plus "n1".
    raw::read_n(ps, 26);
    /* An ack alone: 24 bytes, fewer than the peek size. */
    ASSERT_TRUE(raw::write_all(ps, raw::frame(4, 0, 0, 1, 5)));
    xcomm_msg_t *m = n1;
    ASSERT_EQ(wait(&m, 3000), 0);
    EXPECT_EQ(n1->status, XCOMM_MSG_DONE);
    /* An ack arriving together with the start of the next message. */
    xcomm_msg_t *n2 = send(XCOMM_MSG_NOTIFY, "n2", 6);
    raw::read_n(ps, 26);
    raw::bytes_t next = raw::frame(1, 3, 3, 3, 0, std::string(20, 'r'));
    // Splitting after 10 bytes makes the ack arrive together with a partial header. n2 must
    // complete without waiting for the rest of the request.
    raw::bytes_t head(next.begin(), next.begin() + 10), rest(next.begin() + 10, next.end());
    ASSERT_TRUE(raw::write_all(ps, raw::cat({raw::frame(4, 0, 0, 2, 6), head})));
    m = n2;
    ASSERT_EQ(wait(&m, 3000), 0);
    EXPECT_EQ(n2->status, XCOMM_MSG_DONE);
    ASSERT_TRUE(raw::write_all(ps, rest));
    xcomm_msg_t *r = nullptr;
    ASSERT_EQ(wait(&r, 3000), 0);
    EXPECT_EQ(r->hdr.type, XCOMM_MSG_REQ);
    EXPECT_EQ(server_loop_t::payload(r), std::string(20, 'r'));
    free_msg(n1);
    free_msg(n2);
    free_msg(r);
}

TEST_F(ClientPeer, MessageShorterThanPeekDeliveredAtOnce)
{
    connect_peer(40);
    // 28 bytes, fewer than the 40-byte peek. The 4000 ms check shows the endpoint does not wait
    // for the peek area to fill.
    ASSERT_TRUE(raw::write_all(ps, raw::frame(5, 0, 0, 1, 0, "tiny")));
    xcomm_msg_t *d = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wait(&d, 5000), 0);
    EXPECT_LT(ms_since(t0), 4000);
    EXPECT_EQ(server_loop_t::payload(d), "tiny");
    free_msg(d);
}

TEST_F(ClientPeer, AckDoesNotCompleteARequest)
{
    connect_peer();
    xcomm_msg_t *req = send(XCOMM_MSG_REQ, "x");
    raw::read_n(ps, 25);
    // An ack for slot 0 arrives before the response. It is counted as stale, and the request stays
    // open until the response at seq 2.
    ASSERT_TRUE(raw::write_all(ps, raw::frame(4, 0, 0, 1, 0)));
    ASSERT_TRUE(raw::write_all(ps, raw::frame(2, 0, 0, 2, 0, "ok")));
    xcomm_msg_t *m = req;
    ASSERT_EQ(wait(&m), 0);
    EXPECT_EQ(req->status, XCOMM_MSG_DONE);
    ASSERT_NE(req->rmsg, nullptr);
    EXPECT_EQ(server_loop_t::payload(req->rmsg), "ok");
    EXPECT_EQ(stats().stale_ack, 1u);
    free_msg(req);
}

TEST_F(ClientPeer, ResponsesToUnknownOrUnsentRequestsDropped)
{
    connect_peer();
    /* A request too big for the socket buffers stays partly written. */
    const uint32_t big = 16000000;
    xcomm_msg_t *req = xcomm_msg_alloc(big);
    req->hdr.type = XCOMM_MSG_REQ;
    ASSERT_EQ(xcomm_send_msg(&ctx, &endp, req), 0);
    ASSERT_LT(req->done, req->total);
    /* Responses naming a slot out of range, an empty slot, and the partly written request. */
    ASSERT_TRUE(raw::write_all(ps, raw::cat({raw::frame(2, 100, 0, 1, 0, "x"),
                                             raw::frame(2, 3, 0, 2, 0, "y"),
                                             raw::frame(2, 0, 0, 3, 0, "z")})));
    // Up to fifty one-second select passes, stopping once all three responses have been counted.
    for (int i = 0; i < 50 && stats().stale_rsp + stats().bad_rsp_slot < 3; i++) {
        xcomm_timeout_t t{1, 0};
        xcomm_select(&ctx, &endp, &t);
    }
    EXPECT_EQ(stats().bad_rsp_slot, 1u);
    EXPECT_EQ(stats().stale_rsp, 2u);
    EXPECT_EQ(req->status, XCOMM_MSG_BUSY);
    /* The peer drains the request; nobody answers it, so the bound fires. */
    std::thread drain([&] { raw::read_n(ps, 24 + big, 10000); });
    xcomm_msg_t *m = req;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(&m, 1500), XCOMM_ERR_TIMEOUT);
    EXPECT_LT(ms_since(t0), 4000);
    drain.join();
    EXPECT_EQ(m, req);
    EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
    EXPECT_FALSE(xcomm_endp_busy(&endp));
    free_msg(req);
}

TEST_F(ClientPeer, ConnectBoundedWhenPeerNeverNegotiates)
{
    // 300,000 microseconds, that is 300 ms. The listener never accepts until after the open gives
    // up, so no reply is ever written.
    xcomm_timeout_t bound{0, 300000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(xcomm_endp_open_bounded(&ctx, &endp, name.c_str(), &bound), XCOMM_ERR_TIMEOUT);
    EXPECT_LT(ms_since(t0), 3000);
    ps = raw::accept_within(ls, 1000);
    EXPECT_TRUE(raw::sees_eof(ps)) << "the half-made connection is closed";
}

TEST_F(ClientPeer, ConnectReadsShortNegotiationReply)
{
    int rc = -1;
    std::thread t([&] { rc = xcomm_endp_open_bounded(&ctx, &endp, name.c_str(), &BOUND); });
    ps = raw::accept_within(ls, 5000);
    raw::read_n(ps, 24);
    raw::bytes_t r = neg_reply();
    // Written one byte per write, so the open must assemble the 24-byte reply across several
    // reads.
    for (uint8_t byte : r)
        raw::write_all(ps, raw::bytes_t{byte});
    t.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(ClientPeer, ConnectFailuresWithoutWaiting)
{
    struct {
        const char *name;
        int rc;
    } cases[] = {
        {"10002@0.0.0.0", XCOMM_ERR_NAME},
        {"@127.0.0.2", XCOMM_ERR_NAME},
        {"127.0.0.2", XCOMM_ERR_NAME},
        {"no_such_service_qv@127.0.0.2", XCOMM_ERR_NAME},
    };
    for (const auto &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(xcomm_endp_open_bounded(&ctx, &endp, c.name, &BOUND), c.rc) << c.name;
        EXPECT_LT(ms_since(t0), 1000) << c.name;
    }
    // With the listener closed, the same good name is refused by the kernel, and the open reports
    // that distinctly from a bad name.
    close(ls);
    ls = -1;
    EXPECT_EQ(xcomm_endp_open_bounded(&ctx, &endp, name.c_str(), &BOUND), XCOMM_ERR_CONN_REFUSED);
}

TEST(XcommNames, Resolution)
{
    struct {
        const char *name;
        uint16_t def;
        int rc;
        uint16_t port;
        const char *ip;
    } cases[] = {
        {"10002@127.0.0.3", 0, 0, 10002, "127.0.0.3"},
        {"ost_mi_client_qv@127.0.0.3", 10002, 0, 10002, "127.0.0.3"},
        {"ost_mi_client_qv@127.0.0.3", 0, XCOMM_ERR_NAME, 0, ""},
        {"@127.0.0.3", 0, 0, 0, "0.0.0.0"},
        {"127.0.0.3", 0, 0, 0, "127.0.0.3"},
        {"0@127.0.0.3", 0, 0, 0, "127.0.0.3"},
    };
    for (const auto &c : cases) {
        sockaddr_in a;
        EXPECT_EQ(xcomm_name_to_svc(c.name, c.def, &a), c.rc) << c.name;
        if (c.rc != 0)
            continue;
        char ip[32];
        EXPECT_EQ(ntohs(a.sin_port), c.port) << c.name;
        EXPECT_STREQ(xcomm_svc_to_host(&a, ip, sizeof ip), c.ip) << c.name;
    }
    sockaddr_in lo;
    xcomm_name_to_svc("1@127.0.0.1", 0, &lo);
    EXPECT_FALSE(xcomm_is_remote(&lo));
    char text[64];
    EXPECT_STREQ(xcomm_svc_to_name(&lo, text, sizeof text), "1@127.0.0.1");
    xcomm_name_to_svc("1@127.0.0.3", 0, &lo);
    EXPECT_TRUE(xcomm_is_remote(&lo));
}

/* ---- raw client against our server endpoint ---- */

namespace {

class ServerPeer : public ::testing::Test {
  protected:
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    server_loop_t loop;
    uint16_t port = 0;

    void SetUp() override
    {
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
        // Port 0 takes an ephemeral port, read back below so the raw client knows where to
        // connect.
        ASSERT_EQ(xcomm_endp_init(&ctx, &endp, "0@127.0.0.2", 4, 16, 0), 0);
        // The negotiation bound lets the "nothing at all" case close within the 4 s checked there.
        xcomm_endp_set_neg_timeout(&endp, 300);
        sockaddr_in a;
        ASSERT_EQ(xcomm_endp_local_addr(&endp, &a), 0);
        port = ntohs(a.sin_port);
        loop.ctx = &ctx;
        loop.endp = &endp;
        loop.start();
    }

    void TearDown() override
    {
        // The loop thread is joined before the context is shut down under it.
        loop.join();
        xcomm_ctx_shutdown(&ctx);
    }
};

raw::bytes_t client_cmd(uint32_t gen = 1, uint8_t type = 6, uint16_t rpc = 0x55AA)
{
    // 0xFFFF in the slot field as a client sends it. The 0x010000 field is set only for the
    // negotiation type 6.
    return raw::frame(type, rpc, 0xFFFF, 0, 0, "", gen, type == 6 ? 0x010000 : 0);
}

} // namespace

TEST_F(ServerPeer, NegotiatesAndAnswers)
{
    int s = raw::connect_to("127.0.0.2", port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(raw::write_all(s, client_cmd()));
    // The server's reply differs from the client's command only at bytes 6–7, which are 0 here.
    const raw::bytes_t want = {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0x00, 0x00, 0, 0, 0, 0,
                               0,    0,    0,    1,    0,    0,    0,    0,    0, 0, 0, 0};
    EXPECT_EQ(raw::read_n(s, 24), want);
    ASSERT_TRUE(raw::write_all(s, raw::frame(1, 4, 4, 1, 77, "hi")));
    // 24-byte header plus "r:hi", the loop's answer to "hi".
    raw::bytes_t rsp = raw::read_n(s, 28);
    ASSERT_EQ(rsp.size(), 28u);
    EXPECT_EQ(rsp[0], 2);
    EXPECT_EQ(raw::be16(&rsp[4]), 4) << "rpc_id of the request";
    EXPECT_EQ(raw::be32(&rsp[8]), 1u) << "first message after negotiation";
    EXPECT_EQ(std::string(rsp.begin() + 24, rsp.end()), "r:hi");
    /* A wrong ack is stale; the right one completes the response. */
    uint16_t rsp_slot = raw::be16(&rsp[6]);
    // An ack naming a slot one past the response's slot is counted stale. The next ack, with the
    // right slot, completes and frees the response.
    ASSERT_TRUE(raw::write_all(s, raw::frame(4, 0, (uint16_t)(rsp_slot + 1), 2, 77)));
    ASSERT_TRUE(raw::write_all(s, raw::frame(4, 0, rsp_slot, 3, 77)));
    for (int i = 0; i < 100 && xcomm_endp_busy(&endp); i++)
        std::this_thread::yield(), raw::read_n(s, 1, 20);
    EXPECT_FALSE(xcomm_endp_busy(&endp)) << "response completed and freed";
    xcomm_stats_t st;
    xcomm_endp_get_stats(&endp, &st);
    EXPECT_EQ(st.stale_ack, 1u);
    close(s);
}

TEST_F(ServerPeer, RefusedCommandsCloseTheConnection)
{
    struct {
        const char *what;
        raw::bytes_t bytes;
    } cases[] = {
        {"gen_no 2", client_cmd(2)},
        {"request before negotiation", raw::frame(1, 0, 0, 0, 0, "x")},
        {"TLS asked, not enabled", client_cmd(1, 6, 0x55AD)},
        {"unknown connect code", client_cmd(1, 6, 0x1111)},
        {"bad type", raw::frame(8, 0, 0, 0, 0)},
        {"nothing at all (negotiation bound)", raw::bytes_t()},
        {"second negotiation", raw::cat({client_cmd(), client_cmd()})},
    };
    for (const auto &c : cases) {
        int s = raw::connect_to("127.0.0.2", port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(raw::write_all(s, c.bytes));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(raw::sees_eof(s, 5000)) << c.what;
        EXPECT_LT(ms_since(t0), 4000) << c.what;
        close(s);
    }
    // No refused connection ever delivered a request to the loop.
    EXPECT_EQ(loop.requests.load(), 0);
}

/* A peer that sends requests, notifications or datagrams faster than they
 * are collected: the client endpoint keeps at most its slot count (8) of
 * them; the next closes the connection, and nothing else stays allocated. */
TEST_F(ClientPeer, UncollectedReceivedMessagesAreCapped)
{
    connect_peer();
    uint64_t live0 = xcomm_msg_alloc_count() - xcomm_msg_free_count();
    raw::bytes_t flood;
    for (uint32_t seq = 1; seq <= 200; seq++)
        flood = raw::cat({flood, raw::frame(seq % 2 ? 5 : 1, 0, 0, seq, 0, "unasked")});
    raw::write_all(ps, flood);
    /* Poll passes only: nothing is collected until the connection is gone. */
    xcomm_timeout_t t{5, 0};
    for (int i = 0; i < 100 && stats().over_cap == 0; i++)
        xcomm_endp_wait(&ctx, &endp, nullptr, &t, XCOMM_WAIT_ANY);
    EXPECT_EQ(stats().over_cap, 1u);
    EXPECT_TRUE(raw::sees_eof(ps));
    // At most the eight capped messages stay allocated beyond the starting count.
    EXPECT_LE(xcomm_msg_alloc_count() - xcomm_msg_free_count(), live0 + 8);
    int collected = 0;
    xcomm_msg_t *m = nullptr;
    xcomm_timeout_t now{XCOMM_QUEUE_POLL, 0};
    // Drains the queue without blocking. Each of the eight kept messages comes back cancelled,
    // since its connection is gone.
    while (xcomm_endp_wait(&ctx, &endp, &m, &now, XCOMM_WAIT_ANY) == 0 && m != nullptr) {
        EXPECT_EQ(m->status, XCOMM_MSG_CANCELLED);
        free_msg(m);
        m = nullptr;
        collected++;
    }
    EXPECT_EQ(collected, 8);
}
