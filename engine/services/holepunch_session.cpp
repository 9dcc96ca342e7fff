/*
 * Runs the server side of a holepunch session over the PlayStation Network: create starts the
 * push-notification websocket thread, waits for it to report open or failed, requests a session
 * and waits for the created and joined notifications; start then wakes a PS5 by device id or the
 * account's main PS4 and waits for the console to join and publish customData1; leave deletes the
 * session and stops the thread. Notifications sit on a queue guarded by notif_mutex and signalled
 * through notif_cond, and each waiter must remove the node it was given. State bits live under
 * state_mutex. The cancel flag lives under cancel_mutex and is cleared by whichever check sees it.
 * Start refuses to run before create has set CREATED.
 */
#include "services/holepunch_session.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrin/base64.h"
#include "kestrin/http.h"
#include "services/psn_device_list.h"
#include "services/psn_requests.h"
#include "services/push_websocket.h"

namespace {

// The creation loop accepts either notification, in any order, and ends only once
// kCreatedAndJoined shows both the CREATED and CLIENT_JOINED bits.
const uint32_t kCreationTypes =
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED | KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED;
// The start loop accepts the console joining and its customData1 update, in either order, and ends
// once kConsoleReady shows both bits.
const uint32_t kStartTypes =
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED | KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED;
// Either notification ends the wait in leave, since it is a bit mask and not a sequence.
const uint32_t kDeletionTypes =
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED | KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED;
const uint32_t kCreatedAndJoined = KESTRIN_HOLEPUNCH_STATE_CREATED | KESTRIN_HOLEPUNCH_STATE_CLIENT_JOINED;
const uint32_t kConsoleReady = KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED | KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;

// The cancel check between steps: a set flag is taken, so that it ends exactly one operation.
bool Canceled(KestrinHolepunchSession *session, const char *fn) {
    // Taking clears the flag, so an immediate second call returns false; whoever sees true must
    // return KESTRIN_ERR_CANCELED itself.
    if (!kestrin_holepunch_session_take_cancel(session)) return false;
    KESTRIN_LOGI(session->log, "%s: canceled", fn);
    return true;
}

// A null document and a path that does not resolve both give nullptr, so callers need only one
// check. The object belongs to json and is valid only while the notification is.
json_object *Pointer(json_object *json, const char *path) {
    json_object *out = nullptr;
    return json && json_pointer_get(json, path, &out) == 0 ? out : nullptr;
}

void LogJson(KestrinLog *log, const char *fn, json_object *json) {
    // Verbose level only; the pretty-printed text shows which field a malformed notification
    // lacked.
    KESTRIN_LOGV(log, "%s: JSON was:\n%s", fn, json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY));
}

// One creation notification, with the state lock held.
KestrinErrorCode TakeCreationNotification(KestrinHolepunchSession *session, KestrinHolepunchNotification *node) {
    // Log lines carry the public function's name, because this helper only runs inside
    // kestrin_holepunch_session_create.
    static const char kFn[] = "kestrin_holepunch_session_create";
    KestrinLog *log = session->log;
    if (node->type == KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED) {
        // A member-created notification only sets its bit; no field of it is read.
        session->state |= KESTRIN_HOLEPUNCH_STATE_CLIENT_JOINED;
        KESTRIN_LOGV(log, "%s: Client joined.", kFn);
        return KESTRIN_ERR_SUCCESS;
    }
    if (node->type != KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED) {
        KESTRIN_LOGE(log, "%s: Got unexpected notification of type %d", kFn, static_cast<int>(node->type));
        return KESTRIN_ERR_UNKNOWN;
    }
    // CREATED is set before the onlineId check, so a notification without a string onlineId still
    // leaves the state marked created while the call returns KESTRIN_ERR_UNKNOWN.
    session->state |= KESTRIN_HOLEPUNCH_STATE_CREATED;
    KESTRIN_LOGV(log, "%s: Holepunch session created.", kFn);
    json_object *online_id = Pointer(node->json, "/to/onlineId");
    if (!online_id || !json_object_is_type(online_id, json_type_string)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain member with online Id of user", kFn);
        LogJson(log, kFn, node->json);
        return KESTRIN_ERR_UNKNOWN;
    }
    // The new string is copied before the old one is freed, so a failed strdup keeps the previous
    // online_id.
    char *copy = strdup(json_object_get_string(online_id));
    if (!copy) {
        KESTRIN_LOGE(log, "%s: could not allocate space for PSN online id string.", kFn);
        return KESTRIN_ERR_MEMORY;
    }
    free(session->online_id);
    session->online_id = copy;
    return KESTRIN_ERR_SUCCESS;
}

// One console-start notification, with the state lock held.
KestrinErrorCode TakeStartNotification(KestrinHolepunchSession *session, KestrinHolepunchNotification *node) {
    static const char kFn[] = "kestrin_holepunch_session_start";
    KestrinLog *log = session->log;
    if (node->type == KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED) {
        json_object *field = Pointer(node->json, "/body/data/customData1");
        if (!field || !json_object_is_type(field, json_type_string)) {
            KESTRIN_LOGE(log, "%s: JSON does not contain \"customData1\" string field", kFn);
            LogJson(log, kFn, node->json);
            return KESTRIN_ERR_UNKNOWN;
        }
        size_t len = static_cast<size_t>(json_object_get_string_len(field));
        // The text must have exactly KESTRIN_HOLEPUNCH_CUSTOMDATA1_TEXT_SIZE characters before any
        // decoding is tried.
        if (len != KESTRIN_HOLEPUNCH_CUSTOMDATA1_TEXT_SIZE) {
            KESTRIN_LOGE(log, "%s: \"customData1\" has unexpected length, got %zu, expected %d", kFn, len,
                         KESTRIN_HOLEPUNCH_CUSTOMDATA1_TEXT_SIZE);
            return KESTRIN_ERR_UNKNOWN;
        }
        const char *text = json_object_get_string(field);
        // Decoding goes into a local buffer, so session->custom_data1 is overwritten only when it
        // succeeds.
        uint8_t custom_data1[KESTRIN_HOLEPUNCH_DATA_SIZE];
        KestrinErrorCode err = kestrin_holepunch_decode_customdata1(log, text, custom_data1);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Failed to decode \"customData1\": '%s' with error %s", kFn, text,
                         kestrin_error_string(err));
            return err;
        }
        memcpy(session->custom_data1, custom_data1, sizeof(custom_data1));
        session->state |= KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
        return KESTRIN_ERR_SUCCESS;
    }
    if (node->type != KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED) {
        KESTRIN_LOGE(log, "%s: Got unexpected notification of type %d", kFn, static_cast<int>(node->type));
        return KESTRIN_ERR_UNKNOWN;
    }
    json_object *field = Pointer(node->json, "/body/data/members/0/deviceUniqueId");
    if (!field || !json_object_is_type(field, json_type_string)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain member with a deviceUniqueId string field!", kFn);
        LogJson(log, kFn, node->json);
        return KESTRIN_ERR_UNKNOWN;
    }
    size_t len = static_cast<size_t>(json_object_get_string_len(field));
    // The id is hex, two characters per byte, so a valid id has twice KESTRIN_HOLEPUNCH_DUID_SIZE
    // characters.
    if (len != 2 * KESTRIN_HOLEPUNCH_DUID_SIZE) {
        KESTRIN_LOGE(log, "%s: \"deviceUniqueId\" has unexpected length, got %zu, expected %d", kFn, len,
                     2 * KESTRIN_HOLEPUNCH_DUID_SIZE);
        return KESTRIN_ERR_UNKNOWN;
    }
    uint8_t duid[KESTRIN_HOLEPUNCH_DUID_SIZE];
    if (kestrin_holepunch_duid_hex_to_bytes(json_object_get_string(field), duid) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "%s: Could not convert member duid to bytes", kFn);
        return KESTRIN_ERR_UNKNOWN;
    }
    // For a PS5, start has already stored the duid it was given, and a member with any other id is
    // refused.
    if (!session->ps5) {
        // The PS4 is woken as the account's main console; this is where its id is learnt.
        memcpy(session->console_duid, duid, sizeof(duid));
    } else if (memcmp(session->console_duid, duid, sizeof(duid)) != 0) {
        KESTRIN_LOGE(log, "%s: holepunch session does not contain console", kFn);
        return KESTRIN_ERR_UNKNOWN;
    }
    // The bit is set only after the duid has been checked or learnt, so kConsoleReady never holds
    // with an unknown console id.
    session->state |= KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED;
    return KESTRIN_ERR_SUCCESS;
}

}  // namespace

// Reads and clears the flag in one locked step, so each cancel is reported by at most one check.
bool kestrin_holepunch_session_take_cancel(KestrinHolepunchSession *session) {
    kestrin_mutex_lock(&session->cancel_mutex);
    bool cancel = session->cancel;
    session->cancel = false;
    kestrin_mutex_unlock(&session->cancel_mutex);
    return cancel;
}

// Hands back the first queued node whose type shares a bit with type_mask and leaves it queued;
// the caller must pass it to kestrin_holepunch_remove_notification. On every failure *out stays
// nullptr. The time-out runs on the monotonic clock from entry, not from each wake.
KestrinErrorCode kestrin_holepunch_wait_for_notification(KestrinHolepunchSession *session,
                                                         KestrinHolepunchNotification **out, uint32_t type_mask,
                                                         uint64_t timeout_ms) {
    *out = nullptr;
    uint64_t start = kestrin_time_now_monotonic_ms();
    kestrin_mutex_lock(&session->notif_mutex);
    for (;;) {
        // Only this thread removes nodes while it waits, so a node passed over stays unwanted; the
        // whole queue is looked at again because that is cheap and needs no pointer kept across waits.
        for (KestrinHolepunchNotification *node = session->notif_queue_head; node; node = node->next) {
            if (!(node->type & type_mask)) continue;
            KESTRIN_LOGV(session->log, "wait_for_notification: Found notification of type %d",
                         static_cast<int>(node->type));
            *out = node;
            kestrin_mutex_unlock(&session->notif_mutex);
            return KESTRIN_ERR_SUCCESS;
        }
        // A cancel issued before the wait began must not sit out the whole time-out.
        if (kestrin_holepunch_session_take_cancel(session)) {
            kestrin_mutex_unlock(&session->notif_mutex);
            return KESTRIN_ERR_CANCELED;
        }
        // Notifications of other types wake the wait too; it only ever waits for the time that is
        // left, so that a stream of them cannot hold it open.
        uint64_t elapsed = kestrin_time_now_monotonic_ms() - start;
        // Each wait is only for the time left. With timeout_ms 5000 and 4200 elapsed it waits 800
        // ms; once elapsed reaches 5000 no wait is made and err is KESTRIN_ERR_TIMEOUT.
        KestrinErrorCode err = elapsed < timeout_ms
                                   ? kestrin_cond_timedwait(&session->notif_cond, &session->notif_mutex,
                                                            timeout_ms - elapsed)
                                   : KESTRIN_ERR_TIMEOUT;
        // A time-out is final only when the clock also shows the full time gone; an earlier one
        // falls through and the queue is scanned again.
        if (err == KESTRIN_ERR_TIMEOUT && kestrin_time_now_monotonic_ms() - start >= timeout_ms) {
            KESTRIN_LOGE(session->log, "wait_for_notification: Timed out waiting for holepunch session messages");
            kestrin_mutex_unlock(&session->notif_mutex);
            return KESTRIN_ERR_TIMEOUT;
        }
        // Any other error from the condition wait is passed on unchanged.
        if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT) {
            kestrin_mutex_unlock(&session->notif_mutex);
            return err;
        }
        // kestrin_holepunch_session_cancel broadcasts notif_cond, so after every wake the flag is
        // checked before the queue is scanned again.
        if (kestrin_holepunch_session_take_cancel(session)) {
            kestrin_mutex_unlock(&session->notif_mutex);
            return KESTRIN_ERR_CANCELED;
        }
    }
}

// Unlinks by pointer identity; a node that is not on the queue is ignored. The json reference, the
// raw text and the node itself are freed, so the caller must not touch the node afterwards.
void kestrin_holepunch_remove_notification(KestrinHolepunchSession *session,
                                           KestrinHolepunchNotification *notification) {
    kestrin_mutex_lock(&session->notif_mutex);
    KestrinHolepunchNotification *prev = nullptr;
    for (KestrinHolepunchNotification *node = session->notif_queue_head; node; prev = node, node = node->next) {
        if (node != notification) continue;
        if (prev)
            prev->next = node->next;
        else
            session->notif_queue_head = node->next;
        // Removing the last node moves the tail back to prev; with a single node both head and
        // tail become null.
        if (session->notif_queue_tail == node) session->notif_queue_tail = prev;
        json_object_put(node->json);
        free(node->raw);
        free(node);
        break;
    }
    kestrin_mutex_unlock(&session->notif_mutex);
}

// customData1 is base64 whose decoded bytes are base64 again. Both buffers hold 24 bytes and their
// sizes are passed in as capacities. The inner result must hold at least
// KESTRIN_HOLEPUNCH_DATA_SIZE bytes and at most KESTRIN_HOLEPUNCH_CUSTOMDATA1_MAX. Only the first
// KESTRIN_HOLEPUNCH_DATA_SIZE bytes are kept, and out is written only on success.
KestrinErrorCode kestrin_holepunch_decode_customdata1(KestrinLog *log, const char *text,
                                                      uint8_t out[KESTRIN_HOLEPUNCH_DATA_SIZE]) {
    uint8_t outer[24];
    size_t outer_len = sizeof(outer);
    KestrinErrorCode err = kestrin_base64_decode(text, strlen(text), outer, &outer_len);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    uint8_t inner[24];
    size_t inner_len = sizeof(inner);
    // The outer result is not null-terminated, so its length is passed along with it.
    err = kestrin_base64_decode(reinterpret_cast<const char *>(outer), outer_len, inner, &inner_len);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    if (inner_len < KESTRIN_HOLEPUNCH_DATA_SIZE) return KESTRIN_ERR_UNKNOWN;
    if (inner_len > KESTRIN_HOLEPUNCH_CUSTOMDATA1_MAX) {
        KESTRIN_LOGV(log, "decode_customdata1: customData1 decoded to %zu bytes (max %zu)", inner_len,
                     static_cast<size_t>(KESTRIN_HOLEPUNCH_CUSTOMDATA1_MAX));
        return KESTRIN_ERR_UNKNOWN;
    }
    if (inner_len > KESTRIN_HOLEPUNCH_DATA_SIZE)
        KESTRIN_LOGI(log, "decode_customdata1: customData1 contains %zu extra byte(s); ignoring extras",
                     inner_len - KESTRIN_HOLEPUNCH_DATA_SIZE);
    memcpy(out, inner, KESTRIN_HOLEPUNCH_DATA_SIZE);
    return KESTRIN_ERR_SUCCESS;
}

// Does nothing if the thread was never started. ws_stop is set before the stop pipe fires, so the
// woken thread can see it. Clearing ws_thread_started makes a second call a no-op.
void kestrin_holepunch_stop_websocket_thread(KestrinHolepunchSession *session) {
    if (!session->ws_thread_started) return;
    kestrin_mutex_lock(&session->cancel_mutex);
    session->ws_stop = true;
    kestrin_mutex_unlock(&session->cancel_mutex);
    kestrin_stop_pipe_stop(&session->stop_pipe);
    kestrin_thread_join(&session->ws_thread, nullptr);
    session->ws_thread_started = false;
}

// Gets the websocket FQDN, starts the websocket thread, waits for the socket to open, sends the
// creation request and then takes notifications until the session is created and joined. Cancel is
// checked between these steps.
KestrinErrorCode kestrin_holepunch_session_create(KestrinHolepunchSession *session) {
    static const char kFn[] = "kestrin_holepunch_session_create";
    KestrinLog *log = session->log;
    // A second websocket thread would take the place of the first, which then could never be joined.
    if (session->ws_thread_started) {
        KESTRIN_LOGE(log, "%s: the holepunch session was created already", kFn);
        return KESTRIN_ERR_UNKNOWN;
    }
    // The override set by kestrin_holepunch_set_ws_fqdn takes the place of the server lookup.
    if (session->ws_fqdn_override) {
        char *copy = strdup(session->ws_fqdn_override);
        if (!copy) return KESTRIN_ERR_MEMORY;
        free(session->ws_fqdn);
        session->ws_fqdn = copy;
        KESTRIN_LOGW(log, "%s: using overridden websocket FQDN %s", kFn, session->ws_fqdn);
    } else {
        KestrinErrorCode err = kestrin_push_get_websocket_fqdn(session);
        if (err != KESTRIN_ERR_SUCCESS) return err;
    }
    if (Canceled(session, kFn)) return KESTRIN_ERR_CANCELED;

    KestrinErrorCode err = kestrin_thread_create(&session->ws_thread, kestrin_push_websocket_thread_func, session);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    session->ws_thread_started = true;
    kestrin_thread_set_name(&session->ws_thread, KESTRIN_HOLEPUNCH_WS_THREAD_NAME);
    KESTRIN_LOGV(log, "%s: Created websocket thread", kFn);

    // Each wait gets the full KESTRIN_HOLEPUNCH_WS_OPEN_WAIT_MS, so a wake without WS_OPEN or
    // WS_FAILED starts the time again. The state lock is let go while the cancel flag is taken.
    bool timed_out = false, canceled = false;
    kestrin_mutex_lock(&session->state_mutex);
    while (!(session->state & (KESTRIN_HOLEPUNCH_STATE_WS_OPEN | KESTRIN_HOLEPUNCH_STATE_WS_FAILED))) {
        KESTRIN_LOGV(log, "%s: Waiting for websocket to open...", kFn);
        err = kestrin_cond_timedwait(&session->state_cond, &session->state_mutex, KESTRIN_HOLEPUNCH_WS_OPEN_WAIT_MS);
        if (err == KESTRIN_ERR_TIMEOUT) {
            timed_out = true;
            break;
        }
        if (err != KESTRIN_ERR_SUCCESS) break;
        kestrin_mutex_unlock(&session->state_mutex);
        canceled = kestrin_holepunch_session_take_cancel(session);
        kestrin_mutex_lock(&session->state_mutex);
        if (canceled) break;
    }
    // Read before the lock is let go, because the websocket thread may still change state.
    bool open = session->state & KESTRIN_HOLEPUNCH_STATE_WS_OPEN;
    kestrin_mutex_unlock(&session->state_mutex);
    if (timed_out) {
        KESTRIN_LOGE(log, "%s: Timed out after %d seconds waiting for the push notification websocket to open", kFn,
                     KESTRIN_HOLEPUNCH_WS_OPEN_WAIT_MS / 1000);
        // Only the time-out stops the thread here; the thread must be joined before the error is
        // returned.
        kestrin_holepunch_stop_websocket_thread(session);
        return KESTRIN_ERR_TIMEOUT;
    }
    if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT) return err;
    // A cancel also aborts a websocket connect in progress, which then ends as a failed open; the
    // caller learns of the cancel, not of a failure.
    if (canceled || kestrin_holepunch_session_take_cancel(session)) {
        KESTRIN_LOGI(log, "%s: canceled", kFn);
        return KESTRIN_ERR_CANCELED;
    }
    if (!open) {
        KESTRIN_LOGE(log, "%s: Push notification websocket failed to open", kFn);
        return KESTRIN_ERR_NETWORK;
    }

    // Only sent once the socket is open, so the creation notifications can be received.
    err = kestrin_psn_http_create_session(session);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    KESTRIN_LOGV(log, "%s: Sent holepunch session creation request", kFn);
    if (Canceled(session, kFn)) return KESTRIN_ERR_CANCELED;

    for (;;) {
        KestrinHolepunchNotification *node = nullptr;
        err = kestrin_holepunch_wait_for_notification(session, &node, kCreationTypes,
                                                      KESTRIN_HOLEPUNCH_NOTIFICATION_WAIT_MS);
        if (err == KESTRIN_ERR_CANCELED) {
            KESTRIN_LOGI(log, "%s: canceled", kFn);
            return err;
        }
        if (err == KESTRIN_ERR_TIMEOUT) {
            KESTRIN_LOGE(log, "%s: Timed out waiting for holepunch session creation notifications.", kFn);
            return err;
        }
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Failed to wait for holepunch session creation notifications.", kFn);
            return err;
        }
        kestrin_mutex_lock(&session->state_mutex);
        err = TakeCreationNotification(session, node);
        // A cancel seen after a notification was taken still counts, and the notification is
        // removed before returning.
        if (err == KESTRIN_ERR_SUCCESS && Canceled(session, kFn)) err = KESTRIN_ERR_CANCELED;
        if (err == KESTRIN_ERR_SUCCESS) {
            // The session check and the state log run only for a notification that was taken
            // without error.
            kestrin_psn_http_check_session(session, true);
            kestrin_holepunch_log_session_state(session);
        }
        // Worked out from the accumulated bits, so a session-created and a member-created
        // notification finish the loop in either order.
        bool done = (session->state & kCreatedAndJoined) == kCreatedAndJoined;
        kestrin_mutex_unlock(&session->state_mutex);
        // Taken or not, the notification has been read; left queued it would be found again.
        kestrin_holepunch_remove_notification(session, node);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        if (done) return KESTRIN_ERR_SUCCESS;
    }
}

// Requires a created session. A PS5 needs the console's duid, while a PS4 is woken as the
// account's main console and its duid comes from the member-created notification.
KestrinErrorCode kestrin_holepunch_session_start(KestrinHolepunchSession *session,
                                                 const uint8_t console_duid[KESTRIN_HOLEPUNCH_DUID_SIZE], bool ps5) {
    static const char kFn[] = "kestrin_holepunch_session_start";
    KestrinLog *log = session->log;
    kestrin_mutex_lock(&session->state_mutex);
    bool created = session->state & KESTRIN_HOLEPUNCH_STATE_CREATED;
    kestrin_mutex_unlock(&session->state_mutex);
    if (!created) {
        KESTRIN_LOGE(log, "%s: Holepunch session not created yet", kFn);
        return KESTRIN_ERR_UNINITIALIZED;
    }
    if (ps5 && !console_duid) {
        KESTRIN_LOGE(log, "%s: no device id given for the PS5 console", kFn);
        return KESTRIN_ERR_UNKNOWN;
    }

    // Stored before the request is sent, because TakeStartNotification decides by this whether to
    // learn the duid or to compare it.
    session->ps5 = ps5 ? 1 : 0;
    KestrinErrorCode err;
    if (ps5) {
        KESTRIN_LOGV(log, "%s: Starting holepunch session %s for the PS5 console with duid %s", kFn,
                     session->session_id, kestrin_psn_hex_text(console_duid, KESTRIN_HOLEPUNCH_DUID_SIZE).c_str());
        memcpy(session->console_duid, console_duid, KESTRIN_HOLEPUNCH_DUID_SIZE);
        err = kestrin_psn_http_start_session(session);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Starting holepunch session for PS5 failed with error %d", kFn, static_cast<int>(err));
            return err;
        }
    } else {
        KESTRIN_LOGV(log, "%s: Starting holepunch session %s for the Main PS4 console registered to your PlayStation account",
                     kFn, session->session_id);
        err = kestrin_psn_http_ps4_session_wakeup(session);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Starting holepunch session for PS4 failed with error %d", kFn, static_cast<int>(err));
            return err;
        }
    }
    if (Canceled(session, kFn)) return KESTRIN_ERR_CANCELED;

    for (;;) {
        KestrinHolepunchNotification *node = nullptr;
        err = kestrin_holepunch_wait_for_notification(session, &node, kStartTypes,
                                                      KESTRIN_HOLEPUNCH_NOTIFICATION_WAIT_MS);
        if (err == KESTRIN_ERR_CANCELED) {
            KESTRIN_LOGI(log, "%s: canceled", kFn);
            return err;
        }
        if (err == KESTRIN_ERR_TIMEOUT) {
            KESTRIN_LOGE(log, "%s: Timed out waiting for holepunch session start notifications.", kFn);
            // A time-out here means the console never joined or published its data, so it is
            // reported as KESTRIN_ERR_HOST_DOWN; other wait errors become KESTRIN_ERR_UNKNOWN.
            return KESTRIN_ERR_HOST_DOWN;
        }
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Failed to wait for holepunch session start notifications.", kFn);
            return KESTRIN_ERR_UNKNOWN;
        }
        kestrin_mutex_lock(&session->state_mutex);
        err = TakeStartNotification(session, node);
        // Removed straight after taking, whether or not it was taken cleanly, so it cannot be
        // found again.
        kestrin_holepunch_remove_notification(session, node);
        if (err == KESTRIN_ERR_SUCCESS && Canceled(session, kFn)) err = KESTRIN_ERR_CANCELED;
        if (err == KESTRIN_ERR_SUCCESS) {
            kestrin_psn_http_check_session(session, false);
            kestrin_holepunch_log_session_state(session);
        }
        bool done = (session->state & kConsoleReady) == kConsoleReady;
        kestrin_mutex_unlock(&session->state_mutex);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        if (done) return KESTRIN_ERR_SUCCESS;
    }
}

// Sets the cancel flag; with stop_websocket it also sets ws_stop and fires the stop pipe. Both
// condition variables are then broadcast, which wakes kestrin_holepunch_wait_for_notification and
// the open wait in create so that they check the flag.
void kestrin_holepunch_session_cancel(KestrinHolepunchSession *session, bool stop_websocket) {
    kestrin_mutex_lock(&session->cancel_mutex);
    if (stop_websocket) {
        session->ws_stop = true;
        kestrin_stop_pipe_stop(&session->stop_pipe);
    } else {
        KESTRIN_LOGI(session->log, "Canceling establishing connection over PSN");
    }
    session->cancel = true;
    kestrin_mutex_unlock(&session->cancel_mutex);
    // Signalled under their locks, so that a waiter between its check and its wait is not missed.
    kestrin_mutex_lock(&session->notif_mutex);
    kestrin_cond_broadcast(&session->notif_cond);
    kestrin_mutex_unlock(&session->notif_mutex);
    kestrin_mutex_lock(&session->state_mutex);
    // The UPnP part is told of the cancel under the state lock, before state_cond wakes its
    // waiters.
    session->upnp.canceled = true;
    kestrin_cond_broadcast(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);
}

void kestrin_holepunch_session_leave(KestrinHolepunchSession *session) {
    // Log lines carry the name of the fini function.
    static const char kFn[] = "kestrin_holepunch_session_fini";
    KestrinLog *log = session->log;
    kestrin_mutex_lock(&session->state_mutex);
    bool open = session->ws_open;
    kestrin_mutex_unlock(&session->state_mutex);
    // A session stopped while internet play was being set up is being torn down as a whole: its
    // websocket is going, so no deletion notice could arrive, and the requests end at once.
    kestrin_mutex_lock(&session->cancel_mutex);
    bool stopping = session->ws_stop;
    kestrin_mutex_unlock(&session->cancel_mutex);
    if (open && session->ws_thread_started && stopping)
        KESTRIN_LOGI(log, "%s: stopped while connecting, the PSN session is left to expire", kFn);
    // The deletion is requested only when the websocket is open, its thread is running and no stop
    // has been asked for, because only then can the deletion notification arrive.
    if (open && session->ws_thread_started && !stopping) {
        if (kestrin_psn_delete_session(session) != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGE(log, "Couldn't remove our holepunch session gracefully from PlayStation servers.");
        KestrinHolepunchNotification *node = nullptr;
        KestrinErrorCode err =
            kestrin_holepunch_wait_for_notification(session, &node, kDeletionTypes, KESTRIN_HOLEPUNCH_DELETION_WAIT_MS);
        if (err == KESTRIN_ERR_TIMEOUT) {
            KESTRIN_LOGE(log, "%s: Timed out waiting for holepunch session deletion notifications.", kFn);
        } else if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "%s: Failed to wait for holepunch session deletion notifications.", kFn);
        } else if (node->type & kDeletionTypes) {
            kestrin_mutex_lock(&session->state_mutex);
            session->state |= KESTRIN_HOLEPUNCH_STATE_DELETED;
            kestrin_holepunch_log_session_state(session);
            kestrin_mutex_unlock(&session->state_mutex);
            KESTRIN_LOGI(log, "%s: Holepunch session deleted.", kFn);
            kestrin_holepunch_remove_notification(session, node);
        } else {
            KESTRIN_LOGE(log, "%s: Got unexpected notification of type %d", kFn, static_cast<int>(node->type));
        }
    }
    // Runs on every path, so the websocket thread is joined even when no deletion was attempted.
    kestrin_holepunch_stop_websocket_thread(session);
}

// Returns the address of the session's own socket field, so the caller can use or replace it in
// place; an unknown type is logged and gives nullptr.
kestrin_socket_t *kestrin_holepunch_get_sock(KestrinHolepunchSession *session, KestrinHolepunchPortType type) {
    switch (type) {
        case KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL:
            return &session->ctrl_sock;
        case KESTRIN_HOLEPUNCH_PORT_TYPE_DATA:
            return &session->data_sock;
    }
    KESTRIN_LOGE(session->log, "chose an invalid holepunch port type!");
    return nullptr;
}

void kestrin_holepunch_get_console_addr(KestrinHolepunchSession *session, char out[KESTRIN_HOLEPUNCH_ADDR_SIZE]) {
    // The whole buffer is copied and its last byte forced to zero, so out is a C string even when
    // console_addr fills the buffer.
    memcpy(out, session->console_addr, KESTRIN_HOLEPUNCH_ADDR_SIZE);
    out[KESTRIN_HOLEPUNCH_ADDR_SIZE - 1] = '\0';
}

uint16_t kestrin_holepunch_get_ctrl_port(KestrinHolepunchSession *session) { return session->console_ctrl_port; }

void kestrin_holepunch_get_regist_info(KestrinHolepunchRegistInfo *out, KestrinHolepunchSession *session) {
    memcpy(out->data1, session->data1, sizeof(out->data1));
    memcpy(out->data2, session->data2, sizeof(out->data2));
    memcpy(out->custom_data1, session->custom_data1, sizeof(out->custom_data1));
    // snprintf cuts client_addr down to the field size and always ends it with a terminator.
    snprintf(out->regist_local_ip, sizeof(out->regist_local_ip), "%s", session->client_addr);
}

// Positional initialisation: the entries must keep the order of the fields in KestrinHolepunchOps,
// or each pointer lands in the wrong slot.
const KestrinHolepunchOps kestrin_holepunch_session_ops = {
    kestrin_holepunch_session_create_offer,
    kestrin_holepunch_session_punch_holes,
    kestrin_holepunch_get_sock,
    kestrin_holepunch_get_console_addr,
    kestrin_holepunch_get_ctrl_port,
    kestrin_holepunch_get_regist_info,
    kestrin_holepunch_session_cancel,
    kestrin_holepunch_session_fini,
};

// A null or empty fqdn clears the override, so create looks up the FQDN again. The old override is
// freed first, so a failed strdup leaves it null and returns KESTRIN_ERR_MEMORY.
KestrinErrorCode kestrin_holepunch_set_ws_fqdn(KestrinHolepunchSession *session, const char *fqdn) {
    free(session->ws_fqdn_override);
    session->ws_fqdn_override = nullptr;
    if (!fqdn || !*fqdn) return KESTRIN_ERR_SUCCESS;
    session->ws_fqdn_override = strdup(fqdn);
    return session->ws_fqdn_override ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_MEMORY;
}

void kestrin_holepunch_set_guesses(KestrinHolepunchSession *session, int32_t guesses) {
    // Zero or a negative count keeps the value already set.
    if (guesses > 0) session->guesses = guesses;
}

void kestrin_holepunch_set_nat_probe_sockets(KestrinHolepunchSession *session, int32_t sockets) {
    // Zero or a negative count keeps the value already set.
    if (sockets > 0) session->nat_probe_sockets = sockets;
}

void kestrin_holepunch_set_force_random_allocation(KestrinHolepunchSession *session, bool force) {
    session->force_random_allocation = force;
}

// Returns false only for a null session. Either out pointer may be null, in which case that value
// is skipped.
bool kestrin_holepunch_get_nat_info(KestrinHolepunchSession *session, int32_t *increment, bool *random_allocation) {
    if (!session) return false;
    if (increment) *increment = session->allocation_increment;
    if (random_allocation) *random_allocation = session->random_allocation;
    return true;
}
