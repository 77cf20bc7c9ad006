/*
 * sim_events.cpp - the simulated appliance's event catalogue and the
 * handlers of the event messages (see sim_events.h).
 *
 * An event's id is its sequence number. OST_GET_EVENT answers the first
 * complete event after the sequence number the client sends; a payload
 * reply carries as many fragments from the requested one as fit into the
 * 4096-byte body (or fewer, sim_events_set_reply_fragments). Events added by
 * a client become visible with their last fragment.
 */
#include "sim_events.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ost_event_xdr.h"
#include "sim_async.h"

namespace {

// Casts the call's untyped request and reply to the record types that the dispatch table pairs
// with the message. A handler must name the same types as its table entry, because nothing here
// checks them.
template <typename T> const T *req_of(const sim_call_t *c) { return static_cast<const T *>(c->req); }
template <typename T> T *rep_of(sim_call_t *c) { return static_cast<T *>(c->rep); }
// Decoded records may carry null string pointers. A null becomes an empty std::string, so the
// store and comparisons never see null.
std::string str_of(const char *s) { return s != nullptr ? s : ""; }

/* ---- Replies ----------------------------------------------------------------- */

/* The payload length a client's buffer of n fragments has. */
uint64_t payload_len(uint64_t n) { return n == 0 ? 0 : 520 + n * 12048; }

// Copies one catalogue image into a wire fragment. Each string is a fresh malloc copy from
// sim_strdup, so the reply record owns it. Every fragment is flagged complete, whatever state the
// event is in.
void fill_fragment(const sim_event_image_t &im, ost_image_info_v11 *f)
{
    f->img_value0 = 10;
    f->img_def.img_base.img_basename = sim_strdup(im.basename);
    f->img_def.img_base.img_date = sim_strdup(im.date);
    f->img_def.img_app_name = sim_strdup("");
    f->img_info_text512 = sim_strdup(im.server);
    f->img_info_text1024 = sim_strdup(im.lsu);
    f->img_size = im.size;
    f->img_value2 = im.value2;
    f->img_info_flags = SIM_IMG_INFO_COMPLETE;
}

/* Drops trailing fragments until the reply fits into the body. */
bool fit_reply(ost_get_event_payload_reply *rp)
{
    // The encode limit is the body size less the header, so the test matches what a real reply can
    // carry after its header.
    uint8_t buf[OST_MI_BODY_SIZE];
    // Each pass encodes the whole reply. If that fails, it drops the last fragment and tries
    // again. Example: five fragments that need about 4500 bytes lose the fifth, then the fourth,
    // until the rest encode.
    for (;;) {
        size_t used = 0;
        if (ost_xdr_encode(&ost_get_event_payload_reply_rec, rp, buf,
                           OST_MI_BODY_SIZE - OST_HEADER_SIZE, &used) == 0)
            return true;
        ost_event_data &d = rp->data;
        // Stops once one fragment is left (or none) and still does not fit. The caller then
        // answers SIM_ERR_SYSTEM instead of sending an empty fragment list.
        if (d.fragments_len <= 1)
            return false;
        // Shortening fragments_len before freeing keeps the dropped fragment out of the next
        // encode. The array itself stays allocated with the reply.
        ost_image_info_v11 *last = &d.fragments_val[--d.fragments_len];
        ost_xdr_free(&ost_image_info_v11_rec, last);
    }
}

/* A fragment record of a client's request. */
sim_event_image_t image_of(const ost_image_info_v11 &f)
{
    // The reverse of fill_fragment's field mapping: text512 is read as the server and text1024 as
    // the LSU. Null strings become empty.
    sim_event_image_t im;
    im.basename = str_of(f.img_def.img_base.img_basename);
    im.date = str_of(f.img_def.img_base.img_date);
    im.server = str_of(f.img_info_text512);
    im.lsu = str_of(f.img_info_text1024);
    im.size = f.img_size;
    im.value2 = f.img_value2;
    return im;
}

// The add handlers accept only image-duplication data with exactly one fragment. This check also
// guards their fragments_val[0] reads.
bool one_image_fragment(const ost_event_data &d)
{
    return d.payload_type == OST_EVT_IMG_DUP && d.fragments_len == 1 && d.fragments_val != nullptr;
}

} // namespace

/* ---- Handlers ------------------------------------------------------------- */

void sim_h_get_event(sim_call_t *c)
{
    // ev_key is the client's last seen sequence number. Both event_id and evseqno carry the found
    // event's seqno, so the client can later delete the event by that id. payload_len is derived
    // from the fragment total: 3 fragments give 520 + 3 × 12048 = 36664.
    const auto *rq = req_of<ost_get_event_request>(c);
    auto *rp = rep_of<ost_get_event_reply>(c);
    sim_event_t ev;
    // Any store failure, including having no newer event, is answered as OST_ERR_NO_EVENT.
    if (sim_store_event_next(c->sim->store, rq->ev_key, &ev) != SIM_STORE_OK) {
        rp->status = (int32_t)OST_ERR_NO_EVENT;
        return;
    }
    rp->event.event_id = ev.seqno;
    rp->event.evseqno = ev.seqno;
    rp->event.ev_server = sim_strdup(c->sim->cfg.name);
    rp->event.ev_kind = OST_EV_DETACHED;
    rp->event.payload_len = payload_len(ev.total);
    rp->event.payload_type = OST_EVT_IMG_DUP;
}

void sim_h_get_event_payload(sim_call_t *c)
{
    // ev_key picks the event and ev_arg the first fragment wanted. A missing or still incomplete
    // event reads as no event. Only after that is ev_arg checked against the event's total, so an
    // out-of-range index on a complete event gives SIM_ERR_INVALID.
    const auto *rq = req_of<ost_get_event_request>(c);
    auto *rp = rep_of<ost_get_event_payload_reply>(c);
    sim_event_t ev;
    if (sim_store_event_get(c->sim->store, rq->ev_key, rq->ev_arg, &ev) != SIM_STORE_OK ||
        !ev.complete) {
        rp->status = (int32_t)OST_ERR_NO_EVENT;
        return;
    }
    if (rq->ev_arg < 0 || (uint64_t)rq->ev_arg >= ev.total) {
        rp->status = (int32_t)SIM_ERR_INVALID;
        return;
    }
    // Caps the fragment count by the configured limit. 0 means no cap, a positive value caps, and
    // a negative value gives none. Example: 7 images with a limit of 3 send 3; with -1 they send
    // 0.
    size_t n = ev.images.size();
    int max = sim_async_reply_fragments(c->sim);
    if (max != 0 && n > (size_t)(max < 0 ? 0 : max))
        n = (size_t)(max < 0 ? 0 : max); /* below 0: a reply without fragments */
    rp->payload_flags = OST_PAYLOAD_FLAG_VALID;
    ost_event_data &d = rp->data;
    d.payload_type = OST_EVT_IMG_DUP;
    d.server_name = sim_strdup(ev.server);
    d.total_fragments = ev.total;
    // One extra slot keeps the allocation non-null when n is 0. Zeroing leaves the string pointers
    // of any unfilled slot null.
    d.fragments_val = static_cast<ost_image_info_v11 *>(calloc(n + 1, sizeof(ost_image_info_v11)));
    if (d.fragments_val == nullptr) {
        rp->status = (int32_t)SIM_ERR_SYSTEM;
        return;
    }
    // The length is set only after the allocation has succeeded, so the reply never claims
    // fragments it does not hold.
    d.fragments_len = (uint32_t)n;
    for (size_t i = 0; i < n; i++)
        fill_fragment(ev.images[i], &d.fragments_val[i]);
    // Trims trailing fragments until the encoded reply fits. If even one fragment is too large,
    // the reply carries SIM_ERR_SYSTEM.
    if (!fit_reply(rp))
        rp->status = (int32_t)SIM_ERR_SYSTEM;
}

void sim_h_delete_event(sim_call_t *c)
{
    // Store results map to statuses: not found becomes OST_ERR_NO_EVENT, any other failure
    // SIM_ERR_SYSTEM. Success leaves the zeroed status in place.
    const auto *rq = req_of<ost_delete_event_request>(c);
    int rc = sim_store_event_delete(c->sim->store, rq->event_id);
    if (rc == SIM_STORE_NOT_FOUND)
        sim_set_status(c, OST_ERR_NO_EVENT);
    else if (rc != SIM_STORE_OK)
        sim_set_status(c, SIM_ERR_SYSTEM);
}

void sim_h_add_detached_event(sim_call_t *c)
{
    // Opens a new event with its first fragment. The returned handle is the event's sequence
    // number. The client passes it as event_id to OST_ADD_DETACHED_EVENT_CONTD for the remaining
    // fragments.
    const auto *rq = req_of<ost_add_detached_event_request>(c);
    auto *rp = rep_of<ost_handle_reply>(c);
    if (rq->total_fragments < 1 || rq->event_type != OST_EVT_IMG_DUP ||
        !one_image_fragment(rq->data)) {
        rp->status = (int32_t)SIM_ERR_INVALID;
        return;
    }
    // more_follows of 0 marks this fragment as the last. In a first request it can then only be
    // the sole fragment, so total_fragments must be exactly 1.
    bool last = rq->more_follows == 0;
    if (last && rq->total_fragments != 1) {
        rp->status = (int32_t)SIM_ERR_INVALID;
        return;
    }
    uint64_t seq = 0;
    sim_event_image_t im = image_of(rq->data.fragments_val[0]);
    // The store gets the declared total and whether this is the last fragment. An event with more
    // to come stays out of OST_GET_EVENT answers until its last fragment arrives.
    if (sim_store_event_add(c->sim->store, str_of(rq->server_name), (uint64_t)rq->total_fragments,
                            last, {im}, &seq) != SIM_STORE_OK)
        rp->status = (int32_t)SIM_ERR_SYSTEM;
    else
        rp->handle = seq;
}

void sim_h_add_detached_event_contd(sim_call_t *c)
{
    // Appends one fragment to the event named by event_id. more_follows of 0 marks it as the last.
    const auto *rq = req_of<ost_add_detached_event_contd_request>(c);
    if (!one_image_fragment(rq->data)) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    sim_event_image_t im = image_of(rq->data.fragments_val[0]);
    bool last = rq->more_follows == 0;
    int rc = sim_store_event_append(c->sim->store, rq->event_id, im, last);
    // Maps store results to statuses: not found becomes OST_ERR_NO_EVENT, SIM_STORE_RANGE becomes
    // SIM_ERR_INVALID, any other failure SIM_ERR_SYSTEM. Success leaves status 0.
    uint32_t status = rc == SIM_STORE_OK          ? 0
                      : rc == SIM_STORE_NOT_FOUND ? (uint32_t)OST_ERR_NO_EVENT
                      : rc == SIM_STORE_RANGE     ? SIM_ERR_INVALID
                                                  : SIM_ERR_SYSTEM;
    if (status != 0)
        sim_set_status(c, status);
}

bool sim_events_describe(const ost_xdr_rec_t *rec, const void *r, sim_request_t *out)
{
    auto s = [](const char *p) { return std::string(p != nullptr ? p : ""); };
    // OST_GET_EVENT and OST_GET_EVENT_PAYLOAD share this request record, so this branch describes
    // both. For the two add messages, value holds the more_follows flag rather than an id.
    if (rec == &ost_get_event_request_rec) {
        auto *q = static_cast<const ost_get_event_request *>(r);
        out->text = s(q->server_name);
        out->value = (int64_t)q->ev_key;
    } else if (rec == &ost_delete_event_request_rec) {
        auto *q = static_cast<const ost_delete_event_request *>(r);
        out->text = s(q->server_name);
        out->value = (int64_t)q->event_id;
    } else if (rec == &ost_add_detached_event_request_rec) {
        auto *q = static_cast<const ost_add_detached_event_request *>(r);
        out->text = s(q->server_name);
        out->value = q->more_follows;
    } else if (rec == &ost_add_detached_event_contd_request_rec) {
        auto *q = static_cast<const ost_add_detached_event_contd_request *>(r);
        out->text = s(q->server_name);
        out->value = q->more_follows;
    } else {
        return false;
    }
    return true;
}

/* ---- Public --------------------------------------------------------------- */

uint64_t sim_events_add(sim_t *sim, const std::string &server,
                        const std::vector<sim_event_image_t> &images)
{
    // Records the event as complete at once: the total is the image count and it is marked last. 0
    // is never a valid result here, so it signals a null sim, an empty list or a store failure.
    if (sim == nullptr || images.empty())
        return 0;
    uint64_t seq = 0;
    if (sim_store_event_add(sim->store, server, images.size(), true, images, &seq) != SIM_STORE_OK)
        return 0;
    return seq;
}

bool sim_events_list(sim_t *sim, std::vector<sim_event_t> *out)
{
    // Hands the store's list through unchanged. Unlike sim_events_add, it does not check sim for
    // null.
    return sim_store_event_list(sim->store, out) == SIM_STORE_OK;
}

/* ---- Automatic replication ------------------------------------------------ */

bool sim_events_parse_partner(const std::string &text, sim_partner_t *out)
{
    // Parses "<lsu>=<server>@<address>/<partner lsu>". The '@' is searched only after the first
    // '='. The last '/' ends the address, so the address may contain slashes but the partner LSU
    // cannot. Example: "lsu1=srvB@hostB/lsu2" gives lsu1, srvB, hostB and lsu2.
    size_t eq = text.find('='), at = text.find('@', eq), sl = text.rfind('/');
    if (eq == std::string::npos || at == std::string::npos || sl == std::string::npos ||
        sl < at)
        return false;
    out->lsu = text.substr(0, eq);
    out->server = text.substr(eq + 1, at - eq - 1);
    out->address = text.substr(at + 1, sl - at - 1);
    out->partner_lsu = text.substr(sl + 1);
    // All four parts must be non-empty. "a=@h/b" is rejected because its server part is empty.
    return !out->lsu.empty() && !out->server.empty() && !out->address.empty() &&
           !out->partner_lsu.empty();
}

uint32_t sim_events_replicated(sim_t *sim, int64_t image_id)
{
    sim_image_t img;
    // Looks the arrived image up by its id. A missing image or a store error is reported as
    // SIM_ERR_SYSTEM without queuing anything.
    if (sim_store_image_get_id(sim->store, image_id, &img) != SIM_STORE_OK)
        return SIM_ERR_SYSTEM;
    // The event carries the image's basename, date, LSU and size, the appliance name and a value2
    // of 0. It is queued under the appliance's own name as its server.
    sim_event_image_t im{img.basename, img.date, img.lsu, sim->cfg.name, img.size, 0};
    uint64_t seq = sim_events_add(sim, sim->cfg.name, {im});
    // The log line is written even when queuing failed; the event number then shows as 0.
    sim_log(sim, SIM_LOG_INFO, "replicated image %s/%s arrived: event %llu\n", img.lsu.c_str(),
            img.basename.c_str(), (unsigned long long)seq);
    return seq != 0 ? 0 : SIM_ERR_SYSTEM;
}
