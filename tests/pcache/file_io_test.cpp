/*
 * Local file objects: open failures, identity numbers, positioned I/O with
 * short transfers and injected failures, headers, submission records, swap
 * companions, path conversion and shadow files.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_io.h"
#include "test_util.h"

namespace {

/* What the fault hook does: cut transfers, fail one of them, count calls. */
struct fault_plan_t {
    int chunk = 0;       /* > 0: at most this many bytes per system call */
    int fail_errno = 0;  /* errno injected at call number fail_at */
    int fail_at = 0;     /* 1-based; 0: never */
    std::atomic<int> calls{0};
};

// Counts every call. The call numbered fail_at returns the negated errno, and any other call
// returns chunk. For example, with chunk 100 and fail_at 4, calls 1 to 3 pass 100 bytes each and
// call 4 fails with -EINTR.
int plan_hook(void *ctx, int, uint64_t, size_t)
{
    fault_plan_t *p = static_cast<fault_plan_t *>(ctx);
    int n = ++p->calls;
    if (p->fail_at != 0 && n == p->fail_at)
        return -p->fail_errno;
    return p->chunk;
}

// The hook is set with no file argument, so it covers every file object until the destructor
// clears it, even when an assertion leaves the scope early.
struct hook_guard {
    explicit hook_guard(fault_plan_t *p) { file_io_set_fault_hook(plan_hook, p); }
    ~hook_guard() { file_io_set_fault_hook(nullptr, nullptr); }
};

// i*31 repeats every 256 bytes, so i>>8 shifts each 256-byte run. With seed 1, byte 0 is 7 and
// byte 256 is 8.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return v;
}

// A failed open is recorded as a test failure and returns null, so callers still need ASSERT_NE
// before use.
file_io_t *open_new(const std::string &path, int hdr_sz = 0)
{
    int rc = -1;
    file_io_t *f = file_io_open(path.c_str(), hdr_sz, O_RDWR | O_CREAT, &rc);
    EXPECT_EQ(rc, 0) << path;
    return f;
}

TEST(FileIo, open_failures)
{
    qvtest::temp_dir dir;
    std::string too_long(FILE_IO_NAME_MAX + 1, 'a');
    std::string missing = dir.file("missing");
    struct row_t {
        const char *what;
        const char *name;
        int hdr_sz;
        int flags;
        int rc;
        int err; /* errno expected, 0: not checked */
    } rows[] = {
        {"directory", dir.path().c_str(), 0, O_RDONLY, FILE_ERR_NOTFILE, 0},
        {"missing", missing.c_str(), 0, O_RDWR, FILE_ERR_OPEN, ENOENT},
        {"over-long name", too_long.c_str(), 0, O_RDWR | O_CREAT, FILE_ERR_OPEN, ENAMETOOLONG},
        {"null name", nullptr, 0, O_RDWR, FILE_ERR_OPEN, 0},
        {"negative header", missing.c_str(), -1, O_RDWR | O_CREAT, FILE_ERR_OPEN, 0},
    };
    for (const row_t &r : rows) {
        int rc = 0;
        // errno is reset so a value left from an earlier row cannot pass the check.
        errno = 0;
        EXPECT_EQ(file_io_open(r.name, r.hdr_sz, r.flags, &rc), nullptr) << r.what;
        EXPECT_EQ(rc, r.rc) << r.what;
        if (r.err != 0) {
            EXPECT_EQ(errno, r.err) << r.what;
        }
    }
    // The negative-header row used O_CREAT, yet the file does not exist: that open was refused
    // before any file was made.
    EXPECT_FALSE(qvtest::file_exists(missing));
    file_io_t *made = file_io_open(missing.c_str(), 0, O_RDWR | O_CREAT, nullptr); /* rc optional */
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(file_io_close(made), 0);
}

TEST(FileIo, identity_and_name_limit)
{
    qvtest::temp_dir dir;
    std::string path = dir.file("f");
    file_io_t *a = open_new(path);
    file_io_t *b = open_new(path);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two opens of one path still get distinct fid and gen values.
    EXPECT_NE(a->fid, b->fid);
    EXPECT_NE(a->gen, b->gen);
    EXPECT_STREQ(a->name, path.c_str());
    EXPECT_EQ(a->magic, FILE_IO_MAGIC_IN_USE);
    // swap_fd stays -1 until file_io_swap_open is called.
    EXPECT_EQ(a->swap_fd, -1);
    EXPECT_EQ(file_io_close(a), 0);
    EXPECT_EQ(file_io_close(b), 0);

    /* a name of exactly the limit is kept whole */
    std::string exact = dir.path() + "/";
    // The padding makes the path exactly FILE_IO_NAME_MAX long, one byte shorter than the
    // over-long name refused in open_failures.
    exact += std::string(FILE_IO_NAME_MAX - exact.size(), 'n');
    ASSERT_EQ(exact.size(), (size_t)FILE_IO_NAME_MAX);
    file_io_t *c = open_new(exact);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, exact.c_str());
    EXPECT_EQ(file_io_close(c), 0);
}

TEST(FileIo, round_trips_at_offsets)
{
    qvtest::temp_dir dir;
    file_io_t *f = open_new(dir.file("data"));
    ASSERT_NE(f, nullptr);
    struct row_t {
        uint64_t off;
        size_t len;
    } rows[] = {{0, 1}, {4095, 2}, {(1u << 20) + 7, 300000}, {1ull << 33, 4096}, {17, 0}};
    unsigned seed = 1;
    for (const row_t &r : rows) {
        std::vector<unsigned char> data = pattern(r.len, seed++);
        EXPECT_EQ(file_io_pwrite(f, data.data(), r.off, r.len), (int)r.len) << r.off;
        // The spare byte keeps a real buffer when len is 0.
        std::vector<unsigned char> back(r.len + 1, 0xEE);
        EXPECT_EQ(file_io_pread(f, back.data(), r.off, r.len), (int)r.len) << r.off;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << r.off;
    }
    /* the file position never moved */
    EXPECT_EQ(lseek(f->fd, 0, SEEK_CUR), 0);

    /* at and across the end of the file */
    uint64_t end = (1ull << 33) + 4096;
    // end is where the 8 GiB block finishes. A read there returns 0 and leaves the buffer as
    // filled, and a read starting 10 bytes earlier returns only those 10.
    std::vector<unsigned char> buf(100, 0xAB);
    EXPECT_EQ(file_io_pread(f, buf.data(), end, buf.size()), 0);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(file_io_pread(f, buf.data(), end - 10, buf.size()), 10);
    EXPECT_EQ(buf[10], 0xAB);
    EXPECT_EQ(file_io_close(f), 0);
}

TEST(FileIo, short_transfers_and_failures)
{
    qvtest::temp_dir dir;
    file_io_t *f = open_new(dir.file("data"));
    ASSERT_NE(f, nullptr);
    struct row_t {
        const char *what;
        int chunk, fail_errno, fail_at;
        int rc;         /* of the write */
        int min_calls;  /* system calls the write needed at least */
    } rows[] = {
        {"7-byte transfers", 7, 0, 0, 1000, 143},
        {"one interrupted call", 0, EINTR, 1, 1000, 2},
        {"interrupted mid-way", 100, EINTR, 4, 1000, 11},
        {"disk full", 0, ENOSPC, 1, FILE_ERR_NOSPC, 1},
        {"quota after a short write", 300, EDQUOT, 2, FILE_ERR_NOSPC, 2},
        {"out of memory", 0, ENOMEM, 1, FILE_ERR_NOMEM, 1},
        {"i/o error", 0, EIO, 1, FILE_ERR_IO, 1},
    };
    unsigned seed = 10;
    // min_calls follows from the plan. 1000 bytes in 7-byte cuts need 143 calls. "Interrupted
    // mid-way" writes 300 bytes in three calls, fails the fourth, then needs seven more, 11 in
    // all. "Quota" writes 300 bytes, then fails call 2 with EDQUOT, which maps to FILE_ERR_NOSPC.
    for (const row_t &r : rows) {
        std::vector<unsigned char> data = pattern(1000, seed++);
        fault_plan_t plan;
        plan.chunk = r.chunk;
        plan.fail_errno = r.fail_errno;
        plan.fail_at = r.fail_at;
        {
            hook_guard g(&plan);
            // The block ends right after the write, so the hook is cleared before the checks.
            EXPECT_EQ(file_io_pwrite(f, data.data(), 5, data.size()), r.rc) << r.what;
        }
        EXPECT_GE(plan.calls.load(), r.min_calls) << r.what;
        // Only complete writes are read back, under a fresh plan with the same cuts and failure,
        // so pread must also retry EINTR and join short reads.
        if (r.rc < 0)
            continue;
        fault_plan_t rplan;
        rplan.chunk = r.chunk;
        rplan.fail_errno = r.fail_errno;
        rplan.fail_at = r.fail_at;
        std::vector<unsigned char> back(1000);
        hook_guard g(&rplan);
        EXPECT_EQ(file_io_pread(f, back.data(), 5, back.size()), 1000) << r.what;
        EXPECT_EQ(back, data) << r.what;
    }
    EXPECT_EQ(file_io_close(f), 0);
}

TEST(FileIo, errno_mapping_of_asynchronous_failures)
{
    struct row_t {
        int err, code;
    } rows[] = {{ENOMEM, FILE_ERR_NOMEM}, {ENOSPC, FILE_ERR_NOSPC}, {EIO, FILE_ERR_AIO},
                {0, FILE_ERR_AIO}};
    // Failures reported later map EIO, and even 0, to FILE_ERR_AIO, while the synchronous path
    // returned FILE_ERR_IO for EIO.
    for (const row_t &r : rows)
        EXPECT_EQ(file_errno_to_err(r.err), r.code) << r.err;
}

TEST(FileIo, bad_arguments)
{
    qvtest::temp_dir dir;
    file_io_t *f = open_new(dir.file("data"));
    ASSERT_NE(f, nullptr);
    char b[8] = {};
    struct row_t {
        const char *what;
        int got, want;
    } rows[] = {
        {"pread null file", file_io_pread(nullptr, b, 0, 1), FILE_ERR_NOFILE},
        {"pwrite null file", file_io_pwrite(nullptr, b, 0, 1), FILE_ERR_NOFILE},
        {"pread null buffer", file_io_pread(f, nullptr, 0, 1), FILE_ERR_IO},
        {"length above int32", file_io_pread(f, b, 0, (size_t)INT32_MAX + 1), FILE_ERR_IO},
        {"offset overflow", file_io_pwrite(f, b, UINT64_MAX - 2, 8), FILE_ERR_IO},
        {"close null", file_io_close(nullptr), FILE_ERR_NOFILE},
        {"swap null", file_io_swap_open(nullptr), FILE_ERR_NOFILE},
        {"submit null record", file_io_submit(nullptr, f, FILE_IO_READ, b, 0, 1), FILE_ERR_IO},
    };
    // Every call in the table ran while the array was built, so the loop only compares. The offset
    // row is refused because UINT64_MAX - 2 plus 8 bytes overflows 64 bits.
    for (const row_t &r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(file_io_close(f), 0);
}

TEST(FileIo, shared_descriptor_across_threads)
{
    qvtest::temp_dir dir;
    file_io_t *f = open_new(dir.file("data"));
    ASSERT_NE(f, nullptr);
    const int threads = 4, blocks = 32, bsz = 4096;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([f, t] {
            for (int i = 0; i < blocks; i++) {
                // Thread t writes blocks t, t+4, t+8 and so on, each seeded with its block number.
                // For example, thread 1 in round 2 writes block 9 at offset 36864.
                std::vector<unsigned char> d = pattern(bsz, (unsigned)(i * threads + t));
                file_io_pwrite(f, d.data(), (uint64_t)(i * threads + t) * bsz, bsz);
            }
        });
    for (std::thread &t : ts)
        t.join();
    // Reading every block back shows the concurrent writes neither overlapped nor landed at
    // another offset.
    for (int k = 0; k < threads * blocks; k++) {
        std::vector<unsigned char> back(bsz);
        ASSERT_EQ(file_io_pread(f, back.data(), (uint64_t)k * bsz, bsz), bsz);
        ASSERT_EQ(back, pattern(bsz, (unsigned)k)) << k;
    }
    EXPECT_EQ(file_io_close(f), 0);
}

TEST(FileIo, header_kept_in_memory)
{
    qvtest::temp_dir dir;
    std::string path = dir.file("hdr");
    qvtest::write_file(path, "HEADER-0123456789-body");
    struct row_t {
        int flags;
        const char *after; /* file content after changing the header and closing */
    } rows[] = {
        {O_RDONLY, "HEADER-0123456789-body"},
        {O_RDWR, "header-0123456789-body"},
    };
    for (const row_t &r : rows) {
        int rc = -1;
        // Opening with header size 7 reads the first 7 bytes into f->hdr. Close writes the changed
        // copy back only when the file was opened O_RDWR.
        file_io_t *f = file_io_open(path.c_str(), 7, r.flags, &rc);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(memcmp(f->hdr, "HEADER-", 7), 0);
        memcpy(f->hdr, "header-", 7);
        EXPECT_EQ(file_io_close(f), 0);
        EXPECT_EQ(qvtest::read_file(path), r.after) << r.flags;
    }
    /* header size 0: nothing read or written */
    std::string empty = dir.file("empty");
    file_io_t *f = open_new(empty, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_io_close(f), 0);
    EXPECT_EQ(qvtest::read_file(empty), "");
}

TEST(FileIo, submission_records_and_swap)
{
    qvtest::temp_dir dir;
    std::string path = dir.file("main");
    file_io_t *f = open_new(path);
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> data = pattern(512, 3);

    file_io_req_t req;
    memset(&req, 0, sizeof req);
    // With a record, the submit fills in descriptor, operation, length, offset, owner and result,
    // and returns the byte count.
    EXPECT_EQ(file_io_submit(&req, f, FILE_IO_WRITE, data.data(), 100, 512), 512);
    EXPECT_EQ(req.fd, f->fd);
    EXPECT_EQ(req.op, FILE_IO_REQ_WRITE);
    EXPECT_EQ(req.len, 512u);
    EXPECT_EQ(req.off, 100u);
    EXPECT_EQ(req.f, f);
    EXPECT_EQ(req.result, 512);

    std::vector<unsigned char> back(512);
    // Without a record, the read still takes place and returns its count.
    EXPECT_EQ(file_io_submit(nullptr, f, FILE_IO_READ | FILE_IO_SYNC, back.data(), 100, 512), 512);
    EXPECT_EQ(back, data);
    EXPECT_EQ(file_io_submit(&req, f, 5, back.data(), 0, 1), 0); /* unknown operation */

    /* the swap companion takes the transfer, not the main file */
    EXPECT_EQ(file_io_submit(&req, f, FILE_IO_WRITE | FILE_IO_SWAP, data.data(), 0, 8),
              FILE_ERR_AOPEN);
    // Before the companion exists, a swap transfer is refused. Opening it twice succeeds both
    // times and creates it beside the main file with a .swp suffix.
    EXPECT_EQ(file_io_swap_open(f), 0);
    EXPECT_EQ(file_io_swap_open(f), 0);
    EXPECT_TRUE(qvtest::file_exists(path + ".swp"));
    EXPECT_EQ(file_io_submit(&req, f, FILE_IO_WRITE | FILE_IO_SWAP, data.data(), 0, 8), 8);
    EXPECT_EQ(req.fd, f->swap_fd);
    EXPECT_EQ(qvtest::read_file(path + ".swp"), std::string(data.begin(), data.begin() + 8));
    // 612 is the 100-byte offset plus the 512 bytes written earlier, so the 8-byte swap write did
    // not grow the main file.
    EXPECT_EQ(qvtest::read_file(path).size(), 612u);
    EXPECT_EQ(file_io_close(f), 0);
}

// Backslashes become slashes. A 16-byte buffer holds 15 characters plus the terminator, and 16
// characters are refused rather than cut. A zero length, a null input or a null buffer gives null.
TEST(FileIo, unix_path)
{
    char buf[16];
    struct row_t {
        const char *in;
        size_t buflen;
        const char *out; /* null: refused */
    } rows[] = {
        {"C:\\dm\\img\\f1", sizeof buf, "C:/dm/img/f1"},
        {"a/b\\c", sizeof buf, "a/b/c"},
        {"", sizeof buf, ""},
        {"0123456789abcde", 16, "0123456789abcde"}, /* exactly fits */
        {"0123456789abcdef", 16, nullptr},          /* one too long: never cut */
        {"x", 0, nullptr},
        {nullptr, sizeof buf, nullptr},
    };
    for (const row_t &r : rows) {
        char *got = file_io_unix_path(r.in, buf, r.buflen);
        if (r.out == nullptr) {
            EXPECT_EQ(got, nullptr) << (r.in ? r.in : "(null)");
        } else {
            ASSERT_EQ(got, buf) << r.in;
            EXPECT_STREQ(buf, r.out);
        }
    }
    EXPECT_EQ(file_io_unix_path("a", nullptr, 4), nullptr);
}

TEST(FileIo, shadow_files)
{
    qvtest::temp_dir dir;
    char sdir[256];
    struct row_t {
        const char *tmpdir;
        std::string want;
    } rows[] = {
        {dir.path().c_str(), dir.path() + "/dm/shadow"},
        {nullptr, "/tmp/dm/shadow"},
        {"", "/tmp/dm/shadow"},
    };
    // The shadow directory is TMPDIR followed by /dm/shadow, or /tmp/dm/shadow when TMPDIR is
    // unset or empty. A 4-byte buffer is too small and gives FILE_ERR_OPEN.
    for (const row_t &r : rows) {
        qvtest::env_override env("TMPDIR", r.tmpdir);
        EXPECT_EQ(file_io_shadow_dir(sdir, sizeof sdir), 0);
        EXPECT_EQ(std::string(sdir), r.want);
    }
    EXPECT_EQ(file_io_shadow_dir(sdir, 4), FILE_ERR_OPEN);

    std::string where = dir.path() + "/a/b/dm/shadow";
    int rc = -1;
    // Creation makes the missing a and b directories and a file whose name begins with where +
    // "/dm". Two calls give different names.
    file_io_t *x = file_io_shadow_create(where.c_str(), &rc);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(rc, 0);
    file_io_t *y = file_io_shadow_create(where.c_str(), &rc);
    ASSERT_NE(y, nullptr);
    EXPECT_STRNE(x->name, y->name);
    EXPECT_EQ(std::string(x->name).rfind(where + "/dm", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(where.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    /* the name goes at once; the file lives on through the descriptor */
    EXPECT_EQ(unlink(x->name), 0);
    EXPECT_EQ(file_io_pwrite(x, "abc", 10, 3), 3);
    char b[3];
    EXPECT_EQ(file_io_pread(x, b, 10, 3), 3);
    EXPECT_EQ(memcmp(b, "abc", 3), 0);
    EXPECT_EQ(file_io_close(x), 0);
    EXPECT_EQ(unlink(y->name), 0);
    EXPECT_EQ(file_io_close(y), 0);

    std::string blocked = dir.file("plain");
    qvtest::write_file(blocked, "x");
    // A regular file in the way makes the directory impossible, and a 300-character path is
    // refused. Both report FILE_ERR_OPEN.
    EXPECT_EQ(file_io_shadow_create((blocked + "/sub").c_str(), &rc), nullptr);
    EXPECT_EQ(rc, FILE_ERR_OPEN);
    EXPECT_EQ(file_io_shadow_create(std::string(300, 'd').c_str(), &rc), nullptr);
    EXPECT_EQ(rc, FILE_ERR_OPEN);
}

TEST(FileIo, deferred_error_keeps_the_first)
{
    qvtest::temp_dir dir;
    file_io_t *f = open_new(dir.file("e"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_io_get_error(f), 0);
    // set_error keeps the first error and returns it on later calls. take_error returns it and
    // clears the slot to 0.
    EXPECT_EQ(file_io_set_error(f, FILE_ERR_NOSPC), FILE_ERR_NOSPC);
    EXPECT_EQ(file_io_set_error(f, FILE_ERR_AIO), FILE_ERR_NOSPC);
    EXPECT_EQ(file_io_take_error(f), FILE_ERR_NOSPC);
    EXPECT_EQ(file_io_get_error(f), 0);
    EXPECT_EQ(file_io_get_error(nullptr), FILE_ERR_NOFILE);
    EXPECT_EQ(file_io_close(f), 0);
}

} // namespace
