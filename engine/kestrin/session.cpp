/*
 * Runs a remote-play session against a console, from setup to the end of the stream.
 * kestrin_session_init fills the record and makes its ctrl and stream-connection parts.
 * kestrin_session_start spawns a thread that walks a fixed list of stages in order: optional
 * internet-play RUDP and PSN registration, the HTTP session request, the ctrl channel with its PIN
 * dialogue, the data hole, the network test, the switch to the stream, and the stream itself. The
 * stages share the record under state_mutex and sleep on state_cond, which the public setters, the
 * registration callback and kestrin_session_stop signal after changing a flag. Every blocking call
 * runs with the mutex released, so a stop from another thread can always land. The caller's order
 * is init, start, then stop and join as needed, and fini last.
 */
#include "kestrin/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kestrin/base64.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "kestrin/regist.h"
#include "kestrin/rudp.h"
#include "kestrin/senkusha.h"

// TCP port of the session request on the LAN; internet play uses the hole-punch control port from
// holepunch_ops instead.
#define SESSION_PORT 9295
// Size of both the request text and the receive buffer for the response header; a request that
// does not fit is refused rather than truncated.
#define SESSION_REQUEST_BUF_SIZE 512
// Bounds each connect, send and header receive of the LAN session request, each on its own.
#define SESSION_TIMEOUT_MS 5000
// Used for the wait for ctrl startup and for the wait after each forwarded PIN; a time-out there
// is not an error by itself.
#define SESSION_CTRL_WAIT_MS 10000
// Only a short pause before the ctrl thread starts; it ends early once a stop or a ctrl failure is
// set.
#define SESSION_EXPECT_TIMEOUT_MS 10
#define SESSION_PSN_REGIST_WAIT_MS 10000
// Used both for the settle wait after the data hole is punched and for the wait on the
// switch-to-stream acknowledgement.
#define SESSION_HOLE_WAIT_MS 5000

// What the session falls back to when the network test cannot tell.
#define SESSION_FALLBACK_MTU 1454
// One millisecond, handed on as rtt_us when the network test fails.
#define SESSION_FALLBACK_RTT_US 1000

// Maps each quit reason to a fixed static text; unlisted values, including
// KESTRIN_QUIT_REASON_NONE, give "Unknown", so the result is never null.
const char *kestrin_quit_reason_string(KestrinQuitReason reason) {
    switch (reason) {
    case KESTRIN_QUIT_REASON_STOPPED: return "Stopped";
    case KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN: return "Unknown Session Request Error";
    case KESTRIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED: return "Connection Refused in Session Request";
    case KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE: return "Remote Play on Console is already in use";
    case KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH: return "Remote Play on Console has crashed";
    case KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH: return "RP-Version mismatch";
    case KESTRIN_QUIT_REASON_CTRL_UNKNOWN: return "Unknown Ctrl Error";
    case KESTRIN_QUIT_REASON_CTRL_CONNECT_FAILED: return "Ctrl failed to connect";
    case KESTRIN_QUIT_REASON_CTRL_CONNECTION_REFUSED: return "Connection Refused in Ctrl";
    case KESTRIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN: return "Unknown Error in Stream Connection";
    case KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED:
        return "Remote has disconnected from Stream Connection";
    case KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN:
        return "Remote has disconnected from Stream Connection the because Server shut down";
    case KESTRIN_QUIT_REASON_PSN_REGIST_FAILED: return "The Console Registration using PSN has failed";
    default: return "Unknown";
    }
}

// Returns nullptr for any target without a version text, and session_request_exchange refuses to
// send a request in that case.
const char *kestrin_rp_version_string(uint32_t target) {
    switch (target) {
    case KESTRIN_TARGET_PS4_8: return "8.0";
    case KESTRIN_TARGET_PS4_9: return "9.0";
    case KESTRIN_TARGET_PS4_10: return "10.0";
    case KESTRIN_TARGET_PS5_1: return "1.0";
    default: return nullptr;
    }
}

// Callers treat both 0 and KESTRIN_TARGET_PS5_UNKNOWN as no usable version. For example, "9.0"
// gives PS4_9 when is_ps5 is false, but PS5_UNKNOWN when it is true, because only "1.0" is
// accepted for PS5. An unknown PS4 text gives 0.
uint32_t kestrin_rp_version_parse(const char *rp_version_str, bool is_ps5) {
    if (is_ps5)
        return strcmp(rp_version_str, "1.0") == 0 ? KESTRIN_TARGET_PS5_1 : KESTRIN_TARGET_PS5_UNKNOWN;
    if (strcmp(rp_version_str, "8.0") == 0)
        return KESTRIN_TARGET_PS4_8;
    if (strcmp(rp_version_str, "9.0") == 0)
        return KESTRIN_TARGET_PS4_9;
    if (strcmp(rp_version_str, "10.0") == 0)
        return KESTRIN_TARGET_PS4_10;
    return 0;
}

const char *kestrin_rp_application_reason_string(uint32_t reason) {
    switch (reason) {
    case KESTRIN_RP_APPLICATION_REASON_INVALID_PSN_ID: return "Invalid PSN ID";
    case KESTRIN_RP_APPLICATION_REASON_REGIST_FAILED: return "Regist failed, probably invalid PIN";
    case KESTRIN_RP_APPLICATION_REASON_IN_USE: return "Remote is already in use";
    case KESTRIN_RP_APPLICATION_REASON_RP_VERSION: return "RP-Version mismatch";
    case KESTRIN_RP_APPLICATION_REASON_CRASH: return "Remote Play on Console crashed";
    default: return "unknown";
    }
}

// The text is only for display; unknown codecs give "unknown", never null.
const char *kestrin_codec_name(uint32_t codec) {
    switch (codec) {
    case KESTRIN_CODEC_H264: return "H264";
    case KESTRIN_CODEC_H265: return "H265";
    case KESTRIN_CODEC_H265_HDR: return "H265/HDR";
    default: return "unknown";
    }
}

// An unknown preset zeroes width, height and bitrate but still sets max_fps and codec. For
// example, 720p with fps 50 gives 1280x720, bitrate 10000 and max_fps 0.
void kestrin_connect_video_profile_preset(KestrinConnectVideoProfile *profile, uint32_t preset, uint32_t fps) {
    switch (preset) {
    case KESTRIN_VIDEO_RESOLUTION_PRESET_360p:
        profile->width = 640;
        profile->height = 360;
        profile->bitrate = 2000;
        break;
    case KESTRIN_VIDEO_RESOLUTION_PRESET_540p:
        profile->width = 960;
        profile->height = 540;
        profile->bitrate = 6000;
        break;
    case KESTRIN_VIDEO_RESOLUTION_PRESET_720p:
        profile->width = 1280;
        profile->height = 720;
        profile->bitrate = 10000;
        break;
    case KESTRIN_VIDEO_RESOLUTION_PRESET_1080p:
        profile->width = 1920;
        profile->height = 1080;
        profile->bitrate = 15000;
        break;
    default:
        profile->width = 0;
        profile->height = 0;
        profile->bitrate = 0;
        break;
    }
    // Only 30 and 60 are kept; any other rate, including 0, becomes 0. The codec is always reset
    // to H264, whatever the profile held.
    profile->max_fps = (fps == 30 || fps == 60) ? fps : 0;
    profile->codec = KESTRIN_CODEC_H264;
}

// The hole-punch session is the session's from init on; a failed init releases it here.
static void session_release_holepunch(KestrinSession *session) {
    if (session->holepunch_session && session->holepunch_ops)
        session->holepunch_ops->fini(session->holepunch_session);
    // Clearing the pointer makes a second call a no-op, so fini after a failed init does not
    // finalise the hole-punch session twice.
    session->holepunch_session = nullptr;
}

KestrinErrorCode kestrin_session_init(KestrinSession *session, const KestrinConnectInfo *connect_info,
                                      KestrinLog *log) {
    // Zeroing first leaves every pointer null and every flag false. Because of that, the
    // early-failure paths and fini's initialized check see a consistent record even when init
    // stops half-way.
    memset(session, 0, sizeof(*session));
    session->log = log;
    // Only a starting guess: the session request may replace it with the version the console
    // reports.
    session->target = connect_info->ps5 ? KESTRIN_TARGET_PS5_1 : KESTRIN_TARGET_PS4_10;
    session->auto_regist = connect_info->auto_regist;
    session->holepunch_session = connect_info->holepunch_session;
    session->holepunch_ops = connect_info->holepunch_ops;
    session->rudp = nullptr;
    session->data_sock = KESTRIN_INVALID_SOCKET;
    // Stays true unless the network test fails, in which case stage_network_test clears it
    // together with the fallback values.
    session->dontfrag = true;

    if (session->holepunch_session && !session->holepunch_ops) {
        // Nothing could ever finalise it: a caller's mistake, refused before anything is made.
        KESTRIN_LOGE(log, "Hole-punch session handed over without its operations");
        // Dropped without a finalise, since there are no operations to call on it.
        session->holepunch_session = nullptr;
        return KESTRIN_ERR_INVALID_DATA;
    }

    // Each later failure jumps to the label that undoes, in reverse order, only what was already
    // made: stop pipe, then mutex, then cond, then the hole-punch session.
    KestrinErrorCode err = kestrin_cond_init(&session->state_cond);
    if (err != KESTRIN_ERR_SUCCESS) {
        session_release_holepunch(session);
        return err;
    }
    err = kestrin_mutex_init(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_state_cond;
    err = kestrin_stop_pipe_init(&session->stop_pipe);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_state_mutex;

    kestrin_mutex_lock(&session->state_mutex);
    session->should_stop = false;
    session->ctrl_failed = false;
    session->ctrl_session_id_received = false;
    session->ctrl_login_pin_requested = false;
    session->login_pin_entered = false;
    session->psn_regist_done = false;
    session->stream_connection_switch_received = false;
    session->login_pin = nullptr;
    session->login_pin_size = 0;
    kestrin_mutex_unlock(&session->state_mutex);

    err = kestrin_ctrl_init(&session->ctrl, session);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Ctrl init failed");
        goto error_stop_pipe;
    }
    err = kestrin_stream_connection_init(&session->stream_connection, session, connect_info->packet_loss_max);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "StreamConnection init failed");
        // The error labels do not cover ctrl, so the ctrl part is finalised here by hand before
        // the common unwinding.
        kestrin_ctrl_fini(&session->ctrl);
        goto error_stop_pipe;
    }
    // From here on fini releases the record, also for the failures below.
    session->initialized = true;
    session->packet_loss_max = connect_info->packet_loss_max;

    if (session->holepunch_session) {
        // The keys come from the registration over PSN at the start of the session thread.
        memcpy(session->psn_account_id, connect_info->psn_account_id, sizeof(session->psn_account_id));
    } else {
        // A null host becomes an empty text only so that strchr and the log line have something to
        // read; the short-circuit in the if below still refuses a null host.
        const char *host = connect_info->host ? connect_info->host : "";
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = strchr(host, ':') ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        // The results are kept for the LAN session request, which reuses their addresses for a TCP
        // connection after patching in SESSION_PORT.
        if (!connect_info->host || getaddrinfo(host, nullptr, &hints, &session->host_addrinfo) != 0) {
            session->host_addrinfo = nullptr;
            KESTRIN_LOGE(log, "Failed to parse host address %s", host);
            // The record is released here; fini on it afterwards finds nothing to release.
            kestrin_session_fini(session);
            return KESTRIN_ERR_PARSE_ADDR;
        }
        // Keys are copied only on the LAN road; on the internet road they come from the PSN
        // registration callback.
        memcpy(session->regist_key, connect_info->regist_key, sizeof(session->regist_key));
        memcpy(session->rp_key, connect_info->rp_key, sizeof(session->rp_key));
    }

    kestrin_controller_state_set_idle(&session->controller_state);
    session->ps5 = connect_info->ps5;
    {
        // The id is built as a fixed 10-byte prefix, then 16 random bytes, then 6 zero bytes,
        // which fills its first 32 bytes.
        static const uint8_t device_id_prefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
        memcpy(session->device_id, device_id_prefix, sizeof(device_id_prefix));
        kestrin_random_bytes(session->device_id + sizeof(device_id_prefix), 16);
        memset(session->device_id + sizeof(device_id_prefix) + 16, 0, 6);
    }
    // With video disabled, the caller's profile is ignored and the 360p preset is used with fps 0,
    // which leaves max_fps at 0.
    if (connect_info->audio_video_disabled & KESTRIN_AUDIO_VIDEO_DISABLED_VIDEO)
        kestrin_connect_video_profile_preset(&session->video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_360p, 0);
    else
        session->video_profile = connect_info->video_profile;
    session->audio_video_disabled = connect_info->audio_video_disabled;
    session->video_profile_auto_downgrade = connect_info->video_profile_auto_downgrade;
    session->enable_keyboard = connect_info->enable_keyboard;
    session->enable_dualsense = connect_info->enable_dualsense;
    session->enable_idr_on_fec_failure = connect_info->enable_idr_on_fec_failure;
    return KESTRIN_ERR_SUCCESS;

// The unwinding labels fall through into each other, so jumping to one runs it and every label
// below it.
error_stop_pipe:
    kestrin_stop_pipe_fini(&session->stop_pipe);
error_state_mutex:
    kestrin_mutex_fini(&session->state_mutex);
error_state_cond:
    kestrin_cond_fini(&session->state_cond);
    session_release_holepunch(session);
    return err;
}

void kestrin_session_fini(KestrinSession *session) {
    // Also ignores a null record and a second call, because initialized is cleared at the end.
    // Records whose init failed before ctrl and stream connection existed already unwound
    // themselves, so they are skipped too.
    if (!session || !session->initialized)
        return;
    // The PIN and quit text are freed under the lock, as the setters and the session thread change
    // them under it.
    kestrin_mutex_lock(&session->state_mutex);
    free(session->login_pin);
    session->login_pin = nullptr;
    free(session->quit_reason_str);
    session->quit_reason_str = nullptr;
    kestrin_mutex_unlock(&session->state_mutex);
    kestrin_stream_connection_fini(&session->stream_connection);
    kestrin_ctrl_fini(&session->ctrl);
    // The RUDP connection closes the control socket it took; the data socket is the session's.
    kestrin_rudp_fini(session->rudp);
    session->rudp = nullptr;
    // The data socket is valid only on the internet road, after stage_data_hole took it from the
    // hole-punch session.
    if (KESTRIN_SOCKET_IS_VALID(session->data_sock))
        close(session->data_sock);
    session->data_sock = KESTRIN_INVALID_SOCKET;
    session_release_holepunch(session);
    kestrin_stop_pipe_fini(&session->stop_pipe);
    kestrin_cond_fini(&session->state_cond);
    kestrin_mutex_fini(&session->state_mutex);
    // Nulled after freeing so that the record never holds a dangling addrinfo.
    if (session->host_addrinfo)
        freeaddrinfo(session->host_addrinfo);
    session->host_addrinfo = nullptr;
    session->initialized = false;
}

KestrinErrorCode kestrin_session_start(KestrinSession *session) {
    // The thread runs kestrin_session_thread, which walks the stage list. Its name is set only
    // after it exists, so a failed create returns before naming.
    KestrinErrorCode err = kestrin_thread_create(&session->session_thread, kestrin_session_thread, session);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    kestrin_thread_set_name(&session->session_thread, "Kestrin Session");
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_session_stop(KestrinSession *session) {
    kestrin_mutex_lock(&session->state_mutex);
    // All the wake-ups happen under state_mutex. The flag is read by every stage, the stop pipe
    // interrupts blocking socket calls, the signal wakes cond waits, and a running network test is
    // ended at its next wait.
    session->should_stop = true;
    kestrin_stop_pipe_stop(&session->stop_pipe);
    kestrin_cond_signal(&session->state_cond);
    if (session->senkusha_running)
        kestrin_senkusha_stop(session->senkusha_running);
    // Internet play: the RUDP exchanges (and a registration over them) and the data hole's punch
    // wait on their own.
    if (session->rudp)
        kestrin_stop_pipe_stop(&session->rudp->stop_pipe);
    if (session->holepunch_session)
        session->holepunch_ops->cancel(session->holepunch_session, false);
    kestrin_mutex_unlock(&session->state_mutex);
    // Called after state_mutex is released, so the stream connection's stop does not run under the
    // session's lock.
    kestrin_stream_connection_stop(&session->stream_connection);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_session_join(KestrinSession *session) {
    // Blocks until the session thread has sent its quit event and returned; the thread's return
    // value is discarded.
    return kestrin_thread_join(&session->session_thread, nullptr);
}

KestrinErrorCode kestrin_session_set_controller_state(KestrinSession *session, const KestrinControllerState *state) {
    KestrinStreamConnection *sc = &session->stream_connection;
    // The state is stored under the stream connection's feedback_sender_mutex, not state_mutex.
    // That keeps the store and the handover to an active feedback sender in one step.
    KestrinErrorCode err = kestrin_mutex_lock(&sc->feedback_sender_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // The copy is kept even while no feedback sender runs, so the latest state is on the record
    // when one becomes active.
    session->controller_state = *state;
    if (sc->feedback_sender_active)
        err = kestrin_feedback_sender_set_controller_state(&sc->feedback_sender, state);
    kestrin_mutex_unlock(&sc->feedback_sender_mutex);
    return err;
}

KestrinErrorCode kestrin_session_set_login_pin(KestrinSession *session, const uint8_t *pin, size_t pin_size) {
    // An empty PIN still gets a one-byte allocation, so a successful call always leaves a non-null
    // copy. A PIN that was never taken by stage_ctrl_wait is freed and replaced.
    uint8_t *copy = (uint8_t *)malloc(pin_size ? pin_size : 1);
    if (!copy)
        return KESTRIN_ERR_MEMORY;
    if (pin_size)
        memcpy(copy, pin, pin_size);
    kestrin_mutex_lock(&session->state_mutex);
    free(session->login_pin);
    session->login_pin = copy;
    session->login_pin_size = pin_size;
    session->login_pin_entered = true;
    kestrin_mutex_unlock(&session->state_mutex);
    // The signal wakes stage_ctrl_wait, whose predicate checks login_pin_entered.
    kestrin_cond_signal(&session->state_cond);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_session_request_idr(KestrinSession *session) {
    return kestrin_stream_connection_request_idr(&session->stream_connection);
}

void kestrin_session_send_event(KestrinSession *session, KestrinEvent *event) {
    // Without a registered callback the event is dropped; callers pass stack events that are not
    // kept.
    if (session->event_cb)
        session->event_cb(event, session->event_cb_user);
}

KestrinErrorCode kestrin_session_set_stream_connection_switch_received(KestrinSession *session) {
    kestrin_mutex_lock(&session->state_mutex);
    // Read by stage_switch_to_stream on the internet road, which waits on it for up to
    // SESSION_HOLE_WAIT_MS.
    session->stream_connection_switch_received = true;
    kestrin_mutex_unlock(&session->state_mutex);
    kestrin_cond_signal(&session->state_cond);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_session_send_ctrl_message_0x50(KestrinSession *session) {
    // This and the functions below only forward to the ctrl channel and return its result.
    return kestrin_ctrl_message_0x50(&session->ctrl);
}

KestrinErrorCode kestrin_session_toggle_microphone(KestrinSession *session, bool unmute) {
    return kestrin_ctrl_toggle_microphone(&session->ctrl, unmute);
}

KestrinErrorCode kestrin_session_connect_microphone(KestrinSession *session) {
    return kestrin_ctrl_connect_microphone(&session->ctrl);
}

KestrinErrorCode kestrin_session_keyboard_set_text(KestrinSession *session, const char *text) {
    return kestrin_ctrl_keyboard_set_text(&session->ctrl, text);
}

KestrinErrorCode kestrin_session_keyboard_accept(KestrinSession *session) {
    return kestrin_ctrl_keyboard_accept(&session->ctrl);
}

KestrinErrorCode kestrin_session_keyboard_reject(KestrinSession *session) {
    return kestrin_ctrl_keyboard_reject(&session->ctrl);
}

KestrinErrorCode kestrin_session_go_home(KestrinSession *session) { return kestrin_ctrl_go_home(&session->ctrl); }

// ---------------------------------------------------------------------------------------------
// Session thread

static bool session_check_state_pred(void *user) {
    // Like the other predicates below, it runs inside the cond wait with state_mutex held, so the
    // flags it reads are stable for that check.
    KestrinSession *session = (KestrinSession *)user;
    return session->should_stop || session->ctrl_failed;
}

// Ends the ctrl wait on a stop, a ctrl failure, a received session id, or a PIN request; the
// caller tells them apart afterwards.
static bool session_check_ctrl_pred(void *user) {
    KestrinSession *session = (KestrinSession *)user;
    return session->should_stop || session->ctrl_failed || session->ctrl_session_id_received ||
           session->ctrl_login_pin_requested;
}

static bool session_check_login_pin_pred(void *user) {
    KestrinSession *session = (KestrinSession *)user;
    return session->should_stop || session->ctrl_failed || session->login_pin_entered;
}

// Callbacks run with state_mutex released, so that a caller reacting to an event (entering the
// PIN, stopping) does not run into the session's own lock.
static void session_send_event_unlocked(KestrinSession *session, KestrinEvent *event) {
    // The caller must hold state_mutex, and holds it again on return. Any flag read before the
    // call may have changed meanwhile.
    kestrin_mutex_unlock(&session->state_mutex);
    kestrin_session_send_event(session, event);
    kestrin_mutex_lock(&session->state_mutex);
}

// Called without state_mutex. *init_failed tells a record that could not be set up (the session
// gives up) from a test that ran and failed (the session goes on with fallback values).
static KestrinErrorCode session_network_test_run(KestrinSession *session, bool *init_failed) {
    // The test record lives on this stack frame. senkusha_running points at it only between the
    // two locked sections below, so session_stop can never reach a record that is gone.
    KestrinSenkusha senkusha;
    KestrinErrorCode err = kestrin_senkusha_init(&senkusha, session);
    *init_failed = err != KESTRIN_ERR_SUCCESS;
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // Published under state_mutex so that a stop ends the test at its next wait instead of after
    // its time-outs, which add up to half a minute against a console that does not answer.
    kestrin_mutex_lock(&session->state_mutex);
    // A stop that came before publication would never reach this record, so it is checked here
    // under the same lock and the run is skipped.
    bool stopped = session->should_stop;
    if (!stopped)
        session->senkusha_running = &senkusha;
    kestrin_mutex_unlock(&session->state_mutex);
    if (stopped) {
        kestrin_senkusha_fini(&senkusha);
        return KESTRIN_ERR_CANCELED;
    }
    // On the LAN data_sock is still KESTRIN_INVALID_SOCKET, from init, so the test opens its own
    // socket; on the internet road it is the punched data socket. The results land straight in the
    // session fields.
    err = kestrin_senkusha_run(&senkusha, &session->mtu_in, &session->mtu_out, &session->rtt_us,
                               session->data_sock);
    kestrin_mutex_lock(&session->state_mutex);
    // Cleared before fini, so a stop arriving later does not touch a finalised record.
    session->senkusha_running = nullptr;
    kestrin_mutex_unlock(&session->state_mutex);
    kestrin_senkusha_fini(&senkusha);
    return err;
}

static bool session_check_psn_regist_pred(void *user) {
    KestrinSession *session = (KestrinSession *)user;
    return session->should_stop || session->ctrl_failed || session->psn_regist_done;
}

static bool session_check_switch_ack_pred(void *user) {
    KestrinSession *session = (KestrinSession *)user;
    return session->should_stop || session->ctrl_failed || session->stream_connection_switch_received;
}

static void session_ctrl_failed_reason(KestrinSession *session) {
    KESTRIN_LOGE(session->log, "Ctrl has failed, shutting down");
    // An earlier, more specific reason is kept; only an unset reason becomes CTRL_UNKNOWN.
    if (session->quit_reason == KESTRIN_QUIT_REASON_NONE)
        session->quit_reason = KESTRIN_QUIT_REASON_CTRL_UNKNOWN;
}

void kestrin_session_psn_regist_cb(const KestrinRegistEvent *event, void *user) {
    // The callback takes state_mutex itself, which is why stage_psn_regist releases it around the
    // registration's start and stop.
    KestrinSession *session = (KestrinSession *)user;
    switch (event->type) {
    case KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED:
    case KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED:
        KESTRIN_LOGI(session->log, event->type == KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED
                                       ? "PSN regist was canceled, exiting..."
                                       : "PSN regist failed, exiting...");
        kestrin_mutex_lock(&session->state_mutex);
        // A registration cancelled because the session was asked to stop is no failure of its own.
        if (!session->should_stop)
            session->quit_reason = KESTRIN_QUIT_REASON_PSN_REGIST_FAILED;
        // Setting should_stop makes stage_psn_regist return false once its wait wakes, with the
        // reason chosen above.
        session->should_stop = true;
        kestrin_cond_signal(&session->state_cond);
        kestrin_mutex_unlock(&session->state_mutex);
        break;
    case KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS: {
        const KestrinRegisteredHost *host = event->registered_host;
        KESTRIN_LOGI(session->log, "%s successfully registered for Remote Play", host->server_nickname);
        // With auto_regist, the registered host is handed to the application as a raw copy in the
        // event. That copy is wiped after the callback returns, since it holds the keys.
        if (session->auto_regist) {
            KestrinEvent regist_event;
            memset(&regist_event, 0, sizeof(regist_event));
            regist_event.type = KESTRIN_EVENT_REGIST;
            static_assert(sizeof(KestrinRegisteredHost) <= sizeof(regist_event.raw), "the host fits the event");
            memcpy(regist_event.raw, host, sizeof(*host));
            kestrin_session_send_event(session, &regist_event);
            explicit_bzero(&regist_event, sizeof(regist_event));
        }
        // The keys are stored whether or not the application was told, since the session request
        // and RP crypt need them.
        memcpy(session->rp_key, host->rp_key, sizeof(session->rp_key));
        memcpy(session->regist_key, host->rp_regist_key, sizeof(session->regist_key));
        // The nickname event goes only to PS4 targets without auto_regist.
        if (!kestrin_target_is_ps5(session->target) && !session->auto_regist) {
            KestrinEvent nickname_event;
            memset(&nickname_event, 0, sizeof(nickname_event));
            nickname_event.type = KESTRIN_EVENT_NICKNAME_RECEIVED;
            memcpy(nickname_event.server_nickname, host->server_nickname, sizeof(nickname_event.server_nickname));
            kestrin_session_send_event(session, &nickname_event);
        }
        kestrin_mutex_lock(&session->state_mutex);
        // Setting psn_regist_done is what lets stage_psn_regist go on; without it that stage fails
        // after its wait.
        session->psn_regist_done = true;
        kestrin_cond_signal(&session->state_cond);
        kestrin_mutex_unlock(&session->state_mutex);
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// The session thread, as a list of named stages. Each stage runs with state_mutex held and
// returns true to go on; false ends the run, and the teardown undoes in reverse what the stages
// made. The LAN and internet roads share the list: the internet stages do nothing on the LAN.

struct SessionRun {
    KestrinSession *session;
    // Set by stage_ctrl_start once the ctrl thread runs; it is the only thing the teardown undoes.
    bool ctrl_started;  // the teardown stops and joins the ctrl channel
};

typedef bool (*SessionStageFn)(SessionRun *run);

struct SessionStage {
    const char *name;
    SessionStageFn run;
};

// Always overwrites any earlier reason and returns false, so a stage can end the run with a single
// return.
static bool session_quit(KestrinSession *session, uint32_t reason) {
    session->quit_reason = reason;
    return false;
}

static bool stage_check_stop(SessionRun *run) {
    // The first stage, so a stop that came before the thread started ends the run before any
    // network work.
    if (run->session->should_stop)
        return session_quit(run->session, KESTRIN_QUIT_REASON_STOPPED);
    return true;
}

// Internet play: RUDP over the punched control socket, which the RUDP connection takes over.
static bool stage_rudp(SessionRun *run) {
    KestrinSession *session = run->session;
    // LAN sessions have no hole-punch session, and this stage and every later stage that tests
    // rudp do nothing for them.
    if (!session->holepunch_session)
        return true;
    kestrin_socket_t sock =
        kestrin_holepunch_take_sock(session->holepunch_ops, session->holepunch_session, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL);
    // Without a valid control socket no RUDP connection is made.
    KestrinRudp *rudp = KESTRIN_SOCKET_IS_VALID(sock) ? kestrin_rudp_init(sock, session->log) : nullptr;
    if (!rudp) {
        KESTRIN_LOGE(session->log, "Initializing rudp failed");
        if (session->should_stop)
            return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
        // A failure without a stop leaves rudp null and the run goes on, so the later stages that
        // test rudp are skipped.
        return true;
    }
    session->rudp = rudp;
    return true;
}

// Internet play: registration over PSN on the RUDP connection gives the session its keys.
static bool stage_psn_regist(SessionRun *run) {
    KestrinSession *session = run->session;
    if (!session->rudp)
        return true;
    KestrinHolepunchRegistInfo holepunch_info;
    session->holepunch_ops->get_regist_info(&holepunch_info, session->holepunch_session);
    KestrinRegistInfo info;
    memset(&info, 0, sizeof(info));
    // Registers with the target chosen from ps5 alone, not with session->target.
    info.target = session->ps5 ? KESTRIN_TARGET_PS5_1 : KESTRIN_TARGET_PS4_10;
    memcpy(info.psn_account_id, session->psn_account_id, sizeof(info.psn_account_id));
    info.holepunch_info = &holepunch_info;
    info.rudp = session->rudp;

    KestrinRegist regist;
    // The registration callback locks state_mutex, so it must be free while the registration
    // starts.
    kestrin_mutex_unlock(&session->state_mutex);
    KestrinErrorCode err = kestrin_regist_start(&regist, session->log, &info, kestrin_session_psn_regist_cb, session);
    // The hole-punch registration data is wiped once start returns, whatever the result.
    explicit_bzero(&holepunch_info, sizeof(holepunch_info));
    kestrin_mutex_lock(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "PSN regist failed, exiting...");
        return session_quit(session, KESTRIN_QUIT_REASON_PSN_REGIST_FAILED);
    }
    // Ends after up to 10 s, or earlier on a finished registration, a stop set by the callback on
    // failure, or a ctrl failure.
    kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_PSN_REGIST_WAIT_MS,
                                session_check_psn_regist_pred, session);
    // The callback takes state_mutex: the registration is ended without it.
    kestrin_mutex_unlock(&session->state_mutex);
    kestrin_regist_stop(&regist);
    kestrin_regist_fini(&regist);
    kestrin_mutex_lock(&session->state_mutex);
    if (session->should_stop) {
        // A registration that failed or was cancelled set its own reason.
        if (session->quit_reason != KESTRIN_QUIT_REASON_PSN_REGIST_FAILED)
            session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
        return false;
    }
    // The stop raised for the registration is not meant for the exchanges that follow.
    kestrin_stop_pipe_reset(&session->rudp->stop_pipe);
    // Reached after the wait timed out with no result; the registration has already been stopped
    // above.
    if (!session->psn_regist_done) {
        KESTRIN_LOGE(session->log, "PSN regist did not finish in time");
        return session_quit(session, KESTRIN_QUIT_REASON_PSN_REGIST_FAILED);
    }
    return true;
}

static bool stage_auto_regist(SessionRun *run) {
    // With auto_regist the run ends here with STOPPED, before any session request is made.
    if (!run->session->auto_regist)
        return true;
    KESTRIN_LOGI(run->session->log, "Console auto registered successfully");
    return session_quit(run->session, KESTRIN_QUIT_REASON_STOPPED);
}

static bool stage_session_request(SessionRun *run) {
    KestrinSession *session = run->session;
    KESTRIN_LOGI(session->log, "Starting session request for %s", session->ps5 ? "PS5" : "PS4");
    uint32_t server_target = 0;
    // Up to three requests are tried. For example, if ours is PS4_10 ("10.0") and the console
    // reports "9.0", target becomes PS4_9 and the request is repeated.
    KestrinErrorCode err = kestrin_session_request(session, &server_target);
    if (err == KESTRIN_ERR_VERSION_MISMATCH && server_target != 0 && server_target != KESTRIN_TARGET_PS5_UNKNOWN) {
        KESTRIN_LOGI(session->log, "Attempting to re-request session with Server's RP-Version");
        // The target is changed before the retry because session_request_exchange picks both the
        // path and the Rp-Version header from it.
        session->target = server_target;
        err = kestrin_session_request(session, &server_target);
        if (err == KESTRIN_ERR_VERSION_MISMATCH && server_target != 0 &&
            server_target != KESTRIN_TARGET_PS5_UNKNOWN) {
            KESTRIN_LOGI(session->log, "Attempting to re-request session even harder with Server's RP-Version!!!");
            session->target = server_target;
            // The third try passes nullptr, so session_request_exchange skips its mismatch branch
            // and sets a quit reason from the application reason itself.
            err = kestrin_session_request(session, nullptr);
        }
    }
    // Every failure path inside the request has already set quit_reason, or left it for the
    // caller's chain to set.
    if (err != KESTRIN_ERR_SUCCESS)
        return false;
    KESTRIN_LOGI(session->log, "Session request successful");
    return true;
}

static bool stage_ctrl_start(SessionRun *run) {
    KestrinSession *session = run->session;
    // Needs the nonce that the successful session request decoded, which is why this stage follows
    // it.
    KestrinErrorCode err = kestrin_rpcrypt_init_auth(&session->rpcrypt, session->target, session->nonce, session->rp_key);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Session failed to init RP crypt");
        return false;
    }
    // Give a stop that raced with the request a moment to land before the ctrl thread starts.
    kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_EXPECT_TIMEOUT_MS,
                                session_check_state_pred, session);
    KESTRIN_LOGI(session->log, "Starting ctrl");
    // If the ctrl thread fails to start, ctrl_started stays false and the teardown does not try to
    // stop it.
    if (kestrin_ctrl_start(&session->ctrl) != KESTRIN_ERR_SUCCESS)
        return false;
    run->ctrl_started = true;
    return true;
}

// Waits for the ctrl channel, with the PIN dialogue as often as the console asks; there is no time
// limit on the user.
static bool stage_ctrl_wait(SessionRun *run) {
    KestrinSession *session = run->session;
    // A time-out with no flag set falls through. A missing session id is handled later by
    // stage_session_id.
    kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_CTRL_WAIT_MS,
                                session_check_ctrl_pred, session);
    if (session->should_stop)
        return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    if (session->ctrl_failed) {
        KESTRIN_LOGE(session->log, "Ctrl has failed while waiting for ctrl startup");
        session_ctrl_failed_reason(session);
        return false;
    }
    bool pin_incorrect = false;
    // Loops for as long as the ctrl channel asks again after each forwarded PIN. Waiting for the
    // user has no time limit.
    while (session->ctrl_login_pin_requested) {
        session->ctrl_login_pin_requested = false;
        if (pin_incorrect)
            KESTRIN_LOGI(session->log, "Login PIN was incorrect, requested again by Ctrl");
        else
            KESTRIN_LOGI(session->log, "Ctrl requested Login PIN");
        KestrinEvent event;
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_LOGIN_PIN_REQUEST;
        // False only for the first request in this stage; every later request in the loop reports
        // the previous PIN as wrong.
        event.login_pin_request.pin_incorrect = pin_incorrect;
        session_send_event_unlocked(session, &event);
        pin_incorrect = true;

        // No time-out: only a PIN, a stop or a ctrl failure ends this wait.
        kestrin_cond_wait_pred(&session->state_cond, &session->state_mutex, session_check_login_pin_pred, session);
        if (session->should_stop)
            return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
        if (session->ctrl_failed) {
            KESTRIN_LOGE(session->log, "Ctrl has failed while waiting for PIN entry");
            session_ctrl_failed_reason(session);
            return false;
        }

        KESTRIN_LOGI(session->log, "Session received entered Login PIN, forwarding to Ctrl");
        // The PIN is taken out of the record before the lock is dropped, so a concurrent
        // set_login_pin cannot free the buffer while ctrl reads it.
        uint8_t *pin = session->login_pin;
        size_t pin_size = session->login_pin_size;
        session->login_pin = nullptr;
        session->login_pin_size = 0;
        session->login_pin_entered = false;
        // The ctrl channel takes its own lock first and state_mutex second.
        kestrin_mutex_unlock(&session->state_mutex);
        kestrin_ctrl_set_login_pin(&session->ctrl, pin, pin_size);
        free(pin);
        kestrin_mutex_lock(&session->state_mutex);

        // Waits for the ctrl channel's answer to the PIN. A new request loops again; a session id,
        // a failure or a time-out ends the loop.
        kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_CTRL_WAIT_MS,
                                    session_check_ctrl_pred, session);
        if (session->should_stop)
            return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    }
    return true;
}

static void session_send_holepunch_event(KestrinSession *session, bool finished) {
    KestrinEvent event;
    memset(&event, 0, sizeof(event));
    event.type = KESTRIN_EVENT_HOLEPUNCH;
    event.data_holepunch.finished = finished;
    session_send_event_unlocked(session, &event);
}

// Internet play: the data hole, punched once the ctrl channel is up. The session takes its socket.
static bool stage_data_hole(SessionRun *run) {
    KestrinSession *session = run->session;
    if (!session->rudp)
        return true;
    // The pointers are copied while the lock is held, because the calls below run with state_mutex
    // released.
    KestrinHolepunchSession *holepunch = session->holepunch_session;
    const KestrinHolepunchOps *ops = session->holepunch_ops;
    kestrin_mutex_unlock(&session->state_mutex);
    KestrinErrorCode err = ops->create_offer(holepunch);
    kestrin_mutex_lock(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "!! Failed to create offer msg for data connection");
        if (session->should_stop)
            return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    }
    KESTRIN_LOGI(session->log, "Punching hole for data connection");
    // Tells the application that punching has started; a stop raised from that callback is
    // honoured before the punch begins.
    session_send_holepunch_event(session, false);
    if (session->should_stop)
        return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    kestrin_mutex_unlock(&session->state_mutex);
    // Called with state_mutex released, so session_stop can cancel it through the hole-punch
    // operations.
    err = ops->punch_holes(holepunch, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA);
    kestrin_mutex_lock(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "!! Failed to punch hole for data connection.");
        if (session->should_stop)
            session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
        return false;
    }
    KESTRIN_LOGI(session->log, ">> Punched hole for data connection!");
    // From here on the session owns the data socket and closes it in fini. It is also passed to
    // the network test and to the stream.
    session->data_sock = kestrin_holepunch_take_sock(ops, holepunch, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA);
    session_send_holepunch_event(session, true);
    // Gives the ctrl channel up to 5 s more. The wait returns at once if the session id, a PIN
    // request or a failure is already flagged.
    kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_HOLE_WAIT_MS,
                                session_check_ctrl_pred, session);
    if (session->should_stop)
        return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    return true;
}

static bool stage_session_id(SessionRun *run) {
    KestrinSession *session = run->session;
    // The normal case: ctrl already delivered the session id during the earlier waits.
    if (session->ctrl_session_id_received)
        return true;
    KESTRIN_LOGE(session->log, "Ctrl did not receive session id");
    kestrin_mutex_unlock(&session->state_mutex);
    // With the mutex released, ctrl is given a fallback id. Features are enabled only if that call
    // succeeds.
    KestrinErrorCode err = kestrin_ctrl_set_fallback_session_id(&session->ctrl);
    if (err == KESTRIN_ERR_SUCCESS)
        kestrin_ctrl_enable_features(&session->ctrl);
    kestrin_mutex_lock(&session->state_mutex);
    // Success is judged only by the flag, not by err. A fallback that did not set the flag ends
    // the run as a ctrl failure.
    if (!session->ctrl_session_id_received) {
        session_ctrl_failed_reason(session);
        return false;
    }
    return true;
}

static bool stage_network_test(SessionRun *run) {
    KestrinSession *session = run->session;
    KESTRIN_LOGI(session->log, "Starting Senkusha");
    kestrin_mutex_unlock(&session->state_mutex);
    bool senkusha_init_failed;
    KestrinErrorCode err = session_network_test_run(session, &senkusha_init_failed);
    kestrin_mutex_lock(&session->state_mutex);
    // A test record that could not be set up ends the run without setting a quit reason here.
    if (senkusha_init_failed)
        return false;
    if (session->should_stop)
        return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    if (session->ctrl_failed) {
        KESTRIN_LOGE(session->log, "Ctrl has failed since session started, exiting");
        return false;
    }
    // Reached when the test reports cancellation while should_stop is not set; the run ends
    // without changing the reason.
    if (err == KESTRIN_ERR_CANCELED)
        return false;
    if (err == KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGI(session->log, "Senkusha completed successfully");
    } else {
        // Any other failure keeps the session going with SESSION_FALLBACK_MTU (1454) in both
        // directions and 1 ms RTT, and lets packets fragment.
        KESTRIN_LOGE(session->log, "Senkusha failed, but we still try to connect with fallback values");
        session->mtu_in = SESSION_FALLBACK_MTU;
        session->mtu_out = SESSION_FALLBACK_MTU;
        session->rtt_us = SESSION_FALLBACK_RTT_US;
        session->dontfrag = false;
    }
    return true;
}

// Internet play: RUDP hands the console over to the stream connection once it acknowledges.
static bool stage_switch_to_stream(SessionRun *run) {
    KestrinSession *session = run->session;
    if (!session->rudp)
        return true;
    kestrin_mutex_unlock(&session->state_mutex);
    // Sent with state_mutex released; the acknowledgement arrives through
    // kestrin_session_set_stream_connection_switch_received.
    KestrinErrorCode err = kestrin_rudp_send_switch_to_stream(session->rudp);
    kestrin_mutex_lock(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to send switch to stream connection message");
        return false;
    }
    // Ends after up to 5 s, or earlier on the acknowledgement, a stop or a ctrl failure.
    kestrin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, SESSION_HOLE_WAIT_MS,
                                session_check_switch_ack_pred, session);
    if (session->should_stop)
        return session_quit(session, KESTRIN_QUIT_REASON_STOPPED);
    if (!session->stream_connection_switch_received) {
        KESTRIN_LOGE(session->log, "Failed to receive switch to stream connection ack!");
        return false;
    }
    KESTRIN_LOGI(session->log, "Received Switch to Stream Connection Ack... Switching to Stream Connection now");
    return true;
}

static bool stage_stream(SessionRun *run) {
    KestrinSession *session = run->session;
    // A fresh random handshake key and ECDH context are made for each run of the stream.
    KestrinErrorCode err = kestrin_random_bytes(session->handshake_key, sizeof(session->handshake_key));
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Session failed to generate handshake key");
        return false;
    }
    err = kestrin_ecdh_init(&session->ecdh);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Session failed to initialize ECDH");
        return false;
    }

    kestrin_mutex_unlock(&session->state_mutex);
    // Blocks for the whole stream with state_mutex released. Stops reach it through
    // kestrin_stream_connection_stop.
    err = kestrin_stream_connection_run(&session->stream_connection, session->data_sock);
    kestrin_mutex_lock(&session->state_mutex);
    // A cancelled stream counts as a normal end, so a user stop reports STOPPED.
    if (err == KESTRIN_ERR_SUCCESS || err == KESTRIN_ERR_CANCELED) {
        KESTRIN_LOGI(session->log, "StreamConnection completed successfully");
        session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
    } else if (err == KESTRIN_ERR_DISCONNECTED) {
        KESTRIN_LOGE(session->log, "Remote disconnected from StreamConnection");
        const char *reason = session->stream_connection.remote_disconnect_reason;
        // Only the exact text "Server shutting down" maps to REMOTE_SHUTDOWN; any other text, or
        // none, gives REMOTE_DISCONNECTED.
        session->quit_reason = reason && strcmp(reason, "Server shutting down") == 0
                                   ? KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN
                                   : KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED;
        free(session->quit_reason_str);
        // The session keeps its own copy, which the quit event points at and fini frees.
        session->quit_reason_str = reason ? strdup(reason) : nullptr;
    } else {
        KESTRIN_LOGE(session->log, "StreamConnection run failed");
        session->quit_reason = KESTRIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN;
    }
    kestrin_mutex_unlock(&session->state_mutex);
    // The ECDH context is finalised outside the lock before the stage ends the run.
    kestrin_ecdh_fini(&session->ecdh);
    kestrin_mutex_lock(&session->state_mutex);
    return false;  // the stream was the last stage
}

// The order matters. The session request needs the keys from the registration, ctrl needs the
// nonce from the request, the network test needs the data socket from the hole, and the stream
// comes last.
static const SessionStage kSessionStages[] = {
    {"check stop", stage_check_stop},
    {"rudp", stage_rudp},
    {"psn registration", stage_psn_regist},
    {"auto registration", stage_auto_regist},
    {"session request", stage_session_request},
    {"ctrl start", stage_ctrl_start},
    {"ctrl wait", stage_ctrl_wait},
    {"data hole", stage_data_hole},
    {"session id", stage_session_id},
    {"network test", stage_network_test},
    {"switch to stream", stage_switch_to_stream},
    {"stream", stage_stream},
};

void *kestrin_session_thread(void *user) {
    SessionRun run;
    run.session = (KestrinSession *)user;
    run.ctrl_started = false;
    KestrinSession *session = run.session;

    // Runs the thread-start hook for the session role before any stage.
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_SESSION);
    kestrin_mutex_lock(&session->state_mutex);
    // The stages run in table order and stop at the first one that returns false. The stream stage
    // always returns false, so the loop never runs off the end with a live stream.
    for (const SessionStage &stage : kSessionStages) {
        KESTRIN_LOGV(session->log, "Session stage: %s", stage.name);
        if (!stage.run(&run))
            break;
    }

    // Teardown, in reverse of what the stages made.
    if (run.ctrl_started) {
        kestrin_mutex_unlock(&session->state_mutex);
        kestrin_ctrl_stop(&session->ctrl);
        kestrin_ctrl_join(&session->ctrl);
        KESTRIN_LOGI(session->log, "Ctrl stopped");
        kestrin_mutex_lock(&session->state_mutex);
    }

    KESTRIN_LOGI(session->log, "Session has quit");
    KestrinEvent event;
    memset(&event, 0, sizeof(event));
    event.type = KESTRIN_EVENT_QUIT;
    // The reason and its text are read under the lock. The text stays valid until fini frees it,
    // after the event has been sent.
    event.quit.reason = session->quit_reason;
    event.quit.reason_str = session->quit_reason_str;
    kestrin_mutex_unlock(&session->state_mutex);
    // Sent without the lock, so the application may call stop or other session functions from
    // within the callback.
    kestrin_session_send_event(session, &event);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Session request

void kestrin_session_response_parse(KestrinSessionResponse *response, KestrinHttpResponse *http_response) {
    // Zeroing leaves nonce and rp_version null and error_code 0 when their headers are missing.
    // The text fields borrow header values, so they are valid only until the HTTP response is
    // finalised.
    memset(response, 0, sizeof(*response));
    for (KestrinHttpHeader *header = http_response->headers; header; header = header->next) {
        // RP-Nonce and RP-Application-Reason are matched with case; RP-Version is matched without
        // case.
        if (strcmp(header->key, "RP-Nonce") == 0)
            response->nonce = header->value;
        else if (strcasecmp(header->key, "RP-Version") == 0)
            response->rp_version = header->value;
        else if (strcmp(header->key, "RP-Application-Reason") == 0)
            response->error_code = (uint32_t)strtoul(header->value, nullptr, 16);
    }
    // Status 200 alone is not enough: a response without a nonce counts as failed.
    response->success = http_response->code == 200 && response->nonce != nullptr;
}

// Connects to the first address of the host that answers on the session port. Called and
// returns with state_mutex held; the lock is released around each connect.
static KestrinErrorCode session_request_connect(KestrinSession *session, kestrin_socket_t *sock_out) {
    // Addresses of other families are skipped. The first successful connect wins, and its address
    // is kept in connect_addr.
    for (addrinfo *ai = session->host_addrinfo; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        sockaddr_storage addr;
        memset(&addr, 0, sizeof(addr));
        // Copied into a zeroed storage so the port can be patched without touching the resolver's
        // result.
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (ai->ai_family == AF_INET)
            ((sockaddr_in *)&addr)->sin_port = htons(SESSION_PORT);
        else
            ((sockaddr_in6 *)&addr)->sin6_port = htons(SESSION_PORT);

        // The numeric text goes into hostname because the Host header of the request uses it.
        int gai = getnameinfo((sockaddr *)&addr, ai->ai_addrlen, session->hostname, sizeof(session->hostname),
                              nullptr, 0, NI_NUMERICHOST);
        if (gai != 0) {
            KESTRIN_LOGE(session->log, "getnameinfo failed with %s, filling the hostname with fallback",
                         gai_strerror(gai));
            snprintf(session->hostname, sizeof(session->hostname), "unknown");
        }
        KESTRIN_LOGI(session->log, "Trying to request session from %s:%d", session->hostname, SESSION_PORT);

        kestrin_socket_t sock = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (!KESTRIN_SOCKET_IS_VALID(sock)) {
            KESTRIN_LOGE(session->log, "Failed to create socket to request session");
            continue;
        }
        // Non-blocking mode lets the stop pipe bound the connect by SESSION_TIMEOUT_MS and cancel
        // it on a stop.
        KestrinErrorCode err = kestrin_socket_set_nonblock(sock, true);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "Failed to set session socket to non-blocking: %s", kestrin_error_string(err));
            close(sock);
            continue;
        }

        kestrin_mutex_unlock(&session->state_mutex);
        err = kestrin_stop_pipe_connect(&session->stop_pipe, sock, (sockaddr *)&addr, ai->ai_addrlen,
                                        SESSION_TIMEOUT_MS);
        kestrin_mutex_lock(&session->state_mutex);
        if (err == KESTRIN_ERR_SUCCESS) {
            memcpy(&session->connect_addr, &addr, sizeof(addr));
            session->connect_addr_len = ai->ai_addrlen;
            KESTRIN_LOGI(session->log, "Connected to %s:%d", session->hostname, SESSION_PORT);
            *sock_out = sock;
            return KESTRIN_ERR_SUCCESS;
        }
        close(sock);
        // A stop ends the search at once and keeps STOPPED, which the check after the loop leaves
        // alone.
        if (err == KESTRIN_ERR_CANCELED) {
            KESTRIN_LOGI(session->log, "Session stopped while connecting for session request");
            session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
            break;
        }
        KESTRIN_LOGE(session->log, "Session request connect failed: %s", kestrin_error_string(err));
        // Refused sets its own reason; any other error resets it to NONE. For example, if the
        // first address refuses and the second times out, the reason ends as NONE and becomes
        // SESSION_REQUEST_UNKNOWN below.
        session->quit_reason = err == KESTRIN_ERR_CONNECTION_REFUSED
                                   ? KESTRIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED
                                   : KESTRIN_QUIT_REASON_NONE;
    }
    KESTRIN_LOGE(session->log, "Session request connect failed eventually.");
    if (session->quit_reason == KESTRIN_QUIT_REASON_NONE)
        session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
    return KESTRIN_ERR_NETWORK;
}

// Over TCP on sock (LAN), or as RUDP session messages with *rudp_counter (internet play).
static KestrinErrorCode session_request_exchange(KestrinSession *session, kestrin_socket_t sock,
                                                 uint16_t *rudp_counter, int port, uint32_t *server_target) {
    // Must be called and returns with state_mutex held. Every failure sets quit_reason before
    // returning, except a version mismatch that the caller may retry.
    const char *rp_version = kestrin_rp_version_string(session->target);
    if (!rp_version) {
        KESTRIN_LOGE(session->log, "Failed to get version for target, probably invalid target value");
        session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
        return KESTRIN_ERR_INVALID_DATA;
    }

    const char *path;
    // PS4_8 and PS4_9 use the "sce" path. Every other PS4 target and PS5 use their own "sie"
    // paths.
    if (session->target == KESTRIN_TARGET_PS4_8 || session->target == KESTRIN_TARGET_PS4_9)
        path = "/sce/rp/session";
    else if (!kestrin_target_is_ps5(session->target))
        path = "/sie/ps4/rp/sess/init";
    else
        path = "/sie/ps5/rp/sess/init";

    // The registration key is an ASCII text of up to 16 bytes; it travels hex-encoded.
    char regist_key_hex[2 * sizeof(session->regist_key) + 1];
    size_t regist_key_len = 0;
    // The key length is counted up to the first zero byte, at most sizeof(regist_key). For
    // example, a key "ab" is sent as "6162", and an all-zero key gives an empty header value.
    while (regist_key_len < sizeof(session->regist_key) && session->regist_key[regist_key_len])
        regist_key_len++;
    for (size_t i = 0; i < regist_key_len; i++)
        snprintf(regist_key_hex + 2 * i, 3, "%02x", session->regist_key[i]);
    regist_key_hex[2 * regist_key_len] = '\0';

    char request[SESSION_REQUEST_BUF_SIZE];
    // The Host header carries the numeric address or the console address, and the port of the
    // actual connection.
    int request_len = snprintf(request, sizeof(request),
                               "GET %s HTTP/1.1\r\n"
                               "Host: %s:%d\r\n"
                               "User-Agent: remoteplay Windows\r\n"
                               "Connection: close\r\n"
                               "Content-Length: 0\r\n"
                               "RP-Registkey: %s\r\n"
                               "Rp-Version: %s\r\n"
                               "\r\n",
                               path, session->hostname, port, regist_key_hex, rp_version);
    // A negative result or a truncated request is refused before anything is sent.
    if (request_len < 0 || (size_t)request_len >= sizeof(request)) {
        session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
        return KESTRIN_ERR_UNKNOWN;
    }

    KESTRIN_LOGI(session->log, "Sending session request");
    kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, (const uint8_t *)request, (size_t)request_len);

    char buf[SESSION_REQUEST_BUF_SIZE];
    size_t header_size = 0, received_size = 0;
    KestrinErrorCode err;
    // On the internet road, one RUDP call both sends the request and collects the header,
    // advancing the counter. An empty header counts as an invalid response.
    if (session->rudp) {
        kestrin_mutex_unlock(&session->state_mutex);
        err = kestrin_rudp_recv_http_header(session->rudp, session->log, rudp_counter, (const uint8_t *)request,
                                            (size_t)request_len, buf, sizeof(buf), &header_size, &received_size);
        kestrin_mutex_lock(&session->state_mutex);
        if (err == KESTRIN_ERR_SUCCESS && header_size == 0)
            err = KESTRIN_ERR_INVALID_RESPONSE;
    } else {
        kestrin_mutex_unlock(&session->state_mutex);
        // On the LAN road, send and receive are each bounded by SESSION_TIMEOUT_MS and interrupted
        // by the session's stop pipe.
        err = kestrin_socket_send_all(sock, (const uint8_t *)request, (size_t)request_len, &session->stop_pipe,
                                      SESSION_TIMEOUT_MS);
        kestrin_mutex_lock(&session->state_mutex);
        if (err == KESTRIN_ERR_CANCELED) {
            KESTRIN_LOGI(session->log, "Session stopped while sending session request");
            session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
            return err;
        }
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "Failed to send session request");
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
            return err;
        }
        kestrin_mutex_unlock(&session->state_mutex);
        err = kestrin_recv_http_header(sock, buf, sizeof(buf), &header_size, &received_size, &session->stop_pipe,
                                       SESSION_TIMEOUT_MS);
        kestrin_mutex_lock(&session->state_mutex);
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_CANCELED) {
            session->quit_reason = KESTRIN_QUIT_REASON_STOPPED;
        } else {
            KESTRIN_LOGE(session->log, "Failed to receive session request response");
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
        }
        return KESTRIN_ERR_NETWORK;
    }
    // Only header_size bytes are parsed; anything received after the header is ignored.
    assert(header_size <= received_size && received_size <= sizeof(buf));
    // On RUDP the exchange is closed with an ACK expecting FINISH. A failure there is only logged
    // and the response is still used.
    if (session->rudp) {
        KestrinRudpMessage finish;
        kestrin_mutex_unlock(&session->state_mutex);
        err = kestrin_rudp_send_recv(session->rudp, &finish, nullptr, 0, *rudp_counter, KESTRIN_RUDP_PACKET_TYPE_ACK,
                                     KESTRIN_RUDP_PACKET_TYPE_FINISH, 0, 3);
        kestrin_mutex_lock(&session->state_mutex);
        if (err == KESTRIN_ERR_SUCCESS)
            kestrin_rudp_message_free(&finish);
        else
            KESTRIN_LOGW(session->log, "SESSION START THREAD - Failed to finish rudp, continuing...");
    }

    KESTRIN_LOGV(session->log, "Session Response Header:");
    kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, (const uint8_t *)buf, header_size);
    KestrinHttpResponse http_response;
    err = kestrin_http_response_parse(&http_response, buf, header_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to parse session request response");
        session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
        return KESTRIN_ERR_NETWORK;
    }
    KestrinSessionResponse response;
    kestrin_session_response_parse(&response, &http_response);

    if (response.success) {
        size_t nonce_size = sizeof(session->nonce);
        // The nonce must decode to exactly sizeof(session->nonce) bytes; any other size fails the
        // request.
        err = kestrin_base64_decode(response.nonce, strlen(response.nonce), session->nonce, &nonce_size);
        if (err != KESTRIN_ERR_SUCCESS || nonce_size != sizeof(session->nonce)) {
            KESTRIN_LOGE(session->log, "Nonce invalid");
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
            err = KESTRIN_ERR_UNKNOWN;
        }
    } else if (response.rp_version && server_target &&
               (response.error_code == KESTRIN_RP_APPLICATION_REASON_RP_VERSION ||
                response.error_code == KESTRIN_RP_APPLICATION_REASON_UNKNOWN) &&
               strcmp(response.rp_version, rp_version) != 0) {
        KESTRIN_LOGI(session->log, "Reported RP-Version mismatch. ours = %s, server = %s", rp_version,
                     response.rp_version);
        *server_target = kestrin_rp_version_parse(response.rp_version, session->ps5);
        // A usable version leaves quit_reason untouched, so the caller's retry decides the
        // outcome.
        if (*server_target != 0 && *server_target != KESTRIN_TARGET_PS5_UNKNOWN) {
            KESTRIN_LOGI(session->log, "Detected Server RP-Version %s", response.rp_version);
        } else if (strcmp(response.rp_version, "5.0") == 0) {
            KESTRIN_LOGI(session->log, "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0");
            *server_target = KESTRIN_TARGET_PS4_9;
        } else {
            KESTRIN_LOGI(session->log, "Server RP-Version is unknown");
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH;
        }
        // All three outcomes return VERSION_MISMATCH. The caller retries only when *server_target
        // is neither 0 nor PS5_UNKNOWN.
        err = KESTRIN_ERR_VERSION_MISMATCH;
    } else {
        KESTRIN_LOGE(session->log, "Reported Application Reason: %#x (%s)", (unsigned)response.error_code,
                     kestrin_rp_application_reason_string(response.error_code));
        // The application reason picks the quit reason. Only an RP-Version reason returns
        // VERSION_MISMATCH; the rest return UNKNOWN.
        switch (response.error_code) {
        case KESTRIN_RP_APPLICATION_REASON_CRASH:
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH;
            err = KESTRIN_ERR_UNKNOWN;
            break;
        case KESTRIN_RP_APPLICATION_REASON_RP_VERSION:
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH;
            err = KESTRIN_ERR_VERSION_MISMATCH;
            break;
        case KESTRIN_RP_APPLICATION_REASON_IN_USE:
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE;
            err = KESTRIN_ERR_UNKNOWN;
            break;
        default:
            session->quit_reason = KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
            err = KESTRIN_ERR_UNKNOWN;
            break;
        }
    }
    // Finalised only after the last use of the borrowed header texts in response.
    kestrin_http_response_fini(&http_response);
    return err;
}

// Internet play: the RUDP handshake on the control hole; the console's address and hole-punch
// port stand in for the LAN host and 9295. The exchanges run with state_mutex released, so that a
// stop is not held up by their retries.
static KestrinErrorCode session_request_rudp(KestrinSession *session, uint32_t *server_target) {
    KESTRIN_LOGI(session->log, "SESSION START THREAD - Starting RUDP session");
    KestrinRudpMessage init_answer;
    kestrin_mutex_unlock(&session->state_mutex);
    // The first handshake step: an INIT_REQUEST that must be answered with INIT_RESPONSE.
    KestrinErrorCode err =
        kestrin_rudp_send_recv(session->rudp, &init_answer, nullptr, 0, 0, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST,
                               KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8, 3);
    kestrin_mutex_lock(&session->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "SESSION START THREAD - Failed to init rudp");
        return err;
    }
    KestrinRudpMessage cookie_answer;
    kestrin_mutex_unlock(&session->state_mutex);
    // The init answer's data from its ninth byte on is sent back with the COOKIE_REQUEST. The init
    // answer is freed only after this call, because that data lives in it.
    err = kestrin_rudp_send_recv(session->rudp, &cookie_answer, init_answer.data + 8, init_answer.data_size - 8, 0,
                                 KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST, KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE, 2,
                                 3);
    kestrin_mutex_lock(&session->state_mutex);
    kestrin_rudp_message_free(&init_answer);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "SESSION START THREAD - Failed to pass rudp cookie");
        return err;
    }
    // The console's counter from the cookie answer seeds the counter that session_request_exchange
    // carries through the request.
    uint16_t counter = cookie_answer.remote_counter;
    kestrin_rudp_message_free(&cookie_answer);

    char console_addr[KESTRIN_HOLEPUNCH_ADDR_SIZE];
    session->holepunch_ops->get_console_addr(session->holepunch_session, console_addr);
    // The console address stands in for the LAN host name in the request's Host header.
    snprintf(session->hostname, sizeof(session->hostname), "%s", console_addr);
    int port = session->holepunch_ops->get_ctrl_port(session->holepunch_session);
    return session_request_exchange(session, KESTRIN_INVALID_SOCKET, &counter, port, server_target);
}

KestrinErrorCode kestrin_session_request(KestrinSession *session, uint32_t *server_target) {
    // rudp is set only on the internet road, so a LAN session always takes the TCP path below.
    if (session->rudp)
        return session_request_rudp(session, server_target);
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinErrorCode err = session_request_connect(session, &sock);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = session_request_exchange(session, sock, nullptr, SESSION_PORT, server_target);
    // Each request opens and closes its own TCP connection, so a version retry connects again from
    // the start.
    close(sock);
    return err;
}
