/*
 * pgnentry.h - plugin entry and lifecycle: the counted initialisation, the
 * terminate step, claim, and the operation tables (the process-wide state is
 * pgn_state.h).
 */
#ifndef QV_PGNENTRY_H
#define QV_PGNENTRY_H

#include "sts_host.h"

#include "pgn_state.h"

/* The counted terminate step: 0, or 2060005 when the final terminate would
 * leave handles open (or nothing is initialised). */
int pgn_plugin_release();

int pgn_terminate(void);
int pgn_claim(const char *server_name);

/* The operation tables (pgnapi.cpp). */
extern const sts_ops_v9_t pgn_ops_v9;
extern const sts_ops_v10_t pgn_ops_v10;
extern const sts_ops_v11_t pgn_ops_v11;

#endif
