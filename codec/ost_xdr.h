/*
 * ost_xdr.h - in-memory records of the OST message bodies (server,
 * authentication, LSU, image, copy, synthesis and asynchronous-copy messages)
 * with their XDR routines, and a generic encoder and decoder that work on
 * plain byte buffers and do no I/O.
 *
 * Strings are heap strings (char *) owned by the record; a null string
 * encodes as the empty string. Every string and array a peer sends is bounded:
 * strings by their declared width or else by the 4096-byte message body,
 * arrays by the number of entries that can fit into the body, so a hostile
 * length never makes the decoder allocate more than a few KiB.
 */
#ifndef QV_OST_XDR_H
#define QV_OST_XDR_H

#include <cstddef>
#include <cstdint>

#include "ost_xdr_prim.h"

/* Size of the body of every management message (the MI frame body). */
#ifndef OST_MI_BODY_SIZE
#define OST_MI_BODY_SIZE 4096
#endif

/* Bound of a string that has no width of its own. */
#define OST_STR_MAX OST_MI_BODY_SIZE

#define OST_AUTH_NONE 0
#define OST_AUTH_CHALLENGE 1
#define OST_CHALLENGE_SIZE 64
#define OST_DIGEST_SIZE 16
#define OST_LSU_DESCRIPTION_MAX 1024
#define OST_LSU_LABEL_MAX 64
#define OST_SRV_ATTR_COUNT 3
#define OST_SRV_CAPS_COUNT 65
#define OST_SRV_BOOLS_COUNT 8
#define OST_APP_WORD_COUNT 6

/* ---- Shared records ---------------------------------------------------- */

typedef struct ost_status_reply {
    int32_t status;
} ost_status_reply;

typedef struct ost_int {
    int32_t value;
} ost_int;

typedef struct ost_name {
    char *name;
} ost_name;

typedef struct ost_handle {
    uint64_t handle;
} ost_handle;

typedef struct ost_handle_reply {
    int32_t status;
    uint64_t handle;
} ost_handle_reply;

/* Discriminated union on auth_type: 1 carries the challenge, 0 nothing. */
typedef struct ost_auth_data {
    uint32_t auth_type;
    uint8_t challenge[OST_CHALLENGE_SIZE];
} ost_auth_data;

typedef struct ost_server_info {
    char *server_name;
    int32_t srv_attr[OST_SRV_ATTR_COUNT];
    uint32_t srv_caps[OST_SRV_CAPS_COUNT];
    int32_t srv_bools[OST_SRV_BOOLS_COUNT];
    char *srv_text;
} ost_server_info;

typedef struct ost_lsu_def {
    char *lsu_name;
    int32_t lsu_word1;
    int32_t lsu_word2;
    char *lsu_description; /* string<1024> */
    char *lsu_text;
    int32_t lsu_word3;
    int32_t lsu_word4;
    uint64_t lsu_value1;
    uint64_t lsu_value2;
    uint64_t lsu_value3;
    char *lsu_label; /* string<64> */
} ost_lsu_def;

typedef struct ost_lsu_def_v11 {
    ost_lsu_def lsu_base; /* the eleven fields of ost_lsu_def */
    int32_t lsu_word5;
    int32_t lsu_word6;
} ost_lsu_def_v11;

typedef struct ost_lsu_info {
    char *server_name;
    ost_lsu_def lsu_def;
    uint64_t capacity;
    uint64_t lsu_counter2;
    uint64_t used;
    uint64_t lsu_counter4;
    uint64_t lsu_counter5;
} ost_lsu_info;

/* ---- Server and authentication ----------------------------------------- */

typedef struct ost_get_version_request {
    char *server_name;
    int32_t pgn_min_version;
    int32_t pgn_max_version;
    int32_t pgn_operating_version;
} ost_get_version_request;

typedef struct ost_get_version_reply {
    int32_t status;
    int32_t operating_version;
} ost_get_version_reply;

typedef struct ost_open_server_request {
    char *server_name;
    int32_t open_mode;
} ost_open_server_request;

/* Status last. */
typedef struct ost_open_server_reply {
    ost_auth_data auth;
    int32_t status;
} ost_open_server_reply;

typedef struct ost_get_server_prop_reply {
    int32_t status;
    ost_server_info info;
} ost_get_server_prop_reply;

/* Status last. */
typedef struct ost_get_server_prop_byname_reply {
    ost_server_info info;
    int32_t status;
} ost_get_server_prop_byname_reply;

typedef struct ost_config_get_auth_attr_reply {
    int32_t status;
    ost_auth_data auth;
} ost_config_get_auth_attr_reply;

/* Union on auth_type: 0 user and clear-text credential; 1 user and digest. */
typedef struct ost_authenticate_client_request {
    uint32_t auth_type;
    char *user;
    char *credential;
    uint8_t digest[OST_DIGEST_SIZE];
} ost_authenticate_client_request;

typedef struct ost_get_server_config_reply {
    int32_t status;
    uint64_t server_config;
    int32_t config_word;
} ost_get_server_config_reply;

typedef struct ost_text_reply {
    int32_t status;
    char *text;
} ost_text_reply;

/* ---- LSU --------------------------------------------------------------- */

typedef struct ost_open_lsu_list_request {
    ost_lsu_def lsu_def;
    int32_t all_lsus;
} ost_open_lsu_list_request;

typedef struct ost_lsu_info_reply {
    int32_t status;
    ost_lsu_info info;
} ost_lsu_info_reply;

typedef struct ost_lsu_info_v11_reply {
    int32_t status;
    char *server_name;
    ost_lsu_def_v11 lsu_def;
    uint64_t capacity;
    uint64_t lsu_counter2;
    uint64_t used;
    uint64_t lsu_counter4;
    uint64_t lsu_counter5;
} ost_lsu_info_v11_reply;

typedef struct ost_label_lsu_request {
    char *lsu_name;
    char *lsu_label; /* string<64> */
} ost_label_lsu_request;

typedef struct ost_lsu_repl_prop_open_request {
    char *lsu_name;
    int32_t source_count;
    int32_t target_count;
} ost_lsu_repl_prop_open_request;

typedef struct ost_lsu_repl_prop_reply {
    int32_t status;
    char *server_name;
    char *lsu_name;
    int32_t repl_type;
} ost_lsu_repl_prop_reply;

/* ---- Images, copy, synthesis ------------------------------------------- */

typedef struct ost_image_def {
    char *img_basename;
    char *img_date;
    char *img_text32;
    char *img_text1024;
    int32_t img_word1;
    int32_t img_word2;
    char *img_text16;
} ost_image_def;

typedef struct ost_image_info {
    ost_image_def img_def;
    char *img_info_text512;
    char *img_info_text1024;
    uint64_t img_size;
    uint64_t img_value2;
    int32_t img_info_flags;
    int32_t img_info_word;
} ost_image_info;

typedef struct ost_image_app_info {
    char *app_text512a;
    int32_t app_word[OST_APP_WORD_COUNT];
    char *app_text512b;
    char *app_text1024;
} ost_image_app_info;

typedef struct ost_image_def_v11 {
    ost_image_def img_base; /* the seven fields of ost_image_def */
    char *img_app_name;
    char *img_text32b;
    ost_image_app_info img_app;
} ost_image_def_v11;

typedef struct ost_image_info_v11 {
    uint64_t img_value0;
    ost_image_def_v11 img_def;
    char *img_info_text512;
    char *img_info_text1024;
    uint64_t img_size;
    uint64_t img_value2;
    int32_t img_info_flags;
    int32_t img_info_word;
} ost_image_info_v11;

typedef struct ost_image_request {
    char *lsu_name;
    ost_image_def img_def;
    int32_t img_mode;
} ost_image_request;

typedef struct ost_image_v3_request {
    char *lsu_name;
    ost_image_def img_def;
    int32_t img_mode;
    int32_t request_flags;
} ost_image_v3_request;

typedef struct ost_image_v2_reply {
    int32_t status;
    uint64_t handle;
    int32_t dm_port;
} ost_image_v2_reply;

typedef struct ost_image_v3_reply {
    int32_t status;
    uint64_t handle;
    int32_t dm_port;
    int32_t reply_flags;
} ost_image_v3_reply;

typedef struct ost_close_image_request {
    uint64_t handle;
    int32_t close_flags;
} ost_close_image_request;

typedef struct ost_image_info_reply {
    int32_t status;
    ost_image_info info;
} ost_image_info_reply;

typedef struct ost_image_byname_request {
    char *lsu_name;
    ost_image_def img_def;
} ost_image_byname_request;

typedef struct open_image_list_request {
    char *lsu_name;
    int32_t type;
} open_image_list_request;

typedef struct ost_list_image_reply {
    int32_t status;
    ost_image_def img_def;
} ost_list_image_reply;

typedef struct ost_image_count_request {
    uint64_t handle;
    uint64_t count;
} ost_image_count_request;

typedef struct ost_copy_extent_request {
    uint64_t src_handle;
    uint64_t src_offset;
    uint64_t length;
    char *tgt_server;
    char *tgt_address;
    char *tgt_lsu;
    char *tgt_image;
    uint64_t tgt_offset;
    int32_t flush_flags;
    int32_t timeout;
} ost_copy_extent_request;

typedef struct ost_count_reply {
    int32_t status;
    uint64_t count;
} ost_count_reply;

typedef struct ost_include_in_image_request {
    uint64_t src_handle;
    uint64_t src_offset;
    uint64_t length;
    uint64_t tgt_handle;
    uint64_t tgt_offset;
} ost_include_in_image_request;

/* ---- Auto-replication and asynchronous copy ---------------------------- */

typedef struct ost_autorep_register_request {
    char *autorep_arg1;
    char *autorep_arg2;
    char *autorep_arg3;
    char *autorep_arg4;
    char *autorep_arg5;
    int32_t autorep_flags;
} ost_autorep_register_request;

typedef struct ost_async_copy_image_request {
    char *src_lsu;
    int32_t src_lsu_absent;
    ost_image_def_v11 src_img;
    char *tgt_text;
    ost_image_def_v11 tgt_img;
    char *copy_text;
    int32_t copy_flags;
} ost_async_copy_image_request;

typedef struct ost_async_wait_request {
    char *opid;
    int32_t blockflag;
} ost_async_wait_request;

typedef struct ost_async_wait_reply {
    int32_t status;
    uint64_t aio_bytes_transferred;
    int32_t aio_error;
} ost_async_wait_reply;

/* ---- XDR routines ------------------------------------------------------ */

/*
 * Every record T has `bool_t xdr_T(XDR *, T *)` (encode, decode or free by
 * the stream's operation) and a descriptor `T_rec` for the generic functions
 * below and the message tables.
 */
typedef bool_t (*ost_xdr_fn_t)(XDR *xdrs, void *record);

typedef struct ost_xdr_rec_t {
    const char *name;  /* the record's name */
    ost_xdr_fn_t fn;   /* its XDR routine */
    size_t size;       /* sizeof the in-memory record */
} ost_xdr_rec_t;

#define OST_XDR_RECORDS(X)                                                                         \
    X(ost_status_reply)                                                                            \
    X(ost_int)                                                                                     \
    X(ost_name)                                                                                    \
    X(ost_handle)                                                                                  \
    X(ost_handle_reply)                                                                            \
    X(ost_auth_data)                                                                               \
    X(ost_server_info)                                                                             \
    X(ost_lsu_def)                                                                                 \
    X(ost_lsu_def_v11)                                                                             \
    X(ost_lsu_info)                                                                                \
    X(ost_get_version_request)                                                                     \
    X(ost_get_version_reply)                                                                       \
    X(ost_open_server_request)                                                                     \
    X(ost_open_server_reply)                                                                       \
    X(ost_get_server_prop_reply)                                                                   \
    X(ost_get_server_prop_byname_reply)                                                            \
    X(ost_config_get_auth_attr_reply)                                                              \
    X(ost_authenticate_client_request)                                                             \
    X(ost_get_server_config_reply)                                                                 \
    X(ost_text_reply)                                                                              \
    X(ost_open_lsu_list_request)                                                                   \
    X(ost_lsu_info_reply)                                                                          \
    X(ost_lsu_info_v11_reply)                                                                      \
    X(ost_label_lsu_request)                                                                       \
    X(ost_lsu_repl_prop_open_request)                                                              \
    X(ost_lsu_repl_prop_reply)                                                                     \
    X(ost_image_def)                                                                               \
    X(ost_image_info)                                                                              \
    X(ost_image_app_info)                                                                          \
    X(ost_image_def_v11)                                                                           \
    X(ost_image_info_v11)                                                                          \
    X(ost_image_request)                                                                           \
    X(ost_image_v3_request)                                                                        \
    X(ost_image_v2_reply)                                                                          \
    X(ost_image_v3_reply)                                                                          \
    X(ost_close_image_request)                                                                     \
    X(ost_image_info_reply)                                                                        \
    X(ost_image_byname_request)                                                                    \
    X(open_image_list_request)                                                                     \
    X(ost_list_image_reply)                                                                        \
    X(ost_image_count_request)                                                                     \
    X(ost_copy_extent_request)                                                                     \
    X(ost_count_reply)                                                                             \
    X(ost_include_in_image_request)                                                                \
    X(ost_autorep_register_request)                                                                \
    X(ost_async_copy_image_request)                                                                \
    X(ost_async_wait_request)                                                                      \
    X(ost_async_wait_reply)

#define OST_XDR_DECLARE(T)                                                                         \
    bool_t xdr_##T(XDR *xdrs, T *objp);                                                            \
    extern const ost_xdr_rec_t T##_rec;
OST_XDR_RECORDS(OST_XDR_DECLARE)
#undef OST_XDR_DECLARE

/* Defines xdr_T's descriptor T_rec (used by this module and the MI layer). */
#define OST_XDR_DEFINE_REC(T)                                                                      \
    static bool_t T##_xdr_thunk(XDR *xdrs, void *objp) {                                           \
        return xdr_##T(xdrs, static_cast<T *>(objp));                                              \
    }                                                                                              \
    const ost_xdr_rec_t T##_rec = {#T, T##_xdr_thunk, sizeof(T)};

/* ---- Building blocks for the XDR routines of other modules -------------- */

/* A string bounded by `max` characters; a null string encodes as "". */
bool_t ost_xdr_str(XDR *xdrs, char **sp, unsigned max);

/* A fixed vector of 32-bit words (no count on the wire). */
bool_t ost_xdr_int_vec(XDR *xdrs, int32_t *v, unsigned n);
bool_t ost_xdr_uint_vec(XDR *xdrs, uint32_t *v, unsigned n);

/*
 * A counted array of unsigned char, one 4-byte unit per byte, at most `max`
 * entries. On decode `*val` is allocated (calloc) and owned by the record;
 * XDR_FREE releases it and clears both fields.
 */
bool_t ost_xdr_uchar_array(XDR *xdrs, uint8_t **val, uint32_t *len, unsigned max);

/*
 * A counted array of records of `elsize` bytes coded by `el`, at most `max`
 * entries. Decoding allocates the zeroed array before the entries so that a
 * failure part way leaves a record that XDR_FREE releases completely.
 */
bool_t ost_xdr_rec_array(XDR *xdrs, void **val, uint32_t *len, unsigned max, size_t elsize,
                         ost_xdr_fn_t el);

/* ---- Generic codec ----------------------------------------------------- */

/*
 * Encodes `record` with `rec` into buf[0..cap); *used gets the byte count.
 * The rest of buf is zero-filled. Returns 0, 1 (null argument) or 59 (the
 * record does not encode: a string over its bound, an unlisted union arm, or
 * it does not fit into cap bytes).
 */
int ost_xdr_encode(const ost_xdr_rec_t *rec, const void *record, uint8_t *buf, size_t cap,
                   size_t *used);

/*
 * The same for a header followed by a body in one stream: `body_rec` and
 * `body` may be null (header only). Returns 0, 1 (null header, buffer or out
 * pointer) or 59; buf holds nothing but zeros after a failure.
 */
int ost_xdr_encode_parts(const ost_xdr_rec_t *hdr_rec, const void *hdr,
                         const ost_xdr_rec_t *body_rec, const void *body, uint8_t *buf, size_t cap,
                         size_t *used);

/*
 * Decodes buf[0..len) into `record` (which is cleared first: any previous
 * content is overwritten, not freed). Returns 0, 1 (null argument), 2 (an
 * allocation failed) or 59 (the bytes do not decode); on failure whatever
 * was allocated is freed and the
 * record is left zeroed. On success the caller releases it with
 * ost_xdr_free.
 */
int ost_xdr_decode(const ost_xdr_rec_t *rec, const uint8_t *buf, size_t len, void *record);

/* Frees what decoding allocated inside `record` and zeroes it. Null-safe. */
void ost_xdr_free(const ost_xdr_rec_t *rec, void *record);

/*
 * Every record, array and string the decoders allocate comes from
 * ost_xdr_calloc (calloc semantics, freed with free). A hook replaces calloc
 * (tests that fail the Nth allocation); null restores it. The hook is
 * process-wide: set it only while no other thread decodes.
 */
typedef void *(*ost_xdr_alloc_fn_t)(size_t n, size_t size);
void ost_xdr_set_alloc_hook(ost_xdr_alloc_fn_t fn);
void *ost_xdr_calloc(size_t n, size_t size);
/* True when an allocation of this thread failed since the last call (which
 * clears it): the decoders report such a failure as out of memory. */
bool ost_xdr_alloc_failed();

#endif
