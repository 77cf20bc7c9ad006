/*
 * pgnvelt.cpp - the block-transfer client's lifecycle: loading libvelt64.so,
 * the per-image record, the connection with its credential modes and
 * connection-limit retries, the timed library calls with their statistics
 * and slow-call admin alerts, the error lines, and the teardown.
 */
#include "pgnvelt.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "mi_comm.h"
#include "ostutil.h"
#include "pgnconfig.h"
#include "pgnvelt_int.h"
#include "sts_err.h"

namespace {

// Loading tries this name first beside the plugin's own file, then through the loader's search
// path.
const char *const LIB_NAME = "libvelt64.so";
// The application name passed to velt2_initialize.
const char *const APP_NAME = "VELT_OST";
// The port and timeout passed to velt2_handle_create_remote_with_credential for every connection.
const uint32_t VELT_PORT = 1062;
const uint32_t VELT_TIMEOUT_S = 60;

// Filled only from a fully resolved table, so a partial resolution never reaches it.
pgnvelt_api_t api_table;
void *lib_handle = nullptr;
// Set once the table is complete. pgnvelt_api and velt_report consult it before touching the
// table.
bool api_loaded = false;
// True between a successful velt2_initialize and pgnvelt_api_finalize_gp.
std::atomic<bool> api_initialized{false};
// The wait between connection-limit retries. pgnvelt_set_retry_interval_ms stores 10000 again for
// any value that is not positive.
std::atomic<int> retry_interval_ms{10000};

// Indexed by operation number, so the order must match the VOP_ numbering. pgnvelt_op_name, the
// slow-call alert text and pgnvelt_log_op_stats all read it.
const char *const op_names[VOP_COUNT] = {"velt2_session_create",
                                         "velt2_session_start",
                                         "velt2_session_finish",
                                         "velt2_session_destroy",
                                         "velt2_store_create",
                                         "velt2_store_start",
                                         "velt2_store_tag",
                                         "velt2_store_finish",
                                         "velt2_store_destroy",
                                         "velt2_retrieve_create",
                                         "velt2_retrieve_start",
                                         "velt2_retrieve_seek",
                                         "velt2_retrieve_finish",
                                         "velt2_retrieve_destroy",
                                         "velt2_buffer_create",
                                         "velt2_buffer_attach_memory",
                                         "velt2_retrieve_buffer",
                                         "velt2_store_buffer",
                                         "velt2_buffer_destroy",
                                         "velt2_buffer_attach_tag",
                                         "velt2_buffer_seek",
                                         "velt2_buffer_detach",
                                         "velt2_ascii_to_tag",
                                         "velt2_tag_to_ascii",
                                         "velt2_store_get_link_statistics",
                                         "velt2_store_get_operation_statistics"};

/* The library beside this code's own file (the plugin's directory). */
std::string own_dir_library()
{
    // dladdr on a function of this file finds the shared object that holds it. The memset leaves
    // dli_fname null if the call fills nothing.
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr(reinterpret_cast<void *>(&pgnvelt_api_initialize), &info) == 0 ||
        info.dli_fname == nullptr)
        return "";
    std::string self = info.dli_fname;
    // Keeps the directory and its trailing slash: /opt/p/libplugin.so gives /opt/p/libvelt64.so. A
    // name without a slash gives an empty string, so only the loader's search is tried.
    size_t cut = self.find_last_of('/');
    return cut == std::string::npos ? "" : self.substr(0, cut + 1) + LIB_NAME;
}

/* dlsym of the 39 operations into *t; false (with an ERROR line naming
 * the first one missing) when the library lacks one. */
bool resolve_symbols(void *h, pgnvelt_api_t *t, const sts_session_t *session)
{
    // After the first missing symbol the macro resolves nothing more, so the error line names only
    // that one.
    bool ok = true;
#define PGNVELT_SYM(name)                                                                          \
    if (ok && (t->name = reinterpret_cast<decltype(t->name)>(dlsym(h, #name))) == nullptr) {       \
        PLOG(LOG_ERROR, session, "The block-transfer library %s lacks %s\n", LIB_NAME, #name);     \
        ok = false;                                                                                \
    }
    PGNVELT_SYM(velt2_initialize)
    PGNVELT_SYM(velt2_finalize)
    PGNVELT_SYM(velt2_strerror)
    PGNVELT_SYM(velt2_free_error_string)
    PGNVELT_SYM(velt2_credential_create_password)
    PGNVELT_SYM(velt2_credential_create_certificate_files)
    PGNVELT_SYM(velt2_credential_destroy)
    PGNVELT_SYM(velt2_handle_create_remote_with_credential)
    PGNVELT_SYM(velt2_connect)
    PGNVELT_SYM(velt2_open)
    PGNVELT_SYM(velt2_disconnect)
    PGNVELT_SYM(velt2_handle_destroy)
    PGNVELT_SYM(velt2_get_tag_length)
    PGNVELT_SYM(velt2_session_create)
    PGNVELT_SYM(velt2_session_start)
    PGNVELT_SYM(velt2_session_finish)
    PGNVELT_SYM(velt2_session_destroy)
    PGNVELT_SYM(velt2_store_create)
    PGNVELT_SYM(velt2_store_start)
    PGNVELT_SYM(velt2_store_buffer)
    PGNVELT_SYM(velt2_store_tag)
    PGNVELT_SYM(velt2_store_finish)
    PGNVELT_SYM(velt2_store_destroy)
    PGNVELT_SYM(velt2_store_get_link_statistics)
    PGNVELT_SYM(velt2_store_get_operation_statistics)
    PGNVELT_SYM(velt2_retrieve_create)
    PGNVELT_SYM(velt2_retrieve_start)
    PGNVELT_SYM(velt2_retrieve_seek)
    PGNVELT_SYM(velt2_retrieve_buffer)
    PGNVELT_SYM(velt2_retrieve_finish)
    PGNVELT_SYM(velt2_retrieve_destroy)
    PGNVELT_SYM(velt2_buffer_create)
    PGNVELT_SYM(velt2_buffer_attach_memory)
    PGNVELT_SYM(velt2_buffer_attach_tag)
    PGNVELT_SYM(velt2_buffer_seek)
    PGNVELT_SYM(velt2_buffer_detach)
    PGNVELT_SYM(velt2_buffer_destroy)
    PGNVELT_SYM(velt2_tag_to_ascii)
    PGNVELT_SYM(velt2_ascii_to_tag)
#undef PGNVELT_SYM
    return ok;
}

/* dlopen and dlsym of the 39 operations. 0, or 2060022 with an ERROR line
 * naming what is missing. */
int32_t load_library(const sts_session_t *session)
{
    // After one successful load every later call returns at once. A failed load leaves api_loaded
    // false, so the next call tries again.
    if (api_loaded)
        return STS_EOK;
    std::string own = own_dir_library();
    std::string tried;
    void *h = nullptr;
    // The access check means a file that does not exist adds nothing to tried. Only a file that
    // exists but fails to load is recorded with its dlerror text.
    if (!own.empty() && access(own.c_str(), F_OK) == 0) {
        h = dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            tried = std::string(own) + ": " + dlerror() + "; ";
    }
    // The bare name uses the dynamic loader's search path. Its dlerror text is appended after any
    // own-directory failure.
    if (h == nullptr && (h = dlopen(LIB_NAME, RTLD_NOW | RTLD_LOCAL)) == nullptr)
        tried += std::string(LIB_NAME) + ": " + dlerror();
    if (h == nullptr) {
        PLOG(LOG_ERROR, session,
             "The block-transfer library %s could not be loaded (%s); it belongs "
             "in the "
             "plugin's directory or on the loader's path. Set IO_PATH=1 to use the "
             "data mover.\n",
             LIB_NAME, tried.c_str());
        return STS_ESOFTWARE;
    }
    // Symbols resolve into a local table. On failure the handle is closed and api_table is left
    // untouched.
    pgnvelt_api_t t;
    if (!resolve_symbols(h, &t, session)) {
        dlclose(h);
        return STS_ESOFTWARE;
    }
    api_table = t;
    lib_handle = h;
    api_loaded = true;
    return STS_EOK;
}

} // namespace

const char *pgnvelt_op_name(int op)
{
    // Any op outside 0 to VOP_COUNT-1 is printed as ?.
    return op >= 0 && op < VOP_COUNT ? op_names[op] : "?";
}

// Each pointer field starts aimed at the matching member of own, so every one of them can be
// dereferenced from construction.
pgnvelt_ctx_t::pgnvelt_ctx_t()
    : flags(&own.flags), img_flags(&own.img_flags), write_time(&own.write_time),
      synth_time(&own.synth_time), bytes_written(&own.bytes_written),
      bytes_synthesized(&own.bytes_synthesized), velt_stats(&own.velt_stats),
      alert_count(&own.alert_count)
{
}

bool pgnvelt_tag_t::same(const pgnvelt_tag_t &o) const
{
    // b[0] holds the tag's length. The lengths must match first, and then that many bytes after it
    // are compared. Tags of different lengths are never equal.
    return b[0] == o.b[0] && memcmp(b + 1, o.b + 1, b[0]) == 0;
}

/* ---- The library
 * ---------------------------------------------------------------- */

pgnvelt_api_t *pgnvelt_api()
{
    // Null until every symbol has resolved.
    return api_loaded ? &api_table : nullptr;
}

bool pgnvelt_api_initialized()
{
    return api_initialized.load();
}

void pgnvelt_set_retry_interval_ms(int ms)
{
    retry_interval_ms.store(ms > 0 ? ms : 10000);
}

int32_t pgnvelt_api_initialize(const sts_session_t *session)
{
    // Initialising again after success does nothing.
    if (api_initialized.load())
        return 0;
    int32_t rc = load_library(session);
    if (rc != 0)
        return rc;
    char *text = nullptr;
    // The library may return error text even on success; that text is freed below.
    uint32_t code = api_table.velt2_initialize(APP_NAME, &text);
    if (code != 0) {
        velt_report(__FILE__, __LINE__, session, code, text, "VELT API initialization failed.");
        // On failure velt_report takes care of the error text, and api_initialized stays false so
        // a later call tries again.
        return pgnvelt_error_to_sts(code);
    }
    api_table.velt2_free_error_string(text);
    PLOG(LOG_INFO, session, "WRITE_CACHE_SIZE=%llu\n",
         (unsigned long long)pgn_config.write_cache_size);
    PLOG(LOG_INFO, session, "READ_CACHE_SIZE=%llu\n",
         (unsigned long long)pgn_config.read_cache_size);
    PLOG(LOG_INFO, session, "SERVER_READ_BUFFERED=%llu\n",
         (unsigned long long)pgn_config.server_read_buffered);
    PLOG(LOG_INFO, session, "VELT API Initialized.\n");
    api_initialized.store(true);
    return 0;
}

void pgnvelt_api_finalize_gp()
{
    // Finalising needs both a loaded table and a successful initialise. Otherwise nothing is
    // called.
    if (!api_initialized.load() || !api_loaded)
        return;
    char *text = nullptr;
    uint32_t code = api_table.velt2_finalize(&text);
    // On failure velt_report frees the text; on success it is freed directly.
    if (code != 0)
        velt_report(__FILE__, __LINE__, nullptr, code, text, "VELT API finalization failed.");
    else
        api_table.velt2_free_error_string(text);
    /* A later first image initialises it again. */
    api_initialized.store(false);
}

int32_t pgnvelt_error_to_sts(uint32_t code)
{
    switch (code) {
    // Any code not listed becomes STS_ESOFTWARE.
    case VELT2_OK: return STS_EOK;
    /* A full store must read as out of space, never as a software error. */
    case VELT2_E_NO_SPACE:
    case VELT2_E_QUOTA: return STS_ENOSPC;
    // Both client-limit codes become STS_ECONN_LIMIT. These are the same two codes that
    // handle_velt_connect_retry retries.
    case VELT2_E_CLIENT_LIMIT:
    case VELT2_E_VSERVER_CLIENT_LIMIT: return STS_ECONN_LIMIT;
    case VELT2_E_PROTOCOL: return STS_EPROTOCOL;
    case VELT2_E_AUTH: return STS_EAUTH;
    case VELT2_E_ABORTED: return STS_EABORT;
    case VELT2_E_NOT_INITIALIZED: return STS_ENOT_INIT;
    case VELT2_E_NOT_FOUND: return STS_ENOENT;
    case VELT2_E_NO_MEMORY: return STS_ENOMEM;
    default: return STS_ESOFTWARE;
    }
}

/* ---- Shared helpers (pgnvelt_int.h)
 * -------------------------------------------- */

void velt_report(const char *file, int line, const sts_session_t *session, uint32_t code,
                    char *error_text, const char *msg)
{
    // velt2_strerror is consulted only with a loaded table. A null name or null text prints as
    // empty.
    const char *name = api_loaded ? api_table.velt2_strerror(code) : "";
    log_printf(LOG_ERROR, file, line, plugin_log, session, "%s: 0x%X [%s]: %s\n", msg, code,
               name != nullptr ? name : "", error_text != nullptr ? error_text : "");
    // The error text passed in is always released here when the table is loaded, so callers must
    // not free it again.
    if (api_loaded)
        api_table.velt2_free_error_string(error_text);
}

int32_t pgnvelt_mi_result(int send_rc, int32_t status)
{
    // A failed send hides any status and is always STS_ESOFTWARE.
    if (send_rc != 0)
        return STS_ESOFTWARE;
    return ostServerErrortoStsErr((uint32_t)status);
}

void process_admin_alert(uint32_t seconds, pgnvelt_ctx_t *v, const char *text)
{
    // A reply of PGNVELT_ADMIN_ALERTS_OFF clears the image flag, so later alerts skip the request.
    // The warning line at the end is logged in every case.
    if ((*v->img_flags & PGNVELT_IMG_ADMIN_ALERTS) != 0) {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[1024]);
        if (buf == nullptr) {
            PLOG(LOG_ERROR, v->session, "malloc failed in %s\n", "process_admin_alert");
        } else {
            snprintf(buf.get(), 1024, "%s", text);
            // The type is 3 or 1 depending on bit 0x10 of flags. It rises by 8 once alert_count
            // has reached admin_alert_limit.
            uint64_t type = (*v->flags & 0x10u) != 0 ? 3 : 1;
            if (v->alert_count->load() >= pgn_config.admin_alert_limit)
                type += 8;
            admin_alert_request req{v->server_image, (uint64_t)getpid(), seconds, buf.get(), type};
            ost_status_reply rep{};
            int rc = miSendRequest(v->mi, MI_ADMIN_ALERT, &req, &rep);
            if (rc != 0) {
                PLOG(LOG_ERROR, v->session, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
            } else if ((uint32_t)rep.status == PGNVELT_ADMIN_ALERTS_OFF) {
                PLOG(LOG_INFO, v->session,
                     "OST admin alerts for VELT transport disabled on server\n");
                *v->img_flags &= ~PGNVELT_IMG_ADMIN_ALERTS;
            } else {
                // alert_count counts only alerts the server accepted and did not turn off.
                v->alert_count->fetch_add(1);
            }
            // The reply is freed after every request, including a failed send.
            mi_free_reply(MI_ADMIN_ALERT, &rep);
        }
    }
    PLOG(LOG_WARNING, v->session, "%s is slow, took %u seconds\n", text, seconds);
}

void pgnvelt_account(pgnvelt_ctx_t *v, int op, double secs, const char *file, int line,
                  const char *func)
{
    // Statistics are kept only with a record present and an op inside the table.
    if (v->velt_info != nullptr && op >= 0 && op < VOP_COUNT) {
        v->velt_info->op_stats[op].seconds += secs;
        v->velt_info->op_stats[op].calls++;
    }
    int32_t limit = pgn_config.admin_alert_time;
    // An alert needs a positive admin_alert_time and a call at least that long. With a limit of
    // 30, a 31.4 s call alerts with 31 seconds, because the cast truncates.
    if (limit <= 0 || secs < (double)limit)
        return;
    char text[1024];
    snprintf(text, sizeof text, "%s:%d, %s(): %s", file, line, func, pgnvelt_op_name(op));
    process_admin_alert((uint32_t)secs, v, text);
}

uint32_t start_velt_session(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi->session_started == 0);
    uint32_t rc = VELT_CALL(v, VOP_SESSION_START, "VELT session start failed.", [&](char **t) {
        return api_table.velt2_session_start(vi->session, 0, t);
    });
    // session_started is set only on success, so a failed start leaves disconnect with nothing to
    // finish.
    if (rc == 0)
        vi->session_started = 1;
    return rc;
}

uint32_t finish_velt_session(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi->store == nullptr && vi->retrieve == nullptr);
    PGN_ASSERT(vi->session != nullptr && vi->session_started != 0);
    uint32_t rc = VELT_CALL(v, VOP_SESSION_FINISH, "VELT session finish failed.", [&](char **t) {
        return api_table.velt2_session_finish(vi->session, 0, t);
    });
    // Cleared even when finishing fails, so pgnvelt_disconnect_gp never finishes the session a
    // second time.
    vi->session_started = 0;
    return rc;
}

uint32_t pgnvelt_tag_text(pgnvelt_ctx_t *v, const pgnvelt_tag_t &tag, std::string *out)
{
    // Two characters per tag byte plus one terminator: a 20-byte tag gets a 41-byte buffer.
    size_t n = 2 * (size_t)tag.len() + 1;
    std::string text(n, '\0');
    uint32_t rc = VELT_CALL(v, VOP_TAG_TO_ASCII, "VELT tag_to_ascii failed.", [&](char **t) {
        return api_table.velt2_tag_to_ascii(tag.b, &text[0], n, t);
    });
    if (rc != 0)
        return rc;
    // The last byte is forced to a terminator whatever the library wrote.
    text[n - 1] = '\0';
    // Assigning through c_str stops at the first NUL, so out carries no trailing NULs.
    out->assign(text.c_str());
    return 0;
}

/* ---- Record and connection
 * ------------------------------------------------------ */

std::unique_ptr<pgnvelt_info_t> pgnvelt_info_create(const sts_session_t *session,
                                                    uint32_t img_flags, uint64_t blob_size)
{
    if (blob_size == 0) {
        /* Stores would never reach a BLOB boundary: refuse the image. */
        PLOG(LOG_ERROR, session,
             "The server reports a BLOB size of 0: block transfer cannot store "
             "this image\n");
        return nullptr;
    }
    std::unique_ptr<pgnvelt_info_t> vi(new (std::nothrow) pgnvelt_info_t());
    if (vi == nullptr)
        return nullptr;
    vi->blob_size = blob_size;
    // An unencrypted image gets MODE_NONE. Otherwise the first flag set, in the order AES-128,
    // AES-256, TLS, decides the mode. An image flagged for both AES-128 and AES-256 gets AES128.
    if ((img_flags & PGNVELT_IMG_ENCRYPTION) == 0) {
        vi->mode = PGNVELT_MODE_NONE;
    } else if ((img_flags & PGNVELT_IMG_AES_128) != 0) {
        vi->mode = PGNVELT_MODE_AES128;
    } else if ((img_flags & PGNVELT_IMG_AES_256) != 0) {
        vi->mode = PGNVELT_MODE_AES256;
    } else if ((img_flags & PGNVELT_IMG_TLS_AES_256) != 0) {
        vi->mode = PGNVELT_MODE_CERTIFICATE;
    } else {
        PLOG(LOG_WARNING, session,
             "Invalid encryption type, setting it to default SHA256-AES256\n");
        vi->mode = PGNVELT_MODE_AES256;
    }
    return vi;
}

namespace {

/* The credential of the record's mode. Library code. */
uint32_t make_credential(pgnvelt_ctx_t *v, const char *pass)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    char *text = nullptr;
    uint32_t rc;
    // Certificate mode reads the CA, certificate and key from ost_tls_dir. The CRL is passed only
    // when its file exists, and null otherwise.
    if (vi->mode == PGNVELT_MODE_CERTIFICATE) {
        std::string dir = ost_tls_dir();
        std::string ca = ost_path_join(dir, "cacert.pem"), cert = ost_path_join(dir, "cert.pem"),
                    key = ost_path_join(dir, "key.pem"), crl = ost_path_join(dir, "crl.pem");
        struct stat st;
        const char *crl_arg = stat(crl.c_str(), &st) == 0 ? crl.c_str() : nullptr;
        rc = api_table.velt2_credential_create_certificate_files(
            vi->mode, VELT2_CERTIFICATE_MAGIC, ca.c_str(), cert.c_str(), key.c_str(), crl_arg, 0,
            &vi->credential, &text);
        if (rc != 0)
            VELT_REPORT(v, rc, text, "VELT Invalid certificate material is provided.");
    } else {
        rc = api_table.velt2_credential_create_password(vi->mode, pass, 0, &vi->credential, &text);
        if (rc != 0)
            VELT_REPORT(v, rc, text, "VELT credential object creation failed.");
    }
    // On failure the credential is reset to null, so pgnvelt_disconnect_gp does not destroy it.
    if (rc == 0)
        api_table.velt2_free_error_string(text);
    else
        vi->credential = nullptr;
    return rc;
}

/* Steps 3 to 8 of the connection; library code of the first failure. */
uint32_t connect_steps(pgnvelt_ctx_t *v, const char *pass, const char *profile)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    uint32_t rc = make_credential(v, pass);
    if (rc != 0) {
        // A second error line follows the credential's own, this time without library text.
        VELT_REPORT(v, rc, nullptr, "VELT connection create failed.");
        return rc;
    }
    rc = VELT_CALL(v, VELT_UNTIMED, "VELT connection create failed.", [&](char **t) {
        return api_table.velt2_handle_create_remote_with_credential(
            v->host.c_str(), VELT_PORT, VELT_TIMEOUT_S, profile, vi->credential, 0, &vi->handle, t);
    });
    if (rc != 0) {
        // The handle is reset on failure, so teardown neither disconnects nor destroys it.
        vi->handle = nullptr;
        return rc;
    }
    // The plugin-side connect flag is set only when io_path is PGNVELT_IO_PATH_VELT.
    if ((rc = handle_velt_connect_retry(v, vi->handle, v->io_path == PGNVELT_IO_PATH_VELT)) != 0)
        return rc;
    rc = VELT_CALL(v, VELT_UNTIMED, "VELT open failed.",
                   [&](char **t) { return api_table.velt2_open(vi->handle, t); });
    if (rc != 0)
        return rc;
    rc = VELT_CALL(v, VOP_SESSION_CREATE, "VELT session create failed.", [&](char **t) {
        return api_table.velt2_session_create(vi->handle, 0, &vi->session, t);
    });
    if (rc != 0) {
        // The session is reset on failure, so teardown does not destroy it.
        vi->session = nullptr;
        return rc;
    }
    // The tag length is read last. Its range is checked by the caller.
    return VELT_CALL(v, VELT_UNTIMED, "VELT get tag length failed.", [&](char **t) {
        return api_table.velt2_get_tag_length(vi->handle, &vi->tag_len, t);
    });
}

} // namespace

int32_t pgnvelt_connect_new_session_gp(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi != nullptr);
    // The profile depends on the MODERN flag and, for MODE_NONE, switches to the no-encrypt
    // variant. AES256 mode also takes a different password.
    bool modern = (*v->img_flags & PGNVELT_IMG_MODERN_VELT) != 0;
    const char *pass = "mirabelo";
    const char *profile = modern ? "ost" : "hybrid-dedupe";
    if (vi->mode == PGNVELT_MODE_NONE)
        profile = modern ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
    else if (vi->mode == PGNVELT_MODE_AES256)
        pass = "3F9A27C0E41B58D6A7C09E3B12F4D86C";
    uint32_t rc = connect_steps(v, pass, profile);
    // A tag length of 0 or above VELT2_TAG_MAX is treated as a protocol error, even though every
    // step succeeded.
    if (rc == 0 && (vi->tag_len == 0 || vi->tag_len > VELT2_TAG_MAX)) {
        PLOG(LOG_ERROR, v->session, "VELT tag length %u is not usable\n", vi->tag_len);
        rc = VELT2_E_PROTOCOL;
    }
    if (rc != 0) {
        // Any failure tears down whatever was built. Teardown skips the members that are null.
        pgnvelt_disconnect_gp(v);
        return pgnvelt_error_to_sts(rc);
    }
    PLOG(LOG_DEBUG, v->session, "Connected to VELT %s\n", v->host.c_str());
    return 0;
}

uint32_t handle_velt_connect_retry(pgnvelt_ctx_t *v, velt2_handle_t handle, bool plugin_side)
{
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    int32_t limit = pgn_config.data_conn_busy_timeout;
    int attempts = 0;
    uint32_t rc = 0;
    for (;;) {
        char *text = nullptr;
        rc = api_table.velt2_connect(handle, plugin_side ? VELT2_CONNECT_PLUGIN_SIDE : 0, &text);
        // Only the two client-limit codes retry. Success or any other code ends the loop.
        if (rc != VELT2_E_CLIENT_LIMIT && rc != VELT2_E_VSERVER_CLIENT_LIMIT) {
            if (rc != 0)
                VELT_REPORT(v, rc, text, "VELT connect failed.");
            else
                api_table.velt2_free_error_string(text);
            break;
        }
        VELT_REPORT(v, rc, text,
                    rc == VELT2_E_CLIENT_LIMIT
                        ? "VELT connect exceeded the server's maximum client "
                          "connections - retrying."
                        : "VELT connect exceeded the virtual server's maximum "
                          "client connections "
                          "- retrying.");
        attempts++;
        auto wait = std::chrono::milliseconds(retry_interval_ms.load());
        // Gives up when the next wait would end past the limit. With a 60 s limit and 10 s waits,
        // a failure at about 50 s still sleeps (60 is not more than 60), while one at about 60 s
        // gives up. A limit of 0 gives up at the first limit error without sleeping.
        if (clock::now() + wait - t0 > std::chrono::seconds(limit)) {
            char msg[160];
            snprintf(msg, sizeof msg,
                     "VELT connect timeout of %d seconds reached after %d attempts; "
                     "giving up.",
                     limit, attempts);
            VELT_REPORT(v, rc, nullptr, msg);
            // Returns the last client-limit code, which pgnvelt_error_to_sts maps to
            // STS_ECONN_LIMIT.
            return rc;
        }
        std::this_thread::sleep_for(wait);
    }
    // The info line appears only when at least one retry happened.
    if (rc == 0 && attempts > 0)
        PLOG(LOG_INFO, v->session, "VELT connect success after %d retries.\n", attempts);
    return rc;
}

int32_t pgnvelt_disconnect_gp(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    PGN_ASSERT(vi != nullptr);
    int32_t result = STS_EOK;
    // The open store is finished first, and its result is the return value. The result of
    // finishing a retrieve is ignored.
    if (vi->store != nullptr)
        result = finish_blob_in_image_gp(v);
    if (vi->retrieve != nullptr)
        finish_velt_retrieve(v);
    if (vi->session != nullptr) {
        // A session is finished only if it was started, and is always destroyed. Every teardown
        // call's result is ignored.
        if (vi->session_started != 0)
            finish_velt_session(v);
        VELT_CALL(v, VOP_SESSION_DESTROY, "VELT session destroy failed.",
                  [&](char **t) { return api_table.velt2_session_destroy(vi->session, 0, t); });
        vi->session = nullptr;
    }
    if (vi->handle != nullptr) {
        // The handle is disconnected before it is destroyed.
        VELT_CALL(v, VELT_UNTIMED, "VELT connection disconnect failed.",
                  [&](char **t) { return api_table.velt2_disconnect(vi->handle, t); });
        VELT_CALL(v, VELT_UNTIMED, "VELT connection destroy failed.",
                  [&](char **t) { return api_table.velt2_handle_destroy(vi->handle, t); });
        vi->handle = nullptr;
    }
    // The credential goes last, after the handle that was created with it.
    if (vi->credential != nullptr) {
        VELT_CALL(v, VELT_UNTIMED, "VELT credential object destroy failed.",
                  [&](char **t) { return api_table.velt2_credential_destroy(vi->credential, t); });
        vi->credential = nullptr;
    }
    PLOG(LOG_DEBUG, v->session, "Disconnected from VELT\n");
    return result;
}

void pgnvelt_finalize_gp(pgnvelt_ctx_t *v)
{
    // The store and session must already be released, normally by pgnvelt_disconnect_gp, before
    // the record is destroyed.
    PGN_ASSERT(v->velt_info != nullptr && "pgnvelt_info_t::~pgnvelt_info_t");
    PGN_ASSERT(v->velt_info->store == nullptr && v->velt_info->session == nullptr &&
               "pgnvelt_info_t::~pgnvelt_info_t");
    v->velt_info.reset();
}

void pgnvelt_log_op_stats(const pgnvelt_ctx_t *v)
{
    const pgnvelt_info_t *vi = v->velt_info.get();
    // Nothing is logged for a context without a record.
    if (vi == nullptr)
        return;
    PLOG(LOG_INFO, v->session, "Image Name: %s\n", v->imgname);
    double total = 0;
    // One line per operation with its seconds and call count. The total sums the seconds over
    // every listed operation.
    for (int i = 0; i < VOP_COUNT; i++) {
        PLOG(LOG_INFO, v->session, "%s = %.6f, calls count = %u\n", op_names[i],
             vi->op_stats[i].seconds, (unsigned)vi->op_stats[i].calls);
        total += vi->op_stats[i].seconds;
    }
    PLOG(LOG_INFO, v->session, "total_time of velt2 APIs = %.6f\n", total);
}
