/*
 * velt_wire_test.cpp - the block-transfer protocol's frames against bytes
 * written by hand from the frame tables (velt_wire.h), decoders fed every
 * truncation and out-of-bound count, the content-defined chunker's sizes
 * and stability, and the tag text conversions of the C interface.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "velt2.h"
#include "velt_cdc.h"
#include "velt_chunk.h"
#include "velt_fixture.h"
#include "velt_wire.h"

using velttest::random_bytes;

namespace {

std::string rep(const char *byte, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += byte;
    return s;
}

velt_id_t id_of(uint8_t b)
{
    velt_id_t id;
    memset(id.b, b, sizeof id.b);
    return id;
}

} // namespace

TEST(VeltWire, HelloAndItsReplyMatchTheFrameTable)
{
    velt_hello_t m;
    m.mode = 0x0D70A169;
    m.connect_flags = 0x10000;
    m.profile = "ost";
    m.application = "VELT_OST";
    std::vector<uint8_t> f;
    velt_enc_hello(m, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 01 00 0000 0000001B"
                      "0001 0000 0D70A169 00010000 0003 6F7374 0008 56454C545F4F5354"));
    velt_hello_t back;
    ASSERT_EQ(velt_dec_hello(f.data() + 12, f.size() - 12, &back), VELT_W_OK);
    EXPECT_EQ(back.profile, "ost");
    EXPECT_EQ(back.connect_flags, 0x10000u);

    velt_hello_reply_t r;
    r.status = 0x02D21900;
    f.clear();
    velt_enc_hello_reply(r, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 81 00 0000 0000000C 02D21900 0001 0020 01800000"));
}

TEST(VeltWire, PutCommitGetAndHaveMatchTheFrameTable)
{
    std::vector<uint8_t> f;
    size_t at = velt_enc_chunks_begin(VELT_OP_PUT, false, &f);
    velt_chunk_ref_t c;
    c.id = id_of(0x22);
    c.codec = VELT_CODEC_ZSTD;
    c.raw_len = 10;
    c.stored_len = 3;
    const uint8_t abc[] = {'a', 'b', 'c'};
    c.data = abc;
    velt_enc_chunk(c, &f);
    velt_enc_chunks_end(at, 1, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 04 00 0000 00000033 00000001" + rep("22", 32) +
                      "01 00 0000 0000000A 00000003 616263"));

    velt_recipe_t r;
    r.length = 5;
    r.slices.push_back({id_of(0x11), 0, 5});
    uint8_t tag[32];
    memset(tag, 0xAA, sizeof tag);
    f.clear();
    velt_enc_commit(tag, r, &f);
    std::string recipe = "0000000000000005 00000001" + rep("11", 32) + "00000000 00000005";
    EXPECT_EQ(f, velttest::unhex("56454C54 05 00 0000 00000054" + rep("AA", 32) + recipe));
    /* The tag is SHA-256 of the recipe's bytes. */
    std::vector<uint8_t> rb = velttest::unhex(recipe);
    uint8_t want[32], got[32];
    SHA256(rb.data(), rb.size(), want);
    velt_recipe_hash(r, got);
    EXPECT_EQ(0, memcmp(want, got, 32));

    f.clear();
    velt_enc_ids(VELT_OP_GET, 1, {id_of(0x33)}, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 07 00 0000 00000028 01000000 00000001" + rep("33", 32)));
    f.clear();
    velt_enc_have_reply({1, 0}, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 83 00 0000 0000000A 00000000 00000002 0100"));
}

/* The GET reply laid out from the chunks' heads, with their bytes put in
 * afterwards, into a buffer that held a longer frame before. */
TEST(VeltWire, GetReplyLaidOutFromHeadsMatchesTheFrameTable)
{
    velt_chunk_ref_t a, b;
    a.id = id_of(0x44);
    a.raw_len = 2;
    a.stored_len = 2;
    b.id = id_of(0x55);
    b.codec = VELT_CODEC_ZSTD | VELT_CODEC_AESGCM;
    b.raw_len = 0x10000;
    b.stored_len = 3;
    std::vector<uint8_t> f(300, 0xEE);
    std::vector<size_t> at;
    velt_enc_get_reply_heads({a, b}, &f, &at);
    ASSERT_EQ(at.size(), 2u);
    ASSERT_EQ(f.size(), at[1] + 3);
    memcpy(f.data() + at[0], "hi", 2);
    memcpy(f.data() + at[1], "xyz", 3);
    EXPECT_EQ(f, velttest::unhex("56454C54 87 00 0000 00000065 00000000 00000002" + rep("44", 32) +
                                 "00 00 0000 00000002 00000002 6869" + rep("55", 32) +
                                 "03 00 0000 00010000 00000003 78797A"));
    std::vector<uint8_t> g(1, 0);
    velt_enc_get_reply_heads({}, &g, &at);
    EXPECT_EQ(g, velttest::unhex("56454C54 87 00 0000 00000008 00000000 00000000"));
    EXPECT_TRUE(at.empty());
}

TEST(VeltWire, HeaderRefusesWrongMagicAndOversizedFrames)
{
    velt_hdr_t h;
    std::vector<uint8_t> ok = velttest::unhex("56454C54 02 00 0000 00000004");
    EXPECT_EQ(velt_hdr_unpack(ok.data(), 11, &h), VELT_W_SHORT);
    EXPECT_EQ(velt_hdr_unpack(ok.data(), 12, &h), VELT_W_OK);
    EXPECT_EQ(h.op, VELT_OP_OPEN);
    const char *bad[] = {"56454C55 02 00 0000 00000004", "56454C54 02 00 0001 00000004",
                         "56454C54 02 00 0000 01800001"};
    for (const char *b : bad) {
        std::vector<uint8_t> v = velttest::unhex(b);
        EXPECT_EQ(velt_hdr_unpack(v.data(), v.size(), &h), VELT_W_BAD) << b;
    }
}

TEST(VeltWire, DecodersRefuseEveryTruncationAndBadCount)
{
    velt_recipe_t r;
    r.length = 7;
    r.slices.push_back({id_of(1), 3, 4});
    r.slices.push_back({id_of(2), 0, 3});
    std::vector<uint8_t> commit, reply, get;
    uint8_t tag[32] = {};
    velt_enc_commit(tag, r, &commit);
    velt_enc_recipe_reply(0, r, &reply);
    velt_enc_ids(VELT_OP_GET, 0, {id_of(5), id_of(6)}, &get);
    for (size_t n = 0; n < commit.size() - 12; n++) {
        velt_recipe_t out;
        EXPECT_EQ(velt_dec_commit(commit.data() + 12, n, tag, &out), VELT_W_BAD) << n;
    }
    uint32_t st = 0;
    for (size_t n = 0; n < reply.size() - 12; n++) {
        velt_recipe_t out;
        EXPECT_EQ(velt_dec_recipe_reply(reply.data() + 12, n, &st, &out), VELT_W_BAD) << n;
    }
    for (size_t n = 0; n < get.size() - 12; n++) {
        std::vector<velt_id_t> ids;
        uint8_t lead;
        EXPECT_EQ(velt_dec_ids(get.data() + 12, n, true, &lead, &ids), VELT_W_BAD) << n;
    }
    /* Slices that do not add up to the length, an empty slice, a slice
     * beyond the largest chunk, a trailing byte. */
    struct bad_t {
        uint64_t length;
        uint32_t off, len;
        bool trailing;
    } bad[] = {{8, 0, 7, false}, {0, 0, 0, false}, {5, (1u << 20) - 2, 5, false}, {7, 0, 7, true}};
    for (const bad_t &b : bad) {
        velt_recipe_t x;
        x.length = b.length;
        x.slices.push_back({id_of(1), b.off, b.len});
        std::vector<uint8_t> bytes;
        velt_recipe_bytes(x, &bytes);
        if (b.trailing)
            bytes.push_back(0);
        velt_recipe_t out;
        EXPECT_EQ(velt_dec_recipe_bytes(bytes.data(), bytes.size(), &out), VELT_W_BAD);
    }
    /* A count far beyond the bytes present allocates nothing. */
    std::vector<uint8_t> huge = velttest::unhex("00000000 FFFFFFFF");
    std::vector<velt_chunk_ref_t> chunks;
    EXPECT_EQ(velt_dec_chunks(huge.data(), huge.size(), true, &st, &chunks), VELT_W_BAD);
    EXPECT_TRUE(chunks.empty());
}

TEST(VeltCdc, ChunkSizesStayInBoundsAndCutsDoNotDependOnWriteSizes)
{
    std::vector<uint8_t> data = random_bytes(48u << 20, 11);
    std::vector<size_t> whole, fed;
    velt_cdc_t c;
    for (size_t at = 0; at < data.size();) {
        size_t n = velt_cdc_next(&c, data.data() + at, data.size() - at, true);
        ASSERT_GT(n, 0u);
        at += n;
        whole.push_back(at);
    }
    /* The same bytes offered 65537 at a time. */
    velt_cdc_t d;
    size_t start = 0, have = 0;
    while (start < data.size()) {
        have = std::min(data.size(), have + 65537);
        size_t n = velt_cdc_next(&d, data.data() + start, have - start, have == data.size());
        if (n != 0) {
            start += n;
            fed.push_back(start);
        }
    }
    EXPECT_EQ(whole, fed);
    size_t prev = 0;
    for (size_t i = 0; i < whole.size(); i++) {
        size_t len = whole[i] - prev;
        prev = whole[i];
        EXPECT_LE(len, VELT_CDC_MAX);
        if (i + 1 < whole.size()) {
            EXPECT_GE(len, VELT_CDC_MIN);
        }
    }
    double avg = (double)data.size() / (double)whole.size();
    EXPECT_GT(avg, VELT_CDC_AVG * 0.75);
    EXPECT_LT(avg, VELT_CDC_AVG * 1.5);
}

/* Where stored BLOBs were cut decides what deduplicates against them: the
 * cuts of fixed bytes never move. Random bytes with a stretch of text-like
 * bytes in them, at the default sizes and at small ones (many cuts, many
 * hashing windows cut short). */
TEST(VeltCdc, CutsOfFixedBytesNeverMove)
{
    std::vector<uint8_t> d = random_bytes(16u << 20, 5);
    for (size_t i = 6u << 20; i < (7u << 20); i++)
        d[i] = (uint8_t)("abcab c\n"[i % 8] ^ (i >> 13 & 1));
    struct {
        uint32_t min, bits, max;
        std::vector<size_t> first;
        size_t count;
        unsigned long long hash;
    } cases[] = {
        {VELT_CDC_MIN, 18, VELT_CDC_MAX,
         {269343, 571033, 910094, 1052243, 1395805, 1700267, 2013746, 2204537, 2474087, 2585823,
          2669864, 3008506},
         59, 10655724454061235399ull},
        {4096, 14, 65536,
         {12668, 40276, 58463, 82336, 102433, 121381, 147825, 166768, 188422, 209943, 226740,
          250832},
         848, 13057711972491438785ull},
    };
    for (const auto &k : cases) {
        velt_cdc_t c;
        velt_cdc_init(&c, k.min, k.bits, k.max);
        std::vector<size_t> first;
        size_t at = 0, count = 0;
        unsigned long long hash = 0;
        while (at < d.size()) {
            size_t n = velt_cdc_next(&c, d.data() + at, d.size() - at, true);
            ASSERT_GT(n, 0u);
            at += n;
            count++;
            hash = hash * 31 + at;
            if (first.size() < k.first.size())
                first.push_back(at);
        }
        EXPECT_EQ(first, k.first) << "average 2^" << k.bits;
        EXPECT_EQ(count, k.count) << "average 2^" << k.bits;
        EXPECT_EQ(hash, k.hash) << "average 2^" << k.bits;
    }
}

/* Chunk names are fed to the digest in steps with the next bytes
 * prefetched: at every length around the steps they are SHA-256 of the
 * bytes (HMAC-SHA256 under the id key in the encrypted modes), as the
 * one-shot functions make them. */
TEST(VeltChunk, IdsAreTheDigestOfTheBytesAtEveryLength)
{
    velt_keys_t plain, sealed;
    ASSERT_EQ(velt_keys_derive(VELT2_MODE_AES256, "pass phrase", &sealed), 0u);
    std::vector<uint8_t> d = random_bytes(262151, 9);
    velt_id_t id;
    const uint8_t abc[] = {'a', 'b', 'c'};
    velt_chunk_id(plain, abc, 3, &id);
    EXPECT_EQ(velt_hex(id.b, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (size_t n : {0ul, 1ul, 63ul, 64ul, 1023ul, 1024ul, 1025ul, 2047ul, 2048ul, 2049ul, 3072ul,
                     262151ul}) {
        SCOPED_TRACE(n);
        uint8_t want[32];
        SHA256(d.data(), n, want);
        velt_chunk_id(plain, d.data(), n, &id);
        EXPECT_EQ(0, memcmp(id.b, want, 32));
        unsigned int len = 0;
        HMAC(EVP_sha256(), sealed.mac_key, (int)sizeof sealed.mac_key, d.data(), n, want, &len);
        velt_chunk_id(sealed, d.data(), n, &id);
        EXPECT_EQ(0, memcmp(id.b, want, 32));
    }
}

TEST(VeltTags, TextConversionIsStrict)
{
    uint8_t tag[33];
    tag[0] = 32;
    for (int i = 0; i < 32; i++)
        tag[1 + i] = (uint8_t)(i * 7);
    char text[65];
    EXPECT_EQ(velt2_tag_to_ascii(tag, text, sizeof text - 1, nullptr), VELT2_E_INVALID);
    ASSERT_EQ(velt2_tag_to_ascii(tag, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(std::string(text).substr(0, 8), "00070e15");
    uint8_t back[33] = {};
    ASSERT_EQ(velt2_ascii_to_tag(text, 64, back, nullptr), 0u);
    EXPECT_EQ(0, memcmp(tag, back, 33));
    std::string bad_digit(text);
    bad_digit[10] = 'g';
    char *err = nullptr;
    EXPECT_EQ(velt2_ascii_to_tag(text, 63, back, &err), VELT2_E_INVALID);
    EXPECT_NE(err, nullptr);
    velt2_free_error_string(err);
    EXPECT_EQ(velt2_ascii_to_tag(bad_digit.c_str(), 64, back, nullptr), VELT2_E_INVALID);
    EXPECT_EQ(velt2_ascii_to_tag(nullptr, 0, back, nullptr), VELT2_E_INVALID);
    EXPECT_STREQ(velt2_strerror(VELT2_E_CLIENT_LIMIT), "server client connection limit reached");
}
