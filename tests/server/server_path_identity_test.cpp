/*
 * server_path_identity_test.cpp - path optimization moves a session only to
 * an address that proves, within a short bound, to be the same appliance:
 * never on two empty identities, and a candidate that connects but never
 * answers costs about the candidate bound, not the management bound.
 */
#include "mi_msg.h"
#include "pgn_path_optimization.h"
#include "server_fixture.h"

namespace {

class ServerPathIdentity : public ServerTest {};

TEST_F(ServerPathIdentity, CandidatesMustProveTheirIdentity)
{
    struct row_t {
        const char *what;
        const char *appliance;  /* identity of the first and of the second appliance */
        bool silent;            /* the second never answers the identity request */
    } rows[] = {
        {"both identities empty", "", false},
        {"candidate never answers", "quarvelin-sim", true},
    };
    int x = 30;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string a = "127.0.7." + std::to_string(x++);
        std::string b = "127.0.7." + std::to_string(x++);
        pgn_config.path_optimization_probe_timeout_ms = 300;
        std::string id = r.appliance;
        sim_t *sim = start_sim({a}, [&id](sim_config_t &c) { c.name = id; });
        sim_t *other = start_sim({b}, [&id](sim_config_t &c) { c.name = id; });
        ASSERT_NE(sim, nullptr);
        ASSERT_NE(other, nullptr);
        sim_set_interfaces(sim, {{a, 1000, 5u}, {b, 1000, 0u}});
        if (r.silent) {
            sim_fault_t f;
            f.msg = OST_IDENTITY;
            f.no_reply = true;
            sim_set_fault(other, &f);
        }
        /* A silent candidate used to hold the open for the management bound
         * (300 s, the test's own time-out); its bound is now 1 s. */
        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name(a, id), &sh), 0);
        EXPECT_EQ(open_address(sim), a);
        EXPECT_TRUE(requests_of(other, OST_OPEN_SERVER).empty());
        EXPECT_EQ(ops_->close_server(sh), 0);
    }
    EXPECT_TRUE(logged("gave no identity to verify other addresses against"));
}

TEST(ServerPathBound, CandidateBoundFollowsTheProbeTimeOut)
{
    EXPECT_EQ(apo_candidate_bound_ms(1), APO_CANDIDATE_BOUND_MIN_MS);
    EXPECT_EQ(apo_candidate_bound_ms(5000), 5000);
    EXPECT_EQ(apo_candidate_bound_ms(INT64_MAX), APO_CANDIDATE_BOUND_MAX_MS);
}

} // namespace
