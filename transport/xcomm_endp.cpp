/*
 * xcomm_endp.cpp - XCOMM contexts and endpoints: the endpoint's tables
 * (connection records, pending slots, poll entries), its completed queue,
 * the poll pass with its poller hand-off, sending a message, and the
 * bounded waits.
 *
 * Progress happens only in the caller's threads. One thread at a time is the
 * poller of an endpoint (it waits in poll with the lock released); other
 * waiting threads sleep on the endpoint's condition variable and are woken
 * whenever a pass ends or a message completes. Threads that send while the
 * poller sleeps wake it through a self-pipe so that it re-evaluates.
 */
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "xcomm_engine.h"

// Keeps an endpoint's fixed-size tables and the lists threaded through them. Connection records
// and pending-message slots live in arrays that alloc_tables allocates once and that are reused
// through free lists, and a slot's index becomes the message id. Sending takes a slot, queues the
// message on the chosen connection's send queue and writes what it can at once. Poll passes finish
// the writing, and finished messages go onto the doubly linked completed queue, from which
// xcomm_endp_wait unlinks them. Records carry a generation number that messages and poll entries
// copy, so a record closed and reused in between is recognised and skipped.
void xcomm_poll_tab_del_t::operator()(xcomm_poll_tab_t *pt) const { delete pt; }

namespace xcomm_eng {

// Internal messages, and any message when no free_msg hook is installed, go to xcomm_msg_free; all
// others are handed to the user's hook. Null is ignored, so callers may pass m->rmsg without
// checking it.
void free_any(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    if (m == nullptr)
        return;
    if ((m->flags & XCOMM_MSGF_INTERNAL) || endp->hooks.free_msg == nullptr)
        xcomm_msg_free(m);
    else
        endp->hooks.free_msg(endp, m);
}

// Only a poller in another thread needs waking. When the caller is the poller it is not blocked in
// poll, and when nobody polls the next pass sees the new state anyway. The signal makes wake[0]
// readable, and run_pass always puts that end in entry 0.
void kick(xcomm_endp_t *endp)
{
    if (endp->polling && endp->poller != std::this_thread::get_id())
        xcomm_wake_signal(endp->wake[1]);
}

// Pops the head of the free slot list, whose indexes are linked by next_free and ended by -1, and
// ties slot and message to each other both ways. Returns null with nothing changed when the list
// is empty. take_slot and release_slot move free_pmsgs and pending in opposite directions.
xcomm_pmsg_t *take_slot(xcomm_endp_t *endp, xcomm_msg_t *m)
{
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

// Reverse of take_slot. Clearing the back pointer makes the message read as not pending, which
// xcomm_endp_wait tests through pmsg. The slot is pushed on the free list head, so it is the next
// one taken.
void release_slot(xcomm_endp_t *endp, xcomm_pmsg_t *p)
{
    if (p->msg)
        p->msg->pmsg = nullptr;
    p->msg = nullptr;
    p->next_free = endp->free_pmsg_head;
    endp->free_pmsg_head = p->index;
    endp->free_pmsgs++;
    endp->pending--;
}

/* Ends a message's exchange: to the completed queue, or freed when AUTOFREE. */
bool is_unasked(const xcomm_msg_t *m)
{
    // A message is unasked when it came from a peer and is a request, notify or datagram, that is,
    // anything but a response. complete_msg and cq_unlink use this to keep endp->unasked equal to
    // the number of such messages in the completed queue.
    return (m->flags & XCOMM_MSGF_RECEIVED) &&
           (m->hdr.type == XCOMM_MSG_REQ || m->hdr.type == XCOMM_MSG_NOTIFY ||
            m->hdr.type == XCOMM_MSG_DATAGRAM);
}

// The callback runs before the message is freed or queued, so with AUTOFREE the callback is the
// last place the message may be touched. Appending at the tail keeps completion order for waiters,
// which scan from the head. notify_all wakes every waiter, since any of them may want this
// message.
void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *m, int status)
{
    m->status = status;
    if (m->complete_cb)
        m->complete_cb(endp, m);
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
        if (is_unasked(m))
            endp->unasked++;
    }
    endp->cv.notify_all();
}

// Precondition: m is in the queue, because the counters are decremented without a check.
// cq_contains is used first wherever that is not known. The head or tail is fixed when m sits at
// either end.
void cq_unlink(xcomm_endp_t *endp, xcomm_msg_t *m)
{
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
    if (is_unasked(m))
        endp->unasked--;
}

// Linear walk of the completed queue. It is used before cq_unlink where a message may or may not
// have been queued.
bool cq_contains(xcomm_endp_t *endp, xcomm_msg_t *m)
{
    for (xcomm_msg_t *c = endp->cq_head; c; c = c->cq_next)
        if (c == m)
            return true;
    return false;
}

// Singly linked FIFO of messages waiting to be written on one connection. Push appends at the tail
// and pop takes from the head, so messages are written in the order they were sent.
void sendq_push(xcomm_fd_t *fd, xcomm_msg_t *m)
{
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
        // Popping the last message also clears the tail, so the next push sets the head again.
        if (fd->sq_head == nullptr)
            fd->sq_tail = nullptr;
        m->sq_next = nullptr;
    }
    return m;
}

/* Accepted and still negotiating or in its TLS handshake: bounded by neg_deadline_ms. */
static bool fd_handshaking(const xcomm_fd_t *fd)
{
    return (fd->state & XCOMM_FD_NEGOTIATING) || fd->receive_state == XCOMM_FD_TLS_ACCEPT;
}

/*
 * One poll pass; the caller holds the poller role and the lock (released
 * while waiting in poll). 0, XCOMM_ERR_TIMEOUT, XCOMM_ERR_NOCONN,
 * XCOMM_ERR_BADSEL, XCOMM_ERR_LISTEN or XCOMM_ERR_ENDP.
 */
static int run_pass(xcomm_endp_t *endp, lock_t &lk, int64_t timeout_ms)
{
    // Checked on every pass because the lock was released between passes and a shutdown may have
    // started.
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
        return XCOMM_ERR_ENDP;
    xcomm_fd_t *lfd = listener_of(endp);
    // A listener record is put into listen state on any pass that finds XCOMM_ENDP_LISTEN unset. A
    // failure ends the pass with that error.
    if (lfd && !(endp->state & XCOMM_ENDP_LISTEN)) {
        int rc = endp_listen(endp, lfd);
        if (rc != 0)
            return rc;
    }
    int64_t now = xcomm_now_ms();
    // First sweep, before poll: it closes connections whose negotiation deadline has passed and
    // flushes queued output on ready ones. next is saved first because close_fd may take fd off
    // the active list.
    for (xcomm_fd_t *fd = endp->active_head; fd;) {
        xcomm_fd_t *next = fd->next;
        if (fd_handshaking(fd) && now >= fd->neg_deadline_ms) {
            addr_text_t lt = addr_text(&fd->local), rt = addr_text(&fd->remote);
            XLOG(DM_LOG_ERR, "%s: negotiate timeout local: %s remote:%s\n", __func__, lt.buf,
                 rt.buf);
            close_fd(endp, fd, true);
        } else if (fd_ready(fd) && fd_has_output(fd)) {
            int rc = send_handler(endp, fd);
            // PARTIAL_WRITE (more is left to write) and NOMSG (nothing queued) are not failures.
            // Any other negative code closes the connection.
            if (rc < 0 && rc != XCOMM_ERR_PARTIAL_WRITE && rc != XCOMM_ERR_NOMSG)
                close_fd(endp, fd, true);
        }
        fd = next;
    }

    xcomm_poll_tab_t *pt = endp->poll_tab.get();
    int cnt = 0;
    // The wake pipe is always entry 0, so a kick from another thread ends the wait. Its fds slot
    // is null, which is why the loops after poll start at 1.
    pt->ents[cnt] = {endp->wake[0], XCOMM_POLL_IN, 0};
    pt->fds[cnt] = nullptr;
    cnt++;
    int64_t wait_ms = timeout_ms;
    int64_t soonest_neg = INT64_MAX;
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next) {
        // Records that are active but not ready belong to a connect in progress, which works them
        // with the lock released, so they stay out of the set.
        if (!(fd->state & XCOMM_FD_LISTENER) && !fd_ready(fd))
            continue; /* still connecting */
        int ev = XCOMM_POLL_IN;
        if (fd_has_output(fd))
            ev |= XCOMM_POLL_OUT;
        // Data that the connection's ops report as readable need not make the socket readable, so
        // poll must not block while any such data is present.
        if (fd->ops->readable(fd))
            wait_ms = 0;
        if (fd_handshaking(fd) && fd->neg_deadline_ms < soonest_neg)
            soonest_neg = fd->neg_deadline_ms;
        pt->ents[cnt] = {fd->sock, ev, 0};
        pt->fds[cnt] = fd;
        // The generation is stored with the entry, so that after poll a record that was closed and
        // reused in the meantime is recognised and skipped.
        pt->gens[cnt] = fd->gen;
        cnt++;
    }
    // Only the wake pipe is in the set: with no listener and no ready connection there is nothing
    // to wait for.
    if (cnt == 1) {
        XDEBUG("%s: fds_in_set is empty\n", __func__);
        return XCOMM_ERR_NOCONN;
    }
    // The wait is clipped to the nearest negotiation deadline so that the timeout sweep runs on
    // time. For example, a timeout of 5000 ms with a deadline at now + 1200 gives wait_ms 1200,
    // and a deadline already past gives 0.
    if (soonest_neg != INT64_MAX) {
        int64_t until = soonest_neg - now;
        if (until < 0)
            until = 0;
        if (until < wait_ms)
            wait_ms = until;
    }
    // The lock is released only around poll, so other threads can send and wait in the meantime.
    // For the same reason every entry's record is checked again afterwards.
    lk.unlock();
    int err = 0;
    // Waits longer than INT32_MAX ms are clipped to fit poll's int timeout.
    int n = xcomm_poll(pt->ents.get(), cnt, (int)(wait_ms > INT32_MAX ? INT32_MAX : wait_ms), &err);
    lk.lock();
    endp->stats.polls++;
    xcomm_wallclock(&endp->last_poll_sec, &endp->last_poll_usec);
    if (n < 0) {
        // An interrupted poll counts as an empty pass unless the endpoint is shutting down.
        if (xcomm_err_intr(err))
            return (endp->state & XCOMM_ENDP_SHUTDOWN) ? XCOMM_ERR_NOCONN : 0;
        char eb[128];
        XLOG(DM_LOG_ERR, "%s: select - errno: %d, errmsg: %s\n", __func__, err,
             xcomm_errstr(err, eb, sizeof eb));
        return XCOMM_ERR_BADSEL;
    }
    // The endpoint may have been closed while the lock was released.
    if (!(endp->state & XCOMM_ENDP_OPEN))
        return XCOMM_ERR_ENDP;
    // Draining empties the pipe so the next poll does not return at once for a kick that was
    // already handled.
    if (pt->ents[0].revents)
        xcomm_wake_drain(endp->wake[0]);
    for (int i = 1; i < cnt; i++) {
        xcomm_fd_t *fd = pt->fds[i];
        int rev = pt->ents[i].revents;
        if (!(fd->state & XCOMM_FD_ACTIVE) || fd->gen != pt->gens[i])
            continue;
        if (fd->state & XCOMM_FD_LISTENER)
            continue; /* after the connections: a closing one frees its record first */
        // Reads when poll saw input or an error, or when the ops still hold readable data.
        // recv_handler is given the lock, so the record's state and generation are checked again
        // before it is closed or written to.
        if ((rev & (XCOMM_POLL_IN | XCOMM_POLL_ERR)) || fd->ops->readable(fd)) {
            int rc = recv_handler(endp, fd, lk);
            if (rc < 0) {
                if (rc != XCOMM_ERR_CLOSED && rc != XCOMM_ERR_CONN)
                    XDEBUG("%s: receive failed rc=%d (%s), closing\n", __func__, rc, dm_errstr(rc));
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
    for (int i = 1; i < cnt; i++) {
        xcomm_fd_t *fd = pt->fds[i];
        if ((fd->state & XCOMM_FD_LISTENER) && (fd->state & XCOMM_FD_ACTIVE) &&
            fd->gen == pt->gens[i] && (pt->ents[i].revents & XCOMM_POLL_IN))
            accept_conns(endp, fd);
    }
    // A poll that returned zero reports TIMEOUT, even if the first sweep did work.
    return n == 0 ? XCOMM_ERR_TIMEOUT : 0;
}

/* Takes the poller role, runs one pass, hands the role back. */
int pass_as_poller(xcomm_endp_t *endp, lock_t &lk, int64_t timeout_ms)
{
    // The role is set before run_pass releases the lock, so any thread that takes the lock
    // meanwhile sees it held. Clearing it and calling notify_all afterwards let threads waiting in
    // select, wait or shutdown check again.
    endp->polling = true;
    endp->poller = std::this_thread::get_id();
    int rc = run_pass(endp, lk, timeout_ms);
    endp->polling = false;
    endp->poller = std::thread::id();
    endp->cv.notify_all();
    return rc;
}

} // namespace xcomm_eng

using namespace xcomm_eng;

namespace {

/* Ends the endpoint's tables, its wake pipe and its TLS file names. */
void free_tables(xcomm_endp_t *endp)
{
    // Works on a partly built endpoint, as the failure paths of init need. A null unique_ptr reset
    // does nothing, wake ends still at -1 are skipped, and free accepts null file names.
    endp->fds.reset();
    endp->pmsgs.reset();
    endp->poll_tab.reset();
    for (int i = 0; i < 2; i++) {
        if (endp->wake[i] >= 0)
            close(endp->wake[i]);
        endp->wake[i] = -1;
    }
    const xcomm_tls_iface_t *tls = tls_iface();
    if (tls != nullptr && endp->tls_ctx != nullptr)
        tls->release_ctx(endp);
    free(endp->tls_ca_file);
    free(endp->tls_cert_file);
    free(endp->tls_key_file);
    endp->tls_ca_file = endp->tls_cert_file = endp->tls_key_file = nullptr;
}

/* Every field of a fresh endpoint, before its tables exist. */
void endp_reset(xcomm_endp_t *endp, uint32_t conns, uint32_t oreqs, uint16_t default_port)
{
    endp->state = 0;
    endp->peek_sz = XCOMM_HDR_SIZE;
    // One record more than conns. The bound conns <= 65534 in xcomm_endp_init keeps this value at
    // most 65535.
    endp->fd_cnt = conns + 1;
    endp->rotor = 0;
    endp->connect_retries = 4;
    endp->free_fds = endp->active_fds = 0;
    endp->oreqs = oreqs;
    endp->pending = 0;
    endp->free_pmsgs = 0;
    endp->completed = 0;
    endp->unasked = 0;
    // Starts at oreqs. xcomm_endp_init sets it to 0 when the endpoint binds a server socket.
    endp->unasked_cap = oreqs;
    endp->msgs_per_pass = 16;
    endp->user_ctx = nullptr;
    endp->peer_gen = 0;
    endp->connecting = 0;
    endp->default_port = default_port;
    endp->neg_timeout_ms = XCOMM_DEFAULT_BOUND_MS;
    endp->free_head = endp->free_tail = endp->active_head = endp->active_tail = nullptr;
    // -1 marks the slot free list as empty until alloc_tables fills it.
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
}

/* Allocates the connection records, pending slots and poll entries and
 * links them into their free lists. 0 or XCOMM_ERR_NOMEM (nothing kept). */
int alloc_tables(xcomm_endp_t *endp)
{
    uint32_t n = endp->fd_cnt;
    std::unique_ptr<xcomm_fd_t[]> fds(new (std::nothrow) xcomm_fd_t[n]);
    std::unique_ptr<xcomm_pmsg_t[]> pmsgs(new (std::nothrow) xcomm_pmsg_t[endp->oreqs]);
    // Every part is built into a local owner first, so on any failure the owners free what was
    // built when the function returns.
    std::unique_ptr<xcomm_poll_tab_t, xcomm_poll_tab_del_t> pt(new (std::nothrow)
                                                                   xcomm_poll_tab_t());
    if (pt) {
        // n + 1 poll entries: one for the wake pipe plus one for each record.
        pt->ents.reset(new (std::nothrow) xcomm_pollent_t[n + 1]);
        pt->fds.reset(new (std::nothrow) xcomm_fd_t *[n + 1]);
        pt->gens.reset(new (std::nothrow) uint64_t[n + 1]);
    }
    if (!fds || !pmsgs || !pt || !pt->ents || !pt->fds || !pt->gens)
        return XCOMM_ERR_NOMEM;
    endp->fds = std::move(fds);
    endp->pmsgs = std::move(pmsgs);
    endp->poll_tab = std::move(pt);
    for (uint32_t i = 0; i < n; i++) {
        xcomm_fd_t *fd = &endp->fds[i];
        fd->endp = endp;
        fd->index = i;
        fd->gen = 0;
        fd->next = fd->prev = nullptr;
        put_fd(endp, fd);
    }
    // Filling from the top index down leaves slot 0 at the head of the free list, so at first
    // slots are taken in order 0, 1, 2. The uint16_t index is wide enough because oreqs is at most
    // 65535.
    for (uint32_t i = endp->oreqs; i-- > 0;) {
        endp->pmsgs[i].msg = nullptr;
        endp->pmsgs[i].index = (uint16_t)i;
        endp->pmsgs[i].next_free = endp->free_pmsg_head;
        endp->free_pmsg_head = (int32_t)i;
        endp->free_pmsgs++;
    }
    return 0;
}

/* Links endp at the tail of ctx's list (context lock only). */
void ctx_link(xcomm_ctx_t *ctx, xcomm_endp_t *endp)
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

} // namespace

/* ---- contexts ---- */

int xcomm_ctx_init(xcomm_ctx_t *ctx)
{
    ctx->endp_cnt = 0;
    ctx->head = ctx->tail = nullptr;
    memset(ctx->host_name, 0, sizeof ctx->host_name);
    xcomm_net_init();
    // gethostname may leave a truncated name without a terminator, so the last byte is set
    // explicitly. host_name therefore needs XCOMM_NAME_LEN + 1 bytes.
    if (gethostname(ctx->host_name, XCOMM_NAME_LEN) != 0)
        return XCOMM_ERR_NAME;
    ctx->host_name[XCOMM_NAME_LEN] = '\0';
    return 0;
}

int xcomm_ctx_shutdown(xcomm_ctx_t *ctx)
{
    std::unique_lock<std::recursive_mutex> lk(ctx->lock);
    // Each endpoint is shut down from the head of the list and unlinked here directly. The context
    // lock is held throughout, and xcomm_endp_shutdown takes each endpoint's lock inside it.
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
    // The bound on conns keeps fd_cnt (conns + 1) within 65535, and the bound on oreqs keeps slot
    // indexes within their 16-bit field.
    if (ctx == nullptr || endp == nullptr || conns == 0 || conns > 65534 || oreqs == 0 ||
        oreqs > 65535)
        return XCOMM_ERR_ENDP;
    lock_t lk(endp->lock);
    endp_reset(endp, conns, oreqs, default_port);
    // The header size reported for this endpoint must equal the compiled XCOMM_HDR_SIZE. A
    // mismatch rejects the endpoint before anything is allocated.
    if (xcomm_get_hdr_size(endp) != XCOMM_HDR_SIZE)
        return XCOMM_ERR_ENDP;
    int rc = alloc_tables(endp);
    if (rc != 0)
        return rc;
    int err = 0;
    // Every failure after alloc_tables goes through free_tables, so the tables and any open pipe
    // ends are released.
    if (xcomm_wake_create(endp->wake, &err) != 0) {
        free_tables(endp);
        return XCOMM_ERR_SOCKET;
    }
    if (bind_name != nullptr && strlen(bind_name) > XCOMM_ENDP_NAME_LEN) {
        free_tables(endp);
        return XCOMM_ERR_NAME;
    }
    // An empty bind name is treated like null and leaves a client endpoint. A nonempty name binds
    // a server socket, and a server starts with unasked_cap 0.
    if (bind_name != nullptr && bind_name[0] != '\0') {
        rc = server_socket(endp, bind_name);
        if (rc != 0) {
            free_tables(endp);
            return rc;
        }
        endp->unasked_cap = 0;
    }
    // OPEN is set only here, so a failed init leaves state 0, which shutdown treats as nothing to
    // do.
    endp->state = XCOMM_ENDP_OPEN;
    /* Locks are taken context first, endpoint second (as the context's
     * shutdown does): leave the endpoint's lock before linking it in. */
    lk.unlock();
    ctx_link(ctx, endp);
    return 0;
}

int xcomm_endp_set_peek_sz(xcomm_endp_t *endp, uint32_t peek_sz)
{
    // The bounds are checked before the lock is taken. Any value outside XCOMM_HDR_SIZE to
    // XCOMM_HDR_PEEK_SIZE is refused.
    if (peek_sz < XCOMM_HDR_SIZE || peek_sz > XCOMM_HDR_PEEK_SIZE)
        return XCOMM_ERR_ENDP;
    lock_t lk(endp->lock);
    endp->peek_sz = peek_sz;
    return 0;
}

void xcomm_endp_set_hooks(xcomm_endp_t *endp, const xcomm_hooks_t *hooks)
{
    lock_t lk(endp->lock);
    // The hooks are copied, so the caller's struct need not outlive the call.
    endp->hooks = *hooks;
    endp->user_ctx = hooks->user;
}

void xcomm_endp_set_neg_timeout(xcomm_endp_t *endp, int32_t ms)
{
    lock_t lk(endp->lock);
    // Negative values are clamped to 0.
    endp->neg_timeout_ms = ms < 0 ? 0 : ms;
}

void xcomm_endp_set_connect_retries(xcomm_endp_t *endp, uint32_t retries)
{
    lock_t lk(endp->lock);
    endp->connect_retries = retries;
}

void xcomm_endp_set_unasked_cap(xcomm_endp_t *endp, uint32_t n)
{
    lock_t lk(endp->lock);
    endp->unasked_cap = n;
}

void xcomm_endp_set_msgs_per_pass(xcomm_endp_t *endp, uint32_t n)
{
    lock_t lk(endp->lock);
    // 0 becomes 1, so the setting never reads 0.
    endp->msgs_per_pass = n == 0 ? 1 : n;
}

int xcomm_connect_bounded(xcomm_ctx_t *, xcomm_endp_t *endp, const char *remote_name,
                          const xcomm_timeout_t *bound)
{
    // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
    // against the bound.
    int64_t deadline = xcomm_now_ms() + bound_ms(bound);
    lock_t lk(endp->lock);
    // An endpoint with a listener cannot also connect out.
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN) ||
        listener_of(endp) != nullptr)
        return XCOMM_ERR_ENDP;
    struct sockaddr_in addr;
    // The stored default_port is converted with ntohs, so it is held in network byte order.
    int rc = xcomm_name_to_svc(remote_name, ntohs(endp->default_port), &addr);
    if (rc != 0)
        return XCOMM_ERR_NAME;
    // A wildcard address or port 0 resolved from the name cannot be connected to.
    if (addr.sin_addr.s_addr == htonl(INADDR_ANY) || addr.sin_port == 0) {
        XLOG(DM_LOG_ERR, "%s: cannot connect to '%s'\n", __func__, remote_name);
        return XCOMM_ERR_NAME;
    }
    // An existing client connection satisfies the call without a new connect, so repeated calls
    // connect only once.
    for (xcomm_fd_t *fd = endp->active_head; fd; fd = fd->next)
        if (fd->state & XCOMM_FD_CLIENT) {
            endp->state |= XCOMM_ENDP_CONNECTED;
            return 0;
        }
    // connect_retries 0 disables connecting.
    if (endp->connect_retries == 0)
        return XCOMM_ERR_CONN;
    xcomm_fd_t *fd = take_fd(endp);
    if (fd == nullptr)
        return XCOMM_ERR_NOCONN;
    fd->remote = addr;
    fd->addr_len = sizeof addr;
    activate_fd(endp, fd, 0); /* active but not ready: nobody else touches it */
    // The settings are copied while locked because connect_fd runs without the lock.
    uint32_t retries = endp->connect_retries;
    int tls_opts = endp->tls_opts;
    uint32_t peer_gen = 0;
    /* A shutdown waits for us: the record stays ours until we are counted out. */
    endp->connecting++;
    lk.unlock();
    rc = connect_fd(endp, fd, retries, tls_opts, deadline, &peer_gen);
    lk.lock();
    endp->connecting--;
    endp->cv.notify_all();
    // A shutdown that began during connect_fd has been waiting on connecting to drop. The record
    // is closed here whatever connect_fd returned.
    if (endp->state & XCOMM_ENDP_SHUTDOWN) {
        close_fd(endp, fd, true);
        return XCOMM_ERR_CONN; /* shut down meanwhile */
    }
    if (rc != 0) {
        close_fd(endp, fd, true);
        return rc;
    }
    endp->peer_gen = peer_gen;
    fd->state |= XCOMM_FD_CLIENT;
    xcomm_wallclock(&fd->ts_sec, &fd->ts_usec);
    endp->stats.connections++;
    endp->state |= XCOMM_ENDP_CONNECTED;
    // Wakes a poller in another thread so that its next set includes the new connection.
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
    // The length is checked first because a successful connect copies the name into endp->name.
    // snprintf still bounds the copy.
    if (remote_name != nullptr && strlen(remote_name) > XCOMM_ENDP_NAME_LEN) {
        XLOG(DM_LOG_ERR, "%s: name of %zu characters is longer than %d\n", __func__,
             strlen(remote_name), XCOMM_ENDP_NAME_LEN);
        return XCOMM_ERR_NAME;
    }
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
    // state 0 means never opened or already shut down, so a second shutdown returns at once.
    if (endp->state == 0)
        return 0;
    // Setting SHUTDOWN first makes new sends, waits and connects fail. kick ends a poll in
    // progress so that the wait below is short.
    endp->state |= XCOMM_ENDP_SHUTDOWN;
    kick(endp);
    /* Let a poller in another thread leave poll, and connects in other
     * threads finish (each within its own bound), before the tables go. */
    while ((endp->polling && endp->poller != std::this_thread::get_id()) || endp->connecting > 0)
        endp->cv.wait_for(lk, std::chrono::milliseconds(100));
    // All connections are closed first. Then each completed message is freed together with its
    // rmsg, before the tables are released.
    while (endp->active_head)
        close_fd(endp, endp->active_head, true);
    while (endp->cq_head) {
        xcomm_msg_t *m = endp->cq_head;
        cq_unlink(endp, m);
        free_any(endp, m->rmsg);
        free_any(endp, m);
    }
    // state goes to 0, which xcomm_endp_release requires before it unlinks the endpoint.
    endp->state = 0;
    free_tables(endp);
    endp->cv.notify_all();
    return 0;
}

int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp)
{
    // Only an endpoint in state 0 may leave the context. The list is searched first, so releasing
    // an endpoint that is not linked fails with XCOMM_ERR_ENDP.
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
    // Only an endpoint with a listener has a local address to report.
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
    // Busy while any message is pending, or completed but not yet taken by xcomm_endp_wait.
    return endp->pending != 0 || endp->completed != 0;
}

/* ---- sending and waiting ---- */

int xcomm_send_msg(xcomm_ctx_t *, xcomm_endp_t *endp, xcomm_msg_t *msg)
{
    lock_t lk(endp->lock);
    if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
        return XCOMM_ERR_ENDP;
    // A message that still holds a slot (pmsg set) is in flight and cannot be sent again.
    if (msg == nullptr || msg->magic != XCOMM_MAGIC_IN_USE || msg->pmsg != nullptr ||
        msg->sgl_ents >= MAX_BUF_COUNT)
        return XCOMM_ERR_BADMSG;
    uint8_t t = msg->hdr.type;
    if (t != XCOMM_MSG_REQ && t != XCOMM_MSG_RSP && t != XCOMM_MSG_NOTIFY &&
        t != XCOMM_MSG_DATAGRAM)
        return XCOMM_ERR_BADMSG;
    // The scatter list is summed in 64 bits so the total cannot wrap before the XCOMM_MAX_PAYLOAD
    // check.
    uint64_t size = 0;
    for (uint32_t i = 0; i < msg->sgl_ents; i++)
        size += msg->sgl[i].iov_len;
    if (size > XCOMM_MAX_PAYLOAD)
        return XCOMM_ERR_BADMSG;

    xcomm_fd_t *fd = nullptr;
    // Client: rotor walks all records round-robin and takes the first active client or server one,
    // moving past each record it examines. For example, with fd_cnt 3, rotor 1 and only record 0
    // active, records 1, 2 and 0 are examined and rotor ends at 1.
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
        // Server: the message goes back on msg->fd. That record must lie in this endpoint's array,
        // be an active server connection that is not the listener, and carry the generation stored
        // in msg->fd_gen.
        xcomm_fd_t *c = msg->fd;
        if (c != nullptr && c >= endp->fds.get() && c < endp->fds.get() + endp->fd_cnt &&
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
    // The slot index becomes the message id, and for requests also rpc_id.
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
    // RECEIVED is cleared so that a message reused for sending is not counted as unasked when it
    // completes.
    msg->flags &= ~(uint32_t)XCOMM_MSGF_RECEIVED;
    sendq_push(fd, msg);
    // Writes at once under the lock. On a partial write the rest is left to the poller, which kick
    // wakes so that its next set asks for POLL_OUT on this connection.
    int rc = send_handler(endp, fd);
    if (rc == XCOMM_ERR_PARTIAL_WRITE) {
        kick(endp);
        rc = 0;
    }
    if (rc < 0) {
        XLOG(DM_LOG_ERR, "%s: send message error = %d\n", __func__, rc);
        // AUTOFREE is held back across close_fd so that the message is not freed if closing
        // completes it. If it was queued as completed, it is unlinked before the error returns.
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
    if (endp->polling) {
        if (endp->poller == std::this_thread::get_id())
            return 0; /* called from a hook inside our own pass */
        /* Another thread polls for this endpoint: its pass is our progress. */
        std::chrono::steady_clock::time_point until =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(deadline - xcomm_now_ms());
        // The remaining bound becomes a steady_clock time point. The wait ends when the other
        // thread gives up the role or the bound runs out.
        endp->cv.wait_until(lk, until, [endp] { return !endp->polling; });
        return endp->polling ? XCOMM_ERR_TIMEOUT : 0;
    }
    int64_t left = deadline - xcomm_now_ms();
    // Otherwise this thread becomes the poller for one pass with whatever time remains, never
    // negative.
    return pass_as_poller(endp, lk, left < 0 ? 0 : left);
}

int xcomm_endp_wait(xcomm_ctx_t *, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    const xcomm_timeout_t *timeout, int wait_mode)
{
    // XCOMM_QUEUE_POLL in timeout->sec asks for one non-blocking pass: the deadline is now and the
    // pass polls with a zero timeout.
    bool poll_only = timeout != nullptr && timeout->sec == XCOMM_QUEUE_POLL;
    int64_t deadline = xcomm_now_ms() + (poll_only ? 0 : bound_ms(timeout));
    lock_t lk(endp->lock);
    bool did_pass = false;
    for (;;) {
        if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_SHUTDOWN))
            return XCOMM_ERR_ENDP;
        // A null *msgp takes the oldest completed message, and a nonnull one waits for that
        // message only. The queue is checked before every pass, so a message completed by another
        // thread's pass is found too.
        if (msgp != nullptr) {
            xcomm_msg_t *want = *msgp;
            for (xcomm_msg_t *m = endp->cq_head; m; m = m->cq_next) {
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
        // In XCOMM_WAIT_PENDING mode the call ends with NOMSG as soon as nothing is pending.
        if (wait_mode == XCOMM_WAIT_PENDING && endp->pending == 0) {
            XTRACE("%s: exited with msg: %p with no msg\n", __func__,
                   msgp ? (void *)*msgp : nullptr);
            return XCOMM_ERR_NOMSG;
        }
        // Without msgp, or in poll-only mode, one pass is all the call does.
        if (did_pass && (msgp == nullptr || poll_only)) {
            XTRACE("%s: exit: msg: %p, wait: XCOMM_QUEUE_POLL\n", __func__,
                   msgp ? (void *)*msgp : nullptr);
            return 0;
        }
        int64_t now = xcomm_now_ms();
        // At the deadline a specific message is given up. Its connection is closed if the message
        // is still pending on one. Then it is unlinked if closing completed it, or else its slot
        // is released and it is marked CANCELLED.
        if (!poll_only && now >= deadline) {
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
        // Another thread holds the poller role, so this one sleeps until that pass ends or a
        // completion notifies, then checks the queue again. A poll-only call returns at once
        // instead.
        if (endp->polling) {
            if (endp->poller == std::this_thread::get_id())
                return XCOMM_ERR_NOMSG; /* a hook inside our own pass cannot wait */
            if (poll_only)
                return 0;
            endp->cv.wait_until(lk, std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(deadline - now));
            continue;
        }
        XTRACE("%s: calling xcomm_select: %p\n", __func__, (void *)endp);
        // Each pass is bounded by what remains of the deadline, so the loop ends on time even
        // across several passes.
        int rc = pass_as_poller(endp, lk, poll_only ? 0 : deadline - now);
        did_pass = true;
        // TIMEOUT and 0 go round the loop to check the queue again. These errors end the wait.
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
    // The record must lie in this endpoint's array, be active and still carry the generation
    // stored in the message, so a stale message cannot close a record that has since been reused.
    if (fd == nullptr || fd < endp->fds.get() || fd >= endp->fds.get() + endp->fd_cnt ||
        !(fd->state & XCOMM_FD_ACTIVE) || fd->gen != msg->fd_gen)
        return XCOMM_ERR_FD;
    close_fd(endp, fd, true);
    return 0;
}
