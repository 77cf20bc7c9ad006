/*
 * xcomm_wire.h - the bytes of the XCOMM transport: the 24-byte message header,
 * the field conversions every packer of this program uses, and the two sides
 * of the negotiation command. Everything here is a pure function of its
 * arguments (no I/O, no locks), so it can be tested byte by byte.
 */
#ifndef QV_XCOMM_WIRE_H
#define QV_XCOMM_WIRE_H

#include <cstddef>
#include <cstdint>

#define XCOMM_HDR_SIZE 24
#define XCOMM_HDR_PEEK_SIZE 40
#define XCOMM_VERSION 1
#define XCOMM_NEG_MARKER 1
#define XCOMM_RPC_CONNECT 0x55AA
#define XCOMM_RPC_CONNECT_TLS 0x55AD
#define XCOMM_NEG_TLS_CAPABLE 0x0002
#define XCOMM_NEG_CLIENT_MSG_ID 0xFFFF
/* Largest payload a message can announce (24-bit size). */
#define XCOMM_MAX_PAYLOAD 0xFFFFFFu
/* One write passes fewer than this many I/O vectors (header + 2 segments). */
#define MAX_BUF_COUNT 4

/* Message types */
#define XCOMM_MSG_REQ 1
#define XCOMM_MSG_RSP 2
#define XCOMM_MSG_NOTIFY 3
#define XCOMM_MSG_ACK 4
#define XCOMM_MSG_DATAGRAM 5
#define XCOMM_MSG_NEGOTIATE 6

/* Endpoint TLS options (used by negotiation). */
#define XCOMM_TLS_ENABLED 0x01
#define XCOMM_TLS_REQUIRED 0x02

/* The message header in host order. */
struct xcomm_hdr_t {
    uint8_t type;
    uint8_t sz_u;   /* bits 16-23 of the payload size */
    uint16_t sz_l;  /* bits 0-15 of the payload size */
    uint16_t rpc_id;
    uint16_t msg_id;
    uint32_t seq_no;
    uint32_t gen_no;
    uint64_t tag;
};

/* Field conversions (big-endian on the wire, any alignment). */
void xcomm_put8(uint8_t *dst, uint8_t v);
void xcomm_put16(uint8_t *dst, uint16_t v);
void xcomm_put32(uint8_t *dst, uint32_t v);
void xcomm_put64(uint8_t *dst, uint64_t v);
uint8_t xcomm_get8(const uint8_t *src);
uint16_t xcomm_get16(const uint8_t *src);
uint32_t xcomm_get32(const uint8_t *src);
uint64_t xcomm_get64(const uint8_t *src);

/* Writes the eight header fields into buf[0..23]. */
void xcomm_hdr_pack(const xcomm_hdr_t *hdr, uint8_t *buf);
/* Reads buf[0..23] into hdr. */
void xcomm_hdr_unpack(const uint8_t *buf, xcomm_hdr_t *hdr);
/* Payload size: sz_u * 65536 + sz_l. */
uint32_t xcomm_hdr_get_size(const xcomm_hdr_t *hdr);
/* Stores size into sz_u/sz_l. Returns 0, or XCOMM_ERR_BADMSG above XCOMM_MAX_PAYLOAD. */
int xcomm_hdr_set_size(xcomm_hdr_t *hdr, uint32_t size);
/* True for the types 1..6 a header may carry. */
bool xcomm_hdr_type_valid(uint8_t type);

/*
 * Client negotiation command. tls_opts are the endpoint's XCOMM_TLS_ options;
 * local_is_loopback says the connection's recorded local address is 127.0.0.1.
 */
void xcomm_neg_client_cmd(xcomm_hdr_t *hdr, int tls_opts, bool local_is_loopback,
                          uint32_t seq_no, uint8_t version);

/* What the client does with the server's reply. */
enum xcomm_neg_client_result_t {
    XCOMM_NEG_PLAIN = 0, /* accepted, plain connection */
    XCOMM_NEG_TLS = 1,   /* server grants TLS: run the client handshake */
};
/*
 * Checks the server's reply. On success *result says plain or TLS and
 * *version is lowered to the reply's gen_no when that is lower. Returns 0 or
 * XCOMM_ERR_NEGOTIATE (wrong type, sz_u not 1, plain answer while TLS is
 * required, unknown rpc_id).
 */
int xcomm_neg_client_check(const xcomm_hdr_t *reply, int tls_opts, uint8_t *version,
                           xcomm_neg_client_result_t *result);

/*
 * Server side: checks a client's command and decides. On success *granted is
 * the connect code the connection gets (XCOMM_RPC_CONNECT or _TLS) and
 * *version is lowered to the command's gen_no. Returns 0 or XCOMM_ERR_NEGOTIATE
 * (type not 6, sz_u not 1, gen_no not 1, TLS asked but not enabled, TLS
 * required but client not capable, unknown rpc_id). *why (may be null) gets a
 * static text naming the reason.
 */
int xcomm_neg_server_check(const xcomm_hdr_t *cmd, int tls_opts, uint8_t *version,
                           uint16_t *granted, const char **why);

/* Server reply: the granted code is sent as TLS only when the local address
 * is not 127.0.0.1. */
void xcomm_neg_server_reply(xcomm_hdr_t *hdr, int tls_opts, uint16_t granted,
                            bool local_is_loopback, uint16_t msg_id, uint32_t seq_no,
                            uint8_t version);

#endif
