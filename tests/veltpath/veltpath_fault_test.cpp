/*
 * veltpath_fault_test.cpp - failures injected at each library call of the
 * store and retrieve paths (entries of the plugin's library table replaced
 * by ones that fail) and at each MI message (the simulator's knobs): the
 * backup or restore fails with a code, never crashes or hangs, a held tag
 * is dropped only when the failing call held it, and a failed restore is
 * never a short success.
 */
#include "veltpath_fixture.h"

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

#include "mi_msg.h"

namespace {

const uint64_t MiB = 1u << 20;

/* A table entry that fails from its `after`-th call on (0: the first);
 * a destroy still releases its object (`through`). */
template <int ID, typename F> struct stub;
template <int ID, typename... A> struct stub<ID, uint32_t (*)(A...)> {
    static inline uint32_t (*orig)(A...) = nullptr;
    static inline int after = -1;
    static inline uint32_t code = 0;
    static inline bool through = false;
    static uint32_t call(A... a)
    {
        if (after == 0) {
            if (through && orig(a...) == 0)
                pgnvelt_api()->velt2_free_error_string(take_text(a...));
            set_null_text(a...);
            return code;
        }
        if (after > 0)
            after--;
        return orig(a...);
    }
    static char *take_text() { return nullptr; }
    template <typename T, typename... R> static char *take_text(T t, R... r)
    {
        if constexpr (std::is_same<T, char **>::value && sizeof...(R) == 0)
            return t != nullptr ? *t : nullptr;
        else
            return take_text(r...);
    }
    static void set_null_text() {}
    template <typename T, typename... R> static void set_null_text(T t, R... r)
    {
        if constexpr (std::is_same<T, char **>::value && sizeof...(R) == 0) {
            if (t != nullptr)
                *t = nullptr;
        } else {
            set_null_text(r...);
        }
    }
};

/* Installs a failing entry for the table member `m`; restored by the
 * returned guard. */
struct fault_guard {
    std::function<void()> undo;
    ~fault_guard()
    {
        if (undo)
            undo();
    }
};

#define FAULT(ID, member)                                                                          \
    [](int after, uint32_t code) {                                                                 \
        using S = stub<ID, decltype(pgnvelt_api_t::member)>;                                     \
        pgnvelt_api_t *t = pgnvelt_api();                                                          \
        S::orig = t->member;                                                                       \
        S::after = after;                                                                          \
        S::code = code;                                                                            \
        S::through = std::string(#member).find("destroy") != std::string::npos;                    \
        t->member = &S::call;                                                                      \
        return std::function<void()>([t] { t->member = S::orig; });                                \
    }

using installer_t = std::function<void()> (*)(int, uint32_t);

struct lib_case_t {
    const char *name;
    installer_t install;
    bool after_hold; /* fails after the BLOB's tag was held: the tag is dropped again */
};

const uint32_t ABORTED = VELT2_E_ABORTED; /* server code 0x21E0000E: STS 2060014 */

} // namespace

class VeltPathFault : public VeltPathTest {
  protected:
    void SetUp() override
    {
        VeltPathTest::SetUp();
        ost_parse_line("WRITE_CACHE_SIZE=0");
        ost_parse_line("READ_CACHE_SIZE=0");
    }

    /* Loads the library (one image) so its table can be changed. */
    void load(sts_server_handle_t sh)
    {
        std::vector<uint8_t> d = pattern(4096, 1);
        ASSERT_EQ(backup(sh, "warm-up", d, 0), 0);
        ASSERT_NE(pgnvelt_api(), nullptr);
    }
};

TEST_F(VeltPathFault, EachStoreCallFailsTheBackup)
{
    const lib_case_t cases[] = {
        {"session_start", FAULT(1, velt2_session_start), false},
        {"store_create", FAULT(2, velt2_store_create), false},
        {"store_start", FAULT(3, velt2_store_start), false},
        {"buffer_create", FAULT(4, velt2_buffer_create), false},
        {"buffer_attach_memory", FAULT(5, velt2_buffer_attach_memory), false},
        {"store_buffer", FAULT(6, velt2_store_buffer), false},
        {"buffer_destroy", FAULT(7, velt2_buffer_destroy), false},
        {"store_tag", FAULT(8, velt2_store_tag), false},
        {"tag_to_ascii", FAULT(9, velt2_tag_to_ascii), false},
        {"store_finish", FAULT(10, velt2_store_finish), true},
        {"store_destroy", FAULT(11, velt2_store_destroy), true},
        {"session_finish", FAULT(12, velt2_session_finish), true},
        {"connect", FAULT(13, velt2_connect), false},
        {"open", FAULT(14, velt2_open), false},
        {"session_create", FAULT(15, velt2_session_create), false},
        {"get_tag_length", FAULT(16, velt2_get_tag_length), false},
        {"credential_create", FAULT(17, velt2_credential_create_password), false},
        {"handle_create", FAULT(18, velt2_handle_create_remote_with_credential), false},
    };
    sim_t *s = start_velt_sim("127.0.10.20", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.20");
    load(sh);
    std::vector<uint8_t> data = pattern(3 * MiB + 100, 2);
    int i = 0;
    for (const lib_case_t &c : cases) {
        sim_clear_requests(s);
        fault_guard g{c.install(0, ABORTED)};
        std::string base = std::string("f-") + c.name + std::to_string(i++);
        int rc = backup(sh, base, data, MiB / 2);
        EXPECT_NE(rc, 0) << c.name;
        size_t drops = requests_of(s, MI_VELT_DROP_TAG).size();
        EXPECT_EQ(drops, c.after_hold ? 1u : 0u) << c.name;
    }
    /* The table is whole again: a backup goes through. */
    std::vector<uint8_t> back;
    ASSERT_EQ(backup(sh, "after", data, MiB / 2), 0);
    ASSERT_EQ(restore(sh, "after", &back, MiB), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

TEST_F(VeltPathFault, EachRetrieveCallFailsTheRestore)
{
    const lib_case_t cases[] = {
        {"retrieve_create", FAULT(21, velt2_retrieve_create), false},
        {"retrieve_start", FAULT(22, velt2_retrieve_start), false},
        {"retrieve_seek", FAULT(23, velt2_retrieve_seek), false},
        {"buffer_create", FAULT(24, velt2_buffer_create), false},
        {"buffer_attach_memory", FAULT(25, velt2_buffer_attach_memory), false},
        {"retrieve_buffer", FAULT(26, velt2_retrieve_buffer), false},
        {"ascii_to_tag", FAULT(27, velt2_ascii_to_tag), false},
        {"session_start", FAULT(28, velt2_session_start), false},
    };
    start_velt_sim("127.0.10.21", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.21");
    load(sh);
    std::vector<uint8_t> data = pattern(3 * MiB, 3);
    ASSERT_EQ(backup(sh, "src", data, MiB), 0);
    for (const lib_case_t &c : cases) {
        /* The first call fails, or the second (a later BLOB or read). */
        for (int after : {0, 1}) {
            if (after == 1 && std::string(c.name) == "session_start")
                continue; /* once per image */
            fault_guard g{c.install(after, ABORTED)};
            std::vector<uint8_t> back;
            int rc = restore(sh, "src", &back, 256 * 1024);
            EXPECT_EQ(rc, 2060014) << c.name << " after " << after;
            EXPECT_LT(back.size(), data.size()) << c.name;
        }
    }
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* Refusals of the path's MI messages by the appliance. */
TEST_F(VeltPathFault, EachMiMessageRefusalFailsTheImage)
{
    struct Case {
        uint32_t msg;
        bool restore;
        size_t drops; /* tags given back */
    } cases[] = {
        {MI_RESERVE_LSUSPACE, false, 0},
        {MI_VELT_HOLD_TAG, false, 0},
        {MI_VELT_SET_EXTENT_V2, false, 0},
        {MI_VELT_GET_EXTENT, true, 0},
    };
    sim_t *s = start_velt_sim("127.0.10.22", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.22");
    std::vector<uint8_t> data = pattern(2 * MiB + 10, 4);
    ASSERT_EQ(backup(sh, "src", data, MiB), 0);
    int i = 0;
    for (const Case &c : cases) {
        for (int where : {SIM_STATUS_HEADER, SIM_STATUS_FRAME}) {
            sim_clear_requests(s);
            sim_fault_t f;
            f.msg = c.msg;
            f.status_where = where;
            f.status = 0x21E00011;
            sim_set_fault(s, &f);
            std::vector<uint8_t> back;
            int rc = c.restore ? restore(sh, "src", &back, MiB)
                               : backup(sh, "m" + std::to_string(i++), data, MiB);
            sim_clear_fault(s, c.msg);
            EXPECT_NE(rc, 0) << c.msg << " " << where;
            if (c.restore) {
                EXPECT_TRUE(back.empty()) << "a failed look-up is not the end of the image";
            }
            EXPECT_EQ(requests_of(s, MI_VELT_DROP_TAG).size(), c.drops) << c.msg;
        }
    }
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* A server that closes the management connection at the extent message:
 * the backup fails, the next image works again. */
TEST_F(VeltPathFault, LostConnectionAtSetExtent)
{
    sim_t *s = start_velt_sim("127.0.10.23", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.23");
    std::vector<uint8_t> data = pattern(MiB + 1, 5);
    sim_fault_t f;
    f.msg = MI_VELT_SET_EXTENT_V2;
    f.count = 1;
    f.close_conn = true;
    sim_set_fault(s, &f);
    EXPECT_NE(backup(sh, "lost", data, MiB), 0);
    sim_clear_fault(s, SIM_ALL_FAULTS);
    ops_->close_server(sh); /* the appliance forgot this connection's server */
    sts_server_handle_t again = open_sh("127.0.10.23");
    EXPECT_EQ(backup(again, "again", data, MiB), 0);
    EXPECT_EQ(ops_->close_server(again), 0);
}

namespace {

decltype(pgnvelt_api_t::velt2_session_start) slow_orig = nullptr;

/* A session start that takes a little over a second. */
uint32_t slow_session_start(velt2_session_t s, uint32_t flags, char **text)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return slow_orig(s, flags, text);
}

} // namespace

/* A call that takes ADMIN_ALERT_TIME seconds or more logs the slow line and,
 * with admin alerts on (protocol 6), sends MI_ADMIN_ALERT, which the
 * appliance records; never a failure of the backup. */
TEST_F(VeltPathFault, SlowCallsLogAndAlert)
{
    ost_parse_line("ADMIN_ALERT_TIME=1");
    sim_t *s = start_sim({"127.0.10.24"}, [](sim_config_t &c) {
        c.dm_port = 0;
        c.server_config = MiB;
        c.protocol = 6;
    });
    sts_server_handle_t sh = open_sh("127.0.10.24");
    load(sh);
    pgnvelt_api_t *t = pgnvelt_api();
    slow_orig = t->velt2_session_start;
    t->velt2_session_start = &slow_session_start;
    std::vector<uint8_t> data = pattern(2 * MiB, 6);
    sim_clear_requests(s);
    int rc = backup(sh, "slow", data, MiB);
    t->velt2_session_start = slow_orig;
    EXPECT_EQ(rc, 0) << "slow is not a failure";
    EXPECT_EQ(count_logged("velt2_session_start is slow, took 1 seconds"), 2) << "one per BLOB";
    EXPECT_EQ(requests_of(s, MI_ADMIN_ALERT).size(), 2u);
    EXPECT_EQ(sim_admin_alerts(s).size(), 2u);
    EXPECT_FALSE(logged("Message(MI_ADMIN_ALERT) send failed: "));
    EXPECT_EQ(ops_->close_server(sh), 0);
}
