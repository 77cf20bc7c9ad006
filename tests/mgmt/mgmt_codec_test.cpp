/*
 * Golden vectors and refusals of the OST and MI body records: each golden is
 * written by hand from the field tables; decoding it must give the expected
 * record and encoding that record must give the golden bytes. Hostile,
 * truncated and garbage bodies must fail without large allocations and
 * without leaks (LeakSanitizer watches every case).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mgmt_bytes.h"
#include "mi_msg.h"
#include "ost_msg.h"
#include "ost_xdr.h"

namespace {

/* Owns a record of any descriptor, freed with the record's XDR routine. */
struct rec_buf_t {
    // The descriptor supplies both the byte size of mem and the routine the destructor passes to
    // ost_xdr_free, so it must describe exactly the C struct that the decoder writes into mem.
    const ost_xdr_rec_t *rec;
    std::vector<uint8_t> mem;
    // mem starts as r->size zero bytes, so every pointer in the record is null and every count is
    // zero before a decode. The truncation and refusal tests check that a failed decode returns
    // the record to this all-zero state.
    explicit rec_buf_t(const ost_xdr_rec_t *r) : rec(r), mem(r->size, 0) {}
    // Runs on every exit, including the early return of a failed ASSERT, so strings and arrays a
    // decode allocated are released in each case. After a failed decode it frees a record that is
    // already all zero.
    ~rec_buf_t() { ost_xdr_free(rec, mem.data()); }
    template <typename T> T *as() { return reinterpret_cast<T *>(mem.data()); }
};

// One golden entry. The same byte vector is both the decode input and the expected encode output,
// so one hand-written layout checks the round trip in both directions.
struct golden_case_t {
    const char *name;
    const ost_xdr_rec_t *rec;
    // Big-endian four-byte units. A string or counted array is a length word followed by its data
    // and zero padding to a multiple of four. A hyper is eight bytes, high word first. A fixed
    // opaque carries no length word.
    std::vector<uint8_t> golden;
    std::function<void(void *)> fill;        /* builds the record to encode */
    std::function<void(const void *)> check; /* checks the decoded record */
};

// Strips const so literals can sit in the char pointer fields of the C records. Records filled
// with such pointers are only encoded in this file and are never passed to ost_xdr_free.
static char *S(const char *s) { return const_cast<char *>(s); }

// Builds a fresh vector on every call. The tests and the instantiation each index it by
// GetParam(), so the push_back order fixes the parameter numbers and the generated test names.
static std::vector<golden_case_t> golden_cases() {
    std::vector<golden_case_t> v;

    /* Status reply: one signed word. */
    v.push_back({"ost_status_reply", &ost_status_reply_rec, {0x21, 0xE0, 0x00, 0x0D},
                 [](void *p) { static_cast<ost_status_reply *>(p)->status = 0x21E0000D; },
                 [](const void *p) {
                     // The signed word 0x21E0000D goes out as 21 E0 00 0D, which is the whole
                     // four-byte golden.
                     EXPECT_EQ(static_cast<const ost_status_reply *>(p)->status, 0x21E0000D);
                 }});

    /* String padded to four bytes, then an int. */
    v.push_back({"ost_open_server_request", &ost_open_server_request_rec,
                 {0x00, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x01},
                 [](void *p) {
                     // Layout traced: length 5, the five characters, three zero bytes to reach
                     // eight, then open_mode 1 as the last word, 16 bytes in all.
                     auto *r = static_cast<ost_open_server_request *>(p);
                     r->server_name = S("abcde");
                     r->open_mode = 1;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_open_server_request *>(p);
                     // The wire carries no terminator, so the decoder must add one for
                     // EXPECT_STREQ to stop after "abcde".
                     EXPECT_STREQ(r->server_name, "abcde");
                     EXPECT_EQ(r->open_mode, 1);
                 }});

    /* Empty string: a zero length and nothing else. */
    v.push_back({"ost_name empty", &ost_name_rec, {0x00, 0x00, 0x00, 0x00},
                 [](void *p) { static_cast<ost_name *>(p)->name = S(""); },
                 [](const void *p) { EXPECT_STREQ(static_cast<const ost_name *>(p)->name, ""); }});

    /* Hyper after a status word. */
    v.push_back({"ost_handle_reply", &ost_handle_reply_rec,
                 {0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                 [](void *p) {
                     // status stays zero from the zeroed buffer, which gives the four leading zero
                     // bytes. The hyper then follows as 11223344 and then 55667788.
                     auto *r = static_cast<ost_handle_reply *>(p);
                     r->handle = 0x1122334455667788ULL;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_handle_reply *>(p);
                     EXPECT_EQ(r->status, 0);
                     EXPECT_EQ(r->handle, 0x1122334455667788ULL);
                 }});

    /* Negative int and a hyper with the top bit set. */
    v.push_back({"ost_get_server_config_reply", &ost_get_server_config_reply_rec,
                 {0x21, 0xE0, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                  0xFF, 0xFF, 0xFF, 0xFF},
                 [](void *p) {
                     // Wire order is status, the hyper, then config_word. 0xFFFFFFFFFFFFFFFE
                     // becomes FF..FE and -1 becomes FF FF FF FF, so these checks catch sign loss
                     // on the int and a lost top word on the hyper.
                     auto *r = static_cast<ost_get_server_config_reply *>(p);
                     r->status = 0x21E00001;
                     r->server_config = 0xFFFFFFFFFFFFFFFEULL;
                     r->config_word = -1;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_get_server_config_reply *>(p);
                     EXPECT_EQ(r->status, 0x21E00001);
                     EXPECT_EQ(r->server_config, 0xFFFFFFFFFFFFFFFEULL);
                     EXPECT_EQ(r->config_word, -1);
                 }});

    /* Union arm 0 occupies the discriminant only; status last. */
    v.push_back({"ost_open_server_reply auth 0", &ost_open_server_reply_rec,
                 {0x00, 0x00, 0x00, 0x00, 0x21, 0xE0, 0x00, 0x26},
                 [](void *p) {
                     // auth is left zeroed, so its discriminant is 0 and that arm adds no bytes.
                     // The 8 bytes are the discriminant word and the status 0x21E00026.
                     auto *r = static_cast<ost_open_server_reply *>(p);
                     r->status = 0x21E00026;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_open_server_reply *>(p);
                     EXPECT_EQ(r->auth.auth_type, 0u);
                     EXPECT_EQ(r->status, 0x21E00026);
                 }});

    /* Union arm 1 with a fixed 64-byte opaque. */
    {
        wire_t w;
        // A leading zero word that fill leaves unset, then discriminant 1. The 64-byte opaque that
        // follows has no length word and needs no padding, making 72 bytes in all.
        w.u32(0).u32(1);
        for (int i = 0; i < 64; i++)
            w.raw({static_cast<uint8_t>(0xC0 ^ i)});
        v.push_back({"ost_config_get_auth_attr_reply", &ost_config_get_auth_attr_reply_rec, w.b,
                     [](void *p) {
                         auto *r = static_cast<ost_config_get_auth_attr_reply *>(p);
                         r->auth.auth_type = 1;
                         for (int i = 0; i < 64; i++)
                             r->auth.challenge[i] = static_cast<uint8_t>(0xC0 ^ i);
                     },
                     [](const void *p) {
                         auto *r = static_cast<const ost_config_get_auth_attr_reply *>(p);
                         EXPECT_EQ(r->auth.auth_type, 1u);
                         EXPECT_EQ(r->auth.challenge[0], 0xC0);
                         EXPECT_EQ(r->auth.challenge[63], 0xC0 ^ 63);
                     }});
    }

    /* Union with a string and a fixed 16-byte opaque (no padding). */
    v.push_back({"ost_authenticate_client_request", &ost_authenticate_client_request_rec,
                 {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 'b', 'o', 'b', 0x00,
                  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
                 [](void *p) {
                     auto *r = static_cast<ost_authenticate_client_request *>(p);
                     // Arm 1 is the type word, "bob" as length 3 plus one pad byte, then the 16
                     // digest bytes bare, 28 bytes in all. credential stays null because it
                     // belongs to arm 0.
                     r->auth_type = 1;
                     r->user = S("bob");
                     for (int i = 0; i < 16; i++)
                         r->digest[i] = static_cast<uint8_t>(i);
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_authenticate_client_request *>(p);
                     EXPECT_EQ(r->auth_type, 1u);
                     EXPECT_STREQ(r->user, "bob");
                     // Arm 1 carries no credential, so the decoder must leave that pointer null
                     // rather than allocate anything for it.
                     EXPECT_EQ(r->credential, nullptr);
                     EXPECT_EQ(r->digest[15], 15);
                 }});

    /* Counted array of unsigned char: one 4-byte unit per byte. */
    v.push_back({"mi_identity_reply", &mi_identity_reply_rec,
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAB,
                  0x00, 0x00, 0x00, 0x01},
                 [](void *p) {
                     // Declared static so the pointer stays valid after the lambda returns, until
                     // the encoder reads it. The record is never freed, so this array is never
                     // released either.
                     static uint8_t id[] = {0xAB, 0x01};
                     auto *r = static_cast<mi_identity_reply *>(p);
                     // Each unsigned char takes a whole word: a zero leading word, count 2, then
                     // 000000AB and 00000001, 16 bytes in all.
                     r->server_id.server_id_len = 2;
                     r->server_id.server_id_val = id;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const mi_identity_reply *>(p);
                     ASSERT_EQ(r->server_id.server_id_len, 2u);
                     EXPECT_EQ(r->server_id.server_id_val[0], 0xAB);
                     EXPECT_EQ(r->server_id.server_id_val[1], 0x01);
                 }});

    /* Array of records, then an array of unsigned char. */
    v.push_back({"mi_interfaces_reply", &mi_interfaces_reply_rec,
                 {0x00, 0x00, 0x00, 0x00,                                  /* status */
                  0x00, 0x00, 0x00, 0x01,                                  /* one entry */
                  0x00, 0x00, 0x00, 0x08, '1', '0', '.', '0', '.', '0', '.', '1',
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,          /* if_value1 */
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,          /* if_value2 */
                  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7F},         /* server_id */
                 [](void *p) {
                     static mi_interface ifs[1] = {{S("10.0.0.1"), 5, 7}};
                     static uint8_t id[] = {0x7F};
                     auto *r = static_cast<mi_interfaces_reply *>(p);
                     r->interfaces.interfaces_len = 1;
                     r->interfaces.interfaces_val = ifs;
                     r->server_id.server_id_len = 1;
                     r->server_id.server_id_val = id;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const mi_interfaces_reply *>(p);
                     // ASSERT rather than EXPECT, because the next lines index interfaces_val[0]
                     // and must not run on a shorter array.
                     ASSERT_EQ(r->interfaces.interfaces_len, 1u);
                     EXPECT_STREQ(r->interfaces.interfaces_val[0].if_address, "10.0.0.1");
                     EXPECT_EQ(r->interfaces.interfaces_val[0].if_value1, 5u);
                     EXPECT_EQ(r->interfaces.interfaces_val[0].if_value2, 7u);
                     ASSERT_EQ(r->server_id.server_id_len, 1u);
                     EXPECT_EQ(r->server_id.server_id_val[0], 0x7F);
                 }});

    /* Empty arrays: counts only. */
    v.push_back({"mi_interfaces_reply empty", &mi_interfaces_reply_rec,
                 {0x21, 0xE0, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                 [](void *p) { static_cast<mi_interfaces_reply *>(p)->status = 0x21E00010; },
                 [](const void *p) {
                     auto *r = static_cast<const mi_interfaces_reply *>(p);
                     // A nonzero status beside two zero counts. A zero count must decode to a null
                     // array pointer, not an empty allocation, as the check on interfaces_val
                     // shows.
                     EXPECT_EQ(r->status, 0x21E00010);
                     EXPECT_EQ(r->interfaces.interfaces_len, 0u);
                     EXPECT_EQ(r->interfaces.interfaces_val, nullptr);
                     EXPECT_EQ(r->server_id.server_id_len, 0u);
                 }});

    /* Status last after fixed vectors (3 + 65 + 8 words) and two strings. */
    {
        wire_t w;
        w.str("srv");
        // srv_attr goes out as three words, with -2 appearing as 0xFFFFFFFE. The "srv" before it
        // is length 3 plus one pad byte.
        w.u32(1).u32(0xFFFFFFFE).u32(3);
        for (uint32_t i = 0; i < 65; i++)
            w.u32(i * 0x01010101u);
        for (uint32_t i = 0; i < 8; i++)
            w.u32(i & 1);
        // "text!" is five characters padded to eight, and status comes last: 8 + 12 + 260 + 32 +
        // 12 + 4 = 328 bytes.
        w.str("text!").u32(0x21E00002);
        v.push_back({"ost_get_server_prop_byname_reply", &ost_get_server_prop_byname_reply_rec,
                     w.b,
                     [](void *p) {
                         auto *r = static_cast<ost_get_server_prop_byname_reply *>(p);
                         r->info.server_name = S("srv");
                         r->info.srv_attr[0] = 1;
                         r->info.srv_attr[1] = -2;
                         r->info.srv_attr[2] = 3;
                         for (uint32_t i = 0; i < 65; i++)
                             r->info.srv_caps[i] = i * 0x01010101u;
                         for (int i = 0; i < 8; i++)
                             r->info.srv_bools[i] = i & 1;
                         r->info.srv_text = S("text!");
                         r->status = 0x21E00002;
                     },
                     [](const void *p) {
                         auto *r = static_cast<const ost_get_server_prop_byname_reply *>(p);
                         EXPECT_STREQ(r->info.server_name, "srv");
                         EXPECT_EQ(r->info.srv_attr[1], -2);
                         EXPECT_EQ(r->info.srv_caps[64], 64u * 0x01010101u);
                         EXPECT_EQ(r->info.srv_bools[7], 1);
                         EXPECT_STREQ(r->info.srv_text, "text!");
                         EXPECT_EQ(r->status, 0x21E00002);
                     }});
    }

    /* LSU information: nested definition with bounded strings and hypers. */
    {
        wire_t w;
        // A leading zero word left unset by fill, then server_name, then the definition in order:
        // name, two words, description, an empty text and two more words.
        w.u32(0).str("server1");
        w.str("lsu1").u32(7).u32(8).str("desc").str("").u32(9).u32(10);
        // Next come the three definition hypers and the label, then capacity, lsu_counter2, used,
        // lsu_counter4 and lsu_counter5 as hypers, matching fill's field order.
        w.u64(1).u64(2).u64(3).str("label");
        w.u64(1000).u64(4).u64(250).u64(5).u64(6);
        v.push_back({"ost_lsu_info_reply", &ost_lsu_info_reply_rec, w.b,
                     [](void *p) {
                         auto *r = static_cast<ost_lsu_info_reply *>(p);
                         r->info.server_name = S("server1");
                         ost_lsu_def &d = r->info.lsu_def;
                         d.lsu_name = S("lsu1");
                         d.lsu_word1 = 7;
                         d.lsu_word2 = 8;
                         d.lsu_description = S("desc");
                         d.lsu_text = nullptr; /* a null string goes out empty */
                         d.lsu_word3 = 9;
                         d.lsu_word4 = 10;
                         d.lsu_value1 = 1;
                         d.lsu_value2 = 2;
                         d.lsu_value3 = 3;
                         d.lsu_label = S("label");
                         r->info.capacity = 1000;
                         r->info.lsu_counter2 = 4;
                         r->info.used = 250;
                         r->info.lsu_counter4 = 5;
                         r->info.lsu_counter5 = 6;
                     },
                     [](const void *p) {
                         auto *r = static_cast<const ost_lsu_info_reply *>(p);
                         EXPECT_STREQ(r->info.lsu_def.lsu_name, "lsu1");
                         // A null string goes out as length zero, but length zero decodes to "",
                         // not null, so only the encode side of this case sees the null.
                         EXPECT_STREQ(r->info.lsu_def.lsu_text, "");
                         EXPECT_STREQ(r->info.lsu_def.lsu_label, "label");
                         EXPECT_EQ(r->info.lsu_def.lsu_value3, 3u);
                         EXPECT_EQ(r->info.capacity, 1000u);
                         EXPECT_EQ(r->info.used, 250u);
                         EXPECT_EQ(r->info.lsu_counter5, 6u);
                     }});
    }

    /* Nineteen hypers around one string. */
    {
        wire_t w;
        // Two hypers, the four-character tag (no padding), then a zero hyper that fill leaves
        // unset, before the fifteen patterned ones.
        w.u64(0x10).u64(0x20).str("0a0b").u64(0);
        for (uint64_t i = 1; i <= 15; i++)
            w.u64(i << 32 | i);
        v.push_back({"velt_set_extent_v3_request", &velt_set_extent_v3_request_rec, w.b,
                     [](void *p) {
                         auto *r = static_cast<velt_set_extent_v3_request *>(p);
                         velt_set_extent_request &e = r->v2.ext;
                         e.server_image = 0x10;
                         e.img_offset = 0x20;
                         e.tag = S("0a0b");
                         // Lists the fifteen fields in wire order so seq[i - 1] gets pattern i.
                         // unique_compressed is ninth and IngestUniqueBytes eleventh, matching the
                         // checks below.
                         uint64_t *seq[] = {&e.length, &e.virtual_tx, &e.virtual_rx,
                                            &e.actual_tx, &e.actual_rx, &e.plugin_time_ms,
                                            &r->v2.input, &r->v2.unique_precompressed,
                                            &r->v2.unique_compressed, &r->IngestDataBytes,
                                            &r->IngestUniqueBytes, &r->IngestSynthBytes,
                                            &r->DataExtents, &r->SynthExtents,
                                            &r->CloseLatencyMS};
                         for (uint64_t i = 1; i <= 15; i++)
                             *seq[i - 1] = i << 32 | i;
                     },
                     [](const void *p) {
                         auto *r = static_cast<const velt_set_extent_v3_request *>(p);
                         EXPECT_STREQ(r->v2.ext.tag, "0a0b");
                         EXPECT_EQ(r->v2.ext.length, 1ULL << 32 | 1);
                         EXPECT_EQ(r->v2.unique_compressed, 9ULL << 32 | 9);
                         EXPECT_EQ(r->IngestUniqueBytes, 11ULL << 32 | 11);
                         EXPECT_EQ(r->CloseLatencyMS, 15ULL << 32 | 15);
                     }});
    }

    /* Admin alert: hypers around a string. */
    {
        wire_t w;
        // server_image, pid and seconds go out as hypers, "slow write" as length 10 plus two pad
        // bytes, then alert_type as a hyper.
        w.u64(0xABCDEF).u64(4242).u64(90).str("slow write").u64(9);
        v.push_back({"admin_alert_request", &admin_alert_request_rec, w.b,
                     [](void *p) {
                         auto *r = static_cast<admin_alert_request *>(p);
                         r->server_image = 0xABCDEF;
                         r->pid = 4242;
                         r->seconds = 90;
                         r->alert_text = S("slow write");
                         r->alert_type = 9;
                     },
                     [](const void *p) {
                         auto *r = static_cast<const admin_alert_request *>(p);
                         EXPECT_STREQ(r->alert_text, "slow write");
                         EXPECT_EQ(r->alert_type, 9u);
                     }});
    }

    /* Image v3 reply: dm_port precedes the flags. */
    v.push_back({"ost_image_v3_reply", &ost_image_v3_reply_rec,
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A,
                  0x00, 0x00, 0x0C, 0x17, 0x00, 0x00, 0x00, 0x01},
                 [](void *p) {
                     // handle is a hyper after the unset zero status word. dm_port 3095 is 00 00
                     // 0C 17, and reply_flags 1 closes the 20 bytes.
                     auto *r = static_cast<ost_image_v3_reply *>(p);
                     r->handle = 42;
                     r->dm_port = 3095;
                     r->reply_flags = 1;
                 },
                 [](const void *p) {
                     auto *r = static_cast<const ost_image_v3_reply *>(p);
                     EXPECT_EQ(r->handle, 42u);
                     EXPECT_EQ(r->dm_port, 3095);
                     EXPECT_EQ(r->reply_flags, 1);
                 }});
    return v;
}

// The parameter is an index into golden_cases(), not a case itself.
class GoldenBody : public ::testing::TestWithParam<size_t> {};

TEST_P(GoldenBody, DecodeGivesRecordAndEncodeGivesBytes) {
    // Taken as a copy, because golden_cases() returns a temporary vector that dies at the end of
    // this statement; a reference would dangle.
    const golden_case_t c = golden_cases()[GetParam()];
    SCOPED_TRACE(c.name);

    rec_buf_t dec(c.rec);
    // Decodes the whole golden into the zeroed record. check then reads the record before dec
    // frees it at the end of the scope.
    ASSERT_EQ(ost_xdr_decode(c.rec, c.golden.data(), c.golden.size(), dec.mem.data()), 0);
    c.check(dec.mem.data());

    std::vector<uint8_t> in(c.rec->size, 0); /* points at static data: not freed */
    c.fill(in.data());
    // Sized to the body bound, with contents left indeterminate, so the zero loop below shows the
    // encoder clears every byte past the encoding.
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    ASSERT_EQ(ost_xdr_encode(c.rec, in.data(), buf, sizeof(buf), &used), 0);
    // Checked first, because the byte comparison on the next line copies exactly used bytes.
    ASSERT_EQ(used, c.golden.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), c.golden);
    for (size_t i = used; i < sizeof(buf); i++)
        ASSERT_EQ(buf[i], 0) << "byte " << i << " past the encoding";
}

/* Every proper prefix is a truncated body: it must fail and free whatever
 * it had decoded (feeding the body one byte at a time). */
TEST_P(GoldenBody, EveryTruncationFailsWithoutLeak) {
    const golden_case_t c = golden_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    // n runs from 0, the empty body, to one short of the full golden. Every field boundary and
    // every byte inside a word is therefore a cut point.
    for (size_t n = 0; n < c.golden.size(); n++) {
        // A fresh zeroed record for each prefix, so a pointer left over from one failure cannot
        // affect the next.
        rec_buf_t dec(c.rec);
        ASSERT_EQ(ost_xdr_decode(c.rec, c.golden.data(), n, dec.mem.data()), OST_R_EXDR)
            << "prefix of " << n << " bytes";
        // Every byte must be zero: the decoder has to release what it allocated before the cut and
        // clear the record.
        for (uint8_t byte : dec.mem)
            ASSERT_EQ(byte, 0) << "record not cleared after a failed decode";
    }
}

/* Any byte flipped to 0xFF either still decodes or fails cleanly. */
TEST_P(GoldenBody, CorruptedBytesNeverCrashOrLeak) {
    const golden_case_t c = golden_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.golden.size(); i++) {
        std::vector<uint8_t> bad = c.golden;
        // 0xFF in a length or count byte makes that value huge; for example, length 3 becomes
        // 0xFF000003 when its high byte flips, and that must be refused without a matching
        // allocation. A flipped data byte may still decode, so either result passes.
        bad[i] = 0xFF;
        rec_buf_t dec(c.rec);
        int rc = ost_xdr_decode(c.rec, bad.data(), bad.size(), dec.mem.data());
        ASSERT_TRUE(rc == 0 || rc == OST_R_EXDR);
    }
}

// One instance per golden entry. The name generator maps every non-alphanumeric character to '_',
// so "ost_name empty" becomes "ost_name_empty".
INSTANTIATE_TEST_SUITE_P(Mgmt, GoldenBody, ::testing::Range<size_t>(0, golden_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &pinfo) {
                             std::string n = golden_cases()[pinfo.param].name;
                             // The cast before isalnum keeps bytes above 0x7F from reaching it as
                             // negative values, which the C library does not accept.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

/* ---- Refusals ---------------------------------------------------------- */

struct refusal_t {
    const char *name;
    const ost_xdr_rec_t *rec;
    // Each body must fail to decode with OST_R_EXDR and leave its record all zero.
    std::vector<uint8_t> body;
};

static std::vector<refusal_t> refusals() {
    std::vector<refusal_t> v;
    {
        wire_t w; /* a huge string length in a 40-byte body */
        // A zero word, then length 0xFFFFFFF0 with only 32 bytes behind it, 40 bytes in all. The
        // length far exceeds what remains, so the decode must fail before any allocation of that
        // size.
        w.u32(0).u32(0xFFFFFFF0).zeros(32);
        v.push_back({"string length 0xFFFFFFF0", &ost_text_reply_rec, w.b});
    }
    {
        wire_t w; /* just above the body bound */
        // Here the bytes are present (OST_MI_BODY_SIZE + 4 after the length), so the refusal can
        // only come from the length bound, not from running out of data.
        w.u32(OST_MI_BODY_SIZE + 1).zeros(OST_MI_BODY_SIZE + 4);
        v.push_back({"string over the body bound", &ost_name_rec, w.b});
    }
    {
        wire_t w; /* a 65-character label where 64 is the bound */
        // Both strings are complete, so only the 65-byte length of the second may cause the
        // refusal.
        w.str("lsu").str(std::string(65, 'L'));
        v.push_back({"label of 65", &ost_label_lsu_request_rec, w.b});
    }
    {
        wire_t w;
        // The name and the two words before the description are valid, so the refusal falls on the
        // 1025-byte description alone.
        w.str("n").u32(0).u32(0).str(std::string(1025, 'd'));
        v.push_back({"description of 1025", &ost_lsu_def_rec, w.b});
    }
    {
        wire_t w;
        // Discriminant 2 with all 64 bytes present. The golden cases use only arms 0 and 1.
        w.u32(0).u32(2).zeros(64);
        v.push_back({"auth_type 2", &ost_config_get_auth_attr_reply_rec, w.b});
    }
    {
        wire_t w;
        // Type 3 with a user and 16 bytes present. StringBoundsOnEncode shows that arms 0 and 1
        // encode and arm 2 does not.
        w.u32(3).str("u").zeros(16);
        v.push_back({"authenticate type 3", &ost_authenticate_client_request_rec, w.b});
    }
    {
        wire_t w;
        // A count of 0xFFFFFFFF with 32 bytes behind it must fail before the decoder sizes an
        // array by that count.
        w.u32(0).u32(0xFFFFFFFF).zeros(32);
        v.push_back({"interface count 0xFFFFFFFF", &mi_interfaces_reply_rec, w.b});
    }
    {
        wire_t w; /* one more entry than could fit into a body */
        // MI_INTERFACES_MAX + 1 with a full body of zeros behind it, so the refusal rests on the
        // count limit rather than on short data.
        w.u32(0).u32(MI_INTERFACES_MAX + 1).zeros(OST_MI_BODY_SIZE);
        v.push_back({"interface count over the body", &mi_interfaces_reply_rec, w.b});
    }
    {
        wire_t w;
        // Same pattern for the server id array, measured against MI_SERVER_ID_MAX.
        w.u32(0).u32(MI_SERVER_ID_MAX + 1).zeros(OST_MI_BODY_SIZE + 8);
        v.push_back({"server id count over the body", &mi_identity_reply_rec, w.b});
    }
    {
        wire_t w; /* three entries announced, the second breaks off */
        // The first entry is whole; the second has its address and first hyper but not its second.
        // The decoder must free both address strings and the array.
        w.u32(0).u32(3).str("10.0.0.1").u64(1).u64(2).str("10.0.0.2").u64(3);
        v.push_back({"interfaces cut in the second entry", &mi_interfaces_reply_rec, w.b});
    }
    {
        wire_t w; /* interfaces fine, server id cut */
        // The interface array decodes fully, then a server id count of 4 meets only two words. The
        // interface array and its string must then be freed.
        w.u32(0).u32(1).str("10.0.0.1").u64(1).u64(2).u32(4).u32(1).u32(2);
        v.push_back({"server id cut", &mi_interfaces_reply_rec, w.b});
    }
    {
        wire_t w; /* a string decoded, then the body ends */
        // Two strings are already allocated when the body ends, and both must be released.
        w.u32(0).str("server").str("lsu");
        v.push_back({"repl prop cut after strings", &ost_lsu_repl_prop_reply_rec, w.b});
    }
    return v;
}

TEST(MgmtCodec, HostileBodiesAreRefusedAndFreed) {
    for (const refusal_t &c : refusals()) {
        SCOPED_TRACE(c.name);
        // A fresh zeroed record for each case, freed by dec whether or not the checks pass.
        rec_buf_t dec(c.rec);
        EXPECT_EQ(ost_xdr_decode(c.rec, c.body.data(), c.body.size(), dec.mem.data()),
                  OST_R_EXDR);
        for (uint8_t byte : dec.mem)
            ASSERT_EQ(byte, 0);
    }
}

TEST(MgmtCodec, StringBoundsOnEncode) {
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    std::string l64(64, 'x'), l65(65, 'x');
    ost_label_lsu_request req = {S("lsu"), const_cast<char *>(l64.c_str())};
    EXPECT_EQ(ost_xdr_encode(&ost_label_lsu_request_rec, &req, buf, sizeof(buf), &used), 0);
    // "lsu" takes 8 bytes (length plus padding to four) and the 64-character label takes 4 + 64,
    // 76 bytes in all.
    EXPECT_EQ(used, 8u + 4 + 64);
    req.lsu_label = const_cast<char *>(l65.c_str());
    // 65 characters exceed the label bound on encode as well as on decode.
    EXPECT_EQ(ost_xdr_encode(&ost_label_lsu_request_rec, &req, buf, sizeof(buf), &used),
              OST_R_EXDR);
    // used was 76 after the previous call, so this shows a failed encode resets it to zero.
    EXPECT_EQ(used, 0u);

    /* A body that does not fit into the buffer fails rather than overruns. */
    std::string big(OST_MI_BODY_SIZE - 4, 'b');
    // OST_MI_BODY_SIZE - 4 characters plus the length word are expected to fill the buffer
    // exactly, with no padding added, as the next check requires.
    ost_name name = {const_cast<char *>(big.c_str())};
    EXPECT_EQ(ost_xdr_encode(&ost_name_rec, &name, buf, sizeof(buf), &used), 0);
    EXPECT_EQ(used, size_t(OST_MI_BODY_SIZE));
    // With one byte less room, the same body fails instead of being written past the buffer.
    EXPECT_EQ(ost_xdr_encode(&ost_name_rec, &name, buf, sizeof(buf) - 1, &used), OST_R_EXDR);

    /* Unlisted union arms do not encode. */
    ost_authenticate_client_request auth = {};
    // The record is zeroed, so only the discriminant selects arm 2.
    auth.auth_type = 2;
    EXPECT_EQ(ost_xdr_encode(&ost_authenticate_client_request_rec, &auth, buf, sizeof(buf), &used),
              OST_R_EXDR);
    /* Arm 0 carries the credential in clear text. */
    auth.auth_type = 0;
    auth.user = S("u");
    // Arm 0 layout: the type word, "u" as 4 + 4 bytes and "pw" as 4 + 4, with no digest, 20 bytes
    // in all.
    auth.credential = S("pw");
    ASSERT_EQ(ost_xdr_encode(&ost_authenticate_client_request_rec, &auth, buf, sizeof(buf), &used),
              0);
    wire_t w;
    w.u32(0).str("u").str("pw");
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), w.b);
}

TEST(MgmtCodec, NullArguments) {
    uint8_t buf[8];
    size_t used = 1;
    ost_status_reply r = {};
    // A null descriptor or a null record makes encode return OST_R_EINVAL.
    EXPECT_EQ(ost_xdr_encode(nullptr, &r, buf, sizeof(buf), &used), OST_R_EINVAL);
    EXPECT_EQ(ost_xdr_encode(&ost_status_reply_rec, nullptr, buf, sizeof(buf), &used),
              OST_R_EINVAL);
    EXPECT_EQ(ost_xdr_decode(&ost_status_reply_rec, nullptr, 4, &r), OST_R_EINVAL);
    EXPECT_EQ(ost_xdr_decode(&ost_status_reply_rec, buf, 4, nullptr), OST_R_EINVAL);
    // A null buffer with zero length is not an argument error but an empty body, which fails as
    // too short with OST_R_EXDR.
    EXPECT_EQ(ost_xdr_decode(&ost_status_reply_rec, nullptr, 0, &r), OST_R_EXDR);
    // Freeing a null record must return without effect.
    ost_xdr_free(&ost_status_reply_rec, nullptr);
}

/* Pseudo-random bodies for every record of both layers: decode or fail,
 * never crash, never leak (a small deterministic sweep; fuzz/ goes wider). */
TEST(MgmtCodec, GarbageBodiesForEveryRecord) {
    std::vector<const ost_xdr_rec_t *> recs;
// ADD appends the address of T_rec. Expanded through both record lists, it takes in every record
// those lists name, so a record added to either list is swept without editing this test.
#define ADD(T) recs.push_back(&T##_rec);
    OST_XDR_RECORDS(ADD)
    MI_XDR_RECORDS(ADD)
#undef ADD
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // A linear congruential step; bits 16 to 23 of the new state become the next byte.
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    std::vector<uint8_t> body(256);
    for (const ost_xdr_rec_t *rec : recs) {
        SCOPED_TRACE(rec->name);
        // Fifty bodies of 256 bytes for each record.
        for (int round = 0; round < 50; round++) {
            for (size_t i = 0; i < body.size(); i++) {
                uint8_t b = next();
                /* Small words make strings and arrays plausible. */
                body[i] = (i % 4 != 3 && (b & 1)) ? 0 : b;
            }
            // A fresh zeroed record each round, freed by dec.
            rec_buf_t dec(rec);
            int rc = ost_xdr_decode(rec, body.data(), body.size(), dec.mem.data());
            ASSERT_TRUE(rc == 0 || rc == OST_R_EXDR);
        }
    }
}

} // namespace
