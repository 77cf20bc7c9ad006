/*
 * ost_xdr_prim.h - the XDR primitives every codec of this program is built
 * from (32- and 64-bit integers, fixed opaque bytes, one-byte units) and the
 * in-memory XDR stream they run on.
 *
 * The stream is libtirpc's memory stream, created through its versioned
 * entry (xdrmem_create@TIRPC_0.3.0, looked up once with dlvsym); the
 * primitives go through the stream's own operations (x_ops). So the codecs
 * reference no libtirpc symbol by name: a sanitizer runtime that intercepts
 * the unversioned xdr_* functions, or a host that does not itself load
 * libtirpc, can never take their place.
 */
#ifndef QV_OST_XDR_PRIM_H
#define QV_OST_XDR_PRIM_H

#include <cstdint>

#include <rpc/xdr.h>

/*
 * Makes `xdrs` a memory stream over buf[0..size) in direction `op`
 * (XDR_ENCODE or XDR_DECODE). Returns false when libtirpc cannot be loaded
 * or has no versioned xdrmem_create (then `xdrs` is untouched). The buffer
 * stays the caller's; release the stream with ost_xdr_mem_close.
 */
bool ost_xdr_mem_open(XDR *xdrs, char *buf, unsigned size, enum xdr_op op);

/* Releases the stream's own state (not the buffer). */
void ost_xdr_mem_close(XDR *xdrs);

/* Bytes encoded or decoded so far. */
unsigned ost_xdr_pos(XDR *xdrs);

/*
 * The primitives: encode, decode or (XDR_FREE) do nothing, on the wire of
 * RFC 4506 (big-endian 4-byte units; hypers high word first; opaque bytes
 * padded with zeros to a unit). FALSE when the stream is exhausted.
 */
bool_t ost_xdr_i32(XDR *xdrs, int32_t *v);
bool_t ost_xdr_u32(XDR *xdrs, uint32_t *v);
bool_t ost_xdr_i64(XDR *xdrs, int64_t *v);
bool_t ost_xdr_u64(XDR *xdrs, uint64_t *v);
/* One byte in a 4-byte unit; decoding keeps the unit's low byte. */
bool_t ost_xdr_u8(XDR *xdrs, uint8_t *v);
/* `n` bytes without a count, padded to a unit. */
bool_t ost_xdr_opaque(XDR *xdrs, void *p, unsigned n);

#endif
