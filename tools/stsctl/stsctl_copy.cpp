/*
 * stsctl_copy.cpp - stsctl copy and synth: the host's side of an optimized
 * duplication (open the source for read, create the target, copy extents
 * of --chunk bytes, close the source, then the target with the completion
 * flag) and of an optimized synthesis (open each source once, create the
 * new image, include the ranges one after another, close). The requests the
 * plugin sends are counted from the log lines it offers the host.
 */
#include "stsctl_copy.h"

#include <chrono>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "qv_diag.h"
#include "sts_codes.h"
#include "stsctl_out.h"

namespace {

using nlohmann::json;
using clock_type = std::chrono::steady_clock;

/* Requests of each kind the plugin said it sent (its log lines). */
struct request_count_t {
    // Counters that count_line bumps from the plugin's log lines; copy reports copies and synth
    // reports includes, as the server requests the plugin made, which can differ from the number
    // of host calls.
    uint64_t copies = 0;
    uint64_t includes = 0;
};

// Installed as the session's log_fn, with user_data pointing at a request_count_t; the level
// argument is ignored. A line holding both marker strings counts only as a copy because of the
// else.
void count_line(void *user, const char *msg, int)
{
    auto *c = static_cast<request_count_t *>(user);
    if (strstr(msg, "send OST_COPY_EXTENT") != nullptr)
        c->copies++;
    else if (strstr(msg, "sending include in image req") != nullptr)
        c->includes++;
}

// Uses the steady clock, so the seconds reported are not disturbed by wall-clock changes during a
// long copy.
double since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The result document is set on every call; the human summary line is printed only when
// stsctl_chatty() is true.
void report(const char *what, const std::string &image, uint64_t bytes, double s, double close_s,
            int pause_s, uint64_t calls, uint64_t requests)
{
    stsctl_set_result({{"operation", what},
                       {"image", image},
                       {"bytes", bytes},
                       {"seconds", s},
                       {"close_seconds", close_s},
                       {"close_pause_seconds", pause_s},
                       {"host_calls", calls},
                       {"server_requests", requests}});
    if (!stsctl_chatty())
        return;
    printf("%s %s: %llu bytes (%s) in %.2f s, %llu host calls, %llu server requests; close "
           "%.2f s",
           what, image.c_str(), (unsigned long long)bytes, stsctl_iec(bytes).c_str(), s,
           (unsigned long long)calls, (unsigned long long)requests, close_s);
    // Only a positive pause gets the note; synth always passes 0, so its line never has it.
    if (pause_s > 0)
        printf(" (of which %d s is the pause the plugin makes at each completed close, "
               "LEGACY_BACKUP_OPT; not transfer time)",
               pause_s);
    printf("\n");
}

/* Closes the target (complete only when everything before succeeded) and
 * reports its failure; *close_s gets its duration. */
int close_target(const stsctl_plugin_t &p, sts_image_handle_t img, const std::string &name,
                 int status, int pause, double *close_s)
{
    // Timing starts before the watch so close_s covers the whole close, including any pause the
    // plugin makes there.
    auto t0 = clock_type::now();
    int crc;
    {
        // The pause goes to the watch only when the close will complete, since the plugin pauses
        // only at a completed close.
        stsctl_watch_t w("close image " + name, status == 0 ? pause : 0);
        // With an earlier failure the target is closed with the completion flag 0, so it is not
        // marked complete.
        crc = stsctl_ops(&p)->close_image(img, status == 0 ? 1 : 0);
    }
    *close_s = since(t0);
    // A close error replaces the status only when nothing failed before; an earlier failure keeps
    // its own code and report.
    if (crc != 0 && status == 0)
        status = stsctl_fail_sts("close image " + name, crc,
                                 "the image " + name + " is left incomplete");
    return status;
}

/* One SRCIMAGE:OFFSET:LENGTH (the image name may itself hold ':'). */
bool parse_range(const std::string &s, std::string *image, uint64_t *off, uint64_t *len)
{
    // The last two colons delimit OFFSET and LENGTH, and everything before them is the image. For
    // example, "a:b:0x10:4096" gives image "a:b", offset 16 and length 4096.
    size_t b = s.rfind(':');
    // The b == 0 guard keeps b - 1 from wrapping to npos, which would search the whole string. A
    // colon at index 0 means an empty image name, which is rejected.
    size_t a = b == std::string::npos || b == 0 ? std::string::npos : s.rfind(':', b - 1);
    if (a == std::string::npos || a == 0)
        return false;
    try {
        size_t used = 0;
        std::string o = s.substr(a + 1, b - a - 1), l = s.substr(b + 1);
        *off = std::stoull(o, &used, 0);
        if (used != o.size() || o[0] == '-')
            return false;
        *len = std::stoull(l, &used, 0);
        if (used != l.size() || l[0] == '-')
            return false;
    } catch (const std::exception &) {
        return false;
    }
    *image = s.substr(0, a);
    return true;
}

/* The copy itself, with both images open. */
int copy_extents(const stsctl_plugin_t &p, sts_image_handle_t tgt, sts_image_handle_t src,
                 uint64_t size, uint64_t chunk, uint64_t *done, uint64_t *calls)
{
    // *done is the same offset in source and target and stays valid on failure. With size 10 MiB
    // and chunk 4 MiB, the requests are 4, 4 and 2 MiB when each call copies all it was asked. A
    // size of 0 makes no call at all.
    while (*done < size) {
        uint64_t n = std::min<uint64_t>(chunk, size - *done), got = 0;
        int rc;
        {
            stsctl_watch_t w("copy extent at " + std::to_string(*done));
            // The plugin may copy less than n; done advances by got, so the next request resumes
            // where this one stopped.
            rc = stsctl_ops(&p)->copy_extent(tgt, *done, src, *done, n, 0, &got);
        }
        (*calls)++;
        if (rc != 0)
            return stsctl_fail_sts("copy extent at " + std::to_string(*done), rc);
        // A success that copied zero bytes would repeat the same request forever, so it is treated
        // as a failure.
        if (got == 0)
            return stsctl_fail(STSCTL_EXIT_FAILURE, "short",
                               "copy extent at " + std::to_string(*done) + " copied nothing");
        *done += got;
    }
    return 0;
}

} // namespace

int stsctl_cmd_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                    const stsctl_image_opts_t &io, const stsctl_copy_opts_t &co)
{
    // A chunk of 0 would make every request empty and fail only later, as "copied nothing".
    if (io.chunk == 0)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "--chunk must be at least 1");
    std::string to_image = co.to_image.empty() ? io.image : co.to_image;
    request_count_t count;
    // This pause is passed both to the target's close and to the report.
    int pause = diag_close_pause_s();
    open_server_t from, to_own;
    // Only the source session counts lines; a separate target session copies this session,
    // including log_fn and user_data, so its requests are counted as well.
    from.session.log_fn = count_line;
    from.session.user_data = &count;
    if (int e = open_server(p, o, &from))
        return e;
    /* The same appliance: one server handle for both images. */
    open_server_t *to = &from;
    // to_opts is built even for one server, because a failed create reports against the target
    // LSU.
    stsctl_server_opts_t to_opts = o;
    to_opts.server = co.to_server;
    to_opts.lsu = co.to_lsu;
    // An exact string comparison decides this. The same server with another LSU reuses the
    // source's handle.
    if (co.to_server != o.server) {
        to_own.session = from.session;
        if (int e = open_server(p, to_opts, &to_own))
            return e;
        to = &to_own;
    }
    sts_image_handle_t src = nullptr, tgt = nullptr;
    uint64_t size = 0;
    int rc = stsctl_image_handle(p, from.sh, o.lsu, io.image, io.date, STS_O_READ, &src, &size);
    if (rc != 0)
        return stsctl_image_not_found(p, o, io, from.sh, "open image " + io.image, rc);
    // Flags 0 create the target. Its --date is the source's.
    rc = stsctl_image_handle(p, to->sh, co.to_lsu, to_image, io.date, 0, &tgt, nullptr);
    if (rc != 0) {
        // The source is already open, so it is closed incomplete before the create failure is
        // returned.
        stsctl_ops(&p)->close_image(src, 0);
        return rc == STS_ENOENT ? stsctl_fail_lsu(to_opts, "create image " + to_image, rc)
                                : stsctl_fail_sts("create image " + to_image, rc);
    }
    stsctl_note("copying %s (%llu bytes) to %s in %s", io.image.c_str(), (unsigned long long)size,
                to_image.c_str(), co.to_lsu.c_str());
    auto t0 = clock_type::now();
    uint64_t done = 0, calls = 0;
    // The status is kept rather than returned, so both images are still closed after a failed
    // extent.
    int status = copy_extents(p, tgt, src, size, io.chunk, &done, &calls);
    /* The source's close sends what is still accumulated. */
    int src_rc;
    {
        stsctl_watch_t w("close image " + io.image);
        src_rc = stsctl_ops(&p)->close_image(src, 0);
    }
    // A source close error counts only if the copy itself succeeded, because extents still
    // accumulated are sent at that close.
    if (src_rc != 0 && status == 0)
        status = stsctl_fail_sts("copy of " + io.image + " (sent at the source's close)", src_rc);
    // s covers the extents and the source's close; the target's close is timed separately as
    // close_s.
    double s = since(t0), close_s = 0;
    status = close_target(p, tgt, to_image, status, pause, &close_s);
    // The report is made only on full success, with the plugin's own request count beside the host
    // calls.
    if (status == 0)
        report("copy", to_image, done, s, close_s, pause, calls, count.copies);
    return status;
}

int stsctl_cmd_synth(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                     const stsctl_image_opts_t &io, const stsctl_copy_opts_t &co)
{
    struct range_t {
        std::string image;
        uint64_t off, len;
    };
    std::vector<range_t> ranges;
    // Every range is parsed before anything is opened, so a malformed argument fails without
    // contacting the server.
    for (const std::string &r : co.ranges) {
        range_t x;
        if (!parse_range(r, &x.image, &x.off, &x.len))
            return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "\"" + r + "\" is no range",
                               "give SRCIMAGE:OFFSET:LENGTH (bytes; 0x for hexadecimal)");
        ranges.push_back(x);
    }
    // include_in_image exists only in table version 10 and later; this check comes after parsing,
    // so a bad range is reported first.
    if (p.info.op_version < 10)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage",
                           "include in image is not in the version 9 table",
                           "use --api 10 or 11 (the default)");
    request_count_t count;
    /* A close after includes through the server handle does not pause. */
    const int pause = 0;
    open_server_t s;
    s.session.log_fn = count_line;
    s.session.user_data = &count;
    if (int e = open_server(p, o, &s))
        return e;
    sts_image_handle_t tgt = nullptr;
    int rc = stsctl_image_handle(p, s.sh, o.lsu, io.image, io.date, 0, &tgt, nullptr);
    if (rc != 0)
        return rc == STS_ENOENT ? stsctl_fail_lsu(o, "create image " + io.image, rc)
                                : stsctl_fail_sts("create image " + io.image, rc);
    // One read handle per distinct source name, opened on first use and kept for later ranges. The
    // closes run in the map's name order.
    std::map<std::string, sts_image_handle_t> sources;
    auto t0 = clock_type::now();
    uint64_t done = 0, calls = 0;
    int status = 0;
    for (const range_t &r : ranges) {
        // operator[] inserts a null entry on first sight, and the reference lets the open store
        // its handle in the map.
        sts_image_handle_t &src = sources[r.image];
        if (src == nullptr) {
            // This copy only carries the source name into the not-found report.
            stsctl_image_opts_t so = io;
            so.image = r.image;
            rc = stsctl_image_handle(p, s.sh, o.lsu, r.image, io.date, STS_O_READ, &src, nullptr);
            if (rc != 0) {
                status = stsctl_image_not_found(p, o, so, s.sh, "open image " + r.image, rc);
                break;
            }
        }
        uint64_t got = 0;
        {
            stsctl_watch_t w("include " + r.image);
            // The cast relies on the op_version check above. The target offset is done, so ranges
            // land back to back in the order given. For example, a:0:100 then b:50:200 fill target
            // bytes 0–100 and 100–300.
            rc = static_cast<const sts_ops_v10_t *>(p.info.ops)
                     ->include_in_image(tgt, done, src, r.off, r.len, &got);
        }
        calls++;
        if (rc != 0) {
            status = stsctl_fail_sts("include " + r.image + " at " + std::to_string(r.off), rc);
            break;
        }
        // Advancing by got rather than r.len means a short include moves every later range down.
        done += got;
    }
    /* Cached includes go at the sources' closes. */
    for (auto &kv : sources) {
        // Skips entries left null, such as one whose open failed.
        if (kv.second == nullptr)
            continue;
        stsctl_watch_t w("close image " + kv.first);
        // Every opened source is closed even after a failure, because cached includes are sent at
        // these closes; only the first error is kept.
        int crc = stsctl_ops(&p)->close_image(kv.second, 0);
        if (crc != 0 && status == 0)
            status = stsctl_fail_sts("include from " + kv.first + " (sent at its close)", crc);
    }
    // secs includes the sources' closes but not the target's.
    double secs = since(t0), close_s = 0;
    status = close_target(p, tgt, io.image, status, pause, &close_s);
    if (status == 0)
        report("synth", io.image, done, secs, close_s, pause, calls, count.includes);
    return status;
}
