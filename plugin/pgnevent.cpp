/*
 * pgnevent.cpp - event channels, events, payload fragments and detached
 * events (see pgnevent.h).
 */
#include "pgnevent.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "log.h"
#include "ost_event_xdr.h"
#include "pgn_op.h"
#include "pgnentry.h"
#include "pgnimage_int.h"
#include "sts_err.h"

namespace {

// A null handle yields a null session, so the operation wrapper and the log calls below run
// without a session context.
const sts_session_t *session_of(const pgn_server_handle_t *sh)
{
    return sh != nullptr ? sh->log_ctx : nullptr;
}

/* Sends one event request; logs `fail_fmt` (one %d: the result) when it
 * cannot be sent or has no reply record. */
int send_event_request(pgn_server_handle_t *sh, uint32_t msg, const void *req, ost_reply_t *reply,
                       const char *fail_fmt)
{
    // A missing connection is refused here, before any text is built, so every caller gets
    // STS_EINVAL for a handle that has no connection.
    if (sh == nullptr || sh->conn == nullptr)
        return STS_EINVAL;
    char null_text[64];
    // Both texts name the message, and snprintf cuts them to the buffer size, so a long message
    // name is truncated rather than overflowing; the doubled %% in the send format leaves one %s
    // for pgn_send_request to fill.
    snprintf(null_text, sizeof null_text, "Reply for %s is NULL\n", ost_msg_name(msg));
    char send_fmt[80];
    snprintf(send_fmt, sizeof send_fmt, "Message(%s) Send Failed:%%s\n", ost_msg_name(msg));
    int rc = pgn_send_request(sh->conn, sh->log_ctx, msg, req, reply, send_fmt, null_text);
    // Only failures are logged here, with the caller's format; the caller still has to check the
    // reply's own status.
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, sh->log_ctx, fail_fmt, rc);
    return rc;
}

} // namespace

// Counts the whole records after the header. With H the header size and R the record size, len = H
// + 2.5R gives (2.5R - R) / R + 1 = 1 + 1 = 2, because the division drops the half record; len = H
// + R - 1 gives 0.
uint64_t pgn_payload_fragments(uint64_t len)
{
    if (len < PGN_PAYLOAD_MIN)
        return 0;
    return (len - PGN_PAYLOAD_MIN) / STS_PAYLOAD_RECORD_SIZE + 1;
}

/* ---- Channels ------------------------------------------------------------ */

int pgn_open_evchannel(const sts_session_t *session, const char *server_name,
                       const sts_cred_t *cred, const char *ignored, sts_event_handler_t handler,
                       sts_event_t *event_buf, int flags, uint64_t start_seqno,
                       sts_evc_handle_t *out)
{
    // The operation object is built before any check, so a plugin that is not initialised is
    // refused before the output is touched.
    pgn_op_t op("pgn_open_evchannel", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("server=%s, evseqno=%llu", server_name != nullptr ? server_name : "",
             (unsigned long long)start_seqno);
    // *out is cleared right after this check, so on every later failure the host sees a null
    // channel.
    if (out == nullptr)
        return op.exit(STS_EINVAL, "server=%s", server_name);
    *out = nullptr;
    // Only pull mode is offered: any push handler or event buffer refuses the call before memory
    // is allocated or a server is opened.
    if (handler != nullptr || event_buf != nullptr) {
        PLOG(LOG_ERROR, session, "Invalid parameter(s). Push events are not supported\n");
        return op.exit(STS_ENOT_SUPPORTED, "server=%s", server_name);
    }
    // The unique_ptr frees the channel on every early return until release() below hands ownership
    // to the host.
    std::unique_ptr<pgn_evchannel_t> evc(new (std::nothrow) pgn_evchannel_t());
    if (!evc) {
        PLOG(LOG_ERROR, session, "failed to allocate memory for event handle\n");
        return op.exit(STS_ENOMEM, "server=%s", server_name);
    }
    sts_server_handle_t sh = nullptr;
    // Each channel opens a server connection of its own. That connection is stored in the channel
    // and closed by pgn_close_evchannel.
    int rc = pgn_open_server(session, server_name, cred, ignored, &sh, nullptr);
    if (rc != STS_EOK)
        return op.exit(rc, "server=%s", server_name);
    evc->sh = pgn_sh(sh);
    evc->mode = 0;
    evc->flags = flags;
    evc->evseqno = start_seqno;
    pgn_copy_text(evc->server_name, sizeof evc->server_name, server_name);
    // The open-handle count grows only on this success path, matched by the decrement in
    // pgn_close_evchannel.
    pgn_open_handle_inc();
    // The channel leaves the unique_ptr only after every step has succeeded, so a failed open
    // leaks nothing and never counts a handle.
    pgn_evchannel_t *e = evc.release();
    *out = reinterpret_cast<sts_evc_handle_t>(e);
    return op.exit(rc, "server=%s, sh=%p, flags=%d, mode=%d, evh_seq=%llu", e->server_name,
                   (void *)e->sh, e->flags, e->mode, (unsigned long long)e->evseqno);
}

// The unique_ptr takes the channel at once, so every return after the two release() calls frees
// it, including a failed server close.
int pgn_close_evchannel(sts_evc_handle_t h)
{
    std::unique_ptr<pgn_evchannel_t> evc(pgn_evc(h));
    // When there is no channel or no server, ownership is given up again instead of deleting, and
    // the call returns STS_EINVAL.
    if (!evc || evc->sh == nullptr) {
        (void)evc.release(); /* not ours to free without its server */
        return STS_EINVAL;
    }
    // The session is read before the server is closed, and it is still used for the log line that
    // follows the close.
    const sts_session_t *session = evc->sh->log_ctx;
    pgn_op_t op("pgn_close_evchannel", session);
    if (!op.ready()) {
        (void)evc.release();
        return STS_ENOT_INIT;
    }
    op.enter("server=%s, evc_handle=%p, server_handle=%p", evc->server_name, (void *)evc.get(),
             (void *)evc->sh);
    // A close failure is logged but does not stop the handle count from dropping or the channel
    // from being freed.
    int rc = pgn_close_server(pgn_sts_sh(evc->sh));
    if (rc != STS_EOK)
        PLOG(LOG_ERROR, session, "failed to close server connection\n");
    pgn_open_handle_dec();
    return op.exit(rc, "%s", "");
}

/* ---- Events -------------------------------------------------------------- */

namespace {

/* Fills the host's event from a reply; 0, 2060016 or 2060022. */
int event_to_host(const pgn_evchannel_t *evc, const ost_event &ev, sts_event_t *out)
{
    // The caller has already zeroed *out, so any field not set on a given path stays 0.
    const sts_session_t *session = evc->sh->log_ctx;
    out->ev_value0 = ev.event_id;
    out->ev_seqno = ev.evseqno;
    pgn_copy_text(out->ev_server, sizeof out->ev_server, evc->server_name);
    // For a detached event only the payload's length, type and word are copied; the payload itself
    // is read later with pgn_get_event_payload.
    if (ev.ev_kind == OST_EV_DETACHED) {
        if (ev.payload_type == OST_EVT_SRV_INFO) {
            PLOG(LOG_ERROR, session,
                 "Ost get event returned event OST_EVT_SRV_INFO, which is not supported by "
                 "this plugin.\n");
            return STS_ENOT_SUPPORTED;
        }
        out->ev_kind = STS_EVENT_DETACHED;
        out->ev_body.detached.payload_len = ev.payload_len;
        out->ev_body.detached.payload_type = STS_PAYLOAD_IMAGE_DUP;
        out->ev_body.detached.value = (uint32_t)ev.payload_word;
        return STS_EOK;
    }
    // An event that is neither detached nor inline returns success with only the id, sequence
    // number and server name filled in.
    if (ev.ev_kind != OST_EV_INLINE)
        return STS_EOK;
    out->ev_kind = STS_EVENT_INLINE;
    out->ev_body.inl.inline_type = (uint32_t)ev.inl.inline_type;
    // Inline type 1 is the only inline kind converted. The other values 0 to 5 are refused as
    // unsupported, and anything else counts as a software error.
    if (ev.inl.inline_type == 1) {
        pgn_copy_text(out->ev_body.inl.text, sizeof out->ev_body.inl.text, ev.inl.inline_text);
        out->ev_body.inl.value64 = ev.inl.inline_value;
        out->ev_body.inl.value32 = (uint32_t)ev.inl.inline_word;
        return STS_EOK;
    }
    if (ev.inl.inline_type >= 0 && ev.inl.inline_type <= 5) {
        PLOG(LOG_ERROR, session,
             "Received inline event (%d) type from server that is not supported by this "
             "Plugin.\n",
             ev.inl.inline_type);
        return STS_ENOT_SUPPORTED;
    }
    PLOG(LOG_ERROR, session, "Received unknown event payload (%d) type from server\n",
         ev.inl.inline_type);
    return STS_ESOFTWARE;
}

} // namespace

// The event is found through the channel, and its server connection is taken from the channel as
// well.
int pgn_get_event(sts_evc_handle_t h, sts_event_t *out)
{
    pgn_evchannel_t *evc = pgn_evc(h);
    pgn_server_handle_t *sh = evc != nullptr ? evc->sh : nullptr;
    pgn_op_t op("pgn_get_event", session_of(sh));
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("server_handle=%p", (void *)sh);
    if (evc == nullptr || sh == nullptr || out == nullptr)
        return op.exit(STS_EINVAL, "evc_handle=%p", (void *)evc);
    // The output is zeroed before sending, so even a failed fetch hands back a cleared event.
    memset(out, 0, sizeof *out);
    char name[PGN_NAME_MAX];
    pgn_copy_text(name, sizeof name, sh->server_name);
    // The request asks for the event after the channel's sequence number. The channel's server
    // name is copied into a local buffer for the request.
    ost_get_event_request req{evc->evseqno, evc->flags, name};
    ost_reply_t reply;
    int rc = send_event_request(sh, OST_GET_EVENT, &req, &reply,
                                "Error sending OST_GET_EVENT request. Return code %d\n");
    const auto *rep = reply.as<ost_get_event_reply>();
    // "No event" is turned into STS_ENO_EVENTS and logged only at debug level, because an empty
    // queue is a normal result of polling.
    if (rc == STS_EOK && (uint32_t)rep->status == OST_ERR_NO_EVENT) {
        PLOG(LOG_DEBUG, sh->log_ctx, "No events to report \n");
        rc = STS_ENO_EVENTS;
    } else if (rc == STS_EOK && rep->status != 0) {
        PLOG(LOG_ERROR, sh->log_ctx, "Ost get event returned failure %d\n", rep->status);
        rc = ostServerErrortoStsErr((uint32_t)rep->status);
    } else if (rc == STS_EOK) {
        const char *ev_server = rep->event.ev_server != nullptr ? rep->event.ev_server : "";
        // Only the first four characters of the event's server name are compared with the
        // channel's server name; a missing name counts as empty and so does not match.
        if (strncmp(ev_server, name, 4) != 0) {
            PLOG(LOG_ERROR, sh->log_ctx,
                 "Ost get event returned event for incorrect storage server %s\n", ev_server);
            rc = STS_ESOFTWARE;
        } else {
            // The sequence number moves forward before the conversion, so an event that this
            // plugin refuses is still stepped past on the next fetch.
            evc->evseqno = rep->event.evseqno;
            rc = event_to_host(evc, rep->event, out);
        }
    }
    return op.exit(rc,
                   "evc_handle=%p, server_handle=%p, new_evseqno=%llu, ev_server=%s, "
                   "ev_flags=%llu",
                   (void *)evc, (void *)sh, (unsigned long long)evc->evseqno, out->ev_server,
                   (unsigned long long)out->ev_kind);
}

/* ---- Payloads ------------------------------------------------------------ */

namespace {

/* One payload record from one fragment of the reply. */
void fragment_to_host(const ost_image_info_v11 &f, const char *ev_server, sts_image_info_v11_t *rec)
{
    // The v11 record carries a v10 info block. The image definition goes through the v9 host form
    // into v10, and the version fields are set to 10 afterwards.
    sts_image_info_v10_t *out = &rec->info;
    out->img_value0 = 10;
    sts_image_def_v9_t d9;
    memset(&d9, 0, sizeof d9);
    pgn_image_def_to_host(&f.img_def.img_base, &d9);
    pgn_image_def_v9_to_v10(&d9, &out->img_def);
    out->img_def.img_value0 = 10;
    pgn_copy_text(out->img_def.img_app_name, sizeof out->img_def.img_app_name,
                  f.img_def.img_app_name);
    pgn_copy_text(out->img_def.img_text32b, sizeof out->img_def.img_text32b,
                  f.img_def.img_text32b);
    // The application block is copied only when the application name is exactly "NetBackup". For
    // any other name it stays as it was.
    if (strcmp(out->img_def.img_app_name, "NetBackup") == 0) {
        const ost_image_app_info &a = f.img_def.img_app;
        sts_image_app_info_t *h = &out->img_def.img_app;
        pgn_copy_text(h->app_text512a, sizeof h->app_text512a, a.app_text512a);
        memcpy(h->app_word, a.app_word, sizeof h->app_word);
        pgn_copy_text(h->app_text512b, sizeof h->app_text512b, a.app_text512b);
        pgn_copy_text(h->app_text1024, sizeof h->app_text1024, a.app_text1024);
    }
    // The first info text takes the event's server name, not a field of the fragment.
    pgn_copy_text(out->img_info_text512, sizeof out->img_info_text512, ev_server);
    pgn_copy_text(out->img_info_text1024, sizeof out->img_info_text1024, f.img_info_text1024);
    out->img_size = f.img_size;
    out->img_value2 = f.img_value2;
    out->img_info_flags = f.img_info_flags;
}

/* The state of one payload fetch. */
struct payload_fetch_t {
    // The server handle whose connection and session are used for every payload request.
    pgn_server_handle_t *sh;
    // The host's event. Its sequence number identifies the event in each request, and its server
    // name goes into each stored record.
    const sts_event_t *event;
    uint8_t *buf;      /* the host's buffer */
    uint64_t expected; /* N */
    uint64_t next;     /* s: the next fragment to ask for (and to store) */
};

/* Checks one reply and stores its fragments; 0 or the failure. */
int store_fragments(payload_fetch_t *pf, const ost_get_event_payload_reply &rep)
{
    // The checks run in this order: payload type and valid flag, then the total count, then the
    // end bound, then the empty reply. Nothing is written to the records until all of them pass.
    const sts_session_t *session = pf->sh->log_ctx;
    unsigned long long id = (unsigned long long)pf->event->ev_seqno;
    const ost_event_data &d = rep.data;
    if (d.payload_type != OST_EVT_IMG_DUP || (rep.payload_flags & OST_PAYLOAD_FLAG_VALID) == 0) {
        PLOG(LOG_ERROR, session,
             "Event payload type (%d) returned by server does not agree with expected type -- "
             "OST_EVT_IMG_DUP for Event ID (%llu)\n",
             d.payload_type, id);
        return STS_ESOFTWARE;
    }
    auto *hdr = reinterpret_cast<sts_payload_header_t *>(pf->buf);
    // The header's server name and fragment total are written only from the first reply, the one
    // starting at fragment 0.
    if (pf->next == 0) {
        pgn_copy_text(hdr->server_name, sizeof hdr->server_name, d.server_name);
        hdr->nfragments = d.total_fragments;
    }
    // The expected total comes from the buffer length. A server total that differs would make
    // records land in a buffer sized for another count.
    if (d.total_fragments != pf->expected) {
        PLOG(LOG_ERROR, session,
             "Event ID (%llu). Total payload fragment count reported (%llu) is different than "
             "what we expect (%d).\n",
             id, (unsigned long long)d.total_fragments, (int)pf->expected);
        return STS_ESOFTWARE;
    }
    uint64_t end = pf->next + d.fragments_len;
    // This bound keeps writes inside the host's buffer. For example, with expected 3 and next 2, a
    // reply carrying 2 fragments gives end 4, which is refused.
    if (end > pf->expected) {
        PLOG(LOG_ERROR, session,
             "Event ID (%llu). End fragment number (%d) exceeds the total fragments (%d)expected "
             "in the payload.\n",
             id, (int)end, (int)pf->expected);
        return STS_ESOFTWARE;
    }
    if (d.fragments_len == 0) {
        /* Nothing new: asking again would loop for ever. */
        PLOG(LOG_ERROR, session, "Event ID (%llu). Reply for fragment %d carries no fragment.\n",
             id, (int)pf->next + 1);
        return STS_ESOFTWARE;
    }
    // Records start right after the fixed header. Fragment number pf->next is written to record
    // slot pf->next.
    auto *recs = reinterpret_cast<sts_image_info_v11_t *>(pf->buf + STS_PAYLOAD_HEADER_SIZE);
    // pf->next advances with each stored fragment, so the next request starts just after the last
    // fragment received.
    for (uint32_t j = 0; j < d.fragments_len; j++, pf->next++) {
        PLOG(LOG_DEBUG, session, "Processing payload for fragment %d\n", (int)pf->next + 1);
        fragment_to_host(d.fragments_val[j], pf->event->ev_server, &recs[pf->next]);
    }
    return STS_EOK;
}

/* One OST_GET_EVENT_PAYLOAD exchange from fragment pf->next. */
int fetch_fragments(payload_fetch_t *pf, char *name)
{
    const sts_session_t *session = pf->sh->log_ctx;
    unsigned long long id = (unsigned long long)pf->event->ev_seqno;
    PLOG(LOG_INFO, session,
         "sending OST_GET_EVENT_PAYLOAD request. Event id: %llu. Start fragment: %d. Fragments "
         "remaining: %d\n",
         id, (int)pf->next, (int)(pf->expected - pf->next));
    // The event's sequence number serves as its id. The start field names the first fragment still
    // missing.
    ost_get_event_request req{pf->event->ev_seqno, (int32_t)pf->next, name};
    ost_reply_t reply;
    int rc = pgn_send_request(pf->sh->conn, session, OST_GET_EVENT_PAYLOAD, &req, &reply,
                              "Message(OST_GET_EVENT_PAYLOAD) Send Failed:%s\n",
                              "Reply for OST_GET_EVENT_PAYLOAD is NULL\n");
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session,
             "Error sending OST_GET_EVENT_PAYLOAD request for Event ID (%llu). Return code %d\n",
             id, rc);
        return rc;
    }
    const auto *rep = reply.as<ost_get_event_payload_reply>();
    // A deleted event is logged on its own, but it is translated the same way as any other server
    // failure.
    if ((uint32_t)rep->status == OST_ERR_NO_EVENT) {
        PLOG(LOG_ERROR, session,
             "Event (%llu) got deleted. Possibly from a different channel while we were "
             "fetching the payload!\n",
             id);
        return ostServerErrortoStsErr((uint32_t)rep->status);
    }
    if (rep->status != 0) {
        PLOG(LOG_ERROR, session, "Get event payload returned failure %d. Event ID (%llu)\n",
             rep->status, id);
        return ostServerErrortoStsErr((uint32_t)rep->status);
    }
    // A reply that passes both status checks is handed on to have its fragments checked and
    // stored.
    return store_fragments(pf, *rep);
}

/* The checks before anything is sent; 0 or the refusal. */
int check_payload_request(const sts_session_t *session, const sts_event_t *event)
{
    // Inline events, and detached events with no payload, are refused before the type is even
    // looked at.
    if (event->ev_kind == STS_EVENT_INLINE || event->ev_body.detached.payload_len == 0) {
        PLOG(LOG_ERROR, session, "Only Detached event payloads are supported by this Plugin.\n");
        return STS_ENOT_SUPPORTED;
    }
    uint32_t type = event->ev_body.detached.payload_type;
    if (type == OST_EVT_SRV_INFO) {
        PLOG(LOG_ERROR, session, " Server info events are not supported by this Plugin.\n");
        return STS_ENOT_SUPPORTED;
    }
    // Any type other than image duplication counts as a bad argument rather than as unsupported.
    if (type != OST_EVT_IMG_DUP) {
        PLOG(LOG_ERROR, session, "unknown event payload (%d) type requested from plugin\n",
             (int)type);
        return STS_EINVAL;
    }
    // This check is what keeps pgn_payload_fragments from returning 0, so a request that gets past
    // it always expects at least one fragment.
    if (event->ev_body.detached.payload_len < PGN_PAYLOAD_MIN) {
        PLOG(LOG_ERROR, session,
             "Event ID (%llu). Payload length %llu is below the %d bytes of one fragment.\n",
             (unsigned long long)event->ev_seqno,
             (unsigned long long)event->ev_body.detached.payload_len, PGN_PAYLOAD_MIN);
        return STS_ESOFTWARE;
    }
    return STS_EOK;
}

} // namespace

// A payload may span several requests. The loop below keeps asking until every fragment that the
// buffer can hold has been stored.
int pgn_get_event_payload(sts_server_handle_t h, void *payload, const sts_event_t *event)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    pgn_op_t op("pgn_get_event_payload", session_of(sh));
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("server_handle=%p", (void *)sh);
    if (sh == nullptr || sh->conn == nullptr || payload == nullptr || event == nullptr)
        return op.exit(STS_EINVAL, "server_handle=%p", (void *)sh);
    int rc = check_payload_request(sh->log_ctx, event);
    if (rc != STS_EOK)
        return op.exit(rc, "server_handle=%p", (void *)sh);
    uint64_t len = event->ev_body.detached.payload_len;
    // The host's buffer is zeroed over exactly the event's payload length, so any part left
    // unfilled after a failure reads as zero.
    memset(payload, 0, len);
    char name[PGN_NAME_MAX];
    pgn_copy_text(name, sizeof name, sh->server_name);
    // The expected count comes from the payload length alone, and fetching starts at fragment 0.
    payload_fetch_t pf{sh, event, static_cast<uint8_t *>(payload), pgn_payload_fragments(len), 0};
    // The loop stops at the first failure. Each pass either makes progress or fails, because a
    // reply with no fragments is refused.
    while (rc == STS_EOK && pf.next < pf.expected)
        rc = fetch_fragments(&pf, name);
    return op.exit(rc, "server_handle=%p", (void *)sh);
}

// The event is named by its sequence number alone, together with the server name of the handle.
int pgn_delete_event(sts_server_handle_t h, const sts_event_t *event)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    pgn_op_t op("pgn_delete_event", session_of(sh));
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("server_handle=%p, evseqno=%llu", (void *)sh,
             event != nullptr ? (unsigned long long)event->ev_seqno : 0ull);
    if (sh == nullptr || event == nullptr)
        return op.exit(STS_EINVAL, "server_handle=%p", (void *)sh);
    char name[PGN_NAME_MAX];
    pgn_copy_text(name, sizeof name, sh->server_name);
    ost_delete_event_request req{event->ev_seqno, name};
    ost_reply_t reply;
    int rc = send_event_request(sh, OST_DELETE_EVENT, &req, &reply,
                                "Error sending OST_DELETE_EVENT request. Return code %d\n");
    // A transport failure has already been logged inside send_event_request. Only a nonzero server
    // status is translated and logged here.
    if (rc == STS_EOK && reply.as<ost_status_reply>()->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)reply.as<ost_status_reply>()->status);
        PLOG(LOG_ERROR, sh->log_ctx, "Received error(%d) from server\n", rc);
    }
    return op.exit(rc, "server_handle=%p", (void *)sh);
}

/* ---- Detached events ----------------------------------------------------- */

namespace {

/* The message form of one host fragment; its texts point into `frag`'s copy. */
struct fragment_msg_t {
    // The strings in this copy are null-terminated below. info's pointers refer to them, so the
    // message must outlive the request that is sent.
    sts_detached_fragment_t frag; /* local copy: the host's record is never written */
    ost_image_info_v11 info;
};

void fragment_to_server(const void *host_rec, const char *server_name, fragment_msg_t *m)
{
    // The host's record is copied as raw bytes, one STS_DETACHED_FRAGMENT_SIZE record.
    memcpy(&m->frag, host_rec, sizeof m->frag);
    m->frag.img_basename[sizeof m->frag.img_basename - 1] = '\0';
    m->frag.img_date[sizeof m->frag.img_date - 1] = '\0';
    m->frag.lsu_name[sizeof m->frag.lsu_name - 1] = '\0';
    // Fields of the message that have no source in the host record stay zero.
    memset(&m->info, 0, sizeof m->info);
    m->info.img_value0 = 10;
    m->info.img_def.img_base.img_basename = m->frag.img_basename;
    m->info.img_def.img_base.img_date = m->frag.img_date;
    // The server name is only pointed to, not copied, so it must outlive the request as well.
    m->info.img_info_text512 = const_cast<char *>(server_name);
    m->info.img_info_text1024 = m->frag.lsu_name;
    m->info.img_size = m->frag.img_size;
    m->info.img_value2 = m->frag.img_value2;
}

/* The data part of a request carrying fragment k alone. */
ost_event_data one_fragment(char *name, uint64_t total, fragment_msg_t *m)
{
    // The returned data points at m->info, so m has to stay alive until the request has been sent.
    ost_event_data d;
    memset(&d, 0, sizeof d);
    d.payload_type = OST_EVT_IMG_DUP;
    d.server_name = name;
    d.total_fragments = total;
    // Each request carries exactly one fragment, while total_fragments always gives the count for
    // the whole event.
    d.fragments_len = 1;
    d.fragments_val = &m->info;
    return d;
}

/* The continuations k = 1 .. n-1. */
int add_continuations(pgn_server_handle_t *sh, char *name, int32_t type,
                      const sts_detached_payload_t &p, uint64_t event_id)
{
    const auto *base = static_cast<const uint8_t *>(p.fragments);
    // Fragment 0 was sent by add_first. This loop sends fragments 1 to n-1 one request at a time
    // and stops at the first failure.
    for (uint32_t k = 1; k < p.nfragments; k++) {
        fragment_msg_t m;
        // The host's fragments lie one after another at a stride of STS_DETACHED_FRAGMENT_SIZE
        // bytes.
        fragment_to_server(base + (size_t)k * STS_DETACHED_FRAGMENT_SIZE, name, &m);
        // The trailing flag is 1 while more fragments follow and 0 on the last one. For example,
        // with n = 3, k = 1 sends 1 and k = 2 sends 0.
        ost_add_detached_event_contd_request req{name, event_id, type,
                                                 one_fragment(name, p.nfragments, &m),
                                                 k != p.nfragments - 1 ? 1 : 0};
        ost_reply_t reply;
        char fail[96];
        // The event id is put into the failure format here, and %%d leaves one %d for the return
        // code.
        snprintf(fail, sizeof fail,
                 "Error sending OST_ADD_DETACHED_EVENT_CONTD for event %llu. Return code %%d\n",
                 (unsigned long long)event_id);
        int rc = send_event_request(sh, OST_ADD_DETACHED_EVENT_CONTD, &req, &reply, fail);
        if (rc != STS_EOK)
            return rc;
        int32_t st = reply.as<ost_status_reply>()->status;
        if (st != 0) {
            PLOG(LOG_ERROR, sh->log_ctx,
                 "Add Detached Event Payload returned with failure %d for event %llu \n ", st,
                 (unsigned long long)event_id);
            return ostServerErrortoStsErr((uint32_t)st);
        }
        PLOG(LOG_DEBUG, sh->log_ctx, "Event ID (%llu). Fragments added %d.\n",
             (unsigned long long)event_id, 1);
    }
    return STS_EOK;
}

/* The first request; *event_id gets the server's id. */
int add_first(pgn_server_handle_t *sh, char *name, int32_t type, const sts_detached_payload_t &p,
              uint64_t *event_id)
{
    // The first request carries the total fragment count and fragment 0. Its flag is 1 only when
    // continuations follow.
    fragment_msg_t m;
    fragment_to_server(p.fragments, name, &m);
    ost_add_detached_event_request req{name, (int32_t)p.nfragments, type,
                                       one_fragment(name, p.nfragments, &m),
                                       p.nfragments != 1 ? 1 : 0};
    ost_reply_t reply;
    int rc = send_event_request(sh, OST_ADD_DETACHED_EVENT, &req, &reply,
                                "Error sending OST_ADD_DETACHED_EVENT. Return code %d\n");
    if (rc != STS_EOK)
        return rc;
    const auto *rep = reply.as<ost_handle_reply>();
    if (rep->status != 0) {
        PLOG(LOG_ERROR, sh->log_ctx, "Add Detached Event Payload Failure %d\n", rep->status);
        return ostServerErrortoStsErr((uint32_t)rep->status);
    }
    // The server's handle becomes the event id that the continuations use, so a zero handle is
    // refused before any continuation is sent.
    if (rep->handle == 0) {
        PLOG(LOG_ERROR, sh->log_ctx, "Add Detached Event Payload returned Invalid Event ID\n");
        return STS_ESOFTWARE;
    }
    *event_id = rep->handle;
    PLOG(LOG_DEBUG, sh->log_ctx, "Received Event ID (%llu) token for new event.\n",
         (unsigned long long)rep->handle);
    return STS_EOK;
}

} // namespace

int pgn_add_detached_event(sts_server_handle_t h, int, void *args)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    pgn_op_t op("pgn_add_detached_event", session_of(sh));
    if (!op.ready())
        return STS_ENOT_INIT;
    // A null handle or connection returns without op.enter or op.exit being logged.
    if (sh == nullptr || sh->conn == nullptr)
        return STS_EINVAL;
    op.enter("Storage server=%s", sh->server_name);
    auto *a = static_cast<sts_ioctl_event_args_t *>(args);
    if (a == nullptr || a->payload == nullptr || a->event_id == nullptr) {
        PLOG(LOG_ERROR, sh->log_ctx, "A Null payload passed while adding detached event\n");
        return op.exit(STS_EINVAL, "server_handle=%p", (void *)sh);
    }
    if (a->event_type == OST_EVT_SRV_INFO) {
        PLOG(LOG_ERROR, sh->log_ctx, "Server info events are not supported by this plugin.\n");
        return op.exit(STS_ENOT_SUPPORTED, "server_handle=%p", (void *)sh);
    }
    // The payload header is copied once, so both the first request and the continuations use the
    // same fragment count and pointer.
    const sts_detached_payload_t p = *a->payload; /* our own copy of the header */
    if (p.nfragments < 1 || p.fragments == nullptr) {
        PLOG(LOG_ERROR, sh->log_ctx, "Detached event with %u fragments refused\n", p.nfragments);
        return op.exit(STS_EINVAL, "server_handle=%p", (void *)sh);
    }
    char name[PGN_NAME_MAX];
    pgn_copy_text(name, sizeof name, sh->server_name);
    uint64_t id = 0;
    // The continuations are sent only after the first request has produced an id.
    int rc = add_first(sh, name, a->event_type, p, &id);
    if (rc == STS_EOK) {
        *a->event_id = id;
        rc = add_continuations(sh, name, a->event_type, p, id);
    }
    if (rc == STS_EOK)
        PLOG(LOG_INFO, sh->log_ctx,
             "Successfully added detached event. Event ID %llu, total fragments %d\n",
             (unsigned long long)id, (int)p.nfragments);
    return op.exit(rc, "server_handle=%p", (void *)sh);
}
