/*
 * pgn_barrier.h - the exception barrier of every host-facing entry.
 *
 * Nothing thrown below an operation (an allocation, a std::function, a
 * thread that cannot start) may reach the host, whose process it would end.
 * Each slot of the operation tables and stspi_init run inside the barrier:
 * an exception is logged at ERROR with the entry's name and becomes an STS
 * code, 2060002 for std::bad_alloc and 2060022 for anything else.
 *
 *     t.write_image = PGN_GUARD(stspi_write_image_v9);
 */
#ifndef QV_PGN_BARRIER_H
#define QV_PGN_BARRIER_H

/* Tests only: called inside the barrier before each operation, with the
 * entry's name; it may throw to show what the host then sees. */
using pgn_barrier_hook_t = void (*)(const char *entry);
extern pgn_barrier_hook_t pgn_barrier_test_hook;

/* The code of the exception being handled (call only inside a catch block):
 * logs "<entry>: unexpected exception (<what>), returning <code>". */
int pgn_barrier_caught(const char *entry) noexcept;

/* Runs fn() and returns its STS code, or the code of what it threw. */
template <typename Fn> int pgn_barrier_call(const char *entry, Fn &&fn) noexcept
{
    try {
        if (pgn_barrier_test_hook != nullptr)
            pgn_barrier_test_hook(entry);
        return fn();
    } catch (...) {
        return pgn_barrier_caught(entry);
    }
}

/* A slot of an operation table: a function of the slot's own type that runs
 * `fn` inside the barrier (a generic lambda converts to any slot type). */
#define PGN_GUARD(fn)                                                                              \
    [](auto... args) -> int {                                                                      \
        return pgn_barrier_call(#fn, [&]() -> int { return fn(args...); });                        \
    }

#endif
