// The operations of a hole-punch session in the order internet play makes them: the PSN session's
// creation over the push websocket, the console's start, the waits for push notifications, the
// cancel that any thread may issue, and the accessors through which the session library takes the
// punched holes. The record itself lives in holepunch.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/socket.h"
#include "services/holepunch.h"
#include "services/holepunch_checks.h"

#define KESTRIN_HOLEPUNCH_WS_OPEN_WAIT_MS 30000
#define KESTRIN_HOLEPUNCH_NOTIFICATION_WAIT_MS 30000
#define KESTRIN_HOLEPUNCH_DELETION_WAIT_MS 3000
#define KESTRIN_HOLEPUNCH_CUSTOMDATA1_TEXT_SIZE 32
#define KESTRIN_HOLEPUNCH_CUSTOMDATA1_MAX 20
#define KESTRIN_HOLEPUNCH_WS_THREAD_NAME "Kestrin Holepunch WS"

// Opens the push websocket and creates the PSN session; returns once the session manager has
// reported both the session and this client as its member.
KestrinErrorCode kestrin_holepunch_session_create(KestrinHolepunchSession *session);

// Starts the console (PS5: the start command for console_duid; PS4: the wake-up of the account's
// main PS4) and returns once it has joined and published its customData1.
KestrinErrorCode kestrin_holepunch_session_start(KestrinHolepunchSession *session,
                                                 const uint8_t console_duid[KESTRIN_HOLEPUNCH_DUID_SIZE], bool ps5);

// From any thread. The cancel flag makes exactly one waiting or later cancel check return
// KESTRIN_ERR_CANCELED; stop_websocket also ends the websocket thread.
void kestrin_holepunch_session_cancel(KestrinHolepunchSession *session, bool stop_websocket);

// The leave, wait for the deletion and the websocket thread's end that fini runs before it frees
// the record. Called by kestrin_holepunch_session_fini.
void kestrin_holepunch_session_leave(KestrinHolepunchSession *session);

// Ends the websocket thread when it was started and joins it.
void kestrin_holepunch_stop_websocket_thread(KestrinHolepunchSession *session);

// Waits up to timeout_ms for a queued notification whose type has a bit of type_mask. The node
// stays queued; the caller removes it when done. KESTRIN_ERR_SUCCESS, KESTRIN_ERR_CANCELED (the
// cancel flag is cleared), KESTRIN_ERR_TIMEOUT or KESTRIN_ERR_THREAD.
KestrinErrorCode kestrin_holepunch_wait_for_notification(KestrinHolepunchSession *session,
                                                         KestrinHolepunchNotification **out, uint32_t type_mask,
                                                         uint64_t timeout_ms);
// Takes the node out of the queue and frees it; a node no longer queued is left alone.
void kestrin_holepunch_remove_notification(KestrinHolepunchSession *session,
                                           KestrinHolepunchNotification *notification);
// Under the cancel lock: whether the cancel flag was set; it is cleared.
bool kestrin_holepunch_session_take_cancel(KestrinHolepunchSession *session);

// customData1 as the console publishes it: base64 of the base64 of its 16 bytes (up to 4 extra
// bytes are ignored).
KestrinErrorCode kestrin_holepunch_decode_customdata1(KestrinLog *log, const char *text,
                                                      uint8_t out[KESTRIN_HOLEPUNCH_DATA_SIZE]);

// The caller reads these after the hole they describe is established. get_sock yields null for a
// type other than control or data; the record keeps holding the socket.
kestrin_socket_t *kestrin_holepunch_get_sock(KestrinHolepunchSession *session, KestrinHolepunchPortType type);
void kestrin_holepunch_get_console_addr(KestrinHolepunchSession *session, char out[KESTRIN_HOLEPUNCH_ADDR_SIZE]);
uint16_t kestrin_holepunch_get_ctrl_port(KestrinHolepunchSession *session);
void kestrin_holepunch_get_regist_info(KestrinHolepunchRegistInfo *out, KestrinHolepunchSession *session);

// The operations the session library calls on a record it was handed (kestrin/holepunch_link.h).
extern const KestrinHolepunchOps kestrin_holepunch_session_ops;

// Tunables; the engine keeps the defaults. A null or empty host clears the override; counts are
// taken only when positive.
// KESTRIN_ERR_MEMORY when the copy cannot be made (the override is then cleared).
KestrinErrorCode kestrin_holepunch_set_ws_fqdn(KestrinHolepunchSession *session, const char *fqdn);
void kestrin_holepunch_set_guesses(KestrinHolepunchSession *session, int32_t guesses);
void kestrin_holepunch_set_nat_probe_sockets(KestrinHolepunchSession *session, int32_t sockets);
void kestrin_holepunch_set_force_random_allocation(KestrinHolepunchSession *session, bool force);
// False without a session; else the measured increment (-1 until measured) and the random flag,
// each where given.
bool kestrin_holepunch_get_nat_info(KestrinHolepunchSession *session, int32_t *increment, bool *random_allocation);
