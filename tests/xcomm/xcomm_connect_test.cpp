/*
 * Client connect edge cases against a raw-socket listener on 127.0.0.5:
 * an endpoint shut down by another thread while a connect is inside its
 * negotiation (the connect's record must outlive it: run under TSan and
 * ASan), and names longer than the endpoint holds (refused, never cut).
 */
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "raw_peer.h"
#include "xcomm.h"

namespace {

const char *IP = "127.0.0.5";

class XcommConnect : public ClientEndpointTest {
  protected:
    XcommConnect() : ClientEndpointTest(IP) {}

    bool shutting_down()
    {
        std::lock_guard<std::recursive_mutex> lk(endp.lock);
        return (endp.state & XCOMM_ENDP_SHUTDOWN) != 0;
    }
};

/* The shutdown starts while the connect waits for the negotiation reply; the
 * reply then arrives. The connect must fail cleanly and the shutdown finish
 * only after it, with the endpoint's tables untouched by the connect. */
TEST_F(XcommConnect, ShutdownWhileAnotherThreadConnects)
{
    const xcomm_timeout_t bound{10, 0};
    int rc = 1;
    std::thread connector([&] { rc = xcomm_endp_open_bounded(&ctx, &endp, name.c_str(), &bound); });
    ps = raw::accept_within(ls, 5000);
    EXPECT_GE(ps, 0);
    if (ps >= 0) { /* the connect is now in its negotiation */
        EXPECT_EQ(raw::read_n(ps, 24).size(), 24u);
    }

    std::thread stopper([&] { xcomm_endp_shutdown(&ctx, &endp); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!shutting_down() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(shutting_down());
    if (ps >= 0)
        raw::write_all(ps, raw::frame(6, 0x55AA, 0, 0, 0, "", 1, 0x010000));
    connector.join();
    stopper.join();
    EXPECT_EQ(rc, XCOMM_ERR_CONN);
    EXPECT_TRUE(ps >= 0 && raw::sees_eof(ps));
    EXPECT_EQ(endp.state, 0u);
}

/* A name longer than the endpoint holds is refused before any connect; the
 * longest one it holds is kept whole. */
TEST_F(XcommConnect, OverlongNamesAreRefusedNotCut)
{
    const xcomm_timeout_t bound{5, 0};
    std::string pad = "127.0.0." + std::string(XCOMM_ENDP_NAME_LEN, '0') + "5";
    std::string too_long = std::to_string(port) + "@" + pad;
    EXPECT_EQ(xcomm_endp_open_bounded(&ctx, &endp, too_long.c_str(), &bound), XCOMM_ERR_NAME);

    std::string host = "127.0.0." + std::string(XCOMM_ENDP_NAME_LEN, '0');
    std::string longest = std::to_string(port) + "@" + host;
    longest.resize(XCOMM_ENDP_NAME_LEN - 1);
    longest += "5";
    ASSERT_EQ(longest.size(), (size_t)XCOMM_ENDP_NAME_LEN);
    int rc = -1;
    std::thread t([&] { rc = xcomm_endp_open_bounded(&ctx, &endp, longest.c_str(), &bound); });
    ps = raw::accept_within(ls, 5000);
    if (ps >= 0 && raw::read_n(ps, 24).size() == 24)
        raw::write_all(ps, raw::frame(6, 0x55AA, 0, 0, 0, "", 1, 0x010000));
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(endp.name), longest);
}

} // namespace
