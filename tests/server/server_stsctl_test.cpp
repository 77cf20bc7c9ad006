/*
 * server_stsctl_test.cpp - the stsctl commands that open servers, run as a separate
 * process against an appliance simulated in this process.
 */
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace {

struct run_result_t {
    int status;
    std::string out;
    std::string err;
};

// Fixture that runs the stsctl binary as a child process against a simulator living in this
// process.
class ServerStsctl : public server_test {
  protected:
    /* Runs stsctl with `args` (bounded by timeout(1)); credentials from the
     * environment unless `env` says otherwise. */
    run_result_t run(const std::string &args,
                     const std::string &env = "STS_USER=" SIM_USER " STS_PASSWORD=" SIM_PASSWORD)
    {
        // Both captured streams go to fixed files in the fixture's directory, overwritten by every
        // run.
        std::string out = dir_.file("out.txt"), err = dir_.file("err.txt");
        // WINDIR points stsctl at the fixture's directory; timeout 60 ends a hung child, which
        // then yields a nonzero status instead of blocking the test.
        std::string cmd = "env WINDIR=" + dir_.path() + " " + env + " timeout 60 " +
                          QV_BINARY_DIR "/bin/stsctl " + args + " >" + out + " 2>" + err;
        int st = std::system(cmd.c_str());
        // The status is -1 when the shell did not exit normally, such as on a signal.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, qvtest::read_file(out),
                qvtest::read_file(err)};
    }
};

TEST_F(ServerStsctl, server_lsus_lsu_and_label)
{
    sim_t *sim = start_sim({"127.0.17.150"});
    // Gives lsu-a a replication target, which the plain lsu output prints further down.
    ASSERT_EQ(sim_store_repl_add(sim_store(sim), "lsu-a", {"peer", "lsu-p", SIM_REPL_TARGET}), 0);
    std::string n = name("127.0.17.150");

    run_result_t r = run("server " + n);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("max connections:  64"), std::string::npos) << r.out;

    // The JSON form wraps the data in an envelope with schema_version, command and ok, with the
    // data itself under result.
    r = run("--json lsus " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["command"], "lsus");
    EXPECT_EQ(j["ok"], true);
    ASSERT_EQ(j["result"]["lsus"].size(), 3u);
    EXPECT_EQ(j["result"]["lsus"][1]["lsu"]["name"], "lsu-b");
    EXPECT_EQ(j["result"]["lsus"][1]["version"], 11);

    r = run("label " + n + " lsu-a monthly");
    EXPECT_EQ(r.status, 0) << r.err;

    // --api 9 makes the reported version 9 instead of the 11 seen in the lsus listing.
    r = run("--api 9 --json lsu " + n + " lsu-a");
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["result"]["version"], 9);
    EXPECT_EQ(j["result"]["lsu"]["label"], "monthly");

    // An empty env drops the environment credentials, so this run authenticates only through
    // --user and --password.
    r = run("--user " SIM_USER " --password " SIM_PASSWORD " lsu " + n + " lsu-a", "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("replication target: QUARVELIN:peer lsu-p"), std::string::npos) << r.out;

    r = run("lsu " + n + " nosuch");
    EXPECT_EQ(r.status, 3); /* not found */
    EXPECT_NE(r.err.find("2060018"), std::string::npos) << r.err;

    r = run("--password wrong server " + n);
    EXPECT_EQ(r.status, 4); /* authorization */
    EXPECT_NE(r.err.find("2060029 (authorization failure)"), std::string::npos) << r.err;

    // Without an LSU name the command exits 2; after all these runs no session may remain open on
    // the simulator.
    r = run("lsu " + n);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(sim_open_sessions(sim), 0);
}

TEST_F(ServerStsctl, nothing_listening_fails_with_a_clear_message)
{
    // No simulator listens on .152, so the open cannot connect, exits 5, and the message names
    // both address and port.
    run_result_t r = run("server " + name("127.0.17.152"));
    EXPECT_EQ(r.status, 5); /* connection */
    EXPECT_NE(r.err.find("open server QUARVELIN:quarvelin-sim:127.0.17.152 failed: nothing "
                         "listens on 127.0.17.152 port 10002 (connection refused)"),
              std::string::npos)
        << r.err;
    r = run("--json lsus " + name("127.0.17.152"));
    EXPECT_EQ(r.status, 5);
    // In JSON mode the failure goes to stdout with its kind and STS code, and stderr stays empty.
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit_code"], 5);
    EXPECT_EQ(j["error"]["kind"], "connection");
    EXPECT_EQ(j["error"]["sts_code"], 2060023);
    EXPECT_EQ(r.err, "");
}

} // namespace
