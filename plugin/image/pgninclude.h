/*
 * pgninclude.h - optimized synthesis: the host builds a new image (the
 * target) from ranges of existing images (the sources) with one include
 * call per range; the plugin caches the requests on the source, merges
 * adjacent ones (forward or backward) and has the appliance include each
 * merged run with one OST_INCLUDE_IN_IMAGE. A cached run is sent when a
 * request does not continue it, when it reaches 1 GiB (down to its length
 * modulo 1 GiB), before a plain write to either image, and at the close of
 * either image.
 *
 * A target with the hybrid accelerator (or a server-side block-transfer
 * target with the accelerator) takes the block-transfer path instead: each
 * range is stitched at once into the target's BLOB by reference to the
 * source's BLOBs, nothing is cached. A client-side block-transfer target
 * with the accelerator alone is refused (2060016, with an admin alert).
 * Other block-transfer targets take the caching path; their open BLOB is
 * finished first, and the appliance assembles the range by reference.
 */
#ifndef QV_PGNINCLUDE_H
#define QV_PGNINCLUDE_H

#include <cstdint>

#include "pgnimage.h"

/* `opsynth_role` of the two images of a pair. */
#define PGN_OPSYNTH_TARGET 1u
#define PGN_OPSYNTH_SOURCE 2u

/* Longest cached run. */
#define PGN_OPSYNTH_CACHE_MAX 0x40000000ull

/*
 * Includes `len` bytes of `source` from `source_offset` into `target` at
 * `target_offset` (*bytes_included: len once accepted, though it may still
 * be cached). Errors: 2060010; 2060001 (null argument, a source equal to
 * its target, a range outside the source); 2060014 (an earlier flush of
 * either image failed); 2060016 (a client-side block-transfer target with
 * the accelerator alone); the failure of a flush or a stitch it made. A
 * failed flush or stitch poisons both images until they close.
 */
int pgn_include_in_image(sts_image_handle_t target, uint64_t target_offset,
                         sts_image_handle_t source, uint64_t source_offset, uint64_t len,
                         uint64_t *bytes_included);

/*
 * Sends the cached run of `source` except its last `remainder` bytes; a
 * remainder of 0 also dissolves the pair. 2060001 for a null source; else
 * the result of the server request (see opsynth_include_in_image_req_send).
 * A failure keeps the cache and sets `opsynth_flush_failed` on both images.
 */
int opsynth_flush(pgn_image_handle_t *source, uint64_t remainder);

/* Flushes the whole cache of the pair `ih` belongs to (from its source)
 * and dissolves it; 0 when it is in none. Used before a plain write and at
 * close. */
int pgn_opsynth_flush_pair(pgn_image_handle_t *ih);

/*
 * Reopens the image's DM file after the appliance changed it (read-write,
 * on the image's data-mover session) into `rmtfd`. 0, 2060001 without a
 * session, or the DM error translated.
 */
int ost_dm_reopen(pgn_server_handle_t *sh, pgn_image_handle_t *ih);

#endif
