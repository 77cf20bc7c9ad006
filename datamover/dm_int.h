/*
 * dm_int.h - internals shared by the data mover's session side (dm.cpp) and
 * its data path (dm_io.cpp): the request record and the completion engine.
 */
#ifndef QV_DM_INT_H
#define QV_DM_INT_H

#include "dm.h"

/* Message flags of this layer (bits 0-23 belong to us). */
#define DM_MSGF_REQ 0x1   /* one of our requests: the transport never frees it */
#define DM_MSGF_BAD 0x2   /* reply that did not match its request; data discarded */
#define DM_MSGF_PAGED 0x4 /* read reply received straight into the request's page */

/* Read-ahead factor when DMC_READ_AHEAD_SIZE_MB is not configured. */
#define DM_DEFAULT_RA_FACTOR 4

/* One request: its message, what it asked for, and - for reads and writes -
 * the page it holds a reference on until its completion. Records of the
 * pool live as long as the client; others are allocated per request. */
struct dm_req_t {
    dm_client_t *dc = nullptr;
    dm_file_t *df = nullptr;
    xcomm_msg_t *msg = nullptr;
    bool pooled = false;
    bool sync = false; /* a waiter collects it (dm_wait_req) */
    bool done = false; /* (dc->lock) completion seen */
    uint8_t cmd = 0;
    uint16_t exp_slot = 0;  /* slot the reply must name */
    uint32_t min_reply = 0; /* smallest acceptable reply payload */
    uint64_t off = 0;
    uint32_t len = 0;
    pcache_entry_t *pce = nullptr; /* page of the data (reads and writes) */
    uint32_t pg_pos = 0;           /* data position inside the page */
    int xstatus = 0;               /* transport status at completion */
    xcomm_msg_t *rsp = nullptr;    /* the reply, ours once completed */
    dm_req_t *next = nullptr;
};

/* One reference on a cache page and, while it is locked, its lock: on every
 * exit the reference is dropped first, then the lock released (the order
 * every holder in this layer uses). hand_over() gives the reference to a
 * request, whose completion drops it through the pointer it keeps. */
class dm_page_hold_t {
public:
    /* Adopts one reference on pce, locked as pcache_getpg returns it, or
     * unlocked (a request's reference coming back). */
    dm_page_hold_t(pcache_t *pc, pcache_entry_t *pce, bool locked = true)
        : pc_(pc), pce_(pce), locked_(pce != nullptr && locked)
    {
    }
    dm_page_hold_t(const dm_page_hold_t &) = delete;
    dm_page_hold_t &operator=(const dm_page_hold_t &) = delete;
    ~dm_page_hold_t() { reset(); }

    pcache_entry_t *get() const { return pce_; }
    explicit operator bool() const { return pce_ != nullptr; }
    void unlock()
    {
        if (pce_ != nullptr && locked_)
            pcache_unlock(pce_);
        locked_ = false;
    }
    /* Takes the page lock again: 0, or the lock's failure (then unlocked). */
    int relock()
    {
        int rc = pcache_lock(pc_, pce_);
        locked_ = rc == 0;
        return rc;
    }
    /* The reference leaves this holder (unlocked first). */
    pcache_entry_t *hand_over()
    {
        unlock();
        pcache_entry_t *p = pce_;
        pce_ = nullptr;
        return p;
    }
    void reset()
    {
        if (pce_ != nullptr) {
            pcache_freepg(pc_, pce_);
            if (locked_)
                pcache_unlock(pce_);
        }
        pce_ = nullptr;
        locked_ = false;
    }

private:
    pcache_t *pc_;
    pcache_entry_t *pce_;
    bool locked_;
};

/* A bound on progress, not on the total: it runs out only when no request of
 * the client has completed for the client's bound, so a slow but steady
 * server never trips it and a stalled one does. */
struct dm_stall_t {
    explicit dm_stall_t(const dm_client_t *dc);
    /* True once no completion has been seen for the bound (a check, no wait). */
    bool expired();

    const dm_client_t *dc;
    uint64_t seen;    /* completions counted when last checked */
    int64_t since_ms; /* when that count last changed */
};

xcomm_msg_t *dm_rsp_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peek, uint32_t plen);
int dm_progress(dm_client_t *dc, int slice_ms);
void dm_drain(dm_client_t *dc);
/* Pool record (message ready for a 16-byte header). nowait: fail at once with
 * DM_ERR_NOMSG instead of waiting for completions. */
dm_req_t *dm_req_get(dm_client_t *dc, bool nowait, int *rc);
void dm_req_put(dm_client_t *dc, dm_req_t *r);
int dm_send_req(dm_client_t *dc, dm_req_t *r);
int dm_wait_req(dm_client_t *dc, dm_req_t *r);
int dm_drain_file(dm_file_t *df);
void dm_read_done(dm_client_t *dc, dm_req_t *r);
void dm_write_done(dm_client_t *dc, dm_req_t *r);

#endif
