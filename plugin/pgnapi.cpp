/*
 * pgnapi.cpp - the host-facing entry points and the three operation tables.
 *
 * Each slot holds a small wrapper that checks the host's arguments (a null
 * required argument is 2060001 at once, without a log line), refuses what a
 * target-server handle of targeted replication cannot serve (2060016),
 * adapts the version 11 record shapes and forwards to the operation doing
 * the work. Operations not built yet answer "operation not supported"
 * through one placeholder. Every slot runs inside the exception barrier
 * (pgn_barrier.h), so nothing thrown below reaches the host.
 */
#include <cstdint>
#include <cstring>

#include "log.h"
#include "pgn_barrier.h"
#include "pgn_op.h"
#include "pgnasync.h"
#include "pgncopy.h"
#include "pgnentry.h"
#include "pgnevent.h"
#include "pgnimage.h"
#include "pgninclude.h"
#include "pgnlsu.h"
#include "pgnserver.h"
#include "sts_err.h"

namespace {

/* The placeholder of every slot whose operation is not available yet. */
template <typename F> struct pgn_unsupported;
// Builds the version 9, 10 and 11 operation tables from thin wrappers that return STS_EINVAL for a
// null required argument, call refuse_targeted before work that a targeted handle cannot serve,
// and convert version 10 and 11 records to the version 9 shapes the pgn_ operations take.
// fill_common sets the slots every table shares, fill_images_v9 or fill_images_v10 adds the image
// slots of the matching record shape, and make_ops_v11 alone adds events, asynchronous copies,
// control and replication properties. Each slot is a PGN_GUARD lambda, and the three const tables
// are filled once during static initialization.
template <typename... A> struct pgn_unsupported<int (*)(A...)> {
    static int op(A...) { return STS_ENOT_SUPPORTED; }
};
#define PGN_UNSUPPORTED(member) pgn_unsupported<decltype(member)>::op

/* Operations reached through the control operation. */
const sts_op_ioctl_t pgn_autorep_register_op = pgn_autorep_register;
// Both operations are held as sts_op_ioctl_t, so stspi_ioctl_v9 calls either through the same
// control signature (handle, command, record).
const sts_op_ioctl_t pgn_add_detached_event_op = pgn_add_detached_event;

/* Refusal of a targeted-replication handle: true (and the ERROR line) when
 * the wrapper must return 2060016. */
bool refuse_targeted(const char *wrapper, const pgn_server_handle_t *sh)
{
    // A handle that is not targeted passes with no log line; only a refusal is logged, through the
    // handle's own log context.
    if (!pgn_is_targeted(sh))
        return false;
    PLOG(LOG_ERROR, sh->log_ctx, "%s: Operation not supported with Targeted AIR.\n", wrapper);
    return true;
}

/* ---- Servers ----------------------------------------------------------- */

int stspi_open_server_v9(const sts_session_t *session, const char *server_name,
                         const sts_cred_t *cred, const char *ignored, sts_server_handle_t *out)
{
    // Only session and server_name are required; cred and out go through unchecked, and the last
    // argument, the source handle, is null here while stspi_open_target_server_v9 passes its
    // source.
    if (session == nullptr || server_name == nullptr)
        return STS_EINVAL;
    return pgn_open_server(session, server_name, cred, ignored, out, nullptr);
}

int stspi_close_server_v9(sts_server_handle_t sh)
{
    if (sh == nullptr)
        return STS_EINVAL;
    return pgn_close_server(sh);
}

int stspi_open_target_server_v9(sts_server_handle_t source, const char *server_name,
                                const sts_cred_t *cred, const char *ignored,
                                sts_server_handle_t *out)
{
    // Unlike open_server, cred is required, because its cert_len chooses the path below.
    if (source == nullptr || server_name == nullptr || cred == nullptr)
        return STS_EINVAL;
    pgn_server_handle_t *src = pgn_sh(source);
    // The target is opened in the source handle's session: its log_ctx serves as the session for
    // the op's log lines and for both open calls.
    const sts_session_t *session = src->log_ctx;
    pgn_op_t op("stspi_open_target_server_v9", session);
    // When the op is not ready the call returns STS_ENOT_INIT before op.enter or op.exit is
    // reached.
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p, sts_server_name=%s", (void *)source, server_name);
    int rc;
    // A nonzero cert_len opens the target through the ordinary server path linked to src; with
    // cert_len 0, a source without targeted_replication gets STS_ENOT_SUPPORTED, otherwise the
    // target-server path runs with a null credential.
    if (cred->cert_len != 0) {
        rc = pgn_open_server(session, server_name, cred, ignored, out, src);
    } else if (!src->features.targeted_replication) {
        // out is read only when non-null, so the exit line shows a null handle when the host gave
        // no out.
        return op.exit(STS_ENOT_SUPPORTED,
                       "Targeted AIR behavior not supported with this Halvex version.  "
                       "sts_server_name=%s, sh=%p, target_server_handle=%p",
                       server_name, (void *)source, out != nullptr ? (void *)*out : nullptr);
    } else {
        rc = pgn_open_target_server(session, server_name, nullptr, ignored, out, src);
    }
    return op.exit(rc, "sts_server_name=%s, sh=%p, target_server_handle=%p", server_name,
                   (void *)source, out != nullptr ? (void *)*out : nullptr);
}

int stspi_get_server_prop_v9(sts_server_handle_t sh, sts_server_info_t *out)
{
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_get_server_prop(sh, out);
}

int stspi_get_server_prop_byname_v9(const sts_session_t *session, const char *name,
                                    sts_server_info_t *out)
{
    if (session == nullptr || name == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_get_server_prop_byname(session, name, out);
}

/* ---- LSUs -------------------------------------------------------------- */

int stspi_open_lsu_list_v9(sts_server_handle_t sh, const sts_lsu_def_v9_t *def,
                           sts_lsu_list_handle_t *out)
{
    // def is not checked and reaches pgn_open_lsu_list as given, null included.
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_open_lsu_list_v9", pgn_sh(sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_open_lsu_list(pgn_sh(sh), def, out);
}

int stspi_open_lsu_list_v11(sts_server_handle_t sh, const sts_lsu_def_v11_t *def,
                            sts_lsu_list_handle_t *out)
{
    if (sh == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_open_lsu_list_v11", pgn_sh(sh)))
        return STS_ENOT_SUPPORTED;
    // A null def is forwarded as null, matching what the version 9 wrapper does.
    if (def == nullptr)
        return pgn_open_lsu_list(pgn_sh(sh), nullptr, out);
    /* The shared fields only; the version 9 label stays empty. */
    sts_lsu_def_v9_t d9;
    // Each text array below is copied byte for byte at the version 9 field's size, not as a
    // string, so no terminator is looked for; the memset also zeroes padding.
    memset(&d9, 0, sizeof d9);
    memcpy(d9.lsu_name, def->lsu_name, sizeof d9.lsu_name);
    d9.lsu_word1 = def->lsu_word1;
    d9.lsu_word2 = def->lsu_word2;
    memcpy(d9.lsu_description, def->lsu_description, sizeof d9.lsu_description);
    memcpy(d9.lsu_text, def->lsu_text, sizeof d9.lsu_text);
    d9.lsu_word3 = def->lsu_word3;
    d9.lsu_word4 = def->lsu_word4;
    d9.lsu_value1 = def->lsu_value1;
    d9.lsu_value2 = def->lsu_value2;
    d9.lsu_value3 = def->lsu_value3;
    return pgn_open_lsu_list(pgn_sh(sh), &d9, out);
}

int stspi_close_lsu_list_v9(sts_lsu_list_handle_t list)
{
    if (list == nullptr)
        return STS_EINVAL;
    return pgn_close_lsu_list(list);
}

int stspi_list_lsu_v9(sts_lsu_list_handle_t list, char name[STS_MAX_LSU_NAME])
{
    if (list == nullptr || name == nullptr)
        return STS_EINVAL;
    return pgn_list_lsu(list, name);
}

int stspi_label_lsu_v9(const sts_lsu_t *lsu, const char *label)
{
    // lsu->sh is required as well, because refuse_targeted reads the server handle through it; the
    // other LSU and image wrappers check it for the same reason.
    if (lsu == nullptr || lsu->sh == nullptr || label == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_label_lsu_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_label_lsu(lsu, label);
}

int stspi_get_lsu_prop_byname_v9(const sts_lsu_t *lsu, sts_lsu_info_v9_t *out)
{
    if (lsu == nullptr || lsu->sh == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_lsu_prop_byname_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_get_lsu_prop_byname(lsu, out);
}

int stspi_get_lsu_prop_byname_v11(const sts_lsu_t *lsu, sts_lsu_info_v11_t *out)
{
    if (lsu == nullptr || lsu->sh == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_lsu_prop_byname_v11", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    // A server with lsu_v11_props answers the version 11 query itself; any other is asked the
    // version 9 query, whose result is converted into out only on STS_EOK.
    if (pgn_sh(lsu->sh)->features.lsu_v11_props)
        return pgn_get_lsu_prop_byname_v11(lsu, out);
    sts_lsu_info_v9_t i9;
    // Zeroing i9 means any field the version 9 query leaves unset is converted as zero.
    memset(&i9, 0, sizeof i9);
    int rc = pgn_get_lsu_prop_byname(lsu, &i9);
    if (rc == STS_EOK)
        pgn_lsu_info_v9_to_v11(&i9, out);
    return rc;
}

int stspi_get_lsu_replication_prop_v11(const sts_lsu_t *lsu, uint32_t nsources,
                                       sts_repl_entry_t *sources, uint32_t ntargets,
                                       sts_repl_entry_t *targets)
{
    // nsources, sources, ntargets and targets are not checked here and go to the operation as
    // given.
    if (lsu == nullptr || lsu->sh == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_lsu_replication_prop_v11", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_get_lsu_replication_prop_v11(lsu, nsources, sources, ntargets, targets);
}

/* ---- Control ----------------------------------------------------------- */

/* True when the command's argument record and every text it needs are
 * present. */
bool ioctl_args_present(int cmd, const void *args)
{
    // Every command needs a record, the plugin's own ones too.
    if (args == nullptr)
        return false;
    if (cmd == STS_IOCTL_AUTOREP_REGISTER) {
        const auto *a = static_cast<const sts_ioctl_autorep_args_t *>(args);
        // Each entry of the record's text array must be non-null; the loop covers the array's
        // whole declared length.
        for (const char *t : a->text)
            if (t == nullptr)
                return false;
        return true;
    }
    if (cmd == STS_IOCTL_ADD_DETACHED_EVENT) {
        const auto *e = static_cast<const sts_ioctl_event_args_t *>(args);
        // Only the two pointers are checked, not what they point to.
        return e->payload != nullptr && e->event_id != nullptr;
    }
    return true; /* the plugin's own commands check their records */
}

/* The plugin's own commands: nothing new is asked of the server, so they
 * do not depend on its version. */
bool ioctl_own_command(int cmd)
{
    return cmd == STS_IOCTL_ASYNC_OPID || cmd == STS_IOCTL_STATUS_TEXT;
}

int stspi_ioctl_v9(sts_server_handle_t h, int cmd, void *args)
{
    if (h == nullptr)
        return STS_EINVAL;
    pgn_server_handle_t *sh = pgn_sh(h);
    // The targeted refusal comes before the command check, so a targeted handle gets
    // STS_ENOT_SUPPORTED and an ERROR line for any command.
    if (refuse_targeted("stspi_ioctl_v9", sh))
        return STS_ENOT_SUPPORTED;
    // Only four commands are accepted; any other returns STS_ENOT_SUPPORTED with no log line and
    // before args is looked at.
    if (cmd != STS_IOCTL_AUTOREP_REGISTER && cmd != STS_IOCTL_ADD_DETACHED_EVENT &&
        !ioctl_own_command(cmd))
        return STS_ENOT_SUPPORTED;
    // A missing record is STS_EINVAL, also before the op is created or logged.
    if (!ioctl_args_present(cmd, args))
        return STS_EINVAL;
    pgn_op_t op("pgn_ioctl_v9", sh->log_ctx);
    if (!op.ready())
        return STS_ENOT_INIT;
    op.enter("sh=%p, cmd=%d, args=%p", (void *)sh, cmd, args);
    // rc keeps this STS_EINVAL when the command is autorep registration or a detached event and
    // the server lacks control_ops; for example, cmd STS_IOCTL_AUTOREP_REGISTER with control_ops
    // false exits with STS_EINVAL and calls neither operation.
    int rc = STS_EINVAL;
    // The plugin's own commands run whatever the server's features, and they receive the host
    // handle h rather than the converted sh.
    if (cmd == STS_IOCTL_ASYNC_OPID)
        rc = pgn_async_opid_ctl(h, cmd, args);
    else if (cmd == STS_IOCTL_STATUS_TEXT)
        rc = pgn_status_text(h, cmd, args);
    else if (sh->features.control_ops)
        rc = cmd == STS_IOCTL_AUTOREP_REGISTER ? pgn_autorep_register_op(h, cmd, args)
                                               : pgn_add_detached_event_op(h, cmd, args);
    // Every path past op.ready ends here, so each accepted command logs one enter and one exit
    // line.
    return op.exit(rc, "sh=%p", (void *)sh);
}

/* ---- Images ------------------------------------------------------------ */

bool lsu_ok(const sts_lsu_t *lsu) { return lsu != nullptr && lsu->sh != nullptr; }

// Null for a null image handle, so the property wrappers test once for both a missing image and an
// image without a server handle.
pgn_server_handle_t *image_sh(sts_image_handle_t img)
{
    return img != nullptr ? pgn_ih(img)->sh : nullptr;
}

int stspi_create_image_v9(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int flags,
                          sts_image_handle_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_create_image_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_create_image(lsu, def, flags, out);
}

int stspi_create_image_v10(const sts_lsu_t *lsu, const sts_image_def_v10_t *def, int flags,
                           sts_image_handle_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_create_image_v10", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    // The version 10 definition is converted into a version 9 copy on the stack, which is all the
    // shared operation reads.
    sts_image_def_v9_t d9;
    pgn_image_def_v10_to_v9(def, &d9);
    return pgn_create_image(lsu, &d9, flags, out);
}

// The trailing int is taken only to match the slot type and is ignored, as in the version 10
// wrapper.
int stspi_delete_image_v9(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int)
{
    if (!lsu_ok(lsu) || def == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_delete_image_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_delete_image(lsu, def);
}

int stspi_delete_image_v10(const sts_lsu_t *lsu, const sts_image_def_v10_t *def, int)
{
    if (!lsu_ok(lsu) || def == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_delete_image_v10", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    sts_image_def_v9_t d9;
    pgn_image_def_v10_to_v9(def, &d9);
    return pgn_delete_image(lsu, &d9);
}

int stspi_open_image_v9(const sts_lsu_t *lsu, const sts_image_def_v9_t *def, int mode,
                        sts_image_handle_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_open_image_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_open_image(lsu, def, mode, out);
}

int stspi_open_image_v10(const sts_lsu_t *lsu, const sts_image_def_v10_t *def, int mode,
                         sts_image_handle_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_open_image_v10", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    sts_image_def_v9_t d9;
    pgn_image_def_v10_to_v9(def, &d9);
    return pgn_open_image(lsu, &d9, mode, out);
}

// complete goes to pgn_close_image as given.
int stspi_close_image_v9(sts_image_handle_t img, int complete)
{
    if (img == nullptr)
        return STS_EINVAL;
    return pgn_close_image(img, complete);
}

int stspi_read_image_v9(sts_image_handle_t img, void *buf, uint64_t len, uint64_t offset,
                        uint64_t *bytes_read)
{
    // len and offset are not range-checked here; only the three pointers are required.
    if (img == nullptr || buf == nullptr || bytes_read == nullptr)
        return STS_EINVAL;
    return pgn_read_image(img, buf, len, offset, bytes_read);
}

int stspi_write_image_v9(sts_image_handle_t img, const void *buf, uint64_t len, uint64_t offset,
                         uint64_t *bytes_written)
{
    if (img == nullptr || buf == nullptr || bytes_written == nullptr)
        return STS_EINVAL;
    return pgn_write_image(img, buf, len, offset, bytes_written);
}

int stspi_get_image_prop_v9(sts_image_handle_t img, sts_image_info_v9_t *out)
{
    if (image_sh(img) == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_image_prop_v9", image_sh(img)))
        return STS_ENOT_SUPPORTED;
    return pgn_get_image_prop(img, out);
}

int stspi_get_image_prop_v10(sts_image_handle_t img, sts_image_info_v10_t *out)
{
    if (image_sh(img) == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_image_prop_v10", image_sh(img)))
        return STS_ENOT_SUPPORTED;
    sts_image_info_v9_t i9;
    memset(&i9, 0, sizeof i9);
    // Here the conversion runs whatever rc is, so on a failure out holds the converted zeroed i9
    // together with anything the operation wrote into it.
    int rc = pgn_get_image_prop(img, &i9);
    pgn_image_info_v9_to_v10(&i9, out);
    return rc;
}

int stspi_get_image_prop_byname_v9(const sts_lsu_t *lsu, const sts_image_def_v9_t *def,
                                   sts_image_info_v9_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_image_prop_byname_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_get_image_prop_byname(lsu, def, out);
}

int stspi_get_image_prop_byname_v10(const sts_lsu_t *lsu, const sts_image_def_v10_t *def,
                                    sts_image_info_v10_t *out)
{
    if (!lsu_ok(lsu) || def == nullptr || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_get_image_prop_byname_v10", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    sts_image_def_v9_t d9;
    pgn_image_def_v10_to_v9(def, &d9);
    sts_image_info_v9_t i9;
    memset(&i9, 0, sizeof i9);
    int rc = pgn_get_image_prop_byname(lsu, &d9, &i9);
    // out is written only on STS_EOK; any other code leaves it as the host passed it.
    if (rc == STS_EOK)
        pgn_image_info_v9_to_v10(&i9, out);
    return rc;
}

int stspi_open_image_list_v9(const sts_lsu_t *lsu, int type, sts_image_list_handle_t *out)
{
    if (!lsu_ok(lsu) || out == nullptr)
        return STS_EINVAL;
    if (refuse_targeted("stspi_open_image_list_v9", pgn_sh(lsu->sh)))
        return STS_ENOT_SUPPORTED;
    return pgn_open_image_list(lsu, type, out);
}

int stspi_close_image_list_v9(sts_image_list_handle_t list)
{
    if (list == nullptr)
        return STS_EINVAL;
    return pgn_close_image_list(list);
}

int stspi_list_image_v9(sts_image_list_handle_t list, sts_image_def_v9_t *out)
{
    if (list == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_list_image(list, out);
}

int stspi_list_image_v10(sts_image_list_handle_t list, sts_image_def_v10_t *out)
{
    if (list == nullptr || out == nullptr)
        return STS_EINVAL;
    // Each call yields one version 9 definition, converted into out only on STS_EOK, so an
    // end-of-list or error code leaves out untouched.
    sts_image_def_v9_t d9;
    memset(&d9, 0, sizeof d9);
    int rc = pgn_list_image(list, &d9);
    if (rc == STS_EOK)
        pgn_image_def_v9_to_v10(&d9, out);
    return rc;
}

/* Image slots whose record shape depends on the table version. */
void fill_images_v9(sts_ops_v9_t &t)
{
    // These six slots take version 9 records; the version 10 and 11 tables get the same six from
    // fill_images_v10.
    t.create_image = PGN_GUARD(stspi_create_image_v9);
    t.delete_image = PGN_GUARD(stspi_delete_image_v9);
    t.open_image = PGN_GUARD(stspi_open_image_v9);
    t.get_image_prop = PGN_GUARD(stspi_get_image_prop_v9);
    t.get_image_prop_byname = PGN_GUARD(stspi_get_image_prop_byname_v9);
    t.list_image = PGN_GUARD(stspi_list_image_v9);
}

// A template because the version 10 and 11 tables have the same six image slots with the same
// version 10 record shapes.
template <typename T> void fill_images_v10(T &t)
{
    t.create_image = PGN_GUARD(stspi_create_image_v10);
    t.delete_image = PGN_GUARD(stspi_delete_image_v10);
    t.open_image = PGN_GUARD(stspi_open_image_v10);
    t.get_image_prop = PGN_GUARD(stspi_get_image_prop_v10);
    t.get_image_prop_byname = PGN_GUARD(stspi_get_image_prop_byname_v10);
    t.list_image = PGN_GUARD(stspi_list_image_v10);
}

/* ---- Image metadata ---------------------------------------------------- */

int stspi_read_image_meta_v9(sts_image_handle_t, void *, uint64_t, uint64_t, uint64_t *)
{
    // Both metadata slots always answer STS_ENOT_SUPPORTED, logged through op.exit with no session
    // and an empty detail; op.ready is not consulted.
    pgn_op_t op("stspi_read_image_meta_v9", nullptr);
    return op.exit(STS_ENOT_SUPPORTED, "%s", "");
}

int stspi_write_image_meta_v9(sts_image_handle_t, void *, uint64_t, uint64_t, uint64_t *)
{
    pgn_op_t op("stspi_write_image_meta_v9", nullptr);
    return op.exit(STS_ENOT_SUPPORTED, "%s", "");
}

/* ---- Optimized duplication and synthesis --------------------------------- */

int stspi_copy_extent_v9(sts_image_handle_t target, uint64_t target_offset,
                         sts_image_handle_t source, uint64_t source_offset, uint64_t len,
                         int flags, uint64_t *bytes_copied)
{
    // No argument checks here: both handles, the offsets, len, flags and bytes_copied go straight
    // to pgn_copy_extent.
    return pgn_copy_extent(target, target_offset, source, source_offset, len, flags,
                           bytes_copied);
}

int stspi_include_in_image_v10(sts_image_handle_t target, uint64_t target_offset,
                               sts_image_handle_t source, uint64_t source_offset, uint64_t len,
                               uint64_t *bytes_included)
{
    // As with copy_extent, every argument goes to the operation unchecked.
    return pgn_include_in_image(target, target_offset, source, source_offset, len,
                                bytes_included);
}

/* ---- Events and asynchronous copies (version 11) ----------------------- */

int stspi_async_wait_v11(const sts_session_t *session, sts_opid_t opid, int block,
                         sts_async_result_t *out)
{
    if (session == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_async_wait_v11(session, opid, block, out);
}

int stspi_async_cancel_v11(const sts_session_t *session, sts_opid_t opid)
{
    if (session == nullptr)
        return STS_EINVAL;
    return pgn_async_cancel_v11(session, opid);
}

int stspi_async_copy_image_v11(const sts_async_image_t *target, const sts_async_image_t *source,
                               sts_opid_t *out, const char *image_set, int event_flags)
{
    // image_set is not checked and may reach the operation as null; event_flags is passed as
    // given.
    if (target == nullptr || source == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_async_copy_image_v11(target, source, out, image_set, event_flags);
}

int stspi_open_evchannel_v11(const sts_session_t *session, const char *server_name,
                             const sts_cred_t *cred, const char *ignored,
                             sts_event_handler_t handler, sts_event_t *event_buf, int flags,
                             uint64_t start_seqno, sts_evc_handle_t *out)
{
    // cred, handler, event_buf, flags, start_seqno and out go to pgn_open_evchannel unchecked.
    if (session == nullptr || server_name == nullptr)
        return STS_EINVAL;
    return pgn_open_evchannel(session, server_name, cred, ignored, handler, event_buf, flags,
                              start_seqno, out);
}

int stspi_close_evchannel_v11(sts_evc_handle_t evc)
{
    if (evc == nullptr)
        return STS_EINVAL;
    return pgn_close_evchannel(evc);
}

int stspi_get_event_v11(sts_evc_handle_t evc, sts_event_t *out)
{
    if (evc == nullptr || out == nullptr)
        return STS_EINVAL;
    return pgn_get_event(evc, out);
}

int stspi_get_event_payload_v11(sts_server_handle_t sh, void *payload, const sts_event_t *event)
{
    if (sh == nullptr || payload == nullptr || event == nullptr)
        return STS_EINVAL;
    return pgn_get_event_payload(sh, payload, event);
}

int stspi_delete_event_v11(sts_server_handle_t sh, const sts_event_t *event)
{
    if (sh == nullptr || event == nullptr)
        return STS_EINVAL;
    return pgn_delete_event(sh, event);
}

void fill_events_async(sts_ops_v11_t &t)
{
    // Only make_ops_v11 calls this, so these eight slots are filled in the version 11 table alone.
    t.async_wait = PGN_GUARD(stspi_async_wait_v11);
    t.async_cancel = PGN_GUARD(stspi_async_cancel_v11);
    t.async_copy_image = PGN_GUARD(stspi_async_copy_image_v11);
    t.open_evchannel = PGN_GUARD(stspi_open_evchannel_v11);
    t.close_evchannel = PGN_GUARD(stspi_close_evchannel_v11);
    t.get_event = PGN_GUARD(stspi_get_event_v11);
    t.get_event_payload = PGN_GUARD(stspi_get_event_payload_v11);
    t.delete_event = PGN_GUARD(stspi_delete_event_v11);
}

/* Slots present in every table. */
template <typename T> void fill_common(T &t)
{
    // claim and terminate have no wrapper of their own: the pgn_ operations sit directly behind
    // the barrier, with no argument checks in this file.
    t.claim = PGN_GUARD(pgn_claim);
    t.close_image = PGN_GUARD(stspi_close_image_v9);
    t.close_image_list = PGN_GUARD(stspi_close_image_list_v9);
    t.close_lsu_list = PGN_GUARD(stspi_close_lsu_list_v9);
    t.close_server = PGN_GUARD(stspi_close_server_v9);
    t.copy_extent = PGN_GUARD(stspi_copy_extent_v9);
    t.get_server_prop = PGN_GUARD(stspi_get_server_prop_v9);
    t.get_server_prop_byname = PGN_GUARD(stspi_get_server_prop_byname_v9);
    t.list_lsu = PGN_GUARD(stspi_list_lsu_v9);
    t.open_server = PGN_GUARD(stspi_open_server_v9);
    t.open_target_server = PGN_GUARD(stspi_open_target_server_v9);
    t.open_image_list = PGN_GUARD(stspi_open_image_list_v9);
    t.read_image = PGN_GUARD(stspi_read_image_v9);
    t.terminate = PGN_GUARD(pgn_terminate);
    t.write_image = PGN_GUARD(stspi_write_image_v9);
    t.label_lsu = PGN_GUARD(stspi_label_lsu_v9);
    // The metadata slots are filled in every table even though both only refuse.
    t.read_image_meta = PGN_GUARD(stspi_read_image_meta_v9);
    t.write_image_meta = PGN_GUARD(stspi_write_image_meta_v9);
}

sts_ops_v9_t make_ops_v9()
{
    // Value-initialization leaves every slot not assigned below as a null pointer.
    sts_ops_v9_t t{};
    fill_common(t);
    fill_images_v9(t);
    // The version 9 table takes the version 9 LSU wrappers alongside its version 9 image slots.
    t.get_lsu_prop_byname = PGN_GUARD(stspi_get_lsu_prop_byname_v9);
    t.open_lsu_list = PGN_GUARD(stspi_open_lsu_list_v9);
    return t;
}

sts_ops_v10_t make_ops_v10()
{
    sts_ops_v10_t t{};
    fill_common(t);
    fill_images_v10(t);
    // Version 10 keeps the version 9 LSU wrappers; only the image records change shape, and
    // include_in_image is added.
    t.get_lsu_prop_byname = PGN_GUARD(stspi_get_lsu_prop_byname_v9);
    t.open_lsu_list = PGN_GUARD(stspi_open_lsu_list_v9);
    t.include_in_image = PGN_GUARD(stspi_include_in_image_v10);
    return t;
}

sts_ops_v11_t make_ops_v11()
{
    sts_ops_v11_t t{};
    fill_common(t);
    fill_images_v10(t);
    // Version 11 alone uses the version 11 LSU wrappers, which convert to or from version 9
    // records when the server needs it.
    t.get_lsu_prop_byname = PGN_GUARD(stspi_get_lsu_prop_byname_v11);
    t.open_lsu_list = PGN_GUARD(stspi_open_lsu_list_v11);
    t.include_in_image = PGN_GUARD(stspi_include_in_image_v10);
    fill_events_async(t);
    // The control slot is filled only in this table, although its wrapper carries a version 9
    // name.
    t.ioctl = PGN_GUARD(stspi_ioctl_v9);
    t.get_lsu_replication_prop = PGN_GUARD(stspi_get_lsu_replication_prop_v11);
    return t;
}

} // namespace

// These are built during dynamic initialization of this translation unit, so a static initializer
// in another unit that reads them first would see zeroed tables.
const sts_ops_v9_t pgn_ops_v9 = make_ops_v9();
const sts_ops_v10_t pgn_ops_v10 = make_ops_v10();
const sts_ops_v11_t pgn_ops_v11 = make_ops_v11();
