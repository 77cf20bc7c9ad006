/*
 * stsctl_cli_test.cpp - stsctl run the way its documentation shows, against
 * an appliance simulated in this process: for each failure a user meets,
 * the exit code and the first line of the message; an interrupted backup;
 * a connection lost mid-restore; the management connection's TLS and
 * version and the data mover's port (server, doctor); the settings of a
 * configuration file the doctor judges by; the deduplication
 * ratio of an LSU; and stsctl on a pseudo-terminal.
 */
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "../image/image_fixture.h"
#include "../tls/tls_certs.h"
#include "../velt/velt_fixture.h"

// Passed unchanged to posix_spawn in spawn(), so a child started that way sees the variables the
// tests set through qvtest::env_override.
extern char **environ;

namespace {

// The result of one stsctl run: status is the exit code, or -1 when the shell did not exit
// normally; first_line() is standard error up to its first newline, or all of it when there is
// none.
struct run_result_t {
    int status;
    std::string out;
    std::string err;
    std::string first_line() const { return err.substr(0, err.find('\n')); }
};

const std::string STSCTL = QV_BINARY_DIR "/bin/stsctl";

// Each test gets a private directory from image_test; the shell environment from env() and the
// files written here make stsctl find a configuration file and a password without a prompt.
class StsctlCli : public image_test {
  protected:
    void SetUp() override
    {
        // The base setup comes first; the files below are written into its dir_.
        image_test::SetUp();
        // The default configuration; the doctor test overwrites this file once per case.
        qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n");
        qvtest::write_file(dir_.file("pw"), SIM_PASSWORD "\n");
    }

    // A prefix for a shell command: env(1) sets WINDIR to the test directory, the user and the
    // password file, and the trailing space lets run() append more assignments or the command.
    std::string env() const
    {
        return "env WINDIR=" + dir_.path() + " STS_USER=" SIM_USER " STS_PASSWORD_FILE=" +
               dir_.file("pw") + " ";
    }

    // Runs stsctl through the shell, so args is split and quoted by sh (the 'echo some; exit 3'
    // producer stays one argument). timeout 60 bounds every run and exits 124 when it has to kill
    // stsctl; standard input is /dev/null so nothing can wait on a prompt. Both output files are
    // truncated by each call.
    run_result_t run(const std::string &args, const std::string &extra_env = "")
    {
        std::string out = dir_.file("out.txt"), err = dir_.file("err.txt");
        std::string cmd = env() + extra_env + " timeout 60 " + STSCTL + " " + args + " >" + out +
                          " 2>" + err + " </dev/null";
        // std::system returns a wait status of the shell, whose exit code is that of timeout and
        // so of stsctl.
        int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, qvtest::read_file(out),
                qvtest::read_file(err)};
    }

    /* The image list of lsu-a as stsctl's JSON result. */
    nlohmann::json images(const std::string &n)
    {
        // Throws from parse if standard output is not JSON, which fails the calling test.
        run_result_t r = run("--json images " + n + " lsu-a");
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out)["result"]["images"];
    }
};

// One expected failure: first_line is compared as a prefix in the first test but as the whole line
// in the usage test, and later is only searched for when non-empty.
struct error_case_t {
    const char *what;
    std::string args;
    int status;
    std::string first_line; /* prefix */
    std::string later;      /* text somewhere in standard error, or empty */
};

TEST_F(StsctlCli, each_error_has_its_exit_code_and_message)
{
    // The simulator is kept so that its data mover's capacity can be limited near the end of the
    // test.
    sim_t *sim = start_image_sim("127.0.16.230");
    std::string n = name("127.0.16.230");
    qvtest::write_file(dir_.file("data.bin"), std::string(100000, 'x'));
    // An image stored with a date, so that a later restore without --date does not find it.
    ASSERT_EQ(run("backup " + n + " lsu-a dated " + dir_.file("data.bin") + " --date 20261213")
                  .status,
              0);
    // A file the restore must refuse to overwrite without --force; its content is checked after
    // the loop.
    qvtest::write_file(dir_.file("exists.bin"), "keep me");

    /* A port that accepts connections but never answers. */
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    int one = 1;
    // SO_REUSEADDR lets the bind succeed while an earlier socket on this port lingers in
    // TIME_WAIT.
    setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(10002);
    inet_pton(AF_INET, "127.0.16.232", &sa.sin_addr);
    ASSERT_EQ(bind(silent, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(silent, 8), 0);

    // Exit codes as the cases require them: 2 for usage and local file problems, 3 for an LSU or
    // image the appliance does not know, 4 for a refused login, 5 for network failures, 1 for a
    // producer that failed.
    const error_case_t cases[] = {
        {"unknown command", "frobnicate", 2, "stsctl: unknown command \"frobnicate\"", ""},
        {"missing argument", "lsu " + n, 2, "stsctl: LSU is required", ""},
        {"unknown LSU", "lsu " + n + " nosuch", 3,
         "stsctl: properties of LSU nosuch failed: 2060018", "stsctl lsus " + n},
        {"image with a date, restored without --date",
         "restore " + n + " lsu-a dated " + dir_.file("r.bin"), 3,
         "stsctl: open image dated failed: 2060018", "add --date 20261213"},
        {"unknown image", "image " + n + " lsu-a nothing", 3,
         "stsctl: image properties nothing failed: 2060018", "stsctl images " + n + " lsu-a"},
        {"wrong password", "server " + n + " --password wrong", 4,
         "stsctl: open server " + n + " failed: 2060029 (authorization failure)", ""},
        {"unresolvable host", "server QUARVELIN:quarvelin-sim:no-such-host.invalid", 5,
         "stsctl: open server QUARVELIN:quarvelin-sim:no-such-host.invalid failed: cannot "
         "resolve no-such-host.invalid",
         ""},
        {"nothing listening", "lsus " + name("127.0.16.231"), 5,
         "stsctl: open server " + name("127.0.16.231") +
             " failed: nothing listens on 127.0.16.231 port 10002 (connection refused)",
         ""},
        {"no answer", "--timeout 2 server " + name("127.0.16.232"), 5,
         "stsctl: open server " + name("127.0.16.232") + " got no answer within 2 s", "--timeout"},
        {"existing file", "restore " + n + " lsu-a dated " + dir_.file("exists.bin") +
                              " --date 20261213", 2,
         "stsctl: " + dir_.file("exists.bin") + " exists", "--force"},
        {"failing producer", "backup " + n + " lsu-a produced --from-command 'echo some; exit 3'",
         1, "stsctl: command \"echo some; exit 3\" exited with status 3", "left incomplete"},
        {"password file missing", "lsus " + n + " --password-file " + dir_.file("nopw"), 2,
         "stsctl: cannot read the password file " + dir_.file("nopw"), ""},
    };
    // The order matters for the checks after the loop: the failing producer leaves an image, and
    // the restores must have left no r.bin.
    for (const error_case_t &c : cases) {
        run_result_t r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.first_line().substr(0, c.first_line.size()), c.first_line) << c.what;
        if (!c.later.empty()) {
            EXPECT_NE(r.err.find(c.later), std::string::npos) << c.what << ": " << r.err;
        }
    }
    // Closed only now, as the "no answer" case needs the listener.
    close(silent);
    EXPECT_EQ(qvtest::read_file(dir_.file("exists.bin")), "keep me");
    EXPECT_FALSE(qvtest::file_exists(dir_.file("r.bin")));

    /* The failed producer's image is listed incomplete, and delete removes it. */
    nlohmann::json list = images(n);
    // Two images: dated from the start of the test, then produced, which the failed producer left
    // behind.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["image"], "produced");
    EXPECT_EQ(list[1]["complete"], false);
    EXPECT_EQ(run("delete " + n + " lsu-a produced").status, 0);

    /* A full appliance says so at the write that does not fit. */
    sim_dm_set_capacity(sim, 150000);
    qvtest::write_file(dir_.file("big.bin"), std::string(4 << 20, 'y'));
    run_result_t r = run("backup " + n + " lsu-a big " + dir_.file("big.bin"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("2060031"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out of space"), std::string::npos) << r.err;
    // The failed backup leaves an image named big, and deleting it must still work.
    r = run("delete " + n + " lsu-a big");
    EXPECT_EQ(r.status, 0) << r.err;
}

/* A usage error names the command it found (skipping the values of
 * options, stsctl's or any command's, but not flags) and points to its help. */
TEST_F(StsctlCli, usage_errors_name_the_command_and_its_help)
{
    // How the command is found: "--from 3" is an option with a value, so 3 is skipped and
    // frobnicate is the command; "--payload" is a flag, so the next word is the command; after
    // "--plugin x --chunk 5" the command is backup.
    const error_case_t cases[] = {
        {"no command", "--timeout 3", 2, "stsctl: a command is required",
         "run stsctl --help, or stsctl COMMAND --help"},
        {"unknown after a command's option value", "--from 3 frobnicate", 2,
         "stsctl: unknown command \"frobnicate\"", "run stsctl --help for the list of commands"},
        {"unknown after a flag", "--payload frobnicate", 2,
         "stsctl: unknown command \"frobnicate\"", "run stsctl --help for the list of commands"},
        {"missing argument after option values", "--plugin x --chunk 5 backup", 2,
         "stsctl: NAME is required", "run stsctl backup --help"},
        {"missing argument, options after", "wait --no-block", 2, "stsctl: NAME is required",
         "run stsctl wait --help"},
    };
    for (const error_case_t &c : cases) {
        run_result_t r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.first_line(), c.first_line) << c.what;
        // The hint must stand on its own line, indented by two spaces.
        EXPECT_NE(r.err.find("\n  " + c.later + "\n"), std::string::npos) << c.what << ": " << r.err;
    }
}

// Success and failure alike print one JSON object on standard output with schema_version 1, the
// process's own exit code and ok, plus result on success or an error with a kind, and nothing on
// standard error; the cases cover --json before and after the command, an unknown LSU, an unknown
// command and info.
TEST_F(StsctlCli, json_has_one_shape_for_results_and_errors)
{
    start_image_sim("127.0.16.233");
    std::string n = name("127.0.16.233");
    for (const std::string &args : std::vector<std::string>{"--json lsus " + n, "lsus " + n + " --json", "--json lsu " + n + " nosuch",
          "--json frobnicate", "--json info"}) {
        run_result_t r = run(args);
        nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["schema_version"], 1) << args;
        EXPECT_EQ(j["exit_code"], r.status) << args;
        EXPECT_EQ(j["ok"], r.status == 0) << args;
        EXPECT_TRUE(r.status == 0 ? j.contains("result") : j["error"].contains("kind")) << args;
        EXPECT_EQ(r.err, "") << args;
    }
}

/* Runs stsctl with its standard error in a file; returns the pid. */
pid_t spawn(const std::vector<std::string> &args, const std::string &err)
{
    // Unlike run(), no shell and no timeout: the child starts at once and the test signals it
    // itself. Standard output goes to /dev/null and standard error to err; argv[0] must be the
    // program's path.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // environ carries the env_override values, as this runs without env().
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

TEST_F(StsctlCli, interrupted_backup_closes_the_image_incomplete)
{
    start_image_sim("127.0.16.234");
    std::string n = name("127.0.16.234");
    // spawn() has no env prefix, so the user and password file are set in this process for the
    // child to inherit.
    qvtest::env_override user("STS_USER", SIM_USER);
    qvtest::env_override pw("STS_PASSWORD_FILE", dir_.file("pw").c_str());
    /* A producer that never ends; the backup runs until the signal. */
    pid_t pid = spawn({STSCTL, "-v", "backup", n, "lsu-a", "endless", "--chunk", "4096",
                       "--from-command", "while :; do head -c 4096 /dev/zero; sleep 0.05; done"},
                      dir_.file("int.txt"));
    ASSERT_GT(pid, 0);
    /* Wait (bounded) until the image is created and the writing began. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    // Polls the -v output of standard error for "; writing", which shows the image exists and data
    // is flowing, until the 60-second deadline.
    while (!started && std::chrono::steady_clock::now() < deadline) {
        started = qvtest::read_file(dir_.file("int.txt")).find("; writing") != std::string::npos;
        if (!started) {
            struct pollfd none = {-1, 0, 0};
            // poll with no descriptors only sleeps, here for 20 ms.
            poll(&none, 0, 20); /* a short pause between looks, bounded by the deadline */
        }
    }
    ASSERT_TRUE(started);
    // stsctl must catch SIGINT and exit on its own (WIFEXITED) with 128 + SIGINT, 130 on Linux,
    // after closing the image.
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT);
    std::string err = qvtest::read_file(dir_.file("int.txt"));
    EXPECT_NE(err.find("\nstsctl: interrupted by SIGINT after "), std::string::npos) << err;
    EXPECT_NE(err.find("was closed incomplete"), std::string::npos) << err;
    nlohmann::json list = images(n);
    // The only image is endless, and it is marked incomplete.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["complete"], false);
}

/* Runs stsctl on a pseudo-terminal (standard input, output and error);
 * `input` is typed when `prompt` appears. Returns the exit status and
 * everything the terminal showed. */
std::pair<int, std::string> run_on_pty(const std::vector<std::string> &args,
                                       const std::string &prompt = "",
                                       const std::string &input = "")
{
    int master = -1;
    // The child gets the pseudo-terminal as its standard input, output and error and inherits this
    // process's environment; 127 tells an exec failure.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string seen;
    bool typed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // poll waits at most a second so the 60-second deadline is checked; reading ends when read
    // fails, which happens once the child has exited and the terminal closed.
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char buf[4096];
        ssize_t k = read(master, buf, sizeof buf);
        if (k <= 0)
            break; /* EIO once the child has gone */
        seen.append(buf, (size_t)k);
        // The input is typed once, at the first appearance of the prompt in everything seen so
        // far.
        if (!typed && !prompt.empty() && seen.find(prompt) != std::string::npos) {
            (void)!write(master, input.data(), input.size());
            typed = true;
        }
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    // The status is -1 when the child did not exit normally.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, seen};
}

TEST_F(StsctlCli, on_a_terminal)
{
    start_image_sim("127.0.16.235");
    std::string n = name("127.0.16.235");
    qvtest::env_override user("STS_USER", SIM_USER);
    // With neither password variable present, stsctl has to ask on the terminal.
    qvtest::env_override nopw("STS_PASSWORD_FILE", nullptr);
    qvtest::env_override nopw2("STS_PASSWORD", nullptr);
    qvtest::write_file(dir_.file("t.bin"), std::string(3 << 20, 'z'));

    /* The password is asked for, not echoed; the progress line shows. */
    auto r = run_on_pty({STSCTL, "backup", n, "lsu-a", "tty", dir_.file("t.bin"), "--chunk",
                         "65536"},
                        "Password for " SIM_USER ": ", SIM_PASSWORD "\n");
    EXPECT_EQ(r.first, 0) << r.second;
    // A terminal echoes typed input unless the program turns echo off, so the password must be
    // absent from what the terminal showed.
    EXPECT_EQ(r.second.find(SIM_PASSWORD), std::string::npos) << r.second;
    EXPECT_NE(r.second.find("\rbackup: "), std::string::npos) << r.second;
    // 3 << 20 is 3145728 bytes, shown as 3.0 MiB in the summary; "\rbackup: " is the progress line
    // redrawn in place.
    EXPECT_NE(r.second.find("backup tty: 3145728 bytes (3.0 MiB)"), std::string::npos) << r.second;

    /* Image data is never written to a terminal. */
    qvtest::env_override pw("STS_PASSWORD_FILE", dir_.file("pw").c_str());
    r = run_on_pty({STSCTL, "restore", n, "lsu-a", "tty"});
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.second.rfind("stsctl: refusing to write image data to a terminal", 0), 0u)
        << r.second;
}

TEST_F(StsctlCli, lost_connection_mid_restore)
{
    // The kept simulator lets the data mover be told to drop connections.
    sim_t *sim = start_image_sim("127.0.14.20");
    std::string n = name("127.0.14.20");
    qvtest::write_file(dir_.file("eight.bin"), std::string(8 << 20, 'e'));
    ASSERT_EQ(run("backup " + n + " lsu-a eight " + dir_.file("eight.bin")).status, 0);
    /* The data mover drops the restore's connection after 3 MiB. */
    sim_dm_close_after(sim, 3 << 20);
    run_result_t r = run("restore " + n + " lsu-a eight " + dir_.file("back.bin"));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.first_line().rfind("stsctl: read image eight failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("the connection to the appliance was lost after "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the restore is incomplete"), std::string::npos) << r.err;
    /* No file is left that could pass for the image. */
    EXPECT_FALSE(qvtest::file_exists(dir_.file("back.bin")));
    // -1 turns the dropping off, and the same restore must then produce the whole 8 MiB byte for
    // byte.
    sim_dm_close_after(sim, -1);
    r = run("restore " + n + " lsu-a eight " + dir_.file("back.bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvtest::read_file(dir_.file("back.bin")), std::string(8 << 20, 'e'));
}

TEST_F(StsctlCli, plugin_bounds_management_exchanges_by_its_variable)
{
    sim_t *sim = start_image_sim("127.0.14.23");
    std::string n = name("127.0.14.23");
    /* The appliance swallows the properties request. */
    sim_fault_t f;
    f.msg = OST_GET_SERVER_PROP;
    f.no_reply = true;
    // From here the simulator never answers a server properties request.
    sim_set_fault(sim, &f);
    /* No watchdog in stsctl (--timeout 0): only the plugin's own bound,
     * 300 s unless QUARVELIN_MGMT_TIMEOUT says otherwise, ends the wait. */
    auto t0 = std::chrono::steady_clock::now();
    // The variable is inserted after env() and before timeout, so it reaches stsctl and the plugin
    // it loads.
    run_result_t r = run("--timeout 0 server " + n, "QUARVELIN_MGMT_TIMEOUT=2");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(r.status, 0);
    // 124 would mean the shell's timeout 60 killed stsctl, that is, the 2-second bound was not
    // applied.
    EXPECT_NE(r.status, 124) << "the plugin waited for its default bound";
    EXPECT_LT(s, 30.0);
    EXPECT_EQ(r.first_line().rfind("stsctl: server properties of " + n + " failed: ", 0), 0u)
        << r.err;
}

TEST_F(StsctlCli, server_and_doctor_show_the_management_connection)
{
    // A test CA signs a server certificate for the simulator and a client certificate for the
    // plugin, each with its own test key.
    tlstest::cred_t ca = tlstest::make_cred("QUARVELIN test CA", nullptr, -1, 365,
                                            tlstest::test_key(0));
    tlstest::cred_t srv = tlstest::make_cred("quarvelin-sim", &ca, -1, 30, tlstest::test_key(2));
    tlstest::cred_t cli = tlstest::make_cred("quarvelin-plugin", &ca, -1, 30, tlstest::test_key(1));
    ASSERT_TRUE(tlstest::write_dir(dir_.file("sim-tls"), ca, srv));
    // Client credentials in a QUARVELIN directory under the test directory, which env() names as
    // WINDIR.
    ASSERT_TRUE(tlstest::write_dir(dir_.file("QUARVELIN"), ca, cli));
    start_sim({"127.0.14.21"}, [&](sim_config_t &c) {
        // With port 0 the data mover gets a port of its own, which the doctor must report as the
        // one the appliance names.
        c.dm_port = 0; /* a port of its own, which only the appliance can name */
        c.tls_dir = dir_.file("sim-tls");
        c.tls_required = true;
    });
    std::string n = name("127.0.14.21");
    run_result_t r = run("--json server " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json conn = nlohmann::json::parse(r.out)["result"]["connection"];
    EXPECT_EQ(conn["tls"], true) << conn;
    EXPECT_EQ(conn["tls_version"].get<std::string>().rfind("TLS 1.", 0), 0u) << conn;
    EXPECT_FALSE(conn["cipher"].get<std::string>().empty());
    // The plugin speaks protocol 11 and the simulator 10; both must be reported, in JSON and in
    // text.
    EXPECT_EQ(conn["protocol"], 11);
    EXPECT_EQ(conn["server_protocol"], 10);
    r = run("server " + n);
    EXPECT_NE(r.out.find("  management:       TLS 1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  protocol:         version 11 negotiated (appliance protocol 10)"),
              std::string::npos)
        << r.out;
    r = run("doctor " + n);
    EXPECT_NE(r.out.find("management over TLS 1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(the port the appliance names)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version 11 negotiated (appliance protocol 10)"), std::string::npos)
        << r.out;
    // With the appliance naming the port, the data mover check must not fail.
    EXPECT_EQ(r.out.find("FAIL  data mover"), std::string::npos) << r.out;
}

/* The doctor judges by the settings of the configuration file it checked,
 * a file without any problem included. */
TEST_F(StsctlCli, doctor_acts_on_the_settings_of_a_clean_configuration_file)
{
    // Each case writes one configuration file, runs the doctor and checks the report's line for
    // one setting; detail is only looked for when not null.
    struct doctor_case_t {
        const char *config;
        const char *line;   /* a line of the report (status and check) */
        const char *detail; /* text on that line, or null */
    } cases[] = {
        {"IO_PATH=1\n", "ok    block transfer", "(not used: IO_PATH=1)"},
        {"IO_PATH=4\n", "warn  block transfer", nullptr},
        {"ENCRYPTION_REQUIRED=1\n", "FAIL  certificates", "absent"},
        {"ENCRYPTION_REQUIRED=0\n", "ok    certificates", "absent"},
    };
    /* Nothing listens on this address: the network checks fail, which the
     * settings' checks do not depend on. */
    std::string n = name("127.0.14.24");
    for (const doctor_case_t &c : cases) {
        qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), c.config);
        run_result_t r = run("doctor " + n);
        // Exit code 1 comes from the failing network checks; the configuration line must still
        // read ok and name the file just written.
        EXPECT_EQ(r.status, 1) << c.config << r.out << r.err;
        EXPECT_NE(r.out.find("ok    configuration  " + dir_.file("libstspiQUARVELIN.ini")),
                  std::string::npos)
            << c.config << r.out;
        size_t at = r.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.config << r.out;
        // Cuts the report at the next newline; without one, substr takes the rest of the output.
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        if (c.detail != nullptr) {
            EXPECT_NE(line.find(c.detail), std::string::npos) << c.config << line;
        }
    }
}

TEST_F(StsctlCli, lsu_shows_the_deduplication_ratio)
{
    // The block-transfer library is set up for the lifetime of this test.
    velttest::lib_init lib;
    start_sim({"127.0.14.22"}, [&](sim_config_t &c) {
        c.dm_port = -1;
        c.grant_velt = true;
    });
    std::string n = name("127.0.14.22");
    // 2u << 20 is 2097152 bytes of random data from seed 61, stored twice below over two
    // block-transfer connections.
    const size_t N = 2u << 20;
    std::vector<uint8_t> data = velttest::random_bytes(N, 61);
    simtest::client m;
    ASSERT_EQ(m.connect("127.0.14.22"), 0);
    ASSERT_EQ(m.login(SIM_USER, SIM_PASSWORD, "quarvelin-sim"), 0);
    for (int i = 0; i < 2; i++) {
        velttest::conn v("127.0.14.22");
        ASSERT_EQ(v.rc(), 0u) << v.error();
        velttest::conn::stored_t st = v.store(data);
        ASSERT_EQ(st.rc, 0u);
        // Each stored blob becomes an image (copy0, copy1) on lsu-a through the management client,
        // so the LSU has 2 × N bytes written but N stored, a ratio of 2.0.
        ASSERT_EQ(velttest::image_of_blob(m, "lsu-a", "copy" + std::to_string(i), st.tag, N), 0);
    }
    run_result_t r = run("--json lsu " + n + " lsu-a");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out)["result"];
    // used counts the stored bytes, 2097152, not the 4194304 bytes written.
    EXPECT_EQ(j["used"], N);
    EXPECT_EQ(j["dedup"]["written"], 2 * N);
    EXPECT_EQ(j["dedup"]["stored"], N);
    EXPECT_DOUBLE_EQ(j["dedup"]["ratio"].get<double>(), 2.0);
    r = run("lsu " + n + " lsu-a");
    EXPECT_NE(r.out.find("  used:         2.0 MiB (2097152 bytes)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  dedup ratio:  2.00 (4.0 MiB written, 2.0 MiB stored)"),
              std::string::npos)
        << r.out;
    /* An LSU without block-transfer data has no ratio. */
    j = nlohmann::json::parse(run("--json lsu " + n + " lsu-b").out)["result"];
    // lsu-b has no block-transfer data: its ratio is JSON null and the text report has no ratio
    // line.
    EXPECT_TRUE(j["dedup"]["ratio"].is_null());
    EXPECT_EQ(run("lsu " + n + " lsu-b").out.find("dedup ratio"), std::string::npos);
}

} // namespace
