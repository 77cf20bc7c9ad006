/*
 * pgn_state.cpp - the plugin's process-wide counters and their lock.
 */
#include "pgn_state.h"

#include "log.h"

std::recursive_mutex plugin_lock;
std::atomic<int32_t> plugin_init_count{0};
std::atomic<int32_t> open_handle_count{0};
std::atomic<uint32_t> api_version_in_use{9};

bool pgn_check_init(const char *func, const sts_session_t *session)
{
    // Any positive init count counts as initialised. The refusal goes through PLOG with the
    // caller's session.
    if (plugin_init_count.load() > 0)
        return true;
    PLOG(LOG_ERROR, session, "%s: %s is not initialized\n", func, PLUGIN_VERSION_STRING);
    return false;
}

void pgn_open_handle_inc()
{
    std::lock_guard<std::recursive_mutex> guard(plugin_lock);
    open_handle_count.fetch_add(1);
}

void pgn_open_handle_dec()
{
    std::lock_guard<std::recursive_mutex> guard(plugin_lock);
    // The check and the subtraction both run under plugin_lock, so two calls here cannot both pass
    // the check at 1 and push the count below 0.
    if (open_handle_count.load() > 0)
        open_handle_count.fetch_sub(1);
}
