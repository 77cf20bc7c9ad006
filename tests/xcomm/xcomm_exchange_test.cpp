/*
 * Our client endpoint against our server endpoint over loopback (port 0 on
 * 127.0.0.3): concurrent requests, cancellation when a connection drops,
 * bounded waits, slot exhaustion and reuse of connection records.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "server_loop.h"
#include "xcomm.h"

namespace {

// The first field is whole seconds and the second microseconds, as the check that {0, 300000}
// waits at least 250 ms shows.
const xcomm_timeout_t BOUND{5, 0};

int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// Global because the close hook is a plain function pointer. Only closes with reason
// XCOMM_ERR_CLOSED are counted, and each test that uses it resets it first.
std::atomic<int> g_closed{0};

void count_close(xcomm_endp_t *, xcomm_fd_t *, int reason)
{
    if (reason == XCOMM_ERR_CLOSED)
        g_closed++;
}

class Exchange : public ::testing::Test {
  protected:
    xcomm_ctx_t ctx;
    xcomm_endp_t srv, cli;
    server_loop_t loop;
    std::string name;

    // server_conns sets the server's connection records and client_oreqs the client's request
    // slots (two slots make the third send busy in SlotsAndQueuePoll). The server binds port 0,
    // its chosen port forms name, and its threads start before the client opens so the server side
    // is being waited on during negotiation.
    void start(uint32_t server_conns, uint32_t client_oreqs, int server_threads = 1)
    {
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
        ASSERT_EQ(xcomm_endp_init(&ctx, &srv, "0@127.0.0.3", server_conns, 64, 0), 0);
        ASSERT_EQ(xcomm_endp_init(&ctx, &cli, nullptr, 1, client_oreqs, 0), 0);
        sockaddr_in a;
        ASSERT_EQ(xcomm_endp_local_addr(&srv, &a), 0);
        name = std::to_string(ntohs(a.sin_port)) + "@127.0.0.3";
        loop.ctx = &ctx;
        loop.endp = &srv;
        loop.start(server_threads);
        ASSERT_EQ(xcomm_endp_open_bounded(&ctx, &cli, name.c_str(), &BOUND), 0);
    }

    void TearDown() override
    {
        // The loop threads are joined before the context is shut down, so no thread is still
        // waiting on the endpoints it tears down.
        loop.join();
        xcomm_ctx_shutdown(&ctx);
    }

    xcomm_msg_t *request(const std::string &body)
    {
        xcomm_msg_t *m = xcomm_msg_alloc((uint32_t)body.size());
        memcpy(m->sgl[0].iov_base, body.data(), body.size());
        m->hdr.type = XCOMM_MSG_REQ;
        return m;
    }

    static void free_msg(xcomm_msg_t *m)
    {
        // The response is freed as well as the request, since the caller owns both once a wait
        // returns.
        xcomm_msg_free(m->rmsg);
        xcomm_msg_free(m);
    }
};

} // namespace

TEST_F(Exchange, ManyThreadsOneClientEndpoint)
{
    // Four threads send 60 requests each (240 in all) through 8 client slots, with two server
    // threads answering.
    start(4, 8, 2);
    const int THREADS = 4, EACH = 60;
    std::atomic<int> ok{0}, bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < EACH; i++) {
                std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                xcomm_msg_t *m = request(body);
                // The high 32 bits of the tag hold the thread and the low 32 the index. The echoed
                // response must carry the same tag back.
                m->hdr.tag = (uint64_t)t << 32 | (uint64_t)i;
                int rc;
                int tries = 0;
                // XCOMM_ERR_BUSY means every slot is in use; the thread yields and retries up to
                // 100000 times before counting a failure.
                while ((rc = xcomm_send_msg(&ctx, &cli, m)) == XCOMM_ERR_BUSY && tries++ < 100000)
                    std::this_thread::yield();
                if (rc != 0) {
                    bad++;
                    xcomm_msg_free(m);
                    continue;
                }
                xcomm_msg_t *w = m;
                rc = xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY);
                // Success needs the wait to return this thread's own message (w == m), a completed
                // status, and a reply whose body and tag match.
                if (rc == 0 && w == m && m->status == XCOMM_MSG_DONE && m->rmsg &&
                    server_loop_t::payload(m->rmsg) == "r:" + body &&
                    m->rmsg->hdr.tag == m->hdr.tag)
                    ok++;
                else
                    bad++;
                free_msg(m);
            }
        });
    }
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), THREADS * EACH);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(loop.requests.load(), THREADS * EACH);
    // Every slot must be free again once all 240 exchanges are done.
    EXPECT_FALSE(xcomm_endp_busy(&cli));
    xcomm_endp_shutdown(&ctx, &cli);
}

TEST_F(Exchange, DroppedConnectionCancelsEveryPendingMessage)
{
    std::mutex mu;
    std::vector<xcomm_msg_t *> held;
    // The server keeps every request unanswered, so all five stay pending on the client.
    loop.on_request = [&](xcomm_msg_t *m) {
        std::lock_guard<std::mutex> g(mu);
        held.push_back(m);
        return true;
    };
    start(2, 8);
    xcomm_hooks_t hooks{};
    hooks.close_cb = count_close;
    xcomm_endp_set_hooks(&cli, &hooks);
    g_closed = 0;
    std::vector<xcomm_msg_t *> reqs;
    for (int i = 0; i < 5; i++) {
        reqs.push_back(request("p" + std::to_string(i)));
        ASSERT_EQ(xcomm_send_msg(&ctx, &cli, reqs.back()), 0);
    }
    /* Drive the client until the server holds all five. */
    for (int i = 0; i < 200 && loop.requests.load() < 5; i++) {
        xcomm_timeout_t t{0, 20000};
        xcomm_endp_wait(&ctx, &cli, nullptr, &t, XCOMM_WAIT_ANY);
    }
    ASSERT_EQ(loop.requests.load(), 5);
    {
        std::lock_guard<std::mutex> g(mu);
        // All five requests share one connection. Closing it through held[0] succeeds, and a
        // second close through held[1] finds it already gone and gets XCOMM_ERR_FD.
        ASSERT_EQ(xcomm_msg_close_conn(&ctx, &srv, held[0]), 0);
        EXPECT_EQ(xcomm_msg_close_conn(&ctx, &srv, held[1]), XCOMM_ERR_FD);
        /* Answering on the closed connection is refused, even if the record is reused. */
        xcomm_msg_t *rsp = xcomm_msg_alloc(1);
        xcomm_msg_make_response(rsp, held[2]);
        // The refused response is still owned here, so it is freed by hand.
        EXPECT_EQ(xcomm_send_msg(&ctx, &srv, rsp), XCOMM_ERR_FD);
        xcomm_msg_free(rsp);
    }
    auto t0 = std::chrono::steady_clock::now();
    // Each wait returns with the request cancelled and no response attached. The 4000 ms check,
    // below BOUND, shows they end through cancellation rather than timing out.
    for (xcomm_msg_t *r : reqs) {
        xcomm_msg_t *w = r;
        ASSERT_EQ(xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY), 0);
        EXPECT_EQ(r->status, XCOMM_MSG_CANCELLED);
        EXPECT_EQ(r->rmsg, nullptr);
        free_msg(r);
    }
    EXPECT_LT(ms_since(t0), 4000);
    // The client's close hook runs once for the single dropped connection.
    EXPECT_EQ(g_closed.load(), 1);
    EXPECT_FALSE(xcomm_endp_busy(&cli));
    // Server threads are joined before the held requests are freed, so none of them still touches
    // those messages.
    loop.join();
    for (xcomm_msg_t *m : held)
        xcomm_msg_free(m);
}

TEST_F(Exchange, WaitBoundClosesAndReconnectReusesRecords)
{
    std::atomic<bool> answer{false};
    std::vector<xcomm_msg_t *> held;
    loop.on_request = [&](xcomm_msg_t *m) {
        if (answer.load())
            return false;
        held.push_back(m);
        return true;
    };
    start(1, 4); /* one connection record on the server: reuse after close */
    xcomm_msg_t *r = request("never");
    ASSERT_EQ(xcomm_send_msg(&ctx, &cli, r), 0);
    xcomm_timeout_t t{0, 300000};
    xcomm_msg_t *w = r;
    auto t0 = std::chrono::steady_clock::now();
    // The 300 ms bound expires, and the wait returns the message cancelled instead of leaving it
    // in its slot.
    EXPECT_EQ(xcomm_endp_wait(&ctx, &cli, &w, &t, XCOMM_WAIT_ANY), XCOMM_ERR_TIMEOUT);
    int64_t took = ms_since(t0);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(w, r);
    EXPECT_EQ(r->status, XCOMM_MSG_CANCELLED);
    EXPECT_FALSE(xcomm_endp_busy(&cli)) << "nothing left that a late reply could land in";
    free_msg(r);
    xcomm_msg_t *again = request("x");
    // After the time-out the connection is closed, so a send fails with XCOMM_ERR_FD. again is
    // still owned here and is reused below.
    EXPECT_EQ(xcomm_send_msg(&ctx, &cli, again), XCOMM_ERR_FD);
    /* Reconnect: fresh sequence numbers on both sides, same records. */
    answer = true;
    // Reconnects the same client endpoint. The server's single record has to be reused, and answer
    // now makes the server echo.
    ASSERT_EQ(xcomm_connect_bounded(&ctx, &cli, name.c_str(), &BOUND), 0);
    for (int i = 0; i < 3; i++) {
        // The same message object is sent three times; its response is freed and rmsg cleared
        // before each resend.
        ASSERT_EQ(xcomm_send_msg(&ctx, &cli, again), 0);
        w = again;
        ASSERT_EQ(xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY), 0);
        ASSERT_EQ(again->status, XCOMM_MSG_DONE);
        EXPECT_EQ(server_loop_t::payload(again->rmsg), "r:x");
        xcomm_msg_free(again->rmsg);
        again->rmsg = nullptr;
    }
    xcomm_msg_free(again);
    loop.join();
    for (xcomm_msg_t *m : held)
        xcomm_msg_free(m);
}

TEST_F(Exchange, SlotsAndQueuePoll)
{
    std::vector<xcomm_msg_t *> held;
    loop.on_request = [&](xcomm_msg_t *m) {
        held.push_back(m);
        return true;
    };
    start(1, 2);
    xcomm_msg_t *none = nullptr;
    xcomm_timeout_t qp{XCOMM_QUEUE_POLL, 0};
    auto t0 = std::chrono::steady_clock::now();
    // With a queue poll and nothing pending, the wait returns 0 at once and leaves the output
    // null.
    EXPECT_EQ(xcomm_endp_wait(&ctx, &cli, &none, &qp, XCOMM_WAIT_ANY), 0);
    EXPECT_EQ(none, nullptr);
    // XCOMM_WAIT_PENDING with nothing pending fails with XCOMM_ERR_NOMSG right away, not after
    // BOUND; the 1000 ms check covers both calls.
    EXPECT_EQ(xcomm_endp_wait(&ctx, &cli, &none, &BOUND, XCOMM_WAIT_PENDING), XCOMM_ERR_NOMSG);
    EXPECT_LT(ms_since(t0), 1000);
    xcomm_msg_t *a = request("a"), *b = request("b"), *c = request("c");
    ASSERT_EQ(xcomm_send_msg(&ctx, &cli, a), 0);
    ASSERT_EQ(xcomm_send_msg(&ctx, &cli, b), 0);
    // With two slots the third send is refused and counted in no_free_slot. The first two got
    // rpc_ids 0 and 1 in send order.
    EXPECT_EQ(xcomm_send_msg(&ctx, &cli, c), XCOMM_ERR_BUSY);
    xcomm_stats_t st;
    xcomm_endp_get_stats(&cli, &st);
    EXPECT_EQ(st.no_free_slot, 1u);
    EXPECT_EQ(a->hdr.rpc_id, 0);
    EXPECT_EQ(b->hdr.rpc_id, 1);
    // c was refused, so the caller still owns it.
    xcomm_msg_free(c);
    xcomm_endp_shutdown(&ctx, &cli); /* cancels and frees a and b */
    loop.join();
    for (xcomm_msg_t *m : held)
        xcomm_msg_free(m);
}

TEST_F(Exchange, BulkPayloadsBothWays)
{
    start(1, 4);
    std::string big(256 * 1024, '\0');
    // Within each 256-byte run every byte value differs, so a lost, doubled or misplaced chunk
    // inside a run changes the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 131 + 7);
    // Four 256 KiB round trips over the same connection, each checked against the full echoed
    // body.
    for (int i = 0; i < 4; i++) {
        xcomm_msg_t *m = request(big);
        ASSERT_EQ(xcomm_send_msg(&ctx, &cli, m), 0);
        xcomm_msg_t *w = m;
        ASSERT_EQ(xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY), 0);
        ASSERT_EQ(m->status, XCOMM_MSG_DONE);
        EXPECT_TRUE(server_loop_t::payload(m->rmsg) == "r:" + big);
        free_msg(m);
    }
}
