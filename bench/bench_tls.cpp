/*
 * bench_tls.cpp - the data mover to the simulator over TLS beside the same
 * over plain XCOMM, one stream, writes (backup) and reads (restore), and
 * beside them the cipher alone (AES-256-GCM, what TLS 1.3 negotiates here,
 * through EVP as "openssl speed -evp aes-256-gcm" measures it) over the same
 * bytes. Each row reports bytes_per_second and cpu_s_per_GiB: CPU seconds of
 * the whole process (client and simulator) per GiB moved.
 *
 * Certificates come from scripts/make-certs.sh.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench_sim.h"
#include "xcomm_tls.h"

namespace {

const char *ADDR = "127.0.0.241";
const uint32_t CHUNK = 1u << 20;
const uint32_t FILE_SZ = 64u << 20;

/* The simulator serves TLS with the server half of make-certs.sh's files;
 * its store is a folder beside them. */
struct env_t {
    bench_sim_t sim{ADDR, "tls", [](sim_config_t &cfg, const std::string &dir) {
                        std::string cmd = std::string(QV_SOURCE_DIR) + "/scripts/make-certs.sh " +
                                          dir + "/certs >/dev/null";
                        if (system(cmd.c_str()) != 0)
                            abort();
                        cfg.store_dir = dir + "/store";
                        cfg.tls_dir = dir + "/certs/server";
                    }};
    std::vector<uint8_t> data = bench_pattern(FILE_SZ);
    ~env_t()
    {
        sim_stop(sim.sim);
        std::string cmd = "rm -rf " + sim.dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
};

env_t &env()
{
    static env_t e;
    return e;
}

dm_client_t *client(bool tls)
{
    int rc = 0;
    std::string certs = env().sim.dir + "/certs/client";
    dm_client_t *dc = dm_client_create(ADDR, sim_dm_port(env().sim.sim), nullptr, 0,
                                       tls ? certs.c_str() : nullptr, tls ? 1 : 0, &rc);
    if (dc == nullptr)
        abort();
    return dc;
}

/* "TLS 1.3 TLS_AES_256_GCM_SHA384" (what the connection negotiated) or "plain". */
std::string mode_of(dm_client_t *dc)
{
    std::lock_guard<std::recursive_mutex> g(dc->endp.lock);
    char v[64] = "plain", c[64] = "";
    for (xcomm_fd_t *fd = dc->endp.active_head; fd != nullptr; fd = fd->next)
        if (xcomm_ssl_describe(fd, v, sizeof v, c, sizeof c))
            return std::string(v) + " " + c;
    return v;
}

double cpu_now()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

void report(benchmark::State &state, double cpu0, uint64_t bytes)
{
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["cpu_s_per_GiB"] = (cpu_now() - cpu0) / ((double)bytes / (1u << 30));
}

void write_file(dm_client_t *dc, const std::string &name)
{
    bench_dm_write_file(dc, name, env().data, CHUNK);
}

void BM_DmWrite(benchmark::State &state)
{
    dm_client_t *dc = client(state.range(0) != 0);
    state.SetLabel(mode_of(dc));
    double cpu0 = cpu_now();
    for (auto _ : state)
        write_file(dc, "bench/w");
    report(state, cpu0, (uint64_t)state.iterations() * FILE_SZ);
    dm_client_destroy(dc);
}

void BM_DmRead(benchmark::State &state)
{
    dm_client_t *dc = client(state.range(0) != 0);
    state.SetLabel(mode_of(dc));
    write_file(dc, "bench/r");
    std::vector<uint8_t> buf(CHUNK);
    double cpu0 = cpu_now();
    for (auto _ : state)
        bench_dm_read_file(dc, "bench/r", FILE_SZ, buf, CHUNK);
    report(state, cpu0, (uint64_t)state.iterations() * FILE_SZ);
    dm_client_destroy(dc);
}

/* The negotiated cipher alone, in 16 KiB records as TLS seals them. */
void BM_EvpAes256Gcm(benchmark::State &state)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    std::vector<uint8_t> out(16384 + 32);
    double cpu0 = cpu_now();
    for (auto _ : state) {
        for (uint32_t off = 0; off < FILE_SZ; off += 16384) {
            int n = 0;
            EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
            EVP_EncryptUpdate(c, out.data(), &n, env().data.data() + off, 16384);
            EVP_EncryptFinal_ex(c, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        }
    }
    report(state, cpu0, (uint64_t)state.iterations() * FILE_SZ);
    EVP_CIPHER_CTX_free(c);
}

} // namespace

/* Argument: 0 plain, 1 TLS. */
BENCHMARK(BM_DmWrite)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpAes256Gcm)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
