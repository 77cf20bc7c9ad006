/*
 * pgnentry.cpp - stspi_init, the counted lifecycle, claim and terminate.
 *
 * The first initialisation of a process opens the log, reads the
 * configuration and pushes the transport settings; every initialisation
 * then hands the host the operation table of the highest version it speaks.
 */
#include "pgnentry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "ost_mi.h"
#include "ostutil.h"
#include "pgn_barrier.h"
#include "pgn_op.h"
#include "pgnconfig.h"
#include "pgnvelt.h"
#include "sts_err.h"

extern "C" {
__attribute__((visibility("default"))) int32_t stspi_ismt = 1;
}

namespace {

/* Bounded copy: at most width-1 characters and always a terminating NUL. */
void copy_text(char *dst, size_t width, const char *src)
{
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* "QUARVELIN_PLUGIN_LOG": the vendor prefix, at most 15 characters,
 * upper-cased, with "_PLUGIN_LOG" appended. */
bool log_switched_off()
{
    char prefix[16];
    copy_text(prefix, sizeof prefix, PLUGIN_VENDOR_PREFIX);
    for (char *p = prefix; *p != '\0'; p++)
        *p = (char)toupper((unsigned char)*p);
    char name[64];
    snprintf(name, sizeof name, "%s_PLUGIN_LOG", prefix);
    const char *value = getenv(name);
    return value != nullptr && strcasecmp(value, "disable") == 0;
}

/* QUARVELIN_MGMT_TIMEOUT (seconds, 1 to 86400) bounds each management
 * exchange instead of the default 300 s: a tool's --timeout sets it. */
void apply_mgmt_timeout()
{
    const char *v = getenv("QUARVELIN_MGMT_TIMEOUT");
    if (v == nullptr)
        return;
    char *end = nullptr;
    long s = strtol(v, &end, 10);
    if (end == v || *end != '\0' || s < 1 || s > 86400) {
        PLOG(LOG_WARNING, nullptr, "QUARVELIN_MGMT_TIMEOUT=%s ignored: seconds from 1 to 86400\n",
             v);
        return;
    }
    ost_mi_set_default_timeout((int32_t)(s * 1000));
    PLOG(LOG_INFO, nullptr, "Management exchanges bounded at %ld s (QUARVELIN_MGMT_TIMEOUT)\n", s);
}

/* First-time work of stspi_init, under plugin_lock. Returns 0 or the errno
 * of a log that cannot be opened (never 0 on failure). */
int first_time_init()
{
    if (!log_switched_off() && plugin_log == nullptr) {
        /* A log object survives a final terminate and is reused by the next
         * first initialisation rather than leaked and replaced. */
        errno = 0;
        std::string base = ost_base_dir();
        plugin_log = log_open(base.c_str());
        if (plugin_log == nullptr) {
            /* No log to say it in: the host's standard error is the one
             * place an administrator will look. */
            int err = errno != 0 ? errno : -1;
            fprintf(stderr,
                    "libstspiQUARVELIN: cannot open the log in the base directory %s: %s; "
                    "create it writable for this user, or set WINDIR to a writable "
                    "directory\n",
                    base.c_str(), err > 0 ? strerror(err) : "unknown error");
            return err;
        }
    }
    pgn_read_config();
    pgn_apply_settings();
    apply_mgmt_timeout();
    PLOG(LOG_INFO, nullptr, "%s initialized.\n", PLUGIN_VERSION_STRING);
    PLOG(LOG_INFO, nullptr, "%s\n", PLUGIN_COPYRIGHT);
    pgn_dump_config();
    return 0;
}

} // namespace

int pgn_plugin_release()
{
    std::lock_guard<std::recursive_mutex> guard(plugin_lock);
    int32_t count = plugin_init_count.load();
    if ((count == 1 && open_handle_count.load() != 0) || count <= 0) {
        PLOG(LOG_ERROR, nullptr, "stspi_terminate_v9: %d handles are open\n",
             open_handle_count.load());
        return STS_EBUSY;
    }
    plugin_init_count.store(count - 1);
    if (count - 1 == 0) {
        PLOG(LOG_DEBUG, nullptr, "Final stspi_terminate\n");
        pgnvelt_api_finalize_gp(); /* when the first block-transfer image initialised it */
    }
    return STS_EOK;
}

namespace {

int pgn_init(uint64_t master_version, sts_plugin_info_t *info)
{
    if (info == nullptr)
        return STS_EINVAL;
    stspi_ismt = 1;

    {
        std::lock_guard<std::recursive_mutex> guard(plugin_lock);
        if (plugin_init_count.fetch_add(1) == 0) {
            int err = first_time_init();
            if (err != 0) {
                /* Undo the count under the lock: nothing was initialised. */
                plugin_init_count.fetch_sub(1);
                int32_t sts = errno_to_sts(err > 0 ? err : 0);
                return sts != STS_EOK ? sts : STS_ESOFTWARE;
            }
        }
    }

    uint64_t version;
    if (master_version >= 11)
        version = 11;
    else if (master_version == 10)
        version = 10;
    else if (master_version == 9)
        version = 9;
    else {
        pgn_plugin_release();
        return STS_EPLUGIN_VERSION;
    }

    memset(&info->prefixes[0], 0, sizeof info->prefixes[0]);
    info->op_version = version;
    info->ops = version == 11   ? static_cast<const void *>(&pgn_ops_v11)
                : version == 10 ? static_cast<const void *>(&pgn_ops_v10)
                                : static_cast<const void *>(&pgn_ops_v9);
    copy_text(info->prefixes[0].prefix, sizeof info->prefixes[0].prefix, PLUGIN_VENDOR_PREFIX);
    copy_text(info->prefixes[0].label, sizeof info->prefixes[0].label, PLUGIN_PREFIX_LABEL);
    info->nprefixes = 1;
    info->flags = 0;
    info->build_major = PLUGIN_BUILD_MAJOR;
    info->build_minor = PLUGIN_BUILD_MINOR;
    info->table_version = version;
    copy_text(info->vendor_version, sizeof info->vendor_version, PLUGIN_VERSION_STRING);
    api_version_in_use.store((uint32_t)version);

    PLOG(LOG_INFO, nullptr, "masterVersion=%llu\n", (unsigned long long)master_version);
    PLOG(LOG_DEBUG, nullptr,
         "\nPGN Operating Version             = %llu\nPGN Major Build Version           = "
         "%llu\nPGN Minor Build Version           = %llu\nPGN Flags                         = "
         "0x%08X\nPGN NPFX                          = %d\nPGN Version of API Table returned = "
         "%llu\nPGN Vendor Version                = %s\nPGN Vendor Prefix                 = "
         "%s\nPGN Vendor Prefix Label           = %s\n",
         (unsigned long long)info->op_version, (unsigned long long)info->build_major,
         (unsigned long long)info->build_minor, info->flags, (int)info->nprefixes,
         (unsigned long long)info->table_version, info->vendor_version,
         info->prefixes[0].prefix, info->prefixes[0].label);
    return STS_EOK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int stspi_init(uint64_t master_version,
                                                                 const char * /*path*/,
                                                                 sts_plugin_info_t *info)
{
    return pgn_barrier_call("stspi_init", [&] { return pgn_init(master_version, info); });
}

int pgn_terminate(void)
{
    pgn_op_t op("pgn_terminate", nullptr);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("%s", "");
    return pgn_plugin_release();
}

int pgn_claim(const char *server_name)
{
    if (server_name == nullptr)
        return STS_EINVAL;
    pgn_op_t op("pgn_claim", nullptr);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("serverName=%s", server_name);

    char prefix[512];
    copy_text(prefix, sizeof prefix, server_name);
    char *colon = strchr(prefix, ':');
    if (colon != nullptr)
        *colon = '\0';
    /* Only the first 8 characters of the vendor prefix take part. */
    if (strncmp(prefix, PLUGIN_VENDOR_PREFIX, 8) != 0) {
        PLOG(LOG_DEBUG, nullptr, "Plugin Prefix %s not claimed. Exiting.\n", prefix);
        return STS_ECLAIM;
    }
    PLOG(LOG_DEBUG, nullptr, "Plugin Prefix %s claimed.\n", PLUGIN_VENDOR_PREFIX);
    return op.exit(STS_EOK, "serverName=%s", server_name);
}
