/*
 * stsctl_host.cpp - dlopen-based plugin loading for stsctl, where the
 * plugin is looked for, and the bound on each plugin call.
 */
#include "stsctl_host.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "sts_codes.h"
#include "qv_diag.h"
#include "stsctl_out.h"

#ifndef STSCTL_PLUGIN_RELDIR
// Resolved against the directory of the running program, not the working directory, so the
// installed layout is found under any prefix; a build can define it to another relative path.
#define STSCTL_PLUGIN_RELDIR "../lib/quarvelin"
#endif

std::string stsctl_default_plugin()
{
    const char *env = getenv("STSCTL_PLUGIN");
    if (env != nullptr && env[0] != '\0')
        return env;
    const char *name = "libstspiQUARVELIN.so";
    char exe[PATH_MAX];
    // readlink does not add a terminating NUL, so one byte is kept free for it; any failure falls
    // back to the bare name and the loader's own search.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return name;
    exe[n] = '\0';
    std::string dir(exe);
    // Keeps the directory part of the program's path, e.g. /opt/q/bin/stsctl gives /opt/q/bin.
    dir = dir.substr(0, dir.rfind('/'));
    /* Beside the program, the build tree's lib/, then where cmake --install
     * and the package put it (relative to the program, so any prefix works). */
    for (const std::string &d : {dir, dir + "/../lib", dir + "/" STSCTL_PLUGIN_RELDIR}) {
        std::string path = d + "/" + name;
        // The first candidate the process can read wins; a file that exists but is unreadable is
        // skipped.
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return name;
}

namespace {

// Shared between the thread making plugin calls and the detached watcher thread, always under
// `lock`. `generation` changes at every arm and disarm, so the watcher can tell that the call
// whose deadline it was waiting for has ended or been replaced.
struct watch_state_t {
    std::mutex lock;
    std::condition_variable cv;
    int seconds = 0;
    std::string what; /* empty: no call in progress */
    std::chrono::steady_clock::time_point deadline;
    uint64_t generation = 0;
};

watch_state_t &watch() {
    // Allocated and never freed so the detached watcher can still use it while static objects are
    // destroyed at exit.
    static watch_state_t *w = new watch_state_t; /* lives until exit */
    return *w;
}

// The main thread is stuck inside the plugin call, so the report is flushed here and the process
// ends with _exit, without running destructors or exit handlers.
[[noreturn]] void watch_expired(const std::string &what, int seconds)
{
    stsctl_fail(STSCTL_EXIT_CONNECTION, "connection",
                what + " got no answer within " + std::to_string(seconds) + " s",
                "the appliance accepted the connection but does not answer: check it, or raise "
                "--timeout for a slow link; the plugin's log may say more: " +
                    diag_log_file());
    stsctl_finish();
    fflush(nullptr);
    _exit(STSCTL_EXIT_CONNECTION);
}

void watch_loop()
{
    watch_state_t &w = watch();
    std::unique_lock<std::mutex> g(w.lock);
    for (;;) {
        if (w.what.empty()) {
            w.cv.wait(g);
            continue;
        }
        uint64_t gen = w.generation;
        // All four checks must hold: a timeout alone may be spurious or belong to a call that
        // ended (or a new one that began) just before waking. Example: a call arms generation 1
        // and its destructor moves it to 2 just before the deadline; the watcher sees 1 != 2,
        // loops and sleeps on the empty `what`.
        if (w.cv.wait_until(g, w.deadline) == std::cv_status::timeout && gen == w.generation &&
            !w.what.empty() && std::chrono::steady_clock::now() >= w.deadline)
            watch_expired(w.what, w.seconds);
    }
}

} // namespace

void stsctl_watch_start(int seconds)
{
    watch_state_t &w = watch();
    w.seconds = seconds;
    // With 0 or less no thread is started, and every stsctl_watch_t then returns at once without
    // touching the lock.
    if (seconds > 0)
        std::thread(watch_loop).detach();
}

// Arms the single watch: deadline = now + seconds + extra, e.g. --timeout 30 and extra 10 give 40
// s. There is one slot, so a nested watch replaces the outer one's name and deadline and its
// destructor disarms both.
stsctl_watch_t::stsctl_watch_t(const std::string &what, int extra)
{
    watch_state_t &w = watch();
    if (w.seconds <= 0)
        return;
    std::lock_guard<std::mutex> g(w.lock);
    w.what = what;
    w.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(w.seconds + extra);
    w.generation++;
    // Wakes the watcher so it drops the old deadline and waits for this one.
    w.cv.notify_all();
}

stsctl_watch_t::~stsctl_watch_t()
{
    watch_state_t &w = watch();
    if (w.seconds <= 0)
        return;
    std::lock_guard<std::mutex> g(w.lock);
    // An empty name disarms the watch; the watcher goes back to waiting untimed.
    w.what.clear();
    w.generation++;
    w.cv.notify_all();
}

bool stsctl_load(stsctl_plugin_t *p, const std::string &path, std::string *err)
{
    // Zeroes `initialised` and `info` so that every failure path and a later stsctl_unload see an
    // unloaded plugin.
    memset(p, 0, sizeof *p);
    /* The plugin keeps process-wide state (its log) until the process ends,
     * as a host's plugins do: never unmap it. */
    p->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (p->dl == nullptr) {
        const char *e = dlerror();
        *err = std::string("cannot load plugin: ") + (e != nullptr ? e : path.c_str());
        return false;
    }
    p->init = reinterpret_cast<stspi_init_fn_t>(dlsym(p->dl, "stspi_init"));
    // stspi_ismt is optional: `ismt` stays null when the plugin does not export it, and only a
    // missing stspi_init fails the load.
    p->ismt = static_cast<const int32_t *>(dlsym(p->dl, "stspi_ismt"));
    if (p->init == nullptr) {
        *err = "plugin " + path + " has no stspi_init";
        dlclose(p->dl);
        p->dl = nullptr;
        return false;
    }
    return true;
}

int stsctl_init(stsctl_plugin_t *p, uint64_t master_version)
{
    int rc = p->init(master_version, nullptr, &p->info);
    // Only a plugin whose init returned 0 is terminated by stsctl_unload.
    p->initialised = (rc == 0);
    return rc;
}

const sts_ops_v9_t *stsctl_ops(const stsctl_plugin_t *p)
{
    // The table is read through the version 9 layout whatever op_version says; callers that need
    // slots of tables 10 or 11 cast it themselves.
    return static_cast<const sts_ops_v9_t *>(p->info.ops);
}

void stsctl_unload(stsctl_plugin_t *p)
{
    if (p->initialised && stsctl_ops(p) != nullptr && stsctl_ops(p)->terminate != nullptr)
        stsctl_ops(p)->terminate();
    p->initialised = 0;
    if (p->dl != nullptr)
        dlclose(p->dl);
    p->dl = nullptr;
}

const char *stsctl_sts_message(int code)
{
    const char *msg = sts_err_lookup(code);
    return msg != nullptr ? msg : "Unknown Error";
}
