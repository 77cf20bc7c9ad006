/*
 * events_fixture.h - the image fixture with an event channel's helpers:
 * open a channel, add a detached event of named images through the control
 * operation, fetch an event and its payload.
 */
#ifndef QV_EVENTS_FIXTURE_H
#define QV_EVENTS_FIXTURE_H

#include <string>
#include <vector>

#include "../image/image_fixture.h"
#include "ost_event_xdr.h"
#include "pgnevent.h"

/* Adds event-channel helpers on top of the image fixture; each helper calls the plugin through
   ops_ and returns its code unchanged. */
class EventsTest : public ImageTest {
  protected:
    int open_channel(const std::string &server, sts_evc_handle_t *evc, uint64_t from = 0)
    {
        /* cred() returns by value, so the copy is kept in a local whose address stays valid for
           the whole open_evchannel call. */
        sts_cred_t c = cred();
        return ops_->open_evchannel(&session_, server.c_str(), &c, "", nullptr, nullptr, 0, from,
                                    evc);
    }

    static sts_detached_fragment_t frag(const std::string &base, uint64_t size = 0,
                                        const std::string &lsu = "lsu-a")
    {
        /* Zeroing first leaves every field not set below at zero, and snprintf truncates an
           overlong name to its field while still terminating it. */
        sts_detached_fragment_t f;
        memset(&f, 0, sizeof f);
        snprintf(f.img_basename, sizeof f.img_basename, "%s", base.c_str());
        snprintf(f.img_date, sizeof f.img_date, "20260101");
        snprintf(f.lsu_name, sizeof f.lsu_name, "%s", lsu.c_str());
        f.img_size = size;
        return f;
    }

    /* Adds a detached image-duplication event naming `images`. */
    int add_event(sts_server_handle_t sh, std::vector<sts_detached_fragment_t> images,
                  uint64_t *id = nullptr)
    {
        sts_detached_payload_t p;
        memset(&p, 0, sizeof p);
        p.nfragments = (uint32_t)images.size();
        /* The payload points into the by-value vector, which lives until this function returns, so
           the pointer is valid for the ioctl. */
        p.fragments = images.data();
        uint64_t got = 0;
        sts_ioctl_event_args_t a;
        memset(&a, 0, sizeof a);
        a.event_type = STS_PAYLOAD_IMAGE_DUP;
        a.payload = &p;
        a.event_id = &got;
        int rc = ops_->ioctl(sh, STS_IOCTL_ADD_DETACHED_EVENT, &a);
        /* The id is written even when the ioctl fails: it is whatever the call left in got, or 0
           if the call never wrote it. */
        if (id != nullptr)
            *id = got;
        return rc;
    }

    /* The payload buffer an event asks for. */
    static std::vector<uint8_t> payload_buffer(const sts_event_t &ev)
    {
        /* Sized from the event's payload_len; the non-zero fill lets a test tell apart bytes that
           get_event_payload did not write. */
        return std::vector<uint8_t>(ev.ev_body.detached.payload_len, 0xEE);
    }

    static const sts_payload_header_t *header_of(const std::vector<uint8_t> &buf)
    {
        return reinterpret_cast<const sts_payload_header_t *>(buf.data());
    }
    static const sts_image_info_v10_t *record_of(const std::vector<uint8_t> &buf, size_t i)
    {
        /* Records begin STS_PAYLOAD_HEADER_SIZE bytes in and step by the v11 record size,
           returning the v10 info inside record i; for example, i = 1 lands at the header size plus
           one v11 record. */
        return &reinterpret_cast<const sts_image_info_v11_t *>(buf.data() +
                                                               STS_PAYLOAD_HEADER_SIZE)[i]
                    .info;
    }
};

#endif
