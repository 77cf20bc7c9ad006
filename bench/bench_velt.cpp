/*
 * bench_velt.cpp - block transfer beside the data mover (Google Benchmark):
 * content-defined chunking and chunk naming alone (bytes per second on one
 * core; BLAKE3 as the library names chunks beside SHA-256, the names of
 * protocol version 1), the appliance's check of arriving chunks, a store
 * of unique data through libvelt64.so, the same data stored again, and the
 * data mover's backup of the same bytes to the same simulator. Run briefly
 * in a Release tree inside its own network namespace; the simulator serves
 * on 127.0.0.245.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "bench_sim.h"
#include "velt2.h"
#include "velt_cdc.h"
#include "velt_chunk.h"
#include "velt_wire.h"

namespace {

const char *ADDR = "127.0.0.245";
const size_t DATA_SZ = 128u << 20;
const size_t WRITE = 1u << 20;

std::vector<uint8_t> random_data(size_t n, uint64_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937_64 g(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = g();
        memcpy(&v[i], &x, 8);
    }
    return v;
}

struct env_t {
    bench_sim_t sim{ADDR, "velt", [](sim_config_t &cfg, const std::string &) {
                        cfg.velt_port = 0;
                        if (velt2_initialize("VELT_OST", nullptr) != 0)
                            abort();
                    }};
    std::vector<uint8_t> data = random_data(DATA_SZ, 1);
    /* The simulator's threads end before the program's statics go. */
    ~env_t()
    {
        sim_stop(sim.sim);
        velt2_finalize(nullptr);
    }
};

env_t &env()
{
    static env_t e;
    return e;
}

void BM_ChunkAndName(benchmark::State &state)
{
    const std::vector<uint8_t> &d = env().data;
    bool hash = state.range(0) != 0;
    for (auto _ : state) {
        velt_cdc_t c;
        velt_keys_t keys;
        velt_id_t id;
        for (size_t at = 0; at < d.size();) {
            size_t n = velt_cdc_next(&c, d.data() + at, d.size() - at, true);
            if (hash)
                velt_chunk_id(keys, d.data() + at, n, &id);
            at += n;
        }
        benchmark::DoNotOptimize(id);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * d.size()));
}

/* Naming 256 KiB pieces not in the cache, one core: OpenSSL's one-shot
 * SHA256() (arg 0, the names of protocol version 1), BLAKE3 as the library
 * names chunks (arg 1), BLAKE3 keyed as in the encrypted modes (arg 2). */
void BM_NameOnly(benchmark::State &state)
{
    const std::vector<uint8_t> &d = env().data;
    velt_keys_t keys;
    if (state.range(0) == 2)
        velt_keys_derive(VELT2_MODE_AES256, "bench", &keys);
    velt_id_t id;
    for (auto _ : state)
        for (size_t at = 0; at < d.size(); at += VELT_CDC_AVG) {
            if (state.range(0) != 0)
                velt_chunk_id(keys, d.data() + at, VELT_CDC_AVG, &id);
            else
                SHA256(d.data() + at, VELT_CDC_AVG, id.b);
        }
    benchmark::DoNotOptimize(id);
    state.SetBytesProcessed((int64_t)(state.iterations() * d.size()));
}

/* The appliance's check on arrival, one core, per byte stored: 256 KiB
 * chunks in the form a client sends them, opened and named again as the
 * service does before it stores them (velt_chunk_open): as they are (arg
 * 0), zstd-compressed text (arg 1, counted by the raw bytes), sealed under
 * a key the appliance knows (arg 2). cpu_s_per_GiB is 1 / the rate. */
void BM_CheckOnArrival(benchmark::State &state)
{
    int kind = (int)state.range(0);
    std::vector<uint8_t> d = env().data;
    static const char line[] = "a backup stream, line after line\n";
    if (kind == 1)
        for (size_t i = 0; i < d.size(); i++)
            d[i] = (uint8_t)line[i % (sizeof line - 1)] ^ (uint8_t)(i >> 15 & 3);
    velt_keys_t keys;
    if (kind == 2)
        velt_keys_derive(VELT2_MODE_AES128, "mirabelo", &keys);
    velt_codec_ptr cx = velt_codec_new();
    std::vector<velt_chunk_ref_t> refs;
    std::vector<std::vector<uint8_t>> stored;
    for (size_t at = 0; at < d.size(); at += VELT_CDC_AVG) {
        velt_chunk_ref_t r;
        velt_chunk_id(keys, d.data() + at, VELT_CDC_AVG, &r.id);
        const uint8_t *p = nullptr;
        size_t n = 0;
        if (velt_chunk_encode(cx.get(), keys, r.id, d.data() + at, VELT_CDC_AVG, &p, &n, &r.codec))
            abort();
        stored.emplace_back(p, p + n);
        r.raw_len = VELT_CDC_AVG;
        r.stored_len = (uint32_t)n;
        refs.push_back(r);
    }
    for (size_t k = 0; k < refs.size(); k++)
        refs[k].data = stored[k].data();
    std::vector<uint8_t> own;
    for (auto _ : state)
        for (const velt_chunk_ref_t &r : refs) {
            const uint8_t *raw = nullptr;
            if (velt_chunk_open(cx.get(), keys, r, &own, &raw) != 0)
                abort();
        }
    state.SetBytesProcessed((int64_t)(state.iterations() * d.size()));
    state.counters["cpu_s_per_GiB"] = benchmark::Counter(
        (double)d.size() / (double)(1u << 30),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* Stores data as one BLOB; statistics into *l. */
void velt_store(const std::vector<uint8_t> &data, velt2_link_statistics_t *l)
{
    velt2_credential_t cr = nullptr;
    velt2_handle_t h = nullptr;
    velt2_session_t s = nullptr;
    velt2_store_t st = nullptr;
    uint16_t port = sim_velt_port(env().sim.sim);
    if (velt2_credential_create_password(VELT2_MODE_NONE, "", 0, &cr, nullptr) ||
        velt2_handle_create_remote_with_credential(ADDR, port, 60, "ost-no-encrypt", cr, 0, &h,
                                                   nullptr) ||
        velt2_connect(h, 0, nullptr) || velt2_open(h, nullptr) ||
        velt2_session_create(h, 0, &s, nullptr) || velt2_session_start(s, 0, nullptr) ||
        velt2_store_create(s, 0, &st, nullptr) || velt2_store_start(st, 0x241, nullptr))
        abort();
    velt2_buffer_t b = nullptr;
    for (size_t off = 0; off < data.size(); off += WRITE) {
        velt2_buffer_create(0, &b, nullptr);
        velt2_buffer_attach_memory(b, const_cast<uint8_t *>(data.data()) + off, WRITE, 0, nullptr);
        if (velt2_store_buffer(st, b, WRITE, 0, nullptr) != 0)
            abort();
        velt2_buffer_destroy(b, 0, nullptr);
    }
    uint8_t tag[VELT2_TAG_BUFFER_MAX];
    if (velt2_store_tag(st, 0, tag, nullptr) != 0)
        abort();
    velt2_store_get_link_statistics(st, 0, l, nullptr);
    velt2_store_finish(st, 0, nullptr);
    velt2_store_destroy(st, 0, nullptr);
    velt2_session_finish(s, 0, nullptr);
    velt2_session_destroy(s, 0, nullptr);
    velt2_disconnect(h, nullptr);
    velt2_handle_destroy(h, nullptr);
    velt2_credential_destroy(cr, nullptr);
}

void BM_VeltStoreUnique(benchmark::State &state)
{
    uint64_t seed = 100;
    velt2_link_statistics_t l = {};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> d = random_data(DATA_SZ, seed++);
        state.ResumeTiming();
        velt_store(d, &l);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * DATA_SZ));
    state.counters["actual_tx_pct"] = 100.0 * (double)l.actual_tx / (double)l.virtual_tx;
}

void BM_VeltStoreAgain(benchmark::State &state)
{
    velt2_link_statistics_t l = {};
    velt_store(env().data, &l);
    for (auto _ : state)
        velt_store(env().data, &l);
    state.SetBytesProcessed((int64_t)(state.iterations() * DATA_SZ));
    state.counters["actual_tx_pct"] = 100.0 * (double)l.actual_tx / (double)l.virtual_tx;
}

/* Ten generations of a data set, 5% of it rewritten (in 64 KiB blocks at
 * random places) between generations: bytes stored and the ratio. */
void BM_TenGenerations(benchmark::State &state)
{
    const size_t gen_sz = 64u << 20, block = 64u << 10;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> d = random_data(gen_sz, 77);
        sim_velt_counts_t before = sim_velt_counts(env().sim.sim);
        std::mt19937_64 g(5);
        state.ResumeTiming();
        for (int gen = 0; gen < 10; gen++) {
            velt2_link_statistics_t l = {};
            velt_store(d, &l);
            for (size_t k = 0; k < gen_sz / 20 / block; k++) {
                size_t at = (size_t)(g() % (gen_sz / block)) * block;
                std::vector<uint8_t> fresh = random_data(block, g());
                memcpy(d.data() + at, fresh.data(), block);
            }
        }
        sim_velt_counts_t after = sim_velt_counts(env().sim.sim);
        double stored = (double)(after.stored_bytes - before.stored_bytes);
        state.counters["stored_MiB"] = stored / 1048576.0;
        state.counters["dedup_ratio"] = 10.0 * (double)gen_sz / stored;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * 10 * gen_sz));
}

void BM_DmBackup(benchmark::State &state)
{
    int rc = 0;
    dm_client_t *dc = dm_client_create(ADDR, sim_dm_port(env().sim.sim), nullptr, 0, nullptr, 0, &rc);
    if (dc == nullptr)
        abort();
    for (auto _ : state)
        bench_dm_write_file(dc, "bench/velt-peer", env().data, (uint32_t)WRITE);
    dm_client_destroy(dc);
    state.SetBytesProcessed((int64_t)(state.iterations() * DATA_SZ));
}

} // namespace

BENCHMARK(BM_ChunkAndName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckOnArrival)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VeltStoreUnique)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeltStoreAgain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenGenerations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DmBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
