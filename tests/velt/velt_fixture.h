/*
 * velt_fixture.h - helpers of the block-transfer tests: a simulator serving
 * the block-transfer service on an address of the test's own, a connection
 * through libvelt64.so's C interface, and store / read helpers that check
 * every library result.
 */
#ifndef QV_TEST_VELT_FIXTURE_H
#define QV_TEST_VELT_FIXTURE_H

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../sim/sim_client.h"
#include "sim.h"
#include "velt2.h"

namespace velttest {

/* Bytes of a hex text; anything but hex digits (spaces) is skipped. */
inline std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    std::string d;
    for (char c : h)
        if (isxdigit((unsigned char)c))
            d += c;
    for (size_t i = 0; i + 1 < d.size(); i += 2)
        v.push_back((uint8_t)std::stoi(d.substr(i, 2), nullptr, 16));
    return v;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937_64 g(seed);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t x = g();
        for (size_t k = 0; k < 8 && i + k < n; k++)
            v[i + k] = (uint8_t)(x >> (8 * k));
    }
    return v;
}

struct running_sim {
    sim_t *sim = nullptr;
    explicit running_sim(const sim_config_t &c) { EXPECT_EQ(sim_start(&c, &sim), 0); }
    ~running_sim() { sim_stop(sim); }
    running_sim(const running_sim &) = delete;
    running_sim &operator=(const running_sim &) = delete;
};

/* Waits (bounded) until the block-transfer service has n connections. */
inline bool wait_connections(sim_t *sim, int n)
{
    for (int i = 0; i < 500; i++) {
        if (sim_velt_connections(sim) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* Library initialisation for the whole test program. */
struct lib_init {
    lib_init() { EXPECT_EQ(velt2_initialize("VELT_OST", nullptr), 0u); }
    ~lib_init() { velt2_finalize(nullptr); }
};

/* One connection with a started session. */
class conn {
  public:
    conn(const std::string &host, uint32_t mode = VELT2_MODE_NONE,
         const std::string &pass = "mirabelo", const std::string &profile = "ost-no-encrypt",
         uint16_t port = SIM_VELT_PORT)
    {
        rc_ = velt2_credential_create_password(mode, pass.c_str(), 0, &cred_, nullptr);
        if (rc_ == 0)
            open(host, profile, port);
    }
    /* Mode none with a time-out of its own (seconds) on every wait. */
    struct timeout_s {
        uint32_t s;
    };
    conn(const std::string &host, timeout_s t) : timeout_s_(t.s)
    {
        rc_ = velt2_credential_create_password(VELT2_MODE_NONE, "", 0, &cred_, nullptr);
        if (rc_ == 0)
            open(host, "ost-no-encrypt", SIM_VELT_PORT);
    }
    /* With a credential made by the caller (the connection owns it). */
    conn(const std::string &host, velt2_credential_t cred, const std::string &profile = "ost")
        : cred_(cred)
    {
        open(host, profile, SIM_VELT_PORT);
    }
    ~conn()
    {
        if (s_ != nullptr) {
            velt2_session_finish(s_, 0, nullptr);
            velt2_session_destroy(s_, 0, nullptr);
        }
        if (h_ != nullptr) {
            velt2_disconnect(h_, nullptr);
            velt2_handle_destroy(h_, nullptr);
        }
        if (cred_ != nullptr)
            velt2_credential_destroy(cred_, nullptr);
    }
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;

    uint32_t rc() const { return rc_; }
    /* The library's text of the failing step of the set-up. */
    const std::string &error() const { return err_; }
    velt2_session_t session() { return s_; }
    velt2_handle_t handle() { return h_; }

    struct stored_t {
        uint32_t rc = 0;
        std::vector<uint8_t> tag;
        velt2_link_statistics_t link = {};
        velt2_operation_statistics_t ops = {};
    };

    /* Stores data as one BLOB, in writes of `piece` bytes. */
    stored_t store(const std::vector<uint8_t> &data, size_t piece = 1u << 20)
    {
        return store(data, std::vector<size_t>{piece});
    }

    /* The same in writes of the sizes of `pieces`, over and over. */
    stored_t store(const std::vector<uint8_t> &data, const std::vector<size_t> &pieces)
    {
        stored_t out;
        velt2_store_t st = nullptr;
        out.rc = velt2_store_create(s_, 0, &st, nullptr);
        if (out.rc == 0)
            out.rc = velt2_store_start(st, VELT2_STORE_FLAGS | 1, nullptr);
        for (size_t off = 0, i = 0; out.rc == 0 && off < data.size(); i++) {
            size_t n = std::min(pieces[i % pieces.size()], data.size() - off);
            out.rc = store_piece(st, data.data() + off, n);
            off += n;
        }
        uint8_t tag[VELT2_TAG_BUFFER_MAX] = {};
        if (out.rc == 0)
            out.rc = velt2_store_tag(st, 0, tag, nullptr);
        if (out.rc == 0)
            out.tag.assign(tag, tag + 1 + tag[0]);
        if (st != nullptr) {
            velt2_store_get_link_statistics(st, 0, &out.link, nullptr);
            velt2_store_get_operation_statistics(st, 0, &out.ops, nullptr);
            uint32_t f = velt2_store_finish(st, 0, nullptr);
            if (out.rc == 0)
                out.rc = f;
            velt2_store_destroy(st, 0, nullptr);
        }
        return out;
    }

    uint32_t store_piece(velt2_store_t st, const uint8_t *p, size_t n)
    {
        velt2_buffer_t b = nullptr;
        uint32_t rc = velt2_buffer_create(0, &b, nullptr);
        if (rc == 0)
            rc = velt2_buffer_attach_memory(b, const_cast<uint8_t *>(p), n, 0, nullptr);
        if (rc == 0)
            rc = velt2_store_buffer(st, b, n, 0, nullptr);
        velt2_buffer_destroy(b, 0, nullptr);
        return rc;
    }

    /* Reads n bytes at off of the BLOB; the result code in *rc. */
    std::vector<uint8_t> read(const std::vector<uint8_t> &tag, uint64_t off, uint64_t n,
                              uint32_t *rc, uint32_t flags = 0)
    {
        std::vector<uint8_t> out(n);
        velt2_retrieve_t r = nullptr;
        *rc = velt2_retrieve_create(s_, 0, &r, nullptr);
        if (*rc == 0)
            *rc = velt2_retrieve_start(r, tag.data(), flags, nullptr);
        uint64_t avail = 0, count = 0;
        if (*rc == 0)
            *rc = velt2_retrieve_seek(r, off, 0, &avail, nullptr);
        velt2_buffer_t b = nullptr;
        if (*rc == 0)
            *rc = velt2_buffer_create(0, &b, nullptr);
        if (*rc == 0)
            *rc = velt2_buffer_attach_memory(b, out.data(), n, 0, nullptr);
        if (*rc == 0)
            *rc = velt2_retrieve_buffer(r, b, n, 0, &count, &avail, nullptr);
        out.resize(count);
        velt2_buffer_destroy(b, 0, nullptr);
        if (r != nullptr) {
            velt2_retrieve_finish(r, 0, nullptr);
            velt2_retrieve_destroy(r, 0, nullptr);
        }
        return out;
    }

  private:
    void open(const std::string &host, const std::string &profile, uint16_t port)
    {
        char *e = nullptr;
        rc_ = velt2_handle_create_remote_with_credential(host.c_str(), port, timeout_s_,
                                                         profile.c_str(), cred_, 0, &h_, &e);
        if (rc_ == 0)
            rc_ = velt2_connect(h_, VELT2_CONNECT_PLUGIN_SIDE, &e);
        if (rc_ == 0)
            rc_ = velt2_open(h_, &e);
        if (rc_ == 0)
            rc_ = velt2_session_create(h_, 0, &s_, &e);
        if (rc_ == 0)
            rc_ = velt2_session_start(s_, 0, &e);
        if (e != nullptr)
            err_ = e;
        velt2_free_error_string(e);
    }

    uint32_t rc_ = 0;
    uint32_t timeout_s_ = 10;
    std::string err_;
    velt2_credential_t cred_ = nullptr;
    velt2_handle_t h_ = nullptr;
    velt2_session_t s_ = nullptr;
};

/* Appends up to n bytes read from the position of the open retrieve r to
 * *out; the library's result. */
inline uint32_t read_next(velt2_retrieve_t r, uint64_t n, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> buf(n);
    velt2_buffer_t b = nullptr;
    uint64_t count = 0, avail = 0;
    uint32_t rc = velt2_buffer_create(0, &b, nullptr);
    if (rc == 0)
        rc = velt2_buffer_attach_memory(b, buf.data(), n, 0, nullptr);
    if (rc == 0)
        rc = velt2_retrieve_buffer(r, b, n, 0, &count, &avail, nullptr);
    velt2_buffer_destroy(b, 0, nullptr);
    out->insert(out->end(), buf.begin(), buf.begin() + (long)count);
    return rc;
}

/*
 * Over a logged-in management connection: creates image `base` in `lsu`,
 * holds the BLOB `tag` (a tag buffer), maps image bytes [0, len) to it and
 * closes the image complete, as the plugin's block-transfer path does.
 * 0, or the first failing status (-1: an exchange failed).
 */
inline int64_t image_of_blob(simtest::client &c, const std::string &lsu, const std::string &base,
                             const std::vector<uint8_t> &tag, uint64_t len)
{
    std::string hex;
    static const char d[] = "0123456789abcdef";
    for (size_t i = 1; i < tag.size(); i++)
        hex += {d[tag[i] >> 4], d[tag[i] & 15]};
    ost_image_v3_request q = {};
    q.lsu_name = const_cast<char *>(lsu.c_str());
    q.img_def.img_basename = const_cast<char *>(base.c_str());
    q.img_def.img_date = q.img_def.img_text32 = q.img_def.img_text1024 = q.img_def.img_text16 =
        const_cast<char *>("");
    ost_image_v3_reply r = {};
    ost_header rh;
    if (c.call(OST_CREATE_IMAGE_V3, &ost_image_v3_request_rec, &q, &ost_image_v3_reply_rec, &r,
               &rh) != 0)
        return -1;
    uint64_t h = r.handle;
    int64_t st = rh.status != 0 ? rh.status : r.status;
    ost_xdr_free(&ost_image_v3_reply_rec, &r);
    auto status_call = [&](uint32_t msg, const ost_xdr_rec_t *rec, const void *req) -> int64_t {
        ost_status_reply sr = {};
        ost_header sh;
        if (c.call(msg, rec, req, &ost_status_reply_rec, &sr, &sh) != 0)
            return -1;
        return sh.status != 0 ? sh.status : sr.status;
    };
    velt_tag_request hold = {h, const_cast<char *>(hex.c_str())};
    if (st == 0)
        st = status_call(MI_VELT_HOLD_TAG, &velt_tag_request_rec, &hold);
    velt_set_extent_request ext = {};
    ext.server_image = h;
    ext.tag = const_cast<char *>(hex.c_str());
    ext.length = len;
    if (st == 0)
        st = status_call(MI_VELT_SET_EXTENT, &velt_set_extent_request_rec, &ext);
    ost_close_image_request cl = {h, 1};
    if (st == 0)
        st = status_call(OST_CLOSE_IMAGE, &ost_close_image_request_rec, &cl);
    return st;
}

} // namespace velttest

#endif
