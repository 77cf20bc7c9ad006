/*
 * velt_int.h - the library's records behind the opaque handles of velt2.h
 * and the helpers its parts share: error texts, the request/reply exchange
 * on a connection.
 */
#ifndef QV_VELT_INT_H
#define QV_VELT_INT_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "velt2.h"
#include "velt_cdc.h"
#include "velt_chunk.h"
#include "velt_tls.h"
#include "velt_wire.h"

struct velt2_credential_s {
    velt_keys_t keys;
    velt_tls_ctx_ptr tls; /* the certificate mode's TLS context, else null */
};

struct velt2_handle_s {
    std::string host;
    uint16_t port = VELT2_DEFAULT_PORT;
    int timeout_ms = 60000;
    std::string profile;
    velt2_credential_s *cred = nullptr;
    int fd = -1;
    velt_tls_ptr tls; /* TLS on fd (certificate mode), freed before fd closes */
    bool opened = false;
    uint16_t tag_len = VELT_TAG_SIZE;
    uint64_t wire_tx = 0; /* bytes sent and received on this handle, frames included */
    uint64_t wire_rx = 0;
    int sessions = 0;     /* sessions alive on it */
    /* A read-ahead GET whose reply is not read yet: the retrieve that sent
     * it (VELT_AHEAD_ORPHAN once it is gone); null when none. */
    const void *ahead_owner = nullptr;
    /* Frames of retrieved groups nobody uses any more, received into
     * again (no fresh pages to fault in and clear); VELT_SPARE_BYTES at
     * most. */
    std::vector<std::vector<uint8_t>> spare;
};

#define VELT_SPARE_BYTES (16u << 20)

/*
 * Bytes written to a store and cut into chunks, handed from the caller to
 * the store's sender once full. Chunks never span two segments: the bytes
 * after the last cut move on to the next one. `spans` and `ids` are sized
 * before the segment is handed on and never change while it is queued;
 * whoever names chunk k first claims it (`claim`), and `named` (under the
 * sender's lock) counts the names done.
 */
struct velt_segment_t {
    std::vector<uint8_t> bytes;
    size_t cut_done = 0;
    std::vector<std::pair<size_t, size_t>> spans; /* offset, length */
    std::vector<velt_id_t> ids;
    std::atomic<size_t> claim{0};
    size_t named = 0;
};
using velt_segment_ptr = std::unique_ptr<velt_segment_t>;

/* A store's sender thread and its queue (velt_store.cpp). */
struct velt_sender_t;
struct velt_sender_deleter {
    void operator()(velt_sender_t *p) const; /* stops and joins the thread */
};
using velt_sender_ptr = std::unique_ptr<velt_sender_t, velt_sender_deleter>;

struct velt2_session_s {
    velt2_handle_s *h = nullptr;
    bool started = false;
    int users = 0; /* stores and retrieves alive on it */
    /* The last store's segments and PUT frame, empty with their capacity
     * kept: the next store of the session (one per BLOB) writes into pages
     * already mapped instead of faulting in tens of MiB afresh. */
    std::vector<velt_segment_ptr> spare_segs;
    std::vector<uint8_t> spare_frame;
};

#define VELT_BUF_NONE 0
#define VELT_BUF_MEMORY 1
#define VELT_BUF_TAG 2

struct velt2_buffer_s {
    int kind = VELT_BUF_NONE;
    uint8_t *mem = nullptr;
    uint64_t len = 0;
    uint8_t tag[VELT_TAG_SIZE] = {};
    uint64_t off = 0; /* position inside the attached BLOB */
};

/* A chunk of a segment waiting for the server's answer. */
struct velt_pending_chunk_t {
    velt_id_t id;
    size_t off = 0; /* in the segment */
    size_t len = 0;
};

struct velt_id_hash {
    size_t operator()(const velt_id_t &id) const
    {
        size_t v;
        memcpy(&v, id.b, sizeof v);
        return v;
    }
};
struct velt_id_eq {
    bool operator()(const velt_id_t &a, const velt_id_t &b) const
    {
        return memcmp(a.b, b.b, VELT_ID_SIZE) == 0;
    }
};

struct velt2_store_s {
    velt2_session_s *s = nullptr;
    bool started = false;
    bool tagged = false;
    uint32_t failed = 0; /* first failure: the BLOB cannot be finished */
    velt_cdc_t cdc;
    /* The segment being filled and cut by the caller; the sender names,
     * asks about and sends the segments handed on. */
    velt_segment_ptr seg;
    velt_sender_ptr sender;
    /* From here to `codec`, and the unique counts of `ops` and the
     * handle's connection: the sender thread's while it runs, the caller's
     * once it is stopped (or when there is none). */
    std::vector<uint8_t> frame; /* the PUT being filled */
    std::vector<velt_pending_chunk_t> batch; /* chunks to ask about */
    int puts_pending = 0; /* PUT requests sent whose replies are not read yet */
    std::unordered_map<velt_id_t, bool, velt_id_hash, velt_id_eq> known; /* on the server */
    velt_recipe_t recipe;
    velt_codec_ptr codec;
    uint8_t tag[VELT_TAG_SIZE] = {};
    velt2_link_statistics_t link = {};
    velt2_operation_statistics_t ops = {};
    uint64_t tx0 = 0, rx0 = 0; /* wire counters of the handle at creation */
    /* Source recipe of the last stitched range. */
    uint8_t src_tag[VELT_TAG_SIZE] = {};
    bool src_valid = false;
    velt_recipe_t src;
    std::vector<uint64_t> src_starts;
};

/*
 * The chunks one GET fetched: the reply frame they lie in, own copies of
 * those that were compressed or encrypted, and the outcome of their check
 * against their ids. With read-ahead the retrieve's checker thread checks
 * them, and the caller, waiting for them, takes its share: each claims
 * the next unclaimed chunk. `checked` (under the checker's lock, set when
 * `finished` reaches the chunk count) publishes `raw` and `rc`, which no
 * reader touches before it.
 */
struct velt_group_t {
    std::vector<uint8_t> frame;
    std::vector<velt_chunk_ref_t> chunks; /* point into frame */
    std::vector<const uint8_t *> raw;     /* bytes of chunk k once checked */
    std::vector<uint32_t> rc;             /* its check's result */
    std::vector<std::vector<uint8_t>> own; /* decoded copies */
    size_t bytes = 0;                      /* frame and copies, charged to the cache */
    std::atomic<size_t> claim{0};          /* the next chunk to check */
    size_t finished = 0;                   /* chunks checked */
    bool checked = false;
};
using velt_group_ptr = std::shared_ptr<velt_group_t>;

/* The retrieve's second thread: checks the groups queued to it in order. */
struct velt_checker_t;
struct velt_checker_deleter {
    void operator()(velt_checker_t *c) const; /* stops and joins the thread */
};
using velt_checker_ptr = std::unique_ptr<velt_checker_t, velt_checker_deleter>;

struct velt2_retrieve_s {
    velt2_session_s *s = nullptr;
    bool started = false;
    uint32_t flags = 0;
    velt_recipe_t recipe;
    std::vector<uint64_t> starts; /* BLOB offset of each slice */
    uint64_t pos = 0;
    velt_codec_ptr codec;           /* checks made on the caller's thread */
    std::list<velt_group_ptr> cache; /* most recently used first */
    size_t cache_bytes = 0;
    velt_checker_ptr checker;   /* with read-ahead; null: checks inline */
    /* Read-ahead: the ids of the GET sent ahead (its reply unread while
     * the handle names this retrieve as its owner), the slice its group
     * starts at and the slice after it. */
    std::vector<velt_id_t> ahead_ids;
    size_t ahead_from = 0;
    size_t ahead_next = 0;
};

/* ---- Helpers (velt_api.cpp) --------------------------------------------- */

/* ahead_owner of a read-ahead GET whose retrieve is gone. */
extern const char VELT_AHEAD_ORPHAN[];

/* The exported entry points of velt2.h. */
#define VELT_API extern "C" __attribute__((visibility("default")))

/* Stores a heap text into *err (when err is not null) and returns code. */
uint32_t velt_fail(char **err, uint32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Clears *err (when not null); every entry point starts with it. */
void velt_clear(char **err);

/* A test hook: when set, every entry point calls it with its name inside
 * its barrier, before its body (a test makes it throw). Null otherwise. */
extern void (*velt_test_fault)(const char *entry);

/*
 * The exception barrier of every entry point: runs its body after
 * velt_clear; nothing thrown inside crosses the C ABI. An allocation
 * failure becomes VELT2_E_NO_MEMORY, anything else VELT2_E_INTERNAL; the
 * error text (where the library reports) names the entry point and what
 * was thrown.
 */
template <typename F> uint32_t velt_guarded(char **err, const char *entry, F body)
{
    velt_clear(err);
    try {
        if (velt_test_fault != nullptr)
            velt_test_fault(entry);
        return body();
    } catch (const std::bad_alloc &) {
        return velt_fail(err, VELT2_E_NO_MEMORY, "%s: out of memory", entry);
    } catch (const std::exception &e) {
        return velt_fail(err, VELT2_E_INTERNAL, "%s: internal failure: %s", entry, e.what());
    } catch (...) {
        return velt_fail(err, VELT2_E_INTERNAL, "%s: internal failure", entry);
    }
}

/* Moves *state from !to to `to`; VELT2_E_INVALID (text naming `what`)
 * when obj is null or the state is already `to`. */
uint32_t velt_flip(const void *obj, bool *state, bool to, char **err, const char *what);

/*
 * Sends one request frame and receives its reply (op | VELT_OP_REPLY) into
 * *payload. 0, or VELT2_E_ABORTED / VELT2_E_PROTOCOL, after which the
 * connection is closed (later calls fail VELT2_E_ABORTED).
 */
uint32_t velt_exchange(velt2_handle_s *h, const std::vector<uint8_t> &frame, uint8_t op,
                       std::vector<uint8_t> *payload);
/* The two halves of an exchange, for requests whose replies are read
 * later (pipelined PUTs); failures close the connection as above. */
uint32_t velt_send(velt2_handle_s *h, const std::vector<uint8_t> &frame);
uint32_t velt_recv(velt2_handle_s *h, uint8_t op, std::vector<uint8_t> *payload);
/* The status of a status-only reply payload (VELT2_E_PROTOCOL when it is
 * not one, and the connection is closed). */
uint32_t velt_status_of(velt2_handle_s *h, const std::vector<uint8_t> &payload);
/* The exchange for replies that are a status alone: the status, or the
 * exchange's failure. */
uint32_t velt_exchange_status(velt2_handle_s *h, const std::vector<uint8_t> &frame, uint8_t op);

/* Fetches a recipe by tag and its slice starts. 0, the server's status
 * (VELT2_E_NOT_FOUND) or an exchange failure. */
uint32_t velt_fetch_recipe(velt2_handle_s *h, const uint8_t tag[VELT_TAG_SIZE], velt_recipe_t *r,
                           std::vector<uint64_t> *starts);
/* Index of the slice holding BLOB offset off (off < recipe length). */
size_t velt_slice_at(const std::vector<uint64_t> &starts, uint64_t off);

#endif
