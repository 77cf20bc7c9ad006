/*
 * frame_fixture.h - a plugin environment of its own per test: a fresh base
 * directory for the log and configuration, and the process-wide state put
 * back afterwards.
 */
#ifndef QV_FRAME_FIXTURE_H
#define QV_FRAME_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "dm_util.h"
#include "log.h"
#include "pgnconfig.h"
#include "pgnentry.h"
#include "test_util.h"

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        windir_ = std::make_unique<qvtest::env_override>("WINDIR", dir_.path().c_str());
        logswitch_ = std::make_unique<qvtest::env_override>("QUARVELIN_PLUGIN_LOG", nullptr);
        write_debug_config(dir_);
        reset_plugin();
    }
    void TearDown() override { reset_plugin(); }

    static void reset_plugin()
    {
        plugin_init_count.store(0);
        open_handle_count.store(0);
        api_version_in_use.store(9);
        if (plugin_log != nullptr) {
            log_close(plugin_log);
            plugin_log = nullptr;
        }
        pgn_config_reset();
        dm_util_reset_settings();
    }

    /* A configuration that lets DEBUG lines into the log. */
    static void write_debug_config(const qvtest::temp_dir &dir)
    {
        qvtest::write_file(dir.file("libstspiQUARVELIN.ini"), "DEBUG_LEVEL=debug\n");
    }

    /* Every log file of the ring, concatenated. */
    std::string log_text() const
    {
        std::string all;
        for (int n = 0; n <= 10; n++)
            all += qvtest::read_file(dir_.file("libstspiQUARVELIN" + std::to_string(n) + ".log"));
        return all;
    }

    qvtest::temp_dir dir_;
    std::unique_ptr<qvtest::env_override> windir_;
    std::unique_ptr<qvtest::env_override> logswitch_;
};

#endif
