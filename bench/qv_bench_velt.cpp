/*
 * qv_bench_velt.cpp - qv-bench's block-transfer rows.
 *
 * Every byte is unique: stream s at offset a carries a 16 MiB random
 * pattern at a mod 16 MiB XOR a 64-bit key of (s, a / 1 MiB), so neither
 * a stream nor two streams repeat a chunk, and random bytes do not
 * compress. Making them costs a pass like memcpy on the caller's thread,
 * in every row alike.
 *
 * Children (each in a process of its own, the simulator in-process on an
 * address of 127.0.22.0/24, the plugin loaded with dlopen as a host does):
 *   path-velt  through the plugin with IO_PATH=4 (block transfer): a first
 *              backup, a second backup of the same bytes under another
 *              name, a restore of the first; one image per stream;
 *   path-dm    the same three with IO_PATH=1 (data mover);
 *   lib        the data mover client alone writing the bytes to a file,
 *              then libvelt64.so alone storing them as one BLOB, then
 *              storing them again (link statistics: actual tx of virtual).
 * Each prints one RESULT line per step; the parent prints the table with
 * the ratios to the data mover and the plain TCP limits of qv-bench's own
 * rows (when they ran).
 */
#include "qv_bench_velt.h"
#include "qv_bench_util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dm.h"
#include "sim.h"
#include "sts_host.h"
#include "velt2.h"

namespace {

using qvb::cpu_s;
using qvb::LSU;
using qvb::now_s;
using qvb::run_streams;
using qvb::selected;

const uint64_t MIB = 1ull << 20;
const size_t BASE_SZ = 16 * MIB;

struct vopts_t {
    uint64_t size = 0; /* bytes per stream */
    uint32_t wsize = 0;
    std::string base;
};

[[noreturn]] void die(const char *what, long long code)
{
    fprintf(stderr, "qv-bench velt: %s (%lld)\n", what, code);
    fflush(stderr);
    _exit(3);
}

/* ---- unique bytes --------------------------------------------------------- */

const std::vector<uint64_t> &base_words()
{
    static std::vector<uint64_t> w = [] {
        std::vector<uint64_t> v(BASE_SZ / 8);
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (uint64_t &e : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            e = x;
        }
        return v;
    }();
    return w;
}

uint64_t block_key(int stream, uint64_t block)
{
    uint64_t k = (block + 1) * 0x9E3779B97F4A7C15ull ^ ((uint64_t)stream + 1) * 0xC2B2AE3D27D4EB4Full;
    k ^= k >> 29;
    return k * 0xBF58476D1CE4E5B9ull;
}

/*
 * The bytes of a stream: the pattern over and over, the first word of
 * every 4 KiB mixed with the stream and the offset, so that every chunk is
 * unique and nothing compresses. They are stamped in place in a pool of
 * the stream's own (the pattern and room for one write), which costs 256
 * words per MiB rather than a pass over the bytes: the host's part of a
 * row stays small beside the plugin's.
 */
const uint64_t STAMP = 4096;

std::vector<std::vector<uint64_t>> &pools()
{
    static std::vector<std::vector<uint64_t>> p;
    return p;
}

/* Before the clock: a pool per stream for writes of up to `most` bytes. */
void make_pools(int streams, size_t most)
{
    const std::vector<uint64_t> &w = base_words();
    std::vector<std::vector<uint64_t>> &p = pools();
    if (p.size() < (size_t)streams)
        p.resize((size_t)streams);
    for (std::vector<uint64_t> &pool : p) {
        if (pool.size() >= (BASE_SZ + most) / 8 + 1)
            continue;
        pool.resize((BASE_SZ + most) / 8 + 1);
        for (size_t j = 0; j < pool.size(); j++)
            pool[j] = w[j % w.size()];
    }
}

/* [off, off + n) of stream `stream` (off a multiple of 8, n at most the
 * pools' write size): valid until the stream's next call. */
uint8_t *unique_bytes(int stream, uint64_t off, size_t n)
{
    const std::vector<uint64_t> &w = base_words();
    std::vector<uint64_t> &pool = pools()[(size_t)stream];
    size_t s0 = (size_t)(off % BASE_SZ);
    for (uint64_t a = (off + STAMP - 1) / STAMP * STAMP; a < off + n; a += STAMP) {
        size_t j = (s0 + (size_t)(a - off)) / 8;
        pool[j] = w[j % w.size()] ^ block_key(stream, a / STAMP);
    }
    return reinterpret_cast<uint8_t *>(pool.data()) + s0;
}

void result(const char *row, uint64_t bytes, double secs, double cpu, const std::string &extra)
{
    printf("RESULT %s %" PRIu64 " %.6f %.6f %s\n", row, bytes, secs, cpu,
           extra.empty() ? "-" : extra.c_str());
    fflush(stdout);
}

/* ---- children ------------------------------------------------------------- */

sim_t *start_sim(const std::string &addr, const std::string &store)
{
    sim_t *sim = nullptr;
    int rc = qvb::start_sim(addr, store, &sim);
    if (rc != 0)
        die("sim_start", rc);
    return sim;
}

struct plugin_t {
    const sts_ops_v9_t *ops = nullptr;
    sts_session_t session{};
    sts_server_handle_t sh = nullptr;
};

plugin_t load_plugin(const vopts_t &o, int io_path, const std::string &addr)
{
    std::string ini = "IO_PATH=" + std::to_string(io_path) + "\nLEGACY_BACKUP_OPT=0\n";
    const char *what = nullptr;
    int rc = 0;
    plugin_t p;
    p.ops = qvb::load_plugin(QV_BENCH_PLUGIN, o.base + "/win-velt-" + std::to_string(io_path),
                             ini, &what, &rc);
    if (p.ops == nullptr)
        die(what, rc);
    sts_cred_t cred = qvb::cred();
    std::string server = "QUARVELIN:quarvelin-sim:" + addr;
    if ((rc = p.ops->open_server(&p.session, server.c_str(), &cred, "", &p.sh)) != 0)
        die("open server", rc);
    return p;
}

/* One image per stream, written or read whole; 0 or the first failure. */
long long transfer(const vopts_t &o, plugin_t &p, const std::string &name, int streams, bool backup)
{
    std::atomic<long long> fail{0};
    run_streams(streams, [&](int i) {
        sts_lsu_t lsu{};
        lsu.sh = p.sh;
        snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", LSU);
        sts_image_def_v9_t d{};
        snprintf(d.img_basename, sizeof d.img_basename, "%s_%d", name.c_str(), i);
        snprintf(d.img_date, sizeof d.img_date, "%010d", 1700000000);
        sts_image_handle_t img = nullptr;
        int rc = backup ? p.ops->create_image(&lsu, &d, 0, &img)
                        : p.ops->open_image(&lsu, &d, STS_O_READ, &img);
        std::vector<uint8_t> buf(backup ? 0 : o.wsize);
        for (uint64_t off = 0; rc == 0 && off < o.size && fail == 0; off += o.wsize) {
            uint64_t n = std::min<uint64_t>(o.wsize, o.size - off), done = 0;
            uint8_t *want = unique_bytes(i, off, (size_t)n);
            rc = backup ? p.ops->write_image(img, want, n, off, &done)
                        : p.ops->read_image(img, buf.data(), n, off, &done);
            if (rc == 0 && (done != n || (!backup && memcmp(buf.data(), want, n) != 0)))
                rc = -2;
        }
        int crc = img != nullptr ? p.ops->close_image(img, backup && rc == 0 ? 1 : 0) : 0;
        if (rc != 0 || crc != 0)
            fail = rc != 0 ? rc : crc;
    });
    return fail;
}

/* First backup, second backup of the same bytes, restore; with the bytes
 * the block-transfer store gained in each backup. */
int child_path(const vopts_t &o, const std::string &addr, int streams, int io_path)
{
    sim_t *sim = start_sim(addr, o.base + "/velt-store-" + std::to_string(io_path));
    plugin_t p = load_plugin(o, io_path, addr);
    make_pools(streams, o.wsize);
    struct step_t {
        const char *row, *image;
        bool backup;
    } steps[] = {{"backup1", "first", true}, {"backup2", "second", true}, {"restore", "first", false}};
    for (const step_t &s : steps) {
        uint64_t before = sim_velt_counts(sim).stored_bytes;
        double c0 = cpu_s(), t0 = now_s();
        long long rc = transfer(o, p, s.image, streams, s.backup);
        double t1 = now_s(), c1 = cpu_s();
        if (rc != 0)
            die(s.row, rc);
        uint64_t gained = sim_velt_counts(sim).stored_bytes - before;
        result(s.row, o.size * (uint64_t)streams, t1 - t0, c1 - c0,
               s.backup ? "stored=" + std::to_string(gained) : "");
    }
    p.ops->close_server(p.sh);
    p.ops->terminate();
    sim_stop(sim);
    return 0;
}

/* The data mover client alone writing the bytes of stream 0 to a file. */
void lib_dm_write(const vopts_t &o, sim_t *sim, const std::string &addr)
{
    int rc = 0;
    dm_client_t *dc = dm_client_create(addr.c_str(), sim_dm_port(sim), nullptr, 0, nullptr, 0, &rc);
    if (dc == nullptr)
        die("dm_client_create", rc);
    make_pools(1, o.wsize);
    double c0 = cpu_s(), t0 = now_s();
    dm_file_t *df = dm_open(dc, "bench/velt-dm", DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC, &rc);
    if (df == nullptr)
        die("dm_open", rc);
    for (uint64_t off = 0; off < o.size; off += o.wsize) {
        uint32_t n = (uint32_t)std::min<uint64_t>(o.wsize, o.size - off);
        int got = dm_write(df, unique_bytes(0, off, n), off, n);
        if (got != (int)n)
            die("dm_write", got);
    }
    if ((rc = dm_close(df)) != 0)
        die("dm_close", rc);
    result("dm-write", o.size, now_s() - t0, cpu_s() - c0, "");
    dm_client_destroy(dc);
}

/* libvelt64.so alone: the bytes of stream 0 as one BLOB; the link figures. */
void lib_store(const vopts_t &o, const std::string &addr, const char *row)
{
    velt2_credential_t cr = nullptr;
    velt2_handle_t h = nullptr;
    velt2_session_t s = nullptr;
    velt2_store_t st = nullptr;
    make_pools(1, o.wsize);
    double c0 = cpu_s(), t0 = now_s();
    if (velt2_credential_create_password(VELT2_MODE_NONE, "", 0, &cr, nullptr) ||
        velt2_handle_create_remote_with_credential(addr.c_str(), SIM_VELT_PORT, 60,
                                                   "ost-no-encrypt", cr, 0, &h, nullptr) ||
        velt2_connect(h, 0, nullptr) || velt2_open(h, nullptr) ||
        velt2_session_create(h, 0, &s, nullptr) || velt2_session_start(s, 0, nullptr) ||
        velt2_store_create(s, 0, &st, nullptr) || velt2_store_start(st, 0x241, nullptr))
        die("library connect", 0);
    for (uint64_t off = 0; off < o.size; off += o.wsize) {
        uint32_t n = (uint32_t)std::min<uint64_t>(o.wsize, o.size - off);
        velt2_buffer_t b = nullptr;
        uint32_t rc = velt2_buffer_create(0, &b, nullptr);
        if (rc == 0)
            rc = velt2_buffer_attach_memory(b, unique_bytes(0, off, n), n, 0, nullptr);
        if (rc == 0)
            rc = velt2_store_buffer(st, b, n, 0, nullptr);
        velt2_buffer_destroy(b, 0, nullptr);
        if (rc != 0)
            die("velt2_store_buffer", rc);
    }
    uint8_t tag[VELT2_TAG_BUFFER_MAX];
    if (velt2_store_tag(st, 0, tag, nullptr) != 0)
        die("velt2_store_tag", 0);
    double t1 = now_s(), c1 = cpu_s();
    velt2_link_statistics_t l = {};
    velt2_store_get_link_statistics(st, 0, &l, nullptr);
    velt2_store_finish(st, 0, nullptr);
    velt2_store_destroy(st, 0, nullptr);
    velt2_session_finish(s, 0, nullptr);
    velt2_session_destroy(s, 0, nullptr);
    velt2_disconnect(h, nullptr);
    velt2_handle_destroy(h, nullptr);
    velt2_credential_destroy(cr, nullptr);
    char tx[64];
    snprintf(tx, sizeof tx, "tx=%.3f%%",
             l.virtual_tx > 0 ? 100.0 * (double)l.actual_tx / (double)l.virtual_tx : 0.0);
    result(row, o.size, t1 - t0, c1 - c0, tx);
}

int child_lib(const vopts_t &o, const std::string &addr)
{
    sim_t *sim = start_sim(addr, o.base + "/velt-lib-store");
    if (velt2_initialize("VELT_OST", nullptr) != 0)
        die("velt2_initialize", 0);
    lib_dm_write(o, sim, addr);
    lib_store(o, addr, "lib-unique");
    lib_store(o, addr, "lib-again");
    velt2_finalize(nullptr);
    sim_stop(sim);
    return 0;
}

/* ---- the parent ------------------------------------------------------------ */

struct row_t {
    bool ok = false;
    uint64_t bytes = 0;
    double secs = 0, cpu = 0;
    std::string extra;
    double gib_s() const { return ok && secs > 0 ? (double)bytes / secs / (1 << 30) : 0; }
    double cpu_per_gib() const { return ok && bytes > 0 ? cpu / ((double)bytes / (1 << 30)) : 0; }
};

/* Runs one child; its RESULT rows go into *rows as "<prefix><row>". */
bool run_child(const vopts_t &o, const std::string &kind, const std::string &addr, int streams,
               char **argv, const std::string &prefix, std::map<std::string, row_t> *rows)
{
    sync();
    int out[2];
    if (pipe(out) != 0)
        die("pipe", errno);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string st = std::to_string(streams), mib = std::to_string(o.size / MIB),
                    ws = std::to_string(o.wsize);
        execl("/proc/self/exe", argv[0], "--velt-child", kind.c_str(), addr.c_str(), st.c_str(),
              mib.c_str(), ws.c_str(), o.base.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    double deadline = now_s() + 900;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int left = (int)((deadline - now_s()) * 1000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, left) < 0 && errno != EINTR)
            break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (size_t at = text.find("RESULT "); at != std::string::npos;
         at = text.find("RESULT ", at + 1)) {
        char name[64] = "", extra[128] = "";
        row_t r;
        if (sscanf(text.c_str() + at, "RESULT %63s %" SCNu64 " %lf %lf %127s", name, &r.bytes,
                   &r.secs, &r.cpu, extra) == 5) {
            r.ok = true;
            r.extra = strcmp(extra, "-") == 0 ? "" : extra;
            (*rows)[prefix + name] = r;
            fprintf(stderr, "  %-24s %8.3f s\n", (prefix + name).c_str(), r.secs);
        }
    }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok)
        fprintf(stderr, "  %s (%s, %d streams) failed\n", prefix.c_str(), kind.c_str(), streams);
    return ok;
}

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

/* "stored=N" as a percentage of the row's bytes. */
std::string stored_pct(const row_t &r)
{
    unsigned long long n = 0;
    if (sscanf(r.extra.c_str(), "stored=%llu", &n) != 1 || r.bytes == 0)
        return r.extra.compare(0, 3, "tx=") == 0 ? r.extra.substr(3) : "-";
    return fmt("%.3f%%", 100.0 * (double)n / (double)r.bytes);
}

void print_row(const char *what, int streams, const row_t *r, const char *beside_name,
               const row_t *beside, const char *goal, double limit)
{
    if (r == nullptr)
        return;
    double ratio = beside != nullptr && beside->gib_s() > 0 ? r->gib_s() / beside->gib_s() : 0;
    printf("| %s | %d | %.3f | %s | %s | %s | %s | %s | %s | %.2f |\n", what, streams, r->gib_s(),
           beside_name, beside != nullptr ? fmt("%.3f", beside->gib_s()).c_str() : "-",
           ratio > 0 ? fmt("%.2f", ratio).c_str() : "-", goal,
           limit > 0 ? fmt("%.2f", limit).c_str() : "-", stored_pct(*r).c_str(),
           r->cpu_per_gib());
}

} // namespace

int qvb_velt_run(uint64_t size, uint32_t wsize, const std::string &base, const std::string &only,
                 char **argv, const qvb_rate_fn_t &limit)
{
    vopts_t o{size, wsize, base};
    if (wsize % 8 != 0 || size % 8 != 0) {
        fprintf(stderr, "qv-bench velt: sizes must be multiples of 8; rows skipped\n");
        return 0;
    }
    std::map<std::string, row_t> rows;
    int failed = 0, index = 0;
    struct job_t {
        const char *name, *kind;
        int streams;
    } jobs[] = {{"velt-path-s1", "path-velt", 1}, {"velt-dmpath-s1", "path-dm", 1},
                {"velt-path-s2", "path-velt", 2}, {"velt-dmpath-s2", "path-dm", 2},
                {"velt-lib-s1", "lib", 1}};
    bool any = false;
    for (const job_t &j : jobs) {
        index++;
        if (!selected(only, j.name))
            continue;
        any = true;
        std::string addr = "127.0.22." + std::to_string(200 + index);
        std::string prefix = std::string(j.kind) + "-s" + std::to_string(j.streams) + "-";
        if (!run_child(o, j.kind, addr, j.streams, argv, prefix, &rows))
            failed++;
        std::string cmd = "rm -rf '" + base + "'/velt-*store*";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "qv-bench velt: could not clear the stores\n");
    }
    if (!any)
        return 0;
    auto get = [&](const std::string &n) -> const row_t * {
        auto it = rows.find(n);
        return it != rows.end() && it->second.ok ? &it->second : nullptr;
    };
    printf("\nblock transfer (%" PRIu64 " MiB per stream of unique random bytes, %u-byte writes)\n\n",
           size / MIB, wsize);
    printf("| block transfer | streams | GiB/s | beside | its GiB/s | ratio | goal | TCP limit "
           "GiB/s | stored or sent | CPU s/GiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int s : {1, 2}) {
        std::string v = "path-velt-s" + std::to_string(s) + "-",
                    d = "path-dm-s" + std::to_string(s) + "-", n = std::to_string(s);
        double tw = limit("tcp-write-s" + n), tr = limit("tcp-read-s" + n);
        print_row("first backup", s, get(v + "backup1"), "DM backup", get(d + "backup1"), ">= 0.8",
                  tw);
        print_row("second backup, same bytes", s, get(v + "backup2"), "DM backup",
                  get(d + "backup1"), ">= 3", tw);
        print_row("restore", s, get(v + "restore"), "DM restore", get(d + "restore"), ">= 0.7", tr);
        print_row("DM backup", s, get(d + "backup1"), "-", nullptr, "", tw);
        print_row("DM restore", s, get(d + "restore"), "-", nullptr, "", tr);
    }
    const row_t *dm = get("lib-s1-dm-write");
    double tw = limit("tcp-write-s1");
    print_row("library: unique store", 1, get("lib-s1-lib-unique"), "DM client write", dm, ">= 0.8",
              tw);
    print_row("library: same bytes again", 1, get("lib-s1-lib-again"), "DM client write", dm,
              ">= 3, tx < 1%", tw);
    print_row("DM client write", 1, dm, "-", nullptr, "", tw);
    printf("\nstored or sent: for backups the bytes the block-transfer store gained, for the "
           "library the actual tx of virtual tx.\n");
    return failed == 0 ? 0 : 1;
}

int qvb_velt_child(int argc, char **argv)
{
    if (argc < 8)
        die("child arguments", argc);
    std::string kind = argv[2], addr = argv[3];
    int streams = atoi(argv[4]);
    vopts_t o{strtoull(argv[5], nullptr, 10) * MIB, (uint32_t)strtoul(argv[6], nullptr, 10),
              argv[7]};
    signal(SIGPIPE, SIG_IGN);
    alarm(900);
    if (kind == "path-velt" || kind == "path-dm")
        return child_path(o, addr, streams, kind == "path-velt" ? 4 : 1);
    if (kind == "lib")
        return child_lib(o, addr);
    die("unknown child", 0);
}
