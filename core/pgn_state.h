/*
 * pgn_state.h - the plugin's process-wide state that every operation reads:
 * its identity, the lock of the counted lifecycle, the initialisation and
 * open-handle counters, the table version handed to the host.
 */
#ifndef QV_PGN_STATE_H
#define QV_PGN_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sts_host.h"

#define PLUGIN_VERSION_STRING "10.1.0.3839 QUARVELIN OST plugin (Linux)"
#define PLUGIN_VENDOR_PREFIX "QUARVELIN"
#define PLUGIN_PREFIX_LABEL "QUARVELIN OST plugin"
#define PLUGIN_COPYRIGHT "Copyright (c) 2026 QUARVELIN Systems. All rights reserved."
#define PLUGIN_BUILD_MAJOR 11
#define PLUGIN_BUILD_MINOR 1

/* Guards plugin_init_count, open_handle_count and the first-time work. */
extern std::recursive_mutex plugin_lock;
extern std::atomic<int32_t> plugin_init_count;
extern std::atomic<int32_t> open_handle_count;
extern std::atomic<uint32_t> api_version_in_use;

/* open_handle_count changes, under plugin_lock; the decrement stops at 0. */
void pgn_open_handle_inc();
void pgn_open_handle_dec();

/* True when the plugin is initialised; otherwise logs
 * "%s: %s is not initialized\n" with `func` and returns false. */
bool pgn_check_init(const char *func, const sts_session_t *session);

#endif
