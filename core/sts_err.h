/*
 * sts_err.h - the STS result codes every host operation returns, their
 * messages, and the tables that translate the lower layers' codes into them.
 */
#ifndef QV_STS_ERR_H
#define QV_STS_ERR_H

#include <cstdint>

#include "sts_codes.h"

/* Message of an STS code (static, never freed); "Unknown Error" with one
 * ERROR log line for a code that is not in the table. */
const char *getStsErrStr(int32_t code);

/*
 * STS code of a server error code: 0 for 0; 2060000 + k for 0x21E00000 + k
 * with k in 1..60; anything else logs "ostServerErrortoStsErr: Unknown
 * error=%d" and gives 2060022.
 */
int32_t ostServerErrortoStsErr(uint32_t server_error);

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
