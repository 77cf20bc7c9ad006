/*
 * main.cpp - quarvelin-sim, the simulated QUARVELIN appliance as a program:
 * parses the command line, starts the simulator, prints "ready" once every
 * service listens (and tells systemd so when started as a Type=notify
 * service), and stops cleanly on SIGINT or SIGTERM, whenever they come.
 *
 * Exit status: 0 after a clean stop, 1 when it could not start, 2 for a bad
 * command line. `quarvelin-sim check` checks a stopped simulator's store
 * instead (sim_check.h).
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "sim.h"
#include "sim_check.h"

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace {

/* Tells the service manager about a state change ("READY=1",
 * "STOPPING=1") over the datagram socket named by $NOTIFY_SOCKET; does
 * nothing when not started as a notify service. */
void notify_service_manager(const char *state)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0'; /* abstract namespace */
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
    (void)sendto(fd, state, strlen(state), MSG_NOSIGNAL, (const struct sockaddr *)&addr, alen);
    close(fd);
}

const char *const FOOTER =
    "The management service listens on port 10002 of every --listen address,\n"
    "the data mover on --dm-port. \"ready\" is printed on standard output once\n"
    "every service listens (and READY=1 is sent to $NOTIFY_SOCKET when set).\n"
    "SIGINT or SIGTERM stop it cleanly at any time.\n"
    "\n"
    "quarvelin-sim check --store DIR [--read-data] checks a stopped simulator's\n"
    "store (see quarvelin-sim check --help).\n"
    "\n"
    "Exit codes: 0 clean stop, 1 could not start (the reason is on standard\n"
    "error), 2 bad command line.";

/* quarvelin-sim check --store DIR [--read-data]: 0 clean, 1 problems
 * found, 2 could not run (or a bad command line). */
int check_main(int argc, char **argv)
{
    sim_check_opts_t o;
    CLI::App app{"quarvelin-sim check: check a stopped simulator's store"};
    app.name("quarvelin-sim check");
    app.add_option("--store", o.store_dir, "the store directory (required)")->required();
    app.add_flag("--read-data", o.read_data,
                 "also read every chunk and check its bytes against its name");
    app.footer("Exit codes: 0 no problem found, 1 problems found (one line each), 2 could "
               "not run\n(no store there, or a running simulator holds it).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : SIM_CHECK_CANNOT_RUN;
    }
    return sim_check_store(o, stdout, stderr);
}

/* What the command line sets. */
struct cli_t {
    sim_config_t cfg;
    bool version = false;
    uint64_t capacity_gib = 0;
    bool no_grant = false;
};

/* The option table. */
void add_options(CLI::App &app, cli_t *o)
{
    sim_config_t &cfg = o->cfg;
    app.add_option("--listen", cfg.listen, "IPv4 address to serve on (repeatable; required)");
    app.add_option("--store", cfg.store_dir,
                   "store directory, created when missing (default: in memory, lost at exit)");
    app.add_option("--user", cfg.user, "user name clients authorize as (kept in the store)");
    app.add_option("--password", cfg.password, "that user's password");
    app.add_option("--lsu", cfg.lsus, "LSU to create when missing (repeatable)");
    app.add_option("--lsu-capacity-gib", o->capacity_gib,
                   "capacity of LSUs created now, GiB (default: 1024, at most the free space "
                   "of the store's file system)");
    app.add_option("--protocol", cfg.protocol, "server protocol number to report (default 10)")
        ->check(CLI::Range(0, 32767));
    app.add_option("--name", cfg.name,
                   "storage-server name and appliance identity (default quarvelin-sim)");
    app.add_option("--dm-port", cfg.dm_port, "data mover port (default 3095; -1: none)")
        ->check(CLI::Range(-1, 65535));
    app.add_option("--max-conns", cfg.max_conns, "connections per address (default 64)")
        ->check(CLI::Range(1, 4096));
    app.add_option("--log-level", cfg.log_level,
                   "standard error verbosity: 3 errors .. 7 debug (default 4)");
    app.add_option("--tls-dir", cfg.tls_dir,
                   "serve TLS with DIR/{cacert,cert,key}.pem when a client asks");
    app.add_flag("--tls-required", cfg.tls_required, "refuse clients that cannot do TLS");
    app.add_option("--encrypted-lsu", cfg.encrypted_lsus,
                   "LSU whose images ask for encryption (repeatable)");
    app.add_flag("--version", o->version, "print the version and exit");
    app.footer(FOOTER);
    app.add_option("--velt-port", cfg.velt_port, "block-transfer port (0 any, -1 none)")
        ->check(CLI::Range(-1, 65535));
    app.add_option("--velt-max-clients", cfg.velt_max_clients, "block-transfer connections")
        ->check(CLI::Range(1, 4096));
    app.add_flag("--grant-velt", cfg.grant_velt,
                 "grant block transfer in create and open replies (the default)");
    app.add_flag("--no-grant-velt", o->no_grant,
                 "keep every image on the data mover (no block-transfer grant)");
    app.add_option("--repl-port", cfg.repl_port,
                   "replication link port on every address, also used to reach other "
                   "appliances (default 10004; -1: none)")
        ->check(CLI::Range(-1, 65535));
    app.add_option("--repl-streams", cfg.repl_streams,
                   "copy-extent requests served at once; more are refused with 0x21E0000C "
                   "(default 4; -1: no limit)")
        ->check(CLI::Range(-1, 4096));
    app.add_option("--repl", cfg.repl_partners,
                   "LSU=NAME@ADDR/LSU: replicate images completed on LSU to appliance NAME at "
                   "ADDR, LSU there, which queues an image-duplication event (repeatable)");
}

/* What the option table cannot check: 0, or 2 with the reason on stderr. */
int check_options(const cli_t &o)
{
    const sim_config_t &cfg = o.cfg;
    if (cfg.listen.empty()) {
        fprintf(stderr, "quarvelin-sim: --listen ADDR is required (see --help)\n");
        return 2;
    }
    if ((cfg.tls_required || !cfg.encrypted_lsus.empty()) && cfg.tls_dir.empty()) {
        fprintf(stderr, "quarvelin-sim: --tls-required and --encrypted-lsu need --tls-dir\n");
        return 2;
    }
    for (const std::string &r : cfg.repl_partners) {
        sim_partner_t p;
        if (!sim_events_parse_partner(r, &p)) {
            fprintf(stderr, "quarvelin-sim: --repl %s: expected LSU=NAME@ADDR/LSU\n", r.c_str());
            return 2;
        }
    }
    if (!cfg.user.empty() && cfg.password.empty()) {
        fprintf(stderr, "quarvelin-sim: --user needs --password\n");
        return 2;
    }
    return 0;
}

/* The capacity of LSUs created now: as given, else no larger than the free
 * space of the file system that holds the store. */
void set_capacity(cli_t *o)
{
    sim_config_t &cfg = o->cfg;
    if (o->capacity_gib > 0) {
        cfg.lsu_capacity = o->capacity_gib << 30;
        return;
    }
    if (cfg.store_dir.empty())
        return;
    std::string probe = cfg.store_dir;
    struct statvfs fs;
    /* The store may not exist yet: look at its nearest existing parent. */
    while (statvfs(probe.c_str(), &fs) != 0 && probe != "/" &&
           probe.find('/') != std::string::npos) {
        size_t cut = probe.find_last_of('/');
        probe = cut == 0 ? "/" : probe.substr(0, cut);
    }
    if (statvfs(probe.c_str(), &fs) == 0)
        cfg.lsu_capacity =
            std::min<uint64_t>(cfg.lsu_capacity, (uint64_t)fs.f_bavail * fs.f_frsize);
}

/* Starts the simulator, says "ready", serves until SIGINT or SIGTERM and
 * stops it. The exit status: 0, or 1 when it could not start. */
int run(const sim_config_t &cfg)
{
    /* Signals are taken by this thread only; server threads inherit the mask. */
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim_t *sim = nullptr;
    int rc = sim_start(&cfg, &sim);
    if (rc == SIM_E_STORE) {
        /* The catalogue's lock is held by whoever serves the store. */
        bool busy = errno == EAGAIN || errno == EBUSY;
        fprintf(stderr, "quarvelin-sim: cannot open the store %s: %s\n",
                cfg.store_dir.empty() ? "(in memory)" : cfg.store_dir.c_str(),
                busy ? "another simulator is using it (stop it first, or give another --store)"
                     : errno != 0 ? strerror(errno) : "catalogue error");
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "quarvelin-sim: cannot start: see the line above\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    notify_service_manager("READY=1");

    /* Blocks until a signal: no polling, so a stop is honoured at once. */
    int sig = 0;
    while (sigwait(&sigs, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
    }
    notify_service_manager("STOPPING=1");
    sim_stop(sim);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "check") == 0)
        return check_main(argc - 1, argv + 1);
    cli_t o;
    CLI::App app{"quarvelin-sim: simulated QUARVELIN storage appliance"};
    add_options(app, &o);
    try {
        app.parse(argc, argv);
        if (o.no_grant)
            o.cfg.grant_velt = false;
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if (o.version) {
        printf("quarvelin-sim %s\n", QV_VERSION);
        return 0;
    }
    int rc = check_options(o);
    if (rc != 0)
        return rc;
    set_capacity(&o);
    return run(o.cfg);
}
