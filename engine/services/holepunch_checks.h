// Hole punching of internet play: the offer of this side's candidates, the exchange of offers with
// the console through session messages, and the check datagrams sent to each other's candidates
// until one pair answers. The socket that gets a valid answer becomes the control or data socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/socket.h"
#include "services/holepunch.h"
#include "services/session_message.h"

#define KESTRIN_HOLEPUNCH_CHECK_SIZE 88
#define KESTRIN_HOLEPUNCH_CHECK_REQUEST 0x06000000u
#define KESTRIN_HOLEPUNCH_CHECK_RESPONSE 0x07000000u
#define KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE 5
#define KESTRIN_HOLEPUNCH_CHECK_RESENDS 20
#define KESTRIN_HOLEPUNCH_CHECK_WAIT_US 500000
#define KESTRIN_HOLEPUNCH_ANSWER_WAIT_MS 1000
// The answering phase ends after 1 s of silence; a console that never falls silent is answered
// this long at most.
#define KESTRIN_HOLEPUNCH_ANSWER_PHASE_MAX_MS 10000
#define KESTRIN_HOLEPUNCH_DERIVED_MAX 3
#define KESTRIN_HOLEPUNCH_PREDICTED_PORTS 8

// Opens the offer sockets and builds this side's candidates, local pair and pending OFFER for the
// next hole.
KestrinErrorCode kestrin_holepunch_session_create_offer(KestrinHolepunchSession *session);

// The OFFER exchange and the candidate checks of one hole, with the session's own messaging (its
// notification queue and the session manager's message request).
KestrinErrorCode kestrin_holepunch_session_punch_holes(KestrinHolepunchSession *session,
                                                       KestrinHolepunchPortType type);
// The same over a given message link.
KestrinErrorCode kestrin_holepunch_session_punch_holes_link(KestrinHolepunchSession *session,
                                                            KestrinHolepunchPortType type,
                                                            KestrinSessionMessageLink *link);
// Fills in the link through which the session exchanges its messages.
void kestrin_holepunch_session_message_link(KestrinHolepunchSession *session, KestrinSessionMessageLink *link);

// Checks the console's candidates from the session's offer sockets. On success *out_sock is the
// chosen socket (connected to the console's candidate, now the caller's) and *out_candidate the
// chosen candidate with this side's mapped address.
KestrinErrorCode kestrin_holepunch_check_candidates(KestrinHolepunchSession *session,
                                                    const KestrinHolepunchCandidate *local_candidates,
                                                    const KestrinHolepunchCandidate *candidates, size_t count,
                                                    kestrin_socket_t *out_sock,
                                                    KestrinHolepunchCandidate *out_candidate);

// Answers the console's check requests on the chosen socket until it has been silent for a second:
// KESTRIN_ERR_SUCCESS when a request was answered, KESTRIN_ERR_TIMEOUT when none came.
KestrinErrorCode kestrin_holepunch_check_candidates_answer_requests(KestrinHolepunchSession *session,
                                                                    kestrin_socket_t sock,
                                                                    const KestrinHolepunchCandidate *candidate);

// The check response to a request (KESTRIN_HOLEPUNCH_CHECK_SIZE bytes), to the candidate by sendto
// or on the connected socket.
KestrinErrorCode kestrin_holepunch_send_check_response(KestrinHolepunchSession *session, kestrin_socket_t sock,
                                                       const KestrinHolepunchCandidate *candidate, const sockaddr *addr,
                                                       socklen_t addr_len, const uint8_t *request);
KestrinErrorCode kestrin_holepunch_send_check_response_connected(KestrinHolepunchSession *session,
                                                                 kestrin_socket_t sock,
                                                                 const KestrinHolepunchCandidate *candidate,
                                                                 const uint8_t *request);

// The LAN address of the LOCAL candidate, from the adapter list; left empty when none is usable.
void kestrin_holepunch_find_local_address(KestrinHolepunchSession *session, KestrinHolepunchCandidate *candidate);

// The ports offered for a NAT that allocates with a fixed increment e, starting after stun_port.
void kestrin_holepunch_predicted_ports(uint16_t stun_port, int32_t increment,
                                       uint16_t out[KESTRIN_HOLEPUNCH_PREDICTED_PORTS]);
// Guess i of a NAT that allocates at random, around stun_port.
uint16_t kestrin_holepunch_guess_port(uint16_t stun_port, int32_t i);

// The check request: type, hashed ids and sids of both sides, and the run's request id.
void kestrin_holepunch_check_request_build(const KestrinHolepunchSession *session,
                                           const uint8_t request_id[KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE],
                                           uint8_t out[KESTRIN_HOLEPUNCH_CHECK_SIZE]);
