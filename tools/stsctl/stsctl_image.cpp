/*
 * stsctl_image.cpp - image list, backup, restore, delete and image
 * properties through whichever operation table the plugin handed out
 * (version 9 records, or version 10 records for tables 10 and 11). A
 * backup reads a file, standard input or a command's output and completes
 * the image only when every byte was written and the producer succeeded; a
 * restore never writes to a terminal or over a file without --force.
 */
#include "stsctl_image.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_diag.h"
#include "sts_codes.h"
#include "stsctl_out.h"

namespace {

using nlohmann::json;
using clock_type = std::chrono::steady_clock;

// Fixed-width name fields need not end in a NUL; strnlen stops at the field width, so a full field
// yields all its bytes and no more.
std::string bounded(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

// Plugins whose table is below version 10 take version 9 image records; all others take version 10
// records.
bool v9(const stsctl_plugin_t &p) { return p.info.op_version < 10; }
/* Tables 10 and 11 share the image slots and their version 10 records. */
const sts_ops_v10_t *ops10(const stsctl_plugin_t &p)
{
    return static_cast<const sts_ops_v10_t *>(p.info.ops);
}

sts_lsu_t lsu_ref(sts_server_handle_t sh, const std::string &lsu)
{
    sts_lsu_t ref;
    memset(&ref, 0, sizeof ref);
    ref.sh = sh;
    // snprintf always NUL-terminates, so an LSU name too long for the field is cut short rather
    // than overflowing it.
    snprintf(ref.lsu_name, sizeof ref.lsu_name, "%s", lsu.c_str());
    return ref;
}

/* The image definition in both shapes; 2060001 when a name does not fit. */
struct image_def_t {
    sts_image_def_v9_t d9;
    sts_image_def_v10_t d10;
};
int make_def(const stsctl_image_opts_t &io, image_def_t *d)
{
    memset(d, 0, sizeof *d);
    // Each length must stay below the field size so the NUL written by the memset survives;
    // otherwise STS_EINVAL is returned before anything is copied.
    if (io.image.size() >= sizeof d->d9.img_basename || io.date.size() >= sizeof d->d9.img_date)
        return STS_EINVAL;
    memcpy(d->d9.img_basename, io.image.c_str(), io.image.size());
    memcpy(d->d9.img_date, io.date.c_str(), io.date.size());
    // Set only in the version 10 record; stsctl_cmd_images sets the same field again on records
    // filled by list_image before looking up their properties.
    d->d10.img_value0 = 7;
    memcpy(d->d10.img_basename, d->d9.img_basename, sizeof d->d9.img_basename);
    memcpy(d->d10.img_date, d->d9.img_date, sizeof d->d9.img_date);
    return 0;
}

struct image_info_t {
    std::string basename, date;
    uint64_t size = 0;
    int32_t flags = 0;
    std::string text; /* img_info_text512: the appliance's note on the image */
};

/* What block transfer stored of an image, as the appliance notes it in the
 * image's first text ("block-transfer input=N unique=M"). */
struct velt_figures_t {
    bool block_transfer = false;
    uint64_t written = 0, unique = 0;
    // Written bytes per unique byte, e.g. input=1000 unique=250 gives 4.0; 0 when nothing unique
    // was stored, which avoids dividing by zero.
    double ratio() const { return unique > 0 ? (double)written / (double)unique : 0.0; }
};

velt_figures_t velt_figures(const image_info_t &i)
{
    velt_figures_t f;
    unsigned long long w = 0, u = 0;
    // Both numbers must parse; any other note, including an empty one, leaves the defaults, which
    // the callers report as data mover.
    if (sscanf(i.text.c_str(), "block-transfer input=%llu unique=%llu", &w, &u) == 2)
        f = {true, w, u};
    return f;
}

json info_json(const image_info_t &i)
{
    velt_figures_t f = velt_figures(i);
    json j = {{"image", i.basename},
              {"date", i.date},
              {"size", i.size},
              {"flags", i.flags},
              {"complete", (i.flags & 4) != 0},
              {"transport", f.block_transfer ? "block transfer" : "data mover"}};
    if (f.block_transfer) {
        j["bytes_written"] = f.written;
        j["unique_bytes"] = f.unique;
        j["dedup_ratio"] = f.ratio();
    }
    return j;
}

/* The block-transfer lines of `image` and the end of `backup`. */
void print_velt_figures(FILE *out, const velt_figures_t &f, const char *indent)
{
    // With no unique bytes a ratio means nothing, so the line says every chunk was already stored
    // instead.
    if (f.unique > 0)
        fprintf(out, "%sbytes written: %s (%llu bytes), unique: %s (%llu bytes), dedup ratio %.2f\n",
                indent, stsctl_iec(f.written).c_str(), (unsigned long long)f.written,
                stsctl_iec(f.unique).c_str(), (unsigned long long)f.unique, f.ratio());
    else
        fprintf(out, "%sbytes written: %s (%llu bytes), unique: none (every chunk was stored "
                     "already)\n",
                indent, stsctl_iec(f.written).c_str(), (unsigned long long)f.written);
}

int prop_byname(const stsctl_plugin_t &p, const sts_lsu_t *ref, const image_def_t &d,
                image_info_t *out)
{
    // Both branches fill `out` the same way; on any nonzero code `out` is left untouched, and
    // callers that ignore the code keep their own defaults.
    if (v9(p)) {
        sts_image_info_v9_t i;
        memset(&i, 0, sizeof i);
        int rc = stsctl_ops(&p)->get_image_prop_byname(ref, &d.d9, &i);
        if (rc == 0)
            *out = {bounded(i.img_def.img_basename, sizeof i.img_def.img_basename),
                    bounded(i.img_def.img_date, sizeof i.img_def.img_date), i.img_size,
                    i.img_info_flags, bounded(i.img_info_text512, sizeof i.img_info_text512)};
        return rc;
    }
    sts_image_info_v10_t i;
    memset(&i, 0, sizeof i);
    int rc = ops10(p)->get_image_prop_byname(ref, &d.d10, &i);
    if (rc == 0)
        *out = {bounded(i.img_def.img_basename, sizeof i.img_def.img_basename),
                bounded(i.img_def.img_date, sizeof i.img_def.img_date), i.img_size,
                i.img_info_flags, bounded(i.img_info_text512, sizeof i.img_info_text512)};
    return rc;
}

/* Progress on a terminal only (and not with -q): bytes, rate and, when the
 * total is known, an estimate of the time left. */
struct progress_t {
    // Off unless standard error is a terminal and output is not quieted, so pipes and logs never
    // receive the carriage-return updates.
    bool on = isatty(STDERR_FILENO) != 0 && stsctl_chatty();
    clock_type::time_point start = clock_type::now();
    clock_type::time_point last{};
    uint64_t total = 0; /* 0: unknown */

    double seconds() const
    {
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }
    void show(const char *what, uint64_t done, bool final = false)
    {
        if (!on)
            return;
        auto now = clock_type::now();
        // Redrawn at most every 250 ms; the final call always draws and ends the line.
        if (!final && now - last < std::chrono::milliseconds(250))
            return;
        last = now;
        double s = seconds();
        double rate = s > 0 ? (double)done / s / 1048576.0 : 0.0;
        char eta[48] = "";
        // Estimate only when the total is known and not yet reached, e.g. total 100 MiB, done 40
        // MiB at 20 MiB/s prints about 3 s left.
        if (total > done && rate > 0)
            snprintf(eta, sizeof eta, ", about %.0f s left",
                     (double)(total - done) / 1048576.0 / rate);
        // The carriage return redraws the same line and ESC [K erases what a longer earlier line
        // left behind.
        fprintf(stderr, "\r%s: %s, %.1f MiB/s%s\033[K", what, stsctl_iec(done).c_str(), rate, eta);
        if (final)
            fputc('\n', stderr);
        fflush(stderr);
    }
};

/* The summary of a transfer: the result of the JSON document, or one line
 * on standard output (standard error when the data itself goes there).
 * `close_s` < 0: the close is not reported (restores). */
void summary(const char *what, const std::string &image, uint64_t bytes, double s,
             double close_s, int pause_s, bool data_on_stdout)
{
    double rate = s > 0 ? (double)bytes / s / 1048576.0 : 0.0;
    json j = {{"operation", what}, {"image", image},         {"bytes", bytes},
              {"seconds", s},      {"mib_per_second", rate}};
    // Only backups pass a close time of 0 or more; restores pass -1, so their result has no close
    // fields.
    if (close_s >= 0) {
        j["close_seconds"] = close_s;
        j["close_pause_seconds"] = pause_s;
    }
    stsctl_set_result(j);
    // The JSON result is set even when quiet; only the printed line is skipped.
    if (!stsctl_chatty())
        return;
    // When image data goes to standard output the summary line must not mix into it, so it goes to
    // standard error.
    FILE *out = data_on_stdout ? stderr : stdout;
    fprintf(out, "%s %s: %llu bytes (%s) in %.2f s (%.1f MiB/s)", what, image.c_str(),
            (unsigned long long)bytes, stsctl_iec(bytes).c_str(), s, rate);
    if (close_s >= 0) {
        fprintf(out, "; close %.2f s", close_s);
        if (pause_s > 0)
            fprintf(out, " (of which %d s is the pause the plugin makes at each completed "
                         "close, LEGACY_BACKUP_OPT; not transfer time)",
                    pause_s);
    }
    fputc('\n', out);
}

int local_error(const std::string &what, int err)
{
    return stsctl_fail(STSCTL_EXIT_FAILURE, "local", what + " failed: " + strerror(err));
}

/* SIGINT and SIGTERM during a transfer: noted here, acted on between calls.
 * A second signal ends the program at once (SA_RESETHAND). */
volatile sig_atomic_t g_signal = 0;
// Only stores the signal number, which is all a handler may safely do here; the transfer loops
// poll g_signal between calls.
void on_signal(int sig) { g_signal = sig; }
void catch_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    // SA_RESETHAND restores the default action after the first delivery, so a second SIGINT or
    // SIGTERM kills the process outright.
    sa.sa_flags = SA_RESETHAND; /* no SA_RESTART: a blocked read returns EINTR */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

/* Reads up to n bytes (short only at the end or on a signal); -1 with errno
 * on failure. */
ssize_t read_full(int fd, uint8_t *buf, size_t n)
{
    size_t got = 0;
    // Stops as soon as a signal is noted, so a partial buffer can come back before the end of the
    // source.
    while (got < n && g_signal == 0) {
        ssize_t r = read(fd, buf + got, n - got);
        // EINTR before any signal is noted is retried; once the handler has run, the loop
        // condition ends the read.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

bool write_full(int fd, const uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is taken as failure as well, so the loop cannot spin without
        // progress.
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    return true;
}

/* The bytes a backup reads: a file, standard input, or the standard output
 * of a command run with /bin/sh. */
struct source_t {
    int fd = -1;
    // Only descriptors this struct opened are closed; standard input is left open.
    bool owned = false;
    // -1 means no command was started; finish then only closes.
    pid_t child = -1;
    std::string name;

    /* 0, or the errno of a file or command that cannot be had. */
    int open_source(const stsctl_image_opts_t &io)
    {
        if (!io.from_command.empty())
            return start(io.from_command);
        name = io.file;
        if (io.file == "-") {
            fd = STDIN_FILENO;
            return 0;
        }
        fd = open(io.file.c_str(), O_RDONLY | O_CLOEXEC);
        owned = fd >= 0;
        return fd >= 0 ? 0 : errno;
    }
    int start(const std::string &cmd)
    {
        name = "command \"" + cmd + "\"";
        int pipefd[2];
        // Both pipe ends close on exec; the dup2 in the child gives its standard output a copy
        // without that flag, so the command holds only the write end it needs.
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return errno;
        child = fork();
        if (child < 0) {
            int err = errno;
            close(pipefd[0]);
            close(pipefd[1]);
            return err;
        }
        if (child == 0) {
            dup2(pipefd[1], STDOUT_FILENO);
            // An ignored SIGPIPE would carry over into the command through exec; the default lets
            // it die when its reader goes away.
            signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            // 127 reports that /bin/sh could not be started; finish turns it into "exited with
            // status 127".
            _exit(127);
        }
        // The parent must drop its write end, or reading the pipe would never see end of file
        // after the command exits.
        close(pipefd[1]);
        fd = pipefd[0];
        owned = true;
        return 0;
    }
    /* Ends the source; for a command, waits for it (killing it first when
     * `stop`) and returns "" or why it failed. */
    std::string finish(bool stop)
    {
        // The read end is closed first, so a command still writing gets SIGPIPE instead of
        // blocking on a full pipe.
        if (owned && fd >= 0)
            close(fd);
        fd = -1;
        if (child <= 0)
            return "";
        if (stop)
            kill(child, SIGTERM);
        int st = 0;
        // Retried on EINTR so a signal arriving now does not leave the child unreaped.
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        child = -1;
        // Only exit status 0 counts as success; a nonzero status or a signal yields a message
        // naming the command.
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
            return "";
        if (WIFEXITED(st))
            return name + " exited with status " + std::to_string(WEXITSTATUS(st));
        return name + " was ended by signal " + std::to_string(WTERMSIG(st));
    }
    // After an explicit finish the descriptor is -1 and `child` is -1, so this does nothing;
    // otherwise it kills and reaps a command still running.
    ~source_t() { (void)finish(true); }
};

/* An image not found: say whether the LSU is missing, or the image exists
 * under another date (then --date is what is missing). */
int image_not_found(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                    const stsctl_image_opts_t &io, sts_server_handle_t sh, const std::string &what,
                    int rc)
{
    // Only STS_ENOENT gets the extra diagnosis; every other code is reported as it stands.
    if (rc != STS_ENOENT)
        return stsctl_fail_sts(what, rc);
    sts_lsu_t ref = lsu_ref(sh, o.lsu);
    sts_image_list_handle_t list = nullptr;
    // If the LSU's image list cannot even be opened, the LSU itself is what is reported as
    // missing.
    if (stsctl_ops(&p)->open_image_list(&ref, 0, &list) != 0)
        return stsctl_fail_lsu(o, what, rc);
    std::vector<std::string> dates;
    for (;;) {
        image_def_t d;
        memset(&d, 0, sizeof d);
        int lrc = v9(p) ? stsctl_ops(&p)->list_image(list, &d.d9) : ops10(p)->list_image(list, &d.d10);
        if (lrc != 0)
            break;
        const char *base = v9(p) ? d.d9.img_basename : d.d10.img_basename;
        const char *date = v9(p) ? d.d9.img_date : d.d10.img_date;
        // Every listed entry with the same base name contributes its date; only the first is
        // offered as the --date to add.
        if (bounded(base, sizeof d.d9.img_basename) == io.image)
            dates.push_back(bounded(date, sizeof d.d9.img_date));
    }
    stsctl_ops(&p)->close_image_list(list);
    if (!dates.empty())
        return stsctl_fail_sts(what, rc,
                               "image " + io.image + " is listed with date \"" + dates[0] +
                                   "\": add --date " + dates[0]);
    return stsctl_fail_sts(what, rc,
                           "no image " + io.image + " in LSU " + o.lsu + ": stsctl images " +
                               o.server + " " + o.lsu + " lists them");
}

} // namespace

int stsctl_cmd_images(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    if (int e = open_server(p, o, &s))
        return e;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    // The list is walked to the end and then closed before anything is reported, so it is closed
    // on the error path as well.
    sts_image_list_handle_t list = nullptr;
    int rc = stsctl_ops(&p)->open_image_list(&ref, 0, &list);
    if (rc != 0)
        return stsctl_fail_lsu(o, "open image list of " + o.lsu, rc);
    std::vector<image_info_t> images;
    for (;;) {
        image_def_t d;
        memset(&d, 0, sizeof d);
        // The watch lives for the whole iteration and so bounds both list_image and the property
        // lookup of that entry.
        stsctl_watch_t w("list images of " + o.lsu);
        rc = v9(p) ? stsctl_ops(&p)->list_image(list, &d.d9) : ops10(p)->list_image(list, &d.d10);
        if (rc != 0)
            break;
        // The listed name and date are copied into the other record shape so prop_byname works
        // with either table version.
        if (v9(p)) {
            memcpy(d.d10.img_basename, d.d9.img_basename, sizeof d.d9.img_basename);
            memcpy(d.d10.img_date, d.d9.img_date, sizeof d.d9.img_date);
        } else {
            memcpy(d.d9.img_basename, d.d10.img_basename, sizeof d.d9.img_basename);
            memcpy(d.d9.img_date, d.d10.img_date, sizeof d.d9.img_date);
        }
        image_info_t i;
        i.basename = bounded(d.d9.img_basename, sizeof d.d9.img_basename);
        i.date = bounded(d.d9.img_date, sizeof d.d9.img_date);
        d.d10.img_value0 = 7;
        image_info_t props;
        // A failed lookup keeps size 0 and flags 0, so the image is still listed, as incomplete.
        if (prop_byname(p, &ref, d, &props) == 0) {
            i.size = props.size;
            i.flags = props.flags;
        }
        images.push_back(i);
    }
    int crc = stsctl_ops(&p)->close_image_list(list);
    // The loop ends on any nonzero code; only STS_ENO_MORE is a normal end, anything else is
    // reported after the close.
    if (rc != STS_ENO_MORE)
        return stsctl_fail_sts("list images of " + o.lsu, rc);
    if (crc != 0)
        return stsctl_fail_sts("close image list", crc);
    json a = json::array();
    for (const image_info_t &i : images)
        a.push_back(info_json(i));
    stsctl_set_result({{"lsu", o.lsu}, {"images", a}});
    if (o.json)
        return 0;
    std::vector<std::vector<std::string>> rows = {{"IMAGE", "DATE", "SIZE", "STATE"}};
    for (const image_info_t &i : images)
        rows.push_back({i.basename, i.date, stsctl_iec(i.size),
                        (i.flags & 4) != 0 ? "complete" : "incomplete"});
    stsctl_print_table(rows, {2});
    return 0;
}

namespace {

/* Writes the source into the open image; returns 0 or the exit code after
 * the report. `offset` gets the bytes written. */
int backup_transfer(const stsctl_plugin_t &p, const stsctl_image_opts_t &io, source_t &src,
                    sts_image_handle_t img, progress_t &prog, uint64_t *offset)
{
    // One buffer of --chunk bytes, reused for every read and write.
    std::vector<uint8_t> buf(io.chunk);
    for (;;) {
        ssize_t n = read_full(src.fd, buf.data(), buf.size());
        // An interruption is returned as success here; stsctl_cmd_backup sees g_signal and reports
        // it after closing the image incomplete.
        if (g_signal != 0)
            return 0;
        if (n < 0)
            return local_error("read " + src.name, errno);
        if (n == 0)
            return 0;
        uint64_t written = 0;
        int rc;
        {
            stsctl_watch_t w("write image " + io.image);
            rc = stsctl_ops(&p)->write_image(img, buf.data(), (uint64_t)n, *offset, &written);
        }
        // A write that accepts fewer bytes than given is treated as a full appliance.
        if (rc == 0 && written != (uint64_t)n)
            rc = STS_ENOSPC;
        if (rc != 0) {
            std::string at = " after " + std::to_string(*offset) + " bytes";
            const char *kind = nullptr;
            if (stsctl_exit_of(rc, &kind) == STSCTL_EXIT_CONNECTION)
                return stsctl_fail_sts("write image " + io.image, rc,
                                       "the connection to the appliance was lost" + at +
                                           "; the image is left incomplete");
            if (rc == STS_ENOSPC)
                return stsctl_fail_sts("write image " + io.image, rc,
                                       "the appliance is full" + at +
                                           "; the image is left incomplete: delete images "
                                           "you no longer need (stsctl delete) and run it again");
            return stsctl_fail_sts("write image " + io.image, rc);
        }
        *offset += written;
        prog.show("backup", *offset);
        // read_full returns short only at end of input or on a signal, so a short buffer ends the
        // loop without another read. Example: --chunk 1 MiB over a 2.5 MiB file writes 1, 1 and
        // 0.5 MiB, then stops.
        if ((size_t)n < buf.size())
            return 0;
    }
}

bool check_chunk(const stsctl_image_opts_t &io, image_def_t *d, int *exit)
{
    // --chunk must lie between 1 byte and 2^30 bytes; a bad name, date or chunk all give one usage
    // error.
    if (make_def(io, d) != 0 || io.chunk == 0 || io.chunk > (1ull << 30)) {
        *exit = stsctl_fail(STSCTL_EXIT_USAGE, "usage",
                            "image name, date or --chunk out of range",
                            "names have at most 255 bytes, --chunk 1 to 1073741824");
        return false;
    }
    return true;
}

} // namespace

namespace {

/* After a backup: how much block transfer had to send (the appliance's
 * figures), in the JSON result and as a line after the summary. */
void backup_figures(const stsctl_plugin_t &p, const sts_lsu_t *ref, const image_def_t &d)
{
    image_info_t i;
    if (prop_byname(p, ref, d, &i) != 0)
        return;
    velt_figures_t f = velt_figures(i);
    // Starts from the result the summary set and adds the transport figures to it.
    json j = stsctl_out.result;
    j["transport"] = f.block_transfer ? "block transfer" : "data mover";
    if (f.block_transfer) {
        j["bytes_written"] = f.written;
        j["unique_bytes"] = f.unique;
        j["dedup_ratio"] = f.ratio();
    }
    stsctl_set_result(j);
    if (f.block_transfer && stsctl_chatty())
        print_velt_figures(stdout, f, "  block transfer: ");
}

} // namespace

int stsctl_cmd_backup(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io)
{
    image_def_t d;
    int exit = 0;
    if (!check_chunk(io, &d, &exit))
        return exit;
    // The source is opened before connecting, so a missing file or a command that cannot start
    // fails without touching the appliance.
    source_t src;
    if (int err = src.open_source(io))
        return local_error("open " + (io.from_command.empty() ? io.file : io.from_command), err);
    progress_t prog;
    struct stat st;
    // The size, and with it the time estimate, is known only for a regular file, not for a pipe or
    // terminal.
    if (fstat(src.fd, &st) == 0 && S_ISREG(st.st_mode))
        prog.total = (uint64_t)st.st_size;
    int pause = diag_close_pause_s();

    open_server_t s;
    if (int e = open_server(p, o, &s))
        return e;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    sts_image_handle_t img = nullptr;
    int rc = v9(p) ? stsctl_ops(&p)->create_image(&ref, &d.d9, 0, &img)
                   : ops10(p)->create_image(&ref, &d.d10, 0, &img);
    if (rc != 0)
        return rc == STS_ENOENT ? stsctl_fail_lsu(o, "create image " + io.image, rc)
                                : stsctl_fail_sts("create image " + io.image, rc);
    // Signals are caught only once the image exists; before that SIGINT ends the program with its
    // default action.
    catch_signals();
    stsctl_note("created image %s in %s; writing", io.image.c_str(), o.lsu.c_str());
    // Restarted here so connecting and creating the image do not count as transfer time.
    prog.start = clock_type::now();
    uint64_t offset = 0;
    int status = backup_transfer(p, io, src, img, prog, &offset);
    // The producer is killed only when the transfer failed or was interrupted; after a clean end
    // it is waited for and its exit status checked.
    std::string producer = src.finish(status != 0 || g_signal != 0);
    if (status == 0 && g_signal == 0 && !producer.empty())
        status = stsctl_fail(STSCTL_EXIT_FAILURE, "producer", producer,
                             "the image " + io.image + " is left incomplete");
    double transfer_s = prog.seconds();
    bool complete = status == 0 && g_signal == 0;
    int crc;
    {
        /* Complete only when every byte was written and the producer
         * succeeded; anything else leaves the image incomplete. */
        stsctl_watch_t w("close image " + io.image, complete ? pause : 0);
        // The completion flag is 1 only on the clean path; only then is the watch extended by the
        // plugin's close pause.
        crc = stsctl_ops(&p)->close_image(img, complete ? 1 : 0);
    }
    double close_s = prog.seconds() - transfer_s;
    if (g_signal != 0) {
        int sig = g_signal;
        // The exit code is STSCTL_EXIT_SIGNAL plus the signal number; the interruption is reported
        // in place of any earlier or close error.
        return stsctl_fail(STSCTL_EXIT_SIGNAL + sig, "interrupted",
                           std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                               " after " + std::to_string(offset) + " bytes: image " + io.image +
                               " was closed incomplete",
                           "delete it with stsctl delete " + o.server + " " + o.lsu + " " +
                               io.image);
    }
    // A close error is reported only when nothing failed earlier, so the first failure stays the
    // one reported.
    if (crc != 0 && status == 0)
        status = stsctl_fail_sts("close image " + io.image, crc);
    prog.show("backup", offset, true);
    if (status == 0)
        summary("backup", io.image, offset, transfer_s, close_s, pause, false);
    // Figures are fetched with a fresh property lookup and only after the summary, since they
    // extend its JSON result.
    if (status == 0)
        backup_figures(p, &ref, d);
    return status;
}

namespace {

/* Where a restore writes: refuses a terminal, and an existing file without
 * --force. 0, or the exit code after the report. */
int open_target(const stsctl_image_opts_t &io, int *fd)
{
    if (io.file == "-") {
        if (isatty(STDOUT_FILENO))
            return stsctl_fail(STSCTL_EXIT_USAGE, "usage",
                               "refusing to write image data to a terminal",
                               "give a FILE, or redirect standard output to one");
        *fd = STDOUT_FILENO;
        return 0;
    }
    // Without --force O_EXCL refuses any existing file; with it an existing file is truncated.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (io.force ? O_TRUNC : O_EXCL);
    *fd = open(io.file.c_str(), flags, 0644);
    if (*fd >= 0)
        return 0;
    if (errno == EEXIST)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", io.file + " exists",
                           "add --force to overwrite it");
    return local_error("open " + io.file, errno);
}

int restore_transfer(const stsctl_plugin_t &p, const stsctl_image_opts_t &io,
                     sts_image_handle_t img, int fd, progress_t &prog, uint64_t *offset)
{
    std::vector<uint8_t> buf(io.chunk);
    for (;;) {
        uint64_t got = 0;
        int rc;
        {
            stsctl_watch_t w("read image " + io.image);
            // The offset advances by what each read returned; a read returning 0 bytes ends the
            // loop.
            rc = stsctl_ops(&p)->read_image(img, buf.data(), buf.size(), *offset, &got);
        }
        if (rc != 0) {
            const char *kind = nullptr;
            if (stsctl_exit_of(rc, &kind) == STSCTL_EXIT_CONNECTION)
                return stsctl_fail_sts("read image " + io.image, rc,
                                       "the connection to the appliance was lost after " +
                                           std::to_string(*offset) + " of " +
                                           std::to_string(prog.total) +
                                           " bytes; the restore is incomplete: run it again");
            return stsctl_fail_sts("read image " + io.image, rc);
        }
        if (got == 0)
            return 0;
        if (!write_full(fd, buf.data(), (size_t)got))
            return local_error("write " + io.file, errno);
        *offset += got;
        prog.show("restore", *offset);
    }
}

} // namespace

int stsctl_cmd_restore(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                       const stsctl_image_opts_t &io)
{
    image_def_t d;
    int exit = 0;
    if (!check_chunk(io, &d, &exit))
        return exit;
    bool to_stdout = io.file == "-";
    // Set before anything is reported, since from here on standard output may carry image data.
    stsctl_out.data_on_stdout = to_stdout;
    int fd = -1;
    if (int e = open_target(io, &fd))
        return e;
    int status = 0;
    uint64_t offset = 0;
    progress_t prog;
    {
        open_server_t s;
        status = open_server(p, o, &s);
        image_info_t props;
        if (status == 0) {
            sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
            // The properties are fetched first so the expected size is known; a lookup failure
            // falls through to the same not-found report as a failed open.
            int rc = prop_byname(p, &ref, d, &props);
            sts_image_handle_t img = nullptr;
            if (rc == 0)
                rc = v9(p) ? stsctl_ops(&p)->open_image(&ref, &d.d9, STS_O_READ, &img)
                           : ops10(p)->open_image(&ref, &d.d10, STS_O_READ, &img);
            if (rc != 0)
                status = image_not_found(p, o, io, s.sh, "open image " + io.image, rc);
            if (img != nullptr) {
                prog.total = props.size;
                prog.start = clock_type::now();
                status = restore_transfer(p, io, img, fd, prog, &offset);
                // A transfer that ends cleanly but short of the listed size still fails, e.g. 900
                // of 1000 bytes.
                if (status == 0 && offset != props.size)
                    status = stsctl_fail(STSCTL_EXIT_FAILURE, "short",
                                         "restore of " + io.image + " delivered " +
                                             std::to_string(offset) + " of " +
                                             std::to_string(props.size) + " bytes");
                int crc = stsctl_ops(&p)->close_image(img, 0);
                // As in backup, a close error only counts when nothing failed before it.
                if (crc != 0 && status == 0)
                    status = stsctl_fail_sts("close image " + io.image, crc);
            }
        }
    }
    if (!to_stdout && close(fd) != 0 && status == 0)
        status = local_error("close " + io.file, errno);
    /* A file this restore could not finish is no copy of the image. */
    if (status != 0 && !to_stdout && unlink(io.file.c_str()) == 0 && offset > 0 && !o.json)
        fprintf(stderr, "  the partial %s was removed\n", io.file.c_str());
    prog.show("restore", offset, true);
    if (status == 0)
        summary("restore", io.image, offset, prog.seconds(), -1, 0, to_stdout);
    return status;
}

int stsctl_cmd_delete(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "image name or date too long");
    open_server_t s;
    if (int e = open_server(p, o, &s))
        return e;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    // Any failure, not only STS_ENOENT, goes through image_not_found, which reports codes other
    // than STS_ENOENT unchanged.
    int rc = v9(p) ? stsctl_ops(&p)->delete_image(&ref, &d.d9, 0)
                   : ops10(p)->delete_image(&ref, &d.d10, 0);
    if (rc != 0)
        return image_not_found(p, o, io, s.sh, "delete image " + io.image, rc);
    stsctl_set_result({{"deleted", io.image}, {"lsu", o.lsu}});
    if (stsctl_chatty())
        printf("deleted %s from %s\n", io.image.c_str(), o.lsu.c_str());
    return 0;
}

int stsctl_cmd_image(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                     const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "image name or date too long");
    open_server_t s;
    if (int e = open_server(p, o, &s))
        return e;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    image_info_t i;
    int rc = prop_byname(p, &ref, d, &i);
    if (rc != 0)
        return image_not_found(p, o, io, s.sh, "image properties " + io.image, rc);
    stsctl_set_result(info_json(i));
    if (o.json)
        return 0;
    printf("image:     %s\n", i.basename.c_str());
    printf("date:      %s\n", i.date.c_str());
    printf("size:      %s (%llu bytes)\n", stsctl_iec(i.size).c_str(), (unsigned long long)i.size);
    printf("flags:     0x%x\n", (unsigned)i.flags);
    printf("state:     %s\n", (i.flags & 4) != 0 ? "complete" : "incomplete");
    velt_figures_t f = velt_figures(i);
    printf("transport: %s\n", f.block_transfer ? "block transfer (deduplicated)" : "data mover");
    if (f.block_transfer)
        print_velt_figures(stdout, f, "           ");
    return 0;
}

// Returns a raw STS code and reports nothing, leaving the report to the caller: STS_EINVAL for a
// name or date too long, otherwise the plugin's code.
int stsctl_image_handle(const stsctl_plugin_t &p, sts_server_handle_t sh, const std::string &lsu,
                        const std::string &image, const std::string &date, int mode,
                        sts_image_handle_t *out, uint64_t *size)
{
    stsctl_image_opts_t io;
    io.image = image;
    io.date = date;
    image_def_t d;
    int rc = make_def(io, &d);
    if (rc != 0)
        return rc;
    sts_lsu_t ref = lsu_ref(sh, lsu);
    // Mode 0 creates a new image; any other mode looks up the image's properties first, giving its
    // size to `size` when that is non-null, and then opens it with that mode.
    if (mode == 0)
        return v9(p) ? stsctl_ops(&p)->create_image(&ref, &d.d9, 0, out)
                     : ops10(p)->create_image(&ref, &d.d10, 0, out);
    image_info_t props;
    rc = prop_byname(p, &ref, d, &props);
    if (rc == 0 && size != nullptr)
        *size = props.size;
    if (rc == 0)
        rc = v9(p) ? stsctl_ops(&p)->open_image(&ref, &d.d9, mode, out)
                   : ops10(p)->open_image(&ref, &d.d10, mode, out);
    return rc;
}

int stsctl_image_not_found(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                           const stsctl_image_opts_t &io, sts_server_handle_t sh,
                           const std::string &what, int rc)
{
    // Gives other commands the same not-found diagnosis that restore, delete and image use.
    return image_not_found(p, o, io, sh, what, rc);
}

