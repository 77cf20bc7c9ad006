/*
 * dm_hash.cpp - the data mover client's hashing thread (dm_hash.h). A job's
 * spans are queued in order and hashed by the one thread of the client, so
 * a job's digest is the MD5 of its spans in the order they were added. The
 * reading thread only queues spans and, at the end of its read, waits for
 * the last one: the hash overlaps the receiving and copying of the pages
 * after it.
 */
#include "dm_hash.h"

#include <new>

namespace {

struct span_t {
    dm_hash_job_t *job;
    const void *p;
    size_t n;
};

} // namespace

struct dm_hasher_t {
    std::mutex lock;
    std::condition_variable work; /* a span queued, or stop */
    std::condition_variable done; /* a span hashed */
    std::deque<span_t> q;
    bool stop = false;
    std::thread thr;

    void run();
    static void hash(dm_hash_job_t *j, const void *p, size_t n)
    {
        EVP_DigestUpdate(j->ctx_, p, n);
    }
    static void count(dm_hash_job_t *j) { j->hashed_++; }
};

void dm_hasher_t::run()
{
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
        work.wait(lk, [this] { return stop || !q.empty(); });
        if (q.empty())
            return;
        span_t s = q.front();
        q.pop_front();
        lk.unlock();
        hash(s.job, s.p, s.n);
        lk.lock();
        count(s.job);
        done.notify_all();
    }
}

dm_hasher_t *dm_hasher_new()
{
    auto *h = new (std::nothrow) dm_hasher_t;
    if (h == nullptr)
        return nullptr;
    try {
        h->thr = std::thread([h] { h->run(); });
    } catch (...) {
        delete h;
        return nullptr;
    }
    return h;
}

void dm_hasher_free(dm_hasher_t *h)
{
    if (h == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->stop = true;
    }
    h->work.notify_all();
    h->thr.join();
    delete h;
}

bool dm_hash_job_t::start(dm_hasher_t *h)
{
    ctx_ = EVP_MD_CTX_new();
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    h_ = h;
    return ctx_ != nullptr;
}

void dm_hash_job_t::add(const void *p, size_t n)
{
    if (ctx_ == nullptr || n == 0)
        return;
    if (h_ == nullptr) {
        EVP_DigestUpdate(ctx_, p, n);
        return;
    }
    {
        std::lock_guard<std::mutex> g(h_->lock);
        h_->q.push_back({this, p, n});
        queued_++;
    }
    h_->work.notify_one();
}

/* The hashing thread only ever hashes (it never waits for anything but
 * work), so a job's spans are done within the time their bytes take. */
void dm_hash_job_t::wait_idle()
{
    if (h_ == nullptr)
        return;
    std::unique_lock<std::mutex> lk(h_->lock);
    h_->done.wait(lk, [this] { return hashed_ == queued_; });
}

bool dm_hash_job_t::busy()
{
    if (h_ == nullptr)
        return false;
    std::lock_guard<std::mutex> g(h_->lock);
    return hashed_ != queued_;
}

bool dm_hash_job_t::finish(unsigned char out[16])
{
    if (ctx_ == nullptr)
        return false;
    wait_idle();
    unsigned int n = 16;
    return EVP_DigestFinal_ex(ctx_, out, &n) == 1;
}

dm_hash_job_t::~dm_hash_job_t()
{
    wait_idle();
    EVP_MD_CTX_free(ctx_);
}
