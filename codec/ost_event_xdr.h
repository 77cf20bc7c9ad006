/*
 * ost_event_xdr.h - in-memory records of the event messages (fetch an event,
 * fetch its payload, delete it, add a detached event and its continuations)
 * with their XDR routines. Pure code like ost_xdr.h: no I/O, every string
 * and array a peer sends is bounded.
 */
#ifndef QV_OST_EVENT_XDR_H
#define QV_OST_EVENT_XDR_H

#include <cstdint>

#include "ost_xdr.h"

/* Event classes (ost_event.ev_kind). */
#define OST_EV_DETACHED 0
#define OST_EV_INLINE 1
/* Payload types (ost_event_data.payload_type, detached payload_type). */
#define OST_EVT_SRV_INFO 0
#define OST_EVT_IMG_DUP 1
/* Bound of an inline note. */
#define OST_INLINE_NOTE_MAX 2048
/* Bit of ost_get_event_payload_reply.payload_flags the client requires. */
#define OST_PAYLOAD_FLAG_VALID 0x1
/* Server status: the event is gone (deleted, or no event to report). */
#define OST_ERR_NO_EVENT 0x21E0002Bu

/* Shared by OST_GET_EVENT (sequence number, channel flags) and
 * OST_GET_EVENT_PAYLOAD (event id, start fragment). */
typedef struct ost_get_event_request {
    uint64_t ev_key;
    int32_t ev_arg;
    char *server_name;
} ost_get_event_request;

/* Union on inline_type (1 to 5); the fields each arm carries. */
typedef struct ost_inline_payload {
    int32_t inline_type;
    char *inline_text;     /* arms 1, 3, 4 */
    uint64_t inline_value; /* arms 1, 2, 5 */
    int32_t inline_word;   /* arms 1, 3, 4 */
    ost_lsu_info lsu_info; /* arm 2 */
    ost_image_info_v11 image; /* arm 5 */
    char *inline_note;     /* every arm, string<2048> */
} ost_inline_payload;

/* One event; union on ev_kind (0 detached, 1 inline). */
typedef struct ost_event {
    uint64_t event_id;
    uint64_t evseqno;
    char *ev_server;
    uint64_t ev_word;
    int32_t ev_kind;
    uint64_t payload_len;  /* detached */
    int32_t payload_type;  /* detached */
    int32_t payload_word;  /* detached */
    ost_inline_payload inl; /* inline */
} ost_event;

typedef struct ost_get_event_reply {
    int32_t status;
    ost_event event;
} ost_get_event_reply;

/* Union on payload_type: 0 server information, 1 image duplication. */
typedef struct ost_event_data {
    int32_t payload_type;
    uint64_t srv_value;       /* 0 */
    ost_server_info info;     /* 0 */
    char *server_name;        /* 1 */
    uint64_t total_fragments; /* 1 */
    uint32_t fragments_len;   /* 1: entries in fragments_val */
    ost_image_info_v11 *fragments_val;
} ost_event_data;

typedef struct ost_get_event_payload_reply {
    int32_t status;
    int32_t payload_flags;
    ost_event_data data;
} ost_get_event_payload_reply;

typedef struct ost_delete_event_request {
    uint64_t event_id;
    char *server_name;
} ost_delete_event_request;

typedef struct ost_add_detached_event_request {
    char *server_name;
    int32_t total_fragments;
    int32_t event_type;
    ost_event_data data;
    int32_t more_follows;
} ost_add_detached_event_request;

typedef struct ost_add_detached_event_contd_request {
    char *server_name;
    uint64_t event_id;
    int32_t event_type;
    ost_event_data data;
    int32_t more_follows;
} ost_add_detached_event_contd_request;

#define OST_EVENT_XDR_RECORDS(X)                                                                   \
    X(ost_get_event_request)                                                                       \
    X(ost_inline_payload)                                                                          \
    X(ost_event)                                                                                   \
    X(ost_get_event_reply)                                                                         \
    X(ost_event_data)                                                                              \
    X(ost_get_event_payload_reply)                                                                 \
    X(ost_delete_event_request)                                                                    \
    X(ost_add_detached_event_request)                                                              \
    X(ost_add_detached_event_contd_request)

#define OST_EVENT_XDR_DECLARE(T)                                                                   \
    bool_t xdr_##T(XDR *xdrs, T *objp);                                                            \
    extern const ost_xdr_rec_t T##_rec;
OST_EVENT_XDR_RECORDS(OST_EVENT_XDR_DECLARE)
#undef OST_EVENT_XDR_DECLARE

#endif
