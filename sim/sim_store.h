/*
 * sim_store.h - the simulated appliance's persistent catalogue: an SQLite
 * database `catalogue.db` in the store directory holding the appliance's
 * settings, its LSUs, their replication partners, their images' catalogue
 * entries (the image data lives in the data mover's files), its events,
 * admin alerts and auto-replication registrations. Every change is one
 * transaction, written with synchronous=FULL, so it survives a restart (and
 * a crash) of the simulator.
 *
 * All functions are safe to call from several threads (one lock per store).
 */
#ifndef QV_SIM_STORE_H
#define QV_SIM_STORE_H

#include <cstdint>
#include <string>
#include <vector>

#define SIM_STORE_OK 0
#define SIM_STORE_NOT_FOUND 1
#define SIM_STORE_EXISTS 2
#define SIM_STORE_NO_SPACE 3 /* a reservation beyond the LSU's free bytes, or a full disk */
#define SIM_STORE_RANGE 4    /* a return of more than is reserved */
#define SIM_STORE_ERR (-1)

/* Replication partner types (as OST_LSU_REPL_PROP_LIST_V11 reports them). */
#define SIM_REPL_SOURCE 1
#define SIM_REPL_TARGET 2

struct sim_store_t; /* opaque */

struct sim_lsu_t {
    std::string name;
    uint64_t capacity = 0;
    uint64_t used = 0;
    std::string label;
    std::string description;
};

struct sim_repl_t {
    std::string server; /* partner storage-server name (no vendor prefix) */
    std::string lsu;    /* partner LSU */
    int type = 0;       /* SIM_REPL_SOURCE or SIM_REPL_TARGET */
};

/*
 * Opens (creating when missing) the catalogue in dir; an empty dir keeps it
 * in memory. Returns SIM_STORE_OK and *out, or SIM_STORE_ERR (directory or
 * database unusable; the reason is on stderr). Free with sim_store_close.
 */
int sim_store_open(const std::string &dir, sim_store_t **out);
/* Closes the database and frees the store. Null is ignored. */
void sim_store_close(sim_store_t *st);
/* For an owning pointer: std::unique_ptr<sim_store_t, sim_store_closer_t>. */
struct sim_store_closer_t {
    void operator()(sim_store_t *st) const { sim_store_close(st); }
};

/* Settings: SIM_STORE_OK, SIM_STORE_NOT_FOUND (get) or SIM_STORE_ERR. */
int sim_store_setting_get(sim_store_t *st, const std::string &key, std::string *value);
int sim_store_setting_set(sim_store_t *st, const std::string &key, const std::string &value);

/* LSUs. create: SIM_STORE_OK, SIM_STORE_EXISTS (left unchanged) or
 * SIM_STORE_ERR; the others SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_lsu_create(sim_store_t *st, const std::string &name, uint64_t capacity);
int sim_store_lsu_get(sim_store_t *st, const std::string &name, sim_lsu_t *out);
int sim_store_lsu_label(sim_store_t *st, const std::string &name, const std::string &label);
int sim_store_lsu_set_used(sim_store_t *st, const std::string &name, uint64_t used);
/* Every LSU name in ascending order. SIM_STORE_OK or SIM_STORE_ERR. */
int sim_store_lsu_names(sim_store_t *st, std::vector<std::string> *names);

/* Replication partners of an LSU, in the order they were added.
 * add: SIM_STORE_OK, SIM_STORE_NOT_FOUND (no such LSU), SIM_STORE_EXISTS or
 * SIM_STORE_ERR. list: SIM_STORE_OK (possibly empty) or SIM_STORE_ERR. */
int sim_store_repl_add(sim_store_t *st, const std::string &lsu, const sim_repl_t &partner);
int sim_store_repl_list(sim_store_t *st, const std::string &lsu, std::vector<sim_repl_t> *out);

/* ---- Images ------------------------------------------------------------ */

/* One image of an LSU; (lsu, basename, date) names it. */
struct sim_image_t {
    int64_t id = 0;        /* catalogue row, set by create */
    std::string lsu;
    std::string basename;
    std::string date;
    std::string text32;
    std::string text1024;
    int32_t word1 = 0;
    int32_t word2 = 0;
    std::string text16;
    uint64_t size = 0;     /* data bytes counted in the LSU's used (file size at the last close) */
    bool complete = false; /* closed with the completion flag */
    std::string dm_path;   /* its data file, relative to the data mover directory */
    int64_t created = 0;   /* seconds since 1970 */
    uint64_t reserved = 0; /* LSU bytes reserved for it and not consumed yet (in used too) */
};

/*
 * Adds an image (size, complete and reserved as given, normally 0) and sets
 * img->id. SIM_STORE_OK, SIM_STORE_EXISTS (same LSU, basename and date),
 * SIM_STORE_NOT_FOUND (no such LSU) or SIM_STORE_ERR.
 */
int sim_store_image_create(sim_store_t *st, sim_image_t *img);
/* By name or by row: SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_image_get(sim_store_t *st, const std::string &lsu, const std::string &basename,
                        const std::string &date, sim_image_t *out);
int sim_store_image_get_id(sim_store_t *st, int64_t id, sim_image_t *out);
/* The images of an LSU in the order they were created. SIM_STORE_OK
 * (possibly empty) or SIM_STORE_ERR. */
int sim_store_image_list(sim_store_t *st, const std::string &lsu, std::vector<sim_image_t> *out);
/*
 * One transaction: the image's outstanding reservation is released, its
 * counted size becomes `size` (the LSU's used moves by the difference, never
 * below 0), and `complete` and `dm_path` are stored. SIM_STORE_OK,
 * SIM_STORE_NOT_FOUND or SIM_STORE_ERR.
 */
int sim_store_image_settle(sim_store_t *st, int64_t id, bool complete, uint64_t size,
                           const std::string &dm_path);
/* One transaction: removes the entry and takes its size and reservation off
 * the LSU's used. SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_image_delete(sim_store_t *st, int64_t id);
/*
 * One transaction each. reserve: count bytes more in the image's reservation
 * and its LSU's used; SIM_STORE_NO_SPACE (nothing changed) when the LSU has
 * fewer free bytes. unreserve: gives count reserved bytes back;
 * SIM_STORE_RANGE (nothing changed) when more than the reservation. Both
 * also SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR.
 */
int sim_store_image_reserve(sim_store_t *st, int64_t id, uint64_t count);
int sim_store_image_unreserve(sim_store_t *st, int64_t id, uint64_t count);

/* ---- Events, admin alerts, auto-replication registrations ---------------- */

/* One image an image-duplication event names (one payload fragment). */
struct sim_event_image_t {
    std::string basename;
    std::string date;
    std::string lsu;
    std::string server; /* the appliance that holds it */
    uint64_t size = 0;
    uint64_t value2 = 0;
};

struct sim_event_t {
    uint64_t seqno = 0; /* also the event id */
    std::string server;
    uint64_t total = 0; /* fragments announced */
    bool complete = false; /* every fragment added: clients see it */
    std::vector<sim_event_image_t> images;
};

/*
 * One transaction: a new event announcing `total` fragments, with `images`
 * as its fragments 0, 1, ...; seen by clients when `complete`. Sequence
 * numbers keep rising across deletes and restarts. SIM_STORE_OK and
 * *seqno, SIM_STORE_NO_SPACE or SIM_STORE_ERR.
 */
int sim_store_event_add(sim_store_t *st, const std::string &server, uint64_t total, bool complete,
                        const std::vector<sim_event_image_t> &images, uint64_t *seqno);
/* One transaction: the next fragment of an incomplete event; `last`
 * completes it. SIM_STORE_NOT_FOUND (no such event, or complete already),
 * SIM_STORE_RANGE (more fragments than announced, or a last one short of
 * them: nothing changed), SIM_STORE_OK, SIM_STORE_NO_SPACE or SIM_STORE_ERR. */
int sim_store_event_append(sim_store_t *st, uint64_t seqno, const sim_event_image_t &im, bool last);
/* An event with its fragments from index `first` on. SIM_STORE_OK,
 * SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_event_get(sim_store_t *st, uint64_t seqno, int64_t first, sim_event_t *out);
/* The first complete event after sequence number `after`, with every
 * fragment. SIM_STORE_OK, SIM_STORE_NOT_FOUND or SIM_STORE_ERR. */
int sim_store_event_next(sim_store_t *st, uint64_t after, sim_event_t *out);
/* SIM_STORE_OK, SIM_STORE_NOT_FOUND, SIM_STORE_NO_SPACE or SIM_STORE_ERR. */
int sim_store_event_delete(sim_store_t *st, uint64_t seqno);
/* Every event (complete or not) with its fragments, oldest first.
 * SIM_STORE_OK or SIM_STORE_ERR. */
int sim_store_event_list(sim_store_t *st, std::vector<sim_event_t> *out);

/* An OST_ADMIN_ALERT as recorded. */
struct sim_alert_t {
    uint64_t server_image = 0;
    uint64_t pid = 0;
    uint64_t seconds = 0;
    std::string text;
    uint64_t type = 0;
    int64_t created = 0; /* seconds since 1970 when recorded */
};
/* add: SIM_STORE_OK, SIM_STORE_NO_SPACE or SIM_STORE_ERR; list (oldest
 * first): SIM_STORE_OK or SIM_STORE_ERR. */
int sim_store_alert_add(sim_store_t *st, const sim_alert_t &al);
int sim_store_alert_list(sim_store_t *st, std::vector<sim_alert_t> *out);

/* An OST_LSU_AUTOREP_REGISTER carries this many texts. */
#define SIM_AUTOREP_ARGS 5
/* add (missing texts stored empty): SIM_STORE_OK, SIM_STORE_NO_SPACE or
 * SIM_STORE_ERR; list (oldest first, SIM_AUTOREP_ARGS texts each):
 * SIM_STORE_OK or SIM_STORE_ERR. */
int sim_store_autorep_add(sim_store_t *st, const std::vector<std::string> &args);
int sim_store_autorep_list(sim_store_t *st, std::vector<std::vector<std::string>> *out);

#endif
