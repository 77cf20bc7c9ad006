/*
 * xcomm_conn.cpp - XCOMM connections: the plain socket operations, the
 * connection records and their lists, closing a connection (and what that
 * does to its messages), accepting, listening, the client's connect with its
 * negotiation, the server's listening socket and its side of the negotiation.
 */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xcomm_engine.h"

namespace {

// The registered TLS interface, null until xcomm_tls_register runs; when a server grants TLS and
// none is registered, connect_fd fails with XCOMM_ERR_AUTH.
std::atomic<const xcomm_tls_iface_t *> g_tls{nullptr};

// server_socket sleeps attempt × 2000 ms before each bind try, so five tries wait 0+2+4+6+8 = 20 s
// in all before XCOMM_ERR_BIND.
const int BIND_ATTEMPTS = 5;

/* ---- plain connection operations ---- */

long plain_read(xcomm_fd_t *fd, xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_recvmsg(fd->sock, iov, cnt, err);
}

long plain_write(xcomm_fd_t *fd, const xcomm_iov_t *iov, int cnt, int *err)
{
    return xcomm_sendmsg(fd->sock, iov, cnt, err);
}

// A plain socket keeps nothing above the kernel, so poll sees every byte; false makes read_all
// poll before each read.
bool plain_readable(xcomm_fd_t *) { return false; }

// The quiet flag does not matter here: a plain socket has no goodbye to skip.
void plain_close(xcomm_fd_t *fd, bool) { xcomm_sock_close(fd->sock); }

// The record must be on the list given by head and tail; removing the first or last entry moves
// that end, and the links are cleared so a stale pointer cannot walk the old list.
void fd_list_remove(xcomm_fd_t **head, xcomm_fd_t **tail, xcomm_fd_t *fd)
{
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
    // Appends at the tail, so the free list hands out records in the order they were given back.
    fd->next = nullptr;
    fd->prev = *tail;
    if (*tail)
        (*tail)->next = fd;
    else
        *head = fd;
    *tail = fd;
}


} // namespace

const xcomm_conn_ops_t xcomm_plain_ops = {plain_read, plain_write, plain_readable, plain_close};

void xcomm_tls_register(const xcomm_tls_iface_t *iface) { g_tls.store(iface); }

namespace xcomm_eng {

const xcomm_tls_iface_t *tls_iface() { return g_tls.load(); }

int64_t bound_ms(const xcomm_timeout_t *t)
{
    if (t == nullptr)
        return XCOMM_DEFAULT_BOUND_MS;
    // Example: {2, 500000} gives 2000 + 500 = 2500 ms; microseconds below 1000 are dropped, and a
    // negative total becomes 0, a wait with no time.
    int64_t ms = (int64_t)t->sec * 1000 + t->usec / 1000;
    return ms < 0 ? 0 : ms;
}

bool is_loopback(const struct sockaddr_in *a) { return ntohl(a->sin_addr.s_addr) == 0x7F000001u; }

addr_text_t addr_text(const struct sockaddr_in *a)
{
    addr_text_t t;
    xcomm_svc_to_name(a, t.buf, sizeof t.buf);
    return t;
}

/* Clears everything of a connection record except its identity and generation. */
void fd_reset(xcomm_fd_t *fd)
{
    fd->sock = -1;
    fd->state = 0;
    fd->version = XCOMM_VERSION;
    fd->next_send = 0;
    memset(&fd->local, 0, sizeof fd->local);
    memset(&fd->remote, 0, sizeof fd->remote);
    fd->local_port = fd->remote_port = 0;
    fd->addr_len = 0;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    // The framer is sized to the endpoint's peek size; a record not yet tied to an endpoint gets
    // the bare header size.
    xcomm_framer_init(&fd->rx, fd->endp != nullptr ? fd->endp->peek_sz : XCOMM_HDR_SIZE, 0);
    fd->send_state = XCOMM_FD_INIT_HDR;
    fd->receive_msg = nullptr;
    fd->send_msg = nullptr;
    fd->sq_head = fd->sq_tail = nullptr;
    fd->ts_sec = fd->ts_usec = 0;
    fd->neg_deadline_ms = 0;
    // Going back to the plain operations means a record reused after a TLS connection never keeps
    // that connection's TLS layer or its object.
    fd->ops = &xcomm_plain_ops;
    fd->ops_ctx = nullptr;
    fd->granted = 0;
}

// Returns null when the free list is empty; the record comes back reset, and the caller fills in
// its socket and addresses before activate_fd makes it visible.
xcomm_fd_t *take_fd(xcomm_endp_t *endp)
{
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
    // The state is replaced, not merged, so no bit from an earlier use of the record survives.
    fd->state = XCOMM_FD_ACTIVE | state;
    xcomm_wallclock(&fd->ts_sec, &fd->ts_usec);
    fd_list_append(&endp->active_head, &endp->active_tail, fd);
    endp->active_fds++;
    XTRACE("%s: endp[%p] fd[%d] \n", __func__, (void *)endp, fd->sock);
}

void put_fd(xcomm_endp_t *endp, xcomm_fd_t *fd)
{
    // The generation is left alone by fd_reset, so messages still pointing at this record under
    // its old generation are refused after reuse.
    fd_reset(fd);
    fd_list_append(&endp->free_head, &endp->free_tail, fd);
    endp->free_fds++;
}

bool fd_ready(const xcomm_fd_t *fd)
{
    // A connection still negotiating counts as ready so that its negotiation command can be read;
    // the listening socket never does.
    return (fd->state & XCOMM_FD_ACTIVE) && !(fd->state & XCOMM_FD_LISTENER) &&
           (fd->state & (XCOMM_FD_SERVER | XCOMM_FD_CLIENT | XCOMM_FD_NEGOTIATING));
}


bool fd_has_output(const xcomm_fd_t *fd) { return fd->send_msg != nullptr || fd->sq_head != nullptr; }

/* Server side of the negotiation for a command the framer took. 1 or an error. */
int server_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h)
{
    // After the checks pass, the agreed version, the peer generation and the granted mode are
    // recorded, then the accept hook runs, the reply is queued and written, and the record becomes
    // a server connection.
    addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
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
        // A well-formed negotiate header with an unknown rpc_id is logged with why as a format
        // taking the rpc_id and the address; other refusals pass only the address, and only when
        // why holds a format.
        if (h->type == XCOMM_MSG_NEGOTIATE && h->rpc_id != XCOMM_RPC_CONNECT &&
            h->rpc_id != XCOMM_RPC_CONNECT_TLS && h->sz_u == XCOMM_NEG_MARKER &&
            h->gen_no == XCOMM_VERSION)
            XLOG(DM_LOG_ERR, why, h->rpc_id, rt.buf);
        else if (why && strchr(why, '%'))
            XLOG(DM_LOG_ERR, why, rt.buf);
        XLOG(DM_LOG_ERR, "%s: negotiate failed local:%s remote:%s\n", __func__, lt.buf, rt.buf);
        return rc;
    }
    // The granted mode can differ from the one asked for, for example plain given where TLS was
    // requested; why then holds the text saying so.
    if (granted != h->rpc_id)
        XDEBUG(why, rt.buf);
    fd->version = version;
    endp->peer_gen = h->gen_no;
    fd->granted = granted;
    xcomm_framer_accept_seq(&fd->rx);
    endp->stats.rcvd[XCOMM_MSG_NEGOTIATE - 1]++;
    // The hook runs before any reply is written, so a refused client never receives one.
    if (endp->hooks.accept_cb && endp->hooks.accept_cb(endp, fd) != 0) {
        XLOG(DM_LOG_ERR, "%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n",
             __func__, XCOMM_ERR_NEGOTIATE, lt.buf, rt.buf);
        return XCOMM_ERR_NEGOTIATE;
    }
    // The reply is transport-owned: it has no slot and the INTERNAL flag, so close_fd frees it if
    // it is still queued when the connection drops.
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
    // Only XCOMM_ERR_SEND counts as failure; a partial write leaves the rest queued for later
    // passes, and the connection still becomes a server connection.
    rc = send_handler(endp, fd);
    if (rc == XCOMM_ERR_SEND) {
        XLOG(DM_LOG_ERR, "%s: accept negotiation failed - [%d], local:%s remote:%s\n", __func__, rc,
             lt.buf, rt.buf);
        if (endp->hooks.close_cb)
            endp->hooks.close_cb(endp, fd, XCOMM_ERR_DROPPED);
        return XCOMM_ERR_NEGOTIATE;
    }
    fd->state = (fd->state & ~(uint32_t)XCOMM_FD_NEGOTIATING) | XCOMM_FD_SERVER;
    // After a TLS grant to a non-loopback local address, the next receive goes through the TLS
    // accept state instead of reading a header.
    if (granted == XCOMM_RPC_CONNECT_TLS && !loop)
        fd->receive_state = XCOMM_FD_TLS_ACCEPT;
    return 1;
}

/* ---- connections ---- */

void close_fd(xcomm_endp_t *endp, xcomm_fd_t *fd, bool quiet)
{
    XDEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__, (void *)endp, (void *)fd,
           fd->sock, (int)fd->state);
    // A record that is not active returns at once, so closing a connection twice does nothing the
    // second time.
    if (!(fd->state & XCOMM_FD_ACTIVE))
        return;
    bool listener = (fd->state & XCOMM_FD_LISTENER) != 0;
    // Unlinking comes before any hook or completion runs, so active_fds and the active list
    // already leave this connection out when callbacks look at them.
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
    // The generation before the bump is kept so that the scans below touch only messages bound to
    // this use of the record, not ones left from an earlier use.
    uint64_t old_gen = fd->gen;
    fd->gen++;

    /* Queued transport-owned messages (acks, negotiation replies). */
    if (fd->send_msg && fd->send_msg->pmsg == nullptr)
        xcomm_msg_free(fd->send_msg);
    fd->send_msg = nullptr;
    // Only queued messages with no slot (acks, negotiation replies) are freed here; messages
    // holding a slot are just unlinked, and the slot scan below cancels them.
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
        // Each of the oreqs slots is scanned; a message bound here gets its release hook, loses
        // its slot and connection, and joins the completed queue as CANCELLED.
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
        // Received messages still waiting in the completed queue are marked CANCELLED and lose
        // their connection, so no answer can go out on the record once it is reused.
        if (m->fd != fd)
            continue;
        if ((m->flags & XCOMM_MSGF_RECEIVED) && m->status == XCOMM_MSG_DONE)
            m->status = XCOMM_MSG_CANCELLED;
        m->fd = nullptr;
    }
    // A message only partly received is dropped through free_any after its release hook, so
    // nothing that was read in part reaches the caller.
    if (fd->receive_msg) {
        if (fd->receive_msg->release_cb)
            fd->receive_msg->release_cb(endp, fd->receive_msg);
        free_any(endp, fd->receive_msg);
        fd->receive_msg = nullptr;
    }
    // The close hook runs only for real connections, never for the listening socket.
    if (endp->hooks.close_cb && !listener)
        endp->hooks.close_cb(endp, fd, XCOMM_ERR_CLOSED);
    put_fd(endp, fd);
    kick(endp);
    // Threads waiting on cv wake to see the cancelled messages and the record now free.
    endp->cv.notify_all();
}

void accept_conns(xcomm_endp_t *endp, xcomm_fd_t *lfd)
{
    // At most msgs_per_pass connections are accepted per call, so a burst of connects cannot hold
    // a poll pass; a would-block ends the loop early.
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
        // A socket whose local address cannot be read, or one with no free record, is closed, and
        // the loop goes on to the next pending connection.
        if (xcomm_getsockname(s, &local, &err) != 0) {
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: getsockname failed - error %d:%s", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            xcomm_sock_close(s);
            continue;
        }
        xcomm_fd_t *fd = take_fd(endp);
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
        // Example: now 1000 ms and a 60000 ms negotiation bound give a deadline of 61000; the
        // record stays NEGOTIATING until server_negotiate runs.
        fd->neg_deadline_ms = xcomm_now_ms() + endp->neg_timeout_ms;
        activate_fd(endp, fd, XCOMM_FD_NEGOTIATING);
        endp->stats.accepted++;
        addr_text_t lt = addr_text(&local), rt = addr_text(&remote);
        XINFO("%s: accepted connection local: %s remote: %s\n", __func__, lt.buf, rt.buf);
    }
}

xcomm_fd_t *listener_of(xcomm_endp_t *endp)
{
    // The active list is scanned in order; null when the endpoint has no listening socket.
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next)
        if (fd->state & XCOMM_FD_LISTENER)
            return fd;
    return nullptr;
}

int endp_listen(xcomm_endp_t *endp, xcomm_fd_t *lfd)
{
    int err = 0;
    // The backlog is the endpoint's connection count.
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
/* Writes all of buf before deadline. 0, XCOMM_ERR_TIMEOUT or XCOMM_ERR_SEND. */
static int write_all(xcomm_fd_t *fd, const uint8_t *buf, size_t len, int64_t deadline)
{
    size_t off = 0;
    while (off < len) {
        xcomm_iov_t iov = {(void *)(buf + off), len - off};
        int err = 0;
        long n = fd->ops->write(fd, &iov, 1, &err);
        // A zero-byte write is treated like would-block: wait for writability and try again.
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && !xcomm_err_wouldblock(err) && !xcomm_err_intr(err)) {
            char eb[128];
            XLOG(DM_LOG_ERR, "%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", __func__, err,
                 xcomm_errstr(err, eb, sizeof eb));
            return XCOMM_ERR_SEND;
        }
        // The deadline is absolute monotonic milliseconds, so time spent in each poll is counted
        // against the whole write.
        int64_t left = deadline - xcomm_now_ms();
        if (left <= 0)
            return XCOMM_ERR_TIMEOUT;
        xcomm_pollent_t pe = {fd->sock, XCOMM_POLL_OUT, 0};
        // A poll that returns 0 only loops back, and the next deadline check ends the write with
        // XCOMM_ERR_TIMEOUT.
        if (xcomm_poll(&pe, 1, (int)left, &err) < 0 && !xcomm_err_intr(err))
            return XCOMM_ERR_NOCONN;
    }
    return 0;
}

/* Reads until len bytes, end of stream, an error or the deadline. */
static int read_all(xcomm_fd_t *fd, uint8_t *buf, size_t len, int64_t deadline)
{
    size_t off = 0;
    while (off < len) {
        // When the operations report buffered bytes (TLS), poll is skipped, because the socket
        // would not show them as readable.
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
        // End of stream before len bytes means the peer closed in the middle of the header.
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
static int client_socket(int *sock)
{
    int err = 0;
    int s = xcomm_sock_create(&err);
    if (s < 0) {
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: socket - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_SOCKET;
    }
    XDEBUG("name=%s, opt=%d\n", "SO_KEEPALIVE", 1);
    // Keep-alive is set on every client socket before the configured options; on any failure the
    // socket is closed, so the caller holds nothing.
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
    // Each attempt uses a new socket, since a failed one is closed; a refusal ends at once with no
    // retry, and other failures sleep min(time left, 1000 ms) before the next attempt. With
    // retries 0 no attempt is made, and the result is XCOMM_ERR_CONN.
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
        // The connect may use only what is left of the single deadline, which also bounds the
        // negotiation and TLS that follow.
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
    // The command carries next_send, which is counted up only after all 24 bytes are written.
    xcomm_neg_client_cmd(&cmd, tls_opts, loop, fd->next_send, fd->version);
    uint8_t buf[XCOMM_HDR_SIZE];
    xcomm_hdr_pack(&cmd, buf);
    int rc = write_all(fd, buf, sizeof buf, deadline);
    if (rc != 0) {
        XLOG(DM_LOG_ERR, "%s: send_negotiate_cmd_connect failed for (%s) rc=%d\n", __func__,
             rt.buf, rc);
        // A time-out keeps its code; any other write or read failure becomes XCOMM_ERR_NEGOTIATE.
        return rc == XCOMM_ERR_TIMEOUT ? rc : XCOMM_ERR_NEGOTIATE;
    }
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
    // The check may change the version, and the peer's generation is passed out even when the
    // check refuses the reply.
    rc = xcomm_neg_client_check(&reply, tls_opts, &version, &res);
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
    xcomm_framer_accept_seq(&fd->rx);
    // The TLS handshake runs after the plain negotiation and within the same deadline.
    if (res == XCOMM_NEG_TLS) {
        XDEBUG("SSL TLS requested by server to complete connection\n");
        const xcomm_tls_iface_t *tls = tls_iface();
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

/* Binds the listening socket of a server endpoint. */
int server_socket(xcomm_endp_t *endp, const char *bind_name)
{
    struct sockaddr_in addr;
    // default_port is kept in network order, while the name parser takes it in host order.
    int rc = xcomm_name_to_svc(bind_name, ntohs(endp->default_port), &addr);
    if (rc != 0)
        return rc;
    // The record is taken before the socket exists, and every failure path below gives it back
    // with put_fd.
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
    // The name is recorded before binding, so it is set even when every bind attempt fails.
    snprintf(endp->name, sizeof endp->name, "%s", bind_name);
    bool bound = false;
    for (int attempt = 0; attempt < BIND_ATTEMPTS && !bound; attempt++) {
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
    // LISTENER keeps this record out of fd_ready; SERVER marks it as a server endpoint's socket.
    activate_fd(endp, fd, XCOMM_FD_SERVER | XCOMM_FD_LISTENER);
    /* Listen at once, so that a client may connect before the first poll pass. */
    rc = endp_listen(endp, fd);
    if (rc != 0)
        close_fd(endp, fd, true);
    return rc;
}

} // namespace xcomm_eng
