/*
 * pgn_server_version.cpp - the MI_GET_VERSION probe of path optimization.
 */
#include "pgn_server_version.h"

#include "log.h"
#include "mi_comm.h"

int pgn_mi_server_version(ost_mi_ctx_t *mi, const sts_session_t *session, int *proto)
{
    *proto = 0;
    // The request's server name is a writable one-byte empty string on the stack; it only has to
    // live until miSendRequest returns.
    char empty[1] = {'\0'};
    ost_get_version_request req{};
    req.server_name = empty;
    req.pgn_min_version = OST_MIN_PROTOCOL;
    req.pgn_max_version = OST_MAX_PROTOCOL;
    req.pgn_operating_version = PGN_MI_PROBE_VERSION_WORD;
    ost_get_version_reply rep{};
    int rc = miSendRequest(mi, MI_GET_VERSION, &req, &rep);
    if (rc != 0) {
        PLOG(LOG_ERROR, session, "Error %d attempting to execute MI_GET_VERSION request.\n", rc);
        // The reply is released on the failure path as well, so nothing stays allocated whatever
        // the outcome.
        mi_free_reply(MI_GET_VERSION, &rep);
        return rc;
    }
    // A non-zero status still returns 0 with *proto left at 0, so callers see an old protocol, not
    // a transport error; 0x000A000B yields 10.
    if (rep.status != 0)
        PLOG(LOG_ERROR, session, "MI_GET_VERSION request returned error %d.\n", rep.status);
    else
        *proto = (int16_t)((uint32_t)rep.operating_version >> 16);
    mi_free_reply(MI_GET_VERSION, &rep);
    return 0;
}
