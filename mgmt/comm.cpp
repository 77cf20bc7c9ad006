/*
 * comm.cpp - ostSendRequest: one OST request over the management client.
 */
#include "comm.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "log.h"
#include "pgnconfig.h"
#include "sts_err.h"

namespace {

/* Bound of one copy-extent or include exchange when OPDUP_TIMEOUT is 0
 * (seconds; the option's default). */
const int64_t OPDUP_TIMEOUT_UNSET_BOUND_S = 43200;

// Returns the limit in ms for one exchange of msg. A return of 0 means the management client's own
// per-connection limit applies. Only copy-extent and include-in-image messages get a non-zero
// value.
int32_t request_bound_ms(uint32_t msg)
{
    if (msg != OST_COPY_EXTENT && msg != OST_INCLUDE_IN_IMAGE)
        return 0;
    /* The appliance may copy for as long as OPDUP_TIMEOUT allows, and never
     * has less time than any other exchange. 0 retries without limit, but
     * one exchange is still bounded: by the default of OPDUP_TIMEOUT. */
    int64_t secs = pgn_config.opdup_timeout > 0 ? pgn_config.opdup_timeout : OPDUP_TIMEOUT_UNSET_BOUND_S;
    // Takes the larger of the option converted to ms and the client-wide default. For example,
    // OPDUP_TIMEOUT 600 gives 600000 ms unless the default is already larger.
    int64_t ms = std::max<int64_t>(secs * 1000, ost_mi_default_timeout());
    // The transport takes an int32_t, so the value is clamped. For example, an option of 3000000 s
    // gives 3000000000 ms, which becomes INT32_MAX.
    return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;
}

// Logs the failure at ERROR with its OST result text and hands the code straight back, so each
// early return is one expression. A null ctx logs without a session.
int fail(const ost_req_ctx_t *ctx, int result)
{
    PLOG(LOG_ERROR, ctx != nullptr ? ctx->log_ctx : nullptr, "%s: exit ret=%d:(%s)\n",
         "ostSendRequest", result, ost_result_str(result));
    return result;
}

} // namespace

uint64_t ost_req_conn_generation(const ost_req_ctx_t *ctx)
{
    // Reads the counter that connect_again in ost_mi.cpp raises after each successful reconnect. A
    // missing context or missing client reads as 0.
    return ctx != nullptr && ctx->mi != nullptr ? ctx->mi->generation.load() : 0;
}

void ost_req_ctx_init(ost_req_ctx_t *ctx, const sts_session_t *log_ctx, ost_mi_ctx_t *mi)
{
    ctx->version = OST_MIN_PROTOCOL;
    ctx->server_version = 0;
    ctx->log_ctx = log_ctx;
    ctx->mi = mi;
    // ostSendRequest pre-increments this counter, so the first request goes out with xid 1.
    ctx->xid = 0;
    // Zeroed so that ctx->last reads as an empty header before the first reply is decoded.
    ctx->last = ost_header{};
}

// Translates the transport code to STS first, then maps that onto an OST result. Any STS code
// without its own case becomes OST_R_ESOFTWARE.
int ost_transport_result(int transport_error)
{
    switch (transport_error_to_sts(transport_error)) {
    case STS_EINVAL: return OST_R_EADDR;
    case STS_EABORT: return OST_R_EABORT;
    case STS_ENOT_SUPPORTED: return OST_R_EMSG;
    case STS_ESYSTEM: return OST_R_ESYSTEM;
    case STS_ENET: return OST_R_ENET;
    case STS_ESERVER_DOWN: return OST_R_ECONN_LIMIT;
    case STS_ENOSPC: return OST_R_ENOSPC;
    default: return OST_R_ESOFTWARE;
    }
}

int ostSendRequest(ost_req_ctx_t *ctx, uint32_t msg, const void *req, void **reply)
{
    // Cleared before anything else, so every failure path leaves *reply null.
    if (reply != nullptr)
        *reply = nullptr;
    PLOG(LOG_TRACE, ctx != nullptr ? ctx->log_ctx : nullptr, "%s: starting message=%s(0x%x)\n",
         "ostSendRequest", ost_msg_name(msg), msg);
    if (ctx == nullptr || ctx->mi == nullptr)
        return fail(ctx, OST_R_EINVAL);

    // Held from the table lookup through decoding, so xid and ctx->last change together with
    // exactly one exchange.
    std::lock_guard<std::mutex> guard(ctx->lock);
    // The row is chosen by the negotiated version. With no row, nothing is encoded or sent.
    const ost_msg_desc_t *row = ost_msg_find(msg, ctx->version);
    if (row == nullptr)
        return fail(ctx, OST_R_EMSG);

    ost_header hdr{};
    // The counter moves even if encoding or sending then fails, so transaction numbers can skip.
    hdr.xid = ++ctx->xid;
    hdr.timestamp = (int64_t)time(nullptr);
    hdr.direction = OST_DIR_CALL;
    hdr.msg = msg;
    PLOG(LOG_DEBUG, ctx->log_ctx, "mi_hdl=%p, sizeof_request=%d, sizeof_reply=%d\n",
         (void *)ctx->mi, row->request != nullptr ? (int)row->request->size : 0,
         row->reply != nullptr ? (int)row->reply->size : 0);

    /* One exchange's buffers live on the stack: no allocation per request. */
    uint8_t reqbuf[OST_MI_BODY_SIZE] = {};
    size_t used = 0;
    int rc = ost_encode_request(row, &hdr, req, reqbuf, sizeof reqbuf, &used);
    if (rc != 0) {
        PLOG(LOG_ERROR, ctx->log_ctx, rc == OST_R_EXDR ? "xdr_request failed!\n"
                                                       : "xdr_ost_header failed!\n");
        return fail(ctx, rc);
    }

    uint8_t replybuf[OST_MI_BODY_SIZE] = {};
    // A message with no reply body passes size 0, so the client copies no body back.
    size_t reply_sz = row->reply != nullptr ? sizeof replybuf : 0;
    int32_t bound = request_bound_ms(msg);
    rc = bound > 0 ? ost_mi_xdr_req_timed(ctx->mi, reqbuf, sizeof reqbuf, replybuf, reply_sz,
                                          bound)
                   : ost_mi_xdr_req(ctx->mi, reqbuf, sizeof reqbuf, replybuf, reply_sz);
    // Only negative codes count as transport failures here. A positive return, such as a non-zero
    // frame status from the client, still goes on to decoding.
    if (rc < 0)
        return fail(ctx, ost_transport_result(rc));

    if (row->reply != nullptr) {
        void *record = nullptr;
        // The reply header lands in ctx->last, so the mismatch message below can report which
        // message actually answered.
        rc = ost_decode_reply(row, replybuf, reply_sz, &ctx->last, &record);
        if (rc == OST_R_EREPLY) {
            PLOG(LOG_ERROR, ctx->log_ctx, "%s: wrong reply code=0%x, expected=0%x\n",
                 "ostSendRequest", ctx->last.msg, msg);
            return fail(ctx, rc);
        }
        if (rc != 0) {
            PLOG(LOG_ERROR, ctx->log_ctx, "%s: Unable to decode reply for message 0%x\n",
                 "ostSendRequest", msg);
            return fail(ctx, rc);
        }
        // Ownership passes to the caller, who frees the record with ostFreeReply. With no out
        // pointer, the record is freed here at once.
        if (reply != nullptr)
            *reply = record;
        else
            ost_reply_free(row, record);
    }
    PLOG(LOG_TRACE, ctx->log_ctx, "%s: exit OK\n", "ostSendRequest");
    return OST_R_OK;
}

void ostFreeReply(const ost_req_ctx_t *ctx, uint32_t msg, void *reply)
{
    if (reply == nullptr)
        return;
    // Looks the row up at the same version ostSendRequest used, so the record is freed by the
    // layout it was decoded with. With no row, nothing is freed.
    const ost_msg_desc_t *row = ost_msg_find(msg, ctx != nullptr ? ctx->version : OST_MIN_PROTOCOL);
    if (row != nullptr)
        ost_reply_free(row, reply);
}

void ost_reply_t::reset()
{
    // Frees through the stored row, so releasing the record needs no request context.
    if (rec_ != nullptr)
        ost_reply_free(row_, rec_);
    rec_ = nullptr;
}

int pgn_send_request(ost_req_ctx_t *ctx, const sts_session_t *session, uint32_t msg,
                     const void *req, ost_reply_t *reply, const char *send_fmt,
                     const char *null_text)
{
    // Drops any record the holder already has. The row is stored before the send, so reset can
    // free whatever rec_ receives.
    reply->reset();
    reply->row_ = ost_msg_find(msg, ctx != nullptr ? ctx->version : OST_MIN_PROTOCOL);
    int orc = ostSendRequest(ctx, msg, req, &reply->rec_);
    if (orc != OST_R_OK) {
        log_printf(LOG_ERROR, __FILE__, __LINE__, plugin_log, session, send_fmt,
                   ost_result_str(orc));
        return request_result_to_sts(orc);
    }
    // A success without a record, for example a reply whose header carried a non-zero status, is
    // reported as STS_ENET.
    if (reply->rec_ == nullptr) {
        log_printf(LOG_ERROR, __FILE__, __LINE__, plugin_log, session, "%s", null_text);
        return STS_ENET;
    }
    return STS_EOK;
}
