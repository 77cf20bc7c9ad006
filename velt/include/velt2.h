/*
 * velt2.h - the block-transfer library libvelt64.so: its C interface.
 *
 * The library stores byte streams ("BLOBs") in the appliance's deduplicating
 * store and reads any byte range of them back. A BLOB is named by a tag, a
 * byte string of a fixed length per connection (velt2_get_tag_length). In
 * memory a tag is held in a tag buffer: one length byte followed by the tag
 * bytes (VELT2_TAG_BUFFER_MAX bytes always suffice).
 *
 * Every function returns 0 on success or one of the VELT2_E_ codes below,
 * except velt2_strerror (returns a constant text) and
 * velt2_free_error_string. Functions that take `char **error_text` store a
 * heap text describing a failure there (null on success); the caller always
 * releases it with velt2_free_error_string (null allowed). A null
 * error_text pointer is allowed: the text is then dropped.
 *
 * Handles are opaque. Every `flags` argument is 0 unless stated. One handle
 * (and the sessions, stores, retrieves on it) is used by one thread at a
 * time; different handles may be used from different threads at once.
 * C and C++.
 */
#ifndef VELT2_H
#define VELT2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------- */

#define VELT2_OK 0
#define VELT2_E_NO_SPACE 0x014E34CDu            /* the store is full */
#define VELT2_E_QUOTA 0x03570080u               /* the LSU's quota is used up */
#define VELT2_E_CLIENT_LIMIT 0x02D21900u        /* server-wide client limit: retry later */
#define VELT2_E_VSERVER_CLIENT_LIMIT 0x0DAB673Fu /* limit of the address (virtual server): retry */
#define VELT2_E_PROTOCOL 0x07B500FAu            /* the peer broke the protocol */
#define VELT2_E_AUTH 0x096C29ABu                /* credential refused, or data not readable with it */
#define VELT2_E_ABORTED 0x09E7552Du             /* connection lost or timed out */
#define VELT2_E_NOT_INITIALIZED 0x0A1C21E6u     /* velt2_initialize not called */
#define VELT2_E_NOT_FOUND 0x0E80B2B3u           /* no such BLOB or chunk */
#define VELT2_E_NO_MEMORY 0x0FE07465u           /* allocation failed */
#define VELT2_E_INVALID 0x04C1A001u             /* bad argument or call out of order */
#define VELT2_E_CONNECT 0x04C1A002u             /* cannot reach the service */
#define VELT2_E_NOT_SUPPORTED 0x04C1A003u       /* mode or flag this build does not serve */
#define VELT2_E_CORRUPT 0x04C1A004u             /* stored data fails its check */
#define VELT2_E_SERVER 0x04C1A005u              /* the server failed (its store) */
#define VELT2_E_INTERNAL 0x04C1A006u            /* the library failed inside (a fault of its own) */
#define VELT2_E_MISMATCH 0x04C1A007u            /* the server refused chunk bytes that do not match their name, length or codec */

/* ---- Constants ---------------------------------------------------------- */

/* Credential modes. */
#define VELT2_MODE_NONE 0x0D70A169u      /* no encryption */
#define VELT2_MODE_AES128 0x08A361DCu    /* AES-128-GCM chunk payloads */
#define VELT2_MODE_AES256 0x0B615B7Bu    /* AES-256-GCM chunk payloads */
#define VELT2_MODE_CERTIFICATE 0x01A2B3C4u /* TLS with certificate files */
/* Second argument of velt2_credential_create_certificate_files. */
#define VELT2_CERTIFICATE_MAGIC 0x034A147Fu

#define VELT2_DEFAULT_PORT 1062
/* velt2_connect: the caller is the plugin (not the server) side. */
#define VELT2_CONNECT_PLUGIN_SIDE 0x10000u
/* velt2_store_start: the flags the plugin passes (plus 1 on its own path). */
#define VELT2_STORE_FLAGS 0x240u
/* velt2_retrieve_start: the server reads ahead (server-side buffering). */
#define VELT2_RETRIEVE_READ_AHEAD 0x40000u

/* Largest tag, and so the largest tag buffer (length byte + tag). */
#define VELT2_TAG_MAX 255
#define VELT2_TAG_BUFFER_MAX (1 + VELT2_TAG_MAX)

/* ---- Types -------------------------------------------------------------- */

typedef struct velt2_credential_s *velt2_credential_t;
typedef struct velt2_handle_s *velt2_handle_t;
typedef struct velt2_session_s *velt2_session_t;
typedef struct velt2_store_s *velt2_store_t;
typedef struct velt2_retrieve_s *velt2_retrieve_t;
typedef struct velt2_buffer_s *velt2_buffer_t;

/* Bytes of one store: virtual = what the caller stored/retrieved, actual =
 * what crossed the network (frames included). */
typedef struct velt2_link_statistics_t {
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
} velt2_link_statistics_t;

/* Data of one store: input bytes, bytes of the chunks the server lacked
 * (before and after compression). */
typedef struct velt2_operation_statistics_t {
    uint64_t input;
    uint64_t unique_precompressed;
    uint64_t unique_compressed;
} velt2_operation_statistics_t;

/* ---- Library ------------------------------------------------------------ */

/* Once per process before anything else ("VELT_OST"); counted. */
uint32_t velt2_initialize(const char *application, char **error_text);
/* Undoes one velt2_initialize. */
uint32_t velt2_finalize(char **error_text);

/* Constant text of a code (never null, never freed). */
const char *velt2_strerror(uint32_t code);
/* Releases an error text (null allowed). */
void velt2_free_error_string(char *text);

/* ---- Credentials -------------------------------------------------------- */

/* mode: VELT2_MODE_NONE, _AES128 or _AES256; the pass phrase derives the
 * chunk keys (may be empty for VELT2_MODE_NONE). Free with
 * velt2_credential_destroy. */
uint32_t velt2_credential_create_password(uint32_t mode, const char *pass_phrase, uint32_t flags,
                                          velt2_credential_t *out, char **error_text);
/* mode VELT2_MODE_CERTIFICATE, magic VELT2_CERTIFICATE_MAGIC, PEM files;
 * crl may be null. Connections made with it run over TLS (both sides
 * verified; the key readable by its owner only). VELT2_E_AUTH names the
 * file that is missing or not usable. */
uint32_t velt2_credential_create_certificate_files(uint32_t mode, uint32_t magic, const char *ca_file,
                                                   const char *cert_file, const char *key_file,
                                                   const char *crl_file, uint32_t flags,
                                                   velt2_credential_t *out, char **error_text);
uint32_t velt2_credential_destroy(velt2_credential_t credential, char **error_text);

/* ---- Connections -------------------------------------------------------- */

/* A handle for host:port (time-out in seconds bounds every wait on
 * progress); the profile is sent to the server. The credential must outlive
 * the handle. Free with velt2_handle_destroy. */
uint32_t velt2_handle_create_remote_with_credential(const char *host, uint32_t port,
                                                    uint32_t timeout_seconds, const char *profile,
                                                    velt2_credential_t credential, uint32_t flags,
                                                    velt2_handle_t *out, char **error_text);
/* Connects (flags 0 or VELT2_CONNECT_PLUGIN_SIDE). VELT2_E_CLIENT_LIMIT and
 * VELT2_E_VSERVER_CLIENT_LIMIT: the server is full, retry later. */
uint32_t velt2_connect(velt2_handle_t handle, uint32_t flags, char **error_text);
uint32_t velt2_open(velt2_handle_t handle, char **error_text);
uint32_t velt2_disconnect(velt2_handle_t handle, char **error_text);
uint32_t velt2_handle_destroy(velt2_handle_t handle, char **error_text);
/* Tag length in bytes (fixed per connection; after velt2_open). */
uint32_t velt2_get_tag_length(velt2_handle_t handle, uint32_t *length, char **error_text);

/* ---- Sessions ----------------------------------------------------------- */

uint32_t velt2_session_create(velt2_handle_t handle, uint32_t flags, velt2_session_t *out,
                              char **error_text);
uint32_t velt2_session_start(velt2_session_t session, uint32_t flags, char **error_text);
uint32_t velt2_session_finish(velt2_session_t session, uint32_t flags, char **error_text);
uint32_t velt2_session_destroy(velt2_session_t session, uint32_t flags, char **error_text);

/* ---- Stores: one store writes one BLOB ---------------------------------- */

uint32_t velt2_store_create(velt2_session_t session, uint32_t flags, velt2_store_t *out,
                            char **error_text);
uint32_t velt2_store_start(velt2_store_t store, uint32_t flags, char **error_text);
/* Appends `length` bytes named by the buffer (memory, or a range of a stored
 * BLOB from its seek position on, which is then referenced, not moved). */
uint32_t velt2_store_buffer(velt2_store_t store, velt2_buffer_t buffer, uint64_t length,
                            uint32_t flags, char **error_text);
/* Finishes the BLOB and writes its tag buffer into `tag` (at least
 * 1 + tag length bytes). Nothing may be stored afterwards. */
uint32_t velt2_store_tag(velt2_store_t store, uint32_t flags, uint8_t *tag, char **error_text);
uint32_t velt2_store_finish(velt2_store_t store, uint32_t flags, char **error_text);
uint32_t velt2_store_destroy(velt2_store_t store, uint32_t flags, char **error_text);
uint32_t velt2_store_get_link_statistics(velt2_store_t store, uint32_t flags,
                                         velt2_link_statistics_t *out, char **error_text);
uint32_t velt2_store_get_operation_statistics(velt2_store_t store, uint32_t flags,
                                              velt2_operation_statistics_t *out,
                                              char **error_text);

/* ---- Retrieves: read any range of one BLOB ------------------------------ */

uint32_t velt2_retrieve_create(velt2_session_t session, uint32_t flags, velt2_retrieve_t *out,
                               char **error_text);
/* tag: a tag buffer; flags 0 or VELT2_RETRIEVE_READ_AHEAD. */
uint32_t velt2_retrieve_start(velt2_retrieve_t retrieve, const uint8_t *tag, uint32_t flags,
                              char **error_text);
/* Moves to a BLOB offset (at most its length); *available = bytes from there
 * to the end. */
uint32_t velt2_retrieve_seek(velt2_retrieve_t retrieve, uint64_t offset, uint32_t flags,
                             uint64_t *available, char **error_text);
/* Reads min(length, available) bytes into the memory the buffer names;
 * *count = bytes read, *available = bytes left after them. */
uint32_t velt2_retrieve_buffer(velt2_retrieve_t retrieve, velt2_buffer_t buffer, uint64_t length,
                               uint32_t flags, uint64_t *count, uint64_t *available,
                               char **error_text);
uint32_t velt2_retrieve_finish(velt2_retrieve_t retrieve, uint32_t flags, char **error_text);
uint32_t velt2_retrieve_destroy(velt2_retrieve_t retrieve, uint32_t flags, char **error_text);

/* ---- Buffers: memory, or a range of a stored BLOB ----------------------- */

uint32_t velt2_buffer_create(uint32_t flags, velt2_buffer_t *out, char **error_text);
/* The memory stays the caller's and must outlive the attachment. */
uint32_t velt2_buffer_attach_memory(velt2_buffer_t buffer, void *memory, uint64_t length,
                                    uint32_t flags, char **error_text);
uint32_t velt2_buffer_attach_tag(velt2_buffer_t buffer, const uint8_t *tag, uint32_t flags,
                                 char **error_text);
/* Position inside the attached BLOB. */
uint32_t velt2_buffer_seek(velt2_buffer_t buffer, uint64_t offset, uint32_t flags,
                           char **error_text);
uint32_t velt2_buffer_detach(velt2_buffer_t buffer, uint32_t flags, char **error_text);
uint32_t velt2_buffer_destroy(velt2_buffer_t buffer, uint32_t flags, char **error_text);

/* ---- Tags --------------------------------------------------------------- */

/* Two lower-case hex digits per tag byte and a NUL; text_size must be at
 * least twice the tag length plus 1. */
uint32_t velt2_tag_to_ascii(const uint8_t *tag, char *text, size_t text_size, char **error_text);
/* Parses exactly 2 x tag length hex digits (text_length of them) into a tag
 * buffer of at least 1 + tag length bytes; anything else VELT2_E_INVALID. */
uint32_t velt2_ascii_to_tag(const char *text, size_t text_length, uint8_t *tag, char **error_text);

#ifdef __cplusplus
}
#endif

#endif
