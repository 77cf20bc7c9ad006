/*
 * codec_err.h - the error numbers every layer of the plugin shares: local
 * files, page cache, XCOMM transport and data mover.
 *
 * Every function of the codecs, the transport and the data mover returns 0
 * or one of the negative codes below; a positive value is an
 * operating-system errno (or, from a remote operation, the server's status).
 * Their names (dm_errstr) belong to the transport.
 */
#ifndef QV_CODEC_ERR_H
#define QV_CODEC_ERR_H

/* Local file I/O */
#define FILE_ERR_NOMEM (-501)
#define FILE_ERR_OPEN (-502)
#define FILE_ERR_STAT (-503)
#define FILE_ERR_NOTFILE (-504)
#define FILE_ERR_NOFILE (-505)
#define FILE_ERR_AOPEN (-506)
#define FILE_ERR_IO (-507)
#define FILE_ERR_AIO (-508)
#define FILE_ERR_HDRIO (-509)
#define FILE_ERR_DELETE (-510)
#define FILE_ERR_NOSPC (-511)

/* Page cache */
#define PCACHE_ERR_NOMEM (-601)
#define PCACHE_ERR_NOPAGE (-602)
#define PCACHE_ERR_PGSTATE (-603)

/* XCOMM transport */
#define XCOMM_ERR_NOMEM (-701)
#define XCOMM_ERR_ENDP (-702)
#define XCOMM_ERR_SOCKET (-703)
#define XCOMM_ERR_SOCKOPT (-704)
#define XCOMM_ERR_BIND (-705)
#define XCOMM_ERR_NAME (-706)
#define XCOMM_ERR_CONN (-707)
#define XCOMM_ERR_LISTEN (-708)
#define XCOMM_ERR_BADSEL (-709)
#define XCOMM_ERR_INTR (-710)
#define XCOMM_ERR_TIMEOUT (-711)
#define XCOMM_ERR_NOCONN (-712)
#define XCOMM_ERR_FD (-713)
#define XCOMM_ERR_BUSY (-714)
#define XCOMM_ERR_BADMSG (-715)
#define XCOMM_ERR_NOSUP (-716)
#define XCOMM_ERR_SEQ (-717)
#define XCOMM_ERR_NOMSG (-718)
#define XCOMM_ERR_ACCEPT (-719)
#define XCOMM_ERR_SEND (-720)
#define XCOMM_ERR_RCV (-721)
#define XCOMM_ERR_AUTH (-722)
#define XCOMM_ERR_DROPPED (-723)
#define XCOMM_ERR_NEGOTIATE (-724)
#define XCOMM_ERR_VERSION (-725)
#define XCOMM_ERR_DOS_ATTACK (-726)
#define XCOMM_ERR_PARTIAL_WRITE (-727)
#define XCOMM_ERR_THROTTLE (-728)
#define XCOMM_ERR_CONN_REFUSED (-729)
#define XCOMM_ERR_CLOSED (-730)

/* Data mover */
#define DM_ERR_NOMEM (-801)
#define DM_ERR_AIO (-802)
#define DM_ERR_NOPAGE (-803)
#define DM_ERR_NOMSG (-804)
#define DM_ERR_UNKNOWN (-805)
#define DM_ERR_NOFILES (-806)
#define DM_ERR_BADFILE (-807)
#define DM_ERR_BADMSG (-808)
#define DM_ERR_PAGESZ (-809)
#define DM_ERR_NOSESS (-810)
#define DM_ERR_PERM (-811)
#define DM_ERR_NOSPC (-812)
#define DM_ERR_INVALID_LEN (-813)
#define DM_ERR_INVALID_ARGS (-814)

#endif
