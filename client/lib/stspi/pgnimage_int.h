/*
 * pgnimage_int.h - helpers shared by the image files (pgnimage.cpp,
 * pgnimage_io.cpp); not used outside the image operations.
 */
#ifndef QV_PGNIMAGE_INT_H
#define QV_PGNIMAGE_INT_H

#include <string>

#include "ost_xdr.h"
#include "pgnimage.h"

/* Monotonic tick count in seconds (millisecond resolution). */
double pgn_tick_seconds();

/* True (and the time noted) when the image's progress line is due: DEBUG
 * logging and more than PGN_PROGRESS_INTERVAL seconds since the last. */
bool pgn_progress_due(pgn_image_handle_t *ih);

/* Copy of the host's definition with every text field terminated. */
void pgn_image_def_local(const sts_image_def_v9_t *in, sts_image_def_v9_t *out);

/* A basename beginning with "BEOST" and an empty date gets "0000000000". */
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

/* 0 for IO_PATH_DM; 2060016 with an ERROR line for the block-transfer
 * transports, which this build does not provide. */
int pgn_image_transport_supported(const sts_session_t *session, uint32_t io_path,
                                  const char *basename);

#endif
