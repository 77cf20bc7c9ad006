/*
 * pgnconfig.cpp - the plugin's settings: reading libstspiQUARVELIN.ini, the
 * per-line parser, start-up application of the transport settings and the
 * log limits, and the dump of every setting into the log.
 *
 * Numbers are parsed with range checks: a number that does not fit in 32
 * bits is outside every accepted range.
 */
#include "pgnconfig.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dm_util.h"
#include "log.h"
#include "ostutil.h"

namespace {

/* Longest value accepted; a longer one is rejected with an error line. */
constexpr size_t PGN_CONFIG_MAX_VALUE = 4096;

/* Longest note; a value quoted in it is cut to fit. */
constexpr size_t PGN_CONFIG_NOTE_MAX = 512;

// Joined at compile time with LOG_BASE_NAME, so the file is named after the log. pgn_config_path
// looks for it in ost_base_dir.
const char *const CONFIG_FILE_NAME = LOG_BASE_NAME ".ini";

// A value of -1 means unset. An unset debug_level leaves the log level alone, unset transport and
// read-ahead settings are not handed to the transport, and unset keepalives are dumped as the OS
// setting. Both caches default to 16 MiB (16 × 1048576) and LOG_LIMIT to 100 MiB (100 × 1048576).
pgn_config_t config_defaults()
{
    pgn_config_t c;
    c.debug_level = -1;
    c.opdup_timeout = 43200;
    c.io_path = IO_PATH_CFG_VELT;
    c.opdup_mbytes = 1024;
    c.log_limit = 104857600;
    c.log_file_limit = 10;
    c.write_cache_size = 16777216;
    c.read_cache_size = 16777216;
    c.server_read_buffered = 1;
    c.comp_data_checksums = 0;
    c.data_conn_busy_timeout = 300;
    c.server_encryption = 1;
    c.encryption_required = 0;
    c.tcp_rcvbuf = -1;
    c.tcp_sndbuf = -1;
    c.dmc_read_ahead_mb = -1;
    c.tcp_nodelay = -1;
    c.admin_alert_time = 300;
    c.legacy_backup_opt = 10;
    c.admin_alert_limit = 1;
    c.tcp_keepidle = -1;
    c.tcp_keepcnt = -1;
    c.tcp_keepintvl = -1;
    c.path_optimization_blacklist.clear();
    c.path_optimization_probe_timeout_ms = 1000;
    return c;
}

} // namespace

/* Settings hold their defaults from library load. */
pgn_config_t pgn_config = config_defaults();

namespace {

/* Problems found while the file is read. Each is logged at once; one that
 * the log's level filtered out then (the level is set only after the whole
 * file is read) waits in `deferred` and is written once the log is set up. */
std::vector<pgn_config_note_t> deferred;
/* Where pgn_config_check_file collects the notes; null otherwise. */
std::vector<pgn_config_note_t> *collector = nullptr;

// An unset log level counts as ERROR, the same level that pgn_apply_settings gives the transport
// hook when no level is set.
int effective_level()
{
    int level = log_get_level(plugin_log);
    return level >= 0 ? level : LOG_ERROR;
}

void config_note(int level, unsigned long long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The text is cut to 511 characters by vsnprintf. In check mode the note goes only to the
// collector and never to the log. Otherwise it is logged now and, when a log exists and its level
// filters the note, kept for pgn_apply_settings. For example, a WARNING (4) note with the level
// unset (so ERROR, 3) is deferred because 4 > 3. With no log object nothing is deferred.
void config_note(int level, unsigned long long line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[PGN_CONFIG_NOTE_MAX];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (collector != nullptr) {
        collector->push_back({level, text});
        return;
    }
    log_printf(level, __FILE__, line, plugin_log, nullptr, "%s", text);
    if (plugin_log != nullptr && level > effective_level())
        deferred.push_back({level, text});
}

// Passes the line of the NOTE use, so the log points at the check that failed.
#define NOTE(level, ...) config_note((level), __LINE__, __VA_ARGS__)

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* Decimal integer read like atoi (leading white space, optional sign, digits
 * up to the first other character), into a 32-bit value. An empty value
 * reads as 0. PARSE_NONE: a value with no digits at all; PARSE_RANGE: a
 * number that does not fit in 32 bits. */
enum parse_result_t { PARSE_OK, PARSE_NONE, PARSE_RANGE };

// Reads like atoi: "12MB" gives 12, and "", "  " or "+" followed by nothing... an empty or blank
// value gives 0, while "abc" gives PARSE_NONE. The loop stops once the value passes INT32_MAX+1,
// so a long digit string cannot overflow int64. "-2147483648" passes the loop at exactly
// INT32_MAX+1 and fits once negated. "2147483648" passes the loop but fails the final check,
// giving PARSE_RANGE.
parse_result_t parse_int32(const std::string &value, int32_t *out)
{
    const char *p = value.c_str();
    while (is_space(*p))
        p++;
    if (*p == '\0') {
        *out = 0;
        return PARSE_OK;
    }
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = (*p == '-');
        p++;
    }
    if (*p < '0' || *p > '9')
        return PARSE_NONE;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > (int64_t)INT32_MAX + 1)
            return PARSE_RANGE;
    }
    if (neg)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return PARSE_RANGE;
    *out = (int32_t)v;
    return PARSE_OK;
}

/* Reads a number for `key` and logs why when it cannot: false then. */
bool read_number(const char *key, const std::string &value, int32_t *out)
{
    // An empty value is a valid 0 here, not a parse error.
    parse_result_t r = parse_int32(value, out);
    if (r == PARSE_NONE)
        NOTE(LOG_ERROR, "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n",
             value.c_str(), key);
    else if (r == PARSE_RANGE)
        NOTE(LOG_ERROR, "\"%s\" is out of range for %s, ignoring.\n", value.c_str(), key);
    return r == PARSE_OK;
}

/* Reads a number into `*setting` when it lies in [lo, hi]; logs the reason
 * and keeps the setting otherwise. */
void set_in_range(const char *key, const std::string &value, int32_t *setting, int32_t lo,
                  int32_t hi)
{
    // Any failure leaves the current value in place. For example, LOG_LIMIT=1000 is below 32768,
    // so an error is noted and the limit stays at its previous value (104857600 by default).
    int32_t v;
    if (!read_number(key, value, &v))
        return;
    if (v < lo || v > hi) {
        NOTE(LOG_ERROR, "\"%s\" is out of range for %s (accepted: %" PRId32 " to %" PRId32
                        "), ignoring.\n",
             value.c_str(), key, lo, hi);
        return;
    }
    *setting = v;
}

/* WRITE_CACHE_SIZE and READ_CACHE_SIZE: MiB, above 30 stores 30 MiB. */
void set_cache_size(const char *key, const std::string &value, int32_t *setting)
{
    // The setting is stored in bytes. For example, 20 stores 20971520, 64 is clamped to 30 and
    // stores 31457280, and 0 stores 0. The clamp keeps the product far below INT32_MAX.
    int32_t v;
    if (!read_number(key, value, &v))
        return;
    if (v < 0) {
        NOTE(LOG_ERROR, "\"%s\" is out of range for %s (accepted: 0 to 30 MiB), ignoring.\n",
             value.c_str(), key);
        return;
    }
    if (v > 30)
        v = 30;
    *setting = v * 1048576;
}

// Every failure (no digits, overflow, or a value outside 1..hi) gives the same note, naming only
// the key. An empty value reads as 0, which is below 1, so it is rejected.
void set_keepalive(const char *key, const std::string &value, int32_t *setting, int32_t hi)
{
    int32_t v;
    if (parse_int32(value, &v) == PARSE_OK && v >= 1 && v <= hi) {
        *setting = v;
        return;
    }
    NOTE(LOG_ERROR,
               "%s: %s has invalid value, ignoring.\n", "ost_parse_line", key);
}

// Uses strtol instead of parse_int32, so text after the digits is ignored but an empty value is a
// parse error. errno is cleared first so that ERANGE can only come from this call. Only the two
// IO_PATH_CFG values are kept.
void set_io_path(const std::string &value)
{
    const char *text = value.c_str();
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) {
        NOTE(LOG_ERROR,
                   "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n", text,
                   "IO_PATH");
        return;
    }
    if (v != IO_PATH_CFG_DM && v != IO_PATH_CFG_VELT) {
        NOTE(LOG_ERROR,
                   "\"%ld\" is not a supported value for %s, ignoring.\n", v, "IO_PATH");
        return;
    }
    pgn_config.io_path = (int32_t)v;
}

// Parsed as 64-bit. An empty or non-numeric value, an overflow, and zero or negative numbers are
// each rejected with their own reason, and the old value stays. A value above
// PGN_PROBE_TIMEOUT_MAX_MS is clamped with a warning rather than rejected.
void set_probe_timeout(const std::string &value)
{
    const char *text = value.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    const char *reason = nullptr;
    if (end == text)
        reason = "invalid stoll argument";
    else if (errno == ERANGE)
        reason = "stoll argument out of range";
    else if (v <= 0)
        reason = "Value must be greater than zero";
    if (reason != nullptr) {
        NOTE(LOG_ERROR,
                   "APO: Unable to parse \"%s\" as an acceptable value for "
                   "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
                   text, reason);
        return;
    }
    if (v > PGN_PROBE_TIMEOUT_MAX_MS) {
        /* A deadline this far out would overflow the clock arithmetic, and
         * no probe needs longer than the management bound. */
        NOTE(LOG_WARNING,
             "APO: PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%lld is above the limit, using %lld.\n", v,
             (long long)PGN_PROBE_TIMEOUT_MAX_MS);
        v = PGN_PROBE_TIMEOUT_MAX_MS;
    }
    pgn_config.path_optimization_probe_timeout_ms = (int64_t)v;
}

// Strips the same six white-space characters that is_space accepts from both ends.
std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b]))
        b++;
    while (e > b && is_space(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// Splits on commas and trims each item. Empty items in the middle are kept, but one after a final
// comma is dropped. For example, "a, b ,," gives "a", "b", "". An empty value gives an empty list.
void set_blacklist(const std::string &value)
{
    std::vector<std::string> items;
    if (!value.empty()) {
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos) {
                std::string last = trim(value.substr(start));
                /* an empty item after a final comma is dropped */
                if (!last.empty() || start == 0)
                    items.push_back(last);
                break;
            }
            items.push_back(trim(value.substr(start, comma - start)));
            start = comma + 1;
        }
    }
    // A value of only white space leaves one empty item from the first pass; it is cleared here so
    // that the list ends up empty.
    if (items.size() == 1 && items[0].empty() && trim(value).empty())
        items.clear();
    // A "*" among several items replaces the whole list, so "a,*,b" stores just "*".
    if (items.size() >= 2) {
        for (const std::string &it : items) {
            if (it == "*") {
                items.assign(1, "*");
                break;
            }
        }
    }
    // The whole list is replaced, so only the last BLACKLIST line in the file counts.
    pgn_config.path_optimization_blacklist = items;
}

enum key_id_t {
    K_DEBUG_LEVEL,
    K_OPDUP_TIMEOUT,
    K_IO_PATH,
    K_OPDUP_MBYTES,
    K_LOG_LIMIT,
    K_LOG_FILE_LIMIT,
    K_WRITE_CACHE_SIZE,
    K_READ_CACHE_SIZE,
    K_SERVER_READ_BUFFERED,
    K_COMP_DATA_CHECKSUMS,
    K_DATA_CONNECTION_BUSY_TIMEOUT,
    K_SERVER_ENCRYPTION,
    K_ENCRYPTION_REQUIRED,
    K_TCP_RCVBUF,
    K_TCP_SNDBUF,
    K_DMC_READ_AHEAD_SIZE_MB,
    K_RECONNECT_ALLOWED,
    K_TCP_NODELAY,
    K_USE_POLL,
    K_ADMIN_ALERT_TIME,
    K_LEGACY_BACKUP_OPT,
    K_ADMIN_ALERT_LIMIT,
    K_TCP_KEEPIDLE,
    K_TCP_KEEPCNT,
    K_TCP_KEEPINTVL,
    K_PATH_OPTIMIZATION_BLACKLIST,
    K_PATH_OPTIMIZATION_PROBE_TIMEOUT_MS,
    K_IGNORED,
};

struct key_row_t {
    const char *name;
    key_id_t id;
};

/* Order of comparison: the first known key that begins the line's key wins. */
const key_row_t KEYS[] = {
    {"DEBUG_LEVEL", K_DEBUG_LEVEL},
    {"OPDUP_TIMEOUT", K_OPDUP_TIMEOUT},
    {"IO_PATH", K_IO_PATH},
    {"OPDUP_MBYTES", K_OPDUP_MBYTES},
    {"LOG_LIMIT", K_LOG_LIMIT},
    {"LOG_FILE_LIMIT", K_LOG_FILE_LIMIT},
    {"WRITE_CACHE_SIZE", K_WRITE_CACHE_SIZE},
    {"READ_CACHE_SIZE", K_READ_CACHE_SIZE},
    {"SERVER_READ_BUFFERED", K_SERVER_READ_BUFFERED},
    {"COMP_DATA_CHECKSUMS", K_COMP_DATA_CHECKSUMS},
    {"DATA_CONNECTION_BUSY_TIMEOUT", K_DATA_CONNECTION_BUSY_TIMEOUT},
    {"SERVER_ENCRYPTION", K_SERVER_ENCRYPTION},
    {"ENCRYPTION_REQUIRED", K_ENCRYPTION_REQUIRED},
    {"TCP_RCVBUF", K_TCP_RCVBUF},
    {"TCP_SNDBUF", K_TCP_SNDBUF},
    {"DMC_READ_AHEAD_SIZE_MB", K_DMC_READ_AHEAD_SIZE_MB},
    {"RECONNECT_ALLOWED", K_RECONNECT_ALLOWED},
    {"TCP_NODELAY", K_TCP_NODELAY},
    {"USE_POLL", K_USE_POLL},
    {"ADMIN_ALERT_TIME", K_ADMIN_ALERT_TIME},
    {"LEGACY_BACKUP_OPT", K_LEGACY_BACKUP_OPT},
    {"ADMIN_ALERT_LIMIT", K_ADMIN_ALERT_LIMIT},
    {"TCP_KEEPIDLE", K_TCP_KEEPIDLE},
    {"TCP_KEEPCNT", K_TCP_KEEPCNT},
    {"TCP_KEEPINTVL", K_TCP_KEEPINTVL},
    {"PATH_OPTIMIZATION_BLACKLIST", K_PATH_OPTIMIZATION_BLACKLIST},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", K_PATH_OPTIMIZATION_PROBE_TIMEOUT_MS},
    {"LOG_LEVEL", K_IGNORED},
    {"LOG_PATH", K_IGNORED},
    {"LOG_NAME", K_IGNORED},
    {"LOG_TIMEOUT", K_IGNORED},
    {"WSA_MAJOR_VERSION", K_IGNORED},
    {"WSA_MINOR_VERSION", K_IGNORED},
    {"MNT_TIMEOUT", K_IGNORED},
};

// Matches by prefix and with case: the line's key only has to begin with a row name. So "IO_PATH "
// (spaces before '=') and "LOG_LIMITS" both match. A name that is a prefix of another name must be
// listed after it.
const key_row_t *find_key(const std::string &key)
{
    for (const key_row_t &row : KEYS)
        if (strncmp(key.c_str(), row.name, strlen(row.name)) == 0)
            return &row;
    return nullptr;
}

void apply_key(const key_row_t &row, const std::string &value)
{
    pgn_config_t &c = pgn_config;
    switch (row.id) {
    case K_DEBUG_LEVEL:
        // Names are compared without case. An unknown name stores -1, the unset value, so it also
        // undoes an earlier valid DEBUG_LEVEL line.
        c.debug_level = log_level_from_name(value.c_str());
        if (c.debug_level < 0)
            NOTE(LOG_ERROR,
                 "\"%s\" is not a log level for DEBUG_LEVEL (EMERGENCY, ALERT, CRITICAL, ERROR, "
                 "WARNING, NOTICE, INFO, DEBUG, TRACE or TRACE1); the level stays unset.\n",
                 value.c_str());
        break;
    case K_OPDUP_TIMEOUT:
        set_in_range(row.name, value, &c.opdup_timeout, 0, INT32_MAX);
        break;
    case K_IO_PATH:
        set_io_path(value);
        break;
    case K_OPDUP_MBYTES:
        // The full 32-bit range is accepted, so only parse errors are rejected here; the same
        // holds for the other INT32_MIN..INT32_MAX keys.
        set_in_range(row.name, value, &c.opdup_mbytes, INT32_MIN, INT32_MAX);
        break;
    case K_LOG_LIMIT:
        set_in_range(row.name, value, &c.log_limit, 32768, INT32_MAX);
        break;
    case K_LOG_FILE_LIMIT:
        set_in_range(row.name, value, &c.log_file_limit, 1, INT32_MAX);
        break;
    case K_WRITE_CACHE_SIZE:
        set_cache_size(row.name, value, &c.write_cache_size);
        break;
    case K_READ_CACHE_SIZE:
        set_cache_size(row.name, value, &c.read_cache_size);
        break;
    case K_SERVER_READ_BUFFERED: {
        int32_t v;
        if (read_number(row.name, value, &v))
            c.server_read_buffered = (v != 0) ? 1 : 0;
        break;
    }
    case K_COMP_DATA_CHECKSUMS: {
        int32_t v;
        /* 0 or less is ignored: the flag cannot be cleared once set. */
        if (read_number(row.name, value, &v) && v > 0)
            c.comp_data_checksums = 1;
        break;
    }
    case K_DATA_CONNECTION_BUSY_TIMEOUT:
        set_in_range(row.name, value, &c.data_conn_busy_timeout, 0, INT32_MAX);
        break;
    case K_SERVER_ENCRYPTION:
        set_in_range(row.name, value, &c.server_encryption, 0, 1);
        break;
    case K_ENCRYPTION_REQUIRED:
        set_in_range(row.name, value, &c.encryption_required, 0, 1);
        break;
    case K_TCP_RCVBUF:
        set_in_range(row.name, value, &c.tcp_rcvbuf, INT32_MIN, INT32_MAX);
        break;
    case K_TCP_SNDBUF:
        set_in_range(row.name, value, &c.tcp_sndbuf, INT32_MIN, INT32_MAX);
        break;
    case K_DMC_READ_AHEAD_SIZE_MB:
        // Only 0 to 32 is accepted, so -1 (unset) cannot be written back from the file.
        set_in_range(row.name, value, &c.dmc_read_ahead_mb, 0, 32);
        break;
    case K_RECONNECT_ALLOWED:
        NOTE(LOG_WARNING,
                   "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n");
        break;
    case K_TCP_NODELAY:
        set_in_range(row.name, value, &c.tcp_nodelay, INT32_MIN, INT32_MAX);
        break;
    case K_USE_POLL:
        NOTE(LOG_WARNING,
                   "Ignoring obsolete parameter \"USE_POLL\".\n");
        break;
    case K_ADMIN_ALERT_TIME:
        set_in_range(row.name, value, &c.admin_alert_time, INT32_MIN, INT32_MAX);
        break;
    case K_LEGACY_BACKUP_OPT:
        set_in_range(row.name, value, &c.legacy_backup_opt, INT32_MIN, INT32_MAX);
        break;
    case K_ADMIN_ALERT_LIMIT:
        set_in_range(row.name, value, &c.admin_alert_limit, INT32_MIN, INT32_MAX);
        break;
    case K_TCP_KEEPIDLE:
        // The upper bounds are passed to set_keepalive as they stand; the lower bound is 1 for all
        // three keys.
        set_keepalive("TCP_KEEPIDLE", value, &c.tcp_keepidle, 276446);
        break;
    case K_TCP_KEEPCNT:
        set_keepalive("TCP_KEEPCNT", value, &c.tcp_keepcnt, 1215752191);
        break;
    case K_TCP_KEEPINTVL:
        set_keepalive("TCP_KEEPINTVL", value, &c.tcp_keepintvl, 276446);
        break;
    case K_PATH_OPTIMIZATION_BLACKLIST:
        set_blacklist(value);
        break;
    case K_PATH_OPTIMIZATION_PROBE_TIMEOUT_MS:
        set_probe_timeout(value);
        break;
    // Listed so that these keys are accepted without the "Invalid option" note.
    case K_IGNORED:
        break;
    }
}

} // namespace

// Restores every setting, including the blacklist and an unset debug level.
void pgn_config_reset() { pgn_config = config_defaults(); }

// For example, "  LOG_LIMIT = 65536 extra\r\n" is cut at the newline and loses the CR. Leading
// spaces are skipped, giving the key "LOG_LIMIT " (still found by prefix), and the value starts
// after the spaces following '='. Only spaces are skipped, not tabs. A line with no '=' is ignored
// without a note.
void ost_parse_line(const char *line)
{
    if (line == nullptr)
        return;
    std::string text(line);
    /* The line ends at its newline; a CR before it is dropped too. */
    size_t nl = text.find('\n');
    if (nl != std::string::npos)
        text.erase(nl);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();

    size_t p = 0;
    while (p < text.size() && text[p] == ' ')
        p++;
    size_t eq = text.find('=', p);
    if (eq == std::string::npos)
        return;
    std::string key = text.substr(p, eq - p);
    size_t v = eq + 1;
    while (v < text.size() && text[v] == ' ')
        v++;

    const key_row_t *row = find_key(key);
    if (row == nullptr) {
        NOTE(LOG_ERROR, "%s: Invalid option: %s\n",
                   "ost_parse_line", key.c_str());
        return;
    }
    std::string value;
    // Only the blacklist value runs to the end of the line, so "a, b" keeps its spaces. For every
    // other key the value stops at the first space, so "65536 extra" reads as "65536".
    if (row->id == K_PATH_OPTIMIZATION_BLACKLIST) {
        value = text.substr(v);
    } else {
        size_t end = text.find(' ', v);
        value = text.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    // Values longer than 4096 characters are rejected before any setter sees them.
    if (value.size() > PGN_CONFIG_MAX_VALUE) {
        NOTE(LOG_ERROR,
                   "%s: %s has invalid value, ignoring.\n", "ost_parse_line", row->name);
        return;
    }
    apply_key(*row, value);
}

std::string pgn_config_path() { return ost_path_join(ost_base_dir(), CONFIG_FILE_NAME); }

namespace {

/* Reads the file line by line; returns 0 or the errno of the failure (which
 * is logged). */
int read_config_lines(const char *path)
{
    // The "e" mode flag opens the file close-on-exec. When the open fails, the errno is returned,
    // or EIO if errno is 0.
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        int err = errno;
        NOTE(LOG_WARNING, "read of %s failed: %s\n", path, strerror(err));
        return err != 0 ? err : EIO;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, f)) != -1) {
        /* Drop the line end (LF, CRLF) on every platform. */
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
            buf[--len] = '\0';
        // Only a '#' or ';' in the first column marks a comment. An indented comment reaches
        // ost_parse_line, where it is dropped if it has no '=' and gets an "Invalid option" note
        // if it does.
        if (buf[0] == '#' || buf[0] == ';')
            continue;
        ost_parse_line(buf);
    }
    // errno is saved before free and fclose can change it. ferror separates a read error from an
    // ordinary end of file.
    int err = errno;
    bool failed = ferror(f) != 0;
    if (failed)
        NOTE(LOG_WARNING, "read of %s failed: %s\n", path, strerror(err));
    free(buf);
    fclose(f);
    return failed ? (err != 0 ? err : EIO) : 0;
}

} // namespace

void pgn_read_config_file(const char *path)
{
    // Old deferred notes are cleared so that a reread does not write them twice. Settings are not
    // reset here, so keys missing from the file keep their current values.
    deferred.clear();
    (void)read_config_lines(path);
}

int pgn_config_check_file(const char *path, std::vector<pgn_config_note_t> *notes)
{
    // A dry run: notes are diverted to `notes` and the settings are restored afterwards, so
    // nothing read takes effect. The previous collector is put back, which lets calls nest. With a
    // null `notes` the notes are logged as in a normal read.
    pgn_config_t saved = pgn_config;
    std::vector<pgn_config_note_t> *prev = collector;
    collector = notes;
    int rc = read_config_lines(path);
    collector = prev;
    pgn_config = saved;
    return rc;
}

void pgn_read_config() { pgn_read_config_file(pgn_config_path().c_str()); }

// Must run after the file is read and the log is opened. The level is set before the deferred
// notes are flushed, and the transport hook gets the level that results. The checksum option is
// only ever switched on here, never off.
void pgn_apply_settings()
{
    const pgn_config_t &c = pgn_config;
    if (c.comp_data_checksums == 1)
        dm_set_data_checksum();
    if (c.dmc_read_ahead_mb >= 0)
        dm_set_read_ahead_mb(c.dmc_read_ahead_mb);

    const struct {
        int opt;
        int32_t value;
    } opts[] = {
        {DM_OPT_TCP_NODELAY, c.tcp_nodelay},     {DM_OPT_TCP_SNDBUF, c.tcp_sndbuf},
        {DM_OPT_TCP_RCVBUF, c.tcp_rcvbuf},       {DM_OPT_TCP_KEEPINTVL, c.tcp_keepintvl},
        {DM_OPT_TCP_KEEPCNT, c.tcp_keepcnt},     {DM_OPT_TCP_KEEPIDLE, c.tcp_keepidle},
    };
    for (const auto &o : opts) {
        // Negative values count as unset and are skipped; 0 is sent. Because the file accepts any
        // 32-bit number for NODELAY, SNDBUF and RCVBUF, a negative value from the file is also
        // skipped.
        if (o.value >= 0) {
            int32_t v = o.value;
            (void)dm_setsockopt(o.opt, &v, (int)sizeof v);
        }
    }

    // An unset or invalid DEBUG_LEVEL leaves the log's level as it was.
    if (c.debug_level >= 0 && plugin_log != nullptr)
        log_set_level(plugin_log, c.debug_level);
    if (plugin_log != nullptr)
        log_set_limits(plugin_log, c.log_file_limit, c.log_limit);

    // The transport logs at the same level as the file, or at ERROR when no level is set.
    int level = plugin_log != nullptr ? log_get_level(plugin_log) : -1;
    dm_set_log_hook(level >= 0 ? level : LOG_ERROR, log_hook);

    /* Configuration problems reach the file once, whatever the level. */
    for (const pgn_config_note_t &n : deferred)
        log_put_line(n.level, __FILE__, __LINE__, plugin_log, n.text.c_str());
    // Cleared so that a second call does not write the same notes again.
    deferred.clear();
}

// Any value other than the two IO_PATH_CFG values prints "Unknown".
const char *pgn_io_path_name(int32_t io_path)
{
    if (io_path == IO_PATH_CFG_DM)
        return "DM";
    if (io_path == IO_PATH_CFG_VELT)
        return "Flowmark";
    return "Unknown";
}

#define DUMP(...) log_printf(LOG_INFO, __FILE__, __LINE__, plugin_log, nullptr, __VA_ARGS__)

// Most values are printed through an unsigned cast, so a negative setting such as TCP_RCVBUF=-1
// prints 4294967295. Negative keepalives print "current OS setting", and read-ahead is printed
// signed. Blacklist items are joined with ", ".
void pgn_dump_config()
{
    const pgn_config_t &c = pgn_config;
    std::string blacklist;
    for (size_t i = 0; i < c.path_optimization_blacklist.size(); i++) {
        if (i > 0)
            blacklist += ", ";
        blacklist += c.path_optimization_blacklist[i];
    }
    DUMP("IO_PATH=%s\n", pgn_io_path_name(c.io_path));
    DUMP("OPDUP_TIMEOUT=%u secs\n", (unsigned)c.opdup_timeout);
    DUMP("OPDUP_MBYTES=%u\n", (unsigned)c.opdup_mbytes);
    DUMP("ADMIN_ALERT_TIME=%u\n", (unsigned)c.admin_alert_time);
    DUMP("ADMIN_ALERT_LIMIT=%u\n", (unsigned)c.admin_alert_limit);
    DUMP("LOG_LIMIT=%u\n", (unsigned)c.log_limit);
    DUMP("LOG_FILE_LIMIT=%u\n", (unsigned)c.log_file_limit);
    DUMP("WRITE_CACHE_SIZE=%u\n", (unsigned)c.write_cache_size);
    DUMP("READ_CACHE_SIZE=%u\n", (unsigned)c.read_cache_size);
    DUMP("SERVER_READ_BUFFERED=%u\n", (unsigned)c.server_read_buffered);
    DUMP("DATA_CONNECTION_BUSY_TIMEOUT=%u\n", (unsigned)c.data_conn_busy_timeout);
    DUMP("SERVER_ENCRYPTION=%u\n", (unsigned)c.server_encryption);
    DUMP("ENCRYPTION_REQUIRED=%u\n", (unsigned)c.encryption_required);
    DUMP("PATH_OPTIMIZATION_BLACKLIST=%s\n", blacklist.c_str());
    DUMP("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%" PRId64 "\n", c.path_optimization_probe_timeout_ms);
    DUMP("TCP_RCVBUF=%u\n", (unsigned)c.tcp_rcvbuf);
    DUMP("TCP_SNDBUF=%u\n", (unsigned)c.tcp_sndbuf);
    /* Unset leaves no-delay on (the transport's choice), so it says so. */
    DUMP("TCP_NODELAY=%s\n", c.tcp_nodelay != 0 ? "ENABLED" : "DISABLED");
    const struct {
        const char *name;
        int32_t value;
    } keep[] = {{"TCP_KEEPIDLE", c.tcp_keepidle},
                {"TCP_KEEPCNT", c.tcp_keepcnt},
                {"TCP_KEEPINTVL", c.tcp_keepintvl}};
    for (const auto &k : keep) {
        if (k.value < 0)
            DUMP("%s=current OS setting\n", k.name);
        else
            DUMP("%s=%u\n", k.name, (unsigned)k.value);
    }
    DUMP("DMC_READ_AHEAD_SIZE_MB=%d\n", c.dmc_read_ahead_mb);
    DUMP("LEGACY_BACKUP_OPT=%u\n", (unsigned)c.legacy_backup_opt);
}

#undef DUMP
