/*
 * stsctl.cpp - drive an OpenStorage plugin from the command line.
 *
 *   stsctl [--plugin PATH] [--api N] [--json] info
 *   stsctl [--plugin PATH] [--api N] [--json] claim NAME
 *   stsctl [...] [--user U --password P] server NAME
 *   stsctl [...] [--user U --password P] lsus NAME
 *   stsctl [...] [--user U --password P] lsu NAME LSU
 *   stsctl [...] [--user U --password P] label NAME LSU TEXT
 *   stsctl [...] [--user U --password P] images NAME LSU
 *   stsctl [...] [--user U --password P] [--date D] [--chunk N] backup NAME LSU IMAGE [FILE|-]
 *   stsctl [...] [--user U --password P] [--date D] [--chunk N] restore NAME LSU IMAGE [FILE|-]
 *   stsctl [...] [--user U --password P] [--date D] delete NAME LSU IMAGE
 *   stsctl [...] [--user U --password P] [--date D] image NAME LSU IMAGE
 *
 * Credentials come from --user/--password, else from STS_USER/STS_PASSWORD.
 *
 * Exit status: 0 on success, 1 when the plugin returned an STS error (code
 * and message on standard error), 2 for usage errors or a plugin that cannot
 * be loaded.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "stsctl_host.h"
#include "stsctl_image.h"
#include "stsctl_server.h"

namespace {

struct stsctl_opts_t {
    std::string plugin;
    uint64_t api = 11;
    bool json = false;
    std::string server;
};

int report_sts_error(const char *what, int rc, bool json)
{
    if (json) {
        nlohmann::json j = {{"error", rc}, {"message", stsctl_sts_message(rc)}, {"operation", what}};
        std::cerr << j.dump() << "\n";
    } else {
        fprintf(stderr, "stsctl: %s failed: %d (%s)\n", what, rc, stsctl_sts_message(rc));
    }
    return 1;
}

int cmd_info(const stsctl_plugin_t &p, const stsctl_opts_t &o)
{
    const sts_plugin_info_t &i = p.info;
    if (o.json) {
        nlohmann::json j = {
            {"operating_version", i.op_version},
            {"table_version", i.table_version},
            {"prefix", i.prefixes[0].prefix},
            {"label", i.prefixes[0].label},
            {"vendor_version", i.vendor_version},
            {"build_major", i.build_major},
            {"build_minor", i.build_minor},
            {"prefixes", i.nprefixes},
            {"flags", i.flags},
            {"multi_threaded", p.ismt != nullptr ? *p.ismt : 0},
        };
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    printf("operating version:  %" PRIu64 "\n", i.op_version);
    printf("table version:      %" PRIu64 "\n", i.table_version);
    printf("prefix:             %s\n", i.prefixes[0].prefix);
    printf("label:              %s\n", i.prefixes[0].label);
    printf("vendor version:     %s\n", i.vendor_version);
    printf("build version:      %" PRIu64 ".%" PRIu64 "\n", i.build_major, i.build_minor);
    printf("multi-threaded:     %s\n", (p.ismt != nullptr && *p.ismt == 1) ? "yes" : "no");
    return 0;
}

int cmd_claim(const stsctl_plugin_t &p, const stsctl_opts_t &o)
{
    int rc = stsctl_ops(&p)->claim(o.server.c_str());
    if (rc != 0)
        return report_sts_error(("claim " + o.server).c_str(), rc, o.json);
    if (o.json) {
        nlohmann::json j = {{"server", o.server}, {"result", rc}, {"message", stsctl_sts_message(rc)}};
        std::cout << j.dump(2) << "\n";
    } else {
        printf("%s: %d (%s)\n", o.server.c_str(), rc, stsctl_sts_message(rc));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    stsctl_opts_t o;
    o.plugin = stsctl_default_plugin();

    CLI::App app{"stsctl - drive an OpenStorage plugin"};
    app.require_subcommand(1);
    app.add_option("--plugin", o.plugin, "plugin library to load")->capture_default_str();
    app.add_option("--api", o.api, "master API version handed to stspi_init")
        ->capture_default_str();
    app.add_flag("--json", o.json, "machine-readable output");
    CLI::App *info = app.add_subcommand("info", "show the plugin-information record");
    CLI::App *claim = app.add_subcommand("claim", "ask whether the plugin claims a server name");
    claim->add_option("NAME", o.server, "server name, e.g. QUARVELIN:server:host")->required();

    stsctl_server_opts_t so;
    app.add_option("--user", so.user, "user name (default: $STS_USER)");
    app.add_option("--password", so.password, "pass phrase (default: $STS_PASSWORD)");
    CLI::App *server = app.add_subcommand("server", "open a server, show its properties, close it");
    server->add_option("NAME", so.server, "server name, e.g. QUARVELIN:server:host")->required();
    CLI::App *lsus = app.add_subcommand("lsus", "list every LSU of a server with its properties");
    lsus->add_option("NAME", so.server, "server name")->required();
    CLI::App *lsu = app.add_subcommand("lsu", "show one LSU's properties and replication partners");
    lsu->add_option("NAME", so.server, "server name")->required();
    lsu->add_option("LSU", so.lsu, "LSU name")->required();
    CLI::App *label = app.add_subcommand("label", "label an LSU");
    label->add_option("NAME", so.server, "server name")->required();
    label->add_option("LSU", so.lsu, "LSU name")->required();
    label->add_option("TEXT", so.text, "label text")->required();

    stsctl_image_opts_t io;
    app.add_option("--date", io.date, "image date (default: empty)");
    app.add_option("--chunk", io.chunk, "bytes per write or read call (default 1 MiB)")
        ->capture_default_str();
    CLI::App *images = app.add_subcommand("images", "list the images of an LSU");
    images->add_option("NAME", so.server, "server name")->required();
    images->add_option("LSU", so.lsu, "LSU name")->required();
    CLI::App *backup = app.add_subcommand("backup", "write a file (or standard input) as an image");
    CLI::App *restore =
        app.add_subcommand("restore", "read an image into a file (or standard output)");
    for (CLI::App *c : {backup, restore}) {
        c->add_option("NAME", so.server, "server name")->required();
        c->add_option("LSU", so.lsu, "LSU name")->required();
        c->add_option("IMAGE", io.image, "image name")->required();
        c->add_option("FILE", io.file, "file, or - for standard input/output");
    }
    CLI::App *del = app.add_subcommand("delete", "delete an image");
    CLI::App *image = app.add_subcommand("image", "show one image's properties");
    for (CLI::App *c : {del, image}) {
        c->add_option("NAME", so.server, "server name")->required();
        c->add_option("LSU", so.lsu, "LSU name")->required();
        c->add_option("IMAGE", io.image, "image name")->required();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    so.json = o.json;
    if (so.user.empty() && getenv("STS_USER") != nullptr)
        so.user = getenv("STS_USER");
    if (so.password.empty() && getenv("STS_PASSWORD") != nullptr)
        so.password = getenv("STS_PASSWORD");

    stsctl_plugin_t p;
    std::string err;
    if (!stsctl_load(&p, o.plugin, &err)) {
        fprintf(stderr, "stsctl: %s\n", err.c_str());
        return 2;
    }
    int rc = stsctl_init(&p, o.api);
    if (rc != 0) {
        int status = report_sts_error("stspi_init", rc, o.json);
        stsctl_unload(&p);
        return status;
    }

    int status = 0;
    if (info->parsed())
        status = cmd_info(p, o);
    else if (claim->parsed())
        status = cmd_claim(p, o);
    else if (server->parsed())
        status = stsctl_cmd_server(p, so);
    else if (lsus->parsed())
        status = stsctl_cmd_lsus(p, so);
    else if (lsu->parsed())
        status = stsctl_cmd_lsu(p, so);
    else if (label->parsed())
        status = stsctl_cmd_label(p, so);
    else if (images->parsed())
        status = stsctl_cmd_images(p, so);
    else if (backup->parsed())
        status = stsctl_cmd_backup(p, so, io);
    else if (restore->parsed())
        status = stsctl_cmd_restore(p, so, io);
    else if (del->parsed())
        status = stsctl_cmd_delete(p, so, io);
    else if (image->parsed())
        status = stsctl_cmd_image(p, so, io);
    stsctl_unload(&p);
    return status;
}
