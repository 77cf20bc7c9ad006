/*
 * bench_copy.cpp - optimized duplication between two simulated appliances
 * beside the host-side copy it replaces: the same image (1 GiB by default,
 * QV_BENCH_COPY_MIB to change it) copied from an LSU of appliance A to one
 * of appliance B once with copy_extent calls of 1 MiB (the appliances move
 * the bytes over their replication link) and once by reading it through
 * the plugin and writing it to B (every byte through this host).
 *
 * Counters: bytes/s of the copy, and host_bytes: the bytes that crossed
 * between this host and the appliances (management frames both ways, and
 * data mover reads and writes counted at its 256 KiB block size), with
 * host_pct that share of the image. The source image is put into A's store
 * directly (and synced, as a complete image is), so the set-up costs no
 * backup; both stores are removed at the end.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_sim.h"
#include "dm_wire.h"
#include "log.h"
#include "pgnconfig.h"
#include "pgnentry.h"
#include "sim_images.h"

namespace {

const uint64_t MiB = 1ull << 20;
const char *const ADDR_A = "127.0.11.200";
const char *const ADDR_B = "127.0.11.201";
const char *const USER = "bench";
const char *const PASSWORD = "secret";
const int FRAME = 4108;
/* Data mover requests are counted at the simulator's block size. */
const uint64_t DM_BLOCK = 0x40000;

uint64_t image_bytes()
{
    const char *e = getenv("QV_BENCH_COPY_MIB");
    return (e != nullptr && atoi(e) > 0 ? (uint64_t)atoi(e) : 1024) * MiB;
}

/* Both appliances, the plugin initialised, a server handle on each, and
 * the source image "src" in A's lsu-a. */
struct setup_t {
    bench_sim_t a{ADDR_A, "copy-a", [](sim_config_t &c, const std::string &) {
                      c.port = SIM_MGMT_PORT;
                      c.user = USER;
                      c.password = PASSWORD;
                      c.lsus = {"lsu-a"};
                  }};
    bench_sim_t b{ADDR_B, "copy-b", [](sim_config_t &c, const std::string &) {
                      c.port = SIM_MGMT_PORT;
                      c.user = USER;
                      c.password = PASSWORD;
                      c.lsus = {"lsu-b"};
                  }};
    const sts_ops_v11_t *ops = nullptr;
    sts_session_t session{};
    sts_server_handle_t sha = nullptr, shb = nullptr;
    uint64_t size = image_bytes();

    setup_t()
    {
        std::string ini = a.dir + "/libstspiQUARVELIN.ini";
        FILE *f = fopen(ini.c_str(), "w");
        if (f == nullptr)
            abort();
        fputs("IO_PATH=1\nLEGACY_BACKUP_OPT=0\n", f);
        fclose(f);
        setenv("WINDIR", a.dir.c_str(), 1);
        setenv("QUARVELIN_PLUGIN_LOG", "disable", 1);
        sts_plugin_info_t info;
        memset(&info, 0, sizeof info);
        if (stspi_init(11, nullptr, &info) != 0)
            abort();
        ops = static_cast<const sts_ops_v11_t *>(info.ops);
        sha = open(ADDR_A);
        shb = open(ADDR_B);
        put_source();
    }
    ~setup_t()
    {
        ops->close_server(sha);
        ops->close_server(shb);
        ops->terminate();
        sim_stop(a.sim);
        sim_stop(b.sim);
        /* Three copies of the image: never left behind. */
        std::error_code ec;
        std::filesystem::remove_all(a.dir, ec);
        std::filesystem::remove_all(b.dir, ec);
    }

    sts_server_handle_t open(const char *addr)
    {
        sts_cred_t c;
        memset(&c, 0, sizeof c);
        memcpy(c.data, USER, strlen(USER) + 1);
        memcpy(c.data + strlen(USER) + 1, PASSWORD, strlen(PASSWORD) + 1);
        std::string name = std::string("QUARVELIN:quarvelin-sim:") + addr;
        sts_server_handle_t sh = nullptr;
        if (ops->open_server(&session, name.c_str(), &c, "", &sh) != 0)
            abort();
        return sh;
    }

    /* A complete image of `size` pattern bytes, written into A's store. */
    void put_source()
    {
        sim_image_t img;
        img.lsu = "lsu-a";
        img.basename = "src";
        img.date = "d";
        img.dm_path = sim_image_dm_path("quarvelin-sim", ADDR_A, "lsu-a", "src", "d");
        if (sim_store_image_create(sim_store(a.sim), &img) != SIM_STORE_OK)
            abort();
        std::string dir = sim_dm_dir(a.sim) + "/quarvelin-sim_" + ADDR_A;
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/lsu-a").c_str(), 0700);
        int fd = ::open((sim_dm_dir(a.sim) + "/" + img.dm_path).c_str(), O_WRONLY | O_CREAT, 0600);
        std::vector<uint8_t> p = bench_pattern(64 * MiB);
        for (uint64_t off = 0; off < size; off += p.size())
            if (pwrite(fd, p.data(), std::min<uint64_t>(p.size(), size - off), (off_t)off) < 0)
                abort();
        /* Stable, as a complete image is: its writeback would otherwise
         * share the disk with whichever copy runs first. */
        if (fsync(fd) != 0)
            abort();
        close(fd);
        if (sim_store_image_settle(sim_store(a.sim), img.id, true, size, img.dm_path) !=
            SIM_STORE_OK)
            abort();
    }

    void open_pair(const std::string &tgt, sts_image_handle_t *s, sts_image_handle_t *t)
    {
        sts_lsu_t la, lb;
        memset(&la, 0, sizeof la);
        memset(&lb, 0, sizeof lb);
        la.sh = sha;
        lb.sh = shb;
        strcpy(la.lsu_name, "lsu-a");
        strcpy(lb.lsu_name, "lsu-b");
        sts_image_def_v10_t ds, dt;
        memset(&ds, 0, sizeof ds);
        memset(&dt, 0, sizeof dt);
        strcpy(ds.img_basename, "src");
        strcpy(ds.img_date, "d");
        snprintf(dt.img_basename, sizeof dt.img_basename, "%s", tgt.c_str());
        strcpy(dt.img_date, "d");
        if (ops->open_image(&la, &ds, STS_O_READ, s) != 0 || ops->create_image(&lb, &dt, 0, t) != 0)
            abort();
    }

    /* Bytes between this host and the appliances so far (see the top). */
    uint64_t host_bytes()
    {
        uint64_t n = 0;
        for (sim_t *s : {a.sim, b.sim}) {
            n += (uint64_t)sim_requests(s).size() * 2 * FRAME;
            n += (sim_dm_count(s, DM_CMD_READ) + sim_dm_count(s, DM_CMD_WRITE)) * DM_BLOCK;
        }
        return n;
    }
    void forget()
    {
        for (sim_t *s : {a.sim, b.sim})
            sim_clear_requests(s);
    }
};

setup_t *g_setup = nullptr;
int g_round = 0;

void finish(benchmark::State &st, uint64_t before_dm, std::chrono::duration<double> d)
{
    setup_t &s = *g_setup;
    st.SetIterationTime(d.count());
    uint64_t host = s.host_bytes() - before_dm;
    st.counters["host_bytes"] = (double)host;
    st.counters["host_pct"] = 100.0 * (double)host / (double)s.size;
    st.SetBytesProcessed((int64_t)s.size);
}

/* The appliances copy: copy_extent per MiB, the run sent at OPDUP_MBYTES
 * (1 GiB) and at the source's close. */
void BM_copy_optimized(benchmark::State &st)
{
    setup_t &s = *g_setup;
    for (auto _ : st) {
        s.forget();
        uint64_t before = s.host_bytes();
        auto t0 = std::chrono::steady_clock::now();
        sts_image_handle_t src = nullptr, tgt = nullptr;
        s.open_pair("opt" + std::to_string(g_round++), &src, &tgt);
        for (uint64_t off = 0; off < s.size; off += MiB) {
            uint64_t n = 0;
            if (s.ops->copy_extent(tgt, off, src, off, MiB, 0, &n) != 0 || n != MiB)
                abort();
        }
        if (s.ops->close_image(src, 0) != 0 || s.ops->close_image(tgt, 1) != 0)
            abort();
        finish(st, before, std::chrono::steady_clock::now() - t0);
    }
}

/* The host copies: read 1 MiB from A, write it to B. */
void BM_copy_through_host(benchmark::State &st)
{
    setup_t &s = *g_setup;
    std::vector<uint8_t> buf(MiB);
    for (auto _ : st) {
        s.forget();
        uint64_t before = s.host_bytes();
        auto t0 = std::chrono::steady_clock::now();
        sts_image_handle_t src = nullptr, tgt = nullptr;
        s.open_pair("host" + std::to_string(g_round++), &src, &tgt);
        for (uint64_t off = 0; off < s.size; off += MiB) {
            uint64_t n = 0, w = 0;
            if (s.ops->read_image(src, buf.data(), MiB, off, &n) != 0 || n != MiB ||
                s.ops->write_image(tgt, buf.data(), MiB, off, &w) != 0 || w != MiB)
                abort();
        }
        if (s.ops->close_image(src, 0) != 0 || s.ops->close_image(tgt, 1) != 0)
            abort();
        finish(st, before, std::chrono::steady_clock::now() - t0);
    }
}

BENCHMARK(BM_copy_optimized)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_through_host)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    setup_t s;
    g_setup = &s;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup = nullptr;
    return 0;
}
