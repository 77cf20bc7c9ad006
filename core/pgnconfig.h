/*
 * pgnconfig.h - the plugin's settings: the KEY=VALUE configuration file, its
 * per-line parser, start-up application into the transport, and the dump
 * of every setting into the log.
 *
 * Settings are written only while the file is read (under plugin_lock) and
 * read without a lock afterwards.
 */
#ifndef QV_PGNCONFIG_H
#define QV_PGNCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#define IO_PATH_CFG_DM 1
#define IO_PATH_CFG_VELT 4

/* Highest PATH_OPTIMIZATION_PROBE_TIMEOUT_MS kept; a larger value is cut to
 * it with a warning (the management bound, 300 s). */
#define PGN_PROBE_TIMEOUT_MAX_MS 300000LL

/* A problem found in the configuration: the log level it is written at and
 * the text of its log line. */
struct pgn_config_note_t {
    int level;
    std::string text;
};

struct pgn_config_t {
    int32_t debug_level;            /* DEBUG_LEVEL, -1 unset */
    int32_t opdup_timeout;          /* OPDUP_TIMEOUT, seconds */
    int32_t io_path;                /* IO_PATH: 1 DM, 4 VELT */
    int32_t opdup_mbytes;           /* OPDUP_MBYTES */
    int32_t log_limit;              /* LOG_LIMIT, bytes */
    int32_t log_file_limit;         /* LOG_FILE_LIMIT */
    int32_t write_cache_size;       /* WRITE_CACHE_SIZE, bytes */
    int32_t read_cache_size;        /* READ_CACHE_SIZE, bytes */
    int32_t server_read_buffered;   /* SERVER_READ_BUFFERED */
    int32_t comp_data_checksums;    /* COMP_DATA_CHECKSUMS */
    int32_t data_conn_busy_timeout; /* DATA_CONNECTION_BUSY_TIMEOUT, seconds */
    int32_t server_encryption;      /* SERVER_ENCRYPTION */
    int32_t encryption_required;    /* ENCRYPTION_REQUIRED */
    int32_t tcp_rcvbuf;             /* TCP_RCVBUF, -1 unset */
    int32_t tcp_sndbuf;             /* TCP_SNDBUF, -1 unset */
    int32_t dmc_read_ahead_mb;      /* DMC_READ_AHEAD_SIZE_MB, -1 unset */
    int32_t tcp_nodelay;            /* TCP_NODELAY, -1 unset */
    int32_t admin_alert_time;       /* ADMIN_ALERT_TIME, seconds */
    int32_t legacy_backup_opt;      /* LEGACY_BACKUP_OPT */
    int32_t admin_alert_limit;      /* ADMIN_ALERT_LIMIT */
    int32_t tcp_keepidle;           /* TCP_KEEPIDLE, -1 unset */
    int32_t tcp_keepcnt;            /* TCP_KEEPCNT, -1 unset */
    int32_t tcp_keepintvl;          /* TCP_KEEPINTVL, -1 unset */
    std::vector<std::string> path_optimization_blacklist;
    int64_t path_optimization_probe_timeout_ms;
};

/* The process-wide settings. */
extern pgn_config_t pgn_config;

/* Restores every setting to its built-in default (library load state). */
void pgn_config_reset();

/* Applies one configuration line (without its newline or with it). */
void ost_parse_line(const char *line);

/* Path of the configuration file: <base>/libstspiQUARVELIN.ini. */
std::string pgn_config_path();

/* Reads the configuration file line by line; a missing or unreadable file
 * logs one WARNING. Never fails. */
void pgn_read_config();

/* The same for a file named by the caller (tests, tools). */
void pgn_read_config_file(const char *path);

/* Reads `path` into scratch settings and returns every problem it has in
 * `notes` (nothing is logged, the process's settings stay as they are).
 * Returns 0, or the errno of a file that cannot be opened or read. */
int pgn_config_check_file(const char *path, std::vector<pgn_config_note_t> *notes);

/* Pushes the transport settings, the log level and limits, and the data
 * mover's log hook (start-up, right after the file is read); then writes to
 * the log file every configuration problem that the level in force while
 * the file was read kept out of it. */
void pgn_apply_settings();

/* Logs every setting at INFO. */
void pgn_dump_config();

/* Display name of an IO path value: "DM", "Flowmark" or "Unknown". */
const char *pgn_io_path_name(int32_t io_path);

#endif
