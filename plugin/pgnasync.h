/*
 * pgnasync.h - the services the plugin asks of a storage server on the
 * host's behalf: the asynchronous image copy with its wait and cancel (the
 * operation id and the server-handle reference it holds are released
 * exactly once), admin alerts about an image, and the auto-replication
 * registration reached through the control operation.
 *
 * Every function returning int returns an STS code (0 on success).
 */
#ifndef QV_PGNASYNC_H
#define QV_PGNASYNC_H

#include <cstdint>

#include "pgnimage.h"
#include "pgnserver.h"
#include "sts_host.h"

#define PGN_OPID_MAX 256
/* Server status: admin alerts are switched off for this image. */
#define OST_ERR_ALERTS_DISABLED 0x21E0003Du
/* Admin alert types. */
#define PGN_ALERT_BASE 4u
#define PGN_ALERT_INCLUDED 6u   /* an include in image was done through the server handle */
#define PGN_ALERT_OVER_LIMIT 8u /* added when alert_count reached ADMIN_ALERT_LIMIT */

/* An asynchronous operation; the host holds it as sts_opid_t. Owned by the
 * plugin from the copy until a cancel or a wait that sees it ended. */
struct pgn_opid_t {
    pgn_sh_ref_t sh;           /* the source server handle, counted in its refcnt */
    char opid[PGN_OPID_MAX];   /* the server's operation id */
};

/*
 * OST_ASYNC_COPY_IMAGE_V11 on the source's server: copies the source image
 * to the target LSU (none: the server chooses) and hands out *out.
 * 2060001 (no out pointer, source definition or server), 2060002, or the
 * request's failure (nothing handed out).
 */
int pgn_async_copy_image_v11(const sts_async_image_t *target, const sts_async_image_t *source,
                             sts_opid_t *out, const char *image_set, int event_flags);

/*
 * Waits for the copy: once, or with `block` until it ends. *out gets the
 * bytes copied and the copy's state (2060005 while it runs). When it has
 * ended the id is released and must not be used again. 2060001 for an id
 * that is null or not live, or a null result record.
 */
int pgn_async_wait_v11(const sts_session_t *session, sts_opid_t opid, int block,
                       sts_async_result_t *out);

/*
 * Cancels the copy; on the server's success the id is released and the
 * result is 0 (also when the reference count was already off: logged). A
 * refusal keeps the id valid. 2060001 for an id that is null or not live.
 */
int pgn_async_cancel_v11(const sts_session_t *session, sts_opid_t opid);

/* True while `opid` is an id this plugin handed out and has not released. */
bool pgn_async_live(const pgn_opid_t *opid);

/* Milliseconds a blocking wait sleeps between polls (5000; tests shorten it). */
void pgn_async_set_poll_ms(int ms);

/*
 * Control command STS_IOCTL_ASYNC_OPID on server handle `h`: an operation
 * id as the server's text and back, for a host that waits for or cancels a
 * copy in another process than the one that started it.
 *   STS_OPID_EXPORT: args->text gets the server's id of *args->opid, which
 *     must be live and belong to `h`.
 *   STS_OPID_IMPORT: *args->opid gets a new live id for the server's id
 *     args->text on `h`; like a copy's id it holds `h` until a wait sees the
 *     copy ended, a cancel succeeds, or STS_OPID_FORGET.
 *   STS_OPID_FORGET: releases *args->opid (live, on `h`) in this process;
 *     the server is not told and the copy goes on.
 * Nothing is sent to the server. 2060001 for a missing, foreign or
 * released id, an empty or over-long text, another server's id or an
 * unknown action; 2060002.
 */
int pgn_async_opid_ctl(sts_server_handle_t h, int cmd, void *args);

/*
 * Control command STS_IOCTL_STATUS_TEXT: OST_GET_STATUS_INFO about
 * args->msg; the reply's text (cut to args->text_size - 1) into
 * args->text. 2060001 (no text buffer or size 0, no connection), or the
 * request's failure.
 */
int pgn_status_text(sts_server_handle_t h, int cmd, void *args);

/* Control command 35435038: OST_LSU_AUTOREP_REGISTER with the five texts
 * (the second and third change places). */
int pgn_autorep_register(sts_server_handle_t h, int cmd, void *args);

/* The alert type for the image's server handle (4, 6, 12 or 14). */
uint64_t pgn_admin_alert_type(const pgn_server_handle_t *sh);

/*
 * Raises an admin alert about the image when its OST_IMG_FLAG_ADMIN_ALERTS
 * is set; the server's 0x21E0003D clears that flag for good (later calls
 * for the image send nothing), and every other answer counts the alert in
 * the server handle's alert_count (from ADMIN_ALERT_LIMIT on, the type
 * says so). The text is logged at ERROR in every case; nothing is
 * returned, and a failed alert never fails its caller.
 */
void process_admin_alert(uint64_t seconds, pgn_image_handle_t *ih, const char *text);

#endif
