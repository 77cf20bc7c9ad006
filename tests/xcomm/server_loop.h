/*
 * server_loop.h - drives an XCOMM server endpoint from test threads: each
 * thread waits (bounded) for any completed message and answers requests.
 */
#ifndef QV_TEST_SERVER_LOOP_H
#define QV_TEST_SERVER_LOOP_H

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "xcomm.h"

/* One instance is shared by every thread from start(); the counters and the stop flag are atomic
   for that reason. */
struct server_loop_t {
    xcomm_ctx_t *ctx = nullptr;
    xcomm_endp_t *endp = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> answered_rsp{0};
    std::vector<std::thread> threads;
    /* Returns true when it took ownership of the request. */
    std::function<bool(xcomm_msg_t *)> on_request;

    static std::string payload(const xcomm_msg_t *m)
    {
        std::string s;
        /* Concatenates every scatter-gather entry, so a payload split across entries compares as
           one string. */
        for (uint32_t i = 0; i < m->sgl_ents; i++)
            s.append((const char *)m->sgl[i].iov_base, m->sgl[i].iov_len);
        return s;
    }

    /* Answers req with "r:" + its payload. */
    void echo(xcomm_msg_t *req)
    {
        std::string body = "r:" + payload(req);
        xcomm_msg_t *rsp = xcomm_msg_alloc((uint32_t)body.size());
        memcpy(rsp->sgl[0].iov_base, body.data(), body.size());
        xcomm_msg_make_response(rsp, req);
        rsp->flags |= XCOMM_MSGF_AUTOFREE;
        /* XCOMM_MSGF_AUTOFREE is set on the response, and it is freed here only when the send
           fails. */
        if (xcomm_send_msg(ctx, endp, rsp) != 0)
            xcomm_msg_free(rsp);
    }

    void run()
    {
        while (!stop.load()) {
            xcomm_msg_t *m = nullptr;
            /* 50 ms per wait (the second field is microseconds), so join()'s stop flag is noticed
               within about that time. */
            xcomm_timeout_t t{0, 50000};
            int rc = xcomm_endp_wait(ctx, endp, &m, &t, XCOMM_WAIT_ANY);
            /* XCOMM_ERR_ENDP ends this thread; other errors and empty waits just loop again. */
            if (rc == XCOMM_ERR_ENDP)
                return;
            if (rc != 0 || m == nullptr)
                continue;
            /* Only completed requests are counted and answered. When on_request returns true it
               now owns m, and the continue skips the frees below. */
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE) {
                requests++;
                if (on_request && on_request(m))
                    continue;
                echo(m);
            } else if (m->hdr.type == XCOMM_MSG_RSP) {
                answered_rsp++;
            }
            /* The loop owns both the message and any response attached to it, so it frees both. */
            xcomm_msg_free(m->rmsg);
            xcomm_msg_free(m);
        }
    }

    void start(int nthreads = 1)
    {
        for (int i = 0; i < nthreads; i++)
            threads.emplace_back([this] { run(); });
    }

    void join()
    {
        /* Setting stop before joining is required; otherwise run() would never return. */
        stop = true;
        for (std::thread &t : threads)
            t.join();
        threads.clear();
    }
};

#endif
