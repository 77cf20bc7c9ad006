/* Tests of the shared error names, the numbered transport options and prev_prime. */
#include <cstring>
#include <gtest/gtest.h>

#include "dm_util.h"
#include "platform_xcomm.h"

// Negative codes that belong to a known family map to their names. An unassigned code next to a
// family (-700), zero, and a code outside every family all give "undefined". A positive code is
// treated as an errno value and goes to strerror, as the {2, strerror(2)} case expects.
TEST(DmUtil, ErrorNames)
{
    struct {
        int code;
        const char *want;
    } cases[] = {
        {-730, "XCOMM_ERR_CLOSED"}, {-701, "XCOMM_ERR_NOMEM"}, {-501, "FILE_ERR_NOMEM"},
        {-814, "DM_ERR_INVALID_ARGS"}, {-603, "PCACHE_ERR_PGSTATE"}, {-700, "undefined"},
        {0, "undefined"}, {-999, "undefined"}, {2, strerror(2)},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(dm_errstr(c.code), c.want) << c.code;
}

TEST(DmUtil, SetSockOpt)
{
    // dm_setsockopt takes no context, so the options are stored globally; resetting first keeps
    // values set by earlier tests in the process out of these checks.
    dm_util_reset_settings();
    int32_t five = 5;
    // A nonzero value for this on/off option reads back as 1, so stored values are normalised to 0
    // or 1.
    EXPECT_EQ(dm_setsockopt(DM_OPT_TCP_NODELAY, &five, 4), 0);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_NODELAY), 1);
    int64_t wide = 0;
    // Only 4-byte values are accepted. The 8-byte buffer is refused with DM_ERR_INVALID_LEN, and
    // the next check shows the earlier 1 survives.
    EXPECT_EQ(dm_setsockopt(DM_OPT_TCP_NODELAY, &wide, 8), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_NODELAY), 1) << "a refused size stores nothing";
    int32_t zero = 0;
    EXPECT_EQ(dm_setsockopt(DM_OPT_TCP_NODELAY, &zero, 4), 0);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_NODELAY), 0);
    // Option numbers outside the table (7 and 0 here) get the same length error, not a separate
    // code.
    EXPECT_EQ(dm_setsockopt(7, &five, 4), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_setsockopt(0, &five, 4), DM_ERR_INVALID_LEN);
    // Whether an option is set is tracked apart from its value: storing 0 marks RCVBUF as set, and
    // 0 then reads back as a real value.
    EXPECT_FALSE(dm_sockopt_is_set(DM_OPT_TCP_RCVBUF));
    EXPECT_EQ(dm_setsockopt(DM_OPT_TCP_RCVBUF, &zero, 4), 0);
    EXPECT_TRUE(dm_sockopt_is_set(DM_OPT_TCP_RCVBUF));
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_RCVBUF), 0);
    // A reset restores the built-in buffer sizes and puts KEEPIDLE back to -1, its unset value.
    dm_util_reset_settings();
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_RCVBUF), 5242880);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_SNDBUF), 2097152);
    EXPECT_EQ(dm_getsockopt(DM_OPT_TCP_KEEPIDLE), -1);
}

// When n is prime the result is n itself (97, 3, 10007); otherwise it is the largest prime below
// n, so 100 and 98 give 97, and 9 gives 7.
TEST(DmUtil, PrevPrime)
{
    struct {
        uint32_t n, want;
    } cases[] = {{100, 97}, {97, 97}, {98, 97}, {3, 3}, {9, 7}, {10007, 10007}, {10008, 10007}};
    for (const auto &c : cases)
        EXPECT_EQ(prev_prime(c.n), c.want) << c.n;
}

/* Keep-alive settings are milliseconds; Linux takes whole seconds in 1..32767
 * and counts in 1..127. Unset (<= 0) values are never applied. */
TEST(DmUtil, KeepAliveConversion)
{
    struct {
        int32_t ms;
        int secs;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {276446, 277},
                 {40000000, 32767}, {2147483647, 32767}};
    // Seconds round up, so 999 and 1000 ms give 1, 1001 gives 2 and 276446 gives 277. Anything
    // past the cap clamps to 32767, and -1 or 0 give 0, meaning the option is not applied.
    for (const auto &c : cases)
        EXPECT_EQ(xcomm_keepalive_secs(c.ms), c.secs) << c.ms;
    // Counts follow the same pattern: unset gives 0, in-range values pass through, and an
    // oversized count clamps to 127.
    EXPECT_EQ(xcomm_keepalive_cnt(-1), 0);
    EXPECT_EQ(xcomm_keepalive_cnt(5), 5);
    EXPECT_EQ(xcomm_keepalive_cnt(1215752191), 127);
}

/* Values at the extremes of the configuration ranges still give usable sockets. */
TEST(DmUtil, ConfiguredSocketOptionsApply)
{
    dm_util_reset_settings();
    // These values exercise both clamps: KEEPIDLE 276446 ms becomes 277 s, and KEEPCNT clamps to
    // 127.
    int32_t big = 276446, cnt = 1215752191, one = 1, rcv = 65536;
    ASSERT_EQ(dm_setsockopt(DM_OPT_TCP_KEEPIDLE, &big, 4), 0);
    ASSERT_EQ(dm_setsockopt(DM_OPT_TCP_KEEPINTVL, &one, 4), 0);
    ASSERT_EQ(dm_setsockopt(DM_OPT_TCP_KEEPCNT, &cnt, 4), 0);
    ASSERT_EQ(dm_setsockopt(DM_OPT_TCP_NODELAY, &one, 4), 0);
    ASSERT_EQ(dm_setsockopt(DM_OPT_TCP_RCVBUF, &rcv, 4), 0);
    int err = 0;
    int s = xcomm_sock_create(&err);
    ASSERT_GE(s, 0);
    // On failure err carries the errno, which is printed through strerror.
    EXPECT_EQ(xcomm_set_config_sockopts(s, &err), 0) << strerror(err);
    xcomm_sock_close(s);
    // Resetting again keeps these extreme values from reaching later tests.
    dm_util_reset_settings();
}
