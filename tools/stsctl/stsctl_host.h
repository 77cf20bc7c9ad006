/*
 * stsctl_host.h - the host side of the plugin interface: loading a plugin,
 * initialising it with a master version and reaching its operations.
 */
#ifndef QV_STSCTL_HOST_H
#define QV_STSCTL_HOST_H

#include <string>

#include "sts_host.h"

struct stsctl_plugin_t {
    void *dl;                 /* dlopen handle */
    stspi_init_fn_t init;
    const int32_t *ismt;
    sts_plugin_info_t info;   /* filled by stspi_init */
    int initialised;
};

/* Default plugin path: the library built beside this program. */
std::string stsctl_default_plugin();

/* Loads the plugin and resolves its entry points. Returns false with a
 * message in `err` when the library or a symbol is missing. */
bool stsctl_load(stsctl_plugin_t *p, const std::string &path, std::string *err);

/* Calls stspi_init with the master version; returns its STS code. */
int stsctl_init(stsctl_plugin_t *p, uint64_t master_version);

/* The common slots of whatever table the plugin handed out (slots 0..41
 * share their positions in all three tables). */
const sts_ops_v9_t *stsctl_ops(const stsctl_plugin_t *p);

/* Terminates (when initialised) and unloads. */
void stsctl_unload(stsctl_plugin_t *p);

/* Message of an STS code, "Unknown Error" when it has none. */
const char *stsctl_sts_message(int code);

#endif
