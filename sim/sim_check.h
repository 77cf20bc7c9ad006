/*
 * sim_check.h - `quarvelin-sim check`: an offline check of a stopped
 * simulator's store. The catalogue against the data mover's files, every
 * image's extents against the BLOB recipes, every recipe against the chunk
 * index, the chunk index against the pack files and, with read_data,
 * every chunk's bytes against its name (decoded with the keys of the
 * modes the plugin stores with). It changes nothing.
 */
#ifndef QV_SIM_CHECK_H
#define QV_SIM_CHECK_H

#include <cstdio>
#include <string>

struct sim_check_opts_t {
    std::string store_dir;
    bool read_data = false;
};

#define SIM_CHECK_CLEAN 0
#define SIM_CHECK_PROBLEMS 1
#define SIM_CHECK_CANNOT_RUN 2

/*
 * Checks the store: one line per problem on out ("problem: ...", naming
 * the images it affects), "note: ..." lines for leftovers the next start
 * removes, then a summary line. SIM_CHECK_CLEAN, SIM_CHECK_PROBLEMS, or
 * SIM_CHECK_CANNOT_RUN with the reason on err (no store there, a store a
 * running simulator holds, an unreadable database).
 */
int sim_check_store(const sim_check_opts_t &o, FILE *out, FILE *err);

#endif
