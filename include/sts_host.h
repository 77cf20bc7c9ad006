/*
 * sts_host.h - the OpenStorage host interface as this plugin sees it.
 *
 * Records the host hands to the plugin or receives from it, and the three
 * shapes of operation table (versions 9, 10 and 11). Plain C structs with
 * fixed-width fields in natural alignment, usable from C and C++.
 *
 * A host loads the plugin, looks up `stspi_init` and calls it with its master
 * API version; the plugin fills an sts_plugin_info_t whose `ops` points to one
 * of the tables below (cast by the host according to `op_version`).
 *
 * Every operation returns an int32 STS code: 0 for success, 2060001..2060060
 * otherwise. Handles handed out by the plugin are opaque to the host.
 */
#ifndef STS_HOST_H
#define STS_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STS_MAX_PREFIX 32
#define STS_MAX_PREFIX_LABEL 32
#define STS_MAX_VENDOR_VERSION 32
#define STS_MAX_PREFIXES 4
#define STS_MAX_SERVER_NAME 512
#define STS_MAX_LSU_NAME 1024
#define STS_MAX_LSU_DESC 1024
#define STS_MAX_LSU_TEXT 2048
#define STS_MAX_LSU_LABEL 64
#define STS_MAX_IMAGE_NAME 1024
#define STS_MAX_DATE 32
#define STS_CREDENTIAL_SIZE 1032
#define STS_CAPABILITY_WORDS 65

/* Host log callback severities. */
#define STS_SEV_INFO 1
#define STS_SEV_WARNING 2
#define STS_SEV_DEBUG 3
#define STS_SEV_ERROR 4

/* Open modes of images. */
#define STS_O_READ 1
#define STS_O_WRITE 2

/* Control commands of the control operation. */
#define STS_IOCTL_AUTOREP_REGISTER 35435038
#define STS_IOCTL_ADD_DETACHED_EVENT 35435039
/* This plugin's own commands (the server is not asked to do anything new):
 * an asynchronous operation id as text and back, so that another process
 * can wait for or cancel a copy (sts_ioctl_opid_args_t); and the status
 * text the appliance keeps about one of its messages
 * (sts_ioctl_status_args_t). */
#define STS_IOCTL_ASYNC_OPID 35435040
#define STS_IOCTL_STATUS_TEXT 35435041

/* Event kinds and payload types. */
#define STS_EVENT_DETACHED 1
#define STS_EVENT_INLINE 2
#define STS_PAYLOAD_IMAGE_DUP 1

/* Opaque handles. */
typedef struct sts_server_handle *sts_server_handle_t;
typedef struct sts_lsu_list_handle *sts_lsu_list_handle_t;
typedef struct sts_image_handle *sts_image_handle_t;
typedef struct sts_image_list_handle *sts_image_list_handle_t;
typedef struct sts_evc_handle *sts_evc_handle_t;
typedef struct sts_opid *sts_opid_t;

/* Host log callback: (user data, message text, severity 1..4). */
typedef void (*sts_log_fn_t)(void *user_data, const char *msg, int severity);

/* Host session: the host's context of one server or operation. */
typedef struct sts_session {
    uint32_t version;          /* host-defined, not read by the plugin */
    uint32_t reserved;
    sts_log_fn_t log_fn;       /* may be null: messages are not offered */
    void *user_data;           /* passed back to log_fn */
} sts_session_t;

/* Credentials: certificate length, then from the 9th byte
 * "user\0passphrase\0". 1032 bytes in all. */
typedef struct sts_cred {
    int32_t cert_len;
    uint32_t reserved;
    char data[STS_CREDENTIAL_SIZE - 8];
} sts_cred_t;

/* Plugin prefix entry. */
typedef struct sts_prefix {
    char prefix[STS_MAX_PREFIX];
    char label[STS_MAX_PREFIX_LABEL];
} sts_prefix_t;

/* Plugin-information record filled by stspi_init. */
typedef struct sts_plugin_info {
    uint64_t op_version;                   /* 9, 10 or 11: the table handed out */
    const void *ops;                       /* sts_ops_v9_t, _v10_t or _v11_t */
    sts_prefix_t prefixes[STS_MAX_PREFIXES]; /* only the first is written */
    uint32_t nprefixes;
    uint32_t flags;
    uint64_t build_major;
    uint64_t build_minor;
    uint64_t table_version;                /* version of the API table returned */
    char vendor_version[STS_MAX_VENDOR_VERSION];
} sts_plugin_info_t;

/* Server information, filled by the server-properties operations. */
typedef struct sts_server_info {
    char name[STS_MAX_SERVER_NAME];
    int32_t value1;
    int32_t max_connections;
    int32_t value3;
    uint32_t capabilities[STS_CAPABILITY_WORDS];
    int32_t flag[8];
    char text[512];
} sts_server_info_t;

/* LSU definitions. */
typedef struct sts_lsu_def_v9 {
    char lsu_name[STS_MAX_LSU_NAME];
    int32_t lsu_word1;
    int32_t lsu_word2;
    char lsu_description[STS_MAX_LSU_DESC];
    char lsu_text[STS_MAX_LSU_TEXT];
    int32_t lsu_word3;
    int32_t lsu_word4;
    uint64_t lsu_value1;
    uint64_t lsu_value2;
    uint64_t lsu_value3;
    char lsu_label[STS_MAX_LSU_LABEL];
} sts_lsu_def_v9_t;

typedef struct sts_lsu_def_v11 {
    uint32_t version;
    char lsu_name[STS_MAX_LSU_NAME];
    int32_t lsu_word1;
    int32_t lsu_word2;
    char lsu_description[STS_MAX_LSU_DESC];
    char lsu_text[STS_MAX_LSU_TEXT];
    int32_t lsu_word3;
    int32_t lsu_word4;
    uint64_t lsu_value1;
    uint64_t lsu_value2;
    uint64_t lsu_value3;
    char lsu_label[STS_MAX_LSU_LABEL];
    int32_t lsu_word5;
    int32_t lsu_word6;
} sts_lsu_def_v11_t;

typedef struct sts_lsu_info_v9 {
    char server_name[STS_MAX_SERVER_NAME];
    sts_lsu_def_v9_t lsu_def;
    uint64_t capacity;
    uint64_t lsu_counter2;
    uint64_t used;
    uint64_t lsu_counter4;
    uint64_t lsu_counter5;
} sts_lsu_info_v9_t;

typedef struct sts_lsu_info_v11 {
    uint32_t version;
    char server_name[STS_MAX_SERVER_NAME];
    sts_lsu_def_v11_t lsu_def; /* its own version word comes first */
    uint64_t capacity;
    uint64_t lsu_counter2;
    uint64_t used;
    uint64_t lsu_counter4;
    uint64_t lsu_counter5;
} sts_lsu_info_v11_t;

/* LSU reference: the server handle and the LSU name. */
typedef struct sts_lsu {
    sts_server_handle_t sh;
    char lsu_name[STS_MAX_LSU_NAME];
} sts_lsu_t;

/* Replication partner. */
typedef struct sts_repl_entry {
    char server_name[STS_MAX_SERVER_NAME];
    char lsu_name[STS_MAX_LSU_NAME];
} sts_repl_entry_t;

/* Image definitions. */
typedef struct sts_image_def_v9 {
    char img_basename[STS_MAX_IMAGE_NAME];
    char img_date[STS_MAX_DATE];
    char img_text32[32];
    char img_text1024[1024];
    int32_t img_word1;
    int32_t img_word2;
    char img_text16[16];
} sts_image_def_v9_t;

/* Application part of the version 10 and 11 image definitions. */
typedef struct sts_image_app_info {
    char app_text512a[512];
    int32_t app_word[6];
    char app_text512b[512];
    char app_text1024[1024];
} sts_image_app_info_t;

typedef struct sts_image_def_v10 {
    uint64_t img_value0; /* 7 from the plugin; 10 in event payloads */
    char img_basename[STS_MAX_IMAGE_NAME];
    char img_date[STS_MAX_DATE];
    char img_text32[32];
    char img_text1024[1024];
    int32_t img_word1;
    int32_t img_word2;
    char img_text16[16];
    char img_app_name[64];
    char img_text32b[32];
    sts_image_app_info_t img_app;
} sts_image_def_v10_t;

#define STS_IMAGE_INFO_BLOCK 1032

typedef struct sts_image_info_v9 {
    sts_image_def_v9_t img_def;
    char img_info_text512[512];
    char img_info_text1024[1024];
    uint64_t img_size;
    uint64_t img_value2;
    char img_block[4][STS_IMAGE_INFO_BLOCK];
    int32_t img_info_flags;
} sts_image_info_v9_t;

typedef struct sts_image_info_v10 {
    uint64_t img_value0;
    sts_image_def_v10_t img_def;
    char img_info_text512[512];
    char img_info_text1024[1024];
    uint64_t img_size;
    uint64_t img_value2;
    char img_block[4][STS_IMAGE_INFO_BLOCK];
    int32_t img_info_flags;
} sts_image_info_v10_t;

/* One fragment record of an image-duplication payload: the version 11 image
 * information, padded to the 12048 bytes the payload layout reserves. */
#define STS_PAYLOAD_RECORD_SIZE 12048
#define STS_PAYLOAD_HEADER_SIZE 520
typedef struct sts_image_info_v11 {
    sts_image_info_v10_t info;
    char reserved[STS_PAYLOAD_RECORD_SIZE - sizeof(sts_image_info_v10_t)];
} sts_image_info_v11_t;

/* Header of an image-duplication payload; fragments follow it. */
typedef struct sts_payload_header {
    char server_name[STS_MAX_SERVER_NAME];
    uint64_t nfragments;
} sts_payload_header_t;

/* Event record filled by get event. */
typedef struct sts_event {
    uint64_t ev_value0;
    uint64_t ev_seqno;
    char ev_server[STS_MAX_SERVER_NAME];
    uint64_t ev_kind; /* STS_EVENT_DETACHED or STS_EVENT_INLINE */
    union {
        struct {
            uint64_t payload_len;
            uint32_t payload_type; /* STS_PAYLOAD_IMAGE_DUP */
            uint32_t value;
        } detached;
        struct {
            uint32_t inline_type;
            char text[512];
            uint64_t value64;
            uint32_t value32;
        } inl;
    } ev_body;
} sts_event_t;

/* Detached event handed to the control operation: fragments of 160 bytes,
 * each naming one image. */
#define STS_DETACHED_FRAGMENT_SIZE 160
typedef struct sts_detached_fragment {
    char img_basename[64];
    char img_date[STS_MAX_DATE];
    char lsu_name[48];
    uint64_t img_size;
    uint64_t img_value2;
} sts_detached_fragment_t;
typedef struct sts_detached_payload {
    uint32_t nfragments;
    uint32_t reserved;
    const void *fragments; /* nfragments records of 160 bytes */
} sts_detached_payload_t;

/* Arguments of the control operation's commands. */
typedef struct sts_ioctl_autorep_args {
    const char *text[5];
} sts_ioctl_autorep_args_t;

typedef struct sts_ioctl_event_args {
    int32_t event_type;
    uint32_t reserved;
    sts_detached_payload_t *payload;
    uint64_t *event_id; /* out */
} sts_ioctl_event_args_t;

/* STS_IOCTL_ASYNC_OPID: what to do with an operation id. */
#define STS_OPID_EXPORT 1 /* text <- the server's id of *opid (opid on this server handle) */
#define STS_OPID_IMPORT 2 /* *opid <- a new id in this process for the server's id `text`
                           * on this server handle; it holds the handle like a copy's id */
#define STS_OPID_FORGET 3 /* releases *opid in this process only; the copy goes on */
#define STS_OPID_TEXT_MAX 256
typedef struct sts_ioctl_opid_args {
    int32_t action;                /* STS_OPID_* */
    uint32_t reserved;
    sts_opid_t *opid;              /* in (export, forget) or out (import) */
    char text[STS_OPID_TEXT_MAX];  /* out (export) or in (import) */
} sts_ioctl_opid_args_t;

/* STS_IOCTL_STATUS_TEXT: the appliance's status text about message `msg`
 * (OST_GET_STATUS_INFO), cut to fit `text` and always terminated. About
 * the admin-alert message a QUARVELIN appliance reports the alerts it
 * recorded. */
#define STS_STATUS_ADMIN_ALERTS 0x20000034u /* the management protocol's OST_ADMIN_ALERT */
typedef struct sts_ioctl_status_args {
    uint32_t msg;
    uint32_t reserved;
    char *text;
    uint64_t text_size;
} sts_ioctl_status_args_t;

/* Result of the asynchronous wait. */
typedef struct sts_async_result {
    uint64_t bytes_transferred;
    int32_t sts_error;
    uint32_t reserved;
} sts_async_result_t;

/* Asynchronous image copy: one side of the copy. */
typedef struct sts_async_image {
    sts_lsu_t *lsu; /* may be null for the target */
    const sts_image_def_v10_t *def;
} sts_async_image_t;

/* Push-delivery handler of event channels (refused by this plugin). */
typedef int (*sts_event_handler_t)(sts_evc_handle_t evc, sts_event_t *event);

/* ----- Operation signatures ----------------------------------------------- */

typedef int (*sts_op_claim_t)(const char *server_name);
typedef int (*sts_op_terminate_t)(void);
typedef int (*sts_op_open_server_t)(const sts_session_t *session, const char *server_name,
                                    const sts_cred_t *cred, const char *ignored,
                                    sts_server_handle_t *out);
typedef int (*sts_op_open_target_server_t)(sts_server_handle_t source, const char *server_name,
                                           const sts_cred_t *cred, const char *ignored,
                                           sts_server_handle_t *out);
typedef int (*sts_op_close_server_t)(sts_server_handle_t sh);
typedef int (*sts_op_get_server_prop_t)(sts_server_handle_t sh, sts_server_info_t *out);
typedef int (*sts_op_get_server_prop_byname_t)(const sts_session_t *session,
                                               const char *server_name, sts_server_info_t *out);
typedef int (*sts_op_open_lsu_list_v9_t)(sts_server_handle_t sh, const sts_lsu_def_v9_t *def,
                                         sts_lsu_list_handle_t *out);
typedef int (*sts_op_open_lsu_list_v11_t)(sts_server_handle_t sh, const sts_lsu_def_v11_t *def,
                                          sts_lsu_list_handle_t *out);
typedef int (*sts_op_close_lsu_list_t)(sts_lsu_list_handle_t list);
typedef int (*sts_op_list_lsu_t)(sts_lsu_list_handle_t list, char name[STS_MAX_LSU_NAME]);
typedef int (*sts_op_label_lsu_t)(const sts_lsu_t *lsu, const char *label);
typedef int (*sts_op_get_lsu_prop_byname_v9_t)(const sts_lsu_t *lsu, sts_lsu_info_v9_t *out);
typedef int (*sts_op_get_lsu_prop_byname_v11_t)(const sts_lsu_t *lsu, sts_lsu_info_v11_t *out);
typedef int (*sts_op_get_lsu_replication_prop_t)(const sts_lsu_t *lsu, uint32_t nsources,
                                                 sts_repl_entry_t *sources, uint32_t ntargets,
                                                 sts_repl_entry_t *targets);
typedef int (*sts_op_create_image_v9_t)(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                                        int flags, sts_image_handle_t *out);
typedef int (*sts_op_create_image_v10_t)(const sts_lsu_t *lsu, const sts_image_def_v10_t *def,
                                         int flags, sts_image_handle_t *out);
typedef int (*sts_op_delete_image_v9_t)(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                                        int async_flag);
typedef int (*sts_op_delete_image_v10_t)(const sts_lsu_t *lsu, const sts_image_def_v10_t *def,
                                         int async_flag);
typedef int (*sts_op_open_image_v9_t)(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                                      int mode, sts_image_handle_t *out);
typedef int (*sts_op_open_image_v10_t)(const sts_lsu_t *lsu, const sts_image_def_v10_t *def,
                                       int mode, sts_image_handle_t *out);
typedef int (*sts_op_close_image_t)(sts_image_handle_t img, int complete);
typedef int (*sts_op_get_image_prop_v9_t)(sts_image_handle_t img, sts_image_info_v9_t *out);
typedef int (*sts_op_get_image_prop_v10_t)(sts_image_handle_t img, sts_image_info_v10_t *out);
typedef int (*sts_op_get_image_prop_byname_v9_t)(const sts_lsu_t *lsu,
                                                 const sts_image_def_v9_t *def,
                                                 sts_image_info_v9_t *out);
typedef int (*sts_op_get_image_prop_byname_v10_t)(const sts_lsu_t *lsu,
                                                  const sts_image_def_v10_t *def,
                                                  sts_image_info_v10_t *out);
typedef int (*sts_op_open_image_list_t)(const sts_lsu_t *lsu, int type,
                                        sts_image_list_handle_t *out);
typedef int (*sts_op_close_image_list_t)(sts_image_list_handle_t list);
typedef int (*sts_op_list_image_v9_t)(sts_image_list_handle_t list, sts_image_def_v9_t *out);
typedef int (*sts_op_list_image_v10_t)(sts_image_list_handle_t list, sts_image_def_v10_t *out);
typedef int (*sts_op_read_image_t)(sts_image_handle_t img, void *buf, uint64_t len,
                                   uint64_t offset, uint64_t *bytes_read);
typedef int (*sts_op_write_image_t)(sts_image_handle_t img, const void *buf, uint64_t len,
                                    uint64_t offset, uint64_t *bytes_written);
typedef int (*sts_op_image_meta_t)(sts_image_handle_t img, void *buf, uint64_t len,
                                   uint64_t offset, uint64_t *bytes);
typedef int (*sts_op_copy_extent_t)(sts_image_handle_t target, uint64_t target_offset,
                                    sts_image_handle_t source, uint64_t source_offset,
                                    uint64_t len, int flags, uint64_t *bytes_copied);
typedef int (*sts_op_include_in_image_t)(sts_image_handle_t target, uint64_t target_offset,
                                         sts_image_handle_t source, uint64_t source_offset,
                                         uint64_t len, uint64_t *bytes_included);
typedef int (*sts_op_ioctl_t)(sts_server_handle_t sh, int cmd, void *args);
typedef int (*sts_op_async_wait_t)(const sts_session_t *session, sts_opid_t opid, int block,
                                   sts_async_result_t *out);
typedef int (*sts_op_async_cancel_t)(const sts_session_t *session, sts_opid_t opid);
typedef int (*sts_op_async_copy_image_t)(const sts_async_image_t *target,
                                         const sts_async_image_t *source, sts_opid_t *out,
                                         const char *image_set, int event_flags);
typedef int (*sts_op_open_evchannel_t)(const sts_session_t *session, const char *server_name,
                                       const sts_cred_t *cred, const char *ignored,
                                       sts_event_handler_t handler, sts_event_t *event_buf,
                                       int flags, uint64_t start_seqno, sts_evc_handle_t *out);
typedef int (*sts_op_close_evchannel_t)(sts_evc_handle_t evc);
typedef int (*sts_op_get_event_t)(sts_evc_handle_t evc, sts_event_t *out);
typedef int (*sts_op_get_event_payload_t)(sts_server_handle_t sh, void *payload,
                                          const sts_event_t *event);
typedef int (*sts_op_delete_event_t)(sts_server_handle_t sh, const sts_event_t *event);

typedef void (*sts_op_empty_t)(void);

/* ----- Operation tables: one member per slot, in slot order --------------- */

/* Slots shared by all three tables, up to slot 41. */
#define STS_OPS_COMMON_SLOTS(CREATE_T, DELETE_T, PROP_T, PROP_BYNAME_T, LIST_IMAGE_T, OPEN_T,   \
                             LSU_PROP_T, OPEN_LSU_LIST_T)                                      \
    sts_op_empty_t slot0;                                                                      \
    sts_op_empty_t slot1;                                                                      \
    sts_op_async_wait_t async_wait; /* 2, version 11 only */                                  \
    sts_op_empty_t slot3;                                                                      \
    sts_op_claim_t claim;                          /* 4 */                                     \
    sts_op_close_evchannel_t close_evchannel;      /* 5, version 11 only */                    \
    sts_op_close_image_t close_image;              /* 6 */                                     \
    sts_op_close_image_list_t close_image_list;    /* 7 */                                     \
    sts_op_close_lsu_list_t close_lsu_list;        /* 8 */                                     \
    sts_op_close_server_t close_server;            /* 9 */                                     \
    sts_op_copy_extent_t copy_extent;              /* 10 */                                    \
    CREATE_T create_image;                         /* 11 */                                    \
    sts_op_delete_event_t delete_event;            /* 12, version 11 only */                   \
    sts_op_empty_t slot13;                                                                     \
    DELETE_T delete_image;                         /* 14 */                                    \
    sts_op_get_event_t get_event;                  /* 15, version 11 only */                   \
    sts_op_empty_t slot16;                                                                     \
    sts_op_empty_t slot17;                                                                     \
    PROP_T get_image_prop;                         /* 18 */                                    \
    PROP_BYNAME_T get_image_prop_byname;           /* 19 */                                    \
    LSU_PROP_T get_lsu_prop_byname;                /* 20 */                                    \
    sts_op_get_server_prop_t get_server_prop;      /* 21 */                                    \
    sts_op_get_server_prop_byname_t get_server_prop_byname; /* 22 */                           \
    sts_op_include_in_image_t include_in_image;    /* 23, versions 10 and 11 */                \
    sts_op_ioctl_t ioctl;                          /* 24, version 11 only */                   \
    LIST_IMAGE_T list_image;                       /* 25 */                                    \
    sts_op_list_lsu_t list_lsu;                    /* 26 */                                    \
    sts_op_open_evchannel_t open_evchannel;        /* 27, version 11 only */                   \
    OPEN_LSU_LIST_T open_lsu_list;                 /* 28 */                                    \
    sts_op_open_server_t open_server;              /* 29 */                                    \
    sts_op_open_target_server_t open_target_server; /* 30 */                                   \
    OPEN_T open_image;                             /* 31 */                                    \
    sts_op_empty_t slot32;                                                                     \
    sts_op_open_image_list_t open_image_list;      /* 33 */                                    \
    sts_op_read_image_t read_image;                /* 34 */                                    \
    sts_op_terminate_t terminate;                  /* 35 */                                    \
    sts_op_write_image_t write_image;              /* 36 */                                    \
    sts_op_empty_t slot37;                                                                     \
    sts_op_label_lsu_t label_lsu;                  /* 38 */                                    \
    sts_op_image_meta_t read_image_meta;           /* 39 */                                    \
    sts_op_image_meta_t write_image_meta;          /* 40 */                                    \
    sts_op_async_cancel_t async_cancel;            /* 41, version 11 only */

typedef struct sts_ops_v9 {
    STS_OPS_COMMON_SLOTS(sts_op_create_image_v9_t, sts_op_delete_image_v9_t,
                         sts_op_get_image_prop_v9_t, sts_op_get_image_prop_byname_v9_t,
                         sts_op_list_image_v9_t, sts_op_open_image_v9_t,
                         sts_op_get_lsu_prop_byname_v9_t, sts_op_open_lsu_list_v9_t)
} sts_ops_v9_t;

typedef struct sts_ops_v10 {
    STS_OPS_COMMON_SLOTS(sts_op_create_image_v10_t, sts_op_delete_image_v10_t,
                         sts_op_get_image_prop_v10_t, sts_op_get_image_prop_byname_v10_t,
                         sts_op_list_image_v10_t, sts_op_open_image_v10_t,
                         sts_op_get_lsu_prop_byname_v9_t, sts_op_open_lsu_list_v9_t)
} sts_ops_v10_t;

typedef struct sts_ops_v11 {
    STS_OPS_COMMON_SLOTS(sts_op_create_image_v10_t, sts_op_delete_image_v10_t,
                         sts_op_get_image_prop_v10_t, sts_op_get_image_prop_byname_v10_t,
                         sts_op_list_image_v10_t, sts_op_open_image_v10_t,
                         sts_op_get_lsu_prop_byname_v11_t, sts_op_open_lsu_list_v11_t)
    sts_op_async_copy_image_t async_copy_image;        /* 42 */
    sts_op_empty_t slot43;
    sts_op_get_event_payload_t get_event_payload;      /* 44 */
    sts_op_empty_t slot45_54[10];
    sts_op_get_lsu_replication_prop_t get_lsu_replication_prop; /* 55 */
    sts_op_empty_t slot56;
    sts_op_empty_t slot57;
} sts_ops_v11_t;

#define STS_OPS_V9_SLOTS 42
#define STS_OPS_V11_SLOTS 58

/* Exported by the plugin. */
typedef int (*stspi_init_fn_t)(uint64_t master_version, const char *path,
                               sts_plugin_info_t *info);
int stspi_init(uint64_t master_version, const char *path, sts_plugin_info_t *info);
extern int32_t stspi_ismt;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(sts_ops_v9_t) == STS_OPS_V9_SLOTS * sizeof(void *), "v9 table slots");
static_assert(sizeof(sts_ops_v10_t) == STS_OPS_V9_SLOTS * sizeof(void *), "v10 table slots");
static_assert(sizeof(sts_ops_v11_t) == STS_OPS_V11_SLOTS * sizeof(void *), "v11 table slots");
static_assert(sizeof(sts_cred_t) == STS_CREDENTIAL_SIZE, "credential record");
static_assert(sizeof(sts_image_info_v11_t) == STS_PAYLOAD_RECORD_SIZE, "payload record");
static_assert(sizeof(sts_payload_header_t) == STS_PAYLOAD_HEADER_SIZE, "payload header");
static_assert(sizeof(sts_detached_fragment_t) == STS_DETACHED_FRAGMENT_SIZE, "detached fragment");
#endif

#endif
