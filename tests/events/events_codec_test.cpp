/*
 * events_codec_test.cpp - the event message bodies against golden bytes
 * written by hand from their field tables: a fetch request, an image
 * duplication payload without fragments, a detached event with a server
 * information payload type (decodes; the plugin refuses it later), and the
 * discriminants and bounds that fail decoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mgmt/mgmt_bytes.h"
#include "ost_event_xdr.h"
#include "ost_msg.h"

namespace {

std::vector<uint8_t> encode(const ost_xdr_rec_t *rec, const void *record)
{
    std::vector<uint8_t> buf(OST_MI_BODY_SIZE);
    size_t used = 0;
    EXPECT_EQ(ost_xdr_encode(rec, record, buf.data(), buf.size(), &used), 0);
    buf.resize(used);
    return buf;
}

TEST(EventsCodec, fetch_request_golden)
{
    char name[] = "ab";
    ost_get_event_request req{5, 2, name};
    const std::vector<uint8_t> want = {
        0, 0, 0, 0, 0, 0, 0, 5, /* ev_key */
        0, 0, 0, 2,             /* ev_arg */
        0, 0, 0, 2, 'a', 'b', 0, 0, /* server_name */
    };
    EXPECT_EQ(encode(&ost_get_event_request_rec, &req), want);
}

TEST(EventsCodec, image_duplication_data_without_fragments_golden)
{
    char name[] = "s";
    ost_event_data d{};
    d.payload_type = 1;
    d.server_name = name;
    d.total_fragments = 3;
    const std::vector<uint8_t> want = {
        0, 0, 0, 1,             /* payload_type */
        0, 0, 0, 1, 's', 0, 0, 0, /* server_name */
        0, 0, 0, 0, 0, 0, 0, 3, /* total_fragments */
        0, 0, 0, 0,             /* no fragments */
    };
    EXPECT_EQ(encode(&ost_event_data_rec, &d), want);
}

TEST(EventsCodec, detached_server_information_event_decodes)
{
    const std::vector<uint8_t> bytes = {
        0, 0, 0, 0,                   /* status */
        0, 0, 0, 0, 0, 0, 0, 9,       /* event_id */
        0, 0, 0, 0, 0, 0, 0, 9,       /* evseqno */
        0, 0, 0, 1, 'q', 0, 0, 0,     /* ev_server */
        0, 0, 0, 0, 0, 0, 0, 0,       /* ev_word */
        0, 0, 0, 0,                   /* ev_kind: detached */
        0, 0, 0, 0, 0, 0, 0x31, 0x18, /* payload_len 12568 */
        0, 0, 0, 0,                   /* payload_type: server information */
        0, 0, 0, 7,                   /* payload_word */
    };
    ost_get_event_reply rep;
    ASSERT_EQ(ost_xdr_decode(&ost_get_event_reply_rec, bytes.data(), bytes.size(), &rep), 0);
    EXPECT_EQ(rep.event.evseqno, 9u);
    EXPECT_STREQ(rep.event.ev_server, "q");
    EXPECT_EQ(rep.event.payload_len, 12568u);
    EXPECT_EQ(rep.event.payload_type, 0);
    EXPECT_EQ(rep.event.payload_word, 7);
    ost_xdr_free(&ost_get_event_reply_rec, &rep);
}

/* An inline event of the given type whose note is `note` characters. */
std::vector<uint8_t> inline_event(uint32_t type, size_t note)
{
    wire_t w;
    w.u32(0).u64(1).u64(1).str("q").u64(0).u32(1 /* inline */).u32(type);
    if (type == 3)
        w.u32(0).str("t");
    w.str(std::string(note, 'n'));
    return w.b;
}

TEST(EventsCodec, discriminants_and_bounds)
{
    struct row_t {
        const char *what;
        std::vector<uint8_t> bytes;
        int rc;
    } rows[] = {
        {"inline type 3, note of 2048", inline_event(3, 2048), 0},
        {"inline type 3, note of 2049", inline_event(3, 2049), OST_R_EXDR},
        {"inline type 6", inline_event(6, 0), OST_R_EXDR},
        {"event kind 2", wire_t().u32(0).u64(1).u64(1).str("q").u64(0).u32(2).b, OST_R_EXDR},
        {"payload type 2", wire_t().u32(0).u32(1).u32(2).b, OST_R_EXDR},
        {"fragment count beyond the body", wire_t().u32(0).u32(1).u32(1).str("s").u64(1).u32(1000).b,
         OST_R_EXDR},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        bool payload = std::string(r.what).rfind("payload", 0) == 0 ||
                       std::string(r.what).rfind("fragment", 0) == 0;
        const ost_xdr_rec_t *rec =
            payload ? &ost_get_event_payload_reply_rec : &ost_get_event_reply_rec;
        std::vector<uint8_t> rec_mem(rec->size);
        EXPECT_EQ(ost_xdr_decode(rec, r.bytes.data(), r.bytes.size(), rec_mem.data()), r.rc);
        ost_xdr_free(rec, rec_mem.data());
    }
}

} // namespace
