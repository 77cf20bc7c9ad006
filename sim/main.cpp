/*
 * main.cpp - quarvelin-sim, the simulated QUARVELIN appliance as a program:
 * parses the command line, starts the simulator, prints "ready" once every
 * service listens and stops cleanly on SIGINT or SIGTERM.
 *
 * Exit status: 0 after a clean stop, 1 when it could not start, 2 for a bad
 * command line.
 */
#include <csignal>
#include <cstdio>
#include <ctime>

#include <CLI/CLI.hpp>

#include "sim.h"

int main(int argc, char **argv)
{
    sim_config_t cfg;
    CLI::App app{"quarvelin-sim: simulated QUARVELIN storage appliance"};
    app.add_option("--listen", cfg.listen, "address to serve on (repeatable)")->required();
    app.add_option("--store", cfg.store_dir, "store directory (created when missing)");
    app.add_option("--user", cfg.user, "user name clients authorize as");
    app.add_option("--password", cfg.password, "that user's secret");
    app.add_option("--lsu", cfg.lsus, "LSU to create when missing (repeatable)");
    app.add_option("--protocol", cfg.protocol, "server protocol number to report")
        ->check(CLI::Range(0, 32767));
    app.add_option("--name", cfg.name, "storage-server name and appliance identity");
    app.add_option("--log-level", cfg.log_level, "stderr verbosity (3 errors .. 7 debug)");
    app.add_option("--tls-dir", cfg.tls_dir,
                   "serve TLS with DIR/{cacert,cert,key}.pem when a client asks");
    app.add_flag("--tls-required", cfg.tls_required, "refuse clients that cannot do TLS");
    app.add_option("--encrypted-lsu", cfg.encrypted_lsus,
                   "LSU whose images ask for encryption (repeatable)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if ((cfg.tls_required || !cfg.encrypted_lsus.empty()) && cfg.tls_dir.empty()) {
        fprintf(stderr, "quarvelin-sim: --tls-required and --encrypted-lsu need --tls-dir\n");
        return 2;
    }
    if (!cfg.user.empty() && cfg.password.empty()) {
        fprintf(stderr, "quarvelin-sim: --user needs --password\n");
        return 2;
    }

    /* Signals are taken by this thread only; server threads inherit the mask. */
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim_t *sim = nullptr;
    int rc = sim_start(&cfg, &sim);
    if (rc != 0) {
        fprintf(stderr, "quarvelin-sim: cannot start (%d)\n", rc);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        struct timespec t = {1, 0};
        int sig = sigtimedwait(&sigs, nullptr, &t);
        if (sig == SIGINT || sig == SIGTERM)
            break;
    }
    sim_stop(sim);
    return 0;
}
