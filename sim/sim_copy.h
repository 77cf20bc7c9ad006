/*
 * sim_copy.h - the simulated appliance's optimized duplication
 * (OST_COPY_EXTENT, over the replication link of sim_repl.h) and synthesis
 * (OST_INCLUDE_IN_IMAGE, by reference between block-transfer images, else
 * by copy into the target's data file). Rows of the dispatch table (sim_handlers.cpp).
 */
#ifndef QV_SIM_COPY_H
#define QV_SIM_COPY_H

#include "sim_int.h"

/* OST_COPY_EXTENT (reply ost_count_reply: the bytes copied, from the start
 * of the range). A source handle not open on the connection 0x21E00001; no
 * free replication stream 0x21E0000C; otherwise the link's status
 * (sim_repl_copy). A range of 128 MiB or more takes two link connections
 * at once. */
void sim_h_copy_extent(sim_call_t *call);
/* OST_INCLUDE_IN_IMAGE (reply ost_count_reply: the bytes included). Handles
 * not open on the appliance (by any connection), a target not open for
 * write, a source equal to the target, a range outside the source or (by
 * reference) a sparse source range 0x21E00001; a data-mover source into a
 * block-transfer target 0x21E00010; a missing data file 0x21E00012; a
 * failed copy or store 0x21E00011. */
void sim_h_include_in_image(sim_call_t *call);

/* sim_velt_stitch.cpp: maps [tgt_off, +len) of image tgt to the BLOB
 * ranges that hold [src_off, +len) of image src (no chunk is stored).
 * *done: the bytes mapped. Status: 0; 0x21E00001 when part of the source
 * range is sparse or unmapped (nothing mapped); 0x21E00010 without the
 * block-transfer service; 0x21E00011 when the store fails. The caller
 * holds sim->lock; the service's lock is taken inside. */
uint32_t sim_velt_stitch(sim_t *sim, int64_t src, uint64_t src_off, uint64_t len, int64_t tgt,
                         uint64_t tgt_off, uint64_t *done);

#endif
