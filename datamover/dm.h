/*
 * dm.h - the data mover client: one XCOMM connection to the appliance's file
 * service, on which remote files are opened, written and read by offset
 * through the page cache, synchronised, checked and closed.
 *
 * A client (dm_client_t) owns its transport context and endpoint, a pool of
 * request messages, 32 file slots and one page cache. Any number of host
 * threads may use one client at once (different files); the transport has
 * no thread of its own, so every thread that waits processes whatever
 * completions arrive, its own and other threads'.
 *
 * Results: 0 (or a byte count), a negative DM_/XCOMM_/PCACHE_/FILE_ code of
 * dm_util.h, or - from dm_close, dm_synchronize, dm_check - the positive
 * status number of a remote refusal. dm_write and dm_read never return a
 * positive server status: a failed transfer's status is mapped to a negative
 * code (dm_status_to_err). Nothing asserts on input from the peer.
 */
#ifndef QV_DM_H
#define QV_DM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "dm_util.h"
#include "dm_wire.h"
#include "file_io.h"
#include "pcache.h"
#include "xcomm.h"

#define DM_DEFAULT_PORT 3095
#define DM_MAX_FILES 32
#define DM_MAX_PEND 256
#define DM_READ_MAX 0x7EFFFF /* longest dm_read */

/* dm_file_t flags */
#define DMF_RESERVE 0x10

struct dm_client_t;
struct dm_req_t;

/* A remote file (the handle the image layer holds). */
struct dm_file_t {
    file_io_t *f; /* local shadow file */
    uint32_t rfid;
    dm_file_t *next; /* free list */
    int16_t slot;
    int16_t flags;
    uint32_t attr[4];
    std::atomic<uint64_t> size; /* remote size: from the open, raised by writes */
    dm_client_t *dc;
    uint32_t io_started;
    uint64_t cl_ra_start, cl_ra_end;
    int32_t ra_factor;
    uint32_t ra_started;
    uint64_t reserve_left;
    std::atomic<int32_t> inflight; /* this file's requests not yet completed */
    std::mutex err_lock;                 /* guards rd_errs */
    std::map<uint64_t, int32_t> rd_errs; /* page offset -> failure of its last read */
};

/*
 * One data mover session. Locks: `lock` guards the fields marked (lock);
 * the fields marked (set-up) are written by dm_client_create (or a test
 * before the first request) and only read afterwards; `endp` and `pc` carry
 * their own locks; a file slot in `files` belongs to whoever opened it,
 * between dm_open and dm_close. Never held while waiting on the transport.
 */
struct dm_client_t {
    std::mutex lock;
    int32_t max_pend;                /* (set-up) */
    int32_t free_msg_cnt;            /* (lock) */
    int32_t free_file_cnt;           /* (lock) */
    xcomm_ctx_t ctx;                 /* its own lock */
    xcomm_endp_t endp;               /* its own lock */
    bool ctx_ready, endp_ready;      /* (set-up), cleared at teardown */
    dm_file_t files[DM_MAX_FILES];   /* a slot is its opener's */
    dm_file_t *free_files, *free_files_tail; /* (lock) */
    dm_req_t *reqs;                  /* (set-up) 2 * max_pend pool records, each with its message */
    dm_req_t *free_reqs;             /* (lock) */
    dm_req_t *done_head, *done_tail; /* (lock) completed requests not yet processed */
    pcache_t *pc;                    /* (set-up) the page cache, with its own locks */
    dm_config_t cfg;                 /* (set-up) */
    char svc_name[256];              /* (set-up) */
    uint32_t ra_threshold;           /* (set-up) */
    void *log_ctx;                   /* (set-up) */
    int tls_flags;                   /* (set-up) */
    char cert_dir[256];              /* (set-up) */
    int32_t pg_cnt;                  /* (set-up) */
    uint32_t bound_ms; /* (set-up) longest wait without progress of any call (default 60 s) */
    std::atomic<uint64_t> completions{0}; /* requests completed: the progress waits watch */
    struct dm_hasher_t *hasher = nullptr; /* (lock) made by the first read with digests */
};

/*
 * Connects to the data mover of `host` (port 0: a service name from the
 * services database, see DM.md), agrees the configuration and builds the
 * page cache (DMC_PAGE_CNT pages, else 4 when `small`, else 128). Returns the
 * client (freed by dm_client_destroy) or null with *rc: DM_ERR_INVALID_ARGS,
 * DM_ERR_NOMEM, XCOMM_ERR_* of the connection, DM_ERR_BADMSG (configuration
 * refused), DM_ERR_PAGESZ (server's block size below 256 KiB), XCOMM_ERR_NOSUP
 * (encryption required without a TLS directory), XCOMM_ERR_AUTH (TLS files or
 * handshake failed), PCACHE_ERR_*. With a cert_dir the connection offers TLS;
 * with encryption_required it is never plain (a peer at 127.0.0.1 excepted).
 */
dm_client_t *dm_client_create(const char *host, int port, void *log_ctx, int small,
                              const char *cert_dir, int encryption_required, int *rc);

/* Shuts the connection down (cancelling every request), releases the pages
 * requests held, frees pool, cache and client. Files still open are closed
 * locally. Null is logged and ignored. */
void dm_client_destroy(dm_client_t *dmc);

/* Bound of every wait of this client, in milliseconds (tests). */
void dm_client_set_bound_ms(dm_client_t *dmc, uint32_t ms);

/*
 * Opens (flags: DM_O_*) the remote file `path` (backslashes become slashes;
 * longer than 253 characters is refused, never cut). Returns the file or null
 * with *rc: DM_ERR_INVALID_ARGS, DM_ERR_NOFILES (32 open), FILE_ERR_* (shadow
 * file), XCOMM_ERR_*, DM_ERR_BADMSG (malformed reply, or a size beyond 64
 * TiB), DM_ERR_BADFILE (a create whose reply shows a file that is not
 * empty), or the server's positive status. A file the server opened but
 * the reply check refused is closed there again. Close it with dm_close.
 */
dm_file_t *dm_open(dm_client_t *dmc, const char *path, int flags, int *rc);

/*
 * Waits for this file's outstanding requests, closes it remotely, drops its
 * pages and shadow file and frees the slot, in every case. Returns 0, a
 * deferred failure of an earlier write (negative, e.g. DM_ERR_NOSPC), a
 * transport code, DM_ERR_INVALID_ARGS, or the close's positive status
 * (DM_ERR_NOSPC for a no-space status).
 */
int dm_close(dm_file_t *df);

/* Waits for this file's outstanding requests and asks the server to make the
 * file stable. Results as dm_close; on a failure the file is closed at the
 * server (that close's result is not reported) and given up locally, and
 * must not be used again. */
int dm_synchronize(dm_file_t *df);

/* Waits for this file's outstanding requests and sends the check command.
 * Results as dm_close; the file stays open. */
int dm_check(dm_file_t *df);

/* Copies the shadow file's stat record, with the remote size, to *out.
 * 0 or DM_ERR_INVALID_ARGS. */
int dm_stat(dm_file_t *df, struct stat *out);

/*
 * Reads up to len (at most DM_READ_MAX) bytes at off into buf; with digest
 * and checksums on, stores the MD5 of the bytes returned. Returns the bytes
 * read (fewer only at the end of the file, 0 at or beyond it) or a negative
 * code: DM_ERR_INVALID_ARGS, DM_ERR_INVALID_LEN, DM_ERR_NOPAGE, DM_ERR_BADMSG
 * (a malformed or short reply), a mapped server status, XCOMM_ERR_TIMEOUT
 * (no reply for the client's bound), XCOMM_ERR_*. Bytes are copied only
 * from what the server actually sent for this file. Waits are bounded on
 * progress: a long read from a slow but steady server completes.
 */
int dm_read(dm_file_t *df, void *buf, uint64_t off, uint32_t len, unsigned char *digest);

/* The digests of a read with checksums on. `data` is what dm_read delivers:
 * the MD5 of the bytes returned. `buf` is the MD5 of the caller's buffer over
 * those bytes, taken from the buffer once they were placed there; the two
 * come from one pass over the bytes, so the caller need not hash its buffer
 * again to check them. `valid` is 0 when checksums are off (or OpenSSL
 * failed): no digest then. */
struct dm_read_sums_t {
    unsigned char data[16];
    unsigned char buf[16];
    int valid;
};

/* dm_read with the digests of the bytes returned (sums may be null). The
 * MD5 runs on the client's hashing thread beside the receiving and copying
 * of the following pages; small reads hash on the calling thread. */
int dm_read_sums(dm_file_t *df, void *buf, uint64_t off, uint32_t len, dm_read_sums_t *sums);

/* Tests only: called with the digest a read delivers (`data`) before it is
 * handed out, so that a test can make it differ from the buffer's. Null
 * removes it. */
void dm_set_digest_test_hook(void (*hook)(unsigned char data[16]));

/*
 * Sends len bytes at off through cache pages. Returns len or a negative code:
 * DM_ERR_INVALID_ARGS, DM_ERR_INVALID_LEN (end beyond 64 TiB), DM_ERR_NOPAGE
 * (no cache page anything of ours will free), DM_ERR_NOMSG, XCOMM_ERR_TIMEOUT
 * (the server stopped answering), XCOMM_ERR_*, or the deferred failure of an
 * earlier write of this file (mapped server status, e.g. DM_ERR_NOSPC).
 * Every failure but an argument error stays with the file (some pages may
 * have been sent) and is reported again by later writes and by the close.
 */
int dm_write(dm_file_t *df, const void *buf, uint64_t off, uint32_t len);

/* Remote delete by name. 0, the server's status, or a negative code. */
int dm_rmt_delete(dm_client_t *dmc, const char *name);

/* The data mover's own log line (the hook of dm_set_log_hook with the
 * client's log context). */
void dm_log(const dm_client_t *dmc, const char *file, unsigned long long line, int level,
            const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/* The data mover layer's log line, with the caller's file and line. */
#define DM_LOG(dmc, level, ...) dm_log((dmc), __FILE__, __LINE__, (level), __VA_ARGS__)

#endif
