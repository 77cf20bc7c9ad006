/*
 * stsctl_events.cpp - the events and async-copy commands (see
 * stsctl_events.h).
 */
#include "stsctl_events.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sts_codes.h"
#include "stsctl_out.h"

namespace {

using nlohmann::json;

std::string bounded(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

const sts_ops_v11_t *ops11(const stsctl_plugin_t &p)
{
    return p.info.op_version >= 11 ? static_cast<const sts_ops_v11_t *>(p.info.ops) : nullptr;
}

int needs_v11(const std::string &cmd)
{
    return stsctl_fail(STSCTL_EXIT_USAGE, "usage", cmd + " needs the version 11 table",
                       "run it with --api 11 (the default)");
}

/* The images of a detached payload, one JSON object each. */
json payload_images(const std::vector<uint8_t> &buf)
{
    const auto *hdr = reinterpret_cast<const sts_payload_header_t *>(buf.data());
    const auto *recs =
        reinterpret_cast<const sts_image_info_v11_t *>(buf.data() + STS_PAYLOAD_HEADER_SIZE);
    size_t room = (buf.size() - STS_PAYLOAD_HEADER_SIZE) / STS_PAYLOAD_RECORD_SIZE;
    json out = json::array();
    for (size_t i = 0; i < hdr->nfragments && i < room; i++) {
        const sts_image_info_v10_t &r = recs[i].info;
        out.push_back({{"image", bounded(r.img_def.img_basename, sizeof r.img_def.img_basename)},
                       {"date", bounded(r.img_def.img_date, sizeof r.img_def.img_date)},
                       {"lsu", bounded(r.img_info_text1024, sizeof r.img_info_text1024)},
                       {"size", r.img_size}});
    }
    return out;
}

/* One event as JSON, with its payload and deleted when asked. 0 or the
 * STS code of the failed step (*what names it). */
int one_event(const sts_ops_v11_t *ops, sts_server_handle_t sh, const sts_event_t &ev,
              const stsctl_events_opts_t &eo, json *out, std::string *what)
{
    bool detached = ev.ev_kind == STS_EVENT_DETACHED;
    *out = {{"seqno", ev.ev_seqno},
            {"kind", detached ? "detached" : "inline"},
            {"payload_bytes", detached ? ev.ev_body.detached.payload_len : 0}};
    if (eo.payload && detached && ev.ev_body.detached.payload_len >= STS_PAYLOAD_HEADER_SIZE +
                                                                       STS_PAYLOAD_RECORD_SIZE) {
        std::vector<uint8_t> buf(ev.ev_body.detached.payload_len);
        *what = "payload of event " + std::to_string(ev.ev_seqno);
        stsctl_watch_t w(*what);
        int rc = ops->get_event_payload(sh, buf.data(), &ev);
        if (rc != 0)
            return rc;
        (*out)["images"] = payload_images(buf);
    }
    if (eo.del) {
        *what = "delete event " + std::to_string(ev.ev_seqno);
        stsctl_watch_t w(*what);
        int rc = ops->delete_event(sh, &ev);
        if (rc != 0)
            return rc;
        (*out)["deleted"] = true;
    }
    return 0;
}

void print_events(const json &events, bool payload)
{
    if (events.empty()) {
        std::cout << "no events\n";
        return;
    }
    std::vector<std::vector<std::string>> rows{{"SEQ", "KIND", "PAYLOAD", "STATE"}};
    for (const json &e : events)
        rows.push_back({std::to_string(e["seqno"].get<uint64_t>()), e["kind"].get<std::string>(),
                        stsctl_iec(e["payload_bytes"].get<uint64_t>()),
                        e.value("deleted", false) ? "deleted" : "kept"});
    stsctl_print_table(rows, {0});
    if (!payload)
        return;
    for (const json &e : events)
        for (const json &i : e.value("images", json::array()))
            std::cout << "event " << e["seqno"].get<uint64_t>() << ": "
                      << i["lsu"].get<std::string>() << "/" << i["image"].get<std::string>()
                      << " " << i["date"].get<std::string>() << " "
                      << stsctl_iec(i["size"].get<uint64_t>()) << "\n";
}

/* The credential record of `o` (cleared by the caller). */
bool make_cred(const stsctl_server_opts_t &o, sts_cred_t *cred)
{
    memset(cred, 0, sizeof *cred);
    if (o.user.size() + 1 + o.password.size() + 1 > sizeof cred->data)
        return false;
    memcpy(cred->data, o.user.c_str(), o.user.size() + 1);
    memcpy(cred->data + o.user.size() + 1, o.password.c_str(), o.password.size() + 1);
    return true;
}

} // namespace

int stsctl_cmd_events(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_events_opts_t &eo)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("events");
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_cred_t cred;
    make_cred(o, &cred);
    sts_evc_handle_t evc = nullptr;
    int rc;
    {
        stsctl_watch_t w("open event channel of " + o.server);
        rc = ops->open_evchannel(&s.session, o.server.c_str(), &cred, "", nullptr, nullptr, 0,
                                 eo.from, &evc);
    }
    memset(&cred, 0, sizeof cred);
    if (rc != 0)
        return stsctl_fail_sts("open event channel of " + o.server, rc);
    json events = json::array();
    std::string what = "get event";
    for (;;) {
        sts_event_t ev;
        memset(&ev, 0, sizeof ev);
        {
            stsctl_watch_t w("get event");
            rc = ops->get_event(evc, &ev);
        }
        if (rc != 0)
            break;
        json e;
        what = "get event";
        rc = one_event(ops, s.sh, ev, eo, &e, &what);
        if (rc != 0)
            break;
        events.push_back(e);
    }
    int crc = ops->close_evchannel(evc);
    if (rc != STS_ENO_EVENTS)
        return stsctl_fail_sts(what + " of " + o.server, rc);
    if (crc != 0)
        return stsctl_fail_sts("close event channel of " + o.server, crc);
    rc = s.close();
    if (rc != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    stsctl_set_result({{"server", o.server}, {"events", events}});
    if (!o.json)
        print_events(events, eo.payload);
    return 0;
}

namespace {

sts_lsu_t lsu_ref(sts_server_handle_t sh, const std::string &name)
{
    sts_lsu_t l;
    memset(&l, 0, sizeof l);
    l.sh = sh;
    snprintf(l.lsu_name, sizeof l.lsu_name, "%s", name.c_str());
    return l;
}

sts_image_def_v10_t image_def(const std::string &name, const std::string &date)
{
    sts_image_def_v10_t d;
    memset(&d, 0, sizeof d);
    d.img_value0 = 7;
    snprintf(d.img_basename, sizeof d.img_basename, "%s", name.c_str());
    snprintf(d.img_date, sizeof d.img_date, "%s", date.c_str());
    return d;
}

/* Starts the copy and waits for its end; 0 or the STS code (*bytes: the
 * bytes copied). */
int copy_and_wait(const sts_ops_v11_t *ops, const sts_session_t *session,
                  const sts_async_image_t &src, const sts_async_image_t &tgt, uint64_t *bytes)
{
    sts_opid_t id = nullptr;
    int rc;
    {
        stsctl_watch_t w("start the copy");
        rc = ops->async_copy_image(&tgt, &src, &id, "", 0);
    }
    if (rc != 0)
        return rc;
    stsctl_note("copy started; waiting for its end");
    sts_async_result_t r;
    memset(&r, 0, sizeof r);
    /* The plugin polls the appliance every few seconds until the copy ends. */
    rc = ops->async_wait(session, id, 1, &r);
    *bytes = r.bytes_transferred;
    return rc != 0 ? rc : r.sts_error;
}

} // namespace

int stsctl_cmd_async_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                          const stsctl_image_opts_t &io, const stsctl_events_opts_t &eo)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("async-copy");
    open_server_t s, t;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_server_handle_t tsh = s.sh;
    if (eo.to_server != o.server) {
        stsctl_server_opts_t to = o;
        to.server = eo.to_server;
        if (open_server(p, to, &t) != 0)
            return 1;
        tsh = t.sh;
    }
    sts_lsu_t sl = lsu_ref(s.sh, o.lsu), tl = lsu_ref(tsh, eo.to_lsu);
    std::string to_image = eo.to_image.empty() ? io.image : eo.to_image;
    sts_image_def_v10_t sd = image_def(io.image, io.date), td = image_def(to_image, io.date);
    sts_async_image_t src{&sl, &sd}, tgt{&tl, &td};
    uint64_t bytes = 0;
    int rc = copy_and_wait(ops, &s.session, src, tgt, &bytes);
    std::string what = "copy of " + o.lsu + "/" + io.image + " to " + eo.to_server + " " +
                       eo.to_lsu + "/" + to_image;
    if (rc != 0)
        return stsctl_fail_sts(what, rc);
    if ((rc = t.close()) != 0 || (rc = s.close()) != 0)
        return stsctl_fail_sts("close server", rc);
    stsctl_set_result({{"source", {{"server", o.server}, {"lsu", o.lsu}, {"image", io.image}}},
                       {"target", {{"server", eo.to_server}, {"lsu", eo.to_lsu},
                                   {"image", to_image}}},
                       {"bytes", bytes}});
    if (stsctl_chatty())
        std::cout << what << ": " << bytes << " bytes (" << stsctl_iec(bytes) << ") copied\n";
    return 0;
}
