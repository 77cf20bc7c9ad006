/*
 * sim_repl.h - the replication link between simulated appliances: one
 * appliance copies a byte range of one of its own images into an image of
 * another appliance (or of itself) over a plain TCP connection, without the
 * bytes passing through any client.
 *
 * Every appliance listens for the link on port `sim_config_t::repl_port`
 * (default SIM_REPL_PORT) of each `--listen` address; a sender connects to
 * the same port number of the target's address. The wire (all integers
 * big-endian):
 *
 *   request  "QVRL" u32 magic, u32 flags (SIM_REPL_*), u64 target offset,
 *            u64 length, then seven texts (u16 length + bytes, at most
 *            SIM_REPL_TEXT_MAX each): LSU, basename, date, file name,
 *            text32, text1024, text16; then u32 word1, u32 word2 (the
 *            last five: the definition of a target it creates)
 *   ready    u32 status: 0 to go on; otherwise the target refused and the
 *            connection ends
 *   data     exactly `length` bytes
 *   done     u32 status, u64 bytes written into the target image
 *
 * The target image is named by LSU, basename and date, or, when the
 * basename is empty, by LSU and the name of its data file
 * "<basename>_<date>.img" (what the plugin's copy-extent request carries).
 * Every wait on the connection is bounded by progress (SIM_REPL_IDLE_MS
 * without a byte moving ends it).
 *
 * Threads: the link service runs its own threads (started and stopped with
 * the simulator) and never takes the simulator's request lock, so an
 * appliance may copy into itself. Every function below may be called from
 * any thread while the simulator runs.
 */
#ifndef QV_SIM_REPL_H
#define QV_SIM_REPL_H

#include <cstdint>
#include <string>

struct sim_t;
struct sim_config_t;

/* Default port of the link on every listen address. */
#define SIM_REPL_PORT 10004

/* Flags of a copy. */
#define SIM_REPL_CREATE 0x1u   /* create the target image (incomplete) when it is missing */
#define SIM_REPL_COMPLETE 0x2u /* after the bytes, make the target image complete */
#define SIM_REPL_EVENT 0x4u    /* once complete, the target queues an image-duplication event */

/* Longest text of a link request. */
#define SIM_REPL_TEXT_MAX 1023u
/* A link connection that moves no byte for this long is given up. */
#define SIM_REPL_IDLE_MS 30000

/* Where a copy goes. */
struct sim_repl_target_t {
    std::string address;       /* IPv4 address of the target appliance */
    uint16_t port = 0;         /* link port there; 0: this appliance's own repl_port */
    std::string lsu;           /* target LSU (must exist) */
    std::string basename;      /* target image; empty: named by `file` */
    std::string date;
    std::string file;          /* "<basename>_<date>.img" when basename is empty */
    /* The rest of the definition of a target that SIM_REPL_CREATE makes
     * (an existing target keeps its own). */
    std::string text32, text1024, text16;
    int32_t word1 = 0, word2 = 0;
};

/*
 * Copies `length` bytes of the local image `src_id` (catalogue row) from
 * `src_offset` into the target image at `tgt_offset`, creating the target
 * first when flags has SIM_REPL_CREATE and it is missing, and making it
 * complete afterwards (its data made stable first) when flags has
 * SIM_REPL_COMPLETE; a length of 0 with SIM_REPL_COMPLETE only completes
 * it. A range reaching past the end of the source copies what there is.
 *
 * Returns 0 or a server status (sim.h): SIM_ERR_NOT_FOUND (no such source,
 * target LSU or target image), SIM_ERR_INVALID (a text too long, a target
 * name that cannot be a file name), SIM_ERR_NOT_SUPPORTED (bytes for a
 * target the block-transfer store holds: it is read by its extents), SIM_ERR_SYSTEM (a data file failed on
 * either side), SIM_REPL_ERR_LINK (no connection to the target, or it went
 * silent or away). *copied (when not null) gets the bytes the target
 * wrote, also after a failure.
 */
#define SIM_REPL_ERR_LINK (0x21E00000u + 19u)
uint32_t sim_repl_copy(sim_t *sim, int64_t src_id, uint64_t src_offset, uint64_t length,
                       const sim_repl_target_t &tgt, uint64_t tgt_offset, uint32_t flags,
                       uint64_t *copied);

/* Makes the target image complete (sim_repl_copy of 0 bytes with
 * SIM_REPL_COMPLETE). 0 or a status as above. */
uint32_t sim_repl_complete(sim_t *sim, const sim_repl_target_t &tgt);

/* Port the link listens on (after start; 0 when it does not run). */
uint16_t sim_repl_port(sim_t *sim);

/* ---- Replication streams (copy-extent requests) --------------------------- */

/* Takes one of the appliance's replication streams; false when all
 * `repl_streams` are busy (the copy is then refused with 0x21E0000C). */
bool sim_repl_stream_take(sim_t *sim);
void sim_repl_stream_give(sim_t *sim);
/* Changes the number of streams while it runs (tests; -1: no limit). */
void sim_set_repl_streams(sim_t *sim, int streams);
/* Copy-extent requests refused for want of a stream so far. */
uint64_t sim_repl_refusals(sim_t *sim);
/* Each later copy-extent request copies at most `bytes` (tests of partial
 * copies); -1 switches it off. */
void sim_repl_set_copy_limit(sim_t *sim, int64_t bytes);
int64_t sim_repl_copy_limit(sim_t *sim);
/* Bytes written into this appliance's images through the link so far. */
uint64_t sim_repl_bytes_received(sim_t *sim);

/* Started by sim_start into sim->repl (ended when sim_stop destroys it):
 * 0, or -1 when the port cannot be bound on some address (logged; the rest
 * runs without the link). cfg->repl_port < 0 runs no link (the streams and
 * knobs still work). */
int sim_repl_start(sim_t *sim, const sim_config_t *cfg);

#endif
