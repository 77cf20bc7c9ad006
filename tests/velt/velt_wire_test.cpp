/*
 * velt_wire_test.cpp - the block-transfer protocol's frames against bytes
 * written by hand from the field tables (PROTOCOL.md), decoders fed every
 * truncation, out-of-bound count and non-zero padding, the naming scheme
 * against BLAKE3's published test vectors, the content-defined chunker's
 * sizes and stability, and the tag text conversions of the C interface.
 */
#include <gtest/gtest.h>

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
    memset(m.token, 0x7E, sizeof m.token);
    std::vector<uint8_t> f;
    velt_enc_hello(m, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 01 00 0000 0000003B"
                                 "0002 0000 0D70A169 00010000" +
                                 rep("7E", 32) + "0003 6F7374 0008 56454C545F4F5354"));
    velt_hello_t back;
    ASSERT_EQ(velt_dec_hello(f.data() + 12, f.size() - 12, &back), VELT_W_OK);
    EXPECT_EQ(back.profile, "ost");
    EXPECT_EQ(back.connect_flags, 0x10000u);
    EXPECT_EQ(back.version, 2u);
    EXPECT_EQ(back.token[31], 0x7E);
    /* The padding after the version must be zero. */
    f[12 + 3] = 1;
    EXPECT_EQ(velt_dec_hello(f.data() + 12, f.size() - 12, &back), VELT_W_BAD);

    velt_hello_reply_t r;
    r.status = 0x02D21900;
    f.clear();
    velt_enc_hello_reply(r, &f);
    EXPECT_EQ(f, velttest::unhex("56454C54 81 00 0000 0000000C 02D21900 0002 0020 01800000"));

    /* OPEN: a u32 that must be zero. */
    std::vector<uint8_t> open = velttest::unhex("00000000");
    EXPECT_EQ(velt_dec_open(open.data(), open.size()), VELT_W_OK);
    EXPECT_EQ(velt_dec_open(open.data(), 0), VELT_W_BAD);
    open[3] = 1;
    EXPECT_EQ(velt_dec_open(open.data(), open.size()), VELT_W_BAD);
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
    /* The tag is BLAKE3-256 of the namespace's 32 bytes (zeros: the plain
     * one) and the recipe's bytes; the value from b3sum (PROTOCOL.md). */
    uint8_t got[32];
    velt_recipe_hash(velt_ns_t(), r, got);
    EXPECT_EQ(velt_hex(got, 32), "e513eab7c81dd3b562c19898f7b7e0527ea4e39f7921b932ab7baa06bf2afe45");
    velt_ns_t other;
    other.b[0] = 1;
    uint8_t elsewhere[32];
    velt_recipe_hash(other, r, elsewhere);
    EXPECT_NE(0, memcmp(got, elsewhere, 32));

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
    /* Wrong magic, non-zero padding, non-zero flags, beyond the bound. */
    const char *bad[] = {"56454C55 02 00 0000 00000004", "56454C54 02 00 0001 00000004",
                         "56454C54 02 01 0000 00000004", "56454C54 02 80 0000 00000004",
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
    /* A GET's read-ahead flag beyond 1 and non-zero padding after it; a
     * chunk head with non-zero padding. */
    for (const char *lead : {"02000000", "01010000", "00000001"}) {
        std::vector<uint8_t> g = velttest::unhex(std::string(lead) + "00000001" + rep("33", 32));
        std::vector<velt_id_t> ids;
        uint8_t l;
        EXPECT_EQ(velt_dec_ids(g.data(), g.size(), true, &l, &ids), VELT_W_BAD) << lead;
    }
    for (const char *pad : {"00 01 0000", "00 00 0100", "00 00 0001", "04 00 0000"}) {
        std::vector<uint8_t> put =
            velttest::unhex("00000001" + rep("22", 32) + pad + "00000001 00000001 61");
        std::vector<velt_chunk_ref_t> cs;
        EXPECT_EQ(velt_dec_chunks(put.data(), put.size(), false, &st, &cs), VELT_W_BAD) << pad;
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

/* BLAKE3's published test vectors: input byte i is i mod 251; the keyed
 * mode's key is "whats the Elvish word for friend". The hashes (first 32
 * bytes of the published outputs) as BLAKE3's reference implementation
 * b3sum prints them (PROTOCOL.md says how); the lengths straddle BLAKE3's
 * 1 KiB chunks and its wider subtrees. */
TEST(VeltChunk, NamesAreBlake3AsItsPublishedTestVectors)
{
    struct {
        size_t n;
        const char *hash, *keyed;
    } vec[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
         "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
         "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
         "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
         "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
         "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
        {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
         "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
         "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5"},
        {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
         "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
         "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
         "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7"},
    };
    std::vector<uint8_t> d(102400);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (uint8_t)(i % 251);
    velt_keys_t plain, keyed;
    keyed.enc_len = 32;
    memcpy(keyed.name_key, "whats the Elvish word for friend", 32);
    for (const auto &v : vec) {
        SCOPED_TRACE(v.n);
        velt_id_t id;
        velt_chunk_id(plain, d.data(), v.n, &id);
        EXPECT_EQ(velt_hex(id.b, 32), v.hash);
        velt_chunk_id(keyed, d.data(), v.n, &id);
        EXPECT_EQ(velt_hex(id.b, 32), v.keyed);
    }
}

/* The keys of an encrypted mode: PBKDF2-HMAC-SHA256 of the pass phrase
 * (20000 rounds, salt "quarvelin-velt-" and the mode in 8 hex digits) gives
 * the master key, BLAKE3's derive-key mode the sub-keys, the namespace is
 * BLAKE3 of the token. Values from Python's hashlib and b3sum (PROTOCOL.md,
 * the worked example). */
TEST(VeltChunk, KeysAndNamesOfTheWorkedExample)
{
    velt_keys_t k;
    ASSERT_EQ(velt_keys_derive(VELT2_MODE_AES256, "pass phrase", &k), 0u);
    EXPECT_EQ(k.enc_len, 32u);
    EXPECT_EQ(velt_hex(k.enc_key, 32),
              "95685060340dced3b8971dbdd943b7ea68529284640e7b5a246de68c33318af5");
    EXPECT_EQ(velt_hex(k.name_key, 32),
              "f7155f8f886bd2622660e884f968172aacc177e5d23f0690ccc355980fabc514");
    EXPECT_EQ(velt_hex(k.ns_token, 32),
              "e90f22cbced7f8b954b0d5998200453bfc95a72966a4a137fba2e030e3135382");
    EXPECT_EQ(velt_hex(k.ns.b, 32),
              "380bb13c62a75e63fc0dcf2a5ad73c29fc0f406a52542bb07999a72c6bb8ef7a");
    const uint8_t abc[] = {'a', 'b', 'c'};
    velt_id_t id;
    velt_chunk_id(k, abc, 3, &id);
    EXPECT_EQ(velt_hex(id.b, 32), "92c6542126d875404f9281d475c80e2f4acaa2bd5481c32f061cfcfd390ff13b");
    velt_keys_t plain;
    ASSERT_EQ(velt_keys_derive(VELT2_MODE_NONE, "", &plain), 0u);
    velt_chunk_id(plain, abc, 3, &id);
    EXPECT_EQ(velt_hex(id.b, 32), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    EXPECT_EQ(velt_hex(plain.ns.b, 32), std::string(64, '0'));
    /* The other mode's keys and namespace differ. */
    velt_keys_t k128;
    ASSERT_EQ(velt_keys_derive(VELT2_MODE_AES128, "pass phrase", &k128), 0u);
    EXPECT_NE(0, memcmp(k128.ns.b, k.ns.b, 32));
    EXPECT_NE(0, memcmp(k128.name_key, k.name_key, 32));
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
