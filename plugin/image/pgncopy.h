/*
 * pgncopy.h - optimized duplication: the host asks for extents of a source
 * image to be copied into a target image (usually on another appliance);
 * the plugin pairs the two handles, accumulates adjacent extents on the
 * source and has the source's appliance copy each accumulated run itself
 * (OST_COPY_EXTENT), after reserving the space on the target's appliance.
 * The bytes never pass through this host.
 *
 * Runs are sent when they reach OPDUP_MBYTES MiB (at least 1), when an
 * extent does not continue them, and when either image closes
 * (pgn_close_image). An appliance without a free replication stream is
 * asked again every 5 seconds for up to OPDUP_TIMEOUT seconds (0: without
 * limit).
 */
#ifndef QV_PGNCOPY_H
#define QV_PGNCOPY_H

#include <cstdint>

#include "pgnimage.h"

/* `partner_type` of the target's link to its source. */
#define PGN_OPDUP_SRCIMG 1u

/* Flush flags of OST_COPY_EXTENT. */
#define PGN_COPY_FIRST_OF_SOURCE 0x1
#define PGN_COPY_FIRST_INTO_TARGET 0x2

/* Flags of a copy-extent call: to the end of the source; value 1 is not
 * supported. */
#define PGN_COPY_TO_END 0x2
#define PGN_COPY_UNSUPPORTED 0x1

/* Seconds between two requests while the source appliance has no free
 * replication stream. */
#define PGN_COPY_RETRY_SECONDS 5

/*
 * Accepts an extent of `source` for `target` (*bytes_copied: the length
 * accepted, shortened to the end of the source); sends the accumulated run
 * when the rules above say so. Errors: 2060010; 2060001 (null argument, a
 * source equal to its target, an offset at or beyond the source's size,
 * images paired with others); 2060016 (flag value 1); the failure of a
 * flush it made (see pgn_flush_accumulated_source). A failed flush marks
 * both images, whose closes then fail.
 */
int pgn_copy_extent(sts_image_handle_t target, uint64_t target_offset, sts_image_handle_t source,
                    uint64_t source_offset, uint64_t len, int flags, uint64_t *bytes_copied);

/*
 * Sends the source's accumulated run except its last `remainder` bytes:
 * reservation on the target's appliance, OST_COPY_EXTENT to the source's,
 * unused reservation given back. Errors: 2060001 (no pair), 2060022 (a pair
 * in the wrong roles, a remainder beyond the run, a partial copy), 2060017
 * (no replication stream within OPDUP_TIMEOUT), the reservation's or the
 * copy's failure translated, a DM close failure translated. Any failure sets
 * PGN_OPDUP_FLUSH_FAILED on both images.
 */
int pgn_flush_accumulated_source(pgn_image_handle_t *source, uint64_t remainder);

/* Tests: the wait between two requests for a replication stream in
 * milliseconds (default PGN_COPY_RETRY_SECONDS s; values below 1 restore
 * the default). */
void pgn_copy_set_retry_ms(int ms);

#endif
