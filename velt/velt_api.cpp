/*
 * velt_api.cpp - libvelt64.so's lifecycle, error texts, credentials,
 * connections, sessions, buffers and tag texts (velt2.h), and the
 * request/reply exchange the store and retrieve parts use.
 *
 * Nothing throws across the C interface: every entry point runs inside
 * velt_guarded (velt_int.h), which turns whatever is thrown into a code
 * and an error text.
 */
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>
#include <unistd.h>

#include "velt_int.h"
#include "velt_net.h"

namespace {

// Counts velt2_initialize calls not yet undone by velt2_finalize. The library counts as
// initialized while the count is above zero, so each initialize needs its own finalize before the
// gate closes again.
std::atomic<int> g_init{0};

// This gate is checked only by the credential and handle constructors in this file. Every later
// object is made from one of those, so those objects can only exist after initialization.
bool initialized() { return g_init.load() > 0; }

// Brings a handle back to its unconnected state. Every failed send or receive calls it, so after
// any failed exchange the caller must run velt2_connect and velt2_open again.
void drop_connection(velt2_handle_s *h)
{
    // The TLS state is released first, while the descriptor it was built over is still open.
    h->tls.reset();
    if (h->fd >= 0)
        close(h->fd);
    // fd < 0 is the "not connected" mark that velt_send, velt_recv, velt2_connect and velt2_open
    // test.
    h->fd = -1;
    // Without this, velt2_get_tag_length and velt2_session_create would accept a handle whose
    // connection is gone.
    h->opened = false;
    // A read-ahead reply still owed dies with the socket, so velt_send must not try to drain it on
    // the next connection.
    h->ahead_owner = nullptr;
}

} // namespace

// Returns `code` itself, so callers can write `return velt_fail(...)`. The text is cut at 511
// characters. Any text already at *err is freed and replaced, so *err must hold null or a heap
// text from an earlier failure.
uint32_t velt_fail(char **err, uint32_t code, const char *fmt, ...)
{
    if (err == nullptr)
        return code;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    free(*err);
    *err = strdup(buf);
    return code;
}

// Only nulls the pointer and does not free it, so it must run before any text is stored.
void velt_clear(char **err)
{
    if (err != nullptr)
        *err = nullptr;
}

// Shared start/finish check. It fails when the object is missing, or when the flag already has the
// target value. For example, a second velt2_session_start gives VELT2_E_INVALID with "session
// missing or already started", and a finish before any start gives "not started".
uint32_t velt_flip(const void *obj, bool *state, bool to, char **err, const char *what)
{
    velt_clear(err);
    // `state` must point to valid memory even when obj is null, which is why the session callers
    // pass a local dummy.
    if (obj == nullptr || *state == to)
        return velt_fail(err, VELT2_E_INVALID, "%s missing or %s", what,
                         to ? "already started" : "not started");
    *state = to;
    return VELT2_OK;
}

const char VELT_AHEAD_ORPHAN[] = "orphan";

void (*velt_test_fault)(const char *entry) = nullptr;

// Replies arrive in request order. If an unread read-ahead GET is still outstanding, its reply
// would be taken as the answer to this frame, so it is received and thrown away first.
uint32_t velt_send(velt2_handle_s *h, const std::vector<uint8_t> &frame)
{
    /* A read-ahead GET nobody will read any more: its reply would answer
     * this request. */
    if (h->fd >= 0 && h->ahead_owner != nullptr) {
        // Cleared before draining, so the reply is drained at most once. If the drain fails,
        // velt_recv drops the connection and the check below returns VELT2_E_ABORTED.
        h->ahead_owner = nullptr;
        std::vector<uint8_t> stale;
        velt_recv(h, VELT_OP_GET, &stale);
    }
    // This also covers a handle that was never connected.
    if (h->fd < 0)
        return VELT2_E_ABORTED;
    uint32_t rc = velt_net_send(h->fd, frame.data(), frame.size(), h->timeout_ms, nullptr,
                                h->tls.get());
    // A failed send drops the connection, so no later request can run on a partly written stream.
    if (rc != VELT2_OK)
        drop_connection(h);
    else
        h->wire_tx += frame.size();
    return rc;
}

// Reads exactly one frame and accepts it only if its op is the request op with VELT_OP_REPLY set.
// For example, an OPEN request expects VELT_OP_OPEN | VELT_OP_REPLY, and any other op gives
// VELT2_E_PROTOCOL and drops the connection.
uint32_t velt_recv(velt2_handle_s *h, uint8_t op, std::vector<uint8_t> *payload)
{
    if (h->fd < 0)
        return VELT2_E_ABORTED;
    velt_hdr_t rh;
    uint32_t rc = velt_net_recv_frame(h->fd, h->timeout_ms, &rh, payload, nullptr, 0, h->tls.get());
    if (rc == VELT2_OK) {
        // These bytes are counted even when the op check then fails, because they did cross the
        // network.
        h->wire_rx += VELT_HDR_SIZE + payload->size();
        if (rh.op != (op | VELT_OP_REPLY))
            rc = VELT2_E_PROTOCOL;
    }
    if (rc != VELT2_OK)
        drop_connection(h);
    return rc;
}

// One request, one reply. A send failure skips the receive, and either failure leaves the
// connection dropped.
uint32_t velt_exchange(velt2_handle_s *h, const std::vector<uint8_t> &frame, uint8_t op,
                       std::vector<uint8_t> *payload)
{
    uint32_t rc = velt_send(h, frame);
    return rc != VELT2_OK ? rc : velt_recv(h, op, payload);
}

// A reply that decodes is returned as the server's status, so 0 means success and any other value
// is passed on as the result code while the connection stays up. Only an undecodable payload drops
// the connection.
uint32_t velt_status_of(velt2_handle_s *h, const std::vector<uint8_t> &payload)
{
    uint32_t status = 0;
    if (velt_dec_status(payload.data(), payload.size(), &status) != VELT_W_OK) {
        drop_connection(h);
        return VELT2_E_PROTOCOL;
    }
    return status;
}

uint32_t velt_exchange_status(velt2_handle_s *h, const std::vector<uint8_t> &frame, uint8_t op)
{
    std::vector<uint8_t> rp;
    uint32_t rc = velt_exchange(h, frame, op, &rp);
    return rc != VELT2_OK ? rc : velt_status_of(h, rp);
}

// Fetches a BLOB's recipe and builds starts[i], the BLOB offset where slice i begins. A nonzero
// server status is returned as it stands, and the connection stays up.
uint32_t velt_fetch_recipe(velt2_handle_s *h, const uint8_t tag[VELT_TAG_SIZE], velt_recipe_t *r,
                           std::vector<uint64_t> *starts)
{
    std::vector<uint8_t> q, rp;
    velt_enc_recipe_request(tag, &q);
    uint32_t rc = velt_exchange(h, q, VELT_OP_RECIPE, &rp);
    if (rc != VELT2_OK)
        return rc;
    uint32_t status = 0;
    if (velt_dec_recipe_reply(rp.data(), rp.size(), &status, r) != VELT_W_OK) {
        drop_connection(h);
        return VELT2_E_PROTOCOL;
    }
    if (status != 0)
        return status;
    /* The tag must name this very recipe. */
    uint8_t check[VELT_TAG_SIZE];
    // The tag is recomputed from the recipe under the credential's namespace keys. A recipe that
    // hashes to anything else does not belong to this tag and gives VELT2_E_CORRUPT.
    velt_recipe_hash(h->cred->keys.ns, *r, check);
    if (memcmp(check, tag, VELT_TAG_SIZE) != 0)
        return VELT2_E_CORRUPT;
    // Prefix sums of the slice lengths. For example, lengths 4, 10, 6 give starts 0, 4, 14, and
    // the BLOB is 20 bytes long.
    starts->resize(r->slices.size());
    uint64_t at = 0;
    for (size_t i = 0; i < r->slices.size(); i++) {
        (*starts)[i] = at;
        at += r->slices[i].len;
    }
    return VELT2_OK;
}

// upper_bound finds the first start greater than off, and the slice before it holds off. This
// needs a non-empty `starts` with starts[0] = 0, as velt_fetch_recipe builds. With starts 0, 4,
// 14: off 4 gives 1, off 13 gives 1, and off 20 (the end) gives 2. With starts 0, 4, 4, 14, off 4
// gives 2, skipping the empty slice.
size_t velt_slice_at(const std::vector<uint64_t> &starts, uint64_t off)
{
    auto it = std::upper_bound(starts.begin(), starts.end(), off);
    return (size_t)(it - starts.begin()) - 1;
}

/* ---- Library ------------------------------------------------------------ */

VELT_API uint32_t velt2_initialize(const char *application, char **error_text)
{
    // The application name is only checked for null. It is not stored, and HELLO always sends
    // "VELT_OST".
    return velt_guarded(error_text, "velt2_initialize", [&]() -> uint32_t {
        if (application == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no application name");
        g_init++;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_finalize(char **error_text)
{
    return velt_guarded(error_text, "velt2_finalize", [&]() -> uint32_t {
        // The decrement happens only while the count is positive, so concurrent finalizes cannot
        // drive it below zero. On a failed exchange, compare_exchange_weak reloads v and the loop
        // tries again.
        int v = g_init.load();
        while (v > 0 && !g_init.compare_exchange_weak(v, v - 1)) {
        }
        // v is the value seen before the decrement. A value of 0 or less means there was no
        // initialize left to undo.
        if (v <= 0)
            return velt_fail(error_text, VELT2_E_NOT_INITIALIZED, "library not initialized");
        return VELT2_OK;
    });
}

// Any code not listed here, including an unlisted status passed through from the server, maps to
// "unknown error".
VELT_API const char *velt2_strerror(uint32_t code)
{
    /* Constant texts only: nothing here can throw. */
    switch (code) {
    case VELT2_OK: return "success";
    case VELT2_E_NO_SPACE: return "no space left in the store";
    case VELT2_E_QUOTA: return "quota exceeded";
    case VELT2_E_CLIENT_LIMIT: return "server client connection limit reached";
    case VELT2_E_VSERVER_CLIENT_LIMIT: return "virtual server client connection limit reached";
    case VELT2_E_PROTOCOL: return "protocol error";
    case VELT2_E_AUTH: return "authentication or decryption failed";
    case VELT2_E_ABORTED: return "connection lost or timed out";
    case VELT2_E_NOT_INITIALIZED: return "library not initialized";
    case VELT2_E_NOT_FOUND: return "not found";
    case VELT2_E_NO_MEMORY: return "out of memory";
    case VELT2_E_INVALID: return "invalid argument or call order";
    case VELT2_E_CONNECT: return "cannot connect to the block-transfer service";
    case VELT2_E_NOT_SUPPORTED: return "not supported";
    case VELT2_E_CORRUPT: return "stored data failed its check";
    case VELT2_E_SERVER: return "server failure";
    case VELT2_E_INTERNAL: return "internal failure of the block-transfer library";
    case VELT2_E_MISMATCH: return "the server refused chunk bytes that do not match their name";
    default: return "unknown error";
    }
}

/* free() only: nothing here can throw. */
VELT_API void velt2_free_error_string(char *text) { free(text); }

/* ---- Credentials -------------------------------------------------------- */

VELT_API uint32_t velt2_credential_create_password(uint32_t mode, const char *pass_phrase,
                                                   uint32_t, velt2_credential_t *out,
                                                   char **error_text)
{
    // A null pass phrase is treated as an empty one, and velt_keys_derive decides whether the mode
    // is usable. Setting *out to null first means *out is null on every failure after the argument
    // checks. The unique_ptr frees the half-built credential on any early return or throw.
    return velt_guarded(error_text, "velt2_credential_create_password", [&]() -> uint32_t {
        if (!initialized())
            return velt_fail(error_text, VELT2_E_NOT_INITIALIZED, "library not initialized");
        if (out == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no output credential");
        *out = nullptr;
        auto c = std::make_unique<velt2_credential_s>();
        uint32_t rc = velt_keys_derive(mode, pass_phrase != nullptr ? pass_phrase : "", &c->keys);
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "credential mode 0x%08X not usable", mode);
        *out = c.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_credential_create_certificate_files(uint32_t mode, uint32_t magic,
                                                            const char *ca, const char *cert,
                                                            const char *key, const char *crl,
                                                            uint32_t, velt2_credential_t *out,
                                                            char **error_text)
{
    // This credential gets a TLS context, which velt2_connect uses to run the handshake. A null
    // CRL path is passed on as an empty string.
    return velt_guarded(error_text, "velt2_credential_create_certificate_files", [&]() -> uint32_t {
        if (!initialized())
            return velt_fail(error_text, VELT2_E_NOT_INITIALIZED, "library not initialized");
        if (out == nullptr || mode != VELT2_MODE_CERTIFICATE || magic != VELT2_CERTIFICATE_MAGIC)
            return velt_fail(error_text, VELT2_E_INVALID, "not a certificate credential");
        *out = nullptr;
        if (ca == nullptr || cert == nullptr || key == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID,
                             "the CA certificate, certificate and key files are required");
        auto c = std::make_unique<velt2_credential_s>();
        /* The connection is encrypted; chunks are stored as without encryption. */
        c->keys.mode = VELT2_MODE_CERTIFICATE;
        std::string why;
        uint32_t rc = velt_tls_ctx_new({ca, cert, key, crl != nullptr ? crl : ""}, false,
                                       &c->tls, &why);
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "%s", why.c_str());
        *out = c.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_credential_destroy(velt2_credential_t credential, char **error_text)
{
    // Key material is wiped before the memory is freed. Handles that still point at this
    // credential are not checked.
    return velt_guarded(error_text, "velt2_credential_destroy", [&]() -> uint32_t {
        if (credential == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no credential");
        velt_keys_wipe(&credential->keys);
        delete credential;
        return VELT2_OK;
    });
}

/* ---- Connections -------------------------------------------------------- */

VELT_API uint32_t velt2_handle_create_remote_with_credential(const char *host, uint32_t port,
                                                             uint32_t timeout_seconds,
                                                             const char *profile,
                                                             velt2_credential_t credential,
                                                             uint32_t, velt2_handle_t *out,
                                                             char **error_text)
{
    // No connection is made here; velt2_connect makes it. The port range is checked before the
    // cast to 16 bits.
    return velt_guarded(error_text, "velt2_handle_create_remote_with_credential", [&]() -> uint32_t {
        if (!initialized())
            return velt_fail(error_text, VELT2_E_NOT_INITIALIZED, "library not initialized");
        if (out == nullptr || host == nullptr || credential == nullptr || port == 0 ||
            port > 65535)
            return velt_fail(error_text, VELT2_E_INVALID, "bad handle arguments");
        *out = nullptr;
        auto h = std::make_unique<velt2_handle_s>();
        h->host = host;
        h->port = (uint16_t)port;
        /* Every wait on progress is bounded; 0 means the default minute. */
        h->timeout_ms = (int)std::min<uint32_t>(timeout_seconds == 0 ? 60 : timeout_seconds, 3600) *
                        1000;
        h->profile = profile != nullptr ? profile : "";
        // Only the pointer is kept, so the credential must outlive the handle.
        h->cred = credential;
        *out = h.release();
        return VELT2_OK;
    });
}

// Runs TCP, then TLS when the credential carries a context, then HELLO. HELLO sends the mode, the
// connect flags, the namespace token and the profile. The handle still needs velt2_open before
// sessions can be made.
VELT_API uint32_t velt2_connect(velt2_handle_t h, uint32_t flags, char **error_text)
{
    return velt_guarded(error_text, "velt2_connect", [&]() -> uint32_t {
        if (h == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no handle");
        if (h->fd >= 0)
            return velt_fail(error_text, VELT2_E_INVALID, "already connected");
        uint32_t rc = velt_net_connect(h->host, h->port, h->timeout_ms, &h->fd);
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "cannot connect to %s port %u", h->host.c_str(),
                             h->port);
        if (h->cred->tls) {
            std::string why;
            rc = velt_tls_handshake(h->cred->tls.get(), h->fd, false, h->timeout_ms, nullptr,
                                    &h->tls, &why);
            if (rc != VELT2_OK) {
                // Closes the socket opened just above, so a retry of velt2_connect starts clean.
                drop_connection(h);
                return velt_fail(error_text, rc, "TLS with %s port %u failed: %s",
                                 h->host.c_str(), h->port, why.c_str());
            }
        }
        velt_hello_t m;
        m.mode = h->cred->keys.mode;
        m.connect_flags = flags;
        memcpy(m.token, h->cred->keys.ns_token, VELT_NS_SIZE);
        m.profile = h->profile;
        m.application = "VELT_OST";
        std::vector<uint8_t> q, rp;
        velt_enc_hello(m, &q);
        rc = velt_exchange(h, q, VELT_OP_HELLO, &rp);
        velt_hello_reply_t r;
        // r is read only after it has decoded. The tag length and protocol version are checked
        // only once the server's status is 0.
        if (rc == VELT2_OK && velt_dec_hello_reply(rp.data(), rp.size(), &r) != VELT_W_OK)
            rc = VELT2_E_PROTOCOL;
        else if (rc == VELT2_OK)
            rc = r.status;
        if (rc == VELT2_OK && (r.tag_len != VELT_TAG_SIZE || r.version != VELT_PROTO_VERSION))
            rc = VELT2_E_PROTOCOL;
        if (rc != VELT2_OK) {
            drop_connection(h);
            // The TLS hint is added only for VELT2_E_AUTH on a connection without TLS.
            return velt_fail(error_text, rc, "connect to %s refused: %s%s", h->host.c_str(),
                             velt2_strerror(rc),
                             rc == VELT2_E_AUTH && !h->tls
                                 ? " (a service that requires TLS refuses plain connections: "
                                   "use certificate credentials)"
                                 : "");
        }
        h->tag_len = r.tag_len;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_open(velt2_handle_t h, char **error_text)
{
    // A nonzero status leaves the connection up but not opened, so velt2_open can be called again.
    return velt_guarded(error_text, "velt2_open", [&]() -> uint32_t {
        if (h == nullptr || h->fd < 0)
            return velt_fail(error_text, VELT2_E_INVALID, "not connected");
        std::vector<uint8_t> q;
        velt_enc_status(VELT_OP_OPEN, 0, &q);
        uint32_t rc = velt_exchange_status(h, q, VELT_OP_OPEN);
        if (rc != VELT2_OK)
            return velt_fail(error_text, rc, "open refused: %s", velt2_strerror(rc));
        h->opened = true;
        return VELT2_OK;
    });
}

// Sessions are not checked, and calling this on an unconnected handle does nothing.
VELT_API uint32_t velt2_disconnect(velt2_handle_t h, char **error_text)
{
    return velt_guarded(error_text, "velt2_disconnect", [&]() -> uint32_t {
        if (h == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no handle");
        drop_connection(h);
        return VELT2_OK;
    });
}

// velt2_session_create and velt2_session_destroy keep `sessions` up to date. Each session holds a
// raw pointer to this handle, which is why destruction is refused while any remain.
VELT_API uint32_t velt2_handle_destroy(velt2_handle_t h, char **error_text)
{
    return velt_guarded(error_text, "velt2_handle_destroy", [&]() -> uint32_t {
        if (h == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no handle");
        if (h->sessions > 0)
            return velt_fail(error_text, VELT2_E_INVALID, "sessions still open on the handle");
        drop_connection(h);
        delete h;
        return VELT2_OK;
    });
}

// After a successful velt2_connect this is always VELT_TAG_SIZE, because any other tag length is
// refused there.
VELT_API uint32_t velt2_get_tag_length(velt2_handle_t h, uint32_t *length, char **error_text)
{
    return velt_guarded(error_text, "velt2_get_tag_length", [&]() -> uint32_t {
        if (h == nullptr || length == nullptr || !h->opened)
            return velt_fail(error_text, VELT2_E_INVALID, "handle not open");
        *length = h->tag_len;
        return VELT2_OK;
    });
}

/* ---- Sessions ----------------------------------------------------------- */

VELT_API uint32_t velt2_session_create(velt2_handle_t h, uint32_t, velt2_session_t *out,
                                       char **error_text)
{
    return velt_guarded(error_text, "velt2_session_create", [&]() -> uint32_t {
        if (h == nullptr || out == nullptr || !h->opened)
            return velt_fail(error_text, VELT2_E_INVALID, "handle not open");
        auto s = std::make_unique<velt2_session_s>();
        s->h = h;
        // This counter keeps velt2_handle_destroy from freeing the handle under the session.
        h->sessions++;
        *out = s.release();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_session_start(velt2_session_t s, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_session_start", [&]() -> uint32_t {
        // `none` gives velt_flip a valid flag to read when s is null, so a null session reports
        // VELT2_E_INVALID.
        bool none = false;
        return velt_flip(s, s != nullptr ? &s->started : &none, true, error_text, "session");
    });
}

VELT_API uint32_t velt2_session_finish(velt2_session_t s, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_session_finish", [&]() -> uint32_t {
        bool none = false;
        return velt_flip(s, s != nullptr ? &s->started : &none, false, error_text, "session");
    });
}

VELT_API uint32_t velt2_session_destroy(velt2_session_t s, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_session_destroy", [&]() -> uint32_t {
        if (s == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no session");
        // A session that is still started may be destroyed. Only open stores and retrieves block
        // it.
        if (s->users > 0)
            return velt_fail(error_text, VELT2_E_INVALID, "stores or retrieves still open");
        s->h->sessions--;
        delete s;
        return VELT2_OK;
    });
}

/* ---- Buffers ------------------------------------------------------------ */

VELT_API uint32_t velt2_buffer_create(uint32_t, velt2_buffer_t *out, char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_create", [&]() -> uint32_t {
        if (out == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no output buffer");
        *out = new velt2_buffer_s;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_buffer_attach_memory(velt2_buffer_t b, void *memory, uint64_t length,
                                             uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_attach_memory", [&]() -> uint32_t {
        // A null pointer is accepted only with length 0. A buffer that is already attached must be
        // detached before it is attached again.
        if (b == nullptr || (memory == nullptr && length != 0) || b->kind != VELT_BUF_NONE)
            return velt_fail(error_text, VELT2_E_INVALID, "bad buffer or already attached");
        b->kind = VELT_BUF_MEMORY;
        // Only the pointer is stored, so the caller's memory must stay valid while it is attached.
        b->mem = static_cast<uint8_t *>(memory);
        b->len = length;
        b->off = 0;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_buffer_attach_tag(velt2_buffer_t b, const uint8_t *tag, uint32_t,
                                          char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_attach_tag", [&]() -> uint32_t {
        if (b == nullptr || tag == nullptr || b->kind != VELT_BUF_NONE)
            return velt_fail(error_text, VELT2_E_INVALID, "bad buffer or already attached");
        // The length byte must match the connection tag size. Only the tag bytes are kept, without
        // the length byte.
        if (tag[0] != VELT_TAG_SIZE)
            return velt_fail(error_text, VELT2_E_INVALID, "tag of %u bytes", tag[0]);
        b->kind = VELT_BUF_TAG;
        memcpy(b->tag, tag + 1, VELT_TAG_SIZE);
        b->off = 0;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_buffer_seek(velt2_buffer_t b, uint64_t offset, uint32_t,
                                    char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_seek", [&]() -> uint32_t {
        if (b == nullptr || b->kind != VELT_BUF_TAG)
            return velt_fail(error_text, VELT2_E_INVALID, "buffer names no BLOB");
        // The offset is not checked against the BLOB's length here.
        b->off = offset;
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_buffer_detach(velt2_buffer_t b, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_detach", [&]() -> uint32_t {
        if (b == nullptr || b->kind == VELT_BUF_NONE)
            return velt_fail(error_text, VELT2_E_INVALID, "buffer not attached");
        *b = velt2_buffer_s();
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_buffer_destroy(velt2_buffer_t b, uint32_t, char **error_text)
{
    return velt_guarded(error_text, "velt2_buffer_destroy", [&]() -> uint32_t {
        if (b == nullptr)
            return velt_fail(error_text, VELT2_E_INVALID, "no buffer");
        delete b;
        return VELT2_OK;
    });
}

/* ---- Tags --------------------------------------------------------------- */

VELT_API uint32_t velt2_tag_to_ascii(const uint8_t *tag, char *text, size_t text_size,
                                     char **error_text)
{
    return velt_guarded(error_text, "velt2_tag_to_ascii", [&]() -> uint32_t {
        // Uses the tag's own length byte, not VELT_TAG_SIZE. For example, a length byte of 20
        // needs text_size of at least 41.
        if (tag == nullptr || text == nullptr || tag[0] == 0 || text_size < 2u * tag[0] + 1)
            return velt_fail(error_text, VELT2_E_INVALID, "bad tag or text buffer too small");
        std::string s = velt_hex(tag + 1, tag[0]);
        // Copies the terminating NUL as well.
        memcpy(text, s.c_str(), s.size() + 1);
        return VELT2_OK;
    });
}

VELT_API uint32_t velt2_ascii_to_tag(const char *text, size_t text_length, uint8_t *tag,
                                     char **error_text)
{
    return velt_guarded(error_text, "velt2_ascii_to_tag", [&]() -> uint32_t {
        // velt_unhex decides whether the text is valid. The length byte is written only after
        // parsing succeeds.
        if (tag == nullptr || !velt_unhex(text, text_length, tag + 1, VELT_TAG_SIZE))
            return velt_fail(error_text, VELT2_E_INVALID, "not a tag of %u hex digit pairs",
                             VELT_TAG_SIZE);
        tag[0] = VELT_TAG_SIZE;
        return VELT2_OK;
    });
}
