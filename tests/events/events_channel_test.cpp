/*
 * events_channel_test.cpp - event channels against one simulated appliance:
 * detached events added by the host and fetched in sequence order, payloads
 * of one and three fragments in one reply or several, buffers too small or
 * too large for the event, an event deleted before its payload, a delete
 * twice, events kept across a restart, and the refusals that send nothing.
 */
#include "events_fixture.h"

namespace {

TEST_F(EventsTest, detached_events_come_back_in_sequence_with_their_payloads)
{
    sim_t *sim = start_image_sim("127.0.12.2");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.2"), &sh), 0);
    uint64_t id1 = 0, id2 = 0, id3 = 0;
    // Each detached event is added through the server handle, and its sequence id is returned
    // through the last argument.
    ASSERT_EQ(add_event(sh, {frag("one", 11)}, &id1), 0);
    ASSERT_EQ(add_event(sh, {frag("a", 1), frag("b", 2, "lsu-b"), frag("c", 3)}, &id2), 0);
    ASSERT_EQ(add_event(sh, {frag("last", 99)}, &id3), 0);
    EXPECT_LT(id1, id2);
    EXPECT_LT(id2, id3);
    /* One first request saying more follows, then continuations, the last
     * one saying none follows. */
    auto firsts = requests_of(sim, OST_ADD_DETACHED_EVENT);
    auto contds = requests_of(sim, OST_ADD_DETACHED_EVENT_CONTD);
    ASSERT_EQ(firsts.size(), 3u);
    // Only the three-fragment event, the second one, announces that more follows in its first
    // request.
    EXPECT_EQ(firsts[1].value, 1);
    // Fragments b and c go as continuations; the last continuation's value of 0 ends the event.
    ASSERT_EQ(contds.size(), 2u);
    EXPECT_EQ(contds[0].value, 1);
    EXPECT_EQ(contds[1].value, 0);

    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.2"), &evc), 0);
    std::vector<uint64_t> seen;
    sts_event_t ev;
    sts_event_t second;
    // The channel is drained until get_event fails, and the event with id2 is kept for the payload
    // fetch below.
    while (ops_->get_event(evc, &ev) == 0) {
        EXPECT_EQ(ev.ev_kind, (uint64_t)STS_EVENT_DETACHED);
        EXPECT_EQ(ev.ev_body.detached.payload_type, (uint32_t)STS_PAYLOAD_IMAGE_DUP);
        EXPECT_STREQ(ev.ev_server, name("127.0.12.2").c_str());
        if (ev.ev_seqno == id2)
            second = ev;
        seen.push_back(ev.ev_seqno);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{id1, id2, id3}));
    // Once the channel is drained, it keeps reporting STS_ENO_EVENTS on every further call.
    EXPECT_EQ(ops_->get_event(evc, &ev), STS_ENO_EVENTS);

    /* Three fragments: the buffer of 36664 bytes is filled whole. */
    ASSERT_EQ(second.ev_body.detached.payload_len, 36664u);
    // payload_buffer sizes the buffer from the event's payload_len.
    std::vector<uint8_t> buf = payload_buffer(second);
    ASSERT_EQ(ops_->get_event_payload(sh, buf.data(), &second), 0);
    // The header names the appliance's own server, not the address-based name the channel was
    // opened with.
    EXPECT_STREQ(header_of(buf)->server_name, "quarvelin-sim");
    EXPECT_EQ(header_of(buf)->nfragments, 3u);
    const char *names[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; i++) {
        const sts_image_info_v10_t *r = record_of(buf, i);
        EXPECT_EQ(r->img_value0, 10u);
        EXPECT_EQ(r->img_def.img_value0, 10u);
        EXPECT_STREQ(r->img_def.img_basename, names[i]);
        EXPECT_STREQ(r->img_def.img_date, "20260101");
        EXPECT_STREQ(r->img_info_text512, name("127.0.12.2").c_str());
        // Only fragment b was added with lsu-b; the other two use the default lsu-a, and img_size
        // follows the sizes 1, 2 and 3 given to frag.
        EXPECT_STREQ(r->img_info_text1024, i == 1 ? "lsu-b" : "lsu-a");
        EXPECT_EQ(r->img_size, i + 1);
    }
    // All three fragments arrived in a single reply, so one payload request was enough.
    EXPECT_EQ(requests_of(sim, OST_GET_EVENT_PAYLOAD).size(), 1u);
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

TEST_F(EventsTest, payload_of_one_fragment_then_three_in_three_replies)
{
    sim_t *sim = start_image_sim("127.0.12.3");
    // The events are placed on the simulator before the server is opened, so the plugin finds them
    // already there.
    sim_events_add(sim, "quarvelin-sim", {{"solo", "d1", "lsu-a", "quarvelin-sim", 5, 0}});
    sim_events_set_reply_fragments(sim, 1);
    sim_events_add(sim, "quarvelin-sim",
                   {{"x", "d", "lsu-a", "p", 1, 0}, {"y", "d", "lsu-a", "p", 2, 0},
                    {"z", "d", "lsu-a", "p", 3, 0}});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.3"), &sh), 0);
    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.3"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    // The single-fragment payload is 12568 bytes, against 36664 for the three-fragment one in the
    // test above.
    EXPECT_EQ(ev.ev_body.detached.payload_len, 12568u);
    std::vector<uint8_t> one = payload_buffer(ev);
    ASSERT_EQ(ops_->get_event_payload(sh, one.data(), &ev), 0);
    EXPECT_STREQ(record_of(one, 0)->img_def.img_basename, "solo");
    EXPECT_EQ(requests_of(sim, OST_GET_EVENT_PAYLOAD).size(), 1u);

    /* The appliance hands out one fragment per reply: three exchanges. */
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    std::vector<uint8_t> three = payload_buffer(ev);
    ASSERT_EQ(ops_->get_event_payload(sh, three.data(), &ev), 0);
    auto reqs = requests_of(sim, OST_GET_EVENT_PAYLOAD);
    // The count is cumulative: one request for the single fragment, then three for the event whose
    // fragments come one per reply.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(record_of(three, 2)->img_size, 3u);
    EXPECT_STREQ(record_of(three, 1)->img_def.img_basename, "y");
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(EventsTest, buffers_that_disagree_with_the_event_are_refused)
{
    sim_t *sim = start_image_sim("127.0.12.4");
    sim_events_add(sim, "quarvelin-sim",
                   {{"x", "d", "lsu-a", "p", 1, 0}, {"y", "d", "lsu-a", "p", 2, 0}});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.4"), &sh), 0);
    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.4"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);

    /* Shorter than one fragment: refused before anything is sent or written. */
    sts_event_t small = ev;
    small.ev_body.detached.payload_len = PGN_PAYLOAD_MIN - 1;
    std::vector<uint8_t> buf(PGN_PAYLOAD_MIN - 1, 0xEE);
    EXPECT_EQ(ops_->get_event_payload(sh, buf.data(), &small), STS_ESOFTWARE);
    EXPECT_TRUE(requests_of(sim, OST_GET_EVENT_PAYLOAD).empty());
    // The buffer still holds its fill byte, which shows nothing was written into it.
    EXPECT_EQ(buf[0], 0xEE);

    /* A buffer for three fragments of a two-fragment event. */
    sts_event_t big = ev;
    // One extra record size makes the length claim three fragments.
    big.ev_body.detached.payload_len += STS_PAYLOAD_RECORD_SIZE;
    buf = payload_buffer(big);
    EXPECT_EQ(ops_->get_event_payload(sh, buf.data(), &big), STS_ESOFTWARE);
    // The mismatch is only found from the reply, which costs one request; the count below is 2,
    // one from this case and one from the empty reply.
    EXPECT_TRUE(logged("is different than what we expect (3)"));

    /* A reply that carries no fragment makes no progress: refused, not
     * asked again for ever. */
    sim_events_set_reply_fragments(sim, -1);
    buf = payload_buffer(ev);
    EXPECT_EQ(ops_->get_event_payload(sh, buf.data(), &ev), STS_ESOFTWARE);
    EXPECT_EQ(requests_of(sim, OST_GET_EVENT_PAYLOAD).size(), 2u);

    /* Inline events have no payload to fetch. */
    sts_event_t inl = ev;
    inl.ev_kind = STS_EVENT_INLINE;
    // Inline events are refused by their kind alone.
    EXPECT_EQ(ops_->get_event_payload(sh, buf.data(), &inl), STS_ENOT_SUPPORTED);
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(EventsTest, deleted_before_its_payload_and_deleted_twice)
{
    sim_t *sim = start_image_sim("127.0.12.5");
    sim_events_add(sim, "quarvelin-sim", {{"gone", "d", "lsu-a", "p", 1, 0}});
    sim_events_add(sim, "quarvelin-sim", {{"kept", "d", "lsu-a", "p", 1, 0}});
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.5"), &sh), 0);
    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.5"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    ASSERT_EQ(ops_->delete_event(sh, &ev), 0);
    std::vector<uint8_t> buf = payload_buffer(ev);
    // Once the event is deleted, its payload can no longer be fetched, and the plugin reports
    // STS_ENO_EVENTS instead of a generic error.
    EXPECT_EQ(ops_->get_event_payload(sh, buf.data(), &ev), STS_ENO_EVENTS);
    EXPECT_TRUE(logged("got deleted. Possibly from a different channel"));
    // A second delete of the same event reports STS_ENO_EVENTS, not success.
    EXPECT_EQ(ops_->delete_event(sh, &ev), STS_ENO_EVENTS);
    /* The channel goes on with the next one. */
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    buf = payload_buffer(ev);
    ASSERT_EQ(ops_->get_event_payload(sh, buf.data(), &ev), 0);
    EXPECT_STREQ(record_of(buf, 0)->img_def.img_basename, "kept");
    std::vector<sim_event_t> left;
    // Fetching a payload does not remove the event; only the explicit delete did.
    ASSERT_TRUE(sim_events_list(sim, &left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].images[0].basename, "kept");
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(EventsTest, events_stay_across_a_restart_and_numbers_keep_rising)
{
    qvtest::temp_dir store;
    sim_t *sim = start_image_sim("127.0.12.6", store.path());
    uint64_t first = sim_events_add(sim, "quarvelin-sim", {{"old", "d", "lsu-a", "p", 7, 0}});
    uint64_t dropped = sim_events_add(sim, "quarvelin-sim", {{"tmp", "d", "lsu-a", "p", 7, 0}});
    ASSERT_NE(first, 0u);
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.6"), &sh), 0);
    sts_event_t tmp;
    // The event is all zero except for its sequence number, and that alone is enough for
    // delete_event.
    memset(&tmp, 0, sizeof tmp);
    tmp.ev_seqno = dropped;
    ASSERT_EQ(ops_->delete_event(sh, &tmp), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
    sim_stop(sim);
    sims_.clear();

    // The new simulator reuses the same store directory, so the events kept there survive the
    // restart.
    sim = start_image_sim("127.0.12.6", store.path());
    uint64_t later = sim_events_add(sim, "quarvelin-sim", {{"new", "d", "lsu-a", "p", 1, 0}});
    // Sequence numbers keep rising after the restart and do not reuse the deleted one.
    EXPECT_GT(later, dropped);
    sts_evc_handle_t evc = nullptr;
    ASSERT_EQ(open_channel(name("127.0.12.6"), &evc), 0);
    sts_event_t ev;
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    // The event kept in the store comes back first, and the deleted one is gone.
    EXPECT_EQ(ev.ev_seqno, first);
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    EXPECT_EQ(ev.ev_seqno, later);
    EXPECT_EQ(ops_->get_event(evc, &ev), STS_ENO_EVENTS);
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
    /* A channel that starts after the first event skips it. */
    ASSERT_EQ(open_channel(name("127.0.12.6"), &evc, first), 0);
    ASSERT_EQ(ops_->get_event(evc, &ev), 0);
    EXPECT_EQ(ev.ev_seqno, later);
    EXPECT_EQ(ops_->close_evchannel(evc), 0);
}

TEST_F(EventsTest, refusals_send_nothing)
{
    sim_t *sim = start_image_sim("127.0.12.7");
    sts_server_handle_t sh = nullptr;
    ASSERT_EQ(open(name("127.0.12.7"), &sh), 0);
    // The requests made while opening are cleared, so the final check sees only what the refusals
    // sent.
    sim_clear_requests(sim);
    /* Push delivery opens no connection. */
    sts_cred_t c = cred();
    sts_evc_handle_t evc = nullptr;
    sts_event_t buf;
    EXPECT_EQ(ops_->open_evchannel(&session_, name("127.0.12.7").c_str(), &c, "", nullptr, &buf,
                                   0, 0, &evc),
              STS_ENOT_SUPPORTED);
    // The refused open leaves the channel handle null.
    EXPECT_EQ(evc, nullptr);
    /* A detached event without fragments, and a server-information one. */
    EXPECT_EQ(add_event(sh, {}), STS_EINVAL);
    sts_detached_fragment_t f = frag("x");
    sts_detached_payload_t p{1, 0, &f};
    uint64_t id = 0;
    sts_ioctl_event_args_t a{0, 0, &p, &id};
    EXPECT_EQ(ops_->ioctl(sh, STS_IOCTL_ADD_DETACHED_EVENT, &a), STS_ENOT_SUPPORTED);
    // None of the three refusals sent a request to the appliance.
    EXPECT_TRUE(sim_requests(sim).empty());
    EXPECT_EQ(ops_->close_server(sh), 0);
    EXPECT_EQ(open_handle_count.load(), 0);
}

} // namespace
