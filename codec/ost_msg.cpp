/*
 * ost_msg.cpp - the OST message catalogue, header, message table, result
 * texts, whole-message encoding and decoding. Pure code: no I/O, no logging
 * (sts_err.cpp translates the server's error codes).
 */
#include "ost_msg.h"

#include "ost_event_xdr.h"

#include <cstdlib>
#include <cstring>

/* ---- Catalogue --------------------------------------------------------- */

static const char *const ost_msg_names[] = {
    "OST_MESSAGE_BASE",
    "OST_NO_OP",
    "OST_OPEN_SERVER",
    "OST_CLOSE_SERVER",
    "OST_GET_SERVER_PROP",
    "OST_GET_SERVER_PROP_BYNAME",
    "OST_AUTHENTICATE_CLIENT",
    "OST_OPEN_LSU_LIST",
    "OST_CLOSE_LSU_LIST",
    "OST_LIST_LSU",
    "OST_GET_LSU_PROP_BYNAME",
    "OST_COPY_EXTENT",
    "OST_LABEL_LSU",
    "OST_CREATE_IMAGE",
    "OST_DELETE_IMAGE",
    "OST_OPEN_IMAGE",
    "OST_CLOSE_IMAGE",
    "OST_RESERVE_LSUSPACE",
    "OST_WRITE_IMAGE",
    "OST_GET_IMAGE_PROP",
    "OST_GET_IMAGE_PROP_BYNAME",
    "OST_OPEN_IMAGE_LIST",
    "OST_CLOSE_IMAGE_LIST",
    "OST_LIST_IMAGE",
    "OST_GET_VERSION",
    "OST_CREATE_IMAGE_V2",
    "OST_OPEN_IMAGE_V2",
    "OST_CONFIG_GET_AUTH_ATTR",
    "OST_VELT_SET_EXTENT",
    "OST_VELT_GET_EXTENT",
    "OST_VELT_HOLD_TAG",
    "OST_VELT_DROP_TAG",
    "OST_CREATE_IMAGE_V3",
    "OST_OPEN_IMAGE_V3",
    "OST_GET_SERVER_CONFIG",
    "OST_INCLUDE_IN_IMAGE",
    "OST_GET_STATUS_INFO",
    "OST_LSU_REPL_PROP_OPEN_V11",
    "OST_LSU_REPL_PROP_LIST_V11",
    "OST_LSU_REPL_PROP_CLOSE_V11",
    "OST_ASYNC_COPY_IMAGE_V11",
    "OST_ASYNC_CANCEL_V11",
    "OST_ASYNC_WAIT_V11",
    "OST_GET_LSU_PROP_BYNAME_V11",
    "OST_GET_EVENT",
    "OST_GET_EVENT_PAYLOAD",
    "OST_DELETE_EVENT",
    "OST_ADD_DETACHED_EVENT",
    "OST_ADD_DETACHED_EVENT_CONTD",
    "OST_LSU_AUTOREP_REGISTER",
    "OST_TRANSLATE_REP_IPADDR",
    "OST_VELT_SET_EXTENT_V2",
    "OST_ADMIN_ALERT",
    "OST_VELT_SET_EXTENT_V3",
    "OST_OPEN_FILE",
    "OST_CLOSE_FILE",
    "OST_DM_PORT",
    "OST_CHECK_SPACE",
    "OST_UNUSED_58",
    "OST_UNUSED_59",
    "OST_UNUSED_60",
    "OST_UNUSED_61",
    "OST_UNUSED_62",
    "OST_UNUSED_63",
    "OST_UNUSED_64",
    "OST_UNUSED_65",
    "OST_UNUSED_66",
    "OST_UNUSED_67",
    "OST_UNUSED_68",
    "OST_UNUSED_69",
    "OST_UNUSED_70",
    "OST_UNUSED_71",
    "OST_UNUSED_72",
    "OST_USER_AGENT",
    "OST_INTERFACES",
    "OST_IDENTITY",
    "OST_MESSAGE_END",
};

// Maps a message number to its catalogue name by its offset from OST_MESSAGE_BASE; the names array
// holds one entry for each number from the base through OST_MESSAGE_END, so the range check keeps
// the index inside it.
const char *ost_msg_name(uint32_t code) {
    // Example: 0x20000002 gives index 2, "OST_OPEN_SERVER"; 0x1FFFFFFF or 0x2000004D gives
    // "UNKNOWN".
    if (code < OST_MESSAGE_BASE || code > OST_MESSAGE_END)
        return "UNKNOWN";
    return ost_msg_names[code - OST_MESSAGE_BASE];
}

/* ---- Header ------------------------------------------------------------ */

bool_t xdr_ost_header(XDR *xdrs, ost_header *objp) {
    // Wire order is xid, timestamp, direction, msg, reserved, status: 8 + 8 + 4 + 4 + 8 + 4 = 36
    // bytes under XDR, the OST_HEADER_SIZE figure. The chain stops at the first field that fails.
    return ost_xdr_u64(xdrs, &objp->xid) && ost_xdr_i64(xdrs, &objp->timestamp) &&
           ost_xdr_u32(xdrs, &objp->direction) && ost_xdr_u32(xdrs, &objp->msg) &&
           ost_xdr_u64(xdrs, &objp->reserved) && ost_xdr_u32(xdrs, &objp->status);
}

// The header's descriptor, which ost_encode_request passes as the first part of every request.
OST_XDR_DEFINE_REC(ost_header)

/* ---- Result texts ------------------------------------------------------ */

static const char *const ost_result_texts[] = {
    "OK",
    "one or more invalid arguments",
    "memory allocation",
    "too many async reads/writes queued",
    "too much async read/write data queued",
    "object is busy, cannot be closed",
    "object already exists",
    "app version not <= master lib version",
    "plug-in version not <= master version",
    "object not claimed by a plug-in",
    "not initialized",
    "offset invalid for object or context",
    "call should be repeated",
    "no more entries",
    "operation aborted",
    "invalid save as attributes of image",
    "operation not supported",
    "system call failed",
    "file not found",
    "error occurred on network socket",
    "storage server connection limit exceeded",
    "network protocol error",
    "software error",
    "server is shut down",
    "interface to storage server invalid",
    "unauthorized client host",
    "invalid server name",
    "start file invalid syntax",
    "network Domain Name Service error",
    "authorization failure",
    "attempted to overlap creation of related images",
    "out of space",
    "call should be repeated with same stat block",
    "SnapVault secondary is not licensed on NearStore",
    "SnapVault is not turned on on NearStore",
    "Host is not in the SnapVault access list on NearStore",
    "save as specified does not match previous image in backup set",
    "access not allowed",
    "no such device",
    "illegal backup image state, incremental with out full",
    "storage server version doesn't support operation",
    "attempted open for write on a complete image",
    "incremental with out full",
    "no events available",
    "warning error for delete files not completing successfully",
    "plugin busy",
    "plugin error",
    "storage server/plugin version mismatch",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "NetBackup database error",
    "NetBackup critical database error",
    "Invalid internet address",
    "connection no longer established.",
    "message not supported",
    "error in xdr encoding",
    "received unexpected reply",
};

// Adding or removing a text without moving the bound in ost_result_str breaks the build here
// rather than misindexing at run time.
static_assert(sizeof(ost_result_texts) / sizeof(ost_result_texts[0]) == 61,
              "one text per OST result code 0..60");

const char *ost_result_str(int code) {
    // Example: 59 gives "error in xdr encoding"; -1 or 61 gives the fallback text.
    if (code < 0 || code > 60)
        return "Unknown OST error encountered";
    return ost_result_texts[code];
}

/* ---- Message table ----------------------------------------------------- */

#define ROW(m, open, req, rep) {(m), OST_MIN_PROTOCOL, (open), (req), (rep)}

// Each row binds a message to its request and reply descriptors; ROW gives every row
// OST_MIN_PROTOCOL as its lowest version, and the third column marks messages valid only after
// OST_OPEN_SERVER. A null request means the request is the header alone. Messages without a row,
// such as the VELT extent and tag messages and every number from OST_VELT_SET_EXTENT_V2 on, are
// never found by ost_msg_find. The zero row ends every scan.
static const ost_msg_desc_t ost_table[] = {
    ROW(OST_NO_OP, 0, &ost_int_rec, &ost_status_reply_rec),
    ROW(OST_OPEN_SERVER, 0, &ost_open_server_request_rec, &ost_open_server_reply_rec),
    ROW(OST_CLOSE_SERVER, 1, nullptr, &ost_status_reply_rec),
    ROW(OST_AUTHENTICATE_CLIENT, 1, &ost_authenticate_client_request_rec, &ost_status_reply_rec),
    ROW(OST_GET_SERVER_PROP, 1, nullptr, &ost_get_server_prop_reply_rec),
    ROW(OST_GET_SERVER_PROP_BYNAME, 0, &ost_name_rec, &ost_get_server_prop_byname_reply_rec),
    ROW(OST_OPEN_LSU_LIST, 1, &ost_open_lsu_list_request_rec, &ost_handle_reply_rec),
    ROW(OST_CLOSE_LSU_LIST, 1, &ost_handle_rec, &ost_status_reply_rec),
    ROW(OST_LIST_LSU, 1, &ost_handle_rec, &ost_lsu_info_reply_rec),
    ROW(OST_GET_LSU_PROP_BYNAME, 1, &ost_name_rec, &ost_lsu_info_reply_rec),
    ROW(OST_COPY_EXTENT, 1, &ost_copy_extent_request_rec, &ost_count_reply_rec),
    ROW(OST_LABEL_LSU, 1, &ost_label_lsu_request_rec, &ost_status_reply_rec),
    ROW(OST_CREATE_IMAGE, 1, &ost_image_request_rec, &ost_handle_reply_rec),
    ROW(OST_DELETE_IMAGE, 1, &ost_image_request_rec, &ost_status_reply_rec),
    ROW(OST_OPEN_IMAGE, 1, &ost_image_request_rec, &ost_handle_reply_rec),
    ROW(OST_CLOSE_IMAGE, 1, &ost_close_image_request_rec, &ost_status_reply_rec),
    ROW(OST_RESERVE_LSUSPACE, 1, &ost_image_count_request_rec, &ost_status_reply_rec),
    ROW(OST_WRITE_IMAGE, 1, &ost_image_count_request_rec, &ost_status_reply_rec),
    ROW(OST_GET_IMAGE_PROP, 1, &ost_handle_rec, &ost_image_info_reply_rec),
    ROW(OST_GET_IMAGE_PROP_BYNAME, 1, &ost_image_byname_request_rec, &ost_image_info_reply_rec),
    ROW(OST_OPEN_IMAGE_LIST, 1, &open_image_list_request_rec, &ost_handle_reply_rec),
    ROW(OST_CLOSE_IMAGE_LIST, 1, &ost_handle_rec, &ost_status_reply_rec),
    ROW(OST_LIST_IMAGE, 1, &ost_handle_rec, &ost_list_image_reply_rec),
    ROW(OST_GET_VERSION, 1, &ost_get_version_request_rec, &ost_get_version_reply_rec),
    ROW(OST_CREATE_IMAGE_V2, 1, &ost_image_request_rec, &ost_image_v2_reply_rec),
    ROW(OST_OPEN_IMAGE_V2, 1, &ost_image_request_rec, &ost_image_v2_reply_rec),
    ROW(OST_CONFIG_GET_AUTH_ATTR, 0, &ost_int_rec, &ost_config_get_auth_attr_reply_rec),
    ROW(OST_CREATE_IMAGE_V3, 1, &ost_image_v3_request_rec, &ost_image_v3_reply_rec),
    ROW(OST_OPEN_IMAGE_V3, 1, &ost_image_v3_request_rec, &ost_image_v3_reply_rec),
    ROW(OST_GET_SERVER_CONFIG, 1, &ost_name_rec, &ost_get_server_config_reply_rec),
    ROW(OST_INCLUDE_IN_IMAGE, 1, &ost_include_in_image_request_rec, &ost_count_reply_rec),
    ROW(OST_GET_STATUS_INFO, 1, &ost_int_rec, &ost_text_reply_rec),
    ROW(OST_LSU_REPL_PROP_OPEN_V11, 1, &ost_lsu_repl_prop_open_request_rec, &ost_handle_reply_rec),
    ROW(OST_LSU_REPL_PROP_LIST_V11, 1, &ost_handle_rec, &ost_lsu_repl_prop_reply_rec),
    ROW(OST_LSU_REPL_PROP_CLOSE_V11, 1, &ost_handle_rec, &ost_status_reply_rec),
    ROW(OST_ASYNC_COPY_IMAGE_V11, 1, &ost_async_copy_image_request_rec, &ost_text_reply_rec),
    ROW(OST_ASYNC_CANCEL_V11, 1, &ost_name_rec, &ost_status_reply_rec),
    ROW(OST_ASYNC_WAIT_V11, 1, &ost_async_wait_request_rec, &ost_async_wait_reply_rec),
    ROW(OST_GET_LSU_PROP_BYNAME_V11, 1, &ost_name_rec, &ost_lsu_info_v11_reply_rec),
    ROW(OST_GET_EVENT, 1, &ost_get_event_request_rec, &ost_get_event_reply_rec),
    ROW(OST_GET_EVENT_PAYLOAD, 1, &ost_get_event_request_rec, &ost_get_event_payload_reply_rec),
    ROW(OST_DELETE_EVENT, 1, &ost_delete_event_request_rec, &ost_status_reply_rec),
    ROW(OST_ADD_DETACHED_EVENT, 1, &ost_add_detached_event_request_rec, &ost_handle_reply_rec),
    ROW(OST_ADD_DETACHED_EVENT_CONTD, 1, &ost_add_detached_event_contd_request_rec,
        &ost_status_reply_rec),
    ROW(OST_LSU_AUTOREP_REGISTER, 1, &ost_autorep_register_request_rec, &ost_status_reply_rec),
    ROW(OST_TRANSLATE_REP_IPADDR, 1, &ost_name_rec, &ost_text_reply_rec),
    {0, 0, 0, nullptr, nullptr},
};

#undef ROW

// Hands out the static table itself; callers walk it up to the row whose msg is 0.
const ost_msg_desc_t *ost_msg_table(void) { return ost_table; }

const ost_msg_desc_t *ost_msg_find(uint32_t msg, uint16_t version) {
    // Message 0 would match the terminator's number, so it is refused before the scan; versions
    // above OST_MAX_PROTOCOL have no rows.
    if (msg == 0 || version > OST_MAX_PROTOCOL)
        return nullptr;
    // Linear scan, first match wins. Since every row's min_version is OST_MIN_PROTOCOL, a version
    // below it finds nothing: OST_GET_EVENT with version 10 returns its row, with version 8 null.
    for (const ost_msg_desc_t *row = ost_table; row->msg != 0; row++)
        if (row->msg == msg && row->min_version <= version)
            return row;
    return nullptr;
}

/* ---- Whole messages ---------------------------------------------------- */

int ost_encode_request(const ost_msg_desc_t *row, const ost_header *hdr, const void *req,
                       uint8_t *buf, size_t cap, size_t *used) {
    // Zeroed before the checks so a failing call never leaves a stale size behind.
    if (used != nullptr)
        *used = 0;
    if (row == nullptr || hdr == nullptr || buf == nullptr || used == nullptr)
        return OST_R_EINVAL;
    // No request may exceed one message body, whatever buffer size the caller offers.
    if (cap > OST_MI_BODY_SIZE)
        cap = OST_MI_BODY_SIZE;
    // Header first, then the body when the row has a request routine and req is non-null; a null
    // req sends the header alone.
    return ost_xdr_encode_parts(&ost_header_rec, hdr, row->request, req, buf, cap, used);
}

void ost_reply_free(const ost_msg_desc_t *row, void *reply) {
    if (reply == nullptr)
        return;
    // The reply routine in free mode releases the strings and arrays the record owns and zeroes
    // it; the record block itself is freed after.
    if (row != nullptr && row->reply != nullptr)
        ost_xdr_free(row->reply, reply);
    free(reply);
}

int ost_decode_reply(const ost_msg_desc_t *row, const uint8_t *buf, size_t len, ost_header *hdr,
                     void **reply) {
    // Cleared before validation so *reply reads null on every failure path.
    if (reply != nullptr)
        *reply = nullptr;
    if (row == nullptr || buf == nullptr || hdr == nullptr || reply == nullptr)
        return OST_R_EINVAL;
    // Zeroed first so a header that fails to decode leaves zeros in *hdr rather than partly
    // decoded fields.
    memset(hdr, 0, sizeof(*hdr));
    // A reply is read only up to one body size; any bytes beyond OST_MI_BODY_SIZE are ignored.
    if (len > OST_MI_BODY_SIZE)
        len = OST_MI_BODY_SIZE;
    XDR xdrs;
    // The stream is opened for decoding only, so the buffer is read and never written despite the
    // casts.
    if (!ost_xdr_mem_open(&xdrs, reinterpret_cast<char *>(const_cast<uint8_t *>(buf)),
                          static_cast<unsigned>(len), XDR_DECODE))
        return OST_R_EXDR;
    int rc = OST_R_OK;
    // The thread's allocation flag is cleared next, so the check after a failed body decode
    // reflects only allocations made by this call.
    void *rec = nullptr;
    (void)ost_xdr_alloc_failed();
    if (!xdr_ost_header(&xdrs, hdr)) {
        rc = OST_R_EXDR;
    } else if (hdr->msg != row->msg || hdr->direction != OST_DIR_REPLY) {
        // A reply to another message, or a frame whose direction is a call, is rejected before any
        // body is read.
        rc = OST_R_EREPLY;
    } else if (hdr->status == 0 && row->reply != nullptr) {
        // Only a zero header status carries a body; a non-zero one returns OST_R_OK with *reply
        // null and the status left in hdr for the caller. Allocating through ost_xdr_calloc lets a
        // hook fail it and sets the flag when it does.
        rec = ost_xdr_calloc(1, row->reply->size);
        if (rec == nullptr) {
            rc = OST_R_ENOMEM;
        } else if (!row->reply->fn(&xdrs, rec)) {
            // The partial record is freed whole, including strings and arrays decoded before the
            // failure.
            ost_reply_free(row, rec);
            rec = nullptr;
            // The flag tells an allocation failure inside the routine apart from malformed data: 2
            // versus 59.
            rc = ost_xdr_alloc_failed() ? OST_R_ENOMEM : OST_R_EXDR;
        }
    }
    // Closed on every path that opened the stream, success or failure.
    ost_xdr_mem_close(&xdrs);
    *reply = rec;
    return rc;
}
