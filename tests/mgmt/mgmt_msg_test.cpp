/*
 * Whole management messages: the MI frame, the OST and MI headers, the two
 * message tables, reply checks (message number before body, header status),
 * catalogue names, result texts and the server-error mapping.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm_util.h"
#include "mgmt_bytes.h"
#include "mi_msg.h"
#include "ost_msg.h"
#include "ost_xdr.h"
#include "sts_err.h"

namespace {

// Strips const so literals fit the char pointer fields. Records built with it are only encoded and
// never freed.
static char *S(const char *s) { return const_cast<char *>(s); }

// Builds the 36-byte OST header: xid and timestamp hypers, direction and message words, a reserved
// hyper, then the status word. The tests pass direction 0 for a call and 1 for a reply.
static wire_t ost_hdr(uint64_t xid, uint64_t ts, uint32_t dir, uint32_t msg, uint64_t reserved,
                      uint32_t status) {
    wire_t w;
    w.u64(xid).u64(ts).u32(dir).u32(msg).u64(reserved).u32(status);
    return w;
}

/* ---- MI frame ---------------------------------------------------------- */

TEST(MiFrame, GoldenPackAndUnpack) {
    // One type byte (2 for a response), one flags byte, a big-endian 16-bit status, then the
    // 64-bit cookie high byte first, 12 bytes in all.
    const std::vector<uint8_t> golden_hdr = {0x02, 0x00, 0x12, 0x34, 0x01, 0x02,
                                             0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    mi_frame_hdr_t hdr = {MI_TYPE_RESPONSE, 0, 0x1234, 0x0102030405060708ULL};
    const uint8_t body[] = {'a', 'b', 'c'};
    // Prefilled with 0xEE so the loop below proves that pack zeroes the unused body rather than
    // leaving old bytes.
    std::vector<uint8_t> frame(MI_FRAME_SIZE, 0xEE);
    ASSERT_EQ(mi_frame_pack(&hdr, body, sizeof(body), frame.data(), frame.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 12), golden_hdr);
    EXPECT_EQ(frame[12], 'a');
    EXPECT_EQ(frame[14], 'c');
    for (size_t i = 15; i < frame.size(); i++)
        ASSERT_EQ(frame[i], 0) << "body not zero-filled at " << i;

    mi_frame_hdr_t out = {};
    const uint8_t *b = nullptr;
    // The body pointer returned points into frame at offset 12, as the last check shows.
    ASSERT_EQ(mi_frame_unpack(frame.data(), frame.size(), &out, &b), 0);
    EXPECT_EQ(out.mi_type, MI_TYPE_RESPONSE);
    EXPECT_EQ(out.mi_flags, 0);
    EXPECT_EQ(out.mi_status, 0x1234);
    EXPECT_EQ(out.mi_cookie, 0x0102030405060708ULL);
    EXPECT_EQ(b, frame.data() + 12);
}

TEST(MiFrame, RequestFrameHeader) {
    mi_frame_hdr_t hdr = {MI_TYPE_REQUEST, 0, 0, 0};
    uint8_t out[MI_FRAME_HDR_SIZE];
    mi_frame_hdr_pack(&hdr, out);
    // Only the type byte 0x01 is set; flags, status and cookie are all zero.
    const uint8_t golden[MI_FRAME_HDR_SIZE] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(out, golden, sizeof(golden)), 0);
}

TEST(MiFrame, BadSizesAndTypesAreBadMessages) {
    // One byte longer than a frame, so the MI_FRAME_SIZE + 1 case reads within the vector.
    std::vector<uint8_t> frame(MI_FRAME_SIZE + 1, 0);
    frame[0] = MI_TYPE_RESPONSE;
    mi_frame_hdr_t hdr;
    const uint8_t *body;
    struct {
        size_t len;
        uint8_t type;
        int rc;
    } cases[] = {
        {0, 2, DM_ERR_BADMSG},    {12, 2, DM_ERR_BADMSG},   {MI_FRAME_SIZE - 1, 2, DM_ERR_BADMSG},
        {MI_FRAME_SIZE + 1, 2, DM_ERR_BADMSG}, {MI_FRAME_SIZE, 0, DM_ERR_BADMSG},
        {MI_FRAME_SIZE, 3, DM_ERR_BADMSG},     {MI_FRAME_SIZE, 1, 0},
        {MI_FRAME_SIZE, 2, 0},
    };
    // Only a length of exactly MI_FRAME_SIZE with type 1 or 2 passes. Lengths 0, 12 (a bare
    // header), one short and one over, and types 0 and 3, all give DM_ERR_BADMSG.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " type " << int(c.type));
        frame[0] = c.type;
        EXPECT_EQ(mi_frame_unpack(frame.data(), c.len, &hdr, &body), c.rc);
        // body is not initialised before the loop, so this shows unpack writes null on each
        // failure and a pointer on each success.
        EXPECT_EQ(body == nullptr, c.rc != 0);
    }
    // A null frame is an argument error, distinct from a bad message.
    EXPECT_EQ(mi_frame_unpack(nullptr, MI_FRAME_SIZE, &hdr, &body), DM_ERR_INVALID_ARGS);

    /* A body of exactly 4096 bytes fits; 4097 does not; nor a short frame buffer. */
    std::vector<uint8_t> big(OST_MI_BODY_SIZE + 1, 'x');
    std::vector<uint8_t> out(MI_FRAME_SIZE);
    mi_frame_hdr_t req = {MI_TYPE_REQUEST, 0, 0, 0};
    // A body of exactly OST_MI_BODY_SIZE fills the frame to its last byte, so MI_FRAME_SIZE is the
    // 12-byte header plus that bound.
    EXPECT_EQ(mi_frame_pack(&req, big.data(), OST_MI_BODY_SIZE, out.data(), out.size()), 0);
    EXPECT_EQ(out.back(), 'x');
    EXPECT_EQ(mi_frame_pack(&req, big.data(), big.size(), out.data(), out.size()), DM_ERR_BADMSG);
    // Even a one-byte body fails when the output is one byte short of a full frame, because the
    // output must hold a whole frame.
    EXPECT_EQ(mi_frame_pack(&req, big.data(), 1, out.data(), out.size() - 1), DM_ERR_BADMSG);
}

/* ---- OST header and whole OST messages ---------------------------------- */

TEST(OstMessage, GoldenRequestWithHeader) {
    // The 36-byte header from ost_hdr's layout, then the same body layout as the open-server
    // golden: "QV" as length 2 plus two pad bytes, then open_mode.
    const std::vector<uint8_t> golden = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, /* xid 1 */
        0x00, 0x00, 0x00, 0x00, 0x5F, 0x5E, 0x10, 0x00, /* timestamp 1600000000 */
        0x00, 0x00, 0x00, 0x00,                         /* direction: call */
        0x20, 0x00, 0x00, 0x02,                         /* OST_OPEN_SERVER */
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* reserved */
        0x00, 0x00, 0x00, 0x00,                         /* status */
        0x00, 0x00, 0x00, 0x02, 'Q', 'V', 0x00, 0x00,   /* server_name */
        0x00, 0x00, 0x00, 0x01,                         /* open_mode */
    };
    // The row for this message at protocol version 10. Its request descriptor encodes the body
    // after the header.
    const ost_msg_desc_t *row = ost_msg_find(OST_OPEN_SERVER, 10);
    ASSERT_NE(row, nullptr);
    ost_header hdr = {1, 1600000000, OST_DIR_CALL, OST_OPEN_SERVER, 0, 0};
    ost_open_server_request req = {S("QV"), 1};
    std::vector<uint8_t> buf(OST_MI_BODY_SIZE, 0xEE);
    size_t used = 0;
    ASSERT_EQ(ost_encode_request(row, &hdr, &req, buf.data(), buf.size(), &used), 0);
    ASSERT_EQ(used, golden.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + used), golden);
    // The buffer was prefilled with 0xEE, so bytes past the message must come back zeroed.
    for (size_t i = used; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0);

    /* The header alone decodes back field for field (36 bytes). */
    ost_header back = {};
    // OST_HEADER_SIZE covers the 36 header bytes; one byte fewer fails with OST_R_EXDR.
    ASSERT_EQ(ost_xdr_decode(&ost_header_rec, golden.data(), OST_HEADER_SIZE, &back), 0);
    EXPECT_EQ(back.xid, 1u);
    EXPECT_EQ(back.timestamp, 1600000000);
    EXPECT_EQ(back.msg, OST_OPEN_SERVER);
    EXPECT_EQ(ost_xdr_decode(&ost_header_rec, golden.data(), OST_HEADER_SIZE - 1, &back),
              OST_R_EXDR);
}

TEST(OstMessage, RequestWithoutBody) {
    // This row has no request record, so the body pointer may be null and only the header is
    // written.
    const ost_msg_desc_t *row = ost_msg_find(OST_CLOSE_SERVER, 9);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->request, nullptr);
    // timestamp -1 goes out as all ones, which is what ost_hdr's 0xFFFFFFFFFFFFFFFF builds.
    ost_header hdr = {2, -1, 0, OST_CLOSE_SERVER, 0, 0};
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    ASSERT_EQ(ost_encode_request(row, &hdr, nullptr, buf, sizeof(buf), &used), 0);
    wire_t w = ost_hdr(2, 0xFFFFFFFFFFFFFFFFULL, 0, OST_CLOSE_SERVER, 0, 0);
    // The expected bytes are ost_hdr's layout alone, so nothing follows the header.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), w.b);
}

TEST(OstMessage, GoldenReplyDecodes) {
    wire_t w = ost_hdr(7, 0xFFFFFFFFFFFFFFFFULL, 1, OST_GET_VERSION, 0xDEAD, 0);
    // status 0 and operating_version, then zeros up to 36 + 8 + (OST_MI_BODY_SIZE - 44) =
    // OST_MI_BODY_SIZE bytes, so bytes after the record are accepted.
    w.u32(0).u32(0x000A000B).zeros(OST_MI_BODY_SIZE - 44);
    const ost_msg_desc_t *row = ost_msg_find(OST_GET_VERSION, 9);
    ASSERT_NE(row, nullptr);
    ost_header hdr;
    void *reply = nullptr;
    // The decoder allocates the reply, which must go back through ost_reply_free with the same
    // row.
    ASSERT_EQ(ost_decode_reply(row, w.data(), w.size(), &hdr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    auto *r = static_cast<ost_get_version_reply *>(reply);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->operating_version, 0x000A000B);
    EXPECT_EQ(hdr.xid, 7u);
    // The all-ones timestamp decodes to -1, so the field is read as signed.
    EXPECT_EQ(hdr.timestamp, -1);
    EXPECT_EQ(hdr.reserved, 0xDEADu);
    ost_reply_free(row, reply);
}

TEST(OstMessage, ReplyChecks) {
    const ost_msg_desc_t *row = ost_msg_find(OST_GET_SERVER_CONFIG, 10);
    ASSERT_NE(row, nullptr);
    wire_t good_body;
    // status, the 0x55 hyper and config_word 3, 16 bytes: the layout of
    // ost_get_server_config_reply.
    good_body.u32(0).u64(0x55).u32(3);
    wire_t garbage; /* would not decode as the expected body */
    // A single word only, too short for this reply record.
    garbage.u32(0);

    struct {
        const char *name;
        wire_t bytes;
        int rc;
        bool has_reply;
    } cases[] = {
        {"good", ost_hdr(1, 0, 1, OST_GET_SERVER_CONFIG, 0, 0).cat(good_body), 0, true},
        /* The message number is checked before the body is decoded: 60, not 59. */
        {"other message", ost_hdr(1, 0, 1, OST_GET_VERSION, 0, 0).cat(garbage), OST_R_EREPLY,
         false},
        {"a call, not a reply", ost_hdr(1, 0, 0, OST_GET_SERVER_CONFIG, 0, 0).cat(good_body),
         OST_R_EREPLY, false},
        /* A header status means no body: success without a record. */
        {"header status", ost_hdr(1, 0, 1, OST_GET_SERVER_CONFIG, 0, 0x21E00004), 0, false},
        {"short header", wire_t().u64(1).u64(0).u32(1), OST_R_EXDR, false},
        {"short body", ost_hdr(1, 0, 1, OST_GET_SERVER_CONFIG, 0, 0).cat(garbage), OST_R_EXDR,
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ost_header hdr;
        // Preset to a non-null sentinel, so every case shows the decoder writes null whenever it
        // yields no record.
        void *reply = reinterpret_cast<void *>(1);
        EXPECT_EQ(ost_decode_reply(row, c.bytes.data(), c.bytes.size(), &hdr, &reply), c.rc);
        EXPECT_EQ(reply != nullptr, c.has_reply);
        if (reply != nullptr) {
            auto *r = static_cast<ost_get_server_config_reply *>(reply);
            EXPECT_EQ(r->server_config, 0x55u);
            EXPECT_EQ(r->config_word, 3);
        }
        // Called for every case, including null replies, so ost_reply_free must accept null.
        ost_reply_free(row, reply);
    }
}

TEST(OstMessage, PartlyDecodedReplyIsFreed) {
    const ost_msg_desc_t *row = ost_msg_find(OST_LIST_LSU, 11);
    ASSERT_NE(row, nullptr);
    wire_t w = ost_hdr(1, 0, 1, OST_LIST_LSU, 0, 0);
    // status and two strings, then a single word where the definition continues. The decoder must
    // free both strings and return no reply.
    w.u32(0).str("server").str("lsu").u32(1); /* ends inside the LSU definition */
    ost_header hdr;
    void *reply = nullptr;
    EXPECT_EQ(ost_decode_reply(row, w.data(), w.size(), &hdr, &reply), OST_R_EXDR);
    EXPECT_EQ(reply, nullptr);
}

TEST(OstMessage, TableLookup) {
    struct {
        uint32_t msg;
        uint16_t version;
        bool found;
    } cases[] = {
        {OST_NO_OP, 9, true},           {OST_OPEN_SERVER, 11, true},
        {OST_NO_OP, 12, false},         {OST_NO_OP, 8, false},
        {OST_USER_AGENT, 10, false},    {OST_INTERFACES, 10, false},
        {OST_OPEN_FILE, 10, false},     {OST_MESSAGE_BASE, 10, false},
        {0, 10, false},                 {OST_GET_LSU_PROP_BYNAME_V11, 11, true},
        {OST_TRANSLATE_REP_IPADDR, 9, true}, {OST_CREATE_IMAGE_V3, 10, true},
    };
    // The cases show rows valid from version 9 to 11, with 8 and 12 missing. OST_USER_AGENT and
    // OST_INTERFACES are absent from this table, though the MI table has them.
    for (const auto &c : cases) {
        SCOPED_TRACE(ost_msg_name(c.msg));
        EXPECT_EQ(ost_msg_find(c.msg, c.version) != nullptr, c.found) << "version " << c.version;
    }
    /* Open-server flag: 0 only for the four messages valid before an open. */
    for (const ost_msg_desc_t *row = ost_msg_table(); row->msg != 0; row++) {
        bool before_open = row->msg == OST_NO_OP || row->msg == OST_OPEN_SERVER ||
                           row->msg == OST_GET_SERVER_PROP_BYNAME ||
                           row->msg == OST_CONFIG_GET_AUTH_ATTR;
        EXPECT_EQ(row->open_server, before_open ? 0 : 1) << ost_msg_name(row->msg);
        EXPECT_EQ(row->min_version, 9);
        EXPECT_LE(row->msg, OST_VELT_SET_EXTENT_V3);
    }
}

/* ---- MI messages ------------------------------------------------------- */

TEST(MiMessage, GoldenRequests) {
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    /* Identity: header only, xid 0. */
    ASSERT_EQ(mi_encode_request(MI_IDENTITY, 0x10, nullptr, buf, sizeof(buf), &used), 0);
    // xid, timestamp 0x10, direction 0, the message word, reserved and status: 36 bytes with no
    // body.
    const std::vector<uint8_t> identity = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0,
        0x20, 0, 0, 0x4B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), identity);

    /* Tag hold: a hyper and a string after the header. */
    velt_tag_request tag = {0x0102030405060708ULL, S("abcdef")};
    ASSERT_EQ(mi_encode_request(MI_VELT_HOLD_TAG, 5, &tag, buf, sizeof(buf), &used), 0);
    wire_t w;
    w.u64(0).u64(5).u32(0).u32(0x2000001E).u64(0).u32(0);
    // The tag hyper, then "abcdef" as length 6 plus two pad bytes.
    w.raw({1, 2, 3, 4, 5, 6, 7, 8}).raw({0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), w.b);
}

TEST(MiMessage, RequestChecks) {
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    ost_name ua = {S("agent/1.0")};
    ost_status_reply st = {};
    EXPECT_EQ(mi_encode_request(OST_USER_AGENT, 0, &ua, buf, sizeof(buf), &used), 0);
    // OST_USER_AGENT's row has a request record, so a null body is refused. MI_INTERFACES has
    // none, so a body is refused. Messages outside the MI table give MI_R_EBADMSG.
    EXPECT_EQ(mi_encode_request(OST_USER_AGENT, 0, nullptr, buf, sizeof(buf), &used), MI_R_EINVAL);
    EXPECT_EQ(mi_encode_request(MI_INTERFACES, 0, &ua, buf, sizeof(buf), &used), MI_R_EINVAL);
    EXPECT_EQ(mi_encode_request(OST_GET_EVENT, 0, &ua, buf, sizeof(buf), &used), MI_R_EBADMSG);
    EXPECT_EQ(mi_encode_request(0, 0, &ua, buf, sizeof(buf), &used), MI_R_EBADMSG);
    /* A user agent with a reply record is refused; without one nothing is decoded. */
    EXPECT_EQ(mi_decode_reply(OST_USER_AGENT, buf, sizeof(buf), nullptr, &st), MI_R_EINVAL);
    std::string label(65, 'L');
    ost_label_lsu_request lab = {S("l"), const_cast<char *>(label.c_str())};
    // An encode refused by the string bound surfaces as MI_R_EBADMSG.
    EXPECT_EQ(mi_encode_request(OST_LABEL_LSU, 0, &lab, buf, sizeof(buf), &used), MI_R_EBADMSG);
    std::string huge(OST_MI_BODY_SIZE, 'h');
    ost_name big = {const_cast<char *>(huge.c_str())};
    // A body of OST_MI_BODY_SIZE characters plus its length word cannot fit the buffer. That gives
    // MI_R_ERANGE rather than a bad message.
    EXPECT_EQ(mi_encode_request(OST_USER_AGENT, 0, &big, buf, sizeof(buf), &used), MI_R_ERANGE);
}

TEST(MiMessage, ReplyChecks) {
    wire_t body;
    // status 0, then a one-byte server id: count 1, then 0xCD in its own word.
    body.u32(0).u32(1).u32(0xCD);
    struct {
        const char *name;
        wire_t bytes;
        int rc;
    } cases[] = {
        {"good", ost_hdr(9, 9, 1, MI_IDENTITY, 9, 0).cat(body), 0},
        {"direction 0", ost_hdr(0, 0, 0, MI_IDENTITY, 0, 0).cat(body), MI_R_EBADMSG},
        {"other message", ost_hdr(0, 0, 1, MI_INTERFACES, 0, 0).cat(body), MI_R_EBADMSG},
        /* A failure the server reports only in the header is a failure. */
        {"header status", ost_hdr(0, 0, 1, MI_IDENTITY, 0, 0x21E00016).zeros(64), MI_R_EIO},
        {"short header", wire_t().u64(0).u64(0), MI_R_ERANGE},
        {"short body", ost_hdr(0, 0, 1, MI_IDENTITY, 0, 0).u32(0).u32(2).u32(1), MI_R_ERANGE},
        {"huge id", ost_hdr(0, 0, 1, MI_IDENTITY, 0, 0).u32(0).u32(0xFFFFFFF0).zeros(8),
         MI_R_ERANGE},
    };
    // Unlike ost_decode_reply, a nonzero header status here gives MI_R_EIO, and the short and
    // oversized cases give MI_R_ERANGE.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        mi_identity_reply r;
        memset(&r, 0x5A, sizeof(r)); /* whatever the caller had is cleared */
        mi_header hdr;
        EXPECT_EQ(mi_decode_reply(MI_IDENTITY, c.bytes.data(), c.bytes.size(), &hdr, &r), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(r.server_id.server_id_len, 1u);
            EXPECT_EQ(r.server_id.server_id_val[0], 0xCD);
        } else {
            // On every failure the caller's 0x5A bytes are gone, leaving a null array and a zero
            // count.
            EXPECT_EQ(r.server_id.server_id_val, nullptr);
            EXPECT_EQ(r.server_id.server_id_len, 0u);
        }
        // mi_free_reply leaves the pointer null after freeing, as the next check shows.
        mi_free_reply(MI_IDENTITY, &r);
        EXPECT_EQ(r.server_id.server_id_val, nullptr);
    }
    mi_identity_reply r = {};
    EXPECT_EQ(mi_decode_reply(OST_GET_EVENT, body.data(), body.size(), nullptr, &r), MI_R_EBADMSG);
    // There is no row for this message, so the free is ignored; a null record on the next line is
    // ignored as well.
    mi_free_reply(OST_GET_EVENT, &r); /* no row: ignored */
    mi_free_reply(MI_IDENTITY, nullptr);
}

TEST(MiMessage, Table) {
    int rows = 0;
    // Counts rows up to the msg 0 terminator and checks that mi_msg_find returns that very row.
    for (const ost_msg_desc_t *row = mi_msg_table(); row->msg != 0; row++) {
        rows++;
        // The MI before-open set differs from the OST one: it adds OST_INTERFACES and OST_IDENTITY
        // and leaves out OST_GET_SERVER_PROP_BYNAME.
        bool before_open = row->msg == OST_NO_OP || row->msg == OST_OPEN_SERVER ||
                           row->msg == OST_CONFIG_GET_AUTH_ATTR || row->msg == OST_INTERFACES ||
                           row->msg == OST_IDENTITY;
        EXPECT_EQ(row->open_server, before_open ? 0 : 1) << ost_msg_name(row->msg);
        EXPECT_EQ(mi_msg_find(row->msg), row);
    }
    // Fifty-eight rows in all, so adding or dropping a row fails here.
    EXPECT_EQ(rows, 58);
    struct {
        uint32_t msg;
        const ost_xdr_rec_t *req;
        const ost_xdr_rec_t *rep;
    } spot[] = {
        {MI_VELT_GET_EXTENT, &ost_image_count_request_rec, &velt_get_extent_reply_rec},
        {MI_VELT_DROP_TAG, &velt_tag_request_rec, &ost_status_reply_rec},
        {MI_ADMIN_ALERT, &admin_alert_request_rec, &ost_status_reply_rec},
        {OST_DM_PORT, &ost_int_rec, &ost_dm_port_reply_rec},
        {OST_USER_AGENT, &ost_name_rec, nullptr},
        {MI_INTERFACES, nullptr, &mi_interfaces_reply_rec},
        {OST_ASYNC_WAIT_V11, &ost_async_wait_request_rec, &ost_async_wait_reply_rec},
    };
    // A null descriptor in the spot table means the row has no request record or no reply record.
    for (const auto &s : spot) {
        const ost_msg_desc_t *row = mi_msg_find(s.msg);
        ASSERT_NE(row, nullptr) << ost_msg_name(s.msg);
        EXPECT_EQ(row->request, s.req) << ost_msg_name(s.msg);
        EXPECT_EQ(row->reply, s.rep) << ost_msg_name(s.msg);
    }
    // Each of these must be absent from the MI table; 0 is the terminator value.
    for (uint32_t m : {OST_GET_SERVER_PROP, OST_LIST_LSU, OST_GET_EVENT, OST_MESSAGE_END, 0u})
        EXPECT_EQ(mi_msg_find(m), nullptr) << ost_msg_name(m);
}

/* ---- Names, texts, server errors -------------------------------------- */

TEST(OstCatalogue, Names) {
    struct {
        uint32_t code;
        const char *name;
    } cases[] = {
        {OST_MESSAGE_BASE, "OST_MESSAGE_BASE"},
        {OST_NO_OP, "OST_NO_OP"},
        {OST_OPEN_SERVER, "OST_OPEN_SERVER"},
        {OST_CONFIG_GET_AUTH_ATTR, "OST_CONFIG_GET_AUTH_ATTR"},
        {OST_GET_LSU_PROP_BYNAME_V11, "OST_GET_LSU_PROP_BYNAME_V11"},
        {OST_VELT_SET_EXTENT_V3, "OST_VELT_SET_EXTENT_V3"},
        {OST_MESSAGE_BASE + 66, "OST_UNUSED_66"},
        {OST_USER_AGENT, "OST_USER_AGENT"},
        {OST_IDENTITY, "OST_IDENTITY"},
        {OST_MESSAGE_END, "OST_MESSAGE_END"},
        {OST_MESSAGE_END + 1, "UNKNOWN"},
        {OST_MESSAGE_BASE - 1, "UNKNOWN"},
        {0, "UNKNOWN"},
    };
    // Codes from OST_MESSAGE_BASE to OST_MESSAGE_END have names, with gaps named as OST_UNUSED_n;
    // anything outside that range is "UNKNOWN".
    for (const auto &c : cases)
        EXPECT_STREQ(ost_msg_name(c.code), c.name) << std::hex << c.code;
}

TEST(OstCatalogue, ResultTexts) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {1, "one or more invalid arguments"},
        {13, "no more entries"},
        {31, "out of space"},
        {47, "storage server/plugin version mismatch"},
        {48, "dlopen (unix) or LoadLibrary (Windows)"},
        {51, "dlopen (unix) or LoadLibrary (Windows)"},
        {53, "Thread initialize conditional (unix) or CreateEvent (Windows)"},
        {57, "connection no longer established."},
        {58, "message not supported"},
        {59, "error in xdr encoding"},
        {60, "received unexpected reply"},
        {61, "Unknown OST error encountered"},
        {-1, "Unknown OST error encountered"},
    };
    // Codes 48 and 51 share one text, while 61 and negative codes fall to the unknown text.
    for (const auto &c : cases)
        EXPECT_STREQ(ost_result_str(c.code), c.text) << c.code;
}

TEST(OstServerError, MapsToStsCodes) {
    struct {
        uint32_t server;
        int32_t sts;
    } cases[] = {
        {0, 0},
        {0x21E00001, 2060001},
        {0x21E0000D, 2060013},
        {0x21E0001F, 2060031},
        {0x21E00026, 2060038},
        {0x21E0003C, 2060060},
        /* k outside 1..60 is not a code we know. */
        {0x21E00000, 2060022},
        {0x21E0003D, 2060022},
        {0x21E003FE, 2060022},
        {0x21E003FF, 2060022},
        {0x20000000, 2060022},
        {0x21DFFFFF, 2060022},
        {0xFFFFFFFF, 2060022},
        {1, 2060022},
    };
    // Codes 0x21E00000 + k for k from 1 to 60 map to 2060000 + k; for example, 0x21E00026 is k =
    // 38 and gives 2060038. 0 maps to 0, and every other value (k = 0, k above 60, or another
    // prefix) gives 2060022.
    for (const auto &c : cases)
        EXPECT_EQ(ostServerErrortoStsErr(c.server), c.sts) << std::hex << c.server;
}

} // namespace
