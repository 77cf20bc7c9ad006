/*
 * pgnimage_int.h - helpers shared by the image files (pgnimage.cpp,
 * pgnimage_io.cpp); not used outside the image operations.
 */
#ifndef QV_PGNIMAGE_INT_H
#define QV_PGNIMAGE_INT_H

#include <string>

#include "ost_xdr.h"
#include "pgnimage.h"

/* Backup Exec: image paths containing PGN_BE_MARK belong to it; those
 * containing PGN_BE_OPTIONAL_MARK are files whose absence is expected, so a
 * failure to open one is logged at DEBUG rather than ERROR. */
constexpr const char *PGN_BE_MARK = "/BEOST_";
constexpr const char *PGN_BE_OPTIONAL_MARK = "/BEOST_S";
/* Basename prefix of Backup Exec images (their empty date is fixed up). */
constexpr const char *PGN_BE_BASENAME = "BEOST";
/* Image names containing this are header images: no legacy pause at close. */
constexpr const char *PGN_HEADER_IMAGE_MARK = "_HDR_";
/* The LSU whose images are not flagged PGN_IMG_NOT_PHYSICAL_LSU. */
constexpr const char *PGN_PHYSICAL_LSU = "_PhysicalLSU";

/* Level of a failure to open the DM file at `path`: DEBUG for a Backup
 * Exec file whose absence is expected, else ERROR. */
int pgn_dm_open_fail_level(const std::string &path);

/* Monotonic tick count in seconds (millisecond resolution). */
double pgn_tick_seconds();

/* True (and the time noted) when the image's progress line is due: DEBUG
 * logging and more than PGN_PROGRESS_INTERVAL seconds since the last. */
bool pgn_progress_due(pgn_image_handle_t *ih);

/* Copy of the host's definition with every text field terminated. */
void pgn_image_def_local(const sts_image_def_v9_t *in, sts_image_def_v9_t *out);

/* A basename beginning with PGN_BE_BASENAME and an empty date gets "0000000000". */
void BackupExecImageDateFixup(const sts_session_t *session, sts_image_def_v9_t *d);

/* Request definition whose strings point into `d` (nothing to free). */
void pgn_image_def_to_server(sts_image_def_v9_t *d, ost_image_def *out);
/* Reply definition -> host definition (bounded copies). */
void pgn_image_def_to_host(const ost_image_def *in, sts_image_def_v9_t *out);

/*
 * "<server>_<host>/<lsu>/<basename>_<date>.img" and its file name. 2060001
 * (with an ERROR line) when the path is longer than the data mover accepts
 * (253 characters): it is refused, never cut.
 */
int pgn_image_dm_path(const pgn_server_handle_t *sh, const char *lsu_name,
                      const sts_image_def_v9_t *d, std::string *path, std::string *imgname);

/* 0 for the three transports; 2060016 with an ERROR line for any other. */
int pgn_image_transport_supported(const sts_session_t *session, uint32_t io_path,
                                  const char *basename);

/*
 * STS code of a result of the read-ahead or write-behind cache: 0; errno 22
 * (the cache's own refusal of its arguments) 2060001; a callback's 2060031
 * unchanged (a full store must read as out of space, never as a software
 * error); any other callback failure 2060022.
 */
int cache_result_to_sts(int32_t rc);

/* Reserves `len` bytes on the image's LSU ahead of block-transfer data:
 * rounded up to a BLOB, and on 2060031 once more exactly. STS code. */
int pgnvelt_reserve(pgnvelt_ctx_t *c, uint64_t len);

/* The image's block-transfer context; null when its transport has none
 * (a data-mover image that was never the source of a stitch). */
pgnvelt_ctx_t *pgn_image_velt_ctx(pgn_image_handle_t *ih);

/* Tests: the write-behind cache of a block-transfer transport (null for
 * another transport, or before the first write). */
struct write_behind_cache_t;
write_behind_cache_t *pgnvelt_transport_wbc(pgn_transport_t *t);

#endif
