/*
 * sim_velt_store.cpp - the deduplicating chunk store of the simulated
 * appliance (sim_velt_store.h): pack files and their SQLite index, recipes,
 * holds, extent maps and the garbage collection.
 */
#include "sim_velt_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "sim_sql.h"
#include "velt2.h"

namespace {

/* Small packs, so that a delete frees whole packs and a rewrite of a
 * half-used one needs little room. */
const uint64_t PACK_MAX = 16ull << 20;
/* Room the store keeps for itself (the file DIR/reserve): what the
 * collection needs on a full disk, a half-used pack's rewrite and the
 * index's log, given up when the disk is full and taken back after. */
const uint64_t RESERVE = 16ull << 20;
/* Room the reserve leaves free when it is taken back on a full disk. */
const uint64_t RESERVE_SPARE = 256ull << 10;
/* Room a pack rewrite leaves free besides the bytes it moves. */
const uint64_t REWRITE_SLACK = 4ull << 20;

int g_crash_at = 0;

/* A point where a crash tests the store's write order. */
void step()
{
    if (g_crash_at > 0 && --g_crash_at == 0)
        _exit(137);
}

/* chunk.id is the chunk's key: its namespace's 32 bytes, then its 32-byte
 * id (sim_velt_chunk_key); recipe.ns the namespace of a BLOB; meta holds
 * the naming scheme the store was made with. */
const char *const SCHEMA =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunk(id BLOB PRIMARY KEY, pack INTEGER NOT NULL,"
    " off INTEGER NOT NULL, stored INTEGER NOT NULL, raw INTEGER NOT NULL,"
    " codec INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS chunk_pack ON chunk(pack);"
    "CREATE TABLE IF NOT EXISTS recipe(tag BLOB PRIMARY KEY, length INTEGER NOT NULL,"
    " mode INTEGER NOT NULL, profile TEXT NOT NULL, body BLOB NOT NULL,"
    " created INTEGER NOT NULL, ns BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS hold(image INTEGER NOT NULL, tag BLOB NOT NULL,"
    " count INTEGER NOT NULL, PRIMARY KEY(image, tag)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS extent(image INTEGER NOT NULL, img_off INTEGER NOT NULL,"
    " tag BLOB NOT NULL, tag_off INTEGER NOT NULL, len INTEGER NOT NULL,"
    " PRIMARY KEY(image, img_off)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS figures(image INTEGER PRIMARY KEY, input INTEGER NOT NULL,"
    " uniq INTEGER NOT NULL);";

/* The simulator's one statement wrapper (sim_sql.h). */
using stmt_t = sim_sql_t;

/* errno of a write that failed because the file system is full (or the
 * process may not grow a file further). */
bool full_errno(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

bool exec(sqlite3 *db, const char *sql)
{
    step();
    char *err = nullptr;
    errno = 0;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        int sys = errno;
        fprintf(stderr, "sim_velt_store: %s: %s\n", sql, err != nullptr ? err : "?");
        sqlite3_free(err);
        errno = sys;
        return false;
    }
    return true;
}

/* Ends a failed transaction: SQLite has already rolled back some failures
 * (a full disk at COMMIT), and a ROLLBACK then has nothing to end. */
void rollback(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) == 0)
        exec(db, "ROLLBACK");
}

bool write_all(int fd, const uint8_t *p, size_t n, uint64_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w, n -= (size_t)w, off += (uint64_t)w;
    }
    return true;
}

bool read_all(int fd, uint8_t *p, size_t n, uint64_t off)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, (off_t)off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r, n -= (size_t)r, off += (uint64_t)r;
    }
    return true;
}

std::string key(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

} // namespace

std::string sim_velt_chunk_key(const velt_ns_t &ns, const velt_id_t &id)
{
    return key(ns.b, VELT_NS_SIZE) + key(id.b, VELT_ID_SIZE);
}

struct sim_velt_store_t {
    std::string dir;
    sqlite3 *db = nullptr;
    int64_t cur_pack = 0;
    int cur_fd = -1;
    uint64_t cur_size = 0;
    bool cur_dirty = false;
    std::vector<int> unsynced; /* full packs written since the last sync */
    std::map<int64_t, int> read_fds;
    int err = 0; /* errno of the last failed pack write or sync */
};

namespace {

std::string pack_path(const sim_velt_store_t *st, int64_t pack)
{
    char name[32];
    snprintf(name, sizeof name, "/packs/%08lld.pack", (long long)pack);
    return st->dir + name;
}

int pack_fd(sim_velt_store_t *st, int64_t pack)
{
    if (pack == st->cur_pack && st->cur_fd >= 0)
        return st->cur_fd;
    auto it = st->read_fds.find(pack);
    if (it != st->read_fds.end())
        return it->second;
    int fd = open(pack_path(st, pack).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        st->read_fds[pack] = fd;
    return fd;
}

void forget_pack(sim_velt_store_t *st, int64_t pack)
{
    auto it = st->read_fds.find(pack);
    if (it != st->read_fds.end()) {
        close(it->second);
        st->read_fds.erase(it);
    }
}

/* Bytes free for this process on the store's file system (0 when unknown). */
uint64_t fs_free(const sim_velt_store_t *st)
{
    struct statvfs fs;
    if (statvfs(st->dir.c_str(), &fs) != 0)
        return 0;
    return (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
}

/*
 * The result of a failed write for the caller: VELT2_E_NO_SPACE when the
 * file system is full (a pack write's errno, or SQLite's "disk full" or an
 * I/O error with a full errno), logged with the store's file system; else
 * VELT2_E_SERVER. Read before the failed transaction is rolled back.
 */
uint32_t failure(sim_velt_store_t *st)
{
    int sys = errno;
    int e = sqlite3_extended_errcode(st->db) & 0xff;
    bool full = full_errno(st->err) || e == SQLITE_FULL || (e == SQLITE_IOERR && full_errno(sys));
    st->err = 0;
    if (!full)
        return VELT2_E_SERVER;
    fprintf(stderr,
            "sim_velt_store: no space left on the store's file system (%s, %llu bytes free)\n",
            st->dir.c_str(), (unsigned long long)fs_free(st));
    return VELT2_E_NO_SPACE;
}

std::string reserve_path(const sim_velt_store_t *st) { return st->dir + "/reserve"; }

/* Gives the store's reserve back to the file system. */
void release_reserve(sim_velt_store_t *st) { unlink(reserve_path(st).c_str()); }

/* Takes the reserve back, as much of it as the file system has room for
 * (leaving RESERVE_SPARE free): on a disk that stays full a part of it is
 * better than none, and the next collection takes the rest. */
void take_reserve(sim_velt_store_t *st)
{
    std::string p = reserve_path(st);
    struct stat sb;
    uint64_t have = stat(p.c_str(), &sb) == 0 ? (uint64_t)sb.st_blocks * 512 : 0;
    if (have >= RESERVE)
        return;
    uint64_t avail = fs_free(st);
    uint64_t want = avail > RESERVE_SPARE ? std::min(RESERVE, have + avail - RESERVE_SPARE) : 0;
    want &= ~(uint64_t)0xFFFF;
    if (want <= have)
        return;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (posix_fallocate(fd, 0, (off_t)want) != 0 && ftruncate(fd, (off_t)have) != 0)
        unlink(p.c_str());
    close(fd);
}

/* Appends bytes to the current pack (a new one when it is full). */
bool append(sim_velt_store_t *st, const uint8_t *p, size_t n, int64_t *pack, uint64_t *off)
{
    if (st->cur_fd < 0 || st->cur_size + n > PACK_MAX) {
        if (st->cur_fd >= 0) {
            /* Its writeback starts now; the next sync waits for it. */
            if (st->cur_dirty) {
                sync_file_range(st->cur_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                st->unsynced.push_back(st->cur_fd);
            } else {
                close(st->cur_fd);
            }
            st->cur_pack++;
        }
        st->cur_fd = open(pack_path(st, st->cur_pack).c_str(),
                          O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        st->cur_size = 0;
        if (st->cur_fd < 0) {
            st->err = errno;
            return false;
        }
    }
    errno = 0;
    if (!write_all(st->cur_fd, p, n, st->cur_size)) {
        /* A short write on a full disk: its bytes go, so that they do not
         * hold the room the next write or a delete needs. */
        st->err = errno != 0 ? errno : ENOSPC;
        if (ftruncate(st->cur_fd, (off_t)st->cur_size) != 0)
            fprintf(stderr, "sim_velt_store: pack not cut back: %s\n", strerror(errno));
        return false;
    }
    step();
    *pack = st->cur_pack;
    *off = st->cur_size;
    st->cur_size += n;
    st->cur_dirty = true;
    return true;
}

bool sync_packs(sim_velt_store_t *st)
{
    while (!st->unsynced.empty()) {
        step();
        if (fdatasync(st->unsynced.back()) != 0) {
            st->err = errno;
            return false;
        }
        close(st->unsynced.back());
        st->unsynced.pop_back();
    }
    if (st->cur_fd >= 0 && st->cur_dirty) {
        step();
        if (fdatasync(st->cur_fd) != 0) {
            st->err = errno;
            return false;
        }
        st->cur_dirty = false;
    }
    return true;
}

/* Removes pack files no index row names; the next pack gets a new number. */
bool tidy_packs(sim_velt_store_t *st)
{
    std::set<int64_t> used;
    stmt_t q(st->db, "SELECT DISTINCT pack FROM chunk");
    while (q.step() == SQLITE_ROW)
        used.insert(q.col(0));
    int64_t top = -1;
    for (int64_t p : used)
        top = p > top ? p : top;
    DIR *d = opendir((st->dir + "/packs").c_str());
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d)) {
        long long n = 0;
        char tail[8] = {};
        if (sscanf(e->d_name, "%lld.%7s", &n, tail) != 2 || strcmp(tail, "pack") != 0)
            continue;
        if (used.count(n) == 0)
            unlink(pack_path(st, n).c_str());
        top = n > top ? n : top;
    }
    closedir(d);
    st->cur_pack = top + 1;
    return true;
}

bool recipe_exists(sim_velt_store_t *st, const uint8_t *tag, uint64_t *length)
{
    stmt_t q(st->db, "SELECT length FROM recipe WHERE tag=?");
    q.blob(1, tag, VELT_TAG_SIZE);
    if (q.step() != SQLITE_ROW)
        return false;
    *length = (uint64_t)q.col(0);
    return true;
}

} // namespace

namespace {

bool table_exists(sqlite3 *db, const char *name)
{
    stmt_t q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    q.text(1, name);
    return q.step() == SQLITE_ROW;
}

/*
 * The naming scheme: a new index records SIM_VELT_NAMING; one of another
 * scheme is refused, so that a store never mixes two. An index of the
 * first protocol version (SHA-256 names, no namespaces, no record) is
 * taken over only while it holds no chunk and no BLOB.
 */
bool check_naming(sim_velt_store_t *st, const std::string &db)
{
    std::string found;
    if (table_exists(st->db, "meta")) {
        stmt_t q(st->db, "SELECT value FROM meta WHERE key='naming'");
        if (q.step() == SQLITE_ROW)
            found = q.col_blob(0);
    } else if (table_exists(st->db, "chunk")) {
        int64_t rows = -1;
        {
            stmt_t q(st->db, "SELECT (SELECT COUNT(*) FROM chunk) + (SELECT COUNT(*) FROM recipe)");
            if (q.step() == SQLITE_ROW)
                rows = q.col(0);
        }
        if (rows != 0) {
            fprintf(stderr,
                    "sim_velt_store: %s was made by an earlier version (SHA-256 chunk names, "
                    "protocol 1) and holds data this version cannot name; move %s away (or "
                    "remove it, with the images stored by block transfer) to start a new store\n",
                    db.c_str(), st->dir.c_str());
            return false;
        }
        if (!exec(st->db, "DROP TABLE chunk; DROP TABLE recipe;"))
            return false;
    }
    if (!found.empty() && found != SIM_VELT_NAMING) {
        fprintf(stderr,
                "sim_velt_store: %s names chunks by \"%s\", this version by \"%s\"; run the "
                "version that made it, or move %s away to start a new store\n",
                db.c_str(), found.c_str(), SIM_VELT_NAMING, st->dir.c_str());
        return false;
    }
    return exec(st->db, SCHEMA) &&
           exec(st->db, "INSERT OR IGNORE INTO meta(key, value) VALUES('naming', '" SIM_VELT_NAMING
                        "')");
}

} // namespace

int sim_velt_store_open(const std::string &dir, sim_velt_store_t **out)
{
    *out = nullptr;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/packs").c_str(), 0755);
    auto *st = new sim_velt_store_t;
    st->dir = dir;
    /* On a full disk the index needs room to open (its shared-memory
     * file) and the start's collection to run: the reserve goes first and
     * is taken back by the collection. */
    if (fs_free(st) < RESERVE)
        release_reserve(st);
    std::string db = dir + "/index.db";
    if (sqlite3_open_v2(db.c_str(), &st->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK ||
        !exec(st->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                      " PRAGMA journal_size_limit=4194304;") ||
        !check_naming(st, db) || !tidy_packs(st)) {
        fprintf(stderr, "sim_velt_store: cannot open %s\n", db.c_str());
        sim_velt_store_close(st);
        return -1;
    }
    *out = st;
    return 0;
}

void sim_velt_store_close(sim_velt_store_t *st)
{
    if (st == nullptr)
        return;
    sync_packs(st);
    for (int fd : st->unsynced)
        close(fd);
    if (st->cur_fd >= 0)
        close(st->cur_fd);
    for (auto &kv : st->read_fds)
        close(kv.second);
    sqlite3_close(st->db);
    delete st;
}

int sim_velt_store_has(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id)
{
    std::string k = sim_velt_chunk_key(ns, id);
    stmt_t q(st->db, "SELECT 1 FROM chunk WHERE id=?");
    q.blob(1, k.data(), k.size());
    int r = q.step();
    return r == SQLITE_ROW ? 1 : r == SQLITE_DONE ? 0 : -1;
}

namespace {

/* After a failed put: bytes appended to the current pack since `size`
 * (in pack `pack`) belong to no index row; they go. */
void cut_back(sim_velt_store_t *st, int64_t pack, uint64_t size)
{
    uint64_t keep = pack == st->cur_pack ? size : 0;
    if (st->cur_fd < 0 || keep >= st->cur_size)
        return;
    if (ftruncate(st->cur_fd, (off_t)keep) == 0)
        st->cur_size = keep;
}

} // namespace

uint32_t sim_velt_store_put(sim_velt_store_t *st, const velt_ns_t &ns,
                            const std::vector<velt_chunk_ref_t> &chunks)
{
    int64_t mark_pack = st->cur_pack;
    uint64_t mark_size = st->cur_fd >= 0 ? st->cur_size : 0;
    if (!exec(st->db, "BEGIN"))
        return failure(st);
    bool ok = true;
    stmt_t ins(st->db, "INSERT OR IGNORE INTO chunk(id, pack, off, stored, raw, codec)"
                       " VALUES(?, ?, ?, ?, ?, ?)");
    for (const velt_chunk_ref_t &c : chunks) {
        int has = sim_velt_store_has(st, ns, c.id);
        if (has != 0) {
            ok = has == 1;
            if (!ok)
                break;
            continue;
        }
        int64_t pack = 0;
        uint64_t off = 0;
        if (!append(st, c.data, c.stored_len, &pack, &off)) {
            ok = false;
            break;
        }
        sqlite3_reset(ins.s);
        std::string k = sim_velt_chunk_key(ns, c.id);
        ins.blob(1, k.data(), k.size());
        ins.i64(2, pack);
        ins.i64(3, (int64_t)off);
        ins.i64(4, c.stored_len);
        ins.i64(5, c.raw_len);
        ins.i64(6, c.codec);
        if (!ins.run()) {
            ok = false;
            break;
        }
    }
    if (!ok || !exec(st->db, "COMMIT")) {
        uint32_t rc = failure(st);
        rollback(st->db);
        cut_back(st, mark_pack, mark_size);
        return rc;
    }
    return VELT2_OK;
}

bool sim_velt_store_where(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id, int *fd,
                          uint64_t *off, uint64_t *len)
{
    std::string k = sim_velt_chunk_key(ns, id);
    stmt_t q(st->db, "SELECT pack, off, stored FROM chunk WHERE id=?");
    q.blob(1, k.data(), k.size());
    if (q.step() != SQLITE_ROW)
        return false;
    *fd = pack_fd(st, q.col(0));
    *off = (uint64_t)q.col(1);
    *len = (uint64_t)q.col(2);
    return *fd >= 0;
}

uint32_t sim_velt_store_find(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id,
                             sim_velt_chunk_at_t *at)
{
    std::string k = sim_velt_chunk_key(ns, id);
    stmt_t q(st->db, "SELECT pack, off, stored, raw, codec FROM chunk WHERE id=?");
    q.blob(1, k.data(), k.size());
    int r = q.step();
    if (r == SQLITE_DONE)
        return VELT2_E_NOT_FOUND;
    if (r != SQLITE_ROW)
        return VELT2_E_SERVER;
    at->fd = pack_fd(st, q.col(0));
    if (at->fd < 0 || q.col(2) < 0 || q.col(2) > VELT_CHUNK_STORED_MAX)
        return VELT2_E_SERVER;
    at->off = (uint64_t)q.col(1);
    at->head.id = id;
    at->head.stored_len = (uint32_t)q.col(2);
    at->head.raw_len = (uint32_t)q.col(3);
    at->head.codec = (uint8_t)q.col(4);
    at->head.data = nullptr;
    return VELT2_OK;
}

uint32_t sim_velt_store_read_at(const sim_velt_chunk_at_t &at, uint8_t *dst)
{
    return read_all(at.fd, dst, at.head.stored_len, at.off) ? VELT2_OK : VELT2_E_SERVER;
}

uint32_t sim_velt_store_get(sim_velt_store_t *st, const velt_ns_t &ns, const velt_id_t &id,
                            velt_chunk_ref_t *c, std::vector<uint8_t> *bytes)
{
    sim_velt_chunk_at_t at;
    uint32_t rc = sim_velt_store_find(st, ns, id, &at);
    if (rc != VELT2_OK)
        return rc;
    bytes->resize(at.head.stored_len);
    if ((rc = sim_velt_store_read_at(at, bytes->data())) != VELT2_OK)
        return rc;
    *c = at.head;
    c->data = bytes->data();
    return VELT2_OK;
}

uint32_t sim_velt_store_commit(sim_velt_store_t *st, const velt_ns_t &ns,
                               const uint8_t tag[VELT_TAG_SIZE], const velt_recipe_t &r,
                               uint32_t mode, const std::string &profile)
{
    uint8_t check[VELT_TAG_SIZE];
    velt_recipe_hash(ns, r, check);
    if (memcmp(check, tag, VELT_TAG_SIZE) != 0)
        return VELT2_E_INVALID;
    stmt_t q(st->db, "SELECT raw FROM chunk WHERE id=?");
    for (const velt_slice_t &s : r.slices) {
        sqlite3_reset(q.s);
        std::string k = sim_velt_chunk_key(ns, s.id);
        q.blob(1, k.data(), k.size());
        if (q.step() != SQLITE_ROW || (uint64_t)s.off + s.len > (uint64_t)q.col(0))
            return VELT2_E_NOT_FOUND;
    }
    /* The chunks' bytes were written to their pack before their rows
     * committed, so a process crash keeps them; they reach the disk with
     * the image's completion (sim_velt_store_sync), not once per BLOB. */
    std::vector<uint8_t> body;
    velt_recipe_bytes(r, &body);
    stmt_t ins(st->db, "INSERT OR IGNORE INTO recipe(tag, length, mode, profile, body, created, ns)"
                       " VALUES(?, ?, ?, ?, ?, ?, ?)");
    ins.blob(1, tag, VELT_TAG_SIZE);
    ins.i64(2, (int64_t)r.length);
    ins.i64(3, mode);
    ins.text(4, profile);
    ins.blob(5, body.data(), body.size());
    ins.i64(6, (int64_t)time(nullptr));
    ins.blob(7, ns.b, VELT_NS_SIZE);
    step();
    return ins.run() ? VELT2_OK : failure(st);
}

uint32_t sim_velt_store_sync(sim_velt_store_t *st)
{
    /* Packs first, then the index (a checkpoint syncs the log and the
     * database): no index row on disk names pack bytes that are not. */
    if (!sync_packs(st) || !exec(st->db, "PRAGMA wal_checkpoint(PASSIVE)"))
        return failure(st);
    return VELT2_OK;
}

uint32_t sim_velt_store_recipe(sim_velt_store_t *st, const uint8_t tag[VELT_TAG_SIZE],
                               velt_recipe_t *r, velt_ns_t *ns)
{
    stmt_t q(st->db, "SELECT body, ns FROM recipe WHERE tag=?");
    q.blob(1, tag, VELT_TAG_SIZE);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return VELT2_E_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return VELT2_E_SERVER;
    std::string b = q.col_blob(0);
    std::string space = q.col_blob(1);
    if (space.size() != VELT_NS_SIZE)
        return VELT2_E_SERVER;
    if (ns != nullptr)
        memcpy(ns->b, space.data(), VELT_NS_SIZE);
    return velt_dec_recipe_bytes(reinterpret_cast<const uint8_t *>(b.data()), b.size(), r) ==
                   VELT_W_OK
               ? VELT2_OK
               : VELT2_E_SERVER;
}

uint32_t sim_velt_store_hold(sim_velt_store_t *st, int64_t image, const uint8_t tag[VELT_TAG_SIZE])
{
    uint64_t len = 0;
    if (!recipe_exists(st, tag, &len))
        return VELT2_E_NOT_FOUND;
    stmt_t q(st->db, "INSERT INTO hold(image, tag, count) VALUES(?, ?, 1)"
                     " ON CONFLICT(image, tag) DO UPDATE SET count=count+1");
    q.i64(1, image);
    q.blob(2, tag, VELT_TAG_SIZE);
    return q.run() ? VELT2_OK : failure(st);
}

uint32_t sim_velt_store_drop(sim_velt_store_t *st, int64_t image, const uint8_t tag[VELT_TAG_SIZE])
{
    stmt_t dec(st->db, "UPDATE hold SET count=count-1 WHERE image=? AND tag=? AND count>0");
    dec.i64(1, image);
    dec.blob(2, tag, VELT_TAG_SIZE);
    if (!dec.run())
        return failure(st);
    if (sqlite3_changes(st->db) == 0)
        return VELT2_E_NOT_FOUND;
    stmt_t del(st->db, "DELETE FROM hold WHERE image=? AND tag=? AND count<=0");
    del.i64(1, image);
    del.blob(2, tag, VELT_TAG_SIZE);
    return del.run() ? VELT2_OK : failure(st);
}

namespace {

bool insert_extent(sim_velt_store_t *st, int64_t image, const sim_velt_extent_t &e)
{
    stmt_t q(st->db, "INSERT OR REPLACE INTO extent(image, img_off, tag, tag_off, len)"
                     " VALUES(?, ?, ?, ?, ?)");
    q.i64(1, image);
    q.i64(2, (int64_t)e.img_off);
    q.blob(3, e.tag, VELT_TAG_SIZE);
    q.i64(4, (int64_t)e.tag_off);
    q.i64(5, (int64_t)e.len);
    return q.run();
}

/* Extents of an image that overlap [a, b). */
bool overlapping(sim_velt_store_t *st, int64_t image, uint64_t a, uint64_t b,
                 std::vector<sim_velt_extent_t> *out)
{
    stmt_t q(st->db, "SELECT img_off, tag, tag_off, len FROM extent WHERE image=?"
                     " AND img_off<? AND img_off+len>? ORDER BY img_off");
    q.i64(1, image);
    q.i64(2, (int64_t)b);
    q.i64(3, (int64_t)a);
    int r;
    while ((r = q.step()) == SQLITE_ROW) {
        sim_velt_extent_t e;
        e.img_off = (uint64_t)q.col(0);
        std::string t = q.col_blob(1);
        if (t.size() == VELT_TAG_SIZE)
            memcpy(e.tag, t.data(), VELT_TAG_SIZE);
        e.tag_off = (uint64_t)q.col(2);
        e.len = (uint64_t)q.col(3);
        out->push_back(e);
    }
    return r == SQLITE_DONE;
}

/* Replaces [e.img_off, +len) of the image by e, keeping the parts of older
 * extents on either side. */
bool replace_range(sim_velt_store_t *st, int64_t image, const sim_velt_extent_t &e)
{
    uint64_t a = e.img_off, b = e.img_off + e.len;
    std::vector<sim_velt_extent_t> old;
    if (!overlapping(st, image, a, b, &old))
        return false;
    stmt_t del(st->db, "DELETE FROM extent WHERE image=? AND img_off=?");
    for (const sim_velt_extent_t &o : old) {
        sqlite3_reset(del.s);
        del.i64(1, image);
        del.i64(2, (int64_t)o.img_off);
        if (!del.run())
            return false;
        if (o.img_off < a) {
            sim_velt_extent_t left = o;
            left.len = a - o.img_off;
            if (!insert_extent(st, image, left))
                return false;
        }
        if (o.img_off + o.len > b) {
            sim_velt_extent_t right = o;
            right.img_off = b;
            right.tag_off = o.tag_off + (b - o.img_off);
            right.len = o.img_off + o.len - b;
            if (!insert_extent(st, image, right))
                return false;
        }
    }
    return insert_extent(st, image, e);
}

} // namespace

uint32_t sim_velt_store_set_extent(sim_velt_store_t *st, int64_t image, const sim_velt_extent_t &e)
{
    uint64_t blob_len = 0;
    if (!recipe_exists(st, e.tag, &blob_len))
        return VELT2_E_NOT_FOUND;
    if (e.len == 0 || e.tag_off > blob_len || e.len > blob_len - e.tag_off ||
        e.img_off > (1ull << 62) || e.len > (1ull << 62))
        return VELT2_E_INVALID;
    if (!exec(st->db, "BEGIN"))
        return failure(st);
    if (!replace_range(st, image, e) || !exec(st->db, "COMMIT")) {
        uint32_t rc = failure(st);
        rollback(st->db);
        return rc;
    }
    return VELT2_OK;
}

uint32_t sim_velt_store_get_extent(sim_velt_store_t *st, int64_t image, uint64_t off, bool *found,
                                   sim_velt_extent_t *e, uint64_t *sparse_len)
{
    *found = false;
    *sparse_len = 0;
    if (off > (1ull << 62))
        return VELT2_OK;
    std::vector<sim_velt_extent_t> hit;
    if (!overlapping(st, image, off, off + 1, &hit))
        return VELT2_E_SERVER;
    if (!hit.empty()) {
        *found = true;
        *e = hit[0];
        uint64_t d = off - e->img_off;
        e->img_off = off;
        e->tag_off += d;
        e->len -= d;
        return VELT2_OK;
    }
    stmt_t q(st->db, "SELECT MIN(img_off) FROM extent WHERE image=? AND img_off>?");
    q.i64(1, image);
    q.i64(2, (int64_t)off);
    if (q.step() != SQLITE_ROW)
        return VELT2_E_SERVER;
    if (sqlite3_column_type(q.s, 0) != SQLITE_NULL)
        *sparse_len = (uint64_t)q.col(0) - off;
    return VELT2_OK;
}

uint64_t sim_velt_store_image_size(sim_velt_store_t *st, int64_t image)
{
    stmt_t q(st->db, "SELECT COALESCE(MAX(img_off+len), 0) FROM extent WHERE image=?");
    q.i64(1, image);
    return q.step() == SQLITE_ROW ? (uint64_t)q.col(0) : 0;
}

uint32_t sim_velt_store_usage(sim_velt_store_t *st, const std::set<int64_t> &images,
                              uint64_t *written, uint64_t *stored)
{
    *written = *stored = 0;
    std::set<std::string> tags;
    stmt_t ext(st->db, "SELECT COALESCE(SUM(len), 0) FROM extent WHERE image=?");
    stmt_t used(st->db, "SELECT tag FROM hold WHERE image=?1 UNION SELECT tag FROM extent"
                        " WHERE image=?1");
    for (int64_t i : images) {
        sqlite3_reset(ext.s);
        ext.i64(1, i);
        if (ext.step() != SQLITE_ROW)
            return VELT2_E_SERVER;
        *written += (uint64_t)ext.col(0);
        sqlite3_reset(used.s);
        used.i64(1, i);
        int rc;
        while ((rc = used.step()) == SQLITE_ROW)
            tags.insert(used.col_blob(0));
        if (rc != SQLITE_DONE)
            return VELT2_E_SERVER;
    }
    std::set<std::string> ids;
    for (const std::string &t : tags) {
        velt_recipe_t r;
        velt_ns_t ns;
        uint32_t rc =
            sim_velt_store_recipe(st, reinterpret_cast<const uint8_t *>(t.data()), &r, &ns);
        if (rc == VELT2_E_NOT_FOUND)
            continue;
        if (rc != VELT2_OK)
            return rc;
        for (const velt_slice_t &s : r.slices)
            ids.insert(sim_velt_chunk_key(ns, s.id));
    }
    stmt_t q(st->db, "SELECT stored FROM chunk WHERE id=?");
    for (const std::string &id : ids) {
        sqlite3_reset(q.s);
        q.blob(1, id.data(), id.size());
        if (q.step() == SQLITE_ROW)
            *stored += (uint64_t)q.col(0);
    }
    return VELT2_OK;
}

uint32_t sim_velt_store_add_figures(sim_velt_store_t *st, int64_t image, uint64_t input,
                                    uint64_t unique)
{
    stmt_t q(st->db, "INSERT INTO figures(image, input, uniq) VALUES(?1, ?2, ?3)"
                     " ON CONFLICT(image) DO UPDATE SET input=input+?2, uniq=uniq+?3");
    q.i64(1, image);
    q.i64(2, (int64_t)input);
    q.i64(3, (int64_t)unique);
    step();
    return q.run() ? VELT2_OK : VELT2_E_SERVER;
}

uint32_t sim_velt_store_figures(sim_velt_store_t *st, int64_t image, uint64_t *input,
                                uint64_t *unique)
{
    stmt_t q(st->db, "SELECT input, uniq FROM figures WHERE image=?");
    q.i64(1, image);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return VELT2_E_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return VELT2_E_SERVER;
    *input = (uint64_t)q.col(0);
    *unique = (uint64_t)q.col(1);
    return VELT2_OK;
}

namespace {

bool forget_rows(sim_velt_store_t *st, int64_t image)
{
    stmt_t h(st->db, "DELETE FROM hold WHERE image=?");
    h.i64(1, image);
    stmt_t e(st->db, "DELETE FROM extent WHERE image=?");
    e.i64(1, image);
    stmt_t f(st->db, "DELETE FROM figures WHERE image=?");
    f.i64(1, image);
    return h.run() && e.run() && f.run();
}

/* Drops the rows of `images` in one transaction, so that a failure (a full
 * disk) keeps all of them. */
uint32_t forget_images(sim_velt_store_t *st, const std::vector<int64_t> &images)
{
    if (images.empty())
        return VELT2_OK;
    if (!exec(st->db, "BEGIN"))
        return failure(st);
    bool ok = true;
    for (size_t i = 0; ok && i < images.size(); i++)
        ok = forget_rows(st, images[i]);
    if (!ok || !exec(st->db, "COMMIT")) {
        uint32_t rc = failure(st);
        rollback(st->db);
        return rc;
    }
    return VELT2_OK;
}

/* Runs a change that may need room: on a full disk once more with the
 * store's reserve given up (taken back by the collection). */
template <typename F> uint32_t with_reserve(sim_velt_store_t *st, F fn)
{
    uint32_t rc = fn();
    if (rc == VELT2_E_NO_SPACE) {
        release_reserve(st);
        rc = fn();
    }
    return rc;
}

} // namespace

uint32_t sim_velt_store_forget_image(sim_velt_store_t *st, int64_t image)
{
    return with_reserve(st, [&] { return forget_images(st, {image}); });
}

uint32_t sim_velt_store_keep_images(sim_velt_store_t *st, const std::set<int64_t> &keep)
{
    std::vector<int64_t> gone;
    stmt_t q(st->db, "SELECT image FROM hold UNION SELECT image FROM extent"
                     " UNION SELECT image FROM figures");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        if (keep.count(q.col(0)) == 0)
            gone.push_back(q.col(0));
    if (rc != SQLITE_DONE)
        return VELT2_E_SERVER;
    return with_reserve(st, [&] { return forget_images(st, gone); });
}

void sim_velt_store_release_reserve(sim_velt_store_t *st) { release_reserve(st); }

namespace {

/* Step 1 and 2 of the collection, one transaction: recipes nothing holds,
 * maps or pins go, then chunks no remaining recipe or pin uses. */
bool sweep(sim_velt_store_t *st, const sim_velt_pins_t &pins)
{
    std::set<std::string> live_tags = pins.tags;
    {
        stmt_t q(st->db, "SELECT tag FROM hold WHERE count>0 UNION SELECT tag FROM extent");
        while (q.step() == SQLITE_ROW)
            live_tags.insert(q.col_blob(0));
    }
    std::set<std::string> live_ids = pins.ids;
    std::vector<std::string> dead;
    {
        stmt_t q(st->db, "SELECT tag, body, ns FROM recipe");
        while (q.step() == SQLITE_ROW) {
            std::string t = q.col_blob(0);
            std::string space = q.col_blob(2);
            if (live_tags.count(t) == 0) {
                dead.push_back(t);
                continue;
            }
            std::string b = q.col_blob(1);
            velt_recipe_t r;
            if (velt_dec_recipe_bytes(reinterpret_cast<const uint8_t *>(b.data()), b.size(), &r) !=
                    VELT_W_OK ||
                space.size() != VELT_NS_SIZE)
                return false; /* never free chunks on an unreadable recipe */
            for (const velt_slice_t &s : r.slices)
                live_ids.insert(space + key(s.id.b, VELT_ID_SIZE));
        }
    }
    stmt_t delr(st->db, "DELETE FROM recipe WHERE tag=?");
    for (const std::string &t : dead) {
        sqlite3_reset(delr.s);
        delr.blob(1, t.data(), t.size());
        if (!delr.run())
            return false;
    }
    std::vector<std::string> dead_ids;
    {
        stmt_t q(st->db, "SELECT id FROM chunk");
        while (q.step() == SQLITE_ROW) {
            std::string id = q.col_blob(0);
            if (live_ids.count(id) == 0)
                dead_ids.push_back(id);
        }
    }
    stmt_t delc(st->db, "DELETE FROM chunk WHERE id=?");
    for (const std::string &id : dead_ids) {
        sqlite3_reset(delc.s);
        delc.blob(1, id.data(), id.size());
        if (!delc.run())
            return false;
    }
    return true;
}

/* Moves the live chunks of a pack into the current pack; the new positions
 * commit before the old pack is removed. 0, VELT2_E_NO_SPACE or
 * VELT2_E_SERVER (the old pack stays whole). */
uint32_t rewrite_pack(sim_velt_store_t *st, int64_t pack)
{
    struct mv_t {
        std::string id;
        uint64_t off, len;
        int64_t npack;
        uint64_t noff;
    };
    std::vector<mv_t> mv;
    {
        stmt_t q(st->db, "SELECT id, off, stored FROM chunk WHERE pack=?");
        q.i64(1, pack);
        while (q.step() == SQLITE_ROW)
            mv.push_back({q.col_blob(0), (uint64_t)q.col(1), (uint64_t)q.col(2), 0, 0});
    }
    int64_t mark_pack = st->cur_pack;
    uint64_t mark_size = st->cur_fd >= 0 ? st->cur_size : 0;
    int fd = pack_fd(st, pack);
    std::vector<uint8_t> buf;
    bool ok = fd >= 0;
    for (size_t i = 0; ok && i < mv.size(); i++) {
        mv_t &m = mv[i];
        buf.resize(m.len);
        ok = read_all(fd, buf.data(), m.len, m.off) &&
             append(st, buf.data(), m.len, &m.npack, &m.noff);
    }
    ok = ok && sync_packs(st) && exec(st->db, "BEGIN");
    stmt_t up(st->db, "UPDATE chunk SET pack=?, off=? WHERE id=?");
    for (size_t i = 0; ok && i < mv.size(); i++) {
        sqlite3_reset(up.s);
        up.i64(1, mv[i].npack);
        up.i64(2, (int64_t)mv[i].noff);
        up.blob(3, mv[i].id.data(), mv[i].id.size());
        ok = up.run();
    }
    if (!ok || !exec(st->db, "COMMIT")) {
        uint32_t rc = failure(st);
        rollback(st->db);
        cut_back(st, mark_pack, mark_size);
        return rc;
    }
    forget_pack(st, pack);
    unlink(pack_path(st, pack).c_str());
    step();
    return VELT2_OK;
}

/* Step 1 and 2 as one transaction. */
uint32_t sweep_all(sim_velt_store_t *st, const sim_velt_pins_t &pins)
{
    if (!exec(st->db, "BEGIN"))
        return failure(st);
    if (!sweep(st, pins) || !exec(st->db, "COMMIT")) {
        uint32_t rc = failure(st);
        rollback(st->db);
        return rc;
    }
    return VELT2_OK;
}

/* Pack numbers on disk other than the current pack's. */
std::vector<int64_t> pack_files(sim_velt_store_t *st)
{
    std::vector<int64_t> packs;
    DIR *d = opendir((st->dir + "/packs").c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        long long n = 0;
        if (sscanf(e->d_name, "%lld.pack", &n) == 1 && n != st->cur_pack)
            packs.push_back(n);
    }
    if (d != nullptr)
        closedir(d);
    return packs;
}

/* Step 3: packs no chunk uses go whole (they free room, so first), then
 * packs at most half used are rewritten, each only when the file system
 * has the room its live bytes need: the collection never needs more room
 * than the reserve gives it. */
uint32_t compact(sim_velt_store_t *st)
{
    std::map<int64_t, uint64_t> live;
    {
        stmt_t q(st->db, "SELECT pack, SUM(stored) FROM chunk GROUP BY pack");
        while (q.step() == SQLITE_ROW)
            live[q.col(0)] = (uint64_t)q.col(1);
    }
    /* A current pack at most half used is closed, so that it is collected
     * like the others; appends go to a new one. */
    if (st->cur_fd >= 0 && (live.count(st->cur_pack) ? live[st->cur_pack] : 0) * 2 <= st->cur_size) {
        if (!sync_packs(st))
            return failure(st);
        close(st->cur_fd);
        st->cur_fd = -1;
        st->cur_size = 0;
        st->cur_pack++;
    }
    std::vector<std::pair<uint64_t, int64_t>> half; /* live bytes, pack */
    for (int64_t p : pack_files(st)) {
        struct stat sb;
        if (stat(pack_path(st, p).c_str(), &sb) != 0)
            continue;
        uint64_t used = live.count(p) ? live[p] : 0;
        if (used == 0) {
            forget_pack(st, p);
            unlink(pack_path(st, p).c_str());
        } else if (used * 2 <= (uint64_t)sb.st_size) {
            half.push_back({used, p});
        }
    }
    std::sort(half.begin(), half.end());
    for (const auto &h : half) {
        if (fs_free(st) < h.first + REWRITE_SLACK)
            release_reserve(st);
        if (fs_free(st) < h.first + REWRITE_SLACK)
            break; /* its room comes with the next delete */
        uint32_t rc = rewrite_pack(st, h.second);
        if (rc != VELT2_OK)
            return rc;
    }
    return VELT2_OK;
}

} // namespace

uint32_t sim_velt_store_gc(sim_velt_store_t *st, const sim_velt_pins_t &pins)
{
    if (fs_free(st) < RESERVE)
        release_reserve(st);
    uint32_t rc = with_reserve(st, [&] { return sweep_all(st, pins); });
    if (rc == VELT2_OK)
        rc = compact(st);
    take_reserve(st);
    return rc;
}

uint32_t sim_velt_store_reclaimable(sim_velt_store_t *st, uint64_t *bytes)
{
    *bytes = 0;
    stmt_t q(st->db, "SELECT COALESCE(SUM(stored), 0) FROM chunk");
    if (q.step() != SQLITE_ROW)
        return VELT2_E_SERVER;
    uint64_t live = (uint64_t)q.col(0);
    sim_velt_counts_t c = sim_velt_store_counts(st);
    *bytes = c.pack_bytes > live ? c.pack_bytes - live : 0;
    return VELT2_OK;
}

sim_velt_counts_t sim_velt_store_counts(sim_velt_store_t *st)
{
    sim_velt_counts_t c;
    {
        stmt_t q(st->db, "SELECT COUNT(*), COALESCE(SUM(stored), 0), COALESCE(SUM(raw), 0),"
                         " COUNT(DISTINCT pack) FROM chunk");
        if (q.step() == SQLITE_ROW) {
            c.chunks = (uint64_t)q.col(0);
            c.stored_bytes = (uint64_t)q.col(1);
            c.raw_bytes = (uint64_t)q.col(2);
        }
    }
    {
        stmt_t q(st->db, "SELECT (SELECT COUNT(*) FROM recipe),"
                         " (SELECT COALESCE(SUM(count), 0) FROM hold), (SELECT COUNT(*) FROM extent)");
        if (q.step() == SQLITE_ROW) {
            c.recipes = (uint64_t)q.col(0);
            c.holds = (uint64_t)q.col(1);
            c.extents = (uint64_t)q.col(2);
        }
    }
    DIR *d = opendir((st->dir + "/packs").c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        long long n = 0;
        struct stat sb;
        if (sscanf(e->d_name, "%lld.pack", &n) == 1 && stat(pack_path(st, n).c_str(), &sb) == 0) {
            c.packs++;
            c.pack_bytes += (uint64_t)sb.st_size;
        }
    }
    if (d != nullptr)
        closedir(d);
    return c;
}

void sim_velt_store_crash_at(int n) { g_crash_at = n; }
