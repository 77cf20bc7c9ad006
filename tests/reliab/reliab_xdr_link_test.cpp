/*
 * The plugin's XDR codecs bind to libtirpc by version only: the built
 * library references no unversioned XDR symbol, and a host that does not
 * link libtirpc (nor loads it before the plugin) loads the plugin and runs
 * management exchanges through it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "sim.h"
#include "test_util.h"

namespace {

/* Each line of a command's standard output; *status gets its exit status. */
std::vector<std::string> lines_of(const std::string &cmd, int *status = nullptr) {
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    int st = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(XdrLink, plugin_references_xdr_only_by_version) {
    int status = -1;
    std::vector<std::string> undef =
        lines_of(std::string("nm -D --undefined-only '") + QV_PLUGIN_PATH + "'", &status);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(undef.empty());
    for (const std::string &l : undef) {
        std::string name = l.substr(l.find_last_of(' ') + 1);
        if (name.compare(0, 3, "xdr") == 0) {
            EXPECT_NE(name.find("@TIRPC_"), std::string::npos) << "unversioned: " << name;
        }
    }
}

TEST(XdrLink, host_without_libtirpc_runs_exchanges_through_the_plugin) {
    std::string host = std::string(QV_BINARY_DIR) + "/bin/reliab_xdr_host";
    int status = -1;
    for (const std::string &l : lines_of("readelf -d '" + host + "'", &status))
        EXPECT_EQ(l.find("libtirpc"), std::string::npos) << l;
    ASSERT_EQ(status, 0);

    qvtest::temp_dir dir;
    sim_config_t c;
    c.listen = {"127.0.13.2"};
    c.user = "backup";
    c.password = "xdr-host";
    c.lsus = {"lsu-x", "lsu-y"};
    c.dm_port = -1;
    c.velt_port = -1;
    c.log_level = 2;
    sim_t *sim = nullptr;
    ASSERT_EQ(sim_start(&c, &sim), 0);
    std::vector<std::string> out =
        lines_of("env -u QUARVELIN_PLUGIN_LOG WINDIR='" + dir.path() + "' '" + host + "' '" +
                     QV_PLUGIN_PATH + "' QUARVELIN:quarvelin-sim:127.0.13.2 backup xdr-host",
                 &status);
    sim_stop(sim);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, (std::vector<std::string>{"server quarvelin-sim", "lsu lsu-x", "lsu lsu-y"}));
}

} // namespace
