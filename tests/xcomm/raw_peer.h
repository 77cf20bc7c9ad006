/*
 * raw_peer.h - a test peer written with plain BSD sockets (none of the
 * transport's code): listening and connecting sockets, bounded exact reads,
 * writes, and frames built byte by byte from the header field table.
 */
#ifndef QV_TEST_RAW_PEER_H
#define QV_TEST_RAW_PEER_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace raw {

// Byte buffer used both for frames built here and for data read back from sockets.
typedef std::vector<uint8_t> bytes_t;

/* Frame: type, size (24-bit), rpc_id, msg_id, seq_no, gen_no, tag, then payload. */
inline bytes_t frame(uint8_t type, uint16_t rpc_id, uint16_t msg_id, uint32_t seq_no, uint64_t tag,
                     const std::string &payload = "", uint32_t gen_no = 0, int size_override = -1)
{
    // size_override lets a test announce a length that differs from the payload actually appended.
    // Only the low 24 bits are written, so an override above 0xFFFFFF wraps.
    uint32_t size = size_override >= 0 ? (uint32_t)size_override : (uint32_t)payload.size();
    // The header is big-endian: 1 type byte, 3 size bytes, 2 for rpc_id, 2 for msg_id, 4 for
    // seq_no and 4 for gen_no. With the 8-byte tag below it comes to 24 bytes before the payload.
    // For example, seq_no 0x01020304 goes out as 01 02 03 04.
    bytes_t b = {type,
                 (uint8_t)(size >> 16),
                 (uint8_t)(size >> 8),
                 (uint8_t)size,
                 (uint8_t)(rpc_id >> 8),
                 (uint8_t)rpc_id,
                 (uint8_t)(msg_id >> 8),
                 (uint8_t)msg_id,
                 (uint8_t)(seq_no >> 24),
                 (uint8_t)(seq_no >> 16),
                 (uint8_t)(seq_no >> 8),
                 (uint8_t)seq_no,
                 (uint8_t)(gen_no >> 24),
                 (uint8_t)(gen_no >> 16),
                 (uint8_t)(gen_no >> 8),
                 (uint8_t)gen_no};
    // The tag is written most significant byte first, the same order as the other fields.
    for (int i = 7; i >= 0; i--)
        b.push_back((uint8_t)(tag >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Decodes the big-endian order used by frame(); reading rpc_id from a received header uses be16 at
// offset 4.
inline uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Listening socket on addr:0. */
inline int listen_on(const char *ip, uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Port 0 in the zeroed address lets the kernel pick a free port. SO_REUSEADDR lets repeated
    // test runs bind again at once.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    // getsockname recovers the port the kernel chose, which tests use to build their "port@ip"
    // names.
    getsockname(s, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline int accept_within(int ls, int ms)
{
    // Returns -1 when nothing connects within ms. The accepted socket gets TCP_NODELAY so each
    // small frame goes out without delay.
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    int s = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

inline int connect_to(const char *ip, uint16_t port)
{
    // The connect blocks with no bound of its own; the function returns -1 when it fails.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

/* Reads exactly n bytes within ms; returns what arrived (short on EOF/time-out). */
inline bytes_t read_n(int s, size_t n, int ms = 5000)
{
    bytes_t b(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{s, POLLIN, 0};
        // The ms bound applies to each wait for more data, not to the whole read, so a peer
        // trickling bytes can keep the loop going for longer than ms.
        if (poll(&p, 1, ms) != 1)
            break;
        ssize_t r = recv(s, b.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    b.resize(got);
    return b;
}

inline bool write_all(int s, const bytes_t &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with false instead of raising SIGPIPE.
        // EINTR and EAGAIN are retried at once.
        ssize_t w = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        off += (size_t)w;
    }
    return true;
}

/* True when the peer closed (EOF or reset) within ms. */
inline bool sees_eof(int s, int ms = 5000)
{
    pollfd p{s, POLLIN, 0};
    // Incoming data is read and discarded until recv reports EOF or an error. The result is false
    // only when a whole ms passes with no readable event.
    while (poll(&p, 1, ms) == 1) {
        char c[256];
        ssize_t r = recv(s, c, sizeof c, 0);
        if (r <= 0)
            return true;
    }
    return false;
}

// Concatenates frames so that several can be sent in a single write.
inline bytes_t cat(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const bytes_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace raw

#endif
