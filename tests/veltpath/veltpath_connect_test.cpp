/*
 * veltpath_connect_test.cpp - the block-transfer connection: credential
 * modes and their profiles, the connection limit reached (retries until a
 * slot frees, or giving up after DATA_CONNECTION_BUSY_TIMEOUT with the
 * attempt count), and images of several threads on one server handle.
 */
#include "veltpath_fixture.h"

#include <chrono>
#include <future>
#include <thread>

namespace {

const uint64_t MiB = 1u << 20;

/* Waits at most `ms` until the plugin logged `needle`. */
template <typename T> bool wait_logged(T *t, const std::string &needle, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (t->has_logged(needle))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

class VeltPathConnect : public VeltPathTest {
  public:
    bool has_logged(const std::string &n) { return logged(n); }

  protected:
    void TearDown() override
    {
        pgnvelt_set_retry_interval_ms(0);
        VeltPathTest::TearDown();
    }
};

/* The mode follows the image flags, tested in order; each mode connects
 * with its profile and pass phrase and stores. */
TEST_F(VeltPathConnect, CredentialModesAndProfiles)
{
    struct Case {
        uint32_t img_flags, mode;
        const char *profile;
    } cases[] = {
        {0, PGNVELT_MODE_NONE, "hybrid-dedupe-no-encrypt/0d70a169"},
        {0x0002 | 0x0004, PGNVELT_MODE_AES128, "hybrid-dedupe/08a361dc"},
        {0x0002 | 0x0008 | 0x0400, PGNVELT_MODE_AES256, "ost/0b615b7b"},
        {0x0002 | 0x0400, PGNVELT_MODE_AES256, "ost/0b615b7b"},
    };
    sim_t *s = start_velt_sim("127.0.10.30", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.30");
    std::vector<uint8_t> data = pattern(MiB + 3, 30);
    sts_image_handle_t img = nullptr;
    ASSERT_EQ(write_pieces(sh, "modes", data, {{0, 4096}}, &img), 0);
    pgn_image_handle_t *ih = pgn_ih(img);
    for (const Case &c : cases) {
        pgnvelt_ctx_t v;
        v.velt_info = pgnvelt_info_create(&session_, c.img_flags, MiB);
        ASSERT_NE(v.velt_info, nullptr);
        EXPECT_EQ(v.velt_info->mode, c.mode);
        v.server_image = ih->server_image;
        v.mi = ih->sh->conn->mi;
        v.host = "127.0.10.30";
        *v.img_flags = c.img_flags;
        v.io_path = IO_PATH_VELT;
        ASSERT_EQ(pgnvelt_connect_new_session_gp(&v), 0) << c.profile;
        EXPECT_EQ(sim_velt_profiles(s).back(), c.profile);
        uint64_t w = 0;
        EXPECT_EQ(pgnvelt_write_gp(&v, data.data(), data.size(), 0, &w), 0);
        EXPECT_EQ(w, data.size());
        EXPECT_EQ(pgnvelt_disconnect_gp(&v), 0) << "the open BLOB is finished";
        pgnvelt_finalize_gp(&v);
    }
    EXPECT_TRUE(logged("Invalid encryption type, setting it to default SHA256-AES256"));
    EXPECT_EQ(pgnvelt_info_create(nullptr, 0, 0), nullptr) << "a BLOB size of 0 is refused";
    ASSERT_EQ(ops_->close_image(img, 1), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* One connection allowed: a second image retries until the first closes,
 * and says after how many retries it got in; with a short busy time-out
 * it gives up with the attempt count and the image fails. */
TEST_F(VeltPathConnect, ConnectionLimitRetriesAndGivesUp)
{
    pgnvelt_set_retry_interval_ms(50);
    sim_t *s = start_sim({"127.0.10.31"}, [](sim_config_t &c) {
        c.dm_port = 0;
        c.server_config = MiB;
        c.velt_max_clients = 1;
    });
    ASSERT_NE(s, nullptr);
    sts_server_handle_t sh = open_sh("127.0.10.31");
    std::vector<uint8_t> data = pattern(64 * 1024, 31);
    sts_image_handle_t first = nullptr;
    ASSERT_EQ(write_pieces(sh, "first", data, {{0, data.size()}}, &first), 0);

    ost_parse_line("DATA_CONNECTION_BUSY_TIMEOUT=1");
    EXPECT_EQ(backup(sh, "refused", data, 0), 2060020);
    EXPECT_TRUE(logged("VELT connect exceeded the server's maximum client connections - retrying."));
    EXPECT_TRUE(logged("VELT connect timeout of 1 seconds reached after"));

    ost_parse_line("DATA_CONNECTION_BUSY_TIMEOUT=60");
    auto second = std::async(std::launch::async, [&] { return backup(sh, "second", data, 0); });
    int before = count_logged("maximum client connections - retrying.");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_logged("maximum client connections - retrying.") == before &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ops_->close_image(first, 1), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_TRUE(wait_logged(this, "VELT connect success after ", 1000));
    EXPECT_EQ(ops_->close_server(sh), 0);
}

/* Images of four threads on one server handle share its management
 * connection for their MI messages; each has its own block-transfer
 * connection. (Also run under ThreadSanitizer.) */
TEST_F(VeltPathConnect, ConcurrentImagesOnOneServerHandle)
{
    start_velt_sim("127.0.10.32", MiB);
    sts_server_handle_t sh = open_sh("127.0.10.32");
    std::vector<std::future<int>> runs;
    std::vector<std::vector<uint8_t>> datas;
    for (int t = 0; t < 4; t++)
        datas.push_back(pattern(2 * MiB + 1000 * t, 40 + t));
    for (int t = 0; t < 4; t++)
        runs.push_back(std::async(std::launch::async, [&, t] {
            std::string base = "conc" + std::to_string(t);
            int rc = backup(sh, base, datas[t], 100000);
            std::vector<uint8_t> back;
            if (rc == 0)
                rc = restore(sh, base, &back, 300000);
            return rc == 0 && back != datas[t] ? -1 : rc;
        }));
    for (auto &r : runs)
        EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(ops_->close_server(sh), 0);
}
