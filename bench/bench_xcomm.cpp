/*
 * bench_xcomm.cpp - XCOMM over loopback beside a plain TCP socket doing the
 * same exchange in the same run: small request/response round trips, and
 * 256 KiB request payloads answered with a small response. The XCOMM server
 * runs in a thread of its own (as the simulator does); the plain server is a
 * thread reading a 4-byte length and the body, and answering.
 */
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xcomm.h"

namespace {

// The bound for the client's open and for each of its waits, so a stalled exchange fails the run
// instead of hanging it.
const xcomm_timeout_t BOUND{10, 0};

// One context holds both endpoints in this process; open starts a thread that answers each
// completed request with a 16-byte response until stop is set, and close must follow before the
// pair goes away.
struct xcomm_pair_t {
    xcomm_ctx_t ctx;
    xcomm_endp_t srv, cli;
    std::atomic<bool> stop{false};
    std::thread th;

    bool open()
    {
        // The server is named with port 0; its assigned port is read back below and put into the
        // client's target name in the same port@address form.
        if (xcomm_ctx_init(&ctx) != 0 || xcomm_endp_init(&ctx, &srv, "0@127.0.0.5", 2, 64, 0) != 0 ||
            xcomm_endp_init(&ctx, &cli, nullptr, 1, 64, 0) != 0)
            return false;
        sockaddr_in a;
        xcomm_endp_local_addr(&srv, &a);
        std::string name = std::to_string(ntohs(a.sin_port)) + "@127.0.0.5";
        // The short wait timeout lets the loop notice stop; only completed requests are answered,
        // and every message received is freed whatever its type.
        th = std::thread([this] {
            while (!stop.load()) {
                xcomm_msg_t *m = nullptr;
                xcomm_timeout_t t{0, 100000};
                if (xcomm_endp_wait(&ctx, &srv, &m, &t, XCOMM_WAIT_ANY) != 0 || !m)
                    continue;
                if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE) {
                    xcomm_msg_t *r = xcomm_msg_alloc(16);
                    xcomm_msg_make_response(r, m);
                    // With this flag the transport frees a sent response, so it is freed here only
                    // when the send fails.
                    r->flags |= XCOMM_MSGF_AUTOFREE;
                    if (xcomm_send_msg(&ctx, &srv, r) != 0)
                        xcomm_msg_free(r);
                }
                xcomm_msg_free(m);
            }
        });
        return xcomm_endp_open_bounded(&ctx, &cli, name.c_str(), &BOUND) == 0;
    }

    // Sends req and waits on that same message; the attached response is freed and cleared, so req
    // can be sent again next iteration without leaking.
    bool round_trip(xcomm_msg_t *req)
    {
        if (xcomm_send_msg(&ctx, &cli, req) != 0)
            return false;
        xcomm_msg_t *w = req;
        if (xcomm_endp_wait(&ctx, &cli, &w, &BOUND, XCOMM_WAIT_ANY) != 0 ||
            req->status != XCOMM_MSG_DONE)
            return false;
        xcomm_msg_free(req->rmsg);
        req->rmsg = nullptr;
        return true;
    }

    // Stop first, then join, then shut the context down, so the server thread never waits on a
    // context that is gone.
    void close()
    {
        stop = true;
        th.join();
        xcomm_ctx_shutdown(&ctx);
    }
};

// Loops over partial receives; a return of 0 (peer closed) or an error gives false.
bool full_read(int s, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(s, (char *)buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
bool full_write(int s, const void *buf, size_t n)
{
    size_t off = 0;
    while (off < n) {
        ssize_t w = send(s, (const char *)buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += (size_t)w;
    }
    return true;
}

// Frames are a 4-byte big-endian length and a body; each is answered with 20 bytes. The server
// thread ends when the client closes cs, so close closes cs before join.
struct tcp_pair_t {
    int ls = -1, cs = -1;
    std::thread th;

    bool open(bool nodelay)
    {
        ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.6", &a.sin_addr);
        // A backlog of 1 suffices: exactly one client connects, and port 0 is resolved by
        // getsockname for that connect.
        if (bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 1) != 0)
            return false;
        socklen_t len = sizeof a;
        getsockname(ls, (sockaddr *)&a, &len);
        th = std::thread([this, nodelay] {
            int s = accept(ls, nullptr, nullptr);
            int on = nodelay ? 1 : 0;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::vector<char> buf;
            uint32_t n;
            // A 4-byte length header holding 16 in network order, then 16 zero bytes.
            char rsp[20] = {0, 0, 0, 16};
            while (full_read(s, &n, 4)) {
                n = ntohl(n);
                buf.resize(n);
                if (!full_read(s, buf.data(), n) || !full_write(s, rsp, sizeof rsp))
                    break;
            }
            ::close(s);
        });
        cs = socket(AF_INET, SOCK_STREAM, 0);
        int on = nodelay ? 1 : 0;
        setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return connect(cs, (sockaddr *)&a, sizeof a) == 0;
    }

    // The answer's content is never checked, only that all 20 bytes arrive.
    bool round_trip(const std::vector<char> &body)
    {
        uint32_t n = htonl((uint32_t)body.size());
        char rsp[20];
        return full_write(cs, &n, 4) && full_write(cs, body.data(), body.size()) &&
               full_read(cs, rsp, sizeof rsp);
    }

    void close()
    {
        ::close(cs);
        th.join();
        ::close(ls);
    }
};

// Resets the data mover settings first, so "off" leaves the system setting rather than a value
// from an earlier run.
void set_nodelay(bool on)
{
    dm_util_reset_settings();
    if (on) {
        int32_t one = 1;
        dm_setsockopt(DM_OPT_TCP_NODELAY, &one, 4);
    }
}

// Counts one item per round trip and payload bytes only: 1000 iterations of 262144 bytes report
// 262,144,000 bytes.
void BM_Xcomm(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    set_nodelay(state.range(1) != 0);
    xcomm_pair_t p;
    if (!p.open()) {
        state.SkipWithError("xcomm set-up failed");
        return;
    }
    xcomm_msg_t *req = xcomm_msg_alloc((uint32_t)size);
    req->hdr.type = XCOMM_MSG_REQ;
    for (auto _ : state) {
        if (!p.round_trip(req)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    xcomm_msg_free(req);
    p.close();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    // Restores defaults so a later benchmark does not inherit TCP_NODELAY.
    dm_util_reset_settings();
}

void BM_PlainTcp(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    tcp_pair_t p;
    if (!p.open(state.range(1) != 0)) {
        state.SkipWithError("tcp set-up failed");
        return;
    }
    std::vector<char> body(size);
    for (auto _ : state) {
        if (!p.round_trip(body)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    p.close();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

/* Args: payload bytes, TCP_NODELAY (0 = system setting, 1 = on). */
BENCHMARK(BM_Xcomm)->Args({64, 0})->Args({64, 1})->Args({262144, 0})->Args({262144, 1})->UseRealTime();
// Same argument pairs as BM_Xcomm so rows compare one to one; real time because the server works
// in another thread.
BENCHMARK(BM_PlainTcp)->Args({64, 0})->Args({64, 1})->Args({262144, 0})->Args({262144, 1})->UseRealTime();

} // namespace

BENCHMARK_MAIN();
