/*
 * reliab_session_test.cpp - a server handle whose management connection was
 * lost and made again: the new connection is negotiated, authorized and
 * opened again with the handle's credentials before the request that found
 * it gone, so the handle stays usable; a session set-up that loses its
 * connection is tried again a bounded number of times; one the server
 * refuses fails the request with a clear code and an ERROR line, and a
 * later request tries again.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "../server/server_fixture.h"
#include "ost_mi.h"

namespace {

class ReliabSession : public ServerTest {
  protected:
    void TearDown() override {
        ost_mi_set_default_timeout(0);
        ServerTest::TearDown();
    }

    /* The LSU names the handle lists; *rc gets the first failure. */
    std::vector<std::string> lsus(sts_server_handle_t sh, int *rc) {
        std::vector<std::string> out;
        sts_lsu_list_handle_t list = nullptr;
        *rc = ops_->open_lsu_list(sh, nullptr, &list);
        char n[STS_MAX_LSU_NAME];
        while (*rc == 0) {
            *rc = ops_->list_lsu(list, n);
            if (*rc == 0)
                out.push_back(n);
        }
        if (*rc == STS_ENO_MORE)
            *rc = 0;
        if (list != nullptr) {
            int crc = ops_->close_lsu_list(list);
            if (crc != 0)
                crc = ops_->close_lsu_list(list);
            if (*rc == 0)
                *rc = crc;
        }
        return out;
    }

    /* Drops the management connection: the next server-properties request
     * is carried out and the connection closed instead of the answer. */
    void drop_connection(sim_t *sim, sts_server_handle_t sh) {
        sim_fault_t f;
        f.msg = OST_GET_SERVER_PROP;
        f.count = 1;
        f.close_conn = true;
        sim_set_fault(sim, &f);
        sts_server_info_t info;
        EXPECT_NE(ops_->get_server_prop(sh, &info), 0) << "the dropped request fails";
    }
};

const std::vector<std::string> ALL_LSUS = {"lsu-a", "lsu-b", "lsu-c"};

TEST_F(ReliabSession, AHandleIsUsableAfterItsConnectionIsMadeAgain) {
    sim_t *sim = start_sim({"127.0.25.1"});
    ASSERT_NE(sim, nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.25.1"), &sh), 0);
    auto first_open = requests_of(sim, OST_OPEN_SERVER);
    ASSERT_EQ(first_open.size(), 1u);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        sim_clear_requests(sim);
        drop_connection(sim, sh);
        int rc = -1;
        EXPECT_EQ(lsus(sh, &rc), ALL_LSUS);
        EXPECT_EQ(rc, 0);
        /* The new connection was opened as the first one was, with the same
         * credentials, before the list. */
        auto opens = requests_of(sim, OST_OPEN_SERVER);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].text, first_open[0].text);
        auto auths = requests_of(sim, OST_AUTHENTICATE_CLIENT);
        ASSERT_EQ(auths.size(), 1u);
        EXPECT_EQ(auths[0].text, SIM_USER);
        EXPECT_EQ(requests_of(sim, OST_GET_VERSION).size(), 1u);
        std::vector<uint32_t> order;
        for (const sim_request_t &r : sim_requests(sim))
            if (r.conn == opens[0].conn)
                order.push_back(r.msg);
        ASSERT_GE(order.size(), 5u);
        EXPECT_EQ(order[0], OST_GET_VERSION);
        EXPECT_EQ(order[1], OST_CONFIG_GET_AUTH_ATTR);
        EXPECT_EQ(order[2], OST_AUTHENTICATE_CLIENT);
        EXPECT_EQ(order[3], OST_OPEN_SERVER);
    }
    EXPECT_TRUE(logged("open again on the new management connection"));
    sts_server_info_t info;
    EXPECT_EQ(ops_->get_server_prop(sh, &info), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

/* Faults of the session set-up itself, after the connection was dropped. */
TEST_F(ReliabSession, SessionSetUpFaultsAreRetriedOrReportedWithinTheBound) {
    const int BOUND_MS = 800;
    ost_mi_set_default_timeout(BOUND_MS);
    sim_t *sim = start_sim({"127.0.25.2"});
    ASSERT_NE(sim, nullptr);
    struct case_t {
        const char *what;
        uint32_t msg; /* the set-up exchange the fault hits */
        int count;    /* 0: until cleared */
        bool drop;    /* drop the connection (else: refuse with a status) */
        bool no_reply;
        bool lists;   /* the list works at once */
    };
    const case_t cases[] = {
        {"one set-up drops its connection", OST_AUTHENTICATE_CLIENT, 1, true, false, true},
        {"two set-ups drop their connection", OST_GET_VERSION, 2, true, false, true},
        {"every set-up drops its connection", OST_CONFIG_GET_AUTH_ATTR, 0, true, false, false},
        {"the server refuses the login", OST_AUTHENTICATE_CLIENT, 0, false, false, false},
        {"the server refuses the open", OST_OPEN_SERVER, 0, false, false, false},
        {"the login is never answered", OST_AUTHENTICATE_CLIENT, 1, false, true, false},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(msg_lock_);
            messages_.clear();
        }
        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name("127.0.25.2"), &sh), 0);
        drop_connection(sim, sh);
        sim_fault_t f;
        f.msg = k.msg;
        f.count = k.count;
        f.close_conn = k.drop;
        f.no_reply = k.no_reply;
        if (!k.drop && !k.no_reply) {
            f.status_where = SIM_STATUS_BODY;
            f.status = SIM_ERR_AUTH;
        }
        sim_set_fault(sim, &f);
        auto t0 = std::chrono::steady_clock::now();
        int rc = -1;
        std::vector<std::string> got = lsus(sh, &rc);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(s, 3.0 * BOUND_MS / 1000 + 2) << "bounded by the request's bound";
        if (k.lists) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, ALL_LSUS);
        } else {
            EXPECT_GE(rc, 2060000) << "a clear STS code";
            EXPECT_LE(rc, 2060099);
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(logged("made again, but not its session"));
        }
        /* With the fault gone, the next request makes the session. */
        sim_clear_fault(sim, SIM_ALL_FAULTS);
        got = lsus(sh, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, ALL_LSUS);
        EXPECT_EQ(ops_->close_server(sh), 0);
    }
    EXPECT_EQ(open_handle_count.load(), 0);
}

/* Threads sharing one handle while its connection is dropped again and
 * again: each drop fails one request, the others find the connection and
 * the session made again (also run under ThreadSanitizer). */
TEST_F(ReliabSession, ThreadsSharingAHandleGetThroughRepeatedDrops) {
    sim_t *sim = start_sim({"127.0.25.3"});
    ASSERT_NE(sim, nullptr);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.25.3"), &sh), 0);
    const int THREADS = 3, EACH = 12, DROPS = 6;
    sim_fault_t f;
    f.msg = OST_GET_SERVER_PROP;
    f.count = DROPS;
    f.close_conn = true;
    sim_set_fault(sim, &f);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; i++) {
                sts_server_info_t info;
                if (ops_->get_server_prop(sh, &info) != 0)
                    failed++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed.load(), DROPS) << "one failure per drop, none besides";
    int rc = -1;
    EXPECT_EQ(lsus(sh, &rc), ALL_LSUS);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

} // namespace
