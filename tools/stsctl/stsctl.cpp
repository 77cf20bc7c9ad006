/*
 * stsctl.cpp - drive an OpenStorage plugin from the command line: the
 * command line itself (options before or after the command, per-command
 * help), credentials, loading and initialising the plugin, and dispatch.
 *
 *   stsctl [OPTIONS] COMMAND [ARGS] [OPTIONS]
 *
 * See `stsctl --help`, `stsctl COMMAND --help` and stsctl(1); exit codes are
 * in stsctl_out.h.
 */
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "qv_diag.h"
#include "sts_codes.h"
#include "stsctl_copy.h"
#include "stsctl_doctor.h"
#include "stsctl_events.h"
#include "stsctl_host.h"
#include "stsctl_image.h"
#include "stsctl_out.h"
#include "stsctl_server.h"

#ifndef STSCTL_VERSION
#define STSCTL_VERSION "unknown"
#endif

namespace {

struct stsctl_cli_t {
    std::string plugin;
    uint64_t api = 11;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool version = false;
    int timeout = 60;
    std::string password_file;
    std::string claim_name;
    stsctl_server_opts_t so;
    stsctl_image_opts_t io;
    stsctl_copy_opts_t co;
    stsctl_events_opts_t eo;
};

const char *const FOOTER =
    "Environment:\n"
    "  STS_USER            user name when --user is not given\n"
    "  STS_PASSWORD_FILE   file whose first line is the password (--password-file)\n"
    "  STS_PASSWORD        the password itself (visible to other users: prefer a file)\n"
    "  STSCTL_PLUGIN       plugin library when --plugin is not given\n"
    "  STSCTL_TIMEOUT      seconds for --timeout\n"
    "  WINDIR              the plugin's base directory (default /var/opt/quarvelin):\n"
    "                      libstspiQUARVELIN.ini, the log files, QUARVELIN/ TLS files\n"
    "Without a password from these, stsctl asks for it on the terminal.\n"
    "\n"
    "Exit codes:\n"
    "  0 success          1 other failure        2 usage error\n"
    "  3 not found        4 authorization        5 connection (unresolvable host,\n"
    "  no answer, connection lost)               128+N interrupted by signal N\n"
    "\n"
    "A completed backup's close pauses LEGACY_BACKUP_OPT seconds (default 10) on\n"
    "purpose; stsctl reports it apart from the transfer time.";

/* Option groups a command takes (per-command help lists exactly these). */
enum : unsigned {
    OPT_SERVER = 1,   /* credentials */
    OPT_DATE = 2,     /* image date */
    OPT_CHUNK = 4,    /* bytes per call */
    OPT_BACKUP = 8,   /* --from-command */
    OPT_RESTORE = 16, /* --force */
};

void add_options(CLI::App *c, stsctl_cli_t &o, unsigned groups)
{
    c->add_option("--plugin", o.plugin, "plugin library to load (default: the installed one)");
    c->add_option("--api", o.api, "master API version handed to stspi_init (9, 10, 11)");
    c->add_flag("--json", o.json, "one JSON document on standard output, errors included");
    c->add_flag("-q,--quiet", o.quiet, "no summary or progress lines");
    c->add_flag("-v,--verbose", o.verbose, "say each step on standard error");
    c->add_option("--timeout", o.timeout,
                  "seconds a plugin call may go without an answer (0: no bound; default 60)");
    if (groups & OPT_SERVER) {
        c->add_option("--user", o.so.user, "user name (default: $STS_USER)");
        c->add_option("--password", o.so.password,
                      "password (visible in the process list: prefer --password-file)");
        c->add_option("--password-file", o.password_file,
                      "file whose first line is the password (default: $STS_PASSWORD_FILE)");
    }
    if (groups & OPT_DATE)
        c->add_option("--date", o.io.date, "image date, as `stsctl images` lists it");
    if (groups & OPT_CHUNK)
        c->add_option("--chunk", o.io.chunk, "bytes per write or read call (default 1 MiB)");
    if (groups & OPT_BACKUP)
        c->add_option("--from-command", o.io.from_command,
                      "run CMD with /bin/sh and back up its standard output; the image is "
                      "completed only when CMD exits with status 0");
    if (groups & OPT_RESTORE)
        c->add_flag("--force", o.io.force, "overwrite an existing FILE");
}

CLI::App *add_command(CLI::App &app, stsctl_cli_t &o, const char *name, const char *what,
                      unsigned groups)
{
    CLI::App *c = app.add_subcommand(name, what);
    add_options(c, o, groups);
    c->footer(FOOTER);
    return c;
}

/* The first word of argv that is not an option or an option's value. */
std::string first_word(int argc, char **argv)
{
    static const char *const WITH_VALUE[] = {"--plugin",        "--api",   "--timeout",
                                             "--user",          "--password", "--password-file",
                                             "--date",          "--chunk", "--from-command",
                                             "--from"};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("-", 0) != 0)
            return a;
        for (const char *w : WITH_VALUE)
            if (a == w)
                i++;
    }
    return "";
}

bool wants_json(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

int usage_error(const CLI::App &app, int argc, char **argv, const std::string &what)
{
    stsctl_out.json = wants_json(argc, argv);
    std::string word = first_word(argc, argv);
    std::string hint = "run stsctl --help, or stsctl COMMAND --help";
    bool known = !app.get_subcommands([&](const CLI::App *s) {
                          return s->get_name() == word;
                      }).empty();
    if (known) {
        stsctl_out.command = word;
        hint = "run stsctl " + word + " --help";
    }
    if (!word.empty() && !known) {
        stsctl_fail(STSCTL_EXIT_USAGE, "usage", "unknown command \"" + word + "\"",
                    "run stsctl --help for the list of commands");
        return stsctl_finish();
    }
    stsctl_fail(STSCTL_EXIT_USAGE, "usage", what, hint);
    return stsctl_finish();
}

/* First line of a file, without its line end; false with errno. */
bool read_first_line(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, f);
    int err = errno;
    fclose(f);
    if (n < 0) {
        free(line);
        out->clear();
        errno = err;
        return err == 0; /* an empty file is an empty password */
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    out->assign(line, (size_t)n);
    free(line);
    return true;
}

/* Asks for the password on the terminal with echo off; false without one. */
bool prompt_password(const std::string &user, std::string *out)
{
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    /* Echo goes off before the prompt shows: what is typed after it is
     * neither echoed nor discarded. */
    struct termios old, quiet;
    bool tty = tcgetattr(fd, &old) == 0;
    if (tty) {
        quiet = old;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password for " + user + ": ";
    (void)!write(fd, prompt.data(), prompt.size());
    std::string pw;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r')
        pw += c;
    if (tty)
        tcsetattr(fd, TCSADRAIN, &old);
    (void)!write(fd, "\n", 1);
    close(fd);
    *out = pw;
    return true;
}

/* Credentials from the options, the environment, a file or the terminal.
 * Returns 0 or the exit code of a password file that cannot be read. */
int resolve_credentials(stsctl_cli_t &o, bool needs_server)
{
    stsctl_server_opts_t &so = o.so;
    if (so.user.empty() && getenv("STS_USER") != nullptr)
        so.user = getenv("STS_USER");
    if (!so.password.empty() || !needs_server)
        return 0;
    std::string file = o.password_file;
    if (file.empty() && getenv("STS_PASSWORD_FILE") != nullptr)
        file = getenv("STS_PASSWORD_FILE");
    if (!file.empty()) {
        if (!read_first_line(file, &so.password))
            return stsctl_fail(STSCTL_EXIT_USAGE, "usage",
                               "cannot read the password file " + file + ": " + strerror(errno),
                               "give a readable file with --password-file or STS_PASSWORD_FILE");
        return 0;
    }
    if (getenv("STS_PASSWORD") != nullptr) {
        so.password = getenv("STS_PASSWORD");
        return 0;
    }
    if (!so.user.empty() && isatty(STDIN_FILENO) && !o.json)
        prompt_password(so.user, &so.password);
    return 0;
}

/* The plugin could not be initialised: name the cause the user can fix. */
int init_failed(int rc)
{
    diag_base_t b = diag_base_check();
    if (rc == STS_EACCESS || rc == STS_ENOENT || !b.exists || !b.writable) {
        std::string why = b.exists ? "is not writable for this user" : "does not exist";
        return stsctl_fail(STSCTL_EXIT_FAILURE, "base_directory",
                           "the plugin cannot use its base directory " + b.dir + ": it " + why +
                               " (stspi_init: " + std::to_string(rc) + ")",
                           "create it writable for this user (sudo install -d -m 2775 -g $(id -gn) " +
                               b.dir + "), or set WINDIR to a writable directory",
                           rc);
    }
    return stsctl_fail_sts("stspi_init", rc);
}

int cmd_info(const stsctl_plugin_t &p)
{
    const sts_plugin_info_t &i = p.info;
    nlohmann::json j = {
        {"operating_version", i.op_version},       {"table_version", i.table_version},
        {"prefix", i.prefixes[0].prefix},          {"label", i.prefixes[0].label},
        {"vendor_version", i.vendor_version},      {"build_major", i.build_major},
        {"build_minor", i.build_minor},            {"prefixes", i.nprefixes},
        {"flags", i.flags},                        {"multi_threaded", p.ismt != nullptr ? *p.ismt : 0},
    };
    stsctl_set_result(j);
    if (stsctl_out.json)
        return 0;
    printf("operating version:  %" PRIu64 "\n", i.op_version);
    printf("table version:      %" PRIu64 "\n", i.table_version);
    printf("prefix:             %s\n", i.prefixes[0].prefix);
    printf("label:              %s\n", i.prefixes[0].label);
    printf("vendor version:     %s\n", i.vendor_version);
    printf("build version:      %" PRIu64 ".%" PRIu64 "\n", i.build_major, i.build_minor);
    printf("multi-threaded:     %s\n", (p.ismt != nullptr && *p.ismt == 1) ? "yes" : "no");
    return 0;
}

int cmd_claim(const stsctl_plugin_t &p, const std::string &name)
{
    int rc = stsctl_ops(&p)->claim(name.c_str());
    if (rc != 0)
        return stsctl_fail_sts("claim " + name, rc);
    stsctl_set_result({{"server", name}, {"result", rc}, {"message", stsctl_sts_message(rc)}});
    if (!stsctl_out.json)
        printf("%s: %d (%s)\n", name.c_str(), rc, stsctl_sts_message(rc));
    return 0;
}

/* --version: stsctl's own version and the plugin's, when it loads. */
int show_version(const stsctl_cli_t &o)
{
    nlohmann::json j = {{"stsctl", STSCTL_VERSION}, {"plugin_path", o.plugin}};
    stsctl_plugin_t p;
    std::string err;
    if (stsctl_load(&p, o.plugin, &err) && stsctl_init(&p, o.api) == 0)
        j["plugin"] = p.info.vendor_version;
    else
        j["plugin"] = nullptr;
    if (p.dl != nullptr)
        stsctl_unload(&p);
    stsctl_set_result(j);
    if (!stsctl_out.json) {
        printf("stsctl %s\n", STSCTL_VERSION);
        printf("plugin %s: %s\n", o.plugin.c_str(),
               j["plugin"].is_null() ? "cannot be loaded" : p.info.vendor_version);
    }
    return stsctl_finish();
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_CTYPE, "");
    signal(SIGPIPE, SIG_IGN);
    stsctl_cli_t o;
    o.plugin = stsctl_default_plugin();
    if (getenv("STSCTL_TIMEOUT") != nullptr)
        o.timeout = atoi(getenv("STSCTL_TIMEOUT"));

    CLI::App app{"stsctl - drive the QUARVELIN OpenStorage plugin: back up to, restore from and "
                 "inspect QUARVELIN appliances"};
    app.require_subcommand(0, 1);
    add_options(&app, o, OPT_SERVER | OPT_DATE | OPT_CHUNK);
    app.add_flag("--version", o.version, "print stsctl's and the plugin's versions");
    app.footer(FOOTER);

    const char *NAME_HELP = "server name QUARVELIN:server:host";
    CLI::App *info = add_command(app, o, "info", "show the plugin-information record", 0);
    CLI::App *claim = add_command(app, o, "claim", "ask whether the plugin claims a server name", 0);
    claim->add_option("NAME", o.claim_name, NAME_HELP)->required();
    CLI::App *server = add_command(app, o, "server", "open a server, show its properties, close it",
                                   OPT_SERVER);
    CLI::App *lsus = add_command(app, o, "lsus", "list the LSUs of a server", OPT_SERVER);
    CLI::App *lsu = add_command(app, o, "lsu", "show one LSU and its replication partners",
                                OPT_SERVER);
    CLI::App *label = add_command(app, o, "label", "label an LSU", OPT_SERVER);
    CLI::App *images = add_command(app, o, "images", "list the images of an LSU", OPT_SERVER);
    CLI::App *doctor = add_command(app, o, "doctor",
                                   "check configuration, files, network and credentials for NAME",
                                   OPT_SERVER);
    for (CLI::App *c : {server, lsus, lsu, label, images, doctor})
        c->add_option("NAME", o.so.server, NAME_HELP)->required();
    for (CLI::App *c : {lsu, label, images})
        c->add_option("LSU", o.so.lsu, "LSU name (stsctl lsus NAME lists them)")->required();
    label->add_option("TEXT", o.so.text, "label text")->required();

    CLI::App *backup = add_command(app, o, "backup", "write a file, standard input or a "
                                   "command's output as an image",
                                   OPT_SERVER | OPT_DATE | OPT_CHUNK | OPT_BACKUP);
    CLI::App *restore = add_command(app, o, "restore", "read an image into a file or standard output",
                                    OPT_SERVER | OPT_DATE | OPT_CHUNK | OPT_RESTORE);
    CLI::App *del = add_command(app, o, "delete", "delete an image (complete or not)",
                                OPT_SERVER | OPT_DATE);
    CLI::App *image = add_command(app, o, "image", "show one image's properties",
                                  OPT_SERVER | OPT_DATE);
    for (CLI::App *c : {backup, restore, del, image}) {
        c->add_option("NAME", o.so.server, NAME_HELP)->required();
        c->add_option("LSU", o.so.lsu, "LSU name")->required();
        c->add_option("IMAGE", o.io.image, "image name")->required();
    }
    CLI::App *events = add_command(app, o, "events",
                                   "list the replication events an appliance queued", OPT_SERVER);
    events->add_option("NAME", o.so.server, NAME_HELP)->required();
    events->add_option("--from", o.eo.from, "only events after this sequence number");
    events->add_flag("--payload", o.eo.payload, "also list the images each event names");
    events->add_flag("--delete", o.eo.del, "delete each event once it is listed");
    CLI::App *acopy = add_command(app, o, "async-copy",
                                  "have the appliance copy an image to another LSU or server, "
                                  "or to LSU's replication targets; print the operation id",
                                  OPT_SERVER | OPT_DATE);
    acopy->add_option("NAME", o.so.server, NAME_HELP)->required();
    acopy->add_option("LSU", o.so.lsu, "source LSU")->required();
    acopy->add_option("IMAGE", o.io.image, "source image")->required();
    acopy->add_option("TONAME", o.eo.to_server,
                      "target server name (with TOLSU; neither: LSU's replication targets)");
    acopy->add_option("TOLSU", o.eo.to_lsu, "target LSU");
    acopy->add_option("TOIMAGE", o.eo.to_image, "target image (default: IMAGE)");
    acopy->add_flag("--wait", o.eo.wait, "wait here for the copy's end (polled every 5 s)");
    CLI::App *await = add_command(app, o, "wait",
                                  "wait for an asynchronous copy by the id async-copy printed",
                                  OPT_SERVER);
    CLI::App *acancel = add_command(app, o, "cancel",
                                    "cancel an asynchronous copy by the id async-copy printed",
                                    OPT_SERVER);
    for (CLI::App *c : {await, acancel}) {
        c->add_option("NAME", o.so.server, "the server async-copy was given as NAME")->required();
        c->add_option("OPID", o.eo.opid, "operation id async-copy printed")->required();
    }
    await->add_flag("--no-block", o.eo.no_block, "ask once: running or done, bytes copied");
    const std::string OPID_NOTE =
        "OPID is the appliance's own operation id, which async-copy prints; any stsctl\n"
        "process can use it with the NAME the copy was started on. The plugin rebuilds\n"
        "its operation handle from it through its control operation. Once a wait has\n"
        "seen the copy end, or a cancel succeeded, the appliance forgets the id.\n\n";
    for (CLI::App *c : {await, acancel, acopy})
        c->footer(OPID_NOTE + FOOTER);
    CLI::App *alerts = add_command(app, o, "alerts", "list the admin alerts the appliance recorded",
                                   OPT_SERVER);
    alerts->add_option("NAME", o.so.server, NAME_HELP)->required();
    backup->add_option("FILE", o.io.file, "file to back up, - for standard input (default)");
    CLI::App *copy = add_command(app, o, "copy",
                                 "have the appliances copy an image to another appliance or LSU "
                                 "(optimized duplication)",
                                 OPT_SERVER | OPT_DATE | OPT_CHUNK);
    copy->add_option("NAME", o.so.server, NAME_HELP)->required();
    copy->add_option("LSU", o.so.lsu, "LSU of the image")->required();
    copy->add_option("IMAGE", o.io.image, "image to copy")->required();
    copy->add_option("TONAME", o.co.to_server, "target server QUARVELIN:server:host (may be NAME)")
        ->required();
    copy->add_option("TOLSU", o.co.to_lsu, "target LSU")->required();
    copy->add_option("TOIMAGE", o.co.to_image, "name of the copy (default IMAGE)");
    CLI::App *synth = add_command(app, o, "synth",
                                  "build a new image from ranges of images of one LSU "
                                  "(optimized synthesis)",
                                  OPT_SERVER | OPT_DATE);
    synth->add_option("NAME", o.so.server, NAME_HELP)->required();
    synth->add_option("LSU", o.so.lsu, "LSU of the images")->required();
    synth->add_option("NEWIMAGE", o.io.image, "image to create")->required();
    synth->add_option("RANGES", o.co.ranges, "SRCIMAGE:OFFSET:LENGTH, in the new image's order")
        ->required();
    restore->add_option("FILE", o.io.file, "file to write, - for standard output (default)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(app, argc, argv, e.what());
    }

    stsctl_out.json = o.json;
    stsctl_out.verbosity = o.quiet ? -1 : o.verbose ? 1 : 0;
    if (o.version)
        return show_version(o);
    if (app.get_subcommands().empty())
        return usage_error(app, argc, argv, "a command is required");
    CLI::App *cmd = app.get_subcommands()[0];
    stsctl_out.command = cmd->get_name();
    o.so.json = o.json;

    bool needs_server = cmd != info && cmd != claim;
    if (resolve_credentials(o, needs_server) != 0)
        return stsctl_finish();

    /* The plugin bounds its own management exchanges by the same time
     * (read at its first initialisation). */
    if (o.timeout > 0)
        setenv("QUARVELIN_MGMT_TIMEOUT", std::to_string(o.timeout).c_str(), 1);
    if (cmd == doctor) {
        /* The doctor loads the plugin itself: a plugin that cannot start is
         * one of the things it reports. */
        stsctl_watch_start(o.timeout);
        stsctl_out.exit_code = stsctl_cmd_doctor(o.plugin, o.api, o.so);
        return stsctl_finish();
    }
    stsctl_plugin_t p;
    std::string err;
    stsctl_note("loading %s", o.plugin.c_str());
    if (!stsctl_load(&p, o.plugin, &err)) {
        stsctl_fail(STSCTL_EXIT_FAILURE, "plugin", err,
                    "give the library with --plugin or STSCTL_PLUGIN, or install the package");
        return stsctl_finish();
    }
    int rc = stsctl_init(&p, o.api);
    if (rc != 0) {
        init_failed(rc);
        stsctl_unload(&p);
        return stsctl_finish();
    }
    stsctl_watch_start(o.timeout);

    int status = 0;
    if (cmd == info)
        status = cmd_info(p);
    else if (cmd == claim)
        status = cmd_claim(p, o.claim_name);
    else if (cmd == server)
        status = stsctl_cmd_server(p, o.so);
    else if (cmd == lsus)
        status = stsctl_cmd_lsus(p, o.so);
    else if (cmd == lsu)
        status = stsctl_cmd_lsu(p, o.so);
    else if (cmd == label)
        status = stsctl_cmd_label(p, o.so);
    else if (cmd == images)
        status = stsctl_cmd_images(p, o.so);
    else if (cmd == backup)
        status = stsctl_cmd_backup(p, o.so, o.io);
    else if (cmd == restore)
        status = stsctl_cmd_restore(p, o.so, o.io);
    else if (cmd == del)
        status = stsctl_cmd_delete(p, o.so, o.io);
    else if (cmd == image)
        status = stsctl_cmd_image(p, o.so, o.io);
    else if (cmd == copy)
        status = stsctl_cmd_copy(p, o.so, o.io, o.co);
    else if (cmd == synth)
        status = stsctl_cmd_synth(p, o.so, o.io, o.co);
    else if (cmd == events)
        status = stsctl_cmd_events(p, o.so, o.eo);
    else if (cmd == acopy)
        status = stsctl_cmd_async_copy(p, o.so, o.io, o.eo);
    else if (cmd == await)
        status = stsctl_cmd_wait(p, o.so, o.eo);
    else if (cmd == acancel)
        status = stsctl_cmd_cancel(p, o.so, o.eo);
    else if (cmd == alerts)
        status = stsctl_cmd_alerts(p, o.so);
    stsctl_unload(&p);
    if (stsctl_out.error.is_null())
        stsctl_out.exit_code = status;
    return stsctl_finish();
}
