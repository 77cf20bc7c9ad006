/*
 * stsctl_out.h - what stsctl says and how it ends: the exit codes, the one
 * JSON document of an invocation (--json), error messages that say what to
 * do next, quiet and verbose modes, IEC sizes and aligned columns.
 *
 * Every command reports through these functions, so a script sees the same
 * shape for every command and every error:
 *
 *   {"schema_version": 1, "command": "lsus", "ok": true, "exit_code": 0,
 *    "result": {...}}
 *   {"schema_version": 1, "command": "lsus", "ok": false, "exit_code": 5,
 *    "error": {"kind": "connection", "message": "...", "hint": "...",
 *              "sts_code": 2060023, "sts_message": "server is shut down"}}
 */
#ifndef QV_STSCTL_OUT_H
#define QV_STSCTL_OUT_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/* Exit codes (documented in --help and stsctl(1)). */
#define STSCTL_EXIT_OK 0
#define STSCTL_EXIT_FAILURE 1    /* any other failure */
#define STSCTL_EXIT_USAGE 2      /* the command line cannot be carried out as given */
#define STSCTL_EXIT_NOT_FOUND 3  /* no such LSU, image or storage server */
#define STSCTL_EXIT_AUTH 4       /* credentials refused, access not allowed */
#define STSCTL_EXIT_CONNECTION 5 /* unresolvable host, no answer, connection lost */
#define STSCTL_EXIT_SIGNAL 128   /* plus the signal number: interrupted */

#define STSCTL_JSON_SCHEMA_VERSION 1

struct stsctl_out_t {
    bool json = false;
    int verbosity = 0;     /* -1 quiet, 0 normal, 1 verbose */
    std::string command;   /* subcommand name, for the JSON document */
    nlohmann::json result; /* set by the command that succeeded */
    nlohmann::json error;  /* set by the first failure */
    int exit_code = 0;
    bool data_on_stdout = false; /* restore to "-": the document goes to stderr */
};

/* The invocation's output state (one per process). */
extern stsctl_out_t stsctl_out;

/* Records a command's result (printed at the end in JSON mode). */
void stsctl_set_result(const nlohmann::json &result);

/* Reports a failure: one line "stsctl: MESSAGE" (and "  HINT" on the next
 * line) on standard error, or the error object of the JSON document.
 * Only the first failure of an invocation is kept for JSON. Returns `exit`. */
int stsctl_fail(int exit, const std::string &kind, const std::string &message,
                const std::string &hint = "", int sts_code = 0);

/* Reports a failed plugin operation `what` that returned STS code `rc`: the
 * kind and exit code follow from the code; `hint` overrides the generic
 * advice. Returns the exit code. */
int stsctl_fail_sts(const std::string &what, int rc, const std::string &hint = "");

/* Exit code and kind ("not_found", ...) of an STS code. */
int stsctl_exit_of(int rc, const char **kind);

/* Prints the JSON document (JSON mode) and returns the exit code. */
int stsctl_finish();

/* Verbose progress: "stsctl: ..." on standard error with -v only. */
void stsctl_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Whether a human summary line should be printed (not -q, not JSON). */
bool stsctl_chatty();

/* Size in IEC units: "0 B", "512 B", "3.0 MiB", "1.5 GiB". */
std::string stsctl_iec(uint64_t bytes);

/* Prints rows as columns padded to the widest cell by display width (so
 * names in any script line up); the last column is not padded; columns
 * whose index is in `right` are right-aligned. */
void stsctl_print_table(const std::vector<std::vector<std::string>> &rows,
                        const std::vector<size_t> &right = {});

#endif
