/*
 * pgn_path_optimization.cpp - moving a management session to the best
 * interface of the same appliance: configuration checks, interface list,
 * ranking, parallel probing with poll(), identity check and reconnection.
 */
#include "pgn_path_optimization.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "mi_comm.h"
#include "pgn_server_version.h"
#include "pgnconfig.h"

namespace {

// A steady clock, so probe timings and deadlines are not affected by changes to the wall clock.
typedef std::chrono::steady_clock apo_clock;

long micros_since(apo_clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::microseconds>(apo_clock::now() - t0)
        .count();
}

// An entry matches only when it equals the text exactly; no pattern or prefix matching is done.
bool on_blacklist(const std::string &text)
{
    for (const std::string &item : pgn_config.path_optimization_blacklist)
        if (item == text)
            return true;
    return false;
}

bool same_id(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // Checking the sizes first makes vectors of different length unequal. Two empty vectors
    // compare equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

/* One probe socket in flight. */
struct apo_pending_t {
    // The socket whose non-blocking connect is still in progress; it is closed once it has been
    // polled or given up on.
    int fd;
    // Index into the entries vector, used to report and record the right interface once the
    // connect finishes.
    size_t entry;
    // When the connect began, used only for the timing in the log.
    apo_clock::time_point started;
};

/* Probes entries[first, first+count) (count <= APO_POLL_MAX). */
void probe_group(const std::vector<apo_iface_t> &entries, size_t first, size_t count,
                 uint16_t port, int64_t timeout_ms, const sts_session_t *session,
                 std::vector<apo_iface_t> *reachable)
{
    // Sockets whose connect is still in flight. Each entry gets its own socket, which is always
    // closed before this function returns.
    std::vector<apo_pending_t> pending;
    for (size_t i = first; i < first + count; i++) {
        const char *addr = entries[i].address.c_str();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || sa.sin_addr.s_addr == INADDR_ANY) {
            PLOG(LOG_DEBUG, session, "APO: Connection to address %s failed with error %d.\n",
                 addr, EINVAL);
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            /* No socket for this one: it is simply not a candidate. */
            PLOG(LOG_DEBUG, session, "APO: Connection to address %s failed with error %d.\n",
                 addr, errno);
            continue;
        }
        apo_clock::time_point t0 = apo_clock::now();
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        // A connect that succeeds at once counts as reachable straight away, and its socket is
        // closed because only reachability is wanted.
        if (rc == 0) {
            PLOG(LOG_DEBUG, session,
                 "APO: Connection to address %s was immediately successful. No need to poll "
                 "this one.\n",
                 addr);
            reachable->push_back(entries[i]);
            close(fd);
        } else if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
            PLOG(LOG_DEBUG, session,
                 "APO: Adding connection to address %s to poll set. connect() took ~%ldus.\n",
                 addr, micros_since(t0));
            pending.push_back({fd, i, t0});
        } else {
            PLOG(LOG_DEBUG, session, "APO: Connection to address %s failed with error %d.\n",
                 addr, errno);
            close(fd);
        }
    }

    // One deadline covers the whole group, so time spent in earlier passes shortens the wait of
    // later ones.
    apo_clock::time_point deadline = apo_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pending.empty()) {
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - apo_clock::now())
                           .count();
        // Once the deadline has passed, the loop ends, and the connects still pending are closed
        // below.
        if (left < 0)
            break;
        std::vector<pollfd> pfds(pending.size());
        for (size_t k = 0; k < pending.size(); k++)
            pfds[k] = {pending[k].fd, POLLOUT, 0};
        // The wait is the time left until the deadline, capped to fit poll's int argument.
        int n = poll(pfds.data(), pfds.size(), (int)std::min<int64_t>(left, INT32_MAX));
        if (n == 0) {
            PLOG(LOG_DEBUG, session,
                 "APO: poll timed out with %zu connections left in the poll set.\n",
                 pending.size());
            break;
        }
        if (n < 0) {
            // An interrupted poll retries with the time still left rather than dropping the group.
            if (errno == EINTR)
                continue;
            PLOG(LOG_ERROR, session, "APO: poll failed with error %d.\n", errno);
            break;
        }
        std::vector<apo_pending_t> still;
        for (size_t k = 0; k < pending.size(); k++) {
            // Sockets that have reported nothing yet stay in the set for the next pass.
            if (pfds[k].revents == 0) {
                still.push_back(pending[k]);
                continue;
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // SO_ERROR gives the connect's result. If getsockopt fails, its own errno is treated
            // as the connect error.
            if (getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
                soerr = errno;
            const apo_iface_t &e = entries[pending[k].entry];
            PLOG(LOG_DEBUG, session,
                 "APO: poll reports connection to %s writeable after %ldus, error is %d.\n",
                 e.address.c_str(), micros_since(pending[k].started), soerr);
            // Reachable interfaces are added in the order their connects finish, not by rank;
            // apo_candidates sorts them afterwards.
            if (soerr == 0)
                reachable->push_back(e);
            close(pending[k].fd);
        }
        // From here on the set holds only the sockets that are still in flight; the others have
        // already been closed.
        pending.swap(still);
    }
    // Sockets left over after a timeout or a poll error are closed without being counted as
    // reachable.
    for (const apo_pending_t &p : pending)
        close(p.fd);
}

} // namespace

// Each byte becomes two uppercase hex digits, so {0x0A, 0xFF} gives "0AFF".
std::string apo_id_text(const std::vector<uint8_t> &id)
{
    if (id.empty())
        return "<empty ID>";
    std::string s;
    char hex[3];
    for (uint8_t b : id) {
        snprintf(hex, sizeof hex, "%02hhX", b);
        s += hex;
    }
    return s;
}

// The order is: higher value1 first, then lower value2, then the preferred address ahead of others
// that tie on both. stable_sort keeps any other ties in their given order.
void apo_sort(std::vector<apo_iface_t> *entries, const char *preferred)
{
    std::string pref = preferred != nullptr ? preferred : "";
    std::stable_sort(entries->begin(), entries->end(),
                     [&pref](const apo_iface_t &a, const apo_iface_t &b) {
                         if (a.value1 != b.value1)
                             return a.value1 > b.value1;
                         if (a.value2 != b.value2)
                             return a.value2 < b.value2;
                         // Without a preferred address, full ties compare as equal, so stable_sort
                         // leaves them in their given order.
                         if (pref.empty())
                             return false;
                         return a.address == pref && b.address != pref;
                     });
}

std::vector<apo_iface_t> apo_probe(const std::vector<apo_iface_t> &entries, uint16_t port,
                                   int64_t timeout_ms, const sts_session_t *session)
{
    std::vector<apo_iface_t> reachable;
    // A timeout below 1 ms is raised to 1 ms, so the poll deadline is never zero or negative.
    if (timeout_ms < 1)
        timeout_ms = 1;
    // Entries are probed in groups of at most APO_POLL_MAX. Each group gets the full timeout, so
    // the total wait can be as long as the number of groups times the timeout.
    for (size_t first = 0; first < entries.size(); first += APO_POLL_MAX) {
        size_t count = std::min<size_t>(APO_POLL_MAX, entries.size() - first);
        probe_group(entries, first, count, port, timeout_ms, session, &reachable);
    }
    return reachable;
}

bool apo_identity(ost_mi_ctx_t *mi, const sts_session_t *session, std::vector<uint8_t> *id)
{
    // The id is cleared first, so on any failure the caller gets an empty identity.
    id->clear();
    mi_identity_reply rep{};
    int rc = miSendRequest(mi, MI_IDENTITY, nullptr, &rep);
    bool ok = false;
    if (rc != 0) {
        PLOG(LOG_ERROR, session, "APO: Error %d executing MI_IDENTITY message against %s.\n",
             rc, ost_mi_peer_addr(mi));
    } else if (rep.status != 0) {
        PLOG(LOG_ERROR, session,
             "APO: Server at %s responded to MI_IDENTITY message with error %d.\n",
             ost_mi_peer_addr(mi), rep.status);
    } else {
        id->assign(rep.server_id.server_id_val,
                   rep.server_id.server_id_val + rep.server_id.server_id_len);
        ok = true;
    }
    // The reply is freed on every path, after the id has been copied out of it.
    mi_free_reply(MI_IDENTITY, &rep);
    return ok;
}

bool apo_allowed(ost_mi_ctx_t *mi, const char *host, const sts_session_t *session)
{
    const std::vector<std::string> &bl = pgn_config.path_optimization_blacklist;
    // A "*" as the first blacklist entry turns the feature off for every host.
    if (!bl.empty() && bl[0] == "*") {
        PLOG(LOG_INFO, session, "APO: Path optimization is disabled by our configuration.\n");
        return false;
    }
    // Both the host name as given and the connected peer address are looked up, so either one can
    // be blacklisted.
    if (on_blacklist(host)) {
        PLOG(LOG_INFO, session, "APO: Path optimization for %s is disabled by our configuration.\n",
             host);
        return false;
    }
    const char *peer = ost_mi_peer_addr(mi);
    if (on_blacklist(peer)) {
        PLOG(LOG_INFO, session,
             "APO: Path optimization for %s (%s) is disabled by our configuration.\n", host, peer);
        return false;
    }
    int proto = 0;
    if (pgn_mi_server_version(mi, session, &proto) != 0)
        return false;
    // Servers using an MI protocol below 10 are left on their primary address.
    if (proto < 10) {
        PLOG(LOG_DEBUG, session,
             "APO: Not attempting path optimization for %s, MI proto %d does not support it.\n",
             host, proto);
        return false;
    }
    return true;
}

int apo_candidates(ost_mi_ctx_t *mi, const sts_session_t *session,
                   std::vector<uint8_t> *identity, std::vector<std::string> *ordered)
{
    identity->clear();
    ordered->clear();
    mi_interfaces_reply rep{};
    int rc = miSendRequest(mi, MI_INTERFACES, nullptr, &rep);
    // A nonzero server status is returned as the error, just like a send failure.
    if (rc == 0 && rep.status != 0)
        rc = rep.status;
    if (rc != 0) {
        mi_free_reply(MI_INTERFACES, &rep);
        return rc;
    }
    // The identity comes from the same reply as the interface list. It may be empty, and
    // apo_connect checks for that.
    identity->assign(rep.server_id.server_id_val,
                     rep.server_id.server_id_val + rep.server_id.server_id_len);

    std::vector<apo_iface_t> entries;
    std::string excluded;
    for (uint32_t i = 0; i < rep.interfaces.interfaces_len; i++) {
        const mi_interface &m = rep.interfaces.interfaces_val[i];
        apo_iface_t e{m.if_address != nullptr ? m.if_address : "", m.if_value1, m.if_value2};
        // Blacklisted interfaces are dropped before ranking, so they are never probed or ranked.
        if (on_blacklist(e.address)) {
            excluded += (excluded.empty() ? "" : ", ") + e.address;
            continue;
        }
        entries.push_back(e);
    }
    mi_free_reply(MI_INTERFACES, &rep);
    if (!excluded.empty())
        PLOG(LOG_DEBUG, session, "APO: blacklist excluded %s.\n", excluded.c_str());

    std::string primary = ost_mi_peer_addr(mi);
    // Sorting with the peer address preferred puts the primary ahead of any interface it ties
    // with.
    apo_sort(&entries, primary.c_str());
    auto prim = std::find_if(entries.begin(), entries.end(),
                             [&primary](const apo_iface_t &e) { return e.address == primary; });
    if (prim != entries.end()) {
        // The primary is beaten only by an interface with strictly higher value1, or with equal
        // value1 and lower value2. If none exists, probing is skipped.
        bool beaten = std::any_of(entries.begin(), entries.end(), [&prim](const apo_iface_t &e) {
            return e.value1 > prim->value1 || (e.value1 == prim->value1 && e.value2 < prim->value2);
        });
        if (!beaten) {
            PLOG(LOG_INFO, session, "APO: Primary IP %s is obviously best. Ignoring others.\n",
                 primary.c_str());
            // With only the primary in the list, apo_connect keeps the current session.
            ordered->push_back(primary);
            return 0;
        }
    }

    std::vector<apo_iface_t> reachable = apo_probe(
        entries, APO_PORT, pgn_config.path_optimization_probe_timeout_ms, session);
    // The reachable interfaces are sorted without a preferred address, so the primary gets no tie
    // advantage at this point.
    apo_sort(&reachable, nullptr);
    std::string text = "Prioritized IPs:";
    for (size_t i = 0; i < reachable.size(); i++) {
        ordered->push_back(reachable[i].address);
        text += (i == 0 ? " " : ", ") + reachable[i].address + ": " +
                std::to_string(reachable[i].value2);
    }
    PLOG(LOG_DEBUG, session, "APO: %s.\n", text.c_str());
    return 0;
}

// For example, with bounds of 1000 and 5000, a 200 ms probe timeout gives 1000 and 8000 gives
// 5000.
int32_t apo_candidate_bound_ms(int64_t probe_timeout_ms)
{
    if (probe_timeout_ms < APO_CANDIDATE_BOUND_MIN_MS)
        return APO_CANDIDATE_BOUND_MIN_MS;
    if (probe_timeout_ms > APO_CANDIDATE_BOUND_MAX_MS)
        return APO_CANDIDATE_BOUND_MAX_MS;
    return (int32_t)probe_timeout_ms;
}

namespace {

/* A new session to `addr` when it is the same appliance as `identity`
 * (never empty), else null. Its connect, negotiation and identity request
 * each have a short bound of their own, so a candidate that accepts but
 * never negotiates or never answers costs little. */
ost_mi_ctx_t *verified_candidate(const std::string &addr, const std::vector<uint8_t> &identity,
                                 const sts_session_t *session, const char *tls_dir,
                                 bool tls_required)
{
    void *user = const_cast<sts_session_t *>(session);
    int err = 0;
    // The same clamped bound is used for the connect and, below, for the identity request.
    int32_t bound = apo_candidate_bound_ms(pgn_config.path_optimization_probe_timeout_ms);
    ost_mi_ctx_t *other = ost_mi_session_bounded(addr.c_str(), APO_PORT, user, log_hook, tls_dir,
                                                 tls_required, bound, &err);
    if (other == nullptr) {
        PLOG(LOG_DEBUG, session, "APO: Could not connect to address %s within %d ms (error %d).\n",
             addr.c_str(), (int)bound, err);
        return nullptr;
    }
    // The session's usual timeout is saved so it can be restored if the candidate is kept.
    int32_t usual = other->timeout_ms;
    ost_mi_set_timeout(other, bound);
    std::vector<uint8_t> found;
    /* A failed identity request never counts as a match. */
    if (apo_identity(other, session, &found) && same_id(found, identity)) {
        ost_mi_set_timeout(other, usual);
        return other;
    }
    PLOG(LOG_WARNING, session, "APO: Expected server ID %s at address %s, got %s.\n",
         apo_id_text(identity).c_str(), addr.c_str(), apo_id_text(found).c_str());
    // A candidate that does not match is freed here, and the caller moves on to the next address.
    ost_mi_free(other);
    return nullptr;
}

} // namespace

ost_mi_ctx_t *apo_connect(const char *host, const sts_session_t *session, const char *tls_dir,
                          bool tls_required, int *err)
{
    void *user = const_cast<sts_session_t *>(session);
    ost_mi_ctx_t *mi = ost_mi_session(host, APO_PORT, user, log_hook, tls_dir, tls_required, err);
    if (mi == nullptr) {
        // A failed session with no error code still reports XCOMM_ERR_CONN, so the caller never
        // sees a null session with *err at 0.
        if (*err == 0)
            *err = XCOMM_ERR_CONN;
        return nullptr;
    }
    // Every path that does not redirect returns the original session, so the caller gets a usable
    // session whenever the first connect worked.
    if (!apo_allowed(mi, host, session))
        return mi;

    std::vector<uint8_t> identity;
    std::vector<std::string> ordered;
    int status = apo_candidates(mi, session, &identity, &ordered);
    std::string primary = ost_mi_peer_addr(mi);
    // These two statuses are logged at debug level as missing server support; any other failure is
    // logged as a warning.
    if (status == 5 || (uint32_t)status == 0x21E00022u) {
        PLOG(LOG_DEBUG, session,
             "APO: Error %d attempting to get server IP addresses. No server support? Will "
             "stick with primary address %s.\n",
             status, host);
        return mi;
    }
    if (status != 0) {
        PLOG(LOG_WARNING, session,
             "APO: Error %d attempting to get server IP addresses. Will stick with primary "
             "address %s.\n",
             status, host);
        return mi;
    }
    if (identity.empty()) {
        /* Two empty identities "compare equal": without one to verify, any
         * appliance at a candidate address would be taken for this one. */
        PLOG(LOG_WARNING, session,
             "APO: Server at %s gave no identity to verify other addresses against. Will "
             "stick with primary address %s.\n",
             primary.c_str(), host);
        return mi;
    }
    // Addresses are tried in rank order. Reaching the primary stops the search, because every
    // address after it ranks lower.
    for (const std::string &addr : ordered) {
        if (addr == primary) {
            PLOG(LOG_DEBUG, session, "APO: Primary address %s is the \"best\" interface.\n",
                 host);
            return mi;
        }
        PLOG(LOG_DEBUG, session, "APO: Attempting to redirect session for %s (%s) to %s.\n", host,
             primary.c_str(), addr.c_str());
        ost_mi_ctx_t *other = verified_candidate(addr, identity, session, tls_dir, tls_required);
        if (other != nullptr) {
            PLOG(LOG_INFO, session, "APO: Connection to %s has been redirected to %s.\n", host,
                 addr.c_str());
            // The original session is freed only once a verified replacement exists, and the
            // replacement is returned in its place.
            ost_mi_free(mi);
            return other;
        }
    }
    PLOG(LOG_DEBUG, session, "APO: Staying with original connection to primary address %s.\n",
         host);
    return mi;
}
