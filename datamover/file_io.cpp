/*
 * file_io.cpp - local file objects of the data mover (shadow files and the
 * page cache's backing files) over POSIX descriptors.
 *
 * Positioned I/O uses pread/pwrite only, so several threads may share one
 * descriptor; every transfer loops until done, end of file or a real error.
 */
#include "file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Process-wide identity counters; each wrap_fd that gets past fstat takes one of each, and
// fetch_add gives concurrent opens distinct values. The 16-bit fid wraps after 65536 takes, so
// code that must tell objects apart also compares gen.
std::atomic<uint16_t> g_next_fid{0};
std::atomic<uint32_t> g_next_gen{0};

// Test fault hook and its context, loaded by xfer before every system call; file_io_set_fault_hook
// stores them in a fixed order.
std::atomic<file_io_fault_hook_t> g_fault_hook{nullptr};
std::atomic<void *> g_fault_ctx{nullptr};

// Accepts only a non-null object whose magic wrap_fd set as its last step, so a half-built object
// never passes.
bool file_ok(const file_io_t *f) { return f != nullptr && f->magic == FILE_IO_MAGIC_IN_USE; }

void set_rc(int *rc, int v)
{
    if (rc != nullptr)
        *rc = v;
}

/* errno of a failed transfer -> file code. */
int xfer_errno_to_err(int e)
{
    // ENOSPC and EDQUOT both mean the disk or quota is full and share one code; everything other
    // than ENOMEM becomes the generic FILE_ERR_IO.
    if (e == ENOSPC || e == EDQUOT)
        return FILE_ERR_NOSPC;
    if (e == ENOMEM)
        return FILE_ERR_NOMEM;
    return FILE_ERR_IO;
}

/*
 * Moves len bytes at off through fd. Returns the bytes moved (a read stops
 * early only at end of file) or a negative code with *err set.
 */
int64_t xfer(int fd, int op, void *buf, uint64_t off, size_t len, int *err)
{
    *err = 0;
    // A zero-length transfer succeeds before the buffer check, so a null buffer is accepted when
    // len is 0, as long as the offset still fits a signed 64-bit file offset.
    if (len == 0 && off <= (uint64_t)INT64_MAX)
        return 0;
    // len is capped at INT32_MAX so the count fits the int that file_io_pread/pwrite return, and
    // off + len must stay within INT64_MAX so every off + done is a valid off_t; len 4096 with off
    // INT64_MAX - 100 is refused.
    if (buf == nullptr || len > (size_t)INT32_MAX || off > (uint64_t)INT64_MAX - len) {
        *err = EINVAL;
        return FILE_ERR_IO;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    // Each pass moves what remains, from p + done at off + done, so a short transfer simply
    // continues where it stopped.
    while (done < len) {
        size_t want = len - done;
        file_io_fault_hook_t hook = g_fault_hook.load(std::memory_order_acquire);
        int h = 0;
        if (hook != nullptr) {
            // A positive hook answer smaller than the remaining count shortens this pass only; an
            // answer of want or more leaves it whole.
            h = hook(g_fault_ctx.load(std::memory_order_acquire), op, off + done, want);
            if (h > 0 && (size_t)h < want)
                want = (size_t)h;
        }
        ssize_t n = -1;
        // A negative hook answer skips the system call: n stays -1 and errno is set, so the code
        // below treats it exactly like a real failure, including the EINTR retry.
        if (h < 0)
            errno = -h;
        else if (op == FILE_IO_REQ_READ)
            n = pread(fd, p + done, want, (off_t)(off + done));
        else
            n = pwrite(fd, p + done, want, (off_t)(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            // The raw errno goes up through *err and the mapped FILE_ERR_ code as the return
            // value.
            return xfer_errno_to_err(errno);
        }
        if (n == 0) {
            // A read of 0 bytes is end of file and returns done so far, so a read starting past
            // the end yields 0 and leaves buf untouched.
            if (op == FILE_IO_REQ_READ)
                break; /* end of file */
            *err = EIO; /* a write that moves nothing would loop for ever */
            return FILE_ERR_IO;
        }
        done += (size_t)n;
    }
    return (int64_t)done;
}

/* Builds an object around an open descriptor; closes fd on failure. */
file_io_t *wrap_fd(int fd, const char *name, int hdr_sz, int oflags, int *rc)
{
    // Value-initialised, so fields not set below start zeroed; the header buffer is zero-filled
    // too, which is why a file shorter than hdr_sz leaves the rest of hdr zero.
    file_io_t *f = new (std::nothrow) file_io_t();
    unsigned char *hdr = nullptr;
    if (f != nullptr && hdr_sz > 0)
        hdr = new (std::nothrow) unsigned char[(size_t)hdr_sz]();
    // fd belongs to this function from entry: every failure path closes it, so callers never close
    // it themselves.
    if (f == nullptr || (hdr_sz > 0 && hdr == nullptr)) {
        delete f;
        close(fd);
        set_rc(rc, FILE_ERR_NOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    f->swap_fd = -1;
    f->oflags = oflags;
    f->hdr_sz = hdr_sz;
    f->hdr = hdr;
    f->error.store(0);
    // Both callers keep names within FILE_IO_NAME_MAX characters, so the copy fits name without
    // cutting.
    snprintf(f->name, sizeof f->name, "%s", name);

    int fail = 0;
    int saved = 0;
    if (fstat(fd, &f->stats) != 0) {
        fail = FILE_ERR_STAT;
        saved = errno;
    } else {
        // The identity numbers are consumed even when the checks below then reject the file.
        f->fid = g_next_fid.fetch_add(1);
        f->gen = g_next_gen.fetch_add(1);
        if (!S_ISREG(f->stats.st_mode)) {
            fail = FILE_ERR_NOTFILE;
            saved = EINVAL;
        } else if (hdr_sz > 0) {
            int err = 0;
            // Only a negative result fails; a short header read is not an error.
            if (xfer(fd, FILE_IO_REQ_READ, hdr, 0, (size_t)hdr_sz, &err) < 0) {
                fail = FILE_ERR_HDRIO;
                saved = err;
            }
        }
    }
    if (fail != 0) {
        close(fd);
        delete[] hdr;
        delete f;
        set_rc(rc, fail);
        // errno is restored after close and the frees so the caller sees the cause of the failure,
        // not a side effect of cleanup.
        errno = saved;
        return nullptr;
    }
    // Set last, so file_ok and the page cache reject the object until it is complete.
    f->magic = FILE_IO_MAGIC_IN_USE;
    set_rc(rc, 0);
    return f;
}

} // namespace

file_io_t *file_io_open(const char *name, int hdr_sz, int oflags, int *rc)
{
    if (name == nullptr || hdr_sz < 0) {
        set_rc(rc, FILE_ERR_OPEN);
        errno = EINVAL;
        return nullptr;
    }
    if (strlen(name) > FILE_IO_NAME_MAX) {
        set_rc(rc, FILE_ERR_OPEN);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // O_CLOEXEC keeps the descriptor out of child processes; mode 0600 matters only when oflags
    // has O_CREAT. On failure errno from open is left for the caller.
    int fd = open(name, oflags | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_rc(rc, FILE_ERR_OPEN);
        return nullptr;
    }
    return wrap_fd(fd, name, hdr_sz, oflags, rc);
}

int file_io_close(file_io_t *f)
{
    if (!file_ok(f))
        return FILE_ERR_NOFILE;
    int rc = 0;
    int acc = f->oflags & O_ACCMODE;
    // The header is written back for O_RDWR and for any open with O_CREAT, including O_WRONLY |
    // O_CREAT; a read-only open never writes it.
    if (f->hdr_sz > 0 && (acc == O_RDWR || (f->oflags & O_CREAT) != 0)) {
        int err = 0;
        // A short write counts as failure: all hdr_sz bytes must reach offset 0.
        if (xfer(f->fd, FILE_IO_REQ_WRITE, f->hdr, 0, (size_t)f->hdr_sz, &err) != f->hdr_sz)
            rc = FILE_ERR_HDRIO;
    }
    // Descriptors are closed and the object freed even after a failed header write; that failure
    // shows only in rc.
    close(f->fd);
    if (f->swap_fd >= 0)
        close(f->swap_fd);
    f->magic = FILE_IO_MAGIC_FREE;
    delete[] f->hdr;
    delete f;
    return rc;
}

int file_io_pread(file_io_t *f, void *buf, uint64_t off, size_t len)
{
    if (!file_ok(f))
        return FILE_ERR_NOFILE;
    int err = 0;
    // Narrowing to int is exact because xfer refuses len above INT32_MAX; the raw errno is dropped
    // here.
    return (int)xfer(f->fd, FILE_IO_REQ_READ, buf, off, len, &err);
}

int file_io_pwrite(file_io_t *f, const void *buf, uint64_t off, size_t len)
{
    if (!file_ok(f))
        return FILE_ERR_NOFILE;
    int err = 0;
    return (int)xfer(f->fd, FILE_IO_REQ_WRITE, const_cast<void *>(buf), off, len, &err);
}

int file_io_submit(file_io_req_t *req, file_io_t *f, int type, void *buf, uint64_t off,
                   uint32_t len)
{
    if (!file_ok(f))
        return FILE_ERR_NOFILE;
    int op = type & FILE_IO_OP_MASK;
    // Any other operation is a no-op returning 0 that leaves the record untouched.
    if (op != FILE_IO_READ && op != FILE_IO_WRITE)
        return 0;
    bool sync = (type & FILE_IO_SYNC) != 0;
    if (buf == nullptr || (!sync && req == nullptr))
        return FILE_ERR_IO;
    int fd = f->fd;
    if ((type & FILE_IO_SWAP) != 0) {
        // swap_fd is read under swap_lock because file_io_swap_open sets it under the same lock.
        std::lock_guard<std::mutex> g(f->swap_lock);
        fd = f->swap_fd;
    }
    // Submission types and record codes number read and write oppositely (FILE_IO_READ is 1,
    // FILE_IO_REQ_READ is 0), so the value is translated.
    int rop = (op == FILE_IO_READ) ? FILE_IO_REQ_READ : FILE_IO_REQ_WRITE;
    int err = 0;
    // The transfer has ended before the record is filled, so the record holds the finished
    // transfer's result.
    int rc = (fd < 0) ? FILE_ERR_AOPEN : (int)xfer(fd, rop, buf, off, len, &err);
    if (!sync) {
        req->fd = fd;
        req->op = rop;
        req->buf = buf;
        req->len = len;
        req->off = off;
        req->f = f;
        req->result = rc;
        req->sys_errno = err;
    }
    return rc;
}

int file_io_swap_open(file_io_t *f)
{
    if (!file_ok(f))
        return FILE_ERR_NOFILE;
    // The lock makes concurrent calls open the companion once; a later caller sees swap_fd set and
    // returns 0.
    std::lock_guard<std::mutex> g(f->swap_lock);
    if (f->swap_fd >= 0)
        return 0;
    char sname[256];
    // The companion name must fit 256 bytes: a 252-character name plus ".swp" needs 257 and is
    // refused.
    int n = snprintf(sname, sizeof sname, "%s.swp", f->name);
    if (n < 0 || (size_t)n >= sizeof sname)
        return FILE_ERR_AOPEN;
    // The caller's open flags are reused, so without O_CREAT the companion must already exist.
    int fd = open(sname, f->oflags | O_CLOEXEC, 0600);
    if (fd < 0)
        return FILE_ERR_AOPEN;
    f->swap_fd = fd;
    return 0;
}

char *file_io_unix_path(const char *path, char *buf, size_t buflen)
{
    if (path == nullptr || buf == nullptr || buflen == 0)
        return nullptr;
    size_t n = strlen(path);
    // The path and its NUL must fit: a 3-character path needs buflen 4 or more.
    if (n >= buflen) {
        buf[0] = '\0';
        return nullptr;
    }
    for (size_t i = 0; i < n; i++)
        buf[i] = (path[i] == '\\') ? '/' : path[i];
    buf[n] = '\0';
    return buf;
}

int file_io_shadow_dir(char *buf, size_t buflen)
{
    if (buf == nullptr || buflen == 0)
        return FILE_ERR_OPEN;
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    if (base == nullptr || base[0] == '\0')
        base = "/tmp";
    int n = snprintf(buf, buflen, "%s/dm/shadow", base);
    if (n < 0 || (size_t)n >= buflen) {
        buf[0] = '\0';
        return FILE_ERR_OPEN;
    }
    return 0;
}

file_io_t *file_io_shadow_create(const char *dir, int *rc)
{
    if (dir == nullptr || dir[0] == '\0') {
        set_rc(rc, FILE_ERR_OPEN);
        errno = EINVAL;
        return nullptr;
    }
    std::string d = dir;
    // Trailing slashes are dropped but a lone "/" is kept, so "/var/tmp/" and "/var/tmp" give the
    // same template.
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    /* every prefix before a slash, then the directory itself */
    for (size_t pos = d.find('/', 1);; pos = d.find('/', pos + 1)) {
        // The search starts at index 1 so a leading slash gives no empty prefix: "/var/tmp/dm"
        // yields "/var", "/var/tmp", then "/var/tmp/dm"; a relative "a/b" yields "a" and "a/b".
        std::string prefix = (pos == std::string::npos) ? d : d.substr(0, pos);
        // An existing directory is accepted, so shared parents and repeated calls work; any other
        // mkdir failure aborts with its errno.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            set_rc(rc, FILE_ERR_OPEN);
            return nullptr;
        }
        if (pos == std::string::npos)
            break;
    }
    std::string tmpl = d + "/dmXXXXXX";
    // Keeps the memcpy below within name, which holds FILE_IO_NAME_MAX characters plus the NUL.
    if (tmpl.size() > FILE_IO_NAME_MAX) {
        set_rc(rc, FILE_ERR_OPEN);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char name[FILE_IO_NAME_MAX + 1];
    memcpy(name, tmpl.c_str(), tmpl.size() + 1);
    // mkostemp replaces the six X characters in place and creates the file exclusively, so name
    // then holds the real path.
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        set_rc(rc, FILE_ERR_OPEN);
        return nullptr;
    }
    // On failure wrap_fd has already closed fd; only the directory entry remains, removed below
    // with errno saved around unlink.
    file_io_t *f = wrap_fd(fd, name, 0, O_RDWR | O_CREAT, rc);
    if (f == nullptr) {
        int saved = errno;
        unlink(name);
        errno = saved;
    }
    return f;
}

int file_io_set_error(file_io_t *f, int code)
{
    if (f == nullptr)
        return FILE_ERR_NOFILE;
    if (code == 0)
        return f->error.load();
    int32_t current = 0;
    // The exchange succeeds only while no error is stored, so the first non-zero code wins and
    // later callers get back the one already there.
    if (f->error.compare_exchange_strong(current, code))
        return code;
    return current;
}

int file_io_get_error(const file_io_t *f)
{
    if (f == nullptr)
        return FILE_ERR_NOFILE;
    return f->error.load();
}

int file_io_take_error(file_io_t *f)
{
    if (f == nullptr)
        return FILE_ERR_NOFILE;
    // Reading and clearing in one atomic exchange means a concurrently set error is either
    // returned now or kept for the next call.
    return f->error.exchange(0);
}

void file_io_set_fault_hook(file_io_fault_hook_t hook, void *ctx)
{
    // ctx is published before the hook with release order, so an xfer that acquires the new hook
    // also sees its context.
    g_fault_ctx.store(ctx, std::memory_order_release);
    g_fault_hook.store(hook, std::memory_order_release);
}
