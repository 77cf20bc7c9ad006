/*
 * fuzz_dm_reply.cpp - libFuzzer target for the data mover's reply check: the
 * first 24 bytes of the input describe the request pending in the reply's
 * slot (or none), the rest is what arrived (XCOMM header, DM header, data).
 * A verdict that lets data into a page must keep them inside the page and
 * within what was asked; an open reply body is checked as well.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec_err.h"
#include "dm_wire.h"

namespace {

const size_t EXPECT_BYTES = 24;

dm_expect_t expect_from(const uint8_t *p, bool *pending)
{
    dm_expect_t e = {};
    *pending = (p[0] & 1) != 0;
    e.page = (p[0] & 2) != 0;
    e.cmd = p[1] % (DM_CMD_LIMIT + 2);
    e.slot = xcomm_get16(p + 2);
    e.off = xcomm_get64(p + 4);
    e.len = xcomm_get32(p + 12) % (2 * DM_PG_SZ);
    e.min_reply = xcomm_get32(p + 16) % (2 * DM_NONREAD_REPLY_MAX);
    e.pg_pos = xcomm_get32(p + 20) % (DM_PG_SZ + 1);
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < EXPECT_BYTES)
        return 0;
    bool pending = false;
    dm_expect_t e = expect_from(data, &pending);
    const uint8_t *peek = data + EXPECT_BYTES;
    uint32_t plen = (uint32_t)(size - EXPECT_BYTES);
    dm_reply_verdict_t v = dm_reply_check(plen > 0 ? peek : nullptr, plen, pending ? &e : nullptr);
    if (v.action == DM_REPLY_PAGE) {
        if (!pending || !e.page || e.cmd != DM_CMD_READ || v.data_len > e.len ||
            (uint64_t)e.pg_pos + v.data_len > DM_PG_SZ || v.size != DM_HDR_SIZE + v.data_len ||
            v.h.status != 0)
            abort();
    }
    if (v.action == DM_REPLY_PLAIN && v.why == DM_WHY_OK &&
        (!pending || v.size < e.min_reply || v.size > DM_NONREAD_REPLY_MAX))
        abort();
    if (v.why == DM_WHY_NOT_PENDING && v.action != DM_REPLY_REFUSE &&
        v.size > DM_NONREAD_REPLY_MAX)
        abort(); /* a huge stale reply closes the connection */
    if (plen >= XCOMM_HDR_SIZE + DM_HDR_SIZE + DM_OPEN_BODY) {
        dm_open_body_t b;
        dm_open_body_unpack(peek + XCOMM_HDR_SIZE + DM_HDR_SIZE, &b);
        int rc = dm_open_reply_check(&b, data[1] & 1 ? DM_O_CREAT | DM_O_RDWR : DM_O_RDWR);
        if (rc == 0 && b.size > DM_OFF_LIMIT)
            abort();
        uint8_t back[DM_OPEN_BODY];
        dm_open_body_pack(&b, back);
        if (memcmp(back, peek + XCOMM_HDR_SIZE + DM_HDR_SIZE, DM_OPEN_BODY) != 0)
            abort();
    }
    return 0;
}
