/*
 * dm_reliability_test.cpp - the data mover client against a slow but steady
 * service (every wait is bounded on progress, not on the total), a stalled
 * one (the failure says so and stays with the file), a service that keeps an
 * old file's bytes under a new name, and a failed synchronise (the remote
 * file is closed, not left open). The client's bound is short here, so a
 * bound on the total would trip where a bound on progress must not.
 */
#include "dm_fixture.h"

namespace {

const uint32_t PG = DM_PG_SZ;
const int CREATE = DM_O_BINARY | DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC;
/* What the image layer's create sends: exclusive, no truncation. */
const int CREATE_EXCL = DM_O_BINARY | DM_O_CREAT | DM_O_EXCL | DM_O_RDWR;
const uint32_t BOUND_MS = 400;

/* Every reply of `cmd` comes `ms` late: the service stays busy but answers. */
void slow_replies(sim_t *sim, int cmd, int ms)
{
    sim_dm_fault_t f;
    f.cmd = cmd;
    f.count = 0;
    f.delay_ms = ms;
    sim_dm_set_fault(sim, &f);
}

} // namespace

TEST(DmReliability, SlowButSteadyWritesAndCloseComplete)
{
    dmtest::sim_dm_peer peer("127.0.0.220");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    dm_client_set_bound_ms(dc, BOUND_MS);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "steady/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    /* 24 writes, each answered 60 ms after the one before: about 1.4 s in
     * all, more than three bounds, with a reply every 60 ms. */
    slow_replies(peer.sim, DM_CMD_WRITE, 60);
    EXPECT_EQ(dmtest::write_pattern(df, 6 * PG, PG / 4, 5), 0);
    EXPECT_EQ(dm_close(df), 0);
    sim_dm_clear_faults(peer.sim);
    dm_client_destroy(dc);
}

TEST(DmReliability, SlowButSteadyReadsComplete)
{
    dmtest::sim_dm_peer peer("127.0.0.221");
    dm_set_read_ahead_mb(4);
    dm_client_t *dc = peer.client(0);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "steady/r", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dmtest::write_pattern(df, 8 * PG, PG, 6), 0);
    ASSERT_EQ(dm_close(df), 0);
    dm_client_set_bound_ms(dc, BOUND_MS);
    df = dm_open(dc, "steady/r", DM_O_BINARY | DM_O_RDWR, &rc);
    ASSERT_NE(df, nullptr);
    /* One call reads all 8 pages, which arrive 120 ms apart: about 1 s for
     * the call, with a reply well inside every bound. */
    slow_replies(peer.sim, DM_CMD_READ, 120);
    std::vector<uint8_t> got(8 * PG), want(8 * PG);
    dmtest::fill(want, 0, 6);
    EXPECT_EQ(dm_read(df, got.data(), 0, 8 * PG, nullptr), (int)(8 * PG));
    EXPECT_TRUE(got == want);
    EXPECT_EQ(dm_close(df), 0);
    sim_dm_clear_faults(peer.sim);
    dm_client_destroy(dc);
    dm_util_reset_settings();
}

TEST(DmReliability, StalledServerIsATimeoutThatStaysWithTheFile)
{
    dmtest::sim_dm_peer peer("127.0.0.222");
    dm_client_t *dc = peer.client(1); /* 4 pages: the writes soon wait for one */
    ASSERT_NE(dc, nullptr);
    dm_client_set_bound_ms(dc, BOUND_MS);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "stall/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    /* The first write's reply comes only after several bounds: nothing
     * completes meanwhile, so the writer waiting for a page gives up. */
    sim_dm_fault_t f;
    f.cmd = DM_CMD_WRITE;
    f.delay_ms = 4 * BOUND_MS;
    sim_dm_set_fault(peer.sim, &f);
    int wrc = dmtest::write_pattern(df, 12 * PG, PG, 7);
    EXPECT_EQ(wrc, XCOMM_ERR_TIMEOUT) << dm_errstr(wrc); /* not "no page" (out of memory) */
    /* Some pages went out before the failure: the file never closes clean,
     * and later writes fail the same way. */
    std::vector<uint8_t> more(PG);
    EXPECT_EQ(dm_write(df, more.data(), 12 * PG, PG), XCOMM_ERR_TIMEOUT);
    EXPECT_NE(dm_close(df), 0);
    dm_client_destroy(dc);
}

TEST(DmReliability, CreateOverAnOldLongerFileIsRefusedAndClosed)
{
    dmtest::sim_dm_peer peer("127.0.0.223");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "stale/img", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dmtest::write_pattern(df, 2 * PG, PG, 8), 0);
    ASSERT_EQ(dm_close(df), 0);
    /* The service keeps the old file under the name: the open reply shows
     * its size, and a new image would inherit its tail. */
    uint64_t closes = sim_dm_count(peer.sim, DM_CMD_CLOSE);
    df = dm_open(dc, "stale/img", CREATE_EXCL, &rc);
    EXPECT_EQ(df, nullptr);
    EXPECT_EQ(rc, DM_ERR_BADFILE);
    EXPECT_EQ(sim_dm_count(peer.sim, DM_CMD_CLOSE), closes + 1) << "remote file left open";
    /* A new name and an explicit truncation are fine. */
    df = dm_open(dc, "stale/new", CREATE_EXCL, &rc);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dm_close(df), 0);
    df = dm_open(dc, "stale/img", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);
}

TEST(DmReliability, FailedSynchroniseClosesTheRemoteFile)
{
    dmtest::sim_dm_peer peer("127.0.0.224");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "sync/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dmtest::write_pattern(df, PG, PG, 9), 0);
    sim_dm_fault_t f;
    f.cmd = DM_CMD_SYNC;
    f.status = 5;
    sim_dm_set_fault(peer.sim, &f);
    uint64_t closes = sim_dm_count(peer.sim, DM_CMD_CLOSE);
    EXPECT_EQ(dm_synchronize(df), 5);
    EXPECT_EQ(sim_dm_count(peer.sim, DM_CMD_CLOSE), closes + 1) << "remote file left open";
    /* The slot came back: 32 more opens succeed. */
    std::vector<dm_file_t *> open;
    for (int i = 0; i < DM_MAX_FILES; i++) {
        dm_file_t *o = dm_open(dc, ("sync/f" + std::to_string(i)).c_str(), CREATE, &rc);
        ASSERT_NE(o, nullptr) << i;
        open.push_back(o);
    }
    for (dm_file_t *o : open)
        EXPECT_EQ(dm_close(o), 0);
    dm_client_destroy(dc);
}
