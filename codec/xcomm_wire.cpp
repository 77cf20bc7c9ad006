/*
 * xcomm_wire.cpp - packing of the XCOMM header, the big-endian field
 * conversions, and the checks and commands of the connection negotiation.
 */
#include "xcomm_wire.h"

#include "codec_err.h"

void xcomm_put8(uint8_t *dst, uint8_t v) { dst[0] = v; }

void xcomm_put16(uint8_t *dst, uint16_t v)
{
    // High byte first: 0x1234 is stored as 0x12, 0x34.
    dst[0] = (uint8_t)(v >> 8);
    dst[1] = (uint8_t)v;
}

void xcomm_put32(uint8_t *dst, uint32_t v)
{
    // Byte i takes bits 31-8i..24-8i, so 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; i++)
        dst[i] = (uint8_t)(v >> (24 - 8 * i));
}

void xcomm_put64(uint8_t *dst, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        dst[i] = (uint8_t)(v >> (56 - 8 * i));
}

uint8_t xcomm_get8(const uint8_t *src) { return src[0]; }

// src[0] is promoted to int before the shift, so the high byte is not lost.
uint16_t xcomm_get16(const uint8_t *src) { return (uint16_t)((src[0] << 8) | src[1]); }

uint32_t xcomm_get32(const uint8_t *src)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | src[i];
    return v;
}

uint64_t xcomm_get64(const uint8_t *src)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | src[i];
    return v;
}

void xcomm_hdr_pack(const xcomm_hdr_t *hdr, uint8_t *buf)
{
    // Layout, 24 bytes: type at 0, sz_u at 1, sz_l at 2..3, rpc_id at 4..5, msg_id at 6..7, seq_no
    // at 8..11, gen_no at 12..15, tag at 16..23.
    xcomm_put8(buf + 0, hdr->type);
    xcomm_put8(buf + 1, hdr->sz_u);
    xcomm_put16(buf + 2, hdr->sz_l);
    xcomm_put16(buf + 4, hdr->rpc_id);
    xcomm_put16(buf + 6, hdr->msg_id);
    xcomm_put32(buf + 8, hdr->seq_no);
    xcomm_put32(buf + 12, hdr->gen_no);
    xcomm_put64(buf + 16, hdr->tag);
}

void xcomm_hdr_unpack(const uint8_t *buf, xcomm_hdr_t *hdr)
{
    // Mirror of xcomm_hdr_pack with the same offsets, so pack followed by unpack returns every
    // field unchanged.
    hdr->type = xcomm_get8(buf + 0);
    hdr->sz_u = xcomm_get8(buf + 1);
    hdr->sz_l = xcomm_get16(buf + 2);
    hdr->rpc_id = xcomm_get16(buf + 4);
    hdr->msg_id = xcomm_get16(buf + 6);
    hdr->seq_no = xcomm_get32(buf + 8);
    hdr->gen_no = xcomm_get32(buf + 12);
    hdr->tag = xcomm_get64(buf + 16);
}

uint32_t xcomm_hdr_get_size(const xcomm_hdr_t *hdr)
{
    // sz_u 0x01 with sz_l 0x0002 gives 65538. The result is at most 0xFFFFFF.
    return (uint32_t)hdr->sz_u * 65536u + hdr->sz_l;
}

int xcomm_hdr_set_size(xcomm_hdr_t *hdr, uint32_t size)
{
    // On rejection, sz_u and sz_l keep their old values.
    if (size > XCOMM_MAX_PAYLOAD)
        return XCOMM_ERR_BADMSG;
    // For example, 0x123456 splits into sz_u 0x12 and sz_l 0x3456.
    hdr->sz_u = (uint8_t)(size >> 16);
    hdr->sz_l = (uint16_t)(size & 0xFFFF);
    return 0;
}

bool xcomm_hdr_type_valid(uint8_t type) { return type >= XCOMM_MSG_REQ && type <= XCOMM_MSG_NEGOTIATE; }

void xcomm_neg_client_cmd(xcomm_hdr_t *hdr, int tls_opts, bool local_is_loopback, uint32_t seq_no,
                          uint8_t version)
{
    hdr->type = XCOMM_MSG_NEGOTIATE;
    hdr->sz_u = XCOMM_NEG_MARKER;
    // The sz_l bit advertises that this side can do TLS, whether or not it demands TLS.
    hdr->sz_l = (tls_opts & XCOMM_TLS_ENABLED) ? XCOMM_NEG_TLS_CAPABLE : 0;
    // TLS is demanded only when required and the local address is not loopback.
    hdr->rpc_id = ((tls_opts & XCOMM_TLS_REQUIRED) && !local_is_loopback) ? XCOMM_RPC_CONNECT_TLS
                                                                          : XCOMM_RPC_CONNECT;
    hdr->msg_id = XCOMM_NEG_CLIENT_MSG_ID;
    hdr->seq_no = seq_no;
    // The advertised version never exceeds XCOMM_VERSION.
    hdr->gen_no = version > XCOMM_VERSION ? XCOMM_VERSION : version;
    hdr->tag = 0;
}

int xcomm_neg_client_check(const xcomm_hdr_t *reply, int tls_opts, uint8_t *version,
                           xcomm_neg_client_result_t *result)
{
    if (reply->type != XCOMM_MSG_NEGOTIATE)
        return XCOMM_ERR_NEGOTIATE;
    // The version is lowered from any negotiate reply before the marker is checked, so it can
    // change even when 0 is not returned.
    if (reply->gen_no < *version)
        *version = (uint8_t)reply->gen_no;
    if (reply->sz_u != XCOMM_NEG_MARKER)
        return XCOMM_ERR_NEGOTIATE;
    // A TLS grant is accepted whatever tls_opts say.
    if (reply->rpc_id == XCOMM_RPC_CONNECT_TLS) {
        *result = XCOMM_NEG_TLS;
        return 0;
    }
    if (reply->rpc_id == XCOMM_RPC_CONNECT) {
        // A plain answer fails only when this side requires TLS.
        if (tls_opts & XCOMM_TLS_REQUIRED)
            return XCOMM_ERR_NEGOTIATE;
        *result = XCOMM_NEG_PLAIN;
        return 0;
    }
    return XCOMM_ERR_NEGOTIATE;
}

int xcomm_neg_server_check(const xcomm_hdr_t *cmd, int tls_opts, uint8_t *version,
                           uint16_t *granted, const char **why)
{
    const char *dummy;
    // A null why is redirected to a local, so every assignment below can write through it.
    if (why == nullptr)
        why = &dummy;
    *why = "";
    if (cmd->type != XCOMM_MSG_NEGOTIATE) {
        *why = "not a negotiation command";
        return XCOMM_ERR_NEGOTIATE;
    }
    // gen_no must equal XCOMM_VERSION exactly; a higher or lower version is refused.
    if (cmd->sz_u != XCOMM_NEG_MARKER || cmd->gen_no != XCOMM_VERSION) {
        *why = "bad marker or version";
        return XCOMM_ERR_NEGOTIATE;
    }
    if (cmd->gen_no < *version)
        *version = (uint8_t)cmd->gen_no;
    *granted = cmd->rpc_id;
    switch (cmd->rpc_id) {
    case XCOMM_RPC_CONNECT_TLS:
        if (!(tls_opts & XCOMM_TLS_ENABLED)) {
            *why = "Client %s requires SSL but it is not enabled on this server.\n";
            return XCOMM_ERR_NEGOTIATE;
        }
        return 0;
    case XCOMM_RPC_CONNECT:
        if (!(tls_opts & XCOMM_TLS_REQUIRED))
            return 0;
        // A plain request is upgraded when the client advertised the TLS-capable bit. This returns
        // 0 with a non-empty *why, so a reason text does not by itself mean failure.
        if (cmd->sz_l & XCOMM_NEG_TLS_CAPABLE) {
            *why = "Upgrading security on connection from %s to use TLS as required by this "
                   "server.\n";
            *granted = XCOMM_RPC_CONNECT_TLS;
            return 0;
        }
        *why = "Client %s does not support TLS but this server requires it.\n";
        return XCOMM_ERR_NEGOTIATE;
    default:
        *why = "Unknown RPC ID %#x received from client %s.\n";
        return XCOMM_ERR_NEGOTIATE;
    }
}

void xcomm_neg_server_reply(xcomm_hdr_t *hdr, int tls_opts, uint16_t granted,
                            bool local_is_loopback, uint16_t msg_id, uint32_t seq_no,
                            uint8_t version)
{
    hdr->type = XCOMM_MSG_NEGOTIATE;
    hdr->sz_u = XCOMM_NEG_MARKER;
    hdr->sz_l = (tls_opts & XCOMM_TLS_ENABLED) ? XCOMM_NEG_TLS_CAPABLE : 0;
    // A TLS grant is sent as plain XCOMM_RPC_CONNECT when the local address is loopback, matching
    // the client's own rule for demanding TLS.
    hdr->rpc_id = (granted == XCOMM_RPC_CONNECT_TLS && !local_is_loopback) ? XCOMM_RPC_CONNECT_TLS
                                                                           : XCOMM_RPC_CONNECT;
    hdr->msg_id = msg_id;
    hdr->seq_no = seq_no;
    hdr->gen_no = version > XCOMM_VERSION ? XCOMM_VERSION : version;
    hdr->tag = 0;
}
