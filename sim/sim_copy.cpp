/*
 * sim_copy.cpp - the simulated appliance's optimized duplication and
 * synthesis: OST_COPY_EXTENT copies a range of an image open on the
 * connection into an image of the appliance at `tgt_address` over the
 * replication link (sim_repl.h), within the appliance's replication streams;
 * OST_INCLUDE_IN_IMAGE copies a range of one image open on the connection
 * into another (open for write) by copying between their data files.
 *
 * Handlers run with sim->lock held (sim_server.cpp); the copy-extent handler
 * lets go of it while the bytes travel, so other connections are served
 * meanwhile and several streams can run at once.
 */
#include "sim_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim_images.h"
#include "sim_repl.h"

namespace {

/* The record of the request being handled (pushed just before the handler
 * ran, under the same lock). */
sim_request_t *record_of(sim_call_t *c)
{
    auto &rs = c->sim->requests;
    return !rs.empty() && rs.back().msg == c->msg ? &rs.back() : nullptr;
}

/* The catalogue row of an open image: a handle of this connection, else of
 * another connection of the same client (a source and a target opened
 * through two server handles); 0 when the handle is unknown (or, with
 * `writer`, not open for write). */
int64_t image_row(const sim_call_t *c, uint64_t handle, bool writer)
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
    if (o == nullptr || (writer && !o->writable))
        return 0;
    return o->id;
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
        sim_log(sim, 6, "copy extent: no free replication stream\n");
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
    uint32_t status = sim_repl_copy(sim, src, rq->src_offset, length, t, rq->tgt_offset, 0, &copied);
    sim->lock.lock();
    sim_repl_stream_give(sim);
    if (status != 0) {
        sim_log(sim, 4, "copy extent into %s/%s: status 0x%x after %llu bytes\n", t.lsu.c_str(),
                t.file.c_str(), status, (unsigned long long)copied);
        sim_set_status(c, status);
    }
    rp->count = copied;
}

void sim_h_include_in_image(sim_call_t *c)
{
    const auto *rq = static_cast<const ost_include_in_image_request *>(c->req);
    auto *rp = static_cast<ost_count_reply *>(c->rep);
    sim_t *sim = c->sim;
    if (sim_request_t *r = record_of(c))
        r->value = (int64_t)rq->length;
    int64_t src = image_row(c, rq->src_handle, false);
    int64_t tgt = image_row(c, rq->tgt_handle, true);
    if (src == 0 || tgt == 0 || src == tgt) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    uint64_t src_size = 0, tgt_size = 0;
    std::string from = data_path(sim, src, &src_size);
    std::string to = data_path(sim, tgt, &tgt_size);
    if (from.empty() || to.empty()) {
        sim_set_status(c, SIM_ERR_NOT_FOUND);
        return;
    }
    if (rq->src_offset > src_size || rq->length > src_size - rq->src_offset) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    uint64_t done = 0;
    if (in >= 0 && out >= 0)
        done = copy_range(in, rq->src_offset, out, rq->tgt_offset, rq->length);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    rp->count = done;
    if (done != rq->length)
        sim_set_status(c, SIM_ERR_SYSTEM);
}
