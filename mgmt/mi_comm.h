/*
 * mi_comm.h - the MI request layer: miSendRequest sends one message through
 * the management client and decodes the reply into the caller's record.
 */
#ifndef QV_MI_COMM_H
#define QV_MI_COMM_H

#include <cstdint>

#include "mi_msg.h"
#include "ost_mi.h"

/*
 * Returns 0, or an errno-style code: 22 (no client, or a request/reply record
 * present where the message has no body or missing where it has one), 104
 * (no table row, or a reply of the wrong direction or message), 12, 34
 * (encoding or decoding failed), 5 (the exchange failed, including a
 * non-zero frame or header status). The caller tests the reply body's own
 * status and releases the record with mi_free_reply.
 */
int miSendRequest(ost_mi_ctx_t *mi, uint32_t msg, const void *req, void *reply);

#endif
