/*
 * sim_check.cpp - `quarvelin-sim check` (sim_check.h): reads a stopped
 * simulator's catalogue (DIR/catalogue.db, whose lock it holds while it
 * runs, so no simulator starts meanwhile), the data mover's files (DIR/dm)
 * and the block-transfer store (DIR/velt: index.db, packs/) and reports
 * what does not agree. Nothing is changed.
 */
#include "sim_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_velt.h"
#include "sim_velt_store.h"
#include "velt2.h"
#include "velt_chunk.h"
#include "velt_wire.h"

namespace {

/* Images named in one problem line at most; the rest are counted. */
const size_t NAMES_SHOWN = 8;

// One catalogue row. `file` is the data file's name ("b_d.img" for basename b and date d).
// `dm_path` is relative to DIR/dm and may be empty.
struct image_t {
    std::string name; /* LSU/basename_date */
    std::string lsu, file, dm_path;
    bool complete = false;
    uint64_t size = 0;
    bool velt = false; /* has extents: read by them, not from a data file */
};

// Where a chunk's stored bytes lie: the pack number, the offset into that pack file, the stored
// length, and the decoded (raw) length and codec needed to decode them.
struct chunk_t {
    int64_t pack = 0;
    uint64_t off = 0, stored = 0, raw = 0;
    uint8_t codec = 0;
};

// One recipe row. `length` is the length the index records, and `r` is the decoded body, valid
// only when body_ok. `ns` is filled only when the stored namespace has exactly VELT_NS_SIZE bytes.
struct recipe_t {
    uint64_t length = 0;
    velt_recipe_t r;
    velt_ns_t ns; /* the namespace its chunks live in */
    bool body_ok = false;
};

// State shared by the steps of sim_check_store. load_images and load_index fill the maps, and the
// check_* steps only read them and raise the counters. `problems` alone decides the return code.
struct check_t {
    sim_check_opts_t o;
    FILE *out = nullptr;
    sqlite3 *cat = nullptr, *idx = nullptr;
    std::map<int64_t, image_t> images;
    std::map<std::string, std::set<int64_t>> tag_images; /* BLOB -> images holding or mapping it */
    /* Chunks are keyed as the index keys them: namespace, then id
     * (sim_velt_chunk_key). */
    std::map<std::string, std::set<std::string>> chunk_tags; /* chunk -> BLOBs using it */
    std::map<std::string, chunk_t> chunks;
    std::map<std::string, recipe_t> recipes;
    // verified, unverifiable and bytes_read grow only when read_data is set.
    uint64_t problems = 0, notes = 0, verified = 0, unverifiable = 0, bytes_read = 0;
    // Image ids that appear in holds or extents but not in the catalogue. They are reported as
    // notes in summary, not as problems.
    std::set<int64_t> leftover_images;

    // Closing both connections ends their open transactions without committing, so the catalogue
    // lock taken by open_catalogue is held until the check object goes away. Either handle may
    // still be null, and sqlite3_close accepts that.
    ~check_t()
    {
        sqlite3_close(idx);
        sqlite3_close(cat);
    }
};

std::string hex(const std::string &b)
{
    return velt_hex(reinterpret_cast<const uint8_t *>(b.data()), b.size());
}

/* A chunk by its id (its index key without the namespace). */
std::string chunk_name(const std::string &key)
{
    // Keys longer than a namespace lose that prefix. Shorter keys are shown whole, in hex.
    return key.size() > VELT_NS_SIZE ? hex(key.substr(VELT_NS_SIZE)) : hex(key);
}

std::string col_text(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    // A NULL column reads as an empty string.
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

std::string col_blob(sqlite3_stmt *s, int i)
{
    const void *p = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    // A NULL or zero-length blob gives an empty string.
    return p != nullptr ? std::string(static_cast<const char *>(p), (size_t)n) : std::string();
}

/* Runs a query, calling row for each row. false when it failed. */
template <typename F> bool each_row(sqlite3 *db, const char *sql, F row)
{
    sqlite3_stmt *s = nullptr;
    // Every row already handed to `row` stays processed even when the query later fails. A failed
    // prepare or a step that ends in anything but SQLITE_DONE gives false.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        row(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
}

// Names ascend by id because the set is ordered. With ten ids, eight are named and " and 2 more"
// follows. An id the catalogue lacks shows as "#id (deleted)".
std::string names_of(const check_t &c, const std::set<int64_t> &ids)
{
    if (ids.empty())
        return "no image";
    std::string s = ids.size() == 1 ? "image " : "images ";
    size_t n = 0;
    for (int64_t id : ids) {
        if (n == NAMES_SHOWN) {
            s += " and " + std::to_string(ids.size() - n) + " more";
            break;
        }
        auto it = c.images.find(id);
        s += (n++ > 0 ? ", " : "") +
             (it != c.images.end() ? it->second.name : "#" + std::to_string(id) + " (deleted)");
    }
    return s;
}

/* Images affected by a BLOB, or by a chunk through the BLOBs using it. */
std::set<int64_t> images_of_tag(const check_t &c, const std::string &tag)
{
    auto it = c.tag_images.find(tag);
    return it != c.tag_images.end() ? it->second : std::set<int64_t>();
}

// The union of the images of every BLOB whose recipe uses the chunk. It is empty when no decodable
// recipe names the chunk.
std::set<int64_t> images_of_chunk(const check_t &c, const std::string &id)
{
    std::set<int64_t> out;
    auto it = c.chunk_tags.find(id);
    if (it != c.chunk_tags.end())
        for (const std::string &t : it->second) {
            std::set<int64_t> s = images_of_tag(c, t);
            out.insert(s.begin(), s.end());
        }
    return out;
}

// Each problem raises the count that makes sim_check_store return SIM_CHECK_PROBLEMS. A note only
// raises `notes`.
void problem(check_t &c, const std::string &what, const std::set<int64_t> &affected)
{
    c.problems++;
    fprintf(c.out, "problem: %s; affects %s\n", what.c_str(), names_of(c, affected).c_str());
}

void note(check_t &c, const std::string &what)
{
    c.notes++;
    fprintf(c.out, "note: %s\n", what.c_str());
}

/* The catalogue, locked for the check: a running simulator holds it. */
int open_catalogue(check_t &c, FILE *err)
{
    std::string path = c.o.store_dir + "/catalogue.db";
    struct stat sb;
    // stat comes first so that a missing catalogue is reported as "not a store", not as an sqlite
    // error.
    if (stat(path.c_str(), &sb) != 0) {
        fprintf(err, "quarvelin-sim check: %s is not a store: %s: %s\n", c.o.store_dir.c_str(),
                path.c_str(), strerror(errno));
        return SIM_CHECK_CANNOT_RUN;
    }
    // The file is opened read-write without CREATE, so a missing file is never created. Write
    // access is needed for BEGIN EXCLUSIVE. In EXCLUSIVE locking mode, the lock that BEGIN takes
    // stays until the connection closes.
    if (sqlite3_open_v2(path.c_str(), &c.cat, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(c.cat, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        fprintf(err, "quarvelin-sim check: cannot open %s: %s\n", path.c_str(),
                c.cat != nullptr ? sqlite3_errmsg(c.cat) : "out of memory");
        return SIM_CHECK_CANNOT_RUN;
    }
    int rc = sqlite3_exec(c.cat, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    // Masking with 0xff reduces extended result codes to their primary code, so every BUSY or
    // LOCKED variant means that another process holds the store.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
        fprintf(err,
                "quarvelin-sim check: the store %s is in use by a running simulator "
                "(stop it first)\n",
                c.o.store_dir.c_str());
        return SIM_CHECK_CANNOT_RUN;
    }
    if (rc != SQLITE_OK) {
        fprintf(err, "quarvelin-sim check: cannot lock %s: %s\n", path.c_str(),
                sqlite3_errmsg(c.cat));
        return SIM_CHECK_CANNOT_RUN;
    }
    // Here SIM_CHECK_CLEAN only means the catalogue is open and locked.
    return SIM_CHECK_CLEAN;
}

bool load_images(check_t &c)
{
    return each_row(c.cat,
                    "SELECT id, lsu, basename, date, complete, dm_path, size FROM image",
                    [&](sqlite3_stmt *s) {
                        image_t i;
                        i.lsu = col_text(s, 1);
                        // For lsu "L1", basename "b" and date "d": file "b_d.img" and name
                        // "L1/b_d".
                        i.file = col_text(s, 2) + "_" + col_text(s, 3) + ".img";
                        i.name = i.lsu + "/" + col_text(s, 2) + "_" + col_text(s, 3);
                        i.complete = sqlite3_column_int64(s, 4) != 0;
                        i.dm_path = col_text(s, 5);
                        i.size = (uint64_t)sqlite3_column_int64(s, 6);
                        c.images[sqlite3_column_int64(s, 0)] = i;
                    });
}

/* The block-transfer index, when the store has one. -1 failed, 0 none, 1 open. */
int open_index(check_t &c, FILE *err)
{
    std::string path = c.o.store_dir + "/velt/index.db";
    struct stat sb;
    // A store without an index has no block-transfer images. It returns 0, and recipes and packs
    // are then skipped.
    if (stat(path.c_str(), &sb) != 0)
        return 0;
    if (sqlite3_open_v2(path.c_str(), &c.idx, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(c.idx, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(err, "quarvelin-sim check: cannot open %s: %s\n", path.c_str(),
                c.idx != nullptr ? sqlite3_errmsg(c.idx) : "out of memory");
        return -1;
    }
    return 1;
}

bool load_index(check_t &c)
{
    bool ok = each_row(c.idx, "SELECT id, pack, off, stored, raw, codec FROM chunk",
                       [&](sqlite3_stmt *s) {
                           chunk_t k;
                           k.pack = sqlite3_column_int64(s, 1);
                           k.off = (uint64_t)sqlite3_column_int64(s, 2);
                           k.stored = (uint64_t)sqlite3_column_int64(s, 3);
                           k.raw = (uint64_t)sqlite3_column_int64(s, 4);
                           k.codec = (uint8_t)sqlite3_column_int64(s, 5);
                           // Chunks are keyed by the whole id column, namespace included, the same
                           // way sim_velt_chunk_key builds keys below.
                           c.chunks[col_blob(s, 0)] = k;
                       });
    // `ok &&` skips the later queries once one has failed.
    ok = ok && each_row(c.idx, "SELECT tag, length, body, ns FROM recipe", [&](sqlite3_stmt *s) {
        recipe_t r;
        r.length = (uint64_t)sqlite3_column_int64(s, 1);
        std::string ns = col_blob(s, 3);
        if (ns.size() == VELT_NS_SIZE)
            memcpy(r.ns.b, ns.data(), VELT_NS_SIZE);
        std::string b = col_blob(s, 2);
        r.body_ok = velt_dec_recipe_bytes(reinterpret_cast<const uint8_t *>(b.data()), b.size(),
                                          &r.r) == VELT_W_OK;
        c.recipes[col_blob(s, 0)] = r;
    });
    // A BLOB counts for an image when the image holds it with a positive count or maps it by an
    // extent. UNION removes duplicate pairs.
    ok = ok && each_row(c.idx, "SELECT image, tag FROM hold WHERE count>0 UNION "
                               "SELECT image, tag FROM extent",
                        [&](sqlite3_stmt *s) {
                            int64_t image = sqlite3_column_int64(s, 0);
                            if (c.images.count(image) == 0)
                                c.leftover_images.insert(image);
                            else
                                c.tag_images[col_blob(s, 1)].insert(image);
                        });
    // Only recipes that decoded link chunks to BLOBs. A chunk used only by an undecodable recipe
    // therefore affects no named image.
    for (const auto &kv : c.recipes)
        if (kv.second.body_ok)
            for (const velt_slice_t &sl : kv.second.r.slices)
                c.chunk_tags[sim_velt_chunk_key(kv.second.ns, sl.id)].insert(kv.first);
    return ok;
}

/* Every image's extents against the recipes, and its holds. */
bool check_extents(check_t &c)
{
    // Extents mark their images as read by block transfer, which check_data_files relies on, so
    // this must run before it. Extents of images the catalogue lacks are left to the leftover
    // notes.
    bool ok = each_row(
        c.idx, "SELECT image, img_off, tag, tag_off, len FROM extent ORDER BY image, img_off",
        [&](sqlite3_stmt *s) {
            int64_t image = sqlite3_column_int64(s, 0);
            if (c.images.count(image) == 0)
                return;
            c.images[image].velt = true;
            std::string tag = col_blob(s, 2);
            uint64_t at = (uint64_t)sqlite3_column_int64(s, 1);
            uint64_t off = (uint64_t)sqlite3_column_int64(s, 3);
            uint64_t len = (uint64_t)sqlite3_column_int64(s, 4);
            auto r = c.recipes.find(tag);
            if (r == c.recipes.end())
                problem(c, "extent at " + std::to_string(at) + " names BLOB " + hex(tag) +
                               " the store lacks", {image});
            else if (off > r->second.length || len > r->second.length - off)
                problem(c, "extent at " + std::to_string(at) + " reaches beyond BLOB " +
                               hex(tag) + " (" + std::to_string(r->second.length) + " bytes)",
                        {image});
        });
    // Holds of deleted images are skipped here as well, since load_index already recorded them as
    // leftovers.
    return ok && each_row(c.idx, "SELECT image, tag FROM hold WHERE count>0",
                          [&](sqlite3_stmt *s) {
                              int64_t image = sqlite3_column_int64(s, 0);
                              std::string tag = col_blob(s, 1);
                              if (c.images.count(image) != 0 && c.recipes.count(tag) == 0)
                                  problem(c, "holds BLOB " + hex(tag) + " the store lacks",
                                          {image});
                          });
}

/* Every recipe: its tag, and each slice within a chunk the index has. */
void check_recipes(check_t &c)
{
    // A recipe that does not decode raises one problem, and its slices are not looked at.
    for (const auto &kv : c.recipes) {
        const recipe_t &r = kv.second;
        std::set<int64_t> affected = images_of_tag(c, kv.first);
        if (!r.body_ok) {
            problem(c, "recipe of BLOB " + hex(kv.first) + " does not decode", affected);
            continue;
        }
        uint8_t tag[VELT_TAG_SIZE];
        // The tag is recomputed from the namespace and the decoded recipe, then compared with the
        // key it is stored under. The length is compared only when the tag matches. Slices are
        // checked in either case.
        velt_recipe_hash(r.ns, r.r, tag);
        if (kv.first.size() != VELT_TAG_SIZE || memcmp(tag, kv.first.data(), VELT_TAG_SIZE) != 0)
            problem(c, "recipe of BLOB " + hex(kv.first) + " does not match its tag", affected);
        else if (r.r.length != r.length)
            problem(c, "recipe of BLOB " + hex(kv.first) + " has another length than recorded",
                    affected);
        for (const velt_slice_t &sl : r.r.slices) {
            std::string id = sim_velt_chunk_key(r.ns, sl.id);
            auto k = c.chunks.find(id);
            if (k == c.chunks.end())
                problem(c, "recipe of BLOB " + hex(kv.first) + " names chunk " + chunk_name(id) +
                               " the chunk index lacks", affected);
            else if ((uint64_t)sl.off + sl.len > k->second.raw)
                problem(c, "recipe of BLOB " + hex(kv.first) + " reaches beyond chunk " +
                               chunk_name(id), affected);
        }
    }
}

/* Pack number -> file size of every pack file. */
std::map<int64_t, uint64_t> pack_sizes(const std::string &dir)
{
    std::map<int64_t, uint64_t> out;
    // A directory that cannot be opened gives an empty map, and every indexed pack is then
    // reported as missing.
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        long long n = 0;
        char tail[8] = {};
        struct stat sb;
        // "00000012.pack" gives 12. "." and "..", a name without a number, and "12.pack.tmp" are
        // all skipped: the last reads only 7 characters ("pack.tm") into the tail, which is not
        // "pack".
        if (sscanf(e->d_name, "%lld.%7s", &n, tail) == 2 && strcmp(tail, "pack") == 0 &&
            stat((dir + "/" + e->d_name).c_str(), &sb) == 0)
            out[n] = (uint64_t)sb.st_size;
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

std::string pack_name(int64_t pack)
{
    char name[32];
    // The number is zero-padded to eight digits: 12 becomes "00000012.pack".
    snprintf(name, sizeof name, "%08lld.pack", (long long)pack);
    return name;
}

/* The stored bytes of a chunk against its name, with each known key. */
void verify_chunk(check_t &c, velt_codec_ctx_t *cx, const std::string &id, const chunk_t &k,
                  int fd)
{
    std::vector<uint8_t> bytes(k.stored), raw;
    // A short read or a read error, including on a descriptor of -1 left by a failed open, makes
    // the chunk unreadable.
    ssize_t got = pread(fd, bytes.data(), bytes.size(), (off_t)k.off);
    if (got != (ssize_t)bytes.size()) {
        problem(c, "chunk " + chunk_name(id) + " in pack " + pack_name(k.pack) + " cannot be read",
                images_of_chunk(c, id));
        return;
    }
    c.bytes_read += bytes.size();
    velt_chunk_ref_t ref;
    velt_ns_t ns;
    // Only a key of exactly namespace plus id can be split into the reference that
    // velt_chunk_decode takes.
    if (id.size() != VELT_NS_SIZE + VELT_ID_SIZE) {
        problem(c, "chunk " + chunk_name(id) + " has a key of " + std::to_string(id.size()) +
                       " bytes",
                images_of_chunk(c, id));
        return;
    }
    memcpy(ns.b, id.data(), VELT_NS_SIZE);
    memcpy(ref.id.b, id.data() + VELT_NS_SIZE, VELT_ID_SIZE);
    ref.codec = k.codec;
    // The narrowing of stored_len stays in range because check_packs calls this only for chunks
    // with stored at most VELT_CHUNK_STORED_MAX.
    ref.raw_len = (uint32_t)k.raw;
    ref.stored_len = (uint32_t)k.stored;
    ref.data = bytes.data();
    const velt_keys_t *key = sim_velt_known_keys(ns);
    // A chunk under an unknown key is counted apart and raises no problem.
    if (key == nullptr) {
        c.unverifiable++; /* a namespace of a key this appliance does not know */
        return;
    }
    // A decode success counts the chunk as verified. Any failure is reported as the bytes not
    // matching the name.
    if (velt_chunk_decode(cx, *key, ref, &raw) == VELT2_OK) {
        c.verified++;
        return;
    }
    problem(c, "chunk " + chunk_name(id) + " in pack " + pack_name(k.pack) + " at " +
                   std::to_string(k.off) + ": its bytes do not match its name",
            images_of_chunk(c, id));
}

/* The chunk index against the pack files, and with read_data the bytes. */
void check_packs(check_t &c)
{
    const std::string dir = c.o.store_dir + "/velt/packs";
    std::map<int64_t, uint64_t> sizes = pack_sizes(dir);
    // Chunks in packs that are not there are gathered per pack, so each missing pack gives one
    // problem line that lists all images affected by its chunks.
    std::map<int64_t, std::vector<std::string>> missing;
    std::set<int64_t> used;
    velt_codec_ptr cx = velt_codec_new();
    std::map<int64_t, int> fds;
    for (const auto &kv : c.chunks) {
        const chunk_t &k = kv.second;
        used.insert(k.pack);
        auto sz = sizes.find(k.pack);
        if (sz == sizes.end()) {
            missing[k.pack].push_back(kv.first);
        } else if (k.stored > VELT_CHUNK_STORED_MAX || k.off > sz->second ||
                   k.stored > sz->second - k.off) {
            problem(c, "chunk " + chunk_name(kv.first) + " lies beyond the end of pack " +
                           pack_name(k.pack), images_of_chunk(c, kv.first));
        } else if (c.o.read_data) {
            // Each pack is opened once, the first time a chunk needs it, and its descriptor is
            // kept in `fds` for the rest of the loop. A failed open stays cached as -1.
            if (fds.count(k.pack) == 0)
                fds[k.pack] = open((dir + "/" + pack_name(k.pack)).c_str(), O_RDONLY | O_CLOEXEC);
            verify_chunk(c, cx.get(), kv.first, k, fds[k.pack]);
        }
    }
    for (auto &kv : fds)
        if (kv.second >= 0)
            close(kv.second);
    for (const auto &kv : missing) {
        std::set<int64_t> affected;
        for (const std::string &id : kv.second) {
            std::set<int64_t> s = images_of_chunk(c, id);
            affected.insert(s.begin(), s.end());
        }
        problem(c, "pack " + pack_name(kv.first) + " is missing (" +
                       std::to_string(kv.second.size()) + " chunks in the index)", affected);
    }
    // Packs that no chunk row names are reported as notes, since they do not affect any image.
    for (const auto &kv : sizes)
        if (used.count(kv.first) == 0)
            note(c, "pack " + pack_name(kv.first) +
                        " holds no indexed chunk (the next start removes it)");
}

/* A complete image without extents has a data file of its catalogue size. */
void check_data_files(check_t &c)
{
    const std::string dm = c.o.store_dir + "/dm";
    for (const auto &kv : c.images) {
        const image_t &i = kv.second;
        // Incomplete images and images with extents have no data file to check.
        if (!i.complete || i.velt)
            continue;
        struct stat sb;
        // The catalogue's dm_path is tried first. When it is empty or absent, the top-level
        // folders of DIR/dm are searched for LSU/file.
        bool found = !i.dm_path.empty() && stat((dm + "/" + i.dm_path).c_str(), &sb) == 0;
        /* A client that named the appliance by another address has its
         * file under another folder of the data mover. */
        DIR *d = found ? nullptr : opendir(dm.c_str());
        while (d != nullptr && !found) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            // Entries starting with '.' are skipped, and "." and ".." among them. The last stat
            // done is the one that found the file, so `sb` holds that file's size below.
            found = e->d_name[0] != '.' &&
                    stat((dm + "/" + e->d_name + "/" + i.lsu + "/" + i.file).c_str(), &sb) == 0;
        }
        if (d != nullptr)
            closedir(d);
        // A missing data file is a problem only when the catalogue gives the image a size above
        // zero.
        if (!found && i.size > 0)
            problem(c, "data file " + i.lsu + "/" + i.file + " is missing", {kv.first});
        else if (found && (uint64_t)sb.st_size != i.size)
            problem(c, "data file " + i.lsu + "/" + i.file + " has " +
                           std::to_string(sb.st_size) + " bytes, the catalogue " +
                           std::to_string(i.size), {kv.first});
    }
}

void summary(check_t &c)
{
    size_t velt = 0;
    for (const auto &kv : c.images)
        velt += kv.second.velt ? 1 : 0;
    // The leftover notes are raised before the totals line, so they are counted in the notes it
    // prints.
    for (int64_t id : c.leftover_images)
        note(c, "holds or extents of deleted image #" + std::to_string(id) +
                    " (the next start drops them)");
    fprintf(c.out, "checked %zu images (%zu by block transfer), %zu recipes, %zu chunks",
            c.images.size(), velt, c.recipes.size(), c.chunks.size());
    if (c.o.read_data)
        fprintf(c.out, ", read %llu bytes: %llu chunks verified, %llu not verifiable (a key "
                       "this appliance does not know)",
                (unsigned long long)c.bytes_read, (unsigned long long)c.verified,
                (unsigned long long)c.unverifiable);
    fprintf(c.out, ": %llu problems, %llu notes\n", (unsigned long long)c.problems,
            (unsigned long long)c.notes);
}

} // namespace

int sim_check_store(const sim_check_opts_t &o, FILE *out, FILE *err)
{
    check_t c;
    c.o = o;
    c.out = out;
    // The catalogue is locked before anything is read, so no simulator can start and change the
    // store during the check.
    int rc = open_catalogue(c, err);
    if (rc != SIM_CHECK_CLEAN)
        return rc;
    if (!load_images(c)) {
        fprintf(err, "quarvelin-sim check: catalogue not readable: %s\n", sqlite3_errmsg(c.cat));
        return SIM_CHECK_CANNOT_RUN;
    }
    // Only an index that exists but cannot be opened stops the check. An absent index just skips
    // the block-transfer steps.
    int idx = open_index(c, err);
    if (idx < 0)
        return SIM_CHECK_CANNOT_RUN;
    if (idx > 0) {
        // load_index must come before check_extents, which needs the recipes. check_extents must
        // come before check_data_files, which needs the velt flags.
        if (!load_index(c) || !check_extents(c)) {
            fprintf(err, "quarvelin-sim check: block-transfer index not readable: %s\n",
                    sqlite3_errmsg(c.idx));
            return SIM_CHECK_CANNOT_RUN;
        }
        check_recipes(c);
        check_packs(c);
    }
    check_data_files(c);
    summary(c);
    fflush(out);
    // Notes never change the result. Only problems turn SIM_CHECK_CLEAN into SIM_CHECK_PROBLEMS.
    return c.problems > 0 ? SIM_CHECK_PROBLEMS : SIM_CHECK_CLEAN;
}
