/*
 * pgnvelt_int.h - helpers shared by the block-transfer client's files
 * (pgnvelt.cpp, pgnvelt_store.cpp, pgnvelt_retrieve.cpp): the error line,
 * the timed library call, sessions and tag texts.
 */
#ifndef QV_PGNVELT_INT_H
#define QV_PGNVELT_INT_H

#include <chrono>
#include <string>
#include <utility>

#include "log.h"
#include "pgnvelt.h"

/* ERROR "<msg>: 0x%X [%s]: %s" with the caller's file and line; releases
 * the library's error text. */
void velt_report(const char *file, int line, const sts_session_t *session, uint32_t code,
                    char *error_text, const char *msg);
#define VELT_REPORT(v, code, text, msg)                                                            \
    velt_report(__FILE__, __LINE__, (v)->session, code, text, msg)

/* Slow-call line and, when the image has admin alerts, MI_ADMIN_ALERT. */
void process_admin_alert(uint32_t seconds, pgnvelt_ctx_t *v, const char *text);
/* Accounts one call of `op` that took `secs`; a slow one is reported. */
void pgnvelt_account(pgnvelt_ctx_t *v, int op, double secs, const char *file, int line,
                  const char *func);

/* Runs `call` (returning a library code) timed into the record's op_stats. */
template <typename F>
uint32_t velt_timed_call(pgnvelt_ctx_t *v, int op, const char *file, int line, const char *func,
                       F &&call)
{
    auto t0 = std::chrono::steady_clock::now();
    uint32_t rc = call();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pgnvelt_account(v, op, secs, file, line, func);
    return rc;
}
#define VELT_TIMED(v, op, call) velt_timed_call(v, op, __FILE__, __LINE__, __func__, call)

/*
 * One library call: `call(&error_text)` returns a library code; timed into
 * op_stats[op] (op < 0: not timed); a failure is reported with `msg`, the
 * error text is released either way. Returns the library code.
 */
template <typename F>
uint32_t pgnvelt_call_at(pgnvelt_ctx_t *v, int op, const char *msg, const char *file, int line,
                      const char *func, F &&call)
{
    char *text = nullptr;
    uint32_t rc =
        op < 0 ? call(&text) : velt_timed_call(v, op, file, line, func, [&] { return call(&text); });
    if (rc != 0)
        velt_report(file, line, v->session, rc, text, msg);
    else
        pgnvelt_api()->velt2_free_error_string(text);
    return rc;
}
#define VELT_CALL(v, op, msg, call) pgnvelt_call_at(v, op, msg, __FILE__, __LINE__, __func__, call)
#define VELT_UNTIMED -1

/* Milliseconds since t0. */
inline uint64_t pgnvelt_ms_since(std::chrono::steady_clock::time_point t0)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

/* A started session and an open store (a failed store start finishes a
 * session it started). Library code. */
uint32_t ensure_store(pgnvelt_ctx_t *v);
/* The extent at `offset` through the record's tag cache: tag (empty:
 * sparse), offset inside the BLOB, length from offset (0: no extent).
 * STS code. The caller holds the record's lock when others may read. */
int32_t get_extent(pgnvelt_ctx_t *v, uint64_t offset, pgnvelt_tag_t *tag, uint64_t *blob_off,
                    uint64_t *len);

/* Library codes. */
uint32_t start_velt_session(pgnvelt_ctx_t *v);
uint32_t finish_velt_session(pgnvelt_ctx_t *v);
uint32_t finish_velt_retrieve(pgnvelt_ctx_t *v);

/* Tag text (2 x tag_len hex digits) of `tag`. Library code. */
uint32_t pgnvelt_tag_text(pgnvelt_ctx_t *v, const pgnvelt_tag_t &tag, std::string *out);

/* STS code of an MI exchange: 2060022 when it failed (miSendRequest's
 * errno-style code is logged by the caller), else the reply's status
 * translated. */
int32_t pgnvelt_mi_result(int send_rc, int32_t status);

#endif
