/*
 * sim_dm.h - the simulator's data mover service: a file service over XCOMM
 * on its own port of every listen address, storing files under the store
 * directory's "dm" folder (a temporary directory for an in-memory store).
 * Started and stopped by sim_start / sim_stop; steered through the sim_dm_
 * functions of sim.h.
 */
#ifndef QV_SIM_DM_H
#define QV_SIM_DM_H

struct sim_t;
struct sim_config_t;

/* Starts the service into sim->dm (cfg->dm_port < 0: none). 0 or a
 * negative XCOMM code (or SIM_E_STORE: no folder for the files); nothing
 * is left running on failure. Destroying sim->dm (sim_stop) stops the
 * threads, closes every file and connection and removes a temporary
 * folder. */
int sim_dm_start(sim_t *sim, const sim_config_t *cfg);

#endif
