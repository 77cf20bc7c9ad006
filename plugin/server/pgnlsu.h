/*
 * pgnlsu.h - logical storage units: the server-side LSU list, labels,
 * properties in the version 9 and 11 record shapes, and replication
 * partners (whose server names get the vendor prefix so the host can claim
 * them). Every function returns an STS code.
 */
#ifndef QV_PGNLSU_H
#define QV_PGNLSU_H

#include <cstdint>

#include "pgnserver.h"
#include "sts_host.h"

/* Value the host always receives in lsu_value2. */
#define PGN_LSU_VALUE2_TO_HOST 262144

/* LSU list handle handed to the host. */
struct pgn_lsu_list_t {
    pgn_server_handle_t *sh;
    pgn_sh_hold_t hold; /* keeps sh's record while the list lives */
    uint64_t handle;    /* the server's list handle */
    bool counted;       /* still counted in open_handle_count */
    uint64_t conn_gen;  /* the management connection it was opened on */
};

inline pgn_lsu_list_t *pgn_lsu_list(sts_lsu_list_handle_t h)
{
    return reinterpret_cast<pgn_lsu_list_t *>(h);
}

/* Opens a list of every LSU (def null) or of the LSU described. On success
 * *out gets the list (freed by pgn_close_lsu_list) and open_handle_count
 * grows by one; on failure nothing stays allocated. */
int pgn_open_lsu_list(pgn_server_handle_t *sh, const sts_lsu_def_v9_t *def,
                      sts_lsu_list_handle_t *out);

/* Closes a list. On success the list is freed and counted down; on failure
 * it stays allocated so the host may close it again, but is counted down
 * at once (a host that gives up on it can still terminate). After its
 * server was closed, the list is freed without a request (0). */
int pgn_close_lsu_list(sts_lsu_list_handle_t list);

/* Next LSU name (1024-byte buffer); 2060013 at the end. */
int pgn_list_lsu(sts_lsu_list_handle_t list, char name[STS_MAX_LSU_NAME]);

int pgn_label_lsu(const sts_lsu_t *lsu, const char *label);

int pgn_get_lsu_prop_byname(const sts_lsu_t *lsu, sts_lsu_info_v9_t *out);
int pgn_get_lsu_prop_byname_v11(const sts_lsu_t *lsu, sts_lsu_info_v11_t *out);

/* Where the replication partners of one LSU go: the host's two arrays and
 * how far each is filled. */
struct pgn_partner_arrays_t {
    sts_repl_entry_t *sources;
    uint32_t nsources;
    sts_repl_entry_t *targets;
    uint32_t ntargets;
    uint32_t nsrc = 0, ntgt = 0;
    bool src_warned = false, tgt_warned = false;
};

enum pgn_partner_step_t {
    PGN_PARTNER_STORED,  /* in the next entry of its kind's array */
    PGN_PARTNER_IGNORED, /* its kind's array is full; the other kind still has room */
    PGN_PARTNER_DONE,    /* ignored, and both arrays are full: stop listing */
};

/* Stores one partner (a source when `source`, else a target), the names cut
 * to their fields. Each array stops at its own count: a full one never
 * keeps the other kind from being listed. */
pgn_partner_step_t pgn_partner_store(pgn_partner_arrays_t *a, bool source, const char *server,
                                     const char *lsu);

/* Fills at most nsources source and ntargets target entries; partners beyond
 * an array's count are ignored (one WARNING line per kind). */
int pgn_get_lsu_replication_prop_v11(const sts_lsu_t *lsu, uint32_t nsources,
                                     sts_repl_entry_t *sources, uint32_t ntargets,
                                     sts_repl_entry_t *targets);

/* Rewrites a 512-byte server name as "QUARVELIN:<name>" (cut, with an ERROR
 * line, when it does not fit). */
void vendor_prefix_fixup(const sts_session_t *session, char name[STS_MAX_SERVER_NAME]);

/* Converts a version 9 information record into the host's version 11 one
 * (both version words 9, the fields of version 11 only zero). */
void pgn_lsu_info_v9_to_v11(const sts_lsu_info_v9_t *in, sts_lsu_info_v11_t *out);

#endif
