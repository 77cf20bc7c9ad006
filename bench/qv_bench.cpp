/*
 * qv_bench.cpp - qv-bench: the performance baseline of the main paths, each
 * beside its physical limit, in one run.
 *
 * The program runs every configuration in a fresh child process of its own
 * (itself with --child), so that the plugin reads its configuration file at
 * its first stspi_init and the peak memory (ru_maxrss) belongs to that one
 * configuration. Each child starts the simulated appliance in-process on an
 * address of its own in 127.0.0.0/8 and prints one RESULT line; the parent
 * collects them with the child's resource usage and prints the table.
 *
 * Paths measured:
 *   plugin backup/restore  the plugin loaded with dlopen, driven through its
 *                          operation table (open server, create image, write
 *                          image, close image complete, open image for read,
 *                          read image, close), data mover path;
 *   dm write/read          the data mover client alone (dm_client on the
 *                          simulator's data mover), for profiling;
 *   tcp write/read         plain loopback TCP of the same bytes with the same
 *                          write size; the receiver of a write stores what it
 *                          gets in a file of the same store directory, the
 *                          sender of a read reads it from such a file;
 *   md5                    OpenSSL MD5 over the same bytes, one thread per
 *                          stream;
 *   velt-...               block transfer through the plugin and the library
 *                          alone (qv_bench_velt.cpp);
 *   mgmt                   open server, list LSUs, close per second through
 *                          the plugin, beside plain TCP connections doing the
 *                          same number of 4108-byte request/response round
 *                          trips.
 *
 * Every wait is bounded (sockets have time-outs; children are killed when
 * they overrun). Not a test: timing lives here, out of CI.
 */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dm.h"
#include "xcomm.h"
#include "qv_bench_util.h"
#include "qv_bench_velt.h"
#include "sim.h"
#include "sts_host.h"

namespace {

using qvb::cpu_s;
using qvb::ctx_switches;
using qvb::LSU;
using qvb::now_s;
using qvb::run_streams;

/* ---- common ------------------------------------------------------------ */

const uint64_t MIB = 1ull << 20;
const size_t PATTERN_SZ = 64 * MIB;
const int MI_FRAME = 4108;

struct opts_t {
    uint64_t size = 1024 * MIB; /* bytes per stream */
    uint32_t wsize = (uint32_t)MIB; /* bytes per write/read call */
    double mgmt_secs = 3.0;
    std::string base;     /* working directory */
    std::string only;     /* comma-separated job-name prefixes; empty: all */
    bool keep = false;
};

[[noreturn]] void die(const char *what, long long code)
{
    fprintf(stderr, "qv-bench: %s (%lld)\n", what, code);
    fflush(stderr);
    _exit(3);
}

/* Pattern bytes the streams send: chunk k of a stream is the pattern at
 * (k * wsize + stream * 4099) mod PATTERN_SZ, so every stream's data differ. */
const std::vector<uint8_t> &pattern()
{
    static std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(PATTERN_SZ + 8 * MIB);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < v.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return p;
}

const uint8_t *chunk_of(int stream, uint64_t off)
{
    return pattern().data() + (off + (uint64_t)stream * 4099) % PATTERN_SZ;
}

void result(uint64_t bytes, double secs, double cpu, uint64_t ops, const std::string &extra)
{
    printf("RESULT %" PRIu64 " %.6f %.6f %" PRIu64 " %s\n", bytes, secs, cpu, ops, extra.c_str());
    fflush(stdout);
}

/* ---- plain TCP ---------------------------------------------------------- */

void sock_bound(int s)
{
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_on(const std::string &addr, uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0)
        die("bind", errno);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    return s;
}

int accept_bounded(int ls)
{
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
        die("accept timed out", 0);
    int c = accept(ls, nullptr, nullptr);
    if (c < 0)
        die("accept", errno);
    sock_bound(c);
    return c;
}

int connect_to(const std::string &addr, uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    sock_bound(s);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0)
        die("connect", errno);
    return s;
}

bool send_all(int s, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

/* Reads exactly n bytes; false at end of stream or on error. */
bool recv_all(int s, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = recv(s, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

std::string plain_path(const std::string &dir, int i) { return dir + "/plain" + std::to_string(i); }

/* One stream of plain TCP: for a write the receiver stores every wsize bytes
 * with one pwrite and syncs the file at the end; for a read the sender preads
 * wsize bytes and sends them. */
void plain_stream(const opts_t &o, const std::string &addr, const std::string &dir, int i,
                  bool write)
{
    uint16_t port = 0;
    int ls = listen_on(addr, &port);
    std::string path = plain_path(dir, i);
    std::thread server([&] {
        int c = accept_bounded(ls);
        std::vector<uint8_t> buf(o.wsize);
        if (write) {
            int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (fd < 0)
                die("open", errno);
            for (uint64_t off = 0; off < o.size; off += o.wsize) {
                size_t n = (size_t)std::min<uint64_t>(o.wsize, o.size - off);
                if (!recv_all(c, buf.data(), n) || pwrite(fd, buf.data(), n, (off_t)off) != (ssize_t)n)
                    die("plain receive", errno);
            }
            /* A backup's complete close is answered once its data is on
             * stable storage; the limit pays for the same. */
            if (fdatasync(fd) != 0)
                die("fdatasync", errno);
            close(fd);
            uint8_t ack = 1;
            send_all(c, &ack, 1);
        } else {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                die("open", errno);
            for (uint64_t off = 0; off < o.size; off += o.wsize) {
                size_t n = (size_t)std::min<uint64_t>(o.wsize, o.size - off);
                if (pread(fd, buf.data(), n, (off_t)off) != (ssize_t)n || !send_all(c, buf.data(), n))
                    die("plain send", errno);
            }
            close(fd);
        }
        close(c);
    });
    int s = connect_to(addr, port);
    if (write) {
        for (uint64_t off = 0; off < o.size; off += o.wsize) {
            size_t n = (size_t)std::min<uint64_t>(o.wsize, o.size - off);
            if (!send_all(s, chunk_of(i, off), n))
                die("plain send", errno);
        }
        uint8_t ack = 0;
        if (!recv_all(s, &ack, 1))
            die("plain ack", errno);
    } else {
        std::vector<uint8_t> buf(o.wsize);
        for (uint64_t off = 0; off < o.size; off += o.wsize) {
            size_t n = (size_t)std::min<uint64_t>(o.wsize, o.size - off);
            if (!recv_all(s, buf.data(), n))
                die("plain receive", errno);
        }
    }
    close(s);
    server.join();
    close(ls);
}

void write_plain_file(const opts_t &o, const std::string &path, int i)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    for (uint64_t off = 0; off < o.size; off += o.wsize) {
        size_t n = (size_t)std::min<uint64_t>(o.wsize, o.size - off);
        if (pwrite(fd, chunk_of(i, off), n, (off_t)off) != (ssize_t)n)
            die("pwrite", errno);
    }
    close(fd);
}

int child_tcp(const opts_t &o, const std::string &addr, int streams, bool write)
{
    std::string dir = o.base + "/store/plain";
    mkdir((o.base + "/store").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    for (int i = 0; i < streams; i++) {
        unlink(plain_path(dir, i).c_str());
        if (!write)
            write_plain_file(o, plain_path(dir, i), i);
    }
    pattern(); /* 64 MiB made once: not part of the measurement */
    double c0 = cpu_s(), t0 = now_s();
    run_streams(streams, [&](int i) { plain_stream(o, addr, dir, i, write); });
    double t1 = now_s(), c1 = cpu_s();
    for (int i = 0; i < streams; i++)
        unlink(plain_path(dir, i).c_str());
    result(o.size * (uint64_t)streams, t1 - t0, c1 - c0, 0, "");
    return 0;
}

int child_md5(const opts_t &o, int streams)
{
    pattern();
    double c0 = cpu_s(), t0 = now_s();
    run_streams(streams, [&](int i) {
        EVP_MD_CTX *m = EVP_MD_CTX_new();
        EVP_DigestInit_ex(m, EVP_md5(), nullptr);
        for (uint64_t off = 0; off < o.size; off += o.wsize)
            EVP_DigestUpdate(m, chunk_of(i, off), (size_t)std::min<uint64_t>(o.wsize, o.size - off));
        unsigned char d[16];
        unsigned int n = 16;
        EVP_DigestFinal_ex(m, d, &n);
        EVP_MD_CTX_free(m);
    });
    double t1 = now_s(), c1 = cpu_s();
    result(o.size * (uint64_t)streams, t1 - t0, c1 - c0, 0, "");
    return 0;
}

/* Plain request/response: per cycle one new connection and `rts` round
 * trips of MI_FRAME bytes each way, as many cycles as fit in mgmt_secs. */
int child_tcp_rr(const opts_t &o, const std::string &addr, int rts)
{
    uint16_t port = 0;
    int ls = listen_on(addr, &port);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<uint8_t> buf(MI_FRAME);
        while (!stop.load()) {
            pollfd p{ls, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int c = accept(ls, nullptr, nullptr);
            if (c < 0)
                continue;
            sock_bound(c);
            while (recv_all(c, buf.data(), MI_FRAME) && send_all(c, buf.data(), MI_FRAME)) {
            }
            close(c);
        }
    });
    std::vector<uint8_t> req(MI_FRAME, 7), rsp(MI_FRAME);
    uint64_t cycles = 0, w0 = ctx_switches();
    double c0 = cpu_s(), t0 = now_s(), t1 = t0;
    while (t1 - t0 < o.mgmt_secs) {
        int s = connect_to(addr, port);
        for (int k = 0; k < rts; k++)
            if (!send_all(s, req.data(), MI_FRAME) || !recv_all(s, rsp.data(), MI_FRAME))
                die("round trip", errno);
        close(s);
        cycles++;
        t1 = now_s();
    }
    double c1 = cpu_s();
    uint64_t w1 = ctx_switches();
    stop = true;
    server.join();
    close(ls);
    result(0, t1 - t0, c1 - c0, cycles, "switches=" + std::to_string(w1 - w0));
    return 0;
}

/* ---- simulator ---------------------------------------------------------- */

sim_t *start_sim(const std::string &addr, const std::string &store)
{
    sim_t *sim = nullptr;
    int rc = qvb::start_sim(addr, store, &sim);
    if (rc != 0)
        die("sim_start", rc);
    return sim;
}

/* ---- data mover alone ----------------------------------------------------- */

std::string dm_name(int streams, int i) { return "bench/s" + std::to_string(streams) + "-" + std::to_string(i); }

/* QVB_MSG_CACHE=0 turns the transport's cache of large message blocks off
 * (client and simulator share this process): its effect, in one binary. */
int child_dm(const opts_t &o, const std::string &addr, int streams, bool write, bool sums)
{
    if (sums)
        dm_set_data_checksum();
    const char *cache = getenv("QVB_MSG_CACHE");
    if (cache != nullptr && strcmp(cache, "0") == 0)
        xcomm_msg_cache_set_enabled(false);
    sim_t *sim = start_sim(addr, o.base + "/dmstore");
    int rc = 0;
    dm_client_t *dc = dm_client_create(addr.c_str(), sim_dm_port(sim), nullptr, 0, nullptr, 0, &rc);
    if (dc == nullptr)
        die("dm_client_create", rc);
    std::atomic<int> fail{0};
    pattern(); /* 64 MiB made once: not part of the measurement */
    double c0 = cpu_s(), t0 = now_s();
    run_streams(streams, [&](int i) {
        int orc = 0;
        dm_file_t *df = dm_open(dc, dm_name(streams, i).c_str(),
                                write ? DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC : DM_O_RDWR, &orc);
        if (df == nullptr) {
            fail = orc != 0 ? orc : -1;
            return;
        }
        std::vector<uint8_t> buf(o.wsize);
        unsigned char d[16];
        for (uint64_t off = 0; off < o.size && fail == 0; off += o.wsize) {
            uint32_t n = (uint32_t)std::min<uint64_t>(o.wsize, o.size - off);
            int got = write ? dm_write(df, chunk_of(i, off), off, n) : dm_read(df, buf.data(), off, n, d);
            if (got != (int)n)
                fail = got < 0 ? got : -2;
            else if (!write && memcmp(buf.data(), chunk_of(i, off), 64) != 0)
                fail = -3;
        }
        int crc = dm_close(df);
        if (crc != 0 && fail == 0)
            fail = crc;
    });
    double t1 = now_s(), c1 = cpu_s();
    dm_client_destroy(dc);
    sim_stop(sim);
    if (fail != 0)
        die(write ? "dm write" : "dm read", fail.load());
    result(o.size * (uint64_t)streams, t1 - t0, c1 - c0, 0, "");
    return 0;
}

/* ---- the plugin, as a host loads it -------------------------------------- */

struct plugin_t {
    const sts_ops_v9_t *ops = nullptr;
    sts_session_t session{};
    std::string server;
};

/* Writes the configuration into a fresh WINDIR and loads the plugin. */
plugin_t load_plugin(const opts_t &o, const std::string &tag, const std::string &addr, bool sums)
{
    /* IO_PATH=1: the data mover. LEGACY_BACKUP_OPT=0: no pause of 10 s (the
     * default) in the close of every completed backup image. */
    std::string ini = "IO_PATH=1\nLEGACY_BACKUP_OPT=0\n";
    if (sums)
        ini += "COMP_DATA_CHECKSUMS=1\n";
    /* More settings to try, e.g. QVB_INI=$'TCP_NODELAY=1\n'. */
    if (const char *more = getenv("QVB_INI"))
        ini += more;
    const char *what = nullptr;
    int rc = 0;
    plugin_t p;
    p.ops = qvb::load_plugin(QV_BENCH_PLUGIN, o.base + "/win-" + tag, ini, &what, &rc);
    if (p.ops == nullptr)
        die(what, rc);
    p.server = "QUARVELIN:quarvelin-sim:" + addr;
    return p;
}

int open_server(plugin_t &p, sts_server_handle_t *sh)
{
    sts_cred_t cred = qvb::cred();
    return p.ops->open_server(&p.session, p.server.c_str(), &cred, "", sh);
}

void image_def(sts_image_def_v9_t *d, int streams, bool sums, int i)
{
    memset(d, 0, sizeof *d);
    snprintf(d->img_basename, sizeof d->img_basename, "bench_s%d_d%d_%d", streams, sums ? 1 : 0, i);
    snprintf(d->img_date, sizeof d->img_date, "%010d", 1700000000);
}

int child_plugin(const opts_t &o, const std::string &addr, int streams, bool backup, bool sums)
{
    std::string tag = std::string(backup ? "backup" : "restore") + "-s" + std::to_string(streams) +
                      "-d" + (sums ? "1" : "0");
    sim_t *sim = start_sim(addr, o.base + "/store");
    plugin_t p = load_plugin(o, tag, addr, sums);
    sts_server_handle_t sh = nullptr;
    int rc = open_server(p, &sh);
    if (rc != 0)
        die("open server", rc);
    std::atomic<long long> fail{0};
    std::atomic<int> step{0};
    pattern(); /* 64 MiB made once: not part of the measurement */
    double c0 = cpu_s(), t0 = now_s();
    run_streams(streams, [&](int i) {
        sts_lsu_t lsu{};
        lsu.sh = sh;
        snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", LSU);
        sts_image_def_v9_t def;
        image_def(&def, streams, sums, i);
        sts_image_handle_t img = nullptr;
        int irc = backup ? p.ops->create_image(&lsu, &def, 0, &img)
                         : p.ops->open_image(&lsu, &def, STS_O_READ, &img);
        if (irc != 0) {
            fail = irc;
            step = backup ? 1 : 4;
            return;
        }
        double ti = now_s();
        std::vector<uint8_t> buf(o.wsize);
        for (uint64_t off = 0; off < o.size && fail == 0; off += o.wsize) {
            uint64_t n = std::min<uint64_t>(o.wsize, o.size - off), done = 0;
            irc = backup ? p.ops->write_image(img, chunk_of(i, off), n, off, &done)
                         : p.ops->read_image(img, buf.data(), n, off, &done);
            if (irc != 0 || done != n) {
                fail = irc != 0 ? irc : -2;
                step = backup ? 2 : 5;
            } else if (!backup && memcmp(buf.data(), chunk_of(i, off), 64) != 0) {
                fail = -3;
                step = 5;
            }
        }
        double tw = now_s();
        irc = p.ops->close_image(img, backup ? 1 : 0);
        if (getenv("QV_BENCH_PHASES") != nullptr)
            fprintf(stderr, "stream %d: open %.3f s, data %.3f s, close %.3f s\n", i, ti - t0,
                    tw - ti, now_s() - tw);
        if (irc != 0 && fail == 0) {
            fail = irc;
            step = backup ? 3 : 6;
        }
    });
    double t1 = now_s(), c1 = cpu_s();
    p.ops->close_server(sh);
    p.ops->terminate();
    sim_stop(sim);
    if (fail != 0) {
        static const char *steps[] = {"", "create image", "write image", "close image",
                                      "open image", "read image", "close image"};
        die(steps[step.load()], fail.load());
    }
    result(o.size * (uint64_t)streams, t1 - t0, c1 - c0, 0, "");
    return 0;
}

/* One management cycle: open server, list every LSU, close. */
int mgmt_cycle(plugin_t &p)
{
    sts_server_handle_t sh = nullptr;
    int rc = open_server(p, &sh);
    if (rc != 0)
        return rc;
    sts_lsu_list_handle_t list = nullptr;
    rc = p.ops->open_lsu_list(sh, nullptr, &list);
    if (rc == 0) {
        char name[STS_MAX_LSU_NAME];
        int n = 0;
        while ((rc = p.ops->list_lsu(list, name)) == 0 && n < 1000)
            n++;
        if (rc == 2060013 /* no more */)
            rc = 0;
        int crc = p.ops->close_lsu_list(list);
        if (rc == 0)
            rc = crc;
    }
    int crc = p.ops->close_server(sh);
    return rc != 0 ? rc : crc;
}

int child_mgmt(const opts_t &o, const std::string &addr)
{
    sim_t *sim = start_sim(addr, o.base + "/mgmtstore");
    plugin_t p = load_plugin(o, "mgmt", addr, false);
    int rc = mgmt_cycle(p); /* warm-up */
    if (rc != 0)
        die("management cycle", rc);
    sim_clear_requests(sim);
    if ((rc = mgmt_cycle(p)) != 0)
        die("management cycle", rc);
    size_t per_cycle = sim_requests(sim).size();
    uint64_t cycles = 0, w0 = ctx_switches();
    double c0 = cpu_s(), t0 = now_s(), t1 = t0;
    while (t1 - t0 < o.mgmt_secs) {
        if ((rc = mgmt_cycle(p)) != 0)
            die("management cycle", rc);
        cycles++;
        t1 = now_s();
        /* The simulator keeps every request body for the tests to inspect
         * (no appliance does): let it go each cycle, so that the record's
         * growing heap is not counted as the management path's cost. */
        sim_clear_requests(sim);
    }
    double c1 = cpu_s();
    uint64_t w1 = ctx_switches();
    p.ops->terminate();
    sim_stop(sim);
    result(0, t1 - t0, c1 - c0, cycles,
           "exchanges=" + std::to_string(per_cycle) + ",switches=" + std::to_string(w1 - w0));
    return 0;
}

int run_child(const opts_t &o, int argc, char **argv)
{
    /* --child KIND ADDR STREAMS SUMS */
    if (argc < 6)
        die("child arguments", argc);
    std::string kind = argv[2], addr = argv[3];
    int streams = atoi(argv[4]);
    bool sums = atoi(argv[5]) != 0;
    alarm(600); /* a child never outlives ten minutes */
    if (kind == "tcp-write" || kind == "tcp-read")
        return child_tcp(o, addr, streams, kind == "tcp-write");
    if (kind == "md5")
        return child_md5(o, streams);
    if (kind == "tcp-rr")
        return child_tcp_rr(o, addr, streams);
    if (kind == "dm-write" || kind == "dm-read")
        return child_dm(o, addr, streams, kind == "dm-write", sums);
    if (kind == "backup" || kind == "restore")
        return child_plugin(o, addr, streams, kind == "backup", sums);
    if (kind == "mgmt")
        return child_mgmt(o, addr);
    die("unknown child", 0);
}

/* ---- the parent ---------------------------------------------------------- */

struct job_t {
    std::string name; /* e.g. backup-s1-d0 */
    std::string kind;
    int streams;
    bool sums;
    /* filled by the run */
    bool ok = false;
    uint64_t bytes = 0, ops = 0;
    double secs = 0, cpu = 0;
    long maxrss_kib = 0;
    std::string extra, err;
};

bool selected(const opts_t &o, const std::string &name) { return qvb::selected(o.only, name); }

void run_job(const opts_t &o, job_t &j, int index, char **argv0)
{
    std::string addr = "127.0.77." + std::to_string(10 + index % 200);
    /* backup and restore of one configuration share an address: the data
     * mover file's name carries the host the server was opened on. */
    if (j.kind == "restore" || j.kind == "dm-read")
        addr = "127.0.77." + std::to_string(10 + (index - 1) % 200);
    /* Dirty pages a previous job left behind would be written back during
     * this one: flush them first, outside every measurement. */
    sync();
    int out[2];
    if (pipe(out) != 0)
        die("pipe", errno);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string size = std::to_string(o.size / MIB), ws = std::to_string(o.wsize),
                    ms = std::to_string(o.mgmt_secs), st = std::to_string(j.streams);
        execl("/proc/self/exe", argv0[0], "--child", j.kind.c_str(), addr.c_str(), st.c_str(),
              j.sums ? "1" : "0", "--size-mib", size.c_str(), "--write-size", ws.c_str(),
              "--mgmt-secs", ms.c_str(), "--base", o.base.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    double deadline = now_s() + 600;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int left = (int)((deadline - now_s()) * 1000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            j.err = "timed out";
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
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    j.maxrss_kib = ru.ru_maxrss;
    size_t at = text.find("RESULT ");
    if (at != std::string::npos && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        char extra[256] = "";
        if (sscanf(text.c_str() + at, "RESULT %" SCNu64 " %lf %lf %" SCNu64 " %255s", &j.bytes,
                   &j.secs, &j.cpu, &j.ops, extra) >= 4) {
            j.ok = true;
            j.extra = extra;
        }
    }
    if (!j.ok && j.err.empty())
        j.err = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status));
    if (j.ok)
        fprintf(stderr, "  %-18s %8.3f s\n", j.name.c_str(), j.secs);
    else
        fprintf(stderr, "  %-18s failed: %s\n", j.name.c_str(), j.err.c_str());
}

double gib_s(const job_t &j) { return j.ok && j.secs > 0 ? (double)j.bytes / j.secs / (1 << 30) : 0; }

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

std::string machine_line()
{
    std::string model = "?";
    std::ifstream ci("/proc/cpuinfo");
    std::string line;
    while (std::getline(ci, line))
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return "nproc " + std::to_string(std::thread::hardware_concurrency()) + ", " + model +
           ", Linux " + u.release;
}

int run_all(const opts_t &o, char **argv)
{
    std::vector<job_t> jobs;
    jobs.reserve(64); /* `by` keeps pointers into it */
    auto add = [&](const std::string &kind, int s, bool sums) {
        std::string name = kind + "-s" + std::to_string(s);
        if (kind == "backup" || kind == "restore" || kind == "dm-write" || kind == "dm-read")
            name += sums ? "-d1" : "-d0";
        job_t j;
        j.name = name;
        j.kind = kind;
        j.streams = s;
        j.sums = sums;
        jobs.push_back(j);
    };
    for (int s : {1, 2}) {
        add("tcp-write", s, false);
        add("tcp-read", s, false);
        add("md5", s, false);
    }
    for (int s : {1, 2})
        for (bool sums : {false, true}) {
            add("dm-write", s, sums);
            add("dm-read", s, sums);
        }
    for (int s : {1, 2})
        for (bool sums : {false, true}) {
            add("backup", s, sums);
            add("restore", s, sums);
        }
    add("mgmt", 1, false);
    fprintf(stderr, "qv-bench: %" PRIu64 " MiB per stream, %u-byte writes, in %s\n", o.size / MIB,
            o.wsize, o.base.c_str());
    std::map<std::string, job_t *> by;
    for (size_t i = 0; i < jobs.size(); i++) {
        if (!selected(o, jobs[i].name)) {
            continue;
        }
        /* a restore reads what its backup wrote: run the backup too */
        if ((jobs[i].kind == "restore" || jobs[i].kind == "dm-read") && !jobs[i - 1].ok &&
            !selected(o, jobs[i - 1].name))
            run_job(o, jobs[i - 1], (int)i - 1, argv);
        run_job(o, jobs[i], (int)i, argv);
        by[jobs[i].name] = &jobs[i];
        /* A pair is done: drop its files before their pages are written back. */
        if (jobs[i].kind == "restore" || jobs[i].kind == "dm-read") {
            std::string cmd = "rm -rf '" + o.base + (jobs[i].kind == "restore" ? "/store'" : "/dmstore'");
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "qv-bench: could not clear the store\n");
        }
    }
    /* the management limit: as many plain round trips per cycle as the plugin made */
    if (by.count("mgmt-s1") && by["mgmt-s1"]->ok) {
        job_t j;
        j.name = "tcp-rr";
        j.kind = "tcp-rr";
        j.streams = atoi(by["mgmt-s1"]->extra.c_str() + strlen("exchanges="));
        j.sums = false;
        jobs.push_back(j);
        run_job(o, jobs.back(), (int)jobs.size() - 1, argv);
        by["tcp-rr"] = &jobs.back();
    }
    for (auto &j : jobs)
        if (j.ok)
            by[j.name] = &j;

    auto get = [&](const std::string &n) -> const job_t * {
        auto it = by.find(n);
        return it != by.end() && it->second->ok ? it->second : nullptr;
    };
    printf("\nqv-bench results (%" PRIu64 " MiB per stream, %u-byte writes)\n", o.size / MIB,
           o.wsize);
    printf("machine: %s\n\n", machine_line().c_str());
    printf("| path | streams | digests | GiB/s | limit GiB/s | ratio | MD5 GiB/s | ratio to MD5 | "
           "CPU s/GiB | limit CPU s/GiB | peak MiB/stream |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char *kind : {"backup", "restore", "dm-write", "dm-read"}) {
        bool write = strcmp(kind, "backup") == 0 || strcmp(kind, "dm-write") == 0;
        for (int s : {1, 2})
            for (bool sums : {false, true}) {
                std::string n = std::string(kind) + "-s" + std::to_string(s) + (sums ? "-d1" : "-d0");
                const job_t *j = get(n);
                auto it = by.find(n);
                if (it == by.end())
                    continue;
                const job_t *lim = get(std::string(write ? "tcp-write" : "tcp-read") + "-s" + std::to_string(s));
                const job_t *md5 = sums ? get("md5-s" + std::to_string(s)) : nullptr;
                if (j == nullptr) {
                    printf("| %s | %d | %s | failed: %s | | | | | | | |\n", kind, s, sums ? "on" : "off",
                           it->second->err.c_str());
                    continue;
                }
                double gib = (double)j->bytes / (1 << 30);
                printf("| %s | %d | %s | %.2f | %s | %s | %s | %s | %.2f | %s | %.0f |\n", kind, s,
                       sums ? "on" : "off", gib_s(*j), lim ? fmt("%.2f", gib_s(*lim)).c_str() : "-",
                       lim ? fmt("%.2f", gib_s(*j) / gib_s(*lim)).c_str() : "-",
                       md5 ? fmt("%.2f", gib_s(*md5)).c_str() : "-",
                       md5 ? fmt("%.2f", gib_s(*j) / gib_s(*md5)).c_str() : "-", j->cpu / gib,
                       lim ? fmt("%.2f", lim->cpu / ((double)lim->bytes / (1 << 30))).c_str() : "-",
                       (double)j->maxrss_kib / 1024.0 / s);
            }
    }
    printf("\n| limit | streams | GiB/s | CPU s/GiB | peak MiB |\n|---|---|---|---|---|\n");
    for (const char *kind : {"tcp-write", "tcp-read", "md5"})
        for (int s : {1, 2}) {
            const job_t *j = get(std::string(kind) + "-s" + std::to_string(s));
            if (j != nullptr)
                printf("| %s | %d | %.2f | %.2f | %.0f |\n", kind, s, gib_s(*j),
                       j->cpu / ((double)j->bytes / (1 << 30)), (double)j->maxrss_kib / 1024.0);
        }
    const job_t *m = get("mgmt-s1"), *rr = get("tcp-rr");
    /* Context switches per cycle, client and simulator together. */
    auto switches = [](const job_t *j) {
        size_t at = j->extra.find("switches=");
        return at == std::string::npos ? std::string("-")
                                        : fmt("%.1f", atof(j->extra.c_str() + at + 9) / (double)j->ops);
    };
    if (m != nullptr) {
        double per = (double)m->ops / m->secs;
        /* CPU per cycle (client and simulator together) moves far less with
         * the machine's load than cycles per second do. */
        printf("\n| management | cycles/s | ms/cycle | exchanges/cycle | plain TCP cycles/s | ratio "
               "| CPU us/cycle | plain TCP CPU us/cycle | switches/cycle | plain TCP switches/cycle |\n"
               "|---|---|---|---|---|---|---|---|---|---|\n");
        printf("| open server + list LSUs + close | %.0f | %.3f | %d | %s | %s | %.0f | %s | %s | %s |\n",
               per, 1000.0 / per, atoi(m->extra.c_str() + strlen("exchanges=")),
               rr ? fmt("%.0f", (double)rr->ops / rr->secs).c_str() : "-",
               rr ? fmt("%.2f", per / ((double)rr->ops / rr->secs)).c_str() : "-",
               m->cpu / (double)m->ops * 1e6,
               rr ? fmt("%.0f", rr->cpu / (double)rr->ops * 1e6).c_str() : "-",
               switches(m).c_str(), rr ? switches(rr).c_str() : "-");
    }
    int failed = 0;
    for (auto &kv : by)
        if (!kv.second->ok)
            failed++;
    /* Block transfer (qv_bench_velt.cpp), beside this run's TCP limits. */
    failed += qvb_velt_run(o.size, o.wsize, o.base, o.only, argv, [&](const std::string &n) {
        const job_t *j = get(n);
        return j != nullptr ? gib_s(*j) : 0.0;
    });
    return failed == 0 ? 0 : 1;
}

void usage()
{
    fprintf(stderr, "usage: qv-bench [--size-mib N] [--write-size BYTES] [--mgmt-secs S] "
                    "[--only PREFIX,...] [--base DIR] [--keep]\n");
}

} // namespace

int main(int argc, char **argv)
{
    opts_t o;
    if (argc > 1 && strcmp(argv[1], "--velt-child") == 0)
        return qvb_velt_child(argc, argv);
    bool child = argc > 1 && strcmp(argv[1], "--child") == 0;
    for (int i = child ? 6 : 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--size-mib" && more)
            o.size = strtoull(argv[++i], nullptr, 10) * MIB;
        else if (a == "--write-size" && more)
            o.wsize = (uint32_t)strtoul(argv[++i], nullptr, 10);
        else if (a == "--mgmt-secs" && more)
            o.mgmt_secs = atof(argv[++i]);
        else if (a == "--only" && more)
            o.only = argv[++i];
        else if (a == "--base" && more)
            o.base = argv[++i];
        else if (a == "--keep")
            o.keep = true;
        else {
            usage();
            return 2;
        }
    }
    if (o.size == 0 || o.wsize == 0 || o.wsize > 64 * MIB) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (child)
        return run_child(o, argc, argv);
    bool own_base = o.base.empty();
    if (own_base) {
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qv-bench.XXXXXX";
        std::vector<char> b(t.begin(), t.end());
        b.push_back('\0');
        if (mkdtemp(b.data()) == nullptr)
            die("mkdtemp", errno);
        o.base = b.data();
    }
    int rc = run_all(o, argv);
    if (own_base && !o.keep) {
        std::string cmd = "rm -rf '" + o.base + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "qv-bench: could not remove %s\n", o.base.c_str());
    } else {
        fprintf(stderr, "qv-bench: files kept in %s\n", o.base.c_str());
    }
    return rc;
}
