/*
 * sim_copy.cpp - the simulated appliance's optimized duplication and
 * synthesis: OST_COPY_EXTENT copies a range of an image open on the
 * connection into an image of the appliance at `tgt_address` over the
 * replication link (sim_repl.h), within the appliance's replication streams;
 * OST_INCLUDE_IN_IMAGE includes a range of one image open on the appliance
 * into another (open for write): by reference when the target is a
 * block-transfer image (sim_velt_stitch.cpp; a data-mover source is refused
 * there), by copy into the target's data file otherwise (from the source's
 * data file, or read from the block-transfer store).
 *
 * Handlers run with sim->lock held (sim_server.cpp); the copy-extent handler
 * lets go of it while the bytes travel, so other connections are served
 * meanwhile and several streams can run at once.
 */
#include "sim_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim_images.h"
#include "sim_repl.h"
#include "sim_velt.h"

namespace {

/* Ranges from twice this size travel over two link connections. */
const uint64_t LINK_SPLIT_MIN = 64ull << 20;

/* The record of the request being handled (pushed just before the handler
 * ran, under the same lock). */
sim_request_t *record_of(sim_call_t *c)
{
    auto &rs = c->sim->requests;
    return !rs.empty() && rs.back().msg == c->msg ? &rs.back() : nullptr;
}

/* The open image of a handle of this connection, else of another
 * connection of the same client (a source and a target opened through two
 * server handles); null when the handle is unknown (or, with `writer`, not
 * open for write). */
const sim_image_open_t *image_open(const sim_call_t *c, uint64_t handle, bool writer)
{
    const sim_image_open_t *o = nullptr;
    auto it = c->sess->images.find(handle);
    if (it != c->sess->images.end()) {
        o = &it->second;
    } else {
        for (const auto &kv : c->sim->sessions) {
            auto jt = kv.second.images.find(handle);
            if (jt != kv.second.images.end())
                o = &jt->second;
        }
    }
    return o == nullptr || (writer && !o->writable) ? nullptr : o;
}

/* The catalogue row of an open image (see image_open); 0 when none. */
int64_t image_row(const sim_call_t *c, uint64_t handle, bool writer)
{
    const sim_image_open_t *o = image_open(c, handle, writer);
    return o != nullptr ? o->id : 0;
}

/* The data file of a catalogue row, as an absolute path; empty when none. */
std::string data_path(sim_t *sim, int64_t id, uint64_t *size)
{
    sim_image_t img;
    std::string rel;
    if (sim_store_image_get_id(sim_store(sim), id, &img) != SIM_STORE_OK ||
        !sim_image_data_file(sim, img, &rel, size))
        return std::string();
    return sim_dm_dir(sim) + "/" + rel;
}

/* Copies n bytes between two files at their offsets. Bytes copied. */
uint64_t copy_range(int from, uint64_t from_off, int to, uint64_t to_off, uint64_t n)
{
    uint64_t done = 0;
    std::vector<uint8_t> buf;
    while (done < n) {
        loff_t in = (loff_t)(from_off + done), out = (loff_t)(to_off + done);
        ssize_t r = copy_file_range(from, &in, to, &out, (size_t)std::min<uint64_t>(n - done, 1u << 30), 0);
        if (r > 0) {
            done += (uint64_t)r;
            continue;
        }
        if (r == 0)
            break;
        /* Not supported between these files: copy through a buffer. */
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
            break;
        buf.resize(1u << 20);
        ssize_t got = pread(from, buf.data(), (size_t)std::min<uint64_t>(n - done, buf.size()),
                            (off_t)(from_off + done));
        if (got <= 0 || pwrite(to, buf.data(), (size_t)got, (off_t)(to_off + done)) != got)
            break;
        done += (uint64_t)got;
    }
    return done;
}

/* Copies with two link connections at once when the range is large: the
 * receiving side's copy into the page cache is the link's cost, and two
 * receivers spread it over two cores. *copied counts from the start of
 * the range up to the first byte not copied. Status: the first half's,
 * else the second's. */
uint32_t copy_by_link(sim_t *sim, int64_t src, uint64_t src_off, uint64_t length,
                      const sim_repl_target_t &t, uint64_t tgt_off, uint64_t *copied)
{
    if (length < 2 * LINK_SPLIT_MIN)
        return sim_repl_copy(sim, src, src_off, length, t, tgt_off, 0, copied);
    uint64_t half = (length / 2 + (1u << 20) - 1) & ~(uint64_t)((1u << 20) - 1);
    uint64_t first = 0, second = 0;
    uint32_t status2 = 0;
    std::thread other([&] {
        status2 = sim_repl_copy(sim, src, src_off + half, length - half, t, tgt_off + half, 0,
                                &second);
    });
    uint32_t status = sim_repl_copy(sim, src, src_off, half, t, tgt_off, 0, &first);
    other.join();
    *copied = first < half ? first : first + second;
    return status != 0 ? status : status2;
}

} // namespace

void sim_h_copy_extent(sim_call_t *c)
{
    const auto *rq = static_cast<const ost_copy_extent_request *>(c->req);
    auto *rp = static_cast<ost_count_reply *>(c->rep);
    sim_t *sim = c->sim;
    if (sim_request_t *r = record_of(c)) {
        r->text = rq->tgt_image != nullptr ? rq->tgt_image : "";
        r->text2 = rq->tgt_lsu != nullptr ? rq->tgt_lsu : "";
        r->value = (int64_t)rq->length;
    }
    int64_t src = image_row(c, rq->src_handle, false);
    if (src == 0) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    if (!sim_repl_stream_take(sim)) {
        sim_log(sim, SIM_LOG_INFO, "copy extent: no free replication stream\n");
        sim_set_status(c, SIM_ERR_NO_STREAM);
        return;
    }
    sim_repl_target_t t;
    t.address = rq->tgt_address != nullptr ? rq->tgt_address : "";
    t.lsu = rq->tgt_lsu != nullptr ? rq->tgt_lsu : "";
    t.file = rq->tgt_image != nullptr ? rq->tgt_image : "";
    uint64_t length = rq->length;
    int64_t limit = sim_repl_copy_limit(sim);
    if (limit >= 0 && (uint64_t)limit < length)
        length = (uint64_t)limit;
    uint64_t copied = 0;
    /* The bytes travel without the request lock; the call record stays
     * valid (this thread serves its connection, and the reply is local). */
    sim->lock.unlock();
    uint32_t status = copy_by_link(sim, src, rq->src_offset, length, t, rq->tgt_offset, &copied);
    sim->lock.lock();
    sim_repl_stream_give(sim);
    if (status != 0) {
        sim_log(sim, SIM_LOG_WARN, "copy extent into %s/%s: status 0x%x after %llu bytes\n",
                t.lsu.c_str(), t.file.c_str(), status, (unsigned long long)copied);
        sim_set_status(c, status);
    }
    rp->count = copied;
}

namespace {

/* Reads a block-transfer image's range into a data file. Bytes copied. */
uint64_t copy_from_velt(sim_t *sim, int64_t src, uint64_t src_off, int to, uint64_t to_off,
                        uint64_t n)
{
    std::vector<uint8_t> buf(1u << 20);
    uint64_t done = 0;
    while (done < n) {
        uint32_t want = (uint32_t)std::min<uint64_t>(n - done, buf.size()), got = 0;
        if (sim_velt_read_image(sim, src, src_off + done, want, buf.data(), &got) != 0 ||
            got != want || pwrite(to, buf.data(), got, (off_t)(to_off + done)) != (ssize_t)got)
            break;
        done += got;
    }
    return done;
}

/* Copies [src_off, +len) of image src into the data file of image tgt at
 * tgt_off: between data files, or read from the block-transfer store when
 * the source is held there. Status. */
uint32_t include_by_copy(sim_t *sim, int64_t src, bool src_velt, uint64_t src_off, uint64_t len,
                         int64_t tgt, uint64_t tgt_off, uint64_t *done)
{
    uint64_t src_size = 0, tgt_size = 0;
    std::string from = data_path(sim, src, &src_size);
    std::string to = data_path(sim, tgt, &tgt_size);
    if ((!src_velt && from.empty()) || to.empty())
        return SIM_ERR_NOT_FOUND;
    int in = src_velt ? -1 : open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out >= 0 && src_velt)
        *done = copy_from_velt(sim, src, src_off, out, tgt_off, len);
    else if (in >= 0 && out >= 0)
        *done = copy_range(in, src_off, out, tgt_off, len);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return *done == len ? 0 : SIM_ERR_SYSTEM;
}

} // namespace

void sim_h_include_in_image(sim_call_t *c)
{
    const auto *rq = static_cast<const ost_include_in_image_request *>(c->req);
    auto *rp = static_cast<ost_count_reply *>(c->rep);
    sim_t *sim = c->sim;
    if (sim_request_t *r = record_of(c))
        r->value = (int64_t)rq->length;
    const sim_image_open_t *so = image_open(c, rq->src_handle, false);
    const sim_image_open_t *to = image_open(c, rq->tgt_handle, true);
    if (so == nullptr || to == nullptr || so->id == to->id) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    int64_t src = so->id, tgt = to->id;
    /* Where each image's bytes are: the block-transfer store (extents, or
     * block transfer granted to the writer) or its data file. */
    uint64_t src_size = sim_velt_image_size(sim, src), file_size = 0;
    bool src_velt = src_size > 0;
    bool tgt_velt = to->velt || sim_velt_image_size(sim, tgt) > 0;
    if (!src_velt && data_path(sim, src, &file_size).empty()) {
        sim_set_status(c, SIM_ERR_NOT_FOUND);
        return;
    }
    if (!src_velt)
        src_size = file_size;
    if (rq->src_offset > src_size || rq->length > src_size - rq->src_offset) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    uint64_t done = 0;
    uint32_t status;
    if (tgt_velt && !src_velt) {
        /* A block-transfer image holds no data-mover bytes. */
        sim_log(sim, SIM_LOG_WARN,
                "include in image: a data-mover image into a block-transfer image\n");
        status = SIM_ERR_NOT_SUPPORTED;
    } else if (tgt_velt) {
        status = sim_velt_stitch(sim, src, rq->src_offset, rq->length, tgt, rq->tgt_offset, &done);
    } else {
        status = include_by_copy(sim, src, src_velt, rq->src_offset, rq->length, tgt,
                                 rq->tgt_offset, &done);
    }
    rp->count = done;
    if (status != 0)
        sim_set_status(c, status);
}
