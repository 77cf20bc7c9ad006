/* Golden byte vectors of the XCOMM header and the negotiation commands,
 * written by hand from the field tables, and the negotiation decision tables. */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "dm_util.h"
#include "xcomm_wire.h"

namespace {

// One header paired with the exact 24 bytes it must pack to, and a label printed when a check
// fails. The bytes show the layout: type, sz_u, sz_l as two big-endian bytes, rpc_id and msg_id as
// two bytes each, seq_no and gen_no as four each, and tag as the last eight.
struct golden_t {
    const char *what;
    xcomm_hdr_t hdr;
    uint8_t bytes[24];
};

// Each row gives fields distinct or extreme values, so a field written at the wrong offset or in
// the wrong byte order shows up. For example, the second row packs sz_u 1 and sz_l 0, which is the
// 65536 of its label, and rpc_id 0x0102 as bytes 0x01, 0x02.
const golden_t GOLDEN[] = {
    {"request, size 0, tag 1",
     {1, 0, 0, 3, 3, 1, 0, 1},
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {"response, size 65536",
     {2, 1, 0, 0x0102, 0x0A0B, 0x01020304, 0, 0},
     {0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x0A, 0x0B, 0x01, 0x02, 0x03, 0x04,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"notify, size 16777215, full tag",
     {3, 0xFF, 0xFFFF, 0, 0xFFFE, 0xFFFFFFFF, 0, 0x0102030405060708ull},
     {0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
      0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {"ack with sz_l 0x1234 and high tag",
     {4, 0, 0x1234, 0, 7, 2, 0, 0x8000000000000000ull},
     {0x04, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

} // namespace

TEST(XcommWire, HeaderGoldenVectors)
{
    for (const golden_t &g : GOLDEN) {
        uint8_t out[24];
        // Filling with 0xAA first means any byte that pack leaves unwritten differs from the
        // golden bytes, since none of them is 0xAA.
        memset(out, 0xAA, sizeof out);
        xcomm_hdr_pack(&g.hdr, out);
        EXPECT_EQ(0, memcmp(out, g.bytes, 24)) << g.what;
        xcomm_hdr_t back;
        // Unpacks the golden bytes rather than `out`, so a pack fault and a matching unpack fault
        // cannot cancel each other out.
        xcomm_hdr_unpack(g.bytes, &back);
        EXPECT_EQ(back.type, g.hdr.type) << g.what;
        EXPECT_EQ(back.sz_u, g.hdr.sz_u) << g.what;
        EXPECT_EQ(back.sz_l, g.hdr.sz_l) << g.what;
        EXPECT_EQ(back.rpc_id, g.hdr.rpc_id) << g.what;
        EXPECT_EQ(back.msg_id, g.hdr.msg_id) << g.what;
        EXPECT_EQ(back.seq_no, g.hdr.seq_no) << g.what;
        EXPECT_EQ(back.gen_no, g.hdr.gen_no) << g.what;
        EXPECT_EQ(back.tag, g.hdr.tag) << g.what;
    }
}

// sz_u holds bits 16 to 23 and sz_l bits 0 to 15 of a 24-bit payload size. For example, 0x123456
// splits into 0x12 and 0x3456, and 65536 into 1 and 0. Each row also checks that get_size rebuilds
// the original value.
TEST(XcommWire, PayloadSizes)
{
    struct {
        uint32_t size;
        uint8_t sz_u;
        uint16_t sz_l;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {65535, 0, 0xFFFF}, {65536, 1, 0}, {0x123456, 0x12, 0x3456},
                 {16777215, 0xFF, 0xFFFF}};
    for (const auto &c : cases) {
        xcomm_hdr_t h{};
        ASSERT_EQ(xcomm_hdr_set_size(&h, c.size), 0);
        EXPECT_EQ(h.sz_u, c.sz_u) << c.size;
        EXPECT_EQ(h.sz_l, c.sz_l) << c.size;
        EXPECT_EQ(xcomm_hdr_get_size(&h), c.size);
    }
    xcomm_hdr_t h{};
    // 16777216 is one past the largest size the two fields can hold, so it must be refused with
    // XCOMM_ERR_BADMSG.
    EXPECT_EQ(xcomm_hdr_set_size(&h, 16777216), XCOMM_ERR_BADMSG);
}

TEST(XcommWire, ConversionsAnyAlignment)
{
    uint8_t buf[16] = {};
    // Offsets 0 to 7 place each value at every alignment within an 8-byte word. The highest byte
    // touched, 7+7=14, still fits in the 16-byte buffer. The first-byte checks show the most
    // significant byte goes first.
    for (int off = 0; off < 8; off++) {
        memset(buf, 0, sizeof buf);
        xcomm_put64(buf + off, 0x1122334455667788ull);
        EXPECT_EQ(buf[off], 0x11);
        EXPECT_EQ(buf[off + 7], 0x88);
        EXPECT_EQ(xcomm_get64(buf + off), 0x1122334455667788ull);
        xcomm_put32(buf + off, 0xA1B2C3D4u);
        EXPECT_EQ(buf[off], 0xA1);
        EXPECT_EQ(xcomm_get32(buf + off), 0xA1B2C3D4u);
        xcomm_put16(buf + off, 0xBEEF);
        EXPECT_EQ(buf[off], 0xBE);
        EXPECT_EQ(buf[off + 1], 0xEF);
    }
}

// The expected bytes show how the client command is built: type 6, sz_u 1, the low byte of sz_l
// 0x02 when TLS is enabled, rpc_id 0x55AA or 0x55AD, msg_id 0xFFFF and gen_no 1.
TEST(XcommWire, ClientNegotiationCommand)
{
    struct {
        const char *what;
        int tls;
        bool loopback;
        uint8_t bytes[24];
    } cases[] = {
        {"plain", 0, false,
         {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"TLS capable", XCOMM_TLS_ENABLED, false,
         {0x06, 0x01, 0x00, 0x02, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"TLS required", XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED, false,
         {0x06, 0x01, 0x00, 0x02, 0x55, 0xAD, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"TLS required, loopback", XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED, true,
         {0x06, 0x01, 0x00, 0x02, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // When TLS is required, rpc_id moves to 0x55AD only off loopback. On loopback the command asks
    // for 0x55AA while still carrying the 0x02 flag.
    for (const auto &c : cases) {
        xcomm_hdr_t h;
        xcomm_neg_client_cmd(&h, c.tls, c.loopback, 0, XCOMM_VERSION);
        uint8_t out[24];
        xcomm_hdr_pack(&h, out);
        EXPECT_EQ(0, memcmp(out, c.bytes, 24)) << c.what;
    }
}

// The reply carries the 5 passed in as msg_id. Its rpc_id is the granted id, except on loopback,
// where it stays 0x55AA even though sz_l still says 0x02.
TEST(XcommWire, ServerNegotiationReply)
{
    struct {
        const char *what;
        int tls;
        uint16_t granted;
        bool loopback;
        uint8_t bytes[24];
    } cases[] = {
        {"plain", 0, XCOMM_RPC_CONNECT, false,
         {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"TLS granted", XCOMM_TLS_ENABLED, XCOMM_RPC_CONNECT_TLS, false,
         {0x06, 0x01, 0x00, 0x02, 0x55, 0xAD, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"TLS granted, loopback", XCOMM_TLS_ENABLED, XCOMM_RPC_CONNECT_TLS, true,
         {0x06, 0x01, 0x00, 0x02, 0x55, 0xAA, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        xcomm_hdr_t h;
        xcomm_neg_server_reply(&h, c.tls, c.granted, c.loopback, 5, 0, XCOMM_VERSION);
        uint8_t out[24];
        xcomm_hdr_pack(&h, out);
        EXPECT_EQ(0, memcmp(out, c.bytes, 24)) << c.what;
    }
}

// Builds a request with the flags in sz_l and msg_id 0xFFFF. Only type 6, sz_u 1, gen_no 1 and
// rpc_id 0x55AA or 0x55AD pass. A 0x55AD request needs TLS enabled. When TLS is required, a 0x55AA
// request advertising flag 2 is upgraded to 0x55AD, and one without the flag is refused.
TEST(XcommWire, ServerDecisionTable)
{
    const int EN = XCOMM_TLS_ENABLED, REQ = XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED;
    struct {
        const char *what;
        uint8_t type, sz_u;
        uint16_t flags, rpc;
        uint32_t gen;
        int tls;
        int rc;
        uint16_t granted;
    } cases[] = {
        {"plain", 6, 1, 0, 0x55AA, 1, 0, 0, 0x55AA},
        {"TLS asked, enabled", 6, 1, 2, 0x55AD, 1, EN, 0, 0x55AD},
        {"TLS asked, not enabled", 6, 1, 2, 0x55AD, 1, 0, XCOMM_ERR_NEGOTIATE, 0},
        {"plain, required, capable: upgraded", 6, 1, 2, 0x55AA, 1, REQ, 0, 0x55AD},
        {"plain, required, not capable", 6, 1, 0, 0x55AA, 1, REQ, XCOMM_ERR_NEGOTIATE, 0},
        {"unknown rpc id", 6, 1, 0, 0x1234, 1, 0, XCOMM_ERR_NEGOTIATE, 0},
        {"gen_no 2", 6, 1, 0, 0x55AA, 2, 0, XCOMM_ERR_NEGOTIATE, 0},
        {"gen_no 0", 6, 1, 0, 0x55AA, 0, 0, XCOMM_ERR_NEGOTIATE, 0},
        {"marker 0", 6, 0, 0, 0x55AA, 1, 0, XCOMM_ERR_NEGOTIATE, 0},
        {"type 1", 1, 1, 0, 0x55AA, 1, 0, XCOMM_ERR_NEGOTIATE, 0},
    };
    for (const auto &c : cases) {
        xcomm_hdr_t h{c.type, c.sz_u, c.flags, c.rpc, 0xFFFF, 0, c.gen, 0};
        uint8_t version = XCOMM_VERSION;
        uint16_t granted = 0;
        // `version` is passed in and may be written back; it starts at XCOMM_VERSION for every
        // row.
        int rc = xcomm_neg_server_check(&h, c.tls, &version, &granted, nullptr);
        EXPECT_EQ(rc, c.rc) << c.what;
        // `granted` is compared only on success, because the error rows list 0 there as a
        // placeholder.
        if (rc == 0) {
            EXPECT_EQ(granted, c.granted) << c.what;
        }
    }
}

// A reply passes only with type 6, sz_u 1 and rpc_id 0x55AA or 0x55AD, and the result follows that
// rpc_id. When TLS is required, a plain reply is refused. Per the rows, a reply gen_no of 0 lowers
// the version from 1 to 0, while 5 leaves it at 1.
TEST(XcommWire, ClientReplyChecks)
{
    const int REQ = XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED;
    struct {
        const char *what;
        uint8_t type, sz_u;
        uint16_t rpc;
        uint32_t gen;
        int tls;
        int rc;
        int result;
        uint8_t version;
    } cases[] = {
        {"plain", 6, 1, 0x55AA, 1, 0, 0, XCOMM_NEG_PLAIN, 1},
        {"gen 0 lowers version", 6, 1, 0x55AA, 0, 0, 0, XCOMM_NEG_PLAIN, 0},
        {"gen 5 leaves version", 6, 1, 0x55AA, 5, 0, 0, XCOMM_NEG_PLAIN, 1},
        {"TLS granted", 6, 1, 0x55AD, 1, XCOMM_TLS_ENABLED, 0, XCOMM_NEG_TLS, 1},
        {"plain while required", 6, 1, 0x55AA, 1, REQ, XCOMM_ERR_NEGOTIATE, 0, 1},
        {"not type 6", 2, 1, 0x55AA, 1, 0, XCOMM_ERR_NEGOTIATE, 0, 1},
        {"marker 2", 6, 2, 0x55AA, 1, 0, XCOMM_ERR_NEGOTIATE, 0, 1},
        {"unexpected rpc id", 6, 1, 0x0001, 1, 0, XCOMM_ERR_NEGOTIATE, 0, 1},
    };
    for (const auto &c : cases) {
        // Flags stay 0 here, so the TLS outcome in this table depends on rpc_id alone.
        xcomm_hdr_t h{c.type, c.sz_u, 0, c.rpc, 0, 0, c.gen, 0};
        uint8_t version = XCOMM_VERSION;
        xcomm_neg_client_result_t res = XCOMM_NEG_PLAIN;
        int rc = xcomm_neg_client_check(&h, c.tls, &version, &res);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_EQ((int)res, c.result) << c.what;
            EXPECT_EQ(version, c.version) << c.what;
        }
    }
}
