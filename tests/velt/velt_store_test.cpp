/*
 * velt_store_test.cpp - the simulator's chunk store on its own: the
 * collection frees exactly what no BLOB uses, and a crash (the process
 * ending at any write step, as kill -9 would) during stores, a delete and
 * the collection with its pack rewrite leaves a store that opens and still
 * reads every chunk of every held BLOB.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "sim_velt_store.h"
#include "test_util.h"
#include "velt2.h"
#include "velt_fixture.h"

using velttest::random_bytes;

namespace {

/* A BLOB of whole chunks of `n` random bytes each (raw codec). */
struct blob_t {
    // Chunk i's bytes; slice i of recipe holds that chunk's id and length, so both lists stay in
    // the same order and must change together.
    std::vector<std::vector<uint8_t>> chunks;
    velt_recipe_t recipe;
    // Computed from the finished recipe by velt_recipe_hash; it names the BLOB for commit, hold
    // and lookup, so it must be recomputed whenever the slices change.
    uint8_t tag[VELT_TAG_SIZE];
};

// Chunk i is seeded with seed * 1000 + i, so seed 3, chunk 1 uses 3001; blobs with different seeds
// and under 1000 chunks never share a seed.
blob_t make_blob(uint32_t seed, int count, size_t n)
{
    blob_t b;
    for (int i = 0; i < count; i++) {
        b.chunks.push_back(random_bytes(n, seed * 1000 + (uint32_t)i));
        velt_slice_t s;
        // The id is the SHA-256 of the chunk's n bytes.
        SHA256(b.chunks.back().data(), n, s.id.b);
        s.len = (uint32_t)n;
        b.recipe.slices.push_back(s);
        b.recipe.length += n;
    }
    // Hashed only after every slice and the full length are in place.
    velt_recipe_hash(b.recipe, b.tag);
    return b;
}

// Puts every chunk raw, commits the recipe under the tag, then holds the BLOB for image. Each step
// runs only if the one before returned 0, so the first nonzero code is what comes back.
uint32_t put_blob(sim_velt_store_t *st, const blob_t &b, int64_t image)
{
    std::vector<velt_chunk_ref_t> refs;
    for (size_t i = 0; i < b.chunks.size(); i++) {
        velt_chunk_ref_t r;
        r.id = b.recipe.slices[i].id;
        r.raw_len = r.stored_len = (uint32_t)b.chunks[i].size();
        // The ref points into b.chunks, so b must outlive this call.
        r.data = b.chunks[i].data();
        refs.push_back(r);
    }
    uint32_t rc = sim_velt_store_put(st, refs);
    if (rc == 0)
        rc = sim_velt_store_commit(st, b.tag, b.recipe, VELT2_MODE_NONE, "test");
    if (rc == 0)
        rc = sim_velt_store_hold(st, image, b.tag);
    return rc;
}

/* Every chunk of the BLOB reads back with its bytes. */
bool blob_intact(sim_velt_store_t *st, const blob_t &b)
{
    // The recipe is read back from the store, not taken from b, so a lost or shortened recipe
    // fails here.
    velt_recipe_t r;
    if (sim_velt_store_recipe(st, b.tag, &r) != 0 || r.slices.size() != b.chunks.size())
        return false;
    for (size_t i = 0; i < b.chunks.size(); i++) {
        velt_chunk_ref_t c;
        std::vector<uint8_t> bytes;
        // Each chunk is fetched by the id in the stored recipe and compared byte for byte with b's
        // copy.
        if (sim_velt_store_get(st, r.slices[i].id, &c, &bytes) != 0 || bytes != b.chunks[i])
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
    // The two 100000-byte chunks taken from a add 200000 to c's length.
    c.recipe.length += 200000;
    // The slices changed, so the tag is recomputed before c is stored.
    velt_recipe_hash(c.recipe, c.tag);
    ASSERT_EQ(put_blob(st, a, 1), 0u);
    ASSERT_EQ(put_blob(st, b, 2), 0u);
    ASSERT_EQ(put_blob(st, c, 3), 0u);
    // Four chunks each from a and b, and two of c's own; the two c shares with a are stored once,
    // giving 10.
    EXPECT_EQ(sim_velt_store_counts(st).chunks, 10u);
    ASSERT_EQ(sim_velt_store_forget_image(st, 1), 0u);
    ASSERT_EQ(sim_velt_store_forget_image(st, 2), 0u);
    /* A pinned BLOB survives while pinned. */
    sim_velt_pins_t pins;
    // A pin is keyed by the tag's VELT_TAG_SIZE raw bytes.
    pins.tags.insert(std::string(reinterpret_cast<const char *>(b.tag), VELT_TAG_SIZE));
    ASSERT_EQ(sim_velt_store_gc(st, pins), 0u);
    EXPECT_TRUE(blob_intact(st, b));
    // Only image 3 still holds a BLOB, so this pass keeps c alone.
    ASSERT_EQ(sim_velt_store_gc(st, sim_velt_pins_t()), 0u);
    sim_velt_counts_t n = sim_velt_store_counts(st);
    EXPECT_EQ(n.recipes, 1u);
    // c's own two chunks and the two it shares with a.
    EXPECT_EQ(n.chunks, 4u);
    EXPECT_TRUE(blob_intact(st, c));
    /* The pack was mostly free: rewritten to what c needs. */
    EXPECT_LT(n.pack_bytes, 500000u);
    sim_velt_store_close(st);
}

// keep and drop are written and the store closed before any crash. Each round forks a child that
// reopens the same directory, arms a crash at write step at, then stores later, forgets drop's
// image and collects. Rounds act on whatever the previous crash left, and the loop ends at the
// first child that gets through every step before step at comes (at most 199 steps).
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
            // Disarmed before close, so the writes of close are not counted as steps.
            sim_velt_store_crash_at(0);
            sim_velt_store_close(st);
            _exit(ok ? 0 : 3);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        int code = WEXITSTATUS(ws);
        // Only 0 or 137 pass, so an armed crash step must end the child with exit code 137.
        ASSERT_TRUE(code == 0 || code == 137) << code;
        finished = code == 0;
        sim_velt_store_t *st = nullptr;
        ASSERT_EQ(sim_velt_store_open(d.path(), &st), 0);
        EXPECT_TRUE(blob_intact(st, keep));
        velt_recipe_t r;
        // A crash may come before later's recipe is committed; once it is, every one of its chunks
        // must read.
        if (sim_velt_store_recipe(st, later.tag, &r) == 0) {
            EXPECT_TRUE(blob_intact(st, later));
        }
        if (finished) {
            EXPECT_TRUE(blob_intact(st, later));
            EXPECT_EQ(sim_velt_store_recipe(st, drop.tag, &r), VELT2_E_NOT_FOUND);
            // keep's three chunks and later's three; all six of drop's are gone.
            EXPECT_EQ(sim_velt_store_counts(st).chunks, 6u);
        }
        sim_velt_store_close(st);
    }
    EXPECT_TRUE(finished);
}
