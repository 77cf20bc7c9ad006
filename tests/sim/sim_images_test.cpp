/*
 * sim_images_test.cpp - the simulated appliance's image catalogue over real
 * loopback connections: create, data through the data mover client, close
 * with and without the completion flag, restart on the same store, open for
 * read and write, delete, image lists, space reservation and its return,
 * fault knobs and the request record. Each test serves on an address of its
 * own (127.0.0.80 .. 127.0.0.99).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dm.h"
#include "sim_client.h"
#include "test_util.h"

using simtest::client;

namespace {

// Starts the simulator for the lifetime of one scope and stops it at scope end. A failed start is
// only recorded, so the test goes on and its later calls report their own errors. Copying is
// deleted so each started simulator is stopped once, and a restart on the same store is simply a
// second running_sim after the first one's scope has closed.
struct running_sim {
    sim_t *sim = nullptr;
    explicit running_sim(const sim_config_t &c) { EXPECT_EQ(sim_start(&c, &sim), 0); }
    ~running_sim() { sim_stop(sim); }
    running_sim(const running_sim &) = delete;
    running_sim &operator=(const running_sim &) = delete;
};

/* A simulator on addr whose data mover takes any free port; images stay on
 * the data mover even when a request asks for block transfer. */
sim_config_t image_config(const std::string &addr, const std::string &store = "")
{
    // The base config supplies user "backup", password "s3cret", appliance name "ost1" and the
    // LSUs lsu-a and lsu-b, which are exactly what session logs in with and what the tests
    // address. With dm_port 0 the data mover's real port is known only after the start, so the
    // tests read it back with sim_dm_port.
    sim_config_t c = simtest::config(addr, store);
    c.dm_port = 0;
    c.grant_velt = false;
    return c;
}

// A decoded reply body paired with the XDR record that describes it, so the destructor can release
// whatever decoding allocated.
template <typename T> struct reply {
    T r;
    const ost_xdr_rec_t *rec;
    // Zeroing first means a body that call never decoded (a transport error or a non-zero header
    // status) is still all zeros when ost_xdr_free runs, and its status field reads as 0.
    explicit reply(const ost_xdr_rec_t *rc) : rec(rc) { memset(&r, 0, sizeof r); }
    ~reply() { ost_xdr_free(rec, &r); }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
};

/* A logged-in management connection with the image requests as calls. */
struct session {
    client c;
    // A connect or login failure is recorded but not fatal; every later call on this session then
    // fails with its own expectation.
    explicit session(const std::string &addr)
    {
        EXPECT_EQ(c.connect(addr), 0);
        EXPECT_EQ(c.login("backup", "s3cret", "ost1"), 0);
    }

    /* The create or open reply, whatever the form. */
    struct handle_t {
        uint32_t status = 0;
        uint64_t handle = 0;
        // -1 in dm_port and flags marks a field the reply form does not carry: the V2 reply has no
        // flags, and the oldest form has neither.
        int32_t dm_port = -1;
        int32_t flags = -1;
    };

    // Every request carries the same text and word fields, which prop later checks after the round
    // trip. V3 sends q with request_flags; any other form sends q1, which shares q's pointers and
    // so drops only request_flags. The reply record is picked from msg, and only scalars are
    // copied into out, so nothing in out refers to strings that reply frees at the end of its
    // branch.
    handle_t image(uint32_t msg, const std::string &lsu, const std::string &base,
                   const std::string &date, int32_t mode = 0)
    {
        handle_t out;
        ost_image_v3_request q = {};
        q.lsu_name = const_cast<char *>(lsu.c_str());
        q.img_def.img_basename = const_cast<char *>(base.c_str());
        q.img_def.img_date = const_cast<char *>(date.c_str());
        q.img_def.img_text32 = const_cast<char *>("t32");
        q.img_def.img_text1024 = const_cast<char *>("t1024");
        q.img_def.img_word1 = 7;
        q.img_def.img_word2 = -3;
        q.img_def.img_text16 = const_cast<char *>("t16");
        q.img_mode = mode;
        q.request_flags = 0x181;
        ost_image_request q1 = {q.lsu_name, q.img_def, q.img_mode};
        ost_header rh;
        // Any message that is neither V3 nor V2, such as OST_CREATE_IMAGE or OST_OPEN_IMAGE, takes
        // the oldest request and reply form.
        bool v3 = msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3;
        bool v2 = msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2;
        const ost_xdr_rec_t *rq = v3 ? &ost_image_v3_request_rec : &ost_image_request_rec;
        const void *req = v3 ? static_cast<const void *>(&q) : &q1;
        if (v3) {
            reply<ost_image_v3_reply> r(&ost_image_v3_reply_rec);
            EXPECT_EQ(c.call(msg, rq, req, r.rec, &r.r, &rh), 0);
            out = {(uint32_t)r.r.status, r.r.handle, r.r.dm_port, r.r.reply_flags};
        } else if (v2) {
            reply<ost_image_v2_reply> r(&ost_image_v2_reply_rec);
            EXPECT_EQ(c.call(msg, rq, req, r.rec, &r.r, &rh), 0);
            out = {(uint32_t)r.r.status, r.r.handle, r.r.dm_port, -1};
        } else {
            reply<ost_handle_reply> r(&ost_handle_reply_rec);
            EXPECT_EQ(c.call(msg, rq, req, r.rec, &r.r, &rh), 0);
            out = {(uint32_t)r.r.status, r.r.handle, -1, -1};
        }
        // Image errors travel in the reply body; the header status is expected to stay 0 for every
        // form.
        EXPECT_EQ(rh.status, 0u);
        return out;
    }
    handle_t create(const std::string &lsu, const std::string &base, const std::string &date)
    {
        return image(OST_CREATE_IMAGE_V3, lsu, base, date, 0);
    }
    handle_t open(const std::string &lsu, const std::string &base, const std::string &date,
                  int32_t mode)
    {
        return image(OST_OPEN_IMAGE_V3, lsu, base, date, mode);
    }

    uint32_t status_call(uint32_t msg, const ost_xdr_rec_t *rq, const void *req)
    {
        reply<ost_status_reply> r(&ost_status_reply_rec);
        ost_header rh;
        EXPECT_EQ(c.call(msg, rq, req, r.rec, &r.r, &rh), 0);
        // The header status wins over the body status, so one number covers both layers; when the
        // header status is non-zero the body was never decoded and its zeroed status would read as
        // success.
        return rh.status != 0 ? rh.status : (uint32_t)r.r.status;
    }
    // The tests use flag 1 to mark the image complete and 0 to leave it as it was.
    uint32_t close(uint64_t h, int32_t flags)
    {
        ost_close_image_request q = {h, flags};
        return status_call(OST_CLOSE_IMAGE, &ost_close_image_request_rec, &q);
    }
    // Shared by OST_RESERVE_LSUSPACE and OST_WRITE_IMAGE, which both take a handle and a byte
    // count; in these tests OST_WRITE_IMAGE hands reserved bytes back.
    uint32_t count(uint32_t msg, uint64_t h, uint64_t n)
    {
        ost_image_count_request q = {h, n};
        return status_call(msg, &ost_image_count_request_rec, &q);
    }
    // Only the LSU, basename and date are set; all other definition fields go out as zeros.
    uint32_t remove(const std::string &lsu, const std::string &base, const std::string &date)
    {
        ost_image_request q = {};
        q.lsu_name = const_cast<char *>(lsu.c_str());
        q.img_def.img_basename = const_cast<char *>(base.c_str());
        q.img_def.img_date = const_cast<char *>(date.c_str());
        return status_call(OST_DELETE_IMAGE, &ost_image_request_rec, &q);
    }

    /* Properties by name (or by handle when h is not 0). */
    uint32_t prop(const std::string &lsu, const std::string &base, const std::string &date,
                  uint64_t *size, int32_t *flags, uint64_t h = 0)
    {
        // By handle, only the handle is sent, so lsu is ignored and callers pass "". Base and date
        // are still compared with the returned definition either way.
        reply<ost_image_info_reply> r(&ost_image_info_reply_rec);
        ost_header rh;
        if (h != 0) {
            ost_handle q = {h};
            EXPECT_EQ(c.call(OST_GET_IMAGE_PROP, &ost_handle_rec, &q, r.rec, &r.r, &rh), 0);
        } else {
            ost_image_byname_request q = {};
            q.lsu_name = const_cast<char *>(lsu.c_str());
            q.img_def.img_basename = const_cast<char *>(base.c_str());
            q.img_def.img_date = const_cast<char *>(date.c_str());
            EXPECT_EQ(c.call(OST_GET_IMAGE_PROP_BYNAME, &ost_image_byname_request_rec, &q, r.rec,
                             &r.r, &rh),
                      0);
        }
        // size and flags are written only on status 0; on any error the caller's values are left
        // as they were.
        if (r.r.status == 0) {
            *size = r.r.info.img_size;
            *flags = r.r.info.img_info_flags;
            EXPECT_STREQ(r.r.info.img_def.img_basename, base.c_str());
            EXPECT_STREQ(r.r.info.img_def.img_date, date.c_str());
            EXPECT_STREQ(r.r.info.img_def.img_text32, "t32");
            EXPECT_STREQ(r.r.info.img_def.img_text1024, "t1024");
            EXPECT_EQ(r.r.info.img_def.img_word1, 7);
            EXPECT_EQ(r.r.info.img_def.img_word2, -3);
            EXPECT_STREQ(r.r.info.img_def.img_text16, "t16");
        }
        return (uint32_t)r.r.status;
    }

    uint32_t open_list(const std::string &lsu, uint64_t *h)
    {
        // On failure *h ends up 0 when the body was never decoded, since the reply starts zeroed.
        open_image_list_request q = {const_cast<char *>(lsu.c_str()), 0};
        reply<ost_handle_reply> r(&ost_handle_reply_rec);
        ost_header rh;
        EXPECT_EQ(c.call(OST_OPEN_IMAGE_LIST, &open_image_list_request_rec, &q, r.rec, &r.r, &rh),
                  0);
        *h = r.r.handle;
        return (uint32_t)r.r.status;
    }
    /* The next entry as "basename/date", or the status as text. */
    std::string next(uint64_t h)
    {
        ost_handle q = {h};
        reply<ost_list_image_reply> r(&ost_list_image_reply_rec);
        ost_header rh;
        EXPECT_EQ(c.call(OST_LIST_IMAGE, &ost_handle_rec, &q, r.rec, &r.r, &rh), 0);
        // The status is shown relative to 0x21E00000, the base of the simulator's error codes
        // asserted below; for example 0x21E0000D becomes "status 13", which names treats as the
        // end of the list.
        if (r.r.status != 0)
            return "status " + std::to_string((uint32_t)r.r.status - 0x21E00000u);
        return std::string(r.r.img_def.img_basename) + "/" + r.r.img_def.img_date;
    }
    /* Every entry of a fresh list of lsu until its end. */
    std::vector<std::string> names(const std::string &lsu)
    {
        uint64_t h = 0;
        std::vector<std::string> out;
        EXPECT_EQ(open_list(lsu, &h), 0u);
        // Bounded at 100 entries so a list that never ends cannot hang the test. Any status other
        // than 13 is appended as if it were an entry, so an unexpected error shows up in the
        // vector the caller compares.
        for (int i = 0; i < 100; i++) {
            std::string n = next(h);
            if (n == "status 13")
                break;
            out.push_back(n);
        }
        ost_handle q = {h};
        EXPECT_EQ(status_call(OST_CLOSE_IMAGE_LIST, &ost_handle_rec, &q), 0u);
        return out;
    }
};

/* The data file as a client that named the appliance "ost1" at host builds it. */
std::string dm_path(const std::string &host, const std::string &lsu, const std::string &base,
                    const std::string &date)
{
    return "ost1_" + host + "/" + lsu + "/" + base + "_" + date + ".img";
}

// Deterministic bytes that differ with seed, so a read-back compares against known content. The
// product is taken in size_t and only the low 8 bits of the shifted value are kept: for seed 1, i
// = 0 gives 0 and i = 1 gives (2654435762 >> 7) = 20737779, whose low byte is 243.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)((i * 2654435761u + seed) >> 7);
    return v;
}

// A data mover client aimed at the port a create or open reply names, with every operation bounded
// at 10 s.
struct dm_session {
    dm_client_t *dc = nullptr;
    dm_session(const std::string &addr, int port)
    {
        int rc = 1;
        dc = dm_client_create(addr.c_str(), port, nullptr, 0, nullptr, 0, &rc);
        EXPECT_NE(dc, nullptr) << rc;
        if (dc != nullptr)
            dm_client_set_bound_ms(dc, 10000);
    }
    ~dm_session() { dm_client_destroy(dc); }
    dm_session(const dm_session &) = delete;
    dm_session &operator=(const dm_session &) = delete;

    /* Creates (as the image layer does at create) and writes the file. */
    void write(const std::string &path, const std::vector<uint8_t> &data)
    {
        int rc = 0;
        // DM_O_EXCL makes the open fail when the file already exists, so each path can be written
        // through here once.
        dm_file_t *df =
            dm_open(dc, path.c_str(), DM_O_BINARY | DM_O_EXCL | DM_O_CREAT | DM_O_RDWR, &rc);
        ASSERT_NE(df, nullptr) << rc;
        // Pieces of 64 KiB with a shorter last one: 300000 bytes go as four full pieces (262144)
        // and one of 37856. An ASSERT here only returns from write, after recording the failure.
        for (size_t off = 0; off < data.size(); off += 65536) {
            uint32_t n = (uint32_t)std::min<size_t>(65536, data.size() - off);
            ASSERT_EQ(dm_write(df, data.data() + off, off, n), (int)n);
        }
        // Synchronize and close both have to succeed, so a deferred write status is caught here
        // rather than left for the image layer.
        EXPECT_EQ(dm_synchronize(df), 0);
        EXPECT_EQ(dm_close(df), 0);
    }
    std::vector<uint8_t> read(const std::string &path, size_t n)
    {
        int rc = 0;
        // The 0xEE fill is trimmed away below, so unread bytes never take part in a comparison.
        std::vector<uint8_t> out(n, 0xEE);
        dm_file_t *df = dm_open(dc, path.c_str(), DM_O_BINARY | DM_O_RDWR, &rc);
        EXPECT_NE(df, nullptr) << rc;
        if (df == nullptr)
            return {};
        size_t got = 0;
        while (got < n) {
            // At most 1 MiB per call; a zero or negative result ends the loop, at end of file or
            // on error alike.
            int r = dm_read(df, out.data() + got, got, (uint32_t)std::min<size_t>(n - got, 1 << 20),
                            nullptr);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        out.resize(got);
        EXPECT_EQ(dm_close(df), 0);
        return out;
    }
};

// Read from the simulator's store directly, not over the wire, so it shows reservations as well as
// stored bytes.
uint64_t lsu_used(sim_t *sim, const std::string &lsu)
{
    sim_lsu_t l;
    EXPECT_EQ(sim_store_lsu_get(sim_store(sim), lsu, &l), SIM_STORE_OK);
    return l.used;
}

TEST(SimImages, BackupSurvivesARestartAndReadsBack)
{
    const std::string addr = "127.0.0.80";
    qvtest::temp_dir dir;
    const std::vector<uint8_t> data = pattern(300000, 1);
    // The data path is built the way a client naming the appliance by its address would build it.
    const std::string path = dm_path(addr, "lsu-a", "img1", "1700000000");
    {
        running_sim s(image_config(addr, dir.path()));
        session m(addr);
        session::handle_t h = m.create("lsu-a", "img1", "1700000000");
        ASSERT_EQ(h.status, 0u);
        EXPECT_NE(h.handle, 0u);
        EXPECT_EQ(h.dm_port, (int32_t)sim_dm_port(s.sim));
        // With grant_velt off, the create reply steers the data to the data mover.
        EXPECT_EQ(h.flags, SIM_IMG_FLAG_DM_FALLBACK); /* data mover, no encryption */
        {
            // Scoped so the data mover connection is closed before the size is asked for.
            dm_session d(addr, h.dm_port);
            d.write(path, data);
        }
        uint64_t size = 0;
        int32_t flags = -1;
        // Asked by handle before the close: the size is already the written one, but the flags
        // stay 0 until a completing close.
        ASSERT_EQ(m.prop("", "img1", "1700000000", &size, &flags, h.handle), 0u);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(m.close(h.handle, 1), 0u);
        EXPECT_EQ(lsu_used(s.sim, "lsu-a"), data.size());
    }
    // A fresh simulator on the same store directory; the block above has stopped the first one and
    // closed its connections.
    running_sim s(image_config(addr, dir.path()));
    sim_image_t img;
    ASSERT_EQ(sim_store_image_get(sim_store(s.sim), "lsu-a", "img1", "1700000000", &img),
              SIM_STORE_OK);
    EXPECT_TRUE(img.complete);
    EXPECT_EQ(img.dm_path, path);
    EXPECT_GT(img.created, 0);
    session m(addr);
    uint64_t size = 0;
    int32_t flags = -1;
    ASSERT_EQ(m.prop("lsu-a", "img1", "1700000000", &size, &flags), 0u);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(flags, SIM_IMG_INFO_COMPLETE);
    session::handle_t h = m.open("lsu-a", "img1", "1700000000", 1);
    ASSERT_EQ(h.status, 0u);
    EXPECT_EQ(h.dm_port, (int32_t)sim_dm_port(s.sim));
    dm_session d(addr, h.dm_port);
    // Asking for 10 bytes more than were written makes the comparison also prove the read stops at
    // end of file, since only exactly data.size() bytes can equal data.
    EXPECT_TRUE(d.read(path, data.size() + 10) == data);
    EXPECT_EQ(m.close(h.handle, 0), 0u); /* a reader's flag changes nothing */
    ASSERT_EQ(m.prop("lsu-a", "img1", "1700000000", &size, &flags), 0u);
    EXPECT_EQ(flags, SIM_IMG_INFO_COMPLETE);
}

TEST(SimImages, OpenFollowsTheCompletionOfTheImage)
{
    const std::string addr = "127.0.0.81";
    running_sim s(image_config(addr));
    session m(addr);
    /* Written under another name of the appliance: still the image's data. */
    const std::string path = dm_path("qv-alias", "lsu-a", "inc", "d");
    session::handle_t h = m.create("lsu-a", "inc", "d");
    ASSERT_EQ(h.status, 0u);
    {
        dm_session d(addr, h.dm_port);
        d.write(path, pattern(5000, 2));
    }
    EXPECT_EQ(m.close(h.handle, 0), 0u);
    uint64_t size = 0;
    int32_t flags = -1;
    ASSERT_EQ(m.prop("lsu-a", "inc", "d", &size, &flags), 0u);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(flags, 0); /* still listed, as incomplete */
    EXPECT_EQ(m.names("lsu-a"), std::vector<std::string>{"inc/d"});

    // The rows share state and run in order: the second row leaves a writer open, which is what
    // makes the third row busy.
    struct {
        const char *step;
        int32_t mode;
        int32_t close_flag; /* -1: keep it open for the next row */
        uint32_t expect;
    } cases[] = {
        {"read of an incomplete image", 1, 0, SIM_ERR_BUSY},
        {"write resumes it", 2, -1, 0},
        {"a second writer", 2, 0, SIM_ERR_BUSY},
        {"undefined mode", 3, 0, SIM_ERR_INVALID},
        {"unknown image", 0, 0, SIM_ERR_NOT_FOUND},
    };
    uint64_t writer = 0;
    for (const auto &k : cases) {
        session::handle_t o = k.mode == 0 ? m.open("lsu-a", "nope", "d", 1)
                                          : m.open("lsu-a", "inc", "d", k.mode);
        EXPECT_EQ(o.status, k.expect) << k.step;
        if (o.status == 0 && k.close_flag < 0) {
            writer = o.handle;
        } else if (o.status == 0) {
            EXPECT_EQ(m.close(o.handle, k.close_flag), 0u) << k.step;
        }
    }
    ASSERT_NE(writer, 0u);
    EXPECT_EQ(m.close(writer, 1), 0u);
    // Once the image was closed with the completion flag, a writer is refused while a reader is
    // still let in.
    EXPECT_EQ(m.open("lsu-a", "inc", "d", 2).status, SIM_ERR_WRITE_COMPLETE);
    // Pins the wire value: 0x21E00029 is 41 above the error base, so next would show it as "status
    // 41".
    EXPECT_EQ((uint32_t)SIM_ERR_WRITE_COMPLETE, 0x21E00029u);
    session::handle_t r = m.open("lsu-a", "inc", "d", 1);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(m.close(r.handle, 0), 0u);
    /* The older open forms answer alike. */
    EXPECT_EQ(m.image(OST_OPEN_IMAGE_V2, "lsu-a", "inc", "d", 2).status, SIM_ERR_WRITE_COMPLETE);
    EXPECT_EQ(m.image(OST_OPEN_IMAGE, "lsu-a", "inc", "d", 2).status, SIM_ERR_WRITE_COMPLETE);
}

TEST(SimImages, CreateRefusesDuplicatesAndUnusableNames)
{
    const std::string addr = "127.0.0.82";
    running_sim s(image_config(addr));
    session m(addr);
    struct {
        uint32_t msg;
        const char *lsu, *base, *date;
        uint32_t expect;
    } cases[] = {
        {OST_CREATE_IMAGE_V3, "lsu-a", "a", "d1", 0},
        {OST_CREATE_IMAGE_V3, "lsu-a", "a", "d1", SIM_ERR_EXISTS},
        {OST_CREATE_IMAGE, "lsu-a", "a", "d1", SIM_ERR_EXISTS},
        {OST_CREATE_IMAGE_V2, "lsu-a", "a", "d2", 0}, /* the date is part of the name */
        {OST_CREATE_IMAGE, "lsu-b", "a", "d1", 0},    /* so is the LSU */
        {OST_CREATE_IMAGE_V3, "nope", "a", "d1", SIM_ERR_NOT_FOUND},
        {OST_CREATE_IMAGE_V3, "lsu-a", "", "d1", SIM_ERR_INVALID},
        {OST_CREATE_IMAGE_V3, "lsu-a", "x/y", "d1", SIM_ERR_INVALID},
        {OST_CREATE_IMAGE_V3, "lsu-a", "x", "..\\d", SIM_ERR_INVALID},
    };
    // Rows run in order on one connection, so the second row is refused because the first created
    // the name; refused rows create nothing, which the lists below confirm.
    for (const auto &k : cases) {
        session::handle_t h = m.image(k.msg, k.lsu, k.base, k.date);
        EXPECT_EQ(h.status, k.expect) << k.lsu << " " << k.base << " " << k.date;
        if (k.expect == 0) {
            EXPECT_NE(h.handle, 0u);
            /* V2 and V3 name the data mover's port. */
            if (k.msg != OST_CREATE_IMAGE) {
                EXPECT_EQ(h.dm_port, (int32_t)sim_dm_port(s.sim));
            }
        }
    }
    EXPECT_EQ((uint32_t)SIM_ERR_EXISTS, 0x21E00006u);
    // Images that were created but never closed are still listed.
    EXPECT_EQ(m.names("lsu-a"), (std::vector<std::string>{"a/d1", "a/d2"}));
    EXPECT_EQ(m.names("lsu-b"), std::vector<std::string>{"a/d1"});
}

TEST(SimImages, DeleteRemovesDataAndEntry)
{
    const std::string addr = "127.0.0.83";
    running_sim s(image_config(addr));
    session m(addr);
    const std::string path = dm_path(addr, "lsu-a", "del", "d");
    const std::string file = sim_dm_dir(s.sim) + "/" + path;
    session::handle_t h = m.create("lsu-a", "del", "d");
    ASSERT_EQ(h.status, 0u);
    {
        dm_session d(addr, h.dm_port);
        d.write(path, pattern(70000, 3));
    }
    ASSERT_EQ(m.close(h.handle, 1), 0u);
    EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 70000u);
    // A reader's open handle keeps the image busy, so the delete is refused until it is closed.
    session::handle_t r = m.open("lsu-a", "del", "d", 1);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(m.remove("lsu-a", "del", "d"), SIM_ERR_BUSY); /* open on a connection */
    EXPECT_EQ(m.close(r.handle, 0), 0u);

    struct {
        const char *lsu, *base;
        uint32_t expect;
    } cases[] = {
        {"nope", "del", SIM_ERR_NOT_FOUND},
        {"lsu-a", "del", 0},
        {"lsu-a", "del", SIM_ERR_NOT_FOUND},
    };
    for (const auto &k : cases)
        EXPECT_EQ(m.remove(k.lsu, k.base, "d"), k.expect) << k.lsu << " " << k.base;
    EXPECT_FALSE(qvtest::file_exists(file));
    uint64_t size = 0;
    int32_t flags = 0;
    EXPECT_EQ(m.prop("lsu-a", "del", "d", &size, &flags), SIM_ERR_NOT_FOUND);
    EXPECT_TRUE(m.names("lsu-a").empty());
    EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 0u);
    /* Bytes left under a name with no entry are not part of a new image. */
    const std::string stray = sim_dm_dir(s.sim) + "/" + dm_path(addr, "lsu-a", "fresh", "d");
    {
        // Written straight through the data mover without a create, so the file exists with no
        // catalogue entry behind it.
        dm_session d(addr, (int)sim_dm_port(s.sim));
        d.write(dm_path(addr, "lsu-a", "fresh", "d"), pattern(100, 5));
    }
    ASSERT_TRUE(qvtest::file_exists(stray));
    ASSERT_EQ(m.create("lsu-a", "fresh", "d").status, 0u);
    // The create removed the stray file, so the new image starts with no data.
    EXPECT_FALSE(qvtest::file_exists(stray));
    /* The name can be used again, from an empty image. */
    h = m.create("lsu-a", "del", "d");
    ASSERT_EQ(h.status, 0u);
    // By handle the new image reports size 0, so none of the deleted image's 70000 bytes carried
    // over.
    ASSERT_EQ(m.prop("", "del", "d", &size, &flags, h.handle), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m.close(h.handle, 1), 0u);
}

TEST(SimImages, ListsShowExactlyTheImagesPresent)
{
    const std::string addr = "127.0.0.84";
    running_sim s(image_config(addr));
    session m(addr);
    for (const char *n : {"one", "two", "three"}) {
        session::handle_t h = m.create("lsu-a", n, "d");
        ASSERT_EQ(h.status, 0u);
        // "one" and "three" are closed with flag 1; "two" gets 0, since strcmp returns 0 for it.
        EXPECT_EQ(m.close(h.handle, strcmp(n, "two") != 0), 0u);
    }
    ASSERT_EQ(m.create("lsu-b", "other", "d").status, 0u);
    uint64_t h = 0;
    // The list is fixed when it is opened: a removal before an entry's turn drops it, and images
    // created afterwards are not listed.
    ASSERT_EQ(m.open_list("lsu-a", &h), 0u);
    EXPECT_EQ(m.next(h), "one/d");
    EXPECT_EQ(m.remove("lsu-a", "two", "d"), 0u); /* gone before its turn: skipped */
    ASSERT_EQ(m.create("lsu-a", "four", "d").status, 0u); /* after the open: not listed */
    EXPECT_EQ(m.next(h), "three/d");
    EXPECT_EQ(m.next(h), "status 13");
    EXPECT_EQ(m.next(h), "status 13");
    ost_handle q = {h};
    EXPECT_EQ(m.status_call(OST_CLOSE_IMAGE_LIST, &ost_handle_rec, &q), 0u);
    // A list handle closes once; the second close and any later next on it are refused.
    EXPECT_EQ(m.status_call(OST_CLOSE_IMAGE_LIST, &ost_handle_rec, &q), SIM_ERR_INVALID);
    EXPECT_EQ(m.next(h), "status 1");
    EXPECT_EQ(m.open_list("nope", &h), SIM_ERR_NOT_FOUND);
    EXPECT_EQ(m.names("lsu-a"), (std::vector<std::string>{"one/d", "three/d", "four/d"}));
    EXPECT_EQ(m.names("lsu-b"), std::vector<std::string>{"other/d"});
}

TEST(SimImages, ReservationAndReturnMoveTheLsuUsedSpace)
{
    const std::string addr = "127.0.0.85";
    qvtest::temp_dir dir;
    sim_config_t cfg = image_config(addr, dir.path());
    // 1 << 20 = 1048576 bytes for each LSU, which the rows below fill exactly.
    cfg.lsu_capacity = 1 << 20;
    {
        running_sim s(cfg);
        session m(addr);
        session::handle_t h = m.create("lsu-a", "res", "d");
        ASSERT_EQ(h.status, 0u);
        session::handle_t other = m.create("lsu-a", "done", "d");
        ASSERT_EQ(other.status, 0u);
        ASSERT_EQ(m.close(other.handle, 1), 0u);
        session::handle_t reader = m.open("lsu-a", "done", "d", 1);
        ASSERT_EQ(reader.status, 0u);
        // Traced through used space: reserve 4096 gives 4096; returning 1000 leaves 3096;
        // returning 3097 exceeds the 3096 reserved and changes nothing; reserving 1048576 - 3095
        // would reach 1048577 and is refused; 1048576 - 3096 fills it to 1048576; returning that
        // again leaves 3096. The closed image "done" holds no data and adds nothing.
        struct {
            const char *step;
            uint32_t msg;
            uint64_t handle, count;
            uint32_t expect;
            uint64_t used;
        } cases[] = {
            {"reserve", OST_RESERVE_LSUSPACE, h.handle, 4096, 0, 4096},
            {"return a part", OST_WRITE_IMAGE, h.handle, 1000, 0, 3096},
            {"return more than reserved", OST_WRITE_IMAGE, h.handle, 3097, SIM_ERR_INVALID, 3096},
            {"beyond the free bytes", OST_RESERVE_LSUSPACE, h.handle, (1 << 20) - 3095,
             SIM_ERR_NO_SPACE, 3096},
            {"exactly the free bytes", OST_RESERVE_LSUSPACE, h.handle, (1 << 20) - 3096, 0,
             1 << 20},
            {"return all", OST_WRITE_IMAGE, h.handle, (1 << 20) - 3096, 0, 3096},
            {"an image open for read", OST_RESERVE_LSUSPACE, reader.handle, 10, SIM_ERR_INVALID,
             3096},
            {"an unknown handle", OST_WRITE_IMAGE, 0x7777, 10, SIM_ERR_INVALID, 3096},
        };
        for (const auto &k : cases) {
            EXPECT_EQ(m.count(k.msg, k.handle, k.count), k.expect) << k.step;
            EXPECT_EQ(lsu_used(s.sim, "lsu-a"), k.used) << k.step;
        }
        EXPECT_EQ((uint32_t)SIM_ERR_NO_SPACE, 0x21E0001Fu);
        /* The close counts the data instead of what is still reserved. */
        {
            dm_session d(addr, h.dm_port);
            d.write(dm_path(addr, "lsu-a", "res", "d"), pattern(2000, 4));
        }
        // The completing close swaps the 3096 still reserved for the 2000 bytes actually stored.
        ASSERT_EQ(m.close(h.handle, 1), 0u);
        EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 2000u);
        /* A writer that goes away leaves its reservation behind. */
        EXPECT_EQ(m.close(reader.handle, 0), 0u);
        session gone(addr);
        session::handle_t g = gone.create("lsu-a", "gone", "d");
        ASSERT_EQ(g.status, 0u);
        // "gone" is never closed; when its session ends with this scope, the 5000 reserved bytes
        // stay counted, 2000 + 5000 = 7000.
        EXPECT_EQ(gone.count(OST_RESERVE_LSUSPACE, g.handle, 5000), 0u);
        EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 7000u);
    }
    /* ... until the appliance restarts. */
    running_sim s(cfg);
    // After the restart only the stored 2000 bytes are counted; the reservation of the unclosed
    // image is not kept across it.
    EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 2000u);
    session m(addr);
    EXPECT_EQ(m.remove("lsu-a", "res", "d"), 0u);
    EXPECT_EQ(lsu_used(s.sim, "lsu-a"), 0u);
}

TEST(SimImages, HandlesBelongToTheirConnection)
{
    const std::string addr = "127.0.0.86";
    running_sim s(image_config(addr));
    session a(addr);
    session b(addr);
    session::handle_t h = a.create("lsu-a", "mine", "d");
    ASSERT_EQ(h.status, 0u);
    uint64_t size = 0;
    int32_t flags = 0;
    // A handle is refused on any connection other than the one that opened it, even with the same
    // login.
    EXPECT_EQ(b.prop("", "mine", "d", &size, &flags, h.handle), SIM_ERR_INVALID);
    EXPECT_EQ(b.close(h.handle, 1), SIM_ERR_INVALID);
    EXPECT_EQ(a.close(h.handle, 1), 0u);
    EXPECT_EQ(a.close(h.handle, 1), SIM_ERR_INVALID); /* closed once */
    /* Before OST_OPEN_SERVER nothing about images is served. */
    client c;
    ASSERT_EQ(c.connect(addr), 0);
    ost_handle q = {h.handle};
    reply<ost_image_info_reply> r(&ost_image_info_reply_rec);
    ost_header rh;
    // No login and no OST_OPEN_SERVER; the refusal arrives in the body, which call decodes only
    // when the header status is 0.
    ASSERT_EQ(c.call(OST_GET_IMAGE_PROP, &ost_handle_rec, &q, r.rec, &r.r, &rh), 0);
    EXPECT_EQ((uint32_t)r.r.status, SIM_ERR_ACCESS);
}

TEST(SimImages, FaultKnobsAndTheRequestRecordCoverImageMessages)
{
    const std::string addr = "127.0.0.87";
    running_sim s(image_config(addr));
    session m(addr);
    // count 1 fails a single V3 create with a body status and skips its handler, so the next
    // create of the same name succeeds.
    sim_fault_t f;
    f.msg = OST_CREATE_IMAGE_V3;
    f.count = 1;
    f.status_where = SIM_STATUS_BODY;
    f.status = SIM_ERR_NO_SPACE;
    sim_set_fault(s.sim, &f);
    EXPECT_EQ(m.create("lsu-a", "knob", "d").status, SIM_ERR_NO_SPACE);
    EXPECT_TRUE(m.names("lsu-a").empty()); /* the handler was skipped */
    // Cleared after login and after names, whose list messages would otherwise be recorded as
    // well, leaving only the three image calls below.
    sim_clear_requests(s.sim);
    session::handle_t h = m.create("lsu-a", "knob", "d");
    ASSERT_EQ(h.status, 0u);
    EXPECT_EQ(m.count(OST_RESERVE_LSUSPACE, h.handle, 512), 0u);
    EXPECT_EQ(m.close(h.handle, 1), 0u);
    std::vector<sim_request_t> rs = sim_requests(s.sim);
    // Requests by handle are still recorded with the image name and the LSU; value carries the
    // reserved count and the close flag.
    ASSERT_EQ(rs.size(), 3u);
    struct {
        uint32_t msg;
        int64_t value;
    } want[] = {{OST_CREATE_IMAGE_V3, 0}, {OST_RESERVE_LSUSPACE, 512}, {OST_CLOSE_IMAGE, 1}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(rs[i].msg, want[i].msg) << i;
        EXPECT_TRUE(rs[i].decoded) << i;
        EXPECT_EQ(rs[i].text, "knob") << i;
        EXPECT_EQ(rs[i].text2, "lsu-a") << i;
        EXPECT_EQ(rs[i].value, want[i].value) << i;
    }
}

TEST(SimImages, CreateV3RequestAndReplyBytesFollowTheFieldTables)
{
    const std::string addr = "127.0.0.88";
    running_sim s(image_config(addr));
    session m(addr);
    /* lsu_name "lsu-a"; img_def {basename "g", date, text32, text1024 "",
     * word1 0, word2 0, text16 ""}; img_mode 0; request_flags 0x181. */
    const std::vector<uint8_t> body = {
        0, 0, 0, 5, 'l', 's', 'u', '-', 'a', 0, 0, 0, /* lsu_name */
        0, 0, 0, 1, 'g', 0, 0, 0,                     /* img_basename */
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,           /* img_date, img_text32, img_text1024 */
        0, 0, 0, 0, 0, 0, 0, 0,                       /* img_word1, img_word2 */
        0, 0, 0, 0,                                   /* img_text16 */
        0, 0, 0, 0, 0, 0, 0x01, 0x81,                 /* img_mode, request_flags */
    };
    // With no body record only the header is encoded, and the hand-written body is pasted right
    // after it. XDR strings are a 4-byte length, the bytes and padding to 4, so "lsu-a" takes 12
    // bytes and an empty string 4.
    std::vector<uint8_t> f = m.c.frame(OST_CREATE_IMAGE_V3, nullptr, nullptr);
    memcpy(f.data() + MI_FRAME_HDR_SIZE + OST_HEADER_SIZE, body.data(), body.size());
    std::vector<uint8_t> in;
    ASSERT_EQ(m.c.exchange_raw(f, &in), 0);
    // The reply is always a full MI frame, whatever its body holds.
    ASSERT_EQ(in.size(), (size_t)MI_FRAME_SIZE);
    const uint16_t port = sim_dm_port(s.sim);
    /* status 0; handle 0x1000 (the first handle of a fresh appliance);
     * dm_port before reply_flags 0x100; zeros after. */
    std::vector<uint8_t> want = {
        0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0x10, 0,
        0, 0, (uint8_t)(port >> 8), (uint8_t)port,
        0, 0, 0x01, 0,
    };
    // Every byte after the fixed fields, up to the end of the body, must be zero.
    want.resize(OST_MI_BODY_SIZE - OST_HEADER_SIZE, 0);
    const uint8_t *got = in.data() + MI_FRAME_HDR_SIZE + OST_HEADER_SIZE;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got));
    sim_image_t img;
    ASSERT_EQ(sim_store_image_get(sim_store(s.sim), "lsu-a", "g", "", &img), SIM_STORE_OK);
    // The date was empty, so the stored data path ends in "g_.img".
    EXPECT_EQ(img.dm_path, "ost1_127.0.0.88/lsu-a/g_.img");
}

} // namespace
