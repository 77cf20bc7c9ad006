/*
 * sim_golden_test.cpp - the simulator's wire checked against bytes written
 * by hand from the field tables: a raw socket negotiates, sends hand-built
 * request frames and compares the reply bytes. Serves on 127.0.0.40.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim.h"

namespace {

typedef std::vector<uint8_t> bytes;

/* A connected TCP socket whose reads and writes are bounded. */
struct raw_conn {
    int fd = -1;
    explicit raw_conn(const char *addr)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(SIM_MGMT_PORT);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_conn()
    {
        if (fd >= 0)
            close(fd);
    }
    raw_conn(const raw_conn &) = delete;
    raw_conn &operator=(const raw_conn &) = delete;

    bool put(const bytes &b)
    {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
    }
    /* Exactly n bytes within 5 s, or fewer. */
    bytes get(size_t n)
    {
        bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t r = recv(fd, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        out.resize(got);
        return out;
    }
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes zeros(size_t n) { return bytes(n, 0); }

/* Fields of the reply that the server chooses (its slot index, the
 * reply's timestamp) are copied from `got` before comparing. */
void expect_bytes(const bytes &want, const bytes &got, std::initializer_list<std::pair<size_t, size_t>> free_ranges)
{
    ASSERT_EQ(got.size(), want.size());
    bytes w = want;
    for (auto r : free_ranges)
        for (size_t i = r.first; i < r.first + r.second; i++)
            w[i] = got[i];
    for (size_t i = 0; i < w.size(); i++)
        ASSERT_EQ(w[i], got[i]) << "byte " << i;
}

TEST(SimGolden, VersionAndUnsupportedMessageOverARawSocket)
{
    sim_config_t cfg;
    cfg.listen = {"127.0.0.40"};
    cfg.protocol = 10;
    cfg.name = "ost1";
    cfg.log_level = 2;
    sim_t *sim = nullptr;
    ASSERT_EQ(sim_start(&cfg, &sim), 0);
    {
        raw_conn c("127.0.0.40");
        ASSERT_GE(c.fd, 0);
        /* Negotiation: type 6, marker 1, no flags, CONNECT, msg_id FFFF, seq 0, version 1. */
        ASSERT_TRUE(c.put({0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                           0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
        expect_bytes({0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x01,
                      0, 0, 0, 0, 0, 0, 0, 0},
                     c.get(24), {{6, 2}});

        /* OST_GET_VERSION, xid 1, server "ost1", versions 9..11, word 0x000A000B. */
        bytes req = cat({
            {0x01, 0x00, 0x10, 0x0C, 0x00, 0x07, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 0},
            zeros(8),                                  /* tag */
            {0x01, 0x00, 0x00, 0x00}, zeros(8),        /* MI frame: request, cookie 0 */
            {0, 0, 0, 0, 0, 0, 0, 1},                  /* xid */
            {0, 0, 0, 0, 0x65, 0x00, 0x00, 0x00},      /* timestamp */
            {0, 0, 0, 0}, {0x20, 0x00, 0x00, 0x18},    /* direction call, msg */
            zeros(8), zeros(4),                        /* reserved, status */
            {0, 0, 0, 4, 'o', 's', 't', '1'},
            {0, 0, 0, 9}, {0, 0, 0, 11}, {0x00, 0x0A, 0x00, 0x0B},
        });
        req.resize(24 + 4108, 0);
        ASSERT_TRUE(c.put(req));
        bytes rsp = c.get(24 + 4108);
        bytes want = cat({
            {0x02, 0x00, 0x10, 0x0C, 0x00, 0x07, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 0},
            zeros(8),
            {0x02, 0x00, 0x00, 0x00}, zeros(8),        /* MI frame: response, status 0 */
            {0, 0, 0, 0, 0, 0, 0, 1},                  /* xid echoed */
            zeros(8),                                  /* timestamp: the server's */
            {0, 0, 0, 1}, {0x20, 0x00, 0x00, 0x18},    /* direction reply, msg */
            zeros(8), zeros(4),
            {0, 0, 0, 0}, {0x00, 0x0A, 0x00, 0x0B},    /* status 0, protocol 10 / version 11 */
        });
        want.resize(24 + 4108, 0);
        expect_bytes(want, rsp, {{6, 2}, {24 + 12 + 8, 8}});

        /* Acknowledge it (seq 2), then message 0x20000040, which nothing serves. */
        ASSERT_TRUE(c.put({0x04, 0, 0, 0, 0, 0, rsp[6], rsp[7], 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0}));
        bytes req2 = cat({
            {0x01, 0x00, 0x10, 0x0C, 0x00, 0x08, 0x00, 0x08, 0, 0, 0, 3, 0, 0, 0, 0},
            zeros(8),
            {0x01, 0x00, 0x00, 0x00}, zeros(8),
            {0, 0, 0, 0, 0, 0, 0, 2}, zeros(8),
            {0, 0, 0, 0}, {0x20, 0x00, 0x00, 0x40},
        });
        req2.resize(24 + 4108, 0);
        ASSERT_TRUE(c.put(req2));
        bytes want2 = cat({
            {0x02, 0x00, 0x10, 0x0C, 0x00, 0x08, 0x00, 0x00, 0, 0, 0, 2, 0, 0, 0, 0},
            zeros(8),
            {0x02, 0x00, 0x00, 0x00}, zeros(8),
            {0, 0, 0, 0, 0, 0, 0, 2}, zeros(8),
            {0, 0, 0, 1}, {0x20, 0x00, 0x00, 0x40},
            zeros(8), {0x21, 0xE0, 0x00, 0x10},        /* header status: not supported */
        });
        want2.resize(24 + 4108, 0);
        expect_bytes(want2, c.get(24 + 4108), {{6, 2}, {24 + 12 + 8, 8}});
    }
    sim_stop(sim);
}

} // namespace
