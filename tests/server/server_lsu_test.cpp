/*
 * server_lsu_test.cpp - LSU lists, properties in both record shapes, labels and
 * replication partners against the simulated appliance.
 */
#include "pgnlsu.h"
#include "server_fixture.h"

namespace {

// The LSU operations take a server handle plus a name. snprintf cuts a name longer than lsu_name
// and always terminates it.
sts_lsu_t lsu_ref(sts_server_handle_t sh, const char *name)
{
    sts_lsu_t l;
    memset(&l, 0, sizeof l);
    l.sh = sh;
    snprintf(l.lsu_name, sizeof l.lsu_name, "%s", name);
    return l;
}

TEST_F(ServerTest, lsu_list_to_the_end_and_past_it)
{
    sim_t *sim = start_sim({"127.0.18.160"});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.18.160"), &sh), 0);
    sts_lsu_list_handle_t list = nullptr;
    ASSERT_EQ(ops_->open_lsu_list(sh, nullptr, &list), 0);
    // The server handle and the list count one each; closing the list brings the count back to 1.
    EXPECT_EQ(open_handle_count.load(), 2);
    std::vector<std::string> names;
    char n[STS_MAX_LSU_NAME];
    int rc;
    while ((rc = ops_->list_lsu(list, n)) == 0)
        names.push_back(n);
    EXPECT_EQ(rc, STS_ENO_MORE);
    // Asking again past the end keeps returning STS_ENO_MORE; the list neither fails nor starts
    // over.
    EXPECT_EQ(ops_->list_lsu(list, n), STS_ENO_MORE);
    EXPECT_EQ(names, (std::vector<std::string>{"lsu-a", "lsu-b", "lsu-c"}));
    EXPECT_EQ(ops_->close_lsu_list(list), 0);
    EXPECT_EQ(open_handle_count.load(), 1);

    /* With a definition only that LSU is listed (all-LSUs 0). */
    sts_lsu_def_v11_t def;
    // Zeroing def leaves its all-LSUs field at 0, so only the named LSU is listed.
    memset(&def, 0, sizeof def);
    strcpy(def.lsu_name, "lsu-b");
    ASSERT_EQ(ops_->open_lsu_list(sh, &def, &list), 0);
    EXPECT_EQ(ops_->list_lsu(list, n), 0);
    EXPECT_STREQ(n, "lsu-b");
    EXPECT_EQ(ops_->list_lsu(list, n), STS_ENO_MORE);

    /* A close the server refuses comes back translated, and the list stays
     * open for another close; it is counted down at the refusal already, so
     * a host that gives up on it can still terminate. */
    sim_fault_t f;
    f.msg = OST_CLOSE_LSU_LIST;
    // count 1 makes the fault hit a single request, so the second close below goes through to the
    // server.
    f.count = 1;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR_INVALID;
    sim_set_fault(sim, &f);
    // The server's invalid-argument status reaches the host as STS_EINVAL.
    EXPECT_EQ(ops_->close_lsu_list(list), STS_EINVAL);
    EXPECT_EQ(open_handle_count.load(), 1);
    EXPECT_EQ(ops_->close_lsu_list(list), 0);
    // Still 1 after the successful retry: the list was counted down at the refusal and is not
    // counted down a second time.
    EXPECT_EQ(open_handle_count.load(), 1);

    /* A failed open leaves nothing behind. */
    f.msg = OST_OPEN_LSU_LIST;
    f.status = SIM_ERR(17);
    sim_set_fault(sim, &f);
    list = nullptr;
    // The refused open returns the server's error in translated form and leaves list null.
    EXPECT_EQ(ops_->open_lsu_list(sh, nullptr, &list), 2060017);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ops_->close_server(sh), 0);
    // Zero after closing the server shows that the failed list open left nothing counted.
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(ServerTest, lsu_properties_labels_and_partners)
{
    sim_t *sim = start_sim({"127.0.18.161"});
    // lsu-a gets 2^39 bytes used against the 2^40 capacity checked below: exactly half, which is
    // why "(50%)" is logged.
    ASSERT_EQ(sim_store_lsu_set_used(sim_store(sim), "lsu-a", 1ull << 39), 0);
    // Two source partners and one target partner, so the call below fills both source slots and
    // only one of the two target slots.
    ASSERT_EQ(sim_store_repl_add(sim_store(sim), "lsu-a", {"src1", "lsu-s1", SIM_REPL_SOURCE}), 0);
    ASSERT_EQ(sim_store_repl_add(sim_store(sim), "lsu-a", {"src2", "lsu-s2", SIM_REPL_SOURCE}), 0);
    ASSERT_EQ(sim_store_repl_add(sim_store(sim), "lsu-a", {"tgt1", "lsu-t1", SIM_REPL_TARGET}), 0);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.18.161"), &sh), 0);
    sts_lsu_t a = lsu_ref(sh, "lsu-a");

    // The label is set first, so the property read that follows must return it.
    EXPECT_EQ(ops_->label_lsu(&a, "weekly"), 0);
    sts_lsu_info_v11_t i11;
    memset(&i11, 0, sizeof i11);
    ASSERT_EQ(ops_->get_lsu_prop_byname(&a, &i11), 0);
    // A version 11 server answers with version 11 records: both the info record and its definition
    // carry 11.
    EXPECT_EQ(i11.version, 11u);
    EXPECT_EQ(i11.lsu_def.version, 11u);
    EXPECT_STREQ(i11.lsu_def.lsu_name, "lsu-a");
    EXPECT_STREQ(i11.lsu_def.lsu_label, "weekly");
    EXPECT_EQ(i11.lsu_def.lsu_value2, 262144u);
    EXPECT_EQ(i11.used, 1ull << 39);
    EXPECT_TRUE(logged("(50%)"));

    sts_lsu_info_v9_t i9;
    memset(&i9, 0, sizeof i9);
    // pgn_get_lsu_prop_byname fills the older v9 shape directly; that shape carries the server
    // name and the capacity.
    ASSERT_EQ(pgn_get_lsu_prop_byname(&a, &i9), 0);
    EXPECT_STREQ(i9.server_name, "quarvelin-sim");
    EXPECT_EQ(i9.capacity, 1ull << 40);

    sts_lsu_t missing = lsu_ref(sh, "nosuch");
    // An unknown LSU gives STS_ENOENT both when reading properties and when labelling.
    EXPECT_EQ(ops_->get_lsu_prop_byname(&missing, &i11), STS_ENOENT);
    EXPECT_EQ(ops_->label_lsu(&missing, "x"), STS_ENOENT);

    /* A label answered without a reply record fails cleanly. */
    sim_fault_t f;
    f.msg = OST_LABEL_LSU;
    f.count = 1;
    // With the status in the header, no reply record follows, and the label call returns STS_ENET
    // instead of reading one.
    f.status_where = SIM_STATUS_HEADER;
    f.status = SIM_ERR(17);
    sim_set_fault(sim, &f);
    EXPECT_EQ(ops_->label_lsu(&a, "y"), STS_ENET);

    sts_repl_entry_t src[2], tgt[2];
    memset(src, 0, sizeof src);
    memset(tgt, 0, sizeof tgt);
    ASSERT_EQ(ops_->get_lsu_replication_prop(&a, 2, src, 2, tgt), 0);
    // Partner server names come back with the vendor prefix added: src1 becomes "QUARVELIN:src1".
    // tgt[1] stays empty because the store holds only one target.
    EXPECT_STREQ(src[0].server_name, "QUARVELIN:src1");
    EXPECT_STREQ(src[0].lsu_name, "lsu-s1");
    EXPECT_STREQ(src[1].server_name, "QUARVELIN:src2");
    EXPECT_STREQ(tgt[0].server_name, "QUARVELIN:tgt1");
    EXPECT_STREQ(tgt[1].server_name, "");
    // The plugin sends exactly one close request for the replication-property query it opened.
    EXPECT_EQ(requests_of(sim, OST_LSU_REPL_PROP_CLOSE_V11).size(), 1u);
    // No room in either array, or a null array with a nonzero count, is refused with STS_EINVAL.
    EXPECT_EQ(ops_->get_lsu_replication_prop(&a, 0, src, 0, tgt), STS_EINVAL);
    EXPECT_EQ(ops_->get_lsu_replication_prop(&a, 1, nullptr, 0, tgt), STS_EINVAL);

    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(ServerTest, old_servers_get_version_11_records_from_version_9_properties)
{
    // A protocol 3 server must get version 9 property requests.
    sim_t *sim = start_sim({"127.0.18.162"}, [](sim_config_t &c) { c.protocol = 3; });
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.18.162"), &sh), 0);
    sts_lsu_t a = lsu_ref(sh, "lsu-a");
    sts_lsu_info_v11_t i11;
    // 0xAB fills every byte, so a field the conversion leaves unset would show. lsu_word5 reading
    // 0 proves that fields the v9 reply lacks are cleared.
    memset(&i11, 0xAB, sizeof i11);
    ASSERT_EQ(ops_->get_lsu_prop_byname(&a, &i11), 0);
    EXPECT_EQ(i11.version, 9u);
    EXPECT_EQ(i11.lsu_def.version, 9u);
    EXPECT_EQ(i11.lsu_def.lsu_word5, 0);
    EXPECT_STREQ(i11.lsu_def.lsu_name, "lsu-a");
    // The plugin picks the older request for this server: no v11 request and exactly one v9
    // request.
    EXPECT_EQ(requests_of(sim, OST_GET_LSU_PROP_BYNAME_V11).size(), 0u);
    EXPECT_EQ(requests_of(sim, OST_GET_LSU_PROP_BYNAME).size(), 1u);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST(LsuFixup, vendor_prefix_and_truncation)
{
    char n[STS_MAX_SERVER_NAME];
    strcpy(n, "ost1");
    vendor_prefix_fixup(nullptr, n);
    EXPECT_STREQ(n, "QUARVELIN:ost1");
    // 505 characters plus the 10-character prefix would be 515, so the result is cut to 511 and
    // the prefix is kept at the front.
    std::string longname(505, 'x');
    strcpy(n, longname.c_str());
    vendor_prefix_fixup(nullptr, n);
    EXPECT_EQ(strlen(n), 511u);
    EXPECT_EQ(std::string(n).substr(0, 10), "QUARVELIN:");
}

} // namespace
