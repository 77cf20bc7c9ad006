/*
 * sts_codes.h - the STS result codes of the OpenStorage host interface and
 * their messages, as a host prints them. Part of the host interface beside
 * sts_host.h: plain C, usable from C and C++, nothing to link.
 */
#ifndef STS_CODES_H
#define STS_CODES_H

#include <stddef.h>
#include <stdint.h>

/* Success is 0 and each failure is 2060000 plus a small index, so a host can print any of them
   with sts_err_lookup; several indexes in the lookup table (2060033..2060036, 2060039, 2060042,
   2060044, 2060048..2060059) have text there but no macro here. */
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
/* Unlike STS_EAGAIN_STAT below, the table text for this code asks only that the call be repeated,
   not that the same stat block be passed again. */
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
/* Table text: repeat the call with the same stat block, so a caller retrying on this code keeps
   the block it passed rather than a fresh one. */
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
/* One past 2060060, the largest code the lookup table knows, so `code < STS_ELARGEST` bounds the
   table's range from above. */
#define STS_ELARGEST 2060061 /* sentinel, never returned */

/* Message of an STS code (static text, never freed), or null when the code
 * is not in the table. */
static inline const char *sts_err_lookup(int32_t code)
{
    /* A static local of a static inline function: each translation unit that includes this header
       gets its own copy of the function and of the table, built at compile time with no runtime
       initialisation. */
    static const struct {
        /* Kept as int32_t to match the int32 STS codes; 2060061 fits well inside that range. */
        int32_t code;
        /* Points to a string literal, so the returned text lives for the whole program and must
           not be written to or freed. */
        const char *msg;
    } rows[] = {
        {0, "OK"},
        {2060001, "one or more invalid arguments"},
        {2060002, "memory allocation"},
        {2060003, "too many async reads/writes queued"},
        {2060004, "too much async read/write data queued"},
        {2060005, "object is busy, cannot be closed"},
        {2060006, "object already exists"},
        {2060007, "app version not <= master lib version"},
        {2060008, "plug-in version not match master version"},
        {2060009, "object not claimed by a plug-in"},
        {2060010, "not initialized"},
        {2060011, "offset invalid for object or context"},
        {2060012, "call should be repeated"},
        {2060013, "no more entries"},
        {2060014, "operation aborted"},
        {2060015, "invalid save as attributes of image"},
        {2060016, "operation not supported"},
        {2060017, "system call failed"},
        {2060018, "file not found"},
        {2060019, "error occurred on network socket"},
        {2060020, "storage server connection limit exceeded"},
        {2060021, "network protocol error"},
        {2060022, "software error"},
        {2060023, "server is shut down"},
        {2060024, "interface to storage server invalid"},
        {2060025, "unauthorized client host"},
        {2060026, "invalid server name"},
        {2060027, "start file invalid syntax"},
        {2060028, "network Domain Name Service error"},
        {2060029, "authorization failure"},
        {2060030, "attempted to overlap creation of related images"},
        {2060031, "out of space"},
        {2060032, "call should be repeated with same stat block"},
        {2060033, "SnapVault secondary is not licensed on NearStore"},
        {2060034, "SnapVault is not turned on on NearStore"},
        {2060035, "Host is not in the SnapVault access list on NearStore"},
        {2060036, "save as specified does not match previous image in backup set"},
        {2060037, "access not allowed"},
        {2060038, "no such device"},
        {2060039, "illegal backup image state, incremental with out full"},
        {2060040, "storage server version doesn't support operation"},
        {2060041, "attempted open for write on a complete image"},
        {2060042, "incremental with out full"},
        {2060043, "no events available"},
        {2060044, "warning error for delete files not completing successfully"},
        {2060045, "plugin busy"},
        {2060046, "plugin error"},
        {2060047, "storage server/plugin version mismatch"},
        {2060048, "dlopen"},
        {2060049, "dlsym"},
        {2060050, "Thread initialize conditional"},
        {2060051, "NetBackup database error"},
        {2060052, "NetBackup critical database error"},
        {2060053, "LoadLibrary"},
        {2060054, "obtain the address of an exported function"},
        {2060055, "NetBackup critical database error"},
        {2060056, "Stream Handler error"},
        {2060057, "OpenStorage Proxy Plugin Error"},
        {2060058, "OpenStorage Proxy Server Error"},
        {2060059, "plugin crashed and is no longer available within this process"},
        {2060060, "Invalid storage"},
    };
    /* Linear scan of the 61 rows (0, then 2060001 through 2060060 with no gaps); codes are unique,
       so the first match is the only one, e.g. 2060031 stops at row 31 and yields "out of space". */
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        if (rows[i].code == code)
            return rows[i].msg;
    /* Reached for negative codes, for 1..2060000 and for anything from 2060061 up, so a caller
       that prints the result needs its own text for a null return. */
    return NULL;
}

#endif
