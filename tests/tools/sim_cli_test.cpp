/*
 * sim_cli_test.cpp - quarvelin-sim as an administrator runs it: readiness
 * and stop reported to a service manager over $NOTIFY_SOCKET, a second
 * instance on a busy address told why it cannot listen, --version.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

extern char **environ;

namespace {

const std::string SIM = QV_BINARY_DIR "/bin/quarvelin-sim";

/* Starts quarvelin-sim with standard output and error in files and
 * NOTIFY_SOCKET set as given (empty: unset). */
pid_t spawn_sim(const std::vector<std::string> &args, const std::string &out,
                const std::string &err, const std::string &notify)
{
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            env_s.push_back(*e);
    if (!notify.empty())
        env_s.push_back("NOTIFY_SOCKET=" + notify);
    std::vector<char *> envp, argv{const_cast<char *>(SIM.c_str())};
    for (std::string &e : env_s)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    posix_spawn(&pid, SIM.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* Exit status of pid within timeout_ms, or -1 (the child is then killed). */
int wait_exit(pid_t pid, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        poll(nullptr, 0, 10); /* a bounded pause between looks */
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* The next datagram on fd within timeout_ms, or "". */
std::string next_datagram(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

TEST(SimCli, notify_ready_busy_address_and_prompt_stop)
{
    qvtest::temp_dir dir;
    std::string sock_path = dir.file("notify");
    int ns = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ns, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, sock_path.c_str(), sock_path.size());
    ASSERT_EQ(bind(ns, (struct sockaddr *)&sa, sizeof sa), 0);

    const std::vector<std::string> args = {"--listen", "127.0.0.236", "--dm-port", "-1"};
    pid_t a = spawn_sim(args, dir.file("a.out"), dir.file("a.err"), sock_path);
    ASSERT_GT(a, 0);
    EXPECT_EQ(next_datagram(ns, 30000), "READY=1");
    EXPECT_EQ(qvtest::read_file(dir.file("a.out")), "ready\n");

    /* The same address again: the reason, at once, and exit status 1. */
    pid_t b = spawn_sim(args, dir.file("b.out"), dir.file("b.err"), "");
    ASSERT_GT(b, 0);
    EXPECT_EQ(wait_exit(b, 30000), 1);
    std::string err = qvtest::read_file(dir.file("b.err"));
    EXPECT_EQ(err.substr(0, err.find('\n')),
              "quarvelin-sim: cannot listen on 127.0.0.236 port 10002: Address already in use")
        << err;

    kill(a, SIGTERM);
    EXPECT_EQ(next_datagram(ns, 10000), "STOPPING=1");
    EXPECT_EQ(wait_exit(a, 10000), 0);
    close(ns);

    pid_t v = spawn_sim({"--version"}, dir.file("v.out"), dir.file("v.err"), "");
    EXPECT_EQ(wait_exit(v, 30000), 0);
    EXPECT_EQ(qvtest::read_file(dir.file("v.out")).rfind("quarvelin-sim ", 0), 0u);
}

} // namespace
