/*
 * mi_comm.cpp - miSendRequest.
 */
#include "mi_comm.h"

#include <ctime>

#include "log.h"

/* An MI header on the wire: xid, timestamp, direction, msg, reserved, status. */
#define MI_HEADER_SIZE 36

int miSendRequest(ost_mi_ctx_t *mi, uint32_t msg, const void *req, void *reply)
{
    if (mi == nullptr)
        return MI_R_EINVAL;
    const ost_msg_desc_t *row = mi_msg_find(msg);
    if (row == nullptr)
        return MI_R_EBADMSG;
    if ((req != nullptr) != (row->request != nullptr)) {
        PLOG(LOG_ERROR, nullptr, "%s: req_data doesn't match request handling for message %d\n",
             "miSendRequest", (int)msg);
        return MI_R_EINVAL;
    }
    if ((reply != nullptr) != (row->reply != nullptr)) {
        PLOG(LOG_ERROR, nullptr,
             "%s: reply_data doesn't match reply handling for message %d\n", "miSendRequest",
             (int)msg);
        return MI_R_EINVAL;
    }

    /* One exchange's buffers live on the stack: no allocation per request. */
    uint8_t reqbuf[OST_MI_BODY_SIZE] = {};
    size_t used = 0;
    int rc = mi_encode_request(msg, (int64_t)time(nullptr), req, reqbuf, sizeof reqbuf, &used);
    if (rc != 0) {
        PLOG(LOG_ERROR, nullptr, "xdr_request failed\n");
        return rc;
    }

    /* A message without a reply body still gets its reply header read: a
     * failure the server states only there is not a success. */
    uint8_t replybuf[OST_MI_BODY_SIZE] = {};
    size_t reply_sz = row->reply != nullptr ? sizeof replybuf : MI_HEADER_SIZE;
    rc = ost_mi_xdr_req(mi, reqbuf, sizeof reqbuf, replybuf, reply_sz);
    if (rc != 0) {
        PLOG(LOG_ERROR, nullptr, "ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rc);
        return MI_R_EIO;
    }
    if (row->reply == nullptr) {
        mi_header hdr{};
        bool ok = ost_xdr_decode(&mi_header_rec, replybuf, reply_sz, &hdr) == 0;
        if (ok && hdr.direction == 1 && hdr.msg == msg && hdr.status != 0) {
            PLOG(LOG_ERROR, nullptr, "%s: message %d failed at the server: 0x%x\n",
                 "miSendRequest", (int)msg, (unsigned)hdr.status);
            return MI_R_EIO;
        }
        return MI_R_OK;
    }

    rc = mi_decode_reply(msg, replybuf, reply_sz, nullptr, reply);
    if (rc == MI_R_EBADMSG)
        PLOG(LOG_ERROR, nullptr, "bad reply received\n");
    else if (rc == MI_R_ERANGE)
        PLOG(LOG_ERROR, nullptr, "xdr_reply failed\n");
    else if (rc != 0)
        PLOG(LOG_ERROR, nullptr, "%s: reply for message %d failed: %d\n", "miSendRequest",
             (int)msg, rc);
    return rc;
}
