/*
 * sim_velt.h - the simulated appliance's block-transfer service: the peer of
 * libvelt64.so on port 1062 of every listen address (velt_wire.h), over the
 * deduplicating chunk store (sim_velt_store.h), and the MI block-transfer
 * messages that record an image's BLOB ranges (extents) and hold its BLOBs.
 *
 * Every chunk is checked on arrival before it is stored (PROTOCOL.md, "The
 * check on arrival"); chunks live in the namespace of the connection that
 * sent them.
 *
 * Started and stopped by sim_start / sim_stop; steered through the
 * sim_velt_ functions of sim.h. One thread per listen address accepts, one
 * thread per connection serves it; the store is guarded by the service's
 * lock. The MI handlers run with sim->lock held and take the service's
 * lock inside it (never the other way round).
 */
#ifndef QV_SIM_VELT_H
#define QV_SIM_VELT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim_int.h"
#include "velt_chunk.h"

/* Starts the service (cfg->velt_port < 0: none). 0, or -1 (store unusable,
 * reason logged) or a negative errno (bind). Nothing is left running on
 * failure. */
int sim_velt_start(sim_t *sim, const sim_config_t *cfg);
/* The service goes with sim->velt (sim_velt_end_t): its threads stop, every
 * connection and the store are closed. */

/* MI_VELT_SET_EXTENT, _V2, _V3; MI_VELT_GET_EXTENT; MI_VELT_HOLD_TAG,
 * MI_VELT_DROP_TAG (dispatch table rows, sim->lock held). */
void sim_h_velt_set_extent(sim_call_t *call);
void sim_h_velt_get_extent(sim_call_t *call);
void sim_h_velt_hold_tag(sim_call_t *call);
void sim_h_velt_drop_tag(sim_call_t *call);

/* OST_DM_PORT: the data mover's port (0 when it does not run); served
 * before an open, so that a tool can find the port without an image. */
void sim_h_dm_port(sim_call_t *call);

/* An image is gone: its holds and extents are dropped and the store
 * collected (on a full disk too). 0 (also without the service), or -1
 * when the holds stay (logged: the next start drops them). */
int sim_velt_image_deleted(sim_t *sim, int64_t image);
/* Keys of the modes the plugin stores with (its fixed pass phrases): the
 * appliance reads, and `check --read-data` verifies, chunks with them. */
struct velt_keys_t;
const std::vector<velt_keys_t> &sim_velt_known_keys();

/* The store gives its reserve to the file system, for a change elsewhere
 * on the same disk that found it full (the catalogue's delete). */
void sim_velt_release_reserve(sim_t *sim);
/* The store of the running service with its lock taken into *g; null
 * (nothing locked) without the service. */
sim_velt_store_t *sim_velt_store_locked(sim_t *sim, std::unique_lock<std::mutex> *g);

/* The block-transfer figures of an LSU (sim_velt_usage_t). Without the
 * service, or when the store fails (logged), *u is all zero. */
struct sim_velt_usage_t {
    uint64_t written = 0; /* bytes the LSU's images hold by block transfer */
    uint64_t stored = 0;  /* unique bytes those occupy in the store */
    uint64_t counted = 0; /* what the catalogue counted for those images */
    uint64_t reclaimable = 0; /* pack bytes of the whole store no chunk uses */
};
sim_velt_usage_t sim_velt_lsu_usage(sim_t *sim, const std::string &lsu);
/* The LSU's used bytes with its block-transfer images counted by the
 * unique bytes they store instead of the bytes written to them. */
uint64_t sim_velt_lsu_used(uint64_t catalogue_used, const sim_velt_usage_t &u);

/* An image completes: what the store holds is made stable on disk first
 * (once per image, not per BLOB). 0 (also without the service) or EIO. */
int sim_velt_make_stable(sim_t *sim);

/* Bytes an image's extents cover (0 without the service or extents). */
uint64_t sim_velt_image_size(sim_t *sim, int64_t image);

/* The keys of a namespace when the appliance knows them (sim_velt_read.cpp):
 * the plain namespace's (mode none), or those of the plugin's encrypted
 * modes, whose pass phrases are fixed; null for any other namespace. Its
 * chunks are checked on arrival and its images readable. */
const velt_keys_t *sim_velt_known_keys(const velt_ns_t &ns);

/* Images block transfer stored, read by the appliance (sim_velt_read.cpp).
 * The image whose data mover file is `rel` (NAME_HOST/LSU/BASE_DATE.img)
 * when it has extents, and in *size their end; 0 otherwise. */
int64_t sim_velt_image_of_file(sim_t *sim, const std::string &rel, uint64_t *size);
/* [off, +len) of such an image into dst (gaps as zeros; *got short at the
 * end). 0 or EIO. */
int sim_velt_read_image(sim_t *sim, int64_t image, uint64_t off, uint32_t len, uint8_t *dst,
                        uint32_t *got);
/* Figures a block-transfer client reported with its extents (chargeback
 * forms): bytes stored and bytes the store lacked. Kept in the store's
 * index until the image goes. */
void sim_velt_note_extent(sim_t *sim, int64_t image, uint64_t input, uint64_t unique);
/* "block-transfer input=N unique=M" for an image with figures, else "". */
std::string sim_velt_image_text(sim_t *sim, int64_t image);

#endif
