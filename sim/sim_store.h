/*
 * sim_store.h - the simulated appliance's persistent catalogue: an SQLite
 * database `catalogue.db` in the store directory holding the appliance's
 * settings, its LSUs and their replication partners. Every change is one
 * transaction, written with synchronous=FULL, so it survives a restart (and
 * a crash) of the simulator.
 *
 * All functions are safe to call from several threads (one lock per store).
 */
#ifndef QV_SIM_STORE_H
#define QV_SIM_STORE_H

#include <cstdint>
#include <string>
#include <vector>

#define SIM_STORE_OK 0
#define SIM_STORE_NOT_FOUND 1
#define SIM_STORE_EXISTS 2
#define SIM_STORE_ERR (-1)

/* Replication partner types (as OST_LSU_REPL_PROP_LIST_V11 reports them). */
#define SIM_REPL_SOURCE 1
#define SIM_REPL_TARGET 2

struct sim_store_t; /* opaque */

struct sim_lsu_t {
    std::string name;
    uint64_t capacity = 0;
    uint64_t used = 0;
    std::string label;
    std::string description;
};

struct sim_repl_t {
    std::string server; /* partner storage-server name (no vendor prefix) */
    std::string lsu;    /* partner LSU */
    int type = 0;       /* SIM_REPL_SOURCE or SIM_REPL_TARGET */
};

/*
 * Opens (creating when missing) the catalogue in dir; an empty dir keeps it
 * in memory. Returns SIM_STORE_OK and *out, or SIM_STORE_ERR (directory or
 * database unusable; the reason is on stderr). Free with sim_store_close.
 */
int sim_store_open(const std::string &dir, sim_store_t **out);
/* Closes the database and frees the store. Null is ignored. */
void sim_store_close(sim_store_t *st);

/* Settings: SIM_STORE_OK, SIM_STORE_NOT_FOUND (get) or SIM_STORE_ERR. */
int sim_store_setting_get(sim_store_t *st, const std::string &key, std::string *value);
int sim_store_setting_set(sim_store_t *st, const std::string &key, const std::string &value);

/* LSUs. create: SIM_STORE_OK, SIM_STORE_EXISTS (left unchanged) or
 * SIM_STORE_ERR; the others SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_lsu_create(sim_store_t *st, const std::string &name, uint64_t capacity);
int sim_store_lsu_get(sim_store_t *st, const std::string &name, sim_lsu_t *out);
int sim_store_lsu_label(sim_store_t *st, const std::string &name, const std::string &label);
int sim_store_lsu_set_used(sim_store_t *st, const std::string &name, uint64_t used);
/* Every LSU name in ascending order. SIM_STORE_OK or SIM_STORE_ERR. */
int sim_store_lsu_names(sim_store_t *st, std::vector<std::string> *names);

/* Replication partners of an LSU, in the order they were added.
 * add: SIM_STORE_OK, SIM_STORE_NOT_FOUND (no such LSU), SIM_STORE_EXISTS or
 * SIM_STORE_ERR. list: SIM_STORE_OK (possibly empty) or SIM_STORE_ERR. */
int sim_store_repl_add(sim_store_t *st, const std::string &lsu, const sim_repl_t &partner);
int sim_store_repl_list(sim_store_t *st, const std::string &lsu, std::vector<sim_repl_t> *out);

#endif
