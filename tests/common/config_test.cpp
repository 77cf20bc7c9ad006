/*
 * config_test.cpp - configuration lines and files: the setting each line
 * leaves and the log line it produces, reading a whole file, the dump, and
 * start-up application into the transport.
 */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_test_util.h"
#include "dm_util.h"
#include "log.h"
#include "pgnconfig.h"

namespace {

/* Opens a log at TRACE in a private directory as plugin_log, with default
 * settings; messages() returns the lines written since the last call. */
class ConfigTest : public ::testing::Test {
  protected:
    // Every test starts from a fresh log at TRACE, so each line the configuration code writes
    // reaches the file. Both the configuration and the transport settings are reset, so nothing an
    // earlier test set carries over.
    void SetUp() override
    {
        // mkdtemp failure leaves the path empty. The test stops here rather than open a log with
        // no directory.
        ASSERT_FALSE(dir_.path().empty());
        log_ = log_open(dir_.path().c_str());
        ASSERT_NE(log_, nullptr);
        // TRACE lets the INFO dump lines and the WARNING lines through. The tests that need
        // start-up behaviour lower the level to -1 themselves.
        log_set_level(log_, LOG_TRACE);
        // The configuration code logs through this global, so pointing it at the test's log is
        // what makes its lines show up in messages().
        plugin_log = log_;
        pgn_config_reset();
        dm_util_reset_settings();
    }
    void TearDown() override
    {
        // The global is cleared before the log is closed, so it never names a closed log.
        plugin_log = nullptr;
        log_close(log_);
        pgn_config_reset();
        dm_util_reset_settings();
        // pgn_apply_settings installs log_hook in the transport (see
        // StartupApplicationReachesTransportAndLog). Taking the hook out keeps the transport from
        // logging into the log this fixture has just closed.
        dm_set_log_hook(LOG_ERROR, nullptr);
    }
    // Returns only the lines appended since the previous call, by keeping the file length already
    // seen in seen_. For example, a file of 120 bytes at the first call and 200 at the second
    // yields bytes 120 to 199 parsed. Tests call it after each action to see exactly what that
    // action logged.
    std::vector<log_line_t> messages()
    {
        std::string all = read_file(dir_.file("libstspiQUARVELIN0.log"));
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return parse_log(fresh);
    }

    // The log file lives in this directory, and the directory is removed with its content when the
    // fixture ends.
    temp_dir_t dir_;
    log_t *log_ = nullptr;
    // Byte offset in the log file up to which messages() has already returned lines.
    size_t seen_ = 0;
};

// One getter type lets a single case table check fields of different integer types. FIELD widens
// each field to int64_t, so values such as INT32_MIN compare the same way as the others.
typedef std::function<int64_t(const pgn_config_t &)> getter_t;
#define FIELD(f) [](const pgn_config_t &c) -> int64_t { return c.f; }

// lines are fed in order to ost_parse_line. expect is the field's value after the last line. level
// and msg describe the single log line expected, and both are null when none is expected.
struct line_case_t {
    std::vector<std::string> lines;
    getter_t get;
    int64_t expect;
    const char *level; /* expected log line, or null for none */
    const char *msg;
};

// Each case starts from defaults, so an ignored line must leave the field's default. For example,
// LOG_LIMIT=32767 is one below the accepted 32768 and leaves 104857600. Values beyond the 32-bit
// range get the shorter "out of range" message without the accepted span.
TEST_F(ConfigTest, LinesSetSettingsAndLog)
{
    // A 5000-character value: the parser rejects the whole line with "has invalid value" rather
    // than reading a prefix of it.
    const std::string huge_value(5000, 'x');
    // Only a prefix is checked: "LOG_LIMITS", "40000x" and trailing words still set the value.
    // Cache sizes are MiB clamped to 30, so 31 and 2147483647 both give 31457280 (30 × 1048576),
    // while 5 gives 5242880. An empty cache value gives 0 silently, but an empty IO_PATH is a
    // parse error. A bad DEBUG_LEVEL after a good one leaves the level unset. A later
    // COMP_DATA_CHECKSUMS=0 does not clear an earlier 1. SERVER_READ_BUFFERED=7 becomes 1.
    const line_case_t cases[] = {
        {{"LOG_LIMIT=32767"}, FIELD(log_limit), 104857600, "ERROR",
         "\"32767\" is out of range for LOG_LIMIT (accepted: 32768 to 2147483647), ignoring.\n"},
        {{"LOG_LIMIT=32768"}, FIELD(log_limit), 32768, nullptr, nullptr},
        {{"LOG_LIMIT=2147483647"}, FIELD(log_limit), 2147483647, nullptr, nullptr},
        {{"LOG_LIMIT=99999999999"}, FIELD(log_limit), 104857600, "ERROR",
         "\"99999999999\" is out of range for LOG_LIMIT, ignoring.\n"},
        {{"LOG_LIMIT=18446744073709551616000"}, FIELD(log_limit), 104857600, "ERROR",
         "\"18446744073709551616000\" is out of range for LOG_LIMIT, ignoring.\n"},
        {{"LOG_LIMITS=40000"}, FIELD(log_limit), 40000, nullptr, nullptr},
        {{"LOG_LIMIT  =40000"}, FIELD(log_limit), 40000, nullptr, nullptr},
        {{"LOG_LIMIT=40000 trailing words"}, FIELD(log_limit), 40000, nullptr, nullptr},
        {{"LOG_LIMIT=40000\r"}, FIELD(log_limit), 40000, nullptr, nullptr},
        {{"LOG_LIMIT=40000x"}, FIELD(log_limit), 40000, nullptr, nullptr},
        {{"LOG_FILE_LIMIT=0"}, FIELD(log_file_limit), 10, "ERROR",
         "\"0\" is out of range for LOG_FILE_LIMIT (accepted: 1 to 2147483647), ignoring.\n"},
        {{"LOG_FILE_LIMIT=3"}, FIELD(log_file_limit), 3, nullptr, nullptr},
        {{"WRITE_CACHE_SIZE=31"}, FIELD(write_cache_size), 31457280, nullptr, nullptr},
        {{"WRITE_CACHE_SIZE=0"}, FIELD(write_cache_size), 0, nullptr, nullptr},
        {{"WRITE_CACHE_SIZE=-1"}, FIELD(write_cache_size), 16777216, "ERROR",
         "\"-1\" is out of range for WRITE_CACHE_SIZE (accepted: 0 to 30 MiB), ignoring.\n"},
        {{"WRITE_CACHE_SIZE=2147483647"}, FIELD(write_cache_size), 31457280, nullptr, nullptr},
        {{"WRITE_CACHE_SIZE=2147483648"}, FIELD(write_cache_size), 16777216, "ERROR",
         "\"2147483648\" is out of range for WRITE_CACHE_SIZE, ignoring.\n"},
        {{"WRITE_CACHE_SIZE=banana"}, FIELD(write_cache_size), 16777216, "ERROR",
         "Unable to parse \"banana\" as a numeric value for WRITE_CACHE_SIZE, ignoring.\n"},
        {{"WRITE_CACHE_SIZE=", "READ_CACHE_SIZE= "}, FIELD(write_cache_size), 0, nullptr, nullptr},
        {{"READ_CACHE_SIZE=5"}, FIELD(read_cache_size), 5242880, nullptr, nullptr},
        {{"IO_PATH=2"}, FIELD(io_path), 4, "ERROR",
         "\"2\" is not a supported value for IO_PATH, ignoring.\n"},
        {{"IO_PATH=abc"}, FIELD(io_path), 4, "ERROR",
         "Unable to parse \"abc\" as a numeric value for IO_PATH, ignoring.\n"},
        {{"IO_PATH=99999999999999999999"}, FIELD(io_path), 4, "ERROR",
         "Unable to parse \"99999999999999999999\" as a numeric value for IO_PATH, "
         "ignoring.\n"},
        {{"IO_PATH="}, FIELD(io_path), 4, "ERROR",
         "Unable to parse \"\" as a numeric value for IO_PATH, ignoring.\n"},
        {{"IO_PATH=1x"}, FIELD(io_path), 1, nullptr, nullptr},
        {{" DEBUG_LEVEL = info"}, FIELD(debug_level), 6, nullptr, nullptr},
        {{"DEBUG_LEVEL=Trace1"}, FIELD(debug_level), 9, nullptr, nullptr},
        {{"DEBUG_LEVEL=debug", "DEBUG_LEVEL=loud"}, FIELD(debug_level), -1, "ERROR",
         "\"loud\" is not a log level for DEBUG_LEVEL (EMERGENCY, ALERT, CRITICAL, ERROR, "
         "WARNING, NOTICE, INFO, DEBUG, TRACE or TRACE1); the level stays unset.\n"},
        {{"TCP_NODELAY="}, FIELD(tcp_nodelay), 0, nullptr, nullptr},
        {{"TCP_NODELAY=1"}, FIELD(tcp_nodelay), 1, nullptr, nullptr},
        {{"COMP_DATA_CHECKSUMS=1", "COMP_DATA_CHECKSUMS=0"}, FIELD(comp_data_checksums), 1,
         nullptr, nullptr},
        {{"COMP_DATA_CHECKSUMS=0"}, FIELD(comp_data_checksums), 0, nullptr, nullptr},
        {{"COMP_DATA_CHECKSUMS=99999999999"}, FIELD(comp_data_checksums), 0, "ERROR",
         "\"99999999999\" is out of range for COMP_DATA_CHECKSUMS, ignoring.\n"},
        {{"TCP_NODELAY=yes"}, FIELD(tcp_nodelay), -1, "ERROR",
         "Unable to parse \"yes\" as a numeric value for TCP_NODELAY, ignoring.\n"},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=0"}, FIELD(path_optimization_probe_timeout_ms),
         1000, "ERROR",
         "APO: Unable to parse \"0\" as an acceptable value for "
         "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (Value must be greater than zero.)\n"},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=250"}, FIELD(path_optimization_probe_timeout_ms),
         250, nullptr, nullptr},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=5000000000"},
         FIELD(path_optimization_probe_timeout_ms), 300000, "WARNING",
         "APO: PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=5000000000 is above the limit, using 300000.\n"},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=9223372036854775807"},
         FIELD(path_optimization_probe_timeout_ms), 300000, "WARNING",
         "APO: PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=9223372036854775807 is above the limit, using "
         "300000.\n"},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=soon"}, FIELD(path_optimization_probe_timeout_ms),
         1000, "ERROR",
         "APO: Unable to parse \"soon\" as an acceptable value for "
         "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (invalid stoll argument.)\n"},
        {{"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=99999999999999999999"},
         FIELD(path_optimization_probe_timeout_ms), 1000, "ERROR",
         "APO: Unable to parse \"99999999999999999999\" as an acceptable value for "
         "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (stoll argument out of range.)\n"},
        {{"  # LOG_LIMIT=40000"}, FIELD(log_limit), 104857600, "ERROR",
         "ost_parse_line: Invalid option: # LOG_LIMIT\n"},
        {{"  ; just words"}, FIELD(log_limit), 104857600, nullptr, nullptr},
        {{"FOO=1"}, FIELD(log_limit), 104857600, "ERROR", "ost_parse_line: Invalid option: FOO\n"},
        {{"log_limit=40000"}, FIELD(log_limit), 104857600, "ERROR",
         "ost_parse_line: Invalid option: log_limit\n"},
        {{""}, FIELD(log_limit), 104857600, nullptr, nullptr},
        {{"OPDUP_TIMEOUT=-1"}, FIELD(opdup_timeout), 43200, "ERROR",
         "\"-1\" is out of range for OPDUP_TIMEOUT (accepted: 0 to 2147483647), ignoring.\n"},
        {{"OPDUP_TIMEOUT=0"}, FIELD(opdup_timeout), 0, nullptr, nullptr},
        {{"OPDUP_MBYTES=-5"}, FIELD(opdup_mbytes), -5, nullptr, nullptr},
        {{"OPDUP_MBYTES=-2147483648"}, FIELD(opdup_mbytes), INT32_MIN, nullptr, nullptr},
        {{"OPDUP_MBYTES=-2147483649"}, FIELD(opdup_mbytes), 1024, "ERROR",
         "\"-2147483649\" is out of range for OPDUP_MBYTES, ignoring.\n"},
        {{"SERVER_READ_BUFFERED=7"}, FIELD(server_read_buffered), 1, nullptr, nullptr},
        {{"SERVER_READ_BUFFERED=0"}, FIELD(server_read_buffered), 0, nullptr, nullptr},
        {{"DATA_CONNECTION_BUSY_TIMEOUT=-3"}, FIELD(data_conn_busy_timeout), 300, "ERROR",
         "\"-3\" is out of range for DATA_CONNECTION_BUSY_TIMEOUT (accepted: 0 to 2147483647), "
         "ignoring.\n"},
        {{"SERVER_ENCRYPTION=2"}, FIELD(server_encryption), 1, "ERROR",
         "\"2\" is out of range for SERVER_ENCRYPTION (accepted: 0 to 1), ignoring.\n"},
        {{"SERVER_ENCRYPTION=0"}, FIELD(server_encryption), 0, nullptr, nullptr},
        {{"ENCRYPTION_REQUIRED=1"}, FIELD(encryption_required), 1, nullptr, nullptr},
        {{"DMC_READ_AHEAD_SIZE_MB=33"}, FIELD(dmc_read_ahead_mb), -1, "ERROR",
         "\"33\" is out of range for DMC_READ_AHEAD_SIZE_MB (accepted: 0 to 32), ignoring.\n"},
        {{"DMC_READ_AHEAD_SIZE_MB=32"}, FIELD(dmc_read_ahead_mb), 32, nullptr, nullptr},
        {{"TCP_RCVBUF=65536"}, FIELD(tcp_rcvbuf), 65536, nullptr, nullptr},
        {{"TCP_KEEPIDLE=0"}, FIELD(tcp_keepidle), -1, "ERROR",
         "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n"},
        {{"TCP_KEEPIDLE=276446"}, FIELD(tcp_keepidle), 276446, nullptr, nullptr},
        {{"TCP_KEEPINTVL=276447"}, FIELD(tcp_keepintvl), -1, "ERROR",
         "ost_parse_line: TCP_KEEPINTVL has invalid value, ignoring.\n"},
        {{"TCP_KEEPCNT=99999999999"}, FIELD(tcp_keepcnt), -1, "ERROR",
         "ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.\n"},
        {{"TCP_KEEPCNT=1215752191"}, FIELD(tcp_keepcnt), 1215752191, nullptr, nullptr},
        {{"RECONNECT_ALLOWED=1"}, FIELD(log_limit), 104857600, "WARNING",
         "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n"},
        {{"USE_POLL=1"}, FIELD(log_limit), 104857600, "WARNING",
         "Ignoring obsolete parameter \"USE_POLL\".\n"},
        {{"MNT_TIMEOUT=5"}, FIELD(log_limit), 104857600, nullptr, nullptr},
        {{"ADMIN_ALERT_TIME=-1"}, FIELD(admin_alert_time), -1, nullptr, nullptr},
        {{"LEGACY_BACKUP_OPT=3"}, FIELD(legacy_backup_opt), 3, nullptr, nullptr},
        {{"ADMIN_ALERT_LIMIT=0"}, FIELD(admin_alert_limit), 0, nullptr, nullptr},
        {{"OPDUP_MBYTES=" + huge_value}, FIELD(opdup_mbytes), 1024, "ERROR",
         "ost_parse_line: OPDUP_MBYTES has invalid value, ignoring.\n"},
    };
    for (const line_case_t &c : cases) {
        // The reset makes the default the starting point of every case; without it one case's
        // value would show up in the next.
        pgn_config_reset();
        // The label is cut to 60 characters so the 5000-character case keeps failure output short.
        std::string shown = c.lines.back().substr(0, 60);
        for (const std::string &l : c.lines)
            ost_parse_line(l.c_str());
        EXPECT_EQ(c.get(pgn_config), c.expect) << shown;
        // Read after each case, so each case sees only the lines its own input produced.
        std::vector<log_line_t> got = messages();
        if (c.msg == nullptr) {
            // On failure the first unexpected message is shown.
            EXPECT_TRUE(got.empty()) << shown << " logged " << (got.empty() ? "" : got[0].msg);
        } else {
            // ASSERT ends the test on a count mismatch, so got[0] is only read when exactly one
            // line exists.
            ASSERT_EQ(got.size(), 1u) << shown;
            EXPECT_EQ(got[0].level, c.level) << shown;
            EXPECT_EQ(got[0].msg, c.msg) << shown;
            // rfind with position 0 is a starts-with test: the location must lie in pgnconfig.cpp.
            EXPECT_EQ(got[0].where.rfind("pgnconfig.cpp:", 0), 0u) << got[0].where;
        }
    }
}

// Items are split at commas and trimmed of spaces, tabs and the carriage return. Empty middle
// items stay, but a trailing empty item goes ("a,,b," gives a, "", b). A list containing "*"
// becomes just "*". A later line replaces the list, an empty value clears it, and a rejected value
// keeps the previous list.
TEST_F(ConfigTest, BlacklistLines)
{
    const struct {
        std::vector<std::string> lines;
        std::vector<std::string> expect;
    } cases[] = {
        {{"PATH_OPTIMIZATION_BLACKLIST=10.0.0.1, *"}, {"*"}},
        {{"PATH_OPTIMIZATION_BLACKLIST=*"}, {"*"}},
        {{"PATH_OPTIMIZATION_BLACKLIST=a,,b,"}, {"a", "", "b"}},
        {{"PATH_OPTIMIZATION_BLACKLIST= 10.0.0.1 ,\t10.0.0.2  "}, {"10.0.0.1", "10.0.0.2"}},
        {{"PATH_OPTIMIZATION_BLACKLIST=host one, host two\r"}, {"host one", "host two"}},
        {{"PATH_OPTIMIZATION_BLACKLIST=a", "PATH_OPTIMIZATION_BLACKLIST="}, {}},
        {{"PATH_OPTIMIZATION_BLACKLIST=a", "PATH_OPTIMIZATION_BLACKLIST=b,c"}, {"b", "c"}},
        {{"PATH_OPTIMIZATION_BLACKLIST=a",
          "PATH_OPTIMIZATION_BLACKLIST=" + std::string(5000, 'z')},
         {"a"}},
    };
    for (const auto &c : cases) {
        pgn_config_reset();
        for (const std::string &l : c.lines)
            ost_parse_line(l.c_str());
        EXPECT_EQ(pgn_config.path_optimization_blacklist, c.expect) << c.lines.back().substr(0, 60);
    }
    // The log is read once after all cases: among them only the 5000-character value logs
    // anything.
    std::vector<log_line_t> got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg,
              "ost_parse_line: PATH_OPTIMIZATION_BLACKLIST has invalid value, ignoring.\n");
}

TEST_F(ConfigTest, FileWithEveryKeyAndDump)
{
    std::string long_list;
    std::vector<std::string> long_items;
    // Twenty addresses joined with ", " make a list of well over 126 characters, and all twenty
    // must come back parsed and in the dump.
    for (int i = 0; i < 20; i++) {
        long_items.push_back("192.168.100." + std::to_string(100 + i));
        long_list += (i ? ", " : "") + long_items.back();
    }
    ASSERT_GT(long_list.size(), 126u);
    // A comment longer than 130 characters that ends in a setting. LOG_FILE_LIMIT staying 4 shows
    // its tail is never read as a line of its own.
    std::string long_comment = "# " + std::string(130, '-') + " LOG_FILE_LIMIT=7";
    // CRLF line ends, comments, a blank line, and keys such as LOG_PATH and WSA_MAJOR_VERSION,
    // none of which may produce a log line (checked at 595).
    std::string text = "# settings\r\n"
                       "; other comment\r\n" +
                       long_comment +
                       "\r\n"
                       "\r\n"
                       "DEBUG_LEVEL=info\r\n"
                       "OPDUP_TIMEOUT=600\r\n"
                       "IO_PATH=1\r\n"
                       "OPDUP_MBYTES=512\r\n"
                       "LOG_LIMIT=65536\r\n"
                       "LOG_FILE_LIMIT=4\r\n"
                       "WRITE_CACHE_SIZE=8\r\n"
                       "READ_CACHE_SIZE=40\r\n"
                       "SERVER_READ_BUFFERED=0\r\n"
                       "COMP_DATA_CHECKSUMS=1\r\n"
                       "DATA_CONNECTION_BUSY_TIMEOUT=120\r\n"
                       "SERVER_ENCRYPTION=0\r\n"
                       "ENCRYPTION_REQUIRED=1\r\n"
                       "TCP_RCVBUF=262144\r\n"
                       "TCP_SNDBUF=131072\r\n"
                       "DMC_READ_AHEAD_SIZE_MB=16\r\n"
                       "TCP_NODELAY=1\r\n"
                       "ADMIN_ALERT_TIME=60\r\n"
                       "LEGACY_BACKUP_OPT=5\r\n"
                       "ADMIN_ALERT_LIMIT=2\r\n"
                       "TCP_KEEPIDLE=120\r\n"
                       "TCP_KEEPCNT=4\r\n"
                       "PATH_OPTIMIZATION_BLACKLIST=" +
                       long_list +
                       "\r\n"
                       "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=250000\r\n"
                       "LOG_LEVEL=7\r\n"
                       "LOG_PATH=/x\r\n"
                       "LOG_NAME=y\r\n"
                       "LOG_TIMEOUT=1\r\n"
                       "WSA_MAJOR_VERSION=2\r\n"
                       "WSA_MINOR_VERSION=2\r\n"
                       "MNT_TIMEOUT=3"; /* last line without a line end */
    std::string path = dir_.file("libstspiQUARVELIN.ini");
    write_file(path, text);

    // With WINDIR set, pgn_config_path is built under that directory. Unset, it falls back to the
    // fixed path checked at 594.
    ASSERT_EQ(setenv("WINDIR", dir_.path().c_str(), 1), 0);
    EXPECT_EQ(pgn_config_path(), path);
    // pgn_read_config reads the file that pgn_config_path names, so it must run before WINDIR is
    // unset.
    pgn_read_config();
    unsetenv("WINDIR");
    EXPECT_EQ(pgn_config_path(), "/var/opt/quarvelin/libstspiQUARVELIN.ini");
    EXPECT_TRUE(messages().empty());

    const pgn_config_t &c = pgn_config;
    EXPECT_EQ(c.debug_level, LOG_INFO);
    EXPECT_EQ(c.log_file_limit, 4); /* the comment's tail stays a comment */
    EXPECT_EQ(c.write_cache_size, 8 * 1048576);
    // READ_CACHE_SIZE=40 is clamped to 30 MiB.
    EXPECT_EQ(c.read_cache_size, 30 * 1048576);
    EXPECT_EQ(c.comp_data_checksums, 1);
    // TCP_KEEPINTVL is absent from the file, so it keeps -1, the unset value.
    EXPECT_EQ(c.tcp_keepintvl, -1);
    EXPECT_EQ(c.path_optimization_blacklist, long_items);

    // The dump writes one INFO line per setting in a fixed order. IO_PATH=1 shows as DM, unset
    // socket options show as "current OS setting", and cache sizes show in bytes after clamping.
    pgn_dump_config();
    std::vector<std::string> want = {
        "IO_PATH=DM\n",
        "OPDUP_TIMEOUT=600 secs\n",
        "OPDUP_MBYTES=512\n",
        "ADMIN_ALERT_TIME=60\n",
        "ADMIN_ALERT_LIMIT=2\n",
        "LOG_LIMIT=65536\n",
        "LOG_FILE_LIMIT=4\n",
        "WRITE_CACHE_SIZE=8388608\n",
        "READ_CACHE_SIZE=31457280\n",
        "SERVER_READ_BUFFERED=0\n",
        "DATA_CONNECTION_BUSY_TIMEOUT=120\n",
        "SERVER_ENCRYPTION=0\n",
        "ENCRYPTION_REQUIRED=1\n",
        "PATH_OPTIMIZATION_BLACKLIST=" + long_list + "\n",
        "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=250000\n",
        "TCP_RCVBUF=262144\n",
        "TCP_SNDBUF=131072\n",
        "TCP_NODELAY=ENABLED\n",
        "TCP_KEEPIDLE=120\n",
        "TCP_KEEPCNT=4\n",
        "TCP_KEEPINTVL=current OS setting\n",
        "DMC_READ_AHEAD_SIZE_MB=16\n",
        "LEGACY_BACKUP_OPT=5\n",
    };
    std::vector<log_line_t> got = messages();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].level, "INFO");
        EXPECT_EQ(got[i].msg, want[i]);
    }
}

/* Problems found while the file is read, before the file's DEBUG_LEVEL takes
 * effect, reach the log file once the log is set up, whatever the level. */
TEST_F(ConfigTest, ParseWarningsReachTheFileOnceTheLogIsSetUp)
{
    std::string path = dir_.file("libstspiQUARVELIN.ini");
    // The file holds one obsolete key (a WARNING), one bad value (an ERROR) and a DEBUG_LEVEL that
    // only applies later.
    write_file(path, "USE_POLL=1\nWRITE_CACHE_SIZE=banana\nDEBUG_LEVEL=warning\n");
    log_set_level(log_, -1); /* as at start-up: ERROR lines only */
    pgn_read_config_file(path.c_str());
    std::vector<log_line_t> got = messages();
    // The ERROR line is written while the file is read; the obsolete-key warning is held back.
    ASSERT_EQ(got.size(), 1u); /* the error passes at once, the warning waits */
    EXPECT_EQ(got[0].msg,
              "Unable to parse \"banana\" as a numeric value for WRITE_CACHE_SIZE, ignoring.\n");
    // Applying the settings writes the held-back warning, even though the level at that point
    // still admits only ERROR lines.
    pgn_apply_settings();
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, "WARNING");
    EXPECT_EQ(got[0].msg, "Ignoring obsolete parameter \"USE_POLL\".\n");
    // The first apply empties the held-back lines, so a second apply writes nothing.
    pgn_apply_settings(); /* once only */
    EXPECT_TRUE(messages().empty());

    /* Unset level all along: the warning is written all the same. */
    write_file(path, "RECONNECT_ALLOWED=1\n");
    log_set_level(log_, -1);
    // Both the log level and the settings are reset, so no DEBUG_LEVEL is in force at all.
    pgn_config_reset();
    pgn_read_config_file(path.c_str());
    // A file with only an obsolete key logs nothing at read time.
    EXPECT_TRUE(messages().empty());
    pgn_apply_settings();
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n");
}

/* The check used by the tools collects every problem, logs nothing and
 * leaves the process's settings alone. */
TEST_F(ConfigTest, CheckFileCollectsProblemsWithoutApplying)
{
    std::string path = dir_.file("check.ini");
    // LOG_LIMIT=40000 is valid and gives no note. The other four lines each give one note, in file
    // order.
    write_file(path, "LOG_LIMIT=40000\nIO_PATH=3\nFOO=1\nUSE_POLL=0\nREAD_CACHE_SIZE=-2\n");
    std::vector<pgn_config_note_t> notes;
    EXPECT_EQ(pgn_config_check_file(path.c_str(), &notes), 0);
    // The checked value 40000 did not reach pgn_config, and nothing was written to the log.
    EXPECT_EQ(pgn_config.log_limit, 104857600);
    EXPECT_TRUE(messages().empty());
    std::vector<std::string> want = {
        "\"3\" is not a supported value for IO_PATH, ignoring.\n",
        "ost_parse_line: Invalid option: FOO\n",
        "Ignoring obsolete parameter \"USE_POLL\".\n",
        "\"-2\" is out of range for READ_CACHE_SIZE (accepted: 0 to 30 MiB), ignoring.\n",
    };
    ASSERT_EQ(notes.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(notes[i].text, want[i]);
    // The third note is the obsolete USE_POLL key, which carries WARNING rather than ERROR.
    EXPECT_EQ(notes[2].level, LOG_WARNING);

    notes.clear();
    // A file that cannot be opened returns the errno value and still gives one note describing it.
    EXPECT_EQ(pgn_config_check_file(dir_.file("missing.ini").c_str(), &notes), ENOENT);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ConfigTest, DumpOfDefaults)
{
    pgn_dump_config();
    std::vector<std::string> want = {
        "IO_PATH=Flowmark\n",
        "OPDUP_TIMEOUT=43200 secs\n",
        "OPDUP_MBYTES=1024\n",
        "ADMIN_ALERT_TIME=300\n",
        "ADMIN_ALERT_LIMIT=1\n",
        "LOG_LIMIT=104857600\n",
        "LOG_FILE_LIMIT=10\n",
        "WRITE_CACHE_SIZE=16777216\n",
        "READ_CACHE_SIZE=16777216\n",
        "SERVER_READ_BUFFERED=1\n",
        "DATA_CONNECTION_BUSY_TIMEOUT=300\n",
        "SERVER_ENCRYPTION=1\n",
        "ENCRYPTION_REQUIRED=0\n",
        "PATH_OPTIMIZATION_BLACKLIST=\n",
        "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=1000\n",
        "TCP_RCVBUF=4294967295\n",
        "TCP_SNDBUF=4294967295\n",
        "TCP_NODELAY=ENABLED\n", /* unset: the transport switches no-delay on */
        "TCP_KEEPIDLE=current OS setting\n",
        "TCP_KEEPCNT=current OS setting\n",
        "TCP_KEEPINTVL=current OS setting\n",
        "DMC_READ_AHEAD_SIZE_MB=-1\n",
        "LEGACY_BACKUP_OPT=10\n",
    };
    std::vector<log_line_t> got = messages();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i].msg, want[i]);

    // The field is set directly rather than parsed, so only the dump's wording of the value is
    // under test.
    pgn_config.tcp_nodelay = 0;
    pgn_dump_config();
    got = messages();
    ASSERT_EQ(got.size(), want.size());
    // Index 17 is TCP_NODELAY in the want list: 0 shows DISABLED, while unset shows ENABLED.
    EXPECT_EQ(got[17].msg, "TCP_NODELAY=DISABLED\n");
}

TEST_F(ConfigTest, MissingFileWarnsOnce)
{
    std::string path = dir_.file("absent.ini");
    pgn_config.log_limit = 50000;
    // A missing file leaves settings as they are: log_limit keeps the 50000 set just before.
    pgn_read_config_file(path.c_str());
    EXPECT_EQ(pgn_config.log_limit, 50000);
    std::vector<log_line_t> got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, "WARNING");
    // The message ends in the system's error text for the failed open.
    EXPECT_EQ(got[0].msg, "read of " + path + " failed: No such file or directory\n");

    /* A directory opens but cannot be read. */
    pgn_read_config_file(dir_.path().c_str());
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, "read of " + dir_.path() + " failed: Is a directory\n");
}

TEST_F(ConfigTest, StartupApplicationReachesTransportAndLog)
{
    // Index 0 is filler, so before[opt] lines up with the options 1 to 6 read in the loop at 769.
    const int32_t before[7] = {0,
                               dm_getsockopt(1),
                               dm_getsockopt(2),
                               dm_getsockopt(3),
                               dm_getsockopt(4),
                               dm_getsockopt(5),
                               dm_getsockopt(6)};
    /* Defaults: nothing pushed but the hook; the log gets the default limits. */
    log_set_level(log_, -1);
    // With defaults, no socket option changes. The checksum stays 0 and read-ahead stays -1, the
    // log keeps its level but gets the default limits, and the hook is installed.
    pgn_apply_settings();
    for (int opt = 1; opt <= 6; opt++)
        EXPECT_EQ(dm_getsockopt(opt), before[opt]) << opt;
    EXPECT_EQ(dm_get_data_checksum(), 0);
    EXPECT_EQ(dm_get_read_ahead_mb(), -1);
    EXPECT_EQ(log_get_level(log_), -1);
    EXPECT_EQ(log_get_file_limit(log_), 10);
    EXPECT_EQ(log_get_size_limit(log_), 104857600);
    EXPECT_EQ(dm_get_log_hook(), &log_hook);
    // At level -1 the transport's debug flag stays off.
    EXPECT_FALSE(dm_util_debug_flag());

    const char *lines[] = {"TCP_NODELAY=0",         "TCP_SNDBUF=131072", "TCP_RCVBUF=262144",
                           "TCP_KEEPINTVL=15",      "TCP_KEEPCNT=6",     "TCP_KEEPIDLE=90",
                           "COMP_DATA_CHECKSUMS=1", "DEBUG_LEVEL=DEBUG", "LOG_FILE_LIMIT=3",
                           "DMC_READ_AHEAD_SIZE_MB=0", "LOG_LIMIT=40000"};
    for (const char *l : lines)
        ost_parse_line(l);
    // Apply pushes the parsed socket options, checksum and read-ahead into the transport, and the
    // level and limits into the log.
    pgn_apply_settings();
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_NODELAY), 0);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_SNDBUF), 131072);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_RCVBUF), 262144);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_KEEPINTVL), 15);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_KEEPCNT), 6);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_KEEPIDLE), 90);
    EXPECT_EQ(dm_get_data_checksum(), 1);
    EXPECT_EQ(dm_get_read_ahead_mb(), 0);
    EXPECT_EQ(log_get_level(log_), LOG_DEBUG);
    EXPECT_EQ(log_get_file_limit(log_), 3);
    EXPECT_EQ(log_get_size_limit(log_), 40000);
    // DEBUG turns the debug flag on but not the trace flag.
    EXPECT_TRUE(dm_util_debug_flag());
    EXPECT_FALSE(dm_util_trace_flag());

    /* The transport's own lines now reach the log through the hook. */
    messages();
    // This goes through the hook installed by apply. The location logged is the caller's file and
    // line, not pgnconfig.cpp.
    dm_util_log(DM_LOG_WARNING, "xcomm.cpp", 42, "through the hook %d\n", 7);
    std::vector<log_line_t> got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, "WARNING");
    EXPECT_EQ(got[0].where, "xcomm.cpp:42");
    EXPECT_EQ(got[0].msg, "through the hook 7\n");
}

TEST_F(ConfigTest, StartupWithoutLog)
{
    plugin_log = nullptr;
    ost_parse_line("DEBUG_LEVEL=trace");
    // IO_PATH=7 would log an error, but with plugin_log null it is written nowhere.
    ost_parse_line("IO_PATH=7"); /* no log: nothing written anywhere */
    pgn_apply_settings();
    // The hook is installed even without a log.
    EXPECT_EQ(dm_get_log_hook(), &log_hook);
    EXPECT_FALSE(dm_util_debug_flag()); /* level 3 when there is no log */
    // Apply had no log to configure, so the fixture's log never received a file limit.
    EXPECT_EQ(log_get_file_limit(log_), -1);
    plugin_log = log_;
    // The file stays empty, confirming that the IO_PATH error did not reach it later either.
    EXPECT_TRUE(messages().empty());
}

} // namespace
