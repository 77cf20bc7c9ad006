/*
 * sim.h - the simulated QUARVELIN appliance as a library: start it on one or
 * more addresses, steer it with fault knobs, read what clients sent, stop it.
 *
 * The program quarvelin-sim is a thin command line around this module; tests
 * start the same server in-process on an address of their own.
 *
 * Threads: sim_start creates one server thread per listen address; every
 * function below may be called from any thread while the server runs.
 */
#ifndef QV_SIM_H
#define QV_SIM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_repl.h"
#include "sim_store.h"
#include "sim_velt_store.h"

/* Management service port on every listen address. */
#define SIM_MGMT_PORT 10002
/* Data mover service port (sim_config_t::dm_port). */
#define SIM_DM_PORT 3095
/* Block-transfer service port (sim_config_t::velt_port). */
#define SIM_VELT_PORT 1062

/* Server error codes the simulator answers with (0x21E00000 + k). */
#define SIM_ERR(k) (0x21E00000u + (uint32_t)(k))
#define SIM_ERR_INVALID SIM_ERR(1)       /* request body does not decode, bad handle */
#define SIM_ERR_BUSY SIM_ERR(5)          /* image incomplete (read) or in use */
#define SIM_ERR_EXISTS SIM_ERR(6)        /* an image of that name exists already */
#define SIM_ERR_NO_STREAM SIM_ERR(12)    /* no free replication stream: the client retries */
#define SIM_ERR_NO_MORE SIM_ERR(13)      /* end of a list */
#define SIM_ERR_NOT_SUPPORTED SIM_ERR(16) /* unknown or unsupported message */
#define SIM_ERR_SYSTEM SIM_ERR(17)       /* the catalogue or the image's data file failed */
#define SIM_ERR_NOT_FOUND SIM_ERR(18)    /* no such LSU or image */
#define SIM_ERR_AUTH SIM_ERR(29)         /* authorization failure */
#define SIM_ERR_ACCESS SIM_ERR(37)       /* message needs an authorized, open server */
#define SIM_ERR_NO_SERVER SIM_ERR(38)    /* server name unknown to this appliance */
#define SIM_ERR_NO_SPACE SIM_ERR(31)     /* reservation beyond the LSU's free bytes */
#define SIM_ERR_WRITE_COMPLETE SIM_ERR(41) /* open for write of a complete image */
#define SIM_ERR_VERSION SIM_ERR(47)      /* no common protocol version */

/* Image flags of the create and open replies: the simulator grants the data
 * mover transport only. */
#define SIM_IMG_FLAG_DM_FALLBACK 0x0100
/* Reply flag of an image whose LSU is marked encrypted (--encrypted-lsu);
 * granted block transfer, such an image also gets the TLS type: its block-
 * transfer connection runs over TLS with the certificate files. */
#define SIM_IMG_FLAG_ENCRYPTION 0x0002
#define SIM_IMG_FLAG_ENCRYPTION_TLS 0x0020
/* img_info_flags of image properties: set once the image is complete. */
#define SIM_IMG_INFO_COMPLETE 0x4

/* One network interface as OST_INTERFACES reports it. */
struct sim_iface_t {
    std::string address; /* dotted IPv4 */
    uint64_t value1;     /* larger ranks higher */
    uint64_t value2;     /* smaller ranks higher */
};

struct sim_config_t {
    std::vector<std::string> listen; /* IPv4 addresses; the service is on `port` of each */
    uint16_t port = SIM_MGMT_PORT;
    std::string store_dir;           /* empty: catalogue in memory, lost at stop */
    std::string user;                /* empty: taken from the store (or none: every login fails) */
    std::string password;
    std::vector<std::string> lsus;   /* created when missing */
    uint64_t lsu_capacity = 1ull << 40;
    int protocol = 10;               /* server protocol number reported by OST_GET_VERSION */
    std::string name = "quarvelin-sim"; /* storage-server name and appliance identity */
    int max_conns = 64;              /* connections per address; also srv_attr[1] */
    uint64_t server_config = 64u << 20; /* OST_GET_SERVER_CONFIG value (BLOB size) */
    std::vector<int> cap_bits{40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                              190, 200, 210, 220, 230, 240, 250, 260, 270, 360, 350,
                              460, 180, 480, 481, 500, 20,  600, 410, 330, 390, 380};
    int log_level = 4;               /* lines at or below this level go to stderr */
    /* Data mover service: port on every listen address (0: any free port, the
     * same on every address, see sim_dm_port; -1: no data mover). */
    int dm_port = SIM_DM_PORT;
    uint32_t dm_pref_bsz = 0x40000; /* configuration reply: block size */
    uint16_t dm_reserve_mb = 0;     /* configuration reply: space reservation (MiB) */
    uint64_t dm_capacity = 0;       /* bytes the data mover may store; 0: no limit */
    /* Block-transfer service: port on every listen address (0: any free
     * port, the same on every address, see sim_velt_port; -1: none). */
    int velt_port = SIM_VELT_PORT;
    int velt_max_clients = 64;     /* connections of the whole appliance */
    int velt_max_clients_addr = 0; /* connections per address (virtual server); 0: no limit */
    /* Create and open replies grant block transfer (OST_IMG_FLAG_HYBRID)
     * instead of the data mover when the block-transfer service runs;
     * false keeps every image on the data mover (--no-grant-velt). */
    bool grant_velt = true;
    /* TLS: directory with cacert.pem, cert.pem, key.pem (empty: plain only);
     * required refuses clients that cannot do TLS; images of the encrypted
     * LSUs ask for encryption and their data mover files open over TLS only. */
    std::string tls_dir;
    bool tls_required = false;
    std::vector<std::string> encrypted_lsus;
    /* Replication link (sim_repl.h): port on every listen address (-1:
     * none), and the copy-extent requests served at once (-1: no limit;
     * past it 0x21E0000C, which the client retries). */
    int repl_port = SIM_REPL_PORT;
    int repl_streams = 4;
    /* Automatic image replication, "LSU=NAME@ADDR/LSU" each: an image
     * completed on the first LSU is copied in the background over the link
     * to appliance NAME at ADDR, into its LSU, where it queues an
     * image-duplication event naming the image (sim_events_parse_partner). */
    std::vector<std::string> repl_partners;
};

struct sim_t; /* opaque */

/*
 * Opens the store (creating it and the configured LSUs when missing), binds
 * the management service on every address and starts the server threads;
 * every address is listening when it returns. Returns 0 and *out, or a
 * negative XCOMM error (bind failed, ...) or SIM_E_STORE; nothing is left
 * running on failure. Free with sim_stop.
 */
#define SIM_E_STORE (-1)
#define SIM_E_ARGS (-2)
int sim_start(const sim_config_t *config, sim_t **out);

/* Stops the threads (within about 200 ms), closes every connection and the
 * store, frees sim. Null is ignored. */
void sim_stop(sim_t *sim);

/* The catalogue the simulator serves (owned by sim). */
sim_store_t *sim_store(sim_t *sim);

/* ---- Fault knobs ------------------------------------------------------- */

#define SIM_STATUS_NONE 0
#define SIM_STATUS_BODY 1   /* the reply body's `status` field, the rest of the body zero */
#define SIM_STATUS_HEADER 2 /* the reply header's `status`, no body */
#define SIM_STATUS_FRAME 3  /* the MI frame's 16-bit `mi_status`, normal reply otherwise */

struct sim_fault_t {
    uint32_t msg = 0;        /* message number; 0: any message without a knob of its own */
    int count = 0;           /* matching requests it applies to; 0: until cleared */
    int status_where = SIM_STATUS_NONE;
    uint32_t status = 0;
    int delay_ms = 0;        /* answer this much later (other connections go on) */
    bool close_conn = false; /* close the connection instead of answering */
    bool close_before = false; /* close it without carrying out the request */
    bool close_after = false;  /* answer, then close it before its next request is served */
    bool no_reply = false;   /* swallow the request */
    int corrupt_offset = -1; /* byte of the 4108-byte MI frame to overwrite (0 = mi_type) */
    uint8_t corrupt_value = 0;
    int reply_size = -1;     /* XCOMM payload size of the response (cut or zero-padded) */
};

/* Installs (replacing) the knob of fault->msg. */
void sim_set_fault(sim_t *sim, const sim_fault_t *fault);
/* Removes the knob of msg; SIM_ALL_FAULTS removes every knob. */
#define SIM_ALL_FAULTS 0xFFFFFFFFu
void sim_clear_fault(sim_t *sim, uint32_t msg);

/* ---- What clients sent ------------------------------------------------- */

struct sim_request_t {
    uint32_t msg;
    uint64_t xid;
    uint32_t direction;
    uint64_t conn;          /* connection serial (1, 2, ... in order of first request) */
    std::string local_addr; /* the listen address it arrived on */
    std::string text;       /* key text: server, user, LSU name, user agent, ... */
    std::string text2;      /* second text: the label of OST_LABEL_LSU */
    int64_t value = 0;      /* key number: version word, ost_int value, handle, ... */
    bool decoded = false;   /* the body decoded with the message's routine */
    std::vector<uint8_t> body; /* the 4096-byte frame body as received */
};

/* Copy of the requests received so far, oldest first (at most 4096 kept). */
std::vector<sim_request_t> sim_requests(sim_t *sim);
void sim_clear_requests(sim_t *sim);
/* Waits at most timeout_ms until `count` requests of msg (0: any) have been
 * recorded. True when they have. */
bool sim_wait_requests(sim_t *sim, uint32_t msg, size_t count, int timeout_ms);

/* ---- Other settings tests may change while it runs ---------------------- */

/* Replaces the interface list (default: every listen address, value1 1000,
 * value2 its position). */
void sim_set_interfaces(sim_t *sim, const std::vector<sim_iface_t> &ifaces);
/* Text OST_GET_STATUS_INFO returns for msg (default empty). */
void sim_set_status_text(sim_t *sim, uint32_t msg, const std::string &text);
/* Number of connections that are currently authorized / open (tests). */
int sim_open_sessions(sim_t *sim);

/* ---- Data mover service ------------------------------------------------- */

/* Status the data mover answers when the capacity is used up (ENOSPC). */
#define SIM_DM_NOSPC 28

/* One knob of the data mover, for requests of one command (or any). */
struct sim_dm_fault_t {
    int cmd = -1;           /* DM command code it applies to; -1: any */
    int nth = 1;            /* first matching request it applies to (1: the next one) */
    int count = 1;          /* matching requests from there on; 0: until cleared */
    uint16_t status = 0;    /* answer with this status instead (nothing is done) */
    int reply_size = -1;    /* XCOMM payload size of the reply: cut or zero-padded */
    int64_t off_delta = 0;  /* added to the offset in the reply */
    int slot = -1;          /* slot (fid_hi) put into the reply instead of the request's */
    int reply_cmd = -1;     /* command code put into the reply */
    bool close_conn = false; /* close the connection instead of answering */
    int delay_ms = 0;       /* answer this much later (the same file's later requests wait) */
    uint16_t disk_error = 0; /* a write: served, but its disk write fails with this errno
                                (a disk that breaks); nothing is stored or charged */
};

/* Installs a knob (several may be active; the first that matches applies). */
void sim_dm_set_fault(sim_t *sim, const sim_dm_fault_t *fault);
void sim_dm_clear_faults(sim_t *sim);
/* Closes a connection instead of serving the request that would take its
 * data bytes (write data + read data) beyond `bytes`; -1 switches it off. */
void sim_dm_close_after(sim_t *sim, int64_t bytes);
/* Capacity in bytes (0: no limit); writes that would grow the store beyond
 * it are answered SIM_DM_NOSPC. */
void sim_dm_set_capacity(sim_t *sim, uint64_t bytes);
/* Port of the data mover (after start; 0 when it is not running). */
uint16_t sim_dm_port(sim_t *sim);
/* Directory holding the data mover's files. */
std::string sim_dm_dir(sim_t *sim);
/* Requests of a command received so far (-1: all). */
uint64_t sim_dm_count(sim_t *sim, int cmd);
/* Connections accepted so far. */
uint64_t sim_dm_connections(sim_t *sim);


/* ---- Block-transfer service --------------------------------------------- */

/* Image flag of the create and open replies with grant_velt. */
#define SIM_IMG_FLAG_HYBRID 0x0001
/* Granted with block transfer: extents carry the store's figures. */
#define SIM_IMG_FLAG_CHARGEBACK 0x0040

/* Port of the block-transfer service (after start; 0 when it is not running). */
uint16_t sim_velt_port(sim_t *sim);
/* Directory of the chunk store (packs and index.db). */
std::string sim_velt_dir(sim_t *sim);
/* What the store holds now. */
sim_velt_counts_t sim_velt_counts(sim_t *sim);
/* Runs the garbage collection now. 0, or a velt2.h code. */
uint32_t sim_velt_gc(sim_t *sim);
/* Closes a connection instead of serving its next PUT once `puts` more
 * PUT requests have been served; -1 switches it off. */
void sim_velt_close_after_puts(sim_t *sim, int64_t puts);
/* Stops reading a connection (a server gone silent) instead of serving its
 * next PUT once `puts` more PUT requests have been served, until the knob
 * is switched off (-1; the connection then closes) or the simulator stops. */
void sim_velt_stall_after_puts(sim_t *sim, int64_t puts);
/* Profiles and credential modes clients sent, in order ("profile/mode hex"). */
std::vector<std::string> sim_velt_profiles(sim_t *sim);
/* Block-transfer connections open now. */
int sim_velt_connections(sim_t *sim);

/* ---- Events, asynchronous copies, alerts, registrations ------------------ */

/* Events (sim_event_t, sim_event_image_t) and alerts (sim_alert_t) are the
 * catalogue's records, sim_store.h. */

/* A replication partner of --repl. */
struct sim_partner_t {
    std::string lsu;         /* source LSU here */
    std::string server;      /* partner appliance name */
    std::string address;     /* its IPv4 address */
    std::string partner_lsu; /* LSU there */
};
/* Parses "LSU=NAME@ADDR/LSU"; false when a part is missing. */
bool sim_events_parse_partner(const std::string &text, sim_partner_t *out);

/* Queues a complete image-duplication event; its sequence number, or 0
 * when the catalogue failed. */
uint64_t sim_events_add(sim_t *sim, const std::string &server,
                        const std::vector<sim_event_image_t> &images);
/* Every event in sequence order (complete or not). False when the
 * catalogue failed. */
bool sim_events_list(sim_t *sim, std::vector<sim_event_t> *out);
/* Fragments one payload reply carries at most (0: as many as fit; below
 * 0: none, a reply that makes no progress). */
void sim_events_set_reply_fragments(sim_t *sim, int max);

/* While held, every asynchronous copy stops after its first piece of data
 * (before it can end); releasing lets them go on. */
void sim_async_hold(sim_t *sim, bool hold);
/* Waits at most timeout_ms until `count` copies are stopped at the hold. */
bool sim_async_wait_held(sim_t *sim, int count, int timeout_ms);
/* Waits at most timeout_ms until no copy or replication is running (ended
 * copies may still wait to be reported). */
bool sim_async_wait_ended(sim_t *sim, int timeout_ms);

/* Admin alerts recorded, oldest first. */
std::vector<sim_alert_t> sim_admin_alerts(sim_t *sim);
/* Auto-replication registrations recorded: the five texts as received. */
std::vector<std::vector<std::string>> sim_autorep_registrations(sim_t *sim);

#endif
