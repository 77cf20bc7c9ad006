/*
 * dm_util.cpp - the error names, log functions and process-wide settings
 * shared by the transport, the data mover and the page cache.
 *
 * The settings are written by plugin start-up before any connection exists and
 * only read afterwards; they are atomics so that tests which reset them while
 * other threads run stay well defined.
 */
#include "dm_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// One row of the error-name table: a numeric code paired with the text of its macro name.
struct dm_err_name_t {
    int code;
    const char *name;
};

// Stringizing makes each row carry its own identifier, so the name printed always matches the code
// in the same row.
#define DM_ERR_ROW(x) {x, #x}
// dm_errstr searches this table linearly for non-positive codes; a code listed twice would resolve
// to its first row.
const dm_err_name_t DM_ERR_NAMES[] = {
    DM_ERR_ROW(FILE_ERR_NOMEM),       DM_ERR_ROW(FILE_ERR_OPEN),
    DM_ERR_ROW(FILE_ERR_STAT),        DM_ERR_ROW(FILE_ERR_NOTFILE),
    DM_ERR_ROW(FILE_ERR_NOFILE),      DM_ERR_ROW(FILE_ERR_AOPEN),
    DM_ERR_ROW(FILE_ERR_IO),          DM_ERR_ROW(FILE_ERR_AIO),
    DM_ERR_ROW(FILE_ERR_HDRIO),       DM_ERR_ROW(FILE_ERR_DELETE),
    DM_ERR_ROW(FILE_ERR_NOSPC),       DM_ERR_ROW(PCACHE_ERR_NOMEM),
    DM_ERR_ROW(PCACHE_ERR_NOPAGE),    DM_ERR_ROW(PCACHE_ERR_PGSTATE),
    DM_ERR_ROW(XCOMM_ERR_NOMEM),      DM_ERR_ROW(XCOMM_ERR_ENDP),
    DM_ERR_ROW(XCOMM_ERR_SOCKET),     DM_ERR_ROW(XCOMM_ERR_SOCKOPT),
    DM_ERR_ROW(XCOMM_ERR_BIND),       DM_ERR_ROW(XCOMM_ERR_NAME),
    DM_ERR_ROW(XCOMM_ERR_CONN),       DM_ERR_ROW(XCOMM_ERR_LISTEN),
    DM_ERR_ROW(XCOMM_ERR_BADSEL),     DM_ERR_ROW(XCOMM_ERR_INTR),
    DM_ERR_ROW(XCOMM_ERR_TIMEOUT),    DM_ERR_ROW(XCOMM_ERR_NOCONN),
    DM_ERR_ROW(XCOMM_ERR_FD),         DM_ERR_ROW(XCOMM_ERR_BUSY),
    DM_ERR_ROW(XCOMM_ERR_BADMSG),     DM_ERR_ROW(XCOMM_ERR_NOSUP),
    DM_ERR_ROW(XCOMM_ERR_SEQ),        DM_ERR_ROW(XCOMM_ERR_NOMSG),
    DM_ERR_ROW(XCOMM_ERR_ACCEPT),     DM_ERR_ROW(XCOMM_ERR_SEND),
    DM_ERR_ROW(XCOMM_ERR_RCV),        DM_ERR_ROW(XCOMM_ERR_AUTH),
    DM_ERR_ROW(XCOMM_ERR_DROPPED),    DM_ERR_ROW(XCOMM_ERR_NEGOTIATE),
    DM_ERR_ROW(XCOMM_ERR_VERSION),    DM_ERR_ROW(XCOMM_ERR_DOS_ATTACK),
    DM_ERR_ROW(XCOMM_ERR_PARTIAL_WRITE), DM_ERR_ROW(XCOMM_ERR_THROTTLE),
    DM_ERR_ROW(XCOMM_ERR_CONN_REFUSED), DM_ERR_ROW(XCOMM_ERR_CLOSED),
    DM_ERR_ROW(DM_ERR_NOMEM),         DM_ERR_ROW(DM_ERR_AIO),
    DM_ERR_ROW(DM_ERR_NOPAGE),        DM_ERR_ROW(DM_ERR_NOMSG),
    DM_ERR_ROW(DM_ERR_UNKNOWN),       DM_ERR_ROW(DM_ERR_NOFILES),
    DM_ERR_ROW(DM_ERR_BADFILE),       DM_ERR_ROW(DM_ERR_BADMSG),
    DM_ERR_ROW(DM_ERR_PAGESZ),        DM_ERR_ROW(DM_ERR_NOSESS),
    DM_ERR_ROW(DM_ERR_PERM),          DM_ERR_ROW(DM_ERR_NOSPC),
    DM_ERR_ROW(DM_ERR_INVALID_LEN),   DM_ERR_ROW(DM_ERR_INVALID_ARGS),
};
#undef DM_ERR_ROW

// Built-in values restored by dm_util_reset_settings, indexed by option number; index 0 is never
// read or restored because options start at DM_OPT_TCP_RCVBUF.
const int32_t OPT_DEFAULTS[7] = {0, 5242880, 2097152, -1, -1, -1, -1};

// Transport log hook. It is stored with release and loaded with acquire, so a logging thread that
// sees the pointer also sees whatever was written before it was installed.
std::atomic<dm_util_hook_t> g_util_hook{nullptr};
std::atomic<dm_log_hook_t> g_dm_hook{nullptr};
std::atomic<bool> g_debug{false};
std::atomic<bool> g_extra_debug{false};
std::atomic<bool> g_trace{false};
std::atomic<int> g_checksum{0};
std::atomic<int> g_read_ahead_mb{-1};
// Current option values, indexed like OPT_DEFAULTS. A value here is applied to sockets for the
// buffer sizes only when the matching g_opt_set entry is true.
std::atomic<int32_t> g_opts[7] = {{0}, {5242880}, {2097152}, {-1}, {-1}, {-1}, {-1}};
// Marks an option as explicitly configured, which keeps a stored default apart from the same value
// given by the caller.
std::atomic<bool> g_opt_set[7] = {{false}, {false}, {false}, {false}, {false}, {false}, {false}};

// Drops the line when no hook is installed; the va_list is consumed by the hook, so the caller
// must not reuse it.
void util_vlog(int level, const char *file, unsigned long long line, const char *fmt, va_list ap)
{
    dm_util_hook_t hook = g_util_hook.load(std::memory_order_acquire);
    if (hook != nullptr)
        hook(level, file, line, fmt, ap);
}

/* Forwarder given to dm_util_log_init by dm_set_log_hook: the transport's
 * lines reach the data mover hook with no session. */
void util_to_dm_hook(int level, const char *file, unsigned long long line, const char *fmt,
                     va_list ap)
{
    dm_log_hook_t hook = g_dm_hook.load(std::memory_order_acquire);
    if (hook == nullptr)
        return;
    // Lines longer than the buffer are truncated by vsnprintf. The finished text is then passed
    // under "%s", so a '%' inside it is not read as a second format.
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    hook(nullptr, level, file, line, "%s", text);
}

} // namespace

// Positive values are errno numbers and go to strerror. Zero and negative values are looked up in
// the table, and a code with no row yields "undefined".
const char *dm_errstr(int code)
{
    if (code > 0)
        return strerror(code);
    for (const dm_err_name_t &row : DM_ERR_NAMES)
        if (row.code == code)
            return row.name;
    return "undefined";
}

// Only the two listed errno values get their own codes; every other value, including 0, becomes
// FILE_ERR_AIO.
int file_errno_to_err(int err)
{
    if (err == 12)
        return FILE_ERR_NOMEM;
    if (err == 28)
        return FILE_ERR_NOSPC;
    return FILE_ERR_AIO;
}

// File names are rejected, because only hook output is supported. A null hook is accepted and
// silences all transport lines.
int dm_util_log_init(const char *log_fname, const char *out_fname, dm_util_hook_t hook)
{
    if (log_fname != nullptr || out_fname != nullptr)
        return DM_ERR_INVALID_ARGS;
    g_util_hook.store(hook, std::memory_order_release);
    return 0;
}

// Needs a variadic function whose parameters are named file, line and fmt, because va_start is
// anchored on fmt.
#define UTIL_VLOG(level)                                                                           \
    do {                                                                                           \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        util_vlog((level), file, line, fmt, ap);                                                   \
        va_end(ap);                                                                                \
    } while (0)

void dm_util_debug_verbose(const char *file, unsigned long long line, const char *fmt, ...)
{
    // Gated on the debug flag, unlike dm_util_debug, which always forwards.
    if (g_debug.load(std::memory_order_relaxed))
        UTIL_VLOG(DM_LOG_DEBUG);
}

void dm_util_log_sev(int severity, const char *file, unsigned long long line, const char *fmt, ...)
{
    // Maps severity 0 to a warning, 1 and 3 to errors and 2 to a notice; any value outside 0..3 is
    // logged as an error.
    static const int SEV_LEVEL[4] = {DM_LOG_WARNING, DM_LOG_ERR, DM_LOG_NOTICE, DM_LOG_ERR};
    int level = (severity >= 0 && severity <= 3) ? SEV_LEVEL[severity] : DM_LOG_ERR;
    UTIL_VLOG(level);
}

void dm_util_info(const char *file, unsigned long long line, const char *fmt, ...)
{
    UTIL_VLOG(DM_LOG_INFO);
}

void dm_util_debug(const char *file, unsigned long long line, const char *fmt, ...)
{
    UTIL_VLOG(DM_LOG_DEBUG);
}

void dm_util_trace(int lvl, const char *file, unsigned long long line, const char *fmt, ...)
{
    // Emits only when trace is on and lvl is at least 1; lvl 0 is always dropped.
    if (g_trace.load(std::memory_order_relaxed) && lvl >= 1)
        UTIL_VLOG(DM_LOG_TRACE);
}

void dm_util_log(int level, const char *file, unsigned long long line, const char *fmt, ...)
{
    UTIL_VLOG(level);
}

#undef UTIL_VLOG

bool dm_util_debug_flag() { return g_debug.load(std::memory_order_relaxed); }
bool dm_util_trace_flag() { return g_trace.load(std::memory_order_relaxed); }

void dm_set_data_checksum() { g_checksum.store(1); }
int dm_get_data_checksum() { return g_checksum.load(); }

void dm_set_read_ahead_mb(int mb) { g_read_ahead_mb.store(mb); }
int dm_get_read_ahead_mb() { return g_read_ahead_mb.load(); }

// The value is read before it is validated so that the info line can show it; on a bad size v
// stays 0.
int dm_setsockopt(int opt, const void *val, int valsize)
{
    int32_t v = 0;
    if (valsize == 4 && val != nullptr)
        memcpy(&v, val, sizeof v);
    dm_util_info(__FILE__, __LINE__, "opt=%d, val=%d\n", opt, v);
    if (valsize != 4 || val == nullptr) {
        dm_util_log(DM_LOG_ERR, __FILE__, __LINE__, "valsize=%d, not supported\n", valsize);
        return DM_ERR_INVALID_LEN;
    }
    // Both range failures return DM_ERR_INVALID_LEN, whichever check fails.
    if (opt < DM_OPT_TCP_RCVBUF || opt > DM_OPT_TCP_KEEPINTVL) {
        dm_util_log(DM_LOG_ERR, __FILE__, __LINE__, "opt=%d, not supported\n", opt);
        return DM_ERR_INVALID_LEN;
    }
    // Normalises any non-zero value to 1, for example 5 becomes 1, so readers only ever see 0 or 1
    // once the option is set.
    if (opt == DM_OPT_TCP_NODELAY)
        v = (v != 0) ? 1 : 0;
    g_opts[opt].store(v);
    g_opt_set[opt].store(true);
    return 0;
}

// An option never set returns its default, for example -1 for DM_OPT_TCP_NODELAY.
int32_t dm_getsockopt(int opt)
{
    if (opt < DM_OPT_TCP_RCVBUF || opt > DM_OPT_TCP_KEEPINTVL)
        return -1;
    return g_opts[opt].load();
}

bool dm_sockopt_is_set(int opt)
{
    if (opt < DM_OPT_TCP_RCVBUF || opt > DM_OPT_TCP_KEEPINTVL)
        return false;
    return g_opt_set[opt].load();
}

// Resets options, flags and read-ahead, but leaves both installed hooks in place.
void dm_util_reset_settings()
{
    for (int i = 1; i <= DM_OPT_TCP_KEEPINTVL; i++) {
        g_opts[i].store(OPT_DEFAULTS[i]);
        g_opt_set[i].store(false);
    }
    g_checksum.store(0);
    g_read_ahead_mb.store(-1);
    g_debug.store(false);
    g_extra_debug.store(false);
    g_trace.store(false);
}

// Example: n=10 starts at c=9, which is rejected because 9%3==0. Then c=7 passes, since 3*3 > 7
// ends the divisor loop, and 7 is returned. Any n below 3 returns 3.
uint32_t prev_prime(uint32_t n)
{
    if (n < 3)
        return 3;
    uint32_t c = (n % 2 == 0) ? n - 1 : n;
    for (; c >= 3; c -= 2) {
        bool prime = true;
        // The 64-bit product keeps d*d from wrapping when c is close to 2^32.
        for (uint32_t d = 3; (uint64_t)d * d <= c; d += 2) {
            if (c % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime)
            return c;
    }
    return 3;
}

// Level 7 sets only debug; level 8 and above also set extra-debug and trace.
void dm_set_log_hook(int level, dm_log_hook_t hook)
{
    g_debug.store(level > 6);
    g_extra_debug.store(level > 7);
    g_trace.store(level > 7);
    // Stored before the forwarder is installed, so the first forwarded line finds the hook. A null
    // hook uninstalls both paths.
    g_dm_hook.store(hook, std::memory_order_release);
    dm_util_log_init(nullptr, nullptr, hook != nullptr ? util_to_dm_hook : nullptr);
}

dm_log_hook_t dm_get_log_hook() { return g_dm_hook.load(std::memory_order_acquire); }
