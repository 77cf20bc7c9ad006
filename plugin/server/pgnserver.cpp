/*
 * pgnserver.cpp - server handles and their management connection, version
 * negotiation, user agent, authorization, open and close, server properties
 * and the server status report.
 */
#include "pgnserver.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "dm.h"
#include "log.h"
#include "mi_comm.h"
#include "ostutil.h"
#include "pgn_op.h"
#include "pgn_path_optimization.h"
#include "pgn_state.h"
#include "pgnconfig.h"
#include "sts_err.h"
#include "xcomm.h"

namespace {

// Both ':' and '_' count as separators. pgn_parse_server_name uses them to find where the vendor,
// server and host parts of a name end, and it rejects a name whose host part holds another
// separator.
bool is_sep(char c) { return c == ':' || c == '_'; }

/* Where the TLS files would be. Handed to the management client only when
 * encryption is required or the directory exists: a plugin without TLS files
 * talks plain XCOMM. */
std::string tls_dir_for_client()
{
    // When encryption is required, the path is returned without the stat check, so the client
    // still receives it even if the directory is missing. Otherwise an empty string means the
    // client gets nullptr and no TLS directory.
    std::string dir = ost_tls_dir();
    struct stat st;
    if (pgn_config.encryption_required == 1 || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return dir;
    return std::string();
}

/* Name of this process's executable (after the last '/'), "" when unknown. */
std::string exe_name()
{
    // readlink does not write a terminating NUL. A result that fills the whole 261-byte buffer may
    // have been cut, so it is treated as unknown rather than returned as a shortened path.
    char path[261];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || n >= (ssize_t)sizeof path)
        return std::string();
    // The path is terminated here because readlink leaves the byte after the last one it wrote
    // untouched.
    path[n] = '\0';
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* Splits the credential record's text: user name, NUL, pass phrase, NUL.
 * False when either is missing its NUL or is 64 characters or longer. */
bool split_credentials(const sts_cred_t *cred, const char **user, const char **pass)
{
    // The layout is user, NUL, pass phrase, NUL, all inside cred->data. For example, user "bob"
    // gives ulen 3, and the pass phrase starts at data+4 and may use the cap-4 bytes left.
    const char *data = cred->data;
    size_t cap = sizeof cred->data;
    size_t ulen = strnlen(data, cap);
    // If ulen+1 reaches cap, the user name has no NUL, or it has a NUL with no byte after it, so
    // there is no room for a pass phrase.
    if (ulen >= 64 || ulen + 1 >= cap)
        return false;
    const char *p = data + ulen + 1;
    size_t plen = strnlen(p, cap - ulen - 1);
    // If plen equals the space left, strnlen found no NUL before the end of the record, so the
    // pass phrase is unterminated.
    if (plen >= 64 || plen == cap - ulen - 1)
        return false;
    *user = data;
    *pass = p;
    return true;
}

/* Shared tail of the server-property calls: the reply status. */
int reply_status(uint32_t status) { return ostServerErrortoStsErr(status); }

/* The OST_GET_VERSION request of the handle; `name` (PGN_NAME_MAX bytes)
 * holds the server name it points at. */
ost_get_version_request version_request(const pgn_server_handle_t *sh, char *name)
{
    // The name is copied into the caller's buffer because req.server_name only points at it. The
    // buffer must outlive the returned request until it has been sent.
    pgn_copy_text(name, PGN_NAME_MAX, sh->server_name);
    // The upper 16 bits carry 10 when a management client exists and 0 otherwise. The lower 16
    // bits carry the API version, so protocol 10 with API version 9 gives 0x000A0009.
    int protocol = sh->conn->mi != nullptr ? 10 : 0;
    ost_get_version_request req{};
    req.server_name = name;
    req.pgn_min_version = OST_MIN_PROTOCOL;
    req.pgn_max_version = OST_MAX_PROTOCOL;
    req.pgn_operating_version = (int32_t)(((uint32_t)protocol << 16) | api_version_in_use.load());
    return req;
}

/* Transaction numbers of the exchanges that make a session again. */
std::atomic<uint32_t> reopen_xid{0x80000000u};

/* A reply decoded by reopen_exchange, released when the holder goes. */
struct reopen_reply_t {
    // The descriptor the reply was decoded with. The destructor hands it to ost_reply_free
    // together with rec.
    const ost_msg_desc_t *row = nullptr;
    void *rec = nullptr;
    reopen_reply_t() = default;
    // Copying is forbidden because each holder's destructor frees rec, and two holders of one
    // record would free it twice.
    reopen_reply_t(const reopen_reply_t &) = delete;
    reopen_reply_t &operator=(const reopen_reply_t &) = delete;
    // Each holder in reopen_steps lives until that function returns. Fields such as the challenge
    // stay readable while the later steps use them.
    ~reopen_reply_t() { ost_reply_free(row, rec); }
};

/* Sends msg and decodes its reply into *out. 0 or an STS code. */
int reopen_send(pgn_server_handle_t *sh, uint32_t msg, const void *req, reopen_reply_t *out)
{
    // The message table is chosen by the version negotiated on the connection. A message that the
    // version lacks, or that has no reply, is reported as not supported.
    const ost_msg_desc_t *row = ost_msg_find(msg, sh->conn->version);
    if (row == nullptr || row->reply == nullptr)
        return STS_ENOT_SUPPORTED;
    ost_header hdr{};
    // fetch_add gives each exchange its own transaction number, counting up from 0x80000000 and
    // wrapping modulo 2^32.
    hdr.xid = reopen_xid.fetch_add(1);
    hdr.timestamp = (int64_t)time(nullptr);
    hdr.direction = OST_DIR_CALL;
    hdr.msg = msg;
    // Both buffers are zero-filled and OST_MI_BODY_SIZE long. The whole request buffer is sent,
    // not just the `used` bytes.
    std::vector<uint8_t> reqbuf(OST_MI_BODY_SIZE, 0), replybuf(OST_MI_BODY_SIZE, 0);
    size_t used = 0;
    int rc = ost_encode_request(row, &hdr, req, reqbuf.data(), reqbuf.size(), &used);
    if (rc != 0)
        return request_result_to_sts(rc);
    // Only a negative result is a transport error. Zero or a positive value goes on to decoding.
    rc = ost_mi_xdr_req(sh->conn->mi, reqbuf.data(), reqbuf.size(), replybuf.data(),
                        replybuf.size());
    if (rc < 0)
        return transport_error_to_sts(rc);
    ost_header back{};
    // out->row is set before rc is checked. The holder's destructor therefore has the descriptor
    // for whatever the decode left in out->rec.
    rc = ost_decode_reply(row, replybuf.data(), replybuf.size(), &back, &out->rec);
    out->row = row;
    if (rc != 0)
        return request_result_to_sts(rc);
    // A status in the reply header takes precedence over the body. The body status is checked by
    // reopen_exchange.
    if (back.status != 0)
        return ostServerErrortoStsErr(back.status);
    // If decoding succeeded but produced no record, the result is STS_ENET.
    return out->rec != nullptr ? STS_EOK : STS_ENET;
}

/*
 * One exchange of a session being made again, framed as ostSendRequest
 * frames it but sent on the management client directly: the request context
 * may be held by the request that found the connection gone. 0 with the
 * reply in *rep (owned by *out), or an STS code; a status in the reply's
 * header or body is returned translated.
 */
template <typename R>
int reopen_exchange(pgn_server_handle_t *sh, uint32_t msg, const void *req, reopen_reply_t *out,
                    R **rep)
{
    // Transport, header and missing-record failures come back from reopen_send. Only when it
    // succeeds is the body's status looked at.
    int rc = reopen_send(sh, msg, req, out);
    if (rc != STS_EOK)
        return rc;
    *rep = static_cast<R *>(out->rec);
    // R must have a `status` field. When it is nonzero, it is translated just like a header
    // status.
    return (*rep)->status != 0 ? ostServerErrortoStsErr((uint32_t)(*rep)->status) : STS_EOK;
}

/* The exchanges of pgn_reopen_session, in order; each failure stops it,
 * with *step naming the message. */
int reopen_steps(pgn_server_handle_t *sh, const char **step)
{
    // The steps are version, auth attribute, authentication, then open. Each one needs the one
    // before it to have succeeded on the new connection.
    char name[PGN_NAME_MAX];
    ost_get_version_request vreq = version_request(sh, name);
    reopen_reply_t vbuf;
    ost_get_version_reply *vrep = nullptr;
    *step = "OST_GET_VERSION";
    int rc = reopen_exchange(sh, OST_GET_VERSION, &vreq, &vbuf, &vrep);
    if (rc != STS_EOK)
        return rc;
    // The message tables stay those of the negotiated ctx->version. A new connection that picks
    // another operating version is refused, not adopted as pgn_negotiate_version would adopt it.
    int low = (int)((uint32_t)vrep->operating_version & 0xFFFFu);
    if (low != sh->conn->version) {
        PLOG(LOG_ERROR, sh->log_ctx,
             "The server chose operating version %d on the new connection, the session was "
             "made with %d.\n",
             low, (int)sh->conn->version);
        return STS_EVERSION_MISMATCH;
    }

    // The credentials are the ones that pgn_authorize_user stored after it succeeded. A record
    // that no longer splits yields STS_EINVAL.
    const char *user = nullptr;
    const char *pass = nullptr;
    if (!split_credentials(&sh->credentials, &user, &pass))
        return STS_EINVAL;
    PLOG(LOG_DEBUG, sh->log_ctx, "Authenticating username = %s\n", user);
    // The challenge sent back in this reply feeds the digest, so abuf must stay alive until
    // pgn_auth_digest has read it.
    ost_int attr{OST_AUTH_CHALLENGE};
    reopen_reply_t abuf;
    ost_config_get_auth_attr_reply *arep = nullptr;
    *step = "OST_CONFIG_GET_AUTH_ATTR";
    rc = reopen_exchange(sh, OST_CONFIG_GET_AUTH_ATTR, &attr, &abuf, &arep);
    if (rc != STS_EOK)
        return rc;
    ost_authenticate_client_request areq{};
    areq.auth_type = OST_AUTH_CHALLENGE;
    areq.user = const_cast<char *>(user);
    // The digest is MD5 over the pass phrase and the challenge, computed the same way as on the
    // first authorization.
    pgn_auth_digest(pass, arep->auth.challenge, areq.digest);
    reopen_reply_t sbuf;
    ost_status_reply *srep = nullptr;
    *step = "OST_AUTHENTICATE_CLIENT";
    rc = reopen_exchange(sh, OST_AUTHENTICATE_CLIENT, &areq, &sbuf, &srep);
    // The digest is wiped whether the exchange succeeded or failed, before rc is looked at.
    OPENSSL_cleanse(areq.digest, sizeof areq.digest);
    if (rc != STS_EOK)
        return rc;

    // open_name was saved by pgn_send_open_server_message. A target handle therefore reopens the
    // combined name it was opened with, not its server_name.
    char open_name[PGN_NAME_MAX];
    pgn_copy_text(open_name, sizeof open_name, sh->open_name);
    ost_open_server_request oreq{};
    oreq.server_name = open_name;
    // This is the same open mode as the first open.
    oreq.open_mode = 1;
    reopen_reply_t obuf;
    ost_open_server_reply *orep = nullptr;
    *step = "OST_OPEN_SERVER";
    return reopen_exchange(sh, OST_OPEN_SERVER, &oreq, &obuf, &orep);
}

} // namespace

// The copy always fits in width bytes with a terminating NUL, and a null source gives "". For
// example, width 4 with "hello" gives "hel". Width 0 writes nothing.
void pgn_copy_text(char *dst, size_t width, const char *src)
{
    if (width == 0)
        return;
    if (src == nullptr)
        src = "";
    // strnlen stops at width-1, so there is always room for the NUL.
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Derives each feature switch from the server's protocol version. Handles start with version 0,
// which turns on only exists_check and the plain image form until negotiation succeeds.
pgn_server_features_t pgn_server_features(int v)
{
    pgn_server_features_t f{};
    // Version 3 or higher gives the V3 form and version 2 gives V2. Versions 0 and 1 get the plain
    // form.
    f.image_form = v >= 3 ? PGN_IMAGE_FORM_V3 : v == 2 ? PGN_IMAGE_FORM_V2 : PGN_IMAGE_FORM_PLAIN;
    // Unlike most switches, this one is on only for versions up to 3.
    f.exists_check = v <= 3;
    f.dm_fallback = v >= 6;
    f.dm_encryption = v >= 6;
    f.reads_over_dm = v >= 6;
    // This switch is on only for version exactly 6, not for later versions.
    f.admin_alerts = v == 6;
    f.server_config = v >= 3;
    f.control_ops = v >= 4;
    f.lsu_v11_props = v > 3;
    f.targeted_replication = v >= 10;
    f.user_agent = v >= 9;
    // Any nonzero version enables the status report.
    f.status_info = v != 0;
    return f;
}

// Any reference already held is dropped first, so taking again never leaves an extra count behind.
void pgn_sh_ref_t::take(pgn_server_handle_t *sh)
{
    drop();
    sh_ = sh;
    if (sh_ != nullptr)
        sh_->refcnt.fetch_add(1);
}

// Returns whether a count was given back. It is false when nothing was held or when the count was
// already zero.
bool pgn_sh_ref_t::drop()
{
    if (sh_ == nullptr)
        return false;
    std::atomic<int32_t> &count = sh_->refcnt;
    sh_ = nullptr;
    int32_t cnt = count.load();
    // The loop decrements only while the count is positive, so refcnt never drops below zero. On
    // failure compare_exchange_weak reloads cnt and the loop tests it again.
    while (cnt > 0 && !count.compare_exchange_weak(cnt, cnt - 1))
        ;
    return cnt > 0;
}

// As with references, an earlier hold is released before the new record is taken.
void pgn_sh_hold_t::take(pgn_server_handle_t *sh)
{
    drop();
    sh_ = sh;
    if (sh_ != nullptr)
        sh_->holds.fetch_add(1);
}

namespace {

/* Gives up one hold of the record; the last frees it. */
void release_hold(pgn_server_handle_t *sh)
{
    // fetch_sub returns the count from before the subtraction, so 1 means this was the last hold.
    // The unique_ptr deletes the record as its statement ends.
    if (sh->holds.fetch_sub(1) == 1)
        std::unique_ptr<pgn_server_handle_t> last(sh);
}

} // namespace

// The management client is freed before the context that points at it. A null context is ignored.
void pgn_req_ctx_del_t::operator()(ost_req_ctx_t *ctx) const
{
    if (ctx == nullptr)
        return;
    ost_mi_free(ctx->mi);
    std::unique_ptr<ost_req_ctx_t> owned(ctx);
}

// sh_ is cleared before the hold is released, so a second drop does nothing.
void pgn_sh_hold_t::drop()
{
    pgn_server_handle_t *sh = sh_;
    sh_ = nullptr;
    if (sh != nullptr)
        release_hold(sh);
}

// Returns 0 for a null handle or one whose connection free_server_handle has already cleared.
int pgn_server_version(const pgn_server_handle_t *sh)
{
    if (sh == nullptr || sh->conn == nullptr)
        return 0;
    return sh->conn->server_version;
}

// Accepts vendor, separator, server, separator, host. For example, a vendor part followed by
// ":srv:host" gives server "srv" and host "host".
int pgn_parse_server_name(const char *name, char server[PGN_NAME_MAX], char host[PGN_NAME_MAX])
{
    // Both outputs are emptied first, so every failure leaves them empty.
    server[0] = '\0';
    host[0] = '\0';
    /* A name that does not fit whole, or a host part longer than the
     * transport carries, would be cut and might name another host. */
    if (name == nullptr || strnlen(name, PGN_NAME_MAX) >= PGN_NAME_MAX)
        return STS_ESERVER_NAME;
    // The name is copied so the second separator can be overwritten with a NUL without touching
    // the caller's string.
    char buf[PGN_NAME_MAX];
    pgn_copy_text(buf, sizeof buf, name);
    // first stops at the first separator, which ends the vendor part.
    char *first = buf;
    while (*first != '\0' && !is_sep(*first))
        first++;
    // The vendor part must begin with the prefix's first 9 characters and be at least 9 long. A
    // longer vendor part that starts with the prefix also passes.
    if (*first == '\0' || strncmp(buf, PLUGIN_VENDOR_PREFIX, 9) != 0 ||
        first - buf < 9)
        return STS_ESERVER_NAME;
    char *srv = first + 1;
    char *second = srv;
    while (*second != '\0' && !is_sep(*second))
        second++;
    // Without a second separator there is no host part.
    if (*second == '\0')
        return STS_ESERVER_NAME;
    *second = '\0';
    const char *rest = second + 1;
    // Because the server part stops at the first separator after the vendor, a separator in the
    // host part can only mean an ambiguous name.
    for (const char *p = rest; *p != '\0'; p++)
        if (is_sep(*p))
            return STS_ESERVER_NAME;
    // A host longer than XCOMM_NAME_LEN is refused here rather than cut later.
    if (strlen(rest) > XCOMM_NAME_LEN)
        return STS_ESERVER_NAME;
    pgn_copy_text(server, PGN_NAME_MAX, srv);
    pgn_copy_text(host, PGN_NAME_MAX, rest);
    return STS_EOK;
}

// On success *out owns a new record with a connected management client. Every failure frees what
// was built through the unique_ptrs and leaves *out null.
int ostCreateServerHandle(pgn_server_handle_t **out, const sts_session_t *session,
                          const char *server_name, const char *host)
{
    *out = nullptr;
    // With nothrow, a failed allocation yields nullptr instead of an exception, and the unique_ptr
    // frees the record on every early return.
    std::unique_ptr<pgn_server_handle_t> sh(new (std::nothrow) pgn_server_handle_t());
    if (sh == nullptr) {
        PLOG(LOG_ERROR, session, "Memory allocation failure.\n");
        return STS_ENOMEM;
    }
    sh->log_ctx = session;
    // Features stay those of version 0 until pgn_negotiate_version succeeds.
    sh->features = pgn_server_features(0);
    pgn_copy_text(sh->server_name, sizeof sh->server_name, server_name);
    pgn_copy_text(sh->host, sizeof sh->host, host);
    // conn_owner owns the context and conn is the plain pointer the rest of the code uses. Both
    // are cleared together in free_server_handle.
    sh->conn_owner.reset(new (std::nothrow) ost_req_ctx_t());
    sh->conn = sh->conn_owner.get();
    if (sh->conn == nullptr) {
        PLOG(LOG_ERROR, session, "Connection object could not be created.\n");
        return STS_ENOMEM;
    }
    ost_req_ctx_init(sh->conn, session, nullptr);

    PLOG(LOG_DEBUG, session, "%s:%d Establishing new XCOMM-MI connection to host %s:%u\n",
         "ostCreateServerHandle", __LINE__, sh->host, (unsigned)APO_PORT);
    std::string tls = tls_dir_for_client();
    int err = 0;
    // An empty TLS directory string is passed as nullptr. The encryption requirement is passed on
    // as its own flag.
    ost_mi_ctx_t *mi = apo_connect(sh->host, session, tls.empty() ? nullptr : tls.c_str(),
                                   pgn_config.encryption_required == 1, &err);
    if (mi != nullptr) {
        sh->conn->mi = mi;
        PLOG(LOG_DEBUG, session, "%s:%d Successfully created XCOMM-MI connection to host %s:%u\n",
             "ostCreateServerHandle", __LINE__, sh->host, (unsigned)APO_PORT);
    } else {
        PLOG(LOG_DEBUG, session,
             "Could not open XCOMM-MI session to server %s:%u ost_mi_session returned error %d\n",
             sh->host, (unsigned)APO_PORT, err);
        // If the transport error maps to STS_EOK, STS_ESERVER_DOWN is returned instead, so a
        // failed connect never reads as success.
        int rc = transport_error_to_sts(err);
        /* A failed connection always fails the creation. */
        return rc != STS_EOK ? rc : STS_ESERVER_DOWN;
    }
    *out = sh.release(); /* freed by free_server_handle */
    // Ownership passes to the caller only here, after the connection exists.
    return STS_EOK;
}

void free_server_handle(pgn_server_handle_t *sh)
{
    if (sh == nullptr)
        return;
    sh->dm_owner.reset(); /* the session goes with the last image using it */
    sh->dm = nullptr;
    // conn is cleared before the context is freed, so pgn_server_version returns 0 and
    // pgn_close_server treats the handle as having no connection.
    sh->conn = nullptr;
    sh->conn_owner.reset();
    // A record still kept alive by holds now shows as closed, so a later pgn_close_server reports
    // it as already closed.
    sh->closed.store(true);
    // This releases the handle's own hold. Lists holding the record keep its memory until they
    // drop their holds.
    release_hold(sh);
}

int pgn_negotiate_version(pgn_server_handle_t *sh, const sts_session_t *session)
{
    ost_req_ctx_t *ctx = sh->conn;
    // The buffer is zero-filled and must outlive the request, whose server_name points into it.
    char name[PGN_NAME_MAX] = {};
    ost_get_version_request req = version_request(sh, name);
    PLOG(LOG_DEBUG, session,
         "Using pgn_min_version = %d pgn_max_version = %d  pgn_operating_version = 0x%x, "
         "protocol=%d\n",
         req.pgn_min_version, req.pgn_max_version, (unsigned)req.pgn_operating_version,
         (int)((uint32_t)req.pgn_operating_version >> 16));

    ost_reply_t reply;
    // pgn_send_request reports send failures and empty replies itself. After STS_EOK, rep is read
    // without a null check.
    int sent = pgn_send_request(ctx, session, OST_GET_VERSION, &req, &reply,
                                "Message(OST_GET_VERSION) send failed:%s\n",
                                "Reply for OST_GET_VERSION is NULL.\n");
    if (sent != STS_EOK)
        return sent;
    auto *rep = reply.as<ost_get_version_reply>();
    if (rep->status != 0) {
        int rc = ostServerErrortoStsErr((uint32_t)rep->status);
        PLOG(LOG_ERROR, session, "Received OST_GET_VERSION error(%d) from server.\n", rc);
        return rc;
    }
    // The word is copied before reply.reset() frees the reply it lives in.
    uint32_t word = (uint32_t)rep->operating_version;
    reply.reset();
    // The low half is the operating version and the high half, taken as signed, is the server's
    // protocol. For example, 0x000A0009 gives low 9 and server_proto 10.
    int low = (int)(word & 0xFFFFu);
    int server_proto = (int16_t)(word >> 16);
    int rc = STS_EOK;
    // The version must lie between OST_MIN_PROTOCOL and OST_MAX_PROTOCOL. Otherwise ctx->version
    // is left unchanged.
    if (low < OST_MIN_PROTOCOL || low > OST_MAX_PROTOCOL) {
        /* No message table for it: every later request would fail as
         * "not supported" instead of naming the mismatch. */
        PLOG(LOG_ERROR, session,
             "The server chose operating version %d, this client speaks %d to %d.\n", low,
             OST_MIN_PROTOCOL, OST_MAX_PROTOCOL);
        return STS_EVERSION_MISMATCH;
    }
    // ctx->version is set even when the protocol check below fails.
    ctx->version = (uint16_t)low;
    // A protocol below 3 is refused. Features stay at version 0 and server_version is not set.
    if (server_proto < 3) {
        PLOG(LOG_ERROR, session,
             "This client is not able to communicate with the server. Server's protocol version "
             "is %d.\n",
             server_proto);
        rc = STS_EVERSION_MISMATCH;
    } else {
        ctx->server_version = (uint16_t)server_proto;
        sh->features = pgn_server_features(server_proto);
    }
    PLOG(LOG_DEBUG, session,
         "Got server operating_version = %d, protocol = %d, server_version = %d, ostIOPath = %s\n",
         low, server_proto, (int)ctx->server_version, pgn_io_path_name(pgn_config.io_path));
    return rc;
}

// Builds the base, " (via <exe>)" when the executable is known, ", Linux" and the kernel release.
// For example, base "X", exe "tool" and release "5.15" give "X (via tool), Linux 5.15", cut to
// width.
void pgn_user_agent_text(const char *base, char *out, size_t width)
{
    std::string text = base != nullptr ? base : "";
    std::string exe = exe_name();
    if (!exe.empty())
        text += " (via " + exe + ")";
    text += ", Linux";
    struct utsname u;
    if (uname(&u) == 0 && u.release[0] != '\0')
        text += std::string(" ") + u.release;
    pgn_copy_text(out, width, text.c_str());
}

// The text is at most 1023 characters. No reply is read, and miSendRequest's result is returned
// untranslated.
int pgn_user_agent(ost_mi_ctx_t *mi, const char *base)
{
    char text[1024];
    pgn_user_agent_text(base, text, sizeof text);
    ost_name req{};
    req.name = text;
    return miSendRequest(mi, OST_USER_AGENT, &req, nullptr);
}

// The 128-byte block holds the pass phrase in bytes 0 to 31, zero-padded, and the challenge in
// bytes 32 to 95, with the rest zero. Only the first 32 bytes of a longer pass phrase enter it.
void pgn_auth_digest(const char *passphrase, const uint8_t challenge[64], uint8_t digest[16])
{
    uint8_t block[128] = {};
    size_t n = strnlen(passphrase != nullptr ? passphrase : "", 32);
    if (n > 0)
        memcpy(block, passphrase, n);
    memcpy(block + 32, challenge, 64);
    unsigned int len = 0;
    // If MD5 fails or gives a length other than 16, the digest is all zeros.
    if (EVP_Digest(block, sizeof block, digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
        memset(digest, 0, 16);
    // The block holds the pass phrase, so it is wiped before returning.
    OPENSSL_cleanse(block, sizeof block);
}

// Runs the challenge exchange on sh->conn. The credentials are copied into the handle only on
// success, for pgn_reopen_session and pgn_open_target_server.
int pgn_authorize_user(const sts_session_t *session, pgn_server_handle_t *sh,
                       const sts_cred_t *cred)
{
    if (cred == nullptr) {
        PLOG(LOG_ERROR, session, "No credentials given.\n");
        return STS_EINVAL;
    }
    PLOG(LOG_DEBUG, session, "certificate length = %d\n", cred->cert_len);
    const char *user = nullptr;
    const char *pass = nullptr;
    // User and pass phrase must each be under 64 characters and NUL-terminated within the record.
    if (!split_credentials(cred, &user, &pass)) {
        PLOG(LOG_ERROR, session, "User name or pass phrase too long.\n");
        return STS_EINVAL;
    }
    PLOG(LOG_DEBUG, session, "Authenticating username = %s\n", user);

    ost_req_ctx_t *ctx = sh->conn;
    ost_int attr{OST_AUTH_CHALLENGE};
    ost_reply_t reply;
    // The first exchange fetches the challenge that the digest is computed over.
    int rc = pgn_send_request(ctx, session, OST_CONFIG_GET_AUTH_ATTR, &attr, &reply,
                              "Message(OST_CONFIG_GET_AUTH_ATTR) send failed:%s\n",
                              "Reply for OST_CONFIG_GET_AUTH_ATTR is NULL\n");
    if (rc != STS_EOK)
        return rc;
    auto *arep = reply.as<ost_config_get_auth_attr_reply>();
    if (arep->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)arep->status);
        PLOG(LOG_ERROR, session, "Received OST_CONFIG_GET_AUTH_ATTR error(%d) from server\n", rc);
        return rc;
    }
    ost_authenticate_client_request req{};
    req.auth_type = OST_AUTH_CHALLENGE;
    req.user = const_cast<char *>(user);
    // req.user points into cred, so cred must stay valid until the authenticate request has been
    // sent.
    pgn_auth_digest(pass, arep->auth.challenge, req.digest);

    rc = pgn_send_request(ctx, session, OST_AUTHENTICATE_CLIENT, &req, &reply,
                          "Message(OST_AUTHENTICATE_CLIENT) send failed:%s\n",
                          "Reply for OST_AUTHENTICATE_CLIENT is NULL\n");
    // The digest is wiped before rc is looked at, on both the success and failure paths.
    OPENSSL_cleanse(req.digest, sizeof req.digest);
    if (rc != STS_EOK)
        return rc;
    // The authenticate reply carries only a status, and nonzero means the credentials were
    // refused.
    rc = ostServerErrortoStsErr((uint32_t)reply.as<ost_status_reply>()->status);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Received OST_AUTHENTICATE_CLIENT error(%d) from server.\n", rc);
        return rc;
    }
    PLOG(LOG_DEBUG, session, "Authorization is successful.\n");
    // The whole record is copied, including the pass phrase, so the session can be made again
    // later.
    memcpy(&sh->credentials, cred, sizeof sh->credentials);
    return STS_EOK;
}

int pgn_send_open_server_message(const sts_session_t *session, pgn_server_handle_t *sh,
                                 const char *name)
{
    pgn_op_t op("pgn_send_open_server_message", session);
    op.enter("server: %s, server_handle=%p", sh->server_name, (void *)sh);
    char buf[PGN_NAME_MAX];
    // A null name means the handle's own server name. pgn_open_target_server passes a combined
    // name here instead.
    pgn_copy_text(buf, sizeof buf, name != nullptr ? name : sh->server_name);
    // open_name is saved before sending, so the reopen hook uses the same name.
    pgn_copy_text(sh->open_name, sizeof sh->open_name, buf);
    ost_open_server_request req{};
    req.server_name = buf;
    req.open_mode = 1;
    ost_reply_t reply;
    int rc = pgn_send_request(sh->conn, session, OST_OPEN_SERVER, &req, &reply,
                              "Message(OST_OPEN_SERVER) send failed:%s\n",
                              "Reply for OST_OPEN_SERVER is NULL.\n");
    // rep is dereferenced only when rc is STS_EOK.
    auto *rep = reply.as<ost_open_server_reply>();
    if (rc == STS_EOK && rep->status != 0) {
        rc = ostServerErrortoStsErr((uint32_t)rep->status);
        // This single status is logged as a warning with a different message. Every other nonzero
        // status is logged as an error, and all of them are returned translated.
        if ((uint32_t)rep->status == 0x21E00026u)
            PLOG(LOG_WARNING, session, "stspi_open_server on a non-existent server: %s.\n",
                 sh->server_name);
        else
            PLOG(LOG_ERROR, session, "Received OST_OPEN_SERVER error(%d) from server: %s.\n", rc,
                 sh->server_name);
    }
    return op.exit(rc, "Done.");
}

int pgn_get_server_config(const sts_session_t *session, pgn_server_handle_t *sh)
{
    pgn_op_t op("pgn_get_server_config", session);
    op.enter("server: %s, server_handle=%p", sh->server_name, (void *)sh);
    int rc = STS_EOK;
    // Servers before protocol 3 have no config request. The call then succeeds and leaves
    // server_config as it was.
    if (sh->features.server_config) {
        char buf[PGN_NAME_MAX];
        pgn_copy_text(buf, sizeof buf, sh->server_name);
        ost_name req{buf};
        ost_reply_t reply;
        rc = pgn_send_request(sh->conn, session, OST_GET_SERVER_CONFIG, &req, &reply,
                              "Message(OST_GET_SERVER_CONFIG) send failed:%s\n",
                              "Reply for OST_GET_SERVER_CONFIG is NULL.\n");
        auto *rep = reply.as<ost_get_server_config_reply>();
        if (rc == STS_EOK && rep->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
            PLOG(LOG_ERROR, session, "Received OST_GET_SERVER_CONFIG error(%d) from server: %s.\n",
                 rc, sh->server_name);
        } else if (rc == STS_EOK) {
            // The config is stored only when the send succeeded and the status was zero.
            sh->server_config = rep->server_config;
        }
    }
    return op.exit(rc, "Done.");
}

int pgn_translate_replication_address(const sts_session_t *session, pgn_server_handle_t *sh,
                                      pgn_server_handle_t * /*source*/)
{
    pgn_op_t op("pgn_translate_replication_address", session);
    op.enter("server: %s, server_handle=%p", sh->server_name, (void *)sh);
    // The replication address is the host from the parsed name. The source handle plays no part,
    // and the result is always STS_EOK.
    pgn_copy_text(sh->rep_addr, sizeof sh->rep_addr, sh->host);
    return op.exit(STS_EOK, "Done, %s.", sh->rep_addr);
}

// The reopen hook that pgn_open_server and pgn_open_target_server install, with the handle as
// `user`. It runs the four exchanges again on the new management connection.
int pgn_reopen_session(ost_mi_ctx_t * /*mi*/, void *user)
{
    auto *sh = static_cast<pgn_server_handle_t *>(user);
    PLOG(LOG_INFO, sh->log_ctx, "Management connection to %s made again: opening %s again.\n",
         sh->host, sh->open_name);
    // step is updated before each exchange, so the error line names the exchange that failed.
    const char *step = "";
    int rc = reopen_steps(sh, &step);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, sh->log_ctx,
             "Could not open %s again on the new management connection to %s: %s failed "
             "(%d).\n",
             sh->open_name, sh->host, step, rc);
        return rc;
    }
    // Here a user-agent failure only earns a warning, while during pgn_open_server it fails the
    // open.
    if (sh->features.user_agent) {
        int urc = pgn_user_agent(sh->conn->mi, PGN_USER_AGENT_BASE);
        if (urc != 0)
            PLOG(LOG_WARNING, sh->log_ctx, "Message (OST_USER_AGENT) send failed with error %d.\n",
                 urc);
    }
    PLOG(LOG_INFO, sh->log_ctx, "Server %s open again on the new management connection.\n",
         sh->open_name);
    return STS_EOK;
}

int pgn_open_server(const sts_session_t *session, const char *server_name, const sts_cred_t *cred,
                    const char * /*ignored*/, sts_server_handle_t *out,
                    pgn_server_handle_t *source)
{
    pgn_op_t op("pgn_open_server", session);
    // Before initialization nothing is logged or allocated.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sts_server_name=%s, source_sh=%p", server_name != nullptr ? server_name : "",
             (void *)source);
    if (out == nullptr) {
        PLOG(LOG_ERROR, session, "Invalid storage server handle pointer.\n");
        return STS_EINVAL;
    }
    *out = nullptr;
    char server[PGN_NAME_MAX];
    char host[PGN_NAME_MAX];
    // Only the server and host parts are used. The vendor part just has to match.
    if (pgn_parse_server_name(server_name, server, host) != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to  parse the Server Name: %s.\n",
             server_name != nullptr ? server_name : "");
        return STS_ESERVER_NAME;
    }
    pgn_server_handle_t *sh = nullptr;
    int rc = ostCreateServerHandle(&sh, session, server, host);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to Create a Server Handle.\n");
        return op.exit(rc, "sts_server_name=%s", server_name);
    }
    // Each step runs only if all earlier ones succeeded. Version negotiation must come first,
    // because it selects the message table the others use.
    rc = pgn_negotiate_version(sh, session);
    if (rc == STS_EOK)
        rc = pgn_authorize_user(session, sh, cred);
    if (rc == STS_EOK)
        rc = pgn_send_open_server_message(session, sh, nullptr);
    if (rc == STS_EOK)
        rc = pgn_get_server_config(session, sh);
    if (rc == STS_EOK)
        rc = pgn_translate_replication_address(session, sh, source);
    if (rc == STS_EOK && sh->features.user_agent) {
        int urc = pgn_user_agent(sh->conn->mi, PGN_USER_AGENT_BASE);
        if (urc != 0) {
            PLOG(LOG_ERROR, session, "Message (OST_USER_AGENT) send failed with error %d.\n",
                 urc);
            // urc is mapped as an errno. A value that would map to STS_EOK becomes STS_ESOFTWARE,
            // so a failed send never passes as success.
            rc = errno_to_sts(urc);
            if (rc == STS_EOK)
                rc = STS_ESOFTWARE;
        }
    }
    if (rc != STS_EOK) {
        // Any failure after creation frees the handle without touching the open-handle count.
        free_server_handle(sh);
        return op.exit(rc, "sts_server_name=%s", server_name);
    }
    // The hook is installed only on a fully opened handle, so the reopen never runs for one still
    // being set up.
    ost_mi_set_reopen_hook(sh->conn->mi, pgn_reopen_session, sh);
    // The count grows only on success. pgn_close_server shrinks it again.
    pgn_open_handle_inc();
    *out = pgn_sts_sh(sh);
    return op.exit(STS_EOK, "sts_server_name=%s, sh=%p", server_name, (void *)sh);
}

int pgn_open_target_server(const sts_session_t *session, const char *server_name,
                           const sts_cred_t * /*ignored1*/, const char * /*ignored2*/,
                           sts_server_handle_t *out, pgn_server_handle_t *source)
{
    pgn_op_t op("pgn_open_target_server", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sts_server_name=%s, source_sh=%p", server_name != nullptr ? server_name : "",
             (void *)source);
    // A target handle needs the source handle, whose server, host, credentials and config it
    // borrows.
    if (out == nullptr || source == nullptr) {
        PLOG(LOG_ERROR, session, "Invalid storage server handle pointer.\n");
        return STS_EINVAL;
    }
    *out = nullptr;
    char server[PGN_NAME_MAX];
    char host[PGN_NAME_MAX];
    // The target name is parsed only for its server and host parts, which go into the combined
    // open name below.
    if (pgn_parse_server_name(server_name, server, host) != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to  parse the Server Name: %s.\n",
             server_name != nullptr ? server_name : "");
        return STS_ESERVER_NAME;
    }
    pgn_server_handle_t *sh = nullptr;
    // The connection goes to the source's host under the source's server name, not to the host in
    // server_name.
    int rc = ostCreateServerHandle(&sh, session, source->server_name, source->host);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to Create a Server Handle.\n");
        return op.exit(rc, "sts_server_name=%s", server_name);
    }
    rc = pgn_negotiate_version(sh, session);
    if (rc == STS_EOK)
        rc = pgn_authorize_user(session, sh, &source->credentials);
    if (rc == STS_EOK) {
        char target[PGN_NAME_MAX];
        // The name is joined with '_'. For example, source "s1", server "s2" and host "h2" give
        // "s1_s2_h2". A name that does not fit gives STS_ENOMEM.
        int n = snprintf(target, sizeof target, "%s_%s_%s", source->server_name, server, host);
        if (n < 0 || n >= (int)sizeof target)
            rc = STS_ENOMEM;
        else
            rc = pgn_send_open_server_message(session, sh, target);
    }
    if (rc == STS_EOK) {
        // The config is copied from the source instead of being asked for. No user-agent message
        // is sent for target handles.
        sh->server_config = source->server_config;
        rc = pgn_translate_replication_address(session, sh, source);
    }
    if (rc != STS_EOK) {
        free_server_handle(sh);
        return op.exit(rc, "sts_server_name=%s", server_name);
    }
    ost_mi_set_reopen_hook(sh->conn->mi, pgn_reopen_session, sh);
    pgn_open_handle_inc();
    // The flag is set only after the handle is fully open and counted.
    sh->flags.fetch_or(PGN_SH_TARGETED_AIR);
    *out = pgn_sts_sh(sh);
    return op.exit(STS_EOK, "sts_server_name=%s, sh=%p", server_name, (void *)sh);
}

int pgn_close_server(sts_server_handle_t h)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    // op is built with a null session when the handle is null.
    pgn_op_t op("pgn_close_server", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p", (void *)sh);
    int rc = STS_EOK;
    // This is checked first. A record still kept alive by list holds after free_server_handle
    // reads as already closed, not as invalid.
    if (sh != nullptr && sh->closed.load()) {
        PLOG(LOG_ERROR, session, "storage server handle (%p) is already closed\n", (void *)sh);
        rc = STS_EINVAL;
    } else if (sh == nullptr || sh->conn == nullptr) {
        PLOG(LOG_ERROR, session, "Invalid storage server handle.\n");
        // A handle with no connection is still freed and counted down, so it cannot keep the final
        // terminate waiting.
        if (sh != nullptr) {
            free_server_handle(sh);
            pgn_open_handle_dec();
        }
        rc = STS_EINVAL;
    } else if (sh->refcnt.load() != 0) {
        PLOG(LOG_ERROR, session, "storage server handle (%p) busy, refcnt=%d\n", (void *)sh,
             sh->refcnt.load());
        rc = STS_EBUSY;
    } else {
        PLOG(LOG_DEBUG, session, "Sending CLOSE_SERVER.\n");
        ost_reply_t reply;
        // The close request has no body, so nullptr is passed as the request.
        rc = pgn_send_request(sh->conn, session, OST_CLOSE_SERVER, nullptr, &reply,
                              "Message(OST_CLOSE_SERVER) Send Failed:%s\n",
                              "Reply for OST_CLOSE_SERVER is NULL.\n");
        auto *rep = reply.as<ost_status_reply>();
        if (rc == STS_EOK && rep->status != 0) {
            rc = ostServerErrortoStsErr((uint32_t)rep->status);
            PLOG(LOG_ERROR, session, "Received OST_CLOSE_SERVER error(%d) from server.\n", rc);
        }
        /* The handle goes whatever the server said, and so does its count:
         * otherwise the final terminate would be refused for ever. */
        free_server_handle(sh);
        pgn_open_handle_dec();
    }
    return op.exit(rc, "%s", "");
}

/* ---- Server properties ------------------------------------------------- */

static const int pgn_vouched_caps[] = {40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                                       190, 200, 210, 220, 230, 240, 250, 260, 270, 360, 350,
                                       460, 180, 480, 481, 500, 20,  600, 410, 330, 390, 380};

// protocol is the connection's operating version. The name, three attributes, eight flags and the
// text are copied, and capabilities are copied in full or bit by bit.
void server_info_to_host(int protocol, sts_server_info_t *out, const ost_server_info *info)
{
    pgn_copy_text(out->name, sizeof out->name, info->server_name);
    out->value1 = info->srv_attr[0];
    out->max_connections = info->srv_attr[1];
    out->value3 = info->srv_attr[2];
    // Up to version 9 all capability words are copied. Later versions pass only the listed bits,
    // OR'd in, so bits in `out` that are already set are kept.
    if (protocol <= 9) {
        memcpy(out->capabilities, info->srv_caps, sizeof out->capabilities);
    } else {
        for (int bit : pgn_vouched_caps)
            if (info->srv_caps[bit / 32] & (1u << (bit % 32)))
                out->capabilities[bit / 32] |= 1u << (bit % 32);
    }
    // Only a value of exactly 1 becomes 1, and anything else becomes 0.
    for (int i = 0; i < 8; i++)
        out->flag[i] = info->srv_bools[i] == 1 ? 1 : 0;
    pgn_copy_text(out->text, sizeof out->text, info->srv_text);
}

int pgn_get_server_prop(sts_server_handle_t h, sts_server_info_t *out)
{
    pgn_server_handle_t *sh = pgn_sh(h);
    const sts_session_t *session = sh != nullptr ? sh->log_ctx : nullptr;
    pgn_op_t op("pgn_get_server_prop", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p", (void *)sh);
    int rc = STS_EOK;
    // A null `out` is refused here along with a bad handle. The exit line then reports 0
    // connections.
    if (sh == nullptr || sh->conn == nullptr || out == nullptr) {
        PLOG(LOG_ERROR, session, "Server handle does not contain connection object.\n");
        rc = STS_EINVAL;
    } else {
        ost_reply_t reply;
        // The property request has no body. The server answers for the server this connection
        // opened.
        rc = pgn_send_request(sh->conn, session, OST_GET_SERVER_PROP, nullptr, &reply,
                              "ERROR while sending OST_GET_SERVER_PROP message:%s.\n",
                              "Reply with Server Properties is NULL.\n");
        auto *rep = reply.as<ost_get_server_prop_reply>();
        if (rc == STS_EOK) {
            rc = reply_status((uint32_t)rep->status);
            if (rc == STS_EOK)
                server_info_to_host(sh->conn->version, out, &rep->info);
        }
    }
    // max_connections is read only when `out` is not null.
    return op.exit(rc, "sh=%p MAXCONN %d", (void *)sh, out != nullptr ? out->max_connections : 0);
}

// Uses a short-lived handle that is never authorized or counted as open. It is freed on every path
// once created.
int pgn_get_server_prop_byname(const sts_session_t *session, const char *server_name,
                               sts_server_info_t *out)
{
    pgn_op_t op("pgn_get_server_prop_byname", session);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("serverName=%s", server_name != nullptr ? server_name : "");
    char server[PGN_NAME_MAX];
    char host[PGN_NAME_MAX];
    // A null `out` is reported as STS_ESERVER_NAME, the same as a name that does not parse.
    if (out == nullptr || pgn_parse_server_name(server_name, server, host) != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to  parse the Server Name: %s.\n",
             server_name != nullptr ? server_name : "");
        return STS_ESERVER_NAME;
    }
    pgn_server_handle_t *sh = nullptr;
    int rc = ostCreateServerHandle(&sh, session, server, host);
    if (rc != STS_EOK) {
        PLOG(LOG_ERROR, session, "Failed to Create a Server Handle.\n");
    } else {
        rc = pgn_negotiate_version(sh, session);
        if (rc == STS_EOK) {
            // The request names the parsed server part, not the full name that was passed in.
            ost_name req{server};
            ost_reply_t reply;
            rc = pgn_send_request(sh->conn, session, OST_GET_SERVER_PROP_BYNAME, &req, &reply,
                                  "Message Sending failed:%s\n",
                                  "Reply with Server Properties is NULL.\n");
            auto *rep = reply.as<ost_get_server_prop_byname_reply>();
            if (rc == STS_EOK && rep->status != 0) {
                rc = ostServerErrortoStsErr((uint32_t)rep->status);
                PLOG(LOG_ERROR, session,
                     "Received OST_GET_SERVER_PROP_BYNAME error(%d) from server.\n", rc);
            } else if (rc == STS_EOK) {
                server_info_to_host(sh->conn->version, out, &rep->info);
            }
        }
        free_server_handle(sh);
    }
    return op.exit(rc, "serverName=%s", server_name);
}

void pgn_log_server_status(pgn_server_handle_t *sh, uint32_t msg, int kind)
{
    if (sh == nullptr)
        return;
    const sts_session_t *session = sh->log_ctx;
    // Kind 1 maps to INFO, 2 to WARNING and 3 to DEBUG. Any other value maps to ERROR.
    int level = kind == 1 ? LOG_INFO : kind == 2 ? LOG_WARNING : kind == 3 ? LOG_DEBUG : LOG_ERROR;
    if (!sh->features.status_info) {
        PLOG(LOG_DEBUG, session, "server %s version %d, no detailed status supported\n",
             sh->server_name, pgn_server_version(sh));
        return;
    }
    ost_int req{(int32_t)msg};
    void *r = nullptr;
    // ostSendRequest is called directly, so each failure class is logged here. OST_R_EABORT is
    // treated as the request being unsupported.
    int orc = ostSendRequest(sh->conn, OST_GET_STATUS_INFO, &req, &r);
    auto *rep = static_cast<ost_text_reply *>(r);
    if (orc == OST_R_EABORT) {
        PLOG(LOG_DEBUG, session, "Message(OST_GET_STATUS_INFO) not supported, skipping\n");
    } else if (orc != OST_R_OK) {
        PLOG(LOG_ERROR, session, "Message(OST_GET_STATUS_INFO) send failed:%s\n",
             ost_result_str(orc));
    } else if (rep == nullptr) {
        PLOG(LOG_ERROR, session, "Reply for OST_GET_STATUS_INFO is NULL.\n");
    } else if (rep->status != 0) {
        PLOG(LOG_ERROR, session, "Received OST_GET_STATUS_INFO error(%d) from server: %s.\n",
             ostServerErrortoStsErr((uint32_t)rep->status), sh->server_name);
    } else if (rep->text != nullptr && rep->text[0] != '\0') {
        // Each logged line is the prefix plus up to 1023 minus the prefix length. With server "s",
        // a 2500-character text becomes 1013 + 1006 + 481, since "s status: " is 10 characters and
        // "s status (cont): " is 17.
        const size_t line_max = 1023;
        // snprintf cuts a long server name to fit the 529-byte prefix buffer.
        char prefix[529];
        snprintf(prefix, sizeof prefix, "%s status: ", sh->server_name);
        const char *p = rep->text;
        size_t left = strlen(p);
        while (left > 0) {
            size_t plen = strlen(prefix);
            // room is never 0, so every pass consumes text and the loop ends.
            size_t room = plen < line_max ? line_max - plen : 1;
            size_t take = left < room ? left : room;
            std::string line = std::string(prefix) + std::string(p, take);
            PLOG(level, session, "%s\n", line.c_str());
            p += take;
            left -= take;
            snprintf(prefix, sizeof prefix, "%s status (cont): ", sh->server_name);
        }
    }
    // The free is called on every path, including when the send failed or rep is null.
    ostFreeReply(sh->conn, OST_GET_STATUS_INFO, rep);
}
