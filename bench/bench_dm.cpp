/*
 * bench_dm.cpp - data mover throughput to the simulator beside, in the same
 * run, a plain TCP transfer of the same bytes: writes (the plain receiver
 * writes what it gets to a file in the same directory as the simulator's
 * data mover files) and reads (the plain sender reads the file and sends
 * it), one and two streams, with page digests off and on, and MD5 alone
 * over the same bytes. Compare bytes_per_second of the pairs.
 */
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_sim.h"

namespace {

// Measures data mover writes and reads against the simulator beside a plain TCP transfer of the
// same 64 MiB, each with one or two parallel streams, plus MD5 alone over that buffer. Every case
// takes the simulator and pattern from one lazily built env_t. Each case reports bytes as
// iterations × streams × FILE_SZ, so a two-stream case counts 128 MiB per iteration. A data mover
// client lives for a whole case, while the plain pair opens a listener and a connection per stream
// inside the timed loop.
const char *ADDR = "127.0.0.240";
const uint32_t CHUNK = 1u << 20;
const uint32_t FILE_SZ = 64u << 20;

struct env_t {
    bench_sim_t sim{ADDR, "dm"};
    std::vector<uint8_t> data = bench_pattern(FILE_SZ);
};

// Function-local static: the simulator and the 64 MiB pattern are made on the first call and
// shared by every benchmark in the run.
env_t &env()
{
    static env_t e;
    return e;
}

dm_client_t *client()
{
    int rc = 0;
    dm_client_t *dc = dm_client_create(ADDR, sim_dm_port(env().sim.sim), nullptr, 0, nullptr, 0, &rc);
    if (dc == nullptr)
        abort();
    return dc;
}

void dm_write_file(dm_client_t *dc, const std::string &name)
{
    bench_dm_write_file(dc, name, env().data, CHUNK);
}

void dm_read_file(dm_client_t *dc, const std::string &name, std::vector<uint8_t> &buf)
{
    bench_dm_read_file(dc, name, FILE_SZ, buf, CHUNK);
}

// Runs fn(0) through fn(streams-1) on their own threads and joins them all, so an iteration lasts
// as long as its slowest stream.
void run_streams(int streams, const std::function<void(int)> &fn)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++)
        ts.emplace_back(fn, i);
    for (auto &t : ts)
        t.join();
}

void BM_DmWrite(benchmark::State &state)
{
    int streams = (int)state.range(0);
    dm_client_t *dc = client();
    for (auto _ : state)
        run_streams(streams, [&](int i) { dm_write_file(dc, "bench/w" + std::to_string(i)); });
    dm_client_destroy(dc);
    state.SetBytesProcessed((int64_t)state.iterations() * streams * FILE_SZ);
}

void BM_DmRead(benchmark::State &state)
{
    int streams = (int)state.range(0);
    // The second argument switches page digests on before the client is made;
    // dm_util_reset_settings is called only after the client is destroyed.
    if (state.range(1))
        dm_set_data_checksum();
    dm_client_t *dc = client();
    // The files are written once, outside the timed loop, so only reads are measured; each stream
    // reads its own file into its own CHUNK-sized buffer, which every dm_read overwrites.
    for (int i = 0; i < streams; i++)
        dm_write_file(dc, "bench/r" + std::to_string(i));
    std::vector<std::vector<uint8_t>> bufs(streams, std::vector<uint8_t>(CHUNK));
    for (auto _ : state)
        run_streams(streams, [&](int i) { dm_read_file(dc, "bench/r" + std::to_string(i), bufs[i]); });
    dm_client_destroy(dc);
    dm_util_reset_settings();
    state.SetBytesProcessed((int64_t)state.iterations() * streams * FILE_SZ);
}

/* ---- plain TCP of the same bytes ---- */

int listen_any(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ADDR, &a.sin_addr);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 8) != 0)
        abort();
    // The port was left at zero, so bind took a free port; getsockname reads it back for the
    // sender.
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ADDR, &a.sin_addr);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0)
        abort();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void send_all(int s, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a partial
        // send just advances p and shrinks n.
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            abort();
        p += k;
        n -= (size_t)k;
    }
}

/* One plain stream: sender -> receiver; the receiver either writes to a file
 * (to_file) or keeps the bytes in memory; the sender either sends from
 * memory or reads the file first (from_file). */
void plain_stream(int i, bool write_dir)
{
    uint16_t port = 0;
    int ls = listen_any(&port);
    std::string path = env().sim.dir + "/plain" + std::to_string(i);
    // In read mode the file holds all 64 MiB before the sender thread starts, so its pread of
    // whole chunks finds them.
    if (!write_dir) {
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
        if (pwrite(fd, env().data.data(), FILE_SZ, 0) != (ssize_t)FILE_SZ)
            abort();
        close(fd);
    }
    // The thread captures path and ls by reference; they stay valid because server.join() comes
    // before they leave scope.
    std::thread server([&] {
        int c = accept(ls, nullptr, nullptr);
        std::vector<uint8_t> buf(CHUNK);
        if (write_dir) {
            int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
            uint64_t off = 0;
            for (;;) {
                ssize_t k = recv(c, buf.data(), buf.size(), 0);
                if (k <= 0)
                    break;
                if (pwrite(fd, buf.data(), (size_t)k, (off_t)off) != k)
                    abort();
                off += (uint64_t)k;
            }
            close(fd);
        } else {
            int fd = open(path.c_str(), O_RDONLY);
            for (uint64_t off = 0; off < FILE_SZ; off += CHUNK) {
                if (pread(fd, buf.data(), CHUNK, (off_t)off) != (ssize_t)CHUNK)
                    abort();
                send_all(c, buf.data(), CHUNK);
            }
            close(fd);
        }
        close(c);
    });
    int s = connect_to(port);
    if (write_dir) {
        send_all(s, env().data.data(), FILE_SZ);
        // Half-closing ends the receiver's recv loop; the wait below returns only once the
        // receiver has closed its file and the connection, so the file write falls inside the
        // timing.
        shutdown(s, SHUT_WR);
        char b;
        while (recv(s, &b, 1, 0) > 0) {
        }
    } else {
        std::vector<uint8_t> buf(CHUNK);
        size_t got = 0;
        // The read side only counts bytes and aborts if the stream ends before 64 MiB have
        // arrived.
        while (got < FILE_SZ) {
            ssize_t k = recv(s, buf.data(), buf.size(), 0);
            if (k <= 0)
                abort();
            got += (size_t)k;
        }
    }
    close(s);
    server.join();
    close(ls);
}

void BM_TcpWrite(benchmark::State &state)
{
    int streams = (int)state.range(0);
    for (auto _ : state)
        run_streams(streams, [&](int i) { plain_stream(i, true); });
    state.SetBytesProcessed((int64_t)state.iterations() * streams * FILE_SZ);
}

void BM_TcpRead(benchmark::State &state)
{
    int streams = (int)state.range(0);
    for (auto _ : state)
        run_streams(streams, [&](int i) { plain_stream(i, false); });
    state.SetBytesProcessed((int64_t)state.iterations() * streams * FILE_SZ);
}

void BM_Md5(benchmark::State &state)
{
    unsigned char d[16];
    unsigned int n = 16;
    for (auto _ : state)
        EVP_Digest(env().data.data(), FILE_SZ, d, &n, EVP_md5(), nullptr);
    state.SetBytesProcessed((int64_t)state.iterations() * FILE_SZ);
}

} // namespace

// Real time, because the work runs on stream threads whose CPU the main thread's clock would not
// count; BM_Md5 runs on the main thread and keeps the default.
BENCHMARK(BM_TcpWrite)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmWrite)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpRead)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// Arguments: stream count, then page digests off (0) or on (1).
BENCHMARK(BM_DmRead)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
