/*
 * dm_wire_test.cpp - the data mover header and configuration body against
 * bytes written by hand from the field tables, and the open-mode rule.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dm.h"

TEST(DmWire, ReadRequestHeaderBytes)
{
    /* cmd 3, length 0x040000 (len_hi 0x04, len_lo 0x0000), rfid 0x00050009
     * (fid_lo 9, fid_hi = slot 5), off 0x0000000100040000. */
    const uint8_t golden[16] = {0x03, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x05,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00};
    dm_hdr_t h = {};
    h.cmd = DM_CMD_READ;
    dm_hdr_set_len(&h, 0x40000);
    h.fid_lo = 9;
    h.fid_hi = 5;
    h.off = 0x100040000ull;
    uint8_t out[16];
    dm_hdr_pack(&h, out);
    EXPECT_EQ(0, memcmp(out, golden, 16));
}

TEST(DmWire, ReplyHeaderDecodes)
{
    /* A write reply: status 28 (no space), slot 31, fid_lo 0xFFFE, off 7. */
    const uint8_t golden[16] = {0x04, 0x00, 0x00, 0x1C, 0xFF, 0xFE, 0x00, 0x1F,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    dm_hdr_t h;
    dm_hdr_unpack(golden, &h);
    EXPECT_EQ(h.cmd, DM_CMD_WRITE);
    EXPECT_EQ(h.status, 28);
    EXPECT_EQ(h.fid_lo, 0xFFFE);
    EXPECT_EQ(h.fid_hi, 31);
    EXPECT_EQ(h.off, 7u);
    EXPECT_EQ(dm_status_to_err(h.status), DM_ERR_NOSPC);
}

TEST(DmWire, ConfigBodyBytes)
{
    const uint8_t golden[16] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00};
    dm_config_t c = {0x40000, 1, 1, 0, 0, 256};
    uint8_t out[16];
    dm_config_pack(&c, out);
    EXPECT_EQ(0, memcmp(out, golden, 16));
    dm_config_t back;
    dm_config_unpack(golden, &back);
    EXPECT_EQ(back.pref_bsz, 0x40000u);
    EXPECT_EQ(back.pref_reserve_mb, 256);
}

TEST(DmWire, OpenModes)
{
    struct {
        int flags;
        uint32_t mode;
    } rows[] = {
        {0x0000, DM_MODE_RDONLY},        {0x8000, DM_MODE_RDONLY},
        {0x8002, DM_MODE_RDWR},          {0x9002, DM_MODE_RDWR},
        {0x8502, DM_MODE_RDWR | DM_MODE_CREATE}, {0x0100, DM_MODE_CREATE},
        {0x0302, DM_MODE_RDWR | DM_MODE_CREATE | DM_MODE_TRUNC},
        {0x0202, DM_MODE_RDWR | DM_MODE_TRUNC},
    };
    for (const auto &r : rows)
        EXPECT_EQ(dm_open_mode(r.flags), r.mode) << std::hex << r.flags;
}

TEST(DmWire, StatusesBecomeNegativeCodes)
{
    struct {
        uint32_t status;
        int err;
    } rows[] = {{0, 0},  {28, DM_ERR_NOSPC}, {13, DM_ERR_PERM}, {9, DM_ERR_BADFILE},
                {5, DM_ERR_AIO}, {0xFFFF, DM_ERR_AIO}};
    for (const auto &r : rows)
        EXPECT_EQ(dm_status_to_err(r.status), r.err) << r.status;
}
