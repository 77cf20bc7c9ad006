/*
 * xcomm_msg.cpp - XCOMM messages: one allocation holding the record and its
 * payload, the global allocation counters, responses, the one-line text.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcomm_engine.h"

namespace {

std::atomic<uint64_t> g_msg_allocs{0};
std::atomic<uint64_t> g_msg_frees{0};

xcomm_msg_t *msg_alloc(uint32_t size, bool zero_payload)
{
    if (size > XCOMM_MAX_PAYLOAD)
        return nullptr;
    void *block = zero_payload ? calloc(1, sizeof(xcomm_msg_t) + size)
                               : malloc(sizeof(xcomm_msg_t) + size);
    if (block == nullptr)
        return nullptr;
    // The malloc path leaves the payload uninitialised, so only the record is cleared here, which
    // still gives zero fields such as sgl_ents.
    if (!zero_payload)
        memset(block, 0, sizeof(xcomm_msg_t));
    xcomm_msg_t *m = (xcomm_msg_t *)block;
    m->magic = XCOMM_MAGIC_IN_USE;
    m->alloc_size = size;
    xcomm_hdr_set_size(&m->hdr, size);
    // With size 0 no scatter entry is set up and sgl_ents stays 0 from the clearing above.
    if (size > 0) {
        m->sgl_ents = 1;
        m->sgl[0].iov_len = size;
        m->sgl[0].iov_base = (uint8_t *)block + sizeof(xcomm_msg_t);
    }
    // Counted only after a successful allocation, so allocs minus frees gives the number of live
    // messages.
    g_msg_allocs++;
    return m;
}

} // namespace

xcomm_msg_t *xcomm_msg_alloc(uint32_t size) { return msg_alloc(size, true); }

xcomm_msg_t *xcomm_msg_alloc_uninit(uint32_t size) { return msg_alloc(size, false); }

// Aborts on any record whose magic is not the in-use value; the magic is set to the free value
// just before release.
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
    free(msg);
}

uint64_t xcomm_msg_alloc_count() { return g_msg_allocs.load(); }
uint64_t xcomm_msg_free_count() { return g_msg_frees.load(); }

// Copies only the identifying and connection fields and marks the type as a response; rsp's size
// and payload are left as they were.
void xcomm_msg_make_response(xcomm_msg_t *rsp, const xcomm_msg_t *req)
{
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->hdr.tag = req->hdr.tag;
    rsp->fd = req->fd;
    rsp->fd_gen = req->fd_gen;
}

// snprintf truncates the line to len bytes including the terminator; buf is returned so the call
// can sit directly inside a log argument.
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

