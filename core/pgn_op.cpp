/*
 * pgn_op.cpp - the host-operation scope: initialisation check, ENTER and
 * EXIT lines.
 */
#include "pgn_op.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"
#include "pgn_state.h"
#include "sts_err.h"

namespace {

// Formats into a 512-byte stack buffer first, using a copy of `ap` so that `ap` can still be read.
// If the text does not fit, it formats again into a string of n+1 bytes, then drops the
// terminator. For example, 600 characters give n=600, a 601-byte string, and a 600-character
// result. A formatting error gives an empty string.
std::string vtext(const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string out((size_t)n + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize((size_t)n);
    return out;
}

} // namespace

// Whether a result is quiet is decided by sts_exit_is_quiet alone. Every other result is logged at
// ERROR whatever `quiet_level` is.
int pgn_exit_level(int rc, int quiet_level)
{
    return sts_exit_is_quiet(rc) ? quiet_level : LOG_ERROR;
}

bool pgn_op_t::ready() const { return pgn_check_init(fn_, session_); }

void pgn_op_t::enter(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vtext(fmt, ap);
    va_end(ap);
    // Only a TRACE operation logs ENTER at TRACE; every other quiet level logs it at DEBUG.
    log_printf(quiet_level_ == LOG_TRACE ? LOG_TRACE : LOG_DEBUG, file_, (unsigned long long)line_,
               plugin_log, session_, "ENTER %s: %s\n", fn_, text.c_str());
}

// Only records the text and code; the destructor logs the EXIT line. Returning `rc` lets callers
// write `return op.exit(rc, ...)`.
int pgn_op_t::exit(int rc, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    exit_text_ = vtext(fmt, ap);
    va_end(ap);
    rc_ = rc;
    exiting_ = true;
    return rc;
}

pgn_op_t::~pgn_op_t()
{
    // A scope whose exit() was never called logs nothing here.
    if (!exiting_)
        return;
    log_printf(pgn_exit_level(rc_, quiet_level_), file_, (unsigned long long)line_, plugin_log,
               session_, "EXIT %s: (%s:%d) %s\n", fn_, getStsErrStr(rc_), rc_, exit_text_.c_str());
}
