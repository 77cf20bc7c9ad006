/*
 * soak_host.cpp - the soak's host: one long-lived process that loads the
 * plugin with dlopen and runs STREAMS threads against one appliance for
 * MINUTES. Each thread loops: a backup of a random size (pseudo-random
 * bytes from a seed, so nothing is kept in memory), abandoned at a random
 * point one time in four (closed without the completion flag); a restore
 * of each complete image, compared byte for byte; then the image is deleted
 * (the last two of each thread are kept). At the end every image still
 * listed complete is restored and compared again. The host's RSS is sampled
 * while the streams run: after the warm-up, the largest, the last.
 *
 *   soak_host PLUGIN SERVER-NAME USER PASSWORD LSU MINUTES STREAMS
 *
 * Exit 0 when every check held; 1 otherwise (each failure is printed).
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sts_codes.h"
#include "sts_host.h"

namespace {

const sts_ops_v11_t *ops;
const char *server, *lsu_name;
sts_cred_t cred;
std::atomic<int> failures{0};
std::atomic<uint64_t> bytes_in{0}, bytes_out{0}, backups{0}, aborted{0}, restores{0};
std::mutex lock;                        /* guards kept */
std::map<std::string, std::pair<uint64_t, uint64_t>> kept; /* name -> (seed, size) */

void fail(const std::string &what, int rc) {
    failures++;
    fprintf(stderr, "soak: %s failed: %d\n", what.c_str(), rc);
}

/* The bytes of an image at [off, off + n): a function of (seed, offset). */
void fill(uint64_t seed, uint64_t off, uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint64_t x = seed ^ ((off + i) >> 3) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        p[i] = (uint8_t)(x >> (8 * ((off + i) & 7)));
    }
}

sts_lsu_t lsu_of(sts_server_handle_t sh) {
    sts_lsu_t l;
    memset(&l, 0, sizeof l);
    l.sh = sh;
    snprintf(l.lsu_name, sizeof l.lsu_name, "%s", lsu_name);
    return l;
}

sts_image_def_v10_t def_of(const std::string &name) {
    sts_image_def_v10_t d;
    memset(&d, 0, sizeof d);
    d.img_value0 = 7;
    snprintf(d.img_basename, sizeof d.img_basename, "%s", name.c_str());
    return d;
}

/* Writes the image, stopping at `stop` (< size: abandoned). True when it
 * was closed complete. */
bool backup(sts_server_handle_t sh, const std::string &name, uint64_t seed, uint64_t size,
            uint64_t stop) {
    sts_lsu_t l = lsu_of(sh);
    sts_image_def_v10_t d = def_of(name);
    sts_image_handle_t img = nullptr;
    int rc = ops->create_image(&l, &d, 0, &img);
    if (rc != 0) {
        fail("create " + name, rc);
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    uint64_t off = 0;
    while (rc == 0 && off < stop) {
        size_t n = (size_t)std::min<uint64_t>(buf.size(), stop - off);
        fill(seed, off, buf.data(), n);
        uint64_t w = 0;
        rc = ops->write_image(img, buf.data(), n, off, &w);
        off += w;
        bytes_in += w;
    }
    if (rc != 0)
        fail("write " + name, rc);
    bool complete = rc == 0 && stop == size;
    int crc = ops->close_image(img, complete ? 1 : 0);
    if (complete && crc != 0) {
        fail("close " + name, crc);
        return false;
    }
    return complete;
}

/* Reads the image whole and compares it with its bytes. */
void verify(sts_server_handle_t sh, const std::string &name, uint64_t seed, uint64_t size) {
    sts_lsu_t l = lsu_of(sh);
    sts_image_def_v10_t d = def_of(name);
    sts_image_handle_t img = nullptr;
    int rc = ops->open_image(&l, &d, STS_O_READ, &img);
    if (rc != 0)
        return fail("open " + name, rc);
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    uint64_t off = 0;
    for (;;) {
        uint64_t n = 0;
        rc = ops->read_image(img, got.data(), got.size(), off, &n);
        if (rc != 0 || n == 0)
            break;
        fill(seed, off, want.data(), (size_t)n);
        if (off + n > size || memcmp(got.data(), want.data(), (size_t)n) != 0) {
            fail("compare " + name + " at " + std::to_string(off), -1);
            break;
        }
        off += n;
        bytes_out += n;
    }
    if (rc != 0 && rc != STS_ENO_MORE)
        fail("read " + name, rc);
    else if (off != size)
        fail("size of " + name + " " + std::to_string(off) + " of " + std::to_string(size), -1);
    ops->close_image(img, 0);
    restores++;
}

void remove(sts_server_handle_t sh, const std::string &name) {
    sts_lsu_t l = lsu_of(sh);
    sts_image_def_v10_t d = def_of(name);
    int rc = ops->delete_image(&l, &d, 0);
    if (rc != 0)
        fail("delete " + name, rc);
}

void stream(int id, std::chrono::steady_clock::time_point end) {
    std::mt19937_64 rnd((uint64_t)id * 7919 + 1);
    sts_session_t session;
    memset(&session, 0, sizeof session);
    sts_server_handle_t sh = nullptr;
    int rc = ops->open_server(&session, server, &cred, "", &sh);
    if (rc != 0)
        return fail("open server", rc);
    std::vector<std::string> mine;
    for (int n = 0; std::chrono::steady_clock::now() < end; n++) {
        std::string name = "soak" + std::to_string(id) + "-" + std::to_string(n);
        uint64_t size = rnd() % (24ull << 20), seed = rnd();
        bool abort_it = rnd() % 4 == 0;
        uint64_t stop = abort_it && size > 0 ? rnd() % size : size;
        if (backup(sh, name, seed, size, stop)) {
            backups++;
            verify(sh, name, seed, size);
            std::lock_guard<std::mutex> g(lock);
            kept[name] = {seed, size};
        } else {
            aborted++;
        }
        mine.push_back(name);
        if (mine.size() > 2) {
            remove(sh, mine.front());
            std::lock_guard<std::mutex> g(lock);
            kept.erase(mine.front());
            mine.erase(mine.begin());
        }
    }
    ops->close_server(sh);
}

long rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    if (f != nullptr)
        fclose(f);
    return kib;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: soak_host PLUGIN SERVER-NAME USER PASSWORD LSU MINUTES STREAMS\n");
        return 2;
    }
    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto init = dl != nullptr ? (stspi_init_fn_t)dlsym(dl, "stspi_init") : nullptr;
    sts_plugin_info_t info;
    memset(&info, 0, sizeof info);
    if (init == nullptr || init(11, nullptr, &info) != 0) {
        fprintf(stderr, "soak: cannot load %s\n", argv[1]);
        return 1;
    }
    ops = static_cast<const sts_ops_v11_t *>(info.ops);
    server = argv[2];
    memset(&cred, 0, sizeof cred);
    size_t ulen = strlen(argv[3]);
    snprintf(cred.data, sizeof cred.data, "%s", argv[3]);
    snprintf(cred.data + ulen + 1, sizeof cred.data - ulen - 1, "%s", argv[4]);
    lsu_name = argv[5];
    double minutes = atof(argv[6]);
    int streams = atoi(argv[7]);

    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::milliseconds((long)(minutes * 60000));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; i++)
        threads.emplace_back(stream, i, end);
    /* RSS while the streams run: sampled every second; the first sample
     * after the warm-up (a tenth of the run, at most a minute), the largest
     * and the last before the end. */
    auto warm = t0 + std::min(std::chrono::milliseconds(60000),
                              std::chrono::milliseconds((long)(minutes * 6000)));
    long rss_start = -1, rss_max = -1, rss_end = -1;
    while (std::chrono::steady_clock::now() + std::chrono::seconds(1) < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::chrono::steady_clock::now() < warm)
            continue;
        rss_end = rss_kib();
        rss_start = rss_start < 0 ? rss_end : rss_start;
        rss_max = std::max(rss_max, rss_end);
    }
    for (std::thread &t : threads)
        t.join();

    /* Every image kept complete restores exactly. */
    sts_session_t session;
    memset(&session, 0, sizeof session);
    sts_server_handle_t sh = nullptr;
    int rc = ops->open_server(&session, server, &cred, "", &sh);
    if (rc != 0) {
        fail("final open server", rc);
    } else {
        for (const auto &k : kept)
            verify(sh, k.first, k.second.first, k.second.second);
        ops->close_server(sh);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("soak: %d streams, %.1f min: %llu complete backups (each restored and compared), "
           "%llu abandoned, %llu restores; %.2f GiB written, %.2f GiB read\n",
           streams, s / 60, (unsigned long long)backups.load(),
           (unsigned long long)aborted.load(), (unsigned long long)restores.load(),
           bytes_in.load() / 1073741824.0, bytes_out.load() / 1073741824.0);
    printf("soak: host RSS %ld KiB after warm-up, %ld KiB at most, %ld KiB at the end; "
           "%d failures\n",
           rss_start, rss_max, rss_end, failures.load());
    ops->terminate();
    return failures.load() == 0 ? 0 : 1;
}
