/*
 * stsctl_image.cpp - image list, backup, restore, delete and image
 * properties through whichever operation table the plugin handed out
 * (version 9 records, or version 10 records for tables 10 and 11).
 */
#include "stsctl_image.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "sts_codes.h"

namespace {

using nlohmann::json;
using clock_type = std::chrono::steady_clock;

std::string bounded(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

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
    if (io.image.size() >= sizeof d->d9.img_basename || io.date.size() >= sizeof d->d9.img_date)
        return STS_EINVAL;
    memcpy(d->d9.img_basename, io.image.c_str(), io.image.size());
    memcpy(d->d9.img_date, io.date.c_str(), io.date.size());
    d->d10.img_value0 = 7;
    memcpy(d->d10.img_basename, d->d9.img_basename, sizeof d->d9.img_basename);
    memcpy(d->d10.img_date, d->d9.img_date, sizeof d->d9.img_date);
    return 0;
}

struct image_info_t {
    std::string basename, date;
    uint64_t size = 0;
    int32_t flags = 0;
};

json info_json(const image_info_t &i)
{
    return {{"image", i.basename},
            {"date", i.date},
            {"size", i.size},
            {"flags", i.flags},
            {"complete", (i.flags & 4) != 0}};
}

int prop_byname(const stsctl_plugin_t &p, const sts_lsu_t *ref, const image_def_t &d,
                image_info_t *out)
{
    if (v9(p)) {
        sts_image_info_v9_t i;
        memset(&i, 0, sizeof i);
        int rc = stsctl_ops(&p)->get_image_prop_byname(ref, &d.d9, &i);
        if (rc == 0)
            *out = {bounded(i.img_def.img_basename, sizeof i.img_def.img_basename),
                    bounded(i.img_def.img_date, sizeof i.img_def.img_date), i.img_size,
                    i.img_info_flags};
        return rc;
    }
    sts_image_info_v10_t i;
    memset(&i, 0, sizeof i);
    int rc = ops10(p)->get_image_prop_byname(ref, &d.d10, &i);
    if (rc == 0)
        *out = {bounded(i.img_def.img_basename, sizeof i.img_def.img_basename),
                bounded(i.img_def.img_date, sizeof i.img_def.img_date), i.img_size,
                i.img_info_flags};
    return rc;
}

/* Progress on a terminal only: bytes, rate and, when the total is known, an
 * estimate of the time left. */
struct progress_t {
    bool on = isatty(STDERR_FILENO) != 0;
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
        if (!final && now - last < std::chrono::milliseconds(250))
            return;
        last = now;
        double s = seconds();
        double rate = s > 0 ? (double)done / s / 1048576.0 : 0.0;
        char eta[48] = "";
        if (total > done && rate > 0)
            snprintf(eta, sizeof eta, ", about %.0f s left",
                     (double)(total - done) / 1048576.0 / rate);
        fprintf(stderr, "\r%s: %.1f MiB, %.1f MiB/s%s\033[K", what, (double)done / 1048576.0,
                rate, eta);
        if (final)
            fputc('\n', stderr);
        fflush(stderr);
    }
};

/* The summary of a transfer: JSON or one line, on standard output unless
 * the data itself goes there. */
void summary(const char *what, const std::string &image, uint64_t bytes, double s, bool json_out,
             bool data_on_stdout)
{
    FILE *out = data_on_stdout ? stderr : stdout;
    double rate = s > 0 ? (double)bytes / s / 1048576.0 : 0.0;
    if (json_out) {
        json j = {{"operation", what}, {"image", image}, {"bytes", bytes},
                  {"seconds", s},      {"mib_per_second", rate}};
        fprintf(out, "%s\n", j.dump().c_str());
    } else {
        fprintf(out, "%s %s: %llu bytes in %.2f s (%.1f MiB/s)\n", what, image.c_str(),
                (unsigned long long)bytes, s, rate);
    }
}

int local_error(const std::string &what, int err, bool json_out)
{
    if (json_out) {
        json j = {{"error", err}, {"message", strerror(err)}, {"operation", what}};
        std::cerr << j.dump() << "\n";
    } else {
        fprintf(stderr, "stsctl: %s failed: %s\n", what.c_str(), strerror(err));
    }
    return 1;
}

/* Reads up to n bytes (short only at the end); -1 with errno on failure. */
ssize_t read_full(int fd, uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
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
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    return true;
}

} // namespace

int stsctl_cmd_images(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    sts_image_list_handle_t list = nullptr;
    int rc = stsctl_ops(&p)->open_image_list(&ref, 0, &list);
    if (rc != 0)
        return stsctl_report_error("open image list " + o.lsu, rc, o.json);
    std::vector<image_info_t> images;
    for (;;) {
        image_def_t d;
        memset(&d, 0, sizeof d);
        rc = v9(p) ? stsctl_ops(&p)->list_image(list, &d.d9) : ops10(p)->list_image(list, &d.d10);
        if (rc != 0)
            break;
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
        if (prop_byname(p, &ref, d, &props) == 0) {
            i.size = props.size;
            i.flags = props.flags;
        }
        images.push_back(i);
    }
    int crc = stsctl_ops(&p)->close_image_list(list);
    if (rc != STS_ENO_MORE)
        return stsctl_report_error("list images of " + o.lsu, rc, o.json);
    if (crc != 0)
        return stsctl_report_error("close image list", crc, o.json);
    if (o.json) {
        json a = json::array();
        for (const image_info_t &i : images)
            a.push_back(info_json(i));
        std::cout << json{{"lsu", o.lsu}, {"images", a}}.dump(2) << "\n";
    } else {
        printf("%-40s %-20s %15s  %s\n", "IMAGE", "DATE", "SIZE", "STATE");
        for (const image_info_t &i : images)
            printf("%-40s %-20s %15llu  %s\n", i.basename.c_str(), i.date.c_str(),
                   (unsigned long long)i.size, (i.flags & 4) != 0 ? "complete" : "incomplete");
    }
    return 0;
}

int stsctl_cmd_backup(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0 || io.chunk == 0 || io.chunk > (1ull << 30)) {
        fprintf(stderr, "stsctl: image name, date or --chunk out of range\n");
        return 2;
    }
    bool from_stdin = io.file == "-";
    int fd = from_stdin ? STDIN_FILENO : open(io.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return local_error("open " + io.file, errno, o.json);
    progress_t prog;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        prog.total = (uint64_t)st.st_size;

    open_server_t s;
    if (open_server(p, o, &s) != 0) {
        if (!from_stdin)
            close(fd);
        return 1;
    }
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    sts_image_handle_t img = nullptr;
    int rc = v9(p) ? stsctl_ops(&p)->create_image(&ref, &d.d9, 0, &img)
                   : ops10(p)->create_image(&ref, &d.d10, 0, &img);
    if (rc != 0) {
        if (!from_stdin)
            close(fd);
        return stsctl_report_error("create image " + io.image, rc, o.json);
    }
    std::vector<uint8_t> buf(io.chunk);
    uint64_t offset = 0;
    int status = 0;
    for (;;) {
        ssize_t n = read_full(fd, buf.data(), buf.size());
        if (n < 0) {
            status = local_error("read " + io.file, errno, o.json);
            break;
        }
        if (n == 0)
            break;
        uint64_t written = 0;
        rc = stsctl_ops(&p)->write_image(img, buf.data(), (uint64_t)n, offset, &written);
        if (rc == 0 && written != (uint64_t)n)
            rc = STS_ENOSPC;
        if (rc != 0) {
            status = stsctl_report_error("write image " + io.image, rc, o.json);
            break;
        }
        offset += written;
        prog.show("backup", offset);
        if ((size_t)n < buf.size())
            break;
    }
    if (!from_stdin)
        close(fd);
    /* Complete only when every byte was written. */
    int crc = stsctl_ops(&p)->close_image(img, status == 0 ? 1 : 0);
    if (crc != 0 && status == 0)
        status = stsctl_report_error("close image " + io.image, crc, o.json);
    prog.show("backup", offset, true);
    if (status == 0)
        summary("backup", io.image, offset, prog.seconds(), o.json, false);
    return status;
}

int stsctl_cmd_restore(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                       const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0 || io.chunk == 0 || io.chunk > (1ull << 30)) {
        fprintf(stderr, "stsctl: image name, date or --chunk out of range\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bool to_stdout = io.file == "-";
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    image_info_t props;
    int rc = prop_byname(p, &ref, d, &props);
    if (rc != 0)
        return stsctl_report_error("image properties " + io.image, rc, o.json);
    sts_image_handle_t img = nullptr;
    rc = v9(p) ? stsctl_ops(&p)->open_image(&ref, &d.d9, STS_O_READ, &img)
               : ops10(p)->open_image(&ref, &d.d10, STS_O_READ, &img);
    if (rc != 0)
        return stsctl_report_error("open image " + io.image, rc, o.json);
    int fd = to_stdout ? STDOUT_FILENO
                       : open(io.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        stsctl_ops(&p)->close_image(img, 0);
        return local_error("open " + io.file, err, o.json);
    }
    progress_t prog;
    prog.total = props.size;
    std::vector<uint8_t> buf(io.chunk);
    uint64_t offset = 0;
    int status = 0;
    for (;;) {
        uint64_t got = 0;
        rc = stsctl_ops(&p)->read_image(img, buf.data(), buf.size(), offset, &got);
        if (rc != 0) {
            status = stsctl_report_error("read image " + io.image, rc, o.json);
            break;
        }
        if (got == 0)
            break;
        if (!write_full(fd, buf.data(), (size_t)got)) {
            status = local_error("write " + io.file, errno, o.json);
            break;
        }
        offset += got;
        prog.show("restore", offset);
    }
    if (status == 0 && offset != props.size) {
        fprintf(stderr, "stsctl: restore of %s delivered %llu of %llu bytes\n", io.image.c_str(),
                (unsigned long long)offset, (unsigned long long)props.size);
        status = 1;
    }
    if (!to_stdout && close(fd) != 0 && status == 0)
        status = local_error("close " + io.file, errno, o.json);
    int crc = stsctl_ops(&p)->close_image(img, 0);
    if (crc != 0 && status == 0)
        status = stsctl_report_error("close image " + io.image, crc, o.json);
    prog.show("restore", offset, true);
    if (status == 0)
        summary("restore", io.image, offset, prog.seconds(), o.json, to_stdout);
    return status;
}

int stsctl_cmd_delete(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0) {
        fprintf(stderr, "stsctl: image name or date too long\n");
        return 2;
    }
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    int rc = v9(p) ? stsctl_ops(&p)->delete_image(&ref, &d.d9, 0)
                   : ops10(p)->delete_image(&ref, &d.d10, 0);
    if (rc != 0)
        return stsctl_report_error("delete image " + io.image, rc, o.json);
    if (o.json)
        std::cout << json{{"deleted", io.image}, {"lsu", o.lsu}}.dump() << "\n";
    else
        printf("deleted %s from %s\n", io.image.c_str(), o.lsu.c_str());
    return 0;
}

int stsctl_cmd_image(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                     const stsctl_image_opts_t &io)
{
    image_def_t d;
    if (make_def(io, &d) != 0) {
        fprintf(stderr, "stsctl: image name or date too long\n");
        return 2;
    }
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_t ref = lsu_ref(s.sh, o.lsu);
    image_info_t i;
    int rc = prop_byname(p, &ref, d, &i);
    if (rc != 0)
        return stsctl_report_error("image properties " + io.image, rc, o.json);
    if (o.json) {
        std::cout << info_json(i).dump(2) << "\n";
    } else {
        printf("image:     %s\n", i.basename.c_str());
        printf("date:      %s\n", i.date.c_str());
        printf("size:      %llu\n", (unsigned long long)i.size);
        printf("flags:     0x%x\n", (unsigned)i.flags);
        printf("state:     %s\n", (i.flags & 4) != 0 ? "complete" : "incomplete");
    }
    return 0;
}
