/*
 * events_replicate_test.cpp - automatic image replication between two
 * simulated appliances: a backup completed on A's LSU with a partner (--repl)
 * is copied to B in the background and B queues one image-duplication event
 * whose payload names the image; the image restores from B byte for byte;
 * an incomplete backup replicates nothing; B keeps the event across a
 * restart until it is deleted.
 */
#include <algorithm>

#include "events_fixture.h"

namespace {

class ReplicateTest : public EventsTest {
  protected:
    /* A on a_addr replicating lsu-a to B ("partner") on b_addr, lsu-b. */
    void start_pair(const std::string &a_addr, const std::string &b_addr,
                    const std::string &b_store = "")
    {
        b_ = start_sim({b_addr}, [&](sim_config_t &c) {
            c.name = "partner";
            c.dm_port = 0;
            c.store_dir = b_store;
        });
        a_ = start_sim({a_addr}, [&](sim_config_t &c) {
            c.dm_port = 0;
            c.repl_partners = {"lsu-a=partner@" + b_addr + "/lsu-b"};
            c.grant_velt = grant_velt_;
        });
    }

    void replicate_and_import(const std::string &a_addr, const std::string &b_addr, size_t size);

    bool grant_velt_ = false;

    sim_t *a_ = nullptr;
    sim_t *b_ = nullptr;
};

/* A backup of `size` bytes on A, then one event on B naming it, and the
 * image restores from B byte for byte. */
void ReplicateTest::replicate_and_import(const std::string &a_addr, const std::string &b_addr,
                                         size_t size)
{
    start_pair(a_addr, b_addr);
    sts_server_handle_t sa = nullptr, sb = nullptr;
    ASSERT_EQ(open(name(a_addr), &sa), 0);
    ASSERT_EQ(open(name(b_addr, "partner"), &sb), 0);
    std::vector<uint8_t> data = pattern(size, 11), back;
    ASSERT_EQ(backup(sa, "nightly", data, 64 * 1024), 0) << [&] {
        std::string all;
        for (const std::string &m : messages())
            all += m;
        return all;
    }();
    /* Not on the partner's LSU: nothing to replicate. */
    ASSERT_EQ(backup(sa, "local", pattern(10, 1), 0, "lsu-c"), 0);
    ASSERT_TRUE(sim_async_wait_ended(a_, 30000));

    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name(b_addr, "partner"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    EXPECT_EQ(ev.ev_body.detached.payload_len, 12568u);
    std::vector<uint8_t> buf = payload_buffer(ev);
    ASSERT_EQ(ops_->get_event_payload(sb, buf.data(), &ev), 0);
    const sts_image_info_v10_t *r = record_of(buf, 0);
    EXPECT_STREQ(r->img_def.img_basename, "nightly");
    EXPECT_STREQ(r->img_info_text1024, "lsu-b");
    EXPECT_EQ(r->img_size, data.size());
    EXPECT_EQ(ops_->get_event(evc, &ev), STS_ENO_EVENTS);
    /* The host imports it: the image restores from B. */
    ASSERT_EQ(restore(sb, "nightly", &back, 100000, "lsu-b"), 0);
    EXPECT_TRUE(back == data);
    std::vector<sim_event_t> on_a;
    ASSERT_TRUE(sim_events_list(a_, &on_a));
    EXPECT_TRUE(on_a.empty());
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    EXPECT_EQ(ops_->close_server(sb), 0);
    EXPECT_EQ(ops_->close_server(sa), 0);
}

TEST_F(ReplicateTest, a_completed_backup_on_a_becomes_one_event_on_b)
{
    replicate_and_import("127.0.12.40", "127.0.12.41", 700 * 1024 + 9);
}

/* An image block transfer stored on A has an empty data file there: A sends
 * the bytes it assembles from its store, never the empty file. */
TEST_F(ReplicateTest, a_block_transfer_backup_replicates_its_bytes)
{
    ost_parse_line("IO_PATH=4");
    grant_velt_ = true;
    replicate_and_import("127.0.12.44", "127.0.12.45", 3 * 1024 * 1024 + 17);
}

TEST_F(ReplicateTest, incomplete_backups_stay_home_and_events_outlive_a_restart_of_b)
{
    qvtest::temp_dir store;
    start_pair("127.0.12.42", "127.0.12.43", store.path());
    sts_server_handle_t sa = nullptr;
    ASSERT_EQ(open(name("127.0.12.42"), &sa), 0);
    sts_lsu_t l = lsu(sa);
    sts_image_def_v10_t d = def("partial");
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(ops_->create_image(&l, &d, 0, &img), 0);
    EXPECT_EQ(ops_->close_image(img, 0), 0);
    ASSERT_EQ(backup(sa, "whole", pattern(5000, 2), 0), 0);
    ASSERT_TRUE(sim_async_wait_ended(a_, 30000));
    EXPECT_EQ(ops_->close_server(sa), 0);

    std::vector<sim_event_t> events;
    ASSERT_TRUE(sim_events_list(b_, &events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].images[0].basename, "whole");
    uint64_t seq = events[0].seqno;
    sim_stop(b_);
    sims_.erase(std::find(sims_.begin(), sims_.end(), b_));
    b_ = start_sim({"127.0.12.43"}, [&](sim_config_t &c) {
        c.name = "partner";
        c.dm_port = 0;
        c.store_dir = store.path();
    });
    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.43", "partner"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    EXPECT_EQ(ev.ev_seqno, seq);
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
}

} // namespace
