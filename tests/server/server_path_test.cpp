/*
 * server_path_test.cpp - path optimization against simulated appliances with
 * several interfaces: one table of situations, each checking the address
 * the session ends up on and that the open succeeds.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mi_msg.h"
#include "pgn_path_optimization.h"
#include "server_fixture.h"

namespace {

/* A listener whose accept queue is full: connects to it stay pending. */
struct stalled_listener_t {
    // Listening socket bound to APO_PORT on the given address; it stays -1 only if socket creation
    // fails.
    int lfd = -1;
    // The one client connection that fills the accept queue; it stays -1 when bind or listen
    // fails, and nothing is queued then.
    int filler = -1;
    explicit stalled_listener_t(const char *addr)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(APO_PORT);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A backlog of 0 plus the filler connect below fills the queue, so a later connect to this
        // address stays pending instead of being refused; if bind or listen fails the constructor
        // returns with only lfd open.
        if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 0) != 0)
            return;
        filler = socket(AF_INET, SOCK_STREAM, 0);
        // Never accepted, so it keeps its queue slot until the destructor closes it.
        connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    // Closes the filler before the listener; a descriptor still at -1 is skipped.
    ~stalled_listener_t()
    {
        if (filler >= 0)
            close(filler);
        if (lfd >= 0)
            close(lfd);
    }
};

// Ranks by the second field, higher first (9 before 5), then by the third, lower first (.3 with 1
// before .2 with 7); on a full tie the primary named in the call wins, so .4 precedes .1 though
// both are {5, 3}.
TEST(PathSort, ranking)
{
    std::vector<apo_iface_t> v = {
        {"10.0.0.1", 5, 3}, {"10.0.0.2", 9, 7}, {"10.0.0.3", 9, 1}, {"10.0.0.4", 5, 3}};
    apo_sort(&v, "10.0.0.4");
    EXPECT_EQ(v[0].address, "10.0.0.3");
    EXPECT_EQ(v[1].address, "10.0.0.2");
    EXPECT_EQ(v[2].address, "10.0.0.4");
    EXPECT_EQ(v[3].address, "10.0.0.1");
    // apo_id_text renders an empty ID as a marker and other bytes as uppercase hex, two digits per
    // byte.
    EXPECT_EQ(apo_id_text({}), "<empty ID>");
    EXPECT_EQ(apo_id_text({0x0A, 0xFF}), "0AFF");
}

// Each row gets a fresh pair of loopback addresses; the second is made better, worse, blacklisted,
// absent, stalled or foreign, and the row states whether OST_OPEN_SERVER ends on the first or the
// second.
TEST_F(ServerTest, path_optimization_table)
{
    enum { STAY, MOVE };
    struct row_t {
        const char *what;
        int outcome;             /* where OST_OPEN_SERVER arrives: first or second address */
        const char *blacklist;   /* null: none */
        bool primary_best;       /* interfaces rank the primary first */
        bool other_appliance;    /* second address belongs to another appliance */
        bool stalled;            /* second address never completes a connect */
        bool nothing_there;      /* second address: nothing listens */
        uint32_t fault_msg;      /* fault knob on the first appliance */
        uint32_t fault_status;
        const char *appliance;   /* appliance identity and server name */
        bool want_interfaces;    /* OST_INTERFACES is asked for */
    } rows[] = {
        {"better address", MOVE, nullptr, false, false, false, false, 0, 0, "quarvelin-sim", true},
        {"blacklist *", STAY, "*", false, false, false, false, 0, 0, "quarvelin-sim", false},
        {"better address blacklisted", STAY, "B", false, false, false, false, 0, 0,
         "quarvelin-sim", true},
        {"primary already best", STAY, nullptr, true, false, false, false, 0, 0, "quarvelin-sim",
         true},
        {"slow address", STAY, nullptr, false, false, true, false, 0, 0, "quarvelin-sim", true},
        {"nothing listens", STAY, nullptr, false, false, false, true, 0, 0, "quarvelin-sim", true},
        {"wrong identity", STAY, nullptr, false, true, false, false, 0, 0, "quarvelin-sim", true},
        {"failed identity, empty appliance id", STAY, nullptr, false, false, false, false,
         OST_IDENTITY, SIM_ERR(17), "", true},
        {"interfaces not supported", STAY, nullptr, false, false, false, false, OST_INTERFACES,
         0x21E00022u, "quarvelin-sim", true},
        {"interfaces fail", STAY, nullptr, false, false, false, false, OST_INTERFACES, SIM_ERR(17),
         "quarvelin-sim", true},
    };
    // Row i uses 127.0.0.(120+2i) and (121+2i): row 0 moves to .121 and row 3 keeps primary .126,
    // which the log checks after the loop rely on.
    int x = 120;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string a = "127.0.0." + std::to_string(x++);
        std::string b = "127.0.0." + std::to_string(x++);
        pgn_config.path_optimization_blacklist.clear();
        // "B" stands for this row's second address, resolved here because it differs per row; "*"
        // is passed through as it is.
        if (r.blacklist != nullptr)
            pgn_config.path_optimization_blacklist.push_back(
                std::string(r.blacklist) == "B" ? b : r.blacklist);
        pgn_config.path_optimization_probe_timeout_ms = 300;

        std::string appliance = r.appliance;
        // The simulator listens on the second address only when the row does not put another
        // appliance, a stalled listener or nothing there instead.
        bool two_addresses = !r.other_appliance && !r.stalled && !r.nothing_there;
        std::vector<std::string> addrs = two_addresses ? std::vector<std::string>{a, b}
                                                       : std::vector<std::string>{a};
        sim_t *sim = start_sim(addrs, [&appliance](sim_config_t &c) { c.name = appliance; });
        ASSERT_NE(sim, nullptr);
        sim_t *other = nullptr;
        if (r.other_appliance)
            other = start_sim({b}, [](sim_config_t &c) { c.name = "another-appliance"; });
        std::unique_ptr<stalled_listener_t> stall;
        if (r.stalled)
            stall = std::make_unique<stalled_listener_t>(b.c_str());
        // A lower third field ranks better: the second address gets 0 and the first 5 unless
        // primary_best swaps them.
        sim_set_interfaces(sim, {{a, 1000, r.primary_best ? 0u : 5u},
                                 {b, 1000, r.primary_best ? 5u : 0u}});
        if (r.fault_msg != 0) {
            sim_fault_t f;
            f.msg = r.fault_msg;
            f.status_where = SIM_STATUS_BODY;
            f.status = r.fault_status;
            sim_set_fault(sim, &f);
        }

        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name(a, appliance), &sh), 0);
        EXPECT_EQ(open_address(sim), r.outcome == MOVE ? b : a);
        // Only the "*" blacklist row skips the OST_INTERFACES request entirely.
        EXPECT_EQ(requests_of(sim, OST_INTERFACES).empty(), !r.want_interfaces);
        if (other != nullptr) {
            // A foreign appliance is asked for its identity exactly once and, not matching, is
            // never opened.
            EXPECT_EQ(requests_of(other, OST_IDENTITY).size(), 1u);
            EXPECT_TRUE(requests_of(other, OST_OPEN_SERVER).empty());
        }
        if (r.primary_best) {
            // When the primary already ranks first, no identity is requested at all.
            EXPECT_TRUE(requests_of(sim, OST_IDENTITY).empty());
        }
        EXPECT_EQ(ops_->close_server(sh), 0);
        // Closing must release every handle the open created, including any made while probing.
        EXPECT_EQ(open_handle_count.load(), 0);
    }
    // These texts are checked after the loop because each comes from a different row.
    EXPECT_TRUE(logged("APO: Path optimization is disabled by our configuration."));
    EXPECT_TRUE(logged("APO: Primary IP 127.0.0.126 is obviously best. Ignoring others."));
    EXPECT_TRUE(logged("APO: Expected server ID "));
    EXPECT_TRUE(logged("has been redirected to 127.0.0.121."));
}

TEST_F(ServerTest, old_management_protocol_keeps_the_first_connection)
{
    // Protocol 9 makes the simulator speak a management protocol that the client does not use for
    // the interface list.
    sim_t *sim = start_sim({"127.0.0.141", "127.0.0.142"},
                           [](sim_config_t &c) { c.protocol = 9; });
    // The second address ranks far better, so staying on .141 shows that only the protocol check
    // kept the session there.
    sim_set_interfaces(sim, {{"127.0.0.141", 1, 9}, {"127.0.0.142", 9, 0}});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.141"), &sh), 0);
    EXPECT_EQ(open_address(sim), "127.0.0.141");
    EXPECT_TRUE(requests_of(sim, OST_INTERFACES).empty());
    EXPECT_TRUE(logged("MI proto 9 does not support it."));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* More addresses than one poll watches: every group is probed. */
TEST_F(ServerTest, probe_handles_more_than_64_addresses)
{
    // 70 unreachable entries, three live simulator addresses and one unparsable string make 74
    // entries, more than one group of 64.
    std::vector<std::string> addrs;
    for (int i = 0; i < 3; i++)
        addrs.push_back("127.0.0." + std::to_string(143 + i));
    start_sim(addrs);
    std::vector<apo_iface_t> entries;
    for (int i = 0; i < 70; i++)
        entries.push_back({"127.0.1." + std::to_string(100 + i), 1, 1}); /* nothing there */
    for (const std::string &s : addrs)
        entries.push_back({s, 1, 1});
    entries.push_back({"not-an-address", 1, 1});
    // Only the three simulator addresses answer; neither the unparsable entry nor the unreachable
    // ones may appear in the result.
    std::vector<apo_iface_t> ok = apo_probe(entries, APO_PORT, 1000, nullptr);
    ASSERT_EQ(ok.size(), 3u);
    for (const apo_iface_t &e : ok)
        EXPECT_NE(std::find(addrs.begin(), addrs.end(), e.address), addrs.end());
}

} // namespace
