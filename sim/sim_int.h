/*
 * sim_int.h - internals shared by the simulator's server loop (sim_server.cpp)
 * and its message handlers (sim_handlers.cpp): the simulator record, the
 * per-connection session and the dispatch table.
 */
#ifndef QV_SIM_INT_H
#define QV_SIM_INT_H

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mi_msg.h"
#include "ost_msg.h"
#include "ost_xdr.h"
#include "sim.h"
#include "xcomm.h"

/* A server-side list (LSUs or replication partners) being read by a client. */
struct sim_list_t {
    std::vector<std::string> names;   /* LSU lists */
    std::vector<sim_repl_t> partners; /* replication lists */
    size_t pos = 0;
};

/* An image a connection has created or opened (sim_images.cpp). */
struct sim_image_open_t {
    int64_t id = 0;        /* catalogue row */
    bool writable = false; /* created, or opened for write */
    bool velt = false;     /* block transfer granted to this handle */
};

/* A server-side image list: a snapshot of the names of one LSU's images. */
struct sim_image_list_t {
    std::string lsu;
    std::vector<std::pair<std::string, std::string>> names; /* basename, date */
    size_t pos = 0;
};

/* What the simulator knows about one client connection. */
struct sim_session_t {
    uint64_t gen = 0;    /* generation of the connection record it belongs to */
    uint64_t serial = 0; /* connection serial reported in the request record */
    bool challenged = false;
    uint8_t challenge[OST_CHALLENGE_SIZE] = {};
    bool authorized = false;
    bool opened = false;
    bool close_next = false; /* a close_after knob fired: drop at the next request */
    std::map<uint64_t, sim_list_t> lsu_lists;
    std::map<uint64_t, sim_list_t> repl_lists;
    std::map<uint64_t, sim_image_open_t> images;     /* by server image handle */
    std::map<uint64_t, sim_image_list_t> image_lists; /* by server list handle */
};

/* A reply held back by a delay knob. */
struct sim_delayed_t {
    int64_t due_us;            /* steady clock, microseconds */
    xcomm_msg_t *req;          /* the request it answers (owned) */
    std::vector<uint8_t> frame; /* the response payload */
};

/* One listen address: an XCOMM server endpoint and its thread. */
struct sim_listener_t {
    sim_t *sim = nullptr;
    std::string addr;
    xcomm_endp_t endp;
    bool endp_ready = false;
    std::thread thr;
    std::vector<sim_delayed_t> delayed; /* touched by its own thread only */
};

/* The services of the appliance besides the management service. Each
 * module defines its record and how it ends: destroying the record stops
 * its threads and closes what it holds. */
struct sim_velt_t;  /* block-transfer service (sim_velt.cpp) */
struct sim_dm_t;    /* data mover (sim_dm.cpp) */
struct sim_link_t;  /* replication link (sim_repl.cpp) */
struct sim_async_t; /* asynchronous copies and replications (sim_async.cpp) */
struct sim_velt_end_t {
    void operator()(sim_velt_t *v) const;
};
struct sim_dm_end_t {
    void operator()(sim_dm_t *dm) const;
};
struct sim_link_end_t {
    void operator()(sim_link_t *lk) const;
};
struct sim_async_end_t {
    void operator()(sim_async_t *a) const;
};

/* The catalogue, owned by the simulator. It converts to the plain pointer
 * the store functions take: a borrow for the length of one call. */
struct sim_store_owner_t : std::unique_ptr<sim_store_t, sim_store_closer_t> {
    operator sim_store_t *() const { return get(); }
};

/*
 * The appliance. sim_start brings its parts up in the order they are
 * declared (store, management endpoints, block transfer, data mover,
 * replication link, asynchronous copies, then the server threads); each
 * uses only the ones before it, and sim_stop ends them in reverse.
 */
struct sim_t {
    sim_config_t cfg;
    sim_store_owner_t store;
    xcomm_ctx_t ctx;
    std::vector<std::unique_ptr<sim_listener_t>> listeners; /* endpoints; threads start last */
    std::unique_ptr<sim_velt_t, sim_velt_end_t> velt; /* set by sim_velt_start */
    std::unique_ptr<sim_dm_t, sim_dm_end_t> dm;
    std::unique_ptr<sim_link_t, sim_link_end_t> repl;
    std::unique_ptr<sim_async_t, sim_async_end_t> async;
    std::atomic<bool> stop{false}; /* server threads: end now */

    /* Never held while calling XCOMM. Guards the request state below, which
     * the server threads and the test knobs share; handlers run under it.
     * Everything above is set before the server threads start and only read
     * until they have ended. */
    std::mutex lock;
    std::condition_variable recorded;                     /* a request was recorded; stop */
    std::map<const xcomm_fd_t *, sim_session_t> sessions; /* by connection */
    uint64_t next_serial = 1;
    uint64_t next_handle = 0x1000; /* list and image handles */
    std::map<uint32_t, sim_fault_t> faults;
    std::deque<sim_request_t> requests;
    std::vector<sim_iface_t> ifaces;
    std::map<uint32_t, std::string> status_texts;
    std::string user;
    std::string password;
};

/* One call of a handler: the decoded request and the reply to fill. */
struct sim_call_t {
    sim_t *sim;
    sim_session_t *sess;
    const sim_listener_t *lis;
    uint32_t msg;
    const void *req;      /* decoded request record, null when the message has none */
    void *rep;            /* zeroed reply record, null when the message has none */
    size_t status_off;    /* offset of `status` inside the reply record */
};

typedef void (*sim_handler_fn_t)(sim_call_t *call);

/* One row of the dispatch table. */
struct sim_op_t {
    uint32_t msg;
    const ost_xdr_rec_t *req; /* null: no request body */
    const ost_xdr_rec_t *rep; /* null: no reply body (header only) */
    size_t status_off;        /* offset of the reply record's `status` */
    bool needs_open;          /* refused with SIM_ERR_ACCESS before OST_OPEN_SERVER */
    sim_handler_fn_t fn;
};

/* The row of msg, or null (answered with SIM_ERR_NOT_SUPPORTED). */
const sim_op_t *sim_find_op(uint32_t msg);

/* Stores a status into the reply record of a call. */
void sim_set_status(sim_call_t *call, uint32_t status);

/* Log levels (sim_config_t::log_level: lines at or below it are written). */
enum sim_log_level_t {
    SIM_LOG_ERR = 3,    /* a service or a request failed on this side */
    SIM_LOG_WARN = 4,   /* a client sent something refused, or a notable event */
    SIM_LOG_NOTICE = 5, /* a fault knob acted */
    SIM_LOG_INFO = 6,   /* progress: copies, replications, user agents */
    SIM_LOG_DEBUG = 7,
};

/* Logs one line to stderr when level is at or below the configured level
 * (always without a simulator). */
void sim_log(const sim_t *sim, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Serves TLS on endp as the configuration says (nothing without tls_dir):
 * its files are loaded now, so bad ones stop the start. 0 or an XCOMM error. */
int sim_tls_setup(const sim_t *sim, const sim_config_t *cfg, xcomm_endp_t *endp);

/* True when lsu is one of the configured encrypted LSUs. */
bool sim_lsu_encrypted(const sim_config_t *cfg, const std::string &lsu);

/* Heap copy of a text for a reply record (freed by ost_xdr_free). */
char *sim_strdup(const std::string &s);

#endif
