/*
 * server_fixture.h - a plugin initialised in a base directory of its own,
 * simulated appliances started in-process on addresses the test chooses,
 * and helpers to build credentials and server names.
 */
#ifndef QV_SERVER_FIXTURE_H
#define QV_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dm_util.h"
#include "log.h"
#include "pgnconfig.h"
#include "pgnentry.h"
#include "pgnserver.h"
#include "sim.h"
#include "sts_err.h"
#include "test_util.h"

#define SIM_USER "backup"
#define SIM_PASSWORD "s3cret-phrase"

/* Each test gets a plugin of its own. SetUp points WINDIR at a private temporary directory, writes
   the plugin's .ini there, resets the plugin's process-wide counters and calls stspi_init for the
   version 11 table. TearDown stops every simulator the test started and resets those globals
   again, so handles or a log left by one test cannot reach the next. */
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        /* The overrides are kept as members so the variables stay set for the whole test. WINDIR
           must be set before stspi_init runs, so the plugin reads the .ini written below from this
           test's directory. */
        windir_ = std::make_unique<qvtest::env_override>("WINDIR", dir_.path().c_str());
        logswitch_ = std::make_unique<qvtest::env_override>("QUARVELIN_PLUGIN_LOG", nullptr);
        /* With DEBUG_LEVEL=debug, messages at debug level are offered too, and logged() can find
           them. */
        qvtest::write_file(dir_.file("libstspiQUARVELIN.ini"), "DEBUG_LEVEL=debug\n");
        /* The reset also runs before init, not only in TearDown, so a test that stopped halfway
           with handles still counted cannot skew this init or the counts the next test checks. */
        reset_plugin();
        sts_plugin_info_t info;
        memset(&info, 0, sizeof info);
        /* A fatal failure in SetUp skips the test body, so ops_ is never used while it is unset. */
        ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
        ops_ = static_cast<const sts_ops_v11_t *>(info.ops);
        /* Every open goes through session_, so the plugin's messages for it reach capture, with
           this fixture as user_data; messages() and logged() read them from there. */
        session_.log_fn = &ServerTest::capture;
        session_.user_data = this;
    }

    void TearDown() override
    {
        /* Stops each simulator start_sim registered, including any whose pointer the test threw
           away. */
        for (sim_t *s : sims_)
            sim_stop(s);
        sims_.clear();
        reset_plugin();
    }

    /* Puts the plugin's globals back to the values this fixture starts from: no init, no open
       handles, API version 9, no log, and reset configuration and data-mover settings. It works
       without terminate, so it also works when a test left handles open. */
    static void reset_plugin()
    {
        plugin_init_count.store(0);
        open_handle_count.store(0);
        api_version_in_use.store(9);
        /* Closed and set to null so no log handle carries over into the next test. */
        if (plugin_log != nullptr) {
            log_close(plugin_log);
            plugin_log = nullptr;
        }
        pgn_config_reset();
        dm_util_reset_settings();
    }

    /* Starts an appliance on `addrs`; `tweak` may change the configuration. */
    sim_t *start_sim(const std::vector<std::string> &addrs,
                     const std::function<void(sim_config_t &)> &tweak = nullptr)
    {
        /* Defaults: the fixture's account and three LSUs, lsu-a to lsu-c, which the listing tests
           count. tweak runs afterwards, so it can override any of them, for example the protocol. */
        sim_config_t c;
        c.listen = addrs;
        c.user = SIM_USER;
        c.password = SIM_PASSWORD;
        c.lsus = {"lsu-a", "lsu-b", "lsu-c"};
        c.log_level = 2;
        if (tweak)
            tweak(c);
        sim_t *s = nullptr;
        int rc = sim_start(&c, &s);
        /* EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. A
           failed start is recorded, nullptr is returned, and callers ASSERT on the result. */
        EXPECT_EQ(rc, 0) << "sim on " << addrs[0];
        /* Only started simulators are kept, so TearDown never calls sim_stop on null. */
        if (s != nullptr)
            sims_.push_back(s);
        return s;
    }

    /* Lays out user and password as two NUL-terminated strings back to back in data; for example,
       user "backup" and password "pw" fill it with "backup\0pw\0". Both strings together must fit
       in data. A nonzero cert_len marks a credential that carries a certificate. */
    static sts_cred_t cred(const std::string &user = SIM_USER,
                           const std::string &pass = SIM_PASSWORD, int32_t cert_len = 0)
    {
        sts_cred_t c;
        memset(&c, 0, sizeof c);
        c.cert_len = cert_len;
        memcpy(c.data, user.c_str(), user.size() + 1);
        memcpy(c.data + user.size() + 1, pass.c_str(), pass.size() + 1);
        return c;
    }

    static std::string name(const std::string &addr, const std::string &server = "quarvelin-sim")
    {
        return "QUARVELIN:" + server + ":" + addr;
    }

    /* Opens a server through the table; returns the STS code. */
    int open(const std::string &server_name, sts_server_handle_t *sh,
             const sts_cred_t &c = cred())
    {
        return ops_->open_server(&session_, server_name.c_str(), &c, "", sh);
    }

    /* Requests of `msg` the simulator recorded. */
    static std::vector<sim_request_t> requests_of(sim_t *s, uint32_t msg)
    {
        /* The simulator's record keeps growing across a test until sim_clear_requests, so counts
           include every earlier exchange with the same simulator. */
        std::vector<sim_request_t> out;
        for (const sim_request_t &r : sim_requests(s))
            if (r.msg == msg)
                out.push_back(r);
        return out;
    }

    /* The listen address OST_OPEN_SERVER arrived on. */
    static std::string open_address(sim_t *s)
    {
        /* Takes the first open only; returns an empty string if the server was never opened. */
        for (const sim_request_t &r : sim_requests(s))
            if (r.msg == OST_OPEN_SERVER)
                return r.local_addr;
        return "";
    }

    /* Messages the plugin offered to the host's log callback. */
    std::vector<std::string> messages()
    {
        /* Returns a copy taken under the lock, so callers can iterate while plugin threads are
           still logging. */
        std::lock_guard<std::mutex> g(msg_lock_);
        return messages_;
    }
    bool logged(const std::string &needle)
    {
        for (const std::string &m : messages())
            if (m.find(needle) != std::string::npos)
                return true;
        return false;
    }

    /* Can be called from several plugin threads at once, as in eight_concurrent_sessions, which is
       why it takes the lock. msg is copied into a std::string, so the plugin may reuse its buffer
       once the call returns. The level is ignored. */
    static void capture(void *user, const char *msg, int)
    {
        auto *self = static_cast<ServerTest *>(user);
        std::lock_guard<std::mutex> g(self->msg_lock_);
        self->messages_.push_back(msg);
    }

    /* Members are destroyed in reverse order, so dir_, declared first, outlives the WINDIR
       override that points at it. */
    qvtest::temp_dir dir_;
    std::unique_ptr<qvtest::env_override> windir_;
    std::unique_ptr<qvtest::env_override> logswitch_;
    const sts_ops_v11_t *ops_ = nullptr;
    sts_session_t session_{};
    std::vector<sim_t *> sims_;
    std::mutex msg_lock_;
    std::vector<std::string> messages_;
};

/* The older name, still used by the stsctl suites. */
using server_test = ServerTest;

#endif
