/*
 * mi_msg.h - the MI message layer without I/O: MI message numbers, the MI
 * frame (12-byte frame header and 4096-byte body) that carries every
 * management request and response, the MI header, the MI message table and
 * the bodies that only MI requests carry (block-transfer extents and tags,
 * admin alerts, file messages, interfaces and identity).
 *
 * The OST bodies that MI requests share come from ost_xdr.h.
 */
#ifndef QV_MI_MSG_H
#define QV_MI_MSG_H

#include <cstddef>
#include <cstdint>

/* The OST message layer lives with the plugin frame. */
#include "ost_msg.h"
#include "ost_xdr.h"

/* ---- MI message numbers (the OST numbers of the same messages) ---------- */

#define MI_RESERVE_LSUSPACE OST_RESERVE_LSUSPACE
#define MI_GET_VERSION OST_GET_VERSION
#define MI_VELT_SET_EXTENT OST_VELT_SET_EXTENT
#define MI_VELT_GET_EXTENT OST_VELT_GET_EXTENT
#define MI_VELT_HOLD_TAG OST_VELT_HOLD_TAG
#define MI_VELT_DROP_TAG OST_VELT_DROP_TAG
#define MI_VELT_SET_EXTENT_V2 OST_VELT_SET_EXTENT_V2
#define MI_ADMIN_ALERT OST_ADMIN_ALERT
#define MI_VELT_SET_EXTENT_V3 OST_VELT_SET_EXTENT_V3
#define MI_INTERFACES OST_INTERFACES
#define MI_IDENTITY OST_IDENTITY

/* ---- MI frame ---------------------------------------------------------- */

#define MI_TYPE_REQUEST 1
#define MI_TYPE_RESPONSE 2
#define MI_FRAME_HDR_SIZE 12
#define MI_FRAME_SIZE (MI_FRAME_HDR_SIZE + OST_MI_BODY_SIZE) /* 4108 */

typedef struct mi_frame_hdr_t {
    uint8_t mi_type;    /* 1 request, 2 response */
    uint8_t mi_flags;   /* 0 */
    uint16_t mi_status; /* 0, or the server's failure code in a response */
    uint64_t mi_cookie; /* 0 in a request */
} mi_frame_hdr_t;

/* Writes the 12-byte frame header (network byte order). */
void mi_frame_hdr_pack(const mi_frame_hdr_t *hdr, uint8_t out[MI_FRAME_HDR_SIZE]);

/* Reads a 12-byte frame header. Returns 0, or DM_ERR_BADMSG when mi_type is
 * not 1 or 2 (the fields are filled either way). */
int mi_frame_hdr_unpack(const uint8_t in[MI_FRAME_HDR_SIZE], mi_frame_hdr_t *hdr);

/*
 * Builds a whole frame in frame[0..MI_FRAME_SIZE): the header `hdr`, then the
 * body bytes, zero-filled to 4096. Returns 0, DM_ERR_INVALID_ARGS (null
 * pointer) or DM_ERR_BADMSG (body longer than 4096 bytes, or `cap` below
 * MI_FRAME_SIZE).
 */
int mi_frame_pack(const mi_frame_hdr_t *hdr, const uint8_t *body, size_t body_len, uint8_t *frame,
                  size_t cap);

/*
 * Splits a received frame. Its size must be exactly MI_FRAME_SIZE and its
 * type 1 or 2, else DM_ERR_BADMSG (never an assertion: sizes come from the
 * peer). *body points into `frame` (4096 bytes). Returns 0,
 * DM_ERR_INVALID_ARGS or DM_ERR_BADMSG.
 */
int mi_frame_unpack(const uint8_t *frame, size_t len, mi_frame_hdr_t *hdr, const uint8_t **body);

/* ---- MI header --------------------------------------------------------- */

/* In front of every MI request and reply (36 bytes on the wire). */
typedef struct mi_header {
    uint64_t xid;
    int64_t timestamp;
    uint32_t direction;
    uint32_t msg;
    uint64_t reserved;
    int32_t status;
} mi_header;

/* ---- Bodies carried only by MI requests -------------------------------- */

typedef struct velt_set_extent_request {
    uint64_t server_image;
    uint64_t img_offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
    uint64_t plugin_time_ms;
} velt_set_extent_request;

typedef struct velt_set_extent_v2_request {
    velt_set_extent_request ext; /* the ten fields of velt_set_extent_request */
    uint64_t input;
    uint64_t unique_precompressed;
    uint64_t unique_compressed;
} velt_set_extent_v2_request;

typedef struct velt_set_extent_v3_request {
    velt_set_extent_v2_request v2; /* the thirteen fields of V2 */
    uint64_t IngestDataBytes;
    uint64_t IngestUniqueBytes;
    uint64_t IngestSynthBytes;
    uint64_t DataExtents;
    uint64_t SynthExtents;
    uint64_t CloseLatencyMS;
} velt_set_extent_v3_request;

typedef struct velt_get_extent_reply {
    int32_t status;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
} velt_get_extent_reply;

typedef struct velt_tag_request {
    uint64_t server_image;
    char *tag;
} velt_tag_request;

typedef struct admin_alert_request {
    uint64_t server_image;
    uint64_t pid;
    uint64_t seconds;
    char *alert_text;
    uint64_t alert_type;
} admin_alert_request;

typedef struct ost_open_file_request {
    int32_t open_flags;
    char *file_name;
} ost_open_file_request;

typedef struct ost_open_file_reply {
    int32_t status;
    int32_t file_word;
    uint64_t file_handle;
} ost_open_file_reply;

typedef struct ost_file_request {
    int32_t file_op;
    uint64_t file_handle;
} ost_file_request;

typedef struct ost_file_reply {
    int32_t status;
    int32_t file_result;
} ost_file_reply;

typedef struct ost_dm_port_reply {
    int32_t status;
    int32_t dm_port;
} ost_dm_port_reply;

typedef struct mi_interface {
    char *if_address;
    uint64_t if_value1;
    uint64_t if_value2;
} mi_interface;

/* Counted array of unsigned char (one 4-byte unit per byte on the wire). */
typedef struct mi_server_id {
    uint32_t server_id_len;
    uint8_t *server_id_val;
} mi_server_id;

typedef struct mi_interfaces_reply {
    int32_t status;
    struct {
        uint32_t interfaces_len;
        mi_interface *interfaces_val;
    } interfaces;
    mi_server_id server_id;
} mi_interfaces_reply;

typedef struct mi_identity_reply {
    int32_t status;
    mi_server_id server_id;
} mi_identity_reply;

/* Array bounds: what can fit into one body (a string takes at least 4
 * bytes, an unsigned char one 4-byte unit). */
#define MI_INTERFACES_MAX (OST_MI_BODY_SIZE / 20)
#define MI_SERVER_ID_MAX (OST_MI_BODY_SIZE / 4)

#define MI_XDR_RECORDS(X)                                                                          \
    X(mi_header)                                                                                   \
    X(velt_set_extent_request)                                                                     \
    X(velt_set_extent_v2_request)                                                                  \
    X(velt_set_extent_v3_request)                                                                  \
    X(velt_get_extent_reply)                                                                       \
    X(velt_tag_request)                                                                            \
    X(admin_alert_request)                                                                         \
    X(ost_open_file_request)                                                                       \
    X(ost_open_file_reply)                                                                         \
    X(ost_file_request)                                                                            \
    X(ost_file_reply)                                                                              \
    X(ost_dm_port_reply)                                                                           \
    X(mi_interface)                                                                                \
    X(mi_interfaces_reply)                                                                         \
    X(mi_identity_reply)

#define MI_XDR_DECLARE(T)                                                                          \
    bool_t xdr_##T(XDR *xdrs, T *objp);                                                            \
    extern const ost_xdr_rec_t T##_rec;
MI_XDR_RECORDS(MI_XDR_DECLARE)
#undef MI_XDR_DECLARE

/* ---- MI message table -------------------------------------------------- */

/* The MI table, ended by a row whose number is 0. */
const ost_msg_desc_t *mi_msg_table(void);

/* The row of `msg` (searched by number only), or null. */
const ost_msg_desc_t *mi_msg_find(uint32_t msg);

/* ---- Whole messages (errno-style results, as miSendRequest returns) ---- */

#define MI_R_OK 0
#define MI_R_EIO 5
#define MI_R_ENOMEM 12
#define MI_R_EINVAL 22
#define MI_R_ERANGE 34
#define MI_R_EBADMSG 104

/*
 * Encodes the MI header (xid 0, `timestamp`, direction 0, `msg`, reserved 0,
 * status 0) and the request body into buf[0..cap) (cap at most 4096 is used;
 * the rest is zero-filled). Returns 0; 22 for null arguments or when `req`
 * is present but the row has no request routine or the other way round; 104
 * when `msg` has no row; 34 when the header or body does not encode.
 */
int mi_encode_request(uint32_t msg, int64_t timestamp, const void *req, uint8_t *buf, size_t cap,
                      size_t *used);

/*
 * Decodes a reply to `msg` from buf[0..len) into the caller's record `reply`
 * (cleared first), the header into *hdr when hdr is not null. Checks, in
 * order: `msg` has a row (104) with a reply routine exactly when `reply` is
 * given (22); the header decodes (34); direction 1 and the same `msg` (104,
 * nothing decoded); a zero header status (else 5: a failure the server
 * reports only in the header is never read as a zero body); the body decodes
 * (34, or 12 when an allocation failed, with everything it allocated freed
 * and the record zeroed). On success
 * the caller releases the record with mi_free_reply.
 */
int mi_decode_reply(uint32_t msg, const uint8_t *buf, size_t len, mi_header *hdr, void *reply);

/* Releases what decoding allocated inside `reply` and zeroes it; a number
 * without a row, a row without a reply body, or a null record is ignored. */
void mi_free_reply(uint32_t msg, void *reply);

#endif
