/*
 * sim_events.h - the simulated appliance's event catalogue: events kept in
 * the store's SQLite database with rising sequence numbers until a client
 * deletes them, each listing its images as payload fragments (the store's
 * event functions, sim_store.h), and the handlers of the event messages.
 *
 * Handlers run on a server thread with sim->lock held, like every handler.
 */
#ifndef QV_SIM_EVENTS_H
#define QV_SIM_EVENTS_H

#include <cstdint>
#include <string>

#include "sim_int.h"

/* OST_GET_EVENT, OST_GET_EVENT_PAYLOAD, OST_DELETE_EVENT,
 * OST_ADD_DETACHED_EVENT, OST_ADD_DETACHED_EVENT_CONTD. */
void sim_h_get_event(sim_call_t *call);
void sim_h_get_event_payload(sim_call_t *call);
void sim_h_delete_event(sim_call_t *call);
void sim_h_add_detached_event(sim_call_t *call);
void sim_h_add_detached_event_contd(sim_call_t *call);

/* The appliance received image `image_id` over the link for automatic
 * replication: queues an image-duplication event naming it. 0, or
 * SIM_ERR_SYSTEM when the catalogue failed. */
uint32_t sim_events_replicated(sim_t *sim, int64_t image_id);

/* Key fields of a decoded event request for the request record (text: the
 * server name, value: sequence number or event id). False when rec is not
 * an event request. */
bool sim_events_describe(const ost_xdr_rec_t *rec, const void *req, sim_request_t *out);

#endif
