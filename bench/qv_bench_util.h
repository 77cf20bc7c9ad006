/*
 * qv_bench_util.h - what qv-bench's two row files share: wall and process
 * CPU clocks, running a function on N threads, the --only filter, the
 * in-process simulator, and the plugin loaded with its configuration.
 */
#ifndef QV_BENCH_UTIL_H
#define QV_BENCH_UTIL_H

#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "sim.h"
#include "sts_host.h"

namespace qvb {

/* Seconds on the monotonic clock. */
inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* User + system CPU seconds of this process so far. */
inline double cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

/* Context switches (voluntary and not) of this process so far: each one a
 * thread that slept and was woken, or was preempted. */
inline uint64_t ctx_switches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (uint64_t)ru.ru_nvcsw + (uint64_t)ru.ru_nivcsw;
}

/* fn(0) .. fn(streams - 1), each on a thread of its own; returns when all
 * have. */
inline void run_streams(int streams, const std::function<void(int)> &fn)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++)
        ts.emplace_back(fn, i);
    for (auto &t : ts)
        t.join();
}

/* `only` is a comma-separated list of name prefixes; empty selects all. */
inline bool selected(const std::string &only, const std::string &name)
{
    if (only.empty())
        return true;
    size_t at = 0;
    while (at <= only.size()) {
        size_t end = only.find(',', at);
        if (end == std::string::npos)
            end = only.size();
        std::string item = only.substr(at, end - at);
        if (!item.empty() && name.compare(0, item.size(), item) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

/* The simulator's account and LSU, and the plugin's credentials for them. */
const char *const USER = "bench";
const char *const PASSWORD = "secret";
const char *const LSU = "lsu1";

inline sts_cred_t cred()
{
    sts_cred_t c;
    memset(&c, 0, sizeof c);
    memcpy(c.data, USER, strlen(USER) + 1);
    memcpy(c.data + strlen(USER) + 1, PASSWORD, strlen(PASSWORD) + 1);
    return c;
}

/* A simulator on `addr` (data mover on a port of its own) storing in
 * `store`; sim_start's result. */
inline int start_sim(const std::string &addr, const std::string &store, sim_t **out)
{
    sim_config_t cfg;
    cfg.listen = {addr};
    cfg.store_dir = store;
    cfg.user = USER;
    cfg.password = PASSWORD;
    cfg.lsus = {LSU};
    cfg.dm_port = 0;
    cfg.log_level = 0;
    return sim_start(&cfg, out);
}

/* Writes `ini` as the configuration of the base directory `win`, then loads
 * and initialises the plugin `path` there (version 9 table). nullptr on
 * failure, with *what and *rc saying why. */
inline const sts_ops_v9_t *load_plugin(const char *path, const std::string &win,
                                       const std::string &ini, const char **what, int *rc)
{
    mkdir(win.c_str(), 0700);
    std::ofstream(win + "/libstspiQUARVELIN.ini") << ini;
    setenv("WINDIR", win.c_str(), 1);
    *rc = 0;
    void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (dl == nullptr) {
        *what = dlerror();
        return nullptr;
    }
    auto init = reinterpret_cast<stspi_init_fn_t>(dlsym(dl, "stspi_init"));
    if (init == nullptr) {
        *what = "no stspi_init";
        return nullptr;
    }
    sts_plugin_info_t info{};
    if ((*rc = init(9, nullptr, &info)) != 0) {
        *what = "stspi_init";
        return nullptr;
    }
    return static_cast<const sts_ops_v9_t *>(info.ops);
}

} // namespace qvb

#endif
