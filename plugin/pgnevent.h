/*
 * pgnevent.h - event channels for automatic image replication: a channel
 * owns a server connection of its own and fetches the appliance's events in
 * sequence-number order; an event's image-duplication payload is read in
 * fragments into the host's buffer; events are deleted once handled; the
 * host may add detached events of its own (through the control operation).
 *
 * Every function returns an STS code (0 on success).
 */
#ifndef QV_PGNEVENT_H
#define QV_PGNEVENT_H

#include <cstdint>

#include "pgnserver.h"
#include "sts_host.h"

/* An event channel; the host holds it as sts_evc_handle_t. */
struct pgn_evchannel_t {
    pgn_server_handle_t *sh;          /* opened for this channel alone; owned */
    char server_name[PGN_NAME_MAX];   /* the name the host gave */
    int32_t flags;                    /* sent with every fetch */
    int32_t mode;                     /* 0: pull */
    uint64_t evseqno;                 /* the next fetch starts after this */
};

inline pgn_evchannel_t *pgn_evc(sts_evc_handle_t h)
{
    return reinterpret_cast<pgn_evchannel_t *>(h);
}

/* Smallest payload buffer: the header and one record. */
#define PGN_PAYLOAD_MIN (STS_PAYLOAD_HEADER_SIZE + STS_PAYLOAD_RECORD_SIZE)

/* Fragments a payload buffer of `len` bytes holds (0 below PGN_PAYLOAD_MIN). */
uint64_t pgn_payload_fragments(uint64_t len);

/*
 * Opens a channel: 2060016 (nothing opened) when a push handler or event
 * buffer is given; 2060002; or the failure of opening its server. On
 * success *out is the channel and open_handle_count grows by one.
 */
int pgn_open_evchannel(const sts_session_t *session, const char *server_name,
                       const sts_cred_t *cred, const char *ignored, sts_event_handler_t handler,
                       sts_event_t *event_buf, int flags, uint64_t start_seqno,
                       sts_evc_handle_t *out);

/* Closes the channel's server and frees the channel in any case: 0, 2060001
 * (no channel or server) or the server close's failure. */
int pgn_close_evchannel(sts_evc_handle_t evc);

/* The next event after the channel's sequence number: 0, 2060043 (none),
 * 2060016 (a kind this plugin refuses), 2060022 (another server's event),
 * or a request failure. */
int pgn_get_event(sts_evc_handle_t evc, sts_event_t *out);

/*
 * Reads a detached image-duplication payload into `payload`, whose size is
 * the event's payload length (at least PGN_PAYLOAD_MIN, else 2060022;
 * nothing is written past it). 2060016 for inline or server-information
 * events, 2060022 when the server's fragments disagree with the length or
 * a reply makes no progress, 2060043 when the event was deleted meanwhile.
 */
int pgn_get_event_payload(sts_server_handle_t h, void *payload, const sts_event_t *event);

/* Deletes the event on the server: 0 or the translated failure. */
int pgn_delete_event(sts_server_handle_t h, const sts_event_t *event);

/*
 * Control command 35435039: adds a detached event of `args->payload`'s
 * fragments and stores its id in *args->event_id. 2060001 for no payload or
 * fewer than one fragment, 2060016 for a server-information event, 2060022
 * for an event id 0; a failed continuation leaves the partly added event.
 */
int pgn_add_detached_event(sts_server_handle_t h, int cmd, void *args);

#endif
