/*
 * Lifecycle of the plugin: counted initialisation and terminate, table
 * choice, the plugin-information record, claim and the log switch.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "frame_fixture.h"
#include "sts_err.h"

namespace {

// Each row pairs a master version with the result, the operating version and the table that init
// is expected to hand back. Masters above 11 get the version 11 table: 12 gives op_version 11 and
// ops equal to &pgn_ops_v11. Master 8 is refused with STS_EPLUGIN_VERSION and leaves the count
// alone.
TEST_F(FrameTest, table_choice_follows_master_version)
{
    struct row_t {
        uint64_t master;
        int rc;
        uint64_t version;
        const void *table;
    } rows[] = {
        {8, STS_EPLUGIN_VERSION, 0, nullptr},
        {9, 0, 9, &pgn_ops_v9},
        {10, 0, 10, &pgn_ops_v10},
        {11, 0, 11, &pgn_ops_v11},
        {12, 0, 11, &pgn_ops_v11},
        {UINT64_MAX, 0, 11, &pgn_ops_v11},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.master);
        sts_plugin_info_t info;
        memset(&info, 0, sizeof info);
        // The count is sampled first so a refused init can be shown not to have added to it.
        int32_t before = plugin_init_count.load();
        EXPECT_EQ(stspi_init(r.master, nullptr, &info), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(plugin_init_count.load(), before);
            continue;
        }
        EXPECT_EQ(info.op_version, r.version);
        EXPECT_EQ(info.table_version, r.version);
        EXPECT_EQ(info.ops, r.table);
        EXPECT_EQ(api_version_in_use.load(), r.version);
        // No reset runs between rows, so each successful init is balanced by a terminate to bring
        // the count back before the next row.
        EXPECT_EQ(pgn_terminate(), 0);
    }
}

TEST_F(FrameTest, plugin_information_record)
{
    sts_plugin_info_t info;
    // The 0xAB fill means any field init leaves unwritten still holds that pattern, so the zero
    // and exact checks below prove that init writes them.
    memset(&info, 0xAB, sizeof info);
    // Cleared first so the check afterwards shows that init itself sets the flag to 1.
    stspi_ismt = 0;
    // A non-null second argument does not change the outcome.
    ASSERT_EQ(stspi_init(11, "ignored", &info), 0);
    EXPECT_EQ(stspi_ismt, 1);
    EXPECT_STREQ(info.prefixes[0].prefix, "QUARVELIN");
    EXPECT_STREQ(info.prefixes[0].label, "QUARVELIN OST plugin");
    EXPECT_EQ(info.nprefixes, 1u);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.build_major, 11u);
    EXPECT_EQ(info.build_minor, 1u);
    /* The version string does not fit: 31 characters and the terminator. */
    EXPECT_EQ(strlen(info.vendor_version), 31u);
    // The text kept is the leading 31 characters of the version string.
    EXPECT_EQ(std::string(info.vendor_version), std::string(PLUGIN_VERSION_STRING).substr(0, 31));
    // A null record pointer is refused with STS_EINVAL rather than written through.
    EXPECT_EQ(stspi_init(11, nullptr, nullptr), STS_EINVAL);
    EXPECT_EQ(pgn_terminate(), 0);
}

TEST_F(FrameTest, counted_initialisation_and_refused_terminate)
{
    sts_plugin_info_t info;
    // Terminate with no initialisation outstanding is refused with STS_ENOT_INIT.
    EXPECT_EQ(pgn_terminate(), STS_ENOT_INIT);
    ASSERT_EQ(stspi_init(9, nullptr, &info), 0);
    // A second init with another master switches the version in use to the most recent one, 10
    // here.
    ASSERT_EQ(stspi_init(10, nullptr, &info), 0);
    EXPECT_EQ(api_version_in_use.load(), 10u);

    /* With two initialisations outstanding the first terminate succeeds
     * whatever is open; the final one is refused while a handle is open. */
    pgn_open_handle_inc();
    EXPECT_EQ(pgn_terminate(), 0);
    EXPECT_EQ(plugin_init_count.load(), 1);
    // The refused final terminate leaves the count at 1, so the plugin keeps answering calls such
    // as claim.
    EXPECT_EQ(pgn_terminate(), STS_EBUSY);
    EXPECT_EQ(plugin_init_count.load(), 1);
    EXPECT_EQ(pgn_claim("QUARVELIN:x:127.0.0.2"), 0) << "still usable";
    // The refusal is logged together with the number of open handles.
    EXPECT_NE(log_text().find("stspi_terminate_v9: 1 handles are open\n"), std::string::npos);

    pgn_open_handle_dec();
    pgn_open_handle_dec(); /* stays at 0 */
    EXPECT_EQ(open_handle_count.load(), 0);
    // With no handle open, the final terminate is accepted and the count drops to 0.
    EXPECT_EQ(pgn_terminate(), 0);
    EXPECT_EQ(plugin_init_count.load(), 0);
    EXPECT_EQ(pgn_terminate(), STS_ENOT_INIT);
    // A release with the count already at 0 is refused and does not push the count negative.
    EXPECT_EQ(pgn_plugin_release(), STS_EBUSY) << "release below zero is refused";
    EXPECT_EQ(plugin_init_count.load(), 0);
    EXPECT_NE(log_text().find("Final stspi_terminate\n"), std::string::npos);
}

// Eight threads each run 40 inits, so the count must reach 320. Every init must report its own
// master as op_version even while others run with different masters. Then 320 terminates, none
// refused because no handle is open, must bring the count back to 0.
TEST_F(FrameTest, initialisation_from_many_threads)
{
    const int THREADS = 8, ROUNDS = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                sts_plugin_info_t info;
                // Masters cycle through 9, 10 and 11. For example t=2 and i=5 gives 7 % 3 = 1, so
                // master 10.
                uint64_t master = 9 + (uint64_t)((t + i) % 3);
                if (stspi_init(master, nullptr, &info) != 0 || info.op_version != master)
                    failures++;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(plugin_init_count.load(), THREADS * ROUNDS);

    threads.clear();
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++)
                if (pgn_terminate() != 0)
                    failures++;
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(plugin_init_count.load(), 0);
    /* The first-time work ran exactly once. */
    EXPECT_EQ(qvtest::count_of(log_text(), std::string(PLUGIN_VERSION_STRING) + " initialized.\n"),
              1u);
}

// Before init, claim returns STS_ENOT_INIT. After init, only the first eight characters are
// compared, and the comparison is case-sensitive. So "QUARVELIX:host1" and "QUARVELI" are claimed,
// while "QUARVEL:host1" (seven matching), the lower-case form and the empty name are not.
TEST_F(FrameTest, claim_names)
{
    EXPECT_EQ(pgn_claim("QUARVELIN:host1"), STS_ENOT_INIT);
    sts_plugin_info_t info;
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    struct row_t {
        const char *name;
        int rc;
    } rows[] = {
        {"QUARVELIN:host1", 0},
        {"QUARVELIN", 0},
        {"QUARVELIN:srv:127.0.0.2", 0},
        {"QUARVELIX:host1", 0}, /* only eight characters take part */
        {"QUARVELI", 0},
        {"quarvelin:host1", STS_ECLAIM},
        {"QUARVEL:host1", STS_ECLAIM},
        {"", STS_ECLAIM},
        {"OTHER:QUARVELIN", STS_ECLAIM},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(pgn_claim(r.name), r.rc) << r.name;
    // A null name is reported as STS_EINVAL, which differs from the STS_ECLAIM an unmatched name
    // gets.
    EXPECT_EQ(pgn_claim(nullptr), STS_EINVAL);

    std::string long_name(4000, 'Q');
    EXPECT_EQ(pgn_claim(long_name.c_str()), STS_ECLAIM);
    // Length does not matter: 4000 'Q' characters fail on the prefix, and the same run behind the
    // prefix is claimed.
    EXPECT_EQ(pgn_claim(("QUARVELIN:" + long_name).c_str()), 0);
    EXPECT_EQ(pgn_terminate(), 0);
}

// Only the value "disable", in any letter case, turns the log off. Unset, empty and "disabled" all
// leave it on, and the banner appears in the first ring file exactly when the log is on.
TEST_F(FrameTest, log_switch_and_banner)
{
    struct row_t {
        const char *value;
        bool log_on;
    } rows[] = {
        {nullptr, true}, {"disable", false}, {"DISABLE", false}, {"DiSaBlE", false},
        {"disabled", true}, {"", true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        // Each row starts from a reset plugin, its own directory and its own environment, so one
        // row's log file and count cannot satisfy the next. The overrides end with the iteration.
        reset_plugin();
        qvtest::temp_dir dir;
        qvtest::env_override windir("WINDIR", dir.path().c_str());
        qvtest::env_override sw("QUARVELIN_PLUGIN_LOG", r.value);
        write_debug_config(dir);
        sts_plugin_info_t info;
        ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
        EXPECT_EQ(plugin_log != nullptr, r.log_on);
        std::string text = qvtest::read_file(dir.file("libstspiQUARVELIN0.log"));
        EXPECT_EQ(text.find(std::string(PLUGIN_VERSION_STRING) + " initialized.\n") !=
                      std::string::npos,
                  r.log_on);
        EXPECT_EQ(pgn_terminate(), 0);
    }
}

// WINDIR points below a regular file, so the base directory cannot be made. Init must fail, undo
// its count and leave no log open, so the plugin stays uninitialised.
TEST_F(FrameTest, unopenable_log_fails_initialisation_and_undoes_the_count)
{
    qvtest::write_file(dir_.file("plain"), "x");
    /* A base directory below a regular file cannot be created. */
    qvtest::env_override windir("WINDIR", dir_.file("plain/sub").c_str());
    sts_plugin_info_t info;
    int rc = stspi_init(11, nullptr, &info);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(plugin_init_count.load(), 0);
    EXPECT_EQ(plugin_log, nullptr);
    EXPECT_EQ(pgn_claim("QUARVELIN:x"), STS_ENOT_INIT);
}

// Settings are read from the file at the first init, passed on to the data-mover layer and dumped
// into the log.
TEST_F(FrameTest, configuration_is_read_and_dumped_at_first_initialisation)
{
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"),
                       "DEBUG_LEVEL=debug\nIO_PATH=1\nTCP_NODELAY=1\nTCP_SNDBUF=65536\n"
                       "DMC_READ_AHEAD_SIZE_MB=8\nCOMP_DATA_CHECKSUMS=1\n");
    sts_plugin_info_t info;
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    EXPECT_EQ(pgn_config.io_path, 1);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_NODELAY), 1);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_SNDBUF), 65536);
    EXPECT_EQ(dm_get_read_ahead_mb(), 8);
    EXPECT_EQ(dm_get_data_checksum(), 1);
    std::string text = log_text();
    // The dump shows settings as text rather than raw numbers: IO_PATH=1 appears as DM and
    // TCP_NODELAY=1 as ENABLED.
    EXPECT_NE(text.find("IO_PATH=DM\n"), std::string::npos);
    EXPECT_NE(text.find("TCP_NODELAY=ENABLED\n"), std::string::npos);
    /* DEBUG lines are written at the configured level. */
    EXPECT_NE(text.find("masterVersion=11\n"), std::string::npos);
    EXPECT_NE(text.find("PGN Vendor Prefix                 = QUARVELIN\n"), std::string::npos);

    /* A second initialisation only counts: the file is not read again. */
    qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "IO_PATH=4\n");
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    EXPECT_EQ(pgn_config.io_path, 1);
    EXPECT_EQ(pgn_terminate(), 0);
    // Two terminates balance the two inits; only the second is final.
    EXPECT_EQ(pgn_terminate(), 0);
    /* After the final terminate the next initialisation reads it again. */
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    // The value from the rewritten file is seen only after the final terminate.
    EXPECT_EQ(pgn_config.io_path, 4);
    EXPECT_EQ(pgn_terminate(), 0);
}

} // namespace
