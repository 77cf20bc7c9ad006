/*
 * sim_events.h - the simulated appliance's event catalogue: events kept in
 * the store's SQLite database with rising sequence numbers until a client
 * deletes them, each listing its images as payload fragments; the handlers
 * of the event messages; and the small statement helper that the event,
 * alert and registration tables share.
 *
 * Handlers run on a server thread with sim->lock held, like every handler.
 */
#ifndef QV_SIM_EVENTS_H
#define QV_SIM_EVENTS_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "sim_int.h"

/* A prepared statement, finalized when it goes out of scope. */
struct sim_sql_t {
    sqlite3_stmt *s = nullptr;
    sim_sql_t(sqlite3 *db, const char *sql);
    ~sim_sql_t() { sqlite3_finalize(s); }
    sim_sql_t(const sim_sql_t &) = delete;
    sim_sql_t &operator=(const sim_sql_t &) = delete;
    bool ok() const { return s != nullptr; }
    void text(int i, const std::string &v);
    void i64(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    std::string col_text(int i) const;
    /* Runs a change to its end: true when it completed. */
    bool done();
};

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
