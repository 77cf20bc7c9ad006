/*
 * reliab_path_test.cpp - a redirect candidate that accepts the TCP
 * connection but never negotiates costs the candidate bound (from the probe
 * time-out), not the transport's 60 s connect bound: the open stays on the
 * primary address.
 */
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../server/server_fixture.h"
#include "mi_msg.h"

namespace {

class ReliabPath : public ServerTest {};

/* A listening socket on addr:port that never accepts: the kernel completes
 * each TCP handshake, and nothing is ever sent back. */
int silent_listener(const std::string &addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ReliabPath, CandidateThatNeverNegotiatesCostsTheCandidateBound) {
    const std::string a = "127.0.13.10", b = "127.0.13.11";
    pgn_config.path_optimization_probe_timeout_ms = 300; /* candidate bound: 1 s */
    sim_t *sim = start_sim({a});
    ASSERT_NE(sim, nullptr);
    int peer = silent_listener(b, SIM_MGMT_PORT);
    ASSERT_GE(peer, 0);
    sim_set_interfaces(sim, {{b, 1000, 0u}, {a, 1000, 5u}});

    auto t0 = std::chrono::steady_clock::now();
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name(a), &sh), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(peer);
    EXPECT_EQ(open_address(sim), a);
    EXPECT_EQ(ops_->close_server(sh), 0);
    /* Generous: it used to take the full 60 s connect bound. */
    EXPECT_LT(s, 30.0);
    EXPECT_TRUE(logged("Could not connect to address " + b));
}

} // namespace
