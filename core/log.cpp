/*
 * log.cpp - the plugin's diagnostic log.
 *
 * A ring of numbered files (libstspiQUARVELIN<n>.log, n = 0..file limit) in
 * one directory, shared by every process that loads the plugin. The index
 * file libstspiQUARVELINIndex.txt holds the number of the file in use ("%u ")
 * and its first byte is the inter-process lock (an OFD lock, so threads and
 * processes contend alike). Within a process a mutex serialises writing and
 * rotation. Every message is first offered to the host session's callback.
 *
 * Each line is written with one write() on an O_APPEND descriptor, so lines
 * of different processes never interleave inside a line.
 */
#include "log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "ostutil.h"

log_t *plugin_log = nullptr;

namespace {

const char *const LEVEL_NAMES[10] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                                     "NOTICE",    "INFO",  "DEBUG",    "TRACE", "TRACE1"};

/* Bytes of a message offered to the host, terminating NUL included. */
constexpr size_t HOST_MSG_MAX = 1024;

std::atomic<int> g_index_lock_bound_ms{10000};
std::atomic<int (*)(const char *)> g_remove_fn{nullptr};

typedef void (*log_forward_fn_t)(const sts_session_t *session, int level, const char *fmt,
                                 va_list ap);

int remove_file(const char *path)
{
    int (*fn)(const char *) = g_remove_fn.load();
    return fn != nullptr ? fn(path) : unlink(path);
}

/* Offers one message to the host: formatted on a copy of `ap` so the caller
 * can format the same arguments again. */
void host_forward(const sts_session_t *session, int level, const char *fmt, va_list ap)
{
    if (session == nullptr || session->log_fn == nullptr)
        return;
    int severity;
    switch (level) {
    case LOG_ERROR:
        severity = STS_SEV_ERROR;
        break;
    case LOG_WARNING:
        severity = STS_SEV_WARNING;
        break;
    case LOG_INFO:
        severity = STS_SEV_INFO;
        break;
    case LOG_DEBUG:
        severity = STS_SEV_DEBUG;
        break;
    default:
        return;
    }
    char text[HOST_MSG_MAX];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(text, sizeof text, fmt, cp);
    va_end(cp);
    if (n <= 0 || text[0] == '\0')
        return;
    session->log_fn(session->user_data, text, severity);
}

/* Formats into a string on a copy of `ap`. */
std::string vformat(const char *fmt, va_list ap)
{
    char small[1024];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    va_copy(cp, ap);
    vsnprintf(&big[0], big.size(), fmt, cp);
    va_end(cp);
    big.resize((size_t)n);
    return big;
}

const char *last_component(const char *file)
{
    if (file == nullptr)
        return "???";
    const char *p = file;
    for (const char *s = file; *s != '\0'; s++)
        if (*s == '/' || *s == '\\')
            p = s + 1;
    return p;
}

int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, buf, len);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += w;
        len -= (size_t)w;
    }
    return 0;
}

int open_append(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int64_t fd_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

} // namespace

struct log_t {
    int cur_fd = -1;  /* current file */
    int prev_fd = -1; /* file current before the last rotation */
    log_forward_fn_t forward = host_forward;
    std::atomic<int32_t> level{-1};
    std::string dir;  /* ends with '/' */
    std::string base; /* LOG_BASE_NAME */
    std::atomic<int64_t> size_limit{INT64_MAX};
    std::atomic<int32_t> file_limit{-1};
    uint64_t msg_count = 0; /* writes, for the rotation check */
    std::mutex lock;
};

namespace {

std::string file_path(const log_t *log, int32_t n)
{
    if (n < 0)
        return log->dir + log->base + ".log";
    return log->dir + log->base + std::to_string((uint32_t)n) + ".log";
}

std::string unnumbered_path(const log_t *log) { return log->dir + log->base + ".log"; }

std::string index_path(const log_t *log) { return log->dir + log->base + "Index.txt"; }

/* Number of files in the ring. */
int64_t ring_size(const log_t *log)
{
    int32_t fl = log->file_limit.load();
    return fl < 0 ? 1 : (int64_t)fl + 1;
}

int32_t ring_next(const log_t *log, int32_t n)
{
    if (n < 0)
        return 0;
    return (int32_t)(((int64_t)n + 1) % ring_size(log));
}

/* Reads "%u " from the index text: true and the number (as int32, so that
 * values above INT32_MAX read as negative) when a number is there. */
bool parse_index(const char *text, int32_t *n)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        p++;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = (*p == '-');
        p++;
    }
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX)
            return false;
    }
    uint32_t u = (uint32_t)v;
    if (neg)
        u = 0u - u;
    *n = (int32_t)u;
    return true;
}

int index_write(int fd, int32_t n)
{
    char text[16];
    int len = snprintf(text, sizeof text, "%u ", (uint32_t)n);
    ssize_t w = pwrite(fd, text, (size_t)len, 0);
    if (w != len) {
        if (w >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

void index_release(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    (void)fcntl(fd, F_OFD_SETLK, &fl);
    close(fd);
}

/* Opens the index, locks its first byte and reads the number in use. Returns
 * the locked descriptor (release with index_release) or -1 with errno set;
 * ETIMEDOUT when the lock stayed taken for the whole bound. An empty index
 * or one without a number is rewritten as "0 ". */
int index_open_lock_read(const log_t *log, int32_t *n)
{
    std::string path = index_path(log);
    if (path.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;

    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_index_lock_bound_ms.load());
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EACCES) {
            close(fd);
            errno = err;
            return -1;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        std::this_thread::sleep_for(pause < left ? pause : left);
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }

    char text[32];
    ssize_t r = pread(fd, text, sizeof text - 1, 0);
    text[r > 0 ? r : 0] = '\0';
    if (r < 0 || !parse_index(text, n)) {
        if (index_write(fd, 0) != 0) {
            int err = errno;
            index_release(fd);
            errno = err;
            return -1;
        }
        *n = 0;
    }
    return fd;
}

/* Writes one line into the current file, without forwarding or rotation.
 * Caller holds log->lock. */
void write_line_locked(log_t *log, int level, const char *file, unsigned long long line,
                       const std::string &msg)
{
    if (log->cur_fd < 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tmv);
    char stamp[64];
    size_t sl = strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S.", &tmv);
    snprintf(stamp + sl, sizeof stamp - sl, "%03d", (int)((ts.tv_nsec / 1000) / 1000));

    char who[64];
    snprintf(who, sizeof who, "%llu:%llu", (unsigned long long)getpid(),
             (unsigned long long)syscall(SYS_gettid));

    char prefix[512];
    int pl = snprintf(prefix, sizeof prefix, "%s\t - %s %s %s:%llu ", log_level_name(level), stamp,
                      who, last_component(file), line);
    if (pl < 0)
        return;
    if ((size_t)pl >= sizeof prefix)
        pl = (int)sizeof prefix - 1;
    std::string out;
    out.reserve((size_t)pl + msg.size());
    out.append(prefix, (size_t)pl);
    out.append(msg);
    (void)write_all(log->cur_fd, out.data(), out.size());
}

void note_locked(log_t *log, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void note_locked(log_t *log, unsigned long long line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    write_line_locked(log, LOG_WARNING, __FILE__, line, msg);
}

/* Another process's rotation may have deleted our current file: switch to
 * the file the index names. Caller holds log->lock. */
void reopen_if_deleted(log_t *log)
{
    struct stat st;
    if (log->cur_fd < 0 || fstat(log->cur_fd, &st) != 0 || st.st_nlink > 0)
        return;
    int32_t n = 0;
    int idx = index_open_lock_read(log, &n);
    if (idx < 0)
        return;
    int fd = open_append(file_path(log, n));
    if (fd >= 0) {
        close(log->cur_fd);
        log->cur_fd = fd;
    }
    index_release(idx);
}

/* Rotation check, every tenth write from the first. Caller holds log->lock.
 * Failures keep the current file; the loop is bounded even when deleting a
 * full file fails. */
void rotate_locked(log_t *log)
{
    uint64_t count = log->msg_count++;
    if (count % 10 != 0 || log->cur_fd < 0)
        return;
    int64_t limit = log->size_limit.load();
    int64_t size = fd_size(log->cur_fd);
    if (size < 0 || size < limit)
        return;

    int32_t n = 0;
    int idx = index_open_lock_read(log, &n);
    if (idx < 0) {
        if (errno == ETIMEDOUT)
            note_locked(log, __LINE__,
                        "Log index %s stayed locked; keeping the current log file.\n",
                        index_path(log).c_str());
        return;
    }

    const int64_t ring = ring_size(log);
    const int64_t max_attempts = ring + 2;
    bool advanced = false;
    bool switched = false;
    int64_t i = 0;
    for (; i < max_attempts; i++) {
        std::string path = file_path(log, n);
        int fd = open_append(path);
        if (fd < 0)
            break;
        int64_t csize = fd_size(fd);
        if (csize >= 0 && csize < limit) {
            if (log->prev_fd >= 0)
                close(log->prev_fd);
            log->prev_fd = log->cur_fd;
            log->cur_fd = fd;
            if (advanced) {
                int32_t next = ring_next(log, n);
                if (next != n)
                    (void)remove_file(file_path(log, next).c_str());
                if (n >= 0)
                    (void)remove_file(unnumbered_path(log).c_str());
            }
            switched = true;
            break;
        }
        close(fd);
        n = ring_next(log, n);
        if (index_write(idx, n) != 0)
            break;
        advanced = true;
        if (i >= ring) /* every number of the ring has been tried */
            (void)remove_file(file_path(log, n).c_str());
    }
    if (!switched && i >= max_attempts)
        note_locked(log, __LINE__,
                    "Log rotation found no log file below %lld bytes after %lld attempts; "
                    "keeping the current log file.\n",
                    (long long)limit, (long long)i);
    index_release(idx);
}

} // namespace

const char *log_level_name(int level)
{
    if (level < 0 || level > 9)
        return "UNKNOWN";
    return LEVEL_NAMES[level];
}

int log_level_from_name(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < 10; i++)
        if (strcasecmp(name, LEVEL_NAMES[i]) == 0)
            return i;
    return -1;
}

log_t *log_open(const char *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<log_t> log(new (std::nothrow) log_t);
    if (log == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    log->dir = dir;
    if (log->dir.empty() || log->dir.back() != '/')
        log->dir += '/';
    log->base = LOG_BASE_NAME;
    if (log->dir.size() + log->base.size() + 16 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    /* Each failure below leaves errno as the failed call set it. */
    if (ost_make_dirs(log->dir) != 0)
        return nullptr;
    int32_t n = 0;
    int idx = index_open_lock_read(log.get(), &n);
    if (idx < 0)
        return nullptr;
    log->cur_fd = open_append(file_path(log.get(), n));
    int err = errno;
    if (n >= 0)
        (void)remove_file(unnumbered_path(log.get()).c_str());
    index_release(idx);
    if (log->cur_fd < 0) {
        errno = err;
        return nullptr;
    }
    return log.release(); /* the caller's until log_close */
}

void log_close(log_t *log)
{
    if (log == nullptr)
        return;
    if (log->cur_fd >= 0)
        close(log->cur_fd);
    if (log->prev_fd >= 0)
        close(log->prev_fd);
    std::unique_ptr<log_t> freed(log);
}

void log_set_level(log_t *log, int level)
{
    if (log != nullptr)
        log->level.store(level);
}

int log_get_level(const log_t *log) { return log != nullptr ? log->level.load() : -1; }

void log_set_limits(log_t *log, int32_t file_limit, int64_t size_limit)
{
    if (log == nullptr)
        return;
    std::lock_guard<std::mutex> g(log->lock);
    log->file_limit.store(file_limit);
    log->size_limit.store(size_limit);
}

int32_t log_get_file_limit(const log_t *log) { return log != nullptr ? log->file_limit.load() : -1; }

int64_t log_get_size_limit(const log_t *log)
{
    return log != nullptr ? log->size_limit.load() : INT64_MAX;
}

/* One line into the current file, under the lock: reopened first when
 * rotation by another process deleted it, rotated after when full. */
static void append_line(log_t *log, int level, const char *file, unsigned long long line,
                        const std::string &msg)
{
    std::lock_guard<std::mutex> g(log->lock);
    if (log->cur_fd < 0)
        return;
    reopen_if_deleted(log);
    write_line_locked(log, level, file, line, msg);
    rotate_locked(log);
}

void log_write(int level, const char *file, unsigned long long line, log_t *log,
               const sts_session_t *session, const char *fmt, va_list ap)
{
    if (log == nullptr || fmt == nullptr)
        return;
    log->forward(session, level, fmt, ap);

    int effective = log->level.load();
    if (effective < 0)
        effective = LOG_ERROR;
    if (level > effective)
        return;

    std::string msg = vformat(fmt, ap);
    append_line(log, level, file, line, msg);
}

void log_put_line(int level, const char *file, unsigned long long line, log_t *log,
                  const char *msg)
{
    if (log == nullptr || msg == nullptr)
        return;
    append_line(log, level, file, line, msg);
}

void log_printf(int level, const char *file, unsigned long long line, log_t *log,
                const sts_session_t *session, const char *fmt, ...)
{
    if (log == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_write(level, file, line, log, session, fmt, ap);
    va_end(ap);
}

void log_hook(void *ctx, int level, const char *file, unsigned long long line, const char *fmt,
              ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_write(level, file, line, plugin_log, static_cast<const sts_session_t *>(ctx), fmt, ap);
    va_end(ap);
}

void assertion_report(const char *file, const char *func, int line, const char *fmt, ...)
{
    log_printf(LOG_ERROR, file, (unsigned long long)line, plugin_log, nullptr,
               "******** An assertion failed! ********\n");
    log_printf(LOG_ERROR, file, (unsigned long long)line, plugin_log, nullptr,
               "*** In %s at %s:%d\n", func != nullptr ? func : "???",
               file != nullptr ? file : "???", line);
    if (fmt != nullptr) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        log_printf(LOG_ERROR, file, (unsigned long long)line, plugin_log, nullptr, "*** %s", text);
    }
    abort();
}

void log_set_index_lock_bound_ms(int ms) { g_index_lock_bound_ms.store(ms < 0 ? 0 : ms); }

void log_set_remove_fn(int (*fn)(const char *path)) { g_remove_fn.store(fn); }
