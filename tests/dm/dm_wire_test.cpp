/*
 * dm_wire_test.cpp - the data mover header, configuration and open bodies
 * against bytes written by hand from the field tables, the open-mode rule,
 * the status mapping, and the check of arriving replies against their
 * request (a table of cases).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_err.h"
#include "dm_wire.h"

TEST(DmWire, ReadRequestHeaderBytes)
{
    /* cmd 3, length 0x040000 (len_hi 0x04, len_lo 0x0000), rfid 0x00050009
     * (fid_lo 9, fid_hi = slot 5), off 0x0000000100040000. */
    const uint8_t golden[16] = {0x03, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x05,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00};
    dm_hdr_t h = {};
    h.cmd = DM_CMD_READ;
    // The length is split across len_hi and len_lo: 0x40000 becomes len_hi 0x04 and len_lo 0x0000.
    dm_hdr_set_len(&h, 0x40000);
    h.fid_lo = 9;
    h.fid_hi = 5;
    h.off = 0x100040000ull;
    uint8_t out[16];
    dm_hdr_pack(&h, out);
    EXPECT_EQ(0, memcmp(out, golden, 16));
}

// In a reply, the bytes that carry a request's length hold the status instead; 0x1C here is 28.
TEST(DmWire, ReplyHeaderDecodes)
{
    /* A write reply: status 28 (no space), slot 31, fid_lo 0xFFFE, off 7. */
    const uint8_t golden[16] = {0x04, 0x00, 0x00, 0x1C, 0xFF, 0xFE, 0x00, 0x1F,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    dm_hdr_t h;
    dm_hdr_unpack(golden, &h);
    EXPECT_EQ(h.cmd, DM_CMD_WRITE);
    EXPECT_EQ(h.status, 28);
    EXPECT_EQ(h.fid_lo, 0xFFFE);
    EXPECT_EQ(h.fid_hi, 31);
    EXPECT_EQ(h.off, 7u);
    EXPECT_EQ(dm_status_to_err(h.status), DM_ERR_NOSPC);
}

// The test checks both directions: packing must produce exactly the table, and unpacking the same
// table must give back the two named fields checked below.
TEST(DmWire, ConfigBodyBytes)
{
    const uint8_t golden[16] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00};
    dm_config_t c = {0x40000, 1, 1, 0, 0, 256};
    uint8_t out[16];
    dm_config_pack(&c, out);
    EXPECT_EQ(0, memcmp(out, golden, 16));
    dm_config_t back;
    dm_config_unpack(golden, &back);
    EXPECT_EQ(back.pref_bsz, 0x40000u);
    EXPECT_EQ(back.pref_reserve_mb, 256);
}

// The table shows the mode is built bit by bit. 0x0100 alone gives CREATE without RDWR, and 0x8000
// alone stays RDONLY, so extra flag bits leave no mark on the mode.
TEST(DmWire, OpenModes)
{
    struct {
        int flags;
        uint32_t mode;
    } rows[] = {
        {0x0000, DM_MODE_RDONLY},        {0x8000, DM_MODE_RDONLY},
        {0x8002, DM_MODE_RDWR},          {0x9002, DM_MODE_RDWR},
        {0x8502, DM_MODE_RDWR | DM_MODE_CREATE}, {0x0100, DM_MODE_CREATE},
        {0x0302, DM_MODE_RDWR | DM_MODE_CREATE | DM_MODE_TRUNC},
        {0x0202, DM_MODE_RDWR | DM_MODE_TRUNC},
    };
    for (const auto &r : rows)
        EXPECT_EQ(dm_open_mode(r.flags), r.mode) << std::hex << r.flags;
}

// A zero status stays 0. Both status 5 and the unlisted 0xFFFF map to DM_ERR_AIO, so unknown
// statuses fall back to that code.
TEST(DmWire, StatusesBecomeNegativeCodes)
{
    struct {
        uint32_t status;
        int err;
    } rows[] = {{0, 0},  {28, DM_ERR_NOSPC}, {13, DM_ERR_PERM}, {9, DM_ERR_BADFILE},
                {5, DM_ERR_AIO}, {0xFFFF, DM_ERR_AIO}};
    for (const auto &r : rows)
        EXPECT_EQ(dm_status_to_err(r.status), r.err) << r.status;
}

// The 48 bytes are the 16-byte header followed by the 32-byte open body: four attr words, an
// 8-byte size, the mode word and a zero word.
TEST(DmWire, OpenRequestBodyBytes)
{
    /* Header: cmd 1, no length, fid_lo 0, fid_hi = slot 7, off 0. Body: attr
     * words 1000 (owner), 100 (group), 0, 0; size 0; mode 3 (create,
     * read-write); a zero word. The name follows the body. */
    const uint8_t golden[48] = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x64,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    dm_hdr_t h = {};
    h.cmd = DM_CMD_OPEN;
    h.fid_hi = 7;
    dm_open_body_t b = {};
    b.attr[0] = 1000;
    b.attr[1] = 100;
    // DM_O_EXCL leaves no mark in the mode word (3). It matters instead to dm_open_reply_check, as
    // OpenReplyChecks shows.
    b.mode = dm_open_mode(DM_O_BINARY | DM_O_CREAT | DM_O_EXCL | DM_O_RDWR);
    uint8_t out[48];
    dm_hdr_pack(&h, out);
    dm_open_body_pack(&b, out + DM_HDR_SIZE);
    EXPECT_EQ(0, memcmp(out, golden, sizeof golden));
}

TEST(DmWire, OpenReplyBodyDecodes)
{
    /* Reply: rfid 0x0007002A in header bytes 4-7; attr 0x01020304, 5, 6, 7;
     * size 0x0000000123456789; mode 3; zero word. */
    const uint8_t golden[48] = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05,
        0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,
        0x23, 0x45, 0x67, 0x89, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    dm_hdr_t h;
    dm_hdr_unpack(golden, &h);
    // fid_hi from bytes 6-7 forms the high half and fid_lo from bytes 4-5 the low half: 0x0007 and
    // 0x002A give 0x0007002A.
    EXPECT_EQ(dm_hdr_rfid(&h), 0x0007002Au);
    dm_open_body_t b;
    dm_open_body_unpack(golden + DM_HDR_SIZE, &b);
    EXPECT_EQ(b.attr[0], 0x01020304u);
    EXPECT_EQ(b.attr[1], 5u);
    EXPECT_EQ(b.attr[2], 6u);
    EXPECT_EQ(b.attr[3], 7u);
    EXPECT_EQ(b.size, 0x123456789ull);
    EXPECT_EQ(b.mode, 3u);
    EXPECT_EQ(b.pad, 0u);
}

// With DM_O_EXCL, any nonzero size means the name already holds bytes and is refused as
// DM_ERR_BADFILE. Without it, any size up to DM_OFF_LIMIT passes, and one past the limit is
// DM_ERR_BADMSG whatever the flags.
TEST(DmWire, OpenReplyChecks)
{
    struct {
        uint64_t size;
        int flags;
        int rc;
    } rows[] = {
        {0, DM_O_CREAT | DM_O_RDWR, 0},
        {1, DM_O_CREAT | DM_O_RDWR | DM_O_EXCL, DM_ERR_BADFILE}, /* a stale file's tail */
        {1ull << 30, DM_O_RDWR, 0},
        {0, DM_O_RDONLY, 0},
        {DM_OFF_LIMIT, DM_O_RDONLY, 0},
        {DM_OFF_LIMIT + 1, DM_O_RDWR, DM_ERR_BADMSG},
        {DM_OFF_LIMIT + 1, DM_O_CREAT | DM_O_RDWR, DM_ERR_BADMSG},
    };
    for (const auto &r : rows) {
        // The body is zeroed so that only the size differs between rows.
        dm_open_body_t b = {};
        b.size = r.size;
        EXPECT_EQ(dm_open_reply_check(&b, r.flags), r.rc) << r.size << " " << r.flags;
    }
}

namespace {

/* The first bytes of an arriving message: XCOMM header, then DM header. */
std::vector<uint8_t> peek_of(uint8_t type, uint32_t size, uint8_t cmd, uint16_t status,
                             uint16_t slot, uint64_t off, uint32_t plen = 40)
{
    // The buffer is the XCOMM header followed by the DM header. The message size used by the check
    // comes from the XCOMM size field, not from the peek's length.
    std::vector<uint8_t> p(40, 0);
    xcomm_hdr_t xh = {};
    xh.type = type;
    xcomm_hdr_set_size(&xh, size);
    xh.rpc_id = 3;
    xcomm_hdr_pack(&xh, p.data());
    dm_hdr_t h = {};
    h.cmd = cmd;
    h.status = status;
    h.fid_hi = slot;
    h.off = off;
    dm_hdr_pack(&h, p.data() + XCOMM_HDR_SIZE);
    // A shorter plen truncates the peek; for example, 24 leaves only the XCOMM header, which the
    // size rows depend on.
    p.resize(plen);
    return p;
}

// The slot is always 5, so rows that send slot 5 match and any other slot does not.
dm_expect_t expect(uint8_t cmd, uint64_t off, uint32_t len, uint32_t min_reply, bool page,
                   uint32_t pg_pos)
{
    dm_expect_t e = {};
    e.cmd = cmd;
    e.slot = 5;
    e.off = off;
    e.len = len;
    e.min_reply = min_reply;
    e.page = page;
    e.pg_pos = pg_pos;
    return e;
}

} // namespace

TEST(DmWire, RepliesCheckedAgainstTheirRequest)
{
    // rd expects a page read of DM_PG_SZ at 0x40000. In rd_late the page position leaves only 8
    // bytes, so a 64-byte reply cannot go into the page.
    const dm_expect_t rd = expect(DM_CMD_READ, 0x40000, DM_PG_SZ, 0, true, 0);
    const dm_expect_t rd_nopage = expect(DM_CMD_READ, 0x40000, DM_PG_SZ, 0, false, 0);
    const dm_expect_t rd_late = expect(DM_CMD_READ, 0x40000, DM_PG_SZ, 0, true, DM_PG_SZ - 8);
    // min_reply sets the smallest acceptable reply size: a bare header for a write, and header
    // plus open body (48 bytes) for an open, so a 16-byte open reply is rejected.
    const dm_expect_t wr = expect(DM_CMD_WRITE, 4096, 100, DM_HDR_SIZE, false, 0);
    const dm_expect_t op = expect(DM_CMD_OPEN, 0, 0, DM_HDR_SIZE + DM_OPEN_BODY, false, 0);
    const uint8_t RSP = XCOMM_MSG_RSP;
    // BAD marks a readable reply that does not match its request. REFUSE is used when the size is
    // too big, the type is wrong or the XCOMM header is cut short. PLAIN means the reply is taken
    // without page data, and PAGE means it is delivered into the page.
    struct row_t {
        const char *what;
        std::vector<uint8_t> peek;
        const dm_expect_t *exp;
        dm_reply_action_t action;
        dm_reply_why_t why;
    } rows[] = {
        {"read data into the page", peek_of(RSP, 16 + 64, 3, 0, 5, 0x40000), &rd, DM_REPLY_PAGE,
         DM_WHY_OK},
        {"read of a whole page", peek_of(RSP, 16 + DM_PG_SZ, 3, 0, 5, 0x40000), &rd,
         DM_REPLY_PAGE, DM_WHY_OK},
        {"read longer than asked", peek_of(RSP, 16 + DM_PG_SZ + 1, 3, 0, 5, 0x40000), &rd,
         DM_REPLY_BAD, DM_WHY_BAD_READ},
        {"read at another offset", peek_of(RSP, 16 + 64, 3, 0, 5, 0), &rd, DM_REPLY_BAD,
         DM_WHY_BAD_READ},
        {"read for another slot", peek_of(RSP, 16 + 64, 3, 0, 6, 0x40000), &rd, DM_REPLY_BAD,
         DM_WHY_BAD_READ},
        {"read slot 32", peek_of(RSP, 16 + 64, 3, 0, 32, 0x40000), &rd, DM_REPLY_BAD,
         DM_WHY_BAD_READ},
        {"write reply to a read", peek_of(RSP, 16, 4, 0, 5, 0x40000), &rd, DM_REPLY_BAD,
         DM_WHY_BAD_READ},
        {"read with a status", peek_of(RSP, 16 + 64, 3, 28, 5, 0x40000), &rd, DM_REPLY_PLAIN,
         DM_WHY_READ_STATUS},
        {"read without a page", peek_of(RSP, 16 + 64, 3, 0, 5, 0x40000), &rd_nopage,
         DM_REPLY_PLAIN, DM_WHY_READ_STATUS},
        {"read past the page end", peek_of(RSP, 16 + 64, 3, 0, 5, 0x40000), &rd_late,
         DM_REPLY_PLAIN, DM_WHY_READ_STATUS},
        {"write reply", peek_of(RSP, 16, 4, 0, 5, 4096), &wr, DM_REPLY_PLAIN, DM_WHY_OK},
        {"write reply at another offset", peek_of(RSP, 16, 4, 0, 5, 0), &wr, DM_REPLY_BAD,
         DM_WHY_BAD_REPLY},
        {"open reply without its body", peek_of(RSP, 16, 1, 0, 5, 0), &op, DM_REPLY_BAD,
         DM_WHY_BAD_REPLY},
        {"open reply", peek_of(RSP, 48, 1, 0, 5, 0), &op, DM_REPLY_PLAIN, DM_WHY_OK},
        {"huge control reply", peek_of(RSP, DM_NONREAD_REPLY_MAX + 1, 1, 0, 5, 0), &op,
         DM_REPLY_REFUSE, DM_WHY_TOO_BIG},
        {"stale reply", peek_of(RSP, 16 + 64, 3, 0, 5, 0), nullptr, DM_REPLY_BAD,
         DM_WHY_NOT_PENDING},
        {"huge stale reply", peek_of(RSP, DM_NONREAD_REPLY_MAX + 1, 3, 0, 5, 0), nullptr,
         DM_REPLY_REFUSE, DM_WHY_NOT_PENDING},
        {"request from the server", peek_of(XCOMM_MSG_REQ, 16, 3, 0, 5, 0), &rd,
         DM_REPLY_REFUSE, DM_WHY_TYPE},
        {"notification", peek_of(XCOMM_MSG_NOTIFY, 16, 3, 0, 5, 0), nullptr, DM_REPLY_REFUSE,
         DM_WHY_TYPE},
        {"acknowledgement", peek_of(XCOMM_MSG_ACK, 0, 0, 0, 0, 0, 24), nullptr, DM_REPLY_PLAIN,
         DM_WHY_ACK},
        {"payload below the DM header", peek_of(RSP, 15, 3, 0, 5, 0x40000, 39), &rd,
         DM_REPLY_BAD, DM_WHY_SIZE},
        {"peek without the DM header", peek_of(RSP, 16, 3, 0, 5, 0x40000, 24), &rd,
         DM_REPLY_BAD, DM_WHY_SIZE},
        {"peek shorter than the XCOMM header", peek_of(RSP, 16, 3, 0, 5, 0x40000, 23), &rd,
         DM_REPLY_REFUSE, DM_WHY_SIZE},
    };
    // A null expectation stands for a reply with no pending request: it is BAD, or REFUSE when it
    // is larger than DM_NONREAD_REPLY_MAX.
    for (const row_t &r : rows) {
        dm_reply_verdict_t v = dm_reply_check(r.peek.data(), (uint32_t)r.peek.size(), r.exp);
        EXPECT_EQ(v.action, r.action) << r.what;
        EXPECT_EQ(v.why, r.why) << r.what;
        // For page replies, the data length is the payload less the DM header; a size of 16 + 64
        // puts 64 bytes into the page.
        if (v.action == DM_REPLY_PAGE) {
            EXPECT_EQ(v.data_len, v.size - DM_HDR_SIZE) << r.what;
        }
    }
}
