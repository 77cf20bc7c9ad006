/*
 * mgmt_alloc_fail_test.cpp - every management reply decoder under failing
 * allocations: each reply of the fuzz seed corpus (OST replies, MI replies)
 * is decoded with the Nth allocation failing, N = 1, 2, ... until the decode
 * succeeds. Each failure must be a clean ENOMEM result with nothing handed
 * out; ASan's leak check at exit shows that nothing was left behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "mi_msg.h"
#include "ost_msg.h"
#include "ost_xdr.h"

namespace {

long g_fail_at = 0; /* allocation number that fails (1-based); 0: none */
long g_count = 0;   /* allocations seen since the last reset */

void *failing_calloc(size_t n, size_t size)
{
    if (++g_count == g_fail_at)
        return nullptr;
    return calloc(n, size);
}

/* Installs the failing hook for one decode and removes it on every exit. */
struct fail_nth_t {
    explicit fail_nth_t(long n)
    {
        g_fail_at = n;
        g_count = 0;
        ost_xdr_set_alloc_hook(failing_calloc);
    }
    ~fail_nth_t() { ost_xdr_set_alloc_hook(nullptr); }
};

std::vector<std::vector<uint8_t>> seeds(const std::string &target)
{
    std::vector<std::vector<uint8_t>> out;
    std::string dir = std::string(QV_SOURCE_DIR) + "/fuzz/seeds/" + target;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name).c_str(), "rb");
        if (f == nullptr)
            continue;
        std::vector<uint8_t> b;
        int c;
        while ((c = fgetc(f)) != EOF)
            b.push_back((uint8_t)c);
        fclose(f);
        if (b.size() >= 4)
            out.push_back(b);
    }
    closedir(d);
    return out;
}

uint32_t selector(const std::vector<uint8_t> &b)
{
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

const long MAX_ALLOCS = 10000; /* far above any reply's allocations */

} // namespace

TEST(MgmtAllocFail, OstRepliesFailEachAllocationCleanly)
{
    size_t rows = 0;
    while (ost_msg_table()[rows].msg != 0)
        rows++;
    auto corpus = seeds("fuzz_ost_reply");
    ASSERT_FALSE(corpus.empty());
    long failures = 0;
    for (const auto &b : corpus) {
        const ost_msg_desc_t *row = &ost_msg_table()[selector(b) % rows];
        ost_header hdr;
        void *reply = nullptr;
        if (ost_decode_reply(row, b.data() + 4, b.size() - 4, &hdr, &reply) != OST_R_OK)
            continue; /* the seed is not a good reply: nothing to fail */
        ost_reply_free(row, reply);
        for (long n = 1; n < MAX_ALLOCS; n++) {
            fail_nth_t fail(n);
            reply = nullptr;
            int rc = ost_decode_reply(row, b.data() + 4, b.size() - 4, &hdr, &reply);
            if (rc == OST_R_OK) {
                EXPECT_LT(g_count, n) << "msg " << row->msg << ": succeeded past a failed allocation";
                ost_reply_free(row, reply);
                break;
            }
            failures++;
            EXPECT_EQ(rc, OST_R_ENOMEM) << "msg " << row->msg << " allocation " << n;
            EXPECT_EQ(reply, nullptr) << "msg " << row->msg << " allocation " << n;
        }
    }
    EXPECT_GT(failures, 0);
}

TEST(MgmtAllocFail, MiRepliesFailEachAllocationCleanly)
{
    std::vector<const ost_msg_desc_t *> rows;
    for (const ost_msg_desc_t *row = mi_msg_table(); row->msg != 0; row++)
        if (row->reply != nullptr)
            rows.push_back(row);
    auto corpus = seeds("fuzz_mi_reply");
    ASSERT_FALSE(corpus.empty());
    long failures = 0;
    for (const auto &b : corpus) {
        const ost_msg_desc_t *row = rows[selector(b) % rows.size()];
        std::vector<uint8_t> rec(row->reply->size);
        mi_header hdr;
        if (mi_decode_reply(row->msg, b.data() + 4, b.size() - 4, &hdr, rec.data()) != MI_R_OK)
            continue;
        mi_free_reply(row->msg, rec.data());
        for (long n = 1; n < MAX_ALLOCS; n++) {
            fail_nth_t fail(n);
            std::vector<uint8_t> r2(row->reply->size, 0xA5);
            int rc = mi_decode_reply(row->msg, b.data() + 4, b.size() - 4, &hdr, r2.data());
            if (rc == MI_R_OK) {
                EXPECT_LT(g_count, n) << "msg " << row->msg << ": succeeded past a failed allocation";
                mi_free_reply(row->msg, r2.data());
                break;
            }
            failures++;
            EXPECT_EQ(rc, MI_R_ENOMEM) << "msg " << row->msg << " allocation " << n;
            for (uint8_t c : r2)
                ASSERT_EQ(c, 0) << "msg " << row->msg << ": a failed decode leaves the record cleared";
        }
    }
    EXPECT_GT(failures, 0);
}
