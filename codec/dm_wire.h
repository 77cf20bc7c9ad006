/*
 * dm_wire.h - the bytes of the data mover's messages: the 16-byte header, the
 * configuration and open bodies, the open-mode rule, the mapping of a
 * transfer's server status, and the check of an arriving reply against the
 * request it answers. Everything here is a pure function of its arguments
 * (no I/O, no locks, no allocation), shared by the data mover client and the
 * simulator's data mover service, and fuzzed (fuzz/fuzz_dm_reply.cpp).
 * Multi-byte fields are big-endian (the xcomm_put and xcomm_get conversions
 * of xcomm_wire.h).
 */
#ifndef QV_DM_WIRE_H
#define QV_DM_WIRE_H

#include <cstdint>

#include "xcomm_wire.h"

#define DM_PG_SZ 0x40000u
#define DM_HDR_SIZE 16
#define DM_CONFIG_BODY 16
#define DM_OPEN_BODY 32
#define DM_NAME_MAX 253 /* longest remote name, without the NUL */
#define DM_OFF_LIMIT (1ull << 46)
/* Largest reply other than read data the client accepts. */
#define DM_NONREAD_REPLY_MAX 65536u

/* Commands */
#define DM_CMD_CONFIG 0
#define DM_CMD_OPEN 1
#define DM_CMD_CLOSE 2
#define DM_CMD_READ 3
#define DM_CMD_WRITE 4
#define DM_CMD_DELETE 7
#define DM_CMD_SYNC 8
#define DM_CMD_CHECK 9
#define DM_CMD_SETXATTR 10
#define DM_CMD_GETXATTR 11
#define DM_CMD_LIMIT 12 /* codes at or above it are refused on receipt */

/* Open mode bits sent in the open body */
#define DM_MODE_RDWR 1
#define DM_MODE_CREATE 2
#define DM_MODE_TRUNC 4
#define DM_MODE_RDONLY 8

/* dm_open flags (the image layer's values) */
#define DM_O_RDONLY 0x0000
#define DM_O_RDWR 0x0002
#define DM_O_CREAT 0x0100
#define DM_O_TRUNC 0x0200
#define DM_O_EXCL 0x0400
#define DM_O_RESERVE 0x1000
#define DM_O_BINARY 0x8000 /* ignored */

/* Server statuses with a meaning of their own (errno numbers). */
#define DM_STATUS_NOSPC 28

/* The 16-byte data mover header after the XCOMM header. In a request
 * len_hi/status carry the data length (bits 16-23 / 0-15); in a reply
 * `status` is the result. */
struct dm_hdr_t {
    uint8_t cmd;
    uint8_t len_hi;
    uint16_t status; /* len_lo in requests */
    uint16_t fid_lo;
    uint16_t fid_hi; /* the file's slot */
    uint64_t off;
};

struct dm_config_t {
    uint32_t pref_bsz;
    int32_t pref_compress;
    int32_t pref_dedup;
    uint8_t pref_b1;
    uint8_t pref_b2;
    uint16_t pref_reserve_mb;
};

/* The 32-byte open body of a request (the remote name and its NUL follow)
 * and of its reply (attr and size of the remote file; mode echoed). */
struct dm_open_body_t {
    uint32_t attr[4];
    uint64_t size;
    uint32_t mode;
    uint32_t pad; /* 0 */
};

void dm_hdr_pack(const dm_hdr_t *h, uint8_t out[DM_HDR_SIZE]);
void dm_hdr_unpack(const uint8_t in[DM_HDR_SIZE], dm_hdr_t *h);
void dm_hdr_set_len(dm_hdr_t *h, uint32_t len); /* 24 bits */
uint32_t dm_hdr_get_len(const dm_hdr_t *h);
/* The remote file id of a header: fid_hi (the slot) above fid_lo. */
uint32_t dm_hdr_rfid(const dm_hdr_t *h);
void dm_hdr_set_rfid(dm_hdr_t *h, uint32_t rfid);
void dm_config_pack(const dm_config_t *c, uint8_t out[DM_CONFIG_BODY]);
void dm_config_unpack(const uint8_t in[DM_CONFIG_BODY], dm_config_t *c);
void dm_open_body_pack(const dm_open_body_t *b, uint8_t out[DM_OPEN_BODY]);
void dm_open_body_unpack(const uint8_t in[DM_OPEN_BODY], dm_open_body_t *b);
/* Open mode of dm_open flags: read-write 1; create 2, or 3 with read-write;
 * truncate adds 4; flags of exactly 0 give 8. Exclusive, reserve and binary
 * are not sent. */
uint32_t dm_open_mode(int flags);
/* Negative code of a failed transfer's server status: 28 DM_ERR_NOSPC;
 * 1, 13, 30 DM_ERR_PERM; 2, 9 DM_ERR_BADFILE; 12 DM_ERR_NOMEM; 22
 * DM_ERR_INVALID_ARGS; anything else DM_ERR_AIO. 0 stays 0. */
int dm_status_to_err(uint32_t status);

/* ---- Replies checked against their request ----------------------------- */

/* What the client asked, as far as its reply must agree. */
struct dm_expect_t {
    uint8_t cmd;
    uint16_t slot;      /* fid_hi the reply must carry */
    uint64_t off;       /* reads and writes: the offset */
    uint32_t len;       /* reads: bytes asked */
    uint32_t min_reply; /* other commands: smallest payload (header and body) */
    bool page;          /* reads: a page is reserved for the data */
    uint32_t pg_pos;    /* reads: where the data go in that page */
};

/* Where an arriving message is received. */
enum dm_reply_action_t {
    DM_REPLY_REFUSE = 0, /* nowhere: the connection closes */
    DM_REPLY_BAD,        /* a plain buffer flagged bad: its request fails */
    DM_REPLY_PLAIN,      /* a plain buffer (an ack, a status, a control reply) */
    DM_REPLY_PAGE,       /* read data straight into the request's page */
};

/* Why, for the log line. */
enum dm_reply_why_t {
    DM_WHY_OK = 0,
    DM_WHY_ACK,         /* an acknowledgement */
    DM_WHY_TYPE,        /* neither a response nor an ack */
    DM_WHY_SIZE,        /* payload or peek shorter than the DM header */
    DM_WHY_NOT_PENDING, /* no fully sent request of this connection in that slot */
    DM_WHY_BAD_READ,    /* read reply for another command, slot or offset, or too long */
    DM_WHY_READ_STATUS, /* read reply carrying a status (its data are not kept) */
    DM_WHY_TOO_BIG,     /* non-read reply above DM_NONREAD_REPLY_MAX */
    DM_WHY_BAD_REPLY,   /* non-read reply for another command or slot, or too short */
};

struct dm_reply_verdict_t {
    dm_reply_action_t action;
    dm_reply_why_t why;
    xcomm_hdr_t xh;    /* the XCOMM header (always decoded) */
    dm_hdr_t h;        /* the DM header (decoded when the peek holds it) */
    uint32_t size;     /* XCOMM payload size */
    uint32_t data_len; /* DM_REPLY_PAGE: bytes after the DM header */
};

/*
 * Decides where a message announced by the first plen bytes of peek (the
 * XCOMM header, then as much payload as arrived, at least the DM header for
 * a response) is received, given the request pending in its slot (exp, or
 * null when none is). Never reads beyond peek[plen]. A DM_REPLY_PAGE
 * verdict guarantees data_len <= exp->len and exp->pg_pos + data_len <=
 * DM_PG_SZ.
 */
dm_reply_verdict_t dm_reply_check(const uint8_t *peek, uint32_t plen, const dm_expect_t *exp);

/*
 * The open reply's body checked against the open that asked: 0, or
 * DM_ERR_BADMSG when the remote size is beyond DM_OFF_LIMIT, or
 * DM_ERR_BADFILE when a create (DM_O_CREAT) finds a file that is not empty
 * (its old tail would become part of the new file).
 */
int dm_open_reply_check(const dm_open_body_t *reply, int flags);

#endif
