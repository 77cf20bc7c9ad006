/*
 * sim_velt_store.h - the simulated appliance's deduplicating chunk store:
 * chunks (in the stored form the client sent) appended to pack files of up
 * to 16 MiB under DIR/velt/packs, an SQLite index DIR/velt/index.db of
 * chunks, BLOB recipes, reference-counted holds, per-image extent maps and
 * the figures clients reported per image, and a garbage collection that
 * frees what no BLOB uses any more.
 *
 * Crash safety: chunk bytes are written to the pack before the index row
 * naming them commits, so a process crash (kill -9) keeps them; packs and
 * then the index are synced when an image completes (sim_velt_store_sync),
 * when a pack is full and at close;
 * the collection deletes index rows (one transaction) before it rewrites
 * or removes a pack, and the rewrite commits the new positions before the
 * old pack goes. Pack files that no index row names are removed at open.
 * A kill -9 at any point leaves a store that opens and keeps every chunk
 * a recipe uses.
 *
 * Chunks live in namespaces (velt_ns_t): a chunk is found only under the
 * namespace it was stored in, and a recipe only by a client of its
 * namespace. The index records the naming scheme it was made with
 * (SIM_VELT_NAMING); a store of another scheme is refused at open.
 *
 * A full disk: a write that does not fit fails with VELT2_E_NO_SPACE
 * (logged with the store's directory) and keeps nothing of itself (pack
 * bytes of a failed put are cut off again); everything stored before stays
 * readable. The store keeps 16 MiB for itself (DIR/velt/reserve): given up
 * when open or the collection finds less than that free or a drop of an
 * image's rows finds the disk full, and taken back (as much as there is
 * room for) at the end of the collection, so that deletes and the
 * collection work with no free space to start from.
 *
 * Not thread-safe: the block-transfer service serialises calls with its lock.
 */
#ifndef QV_SIM_VELT_STORE_H
#define QV_SIM_VELT_STORE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "velt_wire.h"

struct sim_velt_store_t; /* opaque */

/* The naming scheme of chunks and tags in this store (PROTOCOL.md). */
#define SIM_VELT_NAMING "blake3-256/ns-v2"

/* The index key of a chunk: its namespace's 32 bytes, then its id (the
 * form of sim_velt_pins_t::ids). */
std::string sim_velt_chunk_key(const velt_ns_t &ns, const velt_id_t &id);

/* Counts for tests and tools. */
struct sim_velt_counts_t {
    uint64_t chunks = 0;
    uint64_t stored_bytes = 0; /* chunk bytes as stored (compressed, encrypted) */
    uint64_t raw_bytes = 0;    /* the same chunks' bytes before compression */
    uint64_t recipes = 0;
    uint64_t holds = 0;        /* sum of hold counts */
    uint64_t extents = 0;
    uint64_t packs = 0;
    uint64_t pack_bytes = 0;   /* pack file sizes on disk */
};

/* One extent of an image: [img_off, img_off + len) is BLOB `tag` from tag_off. */
struct sim_velt_extent_t {
    uint64_t img_off = 0;
    uint8_t tag[VELT_TAG_SIZE] = {};
    uint64_t tag_off = 0;
    uint64_t len = 0;
};

/* What the collection must keep besides holds and extents: recipes and
 * chunks that connections use right now. */
struct sim_velt_pins_t {
    std::set<std::string> tags; /* raw tag bytes */
    std::set<std::string> ids;  /* chunk keys (sim_velt_chunk_key) */
};

/* Opens (creating) the store in dir. 0, or -1 (reason on stderr; a store
 * of another naming scheme is refused with what to do about it). */
int sim_velt_store_open(const std::string &dir, sim_velt_store_t **out);
void sim_velt_store_close(sim_velt_store_t *st);

/* 1 when the chunk is stored in namespace ns, 0 when not, -1 on failure. */
int sim_velt_store_has(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id);
/* Stores the chunks not stored yet in ns (one transaction). The caller has
 * checked them (sim_velt.cpp). 0, VELT2_E_NO_SPACE or VELT2_E_SERVER. */
uint32_t sim_velt_store_put(sim_velt_store_t *st, const velt_ns_t &ns,
                            const std::vector<velt_chunk_ref_t> &chunks);
/* Reads a chunk's stored form into *bytes and its head into *c (c->data
 * points into *bytes). 0, VELT2_E_NOT_FOUND or VELT2_E_SERVER. */
uint32_t sim_velt_store_get(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id,
                            velt_chunk_ref_t *c, std::vector<uint8_t> *bytes);
/* Where a stored chunk lies, for reading it straight into a frame. */
struct sim_velt_chunk_at_t {
    velt_chunk_ref_t head; /* data null */
    int fd = -1;           /* its pack, open while the store's lock is held */
    uint64_t off = 0;
};
/* The head and place of a chunk. 0, VELT2_E_NOT_FOUND or VELT2_E_SERVER. */
uint32_t sim_velt_store_find(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id,
                             sim_velt_chunk_at_t *at);
/* Its stored bytes (at.head.stored_len of them) into dst. 0 or
 * VELT2_E_SERVER. */
uint32_t sim_velt_store_read_at(const sim_velt_chunk_at_t &at, uint8_t *dst);
/* Pack position of a chunk, for read-ahead hints; false when unknown. */
bool sim_velt_store_where(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id, int *fd,
                          uint64_t *off, uint64_t *len);
/* Records a BLOB of namespace ns: its tag must be the recipe's hash in ns,
 * every slice inside a chunk stored in ns. 0, VELT2_E_INVALID (tag
 * mismatch), VELT2_E_NOT_FOUND (a chunk missing, or a slice beyond it) or
 * VELT2_E_SERVER. */
uint32_t sim_velt_store_commit(sim_velt_store_t *st, const velt_ns_t &ns,
                               const uint8_t tag[VELT_TAG_SIZE], const velt_recipe_t &r,
                               uint32_t mode, const std::string &profile);
/* Makes everything stored so far stable on disk: packs, then the index.
 * 0 or VELT2_E_SERVER. */
uint32_t sim_velt_store_sync(sim_velt_store_t *st);
/* A recipe and (ns not null) its namespace. 0, VELT2_E_NOT_FOUND or
 * VELT2_E_SERVER. A client's request must compare the namespace. */
uint32_t sim_velt_store_recipe(sim_velt_store_t *st, const uint8_t tag[VELT_TAG_SIZE],
                               velt_recipe_t *r, velt_ns_t *ns = nullptr);

/* Holds of an image on a BLOB: hold adds one (VELT2_E_NOT_FOUND for an
 * unknown BLOB), drop takes one (VELT2_E_NOT_FOUND when none is held). */
uint32_t sim_velt_store_hold(sim_velt_store_t *st, int64_t image, const uint8_t tag[VELT_TAG_SIZE]);
uint32_t sim_velt_store_drop(sim_velt_store_t *st, int64_t image, const uint8_t tag[VELT_TAG_SIZE]);

/* Records an extent (replacing whatever part of the image it overlaps).
 * 0, VELT2_E_NOT_FOUND (unknown BLOB), VELT2_E_INVALID (range beyond the
 * BLOB) or VELT2_E_SERVER. */
uint32_t sim_velt_store_set_extent(sim_velt_store_t *st, int64_t image, const sim_velt_extent_t &e);
/*
 * The extent holding image offset off: *found true with the extent cut to
 * start at off; or *found false and *sparse_len the bytes up to the next
 * extent (0 when there is none beyond off). 0 or VELT2_E_SERVER.
 */
uint32_t sim_velt_store_get_extent(sim_velt_store_t *st, int64_t image, uint64_t off, bool *found,
                                   sim_velt_extent_t *e, uint64_t *sparse_len);
/* End of the image's last extent (0 without extents). */
uint64_t sim_velt_store_image_size(sim_velt_store_t *st, int64_t image);
/*
 * What a set of images occupies: *written the bytes their extents cover
 * (the bytes stored through them), *stored the stored size (compressed,
 * encrypted) of the distinct chunks the BLOBs they hold or map use. A
 * chunk several of the images share counts once. 0 or VELT2_E_SERVER.
 */
uint32_t sim_velt_store_usage(sim_velt_store_t *st, const std::set<int64_t> &images,
                              uint64_t *written, uint64_t *stored);
/* What block-transfer clients reported storing for an image (the
 * chargeback figures of its extents): add_figures adds to the running
 * sums, figures reads them (VELT2_E_NOT_FOUND when none were reported).
 * Kept in the index, so they survive a restart. 0 or VELT2_E_SERVER. */
uint32_t sim_velt_store_add_figures(sim_velt_store_t *st, int64_t image, uint64_t input,
                                    uint64_t unique);
uint32_t sim_velt_store_figures(sim_velt_store_t *st, int64_t image, uint64_t *input,
                                uint64_t *unique);
/* Drops every hold, extent and figure of an image (one transaction; on a
 * full disk with the reserve given up). 0, VELT2_E_NO_SPACE or
 * VELT2_E_SERVER. */
uint32_t sim_velt_store_forget_image(sim_velt_store_t *st, int64_t image);
/* Drops holds, extents and figures of images not in `keep` (after a crash between
 * an image's delete and its holds' drop). 0 or VELT2_E_SERVER. */
uint32_t sim_velt_store_keep_images(sim_velt_store_t *st, const std::set<int64_t> &keep);

/* Frees recipes without holds, extents or pins, then chunks no kept recipe
 * or pin uses, then removes packs no chunk uses and rewrites packs at most
 * half used where the file system has room for their live bytes (the rest
 * waits for a later collection). Takes the reserve back at the end when
 * the room is there. 0, VELT2_E_NO_SPACE or VELT2_E_SERVER. */
uint32_t sim_velt_store_gc(sim_velt_store_t *st, const sim_velt_pins_t &pins);
/* Bytes of pack files no chunk uses: what a collection that may rewrite
 * every pack would give back. 0 or VELT2_E_SERVER. */
uint32_t sim_velt_store_reclaimable(sim_velt_store_t *st, uint64_t *bytes);
/* Gives the store's reserve to the file system now (a change elsewhere on
 * the disk, the catalogue's delete, needs the room); the next collection
 * takes it back. */
void sim_velt_store_release_reserve(sim_velt_store_t *st);

sim_velt_counts_t sim_velt_store_counts(sim_velt_store_t *st);

/* Crash tests: the process ends with _exit(137) at the n-th write step of
 * the store from now on (a pack append, a sync, a transaction, an unlink),
 * as a kill -9 there would; 0 switches it off. Process-wide. */
void sim_velt_store_crash_at(int n);

#endif
