/*
 * pgn_op.h - the scope of one host operation: it checks that the plugin is
 * initialised, logs the operation's ENTER line and, when the scope ends, its
 * EXIT line at the level the operation uses (quiet results at DEBUG or
 * TRACE, failures at ERROR). Both lines carry the file and line where the
 * scope was declared.
 *
 *     pgn_op_t op("pgn_label_lsu", session);
 *     if (!op.ready())
 *         return STS_ENOT_INIT;
 *     op.enter("lsu=%s, lsu_label=%s", name, label);
 *     ...
 *     return op.exit(rc, "");
 *
 * An operation that returns after enter() without exit() logs no EXIT line
 * (the argument refusals of the host-facing calls).
 */
#ifndef QV_PGN_OP_H
#define QV_PGN_OP_H

#include <string>

#include "log.h"
#include "sts_host.h"

/* The level of an EXIT line: `quiet_level` for the results a host sees in
 * normal use (0, 2060013, 2060018, 2060043), LOG_ERROR otherwise. */
int pgn_exit_level(int rc, int quiet_level);

class pgn_op_t {
  public:
    explicit pgn_op_t(const char *fn, const sts_session_t *session, int quiet_level = LOG_DEBUG,
                      const char *file = __builtin_FILE(), int line = __builtin_LINE())
        : fn_(fn), session_(session), quiet_level_(quiet_level), file_(file), line_(line)
    {
    }
    ~pgn_op_t();
    pgn_op_t(const pgn_op_t &) = delete;
    pgn_op_t &operator=(const pgn_op_t &) = delete;

    /* True when the plugin is initialised; otherwise logs
     * "<fn>: <version> is not initialized" and returns false. */
    bool ready() const;
    /* "ENTER <fn>: <text>" at DEBUG (TRACE for a TRACE operation). */
    void enter(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    /* Records "EXIT <fn>: (<code name>:<rc>) <text>", logged when the scope
     * ends; returns rc. */
    int exit(int rc, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    const char *name() const { return fn_; }
    const sts_session_t *session() const { return session_; }

  private:
    const char *fn_;
    const sts_session_t *session_;
    int quiet_level_;
    const char *file_;
    int line_;
    bool exiting_ = false;
    int rc_ = 0;
    std::string exit_text_;
};

#endif
