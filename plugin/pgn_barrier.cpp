/*
 * pgn_barrier.cpp - what the exception barrier of the host-facing entries
 * logs and returns.
 */
#include "pgn_barrier.h"

#include <exception>
#include <new>

#include "log.h"
#include "sts_codes.h"

// Turns the exception being handled into an STS code, STS_ENOMEM for std::bad_alloc and
// STS_ESOFTWARE otherwise, logged at ERROR; the test hook starts null.
pgn_barrier_hook_t pgn_barrier_test_hook = nullptr;

int pgn_barrier_caught(const char *entry) noexcept
{
    int rc = STS_ESOFTWARE;
    const char *what = "not a standard exception";
    try {
        // Rethrowing the active exception lets the catch clauses sort it by type.
        throw;
    } catch (const std::bad_alloc &e) {
        rc = STS_ENOMEM;
        what = e.what();
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    PLOG(LOG_ERROR, nullptr, "%s: unexpected exception (%s), returning %d\n", entry, what, rc);
    return rc;
}
