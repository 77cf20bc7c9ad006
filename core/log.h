/*
 * log.h - the plugin's diagnostic log: a ring of numbered files shared by
 * every process that loads the plugin, coordinated through an index file,
 * with every message also offered to the host's log callback.
 */
#ifndef QV_LOG_H
#define QV_LOG_H

#include <cstdarg>
#include <cstdint>

#include "sts_host.h"

#define LOG_EMERGENCY 0
#define LOG_ALERT 1
#define LOG_CRITICAL 2
#define LOG_ERROR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7
#define LOG_TRACE 8
#define LOG_TRACE1 9

#define LOG_BASE_NAME "libstspiQUARVELIN"

struct log_t;

/* The process's log object; null when the log is off or not yet opened. */
extern log_t *plugin_log;

/* Name of a level ("UNKNOWN" outside 0..9); number of a name compared without
 * case, or -1. */
const char *log_level_name(int level);
int log_level_from_name(const char *name);

/* Opens the log in `dir` (created when missing). Returns null with errno set
 * when the directory, the index or the current file cannot be had. */
log_t *log_open(const char *dir);

/* Frees a log object (tests; the plugin keeps its log until process exit). */
void log_close(log_t *log);

void log_set_level(log_t *log, int level);
int log_get_level(const log_t *log); /* -1 when unset */
void log_set_limits(log_t *log, int32_t file_limit, int64_t size_limit);
int32_t log_get_file_limit(const log_t *log); /* -1 until set */
int64_t log_get_size_limit(const log_t *log); /* INT64_MAX until set */

/* Writes one message: offered to the session's callback first (whatever the
 * level), then written to the current file when the level allows. */
void log_write(int level, const char *file, unsigned long long line, log_t *log,
               const sts_session_t *session, const char *fmt, va_list ap);
void log_printf(int level, const char *file, unsigned long long line, log_t *log,
                const sts_session_t *session, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

/* Writes one finished message to the current file whatever the level, and
 * offers it to no host callback: for start-up notes that must reach the file
 * once (configuration problems found before the level was set). */
void log_put_line(int level, const char *file, unsigned long long line, log_t *log,
                  const char *msg);

/* Hook for the transport and the management client: `ctx` is the session. */
void log_hook(void *ctx, int level, const char *file, unsigned long long line, const char *fmt,
              ...) __attribute__((format(printf, 5, 6)));

/* Logs the assertion report and aborts the process. */
[[noreturn]] void assertion_report(const char *file, const char *func, int line, const char *fmt,
                                   ...);

/* Test knobs (process-wide). How long the index byte lock is retried before
 * giving up (default 10000 ms). The routine that deletes log files (null
 * restores unlink). */
void log_set_index_lock_bound_ms(int ms);
void log_set_remove_fn(int (*fn)(const char *path));

/* Shorthands used by the plugin: level, session, format... */
#define PLOG(level, session, ...)                                                                  \
    log_printf((level), __FILE__, __LINE__, plugin_log, (session), __VA_ARGS__)

#define PGN_ASSERT(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            assertion_report(__FILE__, __func__, __LINE__, "%s\n", #cond);                         \
    } while (0)

#endif
