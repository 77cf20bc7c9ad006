/*
 * ost_xdr_prim.cpp - XDR primitives over the operations of libtirpc's memory
 * stream, which is created through its versioned symbol (see the header).
 */
#include "ost_xdr_prim.h"

#include <dlfcn.h>

namespace {

// Shared object that ost_xdr_mem_open loads to get the memory stream.
const char TIRPC_SONAME[] = "libtirpc.so.3";
// Symbol version passed to dlvsym, so only xdrmem_create at this version is bound.
const char TIRPC_VERSION[] = "TIRPC_0.3.0";

typedef void (*xdrmem_create_fn_t)(XDR *, char *, u_int, enum xdr_op);

/* libtirpc's xdrmem_create, resolved once; null when it cannot be had. The
 * library stays loaded for the life of the process. */
xdrmem_create_fn_t xdrmem_create_fn() {
    // Function-local static: the lambda runs once, on the first call, and C++ makes that first
    // initialisation thread-safe. A null result is kept too, so a failed load is never retried.
    static const xdrmem_create_fn_t fn = []() -> xdrmem_create_fn_t {
        // The handle is never closed, which keeps the cached function pointer valid for the
        // process.
        void *lib = dlopen(TIRPC_SONAME, RTLD_LAZY | RTLD_LOCAL);
        if (lib == nullptr)
            return nullptr;
        return reinterpret_cast<xdrmem_create_fn_t>(dlvsym(lib, "xdrmem_create", TIRPC_VERSION));
    }();
    return fn;
}

bool_t put_word(XDR *xdrs, uint32_t w) {
    long l = static_cast<long>(w);
    // x_putlong takes a long, so the 32-bit word is widened first; the stream writes it as one
    // big-endian 4-byte unit.
    return xdrs->x_ops->x_putlong(xdrs, &l);
}

bool_t get_word(XDR *xdrs, uint32_t *w) {
    long l = 0;
    // On failure *w is left unchanged. On success only the low 32 bits of the long are kept.
    if (!xdrs->x_ops->x_getlong(xdrs, &l))
        return FALSE;
    *w = static_cast<uint32_t>(l);
    return TRUE;
}

} // namespace

bool ost_xdr_mem_open(XDR *xdrs, char *buf, unsigned size, enum xdr_op op) {
    xdrmem_create_fn_t fn = xdrmem_create_fn();
    if (fn == nullptr)
        return false;
    fn(xdrs, buf, size, op);
    return true;
}

void ost_xdr_mem_close(XDR *xdrs) {
    if (xdrs->x_ops != nullptr && xdrs->x_ops->x_destroy != nullptr)
        xdrs->x_ops->x_destroy(xdrs);
}

unsigned ost_xdr_pos(XDR *xdrs) { return xdrs->x_ops->x_getpostn(xdrs); }

bool_t ost_xdr_u32(XDR *xdrs, uint32_t *v) {
    // Every primitive below funnels through this switch; any x_op other than the three directions
    // yields FALSE.
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_word(xdrs, *v);
    case XDR_DECODE:
        return get_word(xdrs, v);
    case XDR_FREE:
        return TRUE;
    }
    return FALSE;
}

bool_t ost_xdr_i32(XDR *xdrs, int32_t *v) {
    // Signed values travel as their two's-complement bit pattern: -1 encodes as 0xFFFFFFFF and
    // decodes back to -1.
    uint32_t w = static_cast<uint32_t>(*v);
    if (!ost_xdr_u32(xdrs, &w))
        return FALSE;
    *v = static_cast<int32_t>(w);
    return TRUE;
}

bool_t ost_xdr_u64(XDR *xdrs, uint64_t *v) {
    // High word goes first. For example, 0x0000000100000002 is sent as hi 1 then lo 2. When
    // decoding, both words are overwritten, and *v is only assigned once both have been read.
    uint32_t hi = static_cast<uint32_t>(*v >> 32), lo = static_cast<uint32_t>(*v);
    if (!ost_xdr_u32(xdrs, &hi) || !ost_xdr_u32(xdrs, &lo))
        return FALSE;
    *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return TRUE;
}

bool_t ost_xdr_i64(XDR *xdrs, int64_t *v) {
    uint64_t w = static_cast<uint64_t>(*v);
    if (!ost_xdr_u64(xdrs, &w))
        return FALSE;
    *v = static_cast<int64_t>(w);
    return TRUE;
}

bool_t ost_xdr_u8(XDR *xdrs, uint8_t *v) {
    // A decoded unit of 0x00000141 yields 0x41, because only the low byte survives the cast.
    uint32_t w = *v;
    if (!ost_xdr_u32(xdrs, &w))
        return FALSE;
    *v = static_cast<uint8_t>(w);
    return TRUE;
}

bool_t ost_xdr_opaque(XDR *xdrs, void *p, unsigned n) {
    char pad[4] = {0, 0, 0, 0};
    // Padding that brings n up to a multiple of 4: n = 5 gives 3, n = 8 gives 0.
    unsigned rest = (4 - n % 4) % 4;
    char *bytes = static_cast<char *>(p);
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        // A zero-length step is skipped rather than passed to the stream. When decoding, the pad
        // bytes are read into the local array and thrown away, without checking that they are
        // zero.
        return (n == 0 || xdrs->x_ops->x_putbytes(xdrs, bytes, n)) &&
               (rest == 0 || xdrs->x_ops->x_putbytes(xdrs, pad, rest));
    case XDR_DECODE:
        return (n == 0 || xdrs->x_ops->x_getbytes(xdrs, bytes, n)) &&
               (rest == 0 || xdrs->x_ops->x_getbytes(xdrs, pad, rest));
    case XDR_FREE:
        return TRUE;
    }
    return FALSE;
}
