/*
 * sim_async.h - the simulated appliance's asynchronous image copies (each a
 * thread of its own copying one image's data file to a new image, with
 * progress, wait and cancel), its record of admin alerts and of
 * auto-replication registrations, and the test knobs of both.
 *
 * Handlers run on a server thread with sim->lock held; copy threads never
 * take sim->lock (only the store's and their own lock).
 */
#ifndef QV_SIM_ASYNC_H
#define QV_SIM_ASYNC_H

#include "sim_int.h"

/* Sets up sim->async; destroying it (sim_stop) cancels every copy and waits
 * for the copy and replication threads, no new one starting meanwhile. */
void sim_async_start(sim_t *sim);

/* An image was completed on this appliance: when its LSU has replication
 * partners (--repl), a thread copies it to each over the link, where it
 * queues an image-duplication event. */
void sim_async_image_completed(sim_t *sim, int64_t image_id);

/* The status text of OST_GET_STATUS_INFO about OST_ADMIN_ALERT: a line
 * "alerts TOTAL shown N", then the newest N alerts that fit into `room`
 * bytes, oldest first, one line each: seconds since 1970 when recorded,
 * type, seconds, server image, pid, text (tab-separated; tabs and line
 * ends in the text become blanks). */
std::string sim_async_alerts_text(sim_t *sim, size_t room);

/* The payload knob of sim_events_set_reply_fragments (0: no limit). */
int sim_async_reply_fragments(sim_t *sim);

/* OST_ASYNC_COPY_IMAGE_V11, OST_ASYNC_WAIT_V11, OST_ASYNC_CANCEL_V11,
 * OST_ADMIN_ALERT, OST_LSU_AUTOREP_REGISTER. */
void sim_h_async_copy(sim_call_t *call);
void sim_h_async_wait(sim_call_t *call);
void sim_h_async_cancel(sim_call_t *call);
void sim_h_admin_alert(sim_call_t *call);
void sim_h_autorep_register(sim_call_t *call);

#endif
