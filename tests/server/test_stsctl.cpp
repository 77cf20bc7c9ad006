/*
 * test_stsctl.cpp - the stsctl commands that open servers, run as a separate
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

// Fixture whose run() builds one shell command line from the arguments and environment and runs
// stsctl as a child process.
class stsctl_test : public server_test {
  protected:
    /* Runs stsctl with `args` (bounded by timeout(1)); credentials from the
     * environment unless `env` says otherwise. */
    run_result_t run(const std::string &args,
                     const std::string &env = "STS_USER=" SIM_USER " STS_PASSWORD=" SIM_PASSWORD)
    {
        // Both captured streams go to fixed files in the fixture's directory, overwritten on each
        // run.
        std::string out = dir_.file("out.txt"), err = dir_.file("err.txt");
        // timeout 60 bounds a hung stsctl; WINDIR points it at the fixture's directory.
        std::string cmd = "env WINDIR=" + dir_.path() + " " + env + " timeout 60 " +
                          QV_BINARY_DIR "/bin/stsctl " + args + " >" + out + " 2>" + err;
        int st = std::system(cmd.c_str());
        // A run ended by a signal reports status -1.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, qvtest::read_file(out),
                qvtest::read_file(err)};
    }
};

TEST_F(stsctl_test, server_lsus_lsu_and_label)
{
    sim_t *sim = start_sim({"127.0.0.150"});
    ASSERT_EQ(sim_store_repl_add(sim_store(sim), "lsu-a", {"peer", "lsu-p", SIM_REPL_TARGET}), 0);
    std::string n = name("127.0.0.150");

    run_result_t r = run("server " + n);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("max connections:  64"), std::string::npos) << r.out;

    r = run("--json lsus " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    // Here the lsus list sits at the top level of the JSON, with no envelope around it.
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["lsus"].size(), 3u);
    EXPECT_EQ(j["lsus"][1]["lsu"]["name"], "lsu-b");
    EXPECT_EQ(j["lsus"][1]["version"], 11);

    r = run("label " + n + " lsu-a monthly");
    EXPECT_EQ(r.status, 0) << r.err;

    r = run("--api 9 --json lsu " + n + " lsu-a");
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["version"], 9);
    EXPECT_EQ(j["lsu"]["label"], "monthly");

    // Passing "" as env removes the environment credentials, so only the command-line options
    // authenticate.
    r = run("--user " SIM_USER " --password " SIM_PASSWORD " lsu " + n + " lsu-a", "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("replication target: QUARVELIN:peer lsu-p"), std::string::npos) << r.out;

    // Appliance errors, not found here and authorization below, both exit 1; the STS code appears
    // in stderr.
    r = run("lsu " + n + " nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2060018"), std::string::npos) << r.err;

    r = run("--password wrong server " + n);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2060029 (authorization failure)"), std::string::npos) << r.err;

    // A missing LSU name exits 2, apart from appliance errors; every session opened above must be
    // closed by now.
    r = run("lsu " + n);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(sim_open_sessions(sim), 0);
}

TEST_F(stsctl_test, nothing_listening_fails_with_a_clear_message)
{
    // Nothing listens on .152; the failure is reported with code 2060023.
    run_result_t r = run("server " + name("127.0.0.152"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open server QUARVELIN:quarvelin-sim:127.0.0.152 failed: 2060023 "
                         "(server is shut down)"),
              std::string::npos)
        << r.err;
    r = run("--json lsus " + name("127.0.0.152"));
    EXPECT_EQ(r.status, 1);
    // In JSON mode the error is read from stderr as a bare code.
    nlohmann::json j = nlohmann::json::parse(r.err);
    EXPECT_EQ(j["error"], 2060023);
}

} // namespace
