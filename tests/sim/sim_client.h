/*
 * sim_client.h - a minimal management client for the simulator tests: one
 * XCOMM client endpoint, OST header + body in an MI frame, every wait bounded.
 */
#ifndef QV_TEST_SIM_CLIENT_H
#define QV_TEST_SIM_CLIENT_H

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "mi_msg.h"
#include "ost_msg.h"
#include "sim.h"
#include "xcomm.h"

namespace simtest {

/* Result of an exchange that never reached the reply body. */
const int EX_TRANSPORT = -1000;

class client {
  public:
    client() { xcomm_ctx_init(&ctx_); }
    ~client() { xcomm_ctx_shutdown(&ctx_); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    /* 0 or the XCOMM error of the connect. */
    int connect(const std::string &addr)
    {
        int rc = xcomm_endp_init(&ctx_, &endp_, nullptr, 1, 256, htons(SIM_MGMT_PORT));
        if (rc != 0)
            return rc;
        xcomm_timeout_t bound = {5, 0};
        return xcomm_endp_open_bounded(&ctx_, &endp_, ("10002@" + addr).c_str(), &bound);
    }

    /* Sends one payload as a request and waits at most timeout_ms for the
     * response payload. 0, or the XCOMM error (XCOMM_ERR_TIMEOUT, or
     * XCOMM_ERR_DROPPED when the connection closed). */
    int exchange_raw(const std::vector<uint8_t> &payload, std::vector<uint8_t> *out,
                     int timeout_ms = 5000)
    {
        xcomm_msg_t *req = xcomm_msg_alloc((uint32_t)payload.size());
        if (req == nullptr)
            return XCOMM_ERR_NOMEM;
        memcpy(req->sgl[0].iov_base, payload.data(), payload.size());
        req->hdr.type = XCOMM_MSG_REQ;
        int rc = xcomm_send_msg(&ctx_, &endp_, req);
        if (rc != 0) {
            xcomm_msg_free(req);
            return rc;
        }
        xcomm_timeout_t t = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        rc = xcomm_endp_wait(&ctx_, &endp_, &req, &t, XCOMM_WAIT_ANY);
        if (rc == 0 && (req->status != XCOMM_MSG_DONE || req->rmsg == nullptr))
            rc = XCOMM_ERR_DROPPED;
        if (rc == 0) {
            const xcomm_msg_t *r = req->rmsg;
            const uint8_t *p = r->sgl_ents > 0 ? static_cast<const uint8_t *>(r->sgl[0].iov_base)
                                               : nullptr;
            out->assign(p, p + (p != nullptr ? r->sgl[0].iov_len : 0));
        }
        xcomm_msg_free(req->rmsg);
        xcomm_msg_free(req);
        return rc;
    }

    /* The request frame of msg with body record req (may be null). */
    std::vector<uint8_t> frame(uint32_t msg, const ost_xdr_rec_t *rq, const void *req)
    {
        std::vector<uint8_t> f(MI_FRAME_SIZE, 0);
        mi_frame_hdr_t fh = {MI_TYPE_REQUEST, 0, 0, 0};
        mi_frame_hdr_pack(&fh, f.data());
        ost_header h = {++xid_, (int64_t)time(nullptr), OST_DIR_CALL, msg, 0, 0};
        uint8_t *body = f.data() + MI_FRAME_HDR_SIZE;
        size_t used = 0, bused = 0;
        ost_xdr_encode(&ost_header_rec, &h, body, OST_MI_BODY_SIZE, &used);
        if (rq != nullptr)
            ost_xdr_encode(rq, req, body + used, OST_MI_BODY_SIZE - used, &bused);
        return f;
    }

    /*
     * One exchange of msg. On 0, *rh is the reply header and, when the header
     * status is 0 and rp is given, *rep the decoded body (release with
     * ost_xdr_free). Returns 0, an XCOMM error, DM_ERR_BADMSG (bad frame) or
     * OST_R_EXDR / OST_R_EREPLY.
     */
    int call(uint32_t msg, const ost_xdr_rec_t *rq, const void *req, const ost_xdr_rec_t *rp,
             void *rep, ost_header *rh, uint16_t *mi_status = nullptr, int timeout_ms = 5000)
    {
        std::vector<uint8_t> in;
        int rc = exchange_raw(frame(msg, rq, req), &in, timeout_ms);
        if (rc != 0)
            return rc;
        mi_frame_hdr_t fh;
        const uint8_t *body = nullptr;
        if (mi_frame_unpack(in.data(), in.size(), &fh, &body) != 0 ||
            fh.mi_type != MI_TYPE_RESPONSE)
            return DM_ERR_BADMSG;
        if (mi_status != nullptr)
            *mi_status = fh.mi_status;
        if (ost_xdr_decode(&ost_header_rec, body, OST_MI_BODY_SIZE, rh) != 0)
            return OST_R_EXDR;
        if (rh->msg != msg || rh->direction != OST_DIR_REPLY)
            return OST_R_EREPLY;
        if (rh->status == 0 && rp != nullptr &&
            ost_xdr_decode(rp, body + OST_HEADER_SIZE, OST_MI_BODY_SIZE - OST_HEADER_SIZE, rep) !=
                0)
            return OST_R_EXDR;
        return 0;
    }

    /* Negotiates, authorizes with the digest and opens `server`. Returns the
     * first non-zero status (or exchange error) on the way, else 0. */
    int login(const std::string &user, const std::string &pass, const std::string &server)
    {
        ost_header rh;
        ost_int v = {OST_AUTH_CHALLENGE};
        ost_config_get_auth_attr_reply ar;
        int rc = call(OST_CONFIG_GET_AUTH_ATTR, &ost_int_rec, &v,
                      &ost_config_get_auth_attr_reply_rec, &ar, &rh);
        if (rc != 0 || rh.status != 0 || ar.status != 0)
            return rc != 0 ? rc : rh.status != 0 ? (int)rh.status : ar.status;
        ost_authenticate_client_request a = {};
        a.auth_type = OST_AUTH_CHALLENGE;
        a.user = const_cast<char *>(user.c_str());
        digest(pass, ar.auth.challenge, a.digest);
        ost_status_reply sr;
        rc = call(OST_AUTHENTICATE_CLIENT, &ost_authenticate_client_request_rec, &a,
                  &ost_status_reply_rec, &sr, &rh);
        if (rc != 0 || sr.status != 0)
            return rc != 0 ? rc : sr.status;
        ost_open_server_request o = {const_cast<char *>(server.c_str()), 1};
        ost_open_server_reply orp;
        rc = call(OST_OPEN_SERVER, &ost_open_server_request_rec, &o, &ost_open_server_reply_rec,
                  &orp, &rh);
        return rc != 0 ? rc : orp.status;
    }

    /* MD5 over the secret (32 bytes, zero padded), challenge (64) and 32 zeros. */
    static void digest(const std::string &secret, const uint8_t *challenge, uint8_t out[16])
    {
        uint8_t block[128] = {};
        memcpy(block, secret.data(), secret.size() < 32 ? secret.size() : 32);
        memcpy(block + 32, challenge, 64);
        unsigned len = 0;
        EVP_Digest(block, sizeof block, out, &len, EVP_md5(), nullptr);
    }

  private:
    xcomm_ctx_t ctx_;
    xcomm_endp_t endp_;
    uint64_t xid_ = 0;
};

/* A config for an in-process simulator on addr. */
inline sim_config_t config(const std::string &addr, const std::string &store = "")
{
    sim_config_t c;
    c.listen = {addr};
    c.store_dir = store;
    c.user = "backup";
    c.password = "s3cret";
    c.lsus = {"lsu-a", "lsu-b"};
    c.name = "ost1";
    c.log_level = 2;
    return c;
}

} // namespace simtest

#endif
