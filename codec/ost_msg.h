/*
 * ost_msg.h - the OST request frame: the message catalogue, the header in
 * front of every request and reply, the table binding each message to the
 * XDR routines of its bodies, the OST result codes with their texts, and the
 * translation of the server's error codes into STS codes.
 *
 * Encoding and decoding of whole messages are pure functions of a buffer;
 * the exchange itself (ostSendRequest) lives in comm.cpp.
 */
#ifndef QV_OST_MSG_H
#define QV_OST_MSG_H

#include <cstddef>
#include <cstdint>

#include "ost_xdr.h"

/* ---- Catalogue --------------------------------------------------------- */

#define OST_MESSAGE_BASE 0x20000000u
#define OST_NO_OP (OST_MESSAGE_BASE + 1)
#define OST_OPEN_SERVER (OST_MESSAGE_BASE + 2)
#define OST_CLOSE_SERVER (OST_MESSAGE_BASE + 3)
#define OST_GET_SERVER_PROP (OST_MESSAGE_BASE + 4)
#define OST_GET_SERVER_PROP_BYNAME (OST_MESSAGE_BASE + 5)
#define OST_AUTHENTICATE_CLIENT (OST_MESSAGE_BASE + 6)
#define OST_OPEN_LSU_LIST (OST_MESSAGE_BASE + 7)
#define OST_CLOSE_LSU_LIST (OST_MESSAGE_BASE + 8)
#define OST_LIST_LSU (OST_MESSAGE_BASE + 9)
#define OST_GET_LSU_PROP_BYNAME (OST_MESSAGE_BASE + 10)
#define OST_COPY_EXTENT (OST_MESSAGE_BASE + 11)
#define OST_LABEL_LSU (OST_MESSAGE_BASE + 12)
#define OST_CREATE_IMAGE (OST_MESSAGE_BASE + 13)
#define OST_DELETE_IMAGE (OST_MESSAGE_BASE + 14)
#define OST_OPEN_IMAGE (OST_MESSAGE_BASE + 15)
#define OST_CLOSE_IMAGE (OST_MESSAGE_BASE + 16)
#define OST_RESERVE_LSUSPACE (OST_MESSAGE_BASE + 17)
#define OST_WRITE_IMAGE (OST_MESSAGE_BASE + 18)
#define OST_GET_IMAGE_PROP (OST_MESSAGE_BASE + 19)
#define OST_GET_IMAGE_PROP_BYNAME (OST_MESSAGE_BASE + 20)
#define OST_OPEN_IMAGE_LIST (OST_MESSAGE_BASE + 21)
#define OST_CLOSE_IMAGE_LIST (OST_MESSAGE_BASE + 22)
#define OST_LIST_IMAGE (OST_MESSAGE_BASE + 23)
#define OST_GET_VERSION (OST_MESSAGE_BASE + 24)
#define OST_CREATE_IMAGE_V2 (OST_MESSAGE_BASE + 25)
#define OST_OPEN_IMAGE_V2 (OST_MESSAGE_BASE + 26)
#define OST_CONFIG_GET_AUTH_ATTR (OST_MESSAGE_BASE + 27)
#define OST_VELT_SET_EXTENT (OST_MESSAGE_BASE + 28)
#define OST_VELT_GET_EXTENT (OST_MESSAGE_BASE + 29)
#define OST_VELT_HOLD_TAG (OST_MESSAGE_BASE + 30)
#define OST_VELT_DROP_TAG (OST_MESSAGE_BASE + 31)
#define OST_CREATE_IMAGE_V3 (OST_MESSAGE_BASE + 32)
#define OST_OPEN_IMAGE_V3 (OST_MESSAGE_BASE + 33)
#define OST_GET_SERVER_CONFIG (OST_MESSAGE_BASE + 34)
#define OST_INCLUDE_IN_IMAGE (OST_MESSAGE_BASE + 35)
#define OST_GET_STATUS_INFO (OST_MESSAGE_BASE + 36)
#define OST_LSU_REPL_PROP_OPEN_V11 (OST_MESSAGE_BASE + 37)
#define OST_LSU_REPL_PROP_LIST_V11 (OST_MESSAGE_BASE + 38)
#define OST_LSU_REPL_PROP_CLOSE_V11 (OST_MESSAGE_BASE + 39)
#define OST_ASYNC_COPY_IMAGE_V11 (OST_MESSAGE_BASE + 40)
#define OST_ASYNC_CANCEL_V11 (OST_MESSAGE_BASE + 41)
#define OST_ASYNC_WAIT_V11 (OST_MESSAGE_BASE + 42)
#define OST_GET_LSU_PROP_BYNAME_V11 (OST_MESSAGE_BASE + 43)
#define OST_GET_EVENT (OST_MESSAGE_BASE + 44)
#define OST_GET_EVENT_PAYLOAD (OST_MESSAGE_BASE + 45)
#define OST_DELETE_EVENT (OST_MESSAGE_BASE + 46)
#define OST_ADD_DETACHED_EVENT (OST_MESSAGE_BASE + 47)
#define OST_ADD_DETACHED_EVENT_CONTD (OST_MESSAGE_BASE + 48)
#define OST_LSU_AUTOREP_REGISTER (OST_MESSAGE_BASE + 49)
#define OST_TRANSLATE_REP_IPADDR (OST_MESSAGE_BASE + 50)
#define OST_VELT_SET_EXTENT_V2 (OST_MESSAGE_BASE + 51)
#define OST_ADMIN_ALERT (OST_MESSAGE_BASE + 52)
#define OST_VELT_SET_EXTENT_V3 (OST_MESSAGE_BASE + 53)
#define OST_OPEN_FILE (OST_MESSAGE_BASE + 54)
#define OST_CLOSE_FILE (OST_MESSAGE_BASE + 55)
#define OST_DM_PORT (OST_MESSAGE_BASE + 56)
#define OST_CHECK_SPACE (OST_MESSAGE_BASE + 57)
#define OST_UNUSED_58 (OST_MESSAGE_BASE + 58)
#define OST_UNUSED_72 (OST_MESSAGE_BASE + 72)
#define OST_USER_AGENT (OST_MESSAGE_BASE + 73)
#define OST_INTERFACES (OST_MESSAGE_BASE + 74)
#define OST_IDENTITY (OST_MESSAGE_BASE + 75)
#define OST_MESSAGE_END (OST_MESSAGE_BASE + 76)

/* Name of a message number ("OST_OPEN_SERVER"), "UNKNOWN" outside the
 * catalogue. Static text. */
const char *ost_msg_name(uint32_t code);

/* ---- Header ------------------------------------------------------------ */

#define OST_DIR_CALL 0u
#define OST_DIR_REPLY 1u
#define OST_HEADER_SIZE 36

/* In front of every OST request and reply (36 bytes on the wire). */
typedef struct ost_header {
    uint64_t xid;
    int64_t timestamp;
    uint32_t direction;
    uint32_t msg;
    uint64_t reserved;
    uint32_t status;
} ost_header;

bool_t xdr_ost_header(XDR *xdrs, ost_header *objp);
extern const ost_xdr_rec_t ost_header_rec;

/* ---- OST result codes -------------------------------------------------- */

#define OST_R_OK 0
#define OST_R_EINVAL 1
#define OST_R_ENOMEM 2
#define OST_R_ENO_MORE 13
#define OST_R_EABORT 14
#define OST_R_ENOT_SUPPORTED 16
#define OST_R_ESYSTEM 17
#define OST_R_ENET 19
#define OST_R_ECONN_LIMIT 20
#define OST_R_ESOFTWARE 22
#define OST_R_ENOSPC 31
#define OST_R_EADDR 56
#define OST_R_ECONN_LOST 57
#define OST_R_EMSG 58     /* message not supported */
#define OST_R_EXDR 59     /* error in xdr encoding */
#define OST_R_EREPLY 60   /* received unexpected reply */

/* Text of an OST result code; "Unknown OST error encountered" outside 0..60.
 * Static text. */
const char *ost_result_str(int code);

/* ---- Message table ----------------------------------------------------- */

#define OST_MIN_PROTOCOL 9
#define OST_MAX_PROTOCOL 11

/* One row: a message number and the routines of its bodies. */
typedef struct ost_msg_desc_t {
    uint32_t msg;                 /* 0 ends a table */
    uint16_t min_version;         /* lowest protocol version the row applies to */
    uint8_t open_server;          /* valid only after OST_OPEN_SERVER */
    const ost_xdr_rec_t *request; /* null: no request body */
    const ost_xdr_rec_t *reply;   /* null: no reply body */
} ost_msg_desc_t;

/* The OST table (messages 1-53), ended by a row whose number is 0. */
const ost_msg_desc_t *ost_msg_table(void);

/* The row of `msg` that applies to the negotiated `version` (its lowest
 * version not above it, and the version below 12), or null. */
const ost_msg_desc_t *ost_msg_find(uint32_t msg, uint16_t version);

/* ---- Whole messages ---------------------------------------------------- */

/*
 * Encodes `hdr` and, when the row has a request routine and `req` is given,
 * the request body into buf[0..cap) (zero-filled past the encoding); *used
 * gets the encoded size. Returns 0, 1 (null row, header, buffer or out
 * pointer) or 59 (does not encode or does not fit).
 */
int ost_encode_request(const ost_msg_desc_t *row, const ost_header *hdr, const void *req,
                       uint8_t *buf, size_t cap, size_t *used);

/*
 * Decodes a reply to a request of row `row` from buf[0..len). The header
 * goes to *hdr. Checks, in order: the header decodes (else 59); its `msg` is
 * the row's message and its direction is a reply (else 60, and no body is
 * decoded); a non-zero header status means there is no body (result 0,
 * *reply null). Otherwise, when the row has a reply routine, a zeroed record
 * is allocated and decoded into *reply (an allocation failure, of the
 * record or inside it, 2; decoding failure 59; everything freed). On success the caller owns *reply and
 * releases it with ost_reply_free. Returns 0, 1, 2, 59 or 60; *reply is null
 * on every failure.
 */
int ost_decode_reply(const ost_msg_desc_t *row, const uint8_t *buf, size_t len, ost_header *hdr,
                     void **reply);

/* Releases a reply record handed out by ost_decode_reply (contents and the
 * record itself). Null-safe. */
void ost_reply_free(const ost_msg_desc_t *row, void *reply);

/* ---- Server error codes ------------------------------------------------ */

#define OST_SERVER_ERROR_BASE 0x21E00000u
/* (ostServerErrortoStsErr in sts_err.h translates them.) */

#endif
