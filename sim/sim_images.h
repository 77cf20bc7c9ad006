/*
 * sim_images.h - the simulated appliance's images: create, open, close and
 * delete, properties by handle and by name, image lists, space reservation
 * and its return. The catalogue entry of an image is in the store
 * (sim_store.h); its data is the data mover file the client writes and reads
 * through the data mover service.
 *
 * The handlers are rows of the dispatch table (sim_handlers.cpp); they run
 * on a server thread with sim->lock held, like every handler.
 */
#ifndef QV_SIM_IMAGES_H
#define QV_SIM_IMAGES_H

#include <sys/types.h>

#include "sim_int.h"

/* OST_CREATE_IMAGE, _V2, _V3 (reply ost_handle_reply, ost_image_v2_reply,
 * ost_image_v3_reply as the message has it). */
void sim_h_create_image(sim_call_t *call);
/* OST_OPEN_IMAGE, _V2, _V3. */
void sim_h_open_image(sim_call_t *call);
/* OST_CLOSE_IMAGE. */
void sim_h_close_image(sim_call_t *call);
/* OST_DELETE_IMAGE. */
void sim_h_delete_image(sim_call_t *call);
/* OST_GET_IMAGE_PROP (server image handle), OST_GET_IMAGE_PROP_BYNAME. */
void sim_h_get_image_prop(sim_call_t *call);
void sim_h_get_image_prop_byname(sim_call_t *call);
/* OST_OPEN_IMAGE_LIST, OST_LIST_IMAGE, OST_CLOSE_IMAGE_LIST. */
void sim_h_open_image_list(sim_call_t *call);
void sim_h_list_image(sim_call_t *call);
void sim_h_close_image_list(sim_call_t *call);
/* OST_RESERVE_LSUSPACE, OST_WRITE_IMAGE (return of unused reserved bytes). */
void sim_h_reserve_lsuspace(sim_call_t *call);
void sim_h_write_image(sim_call_t *call);

/*
 * Key fields of a decoded image request for the request record: text = the
 * image basename (the LSU name for an image list), text2 = the LSU name,
 * value = mode, list type, completion flag or byte count. False when rec is
 * not an image request record (nothing changed).
 */
bool sim_images_describe(const ost_xdr_rec_t *rec, const void *req, sim_request_t *out);

/* Forgets the open images and image lists of a session (server closed). */
void sim_images_forget(sim_session_t *sess);

/*
 * Data file of an image, relative to the data mover directory, as a client
 * that named the appliance by `host` builds it:
 * "<name>_<host>/<lsu>/<basename>_<date>.img".
 */
/* The image's data file (its catalogue path, else the newest under another
 * folder name of this appliance): true with *rel (relative to the data
 * mover directory) and *size when there is one. */
bool sim_image_data_file(sim_t *sim, const sim_image_t &img, std::string *rel, uint64_t *size);
/* An image's bytes wherever the appliance keeps them: its data mover file,
 * or, for an image block transfer stored (an empty data file and extents),
 * assembled from the deduplicating store. */
struct sim_image_reader_t {
    sim_t *sim = nullptr;
    int fd = -1;          /* the data file */
    int64_t velt = 0;     /* the image block transfer stored, else 0 */
    uint64_t size = 0;    /* bytes the image holds */
    sim_image_reader_t() = default;
    sim_image_reader_t(const sim_image_reader_t &) = delete;
    sim_image_reader_t &operator=(const sim_image_reader_t &) = delete;
    ~sim_image_reader_t();
};
/* Opens the bytes of the data file `rel` (relative to the data mover
 * directory). 0 or an errno. */
int sim_image_reader_open(sim_t *sim, const std::string &rel, sim_image_reader_t *r);
/* Up to n bytes at off into dst: the count (0 at the end) or -1 with errno. */
ssize_t sim_image_reader_pread(sim_image_reader_t *r, void *dst, size_t n, uint64_t off);
/* fsync of the data file at rel and of its folders (an empty file is made
 * when `exists` is false). 0 or errno. */
int sim_image_make_stable(sim_t *sim, const std::string &rel, bool exists);

std::string sim_image_dm_path(const std::string &name, const std::string &host,
                              const std::string &lsu, const std::string &basename,
                              const std::string &date);

#endif
