/*
 * xcomm.cpp - the XCOMM engine: endpoints with their connection records,
 * pending slots and completed queue; the send and receive handlers that frame
 * messages by their header; dispatch by type; the poll pass; waiting with a
 * bound; client connect with negotiation; server listen, accept and
 * negotiation replies.
 *
 * Progress happens only in the caller's threads. One thread at a time is the
 * poller of an endpoint (it waits in poll with the lock released); other
 * waiting threads sleep on the endpoint's condition variable and are woken
 * whenever a pass ends or a message completes. Threads that send while the
 * poller sleeps wake it through a self-pipe so that it re-evaluates.
 */
#include "xcomm.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <new>
#include <unistd.h>

#include "platform_xcomm.h"
#include "xcomm_int.h"

// Implements a message transport over TCP built around endpoints. Each endpoint has a fixed array
// of connection records that cycle between a free list and an active list, a table of pending
// slots indexed by msg_id or rpc_id, and a queue of completed messages that callers drain with
// xcomm_endp_wait. Sending queues a message on its connection and writes what it can at once; poll
// passes write the rest. Responses and acks find their pending message through the slot named in
// their header, and the connection's generation must still match. Clients connect and negotiate
// without the lock, on a record that is active but not ready.
#define XLOG(level, ...) dm_util_log((level), __FILE__, __LINE__, __VA_ARGS__)
#define XINFO(...) dm_util_info(__FILE__, __LINE__, __VA_ARGS__)
#define XDEBUG(...) dm_util_debug(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) dm_util_trace(1, __FILE__, __LINE__, __VA_ARGS__)

namespace {

using lock_t = std::unique_lock<std::recursive_mutex>;

// Process-wide counts of msg_alloc and xcomm_msg_free calls, returned by xcomm_msg_alloc_count and
// xcomm_msg_free_count.
std::atomic<uint64_t> g_msg_allocs{0};
std::atomic<uint64_t> g_msg_frees{0};
// The registered TLS implementation. While it is null, every TLS accept step and TLS client
// connect fails with XCOMM_ERR_AUTH.
std::atomic<const xcomm_tls_iface_t *> g_tls{nullptr};

// server_socket sleeps 0, 2, 4, 6 and 8 seconds before its five bind attempts, which is up to 20
// seconds in total.
const int BIND_ATTEMPTS = 5;

// Scratch arrays for one poll pass, each sized fd_cnt + 1. Entry 0 is the wake pipe. The remaining
// entries hold the poll entry, its record and the record's generation at the time the entry was
// built.
struct poll_tab_t {
    xcomm_pollent_t *ents;
    xcomm_fd_t **fds;
    uint64_t *gens;
};

/* ---- plain connection operations ---- */

long plain_read(xcomm_fd_t *fd, xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_recvmsg(fd->sock, iov, cnt, err);
}

long plain_write(xcomm_fd_t *fd, const xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_sendmsg(fd->sock, iov, cnt, err);
}

// Plain sockets keep no bytes above the kernel, so poll readiness alone decides. An implementation
// that returns true makes the pass poll with zero wait and read without waiting for POLL_IN.
bool plain_readable(xcomm_fd_t *) { return false; }

void plain_close(xcomm_fd_t *fd, bool) { xcomm_sock_close(fd->sock); }

int64_t bound_ms(const xcomm_timeout_t *t)
{
    if (t == nullptr)
        return XCOMM_DEFAULT_BOUND_MS;
    // A null bound gives XCOMM_DEFAULT_BOUND_MS. For example, sec 2 and usec 500000 give 2500 ms,
    // and any negative total becomes 0.
    int64_t ms = (int64_t)t->sec * 1000 + t->usec / 1000;
    return ms < 0 ? 0 : ms;
}

bool is_loopback(const struct sockaddr_in *a) { return ntohl(a->sin_addr.s_addr) == 0x7F000001u; }

// Returned by value, so a caller can hold the local and remote text at the same time without a
// shared buffer.
struct addr_text_t {
    char buf[64];
};

addr_text_t addr_text(const struct sockaddr_in *a)
{
    addr_text_t t;
    xcomm_svc_to_name(a, t.buf, sizeof t.buf);
    return t;
}

/* ---- lists ---- */

void fd_list_remove(xcomm_fd_t **head, xcomm_fd_t **tail, xcomm_fd_t *fd)
{
    // Precondition: fd is on the list whose head and tail are passed. The ends are patched when fd
    // is the first or last element.
    if (fd->prev)
        fd->prev->next = fd->next;
    else
        *head = fd->next;
    if (fd->next)
        fd->next->prev = fd->prev;
    else
        *tail = fd->prev;
    fd->next = fd->prev = nullptr;
}

void fd_list_append(xcomm_fd_t **head, xcomm_fd_t **tail, xcomm_fd_t *fd)
{
    // Appends at the tail, so the free list hands records out in the order they came back.
    fd->next = nullptr;
    fd->prev = *tail;
    if (*tail)
        (*tail)->next = fd;
    else
        *head = fd;
    *tail = fd;
}

/* Clears everything of a connection record except its identity and generation. */
void fd_reset(xcomm_fd_t *fd)
{
    fd->sock = -1;
    fd->state = 0;
    fd->version = XCOMM_VERSION;
    fd->next_send = 0;
    fd->next_recv = 0;
    memset(&fd->local, 0, sizeof fd->local);
    memset(&fd->remote, 0, sizeof fd->remote);
    fd->local_port = fd->remote_port = 0;
    fd->addr_len = 0;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    fd->peek_bytes_available = 0;
    memset(fd->peek, 0, sizeof fd->peek);
    fd->send_state = XCOMM_FD_INIT_HDR;
    fd->receive_msg = nullptr;
    fd->receive_discard = false;
    fd->send_msg = nullptr;
    fd->sq_head = fd->sq_tail = nullptr;
    fd->ts_sec = fd->ts_usec = 0;
    fd->neg_deadline_ms = 0;
    // Every reused record starts with the plain socket operations and no operations context.
    fd->ops = &xcomm_plain_ops;
    fd->ops_ctx = nullptr;
    fd->granted = 0;
}

xcomm_fd_t *take_fd(xcomm_endp_t *endp)
{
    // Returns null once all fd_cnt records are in use. The record comes back reset but on neither
    // list, so the caller must activate it or return it with put_fd.
    xcomm_fd_t *fd = endp->free_head;
    if (fd == nullptr)
        return nullptr;
    fd_list_remove(&endp->free_head, &endp->free_tail, fd);
    endp->free_fds--;
    fd_reset(fd);
    return fd;
}

void activate_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t state)
{
    // Replaces the whole state, so the flags passed here are the record's only role flags.
    fd->state = XCOMM_FD_ACTIVE | state;
    xcomm_wallclock(&fd->ts_sec, &fd->ts_usec);
    fd_list_append(&endp->active_head, &endp->active_tail, fd);
    endp->active_fds++;
    XTRACE("%s: endp[%p] fd[%d] \n", __func__, (void *)endp, fd->sock);
}

void put_fd(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    // Resets the record but keeps gen, which close_fd has already increased.
    fd_reset(fd);
    fd_list_append(&endp->free_head, &endp->free_tail, fd);
    endp->free_fds++;
}

bool fd_ready(const xcomm_fd_t *fd)
{
    // A client record in the middle of connecting carries only ACTIVE. Passes therefore neither
    // poll it nor flush it, and it cannot be picked for sending.
    return (fd->state & XCOMM_FD_ACTIVE) && !(fd->state & XCOMM_FD_LISTENER) &&
           (fd->state & (XCOMM_FD_SERVER | XCOMM_FD_CLIENT | XCOMM_FD_NEGOTIATING));
}

/* ---- messages, slots, queues ---- */

void free_any(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    if (m == nullptr)
        return;
    // Transport-owned (INTERNAL) messages always go to xcomm_msg_free; others go to the free_msg
    // hook when one is set. Null is ignored.
    if ((m->flags & XCOMM_MSGF_INTERNAL) || endp->hooks.free_msg == nullptr)
        xcomm_msg_free(m);
    else
        endp->hooks.free_msg(endp, m);
}

void kick(xcomm_endp_t *endp)
{
    // Only another thread's pass needs waking, because the poller itself re-evaluates when its
    // pass ends. A byte on the self-pipe makes poll return with wake[0] readable.
    if (endp->polling && endp->poller != std::this_thread::get_id())
        xcomm_wake_signal(endp->wake[1]);
}

xcomm_pmsg_t *take_slot(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    // Free slots form a singly linked list of indexes ending at -1. Taking a slot links message
    // and slot both ways and counts the message as pending; the result is null when all oreqs
    // slots are busy.
    if (endp->free_pmsg_head < 0)
        return nullptr;
    xcomm_pmsg_t *p = &endp->pmsgs[endp->free_pmsg_head];
    endp->free_pmsg_head = p->next_free;
    p->next_free = -1;
    p->msg = m;
    m->pmsg = p;
    endp->free_pmsgs--;
    endp->pending++;
    return p;
}

void release_slot(xcomm_endp_t *endp, xcomm_pmsg_t *p)
{
    // Undoes take_slot and pushes the slot onto the head of the free list, so the index freed most
    // recently is reused first.
    if (p->msg)
        p->msg->pmsg = nullptr;
    p->msg = nullptr;
    p->next_free = endp->free_pmsg_head;
    endp->free_pmsg_head = p->index;
    endp->free_pmsgs++;
    endp->pending--;
}

/* Ends a message's exchange: to the completed queue, or freed when AUTOFREE. */
void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *m, int status)
{
    m->status = status;
    // The callback runs before the AUTOFREE check, so it still sees messages that are about to be
    // freed.
    if (m->complete_cb)
        m->complete_cb(endp, m);
    // AUTOFREE messages never reach the completed queue, so xcomm_endp_wait can never hand them
    // out.
    if (m->flags & XCOMM_MSGF_AUTOFREE) {
        free_any(endp, m);
    } else {
        m->cq_next = nullptr;
        m->cq_prev = endp->cq_tail;
        if (endp->cq_tail)
            endp->cq_tail->cq_next = m;
        else
            endp->cq_head = m;
        endp->cq_tail = m;
        endp->completed++;
    }
    // Wakes threads sleeping in xcomm_endp_wait or xcomm_select so they re-check the queue.
    endp->cv.notify_all();
}

void cq_unlink(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    // Precondition: m is on the completed queue; otherwise the queue ends and the completed count
    // go wrong. cq_contains checks this where it is uncertain.
    if (m->cq_prev)
        m->cq_prev->cq_next = m->cq_next;
    else
        endp->cq_head = m->cq_next;
    if (m->cq_next)
        m->cq_next->cq_prev = m->cq_prev;
    else
        endp->cq_tail = m->cq_prev;
    m->cq_next = m->cq_prev = nullptr;
    endp->completed--;
}

bool cq_contains(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    for (xcomm_msg_t *c = endp->cq_head; c; c = c->cq_next)
        if (c == m)
            return true;
    return false;
}

void sendq_push(xcomm_fd_t *fd, xcomm_msg_t *m)
{
    // A per-connection FIFO linked through sq_next; messages leave it in push order.
    m->sq_next = nullptr;
    if (fd->sq_tail)
        fd->sq_tail->sq_next = m;
    else
        fd->sq_head = m;
    fd->sq_tail = m;
}

xcomm_msg_t *sendq_pop(xcomm_fd_t *fd)
{
    xcomm_msg_t *m = fd->sq_head;
    if (m) {
        fd->sq_head = m->sq_next;
        if (fd->sq_head == nullptr)
            fd->sq_tail = nullptr;
        m->sq_next = nullptr;
    }
    return m;
}

uint32_t sgl_total(const xcomm_msg_t *m)
{
    uint64_t t = 0;
    // Sums at most MAX_BUF_COUNT entries and saturates at 0xFFFFFFFF, so two 3 GiB entries give
    // 0xFFFFFFFF instead of a wrapped value.
    for (uint32_t i = 0; i < m->sgl_ents && i < MAX_BUF_COUNT; i++)
        t += m->sgl[i].iov_len;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)t;
}

/* I/O vectors covering the header area and payload of m from byte `skip` on. */
int build_iov(xcomm_iov_t *iov, uint8_t *hdr_area, const xcomm_msg_t *m, uint32_t skip)
{
    // iov must have room for MAX_BUF_COUNT + 1 entries. With sgl {100, 50}: skip 10 gives the
    // header from byte 10, then 100 and 50; skip = header size + 130 gives one vector of the last
    // 20 bytes.
    int n = 0;
    if (skip < XCOMM_HDR_SIZE) {
        iov[n].base = hdr_area + skip;
        iov[n].len = XCOMM_HDR_SIZE - skip;
        n++;
        skip = 0;
    } else {
        skip -= XCOMM_HDR_SIZE;
    }
    for (uint32_t i = 0; i < m->sgl_ents && i < MAX_BUF_COUNT; i++) {
        uint32_t len = m->sgl[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        iov[n].base = (uint8_t *)m->sgl[i].iov_base + skip;
        iov[n].len = len - skip;
        n++;
        skip = 0;
    }
    return n;
}

void close_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, bool quiet);

/* ---- sending ---- */

void write_complete(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m)
{
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
    // next_send counts completed sends, so the next message popped gets the following seq_no.
    fd->next_send++;
    // Header types 1..6 index the per-type sent counters.
    if (m->hdr.type >= 1 && m->hdr.type <= 6)
        endp->stats.sent[m->hdr.type - 1]++;
    switch (m->hdr.type) {
    // A response keeps its slot until the peer's ACK arrives; only the release callback runs now.
    case XCOMM_MSG_RSP:
        if (m->release_cb)
            m->release_cb(endp, m);
        break;
    // Acks and negotiation replies belong to the transport and are freed as soon as they are
    // written.
    case XCOMM_MSG_ACK:
    case XCOMM_MSG_NEGOTIATE:
        xcomm_msg_free(m);
        break;
    // A datagram expects no answer, so it completes when its last byte is written.
    case XCOMM_MSG_DATAGRAM:
        if (m->pmsg)
            release_slot(endp, m->pmsg);
        complete_msg(endp, m, XCOMM_MSG_DONE);
        break;
    default: /* requests and notifications wait for their answer */
        break;
    }
}

/* Writes queued messages of fd. 0 (queue empty), XCOMM_ERR_PARTIAL_WRITE
 * (more to write later) or XCOMM_ERR_SEND. Lock held. */
int send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    // At most msgs_per_pass messages are written per call. If the queue is still not empty,
    // PARTIAL_WRITE makes the pass ask for POLL_OUT again.
    for (uint32_t pass = 0; pass < endp->msgs_per_pass; pass++) {
        if (fd->send_msg == nullptr) {
            xcomm_msg_t *m = sendq_pop(fd);
            if (m == nullptr)
                return 0;
            fd->send_msg = m;
            // A retried message keeps its old seq_no; a new one takes next_send. The header is
            // packed once into send_hdr, and partial writes resume from there.
            if (m->retries != 0)
                XTRACE("resending msg_p(%p), seq_no=%d\n", (void *)m, (int)m->hdr.seq_no);
            else
                m->hdr.seq_no = fd->next_send;
            xcomm_hdr_pack(&m->hdr, fd->send_hdr);
            fd->send_state = XCOMM_FD_SEND_DATA;
        }
        xcomm_msg_t *m = fd->send_msg;
        xcomm_iov_t iov[MAX_BUF_COUNT + 1];
        // done counts header and payload bytes together, so a partial write resumes exactly where
        // it stopped.
        int cnt = build_iov(iov, fd->send_hdr, m, m->done);
        XTRACE("%s: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, seq_no=%d\n", __func__,
               m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id, (int)m->hdr.seq_no);
        int err = 0;
        // cnt is 0 only when done already covers everything; n is then 0 and the message
        // completes.
        long n = cnt > 0 ? fd->ops->write(fd, iov, cnt, &err) : 0;
        if (n < 0) {
            char eb[128];
            // Would-block, EINTR and ENOBUFS leave the message in place for a later pass. Only
            // other errors fail the connection.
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
        // For example, total 1024 and 600 written leaves 424 for the next POLL_OUT.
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

bool fd_has_output(const xcomm_fd_t *fd) { return fd->send_msg != nullptr || fd->sq_head != nullptr; }

/* Queues an acknowledgement of m and writes it. 0 or XCOMM_ERR_SEND. */
int send_ack(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msg_t *m)
{
    // An ACK carries no payload and echoes the msg_id and tag of the message it acknowledges. It
    // is written at once, and a partial write counts as success because the pass finishes it.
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

/* ---- receiving ---- */

void peek_consume(xcomm_fd_t *fd, uint32_t n)
{
    // Drops n bytes from the front of the peek buffer and keeps the bytes of the next message:
    // with 40 available and n 24, 16 bytes move to the front.
    if (n >= fd->peek_bytes_available) {
        fd->peek_bytes_available = 0;
        return;
    }
    memmove(fd->peek, fd->peek + n, fd->peek_bytes_available - n);
    fd->peek_bytes_available -= n;
}

/* Server side of the negotiation for a command in the peek buffer. 1 or an error. */
int server_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h)
{
    addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
    // The header is consumed before any check, so no refused command is left in the peek buffer.
    peek_consume(fd, XCOMM_HDR_SIZE);
    // A NEGOTIATE header on a record that has already finished negotiating is refused.
    if (!(fd->state & XCOMM_FD_NEGOTIATING)) {
        XLOG(DM_LOG_ERR, "%s: negotiate failed local:%s remote:%s\n", __func__, lt.buf, rt.buf);
        return XCOMM_ERR_NEGOTIATE;
    }
    uint8_t version = fd->version;
    uint16_t granted = 0;
    const char *why = nullptr;
    XDEBUG("%s: client requesting to connect, local: %s remote: %s, flags=0x%x\n", __func__,
           lt.buf, rt.buf, h->sz_l);
    int rc = xcomm_neg_server_check(h, endp->tls_opts, &version, &granted, &why);
    if (rc != 0) {
        // why from the check is used as a log format. For one shape of rejected command it takes
        // the rpc_id and the remote text; otherwise it is used only if it has a conversion, and
        // takes the remote text alone.
        if (h->type == XCOMM_MSG_NEGOTIATE && h->rpc_id != XCOMM_RPC_CONNECT &&
            h->rpc_id != XCOMM_RPC_CONNECT_TLS && h->sz_u == XCOMM_NEG_MARKER &&
            h->gen_no == XCOMM_VERSION)
            XLOG(DM_LOG_ERR, why, h->rpc_id, rt.buf);
        else if (why && strchr(why, '%'))
            XLOG(DM_LOG_ERR, why, rt.buf);
        XLOG(DM_LOG_ERR, "%s: negotiate failed local:%s remote:%s\n", __func__, lt.buf, rt.buf);
        return rc;
    }
    // When the grant differs from what was asked, why is logged as the format with the remote
    // text.
    if (granted != h->rpc_id)
        XDEBUG(why, rt.buf);
    fd->version = version;
    // peer_gen is per endpoint, so the connection that negotiated last sets it.
    endp->peer_gen = h->gen_no;
    fd->granted = granted;
    // Counts the command as a received message, in step with the client, which advances next_send
    // after writing it.
    fd->next_recv++;
    endp->stats.rcvd[XCOMM_MSG_NEGOTIATE - 1]++;
    // accept_cb can refuse the connection before any reply is sent.
    if (endp->hooks.accept_cb && endp->hooks.accept_cb(endp, fd) != 0) {
        XLOG(DM_LOG_ERR, "%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n",
             __func__, XCOMM_ERR_NEGOTIATE, lt.buf, rt.buf);
        return XCOMM_ERR_NEGOTIATE;
    }
    xcomm_msg_t *r = xcomm_msg_alloc(0);
    if (r == nullptr)
        return XCOMM_ERR_NOMEM;
    r->flags |= XCOMM_MSGF_INTERNAL;
    bool loop = is_loopback(&fd->local);
    xcomm_neg_server_reply(&r->hdr, endp->tls_opts, granted, loop, 0, fd->next_send, fd->version);
    r->total = XCOMM_HDR_SIZE;
    r->fd = fd;
    r->fd_gen = fd->gen;
    sendq_push(fd, r);
    rc = send_handler(endp, fd);
    // A partial write is acceptable here because the reply stays queued for the pass. Only a send
    // error refuses, and close_cb hears of it as a dropped connection.
    if (rc == XCOMM_ERR_SEND) {
        XLOG(DM_LOG_ERR, "%s: accept negotiation failed - [%d], local:%s remote:%s\n", __func__, rc,
             lt.buf, rt.buf);
        if (endp->hooks.close_cb)
            endp->hooks.close_cb(endp, fd, XCOMM_ERR_DROPPED);
        return XCOMM_ERR_NEGOTIATE;
    }
    // SERVER replaces NEGOTIATING, which is what xcomm_send_msg requires of a record before it
    // sends on it.
    fd->state = (fd->state & ~(uint32_t)XCOMM_FD_NEGOTIATING) | XCOMM_FD_SERVER;
    // For a TLS grant that is not on loopback, the next reads drive the TLS handshake before any
    // header is read.
    if (granted == XCOMM_RPC_CONNECT_TLS && !loop)
        fd->receive_state = XCOMM_FD_TLS_ACCEPT;
    return 1;
}

int msg_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m);

/*
 * One step of reading on fd: 1 when a message was taken in (try again),
 * 0 when more bytes are needed, or an error (the caller closes fd).
 */
int recv_one(xcomm_endp_t *endp, xcomm_fd_t *fd, lock_t &lk)
{
    if (fd->receive_state == XCOMM_FD_TLS_ACCEPT) {
        const xcomm_tls_iface_t *tls = g_tls.load();
        // The accept step is retried on each readable pass until it stops returning NOMSG.
        int rc = tls ? tls->accept_step(endp, fd) : XCOMM_ERR_AUTH;
        if (rc == XCOMM_ERR_NOMSG)
            return 0;
        if (rc != 0) {
            addr_text_t rt = addr_text(&fd->remote);
            XLOG(DM_LOG_ERR, "xcomm_ssl_accept failed for (%s), rc=%d\n", rt.buf, rc);
            return rc;
        }
        fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    }
    if (fd->receive_state == XCOMM_FD_RECEIVE_HDR) {
        xcomm_hdr_t h;
        uint32_t need = XCOMM_HDR_SIZE;
        bool read_tried = false;
        for (;;) {
            if (fd->peek_bytes_available >= XCOMM_HDR_SIZE) {
                xcomm_hdr_unpack(fd->peek, &h);
                // Acks, negotiation headers, invalid types and negotiating records need only the
                // header.
                if (h.type == XCOMM_MSG_ACK || h.type == XCOMM_MSG_NEGOTIATE ||
                    (fd->state & XCOMM_FD_NEGOTIATING) || !xcomm_hdr_type_valid(h.type)) {
                    need = XCOMM_HDR_SIZE;
                } else {
                    // Otherwise need grows to the whole message, capped at peek_sz. With peek_sz
                    // 64 and a 100-byte payload, need is 64.
                    uint64_t whole = (uint64_t)XCOMM_HDR_SIZE + xcomm_hdr_get_size(&h);
                    need = whole < endp->peek_sz ? (uint32_t)whole : endp->peek_sz;
                }
            }
            if (fd->peek_bytes_available >= need)
                break;
            // At most one read per call. If it still leaves too few bytes, the next pass tries
            // again.
            if (read_tried)
                return 0;
            read_tried = true;
            /* Never read past the peek area; surplus stays for the next message. */
            uint32_t room = endp->peek_sz - fd->peek_bytes_available;
            // While negotiating, nothing past the header is read, so bytes that follow the command
            // stay in the socket.
            if (fd->state & XCOMM_FD_NEGOTIATING)
                room = XCOMM_HDR_SIZE - fd->peek_bytes_available;
            xcomm_iov_t iov = {fd->peek + fd->peek_bytes_available, room};
            int err = 0;
            long n = fd->ops->read(fd, &iov, 1, &err);
            if (n < 0) {
                if (xcomm_err_wouldblock(err) || xcomm_err_intr(err))
                    return 0;
                char eb[128];
                addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
                XLOG(DM_LOG_ERR, "%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s.\n",
                     __func__, lt.buf, rt.buf, err, xcomm_errstr(err, eb, sizeof eb));
                return XCOMM_ERR_RCV;
            }
            // End of stream; the pass closes the record quietly.
            if (n == 0)
                return XCOMM_ERR_CLOSED;
            fd->peek_bytes_available += (uint32_t)n;
            endp->stats.bytes_rcvd += (uint64_t)n;
        }
        XTRACE("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
               __func__, h.type, h.sz_u, h.sz_l, (unsigned long long)h.tag, h.msg_id, h.rpc_id,
               (int)h.seq_no);
        if (!xcomm_hdr_type_valid(h.type)) {
            XLOG(DM_LOG_ERR, "%s: bad msg hdr type=%d\n", __func__, h.type);
            return XCOMM_ERR_NOSUP;
        }
        // Every header on a negotiating record goes to the server negotiation, which accepts only
        // a NEGOTIATE command.
        if (h.type == XCOMM_MSG_NEGOTIATE || (fd->state & XCOMM_FD_NEGOTIATING))
            return server_negotiate(endp, fd, &h);
        // A sequence number ahead of next_recv means a message is missing, and the connection
        // fails.
        if (h.seq_no > fd->next_recv) {
            XLOG(DM_LOG_ERR, "seq_no(%d) > next_recv(%d), bad sequence!\n", (int)h.seq_no,
                 (int)fd->next_recv);
            endp->stats.seq_errors++;
            return XCOMM_ERR_RCV;
        }
        // A sequence number behind next_recv marks a duplicate. It is still read off the stream to
        // keep the framing, and then freed.
        bool discard = h.seq_no < fd->next_recv;
        uint32_t size = xcomm_hdr_get_size(&h);
        xcomm_msg_t *m;
        if (discard) {
            XDEBUG("seq_no(%d) < next_recv(%d), discard it\n", (int)h.seq_no, (int)fd->next_recv);
            endp->stats.seq_errors++;
        }
        // Duplicates, acks and endpoints without an alloc hook get a transport buffer of the
        // announced size. Only duplicates and acks are marked INTERNAL, so free_any skips the
        // free_msg hook for them.
        if (discard || h.type == XCOMM_MSG_ACK || endp->hooks.alloc_msg == nullptr) {
            m = xcomm_msg_alloc(size);
            if (m && (discard || h.type == XCOMM_MSG_ACK))
                m->flags |= XCOMM_MSGF_INTERNAL;
        } else {
            // The hook runs unlocked on a copy of the peek bytes. plen fits because
            // xcomm_endp_set_peek_sz caps peek_sz at XCOMM_HDR_PEEK_SIZE.
            uint8_t peek_copy[XCOMM_HDR_PEEK_SIZE];
            uint32_t plen = fd->peek_bytes_available;
            memcpy(peek_copy, fd->peek, plen);
            uint64_t gen = fd->gen;
            lk.unlock();
            m = endp->hooks.alloc_msg(endp, fd, peek_copy, plen);
            lk.lock();
            // A changed gen or a cleared ACTIVE means the record was closed while the hook ran, so
            // the message is dropped.
            if (fd->gen != gen || !(fd->state & XCOMM_FD_ACTIVE)) {
                free_any(endp, m);
                return XCOMM_ERR_NOMSG;
            }
            // The hook's scatter list must cover exactly the announced payload, or the following
            // reads would lose the message boundaries.
            if (m && sgl_total(m) != size) {
                XLOG(DM_LOG_ERR, "%s: allocated message covers %u bytes, header announces %u\n",
                     __func__, sgl_total(m), size);
                free_any(endp, m);
                return XCOMM_ERR_BADMSG;
            }
        }
        if (m == nullptr)
            return XCOMM_ERR_NOMEM;
        m->flags |= XCOMM_MSGF_RECEIVED;
        m->done = 0;
        m->total = XCOMM_HDR_SIZE + size;
        fd->receive_msg = m;
        fd->receive_discard = discard;
        fd->receive_state = XCOMM_FD_RECEIVE_DATA;
    }

    /* XCOMM_FD_RECEIVE_DATA */
    xcomm_msg_t *m = fd->receive_msg;
    xcomm_iov_t iov[MAX_BUF_COUNT + 1];
    // Header bytes go to recv_hdr and payload bytes into the message's sgl, continuing from done.
    int cnt = build_iov(iov, fd->recv_hdr, m, m->done);
    /* Bytes already in the peek buffer come first. */
    uint32_t from_peek = fd->peek_bytes_available;
    // The peek buffer may hold this message and the start of the next one; only this message's
    // share is copied. For example, total 124, done 0 and 40 bytes in peek copy 40 and leave 84
    // for the socket.
    if (from_peek > m->total - m->done)
        from_peek = m->total - m->done;
    uint32_t copied = 0;
    int vi = 0;
    while (copied < from_peek && vi < cnt) {
        size_t take = iov[vi].len;
        if (take > from_peek - copied)
            take = from_peek - copied;
        memcpy(iov[vi].base, fd->peek + copied, take);
        copied += (uint32_t)take;
        iov[vi].base = (uint8_t *)iov[vi].base + take;
        iov[vi].len -= take;
        if (iov[vi].len == 0)
            vi++;
    }
    peek_consume(fd, copied);
    m->done += copied;
    if (m->done < m->total) {
        int err = 0;
        long n = fd->ops->read(fd, iov + vi, cnt - vi, &err);
        if (n < 0) {
            if (xcomm_err_wouldblock(err) || xcomm_err_intr(err))
                return 0;
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            return XCOMM_ERR_RCV;
        }
        // End of stream in the middle of a message gives XCOMM_ERR_CONN; the pass closes quietly
        // for it as for CLOSED.
        if (n == 0) {
            XDEBUG("%s: xcomm_recvmsg - rc=0\n", __func__);
            return XCOMM_ERR_CONN;
        }
        m->done += (uint32_t)n;
        endp->stats.bytes_rcvd += (uint64_t)n;
        if (m->done < m->total) {
            endp->stats.partial_reads++;
            XTRACE("%s: Got partial data %d received %d \n", __func__, (int)m->total, (int)m->done);
            return 0;
        }
    }
    XTRACE("%s: Got Full data %d \n", __func__, (int)m->total);
    // recv_hdr now holds this message's own header bytes, so the header is unpacked again from
    // there.
    xcomm_hdr_unpack(fd->recv_hdr, &m->hdr);
    fd->receive_msg = nullptr;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    // Duplicates advance next_recv too, so a following fresh message matches.
    fd->next_recv++;
    if (fd->receive_discard) {
        fd->receive_discard = false;
        endp->stats.bytes_discarded += m->total;
        xcomm_msg_free(m);
        return 1;
    }
    int rc = msg_handler(endp, fd, m);
    // A non-negative handler result counts as one message taken.
    return rc < 0 ? rc : 1;
}

/* Reads and dispatches up to msgs_per_pass messages. 0 or an error. */
int recv_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, lock_t &lk)
{
    for (uint32_t i = 0; i < endp->msgs_per_pass; i++) {
        int rc = recv_one(endp, fd, lk);
        // NOMSG means the record was closed while the alloc hook ran. It ends the loop as success,
        // so the pass does not close the record a second time.
        if (rc == 0 || rc == XCOMM_ERR_NOMSG)
            return 0;
        if (rc < 0)
            return rc;
    }
    return 0;
}

bool pending_match(const xcomm_msg_t *t, const xcomm_fd_t *fd)
{
    // Matches only a message that is still busy, fully written, and sent on this incarnation of
    // fd. A response on a reused record, or one arriving before the request's last byte went out,
    // counts as stale.
    return t != nullptr && t->status == XCOMM_MSG_BUSY && t->total != 0 && t->done == t->total &&
           t->fd == fd && t->fd_gen == fd->gen;
}

int msg_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m)
{
    // Received messages remember their record and generation, so xcomm_msg_make_response can route
    // the reply back over the same connection.
    m->fd = fd;
    m->fd_gen = fd->gen;
    endp->stats.handler_calls++;
    if (m->hdr.type >= 1 && m->hdr.type <= 6)
        endp->stats.rcvd[m->hdr.type - 1]++;
    if (dm_util_trace_flag()) {
        char txt[256];
        XTRACE("%s: %s\n", __func__, xcomm_msg_to_str(m, txt, sizeof txt));
    }
    switch (m->hdr.type) {
    // Incoming requests and datagrams go straight to the completed queue for the caller.
    case XCOMM_MSG_REQ:
    case XCOMM_MSG_DATAGRAM:
        complete_msg(endp, m, XCOMM_MSG_DONE);
        return 0;
    case XCOMM_MSG_RSP: {
        // A response's rpc_id names the slot of its request; slots at or beyond oreqs are counted
        // and dropped.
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
        // The response is attached to the request and acknowledged, and the request completes. If
        // the ack fails, the request completes as an error, and the returned code makes the pass
        // close the connection.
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
        // An ACK's msg_id names the slot of the response or notification it confirms.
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

/* ---- connections ---- */

void close_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, bool quiet)
{
    XDEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__, (void *)endp, (void *)fd,
           fd->sock, (int)fd->state);
    // A record that is no longer active is ignored, so a second close of the same record returns
    // at once.
    if (!(fd->state & XCOMM_FD_ACTIVE))
        return;
    bool listener = (fd->state & XCOMM_FD_LISTENER) != 0;
    fd->state &= ~(uint32_t)XCOMM_FD_ACTIVE;
    xcomm_wallclock(&fd->ts_sec, &fd->ts_usec);
    fd_list_remove(&endp->active_head, &endp->active_tail, fd);
    endp->active_fds--;
    if (!listener) {
        addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
        XINFO("%s: closing connection local: %s remote: %s\n", __func__, lt.buf, rt.buf);
    }
    if (fd->sock >= 0)
        fd->ops->close(fd, quiet);
    fd->sock = -1;
    uint64_t old_gen = fd->gen;
    // Increasing gen invalidates every fd_gen and poll-table generation taken earlier; this is how
    // messages and passes recognise a reused record.
    fd->gen++;

    /* Queued transport-owned messages (acks, negotiation replies). */
    if (fd->send_msg && fd->send_msg->pmsg == nullptr)
        xcomm_msg_free(fd->send_msg);
    fd->send_msg = nullptr;
    for (xcomm_msg_t *m = fd->sq_head; m;) {
        xcomm_msg_t *next = m->sq_next;
        m->sq_next = nullptr;
        if (m->pmsg == nullptr)
            xcomm_msg_free(m);
        m = next;
    }
    fd->sq_head = fd->sq_tail = nullptr;

    /* Pending messages of this connection complete as cancelled. */
    for (uint32_t i = 0; i < endp->oreqs; i++) {
        xcomm_pmsg_t *p = &endp->pmsgs[i];
        xcomm_msg_t *m = p->msg;
        if (m == nullptr || m->fd != fd || m->fd_gen != old_gen)
            continue;
        if (m->release_cb)
            m->release_cb(endp, m);
        if (dm_util_debug_flag()) {
            char txt[256];
            XDEBUG("%s: cancelled %s\n", __func__, xcomm_msg_to_str(m, txt, sizeof txt));
        }
        release_slot(endp, p);
        m->fd = nullptr;
        complete_msg(endp, m, XCOMM_MSG_CANCELLED);
    }
    /* Received messages not yet collected can no longer be answered. */
    for (xcomm_msg_t *m = endp->cq_head; m; m = m->cq_next) {
        if (m->fd != fd)
            continue;
        if ((m->flags & XCOMM_MSGF_RECEIVED) && m->status == XCOMM_MSG_DONE)
            m->status = XCOMM_MSG_CANCELLED;
        m->fd = nullptr;
    }
    // A message half received is released and freed.
    if (fd->receive_msg) {
        if (fd->receive_msg->release_cb)
            fd->receive_msg->release_cb(endp, fd->receive_msg);
        free_any(endp, fd->receive_msg);
        fd->receive_msg = nullptr;
    }
    // close_cb is never called for listeners.
    if (endp->hooks.close_cb && !listener)
        endp->hooks.close_cb(endp, fd, XCOMM_ERR_CLOSED);
    // The record returns to the free list, and the poller and waiters are woken to see the change.
    put_fd(endp, fd);
    kick(endp);
    endp->cv.notify_all();
}

void accept_conns(xcomm_endp_t *endp, xcomm_fd_t *lfd)
{
    // Accepts up to msgs_per_pass connections per pass; would-block ends the loop without logging.
    for (uint32_t i = 0; i < endp->msgs_per_pass; i++) {
        struct sockaddr_in remote;
        memset(&remote, 0, sizeof remote);
        int err = 0;
        int s = xcomm_accept(lfd->sock, &remote, &err);
        if (s < 0) {
            if (!xcomm_err_wouldblock(err)) {
                char eb[128];
                XLOG(DM_LOG_ERR, "%s: accept - errno: %d, errmsg: %s\n", __func__, err,
                     xcomm_errstr(err, eb, sizeof eb));
            }
            return;
        }
        struct sockaddr_in local;
        if (xcomm_getsockname(s, &local, &err) != 0) {
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: getsockname failed - error %d:%s", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            xcomm_sock_close(s);
            continue;
        }
        xcomm_fd_t *fd = take_fd(endp);
        // With no free record, the socket is closed at once, so the peer sees its connection
        // dropped.
        if (fd == nullptr) {
            XLOG(DM_LOG_ERR, "%s: xcomm_get_fd failed - free_fds[%d]\n", __func__,
                 (int)endp->free_fds);
            xcomm_sock_close(s);
            continue;
        }
        fd->sock = s;
        fd->local = local;
        fd->remote = remote;
        fd->local_port = ntohs(local.sin_port);
        fd->remote_port = ntohs(remote.sin_port);
        fd->addr_len = sizeof remote;
        // The handshake clock starts at accept. run_pass closes the record if negotiation and any
        // TLS accept are not done by then.
        fd->neg_deadline_ms = xcomm_now_ms() + endp->neg_timeout_ms;
        activate_fd(endp, fd, XCOMM_FD_NEGOTIATING);
        endp->stats.accepted++;
        addr_text_t lt = addr_text(&local), rt = addr_text(&remote);
        XINFO("%s: accepted connection local: %s remote: %s\n", __func__, lt.buf, rt.buf);
    }
}

/* Accepted and still negotiating or in its TLS handshake: bounded by neg_deadline_ms. */
bool fd_handshaking(const xcomm_fd_t *fd)
{
    return (fd->state & XCOMM_FD_NEGOTIATING) || fd->receive_state == XCOMM_FD_TLS_ACCEPT;
}

xcomm_fd_t *listener_of(xcomm_endp_t *endp)
{
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next)
        if (fd->state & XCOMM_FD_LISTENER)
            return fd;
    return nullptr;
}

int endp_listen(xcomm_endp_t *endp, xcomm_fd_t *lfd)
{
    int err = 0;
    // The listen backlog is fd_cnt, which is conns + 1.
    if (xcomm_listen(lfd->sock, (int)endp->fd_cnt, &err) != 0) {
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: listen - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_LISTEN;
    }
    endp->state |= XCOMM_ENDP_LISTEN;
    return 0;
}

/*
 * One poll pass; the caller holds the poller role and the lock (released
 * while waiting in poll). 0, XCOMM_ERR_TIMEOUT, XCOMM_ERR_NOCONN,
 * XCOMM_ERR_BADSEL, XCOMM_ERR_LISTEN or XCOMM_ERR_ENDP.
 */
int run_pass(xcomm_endp_t *endp, lock_t &lk, int64_t timeout_ms)
{
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
        return XCOMM_ERR_ENDP;
    xcomm_fd_t *lfd = listener_of(endp);
    // A listener whose listen call failed is retried at the start of each pass.
    if (lfd && !(endp->state & XCOMM_ENDP_LISTEN)) {
        int rc = endp_listen(endp, lfd);
        if (rc != 0)
            return rc;
    }
    int64_t now = xcomm_now_ms();
    for (xcomm_fd_t *fd = endp->active_head; fd;) {
        // next is saved first because close_fd unlinks fd.
        xcomm_fd_t *next = fd->next;
        if (fd_handshaking(fd) && now >= fd->neg_deadline_ms) {
            addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
            XLOG(DM_LOG_ERR, "%s: negotiate timeout local: %s remote:%s\n", __func__, lt.buf,
                 rt.buf);
            close_fd(endp, fd, true);
        } else if (fd_ready(fd) && fd_has_output(fd)) {
            int rc = send_handler(endp, fd);
            if (rc < 0 && rc != XCOMM_ERR_PARTIAL_WRITE && rc != XCOMM_ERR_NOMSG)
                close_fd(endp, fd, true);
        }
        fd = next;
    }

    poll_tab_t *pt = (poll_tab_t *)endp->poll_tab;
    int cnt = 0;
    // Entry 0 is always the wake pipe, so kick can end the wait.
    pt->ents[cnt] = {endp->wake[0], XCOMM_POLL_IN, 0};
    pt->fds[cnt] = nullptr;
    cnt++;
    int64_t wait_ms = timeout_ms;
    int64_t soonest_neg = INT64_MAX;
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next) {
        // Client records still connecting carry only ACTIVE and are left out.
        if (!(fd->state & XCOMM_FD_LISTENER) && !fd_ready(fd))
            continue; /* still connecting */
        int ev = XCOMM_POLL_IN;
        if (fd_has_output(fd))
            ev |= XCOMM_POLL_OUT;
        // Bytes buffered above the socket mean the poll must not sleep.
        if (fd->ops->readable(fd))
            wait_ms = 0;
        if (fd_handshaking(fd) && fd->neg_deadline_ms < soonest_neg)
            soonest_neg = fd->neg_deadline_ms;
        pt->ents[cnt] = {fd->sock, ev, 0};
        pt->fds[cnt] = fd;
        pt->gens[cnt] = fd->gen;
        cnt++;
    }
    // Only the wake pipe is in the set, so there is nothing to wait for.
    if (cnt == 1) {
        XDEBUG("%s: fds_in_set is empty\n", __func__);
        return XCOMM_ERR_NOCONN;
    }
    // The wait is cut to the soonest handshake deadline: a 5000 ms timeout with a deadline 1200 ms
    // away waits 1200 ms.
    if (soonest_neg != INT64_MAX) {
        int64_t until = soonest_neg - now;
        if (until < 0)
            until = 0;
        if (until < wait_ms)
            wait_ms = until;
    }
    lk.unlock();
    int err = 0;
    // Clamped to INT32_MAX because poll takes an int timeout.
    int n = xcomm_poll(pt->ents, cnt, (int)(wait_ms > INT32_MAX ? INT32_MAX : wait_ms), &err);
    lk.lock();
    endp->stats.polls++;
    xcomm_wallclock(&endp->last_poll_sec, &endp->last_poll_usec);
    if (n < 0) {
        // An interrupted poll counts as an empty pass unless shutdown began in the meantime.
        if (xcomm_err_intr(err))
            return (endp->state & XCOMM_ENDP_SHUTDOWN) ? XCOMM_ERR_NOCONN : 0;
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: select - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_BADSEL;
    }
    if (!(endp->state & XCOMM_ENDP_OPEN))
        return XCOMM_ERR_ENDP;
    if (pt->ents[0].revents)
        xcomm_wake_drain(endp->wake[0]);
    for (int i = 1; i < cnt; i++) {
        xcomm_fd_t *fd = pt->fds[i];
        int rev = pt->ents[i].revents;
        // Records closed or reused since the table was built, for example by a hook or by an
        // earlier entry's close, fail the generation test and are skipped.
        if (!(fd->state & XCOMM_FD_ACTIVE) || fd->gen != pt->gens[i])
            continue;
        if (fd->state & XCOMM_FD_LISTENER)
            continue; /* after the connections: a closing one frees its record first */
        if ((rev & (XCOMM_POLL_IN | XCOMM_POLL_ERR)) || fd->ops->readable(fd)) {
            int rc = recv_handler(endp, fd, lk);
            if (rc < 0) {
                if (rc != XCOMM_ERR_CLOSED && rc != XCOMM_ERR_CONN)
                    XDEBUG("%s: receive failed rc=%d (%s), closing\n", __func__, rc, dm_errstr(rc));
                // A hook may already have closed the record, so only the same incarnation is
                // closed. End of stream closes quietly.
                if ((fd->state & XCOMM_FD_ACTIVE) && fd->gen == pt->gens[i])
                    close_fd(endp, fd, rc == XCOMM_ERR_CLOSED || rc == XCOMM_ERR_CONN);
                continue;
            }
        }
        if ((rev & XCOMM_POLL_OUT) && (fd->state & XCOMM_FD_ACTIVE) && fd->gen == pt->gens[i]) {
            int rc = send_handler(endp, fd);
            if (rc < 0 && rc != XCOMM_ERR_PARTIAL_WRITE && rc != XCOMM_ERR_NOMSG)
                close_fd(endp, fd, true);
        }
    }
    // Listeners are served after every connection, so records freed by closes in this pass can be
    // used for accepts.
    for (int i = 1; i < cnt; i++) {
        xcomm_fd_t *fd = pt->fds[i];
        if ((fd->state & XCOMM_FD_LISTENER) && (fd->state & XCOMM_FD_ACTIVE) &&
            fd->gen == pt->gens[i] && (pt->ents[i].revents & XCOMM_POLL_IN))
            accept_conns(endp, fd);
    }
    // n of 0 means poll timed out with nothing ready.
    return n == 0 ? XCOMM_ERR_TIMEOUT : 0;
}

/* Takes the poller role, runs one pass, hands the role back. */
int pass_as_poller(xcomm_endp_t *endp, lock_t &lk, int64_t timeout_ms)
{
    // polling and poller change only under the lock, so one thread at a time polls. The final
    // notify lets waiters re-check their queue or take the role.
    endp->polling = true;
    endp->poller = std::this_thread::get_id();
    int rc = run_pass(endp, lk, timeout_ms);
    endp->polling = false;
    endp->poller = std::thread::id();
    endp->cv.notify_all();
    return rc;
}

/* Writes all of buf before deadline. 0, XCOMM_ERR_TIMEOUT or XCOMM_ERR_SEND. */
int write_all(xcomm_fd_t *fd, const uint8_t *buf, size_t len, int64_t deadline)
{
    // Writes with a deadline during negotiation, when no pass drives this record yet.
    size_t off = 0;
    while (off < len) {
        xcomm_iov_t iov = {(void *)(buf + off), len - off};
        int err = 0;
        long n = fd->ops->write(fd, &iov, 1, &err);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        // A zero-byte write is treated like would-block and waits for POLL_OUT.
        if (n < 0 && !xcomm_err_wouldblock(err) && !xcomm_err_intr(err)) {
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            return XCOMM_ERR_SEND;
        }
        int64_t left = deadline - xcomm_now_ms();
        if (left <= 0)
            return XCOMM_ERR_TIMEOUT;
        xcomm_pollent_t pe = {fd->sock, XCOMM_POLL_OUT, 0};
        // A poll timeout loops back and is caught by the deadline check.
        if (xcomm_poll(&pe, 1, (int)left, &err) < 0 && !xcomm_err_intr(err))
            return XCOMM_ERR_NOCONN;
    }
    return 0;
}

/* Reads until len bytes, end of stream, an error or the deadline. */
int read_all(xcomm_fd_t *fd, uint8_t *buf, size_t len, int64_t deadline)
{
    size_t off = 0;
    while (off < len) {
        // Bytes already buffered above the socket skip the poll.
        if (!fd->ops->readable(fd)) {
            int64_t left = deadline - xcomm_now_ms();
            if (left <= 0)
                return XCOMM_ERR_TIMEOUT;
            xcomm_pollent_t pe = {fd->sock, XCOMM_POLL_IN, 0};
            int err = 0;
            int r = xcomm_poll(&pe, 1, (int)left, &err);
            if (r < 0) {
                if (xcomm_err_intr(err))
                    continue;
                return XCOMM_ERR_NOCONN;
            }
            if (r == 0)
                return XCOMM_ERR_TIMEOUT;
        }
        xcomm_iov_t iov = {buf + off, len - off};
        int err = 0;
        long n = fd->ops->read(fd, &iov, 1, &err);
        if (n == 0)
            return XCOMM_ERR_CLOSED;
        if (n < 0) {
            if (xcomm_err_wouldblock(err) || xcomm_err_intr(err))
                continue;
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: xcomm_recvmsg failed: %d:%s\n", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            return XCOMM_ERR_RCV;
        }
        off += (size_t)n;
    }
    return 0;
}

/* Creates a client socket with the client option table and the settings. */
int client_socket(int *sock)
{
    int err = 0;
    // Client sockets get SO_KEEPALIVE and then the configured options; the socket is closed on any
    // failure.
    int s = xcomm_sock_create(&err);
    if (s < 0) {
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: socket - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_SOCKET;
    }
    XDEBUG("name=%s, opt=%d\n", "SO_KEEPALIVE", 1);
    if (xcomm_set_int_opt(s, SOL_SOCKET, SO_KEEPALIVE, 1, &err) != 0) {
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n",
             __func__, err, xcomm_errstr(err, eb, sizeof eb), -1, "SO_KEEPALIVE", 1);
        xcomm_sock_close(s);
        return XCOMM_ERR_SOCKOPT;
    }
    if (xcomm_set_config_sockopts(s, &err) != 0) {
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", __func__,
             err, xcomm_errstr(err, eb, sizeof eb));
        xcomm_sock_close(s);
        return XCOMM_ERR_SOCKOPT;
    }
    *sock = s;
    return 0;
}

/*
 * Connects fd (not yet visible to other threads) and negotiates, all before
 * deadline. Runs without the endpoint lock. 0 or an error; on error fd->sock
 * is closed.
 */
int connect_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t retries, int tls_opts,
               int64_t deadline, uint32_t *peer_gen)
{
    addr_text_t rt = addr_text(&fd->remote);
    XINFO("%s: connect to: %s\n", __func__, rt.buf);
    char eb[128];
    int err = 0;
    bool connected = false;
    // Each attempt uses a fresh socket. A refusal ends all attempts at once. Other failures sleep
    // up to one second, never past the deadline, before the next attempt.
    for (uint32_t attempt = 0; attempt < retries && !connected; attempt++) {
        int s = -1;
        int rc = client_socket(&s);
        if (rc != 0)
            return rc;
        int64_t left = deadline - xcomm_now_ms();
        if (left <= 0) {
            xcomm_sock_close(s);
            return XCOMM_ERR_TIMEOUT;
        }
        if (xcomm_connect_nb(s, &fd->remote, (int)left, &err) == 0) {
            fd->sock = s;
            connected = true;
            break;
        }
        xcomm_sock_close(s);
        if (err == ECONNREFUSED) {
            XLOG(DM_LOG_ERR, "connect to: %s failed: errno: %d, errmsg: %s\n", rt.buf, err,
                 xcomm_errstr(err, eb, sizeof eb));
            XDEBUG("%s: error - connection refused\n", __func__);
            return XCOMM_ERR_CONN_REFUSED;
        }
        XDEBUG("%s: connect[%d]- errno: %d, errmsg: %s\n", __func__, (int)attempt, err,
               xcomm_errstr(err, eb, sizeof eb));
        left = deadline - xcomm_now_ms();
        if (left <= 0)
            return XCOMM_ERR_TIMEOUT;
        if (attempt + 1 < retries)
            xcomm_sleep_ms((int)(left < 1000 ? left : 1000));
    }
    // Reached only when every attempt failed without a refusal or an expired deadline.
    if (!connected) {
        XLOG(DM_LOG_ERR, "connect to: %s failed: errno: %d, errmsg: %s\n", rt.buf, err,
             xcomm_errstr(err, eb, sizeof eb));
        XDEBUG("%s: error - connection\n", __func__);
        return XCOMM_ERR_CONN;
    }
    if (xcomm_getsockname(fd->sock, &fd->local, &err) != 0) {
        XLOG(DM_LOG_ERR, "%s: getsockname - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_NAME;
    }
    fd->local_port = ntohs(fd->local.sin_port);
    fd->remote_port = ntohs(fd->remote.sin_port);

    /* Negotiation: our command, then the server's 24-byte reply. Only a peer
     * at 127.0.0.1 is exempt from TLS: a connection to any other address
     * (127.0.0.2 included) has local address 127.0.0.1 too, and must not be
     * taken for a local one. */
    bool loop = is_loopback(&fd->remote);
    if ((tls_opts & XCOMM_TLS_REQUIRED) && !loop)
        XDEBUG("%s: request SSL TLS be used\n", __func__);
    xcomm_hdr_t cmd;
    xcomm_neg_client_cmd(&cmd, tls_opts, loop, fd->next_send, fd->version);
    uint8_t buf[XCOMM_HDR_SIZE];
    xcomm_hdr_pack(&cmd, buf);
    int rc = write_all(fd, buf, sizeof buf, deadline);
    if (rc != 0) {
        XLOG(DM_LOG_ERR, "%s: send_negotiate_cmd_connect failed for (%s) rc=%d\n", __func__,
             rt.buf, rc);
        // An expired deadline stays XCOMM_ERR_TIMEOUT; every other failure becomes
        // XCOMM_ERR_NEGOTIATE.
        return rc == XCOMM_ERR_TIMEOUT ? rc : XCOMM_ERR_NEGOTIATE;
    }
    // The command used one sequence number on the send side; the reply uses one on the receive
    // side below.
    fd->next_send++;
    rc = read_all(fd, buf, sizeof buf, deadline);
    if (rc != 0) {
        XLOG(DM_LOG_ERR, "%s: get_negotiate failed for (%s) rc=%d\n", __func__, rt.buf, rc);
        return rc == XCOMM_ERR_TIMEOUT ? rc : XCOMM_ERR_NEGOTIATE;
    }
    xcomm_hdr_t reply;
    xcomm_hdr_unpack(buf, &reply);
    uint8_t version = fd->version;
    xcomm_neg_client_result_t res = XCOMM_NEG_PLAIN;
    rc = xcomm_neg_client_check(&reply, tls_opts, &version, &res);
    // The version and peer_gen are taken from the reply even when the check refuses it.
    fd->version = version;
    *peer_gen = reply.gen_no;
    if (rc != 0) {
        if (reply.type == XCOMM_MSG_NEGOTIATE && reply.sz_u == XCOMM_NEG_MARKER &&
            reply.rpc_id == XCOMM_RPC_CONNECT)
            XLOG(DM_LOG_ERR, "SSL not supported by server\n");
        else if (reply.type == XCOMM_MSG_NEGOTIATE && reply.sz_u == XCOMM_NEG_MARKER)
            XLOG(DM_LOG_ERR, "unexpected rpc_id recevied: %d\n", reply.rpc_id);
        return rc;
    }
    XDEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d\n", reply.sz_l, (int)reply.seq_no,
           (int)reply.gen_no, reply.rpc_id);
    fd->next_recv++;
    // The server's reply decides on TLS, and the TLS layer runs its handshake under the same
    // deadline.
    if (res == XCOMM_NEG_TLS) {
        XDEBUG("SSL TLS requested by server to complete connection\n");
        const xcomm_tls_iface_t *tls = g_tls.load();
        rc = tls ? tls->client_connect(endp, fd, deadline) : XCOMM_ERR_AUTH;
        if (rc != 0) {
            XLOG(DM_LOG_ERR, "%s: xcomm_ssl_connect failed: rc=%d\n", __func__, rc);
            return rc;
        }
    }
    addr_text_t lt = addr_text(&fd->local);
    XINFO("%s: successfully connected local: %s remote: %s\n", __func__, lt.buf, rt.buf);
    return 0;
}

void free_tables(xcomm_endp_t *endp)
{
    // Frees whatever init allocated and resets each pointer. delete[] of null does nothing, so
    // this also serves init's partial failures.
    delete[] endp->fds;
    endp->fds = nullptr;
    delete[] endp->pmsgs;
    endp->pmsgs = nullptr;
    poll_tab_t *pt = (poll_tab_t *)endp->poll_tab;
    if (pt) {
        delete[] pt->ents;
        delete[] pt->fds;
        delete[] pt->gens;
        delete pt;
    }
    endp->poll_tab = nullptr;
    for (int i = 0; i < 2; i++) {
        if (endp->wake[i] >= 0)
            close(endp->wake[i]);
        endp->wake[i] = -1;
    }
    const xcomm_tls_iface_t *tls = g_tls.load();
    if (tls != nullptr && endp->tls_ctx != nullptr)
        tls->release_ctx(endp);
    free(endp->tls_ca_file);
    free(endp->tls_cert_file);
    free(endp->tls_key_file);
    endp->tls_ca_file = endp->tls_cert_file = endp->tls_key_file = nullptr;
}

/* Binds the listening socket of a server endpoint. */
int server_socket(xcomm_endp_t *endp, const char *bind_name)
{
    struct sockaddr_in addr;
    // default_port is held in network byte order; ntohs gives xcomm_name_to_svc the host-order
    // fallback it expects.
    int rc = xcomm_name_to_svc(bind_name, ntohs(endp->default_port), &addr);
    if (rc != 0)
        return rc;
    xcomm_fd_t *fd = take_fd(endp);
    if (fd == nullptr)
        return XCOMM_ERR_NOCONN;
    int err = 0;
    char eb[128];
    int s = xcomm_sock_create(&err);
    if (s < 0) {
        put_fd(endp, fd);
        return XCOMM_ERR_SOCKET;
    }
    static const struct {
        const char *name;
        int opt;
    } SERVER_OPTS[] = {{"SO_REUSEADDR", SO_REUSEADDR}, {"SO_KEEPALIVE", SO_KEEPALIVE}};
    for (const auto &o : SERVER_OPTS) {
        XDEBUG("name=%s, opt=%d\n", o.name, o.opt);
        if (xcomm_set_int_opt(s, SOL_SOCKET, o.opt, 1, &err) != 0) {
            XLOG(DM_LOG_ERR, "%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n",
                 __func__, err, xcomm_errstr(err, eb, sizeof eb), -1, o.name, 1);
            xcomm_sock_close(s);
            put_fd(endp, fd);
            return XCOMM_ERR_SOCKOPT;
        }
    }
    if (xcomm_set_config_sockopts(s, &err) != 0) {
        XLOG(DM_LOG_ERR, "%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        xcomm_sock_close(s);
        put_fd(endp, fd);
        return XCOMM_ERR_SOCKOPT;
    }
    snprintf(endp->name, sizeof endp->name, "%s", bind_name);
    bool bound = false;
    for (int attempt = 0; attempt < BIND_ATTEMPTS && !bound; attempt++) {
        // The first attempt starts at once; each later one waits two seconds longer than the one
        // before.
        xcomm_sleep_ms(attempt * 2000);
        XDEBUG("bind to name=%s\n", bind_name);
        if (xcomm_bind(s, &addr, &err) == 0)
            bound = true;
        else
            XLOG(DM_LOG_ERR, "%s: bind failed - errno: %d, errmsg: %s \n", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
    }
    if (!bound) {
        xcomm_sock_close(s);
        put_fd(endp, fd);
        return XCOMM_ERR_BIND;
    }
    if (xcomm_getsockname(s, &fd->local, &err) != 0) {
        xcomm_sock_close(s);
        put_fd(endp, fd);
        return XCOMM_ERR_NAME;
    }
    fd->sock = s;
    fd->local_port = ntohs(fd->local.sin_port);
    // The listener is active but not ready, so it is polled only for incoming connections.
    activate_fd(endp, fd, XCOMM_FD_SERVER | XCOMM_FD_LISTENER);
    /* Listen at once, so that a client may connect before the first poll pass. */
    rc = endp_listen(endp, fd);
    if (rc != 0)
        close_fd(endp, fd, true);
    return rc;
}

} // namespace

const xcomm_conn_ops_t xcomm_plain_ops = {plain_read, plain_write, plain_readable, plain_close};

void xcomm_tls_register(const xcomm_tls_iface_t *iface) { g_tls.store(iface); }

/* ---- messages ---- */

namespace {

xcomm_msg_t *msg_alloc(uint32_t size, bool zero_payload)
{
    // Sizes above XCOMM_MAX_PAYLOAD give null.
    if (size > XCOMM_MAX_PAYLOAD)
        return nullptr;
    // One block holds the record followed by its payload. Without zeroing, only the record part is
    // cleared.
    void *block = zero_payload ? calloc(1, sizeof(xcomm_msg_t) + size)
                               : malloc(sizeof(xcomm_msg_t) + size);
    if (block == nullptr)
        return nullptr;
    if (!zero_payload)
        memset(block, 0, sizeof(xcomm_msg_t));
    xcomm_msg_t *m = (xcomm_msg_t *)block;
    m->magic = XCOMM_MAGIC_IN_USE;
    m->alloc_size = size;
    xcomm_hdr_set_size(&m->hdr, size);
    // Size 0 leaves sgl_ents at 0; otherwise one entry covers the payload that follows the record.
    if (size > 0) {
        m->sgl_ents = 1;
        m->sgl[0].iov_len = size;
        m->sgl[0].iov_base = (uint8_t *)block + sizeof(xcomm_msg_t);
    }
    g_msg_allocs++;
    return m;
}

} // namespace

xcomm_msg_t *xcomm_msg_alloc(uint32_t size) { return msg_alloc(size, true); }

xcomm_msg_t *xcomm_msg_alloc_uninit(uint32_t size) { return msg_alloc(size, false); }

void xcomm_msg_free(xcomm_msg_t *msg)
{
    if (msg == nullptr)
        return;
    // Any magic other than IN_USE means the block is not a live message from msg_alloc, for
    // example one already freed, and the process aborts.
    if (msg->magic != XCOMM_MAGIC_IN_USE) {
        XLOG(DM_LOG_ERR, "******** An assertion failed! ********\n");
        XLOG(DM_LOG_ERR, "%s:%d: %s\n", __FILE__, __LINE__, "msg->magic == XCOMM_MAGIC_IN_USE");
        abort();
    }
    msg->magic = XCOMM_MAGIC_FREE;
    g_msg_frees++;
    free(msg);
}

uint64_t xcomm_msg_alloc_count() { return g_msg_allocs.load(); }
uint64_t xcomm_msg_free_count() { return g_msg_frees.load(); }

void xcomm_msg_make_response(xcomm_msg_t *rsp, const xcomm_msg_t *req)
{
    // Copying rpc_id lets the requester's msg_handler find its slot. The connection identity lets
    // xcomm_send_msg on a server endpoint send on the same incarnation.
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->hdr.tag = req->hdr.tag;
    rsp->fd = req->fd;
    rsp->fd_gen = req->fd_gen;
}

char *xcomm_msg_to_str(const xcomm_msg_t *msg, char *buf, size_t len)
{
    snprintf(buf, len,
             "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
             "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
             (const void *)msg, msg->hdr.type, (int)xcomm_hdr_get_size(&msg->hdr),
             (unsigned long long)msg->hdr.tag, msg->hdr.msg_id, msg->hdr.rpc_id,
             (int)msg->hdr.seq_no, (void *)msg->fd, (int)msg->sgl_ents, msg->status,
             (int)msg->retries, (int)msg->flags);
    return buf;
}

/* ---- names ---- */

int xcomm_name_to_svc(const char *name, uint16_t default_port, struct sockaddr_in *addr)
{
    // Names take the form service@host. A name starting with '@' gives INADDR_ANY with port 0, and
    // a name without '@' is a host with port 0.
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    if (name == nullptr)
        return XCOMM_ERR_NAME;
    const char *at = strchr(name, '@');
    if (at == name)
        return 0;
    char service[128] = "";
    const char *host = name;
    uint32_t port = 0;
    if (at != nullptr) {
        size_t slen = (size_t)(at - name);
        if (slen >= sizeof service)
            return XCOMM_ERR_NAME;
        memcpy(service, name, slen);
        service[slen] = '\0';
        host = at + 1;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(service, &end, 10);
        // The service is numeric only if it starts with a digit and parses completely within
        // 0..65535; otherwise it is looked up as a tcp service name.
        if (service[0] >= '0' && service[0] <= '9' && end && *end == '\0' && errno == 0 &&
            v <= 65535) {
            port = (uint32_t)v;
        } else {
            struct servent sbuf, *se = nullptr;
            char tmp[1024];
            if (getservbyname_r(service, "tcp", &sbuf, tmp, sizeof tmp, &se) == 0 && se)
                port = ntohs((uint16_t)se->s_port);
            // An unknown service falls back to default_port; without one, the name is refused.
            if (port == 0) {
                if (default_port == 0) {
                    XLOG(DM_LOG_ERR, "%s: no port for service '%s'\n", __func__, service);
                    return XCOMM_ERR_NAME;
                }
                port = default_port;
                XLOG(DM_LOG_NOTICE,
                     "%s: using default port %d since we could not find the specified port in "
                     "'/etc/services'",
                     __func__, (int)port);
            }
        }
    }
    addr->sin_port = htons((uint16_t)port);
    // An empty host keeps INADDR_ANY, for example "5000@" gives port 5000 on all addresses.
    if (*host == '\0')
        return 0;
    if (inet_pton(AF_INET, host, &addr->sin_addr) == 1)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    char port_txt[16];
    snprintf(port_txt, sizeof port_txt, "%u", port);
    // Other hosts are resolved for IPv4 only, and the first result is used.
    if (getaddrinfo(host, port_txt, &hints, &res) != 0 || res == nullptr) {
        XLOG(DM_LOG_ERR, "%s: cannot resolve host '%s'\n", __func__, host);
        return XCOMM_ERR_NAME;
    }
    addr->sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

char *xcomm_svc_to_name(const struct sockaddr_in *addr, char *buf, size_t len)
{
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == nullptr) {
        char eb[128];
        int err = errno;
        snprintf(buf, len, "inet_ntop failed: errno: %d, errmsg: %s", err,
                 xcomm_errstr(err, eb, sizeof eb));
        return buf;
    }
    // Formatted as port@ip, the same shape xcomm_name_to_svc parses.
    snprintf(buf, len, "%u@%s", ntohs(addr->sin_port), ip);
    return buf;
}

char *xcomm_svc_to_host(const struct sockaddr_in *addr, char *buf, size_t len)
{
    if (inet_ntop(AF_INET, &addr->sin_addr, buf, (socklen_t)len) == nullptr)
        snprintf(buf, len, "%s", "");
    return buf;
}

bool xcomm_is_remote(const struct sockaddr_in *addr)
{
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == nullptr) {
        char eb[128];
        int err = errno;
        XLOG(DM_LOG_ERR, "inet_ntop failed: errno: %d, errmsg: %s\n", err,
             xcomm_errstr(err, eb, sizeof eb));
        return true;
    }
    XDEBUG("%s: Service address %s \n", __func__, ip);
    return strcmp(ip, "127.0.0.1") != 0;
}

int xcomm_get_hdr_size(const xcomm_endp_t *) { return XCOMM_HDR_SIZE; }

bool xcomm_err_closes_conn(int rc)
{
    // True for the listed transport errors; false for every other code, including 0 and
    // XCOMM_ERR_PARTIAL_WRITE.
    switch (rc) {
    case XCOMM_ERR_SEND:
    case XCOMM_ERR_RCV:
    case XCOMM_ERR_CLOSED:
    case XCOMM_ERR_CONN:
    case XCOMM_ERR_CONN_REFUSED:
    case XCOMM_ERR_NOCONN:
    case XCOMM_ERR_NEGOTIATE:
    case XCOMM_ERR_NOSUP:
    case XCOMM_ERR_AUTH:
    case XCOMM_ERR_TIMEOUT:
    case XCOMM_ERR_FD:
    case XCOMM_ERR_DROPPED:
    case XCOMM_ERR_BADMSG:
        return true;
    default:
        return false;
    }
}

/* ---- contexts ---- */

int xcomm_ctx_init(xcomm_ctx_t *ctx)
{
    ctx->endp_cnt = 0;
    ctx->head = ctx->tail = nullptr;
    memset(ctx->host_name, 0, sizeof ctx->host_name);
    xcomm_net_init();
    if (gethostname(ctx->host_name, XCOMM_NAME_LEN) != 0)
        return XCOMM_ERR_NAME;
    // gethostname may leave a truncated name unterminated, so host_name must hold XCOMM_NAME_LEN +
    // 1 bytes.
    ctx->host_name[XCOMM_NAME_LEN] = '\0';
    return 0;
}

int xcomm_ctx_shutdown(xcomm_ctx_t *ctx)
{
    // The context lock is held while each endpoint's own lock is taken inside xcomm_endp_shutdown,
    // which is the order xcomm_endp_init keeps.
    std::unique_lock<std::recursive_mutex> lk(ctx->lock);
    while (ctx->head) {
        xcomm_endp_t *e = ctx->head;
        xcomm_endp_shutdown(ctx, e);
        ctx->head = e->ctx_next;
        if (ctx->head)
            ctx->head->ctx_prev = nullptr;
        else
            ctx->tail = nullptr;
        e->ctx_next = e->ctx_prev = nullptr;
        e->ctx = nullptr;
        ctx->endp_cnt--;
    }
    return 0;
}

/* ---- endpoints ---- */

int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *bind_name, uint32_t conns,
                    uint32_t oreqs, uint16_t default_port)
{
    // One record more than conns is reserved for a listener. Capping oreqs at 65535 lets each slot
    // index fit the 16-bit index field.
    if (ctx == nullptr || endp == nullptr || conns == 0 || conns > 65534 || oreqs == 0 ||
        oreqs > 65535)
        return XCOMM_ERR_ENDP;
    lock_t lk(endp->lock);
    endp->state = 0;
    // The peek size starts at the header size; xcomm_endp_set_peek_sz can raise it up to
    // XCOMM_HDR_PEEK_SIZE.
    endp->peek_sz = XCOMM_HDR_SIZE;
    endp->fd_cnt = conns + 1;
    endp->rotor = 0;
    endp->connect_retries = 4;
    endp->free_fds = endp->active_fds = 0;
    endp->oreqs = oreqs;
    endp->pending = 0;
    endp->free_pmsgs = 0;
    endp->completed = 0;
    endp->msgs_per_pass = 16;
    endp->user_ctx = nullptr;
    endp->peer_gen = 0;
    endp->default_port = default_port;
    endp->neg_timeout_ms = XCOMM_DEFAULT_BOUND_MS;
    endp->fds = nullptr;
    endp->poll_tab = nullptr;
    endp->free_head = endp->free_tail = endp->active_head = endp->active_tail = nullptr;
    endp->pmsgs = nullptr;
    endp->free_pmsg_head = -1;
    endp->cq_head = endp->cq_tail = nullptr;
    memset(&endp->hooks, 0, sizeof endp->hooks);
    memset(&endp->stats, 0, sizeof endp->stats);
    endp->last_poll_sec = endp->last_poll_usec = 0;
    memset(endp->name, 0, sizeof endp->name);
    endp->tls_opts = 0;
    endp->tls_configured = false;
    endp->tls_ctx = nullptr;
    endp->tls_ca_file = endp->tls_cert_file = endp->tls_key_file = nullptr;
    endp->polling = false;
    endp->poller = std::thread::id();
    endp->wake[0] = endp->wake[1] = -1;
    endp->ctx = nullptr;
    endp->ctx_next = endp->ctx_prev = nullptr;
    if (xcomm_get_hdr_size(endp) != XCOMM_HDR_SIZE)
        return XCOMM_ERR_ENDP;

    // nothrow allocations: any failure is collected below and becomes XCOMM_ERR_NOMEM after
    // free_tables.
    endp->fds = new (std::nothrow) xcomm_fd_t[endp->fd_cnt];
    endp->pmsgs = new (std::nothrow) xcomm_pmsg_t[oreqs];
    poll_tab_t *pt = new (std::nothrow) poll_tab_t{nullptr, nullptr, nullptr};
    endp->poll_tab = pt;
    if (pt) {
        pt->ents = new (std::nothrow) xcomm_pollent_t[endp->fd_cnt + 1];
        pt->fds = new (std::nothrow) xcomm_fd_t *[endp->fd_cnt + 1];
        pt->gens = new (std::nothrow) uint64_t[endp->fd_cnt + 1];
    }
    if (!endp->fds || !endp->pmsgs || !pt || !pt->ents || !pt->fds || !pt->gens) {
        free_tables(endp);
        return XCOMM_ERR_NOMEM;
    }
    // Every record goes through put_fd, so the free list starts in index order.
    for (uint32_t i = 0; i < endp->fd_cnt; i++) {
        xcomm_fd_t *fd = &endp->fds[i];
        fd->endp = endp;
        fd->index = i;
        fd->gen = 0;
        fd->next = fd->prev = nullptr;
        put_fd(endp, fd);
    }
    // Slots are pushed in reverse order, so the free list starts at index 0.
    for (uint32_t i = oreqs; i-- > 0;) {
        endp->pmsgs[i].msg = nullptr;
        endp->pmsgs[i].index = (uint16_t)i;
        endp->pmsgs[i].next_free = endp->free_pmsg_head;
        endp->free_pmsg_head = (int32_t)i;
        endp->free_pmsgs++;
    }
    int err = 0;
    if (xcomm_wake_create(endp->wake, &err) != 0) {
        free_tables(endp);
        return XCOMM_ERR_SOCKET;
    }
    // A non-empty bind name makes a server endpoint with a listener; without one, the endpoint can
    // only connect.
    if (bind_name != nullptr && bind_name[0] != '\0') {
        int rc = server_socket(endp, bind_name);
        if (rc != 0) {
            free_tables(endp);
            return rc;
        }
    }
    endp->state = XCOMM_ENDP_OPEN;
    /* Locks are taken context first, endpoint second (as the context's
     * shutdown does): leave the endpoint's lock before linking it in. */
    lk.unlock();
    {
        std::unique_lock<std::recursive_mutex> cl(ctx->lock);
        endp->ctx = ctx;
        endp->ctx_prev = ctx->tail;
        if (ctx->tail)
            ctx->tail->ctx_next = endp;
        else
            ctx->head = endp;
        ctx->tail = endp;
        ctx->endp_cnt++;
    }
    return 0;
}

int xcomm_endp_set_peek_sz(xcomm_endp_t *endp, uint32_t peek_sz)
{
    // The peek size must lie between the header size and XCOMM_HDR_PEEK_SIZE, the size of the
    // buffer recv_one copies into.
    if (peek_sz < XCOMM_HDR_SIZE || peek_sz > XCOMM_HDR_PEEK_SIZE)
        return XCOMM_ERR_ENDP;
    lock_t lk(endp->lock);
    endp->peek_sz = peek_sz;
    return 0;
}

void xcomm_endp_set_hooks(xcomm_endp_t *endp, const xcomm_hooks_t *hooks)
{
    lock_t lk(endp->lock);
    endp->hooks = *hooks;
    endp->user_ctx = hooks->user;
}

void xcomm_endp_set_neg_timeout(xcomm_endp_t *endp, int32_t ms)
{
    lock_t lk(endp->lock);
    // Negative values become 0. With 0, each accepted record's deadline is its accept time, so the
    // next pass closes any record still handshaking.
    endp->neg_timeout_ms = ms < 0 ? 0 : ms;
}

void xcomm_endp_set_connect_retries(xcomm_endp_t *endp, uint32_t retries)
{
    lock_t lk(endp->lock);
    endp->connect_retries = retries;
}

void xcomm_endp_set_msgs_per_pass(xcomm_endp_t *endp, uint32_t n)
{
    lock_t lk(endp->lock);
    // 0 becomes 1, so the per-pass loops always make progress.
    endp->msgs_per_pass = n == 0 ? 1 : n;
}

int xcomm_connect_bounded(xcomm_ctx_t *, xcomm_endp_t *endp, const char *remote_name,
                          const xcomm_timeout_t *bound)
{
    // The deadline is fixed before taking the lock, so waiting for the lock counts against the
    // bound.
    int64_t deadline = xcomm_now_ms() + bound_ms(bound);
    lock_t lk(endp->lock);
    // An endpoint with a listener cannot connect.
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN) ||
        listener_of(endp) != nullptr)
        return XCOMM_ERR_ENDP;
    struct sockaddr_in addr;
    int rc = xcomm_name_to_svc(remote_name, ntohs(endp->default_port), &addr);
    if (rc != 0)
        return XCOMM_ERR_NAME;
    // A name without a host address or port cannot be connected to.
    if (addr.sin_addr.s_addr == htonl(INADDR_ANY) || addr.sin_port == 0) {
        XLOG(DM_LOG_ERR, "%s: cannot connect to '%s'\n", __func__, remote_name);
        return XCOMM_ERR_NAME;
    }
    // An existing client connection is reused, so a second connect returns 0 without opening a
    // socket.
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next)
        if (fd->state & XCOMM_FD_CLIENT) {
            endp->state |= XCOMM_ENDP_CONNECTED;
            return 0;
        }
    if (endp->connect_retries == 0)
        return XCOMM_ERR_CONN;
    xcomm_fd_t *fd = take_fd(endp);
    if (fd == nullptr)
        return XCOMM_ERR_NOCONN;
    fd->remote = addr;
    fd->addr_len = sizeof addr;
    activate_fd(endp, fd, 0); /* active but not ready: nobody else touches it */
    uint64_t gen = fd->gen;
    uint32_t retries = endp->connect_retries;
    int tls_opts = endp->tls_opts;
    uint32_t peer_gen = 0;
    lk.unlock();
    // Connect and negotiation run unlocked. The gen captured above detects a shutdown that closed
    // the record meanwhile.
    rc = connect_fd(endp, fd, retries, tls_opts, deadline, &peer_gen);
    lk.lock();
    if (fd->gen != gen || !(fd->state & XCOMM_FD_ACTIVE))
        return XCOMM_ERR_CONN; /* shut down meanwhile */
    if (rc != 0) {
        close_fd(endp, fd, true);
        return rc;
    }
    endp->peer_gen = peer_gen;
    fd->state |= XCOMM_FD_CLIENT;
    xcomm_wallclock(&fd->ts_sec, &fd->ts_usec);
    endp->stats.connections++;
    endp->state |= XCOMM_ENDP_CONNECTED;
    // Wakes a poller so that the new connection joins its poll set.
    kick(endp);
    return 0;
}

int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name)
{
    return xcomm_connect_bounded(ctx, endp, remote_name, nullptr);
}

int xcomm_endp_open_bounded(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name,
                            const xcomm_timeout_t *bound)
{
    int rc = xcomm_connect_bounded(ctx, endp, remote_name, bound);
    if (rc == 0) {
        lock_t lk(endp->lock);
        snprintf(endp->name, sizeof endp->name, "%s", remote_name);
    }
    return rc;
}

int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name)
{
    return xcomm_endp_open_bounded(ctx, endp, remote_name, nullptr);
}

int xcomm_endp_shutdown(xcomm_ctx_t *, xcomm_endp_t *endp)
{
    lock_t lk(endp->lock);
    // State 0 means never opened or already shut down, and a repeated shutdown returns 0.
    if (endp->state == 0)
        return 0;
    endp->state |= XCOMM_ENDP_SHUTDOWN;
    kick(endp);
    /* Let a poller in another thread leave poll before the tables go. */
    while (endp->polling && endp->poller != std::this_thread::get_id())
        endp->cv.wait_for(lk, std::chrono::milliseconds(100));
    // Closing every record cancels pending messages, which queues those without AUTOFREE. The
    // queue is then emptied, freeing each message and any response attached to it.
    while (endp->active_head)
        close_fd(endp, endp->active_head, true);
    while (endp->cq_head) {
        xcomm_msg_t *m = endp->cq_head;
        cq_unlink(endp, m);
        free_any(endp, m->rmsg);
        free_any(endp, m);
    }
    // State 0 is set before the tables are freed, so later calls find the endpoint closed.
    endp->state = 0;
    free_tables(endp);
    endp->cv.notify_all();
    return 0;
}

int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp)
{
    // Only a shut-down endpoint (state 0) that is still linked into this context can be unlinked.
    if (endp->state != 0)
        return XCOMM_ERR_ENDP;
    std::unique_lock<std::recursive_mutex> cl(ctx->lock);
    bool found = false;
    for (xcomm_endp_t *e = ctx->head; e; e = e->ctx_next)
        if (e == endp)
            found = true;
    if (!found)
        return XCOMM_ERR_ENDP;
    if (endp->ctx_prev)
        endp->ctx_prev->ctx_next = endp->ctx_next;
    else
        ctx->head = endp->ctx_next;
    if (endp->ctx_next)
        endp->ctx_next->ctx_prev = endp->ctx_prev;
    else
        ctx->tail = endp->ctx_prev;
    endp->ctx_next = endp->ctx_prev = nullptr;
    endp->ctx = nullptr;
    ctx->endp_cnt--;
    return 0;
}

int xcomm_endp_local_addr(xcomm_endp_t *endp, struct sockaddr_in *addr)
{
    lock_t lk(endp->lock);
    if (!(endp->state & XCOMM_ENDP_OPEN))
        return XCOMM_ERR_ENDP;
    xcomm_fd_t *fd = listener_of(endp);
    if (fd == nullptr)
        return XCOMM_ERR_ENDP;
    *addr = fd->local;
    return 0;
}

void xcomm_endp_get_stats(xcomm_endp_t *endp, xcomm_stats_t *out)
{
    lock_t lk(endp->lock);
    *out = endp->stats;
}

bool xcomm_endp_busy(xcomm_endp_t *endp)
{
    lock_t lk(endp->lock);
    return endp->pending != 0 || endp->completed != 0;
}

/* ---- sending and waiting ---- */

int xcomm_send_msg(xcomm_ctx_t *, xcomm_endp_t *endp, xcomm_msg_t *msg)
{
    lock_t lk(endp->lock);
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
        return XCOMM_ERR_ENDP;
    // A message that holds a slot is still in flight and cannot be sent again; sgl_ents must also
    // stay below MAX_BUF_COUNT.
    if (msg == nullptr || msg->magic != XCOMM_MAGIC_IN_USE || msg->pmsg != nullptr ||
        msg->sgl_ents >= MAX_BUF_COUNT)
        return XCOMM_ERR_BADMSG;
    uint8_t t = msg->hdr.type;
    if (t != XCOMM_MSG_REQ && t != XCOMM_MSG_RSP && t != XCOMM_MSG_NOTIFY &&
        t != XCOMM_MSG_DATAGRAM)
        return XCOMM_ERR_BADMSG;
    uint64_t size = 0;
    for (uint32_t i = 0; i < msg->sgl_ents; i++)
        size += msg->sgl[i].iov_len;
    if (size > XCOMM_MAX_PAYLOAD)
        return XCOMM_ERR_BADMSG;

    xcomm_fd_t *fd = nullptr;
    // Client endpoints rotate over their active connections using rotor. Server endpoints send
    // only on the connection the message names, and only on the same incarnation.
    if (listener_of(endp) == nullptr) {
        for (uint32_t i = 0; i < endp->fd_cnt; i++) {
            xcomm_fd_t *c = &endp->fds[endp->rotor];
            endp->rotor = (endp->rotor + 1) % endp->fd_cnt;
            if ((c->state & XCOMM_FD_ACTIVE) && (c->state & (XCOMM_FD_CLIENT | XCOMM_FD_SERVER))) {
                fd = c;
                break;
            }
        }
    } else {
        xcomm_fd_t *c = msg->fd;
        if (c != nullptr && c >= endp->fds && c < endp->fds + endp->fd_cnt &&
            (c->state & XCOMM_FD_ACTIVE) && (c->state & XCOMM_FD_SERVER) &&
            !(c->state & XCOMM_FD_LISTENER) && c->gen == msg->fd_gen)
            fd = c;
    }
    if (fd == nullptr)
        return XCOMM_ERR_FD;
    xcomm_pmsg_t *p = take_slot(endp, msg);
    if (p == nullptr) {
        endp->stats.no_free_slot++;
        return XCOMM_ERR_BUSY;
    }
    // msg_id is the slot. Requests also carry it as rpc_id so their response finds them, while
    // responses keep the rpc_id copied by xcomm_msg_make_response.
    msg->hdr.msg_id = p->index;
    if (t == XCOMM_MSG_REQ)
        msg->hdr.rpc_id = p->index;
    msg->hdr.gen_no = 0;
    xcomm_hdr_set_size(&msg->hdr, (uint32_t)size);
    msg->total = XCOMM_HDR_SIZE + (uint32_t)size;
    msg->done = 0;
    msg->status = XCOMM_MSG_BUSY;
    msg->rmsg = nullptr;
    msg->fd = fd;
    msg->fd_gen = fd->gen;
    msg->cq_next = msg->cq_prev = nullptr;
    msg->flags &= ~(uint32_t)XCOMM_MSGF_RECEIVED;
    sendq_push(fd, msg);
    int rc = send_handler(endp, fd);
    // The poller writes the remaining bytes and is woken so that it polls for POLL_OUT.
    if (rc == XCOMM_ERR_PARTIAL_WRITE) {
        kick(endp);
        rc = 0;
    }
    if (rc < 0) {
        XLOG(DM_LOG_ERR, "%s: send message error = %d\n", __func__, rc);
        // AUTOFREE is suspended so that close_fd's cancellation queues the message instead of
        // freeing it. The message is then taken off the queue and returned to the caller with its
        // flags restored, in state CANCELLED.
        uint32_t keep = msg->flags & XCOMM_MSGF_AUTOFREE;
        msg->flags &= ~(uint32_t)XCOMM_MSGF_AUTOFREE; /* failed: it stays the caller's */
        close_fd(endp, fd, true);
        if (cq_contains(endp, msg))
            cq_unlink(endp, msg);
        msg->flags |= keep;
        msg->fd = nullptr;
        return rc;
    }
    return 0;
}

int xcomm_select(xcomm_ctx_t *, xcomm_endp_t *endp, const xcomm_timeout_t *timeout)
{
    int64_t deadline = xcomm_now_ms() + bound_ms(timeout);
    lock_t lk(endp->lock);
    if (!(endp->state & XCOMM_ENDP_OPEN))
        return XCOMM_ERR_ENDP;
    // Another thread's pass counts as this call's progress: wait until it ends or the deadline
    // passes.
    if (endp->polling) {
        if (endp->poller == std::this_thread::get_id())
            return 0; /* called from a hook inside our own pass */
        /* Another thread polls for this endpoint: its pass is our progress. */
        std::chrono::steady_clock::time_point until =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(deadline - xcomm_now_ms());
        endp->cv.wait_until(lk, until, [endp] { return !endp->polling; });
        return endp->polling ? XCOMM_ERR_TIMEOUT : 0;
    }
    int64_t left = deadline - xcomm_now_ms();
    return pass_as_poller(endp, lk, left < 0 ? 0 : left);
}

int xcomm_endp_wait(xcomm_ctx_t *, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    const xcomm_timeout_t *timeout, int wait_mode)
{
    // sec set to XCOMM_QUEUE_POLL asks for a single look: at most one pass with zero wait, and no
    // waiting for another thread's pass.
    bool poll_only = timeout != nullptr && timeout->sec == XCOMM_QUEUE_POLL;
    int64_t deadline = xcomm_now_ms() + (poll_only ? 0 : bound_ms(timeout));
    lock_t lk(endp->lock);
    bool did_pass = false;
    for (;;) {
        if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
            return XCOMM_ERR_ENDP;
        if (msgp != nullptr) {
            xcomm_msg_t *want = *msgp;
            for (xcomm_msg_t *m = endp->cq_head; m; m = m->cq_next) {
                // A null *msgp takes the oldest completed message; a non-null one waits for
                // exactly that message.
                if (want == nullptr || m == want) {
                    cq_unlink(endp, m);
                    *msgp = m;
                    XTRACE("%s: exit: msg: %p, rc: 0\n", __func__, (void *)m);
                    return 0;
                }
            }
            if (want != nullptr && want->pmsg == nullptr) {
                /* Neither pending nor completed: it can never turn up here. */
                return XCOMM_ERR_NOMSG;
            }
        }
        // In PENDING mode the wait ends once nothing is pending, because nothing more can
        // complete.
        if (wait_mode == XCOMM_WAIT_PENDING && endp->pending == 0) {
            XTRACE("%s: exited with msg: %p with no msg\n", __func__,
                   msgp ? (void *)*msgp : nullptr);
            return XCOMM_ERR_NOMSG;
        }
        // Without a specific message to wait for, or in poll-only mode, one pass is the whole job.
        if (did_pass && (msgp == nullptr || poll_only)) {
            XTRACE("%s: exit: msg: %p, wait: XCOMM_QUEUE_POLL\n", __func__,
                   msgp ? (void *)*msgp : nullptr);
            return 0;
        }
        int64_t now = xcomm_now_ms();
        if (!poll_only && now >= deadline) {
            // On timeout the awaited message is reclaimed. Closing its connection completes it as
            // cancelled, and it leaves the queue so the caller owns it again. Any other message
            // pending on that connection is cancelled as well.
            if (msgp != nullptr && *msgp != nullptr) {
                xcomm_msg_t *m = *msgp;
                if (m->pmsg != nullptr && m->fd != nullptr)
                    close_fd(endp, m->fd, true);
                if (cq_contains(endp, m))
                    cq_unlink(endp, m);
                else if (m->pmsg != nullptr) {
                    /* Pending without a connection: cancel it here. */
                    release_slot(endp, m->pmsg);
                    m->status = XCOMM_MSG_CANCELLED;
                }
            }
            return XCOMM_ERR_TIMEOUT;
        }
        if (endp->polling) {
            if (endp->poller == std::this_thread::get_id())
                return XCOMM_ERR_NOMSG; /* a hook inside our own pass cannot wait */
            if (poll_only)
                return 0;
            // Sleeps until the poller ends its pass or a message completes, then re-checks
            // everything.
            endp->cv.wait_until(lk, std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(deadline - now));
            continue;
        }
        XTRACE("%s: calling xcomm_select: %p\n", __func__, (void *)endp);
        int rc = pass_as_poller(endp, lk, poll_only ? 0 : deadline - now);
        did_pass = true;
        // These results end the wait, but a matching message completed by closes during that pass
        // is handed out first.
        if (rc == XCOMM_ERR_NOCONN || rc == XCOMM_ERR_BADSEL || rc == XCOMM_ERR_ENDP ||
            rc == XCOMM_ERR_LISTEN) {
            /* Something may have completed while connections closed. */
            if (msgp != nullptr) {
                xcomm_msg_t *want = *msgp;
                for (xcomm_msg_t *m = endp->cq_head; m; m = m->cq_next)
                    if (want == nullptr || m == want) {
                        cq_unlink(endp, m);
                        *msgp = m;
                        return 0;
                    }
            }
            return rc;
        }
    }
}

int xcomm_msg_close_conn(xcomm_ctx_t *, xcomm_endp_t *endp, const xcomm_msg_t *msg)
{
    lock_t lk(endp->lock);
    xcomm_fd_t *fd = msg->fd;
    // Only a message from the same incarnation of one of this endpoint's records closes it;
    // otherwise the result is XCOMM_ERR_FD.
    if (fd == nullptr || fd < endp->fds || fd >= endp->fds + endp->fd_cnt ||
        !(fd->state & XCOMM_FD_ACTIVE) || fd->gen != msg->fd_gen)
        return XCOMM_ERR_FD;
    close_fd(endp, fd, true);
    return 0;
}
