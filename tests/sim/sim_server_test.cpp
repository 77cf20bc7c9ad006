/*
 * sim_server_test.cpp - the simulated appliance over real loopback XCOMM
 * connections: version, authorization, open, properties, LSUs, persistence,
 * fault knobs, unsupported messages and the request record. Each test serves
 * on an address of its own (127.0.0.20 .. 127.0.0.39).
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sim_client.h"
#include "test_util.h"

using simtest::client;

namespace {

/* A simulator running for the life of the object. */
struct running_sim {
    sim_t *sim = nullptr;
    // EXPECT rather than ASSERT, because a constructor cannot end the test. After a failed start,
    // sim holds whatever sim_start left in it.
    explicit running_sim(const sim_config_t &c) { EXPECT_EQ(sim_start(&c, &sim), 0); }
    ~running_sim() { sim_stop(sim); }
    running_sim(const running_sim &) = delete;
    running_sim &operator=(const running_sim &) = delete;
};

// Holds one decoded reply. It is zeroed before decoding and handed to ost_xdr_free with its own
// record when it leaves scope, so each loop pass releases what its decode allocated.
template <typename T> struct reply {
    T r;
    const ost_xdr_rec_t *rec;
    explicit reply(const ost_xdr_rec_t *rc) : rec(rc) { memset(&r, 0, sizeof r); }
    ~reply() { ost_xdr_free(rec, &r); }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
};

// The name field is a non-const char *, so a static empty buffer stands in for a string literal.
// The defaults ask for the range 9 to 11.
ost_get_version_request version_req(int32_t word, int32_t lo = 9, int32_t hi = 11)
{
    static char empty[] = "";
    return {empty, lo, hi, word};
}

TEST(SimVersion, NegotiatesTheOperatingVersionWithinTheCommonRange)
{
    const std::string addr = "127.0.0.20";
    running_sim s(simtest::config(addr));
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    struct {
        int32_t word, lo, hi;
        uint32_t status;
        int32_t expect;
    } cases[] = {
        {0x000A000B, 9, 11, 0, 0x000A000B},
        {0x000A0009, 9, 11, 0, 0x000A0009},
        {0x000A000A, 9, 11, 0, 0x000A000A},
        {0x00000000, 9, 11, 0, 0x000A000B}, /* no wish: the highest common one */
        {0x000A000C, 9, 12, 0, 0x000A000B}, /* above what the server speaks */
        {0x000A0009, 10, 11, 0, 0x000A000A}, /* below the client's own minimum */
        {0x000A000B, 12, 13, SIM_ERR_VERSION, 0},
    };
    // The lower half of the reply is the version chosen inside the overlap of the client's range
    // and the server's, which tops out at 11. A wish of 12 with range 9-12 yields 11, a wish of 9
    // with range 10-11 yields 10, and the range 12-13 has no overlap.
    for (const auto &k : cases) {
        ost_get_version_request rq = version_req(k.word, k.lo, k.hi);
        reply<ost_get_version_reply> rp(&ost_get_version_reply_rec);
        ost_header rh;
        ASSERT_EQ(c.call(OST_GET_VERSION, &ost_get_version_request_rec, &rq, rp.rec, &rp.r, &rh),
                  0);
        // Failed negotiation is reported in the body status; the header status stays 0 in every
        // case.
        EXPECT_EQ(rh.status, 0u);
        EXPECT_EQ((uint32_t)rp.r.status, k.status) << std::hex << k.word;
        if (k.status == 0) {
            EXPECT_EQ(rp.r.operating_version, k.expect) << std::hex << k.word;
        }
    }
}

TEST(SimVersion, ReportsTheConfiguredProtocolToTheMiProbe)
{
    const std::string addr = "127.0.0.21";
    sim_config_t cfg = simtest::config(addr);
    cfg.protocol = 8;
    running_sim s(cfg);
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    /* The probe goes through the MI layer: xid 0, empty name. */
    static char empty[] = "";
    // The probe is framed by hand and sent raw, bypassing client::call, so it reaches the server
    // the way an MI version probe does.
    ost_get_version_request rq = {empty, 9, 11, 0x000A000B};
    uint8_t buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    ASSERT_EQ(mi_encode_request(MI_GET_VERSION, 1700000000, &rq, buf, sizeof buf, &used), 0);
    std::vector<uint8_t> f(MI_FRAME_SIZE, 0);
    mi_frame_hdr_t fh = {MI_TYPE_REQUEST, 0, 0, 0};
    ASSERT_EQ(mi_frame_pack(&fh, buf, sizeof buf, f.data(), f.size()), 0);
    std::vector<uint8_t> in;
    ASSERT_EQ(c.exchange_raw(f, &in), 0);
    const uint8_t *body = nullptr;
    ASSERT_EQ(mi_frame_unpack(in.data(), in.size(), &fh, &body), 0);
    ost_get_version_reply rp = {};
    mi_header mh;
    // The body is decoded at its full fixed size OST_MI_BODY_SIZE, the same size the request was
    // encoded into.
    ASSERT_EQ(mi_decode_reply(MI_GET_VERSION, body, OST_MI_BODY_SIZE, &mh, &rp), 0);
    EXPECT_EQ(mh.xid, 0u);
    EXPECT_EQ(rp.status, 0);
    // Protocol 8 becomes the upper half, 0x0008, next to the negotiated 0x000B.
    EXPECT_EQ(rp.operating_version, 0x0008000B);
}

TEST(SimAuth, ChallengeDigestAuthorizesOnceAndOpenNeedsIt)
{
    const std::string addr = "127.0.0.22";
    running_sim s(simtest::config(addr));
    ost_header rh;
    {
        client c; /* open before any authorization, then a wrong server name */
        ASSERT_EQ(c.connect(addr), 0);
        static char ost1[] = "ost1";
        ost_open_server_request o = {ost1, 1};
        reply<ost_open_server_reply> orp(&ost_open_server_reply_rec);
        ASSERT_EQ(c.call(OST_OPEN_SERVER, &ost_open_server_request_rec, &o, orp.rec, &orp.r, &rh),
                  0);
        // Opening a server before any authorization is refused with the authorization status, not
        // with an access or name error.
        EXPECT_EQ((uint32_t)orp.r.status, SIM_ERR_AUTH);
        // Good credentials for an unknown server name give SIM_ERR_NO_SERVER, which keeps it
        // distinct from bad credentials.
        EXPECT_EQ((int)c.login("backup", "s3cret", "other"), (int)SIM_ERR_NO_SERVER);
    }
    struct {
        const char *user, *pass;
        uint32_t status;
    } cases[] = {
        {"backup", "s3cret", 0},
        {"backup", "s3cret!", SIM_ERR_AUTH},
        {"Backup", "s3cret", SIM_ERR_AUTH},
        {"", "", SIM_ERR_AUTH},
    };
    // Only the exact pair is accepted: one extra password character, a capital user name and empty
    // strings all give SIM_ERR_AUTH, each on a fresh connection.
    for (const auto &k : cases) {
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        EXPECT_EQ((uint32_t)c.login(k.user, k.pass, "ost1"), k.status) << k.user << "/" << k.pass;
    }
    EXPECT_EQ(sim_open_sessions(s.sim), 0); /* every client above has gone */

    /* A digest is good for the challenge it answers, once. */
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    // Asking for the challenge type's attributes returns the challenge that this connection's
    // digest must answer.
    ost_int v = {OST_AUTH_CHALLENGE};
    reply<ost_config_get_auth_attr_reply> ar(&ost_config_get_auth_attr_reply_rec);
    ASSERT_EQ(c.call(OST_CONFIG_GET_AUTH_ATTR, &ost_int_rec, &v, ar.rec, &ar.r, &rh), 0);
    ASSERT_EQ(ar.r.auth.auth_type, (uint32_t)OST_AUTH_CHALLENGE);
    static char user[] = "backup";
    ost_authenticate_client_request a = {};
    a.auth_type = OST_AUTH_CHALLENGE;
    a.user = user;
    // The digest is computed once and the same request is sent twice, so the second send is a
    // replay of a used challenge.
    client::digest("s3cret", ar.r.auth.challenge, a.digest);
    for (uint32_t want : {0u, SIM_ERR_AUTH}) {
        reply<ost_status_reply> sr(&ost_status_reply_rec);
        ASSERT_EQ(c.call(OST_AUTHENTICATE_CLIENT, &ost_authenticate_client_request_rec, &a,
                         sr.rec, &sr.r, &rh),
                  0);
        EXPECT_EQ((uint32_t)sr.r.status, want);
    }
    /* The failed replay also revoked the authorization it followed. */
    static char ost1[] = "ost1";
    ost_open_server_request o = {ost1, 1};
    reply<ost_open_server_reply> orp(&ost_open_server_reply_rec);
    ASSERT_EQ(c.call(OST_OPEN_SERVER, &ost_open_server_request_rec, &o, orp.rec, &orp.r, &rh), 0);
    EXPECT_EQ((uint32_t)orp.r.status, SIM_ERR_AUTH);
    // A full login on the same connection still works after the revocation, and it leaves exactly
    // one open session.
    EXPECT_EQ((uint32_t)c.login("backup", "s3cret", "ost1"), 0u);
    EXPECT_EQ(sim_open_sessions(s.sim), 1);
}

TEST(SimServer, PropertiesConfigStatusTextInterfacesAndIdentity)
{
    const std::string addr = "127.0.0.23";
    running_sim s(simtest::config(addr));
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ost_header rh;

    /* Before the open only the by-name form answers. */
    reply<ost_get_server_prop_reply> early(&ost_get_server_prop_reply_rec);
    // Null request record and data send a header with an empty body.
    ASSERT_EQ(c.call(OST_GET_SERVER_PROP, nullptr, nullptr, early.rec, &early.r, &rh), 0);
    EXPECT_EQ((uint32_t)early.r.status, SIM_ERR_ACCESS);
    for (const char *name : {"ost1", "ost2"}) {
        ost_name n = {const_cast<char *>(name)};
        reply<ost_get_server_prop_byname_reply> b(&ost_get_server_prop_byname_reply_rec);
        ASSERT_EQ(c.call(OST_GET_SERVER_PROP_BYNAME, &ost_name_rec, &n, b.rec, &b.r, &rh), 0);
        // The by-name form answers before authorization, but only for the configured server name.
        EXPECT_EQ((uint32_t)b.r.status, strcmp(name, "ost1") == 0 ? 0u : SIM_ERR_NO_SERVER);
    }

    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    reply<ost_get_server_prop_reply> p(&ost_get_server_prop_reply_rec);
    ASSERT_EQ(c.call(OST_GET_SERVER_PROP, nullptr, nullptr, p.rec, &p.r, &rh), 0);
    EXPECT_EQ(p.r.status, 0);
    EXPECT_STREQ(p.r.info.server_name, "ost1");
    EXPECT_EQ(p.r.info.srv_attr[1], 64);
    // Counts the set bits across every capability word. Exactly 33 must be set, among them bit 481
    // (word 15, bit 1) and bit 20 (word 0, bit 20).
    int bits = 0;
    for (uint32_t w : p.r.info.srv_caps)
        bits += __builtin_popcount(w);
    EXPECT_EQ(bits, 33);
    EXPECT_TRUE(p.r.info.srv_caps[481 / 32] & (1u << (481 % 32)));
    EXPECT_TRUE(p.r.info.srv_caps[20 / 32] & (1u << (20 % 32)));

    ost_name n = {const_cast<char *>("ost1")};
    reply<ost_get_server_config_reply> cfg(&ost_get_server_config_reply_rec);
    ASSERT_EQ(c.call(OST_GET_SERVER_CONFIG, &ost_name_rec, &n, cfg.rec, &cfg.r, &rh), 0);
    EXPECT_EQ(cfg.r.status, 0);
    // 64u << 20 is 67108864.
    EXPECT_EQ(cfg.r.server_config, 64u << 20);

    // Status text is kept per message number. A message with no text set, here OST_OPEN_IMAGE,
    // reads back as an empty string.
    sim_set_status_text(s.sim, OST_CREATE_IMAGE, "LSU lsu-a is full");
    for (uint32_t m : {OST_CREATE_IMAGE, OST_OPEN_IMAGE}) {
        ost_int v = {(int32_t)m};
        reply<ost_text_reply> t(&ost_text_reply_rec);
        ASSERT_EQ(c.call(OST_GET_STATUS_INFO, &ost_int_rec, &v, t.rec, &t.r, &rh), 0);
        EXPECT_STREQ(t.r.text, m == OST_CREATE_IMAGE ? "LSU lsu-a is full" : "");
    }

    // The replaced list is returned in the given order, and the reply's server_id is the server
    // name "ost1" as raw bytes.
    sim_set_interfaces(s.sim, {{"127.0.0.23", 10, 2}, {"10.9.9.9", 40, 1}});
    mi_interfaces_reply ir = {};
    ASSERT_EQ(c.call(OST_INTERFACES, nullptr, nullptr, &mi_interfaces_reply_rec, &ir, &rh), 0);
    ASSERT_EQ(ir.interfaces.interfaces_len, 2u);
    EXPECT_STREQ(ir.interfaces.interfaces_val[1].if_address, "10.9.9.9");
    EXPECT_EQ(ir.interfaces.interfaces_val[1].if_value1, 40u);
    EXPECT_EQ(std::string((char *)ir.server_id.server_id_val, ir.server_id.server_id_len), "ost1");
    // MI replies are not held in reply<> and are released with mi_free_reply under their message
    // number.
    mi_free_reply(OST_INTERFACES, &ir);
    mi_identity_reply id = {};
    ASSERT_EQ(c.call(OST_IDENTITY, nullptr, nullptr, &mi_identity_reply_rec, &id, &rh), 0);
    EXPECT_EQ(std::string((char *)id.server_id.server_id_val, id.server_id.server_id_len), "ost1");
    mi_free_reply(OST_IDENTITY, &id);

    reply<ost_status_reply> cl(&ost_status_reply_rec);
    // Closing the server ends this connection's session, so the count falls back to zero.
    ASSERT_EQ(c.call(OST_CLOSE_SERVER, nullptr, nullptr, cl.rec, &cl.r, &rh), 0);
    EXPECT_EQ(cl.r.status, 0);
    EXPECT_EQ(sim_open_sessions(s.sim), 0);
}

/* Reads a whole LSU list; returns the names, or the failing status. */
std::vector<std::string> list_lsus(client &c, const char *only, uint32_t *status)
{
    std::vector<std::string> names;
    ost_header rh;
    // A null name selects every LSU through all_lsus and leaves lsu_name null.
    ost_open_lsu_list_request o = {};
    o.lsu_def.lsu_name = const_cast<char *>(only);
    o.all_lsus = only == nullptr ? 1 : 0;
    reply<ost_handle_reply> h(&ost_handle_reply_rec);
    *status = (uint32_t)c.call(OST_OPEN_LSU_LIST, &ost_open_lsu_list_request_rec, &o, h.rec, &h.r,
                               &rh);
    // A transport failure from call takes precedence over the status in the reply body.
    if (*status != 0 || h.r.status != 0) {
        *status = *status != 0 ? *status : (uint32_t)h.r.status;
        return names;
    }
    ost_handle hd = {h.r.handle};
    // The cap of 100 entries ends the loop even if the server never answers with SIM_ERR_NO_MORE.
    for (int i = 0; i < 100; i++) {
        reply<ost_lsu_info_reply> l(&ost_lsu_info_reply_rec);
        EXPECT_EQ(c.call(OST_LIST_LSU, &ost_handle_rec, &hd, l.rec, &l.r, &rh), 0);
        if (l.r.status != 0) {
            EXPECT_EQ((uint32_t)l.r.status, SIM_ERR_NO_MORE);
            break;
        }
        EXPECT_STREQ(l.r.info.server_name, "ost1");
        // Every listed LSU reports 262144 in lsu_value2.
        EXPECT_EQ(l.r.info.lsu_def.lsu_value2, 262144u);
        names.push_back(l.r.info.lsu_def.lsu_name);
    }
    for (uint32_t want : {0u, SIM_ERR_INVALID}) { /* the second close finds no list */
        reply<ost_status_reply> cl(&ost_status_reply_rec);
        EXPECT_EQ(c.call(OST_CLOSE_LSU_LIST, &ost_handle_rec, &hd, cl.rec, &cl.r, &rh), 0);
        EXPECT_EQ((uint32_t)cl.r.status, want);
    }
    *status = 0;
    // An unknown LSU gives empty names either way: a failed open returns early with its status,
    // and an empty list ends at the first SIM_ERR_NO_MORE.
    return names;
}

TEST(SimLsu, ListsAndPropertiesInBothShapes)
{
    const std::string addr = "127.0.0.24";
    running_sim s(simtest::config(addr));
    // Usage is set directly in the store before any client connects, and the byname replies below
    // must report it.
    ASSERT_EQ(sim_store_lsu_set_used(sim_store(s.sim), "lsu-b", 1000), SIM_STORE_OK);
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    uint32_t st = 0;
    // LSUs are listed in the order lsu-a, lsu-b.
    EXPECT_EQ(list_lsus(c, nullptr, &st), (std::vector<std::string>{"lsu-a", "lsu-b"}));
    EXPECT_EQ(list_lsus(c, "lsu-b", &st), (std::vector<std::string>{"lsu-b"}));
    EXPECT_EQ(list_lsus(c, "nope", &st), (std::vector<std::string>{}));

    ost_header rh;
    // A handle the server never issued is rejected with SIM_ERR_INVALID rather than treated as an
    // ended list.
    ost_handle bogus = {0xdead};
    reply<ost_lsu_info_reply> bad(&ost_lsu_info_reply_rec);
    ASSERT_EQ(c.call(OST_LIST_LSU, &ost_handle_rec, &bogus, bad.rec, &bad.r, &rh), 0);
    EXPECT_EQ((uint32_t)bad.r.status, SIM_ERR_INVALID);

    for (const char *lsu : {"lsu-b", "nope"}) {
        ost_name n = {const_cast<char *>(lsu)};
        reply<ost_lsu_info_reply> v9(&ost_lsu_info_reply_rec);
        // The same LSU is read in both reply shapes. The V11 shape moves the server name and the
        // LSU definition out of the nested info.
        ASSERT_EQ(c.call(OST_GET_LSU_PROP_BYNAME, &ost_name_rec, &n, v9.rec, &v9.r, &rh), 0);
        reply<ost_lsu_info_v11_reply> v11(&ost_lsu_info_v11_reply_rec);
        ASSERT_EQ(c.call(OST_GET_LSU_PROP_BYNAME_V11, &ost_name_rec, &n, v11.rec, &v11.r, &rh), 0);
        if (strcmp(lsu, "nope") == 0) {
            EXPECT_EQ((uint32_t)v9.r.status, SIM_ERR_NOT_FOUND);
            EXPECT_EQ((uint32_t)v11.r.status, SIM_ERR_NOT_FOUND);
            continue;
        }
        EXPECT_EQ(v9.r.status, 0);
        EXPECT_STREQ(v9.r.info.lsu_def.lsu_name, "lsu-b");
        // 1ull << 40 is 1099511627776 bytes, and the V11 reply must report the same capacity.
        EXPECT_EQ(v9.r.info.capacity, 1ull << 40);
        EXPECT_EQ(v9.r.info.used, 1000u);
        EXPECT_EQ(v11.r.status, 0);
        EXPECT_STREQ(v11.r.server_name, "ost1");
        EXPECT_STREQ(v11.r.lsu_def.lsu_base.lsu_name, "lsu-b");
        EXPECT_EQ(v11.r.used, 1000u);
        EXPECT_EQ(v11.r.capacity, v9.r.info.capacity);
    }
}

TEST(SimLsu, LabelSurvivesARestartOnTheSameStore)
{
    const std::string addr = "127.0.0.25";
    qvtest::temp_dir dir;
    const std::string label(64, 'L'); /* the longest label */
    {
        running_sim s(simtest::config(addr, dir.path()));
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
        for (const char *lsu : {"lsu-a", "nope"}) {
            // Labels the existing LSU and the missing "nope" in one pass; only lsu-a's label is
            // stored.
            ost_label_lsu_request l = {const_cast<char *>(lsu), const_cast<char *>(label.c_str())};
            reply<ost_status_reply> sr(&ost_status_reply_rec);
            ost_header rh;
            ASSERT_EQ(c.call(OST_LABEL_LSU, &ost_label_lsu_request_rec, &l, sr.rec, &sr.r, &rh),
                      0);
            EXPECT_EQ((uint32_t)sr.r.status, strcmp(lsu, "nope") == 0 ? SIM_ERR_NOT_FOUND : 0u);
        }
    }
    /* Restarted without credentials or LSUs on the command line: both come from the store. */
    sim_config_t cfg = simtest::config(addr, dir.path());
    // With user, password and LSUs cleared, login and lsu-a can only succeed from what the first
    // run saved in the store.
    cfg.user.clear();
    cfg.password.clear();
    cfg.lsus.clear();
    running_sim s(cfg);
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    ost_name n = {const_cast<char *>("lsu-a")};
    reply<ost_lsu_info_v11_reply> v11(&ost_lsu_info_v11_reply_rec);
    ost_header rh;
    ASSERT_EQ(c.call(OST_GET_LSU_PROP_BYNAME_V11, &ost_name_rec, &n, v11.rec, &v11.r, &rh), 0);
    EXPECT_EQ(v11.r.status, 0);
    // All 64 characters come back, so the longest label is stored without truncation.
    EXPECT_EQ(std::string(v11.r.lsu_def.lsu_base.lsu_label), label);
}

TEST(SimLsu, ReplicationPartnersUpToTheClientsCounts)
{
    const std::string addr = "127.0.0.26";
    running_sim s(simtest::config(addr));
    sim_store_t *st = sim_store(s.sim);
    // Partners are added straight to the store. A repeated partner gives SIM_STORE_EXISTS and an
    // unknown LSU gives SIM_STORE_NOT_FOUND; neither adds an entry.
    ASSERT_EQ(sim_store_repl_add(st, "lsu-a", {"src1", "s-lsu1", SIM_REPL_SOURCE}), SIM_STORE_OK);
    ASSERT_EQ(sim_store_repl_add(st, "lsu-a", {"tgt1", "t-lsu1", SIM_REPL_TARGET}), SIM_STORE_OK);
    ASSERT_EQ(sim_store_repl_add(st, "lsu-a", {"src2", "s-lsu2", SIM_REPL_SOURCE}), SIM_STORE_OK);
    ASSERT_EQ(sim_store_repl_add(st, "lsu-a", {"src2", "s-lsu2", SIM_REPL_SOURCE}),
              SIM_STORE_EXISTS);
    ASSERT_EQ(sim_store_repl_add(st, "nope", {"x", "y", SIM_REPL_SOURCE}), SIM_STORE_NOT_FOUND);
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    struct {
        int src, tgt;
        std::vector<std::string> expect;
    } cases[] = {
        {4, 4, {"1:src1/s-lsu1", "2:tgt1/t-lsu1", "1:src2/s-lsu2"}},
        {1, 0, {"1:src1/s-lsu1"}},
        {0, 3, {"2:tgt1/t-lsu1"}},
    };
    ost_header rh;
    // Each count caps the partners of one type (source 1, target 2), and entries keep insertion
    // order. With src 1 and tgt 0 only src1 is listed, because src2 is over the source cap and
    // tgt1 has a cap of zero.
    for (const auto &k : cases) {
        ost_lsu_repl_prop_open_request o = {const_cast<char *>("lsu-a"), k.src, k.tgt};
        reply<ost_handle_reply> h(&ost_handle_reply_rec);
        ASSERT_EQ(c.call(OST_LSU_REPL_PROP_OPEN_V11, &ost_lsu_repl_prop_open_request_rec, &o,
                         h.rec, &h.r, &rh),
                  0);
        ASSERT_EQ(h.r.status, 0);
        ost_handle hd = {h.r.handle};
        std::vector<std::string> got;
        for (int i = 0; i < 10; i++) {
            reply<ost_lsu_repl_prop_reply> e(&ost_lsu_repl_prop_reply_rec);
            ASSERT_EQ(c.call(OST_LSU_REPL_PROP_LIST_V11, &ost_handle_rec, &hd, e.rec, &e.r, &rh),
                      0);
            if (e.r.status != 0) {
                EXPECT_EQ((uint32_t)e.r.status, SIM_ERR_NO_MORE);
                break;
            }
            got.push_back(std::to_string(e.r.repl_type) + ":" + e.r.server_name + "/" +
                          e.r.lsu_name);
        }
        EXPECT_EQ(got, k.expect);
        reply<ost_status_reply> cl(&ost_status_reply_rec);
        ASSERT_EQ(c.call(OST_LSU_REPL_PROP_CLOSE_V11, &ost_handle_rec, &hd, cl.rec, &cl.r, &rh),
                  0);
        EXPECT_EQ(cl.r.status, 0);
    }
}

TEST(SimFaults, StatusInBodyHeaderOrFrameForACountedNumberOfRequests)
{
    const std::string addr = "127.0.0.27";
    running_sim s(simtest::config(addr));
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ASSERT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    ost_name n = {const_cast<char *>("lsu-a")};
    // Each case puts the fault status in one place only: the reply body, the OST header or the MI
    // frame. The fields that are not chosen must read 0.
    struct {
        int where;
        uint32_t status;
        uint32_t body, header;
        uint16_t frame;
    } cases[] = {
        {SIM_STATUS_BODY, 0x21E00026, 0x21E00026, 0, 0},
        {SIM_STATUS_HEADER, 0x21E00005, 0, 0x21E00005, 0},
        {SIM_STATUS_FRAME, 7, 0, 0, 7},
    };
    for (const auto &k : cases) {
        sim_fault_t f;
        f.msg = OST_GET_LSU_PROP_BYNAME;
        // A count of 1 covers the next matching request only, so round 1 must see a normal reply.
        f.count = 1;
        f.status_where = k.where;
        f.status = k.status;
        sim_set_fault(s.sim, &f);
        for (int round = 0; round < 2; round++) { /* the knob applies once */
            reply<ost_lsu_info_reply> r(&ost_lsu_info_reply_rec);
            ost_header rh;
            uint16_t mi = 0;
            ASSERT_EQ(c.call(OST_GET_LSU_PROP_BYNAME, &ost_name_rec, &n, r.rec, &r.r, &rh, &mi), 0);
            EXPECT_EQ((uint32_t)r.r.status, round == 0 ? k.body : 0u);
            EXPECT_EQ(rh.status, round == 0 ? k.header : 0u);
            EXPECT_EQ(mi, round == 0 ? k.frame : 0);
            // A frame status still carries a fully decoded reply. With a header status the body is
            // not decoded, so the name may stay null from the zeroed reply.
            if (round == 1 || k.where == SIM_STATUS_FRAME) {
                EXPECT_STREQ(r.r.info.lsu_def.lsu_name, "lsu-a");
            } else { /* no LSU filled in: empty (body) or not decoded at all (header) */
                const char *name = r.r.info.lsu_def.lsu_name;
                EXPECT_STREQ(name != nullptr ? name : "", "");
            }
        }
    }
    /* A status knob stops the handler: the label is not changed. */
    sim_fault_t f;
    // count is left at its default, which the loop below treats as applying to every request until
    // cleared.
    f.msg = OST_LABEL_LSU;
    f.status_where = SIM_STATUS_BODY;
    f.status = 0x21E00011;
    sim_set_fault(s.sim, &f);
    ost_label_lsu_request l = {const_cast<char *>("lsu-a"), const_cast<char *>("x")};
    for (int i = 0; i < 2; i++) { /* count 0: every time until cleared */
        reply<ost_status_reply> sr(&ost_status_reply_rec);
        ost_header rh;
        ASSERT_EQ(c.call(OST_LABEL_LSU, &ost_label_lsu_request_rec, &l, sr.rec, &sr.r, &rh), 0);
        EXPECT_EQ((uint32_t)sr.r.status, 0x21E00011u);
    }
    // Faults are cleared before the store is read; the stored label must still be empty, so the
    // handler never ran.
    sim_clear_fault(s.sim, SIM_ALL_FAULTS);
    sim_lsu_t lsu;
    ASSERT_EQ(sim_store_lsu_get(sim_store(s.sim), "lsu-a", &lsu), SIM_STORE_OK);
    EXPECT_EQ(lsu.label, "");
}

TEST(SimFaults, CloseDelayCorruptSizeAndSilence)
{
    const std::string addr = "127.0.0.28";
    running_sim s(simtest::config(addr));
    ost_int v = {0};
    ost_header rh;
    // Every call shares rh, and mi optionally captures the frame status. The timeout bounds how
    // long a silent server can stall the test.
    auto no_op = [&](client &c, int timeout_ms, uint16_t *mi = nullptr) {
        reply<ost_status_reply> r(&ost_status_reply_rec);
        return c.call(OST_NO_OP, &ost_int_rec, &v, r.rec, &r.r, &rh, mi, timeout_ms);
    };
    // One fault record is reused. Each knob is switched off after its section, so each
    // sim_set_fault carries only the knob under test, always with a count of 1.
    sim_fault_t f;
    f.msg = OST_NO_OP;
    f.count = 1;

    f.close_conn = true;
    sim_set_fault(s.sim, &f);
    {
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        // The server closes the connection instead of replying, which the client sees as
        // XCOMM_ERR_DROPPED.
        EXPECT_EQ(no_op(c, 5000), XCOMM_ERR_DROPPED);
    }
    f.close_conn = false;

    f.delay_ms = 300;
    sim_set_fault(s.sim, &f);
    {
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(no_op(c, 5000), 0);
        // The reply must take at least the 300 ms delay.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        EXPECT_EQ(no_op(c, 5000), 0); /* the knob is used up */
    }
    f.delay_ms = 0;

    f.no_reply = true;
    sim_set_fault(s.sim, &f);
    {
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        // With no reply, the call gives up after its own 200 ms timeout.
        EXPECT_EQ(no_op(c, 200), XCOMM_ERR_TIMEOUT);
    }
    f.no_reply = false;

    /* The MI type (offset 0) set to 3; a reply cut to 100 bytes; the
     * message number (last byte of the header's msg) changed. */
    struct {
        // An offset of -1 leaves the bytes untouched, and a size of -1 keeps the full reply
        // length.
        int offset, value, size, expect;
    } cases[] = {
        {0, 3, -1, DM_ERR_BADMSG},
        {-1, 0, 100, DM_ERR_BADMSG},
        {-1, 0, 0, DM_ERR_BADMSG},
        {MI_FRAME_HDR_SIZE + 23, 0x19, -1, OST_R_EREPLY},
    };
    // A frame that cannot be parsed gives DM_ERR_BADMSG. A frame that parses but carries another
    // message number gives OST_R_EREPLY.
    for (const auto &k : cases) {
        f.corrupt_offset = k.offset;
        f.corrupt_value = (uint8_t)k.value;
        f.reply_size = k.size;
        sim_set_fault(s.sim, &f);
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        EXPECT_EQ(no_op(c, 5000), k.expect) << k.offset << "/" << k.size;
        // Each corrupted reply uses up its count of 1, and the same connection then answers
        // normally.
        EXPECT_EQ(no_op(c, 5000), 0);
    }
}

TEST(SimDispatch, UnsupportedAndUndecodableRequestsKeepTheConnection)
{
    const std::string addr = "127.0.0.29";
    running_sim s(simtest::config(addr));
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ost_header rh;
    /* Unknown numbers and known messages this appliance does not serve. */
    for (uint32_t m : {OST_MESSAGE_BASE + 64, 0x12345678u, OST_MESSAGE_END, OST_CHECK_SPACE}) {
        // Two unknown numbers and two known but unserved messages, OST_MESSAGE_END and
        // OST_CHECK_SPACE. All are answered with a header status alone, so no reply record is
        // passed.
        ASSERT_EQ(c.call(m, nullptr, nullptr, nullptr, nullptr, &rh), 0);
        EXPECT_EQ(rh.status, SIM_ERR_NOT_SUPPORTED) << std::hex << m;
    }
    /* A server name announcing more bytes than the body holds. */
    std::vector<uint8_t> f = c.frame(OST_GET_VERSION, nullptr, nullptr);
    // XDR length words are big-endian, so 0x7f in the first body byte makes the name length at
    // least 0x7f000000, far beyond OST_MI_BODY_SIZE.
    uint8_t *body = f.data() + MI_FRAME_HDR_SIZE + OST_HEADER_SIZE;
    body[0] = 0x7f;
    std::vector<uint8_t> in;
    ASSERT_EQ(c.exchange_raw(f, &in), 0);
    // Only the header is decoded from the raw reply. It must echo the message number and report
    // SIM_ERR_INVALID.
    ASSERT_EQ(ost_xdr_decode(&ost_header_rec, in.data() + MI_FRAME_HDR_SIZE, OST_MI_BODY_SIZE,
                             &rh),
              0);
    EXPECT_EQ(rh.status, SIM_ERR_INVALID);
    EXPECT_EQ(rh.msg, OST_GET_VERSION);
    /* Still answering. */
    ost_get_version_request rq = version_req(0x000A000B);
    reply<ost_get_version_reply> rp(&ost_get_version_reply_rec);
    ASSERT_EQ(c.call(OST_GET_VERSION, &ost_get_version_request_rec, &rq, rp.rec, &rp.r, &rh), 0);
    EXPECT_EQ(rp.r.operating_version, 0x000A000B);
}

TEST(SimRecord, KeepsWhatEachConnectionSent)
{
    const std::string addr = "127.0.0.30";
    running_sim s(simtest::config(addr));
    client c1, c2;
    ASSERT_EQ(c1.connect(addr), 0);
    ASSERT_EQ(c2.connect(addr), 0);
    ost_get_version_request rq = version_req(0x000A000B);
    rq.server_name = const_cast<char *>("ost1");
    reply<ost_get_version_reply> rp(&ost_get_version_reply_rec);
    ost_header rh;
    ASSERT_EQ(c1.call(OST_GET_VERSION, &ost_get_version_request_rec, &rq, rp.rec, &rp.r, &rh), 0);
    // The login sends three requests on c2: the auth attribute query, the authentication and the
    // open.
    ASSERT_EQ(c2.login("backup", "s3cret", "ost1"), 0);
    /* The user agent is answered with the header alone. */
    ost_name ua = {const_cast<char *>("QUARVELIN OST plugin 11.1.1 (via test), Linux 6.1")};
    ASSERT_EQ(c2.call(OST_USER_AGENT, &ost_name_rec, &ua, nullptr, nullptr, &rh), 0);
    EXPECT_EQ(rh.status, 0u);
    // Records may land after the reply arrives, so the test waits for the user agent record. The
    // negative check uses a 10 ms wait only.
    ASSERT_TRUE(sim_wait_requests(s.sim, OST_USER_AGENT, 1, 2000));
    EXPECT_FALSE(sim_wait_requests(s.sim, OST_CLOSE_SERVER, 1, 10));

    std::vector<sim_request_t> r = sim_requests(s.sim);
    // Five records: one from c1, three from the login and the user agent. Transaction ids count
    // per connection, so c1's is 1 and c2's run 1 to 4.
    ASSERT_EQ(r.size(), 5u);
    struct {
        uint32_t msg;
        uint64_t xid;
        const char *text;
        int64_t value;
    } expect[] = {
        {OST_GET_VERSION, 1, "ost1", 0x000A000B},
        {OST_CONFIG_GET_AUTH_ATTR, 1, "", 1},
        {OST_AUTHENTICATE_CLIENT, 2, "backup", 1},
        {OST_OPEN_SERVER, 3, "ost1", 1},
        {OST_USER_AGENT, 4, "QUARVELIN OST plugin 11.1.1 (via test), Linux 6.1", 0},
    };
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_EQ(r[i].msg, expect[i].msg) << i;
        EXPECT_EQ(r[i].xid, expect[i].xid) << i;
        EXPECT_EQ(r[i].text, expect[i].text) << i;
        EXPECT_EQ(r[i].value, expect[i].value) << i;
        EXPECT_TRUE(r[i].decoded);
        // Every record notes the local address the request arrived on, and keeps the whole
        // fixed-size body.
        EXPECT_EQ(r[i].local_addr, addr);
        EXPECT_EQ(r[i].body.size(), (size_t)OST_MI_BODY_SIZE);
        // Record 0 belongs to c1's connection and every later one to c2's.
        EXPECT_EQ(r[i].conn, i == 0 ? r[0].conn : r[1].conn);
    }
    EXPECT_NE(r[0].conn, r[1].conn);
    /* The digest is in the raw body: header, type, "backup" (4 + 8 bytes), 16 bytes. */
    EXPECT_EQ(r[2].body[OST_HEADER_SIZE + 3], 1);
    // The auth type word sits right after the header, and its last big-endian byte is the type 1
    // that the value column above shows. Clearing empties the record.
    sim_clear_requests(s.sim);
    EXPECT_TRUE(sim_requests(s.sim).empty());
}

TEST(SimListen, EveryAddressServesTheSameAppliance)
{
    // One simulator serves both addresses. Interfaces are listed in listen order with rising
    // if_value2, and each record's local_addr shows which address took the request.
    sim_config_t cfg = simtest::config("127.0.0.31");
    cfg.listen.push_back("127.0.0.32");
    running_sim s(cfg);
    for (const char *addr : {"127.0.0.31", "127.0.0.32"}) {
        client c;
        ASSERT_EQ(c.connect(addr), 0);
        ost_header rh;
        mi_interfaces_reply ir = {};
        ASSERT_EQ(c.call(OST_INTERFACES, nullptr, nullptr, &mi_interfaces_reply_rec, &ir, &rh), 0);
        ASSERT_EQ(ir.interfaces.interfaces_len, 2u);
        EXPECT_STREQ(ir.interfaces.interfaces_val[0].if_address, "127.0.0.31");
        EXPECT_STREQ(ir.interfaces.interfaces_val[1].if_address, "127.0.0.32");
        EXPECT_LT(ir.interfaces.interfaces_val[0].if_value2,
                  ir.interfaces.interfaces_val[1].if_value2);
        mi_free_reply(OST_INTERFACES, &ir);
        EXPECT_EQ(sim_requests(s.sim).back().local_addr, addr);
    }
}

TEST(SimStart, RefusesWhatItCannotServe)
{
    // sim starts out non-null, so the checks prove that a failed start writes nullptr.
    sim_t *sim = reinterpret_cast<sim_t *>(1);
    sim_config_t none = simtest::config("127.0.0.33");
    none.listen.clear();
    // An empty listen list is an argument error; an unresolvable extra address fails with some
    // negative code.
    EXPECT_EQ(sim_start(&none, &sim), SIM_E_ARGS);
    EXPECT_EQ(sim, nullptr);
    sim_config_t bad = simtest::config("127.0.0.33");
    bad.listen.push_back("not-an-address.invalid");
    EXPECT_LT(sim_start(&bad, &sim), 0);
    EXPECT_EQ(sim, nullptr);
    /* Once the failed start is gone, the address is free again. */
    sim_config_t good = simtest::config("127.0.0.33");
    ASSERT_EQ(sim_start(&good, &sim), 0);
    sim_stop(sim);
}

} // namespace
