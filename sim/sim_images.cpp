/*
 * sim_images.cpp - the simulated appliance's image messages: the catalogue
 * entry of every image lives in the store, its data in the data mover file
 * "<name>_<host>/<lsu>/<basename>_<date>.img" under the data mover
 * directory, which the client creates, writes and reads through the data
 * mover service. Handles of open images and image lists belong to the
 * connection that opened them.
 *
 * Handlers run with sim->lock held (sim_server.cpp) and fill the zeroed
 * reply record of their call.
 */
#include "sim_images.h"

#include "sim_async.h"
#include "sim_velt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename T> const T *req_of(const sim_call_t *c) { return static_cast<const T *>(c->req); }
template <typename T> T *rep_of(sim_call_t *c) { return static_cast<T *>(c->rep); }

std::string str_of(const char *s) { return s != nullptr ? s : ""; }

/* Open modes of OST_OPEN_IMAGE (the host's STS_O_READ and STS_O_WRITE). */
const int32_t OPEN_READ = 1;
const int32_t OPEN_WRITE = 2;

/* Most data files one image can have: one folder per name a client used for
 * the appliance. */
const int DATA_FILES_MAX = 1024;

/* The fields common to ost_image_request and ost_image_v3_request. */
struct image_req_t {
    std::string lsu;
    const ost_image_def *def;
    int32_t mode;
};

bool is_v3(uint32_t msg) { return msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3; }

image_req_t image_req_of(const sim_call_t *c)
{
    if (is_v3(c->msg)) {
        const auto *q = req_of<ost_image_v3_request>(c);
        return {str_of(q->lsu_name), &q->img_def, q->img_mode};
    }
    const auto *q = req_of<ost_image_request>(c);
    return {str_of(q->lsu_name), &q->img_def, q->img_mode};
}

/* The record of the request being handled (pushed just before the handler
 * ran, under the same lock). */
sim_request_t *record_of(sim_call_t *c)
{
    auto &rs = c->sim->requests;
    return !rs.empty() && rs.back().msg == c->msg ? &rs.back() : nullptr;
}

/* Fills the record's key fields (once). */
void note(sim_call_t *c, const ost_xdr_rec_t *rec)
{
    sim_request_t *r = record_of(c);
    if (r != nullptr && r->text.empty())
        sim_images_describe(rec, c->req, r);
}

/* Names the image of a handle-based request in the record. */
void note_image(sim_call_t *c, const sim_image_t &img)
{
    sim_request_t *r = record_of(c);
    if (r != nullptr) {
        r->text = img.basename;
        r->text2 = img.lsu;
    }
}

/* Maps a store result that is not OK to a server status. */
uint32_t store_status(int rc)
{
    switch (rc) {
    case SIM_STORE_NOT_FOUND:
        return SIM_ERR_NOT_FOUND;
    case SIM_STORE_EXISTS:
        return SIM_ERR_EXISTS;
    case SIM_STORE_NO_SPACE:
        return SIM_ERR_NO_SPACE;
    case SIM_STORE_RANGE:
        return SIM_ERR_INVALID;
    default:
        return SIM_ERR_SYSTEM;
    }
}

/* A name part that keeps the data file inside its LSU folder. */
bool plain_part(const std::string &s) { return s.find_first_of("/\\") == std::string::npos; }

/* ---- Data files --------------------------------------------------------- */

std::string data_file_name(const sim_image_t &img) { return img.basename + "_" + img.date + ".img"; }

/*
 * Finds the image's data file: the catalogue's path, else the newest
 * "<name>_*\/<lsu>/<file>" (a client that named the appliance by another of
 * its addresses builds another folder name). True with *rel and *st when
 * there is one.
 */
bool find_data(sim_t *sim, const sim_image_t &img, std::string *rel, struct stat *st)
{
    const std::string dir = sim_dm_dir(sim);
    if (dir.empty())
        return false;
    if (!img.dm_path.empty() && stat((dir + "/" + img.dm_path).c_str(), st) == 0 &&
        S_ISREG(st->st_mode)) {
        *rel = img.dm_path;
        return true;
    }
    bool found = false;
    const std::string prefix = sim->cfg.name + "_";
    const std::string tail = "/" + img.lsu + "/" + data_file_name(img);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat cand;
        if (stat((dir + "/" + n + tail).c_str(), &cand) != 0 || !S_ISREG(cand.st_mode))
            continue;
        if (!found || cand.st_mtim.tv_sec > st->st_mtim.tv_sec ||
            (cand.st_mtim.tv_sec == st->st_mtim.tv_sec &&
             cand.st_mtim.tv_nsec > st->st_mtim.tv_nsec)) {
            *st = cand;
            *rel = n + tail;
            found = true;
        }
    }
    closedir(d);
    return found;
}

/* Removes every data file the image may have. 0 or the first errno. */
int remove_data(sim_t *sim, const sim_image_t &img)
{
    int err = 0;
    std::string rel;
    struct stat st;
    /* Each round removes the file find_data picks. */
    for (int i = 0; i < DATA_FILES_MAX && find_data(sim, img, &rel, &st); i++) {
        if (unlink((sim_dm_dir(sim) + "/" + rel).c_str()) != 0 && errno != ENOENT) {
            err = errno;
            break;
        }
    }
    return err;
}

/* fsync of a file or folder. 0 or errno. */
int sync_path(const std::string &path, bool folder)
{
    int fd = open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

/* Makes the data file at rel and its folder entries stable, creating an
 * empty file when the client never wrote one. 0 or errno. */
int make_stable(sim_t *sim, const std::string &rel, bool exists)
{
    const std::string dir = sim_dm_dir(sim);
    if (dir.empty())
        return 0; /* no data mover: nothing was stored */
    const std::string path = dir + "/" + rel;
    if (!exists) {
        for (size_t i = dir.size() + 1; i < path.size(); i++)
            if (path[i] == '/')
                mkdir(path.substr(0, i).c_str(), 0700);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        close(fd);
    }
    int rc = sync_path(path, false);
    /* The file's folder, its LSU folder's parent and the data mover folder:
     * each may have been created for this image. */
    std::string p = path;
    while (rc == 0 && p.size() > dir.size() && p.rfind('/') != std::string::npos) {
        p = p.substr(0, p.rfind('/'));
        rc = sync_path(p, true);
    }
    return rc;
}

/* ---- Replies ------------------------------------------------------------ */

void fill_def(const sim_image_t &img, ost_image_def *d)
{
    d->img_basename = sim_strdup(img.basename);
    d->img_date = sim_strdup(img.date);
    d->img_text32 = sim_strdup(img.text32);
    d->img_text1024 = sim_strdup(img.text1024);
    d->img_word1 = img.word1;
    d->img_word2 = img.word2;
    d->img_text16 = sim_strdup(img.text16);
}

void fill_info(sim_t *sim, const sim_image_t &img, ost_image_info *info)
{
    fill_def(img, &info->img_def);
    info->img_info_text512 = sim_strdup(sim_velt_image_text(sim, img.id));
    info->img_info_text1024 = sim_strdup("");
    std::string rel;
    struct stat st;
    info->img_size = find_data(sim, img, &rel, &st) && st.st_size > 0 ? (uint64_t)st.st_size
                                                                        : img.size;
    info->img_value2 = 0;
    info->img_info_flags = img.complete ? SIM_IMG_INFO_COMPLETE : 0;
    info->img_info_word = 0;
}

/* True when the image's bytes were stored through the data mover. */
bool has_dm_data(sim_t *sim, const sim_image_t &img)
{
    std::string rel;
    struct stat st;
    return sim_velt_image_size(sim, img.id) == 0 && find_data(sim, img, &rel, &st) &&
           st.st_size > 0;
}

/* The create and open replies: handle, and by form the data mover port and
 * the granted flags. An image whose bytes are in a data mover file is never
 * offered block transfer: its block-transfer extents are empty, so a reader
 * there would see an empty image. */
void fill_handle_reply(sim_call_t *c, uint64_t handle, bool dm_data = false)
{
    int32_t port = (int32_t)sim_dm_port(c->sim);
    switch (c->msg) {
    case OST_CREATE_IMAGE_V3:
    case OST_OPEN_IMAGE_V3: {
        auto *rp = rep_of<ost_image_v3_reply>(c);
        rp->handle = handle;
        rp->dm_port = port;
        /* Block transfer only for a client that asks for it. */
        bool asked = (req_of<ost_image_v3_request>(c)->request_flags & SIM_IMG_FLAG_HYBRID) != 0;
        rp->reply_flags = asked && !dm_data && c->sim->cfg.grant_velt && sim_velt_port(c->sim) != 0
                              ? SIM_IMG_FLAG_HYBRID | SIM_IMG_FLAG_CHARGEBACK
                              : SIM_IMG_FLAG_DM_FALLBACK;
        if (sim_lsu_encrypted(&c->sim->cfg, image_req_of(c).lsu))
            rp->reply_flags |= (rp->reply_flags & SIM_IMG_FLAG_HYBRID) != 0
                                   ? SIM_IMG_FLAG_ENCRYPTION | SIM_IMG_FLAG_ENCRYPTION_TLS
                                   : SIM_IMG_FLAG_ENCRYPTION;
        c->sess->images[handle].velt = (rp->reply_flags & SIM_IMG_FLAG_HYBRID) != 0;
        break;
    }
    case OST_CREATE_IMAGE_V2:
    case OST_OPEN_IMAGE_V2: {
        auto *rp = rep_of<ost_image_v2_reply>(c);
        rp->handle = handle;
        rp->dm_port = port;
        break;
    }
    default:
        rep_of<ost_handle_reply>(c)->handle = handle;
        break;
    }
}

/* Is the image open on any connection (for write only, when asked)? */
bool image_in_use(const sim_t *sim, int64_t id, bool writers_only)
{
    for (const auto &kv : sim->sessions)
        for (const auto &h : kv.second.images)
            if (h.second.id == id && (h.second.writable || !writers_only))
                return true;
    return false;
}

/* The image behind a server image handle of this connection; false (status
 * set) when the handle is unknown. */
bool image_of_handle(sim_call_t *c, uint64_t handle, sim_image_open_t **open, sim_image_t *img)
{
    auto it = c->sess->images.find(handle);
    if (it == c->sess->images.end()) {
        sim_set_status(c, SIM_ERR_INVALID);
        return false;
    }
    int rc = sim_store_image_get_id(c->sim->store, it->second.id, img);
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, rc == SIM_STORE_NOT_FOUND ? SIM_ERR_INVALID : SIM_ERR_SYSTEM);
        return false;
    }
    note_image(c, *img);
    *open = &it->second;
    return true;
}

/* The image of an LSU by name; false (status set) when it is not there. */
bool image_by_name(sim_call_t *c, const std::string &lsu, const ost_image_def *def,
                   sim_image_t *img)
{
    sim_lsu_t l;
    int rc = sim_store_lsu_get(c->sim->store, lsu, &l);
    if (rc == SIM_STORE_OK)
        rc = sim_store_image_get(c->sim->store, lsu, str_of(def->img_basename),
                                 str_of(def->img_date), img);
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, store_status(rc));
        return false;
    }
    return true;
}

const ost_xdr_rec_t *image_req_rec(uint32_t msg)
{
    return is_v3(msg) ? &ost_image_v3_request_rec : &ost_image_request_rec;
}

} // namespace

std::string sim_image_dm_path(const std::string &name, const std::string &host,
                              const std::string &lsu, const std::string &basename,
                              const std::string &date)
{
    return name + "_" + host + "/" + lsu + "/" + basename + "_" + date + ".img";
}

bool sim_image_data_file(sim_t *sim, const sim_image_t &img, std::string *rel, uint64_t *size)
{
    struct stat st;
    if (!find_data(sim, img, rel, &st))
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

sim_image_reader_t::~sim_image_reader_t()
{
    if (fd >= 0)
        close(fd);
}

int sim_image_reader_open(sim_t *sim, const std::string &rel, sim_image_reader_t *r)
{
    r->sim = sim;
    r->fd = open((sim_dm_dir(sim) + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (r->fd < 0)
        return errno;
    struct stat st;
    if (fstat(r->fd, &st) != 0)
        return errno;
    r->size = (uint64_t)st.st_size;
    uint64_t vsize = 0;
    if (r->size == 0 && (r->velt = sim_velt_image_of_file(sim, rel, &vsize)) != 0)
        r->size = vsize;
    return 0;
}

ssize_t sim_image_reader_pread(sim_image_reader_t *r, void *dst, size_t n, uint64_t off)
{
    if (r->velt == 0)
        return pread(r->fd, dst, n, (off_t)off);
    if (off >= r->size)
        return 0;
    uint32_t len = (uint32_t)std::min<uint64_t>({n, r->size - off, 1u << 30});
    uint32_t got = 0;
    if (sim_velt_read_image(r->sim, r->velt, off, len, static_cast<uint8_t *>(dst), &got) != 0) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)got;
}

int sim_image_make_stable(sim_t *sim, const std::string &rel, bool exists)
{
    return make_stable(sim, rel, exists);
}

bool sim_images_describe(const ost_xdr_rec_t *rec, const void *r, sim_request_t *out)
{
    if (rec == &ost_image_request_rec) {
        const auto *q = static_cast<const ost_image_request *>(r);
        out->text = str_of(q->img_def.img_basename);
        out->text2 = str_of(q->lsu_name);
        out->value = q->img_mode;
    } else if (rec == &ost_image_v3_request_rec) {
        const auto *q = static_cast<const ost_image_v3_request *>(r);
        out->text = str_of(q->img_def.img_basename);
        out->text2 = str_of(q->lsu_name);
        out->value = q->img_mode;
    } else if (rec == &ost_image_byname_request_rec) {
        const auto *q = static_cast<const ost_image_byname_request *>(r);
        out->text = str_of(q->img_def.img_basename);
        out->text2 = str_of(q->lsu_name);
    } else if (rec == &open_image_list_request_rec) {
        const auto *q = static_cast<const open_image_list_request *>(r);
        out->text = str_of(q->lsu_name);
        out->value = q->type;
    } else if (rec == &ost_close_image_request_rec) {
        out->value = static_cast<const ost_close_image_request *>(r)->close_flags;
    } else if (rec == &ost_image_count_request_rec) {
        out->value = (int64_t) static_cast<const ost_image_count_request *>(r)->count;
    } else {
        return false;
    }
    return true;
}

void sim_images_forget(sim_session_t *sess)
{
    sess->images.clear();
    sess->image_lists.clear();
}

/* ---- Create, open, close, delete ---------------------------------------- */

void sim_h_create_image(sim_call_t *c)
{
    note(c, image_req_rec(c->msg));
    image_req_t q = image_req_of(c);
    sim_t *sim = c->sim;
    sim_image_t img;
    img.lsu = q.lsu;
    img.basename = str_of(q.def->img_basename);
    img.date = str_of(q.def->img_date);
    sim_lsu_t l;
    int rc = sim_store_lsu_get(sim->store, img.lsu, &l);
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, store_status(rc));
        return;
    }
    /* The name becomes a file name inside the LSU's folder. */
    if (img.basename.empty() || !plain_part(img.basename) || !plain_part(img.date)) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    sim_image_t old;
    rc = sim_store_image_get(sim->store, img.lsu, img.basename, img.date, &old);
    if (rc != SIM_STORE_NOT_FOUND) {
        sim_set_status(c, rc == SIM_STORE_OK ? SIM_ERR_EXISTS : SIM_ERR_SYSTEM);
        return;
    }
    img.text32 = str_of(q.def->img_text32);
    img.text1024 = str_of(q.def->img_text1024);
    img.word1 = q.def->img_word1;
    img.word2 = q.def->img_word2;
    img.text16 = str_of(q.def->img_text16);
    img.dm_path = sim_image_dm_path(sim->cfg.name, c->lis->addr, img.lsu, img.basename, img.date);
    img.created = (int64_t)time(nullptr);
    /* Bytes of an earlier image of this name whose entry is gone must not
     * become part of the new one. */
    int err = remove_data(sim, img);
    if (err != 0) {
        sim_log(sim, SIM_LOG_ERR, "create %s: stale data file not removed: %s\n",
                img.basename.c_str(), strerror(err));
        sim_set_status(c, SIM_ERR_SYSTEM);
        return;
    }
    rc = sim_store_image_create(sim->store, &img);
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, store_status(rc));
        return;
    }
    uint64_t h = sim->next_handle++;
    sim_image_open_t o;
    o.id = img.id;
    o.writable = true;
    c->sess->images[h] = o;
    fill_handle_reply(c, h);
}

void sim_h_open_image(sim_call_t *c)
{
    note(c, image_req_rec(c->msg));
    image_req_t q = image_req_of(c);
    if (q.mode != OPEN_READ && q.mode != OPEN_WRITE) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    sim_image_t img;
    if (!image_by_name(c, q.lsu, q.def, &img))
        return;
    bool write = q.mode == OPEN_WRITE;
    if (!write && !img.complete) {
        sim_set_status(c, SIM_ERR_BUSY);
        return;
    }
    if (write && img.complete) {
        sim_set_status(c, SIM_ERR_WRITE_COMPLETE);
        return;
    }
    if (write && image_in_use(c->sim, img.id, true)) {
        sim_set_status(c, SIM_ERR_BUSY);
        return;
    }
    /* A reservation is left over only by a writer whose connection ended. */
    if (write && img.reserved != 0 &&
        sim_store_image_settle(c->sim->store, img.id, false, img.size, img.dm_path) !=
            SIM_STORE_OK) {
        sim_set_status(c, SIM_ERR_SYSTEM);
        return;
    }
    uint64_t h = c->sim->next_handle++;
    sim_image_open_t o;
    o.id = img.id;
    o.writable = write;
    c->sess->images[h] = o;
    fill_handle_reply(c, h, has_dm_data(c->sim, img));
}

void sim_h_close_image(sim_call_t *c)
{
    note(c, &ost_close_image_request_rec);
    const auto *rq = req_of<ost_close_image_request>(c);
    sim_image_open_t *o = nullptr;
    sim_image_t img;
    if (!image_of_handle(c, rq->handle, &o, &img))
        return;
    bool writable = o->writable;
    c->sess->images.erase(rq->handle);
    if (!writable)
        return;
    sim_t *sim = c->sim;
    bool complete = rq->close_flags != 0;
    std::string rel = img.dm_path;
    struct stat st;
    bool exists = find_data(sim, img, &rel, &st);
    /* An image stored by block transfer is as long as its extents reach. */
    uint64_t size = exists ? (uint64_t)st.st_size : 0;
    size = std::max(size, sim_velt_image_size(sim, img.id));
    uint32_t status = 0;
    if (complete) {
        /* Data first: a catalogue entry that says complete always has
         * stable data behind it. */
        int err = make_stable(sim, rel, exists);
        if (err == 0)
            err = sim_velt_make_stable(sim); /* block-transfer chunks and recipes */
        if (err != 0) {
            sim_log(sim, SIM_LOG_ERR, "close %s: data file not made stable: %s\n",
                    img.basename.c_str(), strerror(err));
            complete = false;
            status = err == ENOSPC ? SIM_ERR_NO_SPACE : SIM_ERR_SYSTEM;
        }
    }
    int rc = sim_store_image_settle(sim->store, img.id, complete, size, rel);
    if (rc != SIM_STORE_OK && status == 0)
        status = store_status(rc); /* a full disk: out of space */
    if (status != 0)
        sim_set_status(c, status);
    else if (complete)
        sim_async_image_completed(sim, img.id); /* replication partners (--repl) */
}

void sim_h_delete_image(sim_call_t *c)
{
    note(c, &ost_image_request_rec);
    const auto *rq = req_of<ost_image_request>(c);
    sim_image_t img;
    if (!image_by_name(c, str_of(rq->lsu_name), &rq->img_def, &img))
        return;
    sim_t *sim = c->sim;
    if (image_in_use(sim, img.id, false)) {
        sim_set_status(c, SIM_ERR_BUSY);
        return;
    }
    int rc = sim_store_image_delete(sim->store, img.id);
    if (rc == SIM_STORE_NO_SPACE) {
        /* A full disk: the block-transfer store's reserve makes the room. */
        sim_velt_release_reserve(sim);
        rc = sim_store_image_delete(sim->store, img.id);
    }
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, store_status(rc));
        return;
    }
    /* Its holds and extents go with it (a start after a crash in between
     * drops them too). */
    sim_velt_image_deleted(sim, img.id);
    /* The entry is gone; a data file that stays behind is removed by the
     * next create of the name. */
    int err = remove_data(sim, img);
    if (err != 0)
        sim_log(sim, SIM_LOG_ERR, "delete %s: data file not removed: %s\n", img.basename.c_str(),
                strerror(err));
}

/* ---- Properties and lists ----------------------------------------------- */

void sim_h_get_image_prop(sim_call_t *c)
{
    sim_image_open_t *o = nullptr;
    sim_image_t img;
    if (image_of_handle(c, req_of<ost_handle>(c)->handle, &o, &img))
        fill_info(c->sim, img, &rep_of<ost_image_info_reply>(c)->info);
}

void sim_h_get_image_prop_byname(sim_call_t *c)
{
    note(c, &ost_image_byname_request_rec);
    const auto *rq = req_of<ost_image_byname_request>(c);
    sim_image_t img;
    if (image_by_name(c, str_of(rq->lsu_name), &rq->img_def, &img))
        fill_info(c->sim, img, &rep_of<ost_image_info_reply>(c)->info);
}

void sim_h_open_image_list(sim_call_t *c)
{
    note(c, &open_image_list_request_rec);
    const auto *rq = req_of<open_image_list_request>(c);
    sim_image_list_t list;
    list.lsu = str_of(rq->lsu_name);
    sim_lsu_t l;
    int rc = sim_store_lsu_get(c->sim->store, list.lsu, &l);
    std::vector<sim_image_t> all;
    if (rc == SIM_STORE_OK)
        rc = sim_store_image_list(c->sim->store, list.lsu, &all);
    if (rc != SIM_STORE_OK) {
        sim_set_status(c, store_status(rc));
        return;
    }
    for (const sim_image_t &img : all)
        list.names.emplace_back(img.basename, img.date);
    uint64_t h = c->sim->next_handle++;
    c->sess->image_lists[h] = std::move(list);
    rep_of<ost_handle_reply>(c)->handle = h;
}

void sim_h_list_image(sim_call_t *c)
{
    auto it = c->sess->image_lists.find(req_of<ost_handle>(c)->handle);
    if (it == c->sess->image_lists.end()) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    sim_image_list_t &list = it->second;
    /* Images deleted since the list was opened are skipped. */
    while (list.pos < list.names.size()) {
        const auto &n = list.names[list.pos++];
        sim_image_t img;
        int rc = sim_store_image_get(c->sim->store, list.lsu, n.first, n.second, &img);
        if (rc == SIM_STORE_OK) {
            sim_request_t *r = record_of(c);
            if (r != nullptr)
                r->text = img.basename;
            fill_def(img, &rep_of<ost_list_image_reply>(c)->img_def);
            return;
        }
        if (rc != SIM_STORE_NOT_FOUND) {
            sim_set_status(c, SIM_ERR_SYSTEM);
            return;
        }
    }
    sim_set_status(c, SIM_ERR_NO_MORE);
}

void sim_h_close_image_list(sim_call_t *c)
{
    if (c->sess->image_lists.erase(req_of<ost_handle>(c)->handle) == 0)
        sim_set_status(c, SIM_ERR_INVALID);
}

/* ---- Space -------------------------------------------------------------- */

void sim_h_reserve_lsuspace(sim_call_t *c)
{
    note(c, &ost_image_count_request_rec);
    const auto *rq = req_of<ost_image_count_request>(c);
    sim_image_open_t *o = nullptr;
    sim_image_t img;
    if (!image_of_handle(c, rq->handle, &o, &img))
        return;
    if (!o->writable) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    int rc = sim_store_image_reserve(c->sim->store, img.id, rq->count);
    if (rc != SIM_STORE_OK)
        sim_set_status(c, store_status(rc));
}

void sim_h_write_image(sim_call_t *c)
{
    note(c, &ost_image_count_request_rec);
    const auto *rq = req_of<ost_image_count_request>(c);
    sim_image_open_t *o = nullptr;
    sim_image_t img;
    if (!image_of_handle(c, rq->handle, &o, &img))
        return;
    if (!o->writable) {
        sim_set_status(c, SIM_ERR_INVALID);
        return;
    }
    int rc = sim_store_image_unreserve(c->sim->store, img.id, rq->count);
    if (rc != SIM_STORE_OK)
        sim_set_status(c, store_status(rc));
}
