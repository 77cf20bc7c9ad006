/*
 * stsctl_host.h - the host side of the plugin interface: loading a plugin,
 * initialising it with a master version and reaching its operations.
 */
#ifndef QV_STSCTL_HOST_H
#define QV_STSCTL_HOST_H

#include <string>
#include <cstdint>

#include "sts_host.h"

struct stsctl_plugin_t {
    void *dl;                 /* dlopen handle */
    stspi_init_fn_t init;
    const int32_t *ismt;
    sts_plugin_info_t info;   /* filled by stspi_init */
    int initialised;
};

/* Default plugin path: $STSCTL_PLUGIN when set; else the library built
 * beside this program (build tree), else the installed one
 * (<prefix>/lib/quarvelin), else the bare name for the loader's search. */
std::string stsctl_default_plugin();

/* Bounds every plugin call: one that has not returned after `seconds`
 * (0: no bound) ends the program with exit code 5 and says which call got
 * no answer. Call once before the first plugin call. */
void stsctl_watch_start(int seconds);

/* Scope of one plugin call under the bound; `extra` seconds are added for a
 * call known to pause on purpose (the close of a completed backup). */
class stsctl_watch_t {
  public:
    explicit stsctl_watch_t(const std::string &what, int extra = 0);
    ~stsctl_watch_t();
    stsctl_watch_t(const stsctl_watch_t &) = delete;
    stsctl_watch_t &operator=(const stsctl_watch_t &) = delete;
};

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
