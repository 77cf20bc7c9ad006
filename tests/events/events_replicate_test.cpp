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
        });
    }

    sim_t *a_ = nullptr;
    sim_t *b_ = nullptr;
};

TEST_F(ReplicateTest, a_completed_backup_on_a_becomes_one_event_on_b)
{
    start_pair("127.0.12.40", "127.0.12.41");
    sts_server_handle_t sa = nullptr, sb = nullptr;
    ASSERT_EQ(open(name("127.0.12.40"), &sa), 0);
    ASSERT_EQ(open(name("127.0.12.41", "partner"), &sb), 0);
    std::vector<uint8_t> data = pattern(700 * 1024 + 9, 11), back;
    ASSERT_EQ(backup(sa, "nightly", data, 64 * 1024), 0);
    /* Not on the partner's LSU: nothing to replicate. */
    ASSERT_EQ(backup(sa, "local", pattern(10, 1), 0, "lsu-c"), 0);
    ASSERT_TRUE(sim_async_wait_ended(a_, 30000));

    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.41", "partner"), &evc), 0);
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
