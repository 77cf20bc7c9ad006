/*
 * dm_fault_test.cpp - the data mover client against a misbehaving service:
 * error statuses, malformed, short and oversized replies, a dropped
 * connection, slow replies, no space, reservation pacing, and the limits of
 * open, read and write. Every wait is bounded by the client's 10 s bound.
 */
#include "dm_fixture.h"

namespace {

// Lengths in these tests are counted in data mover pages.
const uint32_t PG = DM_PG_SZ;
// `CREATE` includes `DM_O_TRUNC`, so reopening a name with it starts from an empty file.
const int CREATE = DM_O_BINARY | DM_O_CREAT | DM_O_RDWR | DM_O_TRUNC;

/* Writes `len` pattern bytes at 0 in `chunk` pieces; returns the first failure (or 0). */
int write_file(dm_file_t *df, uint32_t len, uint32_t chunk)
{
    // Seed 3 matches the `dmtest::fill(want, 0, 3)` calls that rebuild expected bytes in the read
    // tests.
    return dmtest::write_pattern(df, len, chunk, 3);
}

// Each row pairs a status the simulated server returns with the error code the client is expected
// to report for it.
struct write_fault_row {
    uint16_t status;
    int err;
};

TEST(DmFault, WriteStatusSurfacesAtNextWriteOrClose)
{
    // Each raw server status must map to its own client error, and no-space keeps a distinct code.
    const write_fault_row rows[] = {{5, DM_ERR_AIO}, {SIM_DM_NOSPC, DM_ERR_NOSPC}, {13, DM_ERR_PERM}};
    dmtest::sim_dm_peer peer("127.0.0.201");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    for (const auto &row : rows) {
        int rc = 1;
        dm_file_t *df = dm_open(dc, "wf/file", CREATE, &rc);
        ASSERT_NE(df, nullptr);
        sim_dm_fault_t f;
        f.cmd = DM_CMD_WRITE;
        f.nth = 2;
        f.status = row.status;
        sim_dm_set_fault(peer.sim, &f);
        // Eight pages in 64 KiB pieces give many write requests, so the faulted reply arrives
        // while later writes are still going out. The same error must then come back again from
        // `dm_close`.
        int wrc = write_file(df, 8 * PG, 65536);
        EXPECT_EQ(wrc, row.err) << row.status;
        EXPECT_EQ(dm_close(df), row.err) << row.status;
        // Clearing the fault keeps it from reaching the next row or the final check.
        sim_dm_clear_faults(peer.sim);
    }
    /* The client stays usable. */
    int rc = 1;
    // A fresh file on the same client writes normally after all three failures.
    dm_file_t *df = dm_open(dc, "wf/after", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(write_file(df, PG, PG), 0);
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);
}

struct read_fault_row {
    const char *what;
    sim_dm_fault_t f;
};

// Each row changes one property of the read reply. The other fields get -1, and `off_delta` gets
// 0.
sim_dm_fault_t rf(uint16_t status, int size, int64_t off_delta, int slot, int cmd)
{
    sim_dm_fault_t f;
    f.cmd = DM_CMD_READ;
    f.status = status;
    f.reply_size = size;
    f.off_delta = off_delta;
    f.slot = slot;
    f.reply_cmd = cmd;
    return f;
}

TEST(DmFault, BadReadRepliesNeverReturnStaleBytes)
{
    const read_fault_row rows[] = {
        {"status", rf(5, -1, 0, -1, -1)},
        {"short", rf(0, 16 + 1000, 0, -1, -1)},
        {"tiny", rf(0, 5, 0, -1, -1)},
        {"header only", rf(0, 16, 0, -1, -1)},
        {"oversized", rf(0, 16 + (int)PG + 100, 0, -1, -1)},
        {"wrong offset", rf(0, -1, 4096, -1, -1)},
        {"wrong slot", rf(0, -1, 0, 7, -1)},
        {"slot beyond 32", rf(0, -1, 0, 40, -1)},
        {"wrong command", rf(0, -1, 0, -1, DM_CMD_WRITE)},
        {"bad command", rf(0, -1, 0, -1, 200)},
    };
    dmtest::sim_dm_peer peer("127.0.0.202");
    // With read-ahead off, every `dm_read` sends its own request for the fault to hit, instead of
    // being served from pages fetched earlier.
    dm_set_read_ahead_mb(0);
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "rf/file", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_file(df, 3 * PG, PG), 0);
    ASSERT_EQ(dm_close(df), 0);
    /* Fill the cache with another file's bytes so that stale pages exist. */
    dm_file_t *other = dm_open(dc, "rf/other", CREATE, &rc);
    ASSERT_NE(other, nullptr);
    // After this, the cache holds pages of a different file (0x5A bytes), so a reply that is
    // dropped but still handed back would show up as stale data.
    std::vector<uint8_t> junk(4 * PG, 0x5A);
    ASSERT_EQ(dm_write(other, junk.data(), 0, (uint32_t)junk.size()), (int)junk.size());
    ASSERT_EQ(dm_close(other), 0);

    std::vector<uint8_t> want(3 * PG);
    dmtest::fill(want, 0, 3);
    for (const auto &row : rows) {
        df = dm_open(dc, "rf/file", DM_O_BINARY | DM_O_RDWR, &rc);
        ASSERT_NE(df, nullptr) << row.what;
        sim_dm_set_fault(peer.sim, &row.f);
        // The buffer is prefilled with 0xEE. After a failed read it must still hold only 0xEE,
        // because no partial or stale bytes may be copied in.
        std::vector<uint8_t> buf(2000, 0xEE);
        // Reads 2000 bytes starting at offset 10. For the "short" row, the 16 + 1000 reply carries
        // only 1000 of those bytes.
        int r = dm_read(df, buf.data(), 10, (uint32_t)buf.size(), nullptr);
        EXPECT_LT(r, 0) << row.what;
        EXPECT_EQ(buf, std::vector<uint8_t>(2000, 0xEE)) << row.what;
        sim_dm_clear_faults(peer.sim);
        /* The next read of the same bytes is right. */
        r = dm_read(df, buf.data(), 10, (uint32_t)buf.size(), nullptr);
        EXPECT_EQ(r, 2000) << row.what;
        // The retry must match the pattern from byte 10 onward.
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + 10)) << row.what;
        dm_close(df);
    }
    dm_client_destroy(dc);
    // Restores the read-ahead default for the tests that follow.
    dm_util_reset_settings();
}

TEST(DmFault, DroppedConnectionGivesErrorsNotHangs)
{
    dmtest::sim_dm_peer peer("127.0.0.203");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "drop/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    // The server drops the connection partway through the 16 pages this file is about to write.
    sim_dm_close_after(peer.sim, 5 * PG / 2);
    int wrc = write_file(df, 16 * PG, 65536);
    int crc = dm_close(df);
    // The loss may surface in the write loop or only at close, but close must always report it.
    EXPECT_TRUE(wrc < 0 || crc < 0) << wrc << " " << crc;
    EXPECT_LT(crc, 0);
    /* Everything after the drop fails at once. */
    df = dm_open(dc, "drop/again", CREATE, &rc);
    EXPECT_EQ(df, nullptr);
    EXPECT_LT(rc, 0);
    dm_client_destroy(dc);
}

TEST(DmFault, DroppedConnectionDuringReads)
{
    dmtest::sim_dm_peer peer("127.0.0.204");
    dm_set_read_ahead_mb(4);
    // Passing 0 selects the larger page pool: 128 pages when `DMC_PAGE_CNT` is unset, per the
    // DmSetup table. With read-ahead at 4 MB, requests are in flight beyond the page being read.
    dm_client_t *dc = peer.client(0);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "drop/r", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_file(df, 12 * PG, PG), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(dc, "drop/r", DM_O_BINARY | DM_O_RDWR, &rc);
    ASSERT_NE(df, nullptr);
    sim_dm_close_after(peer.sim, 3 * PG);
    std::vector<uint8_t> buf(PG);
    int r = 0;
    // The loop stops at the first failed read, and that failure must come before all 12 pages have
    // been read.
    for (uint64_t off = 0; off < 12 * PG && r >= 0; off += PG)
        r = dm_read(df, buf.data(), off, PG, nullptr);
    EXPECT_LT(r, 0);
    EXPECT_LT(dm_close(df), 0);
    dm_client_destroy(dc);
    dm_util_reset_settings();
}

TEST(DmFault, SlowRepliesStillComplete)
{
    dmtest::sim_dm_peer peer("127.0.0.205");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    sim_dm_fault_t f;
    f.cmd = DM_CMD_WRITE;
    // Three replies are each delayed 100 ms, well under the client's wait bound, so the writes and
    // the close still succeed.
    f.count = 3;
    f.delay_ms = 100;
    sim_dm_set_fault(peer.sim, &f);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "slow/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(write_file(df, 6 * PG, PG), 0);
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);
}

TEST(DmFault, NoSpaceReachesWriterAndClose)
{
    dmtest::sim_dm_peer peer("127.0.0.206");
    // Capacity is 4 pages while the writer tries 12 pages in half-page pieces, so the server runs
    // out of space.
    sim_dm_set_capacity(peer.sim, 4 * PG);
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "nospc/w", CREATE | DM_O_RESERVE, &rc);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(write_file(df, 12 * PG, PG / 2), DM_ERR_NOSPC);
    // The no-space error stays with the file. `dm_check` and `dm_close` both report it again.
    EXPECT_EQ(dm_check(df), DM_ERR_NOSPC);
    EXPECT_EQ(dm_close(df), DM_ERR_NOSPC);
    dm_client_destroy(dc);
}

TEST(DmFault, ReservationPacingSaturates)
{
    dmtest::sim_dm_peer peer("127.0.0.207", 1 /* MiB */);
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "resv/w", DM_O_BINARY | DM_O_RDWR | DM_O_RESERVE, &rc);
    // `DM_O_RESERVE` alone does not create the file, so opening a name that does not exist fails.
    EXPECT_EQ(df, nullptr); /* not there yet: no create */
    df = dm_open(dc, "resv/w", CREATE | DM_O_RESERVE, &rc);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> big(3u << 20);
    dmtest::fill(big, 0, 9);
    /* Larger than the reservation: waits for the server, and what is left is 0. */
    ASSERT_EQ(dm_write(df, big.data(), 0, (uint32_t)big.size()), (int)big.size());
    EXPECT_EQ(df->reserve_left, 0u);
    uint64_t writes = sim_dm_count(peer.sim, DM_CMD_WRITE);
    // The 3 MiB write went out as 12 write requests, 256 KiB each on average.
    EXPECT_EQ(writes, 12u); /* all answered before dm_write returned */
    std::vector<uint8_t> q(256 * 1024);
    dmtest::fill(q, big.size(), 9);
    ASSERT_EQ(dm_write(df, q.data(), big.size(), (uint32_t)q.size()), (int)q.size());
    // Later writes draw on a new 1 MiB reservation: 1048576 - 262144 leaves 786432 bytes, then
    // 524288 after the next write.
    EXPECT_EQ(df->reserve_left, (1u << 20) - q.size());
    ASSERT_EQ(dm_write(df, q.data(), big.size() + q.size(), (uint32_t)q.size()), (int)q.size());
    EXPECT_EQ(df->reserve_left, (1u << 20) - 2 * q.size());
    EXPECT_EQ(dm_synchronize(df), 0);
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);
}

TEST(DmFault, SmallServerBlockSizeRefused)
{
    // A server block size of 0x10000 is refused while the client is set up, so no client is
    // returned.
    dmtest::sim_dm_peer peer("127.0.0.208", 0, 0x10000);
    int rc = 0;
    dm_client_t *dc = peer.client(1, &rc);
    EXPECT_EQ(dc, nullptr);
    EXPECT_EQ(rc, DM_ERR_PAGESZ);
}

TEST(DmFault, OpenLimitsAndArguments)
{
    dmtest::sim_dm_peer peer("127.0.0.209");
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    std::vector<dm_file_t *> open;
    int rc = 1;
    // This fills every slot in the client's file table. One more open then fails with
    // `DM_ERR_NOFILES`.
    for (int i = 0; i < DM_MAX_FILES; i++) {
        dm_file_t *df = dm_open(dc, ("lim/f" + std::to_string(i)).c_str(), CREATE, &rc);
        ASSERT_NE(df, nullptr) << i;
        open.push_back(df);
    }
    EXPECT_EQ(dm_open(dc, "lim/f33", CREATE, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_NOFILES);
    for (dm_file_t *df : open)
        EXPECT_EQ(dm_close(df), 0);

    // A 254-character name is refused by the client itself with `DM_ERR_INVALID_ARGS`.
    std::string longname(254, 'a');
    EXPECT_EQ(dm_open(dc, longname.c_str(), CREATE, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_open(dc, "lim/missing", DM_O_BINARY | DM_O_RDWR, &rc), nullptr);
    EXPECT_EQ(rc, ENOENT); /* the server's status */
    EXPECT_EQ(dm_open(dc, "..\\escape", CREATE, &rc), nullptr);
    EXPECT_EQ(rc, EINVAL);

    // The name is opened with a backslash and later deleted as "lim/g", and the delete succeeds,
    // so both forms reach the same file.
    dm_file_t *df = dm_open(dc, "lim\\g", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> buf(DM_READ_MAX + 1);
    // One byte over `DM_READ_MAX` is refused. Exactly `DM_READ_MAX` on the empty file returns 0
    // bytes.
    EXPECT_EQ(dm_read(df, buf.data(), 0, DM_READ_MAX + 1, nullptr), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_read(df, buf.data(), 0, DM_READ_MAX, nullptr), 0); /* empty file */
    // Offset `DM_OFF_LIMIT` - 10 plus 11 bytes would end one byte past the limit, so the write is
    // refused.
    EXPECT_EQ(dm_write(df, buf.data(), DM_OFF_LIMIT - 10, 11), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_write(nullptr, buf.data(), 0, 1), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_read(nullptr, buf.data(), 0, 1, nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_close(nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(dm_rmt_delete(dc, "lim/g"), 0);
    // Deleting the same file a second time returns the server's `ENOENT`.
    EXPECT_EQ(dm_rmt_delete(dc, "lim/g"), ENOENT);
    dm_client_destroy(dc);
}

TEST(DmFault, DestroyWithRequestsInFlight)
{
    dmtest::sim_dm_peer peer("127.0.0.210");
    dm_client_t *dc = peer.client(0);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "inflight/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> data(8 * PG, 1);
    ASSERT_EQ(dm_write(df, data.data(), 0, (uint32_t)data.size()), (int)data.size());
    // The client is destroyed while eight pages of writes may still be outstanding. It must return
    // without a close and without hanging.
    dm_client_destroy(dc); /* no close: the transport goes first, pages come back */
}

TEST(DmFault, ChecksumsOnRoundTrip)
{
    dmtest::sim_dm_peer peer("127.0.0.211");
    dm_set_data_checksum();
    dm_client_t *dc = peer.client(1);
    ASSERT_NE(dc, nullptr);
    int rc = 1;
    dm_file_t *df = dm_open(dc, "sum/w", CREATE, &rc);
    ASSERT_NE(df, nullptr);
    // The length 2 pages + 77 bytes, written in 100000-byte pieces, ends partway through a page.
    ASSERT_EQ(write_file(df, 2 * PG + 77, 100000), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(dc, "sum/w", DM_O_BINARY | DM_O_RDWR, &rc);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> buf(2 * PG + 77), want(2 * PG + 77);
    dmtest::fill(want, 0, 3);
    unsigned char d[16] = {};
    ASSERT_EQ(dm_read(df, buf.data(), 0, (uint32_t)buf.size(), d), (int)buf.size());
    EXPECT_EQ(buf, want);
    // With checksums on, the read fills the 16-byte digest `d`, so it can no longer be all zero.
    EXPECT_NE(std::vector<unsigned char>(d, d + 16), std::vector<unsigned char>(16, 0));
    EXPECT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);
    dm_util_reset_settings();
}

} // namespace

namespace {

TEST(DmSetup, PageCountFromTheEnvironment)
{
    dmtest::sim_dm_peer peer("127.0.0.213");
    struct {
        const char *value; /* null: unset */
        int small;
        int pages;
    } rows[] = {{nullptr, 1, 4}, {nullptr, 0, 128}, {"2", 0, 4}, {"7", 1, 7}, {"12x", 1, 4}, {"", 0, 128}};
    for (const auto &r : rows) {
        if (r.value != nullptr)
            setenv("DMC_PAGE_CNT", r.value, 1);
        else
            unsetenv("DMC_PAGE_CNT");
        dm_client_t *dc = peer.client(r.small);
        ASSERT_NE(dc, nullptr);
        EXPECT_EQ(dc->pg_cnt, r.pages) << (r.value ? r.value : "unset");
        // The read-ahead threshold always equals the page count times `DM_PG_SZ`.
        EXPECT_EQ(dc->ra_threshold, (uint32_t)r.pages * DM_PG_SZ);
        dm_client_destroy(dc);
    }
    // Unsetting the variable keeps the last row's value from reaching later tests.
    unsetenv("DMC_PAGE_CNT");
}

TEST(DmSetup, ServiceNameWithoutPort)
{
    /* No "dm_client" entry in the services database: "dm_client@host"
     * reaches the data mover's default port. */
    int rc = 0;
    // Before any simulator is started, connecting to the default port is refused.
    dm_client_t *dc = dm_client_create("127.0.0.214", 0, nullptr, 1, nullptr, 0, &rc);
    EXPECT_EQ(dc, nullptr);
    EXPECT_EQ(rc, XCOMM_ERR_CONN_REFUSED); /* nothing listens there yet */
    {
        sim_config_t cfg;
        cfg.listen = {"127.0.0.214"};
        cfg.port = 0;
        cfg.log_level = 0; /* dm_port: the default */
        sim_t *sim = nullptr;
        ASSERT_EQ(sim_start(&cfg, &sim), 0);
        // The simulator listens on the data mover's default port, the same one the client used
        // above.
        EXPECT_EQ(sim_dm_port(sim), SIM_DM_PORT);
        dc = dm_client_create("127.0.0.214", 0, nullptr, 1, nullptr, 0, &rc);
        EXPECT_NE(dc, nullptr) << rc;
        if (dc != nullptr) {
            EXPECT_STREQ(dc->svc_name, "dm_client@127.0.0.214");
        }
        dm_client_destroy(dc);
        sim_stop(sim);
    }
    EXPECT_EQ(dm_client_create("127.0.0.214", 1, nullptr, 1, nullptr, 1, &rc), nullptr);
    EXPECT_EQ(rc, XCOMM_ERR_NOSUP); /* encryption required, no TLS directory */
    // A null host is refused with `DM_ERR_INVALID_ARGS`.
    EXPECT_EQ(dm_client_create(nullptr, 1, nullptr, 1, nullptr, 0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_INVALID_ARGS);
}

} // namespace
