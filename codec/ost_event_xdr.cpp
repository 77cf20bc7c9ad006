/*
 * ost_event_xdr.cpp - XDR routines of the event message bodies. Pure code:
 * no I/O, no logging. A union discriminant outside the listed arms fails
 * encoding and decoding alike.
 */
#include "ost_event_xdr.h"
#include "ost_xdr_prim.h"

namespace {

// Thin adapters over the primitive coders so the routines below read as field lists; str bounds
// every string of these bodies by OST_STR_MAX, so a longer string fails on encode and a longer
// received length fails on decode.
bool_t u64(XDR *xdrs, uint64_t *v) { return ost_xdr_u64(xdrs, v); }
bool_t i32(XDR *xdrs, int32_t *v) { return ost_xdr_i32(xdrs, v); }
bool_t str(XDR *xdrs, char **s) { return ost_xdr_str(xdrs, s, OST_STR_MAX); }

// Element coder in the untyped form ost_xdr_rec_array takes: it receives the address of one
// ost_image_info_v11 inside the fragment array and codes it as a whole v11 image record.
bool_t fragment_el(XDR *xdrs, void *p)
{
    return xdr_ost_image_info_v11(xdrs, static_cast<ost_image_info_v11 *>(p));
}

/* The fields of one inline arm (the discriminant is already coded). */
bool_t inline_arm(XDR *xdrs, ost_inline_payload *p)
{
    // The caller has already coded inline_type, so on decode the switch sees the received value.
    // Arms 3 and 4 share one layout, word before text, which is the reverse of arm 1's text,
    // value, word order; the wire order must stay as written.
    switch (p->inline_type) {
    case 1:
        return str(xdrs, &p->inline_text) && u64(xdrs, &p->inline_value) &&
               i32(xdrs, &p->inline_word);
    case 2:
        return u64(xdrs, &p->inline_value) && xdr_ost_lsu_info(xdrs, &p->lsu_info);
    case 3:
    case 4:
        return i32(xdrs, &p->inline_word) && str(xdrs, &p->inline_text);
    case 5:
        return u64(xdrs, &p->inline_value) && xdr_ost_image_info_v11(xdrs, &p->image);
    // Any other type fails, and the && chain in the caller then skips the note.
    default:
        return FALSE;
    }
}

} // namespace

bool_t xdr_ost_get_event_request(XDR *xdrs, ost_get_event_request *objp)
{
    return u64(xdrs, &objp->ev_key) && i32(xdrs, &objp->ev_arg) && str(xdrs, &objp->server_name);
}

bool_t xdr_ost_inline_payload(XDR *xdrs, ost_inline_payload *objp)
{
    if (xdrs->x_op == XDR_FREE) {
        /* Every arm's fields, whichever was decoded (the others are zero). */
        str(xdrs, &objp->inline_text);
        xdr_ost_lsu_info(xdrs, &objp->lsu_info);
        xdr_ost_image_info_v11(xdrs, &objp->image);
        // Only the note's result is returned; the results of the other frees are dropped.
        return ost_xdr_str(xdrs, &objp->inline_note, OST_INLINE_NOTE_MAX);
    }
    // Type, then the arm's fields, then the note, which every arm carries under its own bound
    // OST_INLINE_NOTE_MAX rather than OST_STR_MAX.
    return i32(xdrs, &objp->inline_type) && inline_arm(xdrs, objp) &&
           ost_xdr_str(xdrs, &objp->inline_note, OST_INLINE_NOTE_MAX);
}

bool_t xdr_ost_event(XDR *xdrs, ost_event *objp)
{
    // The common prefix is coded in every mode, freeing included, so ev_server is released before
    // the kind is looked at.
    if (!u64(xdrs, &objp->event_id) || !u64(xdrs, &objp->evseqno) ||
        !str(xdrs, &objp->ev_server) || !u64(xdrs, &objp->ev_word) || !i32(xdrs, &objp->ev_kind))
        return FALSE;
    // Freeing ignores ev_kind and releases the inline payload whatever the kind; the detached arm
    // holds only numbers, and a zeroed record leaves the inactive inline pointers null.
    if (xdrs->x_op == XDR_FREE)
        return xdr_ost_inline_payload(xdrs, &objp->inl);
    switch (objp->ev_kind) {
    case OST_EV_DETACHED:
        return u64(xdrs, &objp->payload_len) && i32(xdrs, &objp->payload_type) &&
               i32(xdrs, &objp->payload_word);
    case OST_EV_INLINE:
        return xdr_ost_inline_payload(xdrs, &objp->inl);
    default:
        return FALSE;
    }
}

bool_t xdr_ost_get_event_reply(XDR *xdrs, ost_get_event_reply *objp)
{
    return i32(xdrs, &objp->status) && xdr_ost_event(xdrs, &objp->event);
}

bool_t xdr_ost_event_data(XDR *xdrs, ost_event_data *objp)
{
    // Freeing releases the owned fields of both arms without reading payload_type.
    if (xdrs->x_op == XDR_FREE) {
        xdr_ost_server_info(xdrs, &objp->info);
        str(xdrs, &objp->server_name);
        void *v = objp->fragments_val;
        ost_xdr_rec_array(xdrs, &v, &objp->fragments_len, OST_MI_BODY_SIZE,
                          sizeof(ost_image_info_v11), fragment_el);
        // ost_xdr_rec_array cleared only the local copy v, so the field is nulled here;
        // fragments_len was reset through its pointer.
        objp->fragments_val = nullptr;
        return TRUE;
    }
    if (!i32(xdrs, &objp->payload_type))
        return FALSE;
    switch (objp->payload_type) {
    case OST_EVT_SRV_INFO:
        return u64(xdrs, &objp->srv_value) && xdr_ost_server_info(xdrs, &objp->info);
    case OST_EVT_IMG_DUP: {
        // Name and total count come before the fragment array; a failure in either stops before
        // any array allocation.
        if (!str(xdrs, &objp->server_name) || !u64(xdrs, &objp->total_fragments))
            return FALSE;
        /* Each record takes at least 100 bytes: no more fit into a body. */
        void *v = objp->fragments_val;
        bool_t ok = ost_xdr_rec_array(xdrs, &v, &objp->fragments_len, OST_MI_BODY_SIZE / 100,
                                      sizeof(ost_image_info_v11), fragment_el);
        // Copied back even on failure: a decode that stops part way leaves the partial array with
        // fragments_len set, so a later free releases it.
        objp->fragments_val = static_cast<ost_image_info_v11 *>(v);
        return ok;
    }
    default:
        return FALSE;
    }
}

bool_t xdr_ost_get_event_payload_reply(XDR *xdrs, ost_get_event_payload_reply *objp)
{
    return i32(xdrs, &objp->status) && i32(xdrs, &objp->payload_flags) &&
           xdr_ost_event_data(xdrs, &objp->data);
}

bool_t xdr_ost_delete_event_request(XDR *xdrs, ost_delete_event_request *objp)
{
    return u64(xdrs, &objp->event_id) && str(xdrs, &objp->server_name);
}

bool_t xdr_ost_add_detached_event_request(XDR *xdrs, ost_add_detached_event_request *objp)
{
    // total_fragments is a 32-bit field in this request, unlike the 64-bit total inside
    // ost_event_data.
    return str(xdrs, &objp->server_name) && i32(xdrs, &objp->total_fragments) &&
           i32(xdrs, &objp->event_type) && xdr_ost_event_data(xdrs, &objp->data) &&
           i32(xdrs, &objp->more_follows);
}

bool_t xdr_ost_add_detached_event_contd_request(XDR *xdrs,
                                                ost_add_detached_event_contd_request *objp)
{
    // Same shape as the first add request, with the event id in place of the fragment count.
    return str(xdrs, &objp->server_name) && u64(xdrs, &objp->event_id) &&
           i32(xdrs, &objp->event_type) && xdr_ost_event_data(xdrs, &objp->data) &&
           i32(xdrs, &objp->more_follows);
}

// Defines the _rec descriptor of each record in the event list, the objects the message table
// points at for these messages.
OST_EVENT_XDR_RECORDS(OST_XDR_DEFINE_REC)
