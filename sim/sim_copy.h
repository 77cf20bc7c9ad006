/*
 * sim_copy.h - the simulated appliance's optimized duplication
 * (OST_COPY_EXTENT, over the replication link of sim_repl.h) and synthesis
 * (OST_INCLUDE_IN_IMAGE, between the data files of two images open on the
 * connection). Rows of the dispatch table (sim_handlers.cpp).
 */
#ifndef QV_SIM_COPY_H
#define QV_SIM_COPY_H

#include "sim_int.h"

/* OST_COPY_EXTENT (reply ost_count_reply: the bytes copied). A source handle
 * not open on the connection 0x21E00001; no free replication stream
 * 0x21E0000C; otherwise the link's status (sim_repl_copy). */
void sim_h_copy_extent(sim_call_t *call);
/* OST_INCLUDE_IN_IMAGE (reply ost_count_reply: the bytes included). Handles
 * not open on the appliance (by any connection), a target not open for write, a source equal
 * to the target or a range outside the source 0x21E00001; a missing data
 * file 0x21E00012; a failed copy 0x21E00011. */
void sim_h_include_in_image(sim_call_t *call);

#endif
