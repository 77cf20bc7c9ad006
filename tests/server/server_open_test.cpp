/*
 * server_open_test.cpp - server names, the open sequence against the simulated
 * appliance (one table of failures at each step), close, terminate,
 * targeted replication, the control operation, server properties, the
 * status report and concurrent sessions.
 */
#include <sys/utsname.h>

#include <atomic>
#include <thread>

#include "mi_msg.h"
#include "pgnlsu.h"
#include "server_fixture.h"

namespace {

TEST(ServerNames, parse_table)
{
    // rc is the expected return; server and host are compared only when rc is 0.
    struct row_t {
        const char *name;
        int rc;
        const char *server;
        const char *host;
    } rows[] = {
        {"QUARVELIN:ost1:10.1.2.3", 0, "ost1", "10.1.2.3"},
        {"QUARVELIN_ost1_appliance", 0, "ost1", "appliance"},
        {"QUARVELIN:ost1_appliance", 0, "ost1", "appliance"},
        {"QUARVELINX:ost1:host", 0, "ost1", "host"},
        {"QUARVELIN::", 0, "", ""},
        {"QUARVELIN:ost1", STS_ESERVER_NAME, "", ""},
        {"QUARVELIN:a:b:c", STS_ESERVER_NAME, "", ""},
        {"QUARVELIN:a:my_host", STS_ESERVER_NAME, "", ""},
        {"QUARVELIX:ost1:host", STS_ESERVER_NAME, "", ""},
        {"quarvelin:ost1:host", STS_ESERVER_NAME, "", ""},
        {"QUARVEL:ost1:host", STS_ESERVER_NAME, "", ""},
        {"QUARVELIN", STS_ESERVER_NAME, "", ""},
        {"", STS_ESERVER_NAME, "", ""},
        {nullptr, STS_ESERVER_NAME, "", ""},
    };
    // Per the rows: underscores may replace either separator, except that a host after two colons
    // may not contain one; a QUARVELINX prefix is accepted; a lower-case, shorter or misspelt
    // prefix is refused; too few or too many parts are refused; so are an empty string and null.
    for (const row_t &r : rows) {
        char server[PGN_NAME_MAX], host[PGN_NAME_MAX];
        SCOPED_TRACE(r.name != nullptr ? r.name : "(null)");
        EXPECT_EQ(pgn_parse_server_name(r.name, server, host), r.rc);
        if (r.rc == 0) {
            EXPECT_STREQ(server, r.server);
            EXPECT_STREQ(host, r.host);
        }
    }
    /* Names are refused, never cut: a cut host part might name another
     * host. The host part may be as long as the transport carries (80), the
     * whole name at most 511 characters. */
    struct long_t {
        size_t server_len, host_len;
        int rc;
    } longs[] = {{1, 80, 0}, {1, 81, STS_ESERVER_NAME}, {1, 600, STS_ESERVER_NAME},
                 {420, 80, 0}, {421, 80, STS_ESERVER_NAME}};
    // For example, {1,80} gives 10+1+1+80 = 92 characters and is accepted; {1,81} is refused for
    // its host alone; {420,80} gives 10+420+1+80 = 511 and is accepted; {421,80} gives 512 and is
    // refused.
    for (const long_t &l : longs) {
        std::string n = "QUARVELIN:" + std::string(l.server_len, 's') + ":" +
                        std::string(l.host_len, 'h');
        SCOPED_TRACE(n.size());
        char server[PGN_NAME_MAX], host[PGN_NAME_MAX];
        EXPECT_EQ(pgn_parse_server_name(n.c_str(), server, host), l.rc);
        if (l.rc == 0) {
            EXPECT_EQ(strlen(server), l.server_len);
            EXPECT_EQ(strlen(host), l.host_len);
        }
    }
}

TEST(ServerAuth, digest_uses_32_bytes_of_the_pass_phrase)
{
    // A fixed challenge of bytes 0 to 63, so the digests differ only in their pass phrases.
    uint8_t challenge[64];
    for (int i = 0; i < 64; i++)
        challenge[i] = (uint8_t)i;
    uint8_t a[16], b[16], empty[16], zeros[16];
    pgn_auth_digest(std::string(40, 'p').c_str(), challenge, a);
    pgn_auth_digest(std::string(32, 'p').c_str(), challenge, b);
    // A 40-character and a 32-character pass phrase with the same first 32 bytes give the same
    // digest, so bytes past 32 are ignored.
    EXPECT_EQ(memcmp(a, b, 16), 0);
    pgn_auth_digest("", challenge, empty);
    memset(zeros, 0, sizeof zeros);
    // An empty pass phrase still gives a digest that is neither all zeros nor equal to the
    // non-empty one.
    EXPECT_NE(memcmp(empty, zeros, 16), 0);
    EXPECT_NE(memcmp(empty, a, 16), 0);
}

/* One row per step of the open sequence that can fail, and the protocol
 * versions that change what is sent. */
TEST_F(ServerTest, open_sequence_table)
{
    struct row_t {
        const char *what;
        // Protocol 0 starts no simulator, so the row's address has no listener.
        int protocol;      /* 0: no simulator at all */
        const char *server;
        const char *password;
        uint32_t fault_msg;
        int fault_where;
        bool fault_close;
        int rc;
        bool user_agent;   /* OST_USER_AGENT reaches the server */
    } rows[] = {
        {"unreachable host", 0, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, STS_ESERVER_DOWN, false},
        {"wrong password", 10, "quarvelin-sim", "wrong", 0, 0, false, STS_EAUTH, false},
        {"unknown server", 10, "nosuch", SIM_PASSWORD, 0, 0, false, STS_ENODEV, false},
        {"protocol 2", 2, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, STS_EVERSION_MISMATCH, false},
        {"protocol 3", 3, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, 0, false},
        {"protocol 8", 8, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, 0, false},
        {"protocol 9", 9, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, 0, true},
        {"protocol 10", 10, "quarvelin-sim", SIM_PASSWORD, 0, 0, false, 0, true},
        {"failing user agent", 10, "quarvelin-sim", SIM_PASSWORD, OST_USER_AGENT,
         SIM_STATUS_FRAME, false, STS_ESOFTWARE, true},
        {"user agent connection lost", 10, "quarvelin-sim", SIM_PASSWORD, OST_USER_AGENT, 0,
         true, STS_ESOFTWARE, true},
        {"version without reply record", 10, "quarvelin-sim", SIM_PASSWORD, OST_GET_VERSION,
         SIM_STATUS_HEADER, false, STS_ENET, false},
        {"challenge refused", 10, "quarvelin-sim", SIM_PASSWORD, OST_CONFIG_GET_AUTH_ATTR,
         SIM_STATUS_BODY, false, STS_ENOT_SUPPORTED, false},
        {"connection lost at authorization", 10, "quarvelin-sim", SIM_PASSWORD,
         OST_AUTHENTICATE_CLIENT, 0, true, STS_EABORT, false},
        {"server configuration refused", 10, "quarvelin-sim", SIM_PASSWORD,
         OST_GET_SERVER_CONFIG, SIM_STATUS_BODY, false, STS_ENOT_SUPPORTED, false},
    };
    int x = 101;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::string addr = "127.0.0." + std::to_string(x++);
        sim_t *sim = nullptr;
        if (r.protocol != 0) {
            int proto = r.protocol;
            sim = start_sim({addr}, [proto](sim_config_t &c) { c.protocol = proto; });
            ASSERT_NE(sim, nullptr);
            if (r.fault_msg != 0) {
                sim_fault_t f;
                f.msg = r.fault_msg;
                f.status_where = r.fault_where;
                // Every fault carries the same status. fault_where decides whether it arrives in
                // the frame, the header or the body, and fault_close drops the connection instead,
                // so the expected code differs from row to row.
                f.status = SIM_ERR_NOT_SUPPORTED;
                f.close_conn = r.fault_close;
                sim_set_fault(sim, &f);
            }
        }
        // sh starts non-null, so the failure branch proves that a failed open writes nullptr
        // rather than leaving the argument untouched.
        sts_server_handle_t sh = reinterpret_cast<sts_server_handle_t>(0x1);
        int rc = open(name(addr, r.server), &sh, cred(SIM_USER, r.password));
        EXPECT_EQ(rc, r.rc);
        if (rc == 0) {
            ASSERT_NE(sh, nullptr);
            EXPECT_EQ(open_handle_count.load(), 1);
            // The negotiated version must equal the simulator's protocol, and rep_addr must be the
            // address that was dialled.
            EXPECT_EQ(pgn_server_version(pgn_sh(sh)), r.protocol);
            EXPECT_STREQ(pgn_sh(sh)->rep_addr, addr.c_str());
            EXPECT_EQ(ops_->close_server(sh), 0);
        } else {
            EXPECT_EQ(sh, nullptr);
        }
        // Zero after either branch: neither a closed handle nor a failed open may leave anything
        // counted.
        EXPECT_EQ(open_handle_count.load(), 0);
        if (sim != nullptr) {
            // Per the rows, the user agent reaches the server only from protocol 9 on. Its text
            // must equal what pgn_user_agent_text builds and a literal that ends in the kernel
            // release uname reports.
            auto ua = requests_of(sim, OST_USER_AGENT);
            EXPECT_EQ(!ua.empty(), r.user_agent);
            if (!ua.empty()) {
                char want[1024];
                pgn_user_agent_text(PGN_USER_AGENT_BASE, want, sizeof want);
                EXPECT_EQ(ua[0].text, want);
                struct utsname u;
                ASSERT_EQ(uname(&u), 0);
                EXPECT_EQ(ua[0].text, std::string("QUARVELIN OST plugin 11.1.1 (via "
                                                  "server_open_test), Linux ") +
                                          u.release);
            }
            /* Server configuration only from protocol 3 on. */
            if (r.rc == 0) {
                EXPECT_EQ(requests_of(sim, OST_GET_SERVER_CONFIG).size(), 1u);
            }
        }
    }
    // The unknown-server row and the protocol 2 row must each leave their message in the host's
    // log.
    EXPECT_TRUE(logged("stspi_open_server on a non-existent server: nosuch."));
    EXPECT_TRUE(logged("Server's protocol version is 2."));
}

TEST_F(ServerTest, terminate_refused_while_a_server_is_open)
{
    start_sim({"127.0.0.115"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.115"), &sh), 0);
    // terminate is refused with STS_EBUSY while a server handle is open, and the init count stays
    // at 1; after the close it succeeds and drops to 0.
    EXPECT_EQ(ops_->terminate(), STS_EBUSY);
    EXPECT_EQ(plugin_init_count.load(), 1);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(ops_->terminate(), 0);
    EXPECT_EQ(plugin_init_count.load(), 0);
}

TEST_F(ServerTest, failed_close_still_frees_and_uncounts)
{
    sim_t *sim = start_sim({"127.0.0.116"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.116"), &sh), 0);
    sim_fault_t f;
    f.msg = OST_CLOSE_SERVER;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR(22);
    sim_set_fault(sim, &f);
    // The server refuses the close, and its status comes back translated. The handle is still
    // freed and uncounted, so terminate succeeds and sh is not touched again.
    EXPECT_EQ(ops_->close_server(sh), 2060022);
    EXPECT_EQ(open_handle_count.load(), 0);
    EXPECT_EQ(ops_->terminate(), 0);
}

TEST_F(ServerTest, busy_close_keeps_the_handle)
{
    start_sim({"127.0.0.117"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.117"), &sh), 0);
    // refcnt 1 stands for an operation still using the handle. The close is refused with
    // STS_EBUSY, the handle stays counted and usable, and once refcnt is back at 0 the close goes
    // through.
    pgn_sh(sh)->refcnt.store(1);
    EXPECT_EQ(ops_->close_server(sh), STS_EBUSY);
    EXPECT_EQ(open_handle_count.load(), 1);
    sts_server_info_t info{};
    EXPECT_EQ(ops_->get_server_prop(sh, &info), 0);
    pgn_sh(sh)->refcnt.store(0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ServerTest, null_arguments_of_the_server_wrappers)
{
    sts_server_handle_t sh = nullptr;
    sts_cred_t c = cred();
    sts_server_info_t info{};
    // No simulator is running. Null arguments give STS_EINVAL, and a two-part name gives
    // STS_ESERVER_NAME rather than STS_ESERVER_DOWN, so the name is checked before any connection
    // is tried.
    EXPECT_EQ(ops_->open_server(nullptr, "QUARVELIN:a:b", &c, "", &sh), STS_EINVAL);
    EXPECT_EQ(ops_->open_server(&session_, nullptr, &c, "", &sh), STS_EINVAL);
    EXPECT_EQ(ops_->open_server(&session_, "QUARVELIN:a:b", &c, "", nullptr), STS_EINVAL);
    EXPECT_EQ(ops_->open_server(&session_, "QUARVELIN:a", &c, "", &sh), STS_ESERVER_NAME);
    EXPECT_EQ(ops_->close_server(nullptr), STS_EINVAL);
    EXPECT_EQ(ops_->get_server_prop(nullptr, &info), STS_EINVAL);
    EXPECT_EQ(ops_->get_server_prop_byname(&session_, nullptr, &info), STS_EINVAL);
    EXPECT_EQ(ops_->open_target_server(nullptr, "QUARVELIN:a:b", &c, "", &sh), STS_EINVAL);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ServerTest, credentials_too_long_are_refused)
{
    sim_t *sim = start_sim({"127.0.0.118"});
    sts_server_handle_t sh = nullptr;
    // A 64-character user or password is refused with STS_EINVAL.
    EXPECT_EQ(open(name("127.0.0.118"), &sh, cred(std::string(64, 'u'), "x")), STS_EINVAL);
    EXPECT_EQ(open(name("127.0.0.118"), &sh, cred(SIM_USER, std::string(64, 'p'))), STS_EINVAL);
    sts_cred_t unterminated;
    // Every byte is 'a', so neither string ends inside data.
    memset(&unterminated, 'a', sizeof unterminated);
    EXPECT_EQ(open(name("127.0.0.118"), &sh, unterminated), STS_EINVAL);
    // No authentication request reached the simulator: each credential was refused on the plugin's
    // side.
    EXPECT_TRUE(requests_of(sim, OST_AUTHENTICATE_CLIENT).empty());
    EXPECT_EQ(open_handle_count.load(), 0);
}

/* Targeted replication: refused below server version 10; the composed name;
 * a certificate makes it an ordinary open; a targeted handle refuses most
 * operations but may be closed. */
TEST_F(ServerTest, targeted_replication)
{
    // A protocol 9 server is below version 10, so targeted replication through it must be refused.
    sim_t *old_sim = start_sim({"127.0.0.170"}, [](sim_config_t &c) { c.protocol = 9; });
    sim_t *sim = start_sim({"127.0.0.171"});
    sts_server_handle_t old_src = nullptr, src = nullptr, t = nullptr;
    ASSERT_EQ(open(name("127.0.0.170"), &old_src), 0);
    ASSERT_EQ(open(name("127.0.0.171"), &src), 0);
    // An empty credential with cert_len 0 selects the targeted path.
    sts_cred_t none = cred("", "", 0);

    EXPECT_EQ(ops_->open_target_server(old_src, "QUARVELIN:tgt:far", &none, "", &t),
              STS_ENOT_SUPPORTED);
    EXPECT_TRUE(logged("Targeted AIR behavior not supported with this Halvex version.  "));
    (void)old_sim;

    /* The target name went to the source's appliance with the source's
     * credentials (the simulator accepts names of targets opened through it). */
    sim_clear_requests(sim);
    ASSERT_EQ(ops_->open_target_server(src, "QUARVELIN:tgt:far", &none, "", &t), 0);
    EXPECT_TRUE(pgn_is_targeted(pgn_sh(t)));
    auto opens = requests_of(sim, OST_OPEN_SERVER);
    ASSERT_EQ(opens.size(), 1u);
    // The composed name joins the source's server name, the target's server part and the target's
    // host with underscores.
    EXPECT_EQ(opens[0].text, "quarvelin-sim_tgt_far");
    // The targeted open sends no user agent.
    EXPECT_EQ(requests_of(sim, OST_USER_AGENT).size(), 0u);
    // Three handles: old_src, src and t.
    EXPECT_EQ(open_handle_count.load(), 3);
    EXPECT_EQ(ops_->close_server(t), 0);
    t = nullptr;

    /* A certificate: an ordinary open of the named server. */
    sts_cred_t withcert = cred(SIM_USER, SIM_PASSWORD, 5);
    // cert_len 5 makes this an ordinary open of the named server, and the handle is not flagged
    // targeted.
    ASSERT_EQ(ops_->open_target_server(src, name("127.0.0.171").c_str(), &withcert, "", &t), 0);
    EXPECT_FALSE(pgn_is_targeted(pgn_sh(t)));

    /* Refusals on a targeted handle. */
    pgn_sh(t)->flags.fetch_or(PGN_SH_TARGETED_AIR);
    sts_lsu_list_handle_t list = nullptr;
    sts_lsu_t lsu{};
    lsu.sh = t;
    strcpy(lsu.lsu_name, "lsu-a");
    sts_lsu_info_v11_t info11{};
    sts_repl_entry_t e[1];
    sts_ioctl_autorep_args_t args = {{"a", "b", "c", "d", "e"}};
    EXPECT_EQ(ops_->open_lsu_list(t, nullptr, &list), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->label_lsu(&lsu, "x"), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->get_lsu_prop_byname(&lsu, &info11), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->get_lsu_replication_prop(&lsu, 1, e, 1, e), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->ioctl(t, STS_IOCTL_AUTOREP_REGISTER, &args), STS_ENOT_SUPPORTED);
    EXPECT_TRUE(logged("stspi_open_lsu_list_v11: Operation not supported with Targeted AIR."));
    sts_server_info_t sinfo{};
    // Server properties and close still work on a targeted handle.
    EXPECT_EQ(ops_->get_server_prop(t, &sinfo), 0);
    EXPECT_EQ(ops_->close_server(t), 0);
    EXPECT_EQ(ops_->close_server(src), 0);
    EXPECT_EQ(ops_->close_server(old_src), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ServerTest, control_operation)
{
    start_sim({"127.0.0.172"}, [](sim_config_t &c) { c.protocol = 3; });
    start_sim({"127.0.0.173"});
    sts_server_handle_t v3 = nullptr, v10 = nullptr;
    ASSERT_EQ(open(name("127.0.0.172"), &v3), 0);
    ASSERT_EQ(open(name("127.0.0.173"), &v10), 0);
    sts_ioctl_autorep_args_t args = {{"a", "b", "c", "d", "e"}};
    // holes has a null string in the middle of the five.
    sts_ioctl_autorep_args_t holes = {{"a", "b", nullptr, "d", "e"}};
    sts_detached_payload_t payload{};
    uint64_t id = 0;
    sts_ioctl_event_args_t ev{1, 0, &payload, &id};
    // Like ev but without the payload pointer.
    sts_ioctl_event_args_t ev_no_payload{1, 0, nullptr, &id};
    struct row_t {
        sts_server_handle_t sh;
        int cmd;
        void *args;
        int rc;
    } rows[] = {
        {nullptr, STS_IOCTL_AUTOREP_REGISTER, &args, STS_EINVAL},
        {v10, STS_IOCTL_AUTOREP_REGISTER, nullptr, STS_EINVAL},
        {v10, STS_IOCTL_AUTOREP_REGISTER, &holes, STS_EINVAL},
        {v10, STS_IOCTL_ADD_DETACHED_EVENT, nullptr, STS_EINVAL},
        {v10, STS_IOCTL_ADD_DETACHED_EVENT, &ev_no_payload, STS_EINVAL},
        {v10, 12345, nullptr, STS_ENOT_SUPPORTED},
        {v3, STS_IOCTL_AUTOREP_REGISTER, &args, STS_EINVAL},
        {v10, STS_IOCTL_AUTOREP_REGISTER, &args, 0},
        /* A detached event without fragments. */
        {v10, STS_IOCTL_ADD_DETACHED_EVENT, &ev, STS_EINVAL},
    };
    // In the table: a null handle, null args, a null string or a missing payload give STS_EINVAL;
    // an unknown command gives STS_ENOT_SUPPORTED; the protocol 3 server refuses registration with
    // STS_EINVAL; only full args on the v10 server succeed.
    for (const row_t &r : rows)
        EXPECT_EQ(ops_->ioctl(r.sh, r.cmd, r.args), r.rc) << r.cmd;
    EXPECT_EQ(ops_->close_server(v3), 0);
    EXPECT_EQ(ops_->close_server(v10), 0);
}

TEST_F(ServerTest, server_properties)
{
    start_sim({"127.0.0.174"}, [](sim_config_t &c) {
        c.cap_bits.clear();
        // The simulator offers every bit of 65 words of 32, that is bits 0 to 2079.
        for (int b = 0; b < 32 * 65; b++)
            c.cap_bits.push_back(b);
    });
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.174"), &sh), 0);
    sts_server_info_t info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(ops_->get_server_prop(sh, &info), 0);
    EXPECT_STREQ(info.name, "quarvelin-sim");
    EXPECT_EQ(info.max_connections, 64);
    int bits = 0;
    for (int b = 0; b < 32 * 65; b++)
        bits += (info.capabilities[b / 32] >> (b % 32)) & 1;
    // Only 33 of these reach the host record, and bit 481 is one of them.
    EXPECT_EQ(bits, 33);
    EXPECT_TRUE(info.capabilities[481 / 32] & (1u << (481 % 32)));
    EXPECT_TRUE(logged("MAXCONN 64"));
    EXPECT_EQ(ops_->close_server(sh), 0);

    memset(&info, 0, sizeof info);
    // The by-name call opens, reads and closes in one go, which is why the count is 0 at the end.
    // A wrong server part gives STS_ENODEV, and an address with no simulator gives
    // STS_ESERVER_DOWN.
    EXPECT_EQ(ops_->get_server_prop_byname(&session_, name("127.0.0.174").c_str(), &info), 0);
    EXPECT_EQ(info.max_connections, 64);
    EXPECT_EQ(ops_->get_server_prop_byname(&session_, name("127.0.0.174", "x").c_str(), &info),
              STS_ENODEV);
    EXPECT_EQ(ops_->get_server_prop_byname(&session_, name("127.0.0.198").c_str(), &info),
              STS_ESERVER_DOWN);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST(ServerInfo, protocol_9_passes_every_word_and_flags_are_0_or_1)
{
    ost_server_info in{};
    char nm[] = "srv";
    char tx[] = "text";
    in.server_name = nm;
    in.srv_text = tx;
    for (uint32_t &w : in.srv_caps)
        w = 0xFFFFFFFFu;
    // srv_bools[i] = i: only index 1 holds exactly 1.
    for (int i = 0; i < 8; i++)
        in.srv_bools[i] = i;
    sts_server_info_t out;
    memset(&out, 0, sizeof out);
    server_info_to_host(9, &out, &in);
    for (uint32_t w : out.capabilities)
        EXPECT_EQ(w, 0xFFFFFFFFu);
    // Only an input of exactly 1 comes out as 1; inputs 2 to 7 come out as 0, not as true.
    int want[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out.flag[i], want[i]);
    memset(&out, 0, sizeof out);
    // With protocol 10 the same all-ones words come out differently: word 64 is cleared and word 0
    // holds only bit 20.
    server_info_to_host(10, &out, &in);
    EXPECT_EQ(out.capabilities[64], 0u);
    EXPECT_EQ(out.capabilities[0], (1u << 20));
}

TEST_F(ServerTest, status_report_is_cut_into_lines)
{
    sim_t *sim = start_sim({"127.0.0.175"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.0.175"), &sh), 0);
    // 2000 characters of status text for OST_CREATE_IMAGE.
    sim_set_status_text(sim, OST_CREATE_IMAGE, std::string(2000, 'z'));
    pgn_log_server_status(pgn_sh(sh), OST_CREATE_IMAGE, 4);
    size_t first = 0, cont = 0, chars = 0;
    for (const std::string &m : messages()) {
        if (m.find("quarvelin-sim status: ") == 0)
            first++;
        else if (m.find("quarvelin-sim status (cont): ") == 0)
            cont++;
        else
            continue;
        // Each line is at most 1023 characters plus the newline, so 2000 characters need a first
        // line and at least one continuation. Counting 'z' across all of them shows nothing is
        // lost or repeated.
        EXPECT_LE(m.size(), 1024u); /* 1023 and the newline */
        chars += std::count(m.begin(), m.end(), 'z');
    }
    EXPECT_EQ(first, 1u);
    EXPECT_GE(cont, 1u);
    EXPECT_EQ(chars, 2000u);

    /* An empty text logs nothing. */
    auto status_lines = [this]() {
        size_t n = 0;
        for (const std::string &m : messages())
            n += m.find("quarvelin-sim status") == 0;
        return n;
    };
    size_t before = status_lines();
    pgn_log_server_status(pgn_sh(sh), OST_OPEN_IMAGE, 3);
    EXPECT_EQ(status_lines(), before);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* Eight threads open, list LSUs and close against one appliance. */
TEST_F(ServerTest, eight_concurrent_sessions)
{
    // One appliance, eight threads, three rounds each: 24 open, list and close cycles running at
    // the same time.
    start_sim({"127.0.0.140"});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([this, &failures]() {
            for (int round = 0; round < 3; round++) {
                sts_server_handle_t sh = nullptr;
                if (open(name("127.0.0.140"), &sh) != 0) {
                    failures++;
                    // A failed open gives no handle, so the round skips the close.
                    continue;
                }
                sts_lsu_list_handle_t list = nullptr;
                if (ops_->open_lsu_list(sh, nullptr, &list) != 0) {
                    failures++;
                } else {
                    char n[STS_MAX_LSU_NAME];
                    int count = 0;
                    while (ops_->list_lsu(list, n) == 0)
                        count++;
                    // Each listing must see exactly the three default LSUs.
                    if (count != 3)
                        failures++;
                    if (ops_->close_lsu_list(list) != 0)
                        failures++;
                }
                if (ops_->close_server(sh) != 0)
                    failures++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
    // After all threads, nothing is counted and terminate goes through.
    EXPECT_EQ(ops_->terminate(), 0);
}

} // namespace
