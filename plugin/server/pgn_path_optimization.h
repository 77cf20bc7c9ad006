/*
 * pgn_path_optimization.h - automatic path optimization ("APO:" in the log).
 *
 * A server handle's management client first connects to the host named in
 * the server name. When the configuration allows it and the appliance's
 * management protocol is 10 or more, the plugin asks the appliance for its
 * interfaces and identity, ranks the interfaces, probes which of them accept
 * a TCP connection within PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, and moves the
 * session to the best reachable address whose identity matches (never
 * without a non-empty identity to verify; each candidate's identity request
 * is bounded by apo_candidate_bound_ms). Every failure of these steps keeps
 * the first connection.
 */
#ifndef QV_PGN_PATH_OPTIMIZATION_H
#define QV_PGN_PATH_OPTIMIZATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "ost_mi.h"
#include "sts_host.h"

/* Every connection, probe and reconnection uses this port. */
#define APO_PORT OST_MI_DEFAULT_PORT
/* Sockets watched by one poll of the probe. */
#define APO_POLL_MAX 64
/* Bounds of a candidate's identity request (see apo_candidate_bound_ms). */
#define APO_CANDIDATE_BOUND_MIN_MS 1000
#define APO_CANDIDATE_BOUND_MAX_MS 30000

/* One interface of the appliance. */
struct apo_iface_t {
    std::string address; /* dotted IPv4 */
    uint64_t value1;     /* larger ranks higher */
    uint64_t value2;     /* smaller ranks higher */
};

/*
 * Opens a management client to APO_PORT@host and optimizes its path. Returns
 * the client (the caller frees it with ost_mi_free), or null with *err set to
 * the transport error of the first connection (never 0 then). Only that
 * first connection decides whether a client comes back.
 */
ost_mi_ctx_t *apo_connect(const char *host, const sts_session_t *session, const char *tls_dir,
                          bool tls_required, int *err);

/* True when the configuration and the appliance's management protocol allow
 * path optimization for this connection. */
bool apo_allowed(ost_mi_ctx_t *mi, const char *host, const sts_session_t *session);

/*
 * Asks the appliance for its interfaces. Returns 0 with its identity and the
 * ordered addresses to try (possibly only the primary address), or the
 * failure: the miSendRequest result, or the reply's non-zero status; the
 * lists are then empty.
 */
int apo_candidates(ost_mi_ctx_t *mi, const sts_session_t *session,
                   std::vector<uint8_t> *identity, std::vector<std::string> *ordered);

/* Sorts by value1 descending, value2 ascending, then `preferred` (may be null
 * or empty) first. */
void apo_sort(std::vector<apo_iface_t> *entries, const char *preferred);

/*
 * Starts a non-blocking TCP connect to port@address of every entry and
 * returns, in the order found, the entries that connected within timeout_ms.
 * At most APO_POLL_MAX sockets are watched at a time; each group of that
 * many gets the whole time-out. Every socket is closed before it returns.
 */
std::vector<apo_iface_t> apo_probe(const std::vector<apo_iface_t> &entries, uint16_t port,
                                   int64_t timeout_ms, const sts_session_t *session);

/* The identity of the appliance behind one connection. False (and an empty
 * identity) when the request failed: callers treat that as a mismatch. */
bool apo_identity(ost_mi_ctx_t *mi, const sts_session_t *session, std::vector<uint8_t> *id);

/* Bound of a candidate's identity request: the probe time-out, at least
 * APO_CANDIDATE_BOUND_MIN_MS and at most APO_CANDIDATE_BOUND_MAX_MS. */
int32_t apo_candidate_bound_ms(int64_t probe_timeout_ms);

/* "%02hhX" per byte, "<empty ID>" for none. */
std::string apo_id_text(const std::vector<uint8_t> &id);

#endif
