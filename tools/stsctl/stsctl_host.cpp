/*
 * stsctl_host.cpp - dlopen-based plugin loading for stsctl.
 */
#include "stsctl_host.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include "sts_codes.h"

std::string stsctl_default_plugin()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "libstspiQUARVELIN.so";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    std::string beside = dir + "/libstspiQUARVELIN.so";
    if (access(beside.c_str(), R_OK) == 0)
        return beside;
    return dir + "/../lib/libstspiQUARVELIN.so";
}

bool stsctl_load(stsctl_plugin_t *p, const std::string &path, std::string *err)
{
    memset(p, 0, sizeof *p);
    /* The plugin keeps process-wide state (its log) until the process ends,
     * as a host's plugins do: never unmap it. */
    p->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (p->dl == nullptr) {
        const char *e = dlerror();
        *err = std::string("cannot load plugin: ") + (e != nullptr ? e : path.c_str());
        return false;
    }
    p->init = reinterpret_cast<stspi_init_fn_t>(dlsym(p->dl, "stspi_init"));
    p->ismt = static_cast<const int32_t *>(dlsym(p->dl, "stspi_ismt"));
    if (p->init == nullptr) {
        *err = "plugin " + path + " has no stspi_init";
        dlclose(p->dl);
        p->dl = nullptr;
        return false;
    }
    return true;
}

int stsctl_init(stsctl_plugin_t *p, uint64_t master_version)
{
    int rc = p->init(master_version, nullptr, &p->info);
    p->initialised = (rc == 0);
    return rc;
}

const sts_ops_v9_t *stsctl_ops(const stsctl_plugin_t *p)
{
    return static_cast<const sts_ops_v9_t *>(p->info.ops);
}

void stsctl_unload(stsctl_plugin_t *p)
{
    if (p->initialised && stsctl_ops(p) != nullptr && stsctl_ops(p)->terminate != nullptr)
        stsctl_ops(p)->terminate();
    p->initialised = 0;
    if (p->dl != nullptr)
        dlclose(p->dl);
    p->dl = nullptr;
}

const char *stsctl_sts_message(int code)
{
    const char *msg = sts_err_lookup(code);
    return msg != nullptr ? msg : "Unknown Error";
}
