/*
 * dm_fixture.h - a simulator with its data mover on a test's own address,
 * and a data mover client connected to it.
 */
#ifndef QV_DM_FIXTURE_H
#define QV_DM_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dm.h"
#include "sim.h"

namespace dmtest {

struct sim_dm_peer {
    sim_t *sim = nullptr;
    std::string addr;

    /* Starts a simulator on addr whose data mover takes any free port. */
    explicit sim_dm_peer(const std::string &a, uint16_t reserve_mb = 0, uint32_t bsz = 0x40000)
        : addr(a)
    {
        sim_config_t cfg;
        cfg.listen = {a};
        cfg.port = 0;
        cfg.dm_port = 0;
        cfg.log_level = 0;
        cfg.dm_reserve_mb = reserve_mb;
        cfg.dm_pref_bsz = bsz;
        EXPECT_EQ(sim_start(&cfg, &sim), 0);
    }
    ~sim_dm_peer() { sim_stop(sim); }
    uint16_t port() const { return sim_dm_port(sim); }

    dm_client_t *client(int small, int *rc_out = nullptr)
    {
        int rc = 1;
        dm_client_t *dc = dm_client_create(addr.c_str(), port(), nullptr, small, nullptr, 0, &rc);
        if (rc_out != nullptr)
            *rc_out = rc;
        if (dc != nullptr)
            dm_client_set_bound_ms(dc, 10000);
        return dc;
    }
};

/* Deterministic bytes of a file: depend on the offset and a seed. */
inline void fill(std::vector<uint8_t> &v, uint64_t off, uint32_t seed)
{
    for (size_t i = 0; i < v.size(); i++) {
        uint64_t x = (off + i) * 2654435761u + seed;
        v[i] = (uint8_t)(x ^ (x >> 13));
    }
}

/* Writes `len` pattern bytes (fill with seed) at 0 in `chunk` pieces;
 * returns the first failure (or 0). */
inline int write_pattern(dm_file_t *df, uint32_t len, uint32_t chunk, uint32_t seed)
{
    std::vector<uint8_t> data(len);
    fill(data, 0, seed);
    for (uint32_t done = 0; done < len;) {
        uint32_t n = std::min(chunk, len - done);
        int rc = dm_write(df, data.data() + done, done, n);
        if (rc != (int)n)
            return rc;
        done += n;
    }
    return 0;
}

} // namespace dmtest

#endif
