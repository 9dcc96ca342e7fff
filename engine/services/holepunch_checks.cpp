/*
 * Punches one UDP hole to the console. create_offer binds an IPv4 and an IPv6 socket to one port,
 * learns the public side through UPnP or STUN and lists our candidates; PunchSteps trades OFFER,
 * ACK and ACCEPT messages over the session-message link and runs check_candidates, which sends
 * check requests to every console candidate and keeps the first socket whose response carries this
 * run's request id. That socket is connected, answers the console's remaining requests and is
 * stored in the session. Each punch frees its offer, so create_offer runs again before the next
 * hole, control before data.
 */
#include "services/holepunch_checks.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrin/endian.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "platform/adapters.h"
#include "services/holepunch_session.h"
#include "services/psn_requests.h"

namespace platform = orvane::platform;

namespace {

constexpr size_t kAddrStorage = 128;
// The assertion only builds where a sockaddr_storage fits in the 128 bytes set aside for a
// candidate address.
static_assert(sizeof(sockaddr_storage) <= kAddrStorage, "candidate address storage");

// Closes a valid descriptor and always leaves it marked invalid, so a second call, or one on a
// socket never opened, does nothing.
void CloseSocket(kestrin_socket_t *sock) {
    if (KESTRIN_SOCKET_IS_VALID(*sock)) close(*sock);
    *sock = KESTRIN_INVALID_SOCKET;
}

// The current flags are read first so O_NONBLOCK is added without dropping the others; false when
// either fcntl fails, with errno set.
bool SetNonBlocking(kestrin_socket_t sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A cancel is taken by the check that sees it, so that it ends this punch and not the next one.
bool CancelRequested(KestrinHolepunchSession *session) { return kestrin_holepunch_session_take_cancel(session); }

void SetCandidate(KestrinHolepunchCandidate *c, KestrinHolepunchCandidateType type, const char *addr, uint16_t port) {
    memset(c, 0, sizeof(*c));
    c->type = type;
    snprintf(c->addr, sizeof(c->addr), "%s", addr);
    snprintf(c->addr_mapped, sizeof(c->addr_mapped), "0.0.0.0");
    c->port = port;
    c->port_mapped = 0;
}

// The text and port of a received source address; false for families other than IPv4 and IPv6.
bool SourceText(KestrinLog *log, const sockaddr_storage *addr, char *text, size_t text_size, uint16_t *port) {
    const void *bin;
    if (addr->ss_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        bin = &in->sin_addr;
        *port = ntohs(in->sin_port);
    } else if (addr->ss_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        bin = &in6->sin6_addr;
        *port = ntohs(in6->sin6_port);
    } else {
        KESTRIN_LOGE(log, "check_candidates: Got an address with an unsupported address family %d, skipping ...",
                     static_cast<int>(addr->ss_family));
        return false;
    }
    // inet_ntop fails when the text does not fit, e.g. an IPv6 address in a short buffer; the
    // datagram is then skipped.
    if (!inet_ntop(addr->ss_family, bin, text, static_cast<socklen_t>(text_size))) {
        KESTRIN_LOGE(log, "check_candidates: Couldn't retrieve address from recv address!");
        return false;
    }
    return true;
}

bool IsPrivateAddress(const char *addr) {
    if (strncmp(addr, "10.", 3) == 0 || strncmp(addr, "192.168.", 8) == 0) return true;
    for (int i = 16; i <= 31; i++) {
        char prefix[16];
        snprintf(prefix, sizeof(prefix), "172.%d.", i);
        if (strncmp(addr, prefix, strlen(prefix)) == 0) return true;
    }
    return strncasecmp(addr, "fc", 2) == 0 || strncasecmp(addr, "fd", 2) == 0;
}

// The first four bytes of a check datagram, read big-endian, tell a request from a response.
uint32_t CheckType(const uint8_t *datagram) { return kestrin_load_be32(datagram); }

// One known console candidate of a check run.
struct CheckCandidate {
    KestrinHolepunchCandidate candidate;
    // Filled by SendFirstRound for listed candidates or copied from the sender for derived ones;
    // meaningful only when resolved is true.
    sockaddr_storage addr;
    socklen_t addr_len;
    // Matching responses seen from this candidate; while zero, a request from it is followed by a
    // request of ours under random allocation or for a derived candidate.
    int responses;
    bool resolved;
};

// Everything one check run owns; closed and freed on every exit.
struct CheckRun {
    KestrinHolepunchSession *session;
    KestrinLog *log;
    // Reserved up front for the listed candidates plus the most derived ones, so push_back never
    // reallocates and pointers into the vector stay valid.
    std::vector<CheckCandidate> known;
    // Candidates learned from unknown senders, never more than KESTRIN_HOLEPUNCH_DERIVED_MAX.
    size_t derived = 0;
    std::vector<kestrin_socket_t> probes;
    event_base *base = nullptr;
    std::vector<event *> events;
    event *timer = nullptr;
    // Set by the read callback to the socket that woke the loop; stays invalid when the timer
    // ended the wait.
    kestrin_socket_t readable = KESTRIN_INVALID_SOCKET;
    uint8_t request[KESTRIN_HOLEPUNCH_CHECK_SIZE];
    uint8_t request_id[KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE];
    // Set once any console request was answered in the check loop; Choose then accepts an answer
    // phase that times out.
    bool answered = false;

    // Events are freed before their base and before the sockets they watch are closed; the
    // session's offer sockets are closed too, unless Choose already took the chosen one out of
    // them.
    ~CheckRun() {
        for (event *ev : events) event_free(ev);
        if (timer) event_free(timer);
        if (base) event_base_free(base);
        for (kestrin_socket_t &sock : probes) CloseSocket(&sock);
        CloseSocket(&session->sock_v4);
        CloseSocket(&session->sock_v6);
    }
};

// The event is persistent, so it stays armed; breaking the loop at the first readable socket makes
// each wait hand back a single socket.
void CandidateEventCb(evutil_socket_t fd, short, void *user) {
    auto *run = static_cast<CheckRun *>(user);
    run->readable = fd;
    event_base_loopbreak(run->base);
}

// Fires when the wait ran out with nothing readable, leaving readable invalid.
void TimerCb(evutil_socket_t, short, void *user) {
    auto *run = static_cast<CheckRun *>(user);
    event_base_loopbreak(run->base);
}

KestrinErrorCode CandidateEventAdd(CheckRun *run, kestrin_socket_t sock) {
    event *ev = event_new(run->base, sock, EV_READ | EV_PERSIST, CandidateEventCb, run);
    if (!ev) return KESTRIN_ERR_MEMORY;
    // The event is stored before event_add, so the destructor frees it even when adding fails.
    run->events.push_back(ev);
    if (event_add(ev, nullptr) != 0) return KESTRIN_ERR_MEMORY;
    return KESTRIN_ERR_SUCCESS;
}

// Opens up to nat_probe_sockets extra IPv4 sockets; one that fails an option, the bind or the
// non-blocking switch is closed and skipped, while a failed socket() ends the loop with what was
// opened so far.
void OpenProbeSockets(CheckRun *run) {
    KestrinLog *log = run->log;
    int wanted = run->session->nat_probe_sockets;
    for (int i = 0; i < wanted; i++) {
        kestrin_socket_t sock = socket(AF_INET, SOCK_DGRAM, 0);
        if (!KESTRIN_SOCKET_IS_VALID(sock)) {
            KESTRIN_LOGE(log, "check_candidates: Creating ipv4 socket %d failed, stopping (opened %d sockets)", i,
                         static_cast<int>(run->probes.size()));
            break;
        }
        int one = 1, ttl = 2;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            KESTRIN_LOGE(log, "check_candidates: setsockopt(SO_REUSEADDR) failed with error%d", errno);
            close(sock);
            continue;
        }
        // A short TTL opens the mapping in our own NAT without reaching the console's.
        if (setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
            KESTRIN_LOGE(log, "check_candidates: setsockopt(IP_TTL) failed with error%d", errno);
            close(sock);
            continue;
        }
        // A zeroed address binds to any interface with a port the system picks, so each probe has
        // a port of its own.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
            KESTRIN_LOGE(log, "check_candidates: Binding ipv4 socket failed with error %d", errno);
            close(sock);
            continue;
        }
        if (!SetNonBlocking(sock)) {
            KESTRIN_LOGE(log, "check_candidates: Failed to set ipv4 socket %d to non-blocking: %s", i, strerror(errno));
            close(sock);
            continue;
        }
        run->probes.push_back(sock);
    }
    KESTRIN_LOGI(log, "check_candidates: Opened %d NAT probing sockets", static_cast<int>(run->probes.size()));
}

// A linear search; a probe closed after a failed send is invalid and matches no readable
// descriptor.
bool IsProbe(const CheckRun *run, kestrin_socket_t sock) {
    for (kestrin_socket_t probe : run->probes)
        if (probe == sock) return true;
    return false;
}

// The first round: every console candidate from the socket of its family, and with random
// allocation the public ones from every probing socket as well.
bool SendFirstRound(CheckRun *run) {
    KestrinHolepunchSession *session = run->session;
    KestrinLog *log = run->log;
    bool any = false;
    for (CheckCandidate &known : run->known) {
        KestrinHolepunchCandidate *c = &known.candidate;
        // No family hint, so an IPv4 or IPv6 text selects its own socket below; only the first
        // result is used.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        char port[8];
        snprintf(port, sizeof(port), "%u", c->port);
        addrinfo *result = nullptr;
        int gai = getaddrinfo(c->addr, port, &hints, &result);
        if (gai != 0 || !result) {
            KESTRIN_LOGE(log, "check_candidates: getaddrinfo failed for %s:%d with error %d", c->addr, c->port, gai);
            if (result) freeaddrinfo(result);
            continue;
        }
        // Keeping the resolved address lets resends and the sender match reuse it without
        // resolving again.
        memcpy(&known.addr, result->ai_addr, result->ai_addrlen);
        known.addr_len = result->ai_addrlen;
        known.resolved = true;
        int family = result->ai_family;
        freeaddrinfo(result);
        const sockaddr *to = reinterpret_cast<const sockaddr *>(&known.addr);

        kestrin_socket_t sock;
        if (family == AF_INET6) {
            sock = session->sock_v6;
        } else if (family == AF_INET) {
            sock = session->sock_v4;
            // STATIC and STUN candidates are the console's public side; under random allocation
            // only those are sent from every probe as well.
            bool is_public = c->type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC ||
                             c->type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
            if (session->random_allocation && is_public) {
                for (kestrin_socket_t &probe : run->probes) {
                    if (!KESTRIN_SOCKET_IS_VALID(probe)) continue;
                    if (sendto(probe, run->request, sizeof(run->request), MSG_NOSIGNAL, to, known.addr_len) < 0) {
                        KESTRIN_LOGW(log,
                                     "check_candidates: Sending request for socket %d failed for %s:%d with error, "
                                     "closing socket: %d",
                                     probe, c->addr, c->port, errno);
                        // A probe that fails to send is closed and left invalid, so later sends
                        // and the event setup skip it.
                        CloseSocket(&probe);
                    }
                }
            }
        } else {
            KESTRIN_LOGW(log, "Unsupported address family, skipping...");
            continue;
        }
        // A family whose offer socket is closed, such as IPv6 after a STUN offer, is skipped and
        // does not count as sent.
        if (!KESTRIN_SOCKET_IS_VALID(sock)) continue;
        if (sendto(sock, run->request, sizeof(run->request), MSG_NOSIGNAL, to, known.addr_len) < 0) {
            KESTRIN_LOGW(log, "check_candidates: Sending request failed for %s:%d (type %d) with error: %d", c->addr,
                         c->port, static_cast<int>(c->type), errno);
            continue;
        }
        // any turns true only when an offer socket sent; probe sends alone do not count, and with
        // no send at all the run ends with a network error.
        any = true;
    }
    return any;
}

// Resends the same request to every resolved candidate from the offer socket of its family; probes
// are not used again and send failures are only logged.
void ResendRequests(CheckRun *run) {
    KestrinHolepunchSession *session = run->session;
    for (CheckCandidate &known : run->known) {
        if (!known.resolved) continue;
        kestrin_socket_t sock;
        if (known.addr.ss_family == AF_INET)
            sock = session->sock_v4;
        else if (known.addr.ss_family == AF_INET6)
            sock = session->sock_v6;
        else {
            KESTRIN_LOGE(run->log,
                         "check_candidates: Got an address with an unsupported address family %d, skipping ...",
                         static_cast<int>(known.addr.ss_family));
            continue;
        }
        if (!KESTRIN_SOCKET_IS_VALID(sock)) continue;
        if (sendto(sock, run->request, sizeof(run->request), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&known.addr), known.addr_len) < 0)
            KESTRIN_LOGE(run->log, "check_candidates: Sending request failed for %s:%d with error: %d",
                         known.candidate.addr, known.candidate.port, errno);
    }
}

// Waits up to half a second for a readable socket; false when the loop itself failed.
bool WaitReadable(CheckRun *run) {
    // Reset first, so a wake by the timer can be told apart from a readable socket.
    run->readable = KESTRIN_INVALID_SOCKET;
    timeval tv{0, KESTRIN_HOLEPUNCH_CHECK_WAIT_US};
    // The dispatch returns at the first loopbreak, from either the timer after
    // KESTRIN_HOLEPUNCH_CHECK_WAIT_US microseconds or a readable socket.
    if (evtimer_add(run->timer, &tv) != 0 || event_base_dispatch(run->base) < 0) {
        KESTRIN_LOGE(run->log, "check_candidates: event_base_dispatch failed");
        return false;
    }
    // Removing the timer after a socket woke the loop keeps the old timeout out of the next
    // dispatch.
    evtimer_del(run->timer);
    return true;
}

// A response repeats the request's layout: type, both hashed ids, both sids and the request id
// copied from the request at offset 75. At 80 and 84 it adds the candidate's address and port
// XORed with the sids: with sid 0x1234 and peer_sid 0xabcd the address bytes are XORed with 12 34
// ab cd and the port with 0x1234. Only the first four address bytes are written, whatever the
// family.
void FillResponse(const KestrinHolepunchSession *session, const uint8_t *request, const uint8_t *addr_bytes,
                  uint16_t port, uint8_t *out) {
    memset(out, 0, KESTRIN_HOLEPUNCH_CHECK_SIZE);
    kestrin_store_be32(out, KESTRIN_HOLEPUNCH_CHECK_RESPONSE);
    memcpy(out + 4, session->local_hashed_id, KESTRIN_HOLEPUNCH_HASHED_ID_SIZE);
    memcpy(out + 36, session->peer_hashed_id, KESTRIN_HOLEPUNCH_HASHED_ID_SIZE);
    kestrin_store_be16(out + 68, session->sid);
    kestrin_store_be16(out + 70, session->peer_sid);
    memcpy(out + 75, request + 75, KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE);
    uint8_t sids[4];
    kestrin_store_be16(sids, session->sid);
    kestrin_store_be16(sids + 2, session->peer_sid);
    for (int i = 0; i < 4; i++) out[80 + i] = addr_bytes[i] ^ sids[i];
    kestrin_store_be16(out + 84, static_cast<uint16_t>(port ^ session->sid));
}

KestrinErrorCode BuildResponse(const KestrinHolepunchSession *session, const KestrinHolepunchCandidate *candidate,
                               const uint8_t *request, uint8_t *out, const char *func) {
    uint8_t addr_bytes[16] = {};
    // A text with a dot is parsed as IPv4, any other as IPv6; a failed parse gives INVALID_DATA
    // and nothing is sent.
    int family = strchr(candidate->addr, '.') ? AF_INET : AF_INET6;
    if (inet_pton(family, candidate->addr, addr_bytes) != 1) {
        KESTRIN_LOGE(session->log, "%s: inet_pton failed with error: %d\n", func, errno);
        return KESTRIN_ERR_INVALID_DATA;
    }
    FillResponse(session, request, addr_bytes, candidate->port, out);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode Choose(CheckRun *run, CheckCandidate *known, kestrin_socket_t sock,
                        const KestrinHolepunchCandidate *local_candidates, kestrin_socket_t *out_sock,
                        KestrinHolepunchCandidate *out_candidate) {
    KestrinHolepunchSession *session = run->session;
    KestrinLog *log = run->log;
    KestrinHolepunchCandidate *c = &known->candidate;
    // After connect, the socket sends only to the candidate and the kernel drops datagrams from
    // any other source.
    if (connect(sock, reinterpret_cast<const sockaddr *>(&known->addr), known->addr_len) != 0) {
        KESTRIN_LOGE(log, "check_candidates: Connecting socket failed for %s:%d with error %d", c->addr, c->port,
                     errno);
        return KESTRIN_ERR_NETWORK;
    }
    KESTRIN_LOGV(log, "Selected Candidate");
    kestrin_session_message_print_candidate(log, c);

    // The loop is done; its events go before the sockets they watch are closed.
    for (event *ev : run->events) event_free(ev);
    run->events.clear();
    // The chosen socket leaves the run's ownership.
    if (session->sock_v4 == sock) session->sock_v4 = KESTRIN_INVALID_SOCKET;
    if (session->sock_v6 == sock) session->sock_v6 = KESTRIN_INVALID_SOCKET;
    for (kestrin_socket_t &probe : run->probes)
        if (probe == sock) probe = KESTRIN_INVALID_SOCKET;
    CloseSocket(&session->sock_v4);
    CloseSocket(&session->sock_v6);
    for (kestrin_socket_t &probe : run->probes) CloseSocket(&probe);

    // On a failure of the answer phase the socket is closed here, since the caller then receives
    // none.
    KestrinErrorCode err = kestrin_holepunch_check_candidates_answer_requests(session, sock, c);
    // A timeout means the console sent no request in the phase; a request already answered in the
    // check loop is enough to keep the hole.
    if (err == KESTRIN_ERR_TIMEOUT && run->answered) err = KESTRIN_ERR_SUCCESS;
    if (err != KESTRIN_ERR_SUCCESS) {
        close(sock);
        return err;
    }

    KestrinHolepunchCandidate chosen = *c;
    bool use_local = chosen.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL ||
                     (chosen.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED && IsPrivateAddress(chosen.addr));
    const KestrinHolepunchCandidate *mine = &local_candidates[use_local ? 0 : 1];
    snprintf(chosen.addr_mapped, sizeof(chosen.addr_mapped), "%s", mine->addr);
    chosen.port_mapped = mine->port;
    *out_candidate = chosen;
    *out_sock = sock;
    return KESTRIN_ERR_SUCCESS;
}

}  // namespace

// Same layout as a response without the address and port, the rest zeroed; the request id at 75 is
// what ties a response to this run.
void kestrin_holepunch_check_request_build(const KestrinHolepunchSession *session,
                                           const uint8_t request_id[KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE],
                                           uint8_t out[KESTRIN_HOLEPUNCH_CHECK_SIZE]) {
    memset(out, 0, KESTRIN_HOLEPUNCH_CHECK_SIZE);
    kestrin_store_be32(out, KESTRIN_HOLEPUNCH_CHECK_REQUEST);
    memcpy(out + 4, session->local_hashed_id, KESTRIN_HOLEPUNCH_HASHED_ID_SIZE);
    memcpy(out + 36, session->peer_hashed_id, KESTRIN_HOLEPUNCH_HASHED_ID_SIZE);
    kestrin_store_be16(out + 68, session->sid);
    kestrin_store_be16(out + 70, session->peer_sid);
    memcpy(out + 75, request_id, KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE);
}

// Sends the response unconnected to the given address; a failed address parse returns
// INVALID_DATA, a failed send NETWORK.
KestrinErrorCode kestrin_holepunch_send_check_response(KestrinHolepunchSession *session, kestrin_socket_t sock,
                                                       const KestrinHolepunchCandidate *candidate, const sockaddr *addr,
                                                       socklen_t addr_len, const uint8_t *request) {
    uint8_t response[KESTRIN_HOLEPUNCH_CHECK_SIZE];
    KestrinErrorCode err = BuildResponse(session, candidate, request, response, "send_check_response");
    if (err != KESTRIN_ERR_SUCCESS) return err;
    if (sendto(sock, response, sizeof(response), MSG_NOSIGNAL, addr, addr_len) < 0) {
        KESTRIN_LOGE(session->log, "check_candidates: Sending confirmation failed for %s:%d with error: %d",
                     candidate->addr, candidate->port, errno);
        return KESTRIN_ERR_NETWORK;
    }
    KESTRIN_LOGI(session->log, "Sent response to %s:%d", candidate->addr, candidate->port);
    return KESTRIN_ERR_SUCCESS;
}

// For a socket already connected by Choose, so no address is given.
KestrinErrorCode kestrin_holepunch_send_check_response_connected(KestrinHolepunchSession *session,
                                                                 kestrin_socket_t sock,
                                                                 const KestrinHolepunchCandidate *candidate,
                                                                 const uint8_t *request) {
    uint8_t response[KESTRIN_HOLEPUNCH_CHECK_SIZE];
    KestrinErrorCode err = BuildResponse(session, candidate, request, response, "send_check_response_connected");
    if (err != KESTRIN_ERR_SUCCESS) return err;
    if (send(sock, response, sizeof(response), MSG_NOSIGNAL) < 0) {
        KESTRIN_LOGE(session->log, "check_candidates: Sending confirmation failed for %s:%d with error: %d",
                     candidate->addr, candidate->port, errno);
        return KESTRIN_ERR_NETWORK;
    }
    KESTRIN_LOGI(session->log, "Sent response to %s:%d", candidate->addr, candidate->port);
    return KESTRIN_ERR_SUCCESS;
}

// Answers the console's check requests on the connected socket until a whole wait passes in
// silence or KESTRIN_HOLEPUNCH_ANSWER_PHASE_MAX_MS runs out; success if at least one request was
// answered in the phase, TIMEOUT otherwise.
KestrinErrorCode kestrin_holepunch_check_candidates_answer_requests(KestrinHolepunchSession *session,
                                                                    kestrin_socket_t sock,
                                                                    const KestrinHolepunchCandidate *candidate) {
    KestrinLog *log = session->log;
    bool answered = false;
    uint64_t deadline = kestrin_time_now_monotonic_ms() + KESTRIN_HOLEPUNCH_ANSWER_PHASE_MAX_MS;
    for (;;) {
        // The library's stop cancels without the stop pipe; either ends the phase.
        if (kestrin_holepunch_cancel_pending(session)) {
            KESTRIN_LOGI(log, "check_candidates: canceled while answering requests");
            return KESTRIN_ERR_CANCELED;
        }
        uint64_t now = kestrin_time_now_monotonic_ms();
        if (now >= deadline) {
            KESTRIN_LOGW(log, "check_candidates: %s:%d still sends requests after %d ms, no longer answering",
                         candidate->addr, candidate->port, KESTRIN_HOLEPUNCH_ANSWER_PHASE_MAX_MS);
            return answered ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_TIMEOUT;
        }
        // The wait is the smaller of the normal wait and the time left, so the phase never
        // overruns its bound; a wait cut short this way times out into the deadline check.
        uint64_t wait_ms =
            deadline - now < KESTRIN_HOLEPUNCH_ANSWER_WAIT_MS ? deadline - now : KESTRIN_HOLEPUNCH_ANSWER_WAIT_MS;
        KestrinErrorCode err =
            kestrin_stop_pipe_select_single(&session->stop_pipe, sock, false, static_cast<int64_t>(wait_ms));
        if (err == KESTRIN_ERR_TIMEOUT) {
            // A whole wait of silence ends the phase; a wait cut short by the bound ends it above.
            if (wait_ms == KESTRIN_HOLEPUNCH_ANSWER_WAIT_MS)
                return answered ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_TIMEOUT;
            continue;
        }
        // Any other result of the wait, such as the stop pipe firing, is passed up.
        if (err != KESTRIN_ERR_SUCCESS) return err;
        uint8_t buf[KESTRIN_HOLEPUNCH_CHECK_SIZE];
        // MSG_TRUNC makes recv report a datagram's full length even when buf is smaller, so an
        // oversized datagram fails the size check below.
        ssize_t len = recv(sock, buf, sizeof(buf), MSG_TRUNC);
        if (len < 0) {
            KESTRIN_LOGE(log, "check_candidates: Receiving response from %s:%d failed with error: %d", candidate->addr,
                         candidate->port, errno);
            continue;
        }
        if (len != KESTRIN_HOLEPUNCH_CHECK_SIZE) {
            KESTRIN_LOGE(log, "check_candidates: Received request of unexpected size %zd from %s:%d", len,
                         candidate->addr, candidate->port);
            // Only the console can reach the connected socket, so a wrong size here ends the phase
            // instead of being skipped.
            return KESTRIN_ERR_NETWORK;
        }
        uint32_t type = CheckType(buf);
        if (type == KESTRIN_HOLEPUNCH_CHECK_RESPONSE) {
            KESTRIN_LOGI(log, "Received an extra response, ignoring....");
            continue;
        }
        if (type != KESTRIN_HOLEPUNCH_CHECK_REQUEST) {
            KESTRIN_LOGE(log, "check_candidates: Received response of unexpected type %u from %s:%d", type,
                         candidate->addr, candidate->port);
            kestrin_log_hexdump(log, KESTRIN_LOG_ERROR, buf, sizeof(buf));
            return KESTRIN_ERR_UNKNOWN;
        }
        err = kestrin_holepunch_send_check_response_connected(session, sock, candidate, buf);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        // One answered request turns a later silent wait into success.
        answered = true;
    }
}

// Sends one request to every console candidate, then loops: wait for any watched socket, resend on
// silence, answer the console's requests, and take the first response with this run's request id
// as the hole. Senders not in the list become DERIVED candidates. On success out_sock holds the
// connected socket, now the caller's; on every return CheckRun's destructor frees the events and
// closes the probes and the session's offer sockets.
KestrinErrorCode kestrin_holepunch_check_candidates(KestrinHolepunchSession *session,
                                                    const KestrinHolepunchCandidate *local_candidates,
                                                    const KestrinHolepunchCandidate *candidates, size_t count,
                                                    kestrin_socket_t *out_sock,
                                                    KestrinHolepunchCandidate *out_candidate) {
    CheckRun run;
    run.session = session;
    run.log = session->log;
    KestrinLog *log = session->log;

    // A fresh random request id per run keeps responses to an earlier run from being taken for
    // this one.
    kestrin_random_bytes(run.request_id, sizeof(run.request_id));
    kestrin_holepunch_check_request_build(session, run.request_id, run.request);

    // Probes are opened before the first round so that round can send from them too.
    if (session->random_allocation) OpenProbeSockets(&run);

    run.known.reserve(count + KESTRIN_HOLEPUNCH_DERIVED_MAX);
    for (size_t i = 0; i < count; i++) {
        CheckCandidate known{};
        known.candidate = candidates[i];
        run.known.push_back(known);
    }
    if (!SendFirstRound(&run)) return KESTRIN_ERR_NETWORK;

    run.base = event_base_new();
    if (!run.base) return KESTRIN_ERR_MEMORY;
    run.timer = evtimer_new(run.base, TimerCb, &run);
    if (!run.timer) return KESTRIN_ERR_MEMORY;
    bool any_socket = false;
    // Only valid sockets get events; with none at all there is nothing to wait on.
    for (kestrin_socket_t sock : {session->sock_v4, session->sock_v6}) {
        if (!KESTRIN_SOCKET_IS_VALID(sock)) continue;
        if (CandidateEventAdd(&run, sock) != KESTRIN_ERR_SUCCESS) return KESTRIN_ERR_MEMORY;
        any_socket = true;
    }
    for (kestrin_socket_t sock : run.probes) {
        if (!KESTRIN_SOCKET_IS_VALID(sock)) continue;
        if (CandidateEventAdd(&run, sock) != KESTRIN_ERR_SUCCESS) return KESTRIN_ERR_MEMORY;
        any_socket = true;
    }
    if (!any_socket) return KESTRIN_ERR_NETWORK;

    int resends = 0;
    for (;;) {
        // Checks against a console that never answers go on for seconds; a stop ends them here.
        if (CancelRequested(session)) {
            KESTRIN_LOGI(log, "check_candidates: canceled");
            return KESTRIN_ERR_CANCELED;
        }
        if (!WaitReadable(&run)) return KESTRIN_ERR_NETWORK;
        kestrin_socket_t sock = run.readable;
        // An invalid socket means the wait timed out: requests are resent, and once
        // KESTRIN_HOLEPUNCH_CHECK_RESENDS resends went unanswered the run fails with HOST_UNREACH,
        // after that many plus one waits.
        if (!KESTRIN_SOCKET_IS_VALID(sock)) {
            if (resends >= KESTRIN_HOLEPUNCH_CHECK_RESENDS) {
                KESTRIN_LOGE(log, "check_candidates: Waiting for candidate responses timed out");
                return KESTRIN_ERR_HOST_UNREACH;
            }
            resends++;
            KESTRIN_LOGI(log, "check_candidates: Resending requests to all candidates TRY %d... waiting for 1st response",
                         resends);
            ResendRequests(&run);
            continue;
        }
        // A readable socket that is not an offer socket has to be a probe; anything else ends the
        // run.
        if (sock != session->sock_v4 && sock != session->sock_v6) {
            if (!IsProbe(&run, sock)) {
                KESTRIN_LOGE(log, "check_candidates: Waiting loop returned but no socket has data!");
                return KESTRIN_ERR_UNKNOWN;
            }
            // The probe found its way back; it may now reach the console like any other socket.
            int ttl = 64;
            if (setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
                KESTRIN_LOGE(log, "setsockopt(IP_TTL) failed with error%d", errno);
                // The probe is closed; its event is still registered and is freed by the
                // destructor.
                for (kestrin_socket_t &probe : run.probes)
                    if (probe == sock) CloseSocket(&probe);
                return KESTRIN_ERR_UNKNOWN;
            }
        }

        uint8_t buf[KESTRIN_HOLEPUNCH_CHECK_SIZE];
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        // With MSG_TRUNC len is the datagram's real size, which the size check below compares with
        // the check size.
        ssize_t len = recvfrom(sock, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (len < 0) {
            KESTRIN_LOGE(log, "check_candidates: Receiving response failed with error: %d", errno);
            continue;
        }
        char from_text[KESTRIN_HOLEPUNCH_ADDR_SIZE];
        uint16_t from_port = 0;
        if (!SourceText(log, &from, from_text, sizeof(from_text), &from_port)) continue;

        // Matches by exact text and port, so the inet_ntop text must equal the candidate's text;
        // an address written differently counts as a new sender.
        CheckCandidate *known = nullptr;
        for (CheckCandidate &k : run.known) {
            if (k.candidate.port == from_port && strcmp(k.candidate.addr, from_text) == 0) {
                known = &k;
                break;
            }
        }
        if (!known) {
            // Past the cap, unknown senders are dropped; below it the push_back stays within the
            // reserved room, so earlier pointers into known remain valid.
            if (run.derived >= KESTRIN_HOLEPUNCH_DERIVED_MAX) {
                KESTRIN_LOGI(log, "check_candidates: Received more than %d extra candidates skipping this one",
                             KESTRIN_HOLEPUNCH_DERIVED_MAX);
                continue;
            }
            CheckCandidate derived{};
            SetCandidate(&derived.candidate, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, from_text, from_port);
            // IPv6 derived candidates get an all-zero IPv6 mapped text instead of 0.0.0.0.
            if (from.ss_family == AF_INET6)
                snprintf(derived.candidate.addr_mapped, sizeof(derived.candidate.addr_mapped), "0:0:0:0:0:0:0:0");
            derived.addr = from;
            derived.addr_len = from_len;
            derived.resolved = true;
            run.known.push_back(derived);
            run.derived++;
            known = &run.known.back();
            KESTRIN_LOGI(log, "check_candidates: Received new candidate at %s:%d", from_text, from_port);
        }
        KESTRIN_LOGV(log, "check_candidates: Received data from %s:%d", from_text, from_port);
        // A derived candidate can be any sender, so bad datagrams from one are skipped, while from
        // a listed candidate they end the run.
        bool derived = known->candidate.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED;

        if (len != KESTRIN_HOLEPUNCH_CHECK_SIZE) {
            if (derived) continue;
            KESTRIN_LOGE(log, "check_candidates: Received response of unexpected size %zd from %s:%d", len, from_text,
                         from_port);
            return KESTRIN_ERR_NETWORK;
        }

        uint32_t type = CheckType(buf);
        if (type == KESTRIN_HOLEPUNCH_CHECK_RESPONSE) {
            // A response carrying another request id, e.g. one to an earlier run, is logged in
            // full and skipped.
            if (memcmp(buf + 75, run.request_id, sizeof(run.request_id)) != 0) {
                KESTRIN_LOGE(log, "check_candidates: Received response with unexpected request ID from %s:%d",
                             from_text, from_port);
                KESTRIN_LOGE(log, "check_candidates: Request ID expected:");
                kestrin_log_hexdump(log, KESTRIN_LOG_ERROR, run.request_id, sizeof(run.request_id));
                KESTRIN_LOGE(log, "check_candidates: Request ID received:");
                kestrin_log_hexdump(log, KESTRIN_LOG_ERROR, buf + 75, KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE);
                KESTRIN_LOGE(log, "check_candidates: Full response received:");
                kestrin_log_hexdump(log, KESTRIN_LOG_ERROR, buf, sizeof(buf));
                continue;
            }
            known->responses++;
            KESTRIN_LOGV(log, "Received response %d", known->responses);
            // The first matching response decides: Choose takes the socket over and the run ends
            // with whatever Choose returns.
            return Choose(&run, known, sock, local_candidates, out_sock, out_candidate);
        }
        if (type == KESTRIN_HOLEPUNCH_CHECK_REQUEST) {
            KESTRIN_LOGI(log, "Responding to request");
            // The answer goes out on the socket the request came in on, to its sender; a failed
            // answer ends the run only for listed candidates.
            KestrinErrorCode err = kestrin_holepunch_send_check_response(
                session, sock, &known->candidate, reinterpret_cast<sockaddr *>(&from), from_len, buf);
            if (err != KESTRIN_ERR_SUCCESS && !derived) return err;
            run.answered = true;
            // A derived sender got no request in the first round, and under random allocation the
            // guessed ports may have missed, so a request goes straight back to the sender until
            // it has responded.
            if ((session->random_allocation || derived) && known->responses == 0) {
                if (sendto(sock, run.request, sizeof(run.request), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from),
                           from_len) < 0) {
                    KESTRIN_LOGE(log, "check_candidates: Sending request failed for %s:%d with error: %d", from_text,
                                 from_port, errno);
                    return KESTRIN_ERR_NETWORK;
                }
            }
            continue;
        }
        KESTRIN_LOGE(log, "check_candidates: Received response of unexpected type %u from %s:%d", type, from_text,
                     from_port);
        kestrin_log_hexdump(log, KESTRIN_LOG_ERROR, buf, sizeof(buf));
        // For a derived candidate an unknown type is dropped and the loop goes on.
        if (!derived) return KESTRIN_ERR_UNKNOWN;
    }
}

// Predicts the next KESTRIN_HOLEPUNCH_PREDICTED_PORTS ports of a NAT with a fixed increment, each
// step taken from the previous prediction; from 5000 with increment 2 they are 5002, 5004 and so
// on.
void kestrin_holepunch_predicted_ports(uint16_t stun_port, int32_t increment,
                                       uint16_t out[KESTRIN_HOLEPUNCH_PREDICTED_PORTS]) {
    int32_t prev = stun_port;
    for (int i = 0; i < KESTRIN_HOLEPUNCH_PREDICTED_PORTS; i++) {
        int32_t q = prev + increment;
        int32_t port;
        // A step that falls below 1024 from 1025 or above adds 64511, so 1023 becomes 65534; a
        // non-positive one adds 65535; one past 65535 subtracts 64511, so 65537 becomes 1026.
        if (q < 1024 && prev >= 1025)
            port = q + 64511;
        else if (q <= 0)
            port = q + 65535;
        else if (q >= 65536)
            port = q - 64511;
        else
            port = q;
        out[i] = static_cast<uint16_t>(port);
        prev = port;
    }
}

uint16_t kestrin_holepunch_guess_port(uint16_t stun_port, int32_t i) {
    // Guess 0 is the STUN port itself, lifted by 64511 when it is below 1024.
    if (i == 0) return static_cast<uint16_t>(stun_port >= 1024 ? stun_port : stun_port + 64511);
    // Odd i steps up and even i steps down, walking outward: from 40000, guesses 1 to 4 are 40001,
    // 39999, 40002 and 39998. Results of 65536 or more are lowered by 16384 and results below 1024
    // lifted by 64511.
    int32_t d = (i % 2) ? (i + 1) / 2 : -(i / 2);
    int32_t q = stun_port + d;
    if (q >= 65536) return static_cast<uint16_t>(q - 16384);
    if (q >= 1024) return static_cast<uint16_t>(q);
    return static_cast<uint16_t>(q + 64511);
}

void kestrin_holepunch_find_local_address(KestrinHolepunchSession *session, KestrinHolepunchCandidate *candidate) {
    std::vector<platform::AdapterAddress> adapters;
    // On a failed listing the candidate keeps the address it had, e.g. empty for a fresh LOCAL
    // candidate.
    if (!platform::ListAdapters(adapters)) {
        KESTRIN_LOGE(session->log, "GetAdaptersInfo failed with error: %d\n", errno);
        return;
    }
    bool found = false;
    for (const platform::AdapterAddress &adapter : adapters) {
        if (adapter.kind != platform::AdapterKind::Ethernet && adapter.kind != platform::AdapterKind::Wireless)
            continue;
        if (adapter.address.empty() || adapter.address == "0.0.0.0") continue;
        snprintf(candidate->addr, sizeof(candidate->addr), "%s", adapter.address.c_str());
        found = true;
        // Wi-Fi wins at once; a later adapter replaces an Ethernet address.
        if (adapter.kind == platform::AdapterKind::Wireless) break;
    }
    // With nothing found the candidate's address is left unchanged.
    if (!found) KESTRIN_LOGE(session->log, "Couldn't find a valid local address!");
}

namespace {

// Common failure exit of create_offer: closes both offer sockets so no half-made offer keeps them,
// and frees the candidate pair and the offer, each passed as null where not yet made.
KestrinErrorCode FailOffer(KestrinHolepunchSession *session, KestrinHolepunchCandidate *candidates,
                           KestrinHolepunchMessage *offer, KestrinErrorCode err) {
    CloseSocket(&session->sock_v4);
    CloseSocket(&session->sock_v6);
    free(candidates);
    kestrin_session_message_free(offer);
    return err;
}

}  // namespace

KestrinErrorCode kestrin_holepunch_session_create_offer(KestrinHolepunchSession *session) {
    KestrinLog *log = session->log;
    // A leftover offer or candidate pair means an earlier offer was never punched; both are
    // dropped with a warning.
    if (session->pending_offer) {
        KESTRIN_LOGW(log, "Overwriting previously unsent offer message. Make sure you're punching the control hole "
                          "before the data hole!");
        kestrin_session_message_free(session->pending_offer);
        session->pending_offer = nullptr;
    }
    if (session->local_candidates) {
        KESTRIN_LOGW(log, "Overwriting previously unused message. Make sure you're punching the control hole before "
                          "the data hole!");
        free(session->local_candidates);
        session->local_candidates = nullptr;
    }
    // Sockets of an earlier offer that never got to a check would otherwise leak.
    CloseSocket(&session->sock_v4);
    CloseSocket(&session->sock_v6);

    int one = 1;
    // The IPv4 socket takes a system-chosen port, read back with getsockname; the IPv6 socket is
    // then bound to the same number, so every candidate shares one local port.
    session->sock_v4 = socket(AF_INET, SOCK_DGRAM, 0);
    if (!KESTRIN_SOCKET_IS_VALID(session->sock_v4)) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Creating ipv4 socket failed");
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    if (setsockopt(session->sock_v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEADDR) for ipv4 socket failed with error%d",
                     errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    if (bind(session->sock_v4, reinterpret_cast<sockaddr *>(&any4), sizeof(any4)) != 0) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Binding ipv4 socket failed with error %d", errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    socklen_t any4_len = sizeof(any4);
    if (getsockname(session->sock_v4, reinterpret_cast<sockaddr *>(&any4), &any4_len) != 0) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Getting ipv4 socket name failed with error %d", errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    uint16_t local_port = ntohs(any4.sin_port);

    session->sock_v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    if (!KESTRIN_SOCKET_IS_VALID(session->sock_v6)) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Creating ipv6 socket failed with error %d", errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    if (setsockopt(session->sock_v6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEADDR) for ipv6 socket failed with error %d",
                     errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(local_port);
    if (bind(session->sock_v6, reinterpret_cast<sockaddr *>(&any6), sizeof(any6)) != 0) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Binding ipv6 socket failed with error %d", errno);
        return FailOffer(session, nullptr, nullptr, KESTRIN_ERR_UNKNOWN);
    }

    // This id is replaced by a fresh one when PunchSteps sends the offer.
    uint16_t req_id = static_cast<uint16_t>(session->next_request_id++);
    // The first offer's port is recorded as the control port and any later one as the data port,
    // matching the control-before-data order PunchSteps requires.
    if (session->upnp_ctrl_port == 0)
        session->upnp_ctrl_port = local_port;
    else
        session->upnp_data_port = local_port;

    auto *offer = static_cast<KestrinHolepunchMessage *>(calloc(1, sizeof(KestrinHolepunchMessage)));
    auto *request = static_cast<KestrinHolepunchConnRequest *>(calloc(1, sizeof(KestrinHolepunchConnRequest)));
    if (!offer || !request) {
        free(request);
        return FailOffer(session, nullptr, offer, KESTRIN_ERR_MEMORY);
    }
    offer->conn_request = request;
    request->sid = session->sid;
    request->peer_sid = session->peer_sid;
    request->nat_type = 2;
    memcpy(request->local_hashed_id, session->local_hashed_id, sizeof(request->local_hashed_id));

    KestrinHolepunchCandidate stun_c, static_c, local_c;
    // The public candidates start empty, to be filled by UPnP or STUN; the LOCAL one carries the
    // bound port.
    SetCandidate(&stun_c, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "", 0);
    SetCandidate(&static_c, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", 0);
    SetCandidate(&local_c, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "", local_port);
    std::vector<KestrinHolepunchCandidate> list;

    bool upnp_done = false;
    kestrin_mutex_lock(&session->state_mutex);
    // Read under the state lock the UPnP helper was given at session init.
    uint32_t upnp_state = session->upnp.state;
    kestrin_mutex_unlock(&session->state_mutex);
    // With a gateway the LAN address comes from UPnP and the bound port is mapped to itself; STUN
    // is skipped only when both the mapping and the external address were had.
    if (upnp_state == KESTRIN_UPNP_STATE_GATEWAY_FOUND) {
        snprintf(local_c.addr, sizeof(local_c.addr), "%s", session->upnp.lan_addr);
        if (kestrin_upnp_add_mapping(log, &session->upnp, local_port, local_port)) {
            KESTRIN_LOGI(log, "holepunch_session_create_offer: Added local UPNP port mapping to port %u", local_port);
            char external[KESTRIN_UPNP_ADDR_SIZE] = "";
            if (kestrin_upnp_get_external_address(log, session->upnp.urls, session->upnp.data, external)) {
                snprintf(static_c.addr, sizeof(static_c.addr), "%s", external);
                upnp_done = true;
            }
        } else {
            KESTRIN_LOGE(log, "holepunch_session_create_offer: Adding upnp port mapping failed");
        }
    } else {
        // Without a gateway the LAN address comes from the adapter list.
        kestrin_holepunch_find_local_address(session, &local_c);
    }
    snprintf(session->client_addr, sizeof(session->client_addr), "%s", local_c.addr);

    if (upnp_done) {
        list = {static_c, local_c};
    } else {
        char stun_addr[KESTRIN_STUN_ADDR_SIZE] = "";
        uint16_t stun_port = 0;
        // STUN waits poll cancel_pending, so a stop or cancel ends them early without taking the
        // cancel.
        const KestrinStunCancel cancel = {kestrin_holepunch_cancel_pending, session};
        const std::string list_url = kestrin_stun_server_list_url();
        // STUN runs on sock_v4 itself, so the public port it reports belongs to our bound socket;
        // it also sets the allocation increment and whether allocation is random, and it may close
        // the socket.
        bool stun_ok = kestrin_stun_get_client_addr_remote(
            log, list_url.c_str(), session->stun_servers, &session->stun_servers_count,
            &session->allocation_increment, &session->random_allocation, stun_addr, &stun_port, &session->sock_v4,
            &cancel);
        if (stun_ok) {
            snprintf(stun_c.addr, sizeof(stun_c.addr), "%s", stun_addr);
            stun_c.port = stun_port;
            snprintf(static_c.addr, sizeof(static_c.addr), "%s", stun_addr);
            int32_t e = session->allocation_increment;
            bool forced = false;
            // Increment 0 with a public port unlike ours means the port is rewritten; only with
            // force_random_allocation is that treated as random allocation with increment 1.
            if (e == 0 && local_port != stun_port && session->force_random_allocation) {
                KESTRIN_LOGI(log,
                             "holepunch_session_create_offer: Port rewriting NAT detected (local_port %u != stun_port "
                             "%u with increment 0), forcing random allocation with %d guesses",
                             local_port, stun_port, session->guesses);
                session->random_allocation = true;
                session->allocation_increment = 1;
                forced = true;
            }
            // Random allocation lists session->guesses ports around the STUN port (75 by default),
            // then the static and local candidates.
            if ((e != 0 && session->random_allocation) || forced) {
                int n = session->guesses;
                if (!forced) KESTRIN_LOGI(log, "Initiating random allocation guesses with %d guesses", n);
                for (int i = 0; i < n; i++) {
                    KestrinHolepunchCandidate c = stun_c;
                    c.port = kestrin_holepunch_guess_port(stun_port, i);
                    list.push_back(c);
                }
                list.push_back(static_c);
                list.push_back(local_c);
            } else if (e != 0) {
                uint16_t ports[KESTRIN_HOLEPUNCH_PREDICTED_PORTS];
                kestrin_holepunch_predicted_ports(stun_port, e, ports);
                for (uint16_t port : ports) {
                    KestrinHolepunchCandidate c = stun_c;
                    c.port = port;
                    list.push_back(c);
                }
                list.push_back(static_c);
                list.push_back(local_c);
            } else if (local_port == stun_port) {
                list = {static_c, local_c};
            } else {
                list = {stun_c, static_c, local_c};
            }
        } else {
            KESTRIN_LOGE(log, "holepunch_session_create_offer: Could not get remote address from STUN");
        }
        // Checked before stun_ok, so a socket STUN closed is reported as such.
        if (!KESTRIN_SOCKET_IS_VALID(session->sock_v4)) {
            KESTRIN_LOGE(log, "holepunch_session_create_offer: STUN caused socket to close due to error");
            return FailOffer(session, nullptr, offer, KESTRIN_ERR_UNKNOWN);
        }
        // A zero SO_RCVTIMEO removes any receive timeout left on the socket, e.g. from the STUN
        // exchange.
        timeval no_timeout{0, 0};
        if (setsockopt(session->sock_v4, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof(no_timeout)) != 0) {
            KESTRIN_LOGE(log, "holepunch_session_create_offer: Failed to unset socket timeout, error was %d", errno);
            return FailOffer(session, nullptr, offer, KESTRIN_ERR_UNKNOWN);
        }
        if (!stun_ok) {
            KESTRIN_LOGE(log, "holepunch_session_create_offer: Could not get remote address");
            return FailOffer(session, nullptr, offer, KESTRIN_ERR_UNKNOWN);
        }
        KESTRIN_LOGI(log,
                     "holepunch_session_create_offer: IPV6 NOT supported by your PlayStation console. Skipping IPV6 "
                     "connection");
        // Without UPnP the IPv6 socket is closed and the offer is IPv4 only.
        CloseSocket(&session->sock_v6);
    }

    // Both sockets turn non-blocking before the check loop, which reads them only after libevent
    // reports data.
    if (!SetNonBlocking(session->sock_v4)) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Failed to set ipv4 socket to non-blocking: %s",
                     strerror(errno));
        return FailOffer(session, nullptr, offer, KESTRIN_ERR_UNKNOWN);
    }
    if (KESTRIN_SOCKET_IS_VALID(session->sock_v6) && !SetNonBlocking(session->sock_v6)) {
        KESTRIN_LOGE(log, "holepunch_session_create_offer: Failed to set ipv6 socket to non-blocking: %s",
                     strerror(errno));
        return FailOffer(session, nullptr, offer, KESTRIN_ERR_UNKNOWN);
    }

    // STATIC candidates get the bound port, both in the list and in the pair kept for Choose.
    static_c.port = local_port;
    for (KestrinHolepunchCandidate &c : list)
        if (c.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC) c.port = local_port;
    // The list is copied into the request, the pair is kept separately; on success both the offer
    // and the pair pass to the session, which frees them after the punch.
    request->candidates = static_cast<KestrinHolepunchCandidate *>(malloc(list.size() * sizeof(KestrinHolepunchCandidate)));
    auto *pair = static_cast<KestrinHolepunchCandidate *>(malloc(2 * sizeof(KestrinHolepunchCandidate)));
    if (!request->candidates || !pair) return FailOffer(session, pair, offer, KESTRIN_ERR_MEMORY);
    memcpy(request->candidates, list.data(), list.size() * sizeof(KestrinHolepunchCandidate));
    request->num_candidates = list.size();
    // pair[0] is the LOCAL candidate and pair[1] the STATIC one; Choose picks between them by the
    // chosen candidate's type.
    pair[0] = local_c;
    pair[1] = static_c;
    offer->action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER;
    offer->req_id = req_id;
    offer->error = 0;
    session->local_candidates = pair;
    session->pending_offer = offer;
    return KESTRIN_ERR_SUCCESS;
}

namespace {

// The Link adapters give the generic session-message code the session's queue, cancel flag and
// HTTP sender through one user pointer.
KestrinErrorCode LinkWaitForNotification(void *user, uint32_t type_mask, uint64_t timeout_ms,
                                         KestrinHolepunchNotification **out) {
    return kestrin_holepunch_wait_for_notification(static_cast<KestrinHolepunchSession *>(user), out, type_mask,
                                                   timeout_ms);
}

// The JSON stays owned by the notification; no reference is taken.
json_object *LinkNotificationJson(void *, KestrinHolepunchNotification *notification) { return notification->json; }

void LinkRemoveNotification(void *user, KestrinHolepunchNotification *notification) {
    kestrin_holepunch_remove_notification(static_cast<KestrinHolepunchSession *>(user), notification);
}

bool LinkTakeCancel(void *user) {
    return kestrin_holepunch_session_take_cancel(static_cast<KestrinHolepunchSession *>(user));
}

void LinkLockQueue(void *user) { kestrin_mutex_lock(&static_cast<KestrinHolepunchSession *>(user)->notif_mutex); }
void LinkUnlockQueue(void *user) { kestrin_mutex_unlock(&static_cast<KestrinHolepunchSession *>(user)->notif_mutex); }

KestrinErrorCode LinkSendMessage(void *user, const KestrinHolepunchMessage *message, bool short_form) {
    return kestrin_psn_http_send_session_message(static_cast<KestrinHolepunchSession *>(user), message, short_form);
}

// Frees a console message whose notification is still queued, and the notification with it.
void DropConsoleMessage(KestrinSessionMessageLink *link, KestrinHolepunchMessage *message) {
    if (!message) return;
    // The notification pointer is read before the message is freed under the queue lock, and
    // removed only after that lock is let go.
    KestrinHolepunchNotification *notification = message->notification;
    link->lock_queue(link->user);
    kestrin_session_message_free(message);
    link->unlock_queue(link->user);
    if (notification) link->remove_notification(link->user, notification);
}

// Answers a console message with a RESULT of the same request id, in the short form.
KestrinErrorCode Acknowledge(KestrinSessionMessageLink *link, const KestrinHolepunchMessage *message) {
    KestrinHolepunchMessage ack{};
    ack.action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT;
    ack.req_id = message->req_id;
    KestrinErrorCode err = link->send_message(link->user, &ack, true);
    if (err != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(link->log, "kestrin_holepunch_session_punch_holes: Couldn't send holepunch session message");
    return err;
}

KestrinErrorCode PunchCanceled(KestrinLog *log) {
    KESTRIN_LOGI(log, "kestrin_holepunch_session_punch_holes: canceled");
    return KESTRIN_ERR_CANCELED;
}

KestrinErrorCode PunchSteps(KestrinHolepunchSession *session, KestrinHolepunchPortType type,
                            KestrinSessionMessageLink *link, KestrinHolepunchMessage **console_offer,
                            KestrinHolepunchMessage **console_accept) {
    KestrinLog *log = session->log;
    bool ctrl = type == KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL;

    // The state is read once under the lock: the control hole needs customData1, the data hole an
    // established control hole.
    kestrin_mutex_lock(&session->state_mutex);
    uint32_t state = session->state;
    kestrin_mutex_unlock(&session->state_mutex);
    if (ctrl && !(state & KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED)) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: customData1 not received yet.");
        return KESTRIN_ERR_UNKNOWN;
    }
    if (!ctrl && !(state & KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED)) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Control port not open yet.");
        return KESTRIN_ERR_UNKNOWN;
    }
    // create_offer must have run for this hole.
    if (!session->pending_offer || !session->local_candidates) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: No offer created for this hole.");
        return KESTRIN_ERR_UNINITIALIZED;
    }

    // The console's OFFER comes first; its hashed id and sid go into every check datagram built
    // from here on.
    KestrinErrorCode err = kestrin_session_message_wait(link, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, console_offer);
    if (err == KESTRIN_ERR_CANCELED) return PunchCanceled(log);
    if (err == KESTRIN_ERR_TIMEOUT) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Timed out waiting for OFFER holepunch session message.");
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Failed to wait for OFFER holepunch session message.");
        return err;
    }
    const KestrinHolepunchConnRequest *console_request = (*console_offer)->conn_request;
    if (!console_request) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Failed to wait for OFFER holepunch session message.");
        return KESTRIN_ERR_INVALID_DATA;
    }
    memcpy(session->peer_hashed_id, console_request->local_hashed_id, sizeof(session->peer_hashed_id));
    session->peer_sid = static_cast<uint16_t>(console_request->sid);
    kestrin_mutex_lock(&session->state_mutex);
    session->state |= ctrl ? KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED : KESTRIN_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED;
    kestrin_holepunch_log_session_state(session);
    kestrin_mutex_unlock(&session->state_mutex);

    err = Acknowledge(link, *console_offer);
    if (err != KESTRIN_ERR_SUCCESS) return err;

    if (CancelRequested(session)) return PunchCanceled(log);
    // A fresh request id at sending time lets its ACK be matched.
    session->pending_offer->req_id = static_cast<uint16_t>(session->next_request_id++);
    kestrin_session_message_send_offer(link, session->pending_offer);
    err = kestrin_session_message_wait_ack(link, session->pending_offer->req_id);
    if (err == KESTRIN_ERR_CANCELED) return PunchCanceled(log);
    if (err == KESTRIN_ERR_TIMEOUT) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer.");
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Failed to wait for ACK of our connection offer.");
        return err;
    }

    kestrin_psn_http_check_session(session, true);
    for (uint64_t i = 0; i < console_request->num_candidates; i++)
        kestrin_session_message_print_candidate(log, &console_request->candidates[i]);
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    // On success sock is the connected hole and chosen carries our mapped side.
    err = kestrin_holepunch_check_candidates(session, session->local_candidates, console_request->candidates,
                                             static_cast<size_t>(console_request->num_candidates), &sock, &chosen);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Failed to find reachable candidate for %s connection.",
                     ctrl ? "control" : "data");
        return err;
    }

    // From here on the chosen socket is ours to close until it is stored in the session.
    auto fail = [&](KestrinErrorCode code) {
        close(sock);
        return code;
    };
    if (CancelRequested(session)) return fail(PunchCanceled(log));
    // The ACCEPT names the chosen candidate; next_request_id advances whether or not sending
    // worked.
    err = kestrin_session_message_send_accept(link, session->sid, session->peer_sid,
                                              static_cast<uint16_t>(session->next_request_id), &chosen);
    session->next_request_id++;
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Failed to send ACCEPT message.");
        return fail(err);
    }

    if (CancelRequested(session)) return fail(PunchCanceled(log));
    // The console's ACCEPT is awaited next; a cancel seen here ends the punch like any other
    // failure.
    err = kestrin_session_message_wait(link, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT, console_accept);
    if (err == KESTRIN_ERR_TIMEOUT) {
        KESTRIN_LOGE(log, "kestrin_holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message.");
        return fail(err);
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log,
                     "kestrin_holepunch_session_punch_holes: Failed to wait for ACCEPT or OFFER holepunch session message.");
        return fail(err);
    }
    err = Acknowledge(link, *console_accept);
    if (err != KESTRIN_ERR_SUCCESS) return fail(err);

    if (CancelRequested(session)) return fail(PunchCanceled(log));
    snprintf(session->console_addr, sizeof(session->console_addr), "%s", chosen.addr);
    kestrin_mutex_lock(&session->state_mutex);
    // The socket is stored under the state lock and waiters on state_cond are woken; from here the
    // session owns it, so the later exits return without closing it.
    if (ctrl) {
        session->state |= KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED;
        session->ctrl_sock = sock;
        session->console_ctrl_port = chosen.port;
        KESTRIN_LOGV(log, "kestrin_holepunch_session_punch_holes: Control connection established.");
    } else {
        session->state |= KESTRIN_HOLEPUNCH_STATE_DATA_ESTABLISHED;
        session->data_sock = sock;
        KESTRIN_LOGV(log, "kestrin_holepunch_session_punch_holes: Data connection established.");
    }
    kestrin_cond_broadcast(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);

    if (CancelRequested(session)) return PunchCanceled(log);
    // A second answer phase on the stored socket; a timeout here is not an error.
    err = kestrin_holepunch_check_candidates_answer_requests(session, sock, &chosen);
    if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT) {
        KESTRIN_LOGE(log, "Sending extra request to ps failed");
        return err;
    }
    kestrin_mutex_lock(&session->state_mutex);
    kestrin_holepunch_log_session_state(session);
    kestrin_mutex_unlock(&session->state_mutex);
    return KESTRIN_ERR_SUCCESS;
}

}  // namespace

// Fills every callback of the link with this file's adapters, all bound to this session.
void kestrin_holepunch_session_message_link(KestrinHolepunchSession *session, KestrinSessionMessageLink *link) {
    link->log = session->log;
    link->user = session;
    link->wait_for_notification = LinkWaitForNotification;
    link->notification_json = LinkNotificationJson;
    link->remove_notification = LinkRemoveNotification;
    link->take_cancel = LinkTakeCancel;
    link->lock_queue = LinkLockQueue;
    link->unlock_queue = LinkUnlockQueue;
    link->send_message = LinkSendMessage;
}

// Runs the steps, then always drops the console's messages and our offer, so create_offer must run
// again before the next hole; on failure the offer sockets are closed as well.
KestrinErrorCode kestrin_holepunch_session_punch_holes_link(KestrinHolepunchSession *session,
                                                            KestrinHolepunchPortType type,
                                                            KestrinSessionMessageLink *link) {
    KestrinHolepunchMessage *console_offer = nullptr, *console_accept = nullptr;
    KestrinErrorCode err = PunchSteps(session, type, link, &console_offer, &console_accept);
    DropConsoleMessage(link, console_offer);
    DropConsoleMessage(link, console_accept);
    kestrin_holepunch_session_free_offer(session);
    if (err != KESTRIN_ERR_SUCCESS) {
        CloseSocket(&session->sock_v4);
        CloseSocket(&session->sock_v6);
    }
    return err;
}

KestrinErrorCode kestrin_holepunch_session_punch_holes(KestrinHolepunchSession *session,
                                                       KestrinHolepunchPortType type) {
    // Builds a link to this session for a caller that has none of its own.
    KestrinSessionMessageLink link{};
    kestrin_holepunch_session_message_link(session, &link);
    return kestrin_holepunch_session_punch_holes_link(session, type, &link);
}
