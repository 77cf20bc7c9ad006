/*
 * The exception barrier of the host-facing entries: whatever an operation
 * throws, the host gets an STS code and an ERROR line, never an exception
 * (which would end its process).
 */
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_fixture.h"
#include "pgn_barrier.h"
#include "sts_codes.h"

namespace {

// Selects which exception throwing_hook raises; each kind maps to an expected STS code in the
// test's table.
enum class throw_kind_t { BAD_ALLOC, STD, OTHER };
throw_kind_t g_kind = throw_kind_t::STD;
// Holds the entry name the hook last saw, and is compared with each entry's own name.
std::string g_entry;

// Records the entry name the barrier passes in, then throws the kind chosen by g_kind; 42 is an
// int, not a std::exception.
void throwing_hook(const char *entry)
{
    g_entry = entry;
    switch (g_kind) {
    case throw_kind_t::BAD_ALLOC:
        throw std::bad_alloc();
    case throw_kind_t::STD:
        throw std::runtime_error("test failure inside the operation");
    case throw_kind_t::OTHER:
        throw 42;
    }
}

// Installs the hook for one scope and clears it on exit, so the later terminate call runs without
// it.
struct hook_scope_t {
    hook_scope_t() { pgn_barrier_test_hook = throwing_hook; }
    ~hook_scope_t() { pgn_barrier_test_hook = nullptr; }
};

/* One call per kind of entry: servers, LSUs, images, data, copies, events,
 * asynchronous copies, the control operation, claim and terminate. */
std::vector<std::pair<const char *, std::function<int()>>> entries(const sts_ops_v11_t &t)
{
    // The lambdas capture t by reference, and the table is built and used inside the test while t
    // is alive.
    return {
        {"pgn_claim", [&] { return t.claim("QUARVELIN:x:127.0.0.2"); }},
        {"stspi_open_server_v9", [&] { return t.open_server(nullptr, "n", nullptr, "", nullptr); }},
        {"stspi_open_lsu_list_v11", [&] { return t.open_lsu_list(nullptr, nullptr, nullptr); }},
        {"stspi_create_image_v10", [&] { return t.create_image(nullptr, nullptr, 0, nullptr); }},
        {"stspi_write_image_v9", [&] { return t.write_image(nullptr, nullptr, 0, 0, nullptr); }},
        {"stspi_read_image_v9", [&] { return t.read_image(nullptr, nullptr, 0, 0, nullptr); }},
        {"stspi_close_image_v9", [&] { return t.close_image(nullptr, 1); }},
        {"stspi_copy_extent_v9", [&] { return t.copy_extent(nullptr, 0, nullptr, 0, 0, 0, nullptr); }},
        {"stspi_open_evchannel_v11",
         [&] { return t.open_evchannel(nullptr, "n", nullptr, "", nullptr, nullptr, 0, 0, nullptr); }},
        {"stspi_async_wait_v11", [&] { return t.async_wait(nullptr, sts_opid_t{}, 0, nullptr); }},
        {"stspi_ioctl_v9", [&] { return t.ioctl(nullptr, 0, nullptr); }},
        {"pgn_terminate", [&] { return t.terminate(); }},
    };
}

TEST_F(FrameTest, exceptions_below_an_entry_become_sts_codes)
{
    sts_plugin_info_t info;
    memset(&info, 0, sizeof info);
    // Initialises for version 11 and takes the ops table that the entries below call.
    ASSERT_EQ(stspi_init(11, nullptr, &info), 0);
    const auto &t = *static_cast<const sts_ops_v11_t *>(info.ops);

    struct row_t {
        throw_kind_t kind;
        int rc;
        const char *what;
    } rows[] = {
        {throw_kind_t::BAD_ALLOC, STS_ENOMEM, "bad_alloc"},
        {throw_kind_t::STD, STS_ESOFTWARE, "test failure inside the operation"},
        {throw_kind_t::OTHER, STS_ESOFTWARE, "not a standard exception"},
    };
    {
        hook_scope_t hook;
        for (const row_t &r : rows) {
            g_kind = r.kind;
            for (const auto &e : entries(t)) {
                SCOPED_TRACE(std::string(e.first) + " / " + r.what);
                // Clearing first means a name left by the previous entry cannot pass the check.
                g_entry.clear();
                EXPECT_EQ(e.second(), r.rc);
                EXPECT_EQ(g_entry, e.first);
            }
        }
        g_kind = throw_kind_t::BAD_ALLOC;
        // stspi_init itself is behind the barrier: a bad_alloc there gives STS_ENOMEM.
        EXPECT_EQ(stspi_init(11, nullptr, &info), STS_ENOMEM);
        EXPECT_EQ(g_entry, "stspi_init");
    }
    /* The plugin goes on: still initialised once, and terminates. */
    EXPECT_EQ(plugin_init_count.load(), 1);
    EXPECT_EQ(t.terminate(), 0);
    std::string log = log_text();
    // Each caught exception leaves an ERROR line naming the entry, the exception text (or
    // std::bad_alloc) and the code returned.
    EXPECT_NE(log.find("stspi_write_image_v9: unexpected exception (test failure inside the "
                       "operation), returning 2060022"),
              std::string::npos);
    EXPECT_NE(log.find("pgn_claim: unexpected exception (std::bad_alloc), returning 2060002"),
              std::string::npos);
}

} // namespace
