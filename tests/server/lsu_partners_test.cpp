/*
 * lsu_partners_test.cpp - replication partners fill the host's two arrays
 * each up to its own count: a server listing more of one kind than the host
 * asked for never keeps the other kind out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pgnlsu.h"

namespace {

TEST(LsuPartners, EachArrayStopsAtItsOwnCount)
{
    const pgn_partner_step_t S = PGN_PARTNER_STORED, I = PGN_PARTNER_IGNORED,
                             D = PGN_PARTNER_DONE;
    struct row_t {
        const char *what;
        uint32_t nsources, ntargets;
        const char *kinds;     /* 's' source, 't' target, in the server's order */
        const char *steps;     /* expected: 'S' stored, 'I' ignored, 'D' done */
        uint32_t nsrc, ntgt;
    } rows[] = {
        {"both fit", 2, 2, "stst", "SSSS", 2, 2},
        {"sources first overflow", 1, 2, "ssstt", "SIISS", 1, 2},
        {"targets first overflow", 2, 1, "tttss", "SIISS", 2, 1},
        {"no room for sources", 0, 1, "sst", "IIS", 0, 1},
        {"both full", 1, 1, "stst", "SSDD", 1, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        sts_repl_entry_t src[2], tgt[2];
        memset(src, 0, sizeof src);
        memset(tgt, 0, sizeof tgt);
        pgn_partner_arrays_t a{src, r.nsources, tgt, r.ntargets};
        std::string got;
        for (const char *k = r.kinds; *k != '\0'; k++) {
            std::string server = std::string(1, *k) + std::to_string(k - r.kinds);
            pgn_partner_step_t step = pgn_partner_store(&a, *k == 's', server.c_str(), "lsu");
            got += step == S ? 'S' : step == I ? 'I' : step == D ? 'D' : '?';
        }
        EXPECT_EQ(got, r.steps);
        EXPECT_EQ(a.nsrc, r.nsrc);
        EXPECT_EQ(a.ntgt, r.ntgt);
        for (uint32_t i = 0; i < a.nsrc; i++)
            EXPECT_EQ(src[i].server_name[0], 's');
        for (uint32_t i = 0; i < a.ntgt; i++)
            EXPECT_EQ(tgt[i].server_name[0], 't');
    }
}

} // namespace
