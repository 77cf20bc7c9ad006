/*
 * xcomm_xfer.cpp - moving XCOMM messages over one connection: the send
 * handler and acknowledgements, the receive handler that reads into the
 * connection's framer and acts on its events, and the dispatch of a
 * received message by type (requests and datagrams complete, responses and
 * acknowledgements are matched to their pending slot, notifications are
 * acknowledged).
 */
#include <cerrno>
#include <cstring>

#include "xcomm_engine.h"

namespace xcomm_eng {

namespace {

void write_complete(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m)
{
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
    fd->next_send++;
    if (m->hdr.type >= 1 && m->hdr.type <= 6)
        endp->stats.sent[m->hdr.type - 1]++;
    switch (m->hdr.type) {
    case XCOMM_MSG_RSP:
        if (m->release_cb)
            m->release_cb(endp, m);
        break;
    case XCOMM_MSG_ACK:
    case XCOMM_MSG_NEGOTIATE:
        xcomm_msg_free(m);
        break;
    case XCOMM_MSG_DATAGRAM:
        if (m->pmsg)
            release_slot(endp, m->pmsg);
        complete_msg(endp, m, XCOMM_MSG_DONE);
        break;
    default: /* requests and notifications wait for their answer */
        break;
    }
}

} // namespace

/* Writes queued messages of fd. 0 (queue empty), XCOMM_ERR_PARTIAL_WRITE
 * (more to write later) or XCOMM_ERR_SEND. Lock held. */
int send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    for (uint32_t pass = 0; pass < endp->msgs_per_pass; pass++) {
        if (fd->send_msg == nullptr) {
            xcomm_msg_t *m = sendq_pop(fd);
            if (m == nullptr)
                return 0;
            fd->send_msg = m;
            if (m->retries != 0)
                XTRACE("resending msg_p(%p), seq_no=%d\n", (void *)m, (int)m->hdr.seq_no);
            else
                m->hdr.seq_no = fd->next_send;
            xcomm_hdr_pack(&m->hdr, fd->send_hdr);
            fd->send_state = XCOMM_FD_SEND_DATA;
        }
        xcomm_msg_t *m = fd->send_msg;
        xcomm_iov_t iov[MAX_BUF_COUNT + 1];
        int cnt = xcomm_build_iov(iov, fd->send_hdr, m->sgl, m->sgl_ents, m->done);
        XTRACE("%s: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, seq_no=%d\n", __func__,
               m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id, (int)m->hdr.seq_no);
        int err = 0;
        long n = cnt > 0 ? fd->ops->write(fd, iov, cnt, &err) : 0;
        if (n < 0) {
            char eb[128];
            if (xcomm_err_wouldblock(err))
                return XCOMM_ERR_PARTIAL_WRITE;
            if (xcomm_err_intr(err) || err == ENOBUFS) {
                XLOG(DM_LOG_WARNING, "xcomm_sendmsg failed: errno: %d, errmsg: %s\n", err,
                     xcomm_errstr(err, eb, sizeof eb));
                return XCOMM_ERR_PARTIAL_WRITE;
            }
            XLOG(DM_LOG_ERR, "xcomm_sendmsg failed - errno: %d, errmsg: %s\n", err,
                 xcomm_errstr(err, eb, sizeof eb));
            XLOG(DM_LOG_ERR, "%s: exiting: sock=%d rc=%d\n", __func__, fd->sock, XCOMM_ERR_SEND);
            endp->stats.send_errors++;
            endp->stats.send_error_bytes += m->total;
            return XCOMM_ERR_SEND;
        }
        m->done += (uint32_t)n;
        endp->stats.bytes_sent += (uint64_t)n;
        if (m->done < m->total) {
            endp->stats.partial_writes++;
            return XCOMM_ERR_PARTIAL_WRITE;
        }
        write_complete(endp, fd, m);
    }
    if (fd->sq_head == nullptr)
        return 0;
    XTRACE("%s: exit: s:%p: XCOMM_ERR_PARTIAL_WRITE cnt=%d\n", __func__, (void *)fd,
           (int)endp->msgs_per_pass);
    return XCOMM_ERR_PARTIAL_WRITE;
}


/* Queues an acknowledgement of m and writes it. 0 or XCOMM_ERR_SEND. */
int send_ack(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msg_t *m)
{
    xcomm_msg_t *a = xcomm_msg_alloc(0);
    if (a == nullptr) {
        XLOG(DM_LOG_ERR, "%s: xcomm_insert_pending_ack failed\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    a->flags |= XCOMM_MSGF_INTERNAL;
    a->hdr.type = XCOMM_MSG_ACK;
    a->hdr.msg_id = m->hdr.msg_id;
    a->hdr.tag = m->hdr.tag;
    a->total = XCOMM_HDR_SIZE;
    a->fd = fd;
    a->fd_gen = fd->gen;
    sendq_push(fd, a);
    int rc = send_handler(endp, fd);
    if (rc == XCOMM_ERR_SEND) {
        XLOG(DM_LOG_ERR, "%s: sendmsg - errno: %d, errmsg: %s\n", __func__, 0, "write failed");
        return XCOMM_ERR_SEND;
    }
    return 0;
}


namespace {

bool pending_match(const xcomm_msg_t *t, const xcomm_fd_t *fd)
{
    return t != nullptr && t->status == XCOMM_MSG_BUSY && t->total != 0 && t->done == t->total &&
           t->fd == fd && t->fd_gen == fd->gen;
}

/* Dispatches a received message by type. 0 or an error (the caller closes fd). */
int msg_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m)
{
    m->fd = fd;
    m->fd_gen = fd->gen;
    endp->stats.handler_calls++;
    if (m->hdr.type >= 1 && m->hdr.type <= 6)
        endp->stats.rcvd[m->hdr.type - 1]++;
    if (dm_util_trace_flag()) {
        char txt[256];
        XTRACE("%s: %s\n", __func__, xcomm_msg_to_str(m, txt, sizeof txt));
    }
    if (is_unasked(m) && endp->unasked_cap != 0 && endp->unasked >= endp->unasked_cap) {
        addr_text_t rt = addr_text(&fd->remote);
        XLOG(DM_LOG_ERR, "%s: %u received messages not collected, closing connection to %s\n",
             __func__, endp->unasked, rt.buf);
        endp->stats.over_cap++;
        free_any(endp, m);
        return XCOMM_ERR_BUSY;
    }
    switch (m->hdr.type) {
    case XCOMM_MSG_REQ:
    case XCOMM_MSG_DATAGRAM:
        complete_msg(endp, m, XCOMM_MSG_DONE);
        return 0;
    case XCOMM_MSG_RSP: {
        uint32_t slot = m->hdr.rpc_id;
        if (slot >= endp->oreqs) {
            endp->stats.bad_rsp_slot++;
            free_any(endp, m);
            return 0;
        }
        xcomm_pmsg_t *p = &endp->pmsgs[slot];
        xcomm_msg_t *req = p->msg;
        if (!pending_match(req, fd) || req->hdr.type != XCOMM_MSG_REQ) {
            endp->stats.stale_rsp++;
            XDEBUG("%s: stale RSP:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", __func__, m->hdr.msg_id,
                   m->hdr.rpc_id, (int)m->hdr.seq_no);
            free_any(endp, m);
            return 0;
        }
        req->rmsg = m;
        int rc = send_ack(endp, fd, m);
        release_slot(endp, p);
        complete_msg(endp, req, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_ERROR);
        return rc;
    }
    case XCOMM_MSG_NOTIFY: {
        int rc = send_ack(endp, fd, m);
        complete_msg(endp, m, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_ERROR);
        return rc;
    }
    case XCOMM_MSG_ACK: {
        uint32_t slot = m->hdr.msg_id;
        if (slot >= endp->oreqs) {
            endp->stats.bad_ack_slot++;
        } else {
            xcomm_pmsg_t *p = &endp->pmsgs[slot];
            xcomm_msg_t *t = p->msg;
            if (pending_match(t, fd) &&
                (t->hdr.type == XCOMM_MSG_RSP || t->hdr.type == XCOMM_MSG_NOTIFY)) {
                release_slot(endp, p);
                complete_msg(endp, t, XCOMM_MSG_DONE);
            } else {
                endp->stats.stale_ack++;
                XDEBUG("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", __func__,
                       m->hdr.msg_id, m->hdr.rpc_id, (int)m->hdr.seq_no);
            }
        }
        free_any(endp, m);
        return 0;
    }
    default:
        free_any(endp, m);
        return XCOMM_ERR_NOSUP;
    }
}


/* The receive path logs under one name, whatever helper writes the line. */
const char RECV_FN[] = "recv_one";

void trace_hdr(const xcomm_hdr_t &h)
{
    XTRACE("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
           RECV_FN, h.type, h.sz_u, h.sz_l, (unsigned long long)h.tag, h.msg_id, h.rpc_id,
           (int)h.seq_no);
}

/*
 * One read into the vectors the framer named. 1 when bytes came in, 0 when
 * none are there yet, or an error: XCOMM_ERR_RCV, and at end of stream
 * XCOMM_ERR_CLOSED while a header is collected, XCOMM_ERR_CONN within a message.
 */
int rx_read(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_frame_ev_t *ev, bool in_body)
{
    int err = 0;
    long n = fd->ops->read(fd, ev->iov, ev->iov_cnt, &err);
    if (n < 0) {
        if (xcomm_err_wouldblock(err) || xcomm_err_intr(err))
            return 0;
        char eb[128];
        if (in_body) {
            XLOG(DM_LOG_ERR, "%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", RECV_FN, err,
                 xcomm_errstr(err, eb, sizeof eb));
        } else {
            addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
            XLOG(DM_LOG_ERR, "%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s.\n",
                 RECV_FN, lt.buf, rt.buf, err, xcomm_errstr(err, eb, sizeof eb));
        }
        return XCOMM_ERR_RCV;
    }
    if (n == 0) {
        if (!in_body)
            return XCOMM_ERR_CLOSED;
        XDEBUG("%s: xcomm_recvmsg - rc=0\n", RECV_FN);
        return XCOMM_ERR_CONN;
    }
    xcomm_framer_got(&fd->rx, (size_t)n);
    endp->stats.bytes_rcvd += (uint64_t)n;
    return 1;
}

/* A framing error: log it. Returns rc (the caller closes the connection). */
int rx_refuse(xcomm_endp_t *endp, xcomm_fd_t *fd, int rc, const xcomm_hdr_t &h)
{
    trace_hdr(h);
    if (rc == XCOMM_ERR_NOSUP) {
        XLOG(DM_LOG_ERR, "%s: bad msg hdr type=%d\n", RECV_FN, h.type);
    } else if (rc == XCOMM_ERR_RCV) {
        XLOG(DM_LOG_ERR, "seq_no(%d) > next_recv(%d), bad sequence!\n", (int)h.seq_no,
             (int)fd->rx.next_recv);
        endp->stats.seq_errors++;
    }
    return rc;
}

/*
 * Gets the message for an announced header: the transport's own for a stale
 * (discarded) message or an acknowledgement, else the allocate hook's, called
 * without the lock. 0 (the framer fills it from now on), XCOMM_ERR_NOMEM,
 * XCOMM_ERR_BADMSG (its buffers do not cover the size), XCOMM_ERR_NOMSG (the
 * connection closed meanwhile).
 */
int rx_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_frame_ev_t &ev, lock_t &lk)
{
    xcomm_msg_t *m;
    if (ev.discard) {
        XDEBUG("seq_no(%d) < next_recv(%d), discard it\n", (int)ev.hdr.seq_no,
               (int)fd->rx.next_recv);
        endp->stats.seq_errors++;
    }
    if (ev.discard || ev.hdr.type == XCOMM_MSG_ACK || endp->hooks.alloc_msg == nullptr) {
        m = xcomm_msg_alloc(ev.size);
        if (m && (ev.discard || ev.hdr.type == XCOMM_MSG_ACK))
            m->flags |= XCOMM_MSGF_INTERNAL;
    } else {
        uint8_t peek_copy[XCOMM_HDR_PEEK_SIZE];
        uint32_t plen = ev.peek_len;
        memcpy(peek_copy, ev.peek, plen);
        uint64_t gen = fd->gen;
        lk.unlock();
        m = endp->hooks.alloc_msg(endp, fd, peek_copy, plen);
        lk.lock();
        if (fd->gen != gen || !(fd->state & XCOMM_FD_ACTIVE)) {
            free_any(endp, m);
            return XCOMM_ERR_NOMSG;
        }
    }
    if (m == nullptr)
        return XCOMM_ERR_NOMEM;
    if (xcomm_framer_begin(&fd->rx, m->sgl, m->sgl_ents) != 0) {
        XLOG(DM_LOG_ERR, "%s: allocated message covers %u bytes, header announces %u\n", RECV_FN,
             xcomm_sgl_total(m->sgl, m->sgl_ents), ev.size);
        free_any(endp, m);
        return XCOMM_ERR_BADMSG;
    }
    m->flags |= XCOMM_MSGF_RECEIVED;
    m->done = 0;
    m->total = XCOMM_HDR_SIZE + ev.size;
    fd->receive_msg = m;
    fd->receive_state = XCOMM_FD_RECEIVE_DATA;
    return 0;
}

/* A complete message: discarded, or handed to the message handler. 1 or an error. */
int rx_deliver(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_frame_ev_t &ev)
{
    xcomm_msg_t *m = fd->receive_msg;
    XTRACE("%s: Got Full data %d \n", RECV_FN, (int)m->total);
    m->hdr = ev.hdr;
    m->done = m->total;
    fd->receive_msg = nullptr;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    if (ev.discard) {
        endp->stats.bytes_discarded += m->total;
        xcomm_msg_free(m);
        return 1;
    }
    int rc = msg_handler(endp, fd, m);
    return rc < 0 ? rc : 1;
}

/* Continues a server's TLS handshake. 0 done, XCOMM_ERR_NOMSG not yet, or an error. */
int rx_tls_accept(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    const xcomm_tls_iface_t *tls = tls_iface();
    int rc = tls ? tls->accept_step(endp, fd) : XCOMM_ERR_AUTH;
    if (rc != 0 && rc != XCOMM_ERR_NOMSG) {
        addr_text_t rt = addr_text(&fd->remote);
        XLOG(DM_LOG_ERR, "xcomm_ssl_accept failed for (%s), rc=%d\n", rt.buf, rc);
    }
    return rc;
}

/*
 * One step of reading on fd: 1 when a message was taken in (try again),
 * 0 when more bytes are needed, or an error (the caller closes fd). Reads
 * at most once while a header is collected and once within a message.
 */
int recv_one(xcomm_endp_t *endp, xcomm_fd_t *fd, lock_t &lk)
{
    if (fd->receive_state == XCOMM_FD_TLS_ACCEPT) {
        int rc = rx_tls_accept(endp, fd);
        if (rc != 0)
            return rc == XCOMM_ERR_NOMSG ? 0 : rc;
        fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    }
    bool hdr_read = false, body_read = false;
    for (;;) {
        xcomm_frame_ev_t ev;
        bool in_body = fd->rx.phase == XCOMM_FRAMER_BODY;
        int rc = xcomm_framer_step(&fd->rx, (fd->state & XCOMM_FD_NEGOTIATING) != 0, &ev);
        if (rc < 0)
            return rx_refuse(endp, fd, rc, ev.hdr);
        switch (rc) {
        case XCOMM_FEV_NEED:
            if (in_body ? body_read : hdr_read) {
                if (in_body) {
                    endp->stats.partial_reads++;
                    XTRACE("%s: Got partial data %d received %d \n", RECV_FN,
                           (int)fd->rx.total, (int)fd->rx.done);
                }
                return 0;
            }
            (in_body ? body_read : hdr_read) = true;
            rc = rx_read(endp, fd, &ev, in_body);
            if (rc <= 0)
                return rc;
            break;
        case XCOMM_FEV_NEGOTIATE:
            trace_hdr(ev.hdr);
            return server_negotiate(endp, fd, &ev.hdr);
        case XCOMM_FEV_HEADER:
            trace_hdr(ev.hdr);
            rc = rx_alloc(endp, fd, ev, lk);
            if (rc != 0)
                return rc;
            break;
        default: /* XCOMM_FEV_MESSAGE */
            return rx_deliver(endp, fd, ev);
        }
    }
}

} // namespace

int recv_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, lock_t &lk)
{
    for (uint32_t i = 0; i < endp->msgs_per_pass; i++) {
        int rc = recv_one(endp, fd, lk);
        if (rc == 0 || rc == XCOMM_ERR_NOMSG)
            return 0;
        if (rc < 0)
            return rc;
    }
    return 0;
}

} // namespace xcomm_eng
