/*
 * sim_velt_mi.cpp - the MI block-transfer messages of the simulated
 * appliance: MI_VELT_SET_EXTENT (and V2, V3) record which BLOB range holds
 * a range of an image, MI_VELT_GET_EXTENT answers the extent at an image
 * offset (a gap before the next extent as a sparse region with an empty
 * tag, nothing beyond the last as length 0), MI_VELT_HOLD_TAG and
 * MI_VELT_DROP_TAG count an image's holds on a BLOB. OST_DM_PORT names the
 * data mover's port.
 *
 * Statuses: 0x21E00001 unknown handle, a read-only handle for set-extent,
 * a tag text that is not 64 hex digits, a range beyond the BLOB;
 * 0x21E00012 an unknown BLOB, a drop of a tag the image does not hold;
 * 0x21E00010 without the block-transfer service; 0x21E00011 the store failed.
 */
#include <cstring>

#include "sim_velt.h"
#include "velt2.h"

namespace {

uint32_t status_of(uint32_t velt_rc)
{
    switch (velt_rc) {
    case VELT2_OK: return 0;
    case VELT2_E_NOT_FOUND: return SIM_ERR_NOT_FOUND;
    case VELT2_E_INVALID: return SIM_ERR_INVALID;
    case VELT2_E_NO_SPACE: return SIM_ERR_NO_SPACE;
    default: return SIM_ERR_SYSTEM;
    }
}

/* Image row of a handle of this connection; 0 (status set) when unknown,
 * or read-only when `write` is asked. */
int64_t image_of(sim_call_t *c, uint64_t handle, bool write)
{
    auto it = c->sess->images.find(handle);
    if (it == c->sess->images.end() || (write && !it->second.writable)) {
        sim_set_status(c, SIM_ERR_INVALID);
        return 0;
    }
    return it->second.id;
}

bool tag_of(sim_call_t *c, const char *text, uint8_t tag[VELT_TAG_SIZE])
{
    if (text == nullptr || !velt_unhex(text, strlen(text), tag, VELT_TAG_SIZE)) {
        sim_set_status(c, SIM_ERR_INVALID);
        return false;
    }
    return true;
}

/* Runs fn on the store under the service's lock; sets the status. */
template <typename F> void with_store(sim_call_t *c, F fn)
{
    std::unique_lock<std::mutex> g;
    sim_velt_store_t *st = sim_velt_store_locked(c->sim, &g);
    if (st == nullptr) {
        sim_set_status(c, SIM_ERR_NOT_SUPPORTED);
        return;
    }
    uint32_t rc = fn(st);
    if (rc != VELT2_OK)
        sim_set_status(c, status_of(rc));
}

} // namespace

void sim_h_velt_set_extent(sim_call_t *c)
{
    /* V2 and V3 begin with the ten fields of the first form. */
    const auto *rq = static_cast<const velt_set_extent_request *>(c->req);
    int64_t image = image_of(c, rq->server_image, true);
    sim_velt_extent_t e;
    if (image == 0 || !tag_of(c, rq->tag, e.tag))
        return;
    e.img_off = rq->img_offset;
    e.tag_off = rq->tag_offset;
    e.len = rq->length;
    with_store(c, [&](sim_velt_store_t *st) { return sim_velt_store_set_extent(st, image, e); });
    if (c->msg != MI_VELT_SET_EXTENT) {
        const auto *v2 = static_cast<const velt_set_extent_v2_request *>(c->req);
        sim_velt_note_extent(c->sim, image, v2->input, v2->unique_precompressed);
    }
}

void sim_h_velt_get_extent(sim_call_t *c)
{
    const auto *rq = static_cast<const ost_image_count_request *>(c->req);
    auto *rp = static_cast<velt_get_extent_reply *>(c->rep);
    int64_t image = image_of(c, rq->handle, false);
    if (image == 0)
        return;
    with_store(c, [&](sim_velt_store_t *st) {
        bool found = false;
        sim_velt_extent_t e;
        uint64_t sparse = 0;
        uint32_t rc = sim_velt_store_get_extent(st, image, rq->count, &found, &e, &sparse);
        if (rc != VELT2_OK)
            return rc;
        rp->tag = sim_strdup(found ? velt_hex(e.tag, VELT_TAG_SIZE) : "");
        rp->tag_offset = found ? e.tag_off : 0;
        rp->length = found ? e.len : sparse;
        return rc;
    });
}

void sim_h_velt_hold_tag(sim_call_t *c)
{
    const auto *rq = static_cast<const velt_tag_request *>(c->req);
    int64_t image = image_of(c, rq->server_image, false);
    uint8_t tag[VELT_TAG_SIZE];
    if (image == 0 || !tag_of(c, rq->tag, tag))
        return;
    with_store(c, [&](sim_velt_store_t *st) { return sim_velt_store_hold(st, image, tag); });
}

void sim_h_velt_drop_tag(sim_call_t *c)
{
    const auto *rq = static_cast<const velt_tag_request *>(c->req);
    int64_t image = image_of(c, rq->server_image, false);
    uint8_t tag[VELT_TAG_SIZE];
    if (image == 0 || !tag_of(c, rq->tag, tag))
        return;
    with_store(c, [&](sim_velt_store_t *st) { return sim_velt_store_drop(st, image, tag); });
}

void sim_h_dm_port(sim_call_t *c)
{
    static_cast<ost_dm_port_reply *>(c->rep)->dm_port = sim_dm_port(c->sim);
}
