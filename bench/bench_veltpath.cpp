/*
 * bench_veltpath.cpp - backups and restores through the plugin (loaded
 * with dlopen, as a host does) on the block-transfer path beside the data
 * mover path, to the simulator on this machine: a first backup of unique
 * bytes, a second backup of the same bytes under another name (only the
 * chunks the store lacks travel), and a restore; one and two streams.
 * The simulator reports protocol 5, so a restore on a fresh server handle
 * reads by block transfer too. Compare ratios, not absolute rates.
 *
 *   bench_veltpath [--benchmark_filter=...]   (QV_BENCH_MIB: bytes per
 *   stream, default 256)
 */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "sts_host.h"

namespace {

const char *const ADDR = "127.0.10.250";

uint64_t bytes_per_stream()
{
    const char *e = getenv("QV_BENCH_MIB");
    return (uint64_t)(e != nullptr ? atoi(e) : 256) << 20;
}

/* The plugin, initialised with IO_PATH `io_path` (1 data mover, 4 block
 * transfer) in a base directory of its own. */
struct plugin_t {
    const sts_ops_v9_t *ops = nullptr;
    sts_server_handle_t sh = nullptr;
    sts_session_t session{};

    plugin_t(int io_path, const std::string &dir)
    {
        std::string win = dir + "/win";
        mkdir(win.c_str(), 0700);
        std::ofstream(win + "/libstspiQUARVELIN.ini")
            << "IO_PATH=" << io_path << "\nLEGACY_BACKUP_OPT=0\n";
        setenv("WINDIR", win.c_str(), 1);
        void *dl = dlopen(QV_BENCH_PLUGIN, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto init = dl != nullptr ? reinterpret_cast<int (*)(uint64_t, const char *,
                                                             sts_plugin_info_t *)>(
                                        dlsym(dl, "stspi_init"))
                                  : nullptr;
        sts_plugin_info_t info{};
        if (init == nullptr || init(9, nullptr, &info) != 0)
            abort();
        ops = static_cast<const sts_ops_v9_t *>(info.ops);
        sts_cred_t cred{};
        memcpy(cred.data, "bench\0bench-pass", 17);
        std::string name = std::string("QUARVELIN:quarvelin-sim:") + ADDR;
        if (ops->open_server(&session, name.c_str(), &cred, "", &sh) != 0)
            abort();
    }
    ~plugin_t()
    {
        ops->close_server(sh);
        ops->terminate();
    }

    /* Writes or reads image `name` whole; false on any failure. */
    bool transfer(const std::string &name, const std::vector<uint8_t> &data, bool backup)
    {
        sts_lsu_t lsu{};
        lsu.sh = sh;
        snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "lsu1");
        sts_image_def_v9_t d{};
        snprintf(d.img_basename, sizeof d.img_basename, "%s", name.c_str());
        sts_image_handle_t img = nullptr;
        int rc = backup ? ops->create_image(&lsu, &d, 0, &img)
                        : ops->open_image(&lsu, &d, STS_O_READ, &img);
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t off = 0; rc == 0 && off < data.size(); off += buf.size()) {
            uint64_t n = std::min<uint64_t>(buf.size(), data.size() - off), done = 0;
            rc = backup ? ops->write_image(img, data.data() + off, n, off, &done)
                        : ops->read_image(img, buf.data(), n, off, &done);
            if (rc == 0 && (done != n || (!backup && memcmp(buf.data(), data.data() + off, n))))
                rc = -1;
        }
        int crc = img != nullptr ? ops->close_image(img, backup && rc == 0 ? 1 : 0) : 0;
        return rc == 0 && crc == 0;
    }
};

/* A fresh appliance and plugin per run. */
struct setup_t {
    bench_sim_t sim;
    plugin_t plugin;
    setup_t(int io_path)
        : sim(ADDR, "veltpath",
              [](sim_config_t &c, const std::string &) {
                  c.user = "bench";
                  c.password = "bench-pass";
                  c.lsus = {"lsu1"};
                  c.protocol = 5;
                  c.port = SIM_MGMT_PORT; /* where the plugin looks for it */
              }),
          plugin(io_path, sim.dir)
    {
    }
    ~setup_t() { sim_stop(sim.sim); }
};

/* Every stream's image at once; false when any failed. */
bool run(plugin_t &p, const std::string &prefix, const std::vector<std::vector<uint8_t>> &data,
         bool backup)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < data.size(); i++)
        ts.emplace_back([&, i] {
            if (!p.transfer(prefix + std::to_string(i), data[i], backup))
                ok = false;
        });
    for (std::thread &t : ts)
        t.join();
    return ok;
}

std::vector<std::vector<uint8_t>> stream_data(int streams)
{
    /* Random bytes: nothing repeats inside or between streams, so a first
     * backup stores every chunk. */
    std::vector<std::vector<uint8_t>> d;
    for (int i = 0; i < streams; i++) {
        std::mt19937_64 g(1000 + (uint64_t)i);
        d.emplace_back(bytes_per_stream());
        for (size_t k = 0; k + 8 <= d.back().size(); k += 8) {
            uint64_t x = g();
            memcpy(d.back().data() + k, &x, 8);
        }
    }
    return d;
}

/* Args: IO_PATH (1, 4), streams, what (0 first backup, 1 second backup of
 * the same bytes, 2 restore). */
void BM_PluginPath(benchmark::State &state)
{
    int io_path = (int)state.range(0), streams = (int)state.range(1), what = (int)state.range(2);
    std::vector<std::vector<uint8_t>> data = stream_data(streams);
    for (auto _ : state) {
        state.PauseTiming();
        {
            setup_t s(io_path);
            if (what != 0 && !run(s.plugin, "first", data, true))
                state.SkipWithError("first backup failed");
            state.ResumeTiming();
            bool ok = what == 2 ? run(s.plugin, "first", data, false)
                                : run(s.plugin, "second", data, true);
            state.PauseTiming();
            if (!ok)
                state.SkipWithError("transfer failed");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes_per_stream() * streams));
}

} // namespace

BENCHMARK(BM_PluginPath)
    ->ArgNames({"io_path", "streams", "what"})
    ->ArgsProduct({{1, 4}, {1, 2}, {0, 1, 2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
