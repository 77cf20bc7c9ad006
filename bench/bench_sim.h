/*
 * bench_sim.h - what the simulator benchmarks share: a simulator started on
 * one address with a fresh temporary store, pattern data, and whole-file
 * data-mover writes and reads in fixed-size pieces. Every failure aborts:
 * a benchmark that cannot set itself up has nothing to measure.
 */
#ifndef QV_BENCH_SIM_H
#define QV_BENCH_SIM_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dm.h"
#include "sim.h"

/* A simulator on `addr` (management and data mover on ports of its own)
 * with its store in a new directory /tmp/qvbench-<tag>.XXXXXX. `adjust`
 * may change the configuration first; it gets that directory. */
struct bench_sim_t {
    sim_t *sim = nullptr;
    std::string dir;
    bench_sim_t(const char *addr, const char *tag,
                const std::function<void(sim_config_t &, const std::string &)> &adjust = {})
    {
        std::string tmpl = std::string("/tmp/qvbench-") + tag + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            abort();
        dir = buf.data();
        sim_config_t cfg;
        cfg.listen = {addr};
        cfg.port = 0;
        cfg.dm_port = 0;
        cfg.store_dir = dir;
        cfg.log_level = 0;
        if (adjust)
            adjust(cfg, dir);
        if (sim_start(&cfg, &sim) != 0)
            abort();
    }
};

/* `n` bytes of a fixed, poorly compressible pattern. */
inline std::vector<uint8_t> bench_pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 2654435761u >> 7);
    return v;
}

/* Creates (or truncates) `name` and writes `data` into it, `chunk` bytes
 * per dm_write. */
inline void bench_dm_write_file(dm_client_t *dc, const std::string &name,
                                const std::vector<uint8_t> &data, uint32_t chunk)
{
    int rc = 0;
    dm_file_t *df = dm_open(dc, name.c_str(), DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC, &rc);
    if (df == nullptr)
        abort();
    for (uint32_t off = 0; off < data.size(); off += chunk)
        if (dm_write(df, data.data() + off, off, chunk) != (int)chunk)
            abort();
    if (dm_close(df) != 0)
        abort();
}

/* Reads `size` bytes of `name` into `buf` (at least `chunk` bytes), `chunk`
 * bytes per dm_read. */
inline void bench_dm_read_file(dm_client_t *dc, const std::string &name, uint32_t size,
                               std::vector<uint8_t> &buf, uint32_t chunk)
{
    int rc = 0;
    dm_file_t *df = dm_open(dc, name.c_str(), DM_O_RDWR, &rc);
    if (df == nullptr)
        abort();
    unsigned char d[16];
    for (uint32_t off = 0; off < size; off += chunk)
        if (dm_read(df, buf.data(), off, chunk, d) != (int)chunk)
            abort();
    dm_close(df);
}

#endif
