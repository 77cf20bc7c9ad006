/*
 * sim_async.cpp - asynchronous image copies, admin alerts and
 * auto-replication registrations of the simulated appliance (see
 * sim_async.h).
 *
 * A copy makes the target image's catalogue entry at once (incomplete) and
 * copies the source's data file in pieces on a thread of its own; it ends
 * complete, failed, or cancelled (the target stays incomplete). Its id
 * lives until a wait has reported its end or a cancel has stopped it.
 */
#include "sim_async.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim_events.h"
#include "sim_images.h"

namespace {

enum copy_state_t { COPY_RUNNING, COPY_DONE, COPY_FAILED };

/* Bytes copied per step (and before the hold). */
const size_t PIECE = 256 * 1024;

struct copy_t {
    std::string id;
    sim_t *sim = nullptr;
    sim_store_t *store = nullptr; /* the simulator's, which outlives every copy */
    int64_t tgt_id = 0;
    /* No target LSU: the source image (row) goes to the source LSU's
     * replication targets under this name instead. */
    std::vector<sim_partner_t> partners;
    int64_t src_id = 0;
    sim_image_t name;
    std::string src_rel, tgt_path, tgt_rel; /* source as stored, target absolute and as stored */
    uint64_t total = 0;
    std::atomic<uint64_t> done{0};
    copy_state_t state = COPY_RUNNING; /* state, error, cancel: under sim_async_t::lock */
    uint32_t error = 0;
    bool cancel = false;
    std::thread thr;
};

} // namespace

struct sim_async_t {
    /* Guards hold, held, next, copies (the map and each copy's state, error
     * and cancel), replications, replicating and stopping. partners is set
     * at start and only read afterwards; reply_fragments is atomic. */
    std::mutex lock;
    std::condition_variable cv; /* a copy held, ended or was cancelled; hold released */
    bool hold = false;
    int held = 0;
    std::atomic<int> reply_fragments{0};
    uint64_t next = 1;
    std::map<std::string, std::unique_ptr<copy_t>> copies;
    std::vector<sim_partner_t> partners; /* --repl */
    std::vector<std::thread> replications;
    int replicating = 0;                 /* replication threads not yet ended */
    bool stopping = false;               /* being destroyed: nothing new starts */
};

namespace {

template <typename T> const T *req_of(const sim_call_t *c) { return static_cast<const T *>(c->req); }
template <typename T> T *rep_of(sim_call_t *c) { return static_cast<T *>(c->rep); }
std::string str_of(const char *s) { return s != nullptr ? s : ""; }

/* Creates the folders of a path below dir. */
void make_folders(const std::string &dir, const std::string &path)
{
    for (size_t i = dir.size() + 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

/* Stops at the hold after the first piece; false when cancelled. */
bool pass_hold(sim_async_t *a, copy_t *cp, bool first)
{
    std::unique_lock<std::mutex> g(a->lock);
    if (first && a->hold && !cp->cancel) {
        a->held++;
        a->cv.notify_all();
        a->cv.wait(g, [&] { return !a->hold || cp->cancel; });
        a->held--;
    }
    return !cp->cancel;
}

/* Copies the data; 0, ECANCELED or an errno. */
int copy_data(sim_async_t *a, copy_t *cp)
{
    sim_image_reader_t in;
    int rc = sim_image_reader_open(cp->sim, cp->src_rel, &in);
    if (rc != 0)
        return rc;
    int out = open(cp->tgt_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return errno;
    std::vector<char> buf(PIECE);
    for (bool first = true; rc == 0; first = false) {
        ssize_t n = sim_image_reader_pread(&in, buf.data(), buf.size(), cp->done.load());
        if (n <= 0) {
            rc = n < 0 ? errno : 0;
            break;
        }
        if (write(out, buf.data(), (size_t)n) != n) {
            rc = errno != 0 ? errno : EIO;
            break;
        }
        cp->done += (uint64_t)n;
        if (!pass_hold(a, cp, first))
            rc = ECANCELED;
    }
    if (rc == 0 && fsync(out) != 0)
        rc = errno;
    close(out);
    return rc;
}

/* Copies the source to one replication target over the link, piece by
 * piece (so that hold and cancel act between pieces), then completes it
 * there, which queues the partner's image-duplication event. 0 or a
 * status. */
uint32_t replicate_to(sim_async_t *a, copy_t *cp, const sim_partner_t &p, bool *first)
{
    sim_repl_target_t tgt;
    tgt.address = p.address;
    tgt.lsu = p.partner_lsu;
    tgt.basename = cp->name.basename;
    tgt.date = cp->name.date;
    tgt.text32 = cp->name.text32;
    tgt.text1024 = cp->name.text1024;
    tgt.text16 = cp->name.text16;
    tgt.word1 = cp->name.word1;
    tgt.word2 = cp->name.word2;
    for (uint64_t off = 0; off < cp->total; *first = false) {
        uint64_t n = cp->total - off < PIECE ? cp->total - off : PIECE, got = 0;
        uint32_t st = sim_repl_copy(cp->sim, cp->src_id, off, n, tgt, off, SIM_REPL_CREATE, &got);
        cp->done += got;
        off += got;
        if (st == 0 && got != n)
            st = SIM_ERR_SYSTEM;
        if (st != 0)
            return st;
        if (!pass_hold(a, cp, *first))
            return SIM_ERR(14); /* cancelled: the target stays incomplete */
    }
    uint64_t none = 0;
    return sim_repl_copy(cp->sim, cp->src_id, 0, 0, tgt, 0,
                         SIM_REPL_CREATE | SIM_REPL_COMPLETE | SIM_REPL_EVENT, &none);
}

void run_replication_copy(sim_async_t *a, copy_t *cp)
{
    uint32_t st = 0;
    bool first = true;
    for (const sim_partner_t &p : cp->partners) {
        st = replicate_to(a, cp, p, &first);
        sim_log(cp->sim, st == 0 ? SIM_LOG_INFO : SIM_LOG_ERR,
                "copy %s to %s (%s) %s/%s: status 0x%x\n", cp->id.c_str(), p.server.c_str(),
                p.address.c_str(), p.partner_lsu.c_str(), cp->name.basename.c_str(), st);
        if (st != 0)
            break;
    }
    std::lock_guard<std::mutex> g(a->lock);
    cp->state = st == 0 ? COPY_DONE : COPY_FAILED;
    cp->error = st == 0 ? 0 : SIM_ERR_SYSTEM;
    a->cv.notify_all();
}

void run_copy(sim_async_t *a, copy_t *cp)
{
    if (!cp->partners.empty()) {
        run_replication_copy(a, cp);
        return;
    }
    int rc = copy_data(a, cp);
    bool complete = rc == 0;
    int src = sim_store_image_settle(cp->store, cp->tgt_id, complete, cp->done.load(), cp->tgt_rel);
    std::lock_guard<std::mutex> g(a->lock);
    cp->state = complete && src == SIM_STORE_OK ? COPY_DONE : COPY_FAILED;
    cp->error = cp->state == COPY_DONE ? 0 : SIM_ERR_SYSTEM;
    a->cv.notify_all();
}

/* Ends a copy's thread (cancelling a running one) and forgets it. */
void finish(sim_async_t *a, const std::string &id)
{
    std::unique_ptr<copy_t> cp;
    {
        std::lock_guard<std::mutex> g(a->lock);
        auto it = a->copies.find(id);
        if (it == a->copies.end())
            return;
        cp = std::move(it->second);
        a->copies.erase(it);
        cp->cancel = true;
        a->cv.notify_all();
    }
    if (cp->thr.joinable())
        cp->thr.join();
}

/* The source image of a copy request, complete; 0 or the status. */
uint32_t source_image(sim_call_t *c, const std::string &lsu, const ost_image_def &d,
                      sim_image_t *img)
{
    int rc = sim_store_image_get(c->sim->store, lsu, str_of(d.img_basename), str_of(d.img_date),
                                 img);
    if (rc == SIM_STORE_NOT_FOUND)
        return SIM_ERR_NOT_FOUND;
    if (rc != SIM_STORE_OK)
        return SIM_ERR_SYSTEM;
    return img->complete ? 0 : SIM_ERR_BUSY;
}

/* The target's catalogue entry (incomplete); 0 or the status. */
uint32_t target_image(sim_call_t *c, const std::string &lsu, const ost_image_def &d,
                      const sim_image_t &src, sim_image_t *tgt)
{
    *tgt = src;
    tgt->lsu = lsu;
    if (d.img_basename != nullptr && d.img_basename[0] != '\0') {
        tgt->basename = d.img_basename;
        tgt->date = str_of(d.img_date);
    }
    if (tgt->basename.find('/') != std::string::npos || tgt->date.find('/') != std::string::npos)
        return SIM_ERR_INVALID;
    tgt->size = 0;
    tgt->complete = false;
    tgt->reserved = 0;
    tgt->created = (int64_t)time(nullptr);
    tgt->dm_path = sim_image_dm_path(c->sim->cfg.name, c->lis->addr, lsu, tgt->basename,
                                     tgt->date);
    int rc = sim_store_image_create(c->sim->store, tgt);
    if (rc == SIM_STORE_EXISTS)
        return SIM_ERR_EXISTS;
    if (rc == SIM_STORE_NOT_FOUND)
        return SIM_ERR_NOT_FOUND;
    return rc == SIM_STORE_OK ? 0 : SIM_ERR_SYSTEM;
}

/* The number of a new copy's id: kept in the catalogue, so that an id
 * never names another copy after a restart (a stale wait finds nothing). */
uint64_t next_copy_number(sim_t *sim)
{
    sim_async_t *a = sim->async.get();
    std::string v;
    uint64_t n = a->next;
    if (sim_store_setting_get(sim->store, "async_copies", &v) == SIM_STORE_OK)
        n = std::max(n, (uint64_t)strtoull(v.c_str(), nullptr, 10) + 1);
    sim_store_setting_set(sim->store, "async_copies", std::to_string(n));
    a->next = n + 1;
    return n;
}

/* A copy without a target LSU replicates the source to every replication
 * target of its LSU (--repl), under the target definition's name (the
 * source's when it has none). 0, or SIM_ERR_INVALID when the LSU has no
 * replication target. */
uint32_t replication_copy(sim_call_t *c, const ost_image_def &d, const sim_image_t &src,
                          copy_t *cp)
{
    for (const sim_partner_t &p : c->sim->async->partners)
        if (p.lsu == src.lsu)
            cp->partners.push_back(p);
    if (cp->partners.empty())
        return SIM_ERR_INVALID;
    cp->src_id = src.id;
    cp->name = src;
    if (d.img_basename != nullptr && d.img_basename[0] != '\0') {
        cp->name.basename = d.img_basename;
        cp->name.date = str_of(d.img_date);
    }
    return 0;
}

} // namespace

void sim_async_start(sim_t *sim)
{
    sim->async.reset(new sim_async_t());
    for (const std::string &text : sim->cfg.repl_partners) {
        sim_partner_t p;
        if (!sim_events_parse_partner(text, &p)) {
            sim_log(sim, SIM_LOG_ERR, "--repl %s: expected LSU=NAME@ADDR/LSU\n", text.c_str());
            continue;
        }
        sim->async->partners.push_back(p);
        /* Listed as the LSU's replication target. */
        sim_repl_t r{p.server, p.partner_lsu, SIM_REPL_TARGET};
        sim_store_repl_add(sim->store, p.lsu, r);
    }
}

namespace {

void run_replication(sim_async_t *a, sim_t *sim, sim_image_t img, sim_partner_t p)
{
    sim_repl_target_t tgt;
    tgt.address = p.address;
    tgt.lsu = p.partner_lsu;
    tgt.basename = img.basename;
    tgt.date = img.date;
    uint64_t copied = 0;
    uint32_t st = sim_repl_copy(sim, img.id, 0, img.size, tgt,
                                0, SIM_REPL_CREATE | SIM_REPL_COMPLETE | SIM_REPL_EVENT, &copied);
    sim_log(sim, st == 0 ? SIM_LOG_INFO : SIM_LOG_ERR,
            "replication of %s/%s to %s (%s) %s/%s: %llu bytes, status 0x%x\n", img.lsu.c_str(),
            img.basename.c_str(), p.server.c_str(), p.address.c_str(), p.partner_lsu.c_str(),
            img.basename.c_str(), (unsigned long long)copied, st);
    std::lock_guard<std::mutex> g(a->lock);
    a->replicating--;
    a->cv.notify_all();
}

} // namespace

void sim_async_image_completed(sim_t *sim, int64_t image_id)
{
    sim_async_t *a = sim->async.get();
    if (a == nullptr || a->partners.empty())
        return;
    sim_image_t img;
    if (sim_store_image_get_id(sim->store, image_id, &img) != SIM_STORE_OK)
        return;
    std::lock_guard<std::mutex> g(a->lock);
    for (const sim_partner_t &p : a->partners) {
        if (a->stopping)
            break;
        if (p.lsu != img.lsu)
            continue;
        a->replicating++;
        a->replications.emplace_back(run_replication, a, sim, img, p);
    }
}

/* Cancels every copy and waits for the copy and replication threads (no
 * new one starts meanwhile), then frees the record. */
void sim_async_end_t::operator()(sim_async_t *a) const
{
    std::vector<std::string> ids;
    std::vector<std::thread> reps;
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->stopping = true;
        for (const auto &kv : a->copies)
            ids.push_back(kv.first);
        reps.swap(a->replications);
    }
    for (const std::string &id : ids)
        finish(a, id);
    for (std::thread &t : reps)
        t.join();
    delete a;
}

int sim_async_reply_fragments(sim_t *sim) { return sim->async->reply_fragments.load(); }

void sim_events_set_reply_fragments(sim_t *sim, int max) { sim->async->reply_fragments = max; }

void sim_async_hold(sim_t *sim, bool hold)
{
    sim_async_t *a = sim->async.get();
    std::lock_guard<std::mutex> g(a->lock);
    a->hold = hold;
    a->cv.notify_all();
}

bool sim_async_wait_held(sim_t *sim, int count, int timeout_ms)
{
    sim_async_t *a = sim->async.get();
    std::unique_lock<std::mutex> g(a->lock);
    return a->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                          [&] { return a->held >= count; });
}

bool sim_async_wait_ended(sim_t *sim, int timeout_ms)
{
    sim_async_t *a = sim->async.get();
    std::unique_lock<std::mutex> g(a->lock);
    return a->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        if (a->replicating > 0)
            return false;
        for (const auto &kv : a->copies)
            if (kv.second->state == COPY_RUNNING)
                return false;
        return true;
    });
}

/* ---- Handlers ------------------------------------------------------------- */

void sim_h_async_copy(sim_call_t *c)
{
    const auto *rq = req_of<ost_async_copy_image_request>(c);
    auto *rp = rep_of<ost_text_reply>(c);
    /* On the wire the target comes first: its LSU (none when the flag is
     * set), its definition; then the source's LSU and definition. */
    bool no_target = rq->src_lsu_absent != 0;
    std::string tgt_lsu = no_target ? std::string() : str_of(rq->src_lsu);
    std::string src_lsu = str_of(rq->tgt_text);
    sim_image_t src, tgt;
    uint32_t st = source_image(c, src_lsu, rq->tgt_img.img_base, &src);
    std::unique_ptr<copy_t> cp(new copy_t());
    if (st == 0 && no_target)
        st = replication_copy(c, rq->src_img.img_base, src, cp.get());
    std::string dir = sim_dm_dir(c->sim);
    if (st == 0 && !no_target && dir.empty())
        st = SIM_ERR_SYSTEM;
    if (st == 0 && !no_target)
        st = target_image(c, tgt_lsu, rq->src_img.img_base, src, &tgt);
    if (st != 0) {
        rp->status = (int32_t)st;
        return;
    }
    sim_async_t *a = c->sim->async.get();
    cp->sim = c->sim;
    cp->store = c->sim->store;
    cp->total = src.size;
    if (!no_target) {
        cp->tgt_id = tgt.id;
        cp->src_rel = src.dm_path;
        cp->tgt_rel = tgt.dm_path;
        cp->tgt_path = dir + "/" + tgt.dm_path;
        make_folders(dir, cp->tgt_path);
    } else {
        tgt = cp->name;
        tgt_lsu = "(replication targets)";
    }
    std::lock_guard<std::mutex> g(a->lock);
    if (a->stopping) {
        rp->status = (int32_t)SIM_ERR_SYSTEM;
        return;
    }
    cp->id = c->sim->cfg.name + "-copy-" + std::to_string(next_copy_number(c->sim));
    copy_t *raw = cp.get();
    raw->thr = std::thread(run_copy, a, raw);
    rp->text = sim_strdup(raw->id);
    sim_log(c->sim, SIM_LOG_INFO, "copy %s: %s/%s to %s/%s\n", raw->id.c_str(), src_lsu.c_str(),
            src.basename.c_str(), tgt_lsu.c_str(), tgt.basename.c_str());
    a->copies[raw->id] = std::move(cp);
}

void sim_h_async_wait(sim_call_t *c)
{
    const auto *rq = req_of<ost_async_wait_request>(c);
    auto *rp = rep_of<ost_async_wait_reply>(c);
    sim_async_t *a = c->sim->async.get();
    std::string id = str_of(rq->opid);
    bool ended = false;
    {
        std::lock_guard<std::mutex> g(a->lock);
        auto it = a->copies.find(id);
        if (it == a->copies.end()) {
            rp->status = (int32_t)SIM_ERR_NOT_FOUND;
            return;
        }
        copy_t *cp = it->second.get();
        rp->aio_bytes_transferred = cp->done.load();
        ended = cp->state != COPY_RUNNING;
        rp->aio_error = (int32_t)(ended ? cp->error : SIM_ERR_BUSY);
    }
    if (ended)
        finish(a, id); /* reported: the id is gone */
}

void sim_h_async_cancel(sim_call_t *c)
{
    std::string id = str_of(req_of<ost_name>(c)->name);
    sim_async_t *a = c->sim->async.get();
    {
        std::lock_guard<std::mutex> g(a->lock);
        if (a->copies.count(id) == 0) {
            sim_set_status(c, SIM_ERR_NOT_FOUND);
            return;
        }
    }
    /* A copy that ended already keeps what it made. */
    finish(a, id);
}

void sim_h_admin_alert(sim_call_t *c)
{
    const auto *rq = req_of<admin_alert_request>(c);
    sim_alert_t al;
    al.server_image = rq->server_image;
    al.pid = rq->pid;
    al.seconds = rq->seconds;
    al.text = str_of(rq->alert_text);
    al.type = rq->alert_type;
    al.created = (int64_t)time(nullptr);
    int rc = sim_store_alert_add(c->sim->store, al);
    sim_log(c->sim, SIM_LOG_WARN, "admin alert (type %llu): %s\n",
            (unsigned long long)rq->alert_type, str_of(rq->alert_text).c_str());
    if (rc != SIM_STORE_OK)
        sim_set_status(c, SIM_ERR_SYSTEM);
}

void sim_h_autorep_register(sim_call_t *c)
{
    const auto *rq = req_of<ost_autorep_register_request>(c);
    const char *args[SIM_AUTOREP_ARGS] = {rq->autorep_arg1, rq->autorep_arg2, rq->autorep_arg3,
                                          rq->autorep_arg4, rq->autorep_arg5};
    std::vector<std::string> texts;
    for (const char *a : args)
        texts.push_back(str_of(a));
    int rc = sim_store_autorep_add(c->sim->store, texts);
    if (rc != SIM_STORE_OK)
        sim_set_status(c, SIM_ERR_SYSTEM);
}

/* ---- Records -------------------------------------------------------------- */

std::vector<sim_alert_t> sim_admin_alerts(sim_t *sim)
{
    std::vector<sim_alert_t> out;
    sim_store_alert_list(sim->store, &out);
    return out;
}

namespace {

/* An alert's text on one line of the status text. */
std::string one_line(std::string t)
{
    for (char &ch : t)
        if (ch == '\t' || ch == '\n' || ch == '\r')
            ch = ' ';
    return t;
}

} // namespace

std::string sim_async_alerts_text(sim_t *sim, size_t room)
{
    std::vector<sim_alert_t> alerts;
    sim_store_alert_list(sim->store, &alerts);
    std::vector<std::string> lines;
    for (const sim_alert_t &al : alerts) {
        uint64_t fields[5] = {(uint64_t)al.created, al.type, al.seconds, al.server_image, al.pid};
        std::string l;
        for (uint64_t f : fields)
            l += std::to_string((int64_t)f) + "\t";
        lines.push_back(l + one_line(al.text) + "\n");
    }
    /* The newest alerts that fit, oldest of them first. */
    size_t first = lines.size(), used = 0;
    while (first > 0 && used + lines[first - 1].size() + 32 <= room)
        used += lines[--first].size();
    std::string out = "alerts " + std::to_string(lines.size()) + " shown " +
                      std::to_string(lines.size() - first) + "\n";
    for (size_t i = first; i < lines.size(); i++)
        out += lines[i];
    return out;
}

std::vector<std::vector<std::string>> sim_autorep_registrations(sim_t *sim)
{
    std::vector<std::vector<std::string>> out;
    sim_store_autorep_list(sim->store, &out);
    return out;
}
