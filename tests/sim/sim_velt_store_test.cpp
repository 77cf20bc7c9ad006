/*
 * sim_velt_store_test.cpp - the simulator's chunk store on its own: the
 * collection frees exactly what no BLOB uses, and a crash (the process
 * ending at any write step, as kill -9 would) during stores, a delete and
 * the collection with its pack rewrite leaves a store that opens and still
 * reads every chunk of every held BLOB.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_velt_blob.h"
#include "sim_velt_store.h"
#include "test_util.h"
#include "velt2.h"
#include "velt_chunk.h"
#include "../velt/velt_fixture.h"

using simtest::blob_of;
using simtest::blob_t;
using simtest::store_blob;
using velttest::random_bytes;

namespace {

/* A BLOB of whole chunks of `n` random bytes each (raw codec). */
blob_t make_blob(uint32_t seed, int count, size_t n)
{
    std::vector<std::vector<uint8_t>> chunks;
    for (int i = 0; i < count; i++)
        chunks.push_back(random_bytes(n, seed * 1000 + (uint32_t)i));
    return blob_of(std::move(chunks));
}

uint32_t put_blob(sim_velt_store_t *st, const blob_t &b, int64_t image)
{
    return store_blob(st, b, image);
}

/* Every chunk of the BLOB reads back with its bytes. */
bool blob_intact(sim_velt_store_t *st, const blob_t &b)
{
    velt_recipe_t r;
    if (sim_velt_store_recipe(st, b.tag, &r) != 0 || r.slices.size() != b.chunks.size())
        return false;
    for (size_t i = 0; i < b.chunks.size(); i++) {
        velt_chunk_ref_t c;
        std::vector<uint8_t> bytes;
        if (sim_velt_store_get(st, velt_ns_t(), r.slices[i].id, &c, &bytes) != 0 || bytes != b.chunks[i])
            return false;
    }
    return true;
}

} // namespace

TEST(VeltStore, CollectionFreesOnlyWhatNoBlobUses)
{
    qvtest::temp_dir d;
    sim_velt_store_t *st = nullptr;
    ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
    blob_t a = make_blob(1, 4, 100000), b = make_blob(2, 4, 100000);
    /* c shares two chunks with a. */
    blob_t c = make_blob(3, 2, 100000);
    c.chunks.insert(c.chunks.end(), a.chunks.begin(), a.chunks.begin() + 2);
    c.recipe.slices.insert(c.recipe.slices.end(), a.recipe.slices.begin(),
                           a.recipe.slices.begin() + 2);
    c.recipe.length += 200000;
    velt_recipe_hash(velt_ns_t(), c.recipe, c.tag);
    ASSERT_EQ(put_blob(st, a, 1), 0u);
    ASSERT_EQ(put_blob(st, b, 2), 0u);
    ASSERT_EQ(put_blob(st, c, 3), 0u);
    EXPECT_EQ(sim_velt_store_counts(st).chunks, 10u);
    ASSERT_EQ(sim_velt_store_forget_image(st, 1), 0u);
    ASSERT_EQ(sim_velt_store_forget_image(st, 2), 0u);
    /* A pinned BLOB survives while pinned. */
    sim_velt_pins_t pins;
    pins.tags.insert(std::string(reinterpret_cast<const char *>(b.tag), VELT_TAG_SIZE));
    ASSERT_EQ(sim_velt_store_gc(st, pins), 0u);
    EXPECT_TRUE(blob_intact(st, b));
    ASSERT_EQ(sim_velt_store_gc(st, sim_velt_pins_t()), 0u);
    sim_velt_counts_t n = sim_velt_store_counts(st);
    EXPECT_EQ(n.recipes, 1u);
    EXPECT_EQ(n.chunks, 4u);
    EXPECT_TRUE(blob_intact(st, c));
    /* The pack was mostly free: rewritten to what c needs. */
    EXPECT_LT(n.pack_bytes, 500000u);
    sim_velt_store_close(st);
}

TEST(VeltStore, ACrashAtAnyWriteStepKeepsEveryHeldChunk)
{
    qvtest::temp_dir d;
    blob_t keep = make_blob(11, 3, 70000), drop = make_blob(12, 6, 70000);
    blob_t later = make_blob(13, 3, 70000);
    {
        sim_velt_store_t *st = nullptr;
        ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
        ASSERT_EQ(put_blob(st, keep, 1), 0u);
        ASSERT_EQ(put_blob(st, drop, 2), 0u);
        sim_velt_store_close(st);
    }
    bool finished = false;
    for (int at = 1; at < 200 && !finished; at++) {
        SCOPED_TRACE(at);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sim_velt_store_t *st = nullptr;
            if (sim_velt_store_open(d.path(), &st) != 0)
                _exit(2);
            sim_velt_store_crash_at(at);
            bool ok = put_blob(st, later, 3) == 0 && sim_velt_store_forget_image(st, 2) == 0 &&
                      sim_velt_store_gc(st, sim_velt_pins_t()) == 0;
            sim_velt_store_crash_at(0);
            sim_velt_store_close(st);
            _exit(ok ? 0 : 3);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        int code = WEXITSTATUS(ws);
        ASSERT_TRUE(code == 0 || code == 137) << code;
        finished = code == 0;
        sim_velt_store_t *st = nullptr;
        ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
        EXPECT_TRUE(blob_intact(st, keep));
        velt_recipe_t r;
        if (sim_velt_store_recipe(st, later.tag, &r) == 0) {
            EXPECT_TRUE(blob_intact(st, later));
        }
        if (finished) {
            EXPECT_TRUE(blob_intact(st, later));
            EXPECT_EQ(sim_velt_store_recipe(st, drop.tag, &r), VELT2_E_NOT_FOUND);
            EXPECT_EQ(sim_velt_store_counts(st).chunks, 6u);
        }
        sim_velt_store_close(st);
    }
    EXPECT_TRUE(finished);
}

namespace {

velt_ns_t ns_of(uint8_t b)
{
    velt_ns_t ns;
    memset(ns.b, b, sizeof ns.b);
    return ns;
}

/* Runs SQL on the index of a store directory (closed). */
bool run_sql(const std::string &dir, const char *sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open((dir + "/index.db").c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

} // namespace

/* A chunk is found only in the namespace it was stored in; a BLOB of a
 * keyed namespace keeps its chunks from the collection. */
TEST(VeltStore, NamespacesNeverShareChunks)
{
    qvtest::temp_dir d;
    sim_velt_store_t *st = nullptr;
    ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
    blob_t a = make_blob(21, 2, 5000);
    velt_ns_t keyed = ns_of(0x5A);
    std::vector<velt_chunk_ref_t> refs(1);
    refs[0].id = a.recipe.slices[0].id;
    refs[0].raw_len = refs[0].stored_len = (uint32_t)a.chunks[0].size();
    refs[0].data = a.chunks[0].data();
    ASSERT_EQ(sim_velt_store_put(st, keyed, refs), 0u);
    EXPECT_EQ(sim_velt_store_has(st, keyed, refs[0].id), 1);
    EXPECT_EQ(sim_velt_store_has(st, velt_ns_t(), refs[0].id), 0);
    velt_chunk_ref_t c;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(sim_velt_store_get(st, velt_ns_t(), refs[0].id, &c, &bytes), VELT2_E_NOT_FOUND);
    /* The plain namespace cannot commit a recipe of the keyed one's chunk. */
    velt_recipe_t one;
    one.slices.push_back(a.recipe.slices[0]);
    one.length = one.slices[0].len;
    uint8_t tag[VELT_TAG_SIZE];
    velt_recipe_hash(velt_ns_t(), one, tag);
    EXPECT_EQ(sim_velt_store_commit(st, velt_ns_t(), tag, one, VELT2_MODE_NONE, "t"),
              VELT2_E_NOT_FOUND);
    /* Its own namespace can; the tag names the namespace. */
    EXPECT_EQ(sim_velt_store_commit(st, keyed, tag, one, VELT2_MODE_AES256, "t"), VELT2_E_INVALID);
    velt_recipe_hash(keyed, one, tag);
    ASSERT_EQ(sim_velt_store_commit(st, keyed, tag, one, VELT2_MODE_AES256, "t"), 0u);
    ASSERT_EQ(sim_velt_store_hold(st, 7, tag), 0u);
    velt_recipe_t r;
    velt_ns_t got;
    ASSERT_EQ(sim_velt_store_recipe(st, tag, &r, &got), 0u);
    EXPECT_EQ(0, memcmp(got.b, keyed.b, VELT_NS_SIZE));
    ASSERT_EQ(sim_velt_store_gc(st, sim_velt_pins_t()), 0u);
    EXPECT_EQ(sim_velt_store_has(st, keyed, refs[0].id), 1);
    sim_velt_store_close(st);
}

/* The index records its naming scheme. An index of the first version (no
 * record, SHA-256 names) holding data is refused, an empty one taken over;
 * one recording another scheme is refused. */
TEST(VeltStore, AStoreOfAnotherNamingSchemeIsRefusedAtOpen)
{
    const char *v1 =
        "CREATE TABLE chunk(id BLOB PRIMARY KEY, pack INTEGER NOT NULL, off INTEGER NOT NULL,"
        " stored INTEGER NOT NULL, raw INTEGER NOT NULL, codec INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE recipe(tag BLOB PRIMARY KEY, length INTEGER NOT NULL, mode INTEGER NOT NULL,"
        " profile TEXT NOT NULL, body BLOB NOT NULL, created INTEGER NOT NULL) WITHOUT ROWID;";
    {
        qvtest::temp_dir d;
        ASSERT_TRUE(run_sql(d.path(), v1));
        ASSERT_TRUE(run_sql(d.path(), "INSERT INTO chunk VALUES(x'00', 0, 0, 1, 1, 0)"));
        sim_velt_store_t *st = nullptr;
        EXPECT_EQ(sim_velt_store_open(d.path(), &st), -1);
        EXPECT_EQ(st, nullptr);
    }
    {
        qvtest::temp_dir d;
        ASSERT_TRUE(run_sql(d.path(), v1));
        sim_velt_store_t *st = nullptr;
        ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
        blob_t a = make_blob(31, 2, 3000);
        EXPECT_EQ(put_blob(st, a, 1), 0u);
        EXPECT_TRUE(blob_intact(st, a));
        sim_velt_store_close(st);
        /* Made now by this version: opens again. */
        ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
        EXPECT_TRUE(blob_intact(st, a));
        sim_velt_store_close(st);
        ASSERT_TRUE(run_sql(d.path(), "UPDATE meta SET value='sha-256' WHERE key='naming'"));
        EXPECT_EQ(sim_velt_store_open(d.path(), &st), -1);
    }
}
