/*
 * sts_err.h - the STS result codes every host operation returns, their
 * messages, and the tables that translate the lower layers' codes into them.
 */
#ifndef QV_STS_ERR_H
#define QV_STS_ERR_H

#include <cstdint>

#define STS_EOK 0
#define STS_EINVAL 2060001
#define STS_ENOMEM 2060002
#define STS_EASYNC_QUEUED 2060003
#define STS_EASYNC_DATA 2060004
#define STS_EBUSY 2060005
#define STS_EEXIST 2060006
#define STS_EVERSION_APP 2060007
#define STS_EPLUGIN_VERSION 2060008
#define STS_ECLAIM 2060009
#define STS_ENOT_INIT 2060010
#define STS_EOFFSET 2060011
#define STS_EAGAIN 2060012
#define STS_ENO_MORE 2060013
#define STS_EABORT 2060014
#define STS_ESAVEAS 2060015
#define STS_ENOT_SUPPORTED 2060016
#define STS_ESYSTEM 2060017
#define STS_ENOENT 2060018
#define STS_ENET 2060019
#define STS_ECONN_LIMIT 2060020
#define STS_EPROTOCOL 2060021
#define STS_ESOFTWARE 2060022
#define STS_ESERVER_DOWN 2060023
#define STS_EINTERFACE 2060024
#define STS_EUNAUTH_HOST 2060025
#define STS_ESERVER_NAME 2060026
#define STS_ESTART_FILE 2060027
#define STS_EDNS 2060028
#define STS_EAUTH 2060029
#define STS_EOVERLAP 2060030
#define STS_ENOSPC 2060031
#define STS_EAGAIN_STAT 2060032
#define STS_EACCESS 2060037
#define STS_ENODEV 2060038
#define STS_ESERVER_VERSION 2060040
#define STS_EWRITE_COMPLETE 2060041
#define STS_ENO_EVENTS 2060043
#define STS_EPLUGIN_BUSY 2060045
#define STS_EPLUGIN 2060046
#define STS_EVERSION_MISMATCH 2060047
#define STS_EINVALID_STORAGE 2060060
#define STS_ELARGEST 2060061 /* sentinel, never returned */

/* Message of an STS code (static, never freed); "Unknown Error" with one
 * ERROR log line for a code that is not in the table. */
const char *getStsErrStr(int32_t code);

/* Message of an STS code, or null when the code is not in the table
 * (no log line). */
const char *sts_err_lookup(int32_t code);

/* Translation of a non-zero OST result code of ostSendRequest. */
int32_t request_result_to_sts(int32_t code);

/* Translation of an errno value. errno 0 maps to 0. */
int32_t errno_to_sts(int32_t err);

/* Translation of a DM, XCOMM, page-cache or file error code. */
int32_t transport_error_to_sts(int32_t code);

/* True for the results whose EXIT line is logged at DEBUG rather than ERROR
 * (0, 2060013, 2060018, 2060043). */
bool sts_exit_is_quiet(int32_t code);

#endif
