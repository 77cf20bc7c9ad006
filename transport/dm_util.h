/*
 * dm_util.h - error names, log hook and process-wide settings shared by the
 * XCOMM transport, the data mover and the page cache.
 *
 * Every function of the transport and the data mover returns 0 or one of the
 * negative codes of codec_err.h; a positive value is an operating-system
 * errno (or, from a remote operation, the server's status).
 */
#ifndef QV_DM_UTIL_H
#define QV_DM_UTIL_H

#include <cstdarg>
#include <cstdint>

/* The error numbers themselves live with the codecs, the lowest layer. */
#include "codec_err.h"

/* Log levels handed to the hook (syslog numbering). */
#define DM_LOG_ERR 3
#define DM_LOG_WARNING 4
#define DM_LOG_NOTICE 5
#define DM_LOG_INFO 6
#define DM_LOG_DEBUG 7
#define DM_LOG_TRACE 8

/* Transport options set by number through dm_setsockopt. */
#define DM_OPT_TCP_RCVBUF 1
#define DM_OPT_TCP_SNDBUF 2
#define DM_OPT_TCP_NODELAY 3
#define DM_OPT_TCP_KEEPIDLE 4
#define DM_OPT_TCP_KEEPCNT 5
#define DM_OPT_TCP_KEEPINTVL 6

/* Hook of the transport's and page cache's own lines (no session context). */
typedef void (*dm_util_hook_t)(int level, const char *file, unsigned long long line,
                               const char *fmt, va_list ap);

/*
 * Hook of the data mover's log set-up: the plugin's log_hook. `ctx` is the
 * host session the line belongs to, or null.
 */
typedef void (*dm_log_hook_t)(void *ctx, int level, const char *file, unsigned long long line,
                              const char *fmt, ...);

/* Name of an error code: the table name, strerror text for errno values,
 * "undefined" for 0 and unlisted negative codes. Never null, never freed. */
const char *dm_errstr(int code);

/* Maps an errno of a file operation to FILE_ERR_NOMEM, FILE_ERR_NOSPC or FILE_ERR_AIO. */
int file_errno_to_err(int err);

/* Stores the transport's log hook. Both names must be null; returns 0 or
 * DM_ERR_INVALID_ARGS. */
int dm_util_log_init(const char *log_fname, const char *out_fname, dm_util_hook_t hook);

/* Log functions of the transport and page cache; they call the hook only when set. */
void dm_util_debug_verbose(const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dm_util_log_sev(int severity, const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void dm_util_info(const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dm_util_debug(const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dm_util_trace(int lvl, const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* Level-explicit form used by the transport for error/warning lines. */
void dm_util_log(int level, const char *file, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Verbosity flags (set by dm_set_log_hook). */
bool dm_util_debug_flag();
bool dm_util_trace_flag();

/* Data-checksum flag (COMP_DATA_CHECKSUMS). */
void dm_set_data_checksum();
int dm_get_data_checksum();

/* Data mover read-ahead size in MiB (DMC_READ_AHEAD_SIZE_MB); -1 when unset. */
void dm_set_read_ahead_mb(int mb);
int dm_get_read_ahead_mb();

/* Numbered option setter: valsize must be 4. Returns 0 or DM_ERR_INVALID_LEN. */
int dm_setsockopt(int opt, const void *val, int valsize);

/* Current value of a transport option (for the platform layer and tests);
 * returns the stored 32-bit value, or -1 for an unknown option. */
int32_t dm_getsockopt(int opt);

/* True once dm_setsockopt stored a value for opt (a configured setting);
 * buffer sizes are applied to sockets only then. */
bool dm_sockopt_is_set(int opt);

/* Restores every setting of this module to its built-in default (tests). */
void dm_util_reset_settings();

/* Largest odd prime not above n (n >= 3). */
uint32_t prev_prime(uint32_t n);

/* Data mover log set-up: a level above 6 sets the debug flag, above 7 also the
 * extra-debug and trace flags; installs `hook` for the data mover's lines and
 * routes the transport's lines to it with a null context. */
void dm_set_log_hook(int level, dm_log_hook_t hook);

/* The installed data mover hook, or null. */
dm_log_hook_t dm_get_log_hook();

#endif
