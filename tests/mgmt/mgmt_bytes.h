/*
 * mgmt_bytes.h - a tiny byte builder for the management message tests:
 * golden vectors are written field by field in XDR wire form (big-endian
 * 4-byte units, 8-byte hypers, counted and padded strings) straight from the
 * field tables, independently of the encoder under test.
 */
#ifndef QV_TESTS_MGMT_BYTES_H
#define QV_TESTS_MGMT_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct wire_t {
    std::vector<uint8_t> b;

    wire_t &raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    wire_t &u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    wire_t &u64(uint64_t v) {
        for (int s = 56; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    /* Counted string padded with zeros to a multiple of 4. */
    wire_t &str(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4 != 0)
            b.push_back(0);
        return *this;
    }
    wire_t &zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    wire_t &cat(const wire_t &o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
    size_t size() const { return b.size(); }
    const uint8_t *data() const { return b.data(); }
};

#endif
