/*
 * qv_bench_util.h - what qv-bench's two row files share: wall and process
 * CPU clocks, running a function on N threads, and the --only filter.
 */
#ifndef QV_BENCH_UTIL_H
#define QV_BENCH_UTIL_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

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

} // namespace qvb

#endif
