/*
 * stsctl_doctor.cpp - the doctor's checks: configuration file, base
 * directory and log, TLS files, the plugin, name resolution, the
 * management port and connection (TLS mode), the data-mover port the
 * appliance names, the block-transfer port, credentials and the protocol
 * version negotiated.
 */
#include "stsctl_doctor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qv_diag.h"
#include "sts_codes.h"
#include "stsctl_net.h"
#include "stsctl_out.h"

namespace {

// The values index WORD in doctor_t::report, so their order matters.
enum check_status_t { CHECK_OK, CHECK_WARN, CHECK_FAIL };

// Collects every check as JSON and counts FAIL results; warnings never add to failed.
struct doctor_t {
    nlohmann::json checks = nlohmann::json::array();
    int failed = 0;

    void report(const std::string &name, check_status_t st, const std::string &detail,
                const std::string &fix = "")
    {
        // The text output shows "FAIL" in capitals, while the JSON status is lowercase "fail".
        static const char *const WORD[] = {"ok", "warn", "FAIL"};
        nlohmann::json c = {{"check", name}, {"status", st == CHECK_FAIL ? "fail" : WORD[st]},
                            {"detail", detail}};
        // A fix is attached, in both JSON and text, only to warn or fail results.
        if (!fix.empty() && st != CHECK_OK)
            c["fix"] = fix;
        checks.push_back(c);
        if (st == CHECK_FAIL)
            failed++;
        // In JSON mode checks are only recorded. Otherwise each line is flushed, so it appears
        // before the next, possibly slow, probe starts.
        if (stsctl_out.json)
            return;
        printf("%-4s  %-14s %s\n", WORD[st], name.c_str(), detail.c_str());
        if (!fix.empty() && st != CHECK_OK)
            printf("      %-14s -> %s\n", "", fix.c_str());
        fflush(stdout);
    }
};

void check_base_dir(doctor_t &d)
{
    // Stops at the first directory problem, so the log is checked only when the directory exists
    // and is writable. A log file that does not exist yet is fine.
    diag_base_t b = diag_base_check();
    if (!b.is_dir) {
        d.report("base directory", CHECK_FAIL, b.dir + " does not exist",
                 "create it: sudo install -d -m 2775 -g $(id -gn) " + b.dir +
                     " (or set WINDIR to a writable directory)");
        return;
    }
    if (!b.writable) {
        d.report("base directory", CHECK_FAIL, b.dir + " is not writable for this user",
                 "make it group-writable for the backup user's group, or set WINDIR");
        return;
    }
    d.report("base directory", CHECK_OK, b.dir + " is writable");
    if (b.log_exists && !b.log_writable)
        d.report("log", CHECK_FAIL, b.log_file + " is not writable for this user",
                 "give the backup user's group write access to the log files");
    else
        d.report("log", CHECK_OK, b.log_exists ? b.log_file : "no log file yet");
}

/* The configuration file's problems; returns the settings it leaves (the
 * built-in ones when it cannot be read). */
diag_settings_t check_config(doctor_t &d)
{
    diag_config_t c = diag_config_check();
    // A missing file is not a fault: the built-in defaults apply.
    if (c.err == ENOENT) {
        d.report("configuration", CHECK_OK, c.path + " absent: built-in defaults");
        return c.settings;
    }
    if (c.err != 0) {
        d.report("configuration", CHECK_FAIL, "cannot read " + c.path + ": " + strerror(c.err),
                 "make it readable for this user");
        return c.settings;
    }
    // The OK line appears only without notes. Each note gets its own line: fail for an error, warn
    // otherwise.
    if (c.notes.empty())
        d.report("configuration", CHECK_OK, c.path);
    for (const diag_config_note_t &n : c.notes)
        d.report("configuration", n.error ? CHECK_FAIL : CHECK_WARN, n.text,
                 "edit " + c.path + " (libstspiQUARVELIN.ini(5) lists every key)");
    return c.settings;
}

void check_tls(doctor_t &d, const diag_settings_t &s)
{
    diag_tls_t t = diag_tls_check();
    // A missing certificate directory fails only when the settings require encryption; otherwise
    // plain connections are expected.
    if (!t.present) {
        d.report("certificates", s.encryption_required ? CHECK_FAIL : CHECK_OK,
                 t.dir + " absent: connections stay plain unless the appliance asks for TLS",
                 "ENCRYPTION_REQUIRED=1 needs cacert.pem, cert.pem and key.pem in " + t.dir);
        return;
    }
    for (const diag_tls_file_t &f : t.files) {
        // An unreadable file is reported and skipped, so its PEM check is not made.
        if (f.err != 0) {
            d.report("certificates", CHECK_FAIL, "cannot read " + f.path + ": " + strerror(f.err),
                     "put the PEM file there, readable for this user");
            continue;
        }
        // The detail says whether a key or a certificate was expected.
        d.report("certificates", f.pem ? CHECK_OK : CHECK_FAIL,
                 f.path + (f.pem ? " reads"
                                 : " is not a PEM " + std::string(f.key ? "key" : "certificate")),
                 "replace it with the PEM file the appliance's administrator issued");
    }
}

/* stsctl's own management connection: its TLS mode and the data mover's
 * port the appliance names. */
void check_connection(doctor_t &d, const std::string &host, int api, diag_mgmt_t *m)
{
    *m = diag_mgmt_probe(host, api, 10);
    // m->error carries the probe's reason; the appliance's TLS mode is shown only on success.
    if (!m->connected) {
        d.report("connection", CHECK_FAIL, m->error,
                 "check the certificate files and ENCRYPTION_REQUIRED against the appliance's "
                 "TLS setting");
        return;
    }
    d.report("connection", CHECK_OK, "management over " + stsctl_tls_text(*m));
}

/* Network checks; false when the management port cannot be reached (the
 * session checks are then pointless). */
bool check_network(doctor_t &d, const std::string &name, int api, const diag_settings_t &s,
                   diag_mgmt_t *m)
{
    std::string server, host, why;
    // A malformed name ends the network checks and returns false, so no session is tried.
    if (!stsctl_split_name(name, &server, &host)) {
        d.report("server name", CHECK_FAIL, name + " is not PREFIX:server:host",
                 "use QUARVELIN:server:host");
        return false;
    }
    // Only the unresolved outcome matters here. The management port is probed again below for the
    // line that reports it.
    if (stsctl_probe(host, STSCTL_MGMT_PORT, 3000, &why) == STSCTL_PROBE_UNRESOLVED) {
        d.report("name", CHECK_FAIL, why, "check the host part of the name, or give its address");
        return false;
    }
    d.report("name", CHECK_OK, host + " resolves");
    stsctl_probe_t mgmt = stsctl_probe(host, STSCTL_MGMT_PORT, 3000, &why);
    d.report("management", mgmt == STSCTL_PROBE_OK ? CHECK_OK : CHECK_FAIL, why,
             "start the appliance, or open TCP port 10002 between this host and it");
    // m is filled only when the management port answered.
    if (mgmt == STSCTL_PROBE_OK)
        check_connection(d, host, api, m);
    /* The port the appliance names, else the one a client falls back to. */
    uint16_t dm_port = m->dm_port > 0 ? (uint16_t)m->dm_port : stsctl_default_dm_port();
    // A port the appliance named wins; otherwise the client's default is used, and the detail says
    // which.
    stsctl_probe_t dm = stsctl_probe(host, dm_port, 3000, &why);
    d.report("data mover", dm == STSCTL_PROBE_OK ? CHECK_OK : CHECK_FAIL,
             why + (m->dm_port > 0 ? " (the port the appliance names)"
                                   : " (no port named by the appliance: the services "
                                     "database's dm_client, else 3095)"),
             "open TCP port " + std::to_string(dm_port) + " between this host and it");
    // The block-transfer port never fails a check. When unreachable it warns if the settings use
    // block transfer, and otherwise is OK with a note.
    stsctl_probe_t velt = stsctl_probe(host, STSCTL_VELT_PORT, 3000, &why);
    bool velt_needed = s.block_transfer;
    d.report("block transfer",
             velt == STSCTL_PROBE_OK ? CHECK_OK : velt_needed ? CHECK_WARN : CHECK_OK,
             velt == STSCTL_PROBE_OK || velt_needed ? why : why + " (not used: IO_PATH=1)",
             "images the appliance sends over the block-transfer path need TCP port 1062; "
             "IO_PATH=1 keeps to the data mover");
    // Returns true whenever the management port answered, even if the TLS connection check failed.
    return mgmt == STSCTL_PROBE_OK;
}

void check_session(doctor_t &d, const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                   const diag_mgmt_t &m)
{
    // The server is opened directly, not through open_server, so the raw code can be sorted into
    // protocol, credential or other findings.
    open_server_t s;
    s.ops = stsctl_ops(&p);
    sts_cred_t cred;
    memset(&cred, 0, sizeof cred);
    // The layout is user, NUL, password, NUL. For example, "bk" and "pw" need 6 bytes. A pair that
    // does not fit leaves the record all zero.
    if (o.user.size() + o.password.size() + 2 <= sizeof cred.data) {
        memcpy(cred.data, o.user.c_str(), o.user.size() + 1);
        memcpy(cred.data + o.user.size() + 1, o.password.c_str(), o.password.size() + 1);
    }
    int rc;
    {
        stsctl_watch_t w("open server " + o.server);
        rc = s.ops->open_server(&s.session, o.server.c_str(), &cred, "", &s.sh);
    }
    // The password is wiped as soon as the open returns.
    memset(&cred, 0, sizeof cred);
    std::string code = std::to_string(rc) + " (" + stsctl_sts_message(rc) + ")";
    // Version codes come before credential codes, so a version mismatch is never reported as a bad
    // password.
    if (rc == STS_EVERSION_MISMATCH || rc == STS_ESERVER_VERSION) {
        d.report("protocol", CHECK_FAIL, "the appliance's protocol version is not supported: " + code,
                 "the plugin speaks protocol versions 9 to 11: update the appliance or the plugin");
        return;
    }
    if (rc == STS_EAUTH || rc == STS_EUNAUTH_HOST || rc == STS_EACCESS) {
        d.report("credentials", CHECK_FAIL, "refused: " + code,
                 o.user.empty() ? "give --user or STS_USER, and a password"
                                : "check the user and the password (--password-file)");
        return;
    }
    if (rc != 0) {
        s.sh = nullptr;
        d.report("session", CHECK_FAIL, "open server failed: " + code,
                 "the plugin's log may say more: " + diag_log_file());
        return;
    }
    d.report("credentials", CHECK_OK, "user " + o.user + " accepted");
    sts_server_info_t info;
    memset(&info, 0, sizeof info);
    rc = s.ops->get_server_prop(s.sh, &info);
    // Negotiated numbers appear only when the earlier connection probe filled them.
    std::string version = m.negotiated > 0 ? "version " + std::to_string(m.negotiated) +
                                                 " negotiated (appliance protocol " +
                                                 std::to_string(m.server_protocol) + ")"
                                           : "version negotiated";
    d.report("protocol", rc == 0 ? CHECK_OK : CHECK_FAIL,
             rc == 0 ? version + ", server properties read"
                     : "server properties failed: " + std::to_string(rc),
             "the plugin's log may say more: " + diag_log_file());
}

} // namespace

int stsctl_cmd_doctor(const std::string &plugin, uint64_t api, const stsctl_server_opts_t &o)
{
    doctor_t d;
    // The configuration comes first, because its settings decide the TLS and block-transfer
    // verdicts.
    diag_settings_t settings = check_config(d);
    check_base_dir(d);
    check_tls(d, settings);
    stsctl_plugin_t p;
    std::string err;
    bool loaded = stsctl_load(&p, plugin, &err);
    // stsctl_init runs only for a loaded plugin; rc stays 0 otherwise, so the branches below test
    // loaded first.
    int rc = loaded ? stsctl_init(&p, api) : 0;
    if (!loaded)
        d.report("plugin", CHECK_FAIL, err, "give the library with --plugin or STSCTL_PLUGIN");
    else if (rc != 0)
        d.report("plugin", CHECK_FAIL,
                 "stspi_init failed: " + std::to_string(rc) + " (" + stsctl_sts_message(rc) + ")",
                 "fix the base directory above; the plugin needs it to start");
    else
        d.report("plugin", CHECK_OK, plugin + ": " + p.info.vendor_version);
    diag_mgmt_t m;
    // The probe uses the table version the started plugin reports, else the version asked for with
    // api.
    int version = loaded && rc == 0 ? (int)p.info.op_version : (int)api;
    // The session check needs both a reachable management port and a started plugin.
    if (check_network(d, o.server, version, settings, &m) &&
        loaded && rc == 0)
        check_session(d, p, o, m);
    if (loaded)
        stsctl_unload(&p);
    // The result document is set even when checks failed.
    stsctl_set_result({{"server", o.server}, {"checks", d.checks}, {"failed", d.failed}});
    if (d.failed == 0)
        return 0;
    // Exits with failure and a count, for example "1 check failed" or "3 checks failed".
    return stsctl_fail(STSCTL_EXIT_FAILURE, "doctor",
                       std::to_string(d.failed) + " check" + (d.failed == 1 ? "" : "s") + " failed",
                       "see the lines marked FAIL above");
}
