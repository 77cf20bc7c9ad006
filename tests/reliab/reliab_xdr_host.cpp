/*
 * reliab_xdr_host.cpp - the smallest host: it links nothing but the dynamic
 * loader (no libtirpc), loads the plugin with dlopen and runs management
 * exchanges through it (server properties, the LSU list), so every request
 * is encoded and every reply decoded by the plugin's own XDR codecs.
 *
 *   reliab_xdr_host PLUGIN SERVER-NAME USER PASSWORD
 *
 * Prints the server's name and each LSU; exits 0, or 1 with the failing step
 * and its code.
 */
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include "sts_codes.h"
#include "sts_host.h"

static int fail(const char *what, int rc) {
    fprintf(stderr, "%s failed: %d\n", what, rc);
    return 1;
}

static int run(const sts_ops_v11_t *ops, const char *server, const char *user, const char *pass) {
    sts_cred_t cred;
    memset(&cred, 0, sizeof cred);
    snprintf(cred.data, sizeof cred.data, "%s", user);
    snprintf(cred.data + strlen(user) + 1, sizeof cred.data - strlen(user) - 1, "%s", pass);
    sts_session_t session;
    memset(&session, 0, sizeof session);
    sts_server_handle_t sh = nullptr;
    int rc = ops->open_server(&session, server, &cred, "", &sh);
    if (rc != 0)
        return fail("open_server", rc);
    sts_server_info_t info;
    memset(&info, 0, sizeof info);
    if ((rc = ops->get_server_prop(sh, &info)) != 0)
        return fail("get_server_prop", rc);
    printf("server %s\n", info.name);
    sts_lsu_list_handle_t list = nullptr;
    if ((rc = ops->open_lsu_list(sh, nullptr, &list)) != 0)
        return fail("open_lsu_list", rc);
    char name[STS_MAX_LSU_NAME];
    while ((rc = ops->list_lsu(list, name)) == 0)
        printf("lsu %s\n", name);
    if (rc != STS_ENO_MORE)
        return fail("list_lsu", rc);
    if ((rc = ops->close_lsu_list(list)) != 0)
        return fail("close_lsu_list", rc);
    if ((rc = ops->close_server(sh)) != 0)
        return fail("close_server", rc);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: reliab_xdr_host PLUGIN SERVER-NAME USER PASSWORD\n");
        return 2;
    }
    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<stspi_init_fn_t>(dlsym(dl, "stspi_init"));
    sts_plugin_info_t pinfo;
    memset(&pinfo, 0, sizeof pinfo);
    int rc = init != nullptr ? init(11, nullptr, &pinfo) : -1;
    if (rc != 0)
        return fail("stspi_init", rc);
    const sts_ops_v11_t *ops = static_cast<const sts_ops_v11_t *>(pinfo.ops);
    rc = run(ops, argv[2], argv[3], argv[4]);
    ops->terminate();
    return rc;
}
