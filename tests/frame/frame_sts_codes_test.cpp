/*
 * STS codes: messages and the translations of lower-layer codes.
 */
#include "frame_fixture.h"
#include "sts_err.h"

namespace {

// Codes from 2060001 to 2060060 each have a message, and different codes may share the same text.
// Codes outside that range, such as 2060000, 2060061 and -1, give "Unknown Error".
TEST_F(FrameTest, messages)
{
    sts_plugin_info_t info;
    // Init opens the log that the unknown-code lookups are written to.
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    struct row_t {
        int32_t code;
        const char *msg;
    } rows[] = {
        {0, "OK"},
        {2060001, "one or more invalid arguments"},
        {2060013, "no more entries"},
        {2060031, "out of space"},
        {2060052, "NetBackup critical database error"},
        {2060055, "NetBackup critical database error"},
        {2060060, "Invalid storage"},
        {2060061, "Unknown Error"},
        {-1, "Unknown Error"},
        {2060000, "Unknown Error"},
    };
    for (const row_t &r : rows)
        EXPECT_STREQ(getStsErrStr(r.code), r.msg) << r.code;
    /* Every code of the range has a message of its own. */
    for (int32_t c = 2060001; c <= 2060060; c++)
        EXPECT_STRNE(getStsErrStr(c), "Unknown Error") << c;
    std::string text = log_text();
    // Each unknown lookup adds exactly one log line carrying the code it was given.
    EXPECT_EQ(qvtest::count_of(text, "getStsErrStr: Unknown Error: 2060061\n"), 1u);
    EXPECT_EQ(qvtest::count_of(text, "getStsErrStr: Unknown Error: -1\n"), 1u);
    EXPECT_EQ(pgn_terminate(), 0);
}

// Some results map to 2060000 plus the value, for example 14 to 2060014. Others are remapped: 57
// goes to 2060019, 20 to 2060023, 56 to 2060001 and 58 to 2060016. Anything not listed, including
// 1, 59, 60 and -5, falls to 2060022.
TEST(StsCodes, request_results)
{
    struct row_t {
        int32_t in, out;
    } rows[] = {{14, 2060014}, {17, 2060017}, {19, 2060019}, {57, 2060019}, {20, 2060023},
                {31, 2060031}, {56, 2060001}, {58, 2060016}, {1, 2060022},  {59, 2060022},
                {60, 2060022}, {-5, 2060022}};
    for (const row_t &r : rows)
        EXPECT_EQ(request_result_to_sts(r.in), r.out) << r.in;
}

// 0 passes through as success. The other listed values are grouped: 1 and 13 give 2060037, and 2
// and 22 give 2060001. Values outside the handled set, here 28, 38 and -1, fall to 2060022.
TEST(StsCodes, errno_values)
{
    struct row_t {
        int32_t in, out;
    } rows[] = {{0, 0},        {1, 2060037},  {13, 2060037}, {2, 2060001},
                {22, 2060001}, {6, 2060038},  {12, 2060002}, {16, 2060005},
                {17, 2060006}, {28, 2060022}, {38, 2060022}, {-1, 2060022}};
    for (const row_t &r : rows)
        EXPECT_EQ(errno_to_sts(r.in), r.out) << r.in;
}

// The data-mover, transport, page-cache and file families are folded onto a small set of STS
// codes, and 0 stays 0. Unlisted values such as 5 and -999 fall to 2060017. The bare -604 still
// lands on 2060014, with the transport faults.
TEST(StsCodes, transport_errors)
{
    struct row_t {
        int32_t in, out;
    } rows[] = {
        {0, 0},
        {DM_ERR_INVALID_ARGS, 2060001},
        {DM_ERR_NOMEM, 2060002},   {DM_ERR_NOPAGE, 2060002},  {XCOMM_ERR_NOMEM, 2060002},
        {PCACHE_ERR_NOMEM, 2060002}, {PCACHE_ERR_NOPAGE, 2060002}, {FILE_ERR_NOMEM, 2060002},
        {XCOMM_ERR_DOS_ATTACK, 2060005}, {XCOMM_ERR_BUSY, 2060005},
        {DM_ERR_NOFILES, 2060013}, {FILE_ERR_NOFILE, 2060013},
        {DM_ERR_INVALID_LEN, 2060014}, {DM_ERR_NOSESS, 2060014}, {DM_ERR_PAGESZ, 2060014},
        {DM_ERR_BADMSG, 2060014},  {DM_ERR_BADFILE, 2060014}, {DM_ERR_NOMSG, 2060014},
        {DM_ERR_AIO, 2060014},     {XCOMM_ERR_CLOSED, 2060014}, {XCOMM_ERR_VERSION, 2060014},
        {XCOMM_ERR_NEGOTIATE, 2060014}, {XCOMM_ERR_DROPPED, 2060014}, {XCOMM_ERR_RCV, 2060014},
        {XCOMM_ERR_SEND, 2060014}, {XCOMM_ERR_NOMSG, 2060014}, {XCOMM_ERR_SEQ, 2060014},
        {XCOMM_ERR_BADMSG, 2060014}, {XCOMM_ERR_FD, 2060014}, {XCOMM_ERR_TIMEOUT, 2060014},
        {XCOMM_ERR_INTR, 2060014}, {XCOMM_ERR_BADSEL, 2060014}, {XCOMM_ERR_LISTEN, 2060014},
        {XCOMM_ERR_NAME, 2060014}, {XCOMM_ERR_SOCKET, 2060014}, {-604, 2060014},
        {XCOMM_ERR_NOSUP, 2060016},
        {XCOMM_ERR_ACCEPT, 2060019}, {XCOMM_ERR_BIND, 2060019}, {XCOMM_ERR_SOCKOPT, 2060019},
        {XCOMM_ERR_NOCONN, 2060020},
        {XCOMM_ERR_ENDP, 2060022}, {PCACHE_ERR_PGSTATE, 2060022},
        {XCOMM_ERR_CONN_REFUSED, 2060023}, {XCOMM_ERR_CONN, 2060023},
        {XCOMM_ERR_AUTH, 2060029},
        {DM_ERR_NOSPC, 2060031},   {FILE_ERR_NOSPC, 2060031},
        {DM_ERR_PERM, 2060037},
        {DM_ERR_UNKNOWN, 2060017}, {XCOMM_ERR_THROTTLE, 2060017},
        {XCOMM_ERR_PARTIAL_WRITE, 2060017}, {FILE_ERR_IO, 2060017}, {FILE_ERR_OPEN, 2060017},
        {5, 2060017}, {-999, 2060017},
    };
    // The failing input is streamed with the message so a mismatched row can be identified.
    for (const row_t &r : rows)
        EXPECT_EQ(transport_error_to_sts(r.in), r.out) << r.in;
}

} // namespace
