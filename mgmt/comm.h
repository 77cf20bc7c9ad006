/*
 * comm.h - the OST request layer: one request context per server connection
 * and ostSendRequest, which frames a request with its ost_header, exchanges
 * it over the management client and decodes the reply.
 */
#ifndef QV_COMM_H
#define QV_COMM_H

#include <cstdint>
#include <mutex>

#include "ost_mi.h"
#include "ost_msg.h"
#include "sts_host.h"

/* One per server connection. Requests on one context are serialised by its
 * lock, so the transaction counter and the last header stay consistent. */
struct ost_req_ctx_t {
    std::mutex lock;
    uint16_t version;            /* protocol version selecting table rows; 9 until negotiated */
    uint16_t server_version;     /* the server's protocol number from the negotiation */
    const sts_session_t *log_ctx; /* host session of the owning server handle */
    ost_mi_ctx_t *mi;            /* null when no connection was made */
    uint32_t xid;                /* transaction counter: the first request carries 1 */
    ost_header last;             /* header of the last decoded reply */
};

/* Sets up a context as a new server handle has it: version 9, the session
 * and the management client (which the context does not own). */
void ost_req_ctx_init(ost_req_ctx_t *ctx, const sts_session_t *log_ctx, ost_mi_ctx_t *mi);

/* The management connection's generation (ost_mi_ctx_t::generation); 0
 * without a connection. Server-side state made on one generation (lists) is
 * gone once it has changed. */
uint64_t ost_req_conn_generation(const ost_req_ctx_t *ctx);

/*
 * Sends one request and waits for its reply. Returns an OST result code:
 * 0; 1 (no context or no management client); 58 (no table row for the
 * message at the negotiated version, nothing sent); 2; 59 (encoding or
 * decoding failed); 60 (the reply answers another message); or the
 * translation of a transport failure (14, 17, 19, 20, 22, 31, 56, 58).
 * On 0, *reply (when reply is not null) gets the decoded record, owned by
 * the caller and released with ostFreeReply; it is null when the message
 * has no reply body or the reply header carried a non-zero status. With
 * reply null the decoded record is released at once.
 * Copy-extent and include requests are bounded by OPDUP_TIMEOUT, every other
 * exchange by the management client's bound.
 */
int ostSendRequest(ost_req_ctx_t *ctx, uint32_t msg, const void *req, void **reply);

/* Releases a reply record handed out by ostSendRequest for `msg`. */
void ostFreeReply(const ost_req_ctx_t *ctx, uint32_t msg, void *reply);

/* The OST result of a failed management exchange (negative transport code). */
int ost_transport_result(int transport_error);

/* A decoded reply, released when the holder goes out of scope. */
class ost_reply_t {
  public:
    ost_reply_t() = default;
    ~ost_reply_t() { reset(); }
    ost_reply_t(const ost_reply_t &) = delete;
    ost_reply_t &operator=(const ost_reply_t &) = delete;

    template <typename T> T *as() const { return static_cast<T *>(rec_); }
    bool empty() const { return rec_ == nullptr; }
    void reset();

  private:
    friend int pgn_send_request(ost_req_ctx_t *, const sts_session_t *, uint32_t, const void *,
                                ost_reply_t *, const char *, const char *);
    /* The table row it was decoded with: the holder does not depend on the
     * request context, which may go before it. */
    const ost_msg_desc_t *row_ = nullptr;
    void *rec_ = nullptr;
};

/*
 * One request as the operations send it: sends `msg` with `req` and makes
 * sure a reply record came back. Returns 0 with the record in *reply (its
 * own status is the caller's to test); or, after an ERROR line, the STS
 * translation of a send failure (`send_fmt` holds one %s for the OST result
 * text) or 2060019 when no reply record came back (`null_text`).
 */
int pgn_send_request(ost_req_ctx_t *ctx, const sts_session_t *session, uint32_t msg,
                     const void *req, ost_reply_t *reply, const char *send_fmt,
                     const char *null_text);

#endif
