/*
 * stsctl_server.cpp - server, LSU list, LSU properties and label commands.
 */
#include "stsctl_server.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_diag.h"
#include "sts_codes.h"
#include "stsctl_net.h"
#include "stsctl_out.h"

namespace {

using nlohmann::json;

// Fixed-size char fields from the plugin need not end in NUL; strnlen bounds the copy at the field
// width, so a full field yields exactly `width` characters.
std::string bounded(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

json server_info_json(const sts_server_info_t &i)
{
    std::vector<int> caps;
    // Capability bits are numbered across STS_CAPABILITY_WORDS 32-bit words, so bit 35 is bit 3 of
    // word 1. Only the numbers of the set bits are listed.
    for (int bit = 0; bit < 32 * STS_CAPABILITY_WORDS; bit++)
        if (i.capabilities[bit / 32] & (1u << (bit % 32)))
            caps.push_back(bit);
    std::vector<int> flags(i.flag, i.flag + 8);
    // "attributes" repeats max_connections as its middle value, as the text output of
    // stsctl_cmd_server does.
    return {{"name", bounded(i.name, sizeof i.name)},
            {"attributes", {i.value1, i.max_connections, i.value3}},
            {"max_connections", i.max_connections},
            {"capabilities", caps},
            {"flags", flags},
            {"text", bounded(i.text, sizeof i.text)}};
}

// Serves both the version 9 and version 11 LSU definitions, which share these field names. Version
// 11's two extra words are appended later by lsu_props.
template <typename D> json lsu_def_json(const D &d)
{
    return {{"name", bounded(d.lsu_name, sizeof d.lsu_name)},
            {"description", bounded(d.lsu_description, sizeof d.lsu_description)},
            {"label", bounded(d.lsu_label, sizeof d.lsu_label)},
            {"words", {d.lsu_word1, d.lsu_word2, d.lsu_word3, d.lsu_word4}},
            {"values", {d.lsu_value1, d.lsu_value2, d.lsu_value3}}};
}

/* The appliance reports the bytes written to the LSU by block transfer in
 * the fourth figure and the unique bytes they occupy in its deduplicating
 * store in the fifth; the ratio is null without block-transfer data. The
 * definition's third value is what its store could give back. */
template <typename I> json lsu_info_json(const I &i)
{
    json ratio = nullptr;
    // Division happens only when bytes were stored: 300 written and 100 stored give 3.0, while
    // nothing stored leaves JSON null.
    if (i.lsu_counter5 > 0)
        ratio = (double)i.lsu_counter4 / (double)i.lsu_counter5;
    return {{"server", bounded(i.server_name, sizeof i.server_name)},
            {"lsu", lsu_def_json(i.lsu_def)},
            {"capacity", i.capacity},
            {"free", i.lsu_counter2},
            {"used", i.used},
            {"dedup",
             {{"written", i.lsu_counter4},
              {"stored", i.lsu_counter5},
              {"ratio", ratio},
              {"reclaimable", i.lsu_def.lsu_value3}}}};
}

/* The management connection as stsctl's own connection, made with the
 * plugin's TLS files and settings, finds it (diag_mgmt_probe). */
json connection_json(const stsctl_plugin_t &p, const std::string &name)
{
    std::string server, host;
    // Only the host part of the server name is probed, with the plugin's operation-table version.
    stsctl_split_name(name, &server, &host);
    diag_mgmt_t m = diag_mgmt_probe(host, (int)p.info.op_version, 10);
    // A failed probe is described, not reported as a failure: the command still succeeds, and the
    // text output shows the error as its management line.
    if (!m.connected)
        return {{"connected", false}, {"error", m.error}};
    return {{"connected", true},   {"tls", m.tls},
            {"tls_version", m.tls_version}, {"cipher", m.cipher},
            {"text", stsctl_tls_text(m)},   {"protocol", m.negotiated},
            {"server_protocol", m.server_protocol}};
}

/* LSU properties in the shape of the table handed out: 0 or the STS code. */
int lsu_props(const stsctl_plugin_t &p, sts_server_handle_t sh, const std::string &lsu, json *out)
{
    sts_lsu_t ref;
    memset(&ref, 0, sizeof ref);
    ref.sh = sh;
    // snprintf truncates a name longer than the field and always leaves a NUL; the rest of the
    // zeroed reference stays zero.
    snprintf(ref.lsu_name, sizeof ref.lsu_name, "%s", lsu.c_str());
    // Tables from version 11 on are read through the v11 layout, which adds record versions and
    // two more definition words; older tables use the v9 layout.
    if (p.info.op_version >= 11) {
        const auto *ops = static_cast<const sts_ops_v11_t *>(p.info.ops);
        sts_lsu_info_v11_t info;
        memset(&info, 0, sizeof info);
        int rc = ops->get_lsu_prop_byname(&ref, &info);
        // The STS code goes back unreported, so the caller chooses the message (stsctl_fail_lsu or
        // stsctl_fail_sts).
        if (rc != 0)
            return rc;
        *out = lsu_info_json(info);
        (*out)["version"] = info.version;
        (*out)["lsu"]["version"] = info.lsu_def.version;
        (*out)["lsu"]["words"].push_back(info.lsu_def.lsu_word5);
        (*out)["lsu"]["words"].push_back(info.lsu_def.lsu_word6);
        return 0;
    }
    sts_lsu_info_v9_t info;
    memset(&info, 0, sizeof info);
    int rc = stsctl_ops(&p)->get_lsu_prop_byname(&ref, &info);
    if (rc != 0)
        return rc;
    *out = lsu_info_json(info);
    (*out)["version"] = 9;
    return 0;
}

/* Replication partners (version 11 table only): 0 or the STS code. */
int lsu_partners(const stsctl_plugin_t &p, sts_server_handle_t sh, const std::string &lsu,
                 json *out)
{
    *out = {{"sources", json::array()}, {"targets", json::array()}};
    // Older tables have no replication call, so the result is two empty lists and success.
    if (p.info.op_version < 11)
        return 0;
    const auto *ops = static_cast<const sts_ops_v11_t *>(p.info.ops);
    sts_lsu_t ref;
    memset(&ref, 0, sizeof ref);
    ref.sh = sh;
    snprintf(ref.lsu_name, sizeof ref.lsu_name, "%s", lsu.c_str());
    // There is room for 16 entries per direction. Zeroing them first lets unused slots be
    // recognised by an empty server name.
    const uint32_t n = 16;
    std::vector<sts_repl_entry_t> src(n), tgt(n);
    memset(src.data(), 0, n * sizeof(sts_repl_entry_t));
    memset(tgt.data(), 0, n * sizeof(sts_repl_entry_t));
    int rc = ops->get_lsu_replication_prop(&ref, n, src.data(), n, tgt.data());
    if (rc != 0)
        return rc;
    // Loops over pointers to both vectors and picks the JSON key by which vector the pointer
    // addresses.
    for (auto *v : {&src, &tgt})
        for (const sts_repl_entry_t &e : *v)
            if (e.server_name[0] != '\0')
                (*out)[v == &src ? "sources" : "targets"].push_back(
                    {{"server", bounded(e.server_name, sizeof e.server_name)},
                     {"lsu", bounded(e.lsu_name, sizeof e.lsu_name)}});
    return 0;
}

void print_lsu_text(const json &j)
{
    // Expects the object shape built by lsu_props, with "lsu", "dedup" and the size keys.
    const json &d = j["lsu"];
    printf("%s\n", d["name"].get<std::string>().c_str());
    printf("  server:       %s\n", j["server"].get<std::string>().c_str());
    printf("  label:        %s\n", d["label"].get<std::string>().c_str());
    printf("  description:  %s\n", d["description"].get<std::string>().c_str());
    for (const char *k : {"capacity", "used", "free"}) {
        uint64_t v = j[k].get<uint64_t>();
        // The key and its colon are padded to 13 columns, so the values line up with the fixed
        // labels above.
        printf("  %-13s %s (%" PRIu64 " bytes)\n", (std::string(k) + ":").c_str(),
               stsctl_iec(v).c_str(), v);
    }
    const json &dd = j["dedup"];
    // The ratio is null when nothing was stored, and then the dedup line is left out.
    if (!dd["ratio"].is_null())
        printf("  dedup ratio:  %.2f (%s written, %s stored)\n", dd["ratio"].get<double>(),
               stsctl_iec(dd["written"].get<uint64_t>()).c_str(),
               stsctl_iec(dd["stored"].get<uint64_t>()).c_str());
    // value() falls back to 0 if the key is absent, and the reclaimable line is printed only for a
    // positive amount.
    uint64_t rec = dd.value("reclaimable", (uint64_t)0);
    if (rec > 0)
        printf("  reclaimable:  %s (%" PRIu64 " bytes)\n", stsctl_iec(rec).c_str(), rec);
    printf("  record:       version %d\n", j["version"].get<int>());
}

} // namespace

int open_server(const stsctl_plugin_t &p, const stsctl_server_opts_t &o, open_server_t *s)
{
    s->ops = stsctl_ops(&p);
    sts_cred_t cred;
    memset(&cred, 0, sizeof cred);
    // The credential is the user name, a NUL, the password and a NUL, all inside cred.data. So
    // together they may have sizeof cred.data - 2 bytes; user "ab" with password "xyz" takes
    // 2+1+3+1 = 7.
    if (o.user.size() + 1 + o.password.size() + 1 > sizeof cred.data)
        return stsctl_fail(STSCTL_EXIT_USAGE, "usage", "user name and password are too long",
                           "together they may have at most " +
                               std::to_string(sizeof cred.data - 2) + " bytes");
    memcpy(cred.data, o.user.c_str(), o.user.size() + 1);
    memcpy(cred.data + o.user.size() + 1, o.password.c_str(), o.password.size() + 1);
    // Printed only with -v.
    stsctl_note("opening %s as %s", o.server.c_str(), o.user.empty() ? "(no user)" : o.user.c_str());
    int rc;
    {
        // The braces limit w's lifetime to the open_server call.
        stsctl_watch_t w("open server " + o.server);
        rc = s->ops->open_server(&s->session, o.server.c_str(), &cred, "", &s->sh);
    }
    // The buffer holding the password is cleared whether the open succeeded or not.
    memset(&cred, 0, sizeof cred);
    if (rc == 0)
        return 0;
    // Clearing sh keeps the destructor of *s from closing a server that never opened.
    s->sh = nullptr;
    const char *kind = nullptr;
    // For connection-class codes, stsctl_explain_connection may supply a more specific message and
    // hint. If it returns false, the generic report below is used.
    if (stsctl_exit_of(rc, &kind) == STSCTL_EXIT_CONNECTION) {
        std::string msg, hint;
        if (stsctl_explain_connection(o.server, &msg, &hint))
            return stsctl_fail(STSCTL_EXIT_CONNECTION, "connection",
                               "open server " + o.server + " failed: " + msg, hint, rc);
    }
    // An authentication failure with no user gets a hint about the missing user instead of the
    // generic credential advice.
    if (rc == STS_EAUTH && o.user.empty())
        return stsctl_fail_sts("open server " + o.server, rc,
                               "no user was given: use --user or STS_USER");
    return stsctl_fail_sts("open server " + o.server, rc);
}

int stsctl_fail_lsu(const stsctl_server_opts_t &o, const std::string &what, int rc)
{
    if (rc == STS_ENOENT)
        return stsctl_fail_sts(what, rc,
                               "no LSU \"" + o.lsu + "\" on " + o.server +
                                   ": stsctl lsus " + o.server + " lists them");
    return stsctl_fail_sts(what, rc);
}

int stsctl_cmd_server(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    // open_server has already reported the failure.
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_server_info_t info;
    memset(&info, 0, sizeof info);
    int rc = s.ops->get_server_prop(s.sh, &info);
    if (rc != 0)
        return stsctl_fail_sts("server properties of " + o.server, rc);
    // Closing explicitly lets a close failure be reported. The server is closed before the
    // management probe, which makes its own connection.
    rc = s.close();
    if (rc != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    json props = server_info_json(info);
    // Every failing step returns above, so reaching here means all three gave 0.
    json status = {{"open", 0}, {"properties", 0}, {"close", 0}};
    json conn = connection_json(p, o.server);
    stsctl_set_result(
        {{"server", o.server}, {"properties", props}, {"status", status}, {"connection", conn}});
    // In JSON mode stsctl_finish prints the result, and nothing is printed here.
    if (o.json)
        return 0;
    printf("%s\n", o.server.c_str());
    printf("  name:             %s\n", props["name"].get<std::string>().c_str());
    printf("  max connections:  %d\n", info.max_connections);
    printf("  attributes:       %d %d %d\n", info.value1, info.max_connections, info.value3);
    printf("  capabilities:    ");
    for (int bit : props["capabilities"])
        printf(" %d", bit);
    printf("\n  flags:           ");
    for (int f : info.flag)
        printf(" %d", f);
    printf("\n  text:             %s\n", props["text"].get<std::string>().c_str());
    printf("  status:           open 0 (OK), properties 0 (OK), close 0 (OK)\n");
    if (!conn["connected"].get<bool>()) {
        printf("  management:       %s\n", conn["error"].get<std::string>().c_str());
        return 0;
    }
    printf("  management:       %s\n", conn["text"].get<std::string>().c_str());
    printf("  protocol:         version %d negotiated (appliance protocol %d)\n",
           conn["protocol"].get<int>(), conn["server_protocol"].get<int>());
    return 0;
}

int stsctl_cmd_lsus(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_list_handle_t list = nullptr;
    // The list is opened through the v11 table when it exists, but listing and closing go through
    // s.ops, the v9 view.
    int rc = p.info.op_version >= 11
                 ? static_cast<const sts_ops_v11_t *>(p.info.ops)->open_lsu_list(s.sh, nullptr,
                                                                                 &list)
                 : s.ops->open_lsu_list(s.sh, nullptr, &list);
    if (rc != 0)
        return stsctl_fail_sts("open LSU list of " + o.server, rc);
    std::vector<std::string> names;
    char name[STS_MAX_LSU_NAME];
    for (;;) {
        memset(name, 0, sizeof name);
        rc = s.ops->list_lsu(list, name);
        // Any nonzero code ends the loop; STS_ENO_MORE is the normal end of the list and is not an
        // error.
        if (rc != 0)
            break;
        names.push_back(bounded(name, sizeof name));
    }
    // The list is closed before rc is judged, so it is also closed when listing failed. A listing
    // error is reported ahead of a close error.
    int crc = s.ops->close_lsu_list(list);
    if (rc != STS_ENO_MORE)
        return stsctl_fail_sts("list LSUs of " + o.server, rc);
    if (crc != 0)
        return stsctl_fail_sts("close LSU list of " + o.server, crc);
    json all = json::array();
    for (const std::string &n : names) {
        json props;
        // One LSU whose properties cannot be read aborts the whole command, and the destructor of
        // s closes the server.
        rc = lsu_props(p, s.sh, n, &props);
        if (rc != 0)
            return stsctl_fail_sts("properties of LSU " + n, rc);
        all.push_back(props);
    }
    rc = s.close();
    if (rc != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    stsctl_set_result({{"server", o.server}, {"lsus", all}});
    if (o.json)
        return 0;
    if (all.empty()) {
        printf("%s: no LSUs\n", o.server.c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"LSU", "CAPACITY", "USED", "FREE", "LABEL"}};
    for (const json &j : all)
        rows.push_back({j["lsu"]["name"].get<std::string>(),
                        stsctl_iec(j["capacity"].get<uint64_t>()),
                        stsctl_iec(j["used"].get<uint64_t>()), stsctl_iec(j["free"].get<uint64_t>()),
                        j["lsu"]["label"].get<std::string>()});
    // Columns 1 to 3 hold sizes and are right-aligned.
    stsctl_print_table(rows, {1, 2, 3});
    return 0;
}

int stsctl_cmd_lsu(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    json props;
    int rc = lsu_props(p, s.sh, o.lsu, &props);
    if (rc != 0)
        return stsctl_fail_lsu(o, "properties of LSU " + o.lsu, rc);
    json partners;
    rc = lsu_partners(p, s.sh, o.lsu, &partners);
    if (rc != 0)
        return stsctl_fail_sts("replication partners of LSU " + o.lsu, rc);
    rc = s.close();
    if (rc != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    // The partners go under "replication", so the JSON result is the property object plus that
    // key.
    props["replication"] = partners;
    stsctl_set_result(props);
    if (o.json)
        return 0;
    print_lsu_text(props);
    for (const char *kind : {"sources", "targets"})
        for (const json &e : partners[kind])
            printf("  replication %s: %s %s\n", kind[0] == 's' ? "source" : "target",
                   e["server"].get<std::string>().c_str(), e["lsu"].get<std::string>().c_str());
    return 0;
}

int stsctl_cmd_label(const stsctl_plugin_t &p, const stsctl_server_opts_t &o)
{
    open_server_t s;
    if (open_server(p, o, &s) != 0)
        return 1;
    sts_lsu_t ref;
    memset(&ref, 0, sizeof ref);
    ref.sh = s.sh;
    // A long name is truncated the same way as in lsu_props.
    snprintf(ref.lsu_name, sizeof ref.lsu_name, "%s", o.lsu.c_str());
    int rc = s.ops->label_lsu(&ref, o.text.c_str());
    if (rc != 0)
        return stsctl_fail_lsu(o, "label LSU " + o.lsu, rc);
    rc = s.close();
    if (rc != 0)
        return stsctl_fail_sts("close server " + o.server, rc);
    // "result" is fixed at 0 because every failure returns above.
    stsctl_set_result({{"server", o.server}, {"lsu", o.lsu}, {"label", o.text}, {"result", 0}});
    if (!o.json)
        printf("%s: labelled \"%s\"\n", o.lsu.c_str(), o.text.c_str());
    return 0;
}
