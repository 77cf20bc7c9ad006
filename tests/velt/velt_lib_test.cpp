/*
 * velt_lib_test.cpp - libvelt64.so against the simulator's block-transfer
 * service over loopback: byte-exact store and retrieve at the sizes that
 * matter, seeks around every chunk boundary, deduplication of repeated and
 * shifted data, compression, encryption (no plaintext on disk, a wrong pass
 * phrase reads nothing), stitched ranges, client limits, a connection
 * dropped and a server gone silent in the middle of a store, any mix of
 * write sizes; compression probes and read-ahead of interleaved retrieves.
 * Addresses 127.0.15.230 .. 127.0.15.241, 127.0.22.10 and 127.0.22.11.
 */
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_util.h"
#include "velt_cdc.h"
#include "velt_fixture.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;
using velttest::wait_connections;

namespace {

velttest::lib_init g_init;

sim_config_t velt_config(const std::string &addr, const std::string &store = "")
{
    sim_config_t c = simtest::config(addr, store);
    c.dm_port = -1;
    return c;
}

/* Chunk boundaries the library's chunker puts into data. */
std::vector<size_t> cuts_of(const std::vector<uint8_t> &data)
{
    std::vector<size_t> cuts;
    velt_cdc_t c;
    size_t at = 0;
    while (at < data.size()) {
        size_t n = velt_cdc_next(&c, data.data() + at, data.size() - at, true);
        at += n;
        cuts.push_back(at);
    }
    return cuts;
}

/* Every pack file of the store, concatenated. */
std::string pack_bytes(sim_t *sim)
{
    std::string all, dir = sim_velt_dir(sim) + "/packs";
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (d != nullptr)
        closedir(d);
    return all;
}

} // namespace

TEST(VeltLib, StoresAndReadsBackEverySizeByteExact)
{
    running_sim s(velt_config("127.0.15.230"));
    conn c("127.0.15.230");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> big = random_bytes(16u << 20, 1);
    size_t cut = cuts_of(big)[0];
    const size_t sizes[] = {0, 1, VELT_CDC_MIN - 1, VELT_CDC_MIN, VELT_CDC_MIN + 1, cut - 1, cut,
                            cut + 1, VELT_CDC_MAX + 1, 3456789, 16u << 20};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> data(big.begin(), big.begin() + (long)n);
        /* Odd write sizes cross chunk boundaries anywhere. */
        conn::stored_t st = c.store(data, 100003);
        ASSERT_EQ(st.rc, 0u);
        ASSERT_EQ(st.tag.size(), 33u);
        EXPECT_EQ(st.link.virtual_tx, n);
        EXPECT_EQ(st.ops.input, n);
        uint32_t rc = 0;
        std::vector<uint8_t> back = c.read(st.tag, 0, n, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(back == data);
    }
}

TEST(VeltLib, AnyMixOfWriteSizesCutsTheSameChunks)
{
    running_sim s(velt_config("127.0.15.240"));
    conn c("127.0.15.240");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> data = random_bytes(40u << 20, 6);
    /* Writes smaller and larger than a segment, each leaving the chunk
     * it ends in to the next. The first store sends every chunk, so its
     * read back checks what was sent. */
    const std::vector<size_t> mixes[] = {
        {300000, 9u << 20, 1, (8u << 20) + 7, 700000, 12u << 20}, {data.size()}, {100003}};
    conn::stored_t first = c.store(data, mixes[0]);
    ASSERT_EQ(first.rc, 0u);
    EXPECT_EQ(first.ops.unique_precompressed, data.size());
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(first.tag, 0, data.size(), &rc) == data);
    EXPECT_EQ(rc, 0u);
    for (const std::vector<size_t> &mix : mixes) {
        SCOPED_TRACE(mix.size());
        conn::stored_t st = c.store(data, mix);
        ASSERT_EQ(st.rc, 0u);
        EXPECT_EQ(st.tag, first.tag);
        EXPECT_EQ(st.ops.unique_precompressed, 0u);
    }
}

TEST(VeltLib, SeeksToEveryChunkBoundaryAndOneByteEitherSide)
{
    running_sim s(velt_config("127.0.15.231"));
    conn c("127.0.15.231");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> data = random_bytes(6u << 20, 2);
    conn::stored_t st = c.store(data);
    ASSERT_EQ(st.rc, 0u);
    std::vector<size_t> cuts = cuts_of(data);
    ASSERT_GT(cuts.size(), 4u);
    for (size_t b : cuts) {
        for (size_t off : {b - 1, b, b + 1}) {
            if (off > data.size())
                continue;
            size_t n = std::min<size_t>(70000, data.size() - off);
            uint32_t rc = 0;
            std::vector<uint8_t> got = c.read(st.tag, off, n, &rc);
            ASSERT_EQ(rc, 0u) << off;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + (long)off)) << off;
            EXPECT_EQ(got.size(), n);
        }
    }
    /* Past the end: refused, nothing read. */
    uint32_t rc = 0;
    c.read(st.tag, data.size() + 1, 10, &rc);
    EXPECT_EQ(rc, VELT2_E_INVALID);
}

TEST(VeltLib, SameDataTwiceSendsUnderOnePercent)
{
    running_sim s(velt_config("127.0.15.232"));
    conn c("127.0.15.232");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> data = random_bytes(24u << 20, 3);
    conn::stored_t first = c.store(data);
    ASSERT_EQ(first.rc, 0u);
    EXPECT_GE(first.link.actual_tx, data.size());
    EXPECT_EQ(first.ops.unique_precompressed, data.size());
    conn::stored_t second = c.store(data);
    ASSERT_EQ(second.rc, 0u);
    EXPECT_EQ(second.tag, first.tag);
    EXPECT_EQ(second.link.virtual_tx, data.size());
    EXPECT_LT(second.link.actual_tx, data.size() / 100);
    EXPECT_EQ(second.ops.unique_precompressed, 0u);
    /* Stored once on the appliance. */
    EXPECT_LE(sim_velt_counts(s.sim).stored_bytes, data.size() + 4096);
}

TEST(VeltLib, AShiftedCopyStillDeduplicates)
{
    running_sim s(velt_config("127.0.15.233"));
    conn c("127.0.15.233");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> data = random_bytes(12u << 20, 4);
    ASSERT_EQ(c.store(data).rc, 0u);
    std::vector<uint8_t> shifted = random_bytes(1234, 5);
    shifted.insert(shifted.end(), data.begin(), data.end());
    conn::stored_t st = c.store(shifted);
    ASSERT_EQ(st.rc, 0u);
    /* Only the chunks around the insertion are new. */
    EXPECT_LT(st.ops.unique_precompressed, shifted.size() / 5);
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(st.tag, 0, shifted.size(), &rc) == shifted);
    EXPECT_EQ(rc, 0u);
}

TEST(VeltLib, CompressibleChunksAreSentCompressed)
{
    running_sim s(velt_config("127.0.15.234"));
    conn c("127.0.15.234");
    ASSERT_EQ(c.rc(), 0u);
    std::string text;
    for (int i = 0; text.size() < (4u << 20); i++)
        text += "line " + std::to_string(i) + " of a very compressible backup stream\n";
    std::vector<uint8_t> data(text.begin(), text.end());
    conn::stored_t st = c.store(data);
    ASSERT_EQ(st.rc, 0u);
    EXPECT_EQ(st.ops.unique_precompressed, data.size());
    EXPECT_LT(st.ops.unique_compressed, data.size() / 4);
    EXPECT_LT(st.link.actual_tx, data.size() / 4);
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(st.tag, 0, data.size(), &rc) == data);
}

TEST(VeltLib, EncryptedModesStoreNoPlaintextAndNeedTheirPassPhrase)
{
    running_sim s(velt_config("127.0.15.235"));
    const std::string marker = "QUARVELIN-PLAINTEXT-MARKER";
    std::vector<uint8_t> data = random_bytes(2u << 20, 6);
    for (size_t at = 0; at + marker.size() < data.size(); at += 65536)
        std::copy(marker.begin(), marker.end(), data.begin() + (long)at);
    struct row_t {
        uint32_t mode;
        const char *profile;
        bool plain_on_disk;
    };
    /* The unencrypted row shows that the search finds plaintext. */
    for (row_t r : {row_t{VELT2_MODE_AES128, "ost", false}, row_t{VELT2_MODE_AES256, "ost", false},
                    row_t{VELT2_MODE_NONE, "ost-no-encrypt", true}}) {
        SCOPED_TRACE(r.mode);
        conn w("127.0.15.235", r.mode, "right phrase", r.profile);
        ASSERT_EQ(w.rc(), 0u);
        conn::stored_t st = w.store(data);
        ASSERT_EQ(st.rc, 0u);
        EXPECT_EQ(pack_bytes(s.sim).find(marker) != std::string::npos, r.plain_on_disk);
        uint32_t rc = 0;
        EXPECT_TRUE(w.read(st.tag, 0, data.size(), &rc) == data);
        if (r.plain_on_disk)
            continue;
        /* Another key is another namespace: the BLOB is not there. */
        conn wrong("127.0.15.235", r.mode, "wrong phrase", r.profile);
        ASSERT_EQ(wrong.rc(), 0u);
        EXPECT_TRUE(wrong.read(st.tag, 0, 4096, &rc).empty());
        EXPECT_EQ(rc, VELT2_E_NOT_FOUND);
        conn clear("127.0.15.235");
        ASSERT_EQ(clear.rc(), 0u);
        clear.read(st.tag, 0, 4096, &rc);
        EXPECT_EQ(rc, VELT2_E_NOT_FOUND);
    }
    /* Profiles and modes reach the server. */
    std::vector<std::string> p = sim_velt_profiles(s.sim);
    EXPECT_NE(std::find(p.begin(), p.end(), "ost/08a361dc"), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), "ost/0b615b7b"), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), "ost-no-encrypt/0d70a169"), p.end());
}

TEST(VeltLib, StitchedRangesAreReferencedNotMoved)
{
    running_sim s(velt_config("127.0.15.236"));
    conn c("127.0.15.236");
    ASSERT_EQ(c.rc(), 0u);
    std::vector<uint8_t> src = random_bytes(8u << 20, 7);
    conn::stored_t a = c.store(src);
    ASSERT_EQ(a.rc, 0u);
    std::vector<uint8_t> head = random_bytes(5000, 8);
    velt2_store_t st = nullptr;
    ASSERT_EQ(velt2_store_create(c.session(), 0, &st, nullptr), 0u);
    ASSERT_EQ(velt2_store_start(st, VELT2_STORE_FLAGS, nullptr), 0u);
    ASSERT_EQ(c.store_piece(st, head.data(), head.size()), 0u);
    velt2_buffer_t b = nullptr;
    ASSERT_EQ(velt2_buffer_create(0, &b, nullptr), 0u);
    ASSERT_EQ(velt2_buffer_attach_tag(b, a.tag.data(), 0, nullptr), 0u);
    ASSERT_EQ(velt2_buffer_seek(b, 1234567, 0, nullptr), 0u);
    ASSERT_EQ(velt2_store_buffer(st, b, 3u << 20, 0, nullptr), 0u);
    /* A range beyond the source is refused. */
    EXPECT_EQ(velt2_store_buffer(st, b, 8u << 20, 0, nullptr), VELT2_E_INVALID);
    velt2_buffer_destroy(b, 0, nullptr);
    uint8_t tag[VELT2_TAG_BUFFER_MAX];
    ASSERT_EQ(velt2_store_tag(st, 0, tag, nullptr), 0u);
    velt2_link_statistics_t link;
    ASSERT_EQ(velt2_store_get_link_statistics(st, 0, &link, nullptr), 0u);
    EXPECT_LT(link.actual_tx, 64u << 10);
    EXPECT_EQ(velt2_store_finish(st, 0, nullptr), 0u);
    velt2_store_destroy(st, 0, nullptr);
    std::vector<uint8_t> want = head;
    want.insert(want.end(), src.begin() + 1234567, src.begin() + 1234567 + (3 << 20));
    uint32_t rc = 0;
    for (uint32_t flags : {0u, VELT2_RETRIEVE_READ_AHEAD}) {
        EXPECT_TRUE(c.read(std::vector<uint8_t>(tag, tag + 33), 0, want.size(), &rc, flags) ==
                    want);
        EXPECT_EQ(rc, 0u);
    }
}

TEST(VeltLib, ClientLimitsAnswerTheirTwoCodes)
{
    sim_config_t cfg = velt_config("127.0.15.237");
    cfg.velt_max_clients = 2;
    cfg.velt_max_clients_addr = 1;
    running_sim s(cfg);
    {
        conn a("127.0.15.237");
        ASSERT_EQ(a.rc(), 0u);
        conn b("127.0.15.237");
        EXPECT_EQ(b.rc(), VELT2_E_VSERVER_CLIENT_LIMIT);
    }
    ASSERT_TRUE(wait_connections(s.sim, 0));
    sim_stop(s.sim);
    cfg.velt_max_clients = 1;
    cfg.velt_max_clients_addr = 0;
    ASSERT_EQ(sim_start(&cfg, &s.sim), 0);
    {
        conn a("127.0.15.237");
        ASSERT_EQ(a.rc(), 0u);
        conn b("127.0.15.237");
        EXPECT_EQ(b.rc(), VELT2_E_CLIENT_LIMIT);
    }
    /* A freed place is taken by the retry. */
    ASSERT_TRUE(wait_connections(s.sim, 0));
    conn c("127.0.15.237");
    EXPECT_EQ(c.rc(), 0u);
}

TEST(VeltLib, ADroppedStoreLeavesNoHalfBlobAndTheNextStoreSucceeds)
{
    running_sim s(velt_config("127.0.15.238"));
    std::vector<uint8_t> data = random_bytes(40u << 20, 9);
    {
        conn c("127.0.15.238");
        ASSERT_EQ(c.rc(), 0u);
        sim_velt_close_after_puts(s.sim, 1);
        conn::stored_t st = c.store(data);
        EXPECT_NE(st.rc, 0u);
        EXPECT_TRUE(st.tag.empty());
    }
    sim_velt_close_after_puts(s.sim, -1);
    ASSERT_TRUE(wait_connections(s.sim, 0));
    sim_velt_counts_t n = sim_velt_counts(s.sim);
    EXPECT_EQ(n.recipes, 0u);
    EXPECT_EQ(n.holds, 0u);
    EXPECT_GT(n.chunks, 0u); /* the first PUT arrived */
    ASSERT_EQ(sim_velt_gc(s.sim), 0u);
    n = sim_velt_counts(s.sim);
    EXPECT_EQ(n.chunks, 0u);
    EXPECT_EQ(n.pack_bytes, 0u);
    conn c("127.0.15.238");
    ASSERT_EQ(c.rc(), 0u);
    conn::stored_t st = c.store(data);
    ASSERT_EQ(st.rc, 0u);
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(st.tag, 0, data.size(), &rc) == data);
}

/* A server that stops reading in the middle of a store: the sender's
 * send waits on progress and gives up after the handle's time-out, the
 * writing caller and the tag report the failure, destroy joins the
 * sender, and nothing hangs. */
TEST(VeltLib, AServerGoneSilentFailsTheStoreWithinItsTimeOut)
{
    running_sim s(velt_config("127.0.15.241"));
    std::vector<uint8_t> data = random_bytes(48u << 20, 10);
    {
        conn c("127.0.15.241", conn::timeout_s{1});
        ASSERT_EQ(c.rc(), 0u);
        sim_velt_stall_after_puts(s.sim, 2);
        auto t0 = std::chrono::steady_clock::now();
        conn::stored_t st = c.store(data);
        EXPECT_EQ(st.rc, VELT2_E_ABORTED);
        EXPECT_TRUE(st.tag.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
    sim_velt_stall_after_puts(s.sim, -1);
    ASSERT_TRUE(wait_connections(s.sim, 0));
    conn c("127.0.15.241");
    ASSERT_EQ(c.rc(), 0u);
    conn::stored_t st = c.store(std::vector<uint8_t>(data.begin(), data.begin() + (8 << 20)));
    EXPECT_EQ(st.rc, 0u);
}

TEST(VeltLib, CertificateCredentialsCheckTheirFilesAtOnce)
{
    velt2_credential_t cr = nullptr;
    char *err = nullptr;
    EXPECT_EQ(velt2_credential_create_certificate_files(VELT2_MODE_CERTIFICATE,
                                                        VELT2_CERTIFICATE_MAGIC, "ca", "c", "k",
                                                        nullptr, 0, &cr, &err),
              VELT2_E_AUTH);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("certificate file c not usable"), std::string::npos) << err;
    velt2_free_error_string(err);
    EXPECT_EQ(cr, nullptr);
    EXPECT_EQ(velt2_credential_create_certificate_files(VELT2_MODE_CERTIFICATE, 0, "ca", "c", "k",
                                                        nullptr, 0, &cr, nullptr),
              VELT2_E_INVALID);
    EXPECT_EQ(cr, nullptr);
}

TEST(VeltLib, ConnectFailuresAreCodesNotHangs)
{
    /* Nothing listens on 127.0.15.239. */
    conn c("127.0.15.239");
    EXPECT_EQ(c.rc(), VELT2_E_CONNECT);
}

/* Compression is tried where samples of a chunk compress: random bytes
 * travel as they are, text beside them (also inside the same chunk)
 * still travels compressed, and every byte reads back. */
TEST(VeltLib, CompressionFollowsTheSamplesOfEachChunk)
{
    running_sim s(velt_config("127.0.22.10"));
    conn c("127.0.22.10");
    ASSERT_EQ(c.rc(), 0u);
    std::string text;
    for (int i = 0; text.size() < (3u << 20); i++)
        text += "line " + std::to_string(i) + " of a very compressible backup stream\n";
    const size_t MiB = 1u << 20;
    struct Case {
        const char *what;
        size_t random_bytes, text_bytes;
        bool text_first;
    } cases[] = {
        {"random only", 3 * MiB, 0, false},
        {"text only", 0, 3 * MiB, false},
        {"random then text", 2 * MiB, 2 * MiB, false},
        {"text then random", 2 * MiB, 2 * MiB, true},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const Case &cs = cases[k];
        SCOPED_TRACE(cs.what);
        std::vector<uint8_t> rnd = random_bytes(cs.random_bytes, 900 + (uint32_t)k);
        std::vector<uint8_t> txt(text.begin(), text.begin() + (long)cs.text_bytes);
        std::vector<uint8_t> data = cs.text_first ? txt : rnd;
        const std::vector<uint8_t> &rest = cs.text_first ? rnd : txt;
        data.insert(data.end(), rest.begin(), rest.end());
        /* Distinct text per case, so that no case finds another's chunks. */
        for (size_t i = 0; i < data.size(); i += 4096)
            data[i] ^= (uint8_t)(k + 1);
        /* Random bytes as they are, text at a quarter at most; the chunk
         * where one meets the other (1 MiB at most) may go either way. */
        size_t bound = cs.random_bytes + cs.text_bytes / 4 +
                       (cs.random_bytes > 0 && cs.text_bytes > 0 ? MiB : 0);
        conn::stored_t st = c.store(data);
        ASSERT_EQ(st.rc, 0u);
        EXPECT_EQ(st.ops.unique_precompressed, data.size());
        EXPECT_LE(st.ops.unique_compressed, bound);
        uint32_t rc = 0;
        EXPECT_TRUE(c.read(st.tag, 0, data.size(), &rc) == data);
        EXPECT_EQ(rc, 0u);
    }
}

/* Read-ahead GETs of two retrieves on one handle: each one's request sent
 * ahead is read by it, or dropped when the other speaks first; a retrieve
 * destroyed with one outstanding leaves the handle usable. */
TEST(VeltLib, ReadAheadOfInterleavedRetrievesOnOneHandle)
{
    running_sim s(velt_config("127.0.22.11"));
    conn c("127.0.22.11");
    ASSERT_EQ(c.rc(), 0u);
    const size_t N = 24u << 20, PIECE = 1u << 20;
    std::vector<uint8_t> data[2] = {random_bytes(N, 911), random_bytes(N, 912)};
    std::vector<uint8_t> tags[2];
    for (int i = 0; i < 2; i++) {
        conn::stored_t st = c.store(data[i]);
        ASSERT_EQ(st.rc, 0u);
        tags[i] = st.tag;
    }
    velt2_retrieve_t r[2] = {};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(velt2_retrieve_create(c.session(), 0, &r[i], nullptr), 0u);
        ASSERT_EQ(velt2_retrieve_start(r[i], tags[i].data(), VELT2_RETRIEVE_READ_AHEAD, nullptr),
                  0u);
    }
    std::vector<uint8_t> back[2];
    auto read_piece = [&](int i) { EXPECT_EQ(velttest::read_next(r[i], PIECE, &back[i]), 0u); };
    /* Alternate pieces, then one reads on alone, then the other. */
    for (int k = 0; k < 6; k++)
        read_piece(k % 2);
    while (back[0].size() < N / 2)
        read_piece(0);
    while (back[1].size() < N)
        read_piece(1);
    while (back[0].size() < N)
        read_piece(0);
    EXPECT_TRUE(back[0] == data[0]);
    EXPECT_TRUE(back[1] == data[1]);

    /* Destroyed with a request ahead outstanding: the next store and read
     * on the handle are answered correctly. */
    uint64_t avail = 0;
    ASSERT_EQ(velt2_retrieve_seek(r[0], 0, 0, &avail, nullptr), 0u);
    back[0].clear();
    read_piece(0);
    for (int i = 0; i < 2; i++) {
        velt2_retrieve_finish(r[i], 0, nullptr);
        velt2_retrieve_destroy(r[i], 0, nullptr);
    }
    std::vector<uint8_t> more = random_bytes(3u << 20, 913);
    conn::stored_t st = c.store(more);
    ASSERT_EQ(st.rc, 0u);
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(st.tag, 0, more.size(), &rc, VELT2_RETRIEVE_READ_AHEAD) == more);
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(c.read(tags[1], N - 5, 5, &rc) ==
                std::vector<uint8_t>(data[1].end() - 5, data[1].end()));
}
