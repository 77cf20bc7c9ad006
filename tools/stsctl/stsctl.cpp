/*
 * stsctl.cpp - drive an OpenStorage plugin from the command line: the
 * command table (each command's name, help, options, arguments and
 * handler), the command line built from it (options before or after the
 * command, per-command help), credentials, loading and initialising the
 * plugin, and dispatch by the command's name.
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
#include <vector>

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
// Fallback shown by --version when the build does not define the version.
#define STSCTL_VERSION "unknown"
#endif

namespace {

// Every subcommand and the top level bind their options to this one object. Because of that, an
// option given before or after the command fills the same field, and a handler reads it from here.
struct stsctl_cli_t {
    std::string plugin;
    // Passed to stsctl_init as the master API version.
    uint64_t api = 11;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool version = false;
    // Replaced by STSCTL_TIMEOUT in main before parsing, so --timeout still wins. A value of 0
    // means no bound.
    int timeout = 60;
    // Kept apart from so.password, because resolve_credentials reads the file only when no
    // password was given.
    std::string password_file;
    stsctl_server_opts_t so;
    stsctl_image_opts_t io;
    stsctl_copy_opts_t co;
    stsctl_events_opts_t eo;
};

const char *const ABOUT = "stsctl - drive the QUARVELIN OpenStorage plugin: back up to, restore "
                          "from and inspect QUARVELIN appliances";

// Shown at the end of the top-level help and, after any command note, of every command's help.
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

/* Said before FOOTER by the commands that take or print an operation id. */
const char *const OPID_NOTE =
    "OPID is the appliance's own operation id, which async-copy prints; any stsctl\n"
    "process can use it with the NAME the copy was started on. The plugin rebuilds\n"
    "its operation handle from it through its control operation. Once a wait has\n"
    "seen the copy end, or a cancel succeeded, the appliance forgets the id.\n\n";

/* Option groups a command takes (per-command help lists exactly these). */
enum : unsigned {
    // Bit flags ORed into command_t::options. OPT_SERVER also tells resolve_credentials whether to
    // look for a password.
    OPT_SERVER = 1,   /* credentials; a command without them needs none */
    OPT_DATE = 2,     /* image date */
    OPT_CHUNK = 4,    /* bytes per call */
    OPT_BACKUP = 8,   /* --from-command */
    OPT_RESTORE = 16, /* --force */
};

// Adds the options shared by every command, then those of the chosen groups, all bound to `o`.
// build_app calls this for the top level and for each subcommand, which is how the same option is
// accepted on either side of the command word.
void add_options(CLI::App *c, stsctl_cli_t &o, unsigned groups)
{
    c->add_option("--plugin", o.plugin,
                  "plugin library to load (default: $STSCTL_PLUGIN, else the one beside "
                  "stsctl, else the installed one)");
    c->add_option("--api", o.api, "master API version handed to stspi_init (9, 10, 11)");
    c->add_flag("--json", o.json, "one JSON document on standard output, errors included");
    c->add_flag("-q,--quiet", o.quiet, "no summary or progress lines");
    c->add_flag("-v,--verbose", o.verbose, "say each step on standard error");
    c->add_option("--timeout", o.timeout,
                  "seconds a plugin call may go without an answer (0: no bound; default 60)");
    // The credential options exist only where the group is asked for, so per-command help lists
    // them only for commands that contact a server.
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

/* Where a command's argument or own option is stored. */
enum field_t {
    // Each value selects one member in add_arg. Note that async-copy's targets go into eo while
    // copy's go into co, so the two commands do not share fields.
    F_NAME,     /* server name */
    F_LSU,      /* LSU */
    F_TEXT,     /* label text */
    F_IMAGE,    /* image (a new one for synth) */
    F_FILE,     /* backup's source, restore's target */
    F_RANGES,   /* synth's ranges */
    F_COPY_TO,  /* copy: target server, LSU, image */
    F_COPY_TO_LSU,
    F_COPY_TO_IMAGE,
    F_ASYNC_TO, /* async-copy: target server, LSU, image */
    F_ASYNC_TO_LSU,
    F_ASYNC_TO_IMAGE,
    F_OPID,     /* wait, cancel: the operation id */
    F_FROM,     /* events: --from */
    F_PAYLOAD,  /* events: --payload */
    F_DELETE,   /* events: --delete */
    F_WAIT,     /* async-copy: --wait */
    F_NO_BLOCK, /* wait: --no-block */
};

/* A positional argument ("NAME") or an option of one command ("--from"). */
struct arg_t {
    const char *name;
    field_t field;
    const char *help;
    bool required;
};

/* Runs a command. `p` is the initialised plugin, or null for a command
 * that loads it itself. Returns the exit code. */
typedef int (*handler_t)(const stsctl_plugin_t *p, stsctl_cli_t &o);

// Bits for command_t::flags.
enum : unsigned {
    // run_command then skips start_plugin and calls the handler with a null plugin.
    CMD_OWN_PLUGIN = 1, /* loads the plugin itself (a plugin that cannot start is a finding) */
};

// One row of COMMANDS, which drives both build_app and dispatch by name.
struct command_t {
    const char *name;
    const char *help;
    unsigned options;        /* OPT_* groups */
    std::vector<arg_t> args; /* in the order of the command's help */
    handler_t run;
    unsigned flags;          /* CMD_* */
    const char *note;        /* said before FOOTER in the command's help, or null */
};

/* Adds a command's argument or option, bound to where it is stored. */
CLI::Option *add_arg(CLI::App *c, stsctl_cli_t &o, const arg_t &a)
{
    // F_PAYLOAD, F_DELETE, F_WAIT and F_NO_BLOCK are bound as flags taking no value; every other
    // field takes one.
    switch (a.field) {
    case F_NAME: return c->add_option(a.name, o.so.server, a.help);
    case F_LSU: return c->add_option(a.name, o.so.lsu, a.help);
    case F_TEXT: return c->add_option(a.name, o.so.text, a.help);
    case F_IMAGE: return c->add_option(a.name, o.io.image, a.help);
    case F_FILE: return c->add_option(a.name, o.io.file, a.help);
    case F_RANGES: return c->add_option(a.name, o.co.ranges, a.help);
    case F_COPY_TO: return c->add_option(a.name, o.co.to_server, a.help);
    case F_COPY_TO_LSU: return c->add_option(a.name, o.co.to_lsu, a.help);
    case F_COPY_TO_IMAGE: return c->add_option(a.name, o.co.to_image, a.help);
    case F_ASYNC_TO: return c->add_option(a.name, o.eo.to_server, a.help);
    case F_ASYNC_TO_LSU: return c->add_option(a.name, o.eo.to_lsu, a.help);
    case F_ASYNC_TO_IMAGE: return c->add_option(a.name, o.eo.to_image, a.help);
    case F_OPID: return c->add_option(a.name, o.eo.opid, a.help);
    case F_FROM: return c->add_option(a.name, o.eo.from, a.help);
    case F_PAYLOAD: return c->add_flag(a.name, o.eo.payload, a.help);
    case F_DELETE: return c->add_flag(a.name, o.eo.del, a.help);
    case F_WAIT: return c->add_flag(a.name, o.eo.wait, a.help);
    case F_NO_BLOCK: return c->add_flag(a.name, o.eo.no_block, a.help);
    }
    // Reached only for a value outside field_t.
    return nullptr;
}

/* Whether `arg` is an option, of stsctl or of any command, followed by its
 * value (a flag is not). */
bool takes_value(const CLI::App &app, const std::string &arg)
{
    // Searches every subcommand as well as the top level, because first_word scans raw argv
    // without knowing which command was meant. An option expecting at least one item consumes the
    // next word; a flag expects none.
    auto any = [](const CLI::App *) { return true; };
    std::vector<const CLI::App *> apps = app.get_subcommands(any);
    apps.push_back(&app);
    for (const CLI::App *a : apps)
        for (const CLI::Option *opt : a->get_options())
            if (!opt->get_positional() && opt->check_name(arg) && opt->get_items_expected_min() > 0)
                return true;
    return false;
}

/* The first word of argv that is not an option or an option's value. */
std::string first_word(const CLI::App &app, int argc, char **argv)
{
    // For example, in "stsctl --plugin lib.so info", --plugin takes a value, so "lib.so" is
    // skipped and "info" is returned. An empty result means argv has no such word.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // The word does not start with "-". A lone "-" counts as an option here and consumes
        // nothing.
        if (a.rfind("-", 0) != 0)
            return a;
        if (takes_value(app, a))
            i++;
    }
    return "";
}

// Scans raw argv because it runs after a parse error, when o.json may not have been set.
bool wants_json(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

/* First line of a file, without its line end; false with errno. */
bool read_first_line(const std::string &path, std::string *out)
{
    // The "e" mode flag (glibc) opens the file close-on-exec.
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, f);
    // errno is saved before fclose, which may change it, so the caller's strerror describes the
    // getline outcome.
    int err = errno;
    fclose(f);
    if (n < 0) {
        free(line);
        out->clear();
        errno = err;
        return err == 0; /* an empty file is an empty password */
    }
    // Strips every trailing LF and CR, so a CRLF file works: "abc\r\n" with n=5 ends as "abc" with
    // n=3.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    out->assign(line, (size_t)n);
    free(line);
    return true;
}

/* Asks for the password on the terminal with echo off; false without one. */
bool prompt_password(const std::string &user, std::string *out)
{
    // Uses the controlling terminal rather than stdin, so a backup reading standard input keeps
    // its data. O_NOCTTY keeps the open from making /dev/tty a controlling terminal.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    /* Echo goes off before the prompt shows: what is typed after it is
     * neither echoed nor discarded. */
    struct termios old, quiet;
    // When tcgetattr fails, the prompt still runs but echo is left unchanged.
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
    // Reads one byte at a time until a line end, end of file or a read error. The line end is not
    // stored.
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r')
        pw += c;
    if (tty)
        tcsetattr(fd, TCSADRAIN, &old);
    (void)!write(fd, "\n", 1);
    close(fd);
    *out = pw;
    // Returns true even for an empty answer; only a missing terminal gives false.
    return true;
}

/* Credentials from the options, the environment, a file or the terminal.
 * Returns 0 or the exit code of a password file that cannot be read. */
int resolve_credentials(stsctl_cli_t &o, bool needs_server)
{
    // The user comes from --user, else STS_USER. The password comes from --password, else the
    // password file (option then STS_PASSWORD_FILE), else STS_PASSWORD, else the terminal. The
    // user is filled in even for commands that need no server.
    stsctl_server_opts_t &so = o.so;
    if (so.user.empty() && getenv("STS_USER") != nullptr)
        so.user = getenv("STS_USER");
    // Commands without OPT_SERVER, and an explicit --password, stop the search here.
    if (!so.password.empty() || !needs_server)
        return 0;
    std::string file = o.password_file;
    if (file.empty() && getenv("STS_PASSWORD_FILE") != nullptr)
        file = getenv("STS_PASSWORD_FILE");
    // A named file that cannot be read is a usage error. It does not fall back to STS_PASSWORD or
    // the prompt.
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
    // Prompts only with a known user, a terminal on stdin and no --json. Otherwise, and if the
    // prompt fails, the password stays empty and goes to the plugin as is.
    if (!so.user.empty() && isatty(STDIN_FILENO) && !o.json)
        prompt_password(so.user, &so.password);
    return 0;
}

/* The plugin could not be initialised: name the cause the user can fix. */
int init_failed(int rc)
{
    // Reports the base directory when stspi_init returned an access or not-found code, or when the
    // check finds the directory missing or unwritable. The message text depends only on b.exists;
    // any other init failure falls to the generic report.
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
    // Only the first prefix is shown; the JSON also gives the count of prefixes.
    const sts_plugin_info_t &i = p.info;
    nlohmann::json j = {
        {"operating_version", i.op_version},       {"table_version", i.table_version},
        {"prefix", i.prefixes[0].prefix},          {"label", i.prefixes[0].label},
        {"vendor_version", i.vendor_version},      {"build_major", i.build_major},
        {"build_minor", i.build_minor},            {"prefixes", i.nprefixes},
        {"flags", i.flags},                        {"multi_threaded", p.ismt != nullptr ? *p.ismt : 0},
    };
    // The result is recorded in both modes; the text lines are skipped in JSON mode.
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
    // Any nonzero code from claim is reported as a failure with its code.
    int rc = stsctl_ops(&p)->claim(name.c_str());
    if (rc != 0)
        return stsctl_fail_sts("claim " + name, rc);
    stsctl_set_result({{"server", name}, {"result", rc}, {"message", stsctl_sts_message(rc)}});
    if (!stsctl_out.json)
        printf("%s: %d (%s)\n", name.c_str(), rc, stsctl_sts_message(rc));
    return 0;
}

const char *const NAME_HELP = "server name QUARVELIN:server:host";
// Names for arg_t::required, so table rows read as REQ or OPT.
const bool REQ = true, OPT = false;
const arg_t NAME_ARG = {"NAME", F_NAME, NAME_HELP, REQ};
const arg_t LSU_ARG = {"LSU", F_LSU, "LSU name", REQ};
const arg_t IMAGE_ARG = {"IMAGE", F_IMAGE, "image name", REQ};
// The option groups of commands that name one image: credentials and --date.
const unsigned IMAGE_OPTS = OPT_SERVER | OPT_DATE;

/* Every command, in the order of `stsctl --help`. */
const std::vector<command_t> COMMANDS = {
    {"info", "show the plugin-information record", 0, {},
     [](const stsctl_plugin_t *p, stsctl_cli_t &) { return cmd_info(*p); }, 0, nullptr},
    {"claim", "ask whether the plugin claims a server name", 0, {NAME_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return cmd_claim(*p, o.so.server); }, 0,
     nullptr},
    {"server", "open a server, show its properties, close it", OPT_SERVER, {NAME_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_server(*p, o.so); }, 0,
     nullptr},
    {"lsus", "list the LSUs of a server", OPT_SERVER, {NAME_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_lsus(*p, o.so); }, 0,
     nullptr},
    {"lsu", "show one LSU and its replication partners", OPT_SERVER,
     {NAME_ARG, {"LSU", F_LSU, "LSU name (stsctl lsus NAME lists them)", REQ}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_lsu(*p, o.so); }, 0,
     nullptr},
    {"label", "label an LSU", OPT_SERVER,
     {NAME_ARG, {"LSU", F_LSU, "LSU name (stsctl lsus NAME lists them)", REQ},
      {"TEXT", F_TEXT, "label text", REQ}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_label(*p, o.so); }, 0,
     nullptr},
    {"images", "list the images of an LSU", OPT_SERVER,
     {NAME_ARG, {"LSU", F_LSU, "LSU name (stsctl lsus NAME lists them)", REQ}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_images(*p, o.so); }, 0,
     nullptr},
    {"doctor", "check configuration, files, network and credentials for NAME", OPT_SERVER,
     {NAME_ARG},
     [](const stsctl_plugin_t *, stsctl_cli_t &o) {
         // The p argument is null here (CMD_OWN_PLUGIN), so doctor gets the plugin path and API
         // version to load it itself.
         return stsctl_cmd_doctor(o.plugin, o.api, o.so);
     },
     CMD_OWN_PLUGIN, nullptr},
    {"backup", "write a file, standard input or a command's output as an image",
     OPT_SERVER | OPT_DATE | OPT_CHUNK | OPT_BACKUP,
     {NAME_ARG, LSU_ARG, IMAGE_ARG,
      {"FILE", F_FILE, "file to back up, - for standard input (default)", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_backup(*p, o.so, o.io); },
     0, nullptr},
    {"restore", "read an image into a file or standard output",
     OPT_SERVER | OPT_DATE | OPT_CHUNK | OPT_RESTORE,
     {NAME_ARG, LSU_ARG, IMAGE_ARG,
      {"FILE", F_FILE, "file to write, - for standard output (default)", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_restore(*p, o.so, o.io); },
     0, nullptr},
    {"delete", "delete an image (complete or not)", IMAGE_OPTS, {NAME_ARG, LSU_ARG, IMAGE_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_delete(*p, o.so, o.io); },
     0, nullptr},
    {"image", "show one image's properties", IMAGE_OPTS, {NAME_ARG, LSU_ARG, IMAGE_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_image(*p, o.so, o.io); },
     0, nullptr},
    {"events", "list the replication events an appliance queued", OPT_SERVER,
     {NAME_ARG, {"--from", F_FROM, "only events after this sequence number", OPT},
      {"--payload", F_PAYLOAD, "also list the images each event names", OPT},
      {"--delete", F_DELETE, "delete each event once it is listed", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_events(*p, o.so, o.eo); },
     0, nullptr},
    {"async-copy",
     "have the appliance copy an image to another LSU or server, or to LSU's replication "
     "targets; print the operation id",
     IMAGE_OPTS,
     {NAME_ARG, {"LSU", F_LSU, "source LSU", REQ}, {"IMAGE", F_IMAGE, "source image", REQ},
      {"TONAME", F_ASYNC_TO, "target server name (with TOLSU; neither: LSU's replication targets)",
       OPT},
      {"TOLSU", F_ASYNC_TO_LSU, "target LSU", OPT},
      {"TOIMAGE", F_ASYNC_TO_IMAGE, "target image (default: IMAGE)", OPT},
      {"--wait", F_WAIT, "wait here for the copy's end (polled every 5 s)", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) {
         // Besides the source in so and io, async-copy's targets and --wait come in eo.
         return stsctl_cmd_async_copy(*p, o.so, o.io, o.eo);
     },
     0, OPID_NOTE},
    {"wait", "wait for an asynchronous copy by the id async-copy printed", OPT_SERVER,
     {{"NAME", F_NAME, "the server async-copy was given as NAME", REQ},
      {"OPID", F_OPID, "operation id async-copy printed", REQ},
      {"--no-block", F_NO_BLOCK, "ask once: running or done, bytes copied", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_wait(*p, o.so, o.eo); },
     0, OPID_NOTE},
    {"cancel", "cancel an asynchronous copy by the id async-copy printed", OPT_SERVER,
     {{"NAME", F_NAME, "the server async-copy was given as NAME", REQ},
      {"OPID", F_OPID, "operation id async-copy printed", REQ}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_cancel(*p, o.so, o.eo); },
     0, OPID_NOTE},
    {"alerts", "list the admin alerts the appliance recorded", OPT_SERVER, {NAME_ARG},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) { return stsctl_cmd_alerts(*p, o.so); }, 0,
     nullptr},
    {"copy",
     "have the appliances copy an image to another appliance or LSU (optimized duplication)",
     OPT_SERVER | OPT_DATE | OPT_CHUNK,
     {NAME_ARG, {"LSU", F_LSU, "LSU of the image", REQ},
      {"IMAGE", F_IMAGE, "image to copy", REQ},
      {"TONAME", F_COPY_TO, "target server QUARVELIN:server:host (may be NAME)", REQ},
      {"TOLSU", F_COPY_TO_LSU, "target LSU", REQ},
      {"TOIMAGE", F_COPY_TO_IMAGE, "name of the copy (default IMAGE)", OPT}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) {
         // The copy's targets are in co, and the source image and date in io.
         return stsctl_cmd_copy(*p, o.so, o.io, o.co);
     },
     0, nullptr},
    {"synth", "build a new image from ranges of images of one LSU (optimized synthesis)",
     IMAGE_OPTS,
     {NAME_ARG, {"LSU", F_LSU, "LSU of the images", REQ},
      {"NEWIMAGE", F_IMAGE, "image to create", REQ},
      {"RANGES", F_RANGES, "SRCIMAGE:OFFSET:LENGTH, in the new image's order", REQ}},
     [](const stsctl_plugin_t *p, stsctl_cli_t &o) {
         // The new image's name comes from io and the ranges from co.
         return stsctl_cmd_synth(*p, o.so, o.io, o.co);
     },
     0, nullptr},
};

/* The command line: stsctl's own options, then one subcommand per row of
 * the table with its option groups, arguments and help. */
void build_app(CLI::App &app, stsctl_cli_t &o)
{
    // Zero commands are allowed so --version works without one; main itself rejects a missing
    // command afterwards.
    app.require_subcommand(0, 1);
    // The top level takes only these groups. --from-command and --force are therefore accepted
    // only after backup or restore.
    add_options(&app, o, OPT_SERVER | OPT_DATE | OPT_CHUNK);
    // Bound only at the top level, so it is not accepted after a command word.
    app.add_flag("--version", o.version, "print stsctl's and the plugin's versions");
    app.footer(FOOTER);
    for (const command_t &c : COMMANDS) {
        CLI::App *sub = app.add_subcommand(c.name, c.help);
        add_options(sub, o, c.options);
        for (const arg_t &a : c.args) {
            CLI::Option *opt = add_arg(sub, o, a);
            // A missing required argument makes parse throw, which main turns into usage_error.
            if (a.required)
                opt->required();
        }
        // The command's note, when present, comes before the shared footer.
        sub->footer(c.note != nullptr ? std::string(c.note) + FOOTER : std::string(FOOTER));
    }
}

// Linear search by exact name; returns null for an unknown word.
const command_t *find_command(const std::string &name)
{
    for (const command_t &c : COMMANDS)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Picks the message from the first command-like word in argv. An unknown word is reported as an
// unknown command. A known one, for example "stsctl lsu x" missing its LSU, gets the hint "run
// stsctl lsu --help" and is recorded as the command. With no word, the parse error is reported
// with the general hint.
int usage_error(const CLI::App &app, int argc, char **argv, const std::string &what)
{
    stsctl_out.json = wants_json(argc, argv);
    std::string word = first_word(app, argc, argv);
    std::string hint = "run stsctl --help, or stsctl COMMAND --help";
    bool known = find_command(word) != nullptr;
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

/* --version: stsctl's own version and the plugin's, when it loads. */
int show_version(const stsctl_cli_t &o)
{
    // The plugin is loaded and initialised only to read its vendor version. "plugin" is null when
    // either step fails, and that null chooses the text printed below.
    nlohmann::json j = {{"stsctl", STSCTL_VERSION}, {"plugin_path", o.plugin}};
    stsctl_plugin_t p;
    std::string err;
    if (stsctl_load(&p, o.plugin, &err) && stsctl_init(&p, o.api) == 0)
        j["plugin"] = p.info.vendor_version;
    else
        j["plugin"] = nullptr;
    // Unloads whenever a library handle was obtained, even if init failed.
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

/* Loads and initialises the plugin; false (reported) when it cannot. */
bool start_plugin(stsctl_plugin_t *p, const stsctl_cli_t &o)
{
    std::string err;
    stsctl_note("loading %s", o.plugin.c_str());
    if (!stsctl_load(p, o.plugin, &err)) {
        stsctl_fail(STSCTL_EXIT_FAILURE, "plugin", err,
                    "give the library with --plugin or STSCTL_PLUGIN, or install the package");
        return false;
    }
    int rc = stsctl_init(p, o.api);
    if (rc != 0) {
        init_failed(rc);
        stsctl_unload(p);
        return false;
    }
    return true;
}

/* Credentials, the plugin, the command's handler; returns the exit code. */
int run_command(const command_t &c, stsctl_cli_t &o)
{
    stsctl_out.command = c.name;
    // Copies the output mode into the server options, which the handlers receive instead of the
    // whole set.
    o.so.json = o.json;
    // Credentials are settled before the plugin loads, so an unreadable password file stops here
    // with the usage exit code.
    if (resolve_credentials(o, (c.options & OPT_SERVER) != 0) != 0)
        return stsctl_finish();
    /* The plugin bounds its own management exchanges by the same time
     * (read at its first initialisation). */
    if (o.timeout > 0)
        setenv("QUARVELIN_MGMT_TIMEOUT", std::to_string(o.timeout).c_str(), 1);
    // The watch starts before the handler, and the handler's status becomes the exit code
    // unconditionally.
    if (c.flags & CMD_OWN_PLUGIN) {
        stsctl_watch_start(o.timeout);
        stsctl_out.exit_code = c.run(nullptr, o);
        return stsctl_finish();
    }
    stsctl_plugin_t p;
    if (!start_plugin(&p, o))
        return stsctl_finish();
    // The watch starts only after loading and initialisation have succeeded.
    stsctl_watch_start(o.timeout);
    int status = c.run(&p, o);
    stsctl_unload(&p);
    // If a failure was already recorded, its exit code stands; the handler's status is used only
    // otherwise.
    if (stsctl_out.error.is_null())
        stsctl_out.exit_code = status;
    return stsctl_finish();
}

} // namespace

int main(int argc, char **argv)
{
    // Lets character handling follow the user's locale for multibyte text.
    setlocale(LC_CTYPE, "");
    // With SIGPIPE ignored, writing to a closed pipe (restore into `head`, say) returns an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    stsctl_cli_t o;
    // Set before parsing so --plugin can replace it.
    o.plugin = stsctl_default_plugin();
    if (getenv("STSCTL_TIMEOUT") != nullptr)
        o.timeout = atoi(getenv("STSCTL_TIMEOUT"));

    CLI::App app{ABOUT};
    build_app(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // CLI11 prints the requested help and returns its exit code.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(app, argc, argv, e.what());
    }
    stsctl_out.json = o.json;
    // --quiet wins over --verbose when both are given.
    stsctl_out.verbosity = o.quiet ? -1 : o.verbose ? 1 : 0;
    // Checked before the command requirement, so "stsctl --version" needs no command.
    if (o.version)
        return show_version(o);
    if (app.get_subcommands().empty())
        return usage_error(app, argc, argv, "a command is required");
    // Subcommands are created only from COMMANDS rows, so the lookup finds the parsed command's
    // row.
    return run_command(*find_command(app.get_subcommands()[0]->get_name()), o);
}
