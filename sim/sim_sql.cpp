/*
 * sim_sql.cpp - the simulator's SQLite statement wrapper and per-connection
 * statement cache (see sim_sql.h).
 */
#include "sim_sql.h"

#include <cstdio>

namespace {

// Returns null when db is null or the text does not prepare, after printing SQLite's message to
// stderr; on failure s is still null and finalizing a null statement does nothing.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        fprintf(stderr, "quarvelin-sim: prepare failed: %s\n",
                db != nullptr ? sqlite3_errmsg(db) : "no database");
        sqlite3_finalize(s);
        return nullptr;
    }
    return s;
}

} // namespace

void sim_sql_conn_t::close()
{
    // Only idle statements are finalized here; a statement held by a live sim_sql_t is not in the
    // map at that moment.
    for (auto &kv : idle)
        for (sqlite3_stmt *s : kv.second)
            sqlite3_finalize(s);
    idle.clear();
    sqlite3_close(db);
    // Nulling db makes the destructor's later close() pass null to sqlite3_close, which does
    // nothing.
    db = nullptr;
}

/* A statement in use is never handed out twice: a nested use of the same
 * text prepares another, which joins the cache when it is given back. */
sim_sql_t::sim_sql_t(sim_sql_conn_t &c, const char *sql) : conn_(&c), sql_(sql)
{
    // The cache is keyed by exact SQL text, so two spellings of one query get separate entries.
    auto it = c.idle.find(sql_);
    if (it != c.idle.end() && !it->second.empty()) {
        s = it->second.back();
        it->second.pop_back();
        return;
    }
    // On a miss conn_ is already set, so this newly prepared statement also joins the cache in the
    // destructor.
    s = prepare(c.db, sql);
}

// conn_ stays null here, so the destructor finalizes instead of caching.
sim_sql_t::sim_sql_t(sqlite3 *db, const char *sql) { s = prepare(db, sql); }

sim_sql_t::~sim_sql_t()
{
    if (s == nullptr)
        return;
    if (conn_ == nullptr) {
        sqlite3_finalize(s);
        return;
    }
    // Reset and cleared bindings give the next user of this text a statement with no pending row
    // and every parameter NULL.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    conn_->idle[sql_].push_back(s);
}

void sim_sql_t::text(int i, const std::string &v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may change or die once the call returns.
    if (s != nullptr)
        sqlite3_bind_text(s, i, v.c_str(), (int)v.size(), SQLITE_TRANSIENT);
}

void sim_sql_t::i64(int i, int64_t v)
{
    if (s != nullptr)
        sqlite3_bind_int64(s, i, v);
}

void sim_sql_t::blob(int i, const void *p, size_t n)
{
    if (s != nullptr)
        sqlite3_bind_blob(s, i, p, (int)n, SQLITE_TRANSIENT);
}

int sim_sql_t::step() { return s != nullptr ? sqlite3_step(s) : SQLITE_ERROR; }

void sim_sql_t::reset() { sqlite3_reset(s); }

int64_t sim_sql_t::col(int i) const { return s != nullptr ? sqlite3_column_int64(s, i) : 0; }

std::string sim_sql_t::col_text(int i) const
{
    const unsigned char *t = s != nullptr ? sqlite3_column_text(s, i) : nullptr;
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

std::string sim_sql_t::col_blob(int i) const
{
    if (s == nullptr)
        return std::string();
    const void *p = sqlite3_column_blob(s, i);
    // The byte count is read after sqlite3_column_blob; a zero-length blob gives a null pointer
    // and so an empty string.
    int n = sqlite3_column_bytes(s, i);
    return p != nullptr ? std::string(static_cast<const char *>(p), (size_t)n) : std::string();
}
