/*
 * pgnlsu.cpp - LSU lists, labels, properties and replication partners.
 */
#include "pgnlsu.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "log.h"
#include "pgn_op.h"
#include "pgn_state.h"
#include "sts_err.h"

namespace {

const sts_session_t *session_of(const pgn_server_handle_t *sh)
{
    // A null handle gives a null session, which PLOG accepts, so failures before validation can
    // still be logged.
    return sh != nullptr ? sh->log_ctx : nullptr;
}

/* Host definition -> request definition: every field as the host has it.
 * The strings point into `def` (no copies), so the record is not freed. */
void def_to_server(const sts_lsu_def_v9_t *in, char *name, char *desc, char *text, char *label,
                   ost_lsu_def *out)
{
    // Each host string is copied, bounded by its STS_MAX_* size, into the caller's buffers, and
    // the request points at those buffers; they must outlive the send.
    pgn_copy_text(name, STS_MAX_LSU_NAME, in->lsu_name);
    pgn_copy_text(desc, STS_MAX_LSU_DESC, in->lsu_description);
    pgn_copy_text(text, STS_MAX_LSU_TEXT, in->lsu_text);
    pgn_copy_text(label, STS_MAX_LSU_LABEL, in->lsu_label);
    out->lsu_name = name;
    out->lsu_word1 = in->lsu_word1;
    out->lsu_word2 = in->lsu_word2;
    out->lsu_description = desc;
    out->lsu_text = text;
    out->lsu_word3 = in->lsu_word3;
    out->lsu_word4 = in->lsu_word4;
    out->lsu_value1 = in->lsu_value1;
    out->lsu_value2 = in->lsu_value2;
    out->lsu_value3 = in->lsu_value3;
    out->lsu_label = label;
}

/* Server definition -> host definition fields (shared by both shapes). */
template <typename D> void def_to_host(const ost_lsu_def *in, D *out)
{
    // Every text field is bounded by the destination's own array size, so both host shapes accept
    // it.
    pgn_copy_text(out->lsu_name, sizeof out->lsu_name, in->lsu_name);
    out->lsu_word1 = in->lsu_word1;
    out->lsu_word2 = in->lsu_word2;
    pgn_copy_text(out->lsu_description, sizeof out->lsu_description, in->lsu_description);
    pgn_copy_text(out->lsu_text, sizeof out->lsu_text, in->lsu_text);
    out->lsu_word3 = in->lsu_word3;
    out->lsu_word4 = in->lsu_word4;
    out->lsu_value1 = in->lsu_value1;
    // lsu_value2 is not taken from the server's record; the host always gets
    // PGN_LSU_VALUE2_TO_HOST here.
    out->lsu_value2 = PGN_LSU_VALUE2_TO_HOST;
    out->lsu_value3 = in->lsu_value3;
    pgn_copy_text(out->lsu_label, sizeof out->lsu_label, in->lsu_label);
}

void log_capacity(const sts_session_t *session, const char *server, const char *lsu,
                  uint64_t capacity, uint64_t used)
{
    // Truncates toward zero and gives 0 for zero capacity instead of dividing by it; used 250 of
    // 1000 logs 25%.
    int pct = capacity != 0 ? (int)((double)used * 100.0 / (double)capacity) : 0;
    PLOG(LOG_DEBUG, session, "LSU (%s/%s) Capacity: %lld, Used: %lld (%d%%)\n", server, lsu,
         (long long)capacity, (long long)used, pct);
}

/* Counts a closing list down once, whether its close succeeds or not. */
void uncount_lsu_list(pgn_lsu_list_t *list)
{
    // Decrements the open-handle counter at most once per list: after a failed close the flag is
    // false, so a retried close does not count it down again.
    if (list->counted)
        pgn_open_handle_dec();
    list->counted = false;
}

/* Checks shared by the property calls; 0 or 2060001 (logged). */
int check_lsu_handle(const sts_lsu_t *lsu)
{
    // Both a null LSU and a handle pgn_sh cannot resolve end as STS_EINVAL.
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    if (sh == nullptr) {
        PLOG(LOG_ERROR, nullptr, "Server handle is Null\n");
        return STS_EINVAL;
    }
    if (sh->conn == nullptr) {
        PLOG(LOG_ERROR, sh->log_ctx, "Server Handle has no Connection object\n");
        return STS_EINVAL;
    }
    return STS_EOK;
}

} // namespace

void vendor_prefix_fixup(const sts_session_t *session, char name[STS_MAX_SERVER_NAME])
{
    char old[STS_MAX_SERVER_NAME];
    // The old name is copied out first because snprintf writes into the buffer it would otherwise
    // read from.
    pgn_copy_text(old, sizeof old, name);
    int n = snprintf(name, STS_MAX_SERVER_NAME, "%s:%s", PLUGIN_VENDOR_PREFIX, old);
    // n is the length that would have been written, so n >= STS_MAX_SERVER_NAME means the prefixed
    // name was cut off; the cut name stays in place and is only logged.
    if (n < 0 || n >= STS_MAX_SERVER_NAME)
        PLOG(LOG_ERROR, session,
             "Trunction occurred applying vendor prefix fixup for server \"%s\".\n", old);
}

void pgn_lsu_info_v9_to_v11(const sts_lsu_info_v9_t *in, sts_lsu_info_v11_t *out)
{
    // Zeroing first leaves every v11-only field at zero; the version stays 9 in both the record
    // and its definition, marking where the contents came from.
    memset(out, 0, sizeof *out);
    out->version = 9;
    memcpy(out->server_name, in->server_name, sizeof out->server_name);
    out->lsu_def.version = 9;
    const sts_lsu_def_v9_t &d = in->lsu_def;
    sts_lsu_def_v11_t &o = out->lsu_def;
    memcpy(o.lsu_name, d.lsu_name, sizeof o.lsu_name);
    o.lsu_word1 = d.lsu_word1;
    o.lsu_word2 = d.lsu_word2;
    memcpy(o.lsu_description, d.lsu_description, sizeof o.lsu_description);
    memcpy(o.lsu_text, d.lsu_text, sizeof o.lsu_text);
    o.lsu_word3 = d.lsu_word3;
    o.lsu_word4 = d.lsu_word4;
    o.lsu_value1 = d.lsu_value1;
    o.lsu_value2 = d.lsu_value2;
    o.lsu_value3 = d.lsu_value3;
    memcpy(o.lsu_label, d.lsu_label, sizeof o.lsu_label);
    out->capacity = in->capacity;
    out->lsu_counter2 = in->lsu_counter2;
    out->used = in->used;
    out->lsu_counter4 = in->lsu_counter4;
    out->lsu_counter5 = in->lsu_counter5;
}

int pgn_open_lsu_list(pgn_server_handle_t *sh, const sts_lsu_def_v9_t *def,
                      sts_lsu_list_handle_t *out)
{
    const sts_session_t *session = session_of(sh);
    pgn_op_t op("pgn_open_lsu_list", session);
    // When the operation guard is not ready the call ends with STS_ENOT_INIT before anything is
    // logged or sent.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p, lsudef=%p", (void *)sh, (const void *)def);
    // `out` is checked before *out is cleared, so every later failure leaves the host with a null
    // list handle.
    if (out == nullptr || sh == nullptr)
        return STS_EINVAL;
    *out = nullptr;
    int rc = STS_EOK;
    // nothrow new turns allocation failure into STS_ENOMEM; the unique_ptr deletes the list on
    // every path that does not release it.
    std::unique_ptr<pgn_lsu_list_t> list(new (std::nothrow) pgn_lsu_list_t());
    if (list == nullptr) {
        PLOG(LOG_ERROR, session, "Memory Allocation for LSU handle failed\n");
        rc = STS_ENOMEM;
    } else {
        // With no definition every LSU is asked for: the four strings all point at this one empty
        // string and all_lsus is 1.
        static char empty[1];
        char name[STS_MAX_LSU_NAME], desc[STS_MAX_LSU_DESC], text[STS_MAX_LSU_TEXT],
            label[STS_MAX_LSU_LABEL];
        ost_open_lsu_list_request req{};
        if (def != nullptr) {
            def_to_server(def, name, desc, text, label, &req.lsu_def);
            req.all_lsus = 0;
        } else {
            req.lsu_def.lsu_name = req.lsu_def.lsu_description = req.lsu_def.lsu_text =
                req.lsu_def.lsu_label = empty;
            req.all_lsus = 1;
        }
        PLOG(LOG_DEBUG, session, "Send ost_open_lsu_list_request with all_lsus=%d\n",
             req.all_lsus);
        ost_reply_t reply;
        rc = pgn_send_request(sh->conn, session, OST_OPEN_LSU_LIST, &req, &reply,
                              "Message Send(OST_OPEN_LSU_LIST) Failed:%s\n",
                              "Reply for OST_OPEN_LSU_LIST is NULL\n");
        // rep is read only when rc is STS_EOK.
        auto *rep = reply.as<ost_handle_reply>();
        if (rc == STS_EOK && rep->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
        } else if (rc == STS_EOK) {
            // The open-handle count rises only once the server has returned a handle, and
            // `counted` records that so closing lowers it exactly once.
            pgn_open_handle_inc();
            PLOG(LOG_DEBUG, session, "lsulistreply->lsulist_handle=%llx\n",
                 (unsigned long long)rep->handle);
            list->sh = sh;
            list->hold.take(sh);
            list->handle = rep->handle;
            list->counted = true;
            // The connection generation at open time lets pgn_close_lsu_list tell whether a failed
            // close happened on a later connection.
            list->conn_gen = ost_req_conn_generation(sh->conn);
            /* The host's until pgn_close_lsu_list. */
            *out = reinterpret_cast<sts_lsu_list_handle_t>(list.release());
        }
    }
    return op.exit(rc, "sh=%p, lsudef=%p, lsu_list_handle=%p", (void *)sh, (const void *)def,
                   (void *)*out);
}

int pgn_close_lsu_list(sts_lsu_list_handle_t h)
{
    pgn_lsu_list_t *list = pgn_lsu_list(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = session_of(sh);
    pgn_op_t op("pgn_close_lsu_list", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("lsuListHandle=%p, sh=%p", (void *)list, (void *)sh);
    if (list == nullptr || sh == nullptr)
        return STS_EINVAL;
    // When the server handle is already closed no request is sent: the list is uncounted and freed
    // locally and the close reports success.
    if (sh->closed.load()) {
        /* The server's session, and its list with it, went with the server
         * handle: only ours is left. */
        PLOG(LOG_WARNING, session, "LSU list %p outlived its server handle %p: freed\n",
             (void *)list, (void *)sh);
        uncount_lsu_list(list);
        std::unique_ptr<pgn_lsu_list_t> freed(list);
        return op.exit(STS_EOK, "%s", "");
    }
    int rc = STS_EOK;
    // The request carries the server's handle from OST_OPEN_LSU_LIST, not the host's pointer.
    ost_handle req{list->handle};
    ost_reply_t reply;
    rc = pgn_send_request(sh->conn, session, OST_CLOSE_LSU_LIST, &req, &reply,
                          "Message(OST_CLOSE_LSU_LIST) Send Failed: %s\n",
                          "Reply for OST_CLOSE_LSU_LIST is NULL\n");
    auto *rep = reply.as<ost_status_reply>();
    if (rc == STS_EOK && rep->status != 0) {
        PLOG(LOG_ERROR, session, "LSU List Reply 0x%08X\n", (unsigned)rep->status);
        /* The host gets an STS code, never the server's raw status. */
        rc = ostServerErrortoStsErr((uint32_t)rep->status);
    }
    // A failed close on a newer connection counts as success; e.g. opened at generation 3, now at
    // 4, close fails: the list is freed and STS_EOK returned.
    if (rc != STS_EOK && ost_req_conn_generation(sh->conn) != list->conn_gen) {
        /* The connection it was opened on is gone, and the server's list
         * with it: no close could ever succeed, and nothing is left open. */
        PLOG(LOG_WARNING, session, "LSU list %p went with its lost connection: freed\n",
             (void *)list);
        rc = STS_EOK;
    }
    // The count is lowered even when the close fails; the list stays allocated, so the host's
    // handle remains usable for another close.
    uncount_lsu_list(list);
    // The unique_ptr is the whole body of the if, so the list is deleted at once and only on
    // success.
    if (rc == STS_EOK)
        std::unique_ptr<pgn_lsu_list_t> freed(list); /* the host's handle ends here */
    return op.exit(rc, "%s", "");
}

int pgn_list_lsu(sts_lsu_list_handle_t h, char name[STS_MAX_LSU_NAME])
{
    pgn_lsu_list_t *list = pgn_lsu_list(h);
    pgn_server_handle_t *sh = list != nullptr ? list->sh : nullptr;
    const sts_session_t *session = session_of(sh);
    pgn_op_t op("pgn_list_lsu", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("lsuListHandle=%p, sh=%p", (void *)list, (void *)sh);
    if (list == nullptr || sh == nullptr || name == nullptr)
        return STS_EINVAL;
    int rc = STS_EOK;
    ost_handle req{list->handle};
    void *r = nullptr;
    // Sent directly so that an OST_R_OK exchange with a null reply can be read as the end of the
    // list.
    int orc = ostSendRequest(sh->conn, OST_LIST_LSU, &req, &r);
    auto *rep = static_cast<ost_lsu_info_reply *>(r);
    if (orc != OST_R_OK) {
        PLOG(LOG_ERROR, session, "Message(OST_LIST_LSU) Send Failed:%s\n", ost_result_str(orc));
        // `logged` only feeds the log line; the host gets request_result_to_sts(orc), the
        // transport mapping.
        int logged = ostServerErrortoStsErr((uint32_t)orc);
        rc = request_result_to_sts(orc);
        PLOG(LOG_ERROR, session, "Received error(%x) from server, OST2STS=%x, returning %x to NBU\n",
             (unsigned)orc, (unsigned)logged, (unsigned)rc);
    } else if (rep == nullptr) {
        // A null reply ends the listing: the host keeps calling until STS_ENO_MORE.
        rc = STS_ENO_MORE;
    } else if (rep->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)rep->status);
    } else {
        pgn_copy_text(name, STS_MAX_LSU_NAME, rep->info.lsu_def.lsu_name);
    }
    // The reply is freed after every outcome of the exchange.
    ostFreeReply(sh->conn, OST_LIST_LSU, rep);
    // The name is logged only on success; otherwise the buffer may hold nothing the call wrote.
    return op.exit(rc, "lsuListHandle=%p, lsuName=%s, sh=%p", (void *)list,
                   rc == STS_EOK ? name : "", (void *)sh);
}

int pgn_label_lsu(const sts_lsu_t *lsu, const char *label)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = session_of(sh);
    pgn_op_t op("pgn_label_lsu", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (lsu == nullptr || label == nullptr)
        return STS_EINVAL;
    char name[STS_MAX_LSU_NAME];
    char lab[STS_MAX_LSU_LABEL];
    // Bounded local copies; the request points at them, so they must live until the send returns.
    pgn_copy_text(name, sizeof name, lsu->lsu_name);
    pgn_copy_text(lab, sizeof lab, label);
    op.enter("lsu=%s, lsu_label=%s", name, lab);
    // Validated after enter so the failure is logged with the call; sh->conn is used only once
    // this passes.
    int rc = check_lsu_handle(lsu);
    if (rc == STS_EOK) {
        ost_label_lsu_request req{name, lab};
        ost_reply_t reply;
        rc = pgn_send_request(sh->conn, session, OST_LABEL_LSU, &req, &reply,
                              "Message Sending Failed:%s\n",
                              "Reply for OST_LABEL_LSU is NULL\n");
        auto *rep = reply.as<ost_status_reply>();
        if (rc == STS_EOK) {
            // The status, zero included, decides the result through ostServerErrortoStsErr.
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
        }
    }
    return op.exit(rc, "%s", "");
}

namespace {

/* The five figures and the log line every LSU information record ends with. */
template <typename INFO, typename SRC> void figures_to_host(const SRC &in, INFO *out,
                                                            const sts_session_t *session)
{
    out->capacity = in.capacity;
    out->lsu_counter2 = in.lsu_counter2;
    out->used = in.used;
    out->lsu_counter4 = in.lsu_counter4;
    out->lsu_counter5 = in.lsu_counter5;
    // Logs the names already written to `out`, so callers must fill server_name and the definition
    // before this.
    log_capacity(session, out->server_name, out->lsu_def.lsu_name, out->capacity, out->used);
}

void lsu_info_to_host(const ost_lsu_info_reply &rep, sts_lsu_info_v9_t *out,
                      const sts_session_t *session)
{
    pgn_copy_text(out->server_name, sizeof out->server_name, rep.info.server_name);
    // The v9 shape takes the definition and figures from the reply's nested info record.
    def_to_host(&rep.info.lsu_def, &out->lsu_def);
    figures_to_host(rep.info, out, session);
}

void lsu_info_to_host(const ost_lsu_info_v11_reply &rep, sts_lsu_info_v11_t *out,
                      const sts_session_t *session)
{
    // The v11 record and its definition are both marked 11; the base fields come through
    // def_to_host and the two extra words straight from the extended definition.
    out->version = 11;
    pgn_copy_text(out->server_name, sizeof out->server_name, rep.server_name);
    out->lsu_def.version = 11;
    def_to_host(&rep.lsu_def.lsu_base, &out->lsu_def);
    out->lsu_def.lsu_word5 = rep.lsu_def.lsu_word5;
    out->lsu_def.lsu_word6 = rep.lsu_def.lsu_word6;
    figures_to_host(rep, out, session);
}

/* The properties of one LSU in the version 9 or 11 shape: `msg` is asked
 * with the LSU name and its reply (REPLY) fills the host's record. */
template <typename REPLY, typename INFO>
int get_lsu_prop(const char *fn, uint32_t msg, const char *asking, const char *send_fmt,
                 const sts_lsu_t *lsu, INFO *out)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = session_of(sh);
    pgn_op_t op(fn, session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (lsu == nullptr || out == nullptr)
        return STS_EINVAL;
    char name[STS_MAX_LSU_NAME];
    pgn_copy_text(name, sizeof name, lsu->lsu_name);
    op.enter("lsu=%s, sh=%p", name, (void *)sh);
    int rc = check_lsu_handle(lsu);
    if (rc == STS_EOK) {
        // `asking` is a format with one %s, filled with the bounded LSU name.
        PLOG(LOG_DEBUG, session, asking, name);
        ost_name req{name};
        ost_reply_t reply;
        rc = pgn_send_request(sh->conn, session, msg, &req, &reply, send_fmt,
                              "Reply with LSU properties is NULL\n");
        // rep is dereferenced only when the exchange returned STS_EOK.
        const REPLY *rep = reply.as<REPLY>();
        if (rc == STS_EOK && rep->status != 0)
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
        else if (rc == STS_EOK)
            lsu_info_to_host(*rep, out, session);
    }
    return op.exit(rc, "lsu=%s, sh=%p", name, (void *)sh);
}

} // namespace

int pgn_get_lsu_prop_byname(const sts_lsu_t *lsu, sts_lsu_info_v9_t *out)
{
    // Version 9 record from OST_GET_LSU_PROP_BYNAME.
    return get_lsu_prop<ost_lsu_info_reply>("pgn_get_lsu_prop_byname", OST_GET_LSU_PROP_BYNAME,
                                            "Get props for lsu (%s)\n",
                                            "Message(OST_GET_LSU_PROP_BYNAME) send failed:%s\n",
                                            lsu, out);
}

int pgn_get_lsu_prop_byname_v11(const sts_lsu_t *lsu, sts_lsu_info_v11_t *out)
{
    // Version 11 record from OST_GET_LSU_PROP_BYNAME_V11.
    return get_lsu_prop<ost_lsu_info_v11_reply>(
        "pgn_get_lsu_prop_byname_v11", OST_GET_LSU_PROP_BYNAME_V11, "Get props for lsu v11 (%s)\n",
        "Message(OST_GET_LSU_PROP_BYNAME_V11) send failed:%s\n", lsu, out);
}

pgn_partner_step_t pgn_partner_store(pgn_partner_arrays_t *a, bool source, const char *server,
                                     const char *lsu)
{
    // A reference, so the increment below updates the arrays' own count of that kind.
    uint32_t &count = source ? a->nsrc : a->ntgt;
    uint32_t limit = source ? a->nsources : a->ntargets;
    // A full array ignores the entry, and DONE only when both are full; nsources 2, ntargets 1,
    // nsrc 2, ntgt 0 gives IGNORED for a source until a target fills ntgt.
    if (count >= limit) {
        bool other_full = source ? a->ntgt >= a->ntargets : a->nsrc >= a->nsources;
        return other_full ? PGN_PARTNER_DONE : PGN_PARTNER_IGNORED;
    }
    // count is below limit here, so the slot lies inside the caller's array.
    sts_repl_entry_t *e = source ? &a->sources[count] : &a->targets[count];
    pgn_copy_text(e->server_name, sizeof e->server_name, server);
    pgn_copy_text(e->lsu_name, sizeof e->lsu_name, lsu);
    count++;
    return PGN_PARTNER_STORED;
}

namespace {

/* One OST_LSU_REPL_PROP_LIST_V11 exchange: stores the partner it returns.
 * 0 with *more true while entries come; 0 with *more false at the end (or
 * once the array of the entry's kind is full); otherwise the failure. */
int next_partner(pgn_server_handle_t *sh, const char *name, uint64_t list_handle,
                 pgn_partner_arrays_t *a, bool *more)
{
    const sts_session_t *session = sh->log_ctx;
    *more = false;
    ost_handle lreq{list_handle};
    ost_reply_t list_reply;
    int rc = pgn_send_request(sh->conn, session, OST_LSU_REPL_PROP_LIST_V11, &lreq, &list_reply,
                              "Message(OST_LSU_REPL_PROP_LIST_V11) send failed:%s\n",
                              "List reply with LSU replication props is NULL\n");
    if (rc != STS_EOK)
        return rc; /* logged by pgn_send_request */
    auto *lrep = list_reply.as<ost_lsu_repl_prop_reply>();
    // This status marks the end of the list: success with *more false.
    if ((uint32_t)lrep->status == 0x21E0000Du)
        return STS_EOK;
    if (lrep->status != 0)
        return ostServerErrortoStsErr((uint32_t)lrep->status);
    // Type 1 is a source and 2 a target; any other ends the listing with STS_ESOFTWARE.
    if (lrep->repl_type != 1 && lrep->repl_type != 2) {
        PLOG(LOG_ERROR, session,
             "List reply with LSU replication props contains unexpected type: %d\n",
             lrep->repl_type);
        return STS_ESOFTWARE;
    }
    bool src = lrep->repl_type == 1;
    pgn_partner_step_t step = pgn_partner_store(a, src, lrep->server_name, lrep->lsu_name);
    if (step != PGN_PARTNER_STORED) {
        // The flag lives in the arrays, so each kind warns once per
        // pgn_get_lsu_replication_prop_v11 call.
        bool &warned = src ? a->src_warned : a->tgt_warned;
        if (!warned)
            PLOG(LOG_WARNING, session,
                 "More replication %s for lsu (%s) than the %u entries given; the rest is "
                 "ignored.\n",
                 src ? "sources" : "targets", name, src ? a->nsources : a->ntargets);
        warned = true;
        *more = step == PGN_PARTNER_IGNORED; /* the other kind may still come */
        return STS_EOK;
    }
    // The entry just stored, since pgn_partner_store has already raised the count.
    sts_repl_entry_t *e = src ? &a->sources[a->nsrc - 1] : &a->targets[a->ntgt - 1];
    // The prefix is added after storing; a name that no longer fits is cut and only logged.
    vendor_prefix_fixup(session, e->server_name);
    // Logs the running total of both kinds.
    PLOG(LOG_DEBUG, session, "List replication props for lsu (%s:%d)\n", name,
         (int)(a->nsrc + a->ntgt));
    *more = true;
    return STS_EOK;
}

/* Open, list to the end, close: the replication partners of `name`. */
int read_partners(pgn_server_handle_t *sh, char *name, pgn_partner_arrays_t *a)
{
    const sts_session_t *session = sh->log_ctx;
    PLOG(LOG_DEBUG, session, "Open replication props for lsu (%s)\n", name);
    // Limits are clamped to INT32_MAX for the request's signed fields; 3000000000 becomes
    // 2147483647.
    ost_lsu_repl_prop_open_request oreq{
        name, (int32_t)(a->nsources > INT32_MAX ? INT32_MAX : a->nsources),
        (int32_t)(a->ntargets > INT32_MAX ? INT32_MAX : a->ntargets)};
    ost_reply_t open_reply;
    int rc = pgn_send_request(sh->conn, session, OST_LSU_REPL_PROP_OPEN_V11, &oreq, &open_reply,
                              "Message(OST_LSU_REPL_PROP_OPEN_V11) send failed:%s\n",
                              "Open reply with LSU replication props is NULL\n");
    if (rc != STS_EOK)
        return rc;
    auto *orep = open_reply.as<ost_handle_reply>();
    // A failed open returns at once: there is no server handle to close.
    if (orep->status != 0)
        return ostServerErrortoStsErr((uint32_t)orep->status);
    uint64_t list_handle = orep->handle;

    PLOG(LOG_DEBUG, session, "List replication props for lsu (%s:%d)\n", name, 0);
    bool more = true;
    // Lists until the end, both arrays full, or a failure.
    while (rc == STS_EOK && more)
        rc = next_partner(sh, name, list_handle, a, &more);

    PLOG(LOG_DEBUG, session, "Close replication props for lsu (%s)\n", name);
    ost_handle creq{list_handle};
    ost_reply_t close_reply;
    // The close is sent even after a listing failure so the server's handle is released.
    int crc = pgn_send_request(sh->conn, session, OST_LSU_REPL_PROP_CLOSE_V11, &creq, &close_reply,
                               "Message(OST_LSU_REPL_PROP_CLOSE_V11) send failed:%s\n",
                               "Close reply with LSU replication props is NULL\n");
    // A failed close exchange replaces the listing's result.
    if (crc != STS_EOK)
        return crc;
    int32_t status = close_reply.as<ost_status_reply>()->status;
    // A non-zero close status also wins; otherwise the listing's result is returned. Entries
    // stored before any failure stay in the arrays.
    return status != 0 ? ostServerErrortoStsErr((uint32_t)status) : rc;
}

} // namespace

int pgn_get_lsu_replication_prop_v11(const sts_lsu_t *lsu, uint32_t nsources,
                                     sts_repl_entry_t *sources, uint32_t ntargets,
                                     sts_repl_entry_t *targets)
{
    pgn_server_handle_t *sh = lsu != nullptr ? pgn_sh(lsu->sh) : nullptr;
    const sts_session_t *session = session_of(sh);
    pgn_op_t op("pgn_get_lsu_replication_prop_v11", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    if (lsu == nullptr)
        return STS_EINVAL;
    char name[STS_MAX_LSU_NAME];
    pgn_copy_text(name, sizeof name, lsu->lsu_name);
    op.enter("lsu=%s, sh=%p", name, (void *)sh);
    int rc = STS_EOK;
    // Checks run in this order: handle, arrays, then connection.
    if (sh == nullptr) {
        PLOG(LOG_ERROR, session, "Server handle is Null\n");
        rc = STS_EINVAL;
    } else if ((nsources == 0 && ntargets == 0) || (nsources != 0 && sources == nullptr) ||
               (ntargets != 0 && targets == nullptr)) {
        PLOG(LOG_ERROR, session, "invalid target and/or source argument\n");
        rc = STS_EINVAL;
    } else if (sh->conn == nullptr) {
        PLOG(LOG_ERROR, session, "Server Handle has no Connection object\n");
        rc = STS_EINVAL;
    } else {
        // The stored counts and warned flags are not listed, so they start value-initialized or at
        // their member defaults, once for this call.
        pgn_partner_arrays_t a{sources, nsources, targets, ntargets};
        rc = read_partners(sh, name, &a);
    }
    return op.exit(rc, "lsu=%s, sh=%p", name, (void *)sh);
}
