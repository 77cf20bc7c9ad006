/*
 * file_io.h - local file objects of the data mover: open with identity
 * numbers, positioned reads and writes that never move the file position,
 * the submission record used by the page cache, shadow-file creation and the
 * conversion of path separators for names sent to the server.
 *
 * Errors are the FILE_ERR_ codes of dm_util.h. No function asserts on bad
 * input: a null or closed object gives FILE_ERR_NOFILE.
 */
#ifndef QV_FILE_IO_H
#define QV_FILE_IO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/stat.h>

#include "dm_util.h"

#define FILE_IO_MAGIC_IN_USE 0xFEEDFACEu
#define FILE_IO_MAGIC_FREE 0xDEADBEEFu

/* Longest file name kept in a file object (characters, without the NUL). */
#define FILE_IO_NAME_MAX 253

/* Submission types: an operation plus modifier bits. */
#define FILE_IO_WRITE 0
#define FILE_IO_READ 1
#define FILE_IO_OP_MASK 0x0F
#define FILE_IO_SWAP 0x10 /* use the swap companion instead of the main file */
#define FILE_IO_SYNC 0x20 /* perform and return; the record is not touched */

/* Operation codes stored in a submission record. */
#define FILE_IO_REQ_READ 0
#define FILE_IO_REQ_WRITE 1

/* Result of a record whose transfer has not finished. */
#define FILE_IO_INPROGRESS 10036

struct pcache_entry_t;

/* One open local file. Fields marked (pcache) are kept by the page cache
 * under its cache lock; nobody else writes them. */
struct file_io_t {
    int32_t fd;      /* main descriptor */
    int32_t swap_fd; /* swap companion, -1 until file_io_swap_open */
    int32_t oflags;  /* open flags given by the caller */
    int32_t hdr_sz;  /* bytes of header kept in hdr; page offsets are shifted by it */
    uint16_t fid;    /* process-wide 16-bit id taken at open */
    uint32_t gen;    /* process-wide generation taken at open */
    /* (pcache) pages bound to this file */
    int32_t pg_cnt;
    pcache_entry_t *pg_head;
    pcache_entry_t *pg_tail;
    /* First deferred error of the file (0 when none); use the helpers below. */
    std::atomic<int32_t> error;
    char name[FILE_IO_NAME_MAX + 1];
    struct stat stats; /* fstat at open; the DM client may overwrite st_size */
    uint32_t magic;
    unsigned char *hdr; /* hdr_sz bytes, owned by the object */
    std::mutex swap_lock;
};

/* Submission record. The page cache embeds one in each of its I/O records;
 * file_io_submit fills it for asynchronous submissions. */
struct file_io_req_t {
    int32_t fd;        /* descriptor used */
    int32_t op;        /* FILE_IO_REQ_READ or FILE_IO_REQ_WRITE */
    void *buf;
    uint32_t len;
    uint64_t off;
    file_io_t *f;
    int32_t result;    /* bytes moved, a negative FILE_ERR_ code, or FILE_IO_INPROGRESS */
    int32_t sys_errno; /* errno of a failed transfer, else 0 */
};

/*
 * Opens `name` with `oflags` (O_CLOEXEC is added; new files get mode 0600) and
 * reads `hdr_sz` header bytes from offset 0 (a shorter file leaves the rest
 * zero). Each open that reaches the identity step takes the next fid and gen.
 * Returns the object (freed by file_io_close) or null with *rc set:
 * FILE_ERR_OPEN (null or over-long name - errno ENAMETOOLONG -, negative
 * hdr_sz, or the open failed; errno tells why), FILE_ERR_NOMEM, FILE_ERR_STAT,
 * FILE_ERR_NOTFILE (not a regular file), FILE_ERR_HDRIO (header unreadable).
 * `rc` may be null.
 */
file_io_t *file_io_open(const char *name, int hdr_sz, int oflags, int *rc);

/*
 * Writes the header back when the file was opened read-write or with create
 * and hdr_sz is not 0, closes the descriptors and frees the object in every
 * case. Returns 0, FILE_ERR_HDRIO (header write failed) or FILE_ERR_NOFILE
 * (null or not an open object; nothing freed).
 */
int file_io_close(file_io_t *f);

/*
 * Positioned transfers with pread/pwrite, looping on short transfers and
 * EINTR; the file position never moves, so any number of threads may use
 * one object at once.
 * file_io_pread returns the bytes read (fewer than len only at end of file;
 * 0 at or beyond it, the rest of buf untouched); file_io_pwrite returns len.
 * Errors: FILE_ERR_NOFILE (bad object), FILE_ERR_IO (null buffer, len above
 * INT32_MAX, offset overflow, or the transfer failed), FILE_ERR_NOSPC and
 * FILE_ERR_NOMEM (the system said ENOSPC/EDQUOT or ENOMEM).
 */
int file_io_pread(file_io_t *f, void *buf, uint64_t off, size_t len);
int file_io_pwrite(file_io_t *f, const void *buf, uint64_t off, size_t len);

/*
 * Performs one transfer for the page cache: type is FILE_IO_READ or
 * FILE_IO_WRITE plus FILE_IO_SWAP / FILE_IO_SYNC. Without FILE_IO_SYNC the
 * record is filled (descriptor, operation, buffer, length, offset, file,
 * result, errno); with it `req` may be null. Other operations do nothing and
 * return 0. Returns what file_io_pread/pwrite return, or FILE_ERR_AOPEN
 * (FILE_IO_SWAP without an open companion), FILE_ERR_IO (null record or
 * buffer).
 */
int file_io_submit(file_io_req_t *req, file_io_t *f, int type, void *buf, uint64_t off,
                   uint32_t len);

/* Opens "<name>.swp" with the caller's open flags. Returns 0 (also when
 * already open), FILE_ERR_AOPEN or FILE_ERR_NOFILE. */
int file_io_swap_open(file_io_t *f);

/*
 * Copies `path` into buf with every backslash turned into a slash. Returns
 * buf, or null when an argument is null, buflen is 0, or the path does not
 * fit (buf then holds ""): a name is never cut.
 */
char *file_io_unix_path(const char *path, char *buf, size_t buflen);

/* Directory of shadow files: $TMPDIR (default /tmp) + "/dm/shadow".
 * Returns 0 or FILE_ERR_OPEN when it does not fit in buf. */
int file_io_shadow_dir(char *buf, size_t buflen);

/*
 * Creates every missing directory of `dir` (mode 0700) and a new file with a
 * unique name "<dir>/dmXXXXXX" (mkstemp), opened read-write, and returns its
 * object (header size 0, flags O_RDWR | O_CREAT). The name stays until the
 * caller removes it (unlink(f->name)); the file lives on through its
 * descriptor. Null with *rc = FILE_ERR_OPEN (errno set), FILE_ERR_NOMEM or
 * FILE_ERR_STAT on failure; `rc` may be null.
 */
file_io_t *file_io_shadow_create(const char *dir, int *rc);

/* Deferred error of a file: set keeps the first non-zero code and returns the
 * code now stored; get reads it; take reads and clears it. A null object
 * reads as FILE_ERR_NOFILE. */
int file_io_set_error(file_io_t *f, int code);
int file_io_get_error(const file_io_t *f);
int file_io_take_error(file_io_t *f);

/*
 * Test hook: when set, called before every system transfer with the
 * operation (FILE_IO_REQ_READ/WRITE), offset and length. Return 0 to go on,
 * a positive count to cut this transfer to that many bytes, or -errno to fail
 * it with that errno (-EINTR is retried like a real one). Null removes it.
 */
typedef int (*file_io_fault_hook_t)(void *ctx, int op, uint64_t off, size_t len);
void file_io_set_fault_hook(file_io_fault_hook_t hook, void *ctx);

#endif
