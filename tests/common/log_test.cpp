/*
 * log_test.cpp - log lines, level filtering, forwarding to the host
 * callback, the index file, rotation of the ring (also when deletes fail or
 * the index stays locked) and two processes writing through one index.
 */
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common_test_util.h"
#include "log.h"

namespace {

// Builds the path of ring file n inside d; for example, n = 2 gives libstspiQUARVELIN2.log.
std::string log_file(const temp_dir_t &d, int n)
{
    return d.file("libstspiQUARVELIN" + std::to_string(n) + ".log");
}

// The index names the ring file that is in use: the tests below show that an index of "2 " sends
// lines to file 2.
std::string index_file(const temp_dir_t &d) { return d.file("libstspiQUARVELINIndex.txt"); }

// One message as the host callback received it, with the severity it was given.
struct host_msg_t {
    std::string text;
    int severity;
};

// Has the host callback's signature; user_data must point to a std::vector<host_msg_t>, and each
// call appends a copy of the message text.
void record_host(void *user_data, const char *msg, int severity)
{
    static_cast<std::vector<host_msg_t> *>(user_data)->push_back({msg, severity});
}

// Each test gets a fresh temporary directory. TearDown puts back the process-wide settings that
// tests change (plugin_log, the remove function, and a 10000 ms index lock bound) so that no test
// inherits another's state.
class LogTest : public ::testing::Test {
  protected:
    // Stops the test before any log is opened if the temporary directory has no path.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override
    {
        plugin_log = nullptr;
        log_close(log_);
        log_set_remove_fn(nullptr);
        log_set_index_lock_bound_ms(10000);
    }
    // Keeps the handle in log_ so TearDown closes it; a failed open leaves log_ null.
    log_t *open_log()
    {
        log_ = log_open(dir_.path().c_str());
        return log_;
    }

    temp_dir_t dir_;
    log_t *log_ = nullptr;
};

// Level numbers outside the named range, such as 10 and -1, read as UNKNOWN. Name lookup ignores
// case ("tRaCe1" gives 9), and an unknown or null name gives -1.
TEST_F(LogTest, LevelNames)
{
    const struct {
        int level;
        const char *name;
    } rows[] = {{0, "EMERGENCY"}, {3, "ERROR"},  {4, "WARNING"}, {5, "NOTICE"}, {6, "INFO"},
                {7, "DEBUG"},     {8, "TRACE"},  {9, "TRACE1"},  {10, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto &r : rows)
        EXPECT_STREQ(log_level_name(r.level), r.name);
    EXPECT_EQ(log_level_from_name("tRaCe1"), 9);
    EXPECT_EQ(log_level_from_name("verbose"), -1);
    EXPECT_EQ(log_level_from_name(nullptr), -1);
}

// True only when the n characters from pos all exist and are ASCII digits; n = 0 gives true
// whenever pos is within the string.
bool digits(const std::string &s, size_t pos, size_t n)
{
    if (pos + n > s.size())
        return false;
    for (size_t i = pos; i < pos + n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

/* Checks "LEVEL\t - YYYYMMDD HH:MM:SS.mmm PID:TID " and returns what follows. */
bool split_prefix(const std::string &line, const std::string &level, std::string *rest)
{
    // For ERROR, head is "ERROR\t - "; the line must start with exactly this text.
    std::string head = level + "\t - ";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    size_t p = head.size();
    // Offsets from p: the date digits are at p..p+7, then a space, HH at p+9, ':' at p+11, MM at
    // p+12, ':' at p+14, SS at p+15, '.' at p+17, milliseconds at p+18 and a space at p+21. That
    // is 22 characters in all, hence p += 22. Each digits() check runs before the following
    // character read.
    if (!digits(line, p, 8) || line[p + 8] != ' ' || !digits(line, p + 9, 2) ||
        line[p + 11] != ':' || !digits(line, p + 12, 2) || line[p + 14] != ':' ||
        !digits(line, p + 15, 2) || line[p + 17] != '.' || !digits(line, p + 18, 3) ||
        line[p + 21] != ' ')
        return false;
    p += 22;
    // Lines are written by this test process, so the PID field must equal getpid().
    std::string pid = std::to_string(getpid()) + ":";
    if (line.compare(p, pid.size(), pid) != 0)
        return false;
    p += pid.size();
    // The thread id runs up to the next space; what follows it is "file:line message".
    size_t sp = line.find(' ', p);
    if (sp == std::string::npos || !digits(line, p, sp - p))
        return false;
    *rest = line.substr(sp + 1);
    return true;
}

TEST_F(LogTest, LineFormat)
{
    ASSERT_NE(open_log(), nullptr);
    log_printf(LOG_ERROR, "/src/client/lib/x/pgnimage.cpp", 123, log_, nullptr, "hello %s %d\n",
               "world", 5);
    log_printf(LOG_ERROR, nullptr, 7, log_, nullptr, "no file\n");
    log_printf(LOG_ERROR, "c:\\src\\win.cpp", 9, log_, nullptr, "backslashes\n");
    log_set_level(log_, 12);
    log_printf(12, "odd.cpp", 1, log_, nullptr, "odd level\n");
    std::string text = read_file(log_file(dir_, 0));
    const struct {
        const char *level;
        const char *rest;
    } want[] = {{"ERROR", "pgnimage.cpp:123 hello world 5\n"},
                {"ERROR", "???:7 no file\n"},
                {"ERROR", "win.cpp:9 backslashes\n"},
                {"UNKNOWN", "odd.cpp:1 odd level\n"}};
    // Takes one line per expected row; the final check then proves that the file holds no extra
    // lines.
    size_t pos = 0;
    for (const auto &w : want) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        std::string rest;
        EXPECT_TRUE(split_prefix(line, w.level, &rest)) << line;
        EXPECT_EQ(rest, w.rest);
    }
    EXPECT_EQ(pos, text.size());
}

// Each row sets a level and writes one line at each of six levels. For example, LOG_WARNING keeps
// only ERROR and WARNING in the file, and -1 keeps ERROR alone.
TEST_F(LogTest, LevelFilteringAndHostSeverities)
{
    ASSERT_NE(open_log(), nullptr);
    std::vector<host_msg_t> host;
    sts_session_t session = {0, 0, record_host, &host};
    const int levels[] = {LOG_ERROR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_TRACE};
    const struct {
        int setting;
        std::set<std::string> written;
    } rows[] = {
        {-1, {"ERROR"}},
        {LOG_DEBUG, {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"}},
        {LOG_TRACE, {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG", "TRACE"}},
        {LOG_WARNING, {"ERROR", "WARNING"}},
    };
    // The file grows across rows, so only the text added since the previous row is parsed.
    size_t seen = 0;
    for (const auto &r : rows) {
        log_set_level(log_, r.setting);
        host.clear();
        for (int l : levels)
            log_printf(l, __FILE__, __LINE__, log_, &session, "at %s\n", log_level_name(l));
        std::string all = read_file(log_file(dir_, 0));
        std::vector<log_line_t> got = parse_log(all.substr(seen));
        seen = all.size();
        std::set<std::string> written;
        for (const log_line_t &l : got) {
            written.insert(l.level);
            EXPECT_EQ(l.msg, "at " + l.level + "\n");
        }
        EXPECT_EQ(written, r.written) << "level " << r.setting;
        EXPECT_EQ(got.size(), r.written.size());

        /* The host sees the four plugin levels whatever the setting. */
        ASSERT_EQ(host.size(), 4u) << "level " << r.setting;
        // NOTICE and TRACE never reach the host. The other four levels map one to one onto the STS
        // severities, in the order they were written.
        const std::pair<std::string, int> want[] = {{"at ERROR\n", STS_SEV_ERROR},
                                                    {"at WARNING\n", STS_SEV_WARNING},
                                                    {"at INFO\n", STS_SEV_INFO},
                                                    {"at DEBUG\n", STS_SEV_DEBUG}};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(host[i].text, want[i].first);
            EXPECT_EQ(host[i].severity, want[i].second);
        }
    }

    /* A session without a callback, and an empty message, are not offered. */
    host.clear();
    // A session whose callback is null; its user data is never used.
    sts_session_t silent = {0, 0, nullptr, &host};
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, &silent, "x\n");
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, &session, "%s", "");
    EXPECT_TRUE(host.empty());
}

// The message is 3000 'q' characters plus "|end\n", 3005 bytes in all. The host gets its first
// 1023 bytes, while the file keeps the whole line.
TEST_F(LogTest, LongMessageTruncatedForHostOnly)
{
    ASSERT_NE(open_log(), nullptr);
    std::vector<host_msg_t> host;
    sts_session_t session = {0, 0, record_host, &host};
    std::string body(3000, 'q');
    /* %s taken twice from the same arguments: once for the host, once for the file. */
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, &session, "%s|%s\n", body.c_str(), "end");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].text.size(), 1023u);
    EXPECT_EQ(host[0].text, (body + "|end\n").substr(0, 1023));
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, body + "|end\n");
}

// With no log object, nothing reaches the host either. log_hook targets plugin_log, so a null
// plugin_log drops that call too.
TEST_F(LogTest, NoLogObjectDoesNothing)
{
    std::vector<host_msg_t> host;
    sts_session_t session = {0, 0, record_host, &host};
    log_printf(LOG_ERROR, __FILE__, __LINE__, nullptr, &session, "dropped\n");
    plugin_log = nullptr;
    log_hook(&session, LOG_ERROR, __FILE__, __LINE__, "dropped too\n");
    EXPECT_TRUE(host.empty());
}

// log_hook writes through plugin_log. The WARNING line goes to the host only, because the freshly
// opened log does not write WARNING lines to its file. The null-session ERROR line goes to the
// file only.
TEST_F(LogTest, HookPassesSessionAndLevel)
{
    ASSERT_NE(open_log(), nullptr);
    plugin_log = log_;
    std::vector<host_msg_t> host;
    sts_session_t session = {0, 0, record_host, &host};
    log_hook(&session, LOG_WARNING, "dm.cpp", 88, "dm says %d\n", 3);
    log_hook(nullptr, LOG_ERROR, "xcomm.cpp", 9, "transport %s\n", "down");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].text, "dm says 3\n");
    EXPECT_EQ(host[0].severity, STS_SEV_WARNING);
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].where, "xcomm.cpp:9");
    EXPECT_EQ(got[0].msg, "transport down\n");
}

// A trailing slash is accepted; missing parent directories are created, the index starts as "0 "
// and file 0 is created at open.
TEST_F(LogTest, OpenCreatesDirectoriesAndIndex)
{
    std::string deep = dir_.file("a/b/c");
    log_ = log_open((deep + "/").c_str());
    ASSERT_NE(log_, nullptr);
    EXPECT_EQ(read_file(deep + "/libstspiQUARVELINIndex.txt"), "0 ");
    EXPECT_TRUE(file_exists(deep + "/libstspiQUARVELIN0.log"));

    /* A path through a regular file cannot be created. */
    write_file(dir_.file("plain"), "x");
    // Cleared first so that the ENOTDIR seen afterwards can only come from log_open.
    errno = 0;
    EXPECT_EQ(log_open(dir_.file("plain/sub").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

// The "junk" row gives "0 nk" because the new index text overwrites the start of the file without
// truncating it. Both -1 and 4294967295 select the un-numbered file and leave the index text
// unchanged.
TEST_F(LogTest, IndexContents)
{
    const struct {
        const char *index; /* null: no index file */
        const char *after; /* index text after the open */
        const char *file;  /* file the lines go to */
    } rows[] = {
        {nullptr, "0 ", "libstspiQUARVELIN0.log"},
        {"", "0 ", "libstspiQUARVELIN0.log"},
        {"junk", "0 nk", "libstspiQUARVELIN0.log"}, /* written over, not shortened */
        {"2 ", "2 ", "libstspiQUARVELIN2.log"},
        {"7 trailing text", "7 trailing text", "libstspiQUARVELIN7.log"},
        {"-1 ", "-1 ", "libstspiQUARVELIN.log"},
        {"4294967295 ", "4294967295 ", "libstspiQUARVELIN.log"},
    };
    for (const auto &r : rows) {
        temp_dir_t d;
        if (r.index != nullptr)
            write_file(index_file(d), r.index);
        // Seeds the un-numbered file with a line; where that file is used, "line" is appended
        // after "old", which is why back() is checked.
        write_file(d.file("libstspiQUARVELIN.log"), "old\n");
        log_t *log = log_open(d.path().c_str());
        ASSERT_NE(log, nullptr) << (r.index ? r.index : "(none)");
        log_printf(LOG_ERROR, __FILE__, __LINE__, log, nullptr, "line\n");
        log_close(log);
        EXPECT_EQ(read_file(index_file(d)), r.after);
        std::vector<log_line_t> got = parse_log(read_file(d.file(r.file)));
        ASSERT_FALSE(got.empty()) << r.file;
        EXPECT_EQ(got.back().msg, "line\n");
        /* The un-numbered file survives only while it is the one in use. */
        EXPECT_EQ(file_exists(d.file("libstspiQUARVELIN.log")),
                  std::string(r.file) == "libstspiQUARVELIN.log");
    }
}

/* Fills log files so they are at or above `bytes`. */
void fill(const temp_dir_t &d, int n, size_t bytes)
{
    // Writes bytes-1 'f' characters and a newline, exactly bytes in total (200 gives 199 + 1), so
    // bytes must be at least 1.
    write_file(log_file(d, n), std::string(bytes - 1, 'f') + "\n");
}

// With limits (2, 100), file 2 is the last in the ring and 100 bytes counts as full. The first
// write lands in full file 2 and then rotates. File 0 holds 5 bytes, so it is kept and the index
// becomes "0 ". File 1, next after 0, is removed.
TEST_F(LogTest, RotationFromLastFileWrapsToZero)
{
    fill(dir_, 1, 200);
    fill(dir_, 2, 200);
    write_file(dir_.file("libstspiQUARVELIN0.log"), "some\n");
    write_file(index_file(dir_), "2 ");
    ASSERT_NE(open_log(), nullptr);
    log_set_limits(log_, 2, 100);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "first\n"); /* into 2, rotates */
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "second\n");
    EXPECT_EQ(read_file(index_file(dir_)), "0 ");
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 2))).back().msg, "first\n");
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 0))).back().msg, "second\n");
    EXPECT_FALSE(file_exists(log_file(dir_, 1))); /* the next one is made empty */
}

// Here file 0 is also full when rotation wraps to it, so it is deleted and reopened. Only "second"
// is left in it, because the 200-byte fill is gone.
TEST_F(LogTest, RotationWithEveryFileFullReusesNext)
{
    for (int n = 0; n <= 2; n++)
        fill(dir_, n, 200);
    write_file(index_file(dir_), "2 ");
    ASSERT_NE(open_log(), nullptr);
    log_set_limits(log_, 2, 100);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "first\n");
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "second\n");
    EXPECT_EQ(read_file(index_file(dir_)), "0 ");
    std::vector<log_line_t> zero = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(zero.size(), 1u); /* deleted and reopened empty */
    EXPECT_EQ(zero[0].msg, "second\n");
    EXPECT_FALSE(file_exists(log_file(dir_, 1)));
}

// The size check runs on the 1st write and then on every tenth write after it. Write 1 goes to
// file 0 and rotates to file 1. Writes 2 to 10 (nine lines) add to file 1, and the 11th makes ten
// lines there before rotating to 2, where the 12th goes.
TEST_F(LogTest, RotationChecksEveryTenthWrite)
{
    ASSERT_NE(open_log(), nullptr);
    log_set_limits(log_, 3, 1); /* every non-empty file is full */
    for (int i = 0; i < 10; i++)
        log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "w%d\n", i);
    /* 1st write rotated 0 -> 1; writes 2..10 stay in file 1. */
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 0))).size(), 1u);
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 1))).size(), 9u);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "w10\n"); /* 11th: rotates */
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "w11\n");
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 1))).size(), 10u);
    EXPECT_EQ(parse_log(read_file(log_file(dir_, 2))).size(), 1u);
    EXPECT_EQ(read_file(index_file(dir_)), "2 ");
}

// Replacement remove function that fails every call with EPERM, so rotation cannot empty any file.
int refuse_remove(const char *)
{
    errno = EPERM;
    return -1;
}

// All three files are full and none can be removed. Rotation gives up after 5 attempts, the
// current file stays 0, and a WARNING note follows the line that triggered the check.
TEST_F(LogTest, RotationIsBoundedWhenDeletesFail)
{
    for (int n = 0; n <= 2; n++)
        fill(dir_, n, 200);
    ASSERT_NE(open_log(), nullptr);
    log_set_limits(log_, 2, 100);
    log_set_remove_fn(refuse_remove);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "still here\n");
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "and here\n");
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(got.size(), 4u); /* the fill, two lines, one note */
    EXPECT_EQ(got[1].msg, "still here\n");
    EXPECT_EQ(got[2].level, "WARNING");
    EXPECT_EQ(got[2].msg, "Log rotation found no log file below 100 bytes after 5 attempts; "
                          "keeping the current log file.\n");
    EXPECT_EQ(got[3].msg, "and here\n");
}

/* Takes the index's byte lock through a descriptor of its own. */
int hold_index_lock(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(LogTest, LockedIndexIsWaitedForWithABound)
{
    ASSERT_NE(open_log(), nullptr);
    // A 1-byte limit makes the next write attempt a rotation, which needs the index lock.
    log_set_limits(log_, 2, 1);
    int holder = hold_index_lock(index_file(dir_));
    ASSERT_GE(holder, 0);
    log_set_index_lock_bound_ms(100);

    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    // Opening needs the index lock too, so with a 100 ms bound it gives up with ETIMEDOUT.
    EXPECT_EQ(log_open(dir_.path().c_str()), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);

    /* Rotation is skipped: the line and a note stay in the current file. */
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "kept\n");
    auto waited = std::chrono::steady_clock::now() - t0;
    // Both the open and the write must have given up long before the 10000 ms bound that TearDown
    // restores.
    EXPECT_LT(waited, std::chrono::seconds(5));
    // Releases the lock before the files are read.
    close(holder);
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, "kept\n");
    EXPECT_EQ(got[1].msg, "Log index " + dir_.path() +
                              "/libstspiQUARVELINIndex.txt stayed locked; keeping the current "
                              "log file.\n");
    EXPECT_EQ(read_file(index_file(dir_)), "0 ");
}

// After the index moves to 1 and file 0 disappears, the next write follows the index to file 1
// rather than recreating file 0.
TEST_F(LogTest, DeletedCurrentFileIsReopenedByIndex)
{
    ASSERT_NE(open_log(), nullptr);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "before\n");
    /* What another process's rotation does: advance the index, delete ours. */
    write_file(index_file(dir_), "1 ");
    ASSERT_EQ(unlink(log_file(dir_, 0).c_str()), 0);
    log_printf(LOG_ERROR, __FILE__, __LINE__, log_, nullptr, "after\n");
    EXPECT_FALSE(file_exists(log_file(dir_, 0)));
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 1)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, "after\n");
}

/* Waits for a child with a bound; kills it when the bound passes. */
int wait_child(pid_t pid, std::chrono::seconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

TEST_F(LogTest, TwoProcessesShareTheRing)
{
    /* Two processes of two threads each; 800 lines of about 100 bytes fill
     * files 0 and 1 (limit 32768) and part of 2, without wrapping the ring. */
    const int per_thread = 200;
    const int per_process = 2 * per_thread;
    const std::string pad(30, '.');
    int start[2];
    // Start barrier: each child closes the write end and blocks in read, which returns only after
    // the parent has forked both children and closed its copies.
    ASSERT_EQ(pipe(start), 0);
    pid_t kids[2];
    for (int p = 0; p < 2; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char c;
            (void)!read(start[0], &c, 1); /* returns at EOF: both children exist */
            // Each child opens its own log handle on the shared directory, so the two processes
            // coordinate only through the files and the index.
            log_t *log = log_open(dir_.path().c_str());
            // _exit ends the forked child without running exit-time handlers inherited from the
            // test process; status 2 marks a failed open.
            if (log == nullptr)
                _exit(2);
            log_set_limits(log, 3, 32768);
            std::thread threads[2];
            for (int t = 0; t < 2; t++)
                threads[t] = std::thread([&, t] {
                    for (int i = 0; i < per_thread; i++)
                        log_printf(LOG_ERROR, __FILE__, __LINE__, log, nullptr, "P%d L%d %s\n", p,
                                   t * per_thread + i, pad.c_str());
                });
            for (std::thread &th : threads)
                th.join();
            log_close(log);
            _exit(0);
        }
        kids[p] = pid;
    }
    close(start[0]);
    close(start[1]);
    for (pid_t k : kids) {
        int status = wait_child(k, std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::map<std::string, int> seen;
    size_t files_with_data = 0;
    for (int n = 0; n <= 3; n++) {
        std::string text = read_file(log_file(dir_, n));
        if (text.empty())
            continue;
        files_with_data++;
        for (const log_line_t &l : parse_log(text)) {
            EXPECT_EQ(l.level, "ERROR");
            // Messages start "P<p> L<i> ". The search starts at 3 to skip the space after "P<p>",
            // so the key is, for example, "P0 L17", and the rest must be the pad.
            size_t sp = l.msg.find(' ', 3);
            EXPECT_TRUE(l.msg[0] == 'P' && sp != std::string::npos &&
                        l.msg.substr(sp) == " " + pad + "\n")
                << l.msg;
            seen[l.msg.substr(0, sp)]++;
        }
    }
    EXPECT_GE(files_with_data, 3u); /* rotated at least twice */
    // 2 processes × 400 lines give 800 distinct keys, each seen exactly once: no line was lost,
    // duplicated or split.
    EXPECT_EQ(seen.size(), 2u * per_process);
    for (const auto &kv : seen)
        EXPECT_EQ(kv.second, 1) << kv.first;
    std::string index = read_file(index_file(dir_));
    EXPECT_EQ(index, "2 ");
}

TEST_F(LogTest, AssertionReportLogsAndAborts)
{
    ASSERT_NE(open_log(), nullptr);
    // EXPECT_DEATH runs the block in a child process, so plugin_log is set there. The child writes
    // the report to the shared file and aborts. The empty pattern accepts any stderr output.
    EXPECT_DEATH(
        {
            plugin_log = log_;
            assertion_report("/src/pcache.cpp", "pcache_getpg", 321, "%s\n", "pg != NULL");
        },
        "");
    std::vector<log_line_t> got = parse_log(read_file(log_file(dir_, 0)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg, "******** An assertion failed! ********\n");
    EXPECT_EQ(got[1].msg, "*** In pcache_getpg at /src/pcache.cpp:321\n");
    EXPECT_EQ(got[2].msg, "*** pg != NULL\n");
    // The reported source path is cut to its base name, just like the caller's file in log_printf.
    EXPECT_EQ(got[2].where, "pcache.cpp:321");
}

} // namespace
