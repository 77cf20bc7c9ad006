/*
 * sim_handlers.cpp - the simulator's dispatch table: one handler per message
 * it serves (version, interfaces, identity, authorization, open and close,
 * server properties and configuration, user agent, status text, LSU lists,
 * properties, labels and replication partners).
 *
 * Handlers run on a server thread with sim->lock held; they fill the zeroed
 * reply record of their call and never touch the network.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ost_event_xdr.h"
#include "sim_async.h"
#include "sim_events.h"
#include "sim_copy.h"
#include "sim_images.h"
#include "sim_velt.h"
#include "sim_int.h"

char *sim_strdup(const std::string &s)
{
    // The malloc copy includes the terminating NUL, so reply records hold plain C strings. The
    // result is null when allocation fails.
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p != nullptr)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void sim_set_status(sim_call_t *call, uint32_t status)
{
    // A message without a reply record, such as the user agent, has nowhere to put a status.
    if (call->rep == nullptr)
        return;
    // Writes the status at the byte offset that the dispatch table recorded for this reply type,
    // so generic code can fail any message without knowing its record. memcpy avoids assuming
    // alignment.
    int32_t v = (int32_t)status;
    memcpy(static_cast<uint8_t *>(call->rep) + call->status_off, &v, sizeof v);
}

namespace {

template <typename T> const T *req_of(const sim_call_t *c) { return static_cast<const T *>(c->req); }
template <typename T> T *rep_of(sim_call_t *c) { return static_cast<T *>(c->rep); }

std::string str_of(const char *s) { return s != nullptr ? s : ""; }

/* Its own name, or a target server of targeted replication opened through
 * it ("<name>_<target server>_<target host>"). */
bool known_server(const sim_t *sim, const char *name)
{
    const std::string n = str_of(name), own = sim->cfg.name;
    if (n == own)
        return true;
    // The search for the second separator starts after "<name>_". With own name "app1":
    // "app1_srv2_host3" passes; "app1_srv2" fails for lack of a second '_'; "app1_srv2_" fails
    // because nothing follows it.
    size_t sep = n.find('_', own.size() + 1);
    return n.size() > own.size() + 1 && n.compare(0, own.size() + 1, own + "_") == 0 &&
           sep != std::string::npos && sep + 1 < n.size();
}

/* The identity bytes: the appliance name. */
void fill_id(const sim_t *sim, mi_server_id *id)
{
    // The identity is the name's bytes without a terminator. An empty name or a failed allocation
    // leaves a null pointer with length 0.
    const std::string &n = sim->cfg.name;
    id->server_id_len = (uint32_t)n.size();
    id->server_id_val = n.empty() ? nullptr : static_cast<uint8_t *>(calloc(n.size(), 1));
    if (id->server_id_val != nullptr)
        memcpy(id->server_id_val, n.data(), n.size());
    else
        id->server_id_len = 0;
}

void fill_server_info(const sim_t *sim, ost_server_info *info)
{
    info->server_name = sim_strdup(sim->cfg.name);
    info->srv_attr[0] = 0;
    info->srv_attr[1] = sim->cfg.max_conns;
    info->srv_attr[2] = 0;
    // Each configured capability bit b sets bit b % 32 of word b / 32, so bit 37 sets bit 5 of
    // srv_caps[1]. Bits outside the array are ignored. The bits are ORed into the zeroed reply.
    for (int bit : sim->cfg.cap_bits)
        if (bit >= 0 && bit < 32 * OST_SRV_CAPS_COUNT)
            info->srv_caps[bit / 32] |= 1u << (bit % 32);
    info->srv_text = sim_strdup("QUARVELIN simulated appliance");
}

void fill_lsu_def(const sim_lsu_t &l, ost_lsu_def *d)
{
    // lsu_value3 is only a placeholder here; fill_lsu_figures overwrites it with the reclaimable
    // bytes.
    d->lsu_name = sim_strdup(l.name);
    d->lsu_description = sim_strdup(l.description);
    d->lsu_text = sim_strdup("");
    d->lsu_value1 = l.capacity;
    d->lsu_value2 = 262144;
    d->lsu_value3 = 0;
    d->lsu_label = sim_strdup(l.label);
}

/* Reads an LSU for a properties reply; false (status set) when it is missing. */
bool load_lsu(sim_call_t *c, const char *name, sim_lsu_t *l)
{
    int rc = sim_store_lsu_get(c->sim->store, str_of(name), l);
    if (rc == SIM_STORE_OK)
        return true;
    // Missing LSUs give SIM_ERR_NOT_FOUND; every other store failure shares SIM_ERR(17).
    sim_set_status(c, rc == SIM_STORE_NOT_FOUND ? SIM_ERR_NOT_FOUND : SIM_ERR(17));
    return false;
}

/* The figures of an LSU: capacity, free, used (block-transfer images by
 * their unique stored bytes), bytes written and stored by block transfer,
 * and in the definition's third value the bytes the block-transfer store
 * could give back (its packs' unused bytes). */
template <typename R> void fill_lsu_figures(sim_t *sim, const sim_lsu_t &l, R *r, ost_lsu_def *d)
{
    // A template because both ost_lsu_info and ost_lsu_info_v11_reply use these field names. Used
    // space combines the LSU's recorded use with its block-transfer usage.
    sim_velt_usage_t u = sim_velt_lsu_usage(sim, l.name);
    uint64_t used = sim_velt_lsu_used(l.used, u);
    r->capacity = l.capacity;
    // Free space is clamped at zero. A capacity of 100 with 120 used reports 0 rather than
    // wrapping around.
    r->lsu_counter2 = l.capacity > used ? l.capacity - used : 0;
    r->used = used;
    r->lsu_counter4 = u.written;
    r->lsu_counter5 = u.stored;
    d->lsu_value3 = u.reclaimable;
}

void fill_lsu_info(sim_t *sim, const sim_lsu_t &l, ost_lsu_info *info)
{
    info->server_name = sim_strdup(sim->cfg.name);
    fill_lsu_def(l, &info->lsu_def);
    fill_lsu_figures(sim, l, info, &info->lsu_def);
}

/* ---- Server, version, authorization ------------------------------------- */

void h_no_op(sim_call_t *) {}

void h_get_version(sim_call_t *c)
{
    const auto *rq = req_of<ost_get_version_request>(c);
    auto *rp = rep_of<ost_get_version_reply>(c);
    // Intersects the client's version range with the supported one. With a client range of 5..12
    // and a supported range of 8..10, lo is 8 and hi is 10. A wanted 0 picks 10, 7 becomes 8, 11
    // becomes 10 and 9 stays 9.
    int lo = rq->pgn_min_version > OST_MIN_PROTOCOL ? rq->pgn_min_version : OST_MIN_PROTOCOL;
    int hi = rq->pgn_max_version < OST_MAX_PROTOCOL ? rq->pgn_max_version : OST_MAX_PROTOCOL;
    int want = rq->pgn_operating_version & 0xFFFF;
    // Ranges that do not overlap leave no common version.
    if (lo > hi) {
        rp->status = (int32_t)SIM_ERR_VERSION;
        return;
    }
    int op = want == 0 ? hi : want < lo ? lo : want > hi ? hi : want;
    // The configured protocol goes in the upper 16 bits and the chosen version in the lower:
    // protocol 3 with version 9 gives 0x00030009.
    rp->operating_version = (int32_t)(((uint32_t)c->sim->cfg.protocol << 16) | (uint32_t)op);
}

void h_interfaces(sim_call_t *c)
{
    auto *rp = rep_of<mi_interfaces_reply>(c);
    const auto &ifs = c->sim->ifaces;
    if (!ifs.empty()) {
        // One entry per configured interface. If the allocation fails, the list stays empty but
        // the identity is still filled.
        auto *v = static_cast<mi_interface *>(calloc(ifs.size(), sizeof(mi_interface)));
        if (v != nullptr) {
            for (size_t i = 0; i < ifs.size(); i++) {
                v[i].if_address = sim_strdup(ifs[i].address);
                v[i].if_value1 = ifs[i].value1;
                v[i].if_value2 = ifs[i].value2;
            }
            rp->interfaces.interfaces_val = v;
            rp->interfaces.interfaces_len = (uint32_t)ifs.size();
        }
    }
    fill_id(c->sim, &rp->server_id);
}

void h_identity(sim_call_t *c) { fill_id(c->sim, &rep_of<mi_identity_reply>(c)->server_id); }

void h_get_auth_attr(sim_call_t *c)
{
    const auto *rq = req_of<ost_int>(c);
    auto *rp = rep_of<ost_config_get_auth_attr_reply>(c);
    // Only the challenge method is offered. The fresh random challenge is kept in the session, so
    // OST_AUTHENTICATE_CLIENT must follow on the same session to use it.
    if (rq->value != OST_AUTH_CHALLENGE) {
        rp->status = (int32_t)SIM_ERR_NOT_SUPPORTED;
        return;
    }
    if (RAND_bytes(c->sess->challenge, OST_CHALLENGE_SIZE) != 1) {
        rp->status = (int32_t)SIM_ERR(17);
        return;
    }
    c->sess->challenged = true;
    rp->auth.auth_type = OST_AUTH_CHALLENGE;
    memcpy(rp->auth.challenge, c->sess->challenge, OST_CHALLENGE_SIZE);
}

/* MD5 over pass phrase (32 bytes, zero padded), challenge (64), zeros (32). */
bool auth_digest(const std::string &secret, const uint8_t *challenge, uint8_t out[OST_DIGEST_SIZE])
{
    uint8_t block[128] = {};
    // A pass phrase longer than 32 bytes counts only up to its 32nd byte. The rest of the block
    // stays zero.
    memcpy(block, secret.data(), secret.size() < 32 ? secret.size() : 32);
    memcpy(block + 32, challenge, OST_CHALLENGE_SIZE);
    unsigned int len = 0;
    // The digest also counts as failed if it is not exactly OST_DIGEST_SIZE bytes.
    return EVP_Digest(block, sizeof block, out, &len, EVP_md5(), nullptr) == 1 &&
           len == OST_DIGEST_SIZE;
}

void h_authenticate(sim_call_t *c)
{
    const auto *rq = req_of<ost_authenticate_client_request>(c);
    sim_t *sim = c->sim;
    bool ok = false;
    // Both methods require a configured, non-empty user that matches the request exactly.
    bool user_ok = !sim->user.empty() && str_of(rq->user) == sim->user;
    // The challenge method needs a pending challenge from OST_CONFIG_GET_AUTH_ATTR. Otherwise, and
    // for any other auth type, ok stays false.
    if (rq->auth_type == OST_AUTH_CHALLENGE && c->sess->challenged) {
        uint8_t want[OST_DIGEST_SIZE];
        ok = user_ok && auth_digest(sim->password, c->sess->challenge, want) &&
             memcmp(want, rq->digest, OST_DIGEST_SIZE) == 0;
    } else if (rq->auth_type == OST_AUTH_NONE) {
        // The plain method compares the credential directly with the configured password.
        ok = user_ok && str_of(rq->credential) == sim->password;
    }
    /* A challenge answers one attempt only. */
    c->sess->challenged = false;
    memset(c->sess->challenge, 0, sizeof c->sess->challenge);
    // Every attempt overwrites the flag, so a failed attempt also withdraws an earlier
    // authorization.
    c->sess->authorized = ok;
    if (!ok) {
        sim_log(sim, SIM_LOG_WARN, "authorization failed for user \"%s\"\n",
                str_of(rq->user).c_str());
        sim_set_status(c, SIM_ERR_AUTH);
    }
}

void h_open_server(sim_call_t *c)
{
    const auto *rq = req_of<ost_open_server_request>(c);
    // Authorization is checked first, so an unauthorized client learns nothing about server names.
    if (!c->sess->authorized) {
        sim_set_status(c, SIM_ERR_AUTH);
        return;
    }
    if (!known_server(c->sim, rq->server_name)) {
        sim_set_status(c, SIM_ERR_NO_SERVER);
        return;
    }
    // The session's opened flag is set for the caller and cleared again by OST_CLOSE_SERVER.
    c->sess->opened = true;
}

void h_close_server(sim_call_t *c)
{
    // Closing also drops every list handle and the image state of the session, so handles obtained
    // before the close become invalid.
    c->sess->opened = false;
    c->sess->lsu_lists.clear();
    c->sess->repl_lists.clear();
    sim_images_forget(c->sess);
}

void h_get_server_prop(sim_call_t *c)
{
    fill_server_info(c->sim, &rep_of<ost_get_server_prop_reply>(c)->info);
}

void h_get_server_prop_byname(sim_call_t *c)
{
    const auto *rq = req_of<ost_name>(c);
    auto *rp = rep_of<ost_get_server_prop_byname_reply>(c);
    if (!known_server(c->sim, rq->name)) {
        rp->status = (int32_t)SIM_ERR_NO_SERVER;
        return;
    }
    fill_server_info(c->sim, &rp->info);
}

void h_get_server_config(sim_call_t *c)
{
    const auto *rq = req_of<ost_name>(c);
    auto *rp = rep_of<ost_get_server_config_reply>(c);
    if (!known_server(c->sim, rq->name)) {
        rp->status = (int32_t)SIM_ERR_NO_SERVER;
        return;
    }
    // The configured server_config value is returned as it stands.
    rp->server_config = c->sim->cfg.server_config;
}

void h_user_agent(sim_call_t *c)
{
    sim_log(c->sim, SIM_LOG_INFO, "user agent: %s\n", str_of(req_of<ost_name>(c)->name).c_str());
}

void h_get_status_info(sim_call_t *c)
{
    const auto *rq = req_of<ost_int>(c);
    // Configured texts take precedence for every code, including OST_ADMIN_ALERT. An unknown code
    // yields an empty text.
    auto it = c->sim->status_texts.find((uint32_t)rq->value);
    std::string text = it != c->sim->status_texts.end() ? it->second : std::string();
    /* Its status about admin alerts: the alerts it recorded. */
    if (it == c->sim->status_texts.end() && (uint32_t)rq->value == OST_ADMIN_ALERT)
        text = sim_async_alerts_text(c->sim, 4000);
    rep_of<ost_text_reply>(c)->text = sim_strdup(text);
}

void h_translate_rep_ipaddr(sim_call_t *c)
{
    // The address is echoed back unchanged.
    rep_of<ost_text_reply>(c)->text = sim_strdup(str_of(req_of<ost_name>(c)->name));
}

/* ---- LSU ---------------------------------------------------------------- */

void h_open_lsu_list(sim_call_t *c)
{
    const auto *rq = req_of<ost_open_lsu_list_request>(c);
    auto *rp = rep_of<ost_handle_reply>(c);
    sim_list_t list;
    // The names are captured now, so LSUs added later are not listed. Without all_lsus the list
    // holds only the named LSU, and a missing name gives an empty list rather than an error.
    if (rq->all_lsus != 0) {
        if (sim_store_lsu_names(c->sim->store, &list.names) != SIM_STORE_OK) {
            rp->status = (int32_t)SIM_ERR(17);
            return;
        }
    } else {
        sim_lsu_t l;
        if (sim_store_lsu_get(c->sim->store, str_of(rq->lsu_def.lsu_name), &l) == SIM_STORE_OK)
            list.names.push_back(l.name);
    }
    // next_handle is shared by every session and by both list kinds, so a handle is never reused
    // for a different list within the simulator.
    uint64_t h = c->sim->next_handle++;
    c->sess->lsu_lists[h] = std::move(list);
    rp->handle = h;
}

// Returns one LSU per call by advancing pos. At the end it answers SIM_ERR_NO_MORE each time until
// the client closes the handle; an unknown handle gives SIM_ERR_INVALID.
void h_list_lsu(sim_call_t *c)
{
    auto *rp = rep_of<ost_lsu_info_reply>(c);
    auto it = c->sess->lsu_lists.find(req_of<ost_handle>(c)->handle);
    if (it == c->sess->lsu_lists.end()) {
        rp->status = (int32_t)SIM_ERR_INVALID;
        return;
    }
    sim_list_t &list = it->second;
    /* LSUs removed since the list was opened are skipped. */
    while (list.pos < list.names.size()) {
        sim_lsu_t l;
        int rc = sim_store_lsu_get(c->sim->store, list.names[list.pos++], &l);
        if (rc == SIM_STORE_OK) {
            fill_lsu_info(c->sim, l, &rp->info);
            return;
        }
    }
    rp->status = (int32_t)SIM_ERR_NO_MORE;
}

void h_close_lsu_list(sim_call_t *c)
{
    // Closing an unknown or already closed handle reports SIM_ERR_INVALID.
    if (c->sess->lsu_lists.erase(req_of<ost_handle>(c)->handle) == 0)
        sim_set_status(c, SIM_ERR_INVALID);
}

void h_get_lsu_prop(sim_call_t *c)
{
    sim_lsu_t l;
    if (load_lsu(c, req_of<ost_name>(c)->name, &l))
        fill_lsu_info(c->sim, l, &rep_of<ost_lsu_info_reply>(c)->info);
}

void h_get_lsu_prop_v11(sim_call_t *c)
{
    sim_lsu_t l;
    if (!load_lsu(c, req_of<ost_name>(c)->name, &l))
        return;
    // The v11 reply holds the figures itself and the definition under lsu_base, so the same
    // helpers fill it.
    auto *rp = rep_of<ost_lsu_info_v11_reply>(c);
    rp->server_name = sim_strdup(c->sim->cfg.name);
    fill_lsu_def(l, &rp->lsu_def.lsu_base);
    fill_lsu_figures(c->sim, l, rp, &rp->lsu_def.lsu_base);
}

void h_label_lsu(sim_call_t *c)
{
    const auto *rq = req_of<ost_label_lsu_request>(c);
    // An unknown LSU gives SIM_ERR_NOT_FOUND; other store failures give SIM_ERR(17).
    int rc = sim_store_lsu_label(c->sim->store, str_of(rq->lsu_name), str_of(rq->lsu_label));
    if (rc == SIM_STORE_NOT_FOUND)
        sim_set_status(c, SIM_ERR_NOT_FOUND);
    else if (rc != SIM_STORE_OK)
        sim_set_status(c, SIM_ERR(17));
}

void h_repl_open(sim_call_t *c)
{
    const auto *rq = req_of<ost_lsu_repl_prop_open_request>(c);
    auto *rp = rep_of<ost_handle_reply>(c);
    sim_lsu_t l;
    int rc = sim_store_lsu_get(c->sim->store, str_of(rq->lsu_name), &l);
    if (rc != SIM_STORE_OK) {
        rp->status = (int32_t)(rc == SIM_STORE_NOT_FOUND ? SIM_ERR_NOT_FOUND : SIM_ERR(17));
        return;
    }
    std::vector<sim_repl_t> all;
    if (sim_store_repl_list(c->sim->store, l.name, &all) != SIM_STORE_OK) {
        rp->status = (int32_t)SIM_ERR(17);
        return;
    }
    /* At most as many sources and targets as the client can take. */
    sim_list_t list;
    int src = 0, tgt = 0;
    // Keeps store order. Example: partners S1, T1, S2, T2 with source_count 1 and target_count 2
    // give S1, T1, T2. A count of zero or less excludes that type entirely.
    for (const sim_repl_t &r : all) {
        if (r.type == SIM_REPL_SOURCE && src < rq->source_count) {
            src++;
            list.partners.push_back(r);
        } else if (r.type == SIM_REPL_TARGET && tgt < rq->target_count) {
            tgt++;
            list.partners.push_back(r);
        }
    }
    uint64_t h = c->sim->next_handle++;
    c->sess->repl_lists[h] = std::move(list);
    rp->handle = h;
}

void h_repl_list(sim_call_t *c)
{
    auto *rp = rep_of<ost_lsu_repl_prop_reply>(c);
    auto it = c->sess->repl_lists.find(req_of<ost_handle>(c)->handle);
    if (it == c->sess->repl_lists.end()) {
        rp->status = (int32_t)SIM_ERR_INVALID;
        return;
    }
    sim_list_t &list = it->second;
    // An exhausted list keeps answering SIM_ERR_NO_MORE until it is closed.
    if (list.pos >= list.partners.size()) {
        rp->status = (int32_t)SIM_ERR_NO_MORE;
        return;
    }
    const sim_repl_t &r = list.partners[list.pos++];
    rp->server_name = sim_strdup(r.server);
    rp->lsu_name = sim_strdup(r.lsu);
    rp->repl_type = r.type;
}

void h_repl_close(sim_call_t *c)
{
    if (c->sess->repl_lists.erase(req_of<ost_handle>(c)->handle) == 0)
        sim_set_status(c, SIM_ERR_INVALID);
}

// An entry holds the message, its request record (nullptr means no request body), the reply
// record, the status offset within the reply, the open flag and the handler. Token pasting
// requires every reply type to have a matching _rec record.
#define OP(m, rq, rp, open, fn) {(m), (rq), &rp##_rec, offsetof(rp, status), (open), (fn)}

// Looked up by message id through sim_find_op. The user agent entry is written out by hand because
// OP cannot paste a null reply record; its status offset is 0.
const sim_op_t sim_ops[] = {
    OP(OST_NO_OP, &ost_int_rec, ost_status_reply, false, h_no_op),
    OP(OST_GET_VERSION, &ost_get_version_request_rec, ost_get_version_reply, false, h_get_version),
    OP(OST_INTERFACES, nullptr, mi_interfaces_reply, false, h_interfaces),
    OP(OST_DM_PORT, &ost_int_rec, ost_dm_port_reply, false, sim_h_dm_port),
    OP(OST_IDENTITY, nullptr, mi_identity_reply, false, h_identity),
    OP(OST_CONFIG_GET_AUTH_ATTR, &ost_int_rec, ost_config_get_auth_attr_reply, false,
       h_get_auth_attr),
    OP(OST_AUTHENTICATE_CLIENT, &ost_authenticate_client_request_rec, ost_status_reply, false,
       h_authenticate),
    OP(OST_OPEN_SERVER, &ost_open_server_request_rec, ost_open_server_reply, false, h_open_server),
    OP(OST_GET_SERVER_PROP_BYNAME, &ost_name_rec, ost_get_server_prop_byname_reply, false,
       h_get_server_prop_byname),
    OP(OST_CLOSE_SERVER, nullptr, ost_status_reply, true, h_close_server),
    OP(OST_GET_SERVER_PROP, nullptr, ost_get_server_prop_reply, true, h_get_server_prop),
    OP(OST_GET_SERVER_CONFIG, &ost_name_rec, ost_get_server_config_reply, true,
       h_get_server_config),
    OP(OST_GET_STATUS_INFO, &ost_int_rec, ost_text_reply, true, h_get_status_info),
    OP(OST_TRANSLATE_REP_IPADDR, &ost_name_rec, ost_text_reply, true, h_translate_rep_ipaddr),
    OP(OST_OPEN_LSU_LIST, &ost_open_lsu_list_request_rec, ost_handle_reply, true, h_open_lsu_list),
    OP(OST_LIST_LSU, &ost_handle_rec, ost_lsu_info_reply, true, h_list_lsu),
    OP(OST_CLOSE_LSU_LIST, &ost_handle_rec, ost_status_reply, true, h_close_lsu_list),
    OP(OST_GET_LSU_PROP_BYNAME, &ost_name_rec, ost_lsu_info_reply, true, h_get_lsu_prop),
    OP(OST_GET_LSU_PROP_BYNAME_V11, &ost_name_rec, ost_lsu_info_v11_reply, true,
       h_get_lsu_prop_v11),
    OP(OST_LABEL_LSU, &ost_label_lsu_request_rec, ost_status_reply, true, h_label_lsu),
    OP(OST_LSU_REPL_PROP_OPEN_V11, &ost_lsu_repl_prop_open_request_rec, ost_handle_reply, true,
       h_repl_open),
    OP(OST_LSU_REPL_PROP_LIST_V11, &ost_handle_rec, ost_lsu_repl_prop_reply, true, h_repl_list),
    OP(OST_LSU_REPL_PROP_CLOSE_V11, &ost_handle_rec, ost_status_reply, true, h_repl_close),
    OP(OST_CREATE_IMAGE, &ost_image_request_rec, ost_handle_reply, true, sim_h_create_image),
    OP(OST_CREATE_IMAGE_V2, &ost_image_request_rec, ost_image_v2_reply, true, sim_h_create_image),
    OP(OST_CREATE_IMAGE_V3, &ost_image_v3_request_rec, ost_image_v3_reply, true,
       sim_h_create_image),
    OP(OST_OPEN_IMAGE, &ost_image_request_rec, ost_handle_reply, true, sim_h_open_image),
    OP(OST_OPEN_IMAGE_V2, &ost_image_request_rec, ost_image_v2_reply, true, sim_h_open_image),
    OP(OST_OPEN_IMAGE_V3, &ost_image_v3_request_rec, ost_image_v3_reply, true, sim_h_open_image),
    OP(OST_CLOSE_IMAGE, &ost_close_image_request_rec, ost_status_reply, true, sim_h_close_image),
    OP(OST_DELETE_IMAGE, &ost_image_request_rec, ost_status_reply, true, sim_h_delete_image),
    OP(OST_GET_IMAGE_PROP, &ost_handle_rec, ost_image_info_reply, true, sim_h_get_image_prop),
    OP(OST_GET_IMAGE_PROP_BYNAME, &ost_image_byname_request_rec, ost_image_info_reply, true,
       sim_h_get_image_prop_byname),
    OP(OST_OPEN_IMAGE_LIST, &open_image_list_request_rec, ost_handle_reply, true,
       sim_h_open_image_list),
    OP(OST_LIST_IMAGE, &ost_handle_rec, ost_list_image_reply, true, sim_h_list_image),
    OP(OST_CLOSE_IMAGE_LIST, &ost_handle_rec, ost_status_reply, true, sim_h_close_image_list),
    OP(OST_RESERVE_LSUSPACE, &ost_image_count_request_rec, ost_status_reply, true,
       sim_h_reserve_lsuspace),
    OP(OST_WRITE_IMAGE, &ost_image_count_request_rec, ost_status_reply, true, sim_h_write_image),
    OP(OST_COPY_EXTENT, &ost_copy_extent_request_rec, ost_count_reply, true, sim_h_copy_extent),
    OP(OST_INCLUDE_IN_IMAGE, &ost_include_in_image_request_rec, ost_count_reply, true,
       sim_h_include_in_image),
    /* Block transfer (sim_velt_mi.cpp). */
    OP(MI_VELT_SET_EXTENT, &velt_set_extent_request_rec, ost_status_reply, true,
       sim_h_velt_set_extent),
    OP(MI_VELT_SET_EXTENT_V2, &velt_set_extent_v2_request_rec, ost_status_reply, true,
       sim_h_velt_set_extent),
    OP(MI_VELT_SET_EXTENT_V3, &velt_set_extent_v3_request_rec, ost_status_reply, true,
       sim_h_velt_set_extent),
    OP(MI_VELT_GET_EXTENT, &ost_image_count_request_rec, velt_get_extent_reply, true,
       sim_h_velt_get_extent),
    OP(MI_VELT_HOLD_TAG, &velt_tag_request_rec, ost_status_reply, true, sim_h_velt_hold_tag),
    OP(MI_VELT_DROP_TAG, &velt_tag_request_rec, ost_status_reply, true, sim_h_velt_drop_tag),
    /* Events, asynchronous copies, alerts, registration (sim_events.cpp,
     * sim_async.cpp). */
    OP(OST_GET_EVENT, &ost_get_event_request_rec, ost_get_event_reply, true, sim_h_get_event),
    OP(OST_GET_EVENT_PAYLOAD, &ost_get_event_request_rec, ost_get_event_payload_reply, true,
       sim_h_get_event_payload),
    OP(OST_DELETE_EVENT, &ost_delete_event_request_rec, ost_status_reply, true,
       sim_h_delete_event),
    OP(OST_ADD_DETACHED_EVENT, &ost_add_detached_event_request_rec, ost_handle_reply, true,
       sim_h_add_detached_event),
    OP(OST_ADD_DETACHED_EVENT_CONTD, &ost_add_detached_event_contd_request_rec, ost_status_reply,
       true, sim_h_add_detached_event_contd),
    OP(OST_ASYNC_COPY_IMAGE_V11, &ost_async_copy_image_request_rec, ost_text_reply, true,
       sim_h_async_copy),
    OP(OST_ASYNC_WAIT_V11, &ost_async_wait_request_rec, ost_async_wait_reply, true,
       sim_h_async_wait),
    OP(OST_ASYNC_CANCEL_V11, &ost_name_rec, ost_status_reply, true, sim_h_async_cancel),
    OP(MI_ADMIN_ALERT, &admin_alert_request_rec, ost_status_reply, true, sim_h_admin_alert),
    OP(OST_LSU_AUTOREP_REGISTER, &ost_autorep_register_request_rec, ost_status_reply, true,
       sim_h_autorep_register),
    /* The user agent has no reply body: the answer is the header alone. */
    {OST_USER_AGENT, &ost_name_rec, nullptr, 0, true, h_user_agent},
};

#undef OP

} // namespace

const sim_op_t *sim_find_op(uint32_t msg)
{
    // A linear scan in table order. A message listed twice would always resolve to its first
    // entry; an unknown message yields nullptr.
    for (const sim_op_t &op : sim_ops)
        if (op.msg == msg)
            return &op;
    return nullptr;
}
