/*
 * Runs the push-notification websocket of a hole-punch session on its own thread and turns its
 * frames into queued notifications for the session. The thread builds a wss URL from the session's
 * override host or from the host that kestrin_push_get_websocket_fqdn stored in ws_fqdn, so that
 * lookup has to succeed first. It then connects with peer verification and, if the server's chain
 * lacks intermediates, recovers them once and reconnects. After the connect it publishes the open
 * under state_mutex, pings every five seconds, answers pings, and queues text or binary frames
 * under notif_mutex. On every exit it frees what it made and publishes the end, flagging a failure
 * if the socket never opened.
 */
#include "services/push_websocket.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kestrin/cert_capture.h"
#include "kestrin/http.h"
#include "kestrin/thread.h"
#include "platform/websocket_client.h"
#include "services/aia_openssl.h"
#include "services/https_guard.h"
#include "services/psn_requests.h"
#include "services/session_message.h"

// The websocket calls of the platform layer, named after libcurl's own.
using namespace orvane::platform;

namespace {

constexpr uint32_t kThreadRoleWebsocket = 7;
// The guard's deadline is set 30 s after the connect phase starts; chain recovery runs under the
// same guard, so it falls inside the same 30 s.
constexpr uint64_t kConnectDeadlineMs = 30000;
// A ping whose pong has not come by the next interval ends the loop. Because a socket wait can
// also take up to 5 s, a silent server is noticed after roughly 5 to 10 s.
constexpr uint64_t kPingIntervalUs = 5000000;
// One wait on the socket and the stop pipe lasts at most 5 s, so the ping timer and the stop flag
// are rechecked at least that often.
constexpr int64_t kSocketWaitMs = 5000;
// The recovered intermediates extend the chain; they never become trust anchors themselves.
constexpr long kSslOptions = CURLSSLOPT_NO_PARTIALCHAIN;
// Used instead of kSslOptions when the TLS backend's version text names Schannel.
constexpr long kSslOptionsSchannel = 132;

// Guards the three configuration globals below. Readers take copies through TakeConfig, so a
// concurrent kestrin_push_config_set never changes a string while it is in use.
std::mutex g_config_mutex;
std::string g_address_host;
std::string g_ca_file;
bool g_allow_loopback = false;

struct PushConfig {
    std::string address_host;
    std::string ca_file;
    bool allow_loopback;
};

// Returns a snapshot copied under the mutex; the strings in it stay valid for as long as the
// caller keeps the struct.
PushConfig TakeConfig() {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    return {g_address_host, g_ca_file, g_allow_loopback};
}

// Maps a frame's dataType text to a notification type by exact, case-sensitive match; any text not
// listed here becomes UNKNOWN.
const struct {
    const char *data_type;
    uint32_t type;
} kTypes[] = {
    {"psn:sessionManager:sys:remotePlaySession:created", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED},
    {"psn:sessionManager:sys:rps:members:created", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED},
    {"psn:sessionManager:sys:rps:members:deleted", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED},
    {"psn:sessionManager:sys:rps:customData1:updated", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED},
    {"psn:sessionManager:sys:rps:sessionMessage:created", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED},
    {"psn:sessionManager:sys:remotePlaySession:deleted", KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED},
};

// The receive loop polls this after every frame and every socket wait. The flag is read under
// cancel_mutex, the same mutex used for cancellation.
bool StopRequested(KestrinHolepunchSession *session) {
    kestrin_mutex_lock(&session->cancel_mutex);
    bool stop = session->ws_stop;
    kestrin_mutex_unlock(&session->cancel_mutex);
    return stop;
}

// A non-zero return makes libcurl abort the transfer, so the guard's deadline or a cancellation
// ends a hanging connect with CURLE_ABORTED_BY_CALLBACK.
int websocket_progress_cb(void *guard, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return kestrin_curl_guard_should_abort(static_cast<KestrinCurlGuard *>(guard)) ? 1 : 0;
}

// Only logs the failure; a failing option does not stop the connect attempt.
void SetoptWarn(KestrinLog *log, CURLcode code, const char *option) {
    if (code != CURLE_OK)
        KESTRIN_LOGW(log, "websocket_thread_func: CURL setopt %s failed with CURL error %s", option,
                     curl_easy_strerror(code));
}

// Publishes the end of the thread: the websocket is no longer open, and a thread that never
// opened it reports the failure to whoever waits for the open.
void PublishEnd(KestrinHolepunchSession *session, bool opened) {
    // ws_open and the failure bit change together under state_mutex, so a waiter woken from
    // state_cond never sees one without the other.
    kestrin_mutex_lock(&session->state_mutex);
    session->ws_open = false;
    if (!opened) session->state |= KESTRIN_HOLEPUNCH_STATE_WS_FAILED;
    kestrin_cond_broadcast(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);
}

// Releases the node's JSON reference, its raw text copy and the node itself.
void FreeNode(KestrinHolepunchNotification *node) {
    json_object_put(node->json);
    free(node->raw);
    free(node);
}

// Appends a node and wakes one waiter. The queue holds at most KESTRIN_PUSH_QUEUE_MAX nodes; when
// it is full, the first node of unknown type is unlinked and freed to make room, and if there is
// none the new node is dropped. Example: a full queue [A, U, B] with U unknown becomes [A, B,
// new].
void Enqueue(KestrinHolepunchSession *session, KestrinHolepunchNotification *node) {
    kestrin_mutex_lock(&session->notif_mutex);
    size_t count = 0;
    KestrinHolepunchNotification *unknown = nullptr, *before_unknown = nullptr, *prev = nullptr;
    // A single pass counts the nodes and remembers the first unknown one together with its
    // predecessor, which is needed to unlink it from the singly linked list.
    for (KestrinHolepunchNotification *n = session->notif_queue_head; n; prev = n, n = n->next) {
        count++;
        if (!unknown && n->type == KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN) {
            unknown = n;
            before_unknown = prev;
        }
    }
    if (count >= KESTRIN_PUSH_QUEUE_MAX) {
        // A node of unknown type matches no wait, so the waiting thread never holds one: it can go.
        if (!unknown) {
            KESTRIN_LOGW(session->log, "websocket_thread_func: %d notifications queued, dropping one of type %d",
                         KESTRIN_PUSH_QUEUE_MAX, static_cast<int>(node->type));
            kestrin_mutex_unlock(&session->notif_mutex);
            FreeNode(node);
            return;
        }
        if (before_unknown)
            before_unknown->next = unknown->next;
        else
            session->notif_queue_head = unknown->next;
        // If the removed node was the tail, its predecessor becomes the tail; that is null when it
        // was the only node, and then the head is null too.
        if (session->notif_queue_tail == unknown)
            session->notif_queue_tail = before_unknown;
        FreeNode(unknown);
    }
    kestrin_holepunch_notification_queue_push(session, node);
    kestrin_cond_signal(&session->notif_cond);
    kestrin_mutex_unlock(&session->notif_mutex);
}

// While an OFFER exchange is under way the console repeats its OFFER until it sees a RESULT; the
// main thread may be busy punching, so this thread answers. False when the node is to be dropped.
bool AckDuty(KestrinHolepunchSession *session, KestrinHolepunchNotification *node) {
    KestrinLog *log = session->log;
    // The state is copied and used after unlocking, so it can lag behind a concurrent change.
    kestrin_mutex_lock(&session->state_mutex);
    uint32_t state = session->state;
    kestrin_mutex_unlock(&session->state_mutex);
    // An exchange is under way when a control OFFER has arrived but control is not yet
    // established, or whenever a data OFFER has arrived. Outside an exchange, and for any frame
    // that is not a session message, the node passes through unchanged.
    bool exchange = ((state & KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED) &&
                     !(state & KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED)) ||
                    (state & KESTRIN_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED);
    if (!exchange || node->type != KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED) return true;

    json_object *payload = kestrin_session_message_get_payload(log, node->json);
    KestrinHolepunchMessage *message = nullptr;
    // During an exchange, a session message that cannot be parsed is dropped instead of queued.
    if (!payload || kestrin_session_message_parse(log, payload, &message) != KESTRIN_ERR_SUCCESS || !message) {
        KESTRIN_LOGE(log, "websocket_thread_func: Failed to parse session message for ACKing.");
        json_object_put(payload);
        kestrin_session_message_free(message);
        return false;
    }
    if (message->action == KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER) {
        // The RESULT echoes the OFFER's req_id and carries no other fields. Its send result is not
        // checked, and the OFFER node is still queued for the waiting thread.
        KestrinHolepunchMessage ack = {KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT, message->req_id, 0, nullptr, nullptr};
        kestrin_psn_http_send_session_message(session, &ack, true);
    }
    kestrin_session_message_free(message);
    json_object_put(payload);
    return true;
}

// Whether a deletion notification is about another session than ours.
bool DeletionOfOther(KestrinHolepunchSession *session, json_object *json) {
    // A frame without a string body.data.sessionId counts as a deletion of our own session, so it
    // ends the loop.
    json_object *body = nullptr, *data = nullptr, *id = nullptr;
    if (!json_object_object_get_ex(json, "body", &body) || !json_object_object_get_ex(body, "data", &data) ||
        !json_object_object_get_ex(data, "sessionId", &id) || !json_object_is_type(id, json_type_string))
        return false;
    const char *theirs = json_object_get_string(id);
    // The session's creation on the caller's thread may be writing the id right now.
    char ours[sizeof(session->session_id)];
    kestrin_mutex_lock(&session->state_mutex);
    memcpy(ours, session->session_id, sizeof(ours));
    kestrin_mutex_unlock(&session->state_mutex);
    // Terminates the copy even when the stored id fills the whole array.
    ours[sizeof(ours) - 1] = '\0';
    // An empty own id, meaning no session has been created yet, also counts as ours. Example: our
    // id "" with their id "x" gives false.
    if (ours[0] == '\0' || strcmp(theirs, ours) == 0) return false;
    KESTRIN_LOGI(session->log, "websocket_thread_func: ignoring deletion of unrelated session %s (ours is %s)", theirs,
                 ours);
    return true;
}

// Holds everything the thread allocates, so kestrin_push_websocket_thread_func can free it
// whichever point RunThread returns from. opened records whether the open was published.
struct ThreadState {
    KestrinHolepunchSession *session;
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    QuillonWs *ws = nullptr;
    json_tokener *tok = nullptr;
    char *buffer = nullptr;
    bool opened = false;
};

// The receive loop; returns when the thread is to end.
void ReceiveLoop(ThreadState *t, curl_socket_t sock) {
    KestrinHolepunchSession *session = t->session;
    KestrinLog *log = session->log;
    uint64_t last_ping_us = 0;
    bool pinged = false;
    bool pong_outstanding = false;
    bool stop = StopRequested(session);
    while (!stop) {
        uint64_t now_us = kestrin_time_now_monotonic_us();
        // The first pass always pings; after that a ping goes out once more than kPingIntervalUs
        // has passed since the last one. If the previous ping still has no pong at that moment,
        // the loop ends.
        if (!pinged || now_us - last_ping_us > kPingIntervalUs) {
            if (pong_outstanding) {
                KESTRIN_LOGE(log, "websocket_thread_func: Did not receive PONG in time.");
                return;
            }
            CURLcode code = quillon_ws_send(t->ws, "", 0, QUILLON_WS_PING);
            if (code != CURLE_OK) {
                KESTRIN_LOGE(log, "websocket_thread_func: Sending WebSocket PING failed with CURL error %s.",
                             curl_easy_strerror(code));
                return;
            }
            KESTRIN_LOGV(log, "websocket_thread_func: PING.");
            pinged = true;
            pong_outstanding = true;
            last_ping_us = now_us;
        }

        memset(t->buffer, 0, KESTRIN_PUSH_FRAME_BUFFER_SIZE);
        size_t len = 0;
        int flags = 0;
        // Non-blocking receive into the fixed buffer; CURLE_AGAIN means no frame is ready yet.
        CURLcode code = quillon_ws_recv(t->ws, t->buffer, KESTRIN_PUSH_FRAME_BUFFER_SIZE, &len, &flags);
        if (code == CURLE_AGAIN) {
            // Waits until the socket is readable or the stop pipe fires, for at most
            // kSocketWaitMs. A time-out is normal and leads back to the ping check.
            KestrinErrorCode err = kestrin_stop_pipe_select_single(&session->stop_pipe, sock, false, kSocketWaitMs);
            if (err == KESTRIN_ERR_CANCELED) {
                KESTRIN_LOGE(log, "websocket_thread_func: Select canceled.");
                return;
            }
            if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT) {
                KESTRIN_LOGE(log, "websocket_thread_func: Select failed.");
                return;
            }
            stop = StopRequested(session);
            continue;
        }
        if (code != CURLE_OK) {
            KESTRIN_LOGE(log, "websocket_thread_func: Receiving WebSocket frame failed with CURL error %s",
                         curl_easy_strerror(code));
            return;
        }
        KESTRIN_LOGV(log, "websocket_thread_func: Received WebSocket frame of length %zu with flags %d", len, flags);
        if (flags & QUILLON_WS_PONG) {
            KESTRIN_LOGV(log, "websocket_thread_func: Received PONG.");
            pong_outstanding = false;
        } else if (flags & QUILLON_WS_PING) {
            KESTRIN_LOGV(log, "websocket_thread_func: Received PING.");
            // The pong carries back the ping's payload.
            code = quillon_ws_send(t->ws, t->buffer, len, QUILLON_WS_PONG);
            if (code != CURLE_OK) {
                KESTRIN_LOGE(log, "websocket_thread_func: Sending WebSocket PONG failed with CURL error %s",
                             curl_easy_strerror(code));
                return;
            }
            KESTRIN_LOGV(log, "websocket_thread_func: Sent PONG.");
        } else if (flags & QUILLON_WS_CLOSE) {
            KESTRIN_LOGE(log, "websocket_thread_func: WebSocket closed");
            return;
        } else if (flags & (QUILLON_WS_TEXT | QUILLON_WS_BINARY)) {
            KESTRIN_LOGV(log, "websocket_thread_func: Received WebSocket frame with %zu bytes of payload.", len);
            KestrinHolepunchNotification *node = nullptr;
            // A false result, which comes only from a failed allocation, ends the thread. A frame
            // that is not JSON yields true with no node and is skipped.
            if (!kestrin_push_frame_notification(log, t->tok, t->buffer, len, &node))
                return;
            if (node) {
                uint32_t type = node->type;
                json_object *json = node->json;
                if (!AckDuty(session, node)) {
                    FreeNode(node);
                } else if (type == KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED) {
                    // Decided before Enqueue, which may free the node when the queue is full. A
                    // deletion of our own session is still queued, so the waiting thread sees it,
                    // and then the loop ends; another session's deletion is queued and the loop
                    // goes on.
                    bool other = DeletionOfOther(session, json);
                    Enqueue(session, node);
                    if (!other) {
                        KESTRIN_LOGI(log, "websocket_thread_func: Holepunch session was deleted on PSN server, exiting....");
                        return;
                    }
                } else {
                    Enqueue(session, node);
                }
            }
        }
        stop = StopRequested(session);
    }
}

// Connect parameters shared by ConnectOnce, InstallCapture and RecoverAndReconnect. repair is set
// when the backend accepts a CA blob, and schannel selects the Schannel path.
struct Connector {
    ThreadState *t;
    KestrinCurlGuard *guard;
    const char *host;
    bool repair;
    bool schannel;
};

// Installs the capture as the connection's CA blob. The configured CA file goes into the blob
// too, so that the blob widens the trust by the recovered issuers and replaces none of the roots.
void InstallCapture(Connector *c) {
    KestrinLog *log = c->t->session->log;
    CURL *curl = c->t->curl;
    size_t len = 0;
    char *blob = nullptr;
    // On Schannel the blob is the capture alone.
    if (c->schannel) {
        blob = kestrin_cert_capture_take(&len);
    } else {
        // libcurl reports only its built-in CA file, so the configured one comes from the guard.
        const char *ca_file = c->guard->ca_file;
        char *builtin = nullptr;
        // With no configured file, the built-in CA path that libcurl reports, if it reports one,
        // is merged in instead.
        if (!ca_file && curl_easy_getinfo(curl, CURLINFO_CAINFO, &builtin) == CURLE_OK) ca_file = builtin;
        FILE *file = ca_file && *ca_file ? fopen(ca_file, "rb") : nullptr;
        // A CA file that cannot be read would leave the blob without the roots.
        if (!ca_file || !*ca_file || file) blob = kestrin_cert_capture_bundle(file, &len);
        if (file) fclose(file);
    }
    if (!blob) {
        KESTRIN_LOGW(log, "websocket_thread_func: cannot preserve the configured CA bundle, skipping chain repair");
        return;
    }
    // CURL_BLOB_COPY makes libcurl keep its own copy, so the blob can be freed right after the
    // setopt.
    curl_blob ca = {blob, len, CURL_BLOB_COPY};
    // The SSL options are set first, and the blob is applied only if they took.
    CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, c->schannel ? kSslOptionsSchannel : kSslOptions);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    if (code != CURLE_OK)
        KESTRIN_LOGE(log, "websocket_thread_func: could not apply the repaired chain: %s", curl_easy_strerror(code));
    free(blob);
}

// One connect with the trust the capture holds now.
CURLcode ConnectOnce(Connector *c, long *status) {
    ThreadState *t = c->t;
    KestrinLog *log = t->session->log;
    // A guard that is already past its deadline or cancelled fails the attempt exactly as the
    // progress callback would.
    if (kestrin_curl_guard_should_abort(c->guard)) return CURLE_ABORTED_BY_CALLBACK;
    // The capture is installed on every attempt while it is non-empty, so the retry after recovery
    // uses the issuers that were just added.
    if (c->repair && kestrin_cert_capture_size() > 0) InstallCapture(c);
    curl_easy_setopt(t->curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(t->curl, CURLOPT_SSL_VERIFYHOST, 2L);
    KESTRIN_LOGI(log, "websocket_thread_func: connecting to %s with peer verification ENABLED (aia blob %zu bytes, gen %u)",
                 c->host, kestrin_cert_capture_size(), static_cast<unsigned>(kestrin_cert_capture_generation()));
    return quillon_ws_connect(t->curl, t->headers, &t->ws, status);
}

// A server that leaves intermediates out of its chain fails verification; the missing issuers are
// fetched through the served certificate's "CA Issuers" links, checked against this connection's
// roots and added to the capture, and the connect is tried once more. Returns the final result.
CURLcode RecoverAndReconnect(Connector *c, const char *url, CURLcode code, long *status) {
    KestrinLog *log = c->t->session->log;
    if (!c->repair) {
        KESTRIN_LOGE(log,
                     "websocket_thread_func: %s failed; custom certificate chain repair is disabled or unavailable, "
                     "keeping the original TLS trust configuration",
                     url);
        return code;
    }
    long verify_result = 0;
    // A verify result that cannot be read counts as 0.
    if (curl_easy_getinfo(c->t->curl, CURLINFO_SSL_VERIFYRESULT, &verify_result) != CURLE_OK) verify_result = 0;
    // Recovery starts only for a certificate error code or a non-zero verify result. Example: a
    // time-out with verify result 0 is returned unchanged.
    if (code != CURLE_SSL_CERTPROBLEM && code != CURLE_PEER_FAILED_VERIFICATION && verify_result == 0) {
        KESTRIN_LOGE(log, "websocket_thread_func: %s failed with %s, not a certificate problem, not attempting chain recovery",
                     url, curl_easy_strerror(code));
        return code;
    }
    uint8_t *served = nullptr;
    size_t served_len = 0;
    // Uses the same guard, so the connect deadline and cancellation also bound the certificate
    // fetch and the chain walk.
    if (!kestrin_aia_read_served_certificate(c->host, &served, &served_len, log, c->guard)) {
        KESTRIN_LOGE(log, "websocket_thread_func: %s served no certificate to walk from", c->host);
        return code;
    }
    char *bundle = nullptr;
    size_t bundle_len = 0;
    KestrinErrorCode err =
        kestrin_aia_recover_chain_for_connection(served, served_len, &bundle, &bundle_len, log, c->guard);
    free(served);
    // A chain that was complete already brings no bundle: trying again would fail the same way.
    bool added = err == KESTRIN_ERR_SUCCESS && bundle && kestrin_cert_capture_add(bundle, bundle_len);
    free(bundle);
    if (!added) {
        KESTRIN_LOGE(log, "websocket_thread_func: chain recovery failed for %s, failing closed", c->host);
        return code;
    }
    // There is exactly one retry, and its result is final.
    return ConnectOnce(c, status);
}

void RunThread(ThreadState *t) {
    KestrinHolepunchSession *session = t->session;
    KestrinLog *log = session->log;
    PushConfig config = TakeConfig();
    // The override host wins over the looked-up one; with neither, the thread ends before
    // connecting.
    const char *host = session->ws_fqdn_override ? session->ws_fqdn_override : session->ws_fqdn;
    char url[KESTRIN_PUSH_URL_MAX + 1];
    // snprintf returns the length it needed, so a host too long for KESTRIN_PUSH_URL_MAX shows up
    // as url_len above the limit and is refused rather than used as a cut-off URL.
    int url_len = snprintf(url, sizeof(url), "wss://%s/np/pushNotification", host ? host : "");
    if (!host || url_len < 0 || url_len > KESTRIN_PUSH_URL_MAX) {
        KESTRIN_LOGE(log, "websocket_thread_func: no usable push notification host");
        return;
    }

    KestrinCurlGuard guard = {};
    guard.cancel_cb = kestrin_holepunch_cancel_pending;
    guard.cancel_user = session;
    // The deadline covers the whole connect phase, recovery included.
    guard.deadline_ms = kestrin_time_now_monotonic_ms() + kConnectDeadlineMs;
    guard.curl = t->curl;
    // Null means libcurl's default CA. config lives to the end of RunThread, so the c_str stays
    // valid through the connect and the receive loop.
    guard.ca_file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
    guard.allow_loopback = config.allow_loopback;

    CURL *curl = t->curl;
    const char *header_texts[] = {
        session->auth_header,
        "Sec-WebSocket-Protocol: np-pushpacket",
        "User-Agent: WebSocket++/0.8.2",
        "X-PSN-APP-TYPE: REMOTE_PLAY",
        "X-PSN-APP-VER: RemotePlay/1.0",
        "X-PSN-KEEP-ALIVE-STATUS-TYPE: 3",
        "X-PSN-OS-VER: Windows/10.0",
        "X-PSN-PROTOCOL-VERSION: 2.1",
        "X-PSN-RECONNECTION: false",
    };
    // curl_slist_append returns null on failure and leaves the old list intact, so t->headers
    // always stays valid for the final free.
    for (const char *text : header_texts) {
        curl_slist *next = curl_slist_append(t->headers, text);
        if (!next) {
            KESTRIN_LOGE(log, "websocket_thread_func: Could not build the request headers");
            return;
        }
        t->headers = next;
    }
    // The guard bounds the connect by its deadline and watches cancellation through the progress
    // callback; the options after it are this connection's own.
    if (!kestrin_curl_guard_apply(curl, &guard)) {
        KESTRIN_LOGE(log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                     url, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
        return;
    }
    // Set after the guard, so this callback is the one in use. The guard lives in this stack
    // frame, which outlasts the connect.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, websocket_progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &guard);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // The headers go in the upgrade request, which the websocket client writes itself.
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_SHARE, session->curl_share), "CURLOPT_SHARE");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L), "CURLOPT_FAILONERROR");
    SetoptWarn(log, quillon_ws_set_url(curl, url), "CURLOPT_URL");
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L), "CURLOPT_CONNECT_ONLY");
    if (guard.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, guard.ca_file);

    // Chain repair hands libcurl the collected issuers as a CA blob, which not every TLS backend takes.
    bool repair = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, nullptr) == CURLE_OK;
    if (!repair) KESTRIN_LOGW(log, "websocket_thread_func: custom chain repair unavailable for this TLS backend");
    const char *backend = curl_version_info(CURLVERSION_NOW)->ssl_version;
    bool schannel = backend && strstr(backend, "Schannel");
    if (schannel)
        KESTRIN_LOGI(log, "websocket_thread_func: Schannel AIA recovery uses untrusted issuers and native Windows roots");

    Connector connector = {t, &guard, host, repair, schannel};
    long status = 0;
    CURLcode code = ConnectOnce(&connector, &status);
    // An HTTP error status means the TLS handshake succeeded, so no chain recovery is tried for
    // it.
    if (code != CURLE_OK && code != CURLE_HTTP_RETURNED_ERROR) code = RecoverAndReconnect(&connector, url, code, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        KESTRIN_LOGE(log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with HTTP code %ld",
                     url, status);
        return;
    }
    if (code != CURLE_OK) {
        KESTRIN_LOGE(log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                     url, curl_easy_strerror(code));
        return;
    }

    KESTRIN_LOGV(log, "websocket_thread_func: Connected to push notification WebSocket %s", url);
    // The open is published with a broadcast so that every waiter on state_cond wakes. opened
    // tells the thread's end not to flag a failure.
    kestrin_mutex_lock(&session->state_mutex);
    session->ws_open = true;
    session->state |= KESTRIN_HOLEPUNCH_STATE_WS_OPEN;
    t->opened = true;
    kestrin_holepunch_log_session_state(session);
    kestrin_cond_broadcast(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);

    curl_socket_t sock = CURL_SOCKET_BAD;
    // The receive loop needs the raw socket for its wait on the stop pipe.
    code = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock);
    if (code != CURLE_OK || sock == CURL_SOCKET_BAD) {
        KESTRIN_LOGE(log, "websocket_thread_func: Getting active socket failed with CURL error %s",
                     curl_easy_strerror(code != CURLE_OK ? code : CURLE_UNSUPPORTED_PROTOCOL));
        return;
    }
    // The tokener and the frame buffer are made only once connected; the thread function frees
    // them on every path.
    t->tok = json_tokener_new();
    t->buffer = static_cast<char *>(malloc(KESTRIN_PUSH_FRAME_BUFFER_SIZE));
    if (!t->tok || !t->buffer) {
        KESTRIN_LOGE(log, "Couldn't create new json tokener");
        return;
    }
    ReceiveLoop(t, sock);
}

}  // namespace

// Copies the texts under g_config_mutex. A null config or null fields become empty strings with
// loopback off, and an empty address host later makes kestrin_push_get_websocket_fqdn return
// KESTRIN_ERR_UNINITIALIZED.
void kestrin_push_config_set(const KestrinPushConfig *config) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    g_address_host = config && config->address_service_host ? config->address_service_host : "";
    g_ca_file = config && config->ca_file ? config->ca_file : "";
    g_allow_loopback = config && config->allow_loopback;
}

// Turns one frame into a node. A payload that is not JSON gives true with no node, so the caller
// skips it; false comes only when the raw copy or the node cannot be allocated.
bool kestrin_push_frame_notification(KestrinLog *log, json_tokener *tok, const char *payload, size_t len,
                                     KestrinHolepunchNotification **node_out) {
    *node_out = nullptr;
    // The reset keeps parser state left over from an incomplete earlier frame out of this parse.
    json_tokener_reset(tok);
    json_object *json = json_tokener_parse_ex(tok, payload, static_cast<int>(len));
    if (!json) {
        KESTRIN_LOGE(log, "websocket_thread_func: Parsing JSON from payload failed");
        KESTRIN_LOGV(log, "websocket_thread_func: Payload was:\n%.*s", static_cast<int>(len), payload);
        return true;
    }
    KESTRIN_LOGV(log, "%s", json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY));
    uint32_t type = kestrin_push_parse_notification_type(log, json);
    // The raw text is kept as len + 1 bytes, NUL-terminated.
    char *raw = static_cast<char *>(malloc(len + 1));
    if (raw) {
        memcpy(raw, payload, len);
        raw[len] = '\0';
    }
    KESTRIN_LOGV(log, "Received notification of type %d", static_cast<int>(type));
    *node_out = raw ? kestrin_holepunch_notification_new(type, json, raw, len) : nullptr;
    if (!*node_out) {
        if (!raw)
            json_object_put(json);
        return false;
    }
    return true;
}

// A missing or non-string dataType, or a text not in kTypes, gives UNKNOWN, which Enqueue drops
// first when the queue is full.
uint32_t kestrin_push_parse_notification_type(KestrinLog *log, json_object *json) {
    json_object *field = nullptr;
    if (!json_object_object_get_ex(json, "dataType", &field)) {
        KESTRIN_LOGE(log, "parse_notification_type: JSON does not contain \"datatype\" field\n");
        return KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
    }
    if (!json_object_is_type(field, json_type_string)) {
        KESTRIN_LOGE(log, "parse_notification_type: JSON \"datatype\" field is not a string\n");
        return KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
    }
    const char *text = json_object_get_string(field);
    for (const auto &entry : kTypes)
        if (strcmp(text, entry.data_type) == 0) return entry.type;
    KESTRIN_LOGW(log, "parse_notification_type: Unknown notification type \"%s\"", text);
    KESTRIN_LOGV(log, "parse_notification_type: JSON was:\n%s", json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY));
    return KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
}

// Asks the push address service which host serves the websocket and stores it in session->ws_fqdn,
// replacing the old value only on success. Blocks for at most KESTRIN_PSN_REQUEST_TIMEOUT_S and
// ends early on the session's stop.
KestrinErrorCode kestrin_push_get_websocket_fqdn(KestrinHolepunchSession *session) {
    KestrinLog *log = session->log;
    PushConfig config = TakeConfig();
    if (config.address_host.empty()) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: no push address service host is configured");
        return KESTRIN_ERR_UNINITIALIZED;
    }
    std::string url = "https://" + config.address_host +
                      "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3";
    CURL *curl = curl_easy_init();
    if (!curl) {
        KESTRIN_LOGE(log, "Curl could not init");
        return KESTRIN_ERR_MEMORY;
    }
    curl_slist *headers = curl_slist_append(nullptr, session->auth_header);
    if (!headers) {
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_MEMORY;
    }
    PsnResponseBuffer body = {nullptr, 0};
    curl_easy_setopt(curl, CURLOPT_SHARE, session->curl_share);
    // With FAILONERROR, an HTTP status of 400 or more becomes CURLE_HTTP_RETURNED_ERROR, which is
    // mapped to KESTRIN_ERR_HTTP_NONOK; any other curl failure maps to KESTRIN_ERR_NETWORK.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, KESTRIN_PSN_REQUEST_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, kestrin_psn_curl_write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    kestrin_psn_curl_abort_on_stop(curl, session);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // The status is read before the handle is cleaned up, while the handle still holds it.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: Fetching websocket FQDN from %s failed with HTTP code %ld", url.c_str(),
                     status);
        err = KESTRIN_ERR_HTTP_NONOK;
    } else if (code != CURLE_OK) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: Fetching websocket FQDN from %s failed with CURL error %s", url.c_str(),
                     curl_easy_strerror(code));
        err = KESTRIN_ERR_NETWORK;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        free(body.data);
        return err;
    }
    char *fqdn = nullptr;
    // An empty answer leaves no buffer; it is read as empty text and fails as non-JSON.
    err = kestrin_push_read_fqdn(log, body.data ? body.data : "", body.len, &fqdn);
    free(body.data);
    if (err == KESTRIN_ERR_SUCCESS) {
        free(session->ws_fqdn);
        session->ws_fqdn = fqdn;
    }
    return err;
}

// Returns a malloc'd copy of the string field fqdn. Any other shape of answer is
// KESTRIN_ERR_UNKNOWN, and a failed copy is KESTRIN_ERR_MEMORY.
KestrinErrorCode kestrin_push_read_fqdn(KestrinLog *log, const char *body, size_t len, char **fqdn_out) {
    *fqdn_out = nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        KESTRIN_LOGE(log, "Couldn't create new json tokener");
        return KESTRIN_ERR_MEMORY;
    }
    json_object *json = json_tokener_parse_ex(tok, body, static_cast<int>(len));
    json_tokener_free(tok);
    json_object *fqdn = nullptr;
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    if (!json) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: Parsing JSON failed");
        err = KESTRIN_ERR_UNKNOWN;
    } else if (!json_object_object_get_ex(json, "fqdn", &fqdn)) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: JSON does not contain \"fqdn\" field");
        err = KESTRIN_ERR_UNKNOWN;
    } else if (!json_object_is_type(fqdn, json_type_string)) {
        KESTRIN_LOGE(log, "get_websocket_fqdn: JSON \"fqdn\" field is not a string");
        err = KESTRIN_ERR_UNKNOWN;
    } else {
        *fqdn_out = strdup(json_object_get_string(fqdn));
        if (!*fqdn_out)
            err = KESTRIN_ERR_MEMORY;
    }
    // The copy outlives the JSON, which is released on every path; json_object_put accepts null.
    json_object_put(json);
    return err;
}

// Thread entry; user is the session. It runs the start hook, then RunThread, then frees whatever
// RunThread made, and publishes the end last, so waiters learn the outcome only after the handles
// are released.
void *kestrin_push_websocket_thread_func(void *user) {
    auto *session = static_cast<KestrinHolepunchSession *>(user);
    kestrin_thread_start_hook_run(kThreadRoleWebsocket);
    ThreadState t;
    t.session = session;
    t.curl = curl_easy_init();
    if (!t.curl) {
        KESTRIN_LOGE(session->log, "Curl could not init");
        // Whoever waits for the open must still learn that it will not come.
        PublishEnd(session, false);
        return nullptr;
    }
    RunThread(&t);
    if (t.tok) json_tokener_free(t.tok);
    free(t.buffer);
    // The websocket is freed before the easy handle its connect was made on.
    quillon_ws_free(t.ws);
    curl_easy_cleanup(t.curl);
    // The header list is freed only after the easy handle that refers to it has been cleaned up.
    curl_slist_free_all(t.headers);
    PublishEnd(session, t.opened);
    return nullptr;
}
