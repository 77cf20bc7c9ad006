/*
 * sim_store.cpp - the simulated appliance's SQLite catalogue (settings, LSUs,
 * replication partners, images; the tables of sim_events.cpp and
 * sim_async.cpp). One connection per store, guarded by one
 * mutex; each change runs as one transaction.
 */
#include "sim_store.h"

#include "sim_sql.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

// The handle passed to every sim_store_* call; deleting it destroys sql, whose destructor
// finalizes the kept statements and then closes the catalogue.
struct sim_store_t {
    std::mutex lock;       /* guards sql and every statement made on it */
    sim_sql_conn_t sql;    /* the catalogue and its kept statements */
};

namespace {

// Runs inside sim_store_open's first transaction; IF NOT EXISTS leaves an existing catalogue as it
// is. The PRIMARY KEY and UNIQUE clauses make a duplicate LSU, partner, image or fragment fail as
// a constraint, and the REFERENCES clauses are enforced only because sim_store_open sets
// foreign_keys=ON.
const char *const SCHEMA =
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS lsu(name TEXT PRIMARY KEY, capacity INTEGER NOT NULL,"
    " used INTEGER NOT NULL DEFAULT 0, label TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS repl(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " lsu TEXT NOT NULL REFERENCES lsu(name), server TEXT NOT NULL,"
    " partner_lsu TEXT NOT NULL, type INTEGER NOT NULL,"
    " UNIQUE(lsu, server, partner_lsu, type));"
    "CREATE TABLE IF NOT EXISTS image(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " lsu TEXT NOT NULL REFERENCES lsu(name), basename TEXT NOT NULL, date TEXT NOT NULL,"
    " text32 TEXT NOT NULL DEFAULT '', text1024 TEXT NOT NULL DEFAULT '',"
    " word1 INTEGER NOT NULL DEFAULT 0, word2 INTEGER NOT NULL DEFAULT 0,"
    " text16 TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0,"
    " complete INTEGER NOT NULL DEFAULT 0, dm_path TEXT NOT NULL, created INTEGER NOT NULL,"
    " reserved INTEGER NOT NULL DEFAULT 0, UNIQUE(lsu, basename, date));"
    /* Events (sim_events.cpp): AUTOINCREMENT keeps sequence numbers rising
     * across deletes and restarts. */
    "CREATE TABLE IF NOT EXISTS event(seqno INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server TEXT NOT NULL, total INTEGER NOT NULL, complete INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS event_fragment(event INTEGER NOT NULL"
    " REFERENCES event(seqno) ON DELETE CASCADE, idx INTEGER NOT NULL,"
    " basename TEXT NOT NULL, date TEXT NOT NULL, lsu TEXT NOT NULL, server TEXT NOT NULL,"
    " size INTEGER NOT NULL, value2 INTEGER NOT NULL, PRIMARY KEY(event, idx));"
    "CREATE TABLE IF NOT EXISTS admin_alert(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server_image INTEGER NOT NULL, pid INTEGER NOT NULL, seconds INTEGER NOT NULL,"
    " text TEXT NOT NULL, type INTEGER NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS autorep(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " arg1 TEXT NOT NULL, arg2 TEXT NOT NULL, arg3 TEXT NOT NULL, arg4 TEXT NOT NULL,"
    " arg5 TEXT NOT NULL, created INTEGER NOT NULL);";

/* Reservations belong to image handles, which do not outlive the process:
 * whatever a previous run left reserved goes back to its LSU at open. */
const char *const RELEASE_RESERVATIONS =
    "UPDATE lsu SET used=MAX(0, used-(SELECT COALESCE(SUM(reserved), 0) FROM image"
    " WHERE image.lsu=lsu.name));"
    "UPDATE image SET reserved=0 WHERE reserved<>0;";

// image_of_row reads these columns by position, id at 0 through reserved at 13; the trailing space
// lets a caller append its WHERE clause directly.
const char *const IMAGE_COLUMNS =
    "SELECT id, lsu, basename, date, text32, text1024, word1, word2, text16, size, complete,"
    " dm_path, created, reserved FROM image ";

/* The code of the last failure on db: SIM_STORE_NO_SPACE when the disk
 * (or the file size the process may write) is full, else SIM_STORE_ERR.
 * `err` is errno just after the failing call: SQLite reports a write that
 * failed with EFBIG or ENOSPC as an I/O error, and by then its own record
 * of the system error may be gone. */
int failure_of(sqlite3 *db, int err)
{
    // Masking with 0xff reduces an extended code to its primary one, so SQLITE_IOERR_WRITE
    // compares equal to SQLITE_IOERR.
    int e = sqlite3_extended_errcode(db) & 0xff;
    // EDQUOT, an exceeded disk quota, counts as full as well.
    bool full = err == ENOSPC || err == EFBIG || err == EDQUOT;
    if (e == SQLITE_FULL || (e == SQLITE_IOERR && full))
        return SIM_STORE_NO_SPACE;
    return SIM_STORE_ERR;
}

/* A failed change's code for callers: disk full stays, the rest is an error. */
int change_failure(int rc) { return rc == SIM_STORE_NO_SPACE ? rc : SIM_STORE_ERR; }

// Runs one or more semicolon-separated statements with no row callback and maps any failure
// through failure_of.
int exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    // errno is cleared first so that a value left by an earlier call is not taken as this
    // failure's cause.
    errno = 0;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // errno is captured before fprintf and strerror get a chance to change it.
        int sys = errno;
        fprintf(stderr, "sim_store: %s: %s (%d, %s)\n", sql, err != nullptr ? err : "?",
                sqlite3_extended_errcode(db), strerror(sys));
        sqlite3_free(err);
        return failure_of(db, sys);
    }
    return SIM_STORE_OK;
}

/* Ends a failed transaction. SQLite rolls some failures back itself (a
 * full disk at COMMIT); a ROLLBACK then has no transaction to end. */
void rollback(sqlite3 *db)
{
    // Autocommit off means a transaction is still open and needs ending.
    if (sqlite3_get_autocommit(db) == 0)
        exec(db, "ROLLBACK;");
}

/* Runs one single-statement change (autocommit: one transaction). Returns
 * SIM_STORE_OK with *changes rows changed, SIM_STORE_EXISTS on a constraint
 * violation, SIM_STORE_NO_SPACE (disk full) or SIM_STORE_ERR. */
int run_change(sqlite3 *db, sim_sql_t &st, int *changes)
{
    errno = 0;
    int rc = sqlite3_step(st.s);
    int sys = errno;
    if (rc == SQLITE_DONE) {
        if (changes != nullptr)
            *changes = sqlite3_changes(db);
        return SIM_STORE_OK;
    }
    // Every constraint kind lands here, so a NOT NULL or foreign-key failure also reports
    // SIM_STORE_EXISTS.
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
        return SIM_STORE_EXISTS;
    fprintf(stderr, "sim_store: step failed: %s (%s)\n", sqlite3_errmsg(db), strerror(sys));
    return failure_of(db, sys);
}

/* An explicit transaction: BEGIN IMMEDIATE at construction, ROLLBACK at
 * destruction unless commit() succeeded. */
struct txn_t {
    sqlite3 *db;
    bool open = false;
    // IMMEDIATE takes the write lock at BEGIN. If BEGIN fails, open stays false: the destructor
    // does nothing and commit() answers SIM_STORE_ERR.
    explicit txn_t(sqlite3 *d) : db(d) { open = exec(db, "BEGIN IMMEDIATE;") == SIM_STORE_OK; }
    ~txn_t()
    {
        if (open)
            rollback(db);
    }
    txn_t(const txn_t &) = delete;
    txn_t &operator=(const txn_t &) = delete;
    /* SIM_STORE_OK, SIM_STORE_NO_SPACE (disk full: rolled back) or
     * SIM_STORE_ERR. */
    int commit()
    {
        if (!open)
            return SIM_STORE_ERR;
        // open is cleared before COMMIT so the destructor never issues a second ROLLBACK; if
        // COMMIT fails and leaves the transaction open, the rollback() below ends it.
        open = false;
        int rc = exec(db, "COMMIT;");
        if (rc != SIM_STORE_OK)
            rollback(db);
        return rc;
    }
};

// The caller must have just stepped to a row; a NULL text column comes back as an empty string
// through col_text.
void image_of_row(const sim_sql_t &s, sim_image_t *out)
{
    out->id = sqlite3_column_int64(s.s, 0);
    out->lsu = s.col_text(1);
    out->basename = s.col_text(2);
    out->date = s.col_text(3);
    out->text32 = s.col_text(4);
    out->text1024 = s.col_text(5);
    out->word1 = sqlite3_column_int(s.s, 6);
    out->word2 = sqlite3_column_int(s.s, 7);
    out->text16 = s.col_text(8);
    out->size = (uint64_t)sqlite3_column_int64(s.s, 9);
    out->complete = sqlite3_column_int(s.s, 10) != 0;
    out->dm_path = s.col_text(11);
    out->created = sqlite3_column_int64(s.s, 12);
    out->reserved = (uint64_t)sqlite3_column_int64(s.s, 13);
}

/* One image by row, lock held. */
int image_by_id(sim_sql_conn_t &db, int64_t id, sim_image_t *out)
{
    // A new std::string is built on each call, but the cache matches by text, so every call reuses
    // the same prepared statement; the temporary only has to outlive the constructor, which copies
    // the text.
    sim_sql_t s(db, (std::string(IMAGE_COLUMNS) + "WHERE id=?1").c_str());
    if (!s.ok())
        return SIM_STORE_ERR;
    s.i64(1, id);
    int rc = sqlite3_step(s.s);
    if (rc == SQLITE_DONE)
        return SIM_STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return SIM_STORE_ERR;
    image_of_row(s, out);
    return SIM_STORE_OK;
}

/* Capacity and used bytes of an LSU, lock held. */
int lsu_figures(sim_sql_conn_t &db, const std::string &name, uint64_t *capacity, uint64_t *used)
{
    sim_sql_t s(db, "SELECT capacity, used FROM lsu WHERE name=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    int rc = sqlite3_step(s.s);
    if (rc == SQLITE_DONE)
        return SIM_STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return SIM_STORE_ERR;
    *capacity = (uint64_t)sqlite3_column_int64(s.s, 0);
    *used = (uint64_t)sqlite3_column_int64(s.s, 1);
    return SIM_STORE_OK;
}

/* used = used - take + add (never below 0) for an LSU, lock held, inside a
 * transaction. */
int lsu_adjust(sim_sql_conn_t &db, const std::string &name, uint64_t take, uint64_t add)
{
    uint64_t capacity = 0, used = 0;
    // A missing LSU passes SIM_STORE_NOT_FOUND back to the caller.
    int rc = lsu_figures(db, name, &capacity, &used);
    if (rc != SIM_STORE_OK)
        return rc;
    // take is applied first and clamped at 0, then add saturates at UINT64_MAX. For example, used
    // 100, take 150 and add 30 gives 0 and then 30, not -20.
    used = used > take ? used - take : 0;
    used = add > UINT64_MAX - used ? UINT64_MAX : used + add;
    sim_sql_t s(db, "UPDATE lsu SET used=?2 WHERE name=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    // SQLite integers are signed 64-bit, so the value is capped at INT64_MAX before it is bound.
    s.i64(2, (int64_t)(used > (uint64_t)INT64_MAX ? (uint64_t)INT64_MAX : used));
    rc = run_change(db.db, s, nullptr);
    // change_failure turns any failure other than a full disk, including a constraint, into
    // SIM_STORE_ERR.
    return rc == SIM_STORE_OK ? rc : change_failure(rc);
}

/* Sets the counted size, completion, path and reservation of an image,
 * lock held, inside a transaction. */
int image_update(sim_sql_conn_t &db, const sim_image_t &img)
{
    // Only these four columns change; the name, texts, words and created time of the image stay as
    // they are.
    sim_sql_t s(db, "UPDATE image SET size=?2, complete=?3, dm_path=?4, reserved=?5 WHERE id=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.i64(1, img.id);
    s.i64(2, (int64_t)img.size);
    s.i64(3, img.complete ? 1 : 0);
    s.text(4, img.dm_path);
    s.i64(5, (int64_t)img.reserved);
    int rc = run_change(db.db, s, nullptr);
    return rc == SIM_STORE_OK ? rc : change_failure(rc);
}

} // namespace

int sim_store_open(const std::string &dir, sim_store_t **out)
{
    *out = nullptr;
    // An empty dir gives an in-memory catalogue that exists only as long as this handle.
    std::string path = ":memory:";
    if (!dir.empty()) {
        // An existing directory is accepted; mkdir creates only the last path component.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "sim_store: cannot create %s: %s\n", dir.c_str(), strerror(errno));
            return SIM_STORE_ERR;
        }
        path = dir + "/catalogue.db";
    }
    // The handle exists before the open so that every failure path below can release it through
    // sim_store_close.
    sim_store_t *st = new sim_store_t;
    // SQLite usually hands back a handle even when the open fails, which is why the failure path
    // still closes; FULLMUTEX selects its serialized threading mode.
    if (sqlite3_open_v2(path.c_str(), &st->sql.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fprintf(stderr, "sim_store: cannot open %s: %s\n", path.c_str(),
                st->sql.db != nullptr ? sqlite3_errmsg(st->sql.db) : "out of memory");
        sim_store_close(st);
        return SIM_STORE_ERR;
    }
    // Waits up to 5000 ms for a lock held elsewhere before failing with busy.
    sqlite3_busy_timeout(st->sql.db, 5000);
    if (exec(st->sql.db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                     "PRAGMA locking_mode=EXCLUSIVE;") != SIM_STORE_OK ||
        exec(st->sql.db, "BEGIN IMMEDIATE;") != SIM_STORE_OK) {
        sim_store_close(st);
        return SIM_STORE_ERR;
    }
    // The schema and the reservation release commit together or not at all.
    if (exec(st->sql.db, SCHEMA) != SIM_STORE_OK ||
        exec(st->sql.db, RELEASE_RESERVATIONS) != SIM_STORE_OK) {
        rollback(st->sql.db);
        sim_store_close(st);
        return SIM_STORE_ERR;
    }
    if (exec(st->sql.db, "COMMIT;") != SIM_STORE_OK) {
        sim_store_close(st);
        return SIM_STORE_ERR;
    }
    *out = st;
    return SIM_STORE_OK;
}

// A null st is accepted, because deleting a null pointer does nothing.
void sim_store_close(sim_store_t *st)
{
    delete st; /* the statements are finalized, then the database closed */
}

int sim_store_setting_get(sim_store_t *st, const std::string &key, std::string *value)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t s(st->sql, "SELECT value FROM settings WHERE key=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, key);
    int rc = sqlite3_step(s.s);
    // *value is written only when a row is found.
    if (rc == SQLITE_ROW) {
        *value = s.col_text(0);
        return SIM_STORE_OK;
    }
    return rc == SQLITE_DONE ? SIM_STORE_NOT_FOUND : SIM_STORE_ERR;
}

int sim_store_setting_set(sim_store_t *st, const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(st->lock);
    // The upsert replaces an existing key's value, so a setting never reports SIM_STORE_EXISTS.
    sim_sql_t s(st->sql, "INSERT INTO settings(key, value) VALUES(?1, ?2)"
                     " ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, key);
    s.text(2, value);
    int rc = run_change(st->sql.db, s, nullptr);
    return rc == SIM_STORE_OK ? rc : change_failure(rc);
}

int sim_store_lsu_create(sim_store_t *st, const std::string &name, uint64_t capacity)
{
    std::lock_guard<std::mutex> g(st->lock);
    // used and label take their column defaults of 0 and '', and the description is built from the
    // name.
    sim_sql_t s(st->sql, "INSERT INTO lsu(name, capacity, description) VALUES(?1, ?2, ?3)");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    s.i64(2, (int64_t)capacity);
    s.text(3, "QUARVELIN simulated LSU " + name);
    // The result is not mapped, so a name already present returns SIM_STORE_EXISTS.
    return run_change(st->sql.db, s, nullptr);
}

int sim_store_lsu_get(sim_store_t *st, const std::string &name, sim_lsu_t *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t s(st->sql, "SELECT name, capacity, used, label, description FROM lsu WHERE name=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    int rc = sqlite3_step(s.s);
    if (rc == SQLITE_DONE)
        return SIM_STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return SIM_STORE_ERR;
    out->name = s.col_text(0);
    out->capacity = (uint64_t)sqlite3_column_int64(s.s, 1);
    out->used = (uint64_t)sqlite3_column_int64(s.s, 2);
    out->label = s.col_text(3);
    out->description = s.col_text(4);
    return SIM_STORE_OK;
}

int sim_store_lsu_label(sim_store_t *st, const std::string &name, const std::string &label)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t s(st->sql, "UPDATE lsu SET label=?2 WHERE name=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    s.text(2, label);
    int changes = 0;
    int rc = run_change(st->sql.db, s, &changes);
    if (rc != SIM_STORE_OK)
        return change_failure(rc);
    // For an UPDATE, SQLite counts each row the WHERE matched, so setting a label to its current
    // value still counts 1 and succeeds; only a missing LSU gives 0.
    return changes == 0 ? SIM_STORE_NOT_FOUND : SIM_STORE_OK;
}

int sim_store_lsu_set_used(sim_store_t *st, const std::string &name, uint64_t used)
{
    std::lock_guard<std::mutex> g(st->lock);
    // This sets used outright, with none of lsu_adjust's take/add arithmetic and no capacity
    // check.
    sim_sql_t s(st->sql, "UPDATE lsu SET used=?2 WHERE name=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, name);
    s.i64(2, (int64_t)used);
    int changes = 0;
    int rc = run_change(st->sql.db, s, &changes);
    if (rc != SIM_STORE_OK)
        return change_failure(rc);
    return changes == 0 ? SIM_STORE_NOT_FOUND : SIM_STORE_OK;
}

int sim_store_lsu_names(sim_store_t *st, std::vector<std::string> *names)
{
    std::lock_guard<std::mutex> g(st->lock);
    names->clear();
    sim_sql_t s(st->sql, "SELECT name FROM lsu ORDER BY name");
    if (!s.ok())
        return SIM_STORE_ERR;
    int rc;
    // If a step fails partway, the names read so far stay in *names.
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW)
        names->push_back(s.col_text(0));
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}

int sim_store_repl_add(sim_store_t *st, const std::string &lsu, const sim_repl_t &partner)
{
    std::lock_guard<std::mutex> g(st->lock);
    {
        // The explicit lookup turns a missing LSU into SIM_STORE_NOT_FOUND, kept apart from the
        // SIM_STORE_EXISTS that the insert's UNIQUE clause gives a repeated partner; the block
        // returns q to the cache before the insert.
        sim_sql_t q(st->sql, "SELECT 1 FROM lsu WHERE name=?1");
        if (!q.ok())
            return SIM_STORE_ERR;
        q.text(1, lsu);
        int rc = sqlite3_step(q.s);
        if (rc == SQLITE_DONE)
            return SIM_STORE_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return SIM_STORE_ERR;
    }
    sim_sql_t s(st->sql, "INSERT INTO repl(lsu, server, partner_lsu, type) VALUES(?1, ?2, ?3, ?4)");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, lsu);
    s.text(2, partner.server);
    s.text(3, partner.lsu);
    s.i64(4, partner.type);
    return run_change(st->sql.db, s, nullptr);
}

int sim_store_repl_list(sim_store_t *st, const std::string &lsu, std::vector<sim_repl_t> *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    out->clear();
    // Ordering by id lists partners in the order they were added.
    sim_sql_t s(st->sql, "SELECT server, partner_lsu, type FROM repl WHERE lsu=?1 ORDER BY id");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, lsu);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        sim_repl_t r;
        r.server = s.col_text(0);
        r.lsu = s.col_text(1);
        r.type = sqlite3_column_int(s.s, 2);
        out->push_back(r);
    }
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}

int sim_store_image_create(sim_store_t *st, sim_image_t *img)
{
    std::lock_guard<std::mutex> g(st->lock);
    // The existence check, the insert and the charge to the LSU share one transaction; any early
    // return rolls it back through the destructor of t.
    txn_t t(st->sql.db);
    uint64_t capacity = 0, used = 0;
    // This is the existence check: a missing LSU returns SIM_STORE_NOT_FOUND before anything is
    // inserted.
    int rc = lsu_figures(st->sql, img->lsu, &capacity, &used);
    if (rc != SIM_STORE_OK)
        return rc;
    sim_sql_t s(st->sql, "INSERT INTO image(lsu, basename, date, text32, text1024, word1, word2,"
                     " text16, size, complete, dm_path, created, reserved)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, img->lsu);
    s.text(2, img->basename);
    s.text(3, img->date);
    s.text(4, img->text32);
    s.text(5, img->text1024);
    s.i64(6, img->word1);
    s.i64(7, img->word2);
    s.text(8, img->text16);
    s.i64(9, (int64_t)img->size);
    s.i64(10, img->complete ? 1 : 0);
    s.text(11, img->dm_path);
    s.i64(12, img->created);
    s.i64(13, (int64_t)img->reserved);
    // A repeated (lsu, basename, date) returns SIM_STORE_EXISTS here and the insert is rolled
    // back.
    rc = run_change(st->sql.db, s, nullptr);
    if (rc != SIM_STORE_OK)
        return rc;
    // The new rowid is captured now, but img->id is set only once the commit succeeds.
    int64_t id = sqlite3_last_insert_rowid(st->sql.db);
    // The image is charged size plus reserved, for example 0 and 4096 adds 4096 to used; when both
    // are 0 the update is skipped.
    if (img->size + img->reserved != 0 &&
        (rc = lsu_adjust(st->sql, img->lsu, 0, img->size + img->reserved)) != SIM_STORE_OK)
        return change_failure(rc);
    rc = t.commit();
    if (rc == SIM_STORE_OK)
        img->id = id;
    return rc;
}

int sim_store_image_get(sim_store_t *st, const std::string &lsu, const std::string &basename,
                        const std::string &date, sim_image_t *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    // Matches the image table's UNIQUE(lsu, basename, date) key, so at most one row comes back.
    sim_sql_t s(st->sql,
             (std::string(IMAGE_COLUMNS) + "WHERE lsu=?1 AND basename=?2 AND date=?3").c_str());
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, lsu);
    s.text(2, basename);
    s.text(3, date);
    int rc = sqlite3_step(s.s);
    if (rc == SQLITE_DONE)
        return SIM_STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return SIM_STORE_ERR;
    image_of_row(s, out);
    return SIM_STORE_OK;
}

int sim_store_image_get_id(sim_store_t *st, int64_t id, sim_image_t *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    return image_by_id(st->sql, id, out);
}

int sim_store_image_list(sim_store_t *st, const std::string &lsu, std::vector<sim_image_t> *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    out->clear();
    // Ordering by id lists images in the order they were created.
    sim_sql_t s(st->sql, (std::string(IMAGE_COLUMNS) + "WHERE lsu=?1 ORDER BY id").c_str());
    if (!s.ok())
        return SIM_STORE_ERR;
    s.text(1, lsu);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        sim_image_t img;
        image_of_row(s, &img);
        out->push_back(std::move(img));
    }
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}

int sim_store_image_settle(sim_store_t *st, int64_t id, bool complete, uint64_t size,
                           const std::string &dm_path)
{
    std::lock_guard<std::mutex> g(st->lock);
    txn_t t(st->sql.db);
    sim_image_t img;
    int rc = image_by_id(st->sql, id, &img);
    if (rc != SIM_STORE_OK)
        return rc;
    // take is all that the image counted against its LSU. For example, size 10 and reserved 90
    // settled at size 60 takes 100 and adds 60, a net change of -40.
    uint64_t take = img.size + img.reserved;
    img.size = size;
    img.reserved = 0;
    img.complete = complete;
    img.dm_path = dm_path;
    rc = image_update(st->sql, img);
    if (rc == SIM_STORE_OK)
        rc = lsu_adjust(st->sql, img.lsu, take, size);
    // NOT_FOUND for the image came back earlier without mapping; a failure here, including a
    // missing LSU in lsu_adjust, becomes SIM_STORE_ERR unless the disk is full.
    return rc == SIM_STORE_OK ? t.commit() : change_failure(rc);
}

int sim_store_image_delete(sim_store_t *st, int64_t id)
{
    std::lock_guard<std::mutex> g(st->lock);
    txn_t t(st->sql.db);
    sim_image_t img;
    int rc = image_by_id(st->sql, id, &img);
    if (rc != SIM_STORE_OK)
        return rc;
    sim_sql_t s(st->sql, "DELETE FROM image WHERE id=?1");
    if (!s.ok())
        return SIM_STORE_ERR;
    s.i64(1, id);
    rc = run_change(st->sql.db, s, nullptr);
    if (rc == SIM_STORE_OK)
        rc = lsu_adjust(st->sql, img.lsu, img.size + img.reserved, 0);
    return rc == SIM_STORE_OK ? t.commit() : change_failure(rc);
}

int sim_store_image_reserve(sim_store_t *st, int64_t id, uint64_t count)
{
    std::lock_guard<std::mutex> g(st->lock);
    txn_t t(st->sql.db);
    sim_image_t img;
    int rc = image_by_id(st->sql, id, &img);
    if (rc != SIM_STORE_OK)
        return rc;
    uint64_t capacity = 0, used = 0;
    rc = lsu_figures(st->sql, img.lsu, &capacity, &used);
    if (rc != SIM_STORE_OK)
        return rc == SIM_STORE_NOT_FOUND ? SIM_STORE_ERR : rc;
    // The first test comes first so that capacity - used cannot wrap. For example, capacity 100
    // and used 70 allow a count of up to 30, and 31 gives SIM_STORE_NO_SPACE.
    if (used > capacity || count > capacity - used)
        return SIM_STORE_NO_SPACE;
    img.reserved += count;
    rc = image_update(st->sql, img);
    if (rc == SIM_STORE_OK)
        rc = lsu_adjust(st->sql, img.lsu, 0, count);
    return rc == SIM_STORE_OK ? t.commit() : change_failure(rc);
}

int sim_store_image_unreserve(sim_store_t *st, int64_t id, uint64_t count)
{
    std::lock_guard<std::mutex> g(st->lock);
    txn_t t(st->sql.db);
    sim_image_t img;
    int rc = image_by_id(st->sql, id, &img);
    if (rc != SIM_STORE_OK)
        return rc;
    // Releasing more than is held is refused; for example, reserved 50 with a count of 60 gives
    // SIM_STORE_RANGE and changes nothing.
    if (count > img.reserved)
        return SIM_STORE_RANGE;
    img.reserved -= count;
    rc = image_update(st->sql, img);
    if (rc == SIM_STORE_OK)
        rc = lsu_adjust(st->sql, img.lsu, count, 0);
    return rc == SIM_STORE_OK ? t.commit() : change_failure(rc);
}

/* ---- Events, admin alerts, auto-replication registrations ------------------- */

namespace {

/* A change's code for callers: SIM_STORE_OK, SIM_STORE_NO_SPACE or SIM_STORE_ERR. */
int change_result(int rc) { return rc == SIM_STORE_OK ? rc : change_failure(rc); }

/* A new event row (lock held); SIM_STORE_OK and *seqno, or the failure. */
int event_insert(sim_sql_conn_t &db, const std::string &server, uint64_t total, bool complete,
                 uint64_t *seqno)
{
    sim_sql_t q(db, "INSERT INTO event(server, total, complete, created) VALUES(?1, ?2, ?3, ?4)");
    if (!q.ok())
        return SIM_STORE_ERR;
    q.text(1, server);
    q.i64(2, (int64_t)total);
    q.i64(3, complete ? 1 : 0);
    // created is wall-clock seconds at insert.
    q.i64(4, (int64_t)time(nullptr));
    int rc = run_change(db.db, q, nullptr);
    if (rc != SIM_STORE_OK)
        return change_failure(rc);
    *seqno = (uint64_t)sqlite3_last_insert_rowid(db.db);
    return SIM_STORE_OK;
}

int fragment_insert(sim_sql_conn_t &db, uint64_t seqno, int64_t idx, const sim_event_image_t &im)
{
    sim_sql_t q(db, "INSERT INTO event_fragment(event, idx, basename, date, lsu, server, size,"
                    " value2) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!q.ok())
        return SIM_STORE_ERR;
    q.i64(1, (int64_t)seqno);
    q.i64(2, idx);
    q.text(3, im.basename);
    q.text(4, im.date);
    q.text(5, im.lsu);
    q.text(6, im.server);
    q.i64(7, (int64_t)im.size);
    q.i64(8, (int64_t)im.value2);
    // A repeated (event, idx) is a constraint failure and becomes SIM_STORE_ERR through
    // change_result.
    return change_result(run_change(db.db, q, nullptr));
}

/* An event and its fragments from `first` on (lock held). */
int event_load(sim_sql_conn_t &db, uint64_t seqno, int64_t first, sim_event_t *out)
{
    // An unprepared statement makes step() answer SQLITE_ERROR, which ends up as SIM_STORE_ERR.
    sim_sql_t q(db, "SELECT seqno, server, total, complete FROM event WHERE seqno=?1");
    q.i64(1, (int64_t)seqno);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SIM_STORE_NOT_FOUND : SIM_STORE_ERR;
    *out = sim_event_t();
    out->seqno = (uint64_t)q.col(0);
    out->server = q.col_text(1);
    out->total = (uint64_t)q.col(2);
    out->complete = q.col(3) != 0;
    sim_sql_t f(db, "SELECT basename, date, lsu, server, size, value2 FROM event_fragment"
                    " WHERE event=?1 AND idx>=?2 ORDER BY idx");
    f.i64(1, (int64_t)seqno);
    f.i64(2, first);
    while ((rc = f.step()) == SQLITE_ROW) {
        sim_event_image_t im;
        im.basename = f.col_text(0);
        im.date = f.col_text(1);
        im.lsu = f.col_text(2);
        im.server = f.col_text(3);
        im.size = (uint64_t)f.col(4);
        im.value2 = (uint64_t)f.col(5);
        out->images.push_back(im);
    }
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}

/* An event's fragments so far (lock held); -1 when the query fails. */
int64_t fragment_count(sim_sql_conn_t &db, uint64_t seqno)
{
    sim_sql_t q(db, "SELECT COUNT(*) FROM event_fragment WHERE event=?1");
    q.i64(1, (int64_t)seqno);
    // Fragments are numbered from 0 as they arrive, so the count is the next idx.
    return q.step() == SQLITE_ROW ? q.col(0) : -1;
}

} // namespace

int sim_store_event_add(sim_store_t *st, const std::string &server, uint64_t total, bool complete,
                        const std::vector<sim_event_image_t> &images, uint64_t *seqno)
{
    std::lock_guard<std::mutex> g(st->lock);
    // The event and all its fragments commit together; a failed fragment rolls back the event row
    // too.
    txn_t t(st->sql.db);
    uint64_t seq = 0;
    int rc = event_insert(st->sql, server, total, complete, &seq);
    for (size_t i = 0; rc == SIM_STORE_OK && i < images.size(); i++)
        rc = fragment_insert(st->sql, seq, (int64_t)i, images[i]);
    if (rc == SIM_STORE_OK)
        rc = t.commit();
    if (rc == SIM_STORE_OK)
        *seqno = seq;
    return rc;
}

int sim_store_event_append(sim_store_t *st, uint64_t seqno, const sim_event_image_t &im, bool last)
{
    std::lock_guard<std::mutex> g(st->lock);
    txn_t t(st->sql.db);
    sim_event_t ev;
    // INT64_MAX loads the event header without reading any fragments.
    int rc = event_load(st->sql, seqno, INT64_MAX, &ev);
    if (rc != SIM_STORE_OK)
        return rc;
    // A completed event takes no more fragments and reads as not found.
    if (ev.complete)
        return SIM_STORE_NOT_FOUND;
    int64_t idx = fragment_count(st->sql, seqno);
    if (idx < 0)
        return SIM_STORE_ERR;
    /* The last fragment must complete the count announced; no more may come. */
    if ((uint64_t)idx >= ev.total || (last && (uint64_t)idx + 1 != ev.total))
        return SIM_STORE_RANGE;
    rc = fragment_insert(st->sql, seqno, idx, im);
    if (rc == SIM_STORE_OK && last) {
        sim_sql_t u(st->sql, "UPDATE event SET complete=1 WHERE seqno=?1");
        u.i64(1, (int64_t)seqno);
        rc = change_result(run_change(st->sql.db, u, nullptr));
    }
    // Both steps were already mapped by change_result, so rc passes through unchanged.
    return rc == SIM_STORE_OK ? t.commit() : rc;
}

int sim_store_event_get(sim_store_t *st, uint64_t seqno, int64_t first, sim_event_t *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    return event_load(st->sql, seqno, first, out);
}

int sim_store_event_next(sim_store_t *st, uint64_t after, sim_event_t *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t q(st->sql,
                "SELECT seqno FROM event WHERE seqno>?1 AND complete=1 ORDER BY seqno LIMIT 1");
    q.i64(1, (int64_t)after);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SIM_STORE_NOT_FOUND : SIM_STORE_ERR;
    // The event is loaded with all its fragments, from idx 0.
    return event_load(st->sql, (uint64_t)q.col(0), 0, out);
}

int sim_store_event_delete(sim_store_t *st, uint64_t seqno)
{
    std::lock_guard<std::mutex> g(st->lock);
    // With foreign_keys on, ON DELETE CASCADE removes the event's fragments along with it.
    sim_sql_t q(st->sql, "DELETE FROM event WHERE seqno=?1");
    q.i64(1, (int64_t)seqno);
    int changes = 0;
    int rc = run_change(st->sql.db, q, &changes);
    if (rc != SIM_STORE_OK)
        return change_failure(rc);
    return changes == 0 ? SIM_STORE_NOT_FOUND : SIM_STORE_OK;
}

int sim_store_event_list(sim_store_t *st, std::vector<sim_event_t> *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    out->clear();
    std::vector<uint64_t> seqnos;
    {
        // The seqnos are gathered and the scan statement is returned to the cache before any event
        // is loaded.
        sim_sql_t q(st->sql, "SELECT seqno FROM event ORDER BY seqno");
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            seqnos.push_back((uint64_t)q.col(0));
        if (rc != SQLITE_DONE)
            return SIM_STORE_ERR;
    }
    // Incomplete events are listed too; one that fails to load is left out and the call still
    // returns SIM_STORE_OK.
    for (uint64_t seq : seqnos) {
        sim_event_t ev;
        if (event_load(st->sql, seq, 0, &ev) == SIM_STORE_OK)
            out->push_back(ev);
    }
    return SIM_STORE_OK;
}

int sim_store_alert_add(sim_store_t *st, const sim_alert_t &al)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t q(st->sql, "INSERT INTO admin_alert(server_image, pid, seconds, text, type, created)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    q.i64(1, (int64_t)al.server_image);
    q.i64(2, (int64_t)al.pid);
    q.i64(3, (int64_t)al.seconds);
    q.text(4, al.text);
    q.i64(5, (int64_t)al.type);
    // created comes from the caller, not from the clock as with events and autorep rows.
    q.i64(6, al.created);
    return change_result(run_change(st->sql.db, q, nullptr));
}

int sim_store_alert_list(sim_store_t *st, std::vector<sim_alert_t> *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    out->clear();
    sim_sql_t q(st->sql, "SELECT server_image, pid, seconds, text, type, created FROM admin_alert"
                         " ORDER BY id");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        sim_alert_t al;
        al.server_image = (uint64_t)q.col(0);
        al.pid = (uint64_t)q.col(1);
        al.seconds = (uint64_t)q.col(2);
        al.text = q.col_text(3);
        al.type = (uint64_t)q.col(4);
        al.created = q.col(5);
        out->push_back(al);
    }
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}

int sim_store_autorep_add(sim_store_t *st, const std::vector<std::string> &args)
{
    std::lock_guard<std::mutex> g(st->lock);
    sim_sql_t q(st->sql, "INSERT INTO autorep(arg1, arg2, arg3, arg4, arg5, created)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    // Parameters 1 to SIM_AUTOREP_ARGS get the arguments in order; missing ones are bound as empty
    // strings for the NOT NULL columns, extra ones are ignored, and created is bound at 6.
    for (int i = 0; i < SIM_AUTOREP_ARGS; i++)
        q.text(i + 1, (size_t)i < args.size() ? args[(size_t)i] : std::string());
    q.i64(6, (int64_t)time(nullptr));
    return change_result(run_change(st->sql.db, q, nullptr));
}

int sim_store_autorep_list(sim_store_t *st, std::vector<std::vector<std::string>> *out)
{
    std::lock_guard<std::mutex> g(st->lock);
    out->clear();
    sim_sql_t q(st->sql, "SELECT arg1, arg2, arg3, arg4, arg5 FROM autorep ORDER BY id");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::vector<std::string> row;
        // Each row gives SIM_AUTOREP_ARGS strings, in column order.
        for (int i = 0; i < SIM_AUTOREP_ARGS; i++)
            row.push_back(q.col_text(i));
        out->push_back(row);
    }
    return rc == SQLITE_DONE ? SIM_STORE_OK : SIM_STORE_ERR;
}
