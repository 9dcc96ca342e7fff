/*
 * Creates and tears down the hole-punch session record and gives the punching code small shared
 * helpers: header texts, the cancel poll, the state log line and the notification queue.
 * Notifications form a singly linked list with head and tail pointers; the queue helpers expect
 * notif_mutex to be held. The record's four sockets stay its own until a caller takes one out,
 * which is why fini closes whatever is still valid.
 */
#include "services/holepunch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrin/random.h"
#include "services/holepunch_session.h"

namespace {

// Allocates prefix plus text plus a NUL; copying text_len + 1 bytes brings the text's terminator
// along. Returns null when the allocation fails; both arguments must be non-null strings.
char *PrefixedText(const char *prefix, const char *text) {
    size_t prefix_len = strlen(prefix), text_len = strlen(text);
    char *out = static_cast<char *>(malloc(prefix_len + text_len + 1));
    if (!out) return nullptr;
    memcpy(out, prefix, prefix_len);
    memcpy(out + prefix_len, text, text_len + 1);
    return out;
}

// A version-4 UUID text. The digits come from the engine's random source rather than the C
// library's generator, which other code in the process may rely on.
void GenUuidV4(char out[KESTRIN_HOLEPUNCH_UUID_SIZE]) {
    static const char kHex[] = "0123456789abcdef";
    static const char kVariant[] = "89ab";
    // One random byte per output position, 36 in all; the bytes at the dash and version positions
    // go unused.
    uint8_t random[36];
    kestrin_random_bytes(random, sizeof(random));
    for (size_t i = 0; i < 36; i++) {
        // Positions 8, 13, 18 and 23 are the dashes of the 8-4-4-4-12 layout; 14 is the version
        // digit and 19 the variant digit, one of 8, 9, a or b. Taking a byte modulo 16 or 4
        // spreads the digits evenly, since 256 is a multiple of both.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            out[i] = '-';
        else if (i == 14)
            out[i] = '4';
        else if (i == 19)
            out[i] = kVariant[random[i] % 4];
        else
            out[i] = kHex[random[i] % 16];
    }
    out[36] = '\0';
}

}  // namespace

char *kestrin_holepunch_make_auth_header(const char *token) { return PrefixedText("Authorization: Bearer ", token); }

char *kestrin_holepunch_make_session_ids_header(const char *session_id) {
    return PrefixedText("X-PSN-SESSION-MANAGER-SESSION-IDS: ", session_id);
}

bool kestrin_holepunch_cancel_pending(void *user) {
    auto *session = static_cast<KestrinHolepunchSession *>(user);
    kestrin_mutex_lock(&session->cancel_mutex);
    // ws_stop counts as pending as well, so stopping the websocket also ends the waits that poll
    // this.
    bool pending = session->ws_stop || session->cancel;
    kestrin_mutex_unlock(&session->cancel_mutex);
    return pending;
}

void kestrin_holepunch_log_session_state(KestrinHolepunchSession *session) {
    struct Bit {
        uint32_t bit;
        const char *name;
    };
    static const Bit kBits[] = {
        {KESTRIN_HOLEPUNCH_STATE_INIT, "INIT"},
        {KESTRIN_HOLEPUNCH_STATE_WS_OPEN, "WS_OPEN"},
        {KESTRIN_HOLEPUNCH_STATE_DELETED, "DELETED"},
        {KESTRIN_HOLEPUNCH_STATE_CREATED, "CREATED"},
        {KESTRIN_HOLEPUNCH_STATE_CLIENT_JOINED, "CLIENT_JOINED"},
        {KESTRIN_HOLEPUNCH_STATE_DATA_SENT, "DATA_SENT"},
        {KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED, "CONSOLE_JOINED"},
        {KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, "CUSTOMDATA1_RECEIVED"},
        {KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED, "CTRL_OFFER_RECEIVED"},
        {KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED, "CTRL_ESTABLISHED"},
        {KESTRIN_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED, "DATA_OFFER_RECEIVED"},
        {KESTRIN_HOLEPUNCH_STATE_DATA_ESTABLISHED, "DATA_ESTABLISHED"},
    };
    // Names follow the table's order, not the bit values, so DELETED comes before CREATED; each
    // set bit adds a fixed marker and its name.
    std::string text = "[";
    for (const Bit &bit : kBits) {
        if (!(session->state & bit.bit)) continue;
        text += " \xE2\x9C\x85";
        text += bit.name;
    }
    text += " ]";
    // The number is the whole state word: with INIT and WS_OPEN set it prints 3.
    KESTRIN_LOGV(session->log, "Holepunch session state: %d = %s", static_cast<int>(session->state), text.c_str());
}

void kestrin_holepunch_session_free_offer(KestrinHolepunchSession *session) {
    kestrin_session_message_free(session->pending_offer);
    // Nulling each pointer after freeing it lets create_offer, the punch and fini call this again
    // without freeing anything twice.
    session->pending_offer = nullptr;
    free(session->local_candidates);
    session->local_candidates = nullptr;
}

void kestrin_holepunch_notification_queue_clear(KestrinHolepunchSession *session) {
    KestrinHolepunchNotification *node = session->notif_queue_head;
    // next is saved before the node is freed; each node drops its JSON reference with
    // json_object_put and frees its raw copy.
    while (node) {
        KestrinHolepunchNotification *next = node->next;
        json_object_put(node->json);
        free(node->raw);
        free(node);
        node = next;
    }
    // The tail is reset too, or the next push would link onto a freed node.
    session->notif_queue_head = nullptr;
    session->notif_queue_tail = nullptr;
}

KestrinHolepunchNotification *kestrin_holepunch_notification_new(uint32_t type, json_object *json, char *raw,
                                                                 size_t raw_len) {
    // calloc zeroes next, so a fresh node already ends a list.
    auto *node = static_cast<KestrinHolepunchNotification *>(calloc(1, sizeof(KestrinHolepunchNotification)));
    if (!node) {
        // On failure the JSON and the raw text are still released, so a caller never frees them
        // after handing them over.
        json_object_put(json);
        free(raw);
        return nullptr;
    }
    node->type = type;
    node->json = json;
    node->raw = raw;
    node->raw_len = raw_len;
    return node;
}

void kestrin_holepunch_notification_queue_push(KestrinHolepunchSession *session, KestrinHolepunchNotification *node) {
    node->next = nullptr;
    // An empty queue has a null tail, and the node then becomes the head as well.
    if (session->notif_queue_tail)
        session->notif_queue_tail->next = node;
    else
        session->notif_queue_head = node;
    session->notif_queue_tail = node;
}

KestrinHolepunchSession *kestrin_holepunch_session_init(const char *access_token, KestrinLog *log) {
    // calloc zeroes every field, so pointers, counters and flags not set below start out null,
    // zero or false.
    auto *session = static_cast<KestrinHolepunchSession *>(calloc(1, sizeof(KestrinHolepunchSession)));
    if (!session) return nullptr;
    session->log = log;
    // A null token becomes an empty one, giving a header that ends right after "Bearer ".
    session->auth_header = kestrin_holepunch_make_auth_header(access_token ? access_token : "");
    if (!session->auth_header) {
        free(session);
        return nullptr;
    }
    // Zero is a valid descriptor, so the zeroed sockets are marked invalid; fini and the offer
    // code close only the valid ones.
    session->sock_v4 = session->sock_v6 = KESTRIN_INVALID_SOCKET;
    session->ctrl_sock = session->data_sock = KESTRIN_INVALID_SOCKET;
    session->next_request_id = 1;
    // -1 marks the allocation increment as not yet measured.
    session->allocation_increment = -1;
    session->guesses = KESTRIN_HOLEPUNCH_GUESSES_DEFAULT;
    session->nat_probe_sockets = KESTRIN_HOLEPUNCH_NAT_PROBE_SOCKETS_DEFAULT;

    // Undo exactly the steps that succeeded.
    int made = 0;
    // Each ++made runs only after its step succeeded and, being at least 1, keeps the && chain
    // going, so made counts the objects that exist; a failed curl share leaves made at 6.
    bool ok = kestrin_mutex_init(&session->notif_mutex) == KESTRIN_ERR_SUCCESS && ++made &&
              kestrin_cond_init(&session->notif_cond) == KESTRIN_ERR_SUCCESS && ++made &&
              kestrin_stop_pipe_init(&session->stop_pipe) == KESTRIN_ERR_SUCCESS && ++made &&
              kestrin_mutex_init(&session->state_mutex) == KESTRIN_ERR_SUCCESS && ++made &&
              kestrin_mutex_init(&session->cancel_mutex) == KESTRIN_ERR_SUCCESS && ++made &&
              kestrin_cond_init(&session->state_cond) == KESTRIN_ERR_SUCCESS && ++made &&
              (session->curl_share = curl_share_init()) != nullptr;
    if (!ok) {
        // Teardown runs in reverse order of creation: with made at 3 only the stop pipe,
        // notif_cond and notif_mutex are finished.
        if (made > 5) kestrin_cond_fini(&session->state_cond);
        if (made > 4) kestrin_mutex_fini(&session->cancel_mutex);
        if (made > 3) kestrin_mutex_fini(&session->state_mutex);
        if (made > 2) kestrin_stop_pipe_fini(&session->stop_pipe);
        if (made > 1) kestrin_cond_fini(&session->notif_cond);
        if (made > 0) kestrin_mutex_fini(&session->notif_mutex);
        free(session->auth_header);
        free(session);
        return nullptr;
    }
    // The UPnP helper gets state_mutex and state_cond, so its state is read under the same lock as
    // the session state.
    kestrin_holepunch_upnp_init(&session->upnp, log, &session->state_mutex, &session->state_cond);

    // log_session_state expects the state lock to be held, even here, before any other thread can
    // see the record.
    kestrin_mutex_lock(&session->state_mutex);
    session->state = KESTRIN_HOLEPUNCH_STATE_INIT;
    kestrin_holepunch_log_session_state(session);
    kestrin_mutex_unlock(&session->state_mutex);

    // The push context id, the sid and the hashed id and data blocks are drawn once, here, when
    // the record is made.
    GenUuidV4(session->push_context_id);
    // The sid is the low 16 bits of a random 32-bit value.
    session->sid = static_cast<uint16_t>(kestrin_random_u32() & 0xffff);
    kestrin_random_bytes(session->local_hashed_id, sizeof(session->local_hashed_id));
    kestrin_random_bytes(session->data1, sizeof(session->data1));
    kestrin_random_bytes(session->data2, sizeof(session->data2));
    return session;
}

void kestrin_holepunch_session_fini(KestrinHolepunchSession *session) {
    if (!session) return;
    // Leaving runs first, before any lock, the stop pipe or the notification queue is finished
    // below.
    kestrin_holepunch_session_leave(session);
    // Offer sockets that no hole took, and punched ones that nobody took out of the record, are
    // still the record's.
    for (kestrin_socket_t *sock : {&session->sock_v4, &session->sock_v6, &session->ctrl_sock, &session->data_sock}) {
        if (KESTRIN_SOCKET_IS_VALID(*sock)) close(*sock);
        *sock = KESTRIN_INVALID_SOCKET;
    }
    // Both recorded UPnP ports are handed over; a port that no offer recorded is still zero.
    kestrin_holepunch_upnp_fini(&session->upnp, session->upnp_ctrl_port, session->upnp_data_port);
    kestrin_holepunch_session_free_offer(session);
    free(session->auth_header);
    free(session->session_ids_header);
    free(session->online_id);
    curl_share_cleanup(session->curl_share);
    free(session->ws_fqdn);
    free(session->ws_fqdn_override);
    // The queue is emptied under its lock before that lock itself is finished.
    kestrin_mutex_lock(&session->notif_mutex);
    kestrin_holepunch_notification_queue_clear(session);
    kestrin_mutex_unlock(&session->notif_mutex);
    kestrin_stun_servers_clear(session->stun_servers, &session->stun_servers_count);
    // The stop pipe, the conditions and the mutexes go last, in reverse of their creation in init.
    kestrin_stop_pipe_fini(&session->stop_pipe);
    kestrin_cond_fini(&session->state_cond);
    kestrin_mutex_fini(&session->cancel_mutex);
    kestrin_mutex_fini(&session->state_mutex);
    kestrin_cond_fini(&session->notif_cond);
    kestrin_mutex_fini(&session->notif_mutex);
    free(session);
}
