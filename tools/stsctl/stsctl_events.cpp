/*
 * stsctl_events.cpp - the events, async-copy, wait, cancel and alerts
 * commands (see stsctl_events.h).
 */
#include "stsctl_events.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sts_codes.h"
#include "stsctl_out.h"

namespace {

using nlohmann::json;

// Fixed-width fields may fill their whole width without a NUL; strnlen stops at the width.
std::string bounded(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

// Null for tables older than 11; every command here tests it before calling anything.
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
    // The payload is a header followed by fixed-size records. room caps the loop, so an nfragments
    // larger than the buffer never reads past it. For example, a header plus 2.5 records' worth of
    // bytes gives room 2.
    const auto *hdr = reinterpret_cast<const sts_payload_header_t *>(buf.data());
    const auto *recs =
        reinterpret_cast<const sts_image_info_v11_t *>(buf.data() + STS_PAYLOAD_HEADER_SIZE);
    size_t room = (buf.size() - STS_PAYLOAD_HEADER_SIZE) / STS_PAYLOAD_RECORD_SIZE;
    json out = json::array();
    for (size_t i = 0; i < hdr->nfragments && i < room; i++) {
        // Only the version 10 info inside each version 11 record is read.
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
    // The size test also guarantees buf holds a header and one record, which payload_images relies
    // on.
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
    // Deleting comes after the payload read; a failed read returns first, so that event is not
    // deleted.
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
    // Image lines are listed after the table only when payloads were fetched.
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
    // On false the record stays all zero.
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
    // A nonzero result returns 1.
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_cred_t cred;
    // The return is not checked, so an oversize user and password open the channel with an
    // all-zero credential.
    make_cred(o, &cred);
    sts_evc_handle_t evc = nullptr;
    int rc;
    {
        stsctl_watch_t w("open event channel of " + o.server);
        // eo.from is passed as the channel's starting point.
        rc = ops->open_evchannel(&s.session, o.server.c_str(), &cred, "", nullptr, nullptr, 0,
                                 eo.from, &evc);
    }
    memset(&cred, 0, sizeof cred);
    if (rc != 0)
        return stsctl_fail_sts("open event channel of " + o.server, rc);
    json events = json::array();
    std::string what = "get event";
    // Reads until get_event fails; STS_ENO_EVENTS is the normal end of the stream.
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
        // Reset, because one_event changes what only when it reaches a payload or delete step.
        what = "get event";
        rc = one_event(ops, s.sh, ev, eo, &e, &what);
        if (rc != 0)
            break;
        events.push_back(e);
    }
    // The channel is closed before rc is judged, so it is closed on every path once opened.
    int crc = ops->close_evchannel(evc);
    // Any stop other than "no more events" fails the command, and the events gathered so far are
    // not output.
    if (rc != STS_ENO_EVENTS)
        return stsctl_fail_sts(what + " of " + o.server, rc);
    if (crc != 0)
        return stsctl_fail_sts("close event channel of " + o.server, crc);
    // The server is closed explicitly so its error can fail the command.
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
    // snprintf truncates an overlong name and always NUL-terminates it.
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

/* The plugin's control operation on an operation id (sts_host.h). */
int opid_ctl(const sts_ops_v11_t *ops, sts_server_handle_t sh, int action, sts_opid_t *id,
             std::string *text)
{
    // text goes in for import and comes back for export; with a null text, as for forget, nothing
    // is copied either way.
    sts_ioctl_opid_args_t a;
    memset(&a, 0, sizeof a);
    a.action = action;
    a.opid = id;
    if (text != nullptr)
        snprintf(a.text, sizeof a.text, "%s", text->c_str());
    int rc = ops->ioctl(sh, STS_IOCTL_ASYNC_OPID, &a);
    if (rc == 0 && text != nullptr)
        *text = bounded(a.text, sizeof a.text);
    return rc;
}

/* Waits (blocking or once); the id is released by the plugin when the copy
 * has ended, and forgotten here otherwise. 0 or the STS code; *r the
 * result record. */
int wait_copy(const sts_ops_v11_t *ops, const sts_session_t *session, sts_server_handle_t sh,
              sts_opid_t id, bool block, sts_async_result_t *r)
{
    // The result record is zeroed first, so a failed wait leaves zeros.
    memset(r, 0, sizeof *r);
    /* A blocking wait is bounded by the copy, not by --timeout: the plugin
     * polls the appliance every few seconds until it ends. */
    int rc = ops->async_wait(session, id, block ? 1 : 0, r);
    // The plugin releases the id only when the copy has ended, so a failed wait or a copy still
    // running has its id forgotten here.
    if (rc != 0 || r->sts_error == STS_EBUSY)
        opid_ctl(ops, sh, STS_OPID_FORGET, &id, nullptr);
    return rc;
}

/* What a wait found, for the result document and the summary line. */
nlohmann::json wait_result(const std::string &opid, const sts_async_result_t &r)
{
    // Any code other than EBUSY counts as done; callers reach this only after ruling out failures.
    return {{"opid", opid},
            {"state", r.sts_error == STS_EBUSY ? "running" : "done"},
            {"bytes", r.bytes_transferred}};
}

/* Opens the server and gives a live id for the server's operation `opid`
 * on it; 0 or the exit code after the report. */
int import_opid(const stsctl_plugin_t &p, const stsctl_server_opts_t &o, const std::string &opid,
                open_server_t *s, sts_opid_t *id)
{
    // The limit leaves room for the NUL in the ioctl's text field.
    if (opid.empty() || opid.size() >= STS_OPID_TEXT_MAX)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage",
                           "an operation id has 1 to " + std::to_string(STS_OPID_TEXT_MAX - 1) +
                               " characters",
                           "give the id async-copy printed");
    if (open_server(p, o, s) != 0)
        return 1;
    std::string text = opid;
    // Import turns the printed text back into a live id on this server handle.
    int rc = opid_ctl(ops11(p), s->sh, STS_OPID_IMPORT, id, &text);
    if (rc != 0)
        return stsctl_fail_sts("operation id " + opid, rc,
                               "give the id async-copy printed (at most 255 characters)");
    return 0;
}

/* The failure of an ended copy or of the wait itself. */
int copy_failed(const std::string &what, int rc, const sts_async_result_t &r)
{
    if (rc == STS_ENOENT)
        return stsctl_fail_sts(what, rc,
                               "the appliance does not know the id: it has ended and was waited "
                               "for or cancelled already, or the appliance restarted");
    // A wait that succeeded but found a failed copy reports the copy's own code.
    return stsctl_fail_sts(what, rc != 0 ? rc : r.sts_error);
}

} // namespace

int stsctl_cmd_async_copy(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                          const stsctl_image_opts_t &io, const stsctl_events_opts_t &eo)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("async-copy");
    // With neither TONAME nor TOLSU the appliance picks the targets; giving just one of them is a
    // usage error.
    bool to_targets = eo.to_server.empty();
    if (to_targets && !eo.to_lsu.empty())
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "TOLSU needs TONAME",
                           "give TONAME TOLSU, or neither to replicate to LSU's replication "
                           "targets");
    if (!to_targets && eo.to_lsu.empty())
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "TONAME needs TOLSU",
                           "give TONAME TOLSU, or neither to replicate to LSU's replication "
                           "targets");
    open_server_t s, t;
    if (open_server(p, o, &s) != 0)
        return 1;
    // The source's handle is reused when the target is the same server.
    sts_server_handle_t tsh = s.sh;
    if (!to_targets && eo.to_server != o.server) {
        stsctl_server_opts_t to = o;
        to.server = eo.to_server;
        if (open_server(p, to, &t) != 0)
            return 1;
        tsh = t.sh;
    }
    sts_lsu_t sl = lsu_ref(s.sh, o.lsu), tl = lsu_ref(tsh, eo.to_lsu);
    std::string to_image = eo.to_image.empty() ? io.image : eo.to_image;
    sts_image_def_v10_t sd = image_def(io.image, io.date), td = image_def(to_image, io.date);
    /* Without a target LSU the appliance replicates the image to the
     * source LSU's replication targets. */
    sts_async_image_t src{&sl, &sd}, tgt{to_targets ? nullptr : &tl, &td};
    std::string where = to_targets ? "the replication targets of " + o.lsu
                                   : eo.to_server + " " + eo.to_lsu + "/" + to_image;
    std::string what = "copy of " + o.lsu + "/" + io.image + " to " + where;
    sts_opid_t id = nullptr;
    int rc;
    {
        stsctl_watch_t w("start the " + what);
        // The copy only starts here; id identifies it for export, wait or forget.
        rc = ops->async_copy_image(&tgt, &src, &id, "", 0);
    }
    if (rc != 0)
        return stsctl_fail_sts(what, rc);
    std::string opid;
    // The exported text is what wait and cancel later import. Its failure is checked on the
    // no-wait path, where that text is all the user keeps.
    int xrc = opid_ctl(ops, s.sh, STS_OPID_EXPORT, &id, &opid);
    nlohmann::json res = {
        {"source", {{"server", o.server}, {"lsu", o.lsu}, {"image", io.image}}},
        {"target", to_targets ? nlohmann::json{{"replication_targets", true}, {"image", to_image}}
                              : nlohmann::json{{"server", eo.to_server}, {"lsu", eo.to_lsu},
                                               {"image", to_image}}},
        {"opid", opid}};
    if (!eo.wait) {
        /* The copy goes on in the appliance; this process lets its id go. */
        int frc = opid_ctl(ops, s.sh, STS_OPID_FORGET, &id, nullptr);
        if (xrc != 0 || frc != 0)
            return stsctl_fail_sts("operation id of the " + what, xrc != 0 ? xrc : frc);
        // The target server closes before the source; the first failure stops and is reported.
        if ((rc = t.close()) != 0 || (rc = s.close()) != 0)
            return stsctl_fail_sts("close server", rc);
        stsctl_set_result(res);
        if (!stsctl_out.json)
            std::cout << opid << "\n";
        if (stsctl_chatty())
            std::cerr << what << " started; stsctl wait " << o.server << " " << opid
                      << " waits for it\n";
        return 0;
    }
    stsctl_note("copy %s started; waiting for its end", opid.c_str());
    sts_async_result_t r;
    // A blocking wait releases the id when the copy ends.
    rc = wait_copy(ops, &s.session, s.sh, id, true, &r);
    if (rc != 0 || r.sts_error != 0)
        return copy_failed(what, rc, r);
    if ((rc = t.close()) != 0 || (rc = s.close()) != 0)
        return stsctl_fail_sts("close server", rc);
    // Adds opid, state and bytes to the source and target already in res.
    res.update(wait_result(opid, r));
    stsctl_set_result(res);
    if (stsctl_chatty())
        std::cout << what << ": " << r.bytes_transferred << " bytes ("
                  << stsctl_iec(r.bytes_transferred) << ") copied\n";
    return 0;
}

int stsctl_cmd_wait(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                    const stsctl_events_opts_t &eo)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("wait");
    open_server_t s;
    sts_opid_t id = nullptr;
    int ec = import_opid(p, o, eo.opid, &s, &id);
    if (ec != 0)
        return ec;
    sts_async_result_t r;
    // With no_block the wait checks once and returns.
    int rc = wait_copy(ops, &s.session, s.sh, id, !eo.no_block, &r);
    std::string what = "copy " + eo.opid + " on " + o.server;
    // Unlike async-copy, EBUSY is not a failure here; it is reported as "running".
    if (rc != 0 || (r.sts_error != 0 && r.sts_error != STS_EBUSY))
        return copy_failed(what, rc, r);
    if ((rc = s.close()) != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    stsctl_set_result(wait_result(eo.opid, r));
    if (!stsctl_out.json)
        std::cout << what << ": " << (r.sts_error == STS_EBUSY ? "running, " : "done, ")
                  << r.bytes_transferred << " bytes (" << stsctl_iec(r.bytes_transferred)
                  << ") copied\n";
    return 0;
}

int stsctl_cmd_cancel(const stsctl_plugin_t &p, const stsctl_server_opts_t &o,
                      const stsctl_events_opts_t &eo)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("cancel");
    open_server_t s;
    sts_opid_t id = nullptr;
    int ec = import_opid(p, o, eo.opid, &s, &id);
    if (ec != 0)
        return ec;
    int rc;
    {
        stsctl_watch_t w("cancel " + eo.opid);
        rc = ops->async_cancel(&s.session, id);
    }
    std::string what = "cancel of copy " + eo.opid + " on " + o.server;
    if (rc != 0) {
        opid_ctl(ops, s.sh, STS_OPID_FORGET, &id, nullptr); /* a refused cancel keeps it */
        // Zeroed, so copy_failed falls back to rc.
        sts_async_result_t none{};
        return copy_failed(what, rc, none);
    }
    if ((rc = s.close()) != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    stsctl_set_result({{"opid", eo.opid}, {"cancelled", true}});
    if (stsctl_chatty())
        std::cout << "copy " << eo.opid << " cancelled (a copy that had ended keeps its image)\n";
    return 0;
}

namespace {

/* One alert line of the appliance's status text ("created\ttype\tseconds\t
 * image\tpid\ttext"); false for a line of another shape. */
bool parse_alert(const std::string &line, nlohmann::json *out)
{
    // Five tab-ended numeric fields, then the text, which may itself hold tabs. For example,
    // "100\t2\t30\t5\t1234\tdisk full" gives recorded 100, type 2, seconds 30, server_image 5, pid
    // 1234 and text "disk full".
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 5; i++) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos)
            return false;
        f.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    char *end = nullptr;
    std::vector<uint64_t> v;
    for (const std::string &x : f) {
        v.push_back(strtoull(x.c_str(), &end, 10));
        // The empty check is needed because strtoull on "" leaves end at the NUL and would pass.
        if (x.empty() || *end != '\0')
            return false;
    }
    *out = {{"recorded", v[0]}, {"type", v[1]},         {"seconds", v[2]},
            {"server_image", v[3]}, {"pid", v[4]}, {"text", line.substr(at)}};
    return true;
}

std::string utc_time(uint64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[32];
    // The time is shown in UTC; the 19-character format fits buf.
    gmtime_r(&tt, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void print_alerts(const nlohmann::json &alerts, uint64_t total)
{
    if (alerts.empty()) {
        std::cout << "no admin alerts\n";
        return;
    }
    std::vector<std::vector<std::string>> rows{{"RECORDED (UTC)", "TYPE", "SECONDS", "IMAGE",
                                                "PID", "TEXT"}};
    for (const nlohmann::json &a : alerts)
        rows.push_back({utc_time(a["recorded"].get<uint64_t>()),
                        std::to_string(a["type"].get<uint64_t>()),
                        std::to_string(a["seconds"].get<uint64_t>()),
                        std::to_string(a["server_image"].get<uint64_t>()),
                        std::to_string(a["pid"].get<uint64_t>()), a["text"].get<std::string>()});
    stsctl_print_table(rows, {1, 2, 3, 4});
    // The note appears when the appliance counted more alerts than were parsed.
    if (total > alerts.size())
        std::cout << "(the newest " << alerts.size() << " of " << total << " alerts)\n";
}

} // namespace

int stsctl_cmd_alerts(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    const sts_ops_v11_t *ops = ops11(p);
    if (ops == nullptr)
        return needs_v11("alerts");
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    // Zero-filled, so text shorter than the buffer is NUL-terminated; all stops at the first NUL.
    std::vector<char> text(8192, '\0');
    sts_ioctl_status_args_t a;
    memset(&a, 0, sizeof a);
    a.msg = STS_STATUS_ADMIN_ALERTS;
    a.text = text.data();
    a.text_size = text.size();
    int rc;
    {
        stsctl_watch_t w("admin alerts of " + o.server);
        rc = ops->ioctl(s.sh, STS_IOCTL_STATUS_TEXT, &a);
    }
    if (rc != 0)
        return stsctl_fail_sts("admin alerts of " + o.server, rc);
    if ((rc = s.close()) != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    /* "alerts TOTAL shown N", then one line per alert; another appliance's
     * text is shown as it is. */
    std::string all(text.data());
    unsigned long long total = 0, shown = 0;
    nlohmann::json alerts = nlohmann::json::array();
    // Only text starting with the "alerts TOTAL shown N" header is parsed; shown is read but not
    // used.
    bool ours = sscanf(all.c_str(), "alerts %llu shown %llu", &total, &shown) == 2;
    // Starts at the first newline, skipping the header, and ends at a trailing newline. For
    // example, "alerts 3 shown 2\nL1\nL2\n" parses L1 and L2, and lines of another shape are
    // dropped.
    for (size_t at = all.find('\n'); ours && at != std::string::npos && at + 1 < all.size();) {
        size_t end = all.find('\n', at + 1);
        nlohmann::json one;
        // On the last line end is npos, which substr takes as "to the end".
        if (parse_alert(all.substr(at + 1, end == std::string::npos ? end : end - at - 1), &one))
            alerts.push_back(one);
        at = end;
    }
    // Text of another shape is passed through raw, and an empty text becomes a "no admin alerts
    // reported" line.
    if (!ours) {
        stsctl_set_result({{"server", o.server}, {"status_text", all}});
        if (!stsctl_out.json)
            std::cout << (all.empty() ? "no admin alerts reported" : all) << "\n";
        return 0;
    }
    // total comes from the header, not from the count of parsed lines.
    stsctl_set_result({{"server", o.server}, {"total", total}, {"alerts", alerts}});
    if (!stsctl_out.json)
        print_alerts(alerts, total);
    return 0;
}
