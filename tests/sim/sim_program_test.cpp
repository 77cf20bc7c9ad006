/*
 * sim_program_test.cpp - the quarvelin-sim program: it prints "ready" once it
 * listens, serves, keeps its store, and exits 0 on SIGTERM and SIGINT.
 * Serves on 127.0.0.50 to 127.0.0.54.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_client.h"
#include "test_util.h"

namespace {

// QV_BINARY_DIR must expand to a string literal, because the path is formed by joining adjacent
// literals at compile time; every child in this file runs this one program.
const char *const SIM_PROGRAM = QV_BINARY_DIR "/bin/quarvelin-sim";

/* A child running quarvelin-sim with its standard output on a pipe. */
struct child {
    // A pid of -1 means there is no process to signal or reap. It stays -1 when pipe or fork
    // fails, and stop sets it back to -1 once it has reaped the child, so the destructor never
    // kills a pid that was already waited for.
    pid_t pid = -1;
    // The read end of the pipe that carries the child's standard output, or -1 if pipe failed.
    int out = -1;
    explicit child(const std::vector<std::string> &args)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The write end becomes the child's fd 1, and both original descriptors are closed. Fd
            // 1 is then the child's only writer, so the parent sees end of stream once the program
            // exits.
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            // The argument strings are borrowed through c_str(); fork gave the child its own copy
            // of args, so the pointers stay valid until execv replaces the image.
            argv.push_back(const_cast<char *>(SIM_PROGRAM));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(SIM_PROGRAM, argv.data());
            // Only reached if execv fails. _exit with 127 skips the test process's atexit handlers
            // and stream flushes in the forked copy, and stop reports it as exit status 127.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or reads would never reach end of stream
        // after the child exits.
        close(p[1]);
        out = p[0];
    }
    ~child()
    {
        if (pid > 0) {
            // SIGKILL here reaps any simulator a failed assertion left running, so it cannot keep
            // holding its address or store for later tests.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    /* Standard output until end of stream or timeout_ms. */
    std::string read_until(const std::string &want, int timeout_ms)
    {
        // Returns everything read so far: possibly less than want on timeout or end of stream, or
        // more than want if extra bytes came in the same read. Callers compare the result to
        // "ready\n", so they expect nothing else in that chunk.
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p = {out, POLLIN, 0};
            // The remaining time is recomputed on each pass. A poll timeout or error stops the
            // loop, so a silent child costs at most timeout_ms.
            if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
                break;
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            // A zero return means end of stream: the child closed its output or exited.
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    /* Exit status after sig, waiting at most timeout_ms; -1 if still running. */
    int stop(int sig, int timeout_ms)
    {
        // Signal 0 delivers nothing, so stop(0, ms) only waits for the program to exit by itself.
        kill(pid, sig);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            // With WNOHANG, waitpid returns 0 while the child is still running, and the loop goes
            // on until the deadline.
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                // A normal exit gives its code; death by a signal gives 128 plus the signal
                // number, so an unhandled SIGTERM (15) would show as 143 and fail a test that
                // expects 0.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            pollfd p = {out, POLLIN, 0}; /* a bounded pause that also drains output */
            if (poll(&p, 1, 20) > 0) {
                char buf[256];
                // At end of stream poll reports readable at once on every pass, so the explicit 20
                // ms sleep keeps the wait from spinning.
                if (read(out, buf, sizeof buf) <= 0)
                    poll(nullptr, 0, 20);
            }
        }
        // On timeout pid is kept, so the destructor still kills and reaps the child.
        return -1;
    }
};

TEST(SimProgram, ReadyServesAndStopsCleanlyOnEachSignal)
{
    qvtest::temp_dir dir;
    const std::string addr = "127.0.0.50";
    // Each signal gets a fresh simulator on the same store directory, so the SIGINT run opens the
    // catalogue the SIGTERM run left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        child c({"--listen", addr, "--listen", "127.0.0.51", "--store", dir.path(), "--user",
                 "backup", "--password", "s3cret", "--lsu", "lsu-a", "--protocol", "9", "--name",
                 "ost1"});
        ASSERT_GT(c.pid, 0);
        // The first line of output must be exactly "ready", and it must arrive before any client
        // connects.
        ASSERT_EQ(c.read_until("\n", 20000), "ready\n");
        for (const char *a : {"127.0.0.50", "127.0.0.51"}) {
            simtest::client cl;
            ASSERT_EQ(cl.connect(a), 0);
            // The upper half of the negotiated version carries the --protocol value (9), and the
            // lower half is the wished 0x000B. That gives 0x0009000B, checked on both listen
            // addresses.
            ost_get_version_request rq = {const_cast<char *>("ost1"), 9, 11, 0x000A000B};
            ost_get_version_reply rp = {};
            ost_header rh;
            ASSERT_EQ(cl.call(OST_GET_VERSION, &ost_get_version_request_rec, &rq,
                              &ost_get_version_reply_rec, &rp, &rh),
                      0);
            EXPECT_EQ(rp.operating_version, 0x0009000B);
            EXPECT_EQ(cl.login("backup", "s3cret", "ost1"), 0);
        }
        // Both SIGTERM and SIGINT must end the program with status 0 within 10 s.
        EXPECT_EQ(c.stop(sig, 10000), 0) << "signal " << sig;
    }
    // The store keeps its catalogue file after both runs have stopped.
    EXPECT_TRUE(qvtest::file_exists(dir.file("catalogue.db")));
}

/* A store is served by one simulator at a time: a second one on it stops
 * at once instead of changing the catalogue under the first. */
TEST(SimProgram, SecondSimulatorOnAStoreInUseRefusesToStart)
{
    qvtest::temp_dir dir;
    child first({"--listen", "127.0.0.53", "--store", dir.path()});
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(first.read_until("\n", 20000), "ready\n");
    child second({"--listen", "127.0.0.54", "--store", dir.path()});
    ASSERT_GT(second.pid, 0);
    // The second simulator on the busy store must exit with status 1 by itself, without being
    // signalled.
    EXPECT_EQ(second.stop(0, 20000), 1); /* signal 0: only wait */
    EXPECT_EQ(first.stop(SIGTERM, 10000), 0);
    // Once the first simulator has stopped, the same store and the address the refused run tried
    // can be served again.
    child again({"--listen", "127.0.0.54", "--store", dir.path()});
    ASSERT_GT(again.pid, 0);
    EXPECT_EQ(again.read_until("\n", 20000), "ready\n");
}

TEST(SimProgram, RefusesABadCommandLine)
{
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},                                                   /* no --listen */
        {{"--listen", "127.0.0.52", "--bogus"}, 2},
        {{"--listen", "127.0.0.52", "--user", "u"}, 2},            /* user without secret */
        {{"--listen", "127.0.0.52", "--protocol", "x"}, 2},
        {{"--listen", "no.such.host.invalid"}, 1},
    };
    // Usage errors exit with 2. A well-formed address that cannot be resolved exits with 1, and
    // the program never prints "ready".
    for (const auto &k : cases) {
        child c(k.args);
        ASSERT_GT(c.pid, 0);
        EXPECT_EQ(c.stop(0, 10000), k.status); /* signal 0: only wait */
    }
}

} // namespace
