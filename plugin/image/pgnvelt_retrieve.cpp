/*
 * pgnvelt_retrieve.cpp - the block-transfer retrieve path: image offsets
 * turned into (BLOB tag, offset inside the BLOB, length) through the
 * server's extent map with a one-entry tag cache, bytes read from the BLOB
 * through a library retrieve kept open across reads, sparse extents read as
 * zeros.
 */
#include <cstring>

#include "mi_comm.h"
#include "pgnconfig.h"
#include "pgnvelt_int.h"
#include "sts_err.h"

namespace {

pgnvelt_api_t &A()
{
    return *pgnvelt_api();
}

/* Asks the server for the extent at `offset` and fills the tag cache.
 * STS code; *none true when the image has no extent there. */
int32_t get_extent_from_server(pgnvelt_ctx_t *v, uint64_t offset, bool *none)
{
    // The record's one-entry tag cache (cache_off, cache_tag_off, cache_len, cache_tag) is
    // rewritten here only when the server answers with an existing extent; a "none" reply or a
    // failed send leaves it as it was.
    pgnvelt_info_t *vi = v->velt_info.get();
    *none = false;
    ost_image_count_request req{v->server_image, offset};
    velt_get_extent_reply rep{};
    // The result is derived from both the send code and the reply status before any branch. Only a
    // failed tag conversion below replaces it.
    int src = miSendRequest(v->mi, MI_VELT_GET_EXTENT, &req, &rep);
    int32_t rc = pgnvelt_mi_result(src, rep.status);
    // Branch order matters: a send failure, then a server error, then a zero length (no extent at
    // all), then a non-empty tag (data), and last a sparse region.
    if (src != 0) {
        PLOG(LOG_ERROR, v->session, "Message(MI_VELT_GET_EXTENT) send failed: %d\n", src);
    } else if (rep.status != 0) {
        PLOG(LOG_ERROR, v->session, "Received error(%d) from server.\n", rep.status);
    } else if (rep.length == 0) {
        *none = true;
    } else if (rep.tag != nullptr && rep.tag[0] != '\0') {
        PLOG(LOG_TRACE, v->session,
             "Get extent for offset %#llx returned tag %s. Offset %#llx, length "
             "%#llx.\n",
             (unsigned long long)offset, rep.tag, (unsigned long long)rep.tag_offset,
             (unsigned long long)rep.length);
        size_t n = strlen(rep.tag);
        char *text = nullptr;
        // Starting from VELT2_E_INVALID makes a tag text of the wrong length take the same
        // report-and-clear path as a failed conversion, without calling the library. For example,
        // a tag_len of 20 needs exactly 40 characters.
        uint32_t lrc = VELT2_E_INVALID;
        /* Exactly two hex digits per tag byte of this connection. */
        if (n == 2 * (size_t)vi->tag_len)
            lrc = VELT_TIMED(v, VOP_ASCII_TO_TAG, [&] {
                return A().velt2_ascii_to_tag(rep.tag, n, vi->cache_tag.b, &text);
            });
        // The cache tag may be half written, so it and the length are cleared. That way no later
        // look-up can hit it, and the non-zero rc skips the cache fill below.
        if (lrc != 0) {
            char msg[600];
            snprintf(msg, sizeof msg, "Error converting \"%.512s\" to BLOB tag", rep.tag);
            VELT_REPORT(v, lrc, text, msg);
            vi->cache_tag.clear();
            vi->cache_len = 0;
            rc = pgnvelt_error_to_sts(lrc);
        } else {
            A().velt2_free_error_string(text);
        }
    } else {
        PLOG(LOG_TRACE, v->session,
             "Get extent for offset %#llx returned a sparse region with length "
             "%#llx.\n",
             (unsigned long long)offset, (unsigned long long)rep.length);
        // A sparse extent is cached with an empty tag and a real length; get_extent hands out the
        // empty tag, and the reader zero-fills for it.
        vi->cache_tag.clear();
    }
    if (rc == 0 && !*none) {
        // cache_off is the offset that was asked for, not the extent's start, and cache_tag_off is
        // the BLOB offset matching it. get_extent adds the distance from cache_off to both.
        vi->cache_off = offset;
        vi->cache_tag_off = rep.tag_offset;
        vi->cache_len = rep.length;
    }
    // The reply is freed on every path and only after its last use (rep.tag in the log and the
    // conversion).
    mi_free_reply(MI_VELT_GET_EXTENT, &rep);
    return rc;
}

} // namespace

int32_t get_extent(pgnvelt_ctx_t *v, uint64_t offset, pgnvelt_tag_t *tag, uint64_t *blob_off,
                   uint64_t *len)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // Outputs are cleared first, so a failed or "none" look-up returns an empty tag and len 0;
    // blob_off is left untouched in that case.
    tag->clear();
    *len = 0;
    // A hit needs a filled cache (a length or a tag) and an offset in [cache_off, cache_off +
    // cache_len). The subtraction form avoids overflowing cache_off + cache_len. Example:
    // cache_off 0x1000, cache_len 0x800 and offset 0x1400 give d 0x400, so blob_off is
    // cache_tag_off + 0x400 and len is 0x400.
    bool cached = (vi->cache_len != 0 || !vi->cache_tag.empty()) && vi->cache_off <= offset &&
                  offset - vi->cache_off < vi->cache_len;
    if (!cached) {
        bool none = false;
        int32_t rc = get_extent_from_server(v, offset, &none);
        // When there is no extent, the result is 0 with *len 0, which callers take as the end of
        // the image.
        if (rc != 0 || none)
            return rc;
    }
    uint64_t d = offset - vi->cache_off;
    *tag = vi->cache_tag;
    *blob_off = vi->cache_tag_off + d;
    *len = vi->cache_len - d;
    if (!tag->empty())
        PLOG(LOG_DEBUG, v->session,
             "Tag cache %s. Requested image offset %#llx, BLOB start offset %#llx. "
             "Available "
             "length %#llx.\n",
             cached ? "hit" : "miss", (unsigned long long)offset, (unsigned long long)*blob_off,
             (unsigned long long)*len);
    else
        PLOG(LOG_DEBUG, v->session,
             "Tag cache %s. Requested image offset %#llx, sparse extent. Available "
             "length "
             "%#llx.\n",
             cached ? "hit" : "miss", (unsigned long long)offset, (unsigned long long)*len);
    return 0;
}

namespace {

/* Library code. */
uint32_t start_velt_retrieve(pgnvelt_ctx_t *v, const pgnvelt_tag_t &tag)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // Callers start the session first; a second retrieve handle must not replace an open one.
    PGN_ASSERT(vi->retrieve == nullptr && vi->session_started != 0);
    uint32_t rc = VELT_CALL(v, VOP_RETRIEVE_CREATE, "VELT retrieve create failed.", [&](char **t) {
        return A().velt2_retrieve_create(vi->session, 0, &vi->retrieve, t);
    });
    if (rc != 0) {
        vi->retrieve = nullptr;
        return rc;
    }
    // The library's own read-ahead is requested when the configuration asks for server-buffered
    // reads, or when the plugin read cache is disabled (size 0).
    uint32_t flags = pgn_config.server_read_buffered > 0 || pgn_config.read_cache_size == 0
                         ? VELT2_RETRIEVE_READ_AHEAD
                         : 0;
    rc = VELT_CALL(v, VOP_RETRIEVE_START, "VELT retrieve start failed.", [&](char **t) {
        return A().velt2_retrieve_start(vi->retrieve, tag.b, flags, t);
    });
    if (rc == 0) {
        // The recorded tag lets retrieve_extent_from_blob reuse this retrieve for later reads of
        // the same BLOB.
        vi->retrieve_tag = tag;
        return 0;
    }
    // A retrieve that was created but failed to start is destroyed. The destroy's own code is
    // dropped and the start failure is returned.
    VELT_CALL(v, VOP_RETRIEVE_DESTROY, "VELT retrieve destroy failed.",
              [&](char **t) { return A().velt2_retrieve_destroy(vi->retrieve, 0, t); });
    vi->retrieve = nullptr;
    return rc;
}

/* Seek, buffer, retrieve into `buf`. Library code; *count the bytes. */
uint32_t retrieve_into(pgnvelt_ctx_t *v, uint64_t blob_off, void *buf, uint64_t len,
                       uint64_t *count)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    uint64_t avail = 0;
    uint32_t rc = VELT_CALL(v, VOP_RETRIEVE_SEEK, "VELT retrieve seek failed.", [&](char **t) {
        // The seek positions the retrieve at blob_off and reports in avail how many bytes exist
        // from there.
        return A().velt2_retrieve_seek(vi->retrieve, blob_off, 0, &avail, t);
    });
    if (rc != 0)
        return rc;
    velt2_buffer_t b = nullptr;
    rc = VELT_CALL(v, VOP_BUFFER_CREATE, "VELT buffer create failed.",
                   [&](char **t) { return A().velt2_buffer_create(0, &b, t); });
    if (rc != 0)
        return rc;
    rc = VELT_CALL(v, VOP_BUFFER_ATTACH_MEMORY, "VELT buffer attach failed.",
                   [&](char **t) { return A().velt2_buffer_attach_memory(b, buf, len, 0, t); });
    // The retrieve runs only if the caller's memory was attached; the buffer is destroyed at the
    // end in either case.
    if (rc == 0) {
        // Asking min(avail, len) lets a read end early without error. For example, avail 0x300
        // with len 0x1000 asks for 0x300, and the caller loops for the rest.
        uint64_t ask = std::min(avail, len), left = 0;
        auto t0 = std::chrono::steady_clock::now();
        rc = VELT_CALL(v, VOP_RETRIEVE_BUFFER, "VELT buffer retrieve failed.", [&](char **t) {
            return A().velt2_retrieve_buffer(vi->retrieve, b, ask, 0, count, &left, t);
        });
        v->velt_stats->counters[PGN_VELT_CLOSE_LATENCY_MS] += pgnvelt_ms_since(t0);
        if (rc != 0) {
            *count = 0;
        } else if (*count != ask) {
            /* The library gave less than asked of a range it said exists. */
            PLOG(LOG_ERROR, v->session, "VELT retrieve returned %llu bytes of %llu asked\n",
                 (unsigned long long)*count, (unsigned long long)ask);
            // A short count from a range the seek reported as present is turned into a protocol
            // error rather than being passed on as a partial read.
            rc = VELT2_E_PROTOCOL;
        } else {
            PLOG(LOG_DEBUG, v->session, "bytes retrieved %lld \n", (long long)*count);
        }
    }
    uint32_t drc = VELT_CALL(v, VOP_BUFFER_DESTROY, "VELT buffer destroy failed.",
                             [&](char **t) { return A().velt2_buffer_destroy(b, 0, t); });
    // The first failure wins; otherwise the buffer destroy's code is returned.
    return rc != 0 ? rc : drc;
}

/* Bytes of BLOB `tag` from blob_off. STS code; *count the bytes. */
int32_t retrieve_extent_from_blob(pgnvelt_ctx_t *v, const pgnvelt_tag_t &tag, uint64_t blob_off,
                                  void *buf, uint64_t len, uint64_t *count)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    *count = 0;
    uint32_t rc = 0;
    // The session is started lazily, on the first read that needs BLOB data.
    if (vi->session_started == 0 && (rc = start_velt_session(v)) != 0)
        return pgnvelt_error_to_sts(rc);
    // An open retrieve of another BLOB is finished, and its result ignored, before one for `tag`
    // is started.
    if (vi->retrieve != nullptr && !vi->retrieve_tag.same(tag))
        finish_velt_retrieve(v);
    if (vi->retrieve == nullptr && (rc = start_velt_retrieve(v, tag)) != 0)
        return pgnvelt_error_to_sts(rc);
    return pgnvelt_error_to_sts(retrieve_into(v, blob_off, buf, len, count));
}

} // namespace

uint32_t finish_velt_retrieve(pgnvelt_ctx_t *v)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // A retrieve handle must be open; the open-handle check comes before every call.
    PGN_ASSERT(vi->retrieve != nullptr);
    uint32_t rc = VELT_CALL(v, VOP_RETRIEVE_FINISH, "VELT retrieve finish failed.", [&](char **t) {
        return A().velt2_retrieve_finish(vi->retrieve, 0, t);
    });
    // The destroy runs even when the finish failed, so the handle is never leaked. The finish code
    // takes precedence in the result.
    uint32_t drc =
        VELT_CALL(v, VOP_RETRIEVE_DESTROY, "VELT retrieve destroy failed.",
                  [&](char **t) { return A().velt2_retrieve_destroy(vi->retrieve, 0, t); });
    // Clearing the handle and tag makes the next read start a fresh retrieve.
    vi->retrieve = nullptr;
    vi->retrieve_tag.clear();
    return rc != 0 ? rc : drc;
}

int32_t pgnvelt_read_gp(pgnvelt_ctx_t *v, void *buf, uint64_t len, uint64_t offset,
                        uint64_t *bytes_read)
{
    pgnvelt_info_t *vi = v->velt_info.get();
    // Reads are not allowed while a store is open on this record.
    PGN_ASSERT(vi != nullptr && vi->store == nullptr);
    *bytes_read = 0;
    // The lock is held for the whole read and covers the tag cache that get_extent reads and
    // fills.
    std::lock_guard<std::mutex> guard(vi->lock);
    auto *p = static_cast<uint8_t *>(buf);
    int32_t rc = STS_EOK;
    bool short_read = false;
    while (*bytes_read < len && rc == 0) {
        pgnvelt_tag_t tag;
        uint64_t blob_off = 0, ext = 0;
        rc = get_extent(v, offset, &tag, &blob_off, &ext);
        if (rc != 0)
            break; /* a failed look-up is an error, not the end of the image */
        // No extent at this offset ends the read early. It still returns 0, with *bytes_read
        // short.
        if (ext == 0) {
            PLOG(LOG_DEBUG, v->session, "Got zero length extent, bailing out.\n");
            short_read = true;
            break;
        }
        // Each pass covers at most the rest of the extent. Example: ext 0x800 and 0x1000 still
        // wanted gives n 0x800; the next pass looks up the following offset.
        uint64_t n = std::min(ext, len - *bytes_read);
        if (!tag.empty()) {
            uint64_t got = 0;
            rc = retrieve_extent_from_blob(v, tag, blob_off, p + *bytes_read, n, &got);
            if (rc != 0)
                break;
            // A zero count would otherwise loop forever on the same offset.
            if (got == 0) {
                PLOG(LOG_WARNING, v->session, "Unexpected zero length read, bailing out.\n");
                short_read = true;
                break;
            }
            // Only the bytes that actually arrived advance the offsets; the next pass looks up the
            // rest.
            n = got;
        } else {
            memset(p + *bytes_read, 0, n);
        }
        *bytes_read += n;
        offset += n;
    }
    // A complete read keeps the retrieve and session open for the next sequential read.
    if (rc == 0 && !short_read)
        return 0;
    // After an error or a short read, both the retrieve and the session are closed. The short read
    // still returns 0.
    if (vi->retrieve != nullptr)
        finish_velt_retrieve(v);
    if (vi->session_started != 0)
        finish_velt_session(v);
    return rc;
}
