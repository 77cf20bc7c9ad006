/*
 * ost_xdr.cpp - XDR routines of the OST message bodies and the generic
 * buffer encoder/decoder. Pure code: no I/O, no logging.
 */
#include "ost_xdr.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ost_msg.h"

/* ---- Building blocks --------------------------------------------------- */

namespace {
// Optional replacement allocator for ost_xdr_calloc; atomic so it can be installed while other
// threads decode, each allocation loading it once.
std::atomic<ost_xdr_alloc_fn_t> g_alloc_hook{nullptr};
// Per-thread, so a failed allocation on one thread never changes how a decode on another thread
// classifies its own failure.
thread_local bool t_alloc_failed = false;
} // namespace

// Passing null restores plain calloc.
void ost_xdr_set_alloc_hook(ost_xdr_alloc_fn_t fn) { g_alloc_hook.store(fn); }

// Every allocation made while decoding goes through here; a null result, from the hook or from
// calloc, sets the thread's flag, which stays set until ost_xdr_alloc_failed reads it.
void *ost_xdr_calloc(size_t n, size_t size) {
    ost_xdr_alloc_fn_t fn = g_alloc_hook.load();
    void *p = fn != nullptr ? fn(n, size) : calloc(n, size);
    if (p == nullptr)
        t_alloc_failed = true;
    return p;
}

// Read-and-clear: callers call it once before a decode to discard earlier failures and once after
// a failed decode to choose between 2 and 59.
bool ost_xdr_alloc_failed() {
    bool failed = t_alloc_failed;
    t_alloc_failed = false;
    return failed;
}

bool_t ost_xdr_str(XDR *xdrs, char **sp, unsigned max) {
    // Free mode releases the string and nulls the pointer, so a second free passes null to free,
    // which does nothing.
    if (xdrs->x_op == XDR_FREE) {
        free(*sp);
        *sp = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // A null string is sent as the empty string: length 0 and no bytes.
        const char *s = *sp != nullptr ? *sp : "";
        size_t len = strlen(s);
        uint32_t size = static_cast<uint32_t>(len);
        // The bound is tested first, so an over-long string fails before any byte is written.
        // Example: max 10 and a 12-character string return FALSE with the stream untouched.
        return len <= max && ost_xdr_u32(xdrs, &size) &&
               ost_xdr_opaque(xdrs, const_cast<char *>(s), size);
    }
    /* Decoding: the length, then the bytes into our own allocation (or into
     * the caller's buffer of max + 1 bytes), always terminated. */
    uint32_t size = 0;
    // A received length above max fails before any allocation, so a peer cannot make this allocate
    // more than max + 1 bytes.
    if (!ost_xdr_u32(xdrs, &size) || size > max)
        return FALSE;
    // A null pointer gets a zeroed allocation of size + 1 bytes; a non-null one is written into as
    // it stands. Example: size 5 allocates 6 bytes and s[5] ends the string.
    char *s = *sp != nullptr ? *sp : static_cast<char *>(ost_xdr_calloc(static_cast<size_t>(size) + 1, 1));
    if (s == nullptr)
        return FALSE;
    if (!ost_xdr_opaque(xdrs, s, size)) {
        // Only an allocation made here is freed; a buffer the caller supplied is left to the
        // caller.
        if (s != *sp)
            free(s);
        return FALSE;
    }
    s[size] = '\0';
    *sp = s;
    return TRUE;
}

// File-local adapters under XDR-style names, used in the field lists below.
static bool_t xdr_i32(XDR *xdrs, int32_t *v) { return ost_xdr_i32(xdrs, v); }
static bool_t xdr_u32(XDR *xdrs, uint32_t *v) { return ost_xdr_u32(xdrs, v); }
static bool_t xdr_u64(XDR *xdrs, uint64_t *v) { return ost_xdr_u64(xdrs, v); }

// Fixed-length vector: n comes from the caller, not the wire, and no count is coded, so both ends
// must agree on it; coding stops at the first element that fails.
bool_t ost_xdr_int_vec(XDR *xdrs, int32_t *v, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (!xdr_i32(xdrs, &v[i]))
            return FALSE;
    return TRUE;
}

// As the signed vector, for unsigned elements.
bool_t ost_xdr_uint_vec(XDR *xdrs, uint32_t *v, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (!xdr_u32(xdrs, &v[i]))
            return FALSE;
    return TRUE;
}

// Variable-length array of records of elsize bytes: a u32 count, then the elements, each coded by
// el at base + i * elsize.
bool_t ost_xdr_rec_array(XDR *xdrs, void **val, uint32_t *len, unsigned max, size_t elsize,
                         ost_xdr_fn_t el) {
    switch (xdrs->x_op) {
    case XDR_FREE:
        // Free mode runs el on every element to release what each owns, then frees the block; *len
        // must match the block for the walk to stay inside it.
        if (*val != nullptr) {
            char *base = static_cast<char *>(*val);
            for (uint32_t i = 0; i < *len; i++)
                el(xdrs, base + i * elsize);
            free(*val);
        }
        *val = nullptr;
        *len = 0;
        return TRUE;
    case XDR_ENCODE: {
        uint32_t n = *len;
        // A count above max, or a non-zero count with no array, fails before the count is written.
        if (n > max || (n > 0 && *val == nullptr))
            return FALSE;
        if (!xdr_u32(xdrs, &n))
            return FALSE;
        char *base = static_cast<char *>(*val);
        for (uint32_t i = 0; i < n; i++)
            if (!el(xdrs, base + i * elsize))
                return FALSE;
        return TRUE;
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        // The count is checked against max before allocating, so the allocation is at most max *
        // elsize bytes. Example: max 10 and a received 11 fail at once.
        if (!xdr_u32(xdrs, &n) || n > max)
            return FALSE;
        *val = nullptr;
        *len = 0;
        // An empty array leaves val null and len 0; nothing is allocated.
        if (n == 0)
            return TRUE;
        // Zeroed so elements not yet decoded hold null pointers when a failure frees the array
        // whole.
        char *base = static_cast<char *>(ost_xdr_calloc(n, elsize));
        if (base == nullptr)
            return FALSE;
        *val = base;
        *len = n; /* set before the entries: a failure part way is freed whole */
        for (uint32_t i = 0; i < n; i++)
            if (!el(xdrs, base + i * elsize))
                return FALSE;
        return TRUE;
    }
    }
    // Any other op value fails.
    return FALSE;
}

// One byte per element through the u8 primitive, so a byte array reuses the record array's count,
// bound and freeing.
static bool_t xdr_uchar_unit(XDR *xdrs, void *p) { return ost_xdr_u8(xdrs, static_cast<uint8_t *>(p)); }

bool_t ost_xdr_uchar_array(XDR *xdrs, uint8_t **val, uint32_t *len, unsigned max) {
    // Goes through a void * copy because the generic routine takes void **; the pointer is copied
    // back in every case so a partial decode stays reachable for freeing.
    void *v = *val;
    bool_t ok = ost_xdr_rec_array(xdrs, &v, len, max, 1, xdr_uchar_unit);
    *val = static_cast<uint8_t *>(v);
    return ok;
}

/* ---- Shared records ---------------------------------------------------- */

bool_t xdr_ost_status_reply(XDR *xdrs, ost_status_reply *objp) { return xdr_i32(xdrs, &objp->status); }

// Single-integer body shared by several requests, for example OST_NO_OP and OST_GET_STATUS_INFO.
bool_t xdr_ost_int(XDR *xdrs, ost_int *objp) { return xdr_i32(xdrs, &objp->value); }

bool_t xdr_ost_name(XDR *xdrs, ost_name *objp) { return ost_xdr_str(xdrs, &objp->name, OST_STR_MAX); }

bool_t xdr_ost_handle(XDR *xdrs, ost_handle *objp) { return xdr_u64(xdrs, &objp->handle); }

bool_t xdr_ost_handle_reply(XDR *xdrs, ost_handle_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->handle);
}

// Union on auth_type: NONE carries nothing, CHALLENGE a fixed OST_CHALLENGE_SIZE bytes with no
// length prefix.
bool_t xdr_ost_auth_data(XDR *xdrs, ost_auth_data *objp) {
    if (!xdr_u32(xdrs, &objp->auth_type))
        return FALSE;
    switch (objp->auth_type) {
    case OST_AUTH_NONE:
        return TRUE;
    case OST_AUTH_CHALLENGE:
        return ost_xdr_opaque(xdrs, objp->challenge, OST_CHALLENGE_SIZE);
    default:
        // An unknown type fails encoding and decoding but succeeds when freeing, so releasing a
        // record that holds such a type still reports success.
        return xdrs->x_op == XDR_FREE;
    }
}

// The three vectors carry no counts on the wire; both ends must agree on OST_SRV_ATTR_COUNT,
// OST_SRV_CAPS_COUNT and OST_SRV_BOOLS_COUNT.
bool_t xdr_ost_server_info(XDR *xdrs, ost_server_info *objp) {
    return ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) &&
           ost_xdr_int_vec(xdrs, objp->srv_attr, OST_SRV_ATTR_COUNT) &&
           ost_xdr_uint_vec(xdrs, objp->srv_caps, OST_SRV_CAPS_COUNT) &&
           ost_xdr_int_vec(xdrs, objp->srv_bools, OST_SRV_BOOLS_COUNT) &&
           ost_xdr_str(xdrs, &objp->srv_text, OST_STR_MAX);
}

// Field order is the wire order; description and label have their own bounds, the other strings
// OST_STR_MAX.
bool_t xdr_ost_lsu_def(XDR *xdrs, ost_lsu_def *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) && xdr_i32(xdrs, &objp->lsu_word1) &&
           xdr_i32(xdrs, &objp->lsu_word2) &&
           ost_xdr_str(xdrs, &objp->lsu_description, OST_LSU_DESCRIPTION_MAX) &&
           ost_xdr_str(xdrs, &objp->lsu_text, OST_STR_MAX) && xdr_i32(xdrs, &objp->lsu_word3) &&
           xdr_i32(xdrs, &objp->lsu_word4) && xdr_u64(xdrs, &objp->lsu_value1) &&
           xdr_u64(xdrs, &objp->lsu_value2) && xdr_u64(xdrs, &objp->lsu_value3) &&
           ost_xdr_str(xdrs, &objp->lsu_label, OST_LSU_LABEL_MAX);
}

// The v11 definition is the base definition followed by two more words.
bool_t xdr_ost_lsu_def_v11(XDR *xdrs, ost_lsu_def_v11 *objp) {
    return xdr_ost_lsu_def(xdrs, &objp->lsu_base) && xdr_i32(xdrs, &objp->lsu_word5) &&
           xdr_i32(xdrs, &objp->lsu_word6);
}

bool_t xdr_ost_lsu_info(XDR *xdrs, ost_lsu_info *objp) {
    return ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) &&
           xdr_ost_lsu_def(xdrs, &objp->lsu_def) && xdr_u64(xdrs, &objp->capacity) &&
           xdr_u64(xdrs, &objp->lsu_counter2) && xdr_u64(xdrs, &objp->used) &&
           xdr_u64(xdrs, &objp->lsu_counter4) && xdr_u64(xdrs, &objp->lsu_counter5);
}

/* ---- Server and authentication ----------------------------------------- */

bool_t xdr_ost_get_version_request(XDR *xdrs, ost_get_version_request *objp) {
    return ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) &&
           xdr_i32(xdrs, &objp->pgn_min_version) && xdr_i32(xdrs, &objp->pgn_max_version) &&
           xdr_i32(xdrs, &objp->pgn_operating_version);
}

bool_t xdr_ost_get_version_reply(XDR *xdrs, ost_get_version_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_i32(xdrs, &objp->operating_version);
}

bool_t xdr_ost_open_server_request(XDR *xdrs, ost_open_server_request *objp) {
    return ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) && xdr_i32(xdrs, &objp->open_mode);
}

bool_t xdr_ost_open_server_reply(XDR *xdrs, ost_open_server_reply *objp) {
    // The auth union precedes the status here, the reverse of ost_config_get_auth_attr_reply; each
    // order is the wire order of its message.
    return xdr_ost_auth_data(xdrs, &objp->auth) && xdr_i32(xdrs, &objp->status);
}

bool_t xdr_ost_get_server_prop_reply(XDR *xdrs, ost_get_server_prop_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_ost_server_info(xdrs, &objp->info);
}

bool_t xdr_ost_get_server_prop_byname_reply(XDR *xdrs, ost_get_server_prop_byname_reply *objp) {
    // Info before status, unlike ost_get_server_prop_reply.
    return xdr_ost_server_info(xdrs, &objp->info) && xdr_i32(xdrs, &objp->status);
}

bool_t xdr_ost_config_get_auth_attr_reply(XDR *xdrs, ost_config_get_auth_attr_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_ost_auth_data(xdrs, &objp->auth);
}

bool_t xdr_ost_authenticate_client_request(XDR *xdrs, ost_authenticate_client_request *objp) {
    // Freeing releases both strings whatever auth_type holds; in the challenge arm credential was
    // never decoded and stays null in a zeroed record.
    if (xdrs->x_op == XDR_FREE)
        return ost_xdr_str(xdrs, &objp->user, OST_STR_MAX) &&
               ost_xdr_str(xdrs, &objp->credential, OST_STR_MAX);
    if (!xdr_u32(xdrs, &objp->auth_type))
        return FALSE;
    switch (objp->auth_type) {
    case OST_AUTH_NONE:
        return ost_xdr_str(xdrs, &objp->user, OST_STR_MAX) &&
               ost_xdr_str(xdrs, &objp->credential, OST_STR_MAX);
    case OST_AUTH_CHALLENGE:
        // The challenge arm sends the user and a fixed OST_DIGEST_SIZE digest, and no credential.
        return ost_xdr_str(xdrs, &objp->user, OST_STR_MAX) &&
               ost_xdr_opaque(xdrs, objp->digest, OST_DIGEST_SIZE);
    // An unknown type fails encoding and decoding; freeing never reaches the switch.
    default:
        return FALSE;
    }
}

bool_t xdr_ost_get_server_config_reply(XDR *xdrs, ost_get_server_config_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->server_config) &&
           xdr_i32(xdrs, &objp->config_word);
}

bool_t xdr_ost_text_reply(XDR *xdrs, ost_text_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && ost_xdr_str(xdrs, &objp->text, OST_STR_MAX);
}

/* ---- LSU --------------------------------------------------------------- */

bool_t xdr_ost_open_lsu_list_request(XDR *xdrs, ost_open_lsu_list_request *objp) {
    return xdr_ost_lsu_def(xdrs, &objp->lsu_def) && xdr_i32(xdrs, &objp->all_lsus);
}

bool_t xdr_ost_lsu_info_reply(XDR *xdrs, ost_lsu_info_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_ost_lsu_info(xdrs, &objp->info);
}

bool_t xdr_ost_lsu_info_v11_reply(XDR *xdrs, ost_lsu_info_v11_reply *objp) {
    // Spells out the ost_lsu_info layout field by field with the v11 definition in place of the
    // base one, rather than nesting ost_lsu_info.
    return xdr_i32(xdrs, &objp->status) && ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) &&
           xdr_ost_lsu_def_v11(xdrs, &objp->lsu_def) && xdr_u64(xdrs, &objp->capacity) &&
           xdr_u64(xdrs, &objp->lsu_counter2) && xdr_u64(xdrs, &objp->used) &&
           xdr_u64(xdrs, &objp->lsu_counter4) && xdr_u64(xdrs, &objp->lsu_counter5);
}

bool_t xdr_ost_label_lsu_request(XDR *xdrs, ost_label_lsu_request *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->lsu_label, OST_LSU_LABEL_MAX);
}

bool_t xdr_ost_lsu_repl_prop_open_request(XDR *xdrs, ost_lsu_repl_prop_open_request *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) && xdr_i32(xdrs, &objp->source_count) &&
           xdr_i32(xdrs, &objp->target_count);
}

bool_t xdr_ost_lsu_repl_prop_reply(XDR *xdrs, ost_lsu_repl_prop_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && ost_xdr_str(xdrs, &objp->server_name, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) && xdr_i32(xdrs, &objp->repl_type);
}

/* ---- Images, copy, synthesis ------------------------------------------- */

bool_t xdr_ost_image_def(XDR *xdrs, ost_image_def *objp) {
    return ost_xdr_str(xdrs, &objp->img_basename, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_date, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_text32, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_text1024, OST_STR_MAX) && xdr_i32(xdrs, &objp->img_word1) &&
           xdr_i32(xdrs, &objp->img_word2) && ost_xdr_str(xdrs, &objp->img_text16, OST_STR_MAX);
}

bool_t xdr_ost_image_info(XDR *xdrs, ost_image_info *objp) {
    return xdr_ost_image_def(xdrs, &objp->img_def) &&
           ost_xdr_str(xdrs, &objp->img_info_text512, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_info_text1024, OST_STR_MAX) &&
           xdr_u64(xdrs, &objp->img_size) && xdr_u64(xdrs, &objp->img_value2) &&
           xdr_i32(xdrs, &objp->img_info_flags) && xdr_i32(xdrs, &objp->img_info_word);
}

bool_t xdr_ost_image_app_info(XDR *xdrs, ost_image_app_info *objp) {
    return ost_xdr_str(xdrs, &objp->app_text512a, OST_STR_MAX) &&
           ost_xdr_int_vec(xdrs, objp->app_word, OST_APP_WORD_COUNT) &&
           ost_xdr_str(xdrs, &objp->app_text512b, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->app_text1024, OST_STR_MAX);
}

bool_t xdr_ost_image_def_v11(XDR *xdrs, ost_image_def_v11 *objp) {
    return xdr_ost_image_def(xdrs, &objp->img_base) &&
           ost_xdr_str(xdrs, &objp->img_app_name, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_text32b, OST_STR_MAX) &&
           xdr_ost_image_app_info(xdrs, &objp->img_app);
}

bool_t xdr_ost_image_info_v11(XDR *xdrs, ost_image_info_v11 *objp) {
    // The v11 record leads with img_value0 and nests the v11 definition; the remaining fields
    // follow ost_image_info in the same order.
    return xdr_u64(xdrs, &objp->img_value0) && xdr_ost_image_def_v11(xdrs, &objp->img_def) &&
           ost_xdr_str(xdrs, &objp->img_info_text512, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->img_info_text1024, OST_STR_MAX) &&
           xdr_u64(xdrs, &objp->img_size) && xdr_u64(xdrs, &objp->img_value2) &&
           xdr_i32(xdrs, &objp->img_info_flags) && xdr_i32(xdrs, &objp->img_info_word);
}

bool_t xdr_ost_image_request(XDR *xdrs, ost_image_request *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) &&
           xdr_ost_image_def(xdrs, &objp->img_def) && xdr_i32(xdrs, &objp->img_mode);
}

bool_t xdr_ost_image_v3_request(XDR *xdrs, ost_image_v3_request *objp) {
    // The v3 request is the image request followed by request_flags.
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) &&
           xdr_ost_image_def(xdrs, &objp->img_def) && xdr_i32(xdrs, &objp->img_mode) &&
           xdr_i32(xdrs, &objp->request_flags);
}

bool_t xdr_ost_image_v2_reply(XDR *xdrs, ost_image_v2_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->handle) &&
           xdr_i32(xdrs, &objp->dm_port);
}

bool_t xdr_ost_image_v3_reply(XDR *xdrs, ost_image_v3_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->handle) &&
           xdr_i32(xdrs, &objp->dm_port) && xdr_i32(xdrs, &objp->reply_flags);
}

bool_t xdr_ost_close_image_request(XDR *xdrs, ost_close_image_request *objp) {
    return xdr_u64(xdrs, &objp->handle) && xdr_i32(xdrs, &objp->close_flags);
}

bool_t xdr_ost_image_info_reply(XDR *xdrs, ost_image_info_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_ost_image_info(xdrs, &objp->info);
}

bool_t xdr_ost_image_byname_request(XDR *xdrs, ost_image_byname_request *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) &&
           xdr_ost_image_def(xdrs, &objp->img_def);
}

bool_t xdr_open_image_list_request(XDR *xdrs, open_image_list_request *objp) {
    return ost_xdr_str(xdrs, &objp->lsu_name, OST_STR_MAX) && xdr_i32(xdrs, &objp->type);
}

bool_t xdr_ost_list_image_reply(XDR *xdrs, ost_list_image_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_ost_image_def(xdrs, &objp->img_def);
}

bool_t xdr_ost_image_count_request(XDR *xdrs, ost_image_count_request *objp) {
    return xdr_u64(xdrs, &objp->handle) && xdr_u64(xdrs, &objp->count);
}

bool_t xdr_ost_copy_extent_request(XDR *xdrs, ost_copy_extent_request *objp) {
    // Source handle and extent, then the target named by four strings and an offset, then flags
    // and timeout.
    return xdr_u64(xdrs, &objp->src_handle) && xdr_u64(xdrs, &objp->src_offset) &&
           xdr_u64(xdrs, &objp->length) && ost_xdr_str(xdrs, &objp->tgt_server, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->tgt_address, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->tgt_lsu, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->tgt_image, OST_STR_MAX) && xdr_u64(xdrs, &objp->tgt_offset) &&
           xdr_i32(xdrs, &objp->flush_flags) && xdr_i32(xdrs, &objp->timeout);
}

bool_t xdr_ost_count_reply(XDR *xdrs, ost_count_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->count);
}

bool_t xdr_ost_include_in_image_request(XDR *xdrs, ost_include_in_image_request *objp) {
    return xdr_u64(xdrs, &objp->src_handle) && xdr_u64(xdrs, &objp->src_offset) &&
           xdr_u64(xdrs, &objp->length) && xdr_u64(xdrs, &objp->tgt_handle) &&
           xdr_u64(xdrs, &objp->tgt_offset);
}

/* ---- Auto-replication and asynchronous copy ---------------------------- */

bool_t xdr_ost_autorep_register_request(XDR *xdrs, ost_autorep_register_request *objp) {
    return ost_xdr_str(xdrs, &objp->autorep_arg1, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->autorep_arg2, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->autorep_arg3, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->autorep_arg4, OST_STR_MAX) &&
           ost_xdr_str(xdrs, &objp->autorep_arg5, OST_STR_MAX) &&
           xdr_i32(xdrs, &objp->autorep_flags);
}

bool_t xdr_ost_async_copy_image_request(XDR *xdrs, ost_async_copy_image_request *objp) {
    // src_lsu_absent travels as its own word right after src_lsu.
    return ost_xdr_str(xdrs, &objp->src_lsu, OST_STR_MAX) &&
           xdr_i32(xdrs, &objp->src_lsu_absent) && xdr_ost_image_def_v11(xdrs, &objp->src_img) &&
           ost_xdr_str(xdrs, &objp->tgt_text, OST_STR_MAX) &&
           xdr_ost_image_def_v11(xdrs, &objp->tgt_img) &&
           ost_xdr_str(xdrs, &objp->copy_text, OST_STR_MAX) && xdr_i32(xdrs, &objp->copy_flags);
}

bool_t xdr_ost_async_wait_request(XDR *xdrs, ost_async_wait_request *objp) {
    return ost_xdr_str(xdrs, &objp->opid, OST_STR_MAX) && xdr_i32(xdrs, &objp->blockflag);
}

bool_t xdr_ost_async_wait_reply(XDR *xdrs, ost_async_wait_reply *objp) {
    return xdr_i32(xdrs, &objp->status) && xdr_u64(xdrs, &objp->aio_bytes_transferred) &&
           xdr_i32(xdrs, &objp->aio_error);
}

// Defines the _rec descriptor of each record in OST_XDR_RECORDS, the objects the message table and
// the generic codec call through their fn and size.
OST_XDR_RECORDS(OST_XDR_DEFINE_REC)

/* ---- Generic codec ----------------------------------------------------- */

int ost_xdr_encode(const ost_xdr_rec_t *rec, const void *record, uint8_t *buf, size_t cap,
                   size_t *used) {
    if (record == nullptr) {
        if (used != nullptr)
            *used = 0;
        return OST_R_EINVAL;
    }
    // The record travels as the header part with no body, so one code path serves single records
    // and header-plus-body messages alike.
    return ost_xdr_encode_parts(rec, record, nullptr, nullptr, buf, cap, used);
}

int ost_xdr_encode_parts(const ost_xdr_rec_t *hdr_rec, const void *hdr,
                         const ost_xdr_rec_t *body_rec, const void *body, uint8_t *buf, size_t cap,
                         size_t *used) {
    // *used is zeroed before validation so it reads 0 after any failure.
    if (used != nullptr)
        *used = 0;
    if (hdr_rec == nullptr || hdr == nullptr || buf == nullptr || used == nullptr)
        return OST_R_EINVAL;
    // The memory stream takes an unsigned size, so larger capacities are clamped.
    if (cap > UINT_MAX)
        cap = UINT_MAX;
    // The whole buffer is zeroed, leaving every byte past the encoding 0.
    memset(buf, 0, cap);
    XDR xdrs;
    if (!ost_xdr_mem_open(&xdrs, reinterpret_cast<char *>(buf), static_cast<unsigned>(cap), XDR_ENCODE))
        return OST_R_EXDR;
    /* Encoding only reads the records. */
    bool_t ok = hdr_rec->fn(&xdrs, const_cast<void *>(hdr));
    // The body is coded only when both its routine and its record are given; either one null makes
    // a header-only message.
    if (ok && body_rec != nullptr && body != nullptr)
        ok = body_rec->fn(&xdrs, const_cast<void *>(body));
    // The encoded size is the stream's position after the last part.
    size_t pos = ost_xdr_pos(&xdrs);
    ost_xdr_mem_close(&xdrs);
    if (!ok) {
        // A failed encoding leaves the buffer all zeros and *used 0, never a partial message.
        memset(buf, 0, cap);
        return OST_R_EXDR;
    }
    *used = pos;
    return OST_R_OK;
}

void ost_xdr_free(const ost_xdr_rec_t *rec, void *record) {
    if (rec == nullptr || record == nullptr)
        return;
    // A stream with no buffer, only x_op set to XDR_FREE, drives the routine's release path.
    XDR xdrs;
    memset(&xdrs, 0, sizeof(xdrs));
    xdrs.x_op = XDR_FREE;
    rec->fn(&xdrs, record);
    // The record is zeroed afterwards so no freed pointer stays in it.
    memset(record, 0, rec->size);
}

int ost_xdr_decode(const ost_xdr_rec_t *rec, const uint8_t *buf, size_t len, void *record) {
    // A null buffer is accepted only with length 0.
    if (rec == nullptr || record == nullptr || (buf == nullptr && len != 0))
        return OST_R_EINVAL;
    // Zeroed first: string and array decoders allocate only into null pointers, and a failure can
    // then free whatever was filled.
    memset(record, 0, rec->size);
    (void)ost_xdr_alloc_failed();
    // The allocation flag was cleared just above so the classification below covers only this
    // decode; lengths beyond the unsigned range of the memory stream are clamped.
    if (len > UINT_MAX)
        len = UINT_MAX;
    // Non-null base for the stream when the caller passes no buffer; with length 0 nothing is read
    // from it.
    static char empty[4];
    XDR xdrs;
    if (!ost_xdr_mem_open(&xdrs, buf != nullptr ? reinterpret_cast<char *>(const_cast<uint8_t *>(buf)) : empty,
                          static_cast<unsigned>(len), XDR_DECODE))
        return OST_R_EXDR;
    bool_t ok = rec->fn(&xdrs, record);
    ost_xdr_mem_close(&xdrs);
    if (!ok) {
        // The partial record is freed and zeroed, so the caller never sees half-decoded content.
        ost_xdr_free(rec, record);
        // Example: a hook returning null during a string decode yields 2; a truncated buffer
        // yields 59.
        return ost_xdr_alloc_failed() ? OST_R_ENOMEM : OST_R_EXDR;
    }
    return OST_R_OK;
}
