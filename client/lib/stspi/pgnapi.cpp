/*
 * pgnapi.cpp - the host-facing entry points and the three operation tables.
 *
 * Each slot holds a small wrapper that checks the host's arguments and
 * forwards to the operation doing the work. Operations not built yet answer
 * "operation not supported" through one placeholder.
 */
#include <cstdint>

#include "log.h"
#include "pgnentry.h"
#include "sts_err.h"

namespace {

/* The placeholder of every slot whose operation is not available yet. */
template <typename F> struct pgn_unsupported;
// The partial specialization takes its parameter types from the slot's function pointer type, so
// op has exactly the slot's signature and can be assigned to it directly. It ignores every
// argument, logs nothing and returns STS_ENOT_SUPPORTED.
template <typename... A> struct pgn_unsupported<int (*)(A...)> {
    static int op(A...) { return STS_ENOT_SUPPORTED; }
};
// decltype of the member expression yields the slot's pointer type. A slot whose type is not a
// function pointer returning int does not compile, because only the int (*)(A...) form of the
// template is defined.
#define PGN_UNSUPPORTED(member) pgn_unsupported<decltype(member)>::op

// Unlike the silent placeholder, the two metadata slots get their own bodies, which log the
// refusal at error level before returning STS_ENOT_SUPPORTED.
int stspi_read_image_meta_v9(sts_image_handle_t, void *, uint64_t, uint64_t, uint64_t *)
{
    PLOG(LOG_ERROR, nullptr, "EXIT %s: (%s:%d) \n", "stspi_read_image_meta_v9",
         getStsErrStr(STS_ENOT_SUPPORTED), STS_ENOT_SUPPORTED);
    return STS_ENOT_SUPPORTED;
}

int stspi_write_image_meta_v9(sts_image_handle_t, void *, uint64_t, uint64_t, uint64_t *)
{
    PLOG(LOG_ERROR, nullptr, "EXIT %s: (%s:%d) \n", "stspi_write_image_meta_v9",
         getStsErrStr(STS_ENOT_SUPPORTED), STS_ENOT_SUPPORTED);
    return STS_ENOT_SUPPORTED;
}

/* Slots present in every table. */
template <typename T> void fill_common(T &t)
{
    // Only claim and terminate are bound to working operations here. Every other common slot gets
    // the placeholder or one of the two logging stubs.
    t.claim = pgn_claim;
    t.close_image = PGN_UNSUPPORTED(t.close_image);
    t.close_image_list = PGN_UNSUPPORTED(t.close_image_list);
    t.close_lsu_list = PGN_UNSUPPORTED(t.close_lsu_list);
    t.close_server = PGN_UNSUPPORTED(t.close_server);
    t.copy_extent = PGN_UNSUPPORTED(t.copy_extent);
    t.create_image = PGN_UNSUPPORTED(t.create_image);
    t.delete_image = PGN_UNSUPPORTED(t.delete_image);
    t.get_image_prop = PGN_UNSUPPORTED(t.get_image_prop);
    t.get_image_prop_byname = PGN_UNSUPPORTED(t.get_image_prop_byname);
    t.get_lsu_prop_byname = PGN_UNSUPPORTED(t.get_lsu_prop_byname);
    t.get_server_prop = PGN_UNSUPPORTED(t.get_server_prop);
    t.get_server_prop_byname = PGN_UNSUPPORTED(t.get_server_prop_byname);
    t.list_image = PGN_UNSUPPORTED(t.list_image);
    t.list_lsu = PGN_UNSUPPORTED(t.list_lsu);
    t.open_lsu_list = PGN_UNSUPPORTED(t.open_lsu_list);
    t.open_server = PGN_UNSUPPORTED(t.open_server);
    t.open_target_server = PGN_UNSUPPORTED(t.open_target_server);
    t.open_image = PGN_UNSUPPORTED(t.open_image);
    t.open_image_list = PGN_UNSUPPORTED(t.open_image_list);
    t.read_image = PGN_UNSUPPORTED(t.read_image);
    t.terminate = pgn_terminate;
    t.write_image = PGN_UNSUPPORTED(t.write_image);
    t.label_lsu = PGN_UNSUPPORTED(t.label_lsu);
    t.read_image_meta = stspi_read_image_meta_v9;
    t.write_image_meta = stspi_write_image_meta_v9;
}

sts_ops_v9_t make_ops_v9()
{
    // The empty braces zero every slot, so a slot this function does not assign stays null rather
    // than pointing at the placeholder.
    sts_ops_v9_t t{};
    fill_common(t);
    return t;
}

sts_ops_v10_t make_ops_v10()
{
    sts_ops_v10_t t{};
    fill_common(t);
    // Version 10 adds include_in_image to the common slots. Version 11 adds it again, plus the
    // event, async and ioctl slots.
    t.include_in_image = PGN_UNSUPPORTED(t.include_in_image);
    return t;
}

sts_ops_v11_t make_ops_v11()
{
    sts_ops_v11_t t{};
    fill_common(t);
    t.include_in_image = PGN_UNSUPPORTED(t.include_in_image);
    t.async_wait = PGN_UNSUPPORTED(t.async_wait);
    t.close_evchannel = PGN_UNSUPPORTED(t.close_evchannel);
    t.delete_event = PGN_UNSUPPORTED(t.delete_event);
    t.get_event = PGN_UNSUPPORTED(t.get_event);
    t.ioctl = PGN_UNSUPPORTED(t.ioctl);
    t.open_evchannel = PGN_UNSUPPORTED(t.open_evchannel);
    t.async_cancel = PGN_UNSUPPORTED(t.async_cancel);
    t.async_copy_image = PGN_UNSUPPORTED(t.async_copy_image);
    t.get_event_payload = PGN_UNSUPPORTED(t.get_event_payload);
    t.get_lsu_replication_prop = PGN_UNSUPPORTED(t.get_lsu_replication_prop);
    return t;
}

} // namespace

// These tables are built during this translation unit's dynamic initialization. Code in another
// translation unit that reads them during its own static initialization may see the all-null
// zero-initialized form.
const sts_ops_v9_t pgn_ops_v9 = make_ops_v9();
const sts_ops_v10_t pgn_ops_v10 = make_ops_v10();
const sts_ops_v11_t pgn_ops_v11 = make_ops_v11();
