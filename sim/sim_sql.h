/*
 * sim_sql.h - the simulator's one SQLite statement wrapper, shared by its
 * SQLite stores (the catalogue, sim_store.cpp; usable as it stands by the
 * block-transfer index): a prepared statement that binds, steps and reads
 * columns, finalized (or given back to its connection's cache) when it goes
 * out of scope; and a connection that keeps its prepared statements for
 * reuse until it closes.
 *
 * Nothing here locks: a connection and its statements are used under the
 * lock of the store that owns them.
 */
#ifndef QV_SIM_SQL_H
#define QV_SIM_SQL_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/* An open database and the statements prepared on it that are not in use
 * (by SQL text). Closing finalizes them, then closes the database. */
struct sim_sql_conn_t {
    sqlite3 *db = nullptr;
    std::map<std::string, std::vector<sqlite3_stmt *>> idle;
    sim_sql_conn_t() = default;
    sim_sql_conn_t(const sim_sql_conn_t &) = delete;
    sim_sql_conn_t &operator=(const sim_sql_conn_t &) = delete;
    ~sim_sql_conn_t() { close(); }
    void close();
};

/* A prepared statement. Made on a connection record it comes from (and
 * goes back to) the connection's cache; made on a bare database it is
 * prepared now and finalized at the end. `s` is null when the statement
 * does not prepare (the reason is on stderr); every call is then harmless
 * and step() answers SQLITE_ERROR. */
struct sim_sql_t {
    sqlite3_stmt *s = nullptr;
    sim_sql_t(sim_sql_conn_t &c, const char *sql);
    sim_sql_t(sqlite3 *db, const char *sql);
    ~sim_sql_t();
    sim_sql_t(const sim_sql_t &) = delete;
    sim_sql_t &operator=(const sim_sql_t &) = delete;

    bool ok() const { return s != nullptr; }
    void text(int i, const std::string &v);
    void i64(int i, int64_t v);
    void blob(int i, const void *p, size_t n);
    /* sqlite3_step; SQLITE_ERROR when not prepared. */
    int step();
    /* Runs a statement without rows: true when it completed. */
    bool run() { return step() == SQLITE_DONE; }
    /* Ready for another round of binds and steps (the binds stay). */
    void reset();
    int64_t col(int i) const;
    std::string col_text(int i) const;
    std::string col_blob(int i) const;

private:
    sim_sql_conn_t *conn_ = nullptr; /* the cache it goes back to, or none */
    std::string sql_;
};

#endif
