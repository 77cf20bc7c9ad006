/*
 * Receive framer tests: hand-built byte streams (raw::frame, from the header
 * field table) fed to the framer whole, one byte at a time and in chunks of
 * several sizes; the messages it cuts must be the same every way, and its
 * refusals must come at the same header.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "xcomm_framer.h"

namespace {

/* What the framer produced, as text: one entry per event that matters. */
struct outcome_t {
    std::vector<std::string> events;
    int error = 0;          /* first negative result, 0 if none */
    size_t unread = 0;      /* input bytes never asked for */
    size_t max_ask_neg = 0; /* largest read offered while negotiating */
};

/*
 * Plays the owner of a connection: answers NEED with up to `chunk` input
 * bytes (one "read" each), HEADER with a buffer of two scatter entries,
 * NEGOTIATE by accepting the command. Stops at the end of input or an error.
 */
outcome_t feed(const raw::bytes_t &in, size_t chunk, uint32_t peek_sz, bool negotiating = false)
{
    outcome_t out;
    xcomm_framer_t fr;
    xcomm_framer_init(&fr, peek_sz, 0);
    std::vector<uint8_t> body;
    size_t pos = 0;
    for (int guard = 0; guard < 1000000; guard++) {
        xcomm_frame_ev_t ev;
        int rc = xcomm_framer_step(&fr, negotiating, &ev);
        if (rc < 0) {
            out.error = rc;
            break;
        }
        if (rc == XCOMM_FEV_NEED) {
            size_t ask = 0;
            for (int i = 0; i < ev.iov_cnt; i++)
                ask += ev.iov[i].len;
            if (negotiating && ask > out.max_ask_neg)
                out.max_ask_neg = ask;
            size_t n = std::min({ask, chunk, in.size() - pos});
            if (n == 0)
                break;
            size_t left = n;
            for (int i = 0; i < ev.iov_cnt && left > 0; i++) {
                size_t t = std::min(left, ev.iov[i].len);
                memcpy(ev.iov[i].base, in.data() + pos, t);
                pos += t;
                left -= t;
            }
            xcomm_framer_got(&fr, n);
        } else if (rc == XCOMM_FEV_NEGOTIATE) {
            out.events.push_back("neg seq=" + std::to_string(ev.hdr.seq_no));
            xcomm_framer_accept_seq(&fr);
            negotiating = false;
        } else if (rc == XCOMM_FEV_HEADER) {
            body.assign(ev.size, 0xEE);
            uint32_t half = ev.size / 2;
            xcomm_sgl_t sgl[2] = {{half, body.data()}, {ev.size - half, body.data() + half}};
            EXPECT_EQ(xcomm_framer_begin(&fr, sgl, ev.size != 0 ? 2 : 0), 0);
        } else {
            out.events.push_back(std::string(ev.discard ? "stale " : "") + "type=" +
                                 std::to_string(ev.hdr.type) +
                                 " seq=" + std::to_string(ev.hdr.seq_no) + " body=" +
                                 std::string(body.begin(), body.end()));
        }
    }
    out.unread = in.size() - pos;
    return out;
}

using raw::cat;

struct stream_case_t {
    const char *name;
    raw::bytes_t in;
    bool negotiating;
    std::vector<std::string> want;
    int want_error;
};

std::vector<stream_case_t> stream_cases()
{
    std::string big(5000, 'x');
    big[0] = 'B';
    big[4999] = 'E';
    return {
        {"request", raw::frame(1, 7, 7, 0, 9, "hello"), false, {"type=1 seq=0 body=hello"}, 0},
        {"empty payload and ack",
         cat({raw::frame(4, 0, 3, 0, 0), raw::frame(5, 0, 1, 1, 0)}),
         false,
         {"type=4 seq=0 body=", "type=5 seq=1 body="},
         0},
        {"coalesced messages of every kind",
         cat({raw::frame(1, 1, 1, 0, 1, "abc"), raw::frame(2, 1, 1, 1, 2, "0123456789abcdef0123"),
              raw::frame(3, 0, 2, 2, 3, "n"), raw::frame(5, 0, 3, 3, 4, big)}),
         false,
         {"type=1 seq=0 body=abc", "type=2 seq=1 body=0123456789abcdef0123",
          "type=3 seq=2 body=n", "type=5 seq=3 body=" + big},
         0},
        /* A resent message keeps its number but takes a place in the count
         * (the sender counts it too): the next new one carries 2. */
        {"a stale sequence number is read and marked",
         cat({raw::frame(1, 0, 0, 0, 0, "a"), raw::frame(1, 0, 0, 0, 0, "dup"),
              raw::frame(1, 0, 0, 2, 0, "b"), raw::frame(1, 0, 0, 1, 0, "old")}),
         false,
         {"type=1 seq=0 body=a", "stale type=1 seq=0 body=dup", "type=1 seq=2 body=b",
          "stale type=1 seq=1 body=old"},
         0},
        {"a sequence number ahead is refused",
         cat({raw::frame(1, 0, 0, 0, 0, "a"), raw::frame(1, 0, 0, 2, 0, "b")}),
         false,
         {"type=1 seq=0 body=a"},
         XCOMM_ERR_RCV},
        {"type 0 is refused", raw::frame(0, 0, 0, 0, 0, "zz"), false, {}, XCOMM_ERR_NOSUP},
        {"type 7 is refused after a good message",
         cat({raw::frame(5, 0, 0, 0, 0, "ok"), raw::frame(7, 0, 0, 1, 0)}),
         false,
         {"type=5 seq=0 body=ok"},
         XCOMM_ERR_NOSUP},
        {"negotiation command then messages",
         cat({raw::frame(6, 0x55AA, 0xFFFF, 0, 0, "", 1, 0x010000),
              raw::frame(1, 0, 0, 1, 0, "after")}),
         true,
         {"neg seq=0", "type=1 seq=1 body=after"},
         0},
        {"while negotiating any header is a negotiation command",
         raw::frame(1, 0, 0, 0, 0, "payload"),
         true,
         {"neg seq=0"},
         0 /* its 7 payload bytes then wait as the start of a header */},
    };
}

TEST(XcommFramer, SameMessagesWhateverTheChunking)
{
    for (const auto &c : stream_cases()) {
        for (uint32_t peek : {24u, 36u, 40u}) {
            outcome_t whole = feed(c.in, c.in.size(), peek, c.negotiating);
            EXPECT_EQ(whole.events, c.want) << c.name << " peek " << peek;
            EXPECT_EQ(whole.error, c.want_error) << c.name << " peek " << peek;
            for (size_t chunk : {1, 2, 3, 7, 23, 24, 25, 41, 4096}) {
                outcome_t o = feed(c.in, chunk, peek, c.negotiating);
                EXPECT_EQ(o.events, whole.events) << c.name << " chunk " << chunk;
                EXPECT_EQ(o.error, whole.error) << c.name << " chunk " << chunk;
                if (c.want_error == 0) {
                    EXPECT_EQ(o.unread, 0u) << c.name << " chunk " << chunk;
                }
            }
        }
    }
}

/* While negotiating the framer never asks for bytes past the 24-byte command
 * (a TLS handshake may follow it in the socket), and outside negotiation
 * never past the peek area. */
TEST(XcommFramer, ReadsStopAtTheCommandAndThePeekArea)
{
    raw::bytes_t in = cat({raw::frame(6, 0x55AD, 0xFFFF, 0, 0, "", 1, 0x010002),
                           raw::bytes_t(100, 0x16)});
    xcomm_framer_t fr;
    xcomm_framer_init(&fr, 40, 0);
    xcomm_frame_ev_t ev;
    ASSERT_EQ(xcomm_framer_step(&fr, true, &ev), XCOMM_FEV_NEED);
    ASSERT_EQ(ev.iov_cnt, 1);
    EXPECT_EQ(ev.iov[0].len, 24u);
    memcpy(ev.iov[0].base, in.data(), 24);
    xcomm_framer_got(&fr, 24);
    ASSERT_EQ(xcomm_framer_step(&fr, true, &ev), XCOMM_FEV_NEGOTIATE);
    EXPECT_EQ(ev.hdr.rpc_id, 0x55AD);
    EXPECT_EQ(fr.peek_bytes_available, 0u);

    xcomm_framer_init(&fr, 30, 0);
    ASSERT_EQ(xcomm_framer_step(&fr, false, &ev), XCOMM_FEV_NEED);
    EXPECT_EQ(ev.iov[0].len, 30u);
}

/* The framer checks that the owner's buffers cover the announced size. */
TEST(XcommFramer, BuffersMustCoverTheAnnouncedSize)
{
    raw::bytes_t in = raw::frame(1, 0, 0, 0, 0, "twelve bytes");
    xcomm_framer_t fr;
    xcomm_framer_init(&fr, 24, 0);
    xcomm_frame_ev_t ev;
    ASSERT_EQ(xcomm_framer_step(&fr, false, &ev), XCOMM_FEV_NEED);
    memcpy(ev.iov[0].base, in.data(), 24);
    xcomm_framer_got(&fr, 24);
    ASSERT_EQ(xcomm_framer_step(&fr, false, &ev), XCOMM_FEV_HEADER);
    EXPECT_EQ(ev.size, 12u);
    uint8_t buf[16];
    xcomm_sgl_t short_sgl = {11, buf}, long_sgl = {13, buf}, five[5] = {};
    EXPECT_EQ(xcomm_framer_begin(&fr, &short_sgl, 1), XCOMM_ERR_BADMSG);
    EXPECT_EQ(xcomm_framer_begin(&fr, &long_sgl, 1), XCOMM_ERR_BADMSG);
    EXPECT_EQ(xcomm_framer_begin(&fr, five, 5), XCOMM_ERR_BADMSG);
    EXPECT_EQ(xcomm_framer_begin(&fr, nullptr, 0), XCOMM_ERR_BADMSG);
    /* Still waiting: the same header again. */
    ASSERT_EQ(xcomm_framer_step(&fr, false, &ev), XCOMM_FEV_HEADER);
    xcomm_sgl_t ok = {12, buf};
    EXPECT_EQ(xcomm_framer_begin(&fr, &ok, 1), 0);
    EXPECT_EQ(xcomm_framer_begin(&fr, &ok, 1), XCOMM_ERR_BADMSG); /* not twice */
}

} // namespace
