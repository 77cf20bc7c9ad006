/*
 * The two request layers against the simulated appliance: ostSendRequest and
 * miSendRequest over one management client, with the simulator's fault
 * knobs standing in for a misbehaving server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "comm.h"
#include "mi_comm.h"
#include "sim.h"
#include "sts_err.h"

namespace {

char SIM_NAME[] = "quarvelin-sim";

/* OST_GET_VERSION as the session set-up sends it, asking for API `api`. */
ost_get_version_request version_request(int api)
{
    ost_get_version_request req{};
    req.server_name = SIM_NAME;
    req.pgn_min_version = 9;
    req.pgn_max_version = 11;
    req.pgn_operating_version = (10 << 16) | api;
    return req;
}

class RequestLayers : public ::testing::Test {
  protected:
    void start(const char *addr)
    {
        sim_config_t cfg;
        cfg.listen = {addr};
        cfg.user = "admin";
        cfg.password = "secret";
        cfg.lsus = {"lsu1"};
        ASSERT_EQ(sim_start(&cfg, &sim_), 0);
        int err = -1;
        mi_ = ost_mi_session(addr, SIM_MGMT_PORT, nullptr, nullptr, "", false, &err);
        ASSERT_NE(mi_, nullptr) << err;
        ost_mi_set_timeout(mi_, 2000);
        ost_req_ctx_init(&ctx_, nullptr, mi_);
    }
    void TearDown() override
    {
        ost_mi_free(mi_);
        sim_stop(sim_);
    }

    int get_version(ost_get_version_reply **reply)
    {
        ost_get_version_request req = version_request(11);
        return ostSendRequest(&ctx_, OST_GET_VERSION, &req, reinterpret_cast<void **>(reply));
    }

    sim_t *sim_ = nullptr;
    ost_mi_ctx_t *mi_ = nullptr;
    ost_req_ctx_t ctx_;
};

/* Offset of the OST header's `msg` in the MI frame: 12-byte frame header,
 * then xid (8), timestamp (8), direction (4). */
const int FRAME_OST_MSG = 12 + 8 + 8 + 4;

TEST_F(RequestLayers, ost_send_request_outcomes)
{
    start("127.0.0.70");
    struct row_t {
        const char *what;
        sim_fault_t fault;
        int result;       /* ostSendRequest */
        bool has_reply;   /* a decoded record is handed out */
        int32_t sts;      /* the caller's translation of the reply status */
    };
    auto fault = [](auto set) {
        sim_fault_t f;
        f.msg = OST_GET_VERSION;
        f.count = 1;
        set(f);
        return f;
    };
    std::vector<row_t> rows = {
        {"plain answer", fault([](sim_fault_t &) {}), 0, true, 0},
        {"body status", fault([](sim_fault_t &f) {
             f.status_where = SIM_STATUS_BODY;
             f.status = SIM_ERR(31);
         }),
         0, true, STS_ENOSPC},
        {"header status", fault([](sim_fault_t &f) {
             f.status_where = SIM_STATUS_HEADER;
             f.status = SIM_ERR(16);
         }),
         0, false, 0},
        {"frame status is decoded as usual", fault([](sim_fault_t &f) {
             f.status_where = SIM_STATUS_FRAME;
             f.status = 7;
         }),
         0, true, 0},
        {"reply to another message", fault([](sim_fault_t &f) {
             f.corrupt_offset = FRAME_OST_MSG + 3;
             f.corrupt_value = 0x02; /* OST_OPEN_SERVER */
         }),
         OST_R_EREPLY, false, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_set_fault(sim_, &r.fault);
        ost_get_version_reply *reply = nullptr;
        EXPECT_EQ(get_version(&reply), r.result);
        EXPECT_EQ(reply != nullptr, r.has_reply);
        if (reply != nullptr) {
            EXPECT_EQ(ostServerErrortoStsErr((uint32_t)reply->status), r.sts);
            if (r.sts == 0) {
                EXPECT_EQ(reply->operating_version >> 16, 10);
            }
        }
        ostFreeReply(&ctx_, OST_GET_VERSION, reply);
        sim_clear_fault(sim_, SIM_ALL_FAULTS);
    }

    /* Transaction numbers count every request of the context from 1. */
    std::vector<sim_request_t> seen = sim_requests(sim_);
    ASSERT_EQ(seen.size(), rows.size());
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i].xid, i + 1);
}

TEST_F(RequestLayers, ost_send_request_refusals_and_lost_connections)
{
    start("127.0.0.71");
    /* Not in the OST table: refused without traffic. */
    EXPECT_EQ(ostSendRequest(&ctx_, OST_USER_AGENT, nullptr, nullptr), OST_R_EMSG);
    ost_req_ctx_t none;
    ost_req_ctx_init(&none, nullptr, nullptr);
    EXPECT_EQ(ostSendRequest(&none, OST_GET_VERSION, nullptr, nullptr), OST_R_EINVAL);
    EXPECT_EQ(ostSendRequest(nullptr, OST_GET_VERSION, nullptr, nullptr), OST_R_EINVAL);
    EXPECT_TRUE(sim_requests(sim_).empty());

    /* A server that swallows the request: the bound fires. */
    sim_fault_t f;
    f.msg = OST_GET_VERSION;
    f.count = 1;
    f.no_reply = true;
    sim_set_fault(sim_, &f);
    ost_get_version_reply *reply = nullptr;
    EXPECT_EQ(get_version(&reply), OST_R_EABORT);
    EXPECT_EQ(reply, nullptr);
    /* The next request makes the connection again. */
    EXPECT_EQ(get_version(&reply), 0);
    EXPECT_NE(reply, nullptr);
    ostFreeReply(&ctx_, OST_GET_VERSION, reply);
}

TEST_F(RequestLayers, ost_send_request_connection_closed_by_server)
{
    start("127.0.0.72");
    sim_fault_t f;
    f.msg = OST_GET_VERSION;
    f.close_conn = true;
    sim_set_fault(sim_, &f);
    ost_get_version_reply *reply = nullptr;
    EXPECT_EQ(get_version(&reply), OST_R_EABORT);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(RequestLayers, mi_send_request_outcomes)
{
    start("127.0.0.73");
    ost_get_version_request req = version_request(11);

    ost_get_version_reply reply{};
    EXPECT_EQ(miSendRequest(mi_, OST_GET_VERSION, &req, &reply), 0);
    EXPECT_EQ(reply.operating_version >> 16, 10);
    mi_free_reply(OST_GET_VERSION, &reply);

    /* Records that do not match the message's bodies: refused, no traffic. */
    sim_clear_requests(sim_);
    EXPECT_EQ(miSendRequest(mi_, OST_USER_AGENT, &req, &reply), MI_R_EINVAL);
    EXPECT_EQ(miSendRequest(mi_, OST_GET_VERSION, nullptr, &reply), MI_R_EINVAL);
    EXPECT_EQ(miSendRequest(mi_, OST_GET_EVENT, &req, &reply), MI_R_EBADMSG);
    EXPECT_EQ(miSendRequest(nullptr, OST_GET_VERSION, &req, &reply), MI_R_EINVAL);
    EXPECT_TRUE(sim_requests(sim_).empty());

    /* A failure in the frame status is EIO whatever its value. */
    sim_fault_t f;
    f.msg = OST_GET_VERSION;
    f.count = 1;
    f.status_where = SIM_STATUS_FRAME;
    f.status = 3;
    sim_set_fault(sim_, &f);
    EXPECT_EQ(miSendRequest(mi_, OST_GET_VERSION, &req, &reply), MI_R_EIO);

    /* A reply of the wrong direction is a bad message. Direction sits after
     * xid and timestamp in the body. */
    f.status_where = SIM_STATUS_NONE;
    f.corrupt_offset = 12 + 16 + 3;
    f.corrupt_value = 0;
    sim_set_fault(sim_, &f);
    EXPECT_EQ(miSendRequest(mi_, OST_GET_VERSION, &req, &reply), MI_R_EBADMSG);
    mi_free_reply(OST_GET_VERSION, &reply);

    /* The user agent carries no reply body, but a refusal stated in its
     * reply header is not a success: before an open the simulator answers
     * it with an access error in the header. */
    char agent[] = "QUARVELIN OST plugin 11.1.1 (via test), Linux";
    ost_name ua{};
    ua.name = agent;
    EXPECT_EQ(miSendRequest(mi_, OST_USER_AGENT, &ua, nullptr), MI_R_EIO);
    std::vector<sim_request_t> seen = sim_requests(sim_);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().msg, OST_USER_AGENT);
    EXPECT_EQ(seen.back().text, agent);
}

TEST_F(RequestLayers, many_threads_share_one_client)
{
    start("127.0.0.74");
    const int THREADS = 8, ROUNDS = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                if (t % 2 == 0) {
                    ost_get_version_reply *reply = nullptr;
                    if (get_version(&reply) != 0 || reply == nullptr ||
                        reply->operating_version >> 16 != 10)
                        failures++;
                    ostFreeReply(&ctx_, OST_GET_VERSION, reply);
                } else {
                    ost_get_version_request req = version_request(9);
                    ost_get_version_reply reply{};
                    if (miSendRequest(mi_, OST_GET_VERSION, &req, &reply) != 0 ||
                        reply.operating_version >> 16 != 10)
                        failures++;
                    mi_free_reply(OST_GET_VERSION, &reply);
                }
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sim_requests(sim_).size(), (size_t)(THREADS * ROUNDS));
    /* The OST context numbered its own requests without a gap. */
    EXPECT_EQ(ctx_.xid, (uint32_t)(THREADS / 2 * ROUNDS));
}

TEST_F(RequestLayers, tls_directory_with_a_plain_appliance)
{
    start("127.0.0.75");
    /* A TLS directory alone leaves the session plain (the appliance does not
     * require TLS); requiring encryption of an appliance without TLS refuses
     * the session instead of sending in clear. */
    int err = -1;
    ost_mi_ctx_t *plain =
        ost_mi_session("127.0.0.75", SIM_MGMT_PORT, nullptr, nullptr, "/nonexistent/tls", false, &err);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(ost_mi_tls_dir(plain), "/nonexistent/tls");
    EXPECT_STREQ(ost_mi_peer_addr(plain), "127.0.0.75");
    ost_mi_free(plain);
    EXPECT_EQ(ost_mi_session("127.0.0.75", SIM_MGMT_PORT, nullptr, nullptr, "/nonexistent/tls",
                             true, &err),
              nullptr);
    EXPECT_EQ(err, XCOMM_ERR_NEGOTIATE);
}

} // namespace
