/*
 * pgnserver.h - storage-server sessions: server names, the server handle
 * with its management connection, version negotiation, the user agent,
 * authorization, open and close of a server (also the target server of
 * targeted replication), server properties and the server status report.
 *
 * Every function returning int returns an STS code (0 on success) unless its
 * comment says otherwise.
 */
#ifndef QV_PGNSERVER_H
#define QV_PGNSERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "comm.h"
#include "sts_host.h"

#define PGN_NAME_MAX 512
/* Bit of `flags`: a target-server handle of targeted replication. */
#define PGN_SH_TARGETED_AIR 0x1000u
/* Base text of the user agent. */
#define PGN_USER_AGENT_BASE "QUARVELIN OST plugin 11.1.1"

struct dm_client_t; /* the data mover client, created by the image operations */

/* Forms of the image create and open messages a server understands. */
enum pgn_image_form_t {
    PGN_IMAGE_FORM_PLAIN, /* OST_CREATE_IMAGE, OST_OPEN_IMAGE: no port, no flags */
    PGN_IMAGE_FORM_V2,    /* _V2: the reply names the data mover port */
    PGN_IMAGE_FORM_V3,    /* _V3: request and reply flags, the port in the reply */
};

/*
 * What a server can do, worked out once from the version it negotiated
 * (pgn_server_features). The operations test these, never version numbers.
 */
struct pgn_server_features_t {
    pgn_image_form_t image_form;
    bool exists_check;        /* create and delete ask for the image's properties first */
    bool dm_fallback;         /* the server may choose its own transport; the reply's
                                 OST_IMG_FLAG_DM_FALLBACK keeps the data mover */
    bool dm_encryption;       /* data mover sessions encrypted as the reply's flag says */
    bool reads_over_dm;       /* reads on a handle that created nothing use the data mover */
    bool admin_alerts;        /* replies get the accelerator, modern and admin-alert bits */
    bool server_config;       /* OST_GET_SERVER_CONFIG */
    bool control_ops;         /* the control operation's commands */
    bool lsu_v11_props;       /* OST_GET_LSU_PROP_BYNAME_V11 */
    bool targeted_replication; /* target servers without a certificate */
    bool user_agent;          /* OST_USER_AGENT */
    bool status_info;         /* OST_GET_STATUS_INFO may be asked */
};

/* The features of a server that negotiated `server_version` (0: none). */
pgn_server_features_t pgn_server_features(int server_version);

/* One open storage server. The text fields are read-only once the handle is
 * handed out; refcnt, flags and alert_count may change from any thread. */
/* Frees a request context with the management client it was given. */
struct pgn_req_ctx_del_t {
    void operator()(ost_req_ctx_t *ctx) const;
};
using pgn_req_ctx_ptr_t = std::unique_ptr<ost_req_ctx_t, pgn_req_ctx_del_t>;

struct pgn_server_handle_t {
    pgn_req_ctx_ptr_t conn_owner;     /* owns conn and its management client */
    ost_req_ctx_t *conn;              /* conn_owner's context; null once the server is closed */
    const sts_session_t *log_ctx;     /* host session of the open call */
    char host[PGN_NAME_MAX];          /* where the management connection goes */
    char server_name[PGN_NAME_MAX];   /* name sent to the server */
    char open_name[PGN_NAME_MAX];     /* name of OST_OPEN_SERVER (a target's is composed) */
    std::atomic<int32_t> refcnt;      /* open images and running asynchronous copies */
    std::atomic<uint32_t> flags;      /* PGN_SH_TARGETED_AIR and the image operations' bits */
    dm_client_t *dm;                  /* current data mover session, null until an image needs it */
    std::shared_ptr<dm_client_t> dm_owner; /* owns dm; each image keeps the session it uses */
    std::mutex dm_lock;               /* creation and replacement of the session */
    bool dm_lost;                     /* dm lost its connection: the next image makes a new one */
    sts_cred_t credentials;           /* copy taken at a successful authorization */
    uint64_t server_config;           /* OST_GET_SERVER_CONFIG value */
    char rep_addr[PGN_NAME_MAX];      /* replication address */
    std::atomic<int32_t> alert_count; /* admin alerts counted for this server */
    pgn_server_features_t features;   /* set by the negotiation (none before) */
    /* Holders of the record itself: the host's handle (1 until the server
     * is closed) and each LSU or image list, which may be closed after the
     * server. The record goes with the last (pgn_sh_hold_t, free_server_handle). */
    std::atomic<int32_t> holds{1};
    std::atomic<bool> closed{false};  /* closed by the host: no connection left */
};

/* The host's opaque handle and ours are the same object. */
inline pgn_server_handle_t *pgn_sh(sts_server_handle_t h)
{
    return reinterpret_cast<pgn_server_handle_t *>(h);
}
inline sts_server_handle_t pgn_sts_sh(pgn_server_handle_t *h)
{
    return reinterpret_cast<sts_server_handle_t>(h);
}

/* True for a target-server handle of targeted replication. */
inline bool pgn_is_targeted(const pgn_server_handle_t *sh)
{
    return sh != nullptr && (sh->flags.load() & PGN_SH_TARGETED_AIR) != 0;
}

/*
 * A counted reference on a server handle, held by whatever must not outlive
 * it (an open image, an LSU list): a server close is refused (2060005) while
 * any is held. Given back by drop() or when the holder goes.
 */
class pgn_sh_ref_t {
  public:
    pgn_sh_ref_t() = default;
    ~pgn_sh_ref_t() { drop(); }
    pgn_sh_ref_t(const pgn_sh_ref_t &) = delete;
    pgn_sh_ref_t &operator=(const pgn_sh_ref_t &) = delete;

    /* Takes a reference on `sh` (giving back one held before). */
    void take(pgn_server_handle_t *sh);
    /* Gives the reference back. False when none was held or the handle's
     * count was already 0 (left at 0). */
    bool drop();
    pgn_server_handle_t *get() const { return sh_; }

  private:
    pgn_server_handle_t *sh_ = nullptr;
};

/*
 * Keeps a server handle's record alive (not its connection) for a list the
 * host may close after the server: see `holds`. Given back when the holder
 * goes.
 */
class pgn_sh_hold_t {
  public:
    pgn_sh_hold_t() = default;
    ~pgn_sh_hold_t() { drop(); }
    pgn_sh_hold_t(const pgn_sh_hold_t &) = delete;
    pgn_sh_hold_t &operator=(const pgn_sh_hold_t &) = delete;

    void take(pgn_server_handle_t *sh);
    void drop();

  private:
    pgn_server_handle_t *sh_ = nullptr;
};

/* The server version (the server's protocol number), 0 before negotiation
 * or without a request context. */
int pgn_server_version(const pgn_server_handle_t *sh);

/* Bounded copy: at most width-1 characters and always a terminating NUL;
 * a null source gives the empty text. */
void pgn_copy_text(char *dst, size_t width, const char *src);

/*
 * Splits "QUARVELIN<sep>server<sep>host" (sep ':' or '_'; the first part
 * must begin with "QUARVELIN"). Returns 0, or 2060026 for anything else:
 * also a null name, a name of 512 characters or more, and a host part
 * longer than the transport's XCOMM_NAME_LEN (80): such names are refused,
 * never cut. Both parts may be empty; each out buffer is 512 bytes.
 */
int pgn_parse_server_name(const char *name, char server[PGN_NAME_MAX], char host[PGN_NAME_MAX]);

/*
 * Allocates a handle, connects its management client to `host` (through path
 * optimization) and hands it out in *out. Returns 0, 2060002 (memory), or the
 * transport error of the connection translated; on failure *out is null and
 * nothing stays allocated. Free with free_server_handle.
 */
int ostCreateServerHandle(pgn_server_handle_t **out, const sts_session_t *session,
                          const char *server_name, const char *host);

/* Frees the data mover client, the management client and the request
 * context, marks the handle closed and gives back the host's hold: the
 * record goes now, or with the last list holding it. Null is ignored. Does
 * not touch open_handle_count. */
void free_server_handle(pgn_server_handle_t *sh);

/* OST_GET_VERSION: records the protocol and server versions and the
 * server's features. Returns 0, the OST result or server error translated,
 * 2060019 (no reply record) or 2060047 (server protocol below 3, or an
 * operating version outside OST_MIN_PROTOCOL..OST_MAX_PROTOCOL). */
int pgn_negotiate_version(pgn_server_handle_t *sh, const sts_session_t *session);

/*
 * Composes "<base> (via <exe>), Linux <kernel release>" and sends it as
 * OST_USER_AGENT. Returns the miSendRequest result (0 success, errno-style
 * otherwise).
 */
int pgn_user_agent(ost_mi_ctx_t *mi, const char *base);

/* The user agent text pgn_user_agent sends for `base`. */
void pgn_user_agent_text(const char *base, char *out, size_t width);

/* Challenge digest: MD5 over pass phrase (32 bytes, zero padded), the
 * 64-byte challenge and 32 zero bytes. */
void pgn_auth_digest(const char *passphrase, const uint8_t challenge[64], uint8_t digest[16]);

int pgn_authorize_user(const sts_session_t *session, pgn_server_handle_t *sh,
                       const sts_cred_t *cred);
int pgn_send_open_server_message(const sts_session_t *session, pgn_server_handle_t *sh,
                                 const char *name);
int pgn_get_server_config(const sts_session_t *session, pgn_server_handle_t *sh);
int pgn_translate_replication_address(const sts_session_t *session, pgn_server_handle_t *sh,
                                      pgn_server_handle_t *source);

/*
 * The management client's reopen hook of an open handle (user: the handle):
 * on a connection made again, negotiates, authorizes with the handle's
 * credentials and opens the server under the name it was opened with, as
 * the open did, then sends the user agent again. Leaves the handle's
 * negotiated state alone: a server that now chooses another operating
 * version refuses the session. Returns 0 or an STS code (after an ERROR
 * line).
 */
int pgn_reopen_session(ost_mi_ctx_t *mi, void *user);

/*
 * Opens a server: parse, connect, negotiate, authorize, open, configuration,
 * replication address, user agent (server version 9 or more). On success
 * *out gets the handle and open_handle_count grows by one; on failure *out
 * is null and nothing stays allocated or counted.
 */
int pgn_open_server(const sts_session_t *session, const char *server_name, const sts_cred_t *cred,
                    const char *ignored, sts_server_handle_t *out, pgn_server_handle_t *source);

/* Target server of targeted replication: a new connection to the source's
 * appliance, the source's credentials, the name "src_server_tgtserver_tgthost". */
int pgn_open_target_server(const sts_session_t *session, const char *server_name,
                           const sts_cred_t *ignored1, const char *ignored2,
                           sts_server_handle_t *out, pgn_server_handle_t *source);

/*
 * Closes a server. 2060001 for a null handle, one already closed (a list
 * kept its record), or one without request context (freed); 2060005 while
 * images use it (the handle stays open). Open lists do not keep it open. Otherwise the
 * handle is freed and open_handle_count drops by one whatever the server
 * answered; the result is the server's answer.
 */
int pgn_close_server(sts_server_handle_t h);

/* Server properties on an open handle / by name (temporary connection, no
 * authorization). */
int pgn_get_server_prop(sts_server_handle_t h, sts_server_info_t *out);
int pgn_get_server_prop_byname(const sts_session_t *session, const char *server_name,
                               sts_server_info_t *out);

/* Fills the host's cleared record from the reply; above protocol version 9
 * only the capability bits the plugin vouches for pass. */
void server_info_to_host(int protocol, sts_server_info_t *out, const ost_server_info *info);

/* Logs the server's status text about message `msg`; kind 1 INFO, 2 WARNING,
 * 3 DEBUG, other ERROR. Never fails its caller. */
void pgn_log_server_status(pgn_server_handle_t *sh, uint32_t msg, int kind);

#endif
