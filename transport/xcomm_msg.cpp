/*
 * xcomm_msg.cpp - XCOMM messages: one allocation holding the record and its
 * payload, the global allocation counters, the cache of large blocks,
 * responses, the one-line text.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "xcomm_engine.h"

#if defined(__SANITIZE_ADDRESS__)
#define XCOMM_MSG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XCOMM_MSG_ASAN 1
#endif
#endif

#ifdef XCOMM_MSG_ASAN
#include <sanitizer/asan_interface.h>
#define MSG_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MSG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MSG_POISON(p, n) ((void)(p), (void)(n))
#define MSG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

std::atomic<uint64_t> g_msg_allocs{0};
std::atomic<uint64_t> g_msg_frees{0};

/*
 * Freed blocks of large payloads are kept and handed to the next allocation
 * that fits, so a side that moves one 256 KiB message per request does not
 * map, fault in, clear and unmap fresh pages for each (glibc serves such
 * sizes with mmap, or trims its heap after them). Bounded in blocks and
 * bytes; one short lock. Off by default in sanitizer builds, where reuse
 * would hide a use after free; blocks it holds are poisoned there when a
 * test turns it on.
 */
constexpr uint32_t CACHE_MIN_PAYLOAD = 64 * 1024; /* smaller ones: glibc's bins */
constexpr size_t CACHE_GRAIN = 4096;              /* block sizes rounded up to this */
constexpr int CACHE_BLOCKS = 32;
constexpr size_t CACHE_BYTES = 8u << 20;

struct cached_t {
    void *block;
    uint32_t cap; /* payload bytes the block holds */
};

struct msg_cache_t {
    std::mutex lock;
    cached_t held[CACHE_BLOCKS] = {};
    int count = 0;
    size_t bytes = 0;
    uint64_t reuses = 0;
#ifdef XCOMM_MSG_ASAN
    bool enabled = false;
#else
    bool enabled = true;
#endif
    bool closed = false; /* process exit: blocks go back to the heap */
    ~msg_cache_t();
};

msg_cache_t g_cache;

size_t block_bytes(uint32_t cap) { return sizeof(xcomm_msg_t) + cap; }

/* Payload capacity of a new block for size: large ones rounded up, so a
 * block serves later requests of nearby sizes. */
uint32_t cap_for(uint32_t size)
{
    if (size < CACHE_MIN_PAYLOAD)
        return size;
    size_t whole = (block_bytes(size) + CACHE_GRAIN - 1) / CACHE_GRAIN * CACHE_GRAIN;
    return (uint32_t)(whole - sizeof(xcomm_msg_t));
}

/* A held block of at least size payload bytes and at most an eighth more
 * (the smallest such), or null. */
void *cache_take(uint32_t size, uint32_t *cap)
{
    if (size < CACHE_MIN_PAYLOAD)
        return nullptr;
    std::lock_guard<std::mutex> g(g_cache.lock);
    int best = -1;
    for (int i = 0; i < g_cache.count; i++) {
        uint32_t c = g_cache.held[i].cap;
        if (c >= size && c - size <= size / 8 && (best < 0 || c < g_cache.held[best].cap))
            best = i;
    }
    if (best < 0)
        return nullptr;
    void *block = g_cache.held[best].block;
    *cap = g_cache.held[best].cap;
    g_cache.held[best] = g_cache.held[--g_cache.count];
    g_cache.bytes -= block_bytes(*cap);
    g_cache.reuses++;
    MSG_UNPOISON(block, block_bytes(*cap));
    return block;
}

/* Keeps a freed block when it is large and there is room; false otherwise. */
bool cache_put(void *block, uint32_t cap)
{
    if (cap < CACHE_MIN_PAYLOAD)
        return false;
    std::lock_guard<std::mutex> g(g_cache.lock);
    if (!g_cache.enabled || g_cache.closed || g_cache.count == CACHE_BLOCKS ||
        g_cache.bytes + block_bytes(cap) > CACHE_BYTES)
        return false;
    MSG_POISON(block, block_bytes(cap));
    g_cache.held[g_cache.count++] = cached_t{block, cap};
    g_cache.bytes += block_bytes(cap);
    return true;
}

/* Gives every held block back to the heap (lock held). */
void cache_empty_locked()
{
    for (int i = 0; i < g_cache.count; i++) {
        MSG_UNPOISON(g_cache.held[i].block, block_bytes(g_cache.held[i].cap));
        free(g_cache.held[i].block);
    }
    g_cache.count = 0;
    g_cache.bytes = 0;
}

msg_cache_t::~msg_cache_t()
{
    std::lock_guard<std::mutex> g(lock);
    closed = true;
    cache_empty_locked();
}

xcomm_msg_t *msg_alloc(uint32_t size, bool zero_payload)
{
    if (size > XCOMM_MAX_PAYLOAD)
        return nullptr;
    uint32_t cap = 0;
    void *block = cache_take(size, &cap);
    if (block != nullptr) {
        memset(block, 0, sizeof(xcomm_msg_t) + (zero_payload ? size : 0));
    } else {
        cap = cap_for(size);
        block = zero_payload ? calloc(1, block_bytes(cap)) : malloc(block_bytes(cap));
        if (block == nullptr)
            return nullptr;
        if (!zero_payload)
            memset(block, 0, sizeof(xcomm_msg_t));
    }
    xcomm_msg_t *m = (xcomm_msg_t *)block;
    m->magic = XCOMM_MAGIC_IN_USE;
    m->alloc_size = cap;
    xcomm_hdr_set_size(&m->hdr, size);
    if (size > 0) {
        m->sgl_ents = 1;
        m->sgl[0].iov_len = size;
        m->sgl[0].iov_base = (uint8_t *)block + sizeof(xcomm_msg_t);
    }
    MSG_POISON((uint8_t *)block + block_bytes(size), cap - size); /* the rounding */
    g_msg_allocs++;
    return m;
}

} // namespace

xcomm_msg_t *xcomm_msg_alloc(uint32_t size) { return msg_alloc(size, true); }

xcomm_msg_t *xcomm_msg_alloc_uninit(uint32_t size) { return msg_alloc(size, false); }

void xcomm_msg_free(xcomm_msg_t *msg)
{
    if (msg == nullptr)
        return;
    if (msg->magic != XCOMM_MAGIC_IN_USE) {
        XLOG(DM_LOG_ERR, "******** An assertion failed! ********\n");
        XLOG(DM_LOG_ERR, "%s:%d: %s\n", __FILE__, __LINE__, "msg->magic == XCOMM_MAGIC_IN_USE");
        abort();
    }
    msg->magic = XCOMM_MAGIC_FREE;
    g_msg_frees++;
    uint32_t cap = msg->alloc_size;
    if (!cache_put(msg, cap)) {
        MSG_UNPOISON(msg, block_bytes(cap));
        free(msg);
    }
}

uint64_t xcomm_msg_alloc_count() { return g_msg_allocs.load(); }
uint64_t xcomm_msg_free_count() { return g_msg_frees.load(); }

void xcomm_msg_cache_set_enabled(bool on)
{
    std::lock_guard<std::mutex> g(g_cache.lock);
    g_cache.enabled = on;
    if (!on)
        cache_empty_locked();
}

void xcomm_msg_cache_get_stats(xcomm_msg_cache_stats_t *out)
{
    std::lock_guard<std::mutex> g(g_cache.lock);
    out->enabled = g_cache.enabled;
    out->blocks = (uint32_t)g_cache.count;
    out->bytes = g_cache.bytes;
    out->reuses = g_cache.reuses;
}

void xcomm_msg_make_response(xcomm_msg_t *rsp, const xcomm_msg_t *req)
{
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->hdr.tag = req->hdr.tag;
    rsp->fd = req->fd;
    rsp->fd_gen = req->fd_gen;
}

char *xcomm_msg_to_str(const xcomm_msg_t *msg, char *buf, size_t len)
{
    snprintf(buf, len,
             "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
             "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
             (const void *)msg, msg->hdr.type, (int)xcomm_hdr_get_size(&msg->hdr),
             (unsigned long long)msg->hdr.tag, msg->hdr.msg_id, msg->hdr.rpc_id,
             (int)msg->hdr.seq_no, (void *)msg->fd, (int)msg->sgl_ents, msg->status,
             (int)msg->retries, (int)msg->flags);
    return buf;
}

int xcomm_get_hdr_size(const xcomm_endp_t *) { return XCOMM_HDR_SIZE; }

