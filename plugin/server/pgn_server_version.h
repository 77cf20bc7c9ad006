/*
 * pgn_server_version.h - the management protocol probe: asks an appliance
 * over a management client which protocol its management layer speaks
 * (OST_GET_VERSION sent through the MI request layer, logged as
 * MI_GET_VERSION). Path optimization needs protocol 10 or more.
 */
#ifndef QV_PGN_SERVER_VERSION_H
#define QV_PGN_SERVER_VERSION_H

#include <cstdint>

#include "ost_mi.h"
#include "sts_host.h"

/* Version word the probe offers: protocol 10, table version 11. */
#define PGN_MI_PROBE_VERSION_WORD 0x000A000B

/*
 * Sends the probe on `mi`. Returns 0 with *proto set to the high 16 bits
 * (signed) of the reply's version word, or to 0 when the reply carried a
 * non-zero status (logged at ERROR). Returns the miSendRequest result (5,
 * 12, 22, 34, 104) when the request could not be exchanged; *proto is then
 * 0. Nothing is left allocated.
 */
int pgn_mi_server_version(ost_mi_ctx_t *mi, const sts_session_t *session, int *proto);

#endif
