/*
 * server_version_test.cpp - the operating version a server answers to
 * OST_GET_VERSION: outside 9..11 the open fails with the version-mismatch
 * code, never with "not supported" from the first request that has no
 * message table.
 */
#include "server_fixture.h"

namespace {

/* Last byte of the reply's operating_version in the 4108-byte frame: frame
 * header 12, ost_header 36, status 4, then the big-endian word. */
const int OPERATING_VERSION_LOW_BYTE = 12 + 36 + 4 + 3;

class ServerVersion : public server_test {};

TEST_F(ServerVersion, OperatingVersionOutsideTheTablesIsAMismatch)
{
    struct row_t {
        uint8_t version;
        int rc;
    } rows[] = {{8, STS_EVERSION_MISMATCH},
                {9, 0},
                {11, 0},
                {12, STS_EVERSION_MISMATCH},
                {0, STS_EVERSION_MISMATCH}};
    int x = 10;
    for (const row_t &r : rows) {
        SCOPED_TRACE((int)r.version);
        std::string addr = "127.0.7." + std::to_string(x++);
        sim_t *sim = start_sim({addr});
        ASSERT_NE(sim, nullptr);
        sim_fault_t f;
        f.msg = OST_GET_VERSION;
        f.corrupt_offset = OPERATING_VERSION_LOW_BYTE;
        f.corrupt_value = r.version;
        sim_set_fault(sim, &f);
        sts_server_handle_t sh = nullptr;
        EXPECT_EQ(open(name(addr), &sh), r.rc);
        if (sh != nullptr) {
            EXPECT_EQ(ops_->close_server(sh), 0);
        }
        EXPECT_EQ(open_handle_count.load(), 0);
    }
}

} // namespace
