/*
 * pgnimage_transport.h - the two image transports behind one interface:
 * the data mover (the image's bytes in its DM file, pgnimage_io.cpp)
 * and block transfer (BLOBs through the block-transfer client, for both
 * IO_PATH_VELT and IO_PATH_VELT_SERVER, pgnimage_velt.cpp).
 *
 * The transport is chosen once, from the create or open reply
 * (pgn_transport_new), and owned by the image handle; each implementation
 * owns its state. The rest of the image code calls the interface and never
 * asks which transport an image has: what differs between them is an
 * operation or a property here.
 *
 * Every operation returning int returns an STS code. `ih` is the image that
 * owns the transport; it is passed to each call, never kept.
 */
#ifndef QV_PGNIMAGE_TRANSPORT_H
#define QV_PGNIMAGE_TRANSPORT_H

#include <cstdint>
#include <memory>

struct pgn_image_handle_t;
struct pgnvelt_ctx_t;

/* How an include in image into an image goes. */
enum pgn_include_route_t {
    PGN_INCLUDE_CACHE,  /* cached and sent to the appliance (OST_INCLUDE_IN_IMAGE) */
    PGN_INCLUDE_STITCH, /* stitched at once by the block-transfer client */
    PGN_INCLUDE_REFUSE, /* refused (2060016) with an admin alert */
};

/* Properties of a transport (pgn_transport_t::flags). */
#define PGN_TRANSPORT_DATA_IN_DM_FILE 0x1u /* the image's bytes are its DM file's */

struct pgn_transport_t {
    virtual ~pgn_transport_t() = default;

    /* "DM" or "VELT", for log lines and tests. */
    virtual const char *name() const = 0;
    /* PGN_TRANSPORT_* */
    virtual unsigned flags() const = 0;

    /* Makes the transport ready for data; the first read, write or include
     * does it (block transfer: loads the library, connects, makes the
     * caches). */
    virtual int open(pgn_image_handle_t *ih) = 0;
    /* Writes [offset, +len); *written: the bytes taken (a write-behind cache
     * may write them out later: its failure then fails a later write, a
     * flush or the close). */
    virtual int write(pgn_image_handle_t *ih, const void *buf, uint64_t len, uint64_t offset,
                      uint64_t *written) = 0;
    /* Reads up to `len` bytes at `offset`; *got may be short at the end of
     * the image (result 0). */
    virtual int read(pgn_image_handle_t *ih, void *buf, uint64_t len, uint64_t offset,
                     uint64_t *got) = 0;
    /* After a write that took fewer bytes than asked: what was reserved for
     * the `unused` rest goes back. */
    virtual int short_write(pgn_image_handle_t *ih, uint64_t unused) = 0;
    /* Before the appliance changes the image itself (copy, include): the
     * buffered bytes are written out; with `seal`, an open BLOB is finished
     * too (its extent recorded). */
    virtual int flush(pgn_image_handle_t *ih, bool seal) = 0;
    /* At close: buffered bytes written out, connections ended. The first
     * failure. The transport is released after its statistics. */
    virtual int close(pgn_image_handle_t *ih) = 0;
    /* Logs the transport's statistics (block transfer: the call table). */
    virtual void statistics(const pgn_image_handle_t *ih) const = 0;

    /* How an include into this image goes, given its reply flags. */
    virtual pgn_include_route_t include_route(uint32_t img_flags) const = 0;
    /* The image's block-transfer context for a stitch (*out; null when it
     * has none and `connect` is false). With `connect`, it is made and
     * connected on first use: a data-mover image that is the source of a
     * stitch gets one of its own, torn down at its close. */
    virtual int stitch_ctx(pgn_image_handle_t *ih, bool connect, pgnvelt_ctx_t **out) = 0;
};

/* The data mover transport; null when memory is short. */
std::unique_ptr<pgn_transport_t> pgn_dm_transport_new();
/* The block-transfer transport of `ih` for `io_path` (IO_PATH_VELT or
 * IO_PATH_VELT_SERVER; IO_PATH_DM for the stitch state of a data-mover
 * image). Unconnected until open; null when memory is short. */
std::unique_ptr<pgn_transport_t> pgn_velt_transport_new(pgn_image_handle_t *ih, uint32_t io_path);

#endif
