/*
 * reliab_fault_matrix_test.cpp - every host operation against every fault of
 * every exchange inside it. For each operation the exchanges are found by
 * running it once cleanly (the management messages and data-mover commands
 * the simulator saw); then each exchange in turn gets each fault: the
 * connection dropped before the request is carried out, during it (carried
 * out, no answer), after the answer; an error status; a malformed reply; a
 * reply that never comes. Each cell must end within the bound with success
 * or a clear STS code, leave no image complete that does not restore byte
 * for byte, leave its server handle usable, and the same operation on a new
 * server handle must work again.
 * ASan checks for leaks at exit. The matrix is printed with its outcome.
 * The basic operations (open to image list) and the newer ones (copy extent,
 * include in image, an event and its payload, a block-transfer backup) are
 * two tests on appliances of their own, so they can run side by side.
 */
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "../events/events_fixture.h"
#include "dm_wire.h"
#include "ost_mi.h"
#include "pgncopy.h"

namespace {

const int MGMT_BOUND_MS = 600; /* every management exchange */
const int DM_BOUND_MS = 600;   /* data mover: no progress for this long */
const double CELL_LIMIT_S = 20.0;
const size_t IMAGE_BYTES = 768 << 10;
const size_t PIECE = 256 << 10;

enum fault_kind_t { F_BEFORE, F_DURING, F_AFTER, F_STATUS, F_MALFORMED, F_SILENT, F_COUNT };
const char *const FAULT_NAMES[F_COUNT] = {"drop before", "drop during", "drop after",
                                          "error status", "malformed", "no reply"};

/* One exchange: a management message, a data-mover command (dm) or the
 * block-transfer service's store request (velt). */
struct exchange_t {
    bool dm;
    uint32_t code;
    bool velt = false;
};

std::string exchange_name(const exchange_t &x) {
    static const std::map<uint32_t, const char *> dm_names = {
        {DM_CMD_CONFIG, "dm config"}, {DM_CMD_OPEN, "dm open"},   {DM_CMD_CLOSE, "dm close"},
        {DM_CMD_READ, "dm read"},     {DM_CMD_WRITE, "dm write"}, {DM_CMD_DELETE, "dm delete"},
        {DM_CMD_SYNC, "dm sync"},     {DM_CMD_CHECK, "dm check"}};
    if (x.velt)
        return "velt put";
    if (!x.dm)
        return ost_msg_name(x.code);
    auto it = dm_names.find(x.code);
    return it != dm_names.end() ? it->second : "dm " + std::to_string(x.code);
}

/* The state one operation works on; `image` names a fresh image per cell. */
struct cell_t {
    sts_server_handle_t sh = nullptr;
    sts_image_handle_t img = nullptr;
    sts_image_handle_t src = nullptr; /* a source open for read (copy, include) */
    sts_evc_handle_t evc = nullptr;
    uint64_t event = 0;                /* the event the cell looks for */
    std::string image;
    bool wrote = false; /* this cell's image is written whole (then closed complete) */
};

class FaultMatrix : public EventsTest {
  protected:
    struct op_t {
        const char *name;
        std::function<void(cell_t &)> setup; /* unfaulted, before the fault is armed */
        std::function<int(cell_t &)> run;    /* the operation under the fault */
        bool velt = false; /* on the block-transfer appliance, IO_PATH 4 */
    };

    void SetUp() override {
        EventsTest::SetUp();
        ost_mi_set_default_timeout(MGMT_BOUND_MS);
        /* Copy and include exchanges are bounded by OPDUP_TIMEOUT. */
        ost_parse_line("OPDUP_TIMEOUT=1");
        pgn_copy_set_retry_ms(0);
        data_ = pattern(IMAGE_BYTES, 1234);
    }
    void TearDown() override {
        ost_mi_set_default_timeout(0);
        pgn_copy_set_retry_ms(0);
        EventsTest::TearDown();
    }

    /* The appliances of one test, each with the golden image. */
    void start(const char *addr, const char *velt_addr) {
        addr_ = addr;
        sim_ = start_image_sim(addr_);
        ASSERT_NE(sim_, nullptr);
        golden(addr_);
        if (velt_addr != nullptr) {
            velt_addr_ = velt_addr;
            velt_sim_ = start_sim({velt_addr_}, [](sim_config_t &c) {
                c.dm_port = 0;
                c.grant_velt = true;
            });
            ASSERT_NE(velt_sim_, nullptr);
            ost_parse_line("IO_PATH=4");
            golden(velt_addr_);
            ost_parse_line("IO_PATH=1");
        }
    }
    void golden(const std::string &addr) {
        sts_server_handle_t sh = nullptr;
        ASSERT_EQ(open(name(addr), &sh), 0);
        ASSERT_EQ(backup(sh, "golden", data_, PIECE), 0);
        EXPECT_EQ(ops_->close_server(sh), 0);
    }
    const std::string &addr_of(const op_t &op) const { return op.velt ? velt_addr_ : addr_; }
    sim_t *sim_of(const op_t &op) const { return op.velt ? velt_sim_ : sim_; }
    void matrix(const std::vector<op_t> &ops);

    int write_all(cell_t &c) {
        int rc = 0;
        for (size_t off = 0; rc == 0 && off < data_.size(); off += PIECE) {
            uint64_t w = 0;
            rc = ops_->write_image(c.img, data_.data() + off, PIECE, off, &w);
        }
        return rc;
    }

    std::vector<op_t> operations();
    std::vector<op_t> newer_operations();
    std::vector<exchange_t> exchanges_of(const op_t &op);
    void arm(sim_t *sim, const exchange_t &x, fault_kind_t kind);
    std::string run_cell(const op_t &op, const exchange_t &x, fault_kind_t kind, bool *ok);
    int run_clean(const op_t &op, cell_t &c);
    void finish(cell_t &c, int rc);

    std::string addr_, velt_addr_;
    sim_t *sim_ = nullptr, *velt_sim_ = nullptr;
    std::vector<uint8_t> data_;
    int serial_ = 0;
};

std::vector<FaultMatrix::op_t> FaultMatrix::operations() {
    auto none = [](cell_t &) {};
    auto created = [this](cell_t &c) {
        sts_lsu_t l = lsu(c.sh);
        sts_image_def_v10_t d = def(c.image);
        ASSERT_EQ(ops_->create_image(&l, &d, 0, &c.img), 0);
        c.wrote = true;
    };
    return {
        {"open", none,
         [this](cell_t &c) {
             if (c.sh != nullptr)
                 ops_->close_server(c.sh);
             c.sh = nullptr;
             return open(name(addr_), &c.sh);
         }},
        {"properties", none,
         [this](cell_t &c) {
             sts_server_info_t info;
             return ops_->get_server_prop(c.sh, &info);
         }},
        {"LSU list", none,
         [this](cell_t &c) {
             sts_lsu_list_handle_t list = nullptr;
             int rc = ops_->open_lsu_list(c.sh, nullptr, &list);
             char n[STS_MAX_LSU_NAME];
             while (rc == 0)
                 rc = ops_->list_lsu(list, n);
             int crc = list != nullptr ? ops_->close_lsu_list(list) : 0;
             if (crc != 0) /* a refused close leaves the list for another */
                 ops_->close_lsu_list(list);
             return rc == STS_ENO_MORE ? crc : rc;
         }},
        {"create", none,
         [this](cell_t &c) {
             sts_lsu_t l = lsu(c.sh);
             sts_image_def_v10_t d = def(c.image);
             return ops_->create_image(&l, &d, 0, &c.img);
         }},
        {"write", created, [this](cell_t &c) { return write_all(c); }},
        {"close", [this, created](cell_t &c) { created(c); ASSERT_EQ(write_all(c), 0); },
         [this](cell_t &c) {
             int rc = ops_->close_image(c.img, 1);
             c.img = nullptr;
             return rc;
         }},
        {"read", none,
         [this](cell_t &c) {
             std::vector<uint8_t> back;
             int rc = restore(c.sh, "golden", &back, PIECE);
             return rc == 0 && back != data_ ? -1 : rc; /* -1: wrong bytes, reported as such */
         }},
        {"delete", [this](cell_t &c) { ASSERT_EQ(backup(c.sh, c.image, data_, PIECE), 0); },
         [this](cell_t &c) {
             sts_lsu_t l = lsu(c.sh);
             sts_image_def_v10_t d = def(c.image);
             return ops_->delete_image(&l, &d, 0);
         }},
        {"image list", none,
         [this](cell_t &c) {
             sts_lsu_t l = lsu(c.sh);
             sts_image_list_handle_t h = nullptr;
             int rc = ops_->open_image_list(&l, 0, &h);
             sts_image_def_v10_t d;
             while (rc == 0)
                 rc = ops_->list_image(h, &d);
             int crc = h != nullptr ? ops_->close_image_list(h) : 0;
             if (crc != 0)
                 ops_->close_image_list(h);
             return rc == STS_ENO_MORE ? crc : rc;
         }},
    };
}

std::vector<FaultMatrix::op_t> FaultMatrix::newer_operations() {
    /* The golden image open for read and the cell's image created. */
    auto both = [this](cell_t &c) {
        sts_lsu_t l = lsu(c.sh);
        sts_image_def_v10_t s = def("golden"), d = def(c.image);
        ASSERT_EQ(ops_->open_image(&l, &s, STS_O_READ, &c.src), 0);
        ASSERT_EQ(ops_->create_image(&l, &d, 0, &c.img), 0);
        c.wrote = true;
    };
    /* Closes the cell's image complete, then the source. */
    auto close_both = [this](cell_t &c) {
        int rc = ops_->close_image(c.img, 1);
        c.img = nullptr;
        int src = ops_->close_image(c.src, 0);
        c.src = nullptr;
        return rc != 0 ? rc : src;
    };
    return {
        {"copy", both,
         [this, close_both](cell_t &c) {
             uint64_t n = 0;
             int rc = ops_->copy_extent(c.img, 0, c.src, 0, IMAGE_BYTES, 0, &n);
             if (rc == 0 && n != IMAGE_BYTES)
                 return -1;
             return rc != 0 ? rc : close_both(c);
         }},
        {"include", both,
         [this, close_both](cell_t &c) {
             int rc = 0;
             for (size_t off = 0; rc == 0 && off < IMAGE_BYTES; off += PIECE) {
                 uint64_t n = 0;
                 rc = ops_->include_in_image(c.img, off, c.src, off, PIECE, &n);
             }
             return rc != 0 ? rc : close_both(c); /* the close sends the include */
         }},
        {"event",
         [this](cell_t &c) {
             ASSERT_EQ(add_event(c.sh, {frag("golden", IMAGE_BYTES)}, &c.event), 0);
             ASSERT_EQ(open_channel(name(addr_), &c.evc, c.event - 1), 0);
         },
         [this](cell_t &c) {
             sts_event_t ev;
             int rc;
             while ((rc = ops_->get_event(c.evc, &ev)) == 0 && ev.ev_seqno != c.event)
                 ;
             if (rc == STS_ENO_EVENTS)
                 return -2; /* the event was skipped */
             if (rc != 0)
                 return rc;
             std::vector<uint8_t> buf = payload_buffer(ev);
             rc = ops_->get_event_payload(c.sh, buf.data(), &ev);
             if (rc == 0 && (header_of(buf)->nfragments != 1 ||
                             strcmp(record_of(buf, 0)->img_def.img_basename, "golden") != 0))
                 return -1;
             return rc;
         }},
        {"velt backup", [](cell_t &) {},
         [this](cell_t &c) {
             c.wrote = true;
             return backup(c.sh, c.image, data_, PIECE);
         },
         true},
    };
}

/* Opens the cell's server handle (except for "open"), runs setup and the
 * operation without faults. */
int FaultMatrix::run_clean(const op_t &op, cell_t &c) {
    c.image = "m" + std::to_string(serial_++);
    ost_parse_line(op.velt ? "IO_PATH=4" : "IO_PATH=1");
    if (std::string(op.name) != "open") {
        int rc = open(name(addr_of(op)), &c.sh);
        if (rc != 0)
            return rc;
        dm_client_set_bound_ms(pgn_sh(c.sh)->dm, DM_BOUND_MS);
    }
    op.setup(c);
    return 0;
}

std::vector<exchange_t> FaultMatrix::exchanges_of(const op_t &op) {
    cell_t c;
    EXPECT_EQ(run_clean(op, c), 0);
    sim_t *sim = sim_of(op);
    sim_clear_requests(sim);
    std::vector<uint64_t> before;
    for (int cmd = 0; cmd < DM_CMD_LIMIT; cmd++)
        before.push_back(sim_dm_count(sim, cmd));
    EXPECT_EQ(op.run(c), 0) << op.name << " without faults";
    std::vector<exchange_t> out;
    for (const sim_request_t &r : sim_requests(sim)) {
        bool seen = false;
        for (const exchange_t &x : out)
            seen = seen || x.code == r.msg;
        if (!seen)
            out.push_back({false, r.msg});
    }
    for (int cmd = 0; cmd < DM_CMD_LIMIT; cmd++)
        if (sim_dm_count(sim, cmd) > before[(size_t)cmd])
            out.push_back({true, (uint32_t)cmd});
    if (op.velt)
        out.push_back({false, 0, true});
    finish(c, 0);
    return out;
}

void FaultMatrix::arm(sim_t *sim, const exchange_t &x, fault_kind_t kind) {
    if (x.velt) {
        sim_velt_close_after_puts(sim, 0); /* the next store request: dropped */
        return;
    }
    if (x.dm) {
        sim_dm_fault_t f;
        f.cmd = (int)x.code;
        switch (kind) {
        case F_BEFORE:
        case F_DURING:
        case F_AFTER: f.close_conn = true; break;
        case F_STATUS: f.status = 5; break;        /* EIO */
        case F_MALFORMED: f.reply_size = 7; break; /* shorter than a header */
        case F_SILENT: f.delay_ms = DM_BOUND_MS * 4; break;
        default: break;
        }
        sim_dm_set_fault(sim, &f);
        return;
    }
    sim_fault_t f;
    f.msg = x.code;
    f.count = 1;
    switch (kind) {
    case F_BEFORE: f.close_before = true; break;
    case F_DURING: f.close_conn = true; break;
    case F_AFTER: f.close_after = true; break;
    case F_STATUS:
        f.status_where = SIM_STATUS_BODY;
        f.status = SIM_ERR_SYSTEM;
        break;
    case F_MALFORMED: f.reply_size = 40; break; /* the frame cut inside the header */
    case F_SILENT: f.no_reply = true; break;
    default: break;
    }
    sim_set_fault(sim, &f);
}

/* Closes what the cell left open; only an image written whole without a
 * failure is closed with the completion flag. */
void FaultMatrix::finish(cell_t &c, int rc) {
    if (c.evc != nullptr) /* a fault may hit its server close: freed all the same */
        ops_->close_evchannel(c.evc);
    c.evc = nullptr;
    if (c.src != nullptr)
        ops_->close_image(c.src, 0);
    c.src = nullptr;
    if (c.img != nullptr) {
        int crc = ops_->close_image(c.img, rc == 0 && c.wrote ? 1 : 0);
        if (rc != 0) {
            EXPECT_NE(crc, 0) << "a failed image closes failed";
        }
        c.img = nullptr;
    }
    if (c.sh != nullptr)
        ops_->close_server(c.sh);
    c.sh = nullptr;
}

std::string FaultMatrix::run_cell(const op_t &op, const exchange_t &x, fault_kind_t kind,
                                  bool *ok) {
    cell_t c;
    EXPECT_EQ(run_clean(op, c), 0);
    sim_t *sim = sim_of(op);
    arm(sim, x, kind);
    auto t0 = std::chrono::steady_clock::now();
    int rc = op.run(c);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sim_clear_fault(sim, SIM_ALL_FAULTS);
    sim_dm_clear_faults(sim);
    if (op.velt)
        sim_velt_close_after_puts(sim, -1);
    std::string image = c.image;
    bool wrote = c.wrote;
    /* The cell's own server handle still works: its connection is made
     * again, with its session (a drop armed for the next request may take
     * one more). */
    bool usable = true;
    if (c.sh != nullptr) {
        sts_server_info_t info;
        usable = ops_->get_server_prop(c.sh, &info) == 0 || ops_->get_server_prop(c.sh, &info) == 0;
    }
    finish(c, rc);

    std::string verdict;
    if (s > CELL_LIMIT_S)
        verdict += " too slow";
    if (!usable)
        verdict += " handle unusable";
    if (rc != 0 && (rc < 2060000 || rc > 2060099))
        verdict += " unclear code";
    /* Whatever the outcome, a complete image restores byte for byte. */
    sts_server_handle_t sh = nullptr;
    if (open(name(addr_of(op)), &sh) != 0) {
        verdict += " next open failed";
    } else {
        sts_image_info_v10_t info;
        if (wrote && props(sh, image, &info) == 0 &&
            ((uint32_t)info.img_info_flags & PGN_IMG_INFO_CREATED) != 0) {
            std::vector<uint8_t> back;
            if (restore(sh, image, &back, PIECE) != 0 || back != data_)
                verdict += " complete but not whole";
        }
        ops_->close_server(sh);
    }
    cell_t again;
    if (run_clean(op, again) != 0 || op.run(again) != 0)
        verdict += " next operation failed";
    finish(again, 0);
    *ok = verdict.empty();
    char line[200];
    snprintf(line, sizeof line, "| %-10s | %-28s | %-12s | %7d | %6.2f | %s |", op.name,
             exchange_name(x).c_str(), FAULT_NAMES[kind], rc, s,
             verdict.empty() ? "ok" : verdict.c_str() + 1);
    return line;
}

void FaultMatrix::matrix(const std::vector<op_t> &ops) {
    std::vector<std::string> rows;
    int cells = 0, bad = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const op_t &op : ops) {
        std::vector<exchange_t> xs = exchanges_of(op);
        EXPECT_FALSE(xs.empty()) << op.name;
        for (const exchange_t &x : xs)
            for (int k = 0; k < F_COUNT; k++) {
                if (x.dm && (k == F_BEFORE || k == F_AFTER))
                    continue; /* the data mover knob drops in place of the answer only */
                if (x.velt && k != F_DURING)
                    continue; /* the block-transfer knob drops at a store request only */
                bool ok = false;
                rows.push_back(run_cell(op, x, (fault_kind_t)k, &ok));
                cells++;
                if (!ok) {
                    bad++;
                    ADD_FAILURE() << rows.back();
                }
            }
    }
    printf("| operation  | exchange                     | fault        | result  |      s | outcome |\n");
    printf("|---|---|---|---:|---:|---|\n");
    for (const std::string &r : rows)
        printf("%s\n", r.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%d cells, %d not as expected, %.0f s\n", cells, bad, s);
}

TEST_F(FaultMatrix, EveryExchangeOfEveryOperationUnderEveryFault) {
    start("127.0.13.20", nullptr);
    matrix(operations());
}

TEST_F(FaultMatrix, CopyIncludeEventsAndBlockTransferUnderEveryFault) {
    start("127.0.25.20", "127.0.25.21");
    matrix(newer_operations());
}

} // namespace
