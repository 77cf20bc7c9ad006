/*
 * sim_dm_test.cpp - the simulator's data mover capacity over a real loopback
 * connection: only bytes that were written count against it. Writes the
 * disk fails charge nothing, so a file that fits is stored afterwards. Each case serves on an address of its own
 * (127.0.30.2 and up).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dm.h"
#include "sim.h"

namespace {

const uint32_t PG = DM_PG_SZ;
const int CREATE = DM_O_BINARY | DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC;

/* Writes len bytes at 0 in pieces of one page; the first failure (a
 * deferred write status shows at a later write or the close), or 0. */
int write_and_close(dm_client_t *dc, const char *name, uint32_t len)
{
    int rc = 1;
    dm_file_t *df = dm_open(dc, name, CREATE, &rc);
    if (df == nullptr)
        return rc != 0 ? rc : -1;
    std::vector<uint8_t> data(PG, 0x5a);
    int first = 0;
    for (uint32_t off = 0; off < len && first == 0; off += PG) {
        int n = dm_write(df, data.data(), off, PG);
        if (n != (int)PG)
            first = n;
    }
    int crc = dm_close(df);
    return first != 0 ? first : crc;
}

struct capacity_case {
    const char *what;
    uint16_t disk_error; /* the knob: every disk write of the first file fails so */
    uint32_t first_len;  /* bytes the first file tries to store */
    int first_rc;        /* what its writer sees */
};

TEST(SimDm, FailedWriteChargesNoCapacity)
{
    const capacity_case cases[] = {
        {"disk error", EIO, 4 * PG, DM_ERR_AIO},
        {"disk full", ENOSPC, 4 * PG, DM_ERR_NOSPC},
    };
    int n = 0;
    for (const capacity_case &c : cases) {
        SCOPED_TRACE(c.what);
        sim_config_t cfg;
        cfg.listen = {"127.0.30." + std::to_string(2 + n++)};
        cfg.port = 0;
        cfg.dm_port = 0;
        cfg.velt_port = -1;
        cfg.repl_port = -1;
        cfg.log_level = 0;
        cfg.dm_capacity = 4 * PG;
        sim_t *sim = nullptr;
        ASSERT_EQ(sim_start(&cfg, &sim), 0);
        int rc = 1;
        dm_client_t *dc =
            dm_client_create(cfg.listen[0].c_str(), sim_dm_port(sim), nullptr, 1, nullptr, 0, &rc);
        ASSERT_NE(dc, nullptr) << rc;
        dm_client_set_bound_ms(dc, 10000);
        sim_dm_fault_t f;
        f.cmd = DM_CMD_WRITE;
        f.count = 0; /* every write, until cleared */
        f.disk_error = c.disk_error;
        sim_dm_set_fault(sim, &f);
        EXPECT_EQ(write_and_close(dc, "cap/failed", c.first_len), c.first_rc);
        sim_dm_clear_faults(sim);
        /* The whole capacity is still free. */
        EXPECT_EQ(write_and_close(dc, "cap/fits", 4 * PG), 0);
        EXPECT_EQ(write_and_close(dc, "cap/more", PG), DM_ERR_NOSPC);
        dm_client_destroy(dc);
        sim_stop(sim);
    }
}

} // namespace
