/*
 * sim_check_test.cpp - `quarvelin-sim check` against small stores made
 * through the catalogue's and the chunk store's own interfaces, each then
 * damaged one way: a flipped byte in a pack (found only when the data is
 * read), a missing pack, a recipe naming a chunk the index lacks, an extent
 * naming an unknown BLOB, a missing data file; a store in use and no store
 * at all cannot be checked; a store a crash left at any write step checks
 * clean.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_check.h"
#include "sim_store.h"
#include "sim_velt_blob.h"
#include "sim_velt_store.h"
#include "test_util.h"
#include "velt2.h"
#include "velt_chunk.h"

using simtest::blob_of;
using simtest::blob_t;
using simtest::store_blob;

namespace {

// Size in bytes of each raw chunk.
const size_t CHUNK = 50000;

// Deterministic pseudo-random bytes: one linear congruential step per byte, keeping bits 16 to 23
// of the state; the same seed always gives the same bytes, and the seed is mixed first so nearby
// seeds give unrelated data.
std::vector<uint8_t> bytes_of(uint32_t seed, size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

/* A BLOB of `count` raw chunks of CHUNK bytes. */
blob_t make_blob(uint32_t seed, int count)
{
    std::vector<std::vector<uint8_t>> chunks;
    for (int i = 0; i < count; i++)
        chunks.push_back(bytes_of(seed * 100 + (uint32_t)i, CHUNK));
    return blob_of(std::move(chunks));
}

// Creates an image in lsu-a and settles it as complete or not with the given size; a non-empty
// dm_path records a data-mover file. EXPECT is used because gtest's ASSERT cannot sit in a
// function returning a value.
int64_t add_image(sim_store_t *cat, const std::string &base, bool complete, uint64_t size,
                  const std::string &dm_path = "")
{
    sim_image_t i;
    i.lsu = "lsu-a";
    i.basename = base;
    i.date = "20260101";
    EXPECT_EQ(sim_store_image_create(cat, &i), SIM_STORE_OK);
    EXPECT_EQ(sim_store_image_settle(cat, i.id, complete, size, dm_path), SIM_STORE_OK);
    return i.id;
}

const char *const DM_FILE = "quarvelin-sim_127.0.0.2/lsu-a/plain_20260101.img";

/*
 * A store of three images: "bt" and "bt2" by block transfer (one BLOB of
 * three chunks each), "plain" by the data mover (a 1000-byte file).
 */
void make_store(const std::string &dir)
{
    sim_store_t *cat = nullptr;
    ASSERT_EQ(sim_store_open(dir, &cat), SIM_STORE_OK);
    // LSU capacity of 1 GiB, far above what the store holds.
    ASSERT_EQ(sim_store_lsu_create(cat, "lsu-a", 1ull << 30), SIM_STORE_OK);
    int64_t bt = add_image(cat, "bt", true, 3 * CHUNK);
    int64_t bt2 = add_image(cat, "bt2", true, 3 * CHUNK);
    add_image(cat, "plain", true, 1000, DM_FILE);
    sim_store_close(cat);
    sim_velt_store_t *st = nullptr;
    // BLOB data goes into the chunk store under velt, apart from the catalogue, which is already
    // closed.
    ASSERT_EQ(sim_velt_store_open(dir + "/velt", &st), 0);
    ASSERT_EQ(store_blob(st, make_blob(1, 3), bt, true), 0u);
    ASSERT_EQ(store_blob(st, make_blob(2, 3), bt2, true), 0u);
    sim_velt_store_close(st);
    std::string f = dir + "/dm/" + DM_FILE;
    // Creates each directory on the path below dir, one component at a time; mkdir failing on a
    // component that exists is harmless.
    for (size_t i = dir.size() + 1; i < f.size(); i++)
        if (f[i] == '/')
            mkdir(f.substr(0, i).c_str(), 0700);
    qvtest::write_file(f, std::string(1000, 'x'));
}

struct result_t {
    int rc = -1;
    std::string out, err;
};

// Runs the check in-process and captures its stdout and stderr in memory buffers; rc is one of the
// SIM_CHECK_ codes.
result_t run_check(const std::string &dir, bool read_data)
{
    result_t r;
    char *ob = nullptr, *eb = nullptr;
    size_t on = 0, en = 0;
    FILE *out = open_memstream(&ob, &on), *err = open_memstream(&eb, &en);
    sim_check_opts_t o;
    o.store_dir = dir;
    o.read_data = read_data;
    r.rc = sim_check_store(o, out, err);
    // Closing the memstreams is what finalizes ob and eb, so the strings are read only after
    // fclose.
    fclose(out);
    fclose(err);
    r.out = ob;
    r.err = eb;
    free(ob);
    free(eb);
    return r;
}

// Runs one SQL statement directly on a store database, damaging it without going through the
// store.
void sql(const std::string &db, const std::string &q)
{
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q;
    sqlite3_close(h);
}

/* The one pack file of the store. */
std::string first_pack(const std::string &dir) { return dir + "/velt/packs/00000000.pack"; }

} // namespace

// Each case builds a fresh store, damages it one way, checks it and looks for every expected text
// in stdout.
TEST(SimCheck, ACleanStorePassesAndEveryDamageIsNamedWithItsImages)
{
    struct case_t {
        const char *what;
        std::function<void(const std::string &)> damage;
        bool read_data;
        int rc;
        std::vector<std::string> lines; /* texts the output has */
    };
    const std::vector<case_t> cases = {
        {"clean", [](const std::string &) {}, true, SIM_CHECK_CLEAN,
         {"checked 3 images (2 by block transfer), 2 recipes, 6 chunks", "6 chunks verified",
          ": 0 problems"}},
        {"flipped byte, not read", [](const std::string &d) {
             // Flips one bit of the byte at offset 10 of the pack; without reading data the check
             // cannot see it, so the store still checks clean.
             FILE *f = fopen(first_pack(d).c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             fseek(f, 10, SEEK_SET);
             int c = fgetc(f);
             fseek(f, 10, SEEK_SET);
             fputc(c ^ 0x40, f);
             fclose(f);
         }, false, SIM_CHECK_CLEAN, {": 0 problems"}},
        {"flipped byte, read", [](const std::string &d) {
             // Same flip; with data read that chunk's bytes no longer match its name, so 5 of the
             // 6 chunks verify and image bt is named.
             FILE *f = fopen(first_pack(d).c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             fseek(f, 10, SEEK_SET);
             int c = fgetc(f);
             fseek(f, 10, SEEK_SET);
             fputc(c ^ 0x40, f);
             fclose(f);
         }, true, SIM_CHECK_PROBLEMS,
         {"its bytes do not match its name; affects image lsu-a/bt_20260101\n",
          "5 chunks verified", ": 1 problems"}},
        {"missing pack", [](const std::string &d) { unlink(first_pack(d).c_str()); }, false,
         SIM_CHECK_PROBLEMS,
         {"pack 00000000.pack is missing (6 chunks in the index); affects images "
          "lsu-a/bt_20260101, lsu-a/bt2_20260101\n"}},
        {"recipe names a chunk the index lacks", [](const std::string &d) {
             // Deletes the index row with the lowest id, so one recipe names a chunk the index
             // lacks.
             sql(d + "/velt/index.db", "DELETE FROM chunk WHERE id=(SELECT id FROM chunk ORDER BY id"
                                       " LIMIT 1)");
         }, false, SIM_CHECK_PROBLEMS, {"the chunk index lacks; affects image lsu-a/bt"}},
        {"extent names an unknown BLOB", [](const std::string &d) {
             // Overwrites the tag of image 2's extents with zero bytes, so they name a BLOB absent
             // from the store; the expected output names image bt2.
             sql(d + "/velt/index.db", "UPDATE extent SET tag=zeroblob(32) WHERE image=2");
         }, false, SIM_CHECK_PROBLEMS,
         {"extent at 0 names BLOB 0000000000000000000000000000000000000000000000000000000000000000"
          " the store lacks; affects image lsu-a/bt2_20260101\n"}},
        {"missing data file", [](const std::string &d) {
             // Removes the data-mover file of image plain.
             unlink((d + "/dm/" + DM_FILE).c_str());
         }, false, SIM_CHECK_PROBLEMS,
         {"data file lsu-a/plain_20260101.img is missing; affects image lsu-a/plain_20260101\n"}},
    };
    // temp_dir gives each case its own directory, so damage never carries over.
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::temp_dir d;
        make_store(d.path());
        c.damage(d.path());
        result_t r = run_check(d.path(), c.read_data);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        for (const std::string &l : c.lines)
            EXPECT_NE(r.out.find(l), std::string::npos) << "wanted: " << l << "\ngot:\n" << r.out;
    }
}

TEST(SimCheck, CannotRunOnAStoreInUseOrNoStore)
{
    qvtest::temp_dir d;
    make_store(d.path());
    sim_store_t *cat = nullptr;
    // An open catalogue stands for a running simulator and must block the check; once closed, the
    // same store checks clean.
    ASSERT_EQ(sim_store_open(d.path(), &cat), SIM_STORE_OK); /* as a running simulator */
    result_t r = run_check(d.path(), false);
    EXPECT_EQ(r.rc, SIM_CHECK_CANNOT_RUN);
    EXPECT_NE(r.err.find("in use by a running simulator"), std::string::npos) << r.err;
    sim_store_close(cat);
    EXPECT_EQ(run_check(d.path(), false).rc, SIM_CHECK_CLEAN);
    // A path that does not exist is refused as not a store.
    r = run_check(d.file("nothing-here"), false);
    EXPECT_EQ(r.rc, SIM_CHECK_CANNOT_RUN);
    EXPECT_NE(r.err.find("is not a store"), std::string::npos) << r.err;
}

/* The crash test's course (a store, a delete and the collection with its
 * rewrite, ended at every write step in turn) on a whole store: whatever
 * step it stopped at, check finds no problem (leftovers are notes). */
TEST(SimCheck, AStoreACrashLeftChecksClean)
{
    // drop has six chunks and keep and later three each, all distinct by seed.
    blob_t keep = make_blob(11, 3), drop = make_blob(12, 6), later = make_blob(13, 3);
    bool finished = false;
    // at numbers the write step to crash at; the loop stops after the first run that completes
    // before reaching it, so finished shows every step was covered below 200.
    for (int at = 1; at < 200 && !finished; at++) {
        SCOPED_TRACE(at);
        qvtest::temp_dir d;
        sim_store_t *cat = nullptr;
        ASSERT_EQ(sim_store_open(d.path(), &cat), SIM_STORE_OK);
        ASSERT_EQ(sim_store_lsu_create(cat, "lsu-a", 1ull << 30), SIM_STORE_OK);
        // Images start unsettled with size 0.
        int64_t k = add_image(cat, "keep", false, 0);
        int64_t gone = add_image(cat, "drop", false, 0);
        int64_t l = add_image(cat, "later", false, 0);
        {
            sim_velt_store_t *st = nullptr;
            ASSERT_EQ(sim_velt_store_open(d.path() + "/velt", &st), 0);
            ASSERT_EQ(store_blob(st, keep, k, true), 0u);
            ASSERT_EQ(store_blob(st, drop, gone, true), 0u);
            sim_velt_store_close(st);
        }
        // drop's image leaves the catalogue while its chunks stay in the chunk store for the child
        // to collect.
        ASSERT_EQ(sim_store_image_delete(cat, gone), SIM_STORE_OK);
        sim_store_close(cat);
        // The write course runs in a child so that a crash at step at ends only the child; the
        // parent then checks what it left behind.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sim_velt_store_t *st = nullptr;
            if (sim_velt_store_open(d.path() + "/velt", &st) != 0)
                _exit(2);
            // Arms the crash at write step at; the store, the forget and the collection all count
            // toward it, and 0 disarms it before closing.
            sim_velt_store_crash_at(at);
            bool ok = store_blob(st, later, l, true) == 0 &&
                      sim_velt_store_forget_image(st, gone) == 0 &&
                      sim_velt_store_gc(st, sim_velt_pins_t()) == 0;
            sim_velt_store_crash_at(0);
            sim_velt_store_close(st);
            _exit(ok ? 0 : 3);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        // Only 0, a full run, or 137, the status a run stopped at step at is expected to end with,
        // are accepted; the child's own failure statuses 2 and 3 fail the test.
        ASSERT_TRUE(WEXITSTATUS(ws) == 0 || WEXITSTATUS(ws) == 137) << WEXITSTATUS(ws);
        finished = WEXITSTATUS(ws) == 0;
        // Checks with data read, so damaged pack contents would also be found; leftovers may
        // appear only as notes.
        result_t r = run_check(d.path(), true);
        EXPECT_EQ(r.rc, SIM_CHECK_CLEAN) << r.out << r.err;
    }
    EXPECT_TRUE(finished);
}
