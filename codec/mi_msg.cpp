/*
 * mi_msg.cpp - MI frame packing, MI header, the bodies only MI requests
 * carry, the MI message table, and whole-message encoding and decoding.
 * Pure code: no I/O, no logging.
 */
#include "mi_msg.h"

#include <climits>
#include <cstring>

#include "codec_err.h"

/* ---- MI frame ---------------------------------------------------------- */

void mi_frame_hdr_pack(const mi_frame_hdr_t *hdr, uint8_t out[MI_FRAME_HDR_SIZE]) {
    // The 12 header bytes are laid out as type, flags, the status high byte then low byte, and the
    // 8-byte cookie most significant byte first.
    out[0] = hdr->mi_type;
    out[1] = hdr->mi_flags;
    out[2] = static_cast<uint8_t>(hdr->mi_status >> 8);
    out[3] = static_cast<uint8_t>(hdr->mi_status);
    // Byte i takes bits 56-8i up to 63-8i, so a cookie of 0x0102 leaves out[4..9] zero, out[10] =
    // 0x01 and out[11] = 0x02.
    for (int i = 0; i < 8; i++)
        out[4 + i] = static_cast<uint8_t>(hdr->mi_cookie >> (56 - 8 * i));
}

int mi_frame_hdr_unpack(const uint8_t in[MI_FRAME_HDR_SIZE], mi_frame_hdr_t *hdr) {
    hdr->mi_type = in[0];
    hdr->mi_flags = in[1];
    hdr->mi_status = static_cast<uint16_t>((in[2] << 8) | in[3]);
    // The cookie is built by shifting in one byte at a time, so it must start at zero or old bits
    // would remain.
    hdr->mi_cookie = 0;
    for (int i = 0; i < 8; i++)
        hdr->mi_cookie = (hdr->mi_cookie << 8) | in[4 + i];
    // The type is checked only after every field is filled, so a caller that gets DM_ERR_BADMSG
    // can still log the header it received.
    if (hdr->mi_type != MI_TYPE_REQUEST && hdr->mi_type != MI_TYPE_RESPONSE)
        return DM_ERR_BADMSG;
    return 0;
}

int mi_frame_pack(const mi_frame_hdr_t *hdr, const uint8_t *body, size_t body_len, uint8_t *frame,
                  size_t cap) {
    // A null body is allowed only with a length of zero, which packs an all-zero body.
    if (hdr == nullptr || frame == nullptr || (body == nullptr && body_len != 0))
        return DM_ERR_INVALID_ARGS;
    // cap must hold a whole frame even for a short body, because the body is always padded out to
    // OST_MI_BODY_SIZE.
    if (body_len > OST_MI_BODY_SIZE || cap < MI_FRAME_SIZE)
        return DM_ERR_BADMSG;
    mi_frame_hdr_pack(hdr, frame);
    if (body_len != 0)
        memcpy(frame + MI_FRAME_HDR_SIZE, body, body_len);
    // The padding is zeroed so no stale buffer bytes reach the wire; with body_len 0 the whole
    // body is cleared.
    memset(frame + MI_FRAME_HDR_SIZE + body_len, 0, OST_MI_BODY_SIZE - body_len);
    return 0;
}

int mi_frame_unpack(const uint8_t *frame, size_t len, mi_frame_hdr_t *hdr, const uint8_t **body) {
    if (frame == nullptr || hdr == nullptr || body == nullptr)
        return DM_ERR_INVALID_ARGS;
    *body = nullptr;
    // The header is cleared before the size check, so a frame of the wrong size leaves it all zero
    // and *body null.
    memset(hdr, 0, sizeof(*hdr));
    // A frame must be exactly MI_FRAME_SIZE bytes, so a shorter or longer one is rejected as a bad
    // message.
    if (len != MI_FRAME_SIZE)
        return DM_ERR_BADMSG;
    // When the type is neither request nor response, hdr keeps the decoded fields but *body stays
    // null.
    int rc = mi_frame_hdr_unpack(frame, hdr);
    if (rc != 0)
        return rc;
    *body = frame + MI_FRAME_HDR_SIZE;
    return 0;
}

/* ---- XDR routines ------------------------------------------------------ */

static bool_t xdr_i32(XDR *xdrs, int32_t *v) { return ost_xdr_i32(xdrs, v); }
// These wrappers let the record routines below call ost_xdr_* under the short names they use.
static bool_t xdr_u32(XDR *xdrs, uint32_t *v) { return ost_xdr_u32(xdrs, v); }
static bool_t xdr_u64(XDR *xdrs, uint64_t *v) { return ost_xdr_u64(xdrs, v); }

// The field order here is the wire order: 8+8+4+4+8+4 gives the 36 bytes of the MI header.
bool_t xdr_mi_header(XDR *xdrs, mi_header *objp) {
    return xdr_u64(xdrs, &objp->xid) &&
           ost_xdr_i64(xdrs, &objp->timestamp) &&
           xdr_u32(xdrs, &objp->direction) && xdr_u32(xdrs, &objp->msg) &&
           xdr_u64(xdrs, &objp->reserved) && xdr_i32(xdrs, &objp->status);
}

// The tag sits between img_offset and tag_offset on the wire, and a tag longer than OST_STR_MAX
// fails the whole record.
bool_t xdr_velt_set_extent_request(XDR *xdrs, velt_set_extent_request *objp) {
    return xdr_u64(xdrs, &objp->server_image) && xdr_u64(xdrs, &objp->img_offset) &&
           ost_xdr_str(xdrs, &objp->tag, OST_STR_MAX) && xdr_u64(xdrs, &objp->tag_offset) &&
           xdr_u64(xdrs, &objp->length) && xdr_u64(xdrs, &objp->virtual_tx) &&
           xdr_u64(xdrs, &objp->virtual_rx) && xdr_u64(xdrs, &objp->actual_tx) &&
           xdr_u64(xdrs, &objp->actual_rx) && xdr_u64(xdrs, &objp->plugin_time_ms);
}

// V2 encodes the complete V1 record first and then its three counters, so the first part of its
// encoding matches a V1 encoding of the same fields.
bool_t xdr_velt_set_extent_v2_request(XDR *xdrs, velt_set_extent_v2_request *objp) {
    return xdr_velt_set_extent_request(xdrs, &objp->ext) && xdr_u64(xdrs, &objp->input) &&
           xdr_u64(xdrs, &objp->unique_precompressed) && xdr_u64(xdrs, &objp->unique_compressed);
}

// V3 likewise encodes the whole V2 record first, followed by six more counters.
bool_t xdr_velt_set_extent_v3_request(XDR *xdrs, velt_set_extent_v3_request *objp) {
    return xdr_velt_set_extent_v2_request(xdrs, &objp->v2) &&
           xdr_u64(xdrs, &objp->IngestDataBytes) && xdr_u64(xdrs, &objp->IngestUniqueBytes) &&
           xdr_u64(xdrs, &objp->IngestSynthBytes) && xdr_u64(xdrs, &objp->DataExtents) &&
           xdr_u64(xdrs, &objp->SynthExtents) && xdr_u64(xdrs, &objp->CloseLatencyMS);
}

bool_t xdr_velt_get_extent_reply(XDR *xdrs, velt_get_extent_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && ost_xdr_str(xdrs, &objp->tag, OST_STR_MAX) &&
           xdr_u64(xdrs, &objp->tag_offset) && xdr_u64(xdrs, &objp->length);
}

bool_t xdr_velt_tag_request(XDR *xdrs, velt_tag_request *objp) {
    return xdr_u64(xdrs, &objp->server_image) && ost_xdr_str(xdrs, &objp->tag, OST_STR_MAX);
}

bool_t xdr_admin_alert_request(XDR *xdrs, admin_alert_request *objp) {
    return xdr_u64(xdrs, &objp->server_image) && xdr_u64(xdrs, &objp->pid) &&
           xdr_u64(xdrs, &objp->seconds) && ost_xdr_str(xdrs, &objp->alert_text, OST_STR_MAX) &&
           xdr_u64(xdrs, &objp->alert_type);
}

bool_t xdr_ost_open_file_request(XDR *xdrs, ost_open_file_request *objp) {
    return xdr_i32(xdrs, &objp->open_flags) && ost_xdr_str(xdrs, &objp->file_name, OST_STR_MAX);
}

bool_t xdr_ost_open_file_reply(XDR *xdrs, ost_open_file_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_i32(xdrs, &objp->file_word) &&
           xdr_u64(xdrs, &objp->file_handle);
}

bool_t xdr_ost_file_request(XDR *xdrs, ost_file_request *objp) {
    return xdr_i32(xdrs, &objp->file_op) && xdr_u64(xdrs, &objp->file_handle);
}

bool_t xdr_ost_file_reply(XDR *xdrs, ost_file_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_i32(xdrs, &objp->file_result);
}

bool_t xdr_ost_dm_port_reply(XDR *xdrs, ost_dm_port_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_i32(xdrs, &objp->dm_port);
}

bool_t xdr_mi_interface(XDR *xdrs, mi_interface *objp) {
    return ost_xdr_str(xdrs, &objp->if_address, OST_STR_MAX) && xdr_u64(xdrs, &objp->if_value1) &&
           xdr_u64(xdrs, &objp->if_value2);
}

static bool_t mi_interface_el(XDR *xdrs, void *p) {
    return xdr_mi_interface(xdrs, static_cast<mi_interface *>(p));
}

static bool_t xdr_mi_server_id(XDR *xdrs, mi_server_id *id) {
    return ost_xdr_uchar_array(xdrs, &id->server_id_val, &id->server_id_len, MI_SERVER_ID_MAX);
}

bool_t xdr_mi_interfaces_reply(XDR *xdrs, mi_interfaces_reply *objp) {
    if (!xdr_i32(xdrs, &objp->status))
        return FALSE;
    // The array routine works through a void pointer, so the typed pointer is copied out and
    // written back afterwards, carrying any buffer allocated on decode or cleared on free.
    void *v = objp->interfaces.interfaces_val;
    bool_t ok = ost_xdr_rec_array(xdrs, &v, &objp->interfaces.interfaces_len, MI_INTERFACES_MAX,
                                  sizeof(mi_interface), mi_interface_el);
    objp->interfaces.interfaces_val = static_cast<mi_interface *>(v);
    // When freeing, a failed array step does not stop the routine, so server_id is still released;
    // the array result is then combined into the return value.
    if (!ok && xdrs->x_op != XDR_FREE)
        return FALSE;
    return xdr_mi_server_id(xdrs, &objp->server_id) && ok;
}

bool_t xdr_mi_identity_reply(XDR *xdrs, mi_identity_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_mi_server_id(xdrs, &objp->server_id);
}

// This expands OST_XDR_DEFINE_REC for each type in MI_XDR_RECORDS, giving the *_rec descriptors
// that the table below points to.
MI_XDR_RECORDS(OST_XDR_DEFINE_REC)

/* ---- MI message table -------------------------------------------------- */

#define ROW(m, open, req, rep) {(m), OST_MIN_PROTOCOL, (open), (req), (rep)}
#define UNUSED_ROW(n) ROW(OST_MESSAGE_BASE + (n), 1, nullptr, nullptr)

static const ost_msg_desc_t mi_table[] = {
    ROW(OST_NO_OP, 0, &ost_int_rec, &ost_status_reply_rec),
    ROW(OST_OPEN_SERVER, 0, &ost_open_server_request_rec, &ost_open_server_reply_rec),
    ROW(OST_CLOSE_SERVER, 1, nullptr, &ost_status_reply_rec),
    ROW(OST_AUTHENTICATE_CLIENT, 1, &ost_authenticate_client_request_rec, &ost_status_reply_rec),
    ROW(OST_COPY_EXTENT, 1, &ost_copy_extent_request_rec, &ost_count_reply_rec),
    ROW(OST_CREATE_IMAGE, 1, &ost_image_request_rec, &ost_handle_reply_rec),
    ROW(OST_OPEN_IMAGE, 1, &ost_image_request_rec, &ost_handle_reply_rec),
    ROW(OST_DELETE_IMAGE, 1, &ost_image_request_rec, &ost_status_reply_rec),
    ROW(OST_CLOSE_IMAGE, 1, &ost_close_image_request_rec, &ost_status_reply_rec),
    ROW(MI_RESERVE_LSUSPACE, 1, &ost_image_count_request_rec, &ost_status_reply_rec),
    ROW(OST_WRITE_IMAGE, 1, &ost_image_count_request_rec, &ost_status_reply_rec),
    ROW(OST_GET_IMAGE_PROP, 1, &ost_handle_rec, &ost_image_info_reply_rec),
    ROW(OST_GET_IMAGE_PROP_BYNAME, 1, &ost_image_byname_request_rec, &ost_image_info_reply_rec),
    ROW(OST_OPEN_IMAGE_LIST, 1, &open_image_list_request_rec, &ost_handle_reply_rec),
    ROW(OST_CLOSE_IMAGE_LIST, 1, &ost_handle_rec, &ost_status_reply_rec),
    ROW(OST_LIST_IMAGE, 1, &ost_handle_rec, &ost_list_image_reply_rec),
    ROW(MI_GET_VERSION, 1, &ost_get_version_request_rec, &ost_get_version_reply_rec),
    ROW(OST_CREATE_IMAGE_V2, 1, &ost_image_request_rec, &ost_image_v2_reply_rec),
    ROW(OST_OPEN_IMAGE_V2, 1, &ost_image_request_rec, &ost_image_v2_reply_rec),
    ROW(OST_CONFIG_GET_AUTH_ATTR, 0, &ost_int_rec, &ost_config_get_auth_attr_reply_rec),
    ROW(MI_VELT_SET_EXTENT, 1, &velt_set_extent_request_rec, &ost_status_reply_rec),
    ROW(MI_VELT_GET_EXTENT, 1, &ost_image_count_request_rec, &velt_get_extent_reply_rec),
    ROW(MI_VELT_HOLD_TAG, 1, &velt_tag_request_rec, &ost_status_reply_rec),
    ROW(MI_VELT_DROP_TAG, 1, &velt_tag_request_rec, &ost_status_reply_rec),
    ROW(OST_CREATE_IMAGE_V3, 1, &ost_image_v3_request_rec, &ost_image_v3_reply_rec),
    ROW(OST_OPEN_IMAGE_V3, 1, &ost_image_v3_request_rec, &ost_image_v3_reply_rec),
    ROW(OST_GET_SERVER_CONFIG, 1, &ost_name_rec, &ost_get_server_config_reply_rec),
    ROW(OST_INCLUDE_IN_IMAGE, 1, &ost_include_in_image_request_rec, &ost_count_reply_rec),
    ROW(OST_GET_STATUS_INFO, 1, &ost_int_rec, &ost_text_reply_rec),
    ROW(OST_ASYNC_COPY_IMAGE_V11, 1, &ost_async_copy_image_request_rec, &ost_text_reply_rec),
    ROW(OST_ASYNC_CANCEL_V11, 1, &ost_name_rec, &ost_status_reply_rec),
    ROW(OST_ASYNC_WAIT_V11, 1, &ost_async_wait_request_rec, &ost_async_wait_reply_rec),
    ROW(OST_TRANSLATE_REP_IPADDR, 1, &ost_name_rec, &ost_text_reply_rec),
    ROW(MI_VELT_SET_EXTENT_V2, 1, &velt_set_extent_v2_request_rec, &ost_status_reply_rec),
    ROW(MI_ADMIN_ALERT, 1, &admin_alert_request_rec, &ost_status_reply_rec),
    ROW(MI_VELT_SET_EXTENT_V3, 1, &velt_set_extent_v3_request_rec, &ost_status_reply_rec),
    ROW(OST_OPEN_FILE, 1, &ost_open_file_request_rec, &ost_open_file_reply_rec),
    ROW(OST_CLOSE_FILE, 1, &ost_file_request_rec, &ost_file_reply_rec),
    ROW(OST_DM_PORT, 1, &ost_int_rec, &ost_dm_port_reply_rec),
    ROW(OST_CHECK_SPACE, 1, &ost_file_request_rec, &ost_file_reply_rec),
    /* Nothing sends or expects these; present without bodies. */
    UNUSED_ROW(58), UNUSED_ROW(59), UNUSED_ROW(60), UNUSED_ROW(61), UNUSED_ROW(62),
    UNUSED_ROW(63), UNUSED_ROW(64), UNUSED_ROW(65), UNUSED_ROW(66), UNUSED_ROW(67),
    UNUSED_ROW(68), UNUSED_ROW(69), UNUSED_ROW(70), UNUSED_ROW(71), UNUSED_ROW(72),
    ROW(OST_USER_AGENT, 1, &ost_name_rec, nullptr),
    ROW(MI_INTERFACES, 0, nullptr, &mi_interfaces_reply_rec),
    ROW(MI_IDENTITY, 0, nullptr, &mi_identity_reply_rec),
    {0, 0, 0, nullptr, nullptr},
};

#undef UNUSED_ROW
#undef ROW

// The named rows (40 in the first run, 3 after the unused ones) plus 15 unused rows make 58.
// Adding or removing a row without updating this count stops the build.
static_assert(sizeof(mi_table) / sizeof(mi_table[0]) == 58 + 1, "58 rows and the end row");

const ost_msg_desc_t *mi_msg_table(void) { return mi_table; }

// Lookup is by number only and ignores the protocol and open columns of the row.
const ost_msg_desc_t *mi_msg_find(uint32_t msg) {
    // 0 is the number of the end row, so it never names a message.
    if (msg == 0)
        return nullptr;
    // The search is linear and returns the first match, so a duplicated number would hide any
    // later row that carries it.
    for (const ost_msg_desc_t *row = mi_table; row->msg != 0; row++)
        if (row->msg == msg)
            return row;
    return nullptr;
}

/* ---- Whole messages ---------------------------------------------------- */

int mi_encode_request(uint32_t msg, int64_t timestamp, const void *req, uint8_t *buf, size_t cap,
                      size_t *used) {
    // *used is set to 0 before any check, so each failure reports zero bytes written.
    if (used != nullptr)
        *used = 0;
    if (buf == nullptr || used == nullptr)
        return MI_R_EINVAL;
    const ost_msg_desc_t *row = mi_msg_find(msg);
    if (row == nullptr)
        return MI_R_EBADMSG;
    // A request body must be given exactly when the row has a request routine. OST_CLOSE_SERVER
    // takes a null req, while OST_NO_OP needs one.
    if ((row->request != nullptr) != (req != nullptr))
        return MI_R_EINVAL;
    // Clamping cap to one MI body keeps the encoding within a single frame body even when the
    // caller's buffer is larger.
    if (cap > OST_MI_BODY_SIZE)
        cap = OST_MI_BODY_SIZE;
    // Zero-initialising the header supplies the xid 0, direction 0, reserved 0 and status 0 that
    // every request carries.
    mi_header hdr = {};
    hdr.timestamp = timestamp;
    hdr.msg = msg;
    int rc = ost_xdr_encode_parts(&mi_header_rec, &hdr, row->request, req, buf, cap, used);
    // Any encoding failure, of the header or of the body, is reported as 34.
    return rc == OST_R_OK ? MI_R_OK : MI_R_ERANGE;
}

int mi_decode_reply(uint32_t msg, const uint8_t *buf, size_t len, mi_header *hdr, void *reply) {
    // When the caller passes no header, a local one is used so that the direction, msg and status
    // checks still run.
    mi_header local = {};
    if (hdr == nullptr)
        hdr = &local;
    // The header is cleared first, so an unknown msg or invalid arguments leave it all zero.
    memset(hdr, 0, sizeof(*hdr));
    const ost_msg_desc_t *row = mi_msg_find(msg);
    if (row == nullptr)
        return MI_R_EBADMSG;
    if ((row->reply != nullptr) != (reply != nullptr) || (buf == nullptr && len != 0))
        return MI_R_EINVAL;
    // The reply is cleared before decoding so its string and array pointers start null, which lets
    // the decoder allocate them and lets a later free skip fields that were never filled.
    if (reply != nullptr)
        memset(reply, 0, row->reply->size);
    // Only one body's worth of bytes is decoded, whatever len the caller passes.
    if (len > OST_MI_BODY_SIZE)
        len = OST_MI_BODY_SIZE;
    // This gives the memory stream a non-null address when buf is null and len is 0; with zero
    // length nothing is read from it.
    static char empty[4];
    XDR xdrs;
    if (!ost_xdr_mem_open(&xdrs,
                          buf != nullptr ? reinterpret_cast<char *>(const_cast<uint8_t *>(buf)) : empty,
                          static_cast<unsigned>(len), XDR_DECODE))
        return MI_R_ERANGE;
    int rc = MI_R_OK;
    (void)ost_xdr_alloc_failed();
    // The checks run in a fixed order (header decode, then direction and msg, then header status,
    // then body), so the body is never decoded for a reply to another message or one the server
    // marked failed.
    if (!xdr_mi_header(&xdrs, hdr))
        rc = MI_R_ERANGE;
    else if (hdr->direction != OST_DIR_REPLY || hdr->msg != msg)
        rc = MI_R_EBADMSG;
    else if (hdr->status != 0)
        rc = MI_R_EIO;
    else if (reply != nullptr && !row->reply->fn(&xdrs, reply)) {
        // The body failed partway through, so whatever it had already allocated is released before
        // returning.
        ost_xdr_free(row->reply, reply);
        // An allocation failure during this decode gives 12; any other failure means the bytes
        // were malformed or short, which gives 34.
        rc = ost_xdr_alloc_failed() ? MI_R_ENOMEM : MI_R_ERANGE;
    }
    // The stream is closed on every path once it has been opened, whether the decode succeeded or
    // not.
    ost_xdr_mem_close(&xdrs);
    return rc;
}

void mi_free_reply(uint32_t msg, void *reply) {
    const ost_msg_desc_t *row = mi_msg_find(msg);
    // An unknown number, a row without a reply routine, or a null record leaves nothing to free,
    // so these return without doing anything.
    if (row == nullptr || row->reply == nullptr || reply == nullptr)
        return;
    ost_xdr_free(row->reply, reply);
}
