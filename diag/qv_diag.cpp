/*
 * qv_diag.cpp - the plugin's surroundings as a host program sees them: its
 * paths, its configuration file read through the plugin's own reader, the
 * base directory and log file, the TLS files, and one management
 * connection made with the plugin's management client.
 */
#include "qv_diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "log.h"
#include "mi_comm.h"
#include "ost_mi.h"
#include "ostutil.h"
#include "pgnconfig.h"
#include "xcomm_tls.h"

// Reports, at the moment of each call, what a host program needs to know about the plugin's
// environment. The path helpers forward to the plugin's own path functions. The settings come from
// running the plugin's configuration reader over its global configuration and copying the few
// fields a host acts on. The base, TLS and management checks each stat, open or connect to what
// they report, and return a record by value without caching anything. diag_mgmt_probe reads the
// settings first to choose the TLS directory, then opens one bounded management session, asks its
// questions and frees the session.
std::string diag_base_dir() { return ost_base_dir(); }

std::string diag_config_path() { return pgn_config_path(); }

std::string diag_tls_dir() { return ost_tls_dir(); }

std::string diag_log_file()
{
    std::string base = ost_base_dir();
    // The index file holds the number of the log in use; if the file is missing or does not start
    // with a number, `in >> n` fails and the fallback below is used.
    std::ifstream in(ost_path_join(base, "libstspiQUARVELINIndex.txt"));
    unsigned n = 0;
    // For example, an index of 3 gives the log name with 3 inserted before ".log".
    if (in >> n)
        return ost_path_join(base, "libstspiQUARVELIN" + std::to_string(n) + ".log");
    // The fallback is a pattern rather than a file name, so access() in diag_base_check tests that
    // literal name.
    return base + "/libstspiQUARVELIN*.log";
}

namespace {

diag_settings_t settings_of(const pgn_config_t &c)
{
    diag_settings_t s;
    // Only the one io_path value counts as block transfer; every other value gives false.
    s.block_transfer = c.io_path == IO_PATH_CFG_VELT;
    // Only exactly 1 enables it; other non-zero values leave encryption_required false.
    s.encryption_required = c.encryption_required == 1;
    // Clamped into 0..DIAG_CLOSE_PAUSE_MAX_S: -5 gives 0, 900 gives 300, and 42 stays 42.
    s.close_pause_s = std::max(0, std::min(c.legacy_backup_opt, DIAG_CLOSE_PAUSE_MAX_S));
    return s;
}

/* The file read afresh over the built-in defaults, as the plugin's first
 * initialisation reads it. */
diag_settings_t read_settings(const std::string &path)
{
    // The reset keeps values from an earlier read out of this one. The reader fills the shared
    // global pgn_config, which settings_of then copies.
    pgn_config_reset();
    pgn_read_config_file(path.c_str());
    return settings_of(pgn_config);
}

} // namespace

diag_settings_t diag_settings() { return read_settings(pgn_config_path()); }

int diag_close_pause_s() { return diag_settings().close_pause_s; }

diag_config_t diag_config_check()
{
    diag_config_t c;
    c.path = pgn_config_path();
    std::vector<pgn_config_note_t> notes;
    c.err = pgn_config_check_file(c.path.c_str(), &notes);
    for (const pgn_config_note_t &n : notes) {
        diag_config_note_t d;
        // Any level numerically at or below LOG_ERROR is marked as an error; every other level is
        // reported as a warning.
        d.error = n.level <= LOG_ERROR;
        d.text = n.text;
        // Strips every trailing newline, so "bad value\n\n" becomes "bad value".
        while (!d.text.empty() && d.text.back() == '\n')
            d.text.pop_back();
        c.notes.push_back(d);
    }
    // Settings are read only when the file could be read. Otherwise the record keeps the member
    // defaults of diag_settings_t rather than the plugin's reset defaults.
    c.settings = c.err == 0 ? read_settings(c.path) : diag_settings_t();
    return c;
}

diag_base_t diag_base_check()
{
    diag_base_t b;
    b.dir = ost_base_dir();
    struct stat st;
    // Each flag requires the one before it, so a missing path reports exists, is_dir and writable
    // all false.
    b.exists = stat(b.dir.c_str(), &st) == 0;
    b.is_dir = b.exists && S_ISDIR(st.st_mode);
    // Creating a file in a directory needs both write and search permission, so W_OK and X_OK are
    // tested together.
    b.writable = b.is_dir && access(b.dir.c_str(), W_OK | X_OK) == 0;
    b.log_file = diag_log_file();
    b.log_exists = access(b.log_file.c_str(), F_OK) == 0;
    b.log_writable = b.log_exists && access(b.log_file.c_str(), W_OK) == 0;
    return b;
}

namespace {

/* Opens a PEM file and reads one key or certificate from it. */
diag_tls_file_t check_pem(const std::string &dir, const char *name)
{
    diag_tls_file_t f;
    f.path = ost_path_join(dir, name);
    // Only the exact name key.pem is parsed as a private key; every other name is parsed as a
    // certificate.
    f.key = strcmp(name, "key.pem") == 0;
    // The "e" mode flag asks glibc to open the file close-on-exec.
    FILE *in = fopen(f.path.c_str(), "re");
    if (in == nullptr) {
        // errno from the failed fopen is kept, and pem stays false.
        f.err = errno;
        return f;
    }
    if (f.key) {
        // Only the first PEM object in the file is read; pem records whether it parsed.
        EVP_PKEY *k = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        f.pem = k != nullptr;
        // EVP_PKEY_free and X509_free accept null, so a failed parse needs no separate branch.
        EVP_PKEY_free(k);
    } else {
        X509 *x = PEM_read_X509(in, nullptr, nullptr, nullptr);
        f.pem = x != nullptr;
        X509_free(x);
    }
    fclose(in);
    return f;
}

} // namespace

diag_tls_t diag_tls_check()
{
    diag_tls_t t;
    t.dir = ost_tls_dir();
    struct stat st;
    // Only existence is tested. If a plain file sits at that path it still counts as present, and
    // each fopen below then fails with ENOTDIR.
    t.present = stat(t.dir.c_str(), &st) == 0;
    if (!t.present)
        return t;
    for (const char *name : {"cacert.pem", "cert.pem", "key.pem"})
        t.files.push_back(check_pem(t.dir, name));
    return t;
}

namespace {

/* The TLS directory the plugin's client uses: when it exists, or when the
 * configuration requires TLS (the missing files then fail the connection). */
std::string client_tls_dir(const diag_settings_t &s)
{
    std::string dir = ost_tls_dir();
    struct stat st;
    // When encryption is required, the directory is returned even if it is absent, so the session
    // fails on the missing files. Otherwise only an existing directory is used, and a plain file
    // at that path gives no TLS directory.
    if (s.encryption_required || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return dir;
    return std::string();
}

void ask_version(ost_mi_ctx_t *mi, int api, diag_mgmt_t *m)
{
    // A writable one-byte empty string, because server_name is a non-const char pointer.
    char empty[1] = {'\0'};
    ost_get_version_request req{};
    req.server_name = empty;
    req.pgn_min_version = OST_MIN_PROTOCOL;
    req.pgn_max_version = OST_MAX_PROTOCOL;
    // Puts 10 in the upper 16 bits and api in the lower bits; for example, api 9 gives 0x000A0009.
    req.pgn_operating_version = (int32_t)((10u << 16) | (uint32_t)api);
    ost_get_version_reply rep{};
    // The fields are filled only when the request went through and the reply status is 0.
    // Otherwise they stay 0, which the header defines as no answer. The reply is freed in either
    // case.
    if (miSendRequest(mi, MI_GET_VERSION, &req, &rep) == 0 && rep.status == 0) {
        // The reply is unpacked the same way: 0x000B0009 gives negotiated 9 and server_protocol
        // 11.
        m->negotiated = (int)((uint32_t)rep.operating_version & 0xFFFFu);
        m->server_protocol = (int16_t)((uint32_t)rep.operating_version >> 16);
    }
    mi_free_reply(MI_GET_VERSION, &rep);
}

void ask_dm_port(ost_mi_ctx_t *mi, diag_mgmt_t *m)
{
    ost_int req = {0};
    ost_dm_port_reply rep{};
    // Ports outside 1..65535 are ignored, and dm_port stays 0.
    if (miSendRequest(mi, OST_DM_PORT, &req, &rep) == 0 && rep.status == 0 && rep.dm_port > 0 &&
        rep.dm_port < 65536)
        m->dm_port = rep.dm_port;
    mi_free_reply(OST_DM_PORT, &rep);
}

void describe_tls(ost_mi_ctx_t *mi, diag_mgmt_t *m)
{
    char version[48], cipher[96];
    // The endpoint lock is held so the active connection list cannot change while it is read.
    std::lock_guard<std::recursive_mutex> g(mi->endp.lock);
    // Describes the head of the endpoint's active connection list.
    m->tls = xcomm_ssl_describe(mi->endp.active_head, version, sizeof version, cipher,
                                sizeof cipher);
    m->tls_version = version;
    m->cipher = cipher;
}

} // namespace

diag_mgmt_t diag_mgmt_probe(const std::string &host, int api, int timeout_s)
{
    diag_mgmt_t m;
    diag_settings_t s = diag_settings();
    std::string tls = client_tls_dir(s);
    // A timeout of 0 or less passes a bound of 0.
    int32_t bound_ms = timeout_s > 0 ? timeout_s * 1000 : 0;
    int err = 0;
    ost_mi_ctx_t *mi = ost_mi_session_bounded(host.c_str(), DIAG_MGMT_PORT, nullptr, nullptr,
                                              tls.empty() ? nullptr : tls.c_str(),
                                              s.encryption_required, bound_ms, &err);
    if (mi == nullptr) {
        m.error = std::string("no management connection: ") + dm_errstr(err);
        // The TLS hint is added only when a TLS directory was handed to the client.
        if (!tls.empty())
            m.error += " (TLS files in " + tls + "; the appliance's log or " + diag_log_file() +
                       " may say more)";
        return m;
    }
    // The same bound is then applied to each later exchange, not only to the connect.
    if (bound_ms > 0)
        ost_mi_set_timeout(mi, bound_ms);
    m.connected = true;
    describe_tls(mi, &m);
    ask_version(mi, api, &m);
    ask_dm_port(mi, &m);
    // The session is freed after both questions, whether or not they were answered.
    ost_mi_free(mi);
    return m;
}
