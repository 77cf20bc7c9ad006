/*
 * velt_hostile_test.cpp - the block-transfer service against a hostile
 * client speaking the protocol by hand (PROTOCOL.md): chunks whose bytes do
 * not match their names, lengths or codecs are refused before anything of
 * their PUT is stored, and an honest backup of the same bytes afterwards
 * restores byte-exact; namespaces never see each other's chunks or BLOBs;
 * malformed frames, requests before OPEN and unknown modes are refused and
 * the service goes on serving the next honest client.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <zstd.h>

#include "sim.h"
#include "velt2.h"
#include "velt_chunk.h"
#include "velt_fixture.h"
#include "velt_net.h"
#include "velt_wire.h"

using velttest::conn;
using velttest::random_bytes;
using velttest::running_sim;
using velttest::wait_connections;

namespace {

velttest::lib_init g_init;

const int WAIT_MS = 20000;

sim_config_t hostile_config(const std::string &addr)
{
    sim_config_t c = simtest::config(addr, "");
    c.dm_port = -1;
    c.log_level = 3; /* errors: the refusals of poisoned chunks */
    return c;
}

/* A client writing frames by hand. */
struct raw_t {
    int fd = -1;
    explicit raw_t(const std::string &host)
    {
        EXPECT_EQ(velt_net_connect(host, SIM_VELT_PORT, WAIT_MS, &fd), 0u);
    }
    ~raw_t()
    {
        if (fd >= 0)
            close(fd);
    }
    raw_t(const raw_t &) = delete;
    raw_t &operator=(const raw_t &) = delete;

    bool send(const std::vector<uint8_t> &f)
    {
        return velt_net_send(fd, f.data(), f.size(), WAIT_MS) == VELT2_OK;
    }
    /* The status of the next reply to `op`; ~0u when the connection ended
     * instead, ~1u for another frame. */
    uint32_t status(uint8_t op, std::vector<uint8_t> *payload = nullptr)
    {
        velt_hdr_t h;
        std::vector<uint8_t> p;
        if (velt_net_recv_frame(fd, WAIT_MS, &h, &p) != VELT2_OK)
            return ~0u;
        if (h.op != (op | VELT_OP_REPLY) || p.size() < 4)
            return ~1u;
        if (payload != nullptr)
            *payload = p;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    /* The server closed the connection (nothing more arrives). */
    bool ended()
    {
        velt_hdr_t h;
        std::vector<uint8_t> p;
        return velt_net_recv_frame(fd, WAIT_MS, &h, &p) == VELT2_E_ABORTED;
    }
    uint32_t hello(uint32_t mode, const uint8_t *token = nullptr)
    {
        velt_hello_t m;
        m.mode = mode;
        m.profile = "hostile";
        m.application = "by hand";
        if (token != nullptr)
            memcpy(m.token, token, VELT_NS_SIZE);
        std::vector<uint8_t> f;
        velt_enc_hello(m, &f);
        return send(f) ? status(VELT_OP_HELLO) : ~0u;
    }
    uint32_t open()
    {
        std::vector<uint8_t> f;
        velt_enc_status(VELT_OP_OPEN, 0, &f);
        return send(f) ? status(VELT_OP_OPEN) : ~0u;
    }
    uint32_t put(const std::vector<velt_chunk_ref_t> &chunks)
    {
        std::vector<uint8_t> f;
        size_t at = velt_enc_chunks_begin(VELT_OP_PUT, false, &f);
        for (const velt_chunk_ref_t &c : chunks)
            velt_enc_chunk(c, &f);
        velt_enc_chunks_end(at, (uint32_t)chunks.size(), &f);
        return send(f) ? status(VELT_OP_PUT) : ~0u;
    }
    /* HAVE of one id: 1 or 0, or the reply's failure. */
    int have(const velt_id_t &id)
    {
        std::vector<uint8_t> f, p;
        velt_enc_ids(VELT_OP_HAVE, 0, {id}, &f);
        if (!send(f) || status(VELT_OP_HAVE, &p) != 0 || p.size() != 9)
            return -1;
        return p[8];
    }
};

/* A token of a key the service does not know. */
const uint8_t *foreign_token()
{
    static uint8_t t[VELT_NS_SIZE];
    memset(t, 0xC3, sizeof t);
    return t;
}

/* The name of bytes as a client of `mode` with `pass` names them. */
velt_id_t name_of(const std::vector<uint8_t> &d, uint32_t mode = VELT2_MODE_NONE,
                  const char *pass = "")
{
    velt_keys_t k;
    EXPECT_EQ(velt_keys_derive(mode, pass, &k), 0u);
    velt_id_t id;
    velt_chunk_id(k, d.data(), d.size(), &id);
    return id;
}

velt_chunk_ref_t chunk(const velt_id_t &id, uint8_t codec, uint32_t raw_len,
                       const std::vector<uint8_t> &stored)
{
    velt_chunk_ref_t c;
    c.id = id;
    c.codec = codec;
    c.raw_len = raw_len;
    c.stored_len = (uint32_t)stored.size();
    c.data = stored.data();
    return c;
}

std::vector<uint8_t> zstd_of(const std::vector<uint8_t> &d)
{
    std::vector<uint8_t> z(ZSTD_compressBound(d.size()));
    size_t n = ZSTD_compress(z.data(), z.size(), d.data(), d.size(), 1);
    z.resize(ZSTD_isError(n) ? 0 : n);
    return z;
}

/* The honest backup: stores the bytes through the library on a new
 * connection and reads them back. */
void honest_round_trip(const std::string &host, const std::vector<uint8_t> &data,
                       uint32_t mode = VELT2_MODE_NONE, const char *pass = "")
{
    conn c(host, mode, pass, "honest");
    ASSERT_EQ(c.rc(), 0u) << c.error();
    conn::stored_t st = c.store(data);
    ASSERT_EQ(st.rc, 0u);
    uint32_t rc = 0;
    EXPECT_TRUE(c.read(st.tag, 0, data.size(), &rc) == data);
    EXPECT_EQ(rc, 0u);
}

} // namespace

/*
 * A hostile client that guesses content someone will back up PUTs wrong
 * bytes under its name. Each PUT also carries a sound chunk first: nothing
 * of a refused PUT is stored. The honest backup of the content then sends
 * its bytes (the server does not claim to have them) and restores them.
 * A chunk of a namespace whose key the server does not know cannot be
 * checked; it stays in that namespace and the honest client never sees it.
 */
TEST(VeltHostile, PoisonedPutsAreRefusedAndTheHonestBackupRestores)
{
    const std::string host = "127.0.41.2";
    running_sim s(hostile_config(host));
    /* Below the chunker's minimum: the honest store makes it one chunk. */
    std::vector<uint8_t> data = random_bytes(40000, 41);
    std::vector<uint8_t> other = random_bytes(40000, 42);
    std::vector<uint8_t> sound = random_bytes(3000, 43);
    std::vector<uint8_t> text(40000);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (uint8_t)"backup line\n"[i % 12];
    const char *known_pass = "mirabelo"; /* the plugin's AES-128 phrase, known to the server */
    velt_keys_t known;
    ASSERT_EQ(velt_keys_derive(VELT2_MODE_AES128, known_pass, &known), 0u);
    velt_codec_ptr cx = velt_codec_new();

    struct row_t {
        const char *what;
        std::vector<uint8_t> content; /* what the honest client stores */
        uint32_t mode;                /* of the hostile and the honest client */
        const char *pass;
        const uint8_t *token;         /* the hostile client's */
        uint8_t codec;
        uint32_t raw_len;
        std::vector<uint8_t> stored;
        uint32_t want;                /* the PUT's status */
    };
    std::vector<uint8_t> sealed_other;
    uint8_t sealed_codec = 0;
    {
        velt_id_t id = name_of(text, VELT2_MODE_AES128, known_pass);
        const uint8_t *p = nullptr;
        size_t n = 0;
        ASSERT_EQ(velt_chunk_encode(cx.get(), known, id, other.data(), other.size(), &p, &n,
                                    &sealed_codec),
                  0u);
        sealed_other.assign(p, p + n);
    }
    std::vector<uint8_t> garbage(40028, 0x5A);
    std::vector<uint8_t> short_data(data.begin(), data.end() - 1);
    std::vector<row_t> rows = {
        {"raw bytes not matching the name", data, VELT2_MODE_NONE, "", nullptr, 0, 40000, other,
         VELT2_E_MISMATCH},
        {"zstd bytes of other content", text, VELT2_MODE_NONE, "", nullptr, VELT_CODEC_ZSTD, 40000,
         zstd_of(other), VELT2_E_MISMATCH},
        {"a stated length that differs", data, VELT2_MODE_NONE, "", nullptr, 0, 40000, short_data,
         VELT2_E_MISMATCH},
        {"a stated raw length beyond the zstd frame's", text, VELT2_MODE_NONE, "", nullptr,
         VELT_CODEC_ZSTD, 40001, zstd_of(text), VELT2_E_MISMATCH},
        {"bytes that are not zstd", text, VELT2_MODE_NONE, "", nullptr, VELT_CODEC_ZSTD, 40000,
         other, VELT2_E_MISMATCH},
        {"the encryption codec bit on a plain connection", data, VELT2_MODE_NONE, "", nullptr,
         VELT_CODEC_AESGCM, 40000, garbage, VELT2_E_MISMATCH},
        {"a sealed chunk of other bytes under a key the server knows", text, VELT2_MODE_AES128,
         known_pass, known.ns_token, sealed_codec, 40000, sealed_other,
         VELT2_E_MISMATCH},
        {"a chunk not sealed on an encrypting connection", data, VELT2_MODE_AES256, "honest",
         foreign_token(), 0, 40000, data, VELT2_E_MISMATCH},
        {"a chunk of another key's namespace", data, VELT2_MODE_AES256, "honest", foreign_token(),
         VELT_CODEC_AESGCM, 40000, garbage, VELT2_OK},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sim_velt_counts_t before = sim_velt_counts(s.sim);
        velt_id_t id = name_of(r.content, r.mode, r.pass);
        testing::internal::CaptureStderr();
        {
            raw_t h(host);
            ASSERT_EQ(h.hello(r.mode, r.token), 0u);
            ASSERT_EQ(h.open(), 0u);
            std::vector<uint8_t> sound_stored = sound;
            uint8_t sound_codec = 0;
            velt_id_t sound_id = name_of(sound, r.mode, r.pass);
            if (r.token != nullptr) {
                sound_stored.assign(sound.size() + VELT_SEAL_OVERHEAD, 0x11);
                sound_codec = VELT_CODEC_AESGCM;
                if (r.token == known.ns_token) {
                    const uint8_t *p = nullptr;
                    size_t n = 0;
                    ASSERT_EQ(velt_chunk_encode(cx.get(), known, sound_id, sound.data(), sound.size(),
                                                &p, &n, &sound_codec),
                              0u);
                    sound_stored.assign(p, p + n);
                }
            }
            uint32_t st = h.put({chunk(sound_id, sound_codec, (uint32_t)sound.size(), sound_stored),
                                 chunk(id, r.codec, r.raw_len, r.stored)});
            EXPECT_EQ(st, r.want);
            if (r.want != VELT2_OK) {
                EXPECT_TRUE(h.ended());
                EXPECT_EQ(sim_velt_counts(s.sim).chunks, before.chunks);
            }
        }
        /* The refusal's log line names the connection and the chunk. */
        std::string log = testing::internal::GetCapturedStderr();
        if (r.want != VELT2_OK) {
            EXPECT_NE(log.find("ERROR velt conn "), std::string::npos) << log;
            EXPECT_NE(log.find("chunk " + velt_hex(id.b, VELT_ID_SIZE)), std::string::npos) << log;
        }
        ASSERT_TRUE(wait_connections(s.sim, 0));
        honest_round_trip(host, r.content, r.mode, r.pass);
    }
}

/* HAVE, GET, RECIPE and COMMIT of one namespace never see another's
 * chunks or BLOBs. */
TEST(VeltHostile, NamespacesDoNotSeeEachOther)
{
    const std::string host = "127.0.41.3";
    running_sim s(hostile_config(host));
    std::vector<uint8_t> data = random_bytes(30000, 44);
    conn honest(host, VELT2_MODE_NONE, "", "honest");
    ASSERT_EQ(honest.rc(), 0u);
    conn::stored_t st = honest.store(data);
    ASSERT_EQ(st.rc, 0u);
    velt_id_t id = name_of(data);

    raw_t plain(host);
    ASSERT_EQ(plain.hello(VELT2_MODE_NONE), 0u);
    ASSERT_EQ(plain.open(), 0u);
    EXPECT_EQ(plain.have(id), 1);

    raw_t h(host);
    ASSERT_EQ(h.hello(VELT2_MODE_AES256, foreign_token()), 0u);
    ASSERT_EQ(h.open(), 0u);
    EXPECT_EQ(h.have(id), 0);
    std::vector<uint8_t> f;
    velt_enc_ids(VELT_OP_GET, 0, {id}, &f);
    ASSERT_TRUE(h.send(f));
    EXPECT_EQ(h.status(VELT_OP_GET), VELT2_E_NOT_FOUND);
    f.clear();
    ASSERT_EQ(st.tag.size(), 1u + VELT_TAG_SIZE);
    velt_enc_recipe_request(st.tag.data() + 1, &f);
    ASSERT_TRUE(h.send(f));
    EXPECT_EQ(h.status(VELT_OP_RECIPE), VELT2_E_NOT_FOUND);
    /* A recipe of the plain namespace's chunk, committed from the foreign
     * one under the tag its namespace gives. */
    velt_recipe_t r;
    r.length = data.size();
    r.slices.push_back({id, 0, (uint32_t)data.size()});
    velt_ns_t ns;
    velt_ns_of_token(foreign_token(), &ns);
    uint8_t tag[VELT_TAG_SIZE];
    velt_recipe_hash(ns, r, tag);
    f.clear();
    velt_enc_commit(tag, r, &f);
    ASSERT_TRUE(h.send(f));
    EXPECT_EQ(h.status(VELT_OP_COMMIT), VELT2_E_NOT_FOUND);
    /* The same BLOB's own tag from the foreign namespace: refused. */
    f.clear();
    velt_enc_commit(st.tag.data() + 1, r, &f);
    ASSERT_TRUE(h.send(f));
    EXPECT_EQ(h.status(VELT_OP_COMMIT), VELT2_E_INVALID);
    uint32_t rc = 0;
    EXPECT_TRUE(honest.read(st.tag, 0, data.size(), &rc) == data);
}

/* Frames the protocol does not allow: each is refused (a reply with the
 * status, or the connection closed), and the service then serves the next
 * honest client. */
TEST(VeltHostile, StrictFramesAreRefusedAndTheNextClientIsServed)
{
    const std::string host = "127.0.41.4";
    running_sim s(hostile_config(host));
    auto hello_frame = [](uint32_t mode, uint16_t version, const uint8_t *token) {
        velt_hello_t m;
        m.mode = mode;
        m.version = version;
        if (token != nullptr)
            memcpy(m.token, token, VELT_NS_SIZE);
        std::vector<uint8_t> f;
        velt_enc_hello(m, &f);
        return f;
    };
    auto ids_frame = [](uint8_t op, uint8_t lead) {
        std::vector<uint8_t> f;
        velt_id_t id = {};
        velt_enc_ids(op, lead, {id}, &f);
        return f;
    };
    std::vector<uint8_t> tag(VELT_TAG_SIZE, 7), recipe_q;
    velt_enc_recipe_request(tag.data(), &recipe_q);
    std::vector<uint8_t> flagged = hello_frame(VELT2_MODE_NONE, VELT_PROTO_VERSION, nullptr);
    flagged[5] = 1;
    std::vector<uint8_t> padded_hello = hello_frame(VELT2_MODE_NONE, VELT_PROTO_VERSION, nullptr);
    padded_hello[12 + 3] = 1;
    std::vector<uint8_t> open_one = velttest::unhex("56454C54 02 00 0000 00000004 00000001");
    std::vector<uint8_t> open_empty = velttest::unhex("56454C54 02 00 0000 00000000");
    std::vector<uint8_t> get_pad = ids_frame(VELT_OP_GET, 0);
    get_pad[12 + 2] = 1;
    std::vector<uint8_t> have_flagged = ids_frame(VELT_OP_HAVE, 0);
    have_flagged[5] = 0x80;
    std::vector<uint8_t> put_pad = velttest::unhex("56454C54 04 00 0000 00000031 00000001" +
                                                   std::string(64, 'A') +
                                                   "00 00 0100 00000001 00000001 61");
    uint8_t tok[VELT_NS_SIZE];
    memset(tok, 9, sizeof tok);

    struct row_t {
        const char *what;
        int before;                  /* 0: nothing, 1: HELLO (mode none), 2: HELLO and OPEN */
        std::vector<uint8_t> frame;
        uint8_t op;                  /* of the reply expected, 0: none, just closed */
        uint32_t want;
    };
    std::vector<row_t> rows = {
        {"flags byte set in HELLO", 0, flagged, 0, 0},
        {"padding after HELLO's version", 0, padded_hello, VELT_OP_HELLO, VELT2_E_PROTOCOL},
        {"an unknown mode", 0, hello_frame(0x12345678, VELT_PROTO_VERSION, nullptr),
         VELT_OP_HELLO, VELT2_E_NOT_SUPPORTED},
        {"protocol version 1", 0, hello_frame(VELT2_MODE_NONE, 1, nullptr), VELT_OP_HELLO,
         VELT2_E_PROTOCOL},
        {"a namespace token in mode none", 0, hello_frame(VELT2_MODE_NONE, 2, tok),
         VELT_OP_HELLO, VELT2_E_PROTOCOL},
        {"no namespace token in an encrypted mode", 0,
         hello_frame(VELT2_MODE_AES128, 2, nullptr), VELT_OP_HELLO, VELT2_E_PROTOCOL},
        {"HAVE as the first frame", 0, ids_frame(VELT_OP_HAVE, 0), 0, 0},
        {"OPEN with a non-zero field", 2, open_one, 0, 0},
        {"OPEN without its field", 2, open_empty, 0, 0},
        {"a second HELLO", 2, hello_frame(VELT2_MODE_NONE, 2, nullptr), 0, 0},
        {"GET with padding set", 2, get_pad, 0, 0},
        {"GET with a read-ahead flag of 2", 2, ids_frame(VELT_OP_GET, 2), 0, 0},
        {"HAVE with the flags byte set", 2, have_flagged, 0, 0},
        {"PUT with a chunk head's padding set", 2, put_pad, 0, 0},
        {"an unknown op", 2, velttest::unhex("56454C54 09 00 0000 00000000"), 0, 0},
    };
    /* Requests after HELLO but before OPEN. */
    for (uint8_t op : {VELT_OP_HAVE, VELT_OP_GET, VELT_OP_RECIPE})
        rows.push_back({"a request before OPEN", 1,
                        op == VELT_OP_RECIPE ? recipe_q : ids_frame(op, 0), op, VELT2_E_PROTOCOL});
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what + std::string(" op ") + std::to_string(r.op));
        {
            raw_t h(host);
            if (r.before >= 1) {
                ASSERT_EQ(h.hello(VELT2_MODE_NONE), 0u);
            }
            if (r.before >= 2) {
                ASSERT_EQ(h.open(), 0u);
            }
            ASSERT_TRUE(h.send(r.frame));
            if (r.op != 0) {
                EXPECT_EQ(h.status(r.op), r.want);
            }
            EXPECT_TRUE(h.ended());
        }
        ASSERT_TRUE(wait_connections(s.sim, 0));
        honest_round_trip(host, random_bytes(5000, 45));
    }
}
