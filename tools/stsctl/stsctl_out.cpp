/*
 * stsctl_out.cpp - stsctl's messages, exit codes and JSON document, sizes in
 * IEC units and columns aligned by display width.
 */
#include "stsctl_out.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>

#include "qv_diag.h"
#include "stsctl_host.h"
#include "sts_codes.h"

stsctl_out_t stsctl_out;

namespace {

/* Generic advice for the codes a user meets; callers give better advice
 * where they know the context. */
const char *advice_of(int rc)
{
    // Only the codes listed here get advice; any other code yields nullptr, and stsctl_fail_sts
    // then points at the plugin's log.
    switch (rc) {
    case STS_EAUTH:
        return "check the user (--user, STS_USER) and the password (--password-file, "
               "STS_PASSWORD_FILE, STS_PASSWORD)";
    case STS_EUNAUTH_HOST: return "the appliance does not accept this host: allow it there";
    case STS_ESERVER_NAME: return "a server name is QUARVELIN:server:host";
    case STS_ENODEV:
        return "the appliance does not know that storage-server name: the middle part of "
               "QUARVELIN:server:host must be the appliance's own name";
    case STS_ENOSPC:
        return "the appliance is out of space: delete images you no longer need "
               "(stsctl images, stsctl delete) and run it again";
    case STS_EEXIST: return "an image of that name exists: delete it first or choose another name";
    case STS_EBUSY: return "the image is in use or was never completed";
    case STS_EWRITE_COMPLETE: return "the image is complete and can no longer be written";
    default: return nullptr;
    }
}

/* Display width of UTF-8 text (wide characters count 2, combining 0). */
size_t display_width(const std::string &s)
{
    // The conversion state starts zeroed, which is the initial shift state. It is zeroed again
    // after any bad byte, so one broken sequence cannot spoil the text after it.
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t width = 0;
    const char *p = s.c_str();
    const char *end = p + s.size();
    while (p < end) {
        wchar_t wc;
        // mbrtowc decodes under the current C locale. In a UTF-8 locale "é" (two bytes) comes back
        // with n = 2 and adds 1 to the width, while a CJK ideograph (three bytes) adds 2.
        size_t n = mbrtowc(&wc, p, (size_t)(end - p), &st);
        // An invalid (-1) or truncated (-2) sequence counts as one column and advances a single
        // byte, so the loop always moves forward and malformed text still gets a width.
        if (n == (size_t)-1 || n == (size_t)-2) {
            memset(&st, 0, sizeof st);
            width++;
            p++;
            continue;
        }
        // n == 0 means an embedded NUL, and measuring stops there, just as printf would stop
        // printing.
        if (n == 0)
            break;
        // wcwidth gives -1 for non-printable characters; those and zero-width combining marks add
        // nothing.
        int w = wcwidth(wc);
        width += w > 0 ? (size_t)w : 0;
        p += n;
    }
    return width;
}

} // namespace

void stsctl_set_result(const nlohmann::json &result) { stsctl_out.result = result; }

int stsctl_fail(int exit, const std::string &kind, const std::string &message,
                const std::string &hint, int sts_code)
{
    // Only the first failure fills the error object and sets exit_code. A later call leaves both
    // as they are, but it still prints in text mode and still returns its own `exit`.
    if (stsctl_out.error.is_null()) {
        stsctl_out.exit_code = exit;
        nlohmann::json e = {{"kind", kind}, {"message", message}};
        if (!hint.empty())
            e["hint"] = hint;
        if (sts_code != 0) {
            e["sts_code"] = sts_code;
            e["sts_message"] = stsctl_sts_message(sts_code);
        }
        stsctl_out.error = e;
    }
    // In JSON mode nothing is printed here; the error reaches the user only through the document
    // that stsctl_finish prints.
    if (!stsctl_out.json) {
        fprintf(stderr, "stsctl: %s\n", message.c_str());
        if (!hint.empty())
            fprintf(stderr, "  %s\n", hint.c_str());
    }
    return exit;
}

int stsctl_exit_of(int rc, const char **kind)
{
    // Codes not listed below keep the general failure exit. STS_ENOSPC also keeps it and only gets
    // its own kind, "no_space".
    int exit = STSCTL_EXIT_FAILURE;
    const char *k = "failure";
    switch (rc) {
    case STS_ENOENT:
    case STS_ENODEV:
        exit = STSCTL_EXIT_NOT_FOUND;
        k = "not_found";
        break;
    case STS_EAUTH:
    case STS_EUNAUTH_HOST:
    case STS_EACCESS:
        exit = STSCTL_EXIT_AUTH;
        k = "authorization";
        break;
    case STS_ESERVER_DOWN:
    case STS_ENET:
    case STS_EDNS:
    case STS_EABORT:
    case STS_EPROTOCOL:
        exit = STSCTL_EXIT_CONNECTION;
        k = "connection";
        break;
    case STS_ESERVER_NAME:
        exit = STSCTL_EXIT_USAGE;
        k = "usage";
        break;
    case STS_ENOSPC:
        k = "no_space";
        break;
    default: break;
    }
    // kind may be null for a caller that wants only the exit code.
    if (kind != nullptr)
        *kind = k;
    return exit;
}

int stsctl_fail_sts(const std::string &what, int rc, const std::string &hint)
{
    const char *kind = nullptr;
    int exit = stsctl_exit_of(rc, &kind);
    std::string advice = hint;
    // An explicit hint always wins over the generic advice. Without either, the plugin's log file
    // is named.
    if (advice.empty() && advice_of(rc) != nullptr)
        advice = advice_of(rc);
    if (advice.empty())
        advice = "the plugin's log may say more: " + diag_log_file();
    // snprintf cuts this suffix at 63 characters, so a long STS message is truncated. The final
    // message reads "WHAT failed: CODE (TEXT)".
    char msg[64];
    snprintf(msg, sizeof msg, ": %d (%s)", rc, stsctl_sts_message(rc));
    return stsctl_fail(exit, kind, what + " failed" + msg, advice, rc);
}

int stsctl_finish()
{
    if (stsctl_out.json) {
        // ok comes from whether an error object exists, not from exit_code.
        nlohmann::json doc = {{"schema_version", STSCTL_JSON_SCHEMA_VERSION},
                              {"command", stsctl_out.command},
                              {"ok", stsctl_out.error.is_null()},
                              {"exit_code", stsctl_out.exit_code}};
        /* A failure may come with a result too (the doctor's checks). */
        if (stsctl_out.error.is_null() || !stsctl_out.result.is_null())
            doc["result"] = stsctl_out.result.is_null() ? nlohmann::json::object()
                                                        : stsctl_out.result;
        // The error is attached only on failure. A successful document has a result (an empty
        // object if none was set) and no error; a failed one has the error and maybe a result.
        if (!stsctl_out.error.is_null())
            doc["error"] = stsctl_out.error;
        // When the command's data itself goes to standard output (data_on_stdout), the document
        // goes to standard error so the two streams do not mix.
        FILE *f = stsctl_out.data_on_stdout ? stderr : stdout;
        fprintf(f, "%s\n", doc.dump(2).c_str());
        fflush(f);
    }
    // In text mode this only returns the exit code, which is 0 unless stsctl_fail recorded a
    // failure.
    return stsctl_out.exit_code;
}

void stsctl_note(const char *fmt, ...)
{
    // Only -v (verbosity 1) prints notes; normal and quiet runs return at once.
    if (stsctl_out.verbosity < 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("stsctl: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Quiet mode (-1) and JSON mode both suppress the human summary lines.
bool stsctl_chatty() { return !stsctl_out.json && stsctl_out.verbosity >= 0; }

std::string stsctl_iec(uint64_t bytes)
{
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Below 1024 the exact count is shown, e.g. 512 gives "512 B".
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double v = (double)bytes / 1024.0;
    size_t u = 0;
    // Each pass divides by 1024 and moves up one unit, stopping at EiB, so the largest uint64_t
    // ends as "16.0 EiB". Example: 3145728 bytes is 3072 KiB, one pass gives 3.0, printed as "3.0
    // MiB".
    while (v >= 1024.0 && u + 1 < sizeof UNITS / sizeof UNITS[0]) {
        v /= 1024.0;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", v, UNITS[u]);
    return buf;
}

void stsctl_print_table(const std::vector<std::vector<std::string>> &rows,
                        const std::vector<size_t> &right)
{
    // Each column's width is its widest cell over all rows, header included. Rows may have
    // different numbers of cells; widths grows to the longest row.
    std::vector<size_t> widths;
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); i++) {
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], display_width(r[i]));
        }
    for (const auto &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); i++) {
            bool last = i + 1 == r.size();
            bool is_right = std::find(right.begin(), right.end(), i) != right.end();
            // This is never negative, because widths[i] is at least this cell's width. Example: in
            // a column of width 8, the right-aligned cell "1.5 GiB" (width 7) gets one leading
            // space.
            std::string pad(widths[i] - display_width(r[i]), ' ');
            if (is_right)
                line += pad + r[i];
            else
                line += last ? r[i] : r[i] + pad;
            // Two spaces separate columns. The last cell gets no separator, and no trailing
            // padding unless it is right-aligned.
            if (!last)
                line += "  ";
        }
        printf("%s\n", line.c_str());
    }
}
