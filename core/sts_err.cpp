/*
 * sts_err.cpp - STS code lookup with its log line, and the translations of
 * lower-layer codes and the server's error codes into STS codes.
 */
#include "sts_err.h"

#include "dm_util.h"
#include "log.h"
#include "ost_msg.h"

const char *getStsErrStr(int32_t code)
{
    // sts_err_lookup gives null only for a code missing from its table; each such call writes its
    // own ERROR line, so repeating an unknown code logs it every time.
    const char *msg = sts_err_lookup(code);
    if (msg != nullptr)
        return msg;
    PLOG(LOG_ERROR, nullptr, "%s: Unknown Error: %d\n", "getStsErrStr", code);
    return "Unknown Error";
}

int32_t request_result_to_sts(int32_t code)
{
    // Any code not listed falls to STS_ESOFTWARE, including 0, so callers pass only non-zero
    // results; 19 and 57 both become STS_ENET.
    switch (code) {
    case 14: return STS_EABORT;
    case 17: return STS_ESYSTEM;
    case 19:
    case 57: return STS_ENET;
    case 20: return STS_ESERVER_DOWN;
    case 31: return STS_ENOSPC;
    case 56: return STS_EINVAL;
    case 58: return STS_ENOT_SUPPORTED;
    default: return STS_ESOFTWARE;
    }
}

int32_t errno_to_sts(int32_t err)
{
    // Only 0 maps to STS_EOK; any errno not listed, negative values included, becomes
    // STS_ESOFTWARE.
    switch (err) {
    case 0: return STS_EOK;
    case 1:
    case 13: return STS_EACCESS;
    case 2:
    case 22: return STS_EINVAL;
    case 6: return STS_ENODEV;
    case 12: return STS_ENOMEM;
    case 16: return STS_EBUSY;
    case 17: return STS_EEXIST;
    default: return STS_ESOFTWARE;
    }
}

int32_t transport_error_to_sts(int32_t code)
{
    // Unlike the other translations, an unlisted code here gives STS_ESYSTEM rather than
    // STS_ESOFTWARE; lost or broken connections give STS_EABORT, while refused or failed connects
    // give STS_ESERVER_DOWN.
    switch (code) {
    case 0: return STS_EOK;
    case DM_ERR_INVALID_ARGS: return STS_EINVAL;
    case DM_ERR_NOMEM:
    case DM_ERR_NOPAGE:
    case XCOMM_ERR_NOMEM:
    case PCACHE_ERR_NOMEM:
    case PCACHE_ERR_NOPAGE:
    case FILE_ERR_NOMEM: return STS_ENOMEM;
    case XCOMM_ERR_DOS_ATTACK:
    case XCOMM_ERR_BUSY: return STS_EBUSY;
    case DM_ERR_NOFILES:
    case FILE_ERR_NOFILE: return STS_ENO_MORE;
    case DM_ERR_INVALID_LEN:
    case DM_ERR_NOSESS:
    case DM_ERR_PAGESZ:
    case DM_ERR_BADMSG:
    case DM_ERR_BADFILE:
    case DM_ERR_NOMSG:
    case DM_ERR_AIO:
    case XCOMM_ERR_CLOSED:
    case XCOMM_ERR_VERSION:
    case XCOMM_ERR_NEGOTIATE:
    case XCOMM_ERR_DROPPED:
    case XCOMM_ERR_RCV:
    case XCOMM_ERR_SEND:
    case XCOMM_ERR_NOMSG:
    case XCOMM_ERR_SEQ:
    case XCOMM_ERR_BADMSG:
    case XCOMM_ERR_FD:
    case XCOMM_ERR_TIMEOUT:
    case XCOMM_ERR_INTR:
    case XCOMM_ERR_BADSEL:
    case XCOMM_ERR_LISTEN:
    case XCOMM_ERR_NAME:
    case XCOMM_ERR_SOCKET:
    case -604: return STS_EABORT;
    case XCOMM_ERR_NOSUP: return STS_ENOT_SUPPORTED;
    case XCOMM_ERR_ACCEPT:
    case XCOMM_ERR_BIND:
    case XCOMM_ERR_SOCKOPT: return STS_ENET;
    case XCOMM_ERR_NOCONN: return STS_ECONN_LIMIT;
    case XCOMM_ERR_ENDP:
    case PCACHE_ERR_PGSTATE: return STS_ESOFTWARE;
    case XCOMM_ERR_CONN_REFUSED:
    case XCOMM_ERR_CONN: return STS_ESERVER_DOWN;
    case XCOMM_ERR_AUTH: return STS_EAUTH;
    case DM_ERR_NOSPC:
    case FILE_ERR_NOSPC: return STS_ENOSPC;
    case DM_ERR_PERM: return STS_EACCESS;
    default: return STS_ESYSTEM;
    }
}

bool sts_exit_is_quiet(int32_t code)
{
    // Compared by equality only; any other code, including values near these, is not quiet.
    return code == STS_EOK || code == STS_ENO_MORE || code == STS_ENOENT ||
           code == STS_ENO_EVENTS;
}

int32_t ostServerErrortoStsErr(uint32_t server_error)
{
    if (server_error == 0)
        return STS_EOK;
    // The range leaves out the base itself: base + 5 gives 2060005 and base + 60 gives 2060060,
    // while base and base + 61 go to the log line. The unsigned subtraction cannot wrap because
    // the lower bound is checked first.
    if (server_error > OST_SERVER_ERROR_BASE && server_error <= OST_SERVER_ERROR_BASE + 60)
        return 2060000 + static_cast<int32_t>(server_error - OST_SERVER_ERROR_BASE);
    // The cast prints a code above INT_MAX as a negative number.
    PLOG(LOG_ERROR, nullptr, "%s: Unknown error=%d\n", "ostServerErrortoStsErr",
         static_cast<int>(server_error));
    return STS_ESOFTWARE;
}
