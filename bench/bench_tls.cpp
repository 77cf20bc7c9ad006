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
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "dm.h"
#include "sim.h"

namespace {

const char *ADDR = "127.0.0.241";
const uint32_t CHUNK = 1u << 20;
const uint32_t FILE_SZ = 64u << 20;

struct env_t {
    sim_t *sim = nullptr;
    std::string dir;
    std::vector<uint8_t> data;
    env_t()
    {
        char tmpl[] = "/tmp/qvbench-tls.XXXXXX";
        dir = mkdtemp(tmpl);
        std::string cmd = std::string(QV_SOURCE_DIR) + "/scripts/make-certs.sh " + dir + "/certs >/dev/null";
        if (system(cmd.c_str()) != 0)
            abort();
        sim_config_t cfg;
        cfg.listen = {ADDR};
        cfg.port = 0;
        cfg.dm_port = 0;
        cfg.store_dir = dir + "/store";
        cfg.log_level = 0;
        cfg.tls_dir = dir + "/certs/server";
        if (sim_start(&cfg, &sim) != 0)
            abort();
        data.resize(FILE_SZ);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 2654435761u >> 7);
    }
    ~env_t()
    {
        sim_stop(sim);
        std::string cmd = "rm -rf " + dir;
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
    std::string certs = env().dir + "/certs/client";
    dm_client_t *dc = dm_client_create(ADDR, sim_dm_port(env().sim), nullptr, 0,
                                       tls ? certs.c_str() : nullptr, tls ? 1 : 0, &rc);
    if (dc == nullptr)
        abort();
    return dc;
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
    int rc = 0;
    dm_file_t *df = dm_open(dc, name.c_str(), DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC, &rc);
    if (df == nullptr)
        abort();
    for (uint32_t off = 0; off < FILE_SZ; off += CHUNK)
        if (dm_write(df, env().data.data() + off, off, CHUNK) != (int)CHUNK)
            abort();
    if (dm_close(df) != 0)
        abort();
}

void BM_DmWrite(benchmark::State &state)
{
    dm_client_t *dc = client(state.range(0) != 0);
    double cpu0 = cpu_now();
    for (auto _ : state)
        write_file(dc, "bench/w");
    report(state, cpu0, (uint64_t)state.iterations() * FILE_SZ);
    dm_client_destroy(dc);
}

void BM_DmRead(benchmark::State &state)
{
    dm_client_t *dc = client(state.range(0) != 0);
    write_file(dc, "bench/r");
    std::vector<uint8_t> buf(CHUNK);
    double cpu0 = cpu_now();
    for (auto _ : state) {
        int rc = 0;
        dm_file_t *df = dm_open(dc, "bench/r", DM_O_RDWR, &rc);
        if (df == nullptr)
            abort();
        unsigned char d[16];
        for (uint32_t off = 0; off < FILE_SZ; off += CHUNK)
            if (dm_read(df, buf.data(), off, CHUNK, d) != (int)CHUNK)
                abort();
        dm_close(df);
    }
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
