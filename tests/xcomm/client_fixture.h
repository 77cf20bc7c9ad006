/*
 * client_fixture.h - a client endpoint and a raw-socket listener for it on
 * one loopback address (port 0), torn down in the right order. The raw peer
 * socket `ps` is closed at the end when a test accepted one.
 */
#ifndef QV_TEST_CLIENT_FIXTURE_H
#define QV_TEST_CLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <string>

#include "raw_peer.h"
#include "xcomm.h"

class ClientEndpointTest : public ::testing::Test {
  protected:
    explicit ClientEndpointTest(const char *ip) : ip_(ip) {}

    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    int ls = -1, ps = -1;
    uint16_t port = 0;
    std::string name; /* "port@ip" of the listener */

    void SetUp() override
    {
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
        ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 8, 0), 0);
        ls = raw::listen_on(ip_, &port);
        ASSERT_GE(ls, 0);
        name = std::to_string(port) + "@" + ip_;
    }

    void TearDown() override
    {
        xcomm_endp_shutdown(&ctx, &endp);
        xcomm_endp_release(&ctx, &endp);
        xcomm_ctx_shutdown(&ctx);
        if (ps >= 0)
            close(ps);
        if (ls >= 0)
            close(ls);
    }

  private:
    const char *ip_;
};

#endif
