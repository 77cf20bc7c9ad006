/*
 * The built library as a host sees it: exactly two exported symbols, and
 * tables whose slots hold the operations of each version.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>

#include "sts_err.h"
#include "sts_host.h"
#include "test_util.h"

namespace {

// Runs nm over the library's dynamic symbols and keeps the third field of each defined symbol
// line. If the command cannot start, the set is empty and the caller's equality check then fails.
std::set<std::string> exported_symbols(const std::string &lib)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + lib + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], name[400];
        // The field widths stay one below each buffer's size to leave room for the terminator.
        // Lines without three fields are skipped.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3)
            names.insert(name);
    }
    pclose(p);
    return names;
}

class plugin_abi : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // RTLD_NODELETE keeps the library mapped after dlclose, so its global state carries over
        // to later tests in the same process.
        dl_ = dlopen(QV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(dl_, nullptr) << dlerror();
        // Only the init entry point is looked up. Every operation is reached through the table
        // that init returns.
        init_ = reinterpret_cast<stspi_init_fn_t>(dlsym(dl_, "stspi_init"));
        ASSERT_NE(init_, nullptr);
    }
    void TearDown() override
    {
        if (dl_ != nullptr)
            dlclose(dl_);
    }
    void *dl_ = nullptr;
    stspi_init_fn_t init_ = nullptr;
    qvtest::temp_dir dir_;
    // Members are built in declaration order, so dir_ exists before its path is handed to the
    // override.
    qvtest::env_override windir_{"WINDIR", dir_.path().c_str()};
};

TEST_F(plugin_abi, exports_exactly_the_entry_symbols)
{
    std::set<std::string> names = exported_symbols(QV_PLUGIN_PATH);
    // Exactly the two entry symbols may be exported; any extra global fails the comparison.
    EXPECT_EQ(names, (std::set<std::string>{"stspi_init", "stspi_ismt"}));
    const int32_t *ismt = static_cast<const int32_t *>(dlsym(dl_, "stspi_ismt"));
    ASSERT_NE(ismt, nullptr);
    EXPECT_EQ(*ismt, 1);
}

/* Slot indexes per table that hold an operation; all others are empty. */
const std::set<int> V9_SLOTS = {4,  6,  7,  8,  9,  10, 11, 14, 18, 19, 20, 21, 22,
                                25, 26, 28, 29, 30, 31, 33, 34, 35, 36, 38, 39, 40};
// base is taken by value, so the shared V9_SLOTS set is left untouched.
std::set<int> with(std::set<int> base, std::initializer_list<int> more)
{
    base.insert(more);
    return base;
}

// Version 10 keeps the version 9 slot count and fills slot 23 as well. Version 11 has a larger
// table with eleven more slots filled. Every slot must be non-null exactly when its index is in
// the row's set.
TEST_F(plugin_abi, table_slots_per_version)
{
    struct row_t {
        uint64_t version;
        size_t slots;
        std::set<int> used;
    } rows[] = {
        {9, STS_OPS_V9_SLOTS, V9_SLOTS},
        {10, STS_OPS_V9_SLOTS, with(V9_SLOTS, {23})},
        {11, STS_OPS_V11_SLOTS, with(V9_SLOTS, {2, 5, 12, 15, 23, 24, 27, 41, 42, 44, 55})},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.version);
        sts_plugin_info_t info;
        ASSERT_EQ(init_(r.version, nullptr, &info), 0);
        const void *const *slot = static_cast<const void *const *>(info.ops);
        for (size_t i = 0; i < r.slots; i++)
            EXPECT_EQ(slot[i] != nullptr, r.used.count((int)i) == 1) << "slot " << i;
        // Each version's table is called through the version 9 layout. The image-metadata
        // operations answer STS_ENOT_SUPPORTED even with null arguments.
        const sts_ops_v9_t *ops = static_cast<const sts_ops_v9_t *>(info.ops);
        EXPECT_EQ(ops->claim("QUARVELIN:x:127.0.0.2"), 0);
        uint64_t n = 0;
        EXPECT_EQ(ops->read_image_meta(nullptr, nullptr, 0, 0, &n), STS_ENOT_SUPPORTED);
        EXPECT_EQ(ops->write_image_meta(nullptr, nullptr, 0, 0, &n), STS_ENOT_SUPPORTED);
        // Balances this row's init so the count does not build up across rows.
        EXPECT_EQ(ops->terminate(), 0);
    }
}

// Each row runs the command-line tool against the library, with stderr merged into stdout. Its
// exit status must match, and its output must contain the expected text. The vendor version line
// ends in "plugi", which is the 31-character truncation. An unknown command exits with 2; its
// empty expectation matches any output.
TEST_F(plugin_abi, stsctl_info_and_claim)
{
    std::string stsctl = std::string(QV_BINARY_DIR) + "/bin/stsctl --plugin " + QV_PLUGIN_PATH;
    struct row_t {
        std::string args;
        int status;
        std::string expect;
    } rows[] = {
        {"info", 0, "vendor version:     10.1.0.3839 QUARVELIN OST plugi\n"},
        {"--api 9 --json info", 0, "\"operating_version\": 9"},
        {"--api 8 info", 1, "2060008 (plug-in version not match master version)"},
        {"claim QUARVELIN:x:127.0.0.2", 0, "QUARVELIN:x:127.0.0.2: 0 (OK)"},
        {"claim other:x", 1, "2060009 (object not claimed by a plug-in)"},
        {"--json claim other:x", 1, "\"sts_code\": 2060009"},
        {"bogus", 2, ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.args);
        std::string cmd = stsctl + " " + r.args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        int status = pclose(p);
        // pclose returns a wait status, so the exit code is taken out of it first.
        EXPECT_EQ(WEXITSTATUS(status), r.status) << out;
        EXPECT_NE(out.find(r.expect), std::string::npos) << out;
    }
}

} // namespace
