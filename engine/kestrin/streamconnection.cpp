/*
 * Runs one streaming session with the console over a Takion connection and routes everything the
 * console sends back. kestrin_stream_connection_run walks the handshake in order: Takion connect,
 * then BIG (the encrypted launch spec plus the local ECDH key), then BANG (which yields the shared
 * secret and the two GKCrypt contexts), then stream info (which configures the audio and video
 * receivers). After that it sends heartbeats until a stop request, a remote disconnect or a silent
 * console ends it. The run thread and the Takion callback thread share the record under
 * state_mutex: the run sets a state and waits on state_cond, and the handlers set state_finished
 * or state_failed and signal. A separate feedback_sender_mutex guards feedback_sender_active, so
 * IDR requests and corrupt-frame reports go out only while the stream runs.
 */
#include "kestrin/streamconnection.h"

#include <netinet/in.h>
#include <pb_encode.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/audioreceiver.h"
#include "kestrin/base64.h"
#include "kestrin/ecdh.h"
#include "kestrin/gkcrypt.h"
#include "kestrin/http.h"
#include "kestrin/rpcrypt.h"
#include "kestrin/session.h"
#include "kestrin/stream_messages.h"
#include "kestrin/takion.pb.h"
#include "kestrin/takion_messages.h"
#include "kestrin/videoreceiver.h"

// Takion data types the stream connection handles.
enum : uint8_t {
    // Values of the data type carried by Takion data events; stream_connection_takion_cb
    // dispatches on them, and any other type falls to its default case and is dropped without a
    // log.
    DATA_TYPE_PROTOBUF = 0,
    DATA_TYPE_RUMBLE = 7,
    DATA_TYPE_PAD_INFO = 9,
    DATA_TYPE_TRIGGER_EFFECTS = 11,
};

// No pre-generated ring: each packet's key stream is made where it is used, from the context's
// keyed cipher. With AES in hardware that costs the receive thread less than copying the bytes
// another core generated (and no thread has to be woken for it).
#define GKCRYPT_KEY_BUF_CHUNKS 0
// Size of the stack buffers that protobuf messages are encoded into; it also bounds the pieces
// array used when splitting BIG and the buf_size accepted by stream_connection_send_message.
#define BIG_BUF_SIZE 2048
// Output room for the base64 text of the encrypted launch spec; a launch spec too long for it
// makes kestrin_base64_encode fail and BIG is not sent.
#define LAUNCHSPEC_BASE64_SIZE 2048
// Room for the local ECDH public key; kestrin_ecdh_get_local_pub_key receives this size and writes
// back the size it actually used.
#define ECDH_KEY_BUF_SIZE 128
// Reason text sent in every client disconnect; changing it changes the encoded size, which must
// still fit the fixed 26-byte buffer that stream_connection_send_disconnect encodes into.
#define DISCONNECT_REASON_CLIENT "Client Disconnecting"
// Rumble handling reads buf[0] through buf[2], so any shorter packet is refused.
#define RUMBLE_SIZE_MIN 3
// Trigger effects handling reads up to buf[24] (ten bytes starting at offset 15), so 25 bytes is
// the least it accepts.
#define TRIGGER_EFFECTS_SIZE_MIN 25

// Forward declarations: run hands the Takion callback to kestrin_takion_connect and calls senders
// and handlers that are defined further down.
static void stream_connection_takion_cb(KestrinTakionEvent *event, void *user);
static KestrinErrorCode stream_connection_send_big(KestrinStreamConnection *sc);
static KestrinErrorCode stream_connection_send_heartbeat(KestrinStreamConnection *sc);
static void stream_connection_send_disconnect(KestrinStreamConnection *sc);
static void stream_connection_lost(KestrinStreamConnection *sc, const char *reason);
static void stream_connection_handle_streaminfo(KestrinStreamConnection *sc, uint8_t *buf, size_t buf_size);

// ---------------------------------------------------------------------------------------------
// Video routing: the video receiver assembles and repairs the frames and sends its own corrupt-frame
// reports and IDR requests through this connection.

static KestrinErrorCode video_receiver_create(KestrinStreamConnection *sc) {
    // calloc zeroes the receiver before kestrin_video_receiver_init sees it; on failure the memory
    // is freed and sc->video_receiver stays as it was.
    KestrinVideoReceiver *receiver = (KestrinVideoReceiver *)calloc(1, sizeof(KestrinVideoReceiver));
    if (!receiver)
        return KESTRIN_ERR_MEMORY;
    // The video receiver records into the connection's packet_stats, the same record the audio
    // receiver and congestion control use.
    KestrinErrorCode err = kestrin_video_receiver_init(receiver, sc->session, &sc->packet_stats);
    if (err != KESTRIN_ERR_SUCCESS) {
        free(receiver);
        return err;
    }
    sc->video_receiver = receiver;
    return KESTRIN_ERR_SUCCESS;
}

static void video_receiver_destroy(KestrinStreamConnection *sc) {
    // Returns early when there is no receiver, so the error path can call this on a partly built
    // set and a second call does nothing.
    KestrinVideoReceiver *receiver = sc->video_receiver;
    if (!receiver)
        return;
    kestrin_video_receiver_fini(receiver);
    free(receiver);
    sc->video_receiver = nullptr;
}

// Takes ownership of the profiles' headers.
static void video_receiver_stream_info(KestrinStreamConnection *sc, KestrinVideoProfile *profiles, size_t count) {
    // No null check on sc->video_receiver: stream info is only handled in a state that run enters
    // after video_receiver_create has succeeded.
    kestrin_video_receiver_stream_info(sc->video_receiver, profiles, count);
}

static void video_receiver_av_packet(KestrinStreamConnection *sc, KestrinTakionAVPacket *packet) {
    // Called from the Takion thread for every video packet; the receiver exists from before the
    // connect until after the close.
    kestrin_video_receiver_av_packet(sc->video_receiver, packet);
}

// Bitrate of the received frames in bit/s at the given frame rate; the statistics start over.
static double video_receiver_bitrate_reset(KestrinStreamConnection *sc, uint32_t fps) {
    // Without a receiver there is nothing measured, so the result is 0.
    if (!sc->video_receiver)
        return 0.0;
    KestrinStreamStats *stats = &sc->video_receiver->frame_processor.stream_stats;
    // The statistics cover the frames received since the previous reset; resetting right after
    // reading makes each call measure only the interval since the call before it.
    uint64_t bitrate = kestrin_stream_stats_bitrate(stats, fps);
    kestrin_stream_stats_reset(stats);
    return (double)bitrate;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

KestrinErrorCode kestrin_stream_connection_init(KestrinStreamConnection *sc, KestrinSession *session,
                                                double packet_loss_max) {
    // Plain fields come first, and every pointer field is nulled, so fini and
    // stream_connection_free_crypt can free them without checking which ones were ever set.
    sc->session = session;
    sc->log = session->log;
    sc->packet_loss_max = packet_loss_max;
    // Default silence limit; the heartbeat loop compares the time since the last received packet
    // against it.
    sc->silence_timeout_ms = KESTRIN_STREAM_CONNECTION_SILENCE_MS;
    sc->ecdh_secret = nullptr;
    sc->gkcrypt_local = nullptr;
    sc->gkcrypt_remote = nullptr;
    sc->streaminfo_early = nullptr;
    sc->streaminfo_early_size = 0;
    // The stored LED colour starts at zero, so a first pad info reporting 0,0,0 sends no LED event
    // while any other colour sends one.
    memset(sc->led_state, 0, sizeof(sc->led_state));
    sc->player_index = 0;
    // Both intensities start at Strong: a first pad info reporting Strong sends no intensity
    // event, while Weak, Medium or Off sends one.
    sc->haptic_intensity = KESTRIN_INTENSITY_STRONG;
    sc->trigger_intensity = KESTRIN_INTENSITY_STRONG;

    // Each fallible init is undone in reverse order by the goto ladder below, so a failure leaves
    // nothing initialised.
    KestrinErrorCode err = kestrin_mutex_init(&sc->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_cond_init(&sc->state_cond);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_state_mutex;
    err = kestrin_packet_stats_init(&sc->packet_stats);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_state_cond;
    err = kestrin_mutex_init(&sc->feedback_sender_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_packet_stats;

    // Receivers are created per run, not here; nulling them lets stream_connection_free_receivers
    // skip what a run never built.
    sc->audio_receiver = nullptr;
    sc->video_receiver = nullptr;
    sc->haptics_receiver = nullptr;
    sc->feedback_sender_active = false;
    // In the IDLE state the Takion callback treats protobuf data as streaming messages and a
    // Takion disconnect as a lost console.
    sc->state = KESTRIN_STREAM_CONNECTION_STATE_IDLE;
    sc->state_finished = false;
    sc->state_failed = false;
    sc->should_stop = false;
    sc->remote_disconnected = false;
    sc->remote_disconnect_reason = nullptr;
    return KESTRIN_ERR_SUCCESS;

// Failure ladder: each label finalises what was initialised before the step that failed, then
// falls through to the earlier ones.
error_packet_stats:
    kestrin_packet_stats_fini(&sc->packet_stats);
error_state_cond:
    kestrin_cond_fini(&sc->state_cond);
error_state_mutex:
    kestrin_mutex_fini(&sc->state_mutex);
    return err;
}

// Releases both GKCrypt contexts and the ECDH secret and nulls them; each is checked or passed to
// free, which accepts nullptr, so calling it twice is harmless.
static void stream_connection_free_crypt(KestrinStreamConnection *sc) {
    if (sc->gkcrypt_remote) {
        kestrin_gkcrypt_fini(sc->gkcrypt_remote);
        free(sc->gkcrypt_remote);
        sc->gkcrypt_remote = nullptr;
    }
    if (sc->gkcrypt_local) {
        kestrin_gkcrypt_fini(sc->gkcrypt_local);
        free(sc->gkcrypt_local);
        sc->gkcrypt_local = nullptr;
    }
    free(sc->ecdh_secret);
    sc->ecdh_secret = nullptr;
}

void kestrin_stream_connection_fini(KestrinStreamConnection *sc) {
    // The remote disconnect reason outlives the run; it is freed only here or when a newer reason
    // replaces it.
    free(sc->remote_disconnect_reason);
    sc->remote_disconnect_reason = nullptr;
    stream_connection_free_crypt(sc);
    free(sc->streaminfo_early);
    sc->streaminfo_early = nullptr;
    // Every run stops its congestion control before it returns, so no thread is left here.
    kestrin_packet_stats_fini(&sc->packet_stats);
    // Synchronisation objects go last, in reverse of their init order.
    kestrin_mutex_fini(&sc->feedback_sender_mutex);
    kestrin_cond_fini(&sc->state_cond);
    kestrin_mutex_fini(&sc->state_mutex);
}

KestrinErrorCode kestrin_stream_connection_stop(KestrinStreamConnection *sc) {
    // should_stop is set under state_mutex and the condition is signalled, so whichever wait run
    // is in sees the predicate become true; run then leaves with KESTRIN_ERR_CANCELED once it has
    // passed the disconnect label.
    KestrinErrorCode err = kestrin_mutex_lock(&sc->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    sc->should_stop = true;
    err = kestrin_cond_signal(&sc->state_cond);
    kestrin_mutex_unlock(&sc->state_mutex);
    return err;
}

static bool stream_connection_wait_pred(void *user) {
    KestrinStreamConnection *sc = (KestrinStreamConnection *)user;
    // Any one of the three flags ends a wait early: the current step finished, a stop was asked
    // for, or the console disconnected or went silent.
    return sc->state_finished || sc->should_stop || sc->remote_disconnected;
}

static void stream_connection_set_state(KestrinStreamConnection *sc, uint32_t state) {
    // Clearing both flags on every transition keeps a result from the previous step from ending
    // the next step's wait.
    sc->state = state;
    sc->state_finished = false;
    sc->state_failed = false;
}

static void stream_connection_free_receivers(KestrinStreamConnection *sc) {
    // Each receiver is checked before it is released, so this works on any subset created before a
    // failure.
    video_receiver_destroy(sc);
    if (sc->haptics_receiver) {
        kestrin_audio_receiver_fini(sc->haptics_receiver);
        free(sc->haptics_receiver);
        sc->haptics_receiver = nullptr;
    }
    if (sc->audio_receiver) {
        kestrin_audio_receiver_fini(sc->audio_receiver);
        free(sc->audio_receiver);
        sc->audio_receiver = nullptr;
    }
}

static KestrinAudioReceiver *stream_connection_new_audio_receiver(KestrinSession *session,
                                                                  KestrinPacketStats *stats) {
    // calloc zeroes the receiver before init; both an allocation failure and an init failure come
    // back as nullptr.
    KestrinAudioReceiver *receiver = (KestrinAudioReceiver *)calloc(1, sizeof(KestrinAudioReceiver));
    if (!receiver)
        return nullptr;
    if (kestrin_audio_receiver_init(receiver, session, stats) != KESTRIN_ERR_SUCCESS) {
        free(receiver);
        return nullptr;
    }
    return receiver;
}

// ---------------------------------------------------------------------------------------------
// Run

KestrinErrorCode kestrin_stream_connection_run(KestrinStreamConnection *sc, kestrin_socket_t punched_sock) {
    KestrinSession *session = sc->session;
    // err is what run returns on the normal paths; the disconnect block may still replace it with
    // CANCELED or DISCONNECTED.
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;

    sockaddr_storage *addr = nullptr;
    socklen_t addr_len = 0;
    // Without a punched socket, run connects to the session's address with only the port replaced
    // by the stream port; an address of any other family keeps its port.
    if (punched_sock == KESTRIN_INVALID_SOCKET) {
        addr = (sockaddr_storage *)calloc(1, sizeof(sockaddr_storage));
        if (!addr)
            return KESTRIN_ERR_MEMORY;
        addr_len = session->connect_addr_len;
        // Only connect_addr_len bytes are copied, into storage that calloc zeroed.
        memcpy(addr, &session->connect_addr, addr_len);
        if (addr->ss_family == AF_INET)
            ((sockaddr_in *)addr)->sin_port = htons(KESTRIN_STREAM_CONNECTION_PORT);
        else if (addr->ss_family == AF_INET6)
            ((sockaddr_in6 *)addr)->sin6_port = htons(KESTRIN_STREAM_CONNECTION_PORT);
    }

    KestrinTakionConnectInfo info;
    // Zeroing info leaves every option not set below at 0.
    memset(&info, 0, sizeof(info));
    info.log = sc->log;
    // With a punched socket addr stays nullptr and sa_len 0; Takion is given the socket instead.
    info.sa = (sockaddr *)addr;
    info.sa_len = addr_len;
    info.ip_dontfrag = session->dontfrag ? 1 : 0;
    info.cb = stream_connection_takion_cb;
    info.cb_user = sc;
    info.drop_flags = session->audio_video_disabled;
    info.enable_crypt = 1;
    // The protocol version depends only on the target, and BIG's client_version is picked the same
    // way.
    info.protocol_version =
        kestrin_target_is_ps5(session->target) ? KESTRIN_TAKION_VERSION_PS5 : KESTRIN_TAKION_VERSION_PS4;
    // A punched socket stays the session's: it closes it with the rest of internet play.
    info.close_socket = punched_sock == KESTRIN_INVALID_SOCKET ? 1 : 0;

    // state_mutex stays held through the whole handshake; the timed waits release it, so the
    // Takion callbacks, which lock it, run only while run is waiting.
    kestrin_mutex_lock(&sc->state_mutex);

    // The receivers are created before the connect so they already exist when the Takion callback
    // delivers the first A/V packet.
    sc->audio_receiver = stream_connection_new_audio_receiver(session, &sc->packet_stats);
    if (!sc->audio_receiver) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to initialize Audio Receiver");
        goto error_receivers;
    }
    // The haptics receiver gets no packet statistics, so haptics packets are not counted alongside
    // audio and video.
    sc->haptics_receiver = stream_connection_new_audio_receiver(session, nullptr);
    if (!sc->haptics_receiver) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to initialize Haptics Receiver");
        goto error_receivers;
    }
    if (video_receiver_create(sc) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to initialize Video Receiver");
        goto error_receivers;
    }

    // The state must be TAKION_CONNECT before connecting, because the callback reports CONNECTED
    // or DISCONNECT to run only in that state.
    stream_connection_set_state(sc, KESTRIN_STREAM_CONNECTION_STATE_TAKION_CONNECT);
    err = kestrin_takion_connect(&sc->takion, &info, punched_sock);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection connect failed");
        // The lock is released here because the free_receivers label takes it again.
        kestrin_mutex_unlock(&sc->state_mutex);
        goto free_receivers;
    }

    // Congestion control starts as soon as Takion is up and works from the packet_stats the
    // receivers fill.
    err = kestrin_congestion_control_start(&sc->congestion_control, &sc->takion, &sc->packet_stats,
                                           sc->packet_loss_max);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to start Congestion Control");
        goto close_takion;
    }

    err = kestrin_cond_timedwait_pred(&sc->state_cond, &sc->state_mutex, KESTRIN_STREAM_CONNECTION_WAIT_MS,
                                      stream_connection_wait_pred, sc);
    // A stop is checked before the result, so a cancelled connect leaves without an error log;
    // this path skips the disconnect message because BIG has not been sent yet.
    if (sc->should_stop)
        goto stop_congestion_control;
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection Takion connect failed");
        goto stop_congestion_control;
    }

    KESTRIN_LOGI(sc->log, "StreamConnection sending big");
    // The state moves to EXPECT_BANG before BIG goes out, so a BANG that answers quickly is
    // already routed to stream_connection_handle_bang.
    stream_connection_set_state(sc, KESTRIN_STREAM_CONNECTION_STATE_EXPECT_BANG);
    err = stream_connection_send_big(sc);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to send big");
        goto disconnect;
    }
    err = kestrin_cond_timedwait_pred(&sc->state_cond, &sc->state_mutex, KESTRIN_STREAM_CONNECTION_WAIT_MS,
                                      stream_connection_wait_pred, sc);
    if (sc->should_stop)
        goto disconnect;
    // Only state_finished counts as success; a timeout, a failed BANG or a remote disconnect all
    // lead to the disconnect path, where a remote disconnect then replaces UNKNOWN with
    // DISCONNECTED.
    if (!sc->state_finished) {
        if (err == KESTRIN_ERR_TIMEOUT)
            KESTRIN_LOGE(sc->log, "StreamConnection bang receive timeout");
        KESTRIN_LOGE(sc->log, "StreamConnection didn't receive bang or failed to handle it");
        err = KESTRIN_ERR_UNKNOWN;
        goto disconnect;
    }

    KESTRIN_LOGI(sc->log, "StreamConnection successfully received bang");
    stream_connection_set_state(sc, KESTRIN_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO);
    err = KESTRIN_ERR_SUCCESS;
    // A stream info that arrived before BANG was saved by stream_connection_handle_bang; it is
    // replayed now that the state is EXPECT_STREAMINFO. The pointer is detached first, so the
    // record never refers to the buffer being handled or freed.
    if (sc->streaminfo_early) {
        uint8_t *early = sc->streaminfo_early;
        size_t early_size = sc->streaminfo_early_size;
        sc->streaminfo_early = nullptr;
        sc->streaminfo_early_size = 0;
        stream_connection_handle_streaminfo(sc, early, early_size);
        free(early);
    }
    // When the replay already finished the step, there is nothing to wait for and err stays
    // SUCCESS.
    if (!sc->state_finished)
        err = kestrin_cond_timedwait_pred(&sc->state_cond, &sc->state_mutex, KESTRIN_STREAM_CONNECTION_WAIT_MS,
                                          stream_connection_wait_pred, sc);
    if (sc->should_stop)
        goto disconnect;
    if (!sc->state_finished) {
        if (err == KESTRIN_ERR_TIMEOUT)
            KESTRIN_LOGE(sc->log, "StreamConnection streaminfo receive timeout");
        KESTRIN_LOGE(sc->log, "StreamConnection didn't receive streaminfo");
        err = KESTRIN_ERR_UNKNOWN;
        goto disconnect;
    }

    KESTRIN_LOGI(sc->log, "StreamConnection successfully received streaminfo");
    // The feedback sender is started and marked active under its own mutex, which is the point
    // from which IDR requests and corrupt-frame reports are allowed to go out.
    kestrin_mutex_lock(&sc->feedback_sender_mutex);
    err = kestrin_feedback_sender_init(&sc->feedback_sender, &sc->takion);
    if (err != KESTRIN_ERR_SUCCESS) {
        kestrin_mutex_unlock(&sc->feedback_sender_mutex);
        KESTRIN_LOGE(sc->log, "StreamConnection failed to start Feedback Sender");
        goto disconnect;
    }
    sc->feedback_sender_active = true;
    kestrin_feedback_sender_set_controller_state(&sc->feedback_sender, &session->controller_state);
    kestrin_mutex_unlock(&sc->feedback_sender_mutex);

    // From here on, protobuf data goes to stream_connection_handle_streaming and a Takion
    // disconnect counts as losing the console.
    stream_connection_set_state(sc, KESTRIN_STREAM_CONNECTION_STATE_IDLE);

    // state_mutex is dropped while CONNECTED goes to the session, so the Takion callbacks and
    // kestrin_stream_connection_stop are not held up meanwhile; it is taken again for the
    // heartbeat loop.
    kestrin_mutex_unlock(&sc->state_mutex);
    {
        KestrinEvent event;
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_CONNECTED;
        kestrin_session_send_event(session, &event);
    }
    kestrin_mutex_lock(&sc->state_mutex);

    // Each wait that times out after HEARTBEAT_MS is one heartbeat tick. Any predicate flag,
    // meaning a stop or a remote disconnect, makes the wait return something other than a timeout
    // and ends the loop.
    while (kestrin_cond_timedwait_pred(&sc->state_cond, &sc->state_mutex, KESTRIN_STREAM_CONNECTION_HEARTBEAT_MS,
                                       stream_connection_wait_pred, sc) == KESTRIN_ERR_TIMEOUT) {
        const uint64_t last_recv_ms = kestrin_takion_last_recv_ms(&sc->takion);
        // Silence is checked before sending, so a console that stopped answering ends the run
        // instead of receiving further heartbeats.
        if (kestrin_stream_connection_silent(last_recv_ms, kestrin_time_now_monotonic_ms(), sc->silence_timeout_ms)) {
            // stream_connection_lost sets remote_disconnected, so the exit below reports
            // KESTRIN_ERR_DISCONNECTED with the given reason.
            stream_connection_lost(sc, "The console stopped answering");
            break;
        }
        if (stream_connection_send_heartbeat(sc) == KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGV(sc->log, "StreamConnection sent heartbeat");
        else
            KESTRIN_LOGE(sc->log, "StreamConnection failed to send heartbeat");
    }

    kestrin_mutex_lock(&sc->feedback_sender_mutex);
    // The active flag is cleared under the same mutex before the sender is finalised, so a
    // concurrent IDR request or corrupt-frame report either finishes first or sees the stream as
    // stopped and sends nothing.
    sc->feedback_sender_active = false;
    kestrin_feedback_sender_fini(&sc->feedback_sender);
    kestrin_mutex_unlock(&sc->feedback_sender_mutex);
    // A loop that ends normally returns SUCCESS unless the block below finds a stop or a remote
    // disconnect.
    err = KESTRIN_ERR_SUCCESS;

// Reached from the loop and from any handshake failure after BIG was sent. The disconnect message
// is always attempted, and a stop takes precedence over a remote disconnect when choosing the
// result.
disconnect:
    KESTRIN_LOGI(sc->log, "StreamConnection is disconnecting");
    // An early stream info that was never replayed, because BANG failed or timed out, is released
    // here.
    free(sc->streaminfo_early);
    sc->streaminfo_early = nullptr;
    sc->streaminfo_early_size = 0;
    stream_connection_send_disconnect(sc);
    if (sc->should_stop) {
        KESTRIN_LOGI(sc->log, "StreamConnection was requested to stop");
        err = KESTRIN_ERR_CANCELED;
    } else if (sc->remote_disconnected) {
        KESTRIN_LOGI(sc->log, "StreamConnection closing after Remote disconnected");
        err = KESTRIN_ERR_DISCONNECTED;
    }

stop_congestion_control:
    // Reached both from the disconnect path and directly when the Takion connect wait failed.
    kestrin_congestion_control_stop(&sc->congestion_control);

close_takion:
    // The mutex is released before kestrin_takion_close, so Takion callbacks that lock it are not
    // blocked while the connection closes.
    kestrin_mutex_unlock(&sc->state_mutex);
    kestrin_takion_close(&sc->takion);
    KESTRIN_LOGI(sc->log, "StreamConnection closed takion");

free_receivers:
    // The receivers are freed under state_mutex only after Takion is closed, because A/V packets
    // reach them from the Takion thread.
    kestrin_mutex_lock(&sc->state_mutex);
    stream_connection_free_receivers(sc);
    kestrin_mutex_unlock(&sc->state_mutex);
    // addr was given to Takion through info.sa, so it is freed only after the close.
    free(addr);
    return err;

error_receivers:
    // Reached with state_mutex still held and no connection made; every such failure is reported
    // as KESTRIN_ERR_UNKNOWN.
    stream_connection_free_receivers(sc);
    kestrin_mutex_unlock(&sc->state_mutex);
    free(addr);
    return KESTRIN_ERR_UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Protobuf helpers

struct PbBytes {
    // Borrowed byte range for a nanopb encode callback; the bytes must stay valid until pb_encode
    // returns, which here means locals of the sending function.
    const uint8_t *data;
    size_t size;
};

static bool pb_encode_bytes_cb(pb_ostream_t *stream, const pb_field_t *field, void *const *arg) {
    const PbBytes *bytes = (const PbBytes *)*arg;
    // Writes the field's tag and then the bytes as a length-prefixed string; returning false makes
    // pb_encode fail as a whole.
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    return pb_encode_string(stream, bytes->data, bytes->size);
}

static void pb_set_bytes(pb_callback_t *callback, PbBytes *bytes) {
    // Only the pointer is stored, and it is read during pb_encode, so bytes must outlive the
    // encode.
    callback->funcs.encode = pb_encode_bytes_cb;
    callback->arg = bytes;
}

// Encodes msg into a buffer of buf_size bytes and sends it whole as one data chunk.
static KestrinErrorCode stream_connection_send_message(KestrinStreamConnection *sc, const TakionMessage *msg,
                                                       size_t buf_size, uint16_t channel,
                                                       const char *encode_error) {
    // Each caller picks buf_size to match its message (8 for a heartbeat, 3 for a stream info ack,
    // 2048 for a controller connection); a message larger than buf_size fails to encode and
    // nothing is sent.
    assert(buf_size <= BIG_BUF_SIZE);
    uint8_t buf[BIG_BUF_SIZE];
    pb_ostream_t stream = pb_ostream_from_buffer(buf, buf_size);
    if (!pb_encode(&stream, TakionMessage_fields, msg)) {
        KESTRIN_LOGE(sc->log, "%s", encode_error);
        return KESTRIN_ERR_UNKNOWN;
    }
    // The encoded bytes go out as one chunk with flags 1 on the caller's channel.
    return kestrin_takion_send_data(&sc->takion, 1, channel, buf, stream.bytes_written, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Big

KestrinErrorCode kestrin_launchspec_format(char *buf, size_t *len, uint32_t target, uint32_t width, uint32_t height,
                                           uint32_t max_fps, uint32_t codec, uint32_t bitrate_kbps, uint32_t mtu,
                                           uint32_t rtt_ms, const uint8_t *handshake_key) {
    // JSON template with six %u (width, height, maxFps, bwKbpsSent, mtu, rtt) and four %s: the
    // adaptive stream mode inside requestGameSpecification, the video codec and dynamic range
    // pieces placed before handshakeKey, and the base64 handshake key. Every other value is fixed
    // text.
    static const char launchspec_fmt[] =
        "{"
        "\"sessionId\":\"sessionId4321\","
        "\"streamResolutions\":[{\"resolution\":{\"width\":%u,\"height\":%u},\"maxFps\":%u,\"score\":10}],"
        "\"network\":{\"bwKbpsSent\":%u,\"bwLoss\":0.001000,\"mtu\":%u,\"rtt\":%u,\"ports\":[53,2053]},"
        "\"slotId\":1,"
        "\"appSpecification\":{\"minFps\":30,\"minBandwidth\":0,\"extTitleId\":\"ps3\",\"version\":1,"
        "\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,\"afkTimeoutDisconnect\":100},"
        "\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":\"refreshToken\"},"
        "\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\",\"audioChannels\":\"5.1\","
        "\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":[\"xinput\",\"ds3\",\"ds4\"],"
        "\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\",\"audioEncoderProfile\":\"audio1\"%s},"
        "\"userProfile\":{\"onlineId\":\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\","
        "\"jp\"]},"
        "%s%s"
        "\"handshakeKey\":\"%s\""
        "}";

    char handshake_key_b64[32];
    // The handshake key is base64 encoded into a 32-byte buffer; an encoding that does not fit
    // fails and the launch spec is not formatted.
    KestrinErrorCode err =
        kestrin_base64_encode(handshake_key, KESTRIN_ECDH_HANDSHAKE_KEY_SIZE, handshake_key_b64, sizeof(handshake_key_b64));
    if (err != KESTRIN_ERR_SUCCESS)
        return err;

    // PS4 consoles know none of the three PS5 pieces.
    bool ps5 = kestrin_target_is_ps5(target);
    // For PS4 targets all three pieces stay empty strings, so their %s expand to nothing.
    const char *adaptive_stream = ps5 ? ",\"adaptiveStreamMode\": \"resize\"" : "";
    const char *video_codec = "";
    const char *dynamic_range = "";
    if (ps5) {
        // KESTRIN_CODEC_H265 and KESTRIN_CODEC_H265_HDR both ask for hevc and any other codec asks
        // for avc; only KESTRIN_CODEC_H265_HDR asks for HDR.
        video_codec = (codec == KESTRIN_CODEC_H265 || codec == KESTRIN_CODEC_H265_HDR) ? "\"videoCodec\":\"hevc\","
                                                                                        : "\"videoCodec\":\"avc\",";
        dynamic_range = codec == KESTRIN_CODEC_H265_HDR ? "\"dynamicRange\":\"HDR\"," : "\"dynamicRange\":\"SDR\",";
    }

    // buf must hold KESTRIN_LAUNCHSPEC_SIZE bytes; a result of that length or more means the text
    // was cut, which becomes KESTRIN_ERR_BUF_TOO_SMALL. *len excludes the terminating zero.
    int written = snprintf(buf, KESTRIN_LAUNCHSPEC_SIZE, launchspec_fmt, width, height, max_fps, bitrate_kbps, mtu,
                           rtt_ms, adaptive_stream, video_codec, dynamic_range, handshake_key_b64);
    if (written < 0 || written >= KESTRIN_LAUNCHSPEC_SIZE)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    *len = (size_t)written;
    return KESTRIN_ERR_SUCCESS;
}

bool kestrin_stream_connection_silent(uint64_t last_recv_ms, uint64_t now_ms, uint64_t timeout_ms) {
    // The first test keeps the unsigned subtraction from wrapping when the last receive is stamped
    // later than now. With a timeout of 7000, last 5000 and now 12000 count as silent, now 11999
    // does not, and now 4990 does not.
    return now_ms > last_recv_ms && now_ms - last_recv_ms >= timeout_ms;
}

size_t kestrin_stream_connection_big_pieces(size_t total, uint32_t mtu, size_t *pieces, size_t max_pieces) {
    // Zero means BIG cannot be sent: either the MTU leaves no room after the first piece's
    // overhead or more than max_pieces pieces would be needed.
    if (mtu <= KESTRIN_STREAM_CONNECTION_BIG_FIRST_OVERHEAD)
        return 0;
    size_t count = 0;
    size_t left = total;
    // The first piece has room for mtu minus the first-piece overhead and every later piece for
    // mtu minus the continuation overhead. For example, a total that fits the first room gives
    // exactly one piece of that total, and a total of zero gives one empty piece.
    size_t room = mtu - KESTRIN_STREAM_CONNECTION_BIG_FIRST_OVERHEAD;
    while (left > room) {
        if (count == max_pieces)
            return 0;
        pieces[count++] = room;
        left -= room;
        room = mtu - KESTRIN_STREAM_CONNECTION_BIG_CONT_OVERHEAD;
    }
    if (count == max_pieces)
        return 0;
    pieces[count++] = left;
    return count;
}

static KestrinErrorCode stream_connection_send_big(KestrinStreamConnection *sc) {
    KestrinSession *session = sc->session;
    const KestrinConnectVideoProfile *profile = &session->video_profile;

    char launchspec[KESTRIN_LAUNCHSPEC_SIZE];
    size_t launchspec_len = 0;
    KestrinErrorCode err = kestrin_launchspec_format(
        launchspec, &launchspec_len, session->target, profile->width, profile->height, profile->max_fps,
        profile->codec, profile->bitrate, session->mtu_in, (uint32_t)(session->rtt_us / 1000), session->handshake_key);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to format LaunchSpec json");
        return KESTRIN_ERR_UNKNOWN;
    }
    KESTRIN_LOGV(sc->log, "LaunchSpec: %s", launchspec);

    // The terminating zero travels too: the console reads the decrypted text as a C string.
    size_t launchspec_size = launchspec_len + 1;
    uint8_t launchspec_enc[KESTRIN_LAUNCHSPEC_SIZE];
    // The zeroed buffer is encrypted in place at position 0 and the text is XORed into the result,
    // which leaves launchspec_enc as the text combined with rpcrypt's output for zero input.
    memset(launchspec_enc, 0, launchspec_size);
    err = kestrin_rpcrypt_encrypt(&session->rpcrypt, 0, launchspec_enc, launchspec_enc, launchspec_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to encrypt LaunchSpec");
        return err;
    }
    for (size_t i = 0; i < launchspec_size; i++)
        launchspec_enc[i] ^= (uint8_t)launchspec[i];

    char launchspec_b64[LAUNCHSPEC_BASE64_SIZE];
    // The base64 input includes the terminating zero, since launchspec_size counts it.
    err = kestrin_base64_encode(launchspec_enc, launchspec_size, launchspec_b64, sizeof(launchspec_b64));
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to encode LaunchSpec as base64");
        return err;
    }

    uint8_t ecdh_pub_key[ECDH_KEY_BUF_SIZE];
    size_t ecdh_pub_key_size = sizeof(ecdh_pub_key);
    uint8_t ecdh_sig[KESTRIN_ECDH_SIG_SIZE];
    size_t ecdh_sig_size = sizeof(ecdh_sig);
    // The local public key is returned with a signature made with the session's handshake key;
    // both sizes are written back by the call.
    err = kestrin_ecdh_get_local_pub_key(&session->ecdh, ecdh_pub_key, &ecdh_pub_key_size, session->handshake_key,
                                         ecdh_sig, &ecdh_sig_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to get ECDH key and sig");
        return err;
    }

    // The encrypted_key field always carries four zero bytes.
    static const uint8_t encrypted_key[4] = {0, 0, 0, 0};
    // strnlen bounds the session id to its array, so an id that fills the array without a
    // terminator is still read safely.
    PbBytes session_id_bytes = {(const uint8_t *)session->session_id, strnlen(session->session_id,
                                                                                 sizeof(session->session_id))};
    PbBytes launchspec_bytes = {(const uint8_t *)launchspec_b64, strlen(launchspec_b64)};
    PbBytes encrypted_key_bytes = {encrypted_key, sizeof(encrypted_key)};
    PbBytes pub_key_bytes = {ecdh_pub_key, ecdh_pub_key_size};
    // Each PbBytes is a local referenced from msg through pb_set_bytes, so all of them stay alive
    // until the encode below returns.
    PbBytes sig_bytes = {ecdh_sig, ecdh_sig_size};

    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_BIG;
    msg.has_big_payload = true;
    msg.big_payload.client_version = kestrin_target_is_ps5(session->target) ? KESTRIN_TAKION_VERSION_PS5
                                                                             : KESTRIN_TAKION_VERSION_PS4;
    pb_set_bytes(&msg.big_payload.session_key, &session_id_bytes);
    pb_set_bytes(&msg.big_payload.launch_spec, &launchspec_bytes);
    pb_set_bytes(&msg.big_payload.encrypted_key, &encrypted_key_bytes);
    pb_set_bytes(&msg.big_payload.ecdh_pub_key, &pub_key_bytes);
    pb_set_bytes(&msg.big_payload.ecdh_sig, &sig_bytes);

    uint8_t buf[BIG_BUF_SIZE];
    // The whole message is encoded once into BIG_BUF_SIZE bytes and then split into Takion pieces;
    // a message larger than the buffer fails here.
    pb_ostream_t stream = pb_ostream_from_buffer(buf, sizeof(buf));
    if (!pb_encode(&stream, TakionMessage_fields, &msg)) {
        KESTRIN_LOGE(sc->log, "StreamConnection big protobuf encoding failed");
        return KESTRIN_ERR_UNKNOWN;
    }

    // The smaller of the two MTUs decides the piece sizes, so every piece fits in both directions.
    uint32_t mtu = session->mtu_in < session->mtu_out ? session->mtu_in : session->mtu_out;
    size_t pieces[BIG_BUF_SIZE];
    size_t pieces_count = kestrin_stream_connection_big_pieces(stream.bytes_written, mtu, pieces, BIG_BUF_SIZE);
    // Zero pieces means the MTU is too small for even the first piece or the message needs too
    // many pieces.
    if (!pieces_count) {
        KESTRIN_LOGE(sc->log, "StreamConnection can't send big with MTU %u", mtu);
        return KESTRIN_ERR_INVALID_DATA;
    }
    // Only the last piece's result counts: the pieces before it are kept for resending by Takion.
    size_t pos = 0;
    for (size_t i = 0; i < pieces_count; i++) {
        bool last = i + 1 == pieces_count;
        // Flags 1 marks only the final piece; the first piece opens the message with
        // kestrin_takion_send_data and every later piece continues it on channel 1.
        uint8_t flags = last ? 1 : 0;
        if (i == 0)
            err = kestrin_takion_send_data(&sc->takion, flags, 1, buf + pos, pieces[i], nullptr);
        else
            err = kestrin_takion_send_data_cont(&sc->takion, flags, 1, buf + pos, pieces[i], nullptr);
        pos += pieces[i];
    }
    return err;
}

// ---------------------------------------------------------------------------------------------
// Messages sent after BANG

static KestrinErrorCode stream_connection_send_heartbeat(KestrinStreamConnection *sc) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_HEARTBEAT;
    // A heartbeat carries only its type, so an 8-byte buffer is enough; it goes on channel 1.
    return stream_connection_send_message(sc, &msg, 8, 1, "StreamConnection heartbeat protobuf encoding failed");
}

static void stream_connection_send_disconnect(KestrinStreamConnection *sc) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_DISCONNECT;
    msg.has_disconnect_payload = true;
    // snprintf cuts the reason to the payload's array and always terminates it.
    snprintf(msg.disconnect_payload.reason, sizeof(msg.disconnect_payload.reason), "%s", DISCONNECT_REASON_CLIENT);
    KESTRIN_LOGI(sc->log, "StreamConnection sending Disconnect");
    // The send result is ignored: the run is ending either way.
    stream_connection_send_message(sc, &msg, 26, 1, "StreamConnection disconnect protobuf encoding failed");
}

static void stream_connection_send_streaminfo_ack(KestrinStreamConnection *sc) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_STREAMINFO_ACK;
    // The ack goes on channel 9 from a 3-byte buffer, and its result is ignored, unlike the two
    // messages sent after it.
    stream_connection_send_message(sc, &msg, 3, 9, "StreamConnection streaminfo ack protobuf encoding failed");
}

static KestrinErrorCode stream_connection_send_controller_connection(KestrinStreamConnection *sc) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_CONTROLLER_CONNECTION;
    msg.has_controller_connection_payload = true;
    msg.controller_connection_payload.has_connected = true;
    msg.controller_connection_payload.connected = true;
    msg.controller_connection_payload.has_controller_type = true;
    // The controller type depends only on whether the session enables dualsense.
    msg.controller_connection_payload.controller_type = sc->session->enable_dualsense ? 6 : 2;
    return stream_connection_send_message(sc, &msg, 2048, 1,
                                          "StreamConnection controller connection protobuf encoding failed");
}

static KestrinErrorCode stream_connection_enable_microphone(KestrinStreamConnection *sc) {
    KestrinAudioHeader header;
    // The header is built and saved with the same audio header helpers that read the console's
    // stream info, so the layout sent matches what is received.
    kestrin_audio_header_set(&header, 1, 16, 48000, 480);
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    // The microphone is switched on by sending a STREAMINFO message back that carries only this
    // audio header.
    msg.type = KESTRIN_TAKION_MSG_TYPE_STREAMINFO;
    msg.has_stream_info_payload = true;
    static_assert(sizeof(msg.stream_info_payload.audio_header.bytes) == KESTRIN_AUDIO_HEADER_SIZE,
                  "the audio header field holds exactly one header");
    kestrin_audio_header_save(&header, msg.stream_info_payload.audio_header.bytes);
    msg.stream_info_payload.audio_header.size = KESTRIN_AUDIO_HEADER_SIZE;
    return stream_connection_send_message(sc, &msg, 2048, 1,
                                          "StreamConnection microphone streaminfo protobuf encoding failed");
}

// IDR requests and corrupt-frame reports come from other threads (the engine's, the video
// receiver's on the Takion thread); they only go out while the stream runs, since before and after
// it there is no Takion connection to carry them.
KestrinErrorCode kestrin_stream_connection_request_idr(KestrinStreamConnection *sc) {
    // The message is built before the lock; the send happens under feedback_sender_mutex, so run
    // cannot finalise the feedback sender mid-send. Outside streaming the result is
    // KESTRIN_ERR_UNINITIALIZED and nothing is sent.
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_IDR_REQUEST;
    kestrin_mutex_lock(&sc->feedback_sender_mutex);
    KestrinErrorCode err = KESTRIN_ERR_UNINITIALIZED;
    if (sc->feedback_sender_active) {
        KESTRIN_LOGI(sc->log, "StreamConnection requesting IDR frame");
        // IDR requests and corrupt-frame reports both go on channel 2 from a 16-byte buffer.
        err = stream_connection_send_message(sc, &msg, 16, 2, "StreamConnection IDR request protobuf encoding failed");
    } else {
        KESTRIN_LOGW(sc->log, "StreamConnection can't request IDR frame while not streaming");
    }
    kestrin_mutex_unlock(&sc->feedback_sender_mutex);
    return err;
}

KestrinErrorCode kestrin_stream_connection_report_corrupt_frames(KestrinStreamConnection *sc, uint16_t first,
                                                                 uint16_t last) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_CORRUPT_FRAME;
    msg.has_corrupt_payload = true;
    // first and last go into the payload unchanged, so a single frame is reported with both set to
    // it.
    msg.corrupt_payload.start = first;
    msg.corrupt_payload.end = last;
    kestrin_mutex_lock(&sc->feedback_sender_mutex);
    KestrinErrorCode err = KESTRIN_ERR_UNINITIALIZED;
    if (sc->feedback_sender_active) {
        KESTRIN_LOGW(sc->log, "StreamConnection reporting corrupt frame(s) from %u to %u", (unsigned)first,
                     (unsigned)last);
        err = stream_connection_send_message(sc, &msg, 16, 2,
                                             "StreamConnection corrupt frame protobuf encoding failed");
    } else {
        KESTRIN_LOGW(sc->log, "StreamConnection can't report corrupt frames while not streaming");
    }
    kestrin_mutex_unlock(&sc->feedback_sender_mutex);
    return err;
}

// ---------------------------------------------------------------------------------------------
// Data messages (on the Takion thread)

static bool stream_connection_decode(KestrinStreamConnection *sc, TakionMessage *msg, const uint8_t *buf,
                                     size_t buf_size, bool dump) {
    // msg must already be zeroed, as kestrin_stream_message_decode requires; every caller here
    // clears it first.
    if (kestrin_stream_message_decode(buf, buf_size, msg))
        return true;
    KESTRIN_LOGE(sc->log, "StreamConnection failed to decode data protobuf");
    // Only the streaming path asks for a dump of the undecodable bytes.
    if (dump)
        kestrin_log_hexdump(sc->log, KESTRIN_LOG_ERROR, buf, buf_size);
    return false;
}

// Under state_mutex: the console is gone without saying so; the run ends as if it had
// disconnected, so the session ends with a reason instead of streaming into silence.
static void stream_connection_lost(KestrinStreamConnection *sc, const char *reason) {
    // The first reason wins: once a remote disconnect or a stop is recorded, later losses change
    // nothing and signal nothing. A console disconnect followed by silence therefore keeps the
    // console's own reason.
    if (sc->remote_disconnected || sc->should_stop)
        return;
    KESTRIN_LOGE(sc->log, "StreamConnection lost the console: %s", reason);
    sc->remote_disconnected = true;
    free(sc->remote_disconnect_reason);
    // Any earlier reason is freed before being replaced.
    sc->remote_disconnect_reason = strdup(reason);
    kestrin_cond_signal(&sc->state_cond);
}

// Under state_mutex; msg is the decoded disconnect.
static void stream_connection_handle_disconnect(KestrinStreamConnection *sc, TakionMessage *msg) {
    // The decoder guarantees that a disconnect's reason is terminated text, so it can be logged
    // and duplicated directly.
    const char *reason = msg->disconnect_payload.reason;
    KESTRIN_LOGI(sc->log, "Remote disconnected from StreamConnection with reason \"%s\"", reason);
    // Unlike stream_connection_lost, this always overwrites the reason, so the console's stated
    // reason replaces a loss recorded earlier.
    sc->remote_disconnected = true;
    free(sc->remote_disconnect_reason);
    sc->remote_disconnect_reason = strdup(reason);
    // The signal wakes whichever wait run is in, because remote_disconnected is part of the wait
    // predicate.
    kestrin_cond_signal(&sc->state_cond);
}

static KestrinErrorCode stream_connection_init_crypt(KestrinStreamConnection *sc) {
    KestrinSession *session = sc->session;
    // Both contexts are keyed from the same handshake key and ECDH secret and differ only in their
    // index, local or remote.
    KestrinGKCrypt *local = (KestrinGKCrypt *)calloc(1, sizeof(KestrinGKCrypt));
    if (!local || kestrin_gkcrypt_init(local, sc->log, GKCRYPT_KEY_BUF_CHUNKS, KESTRIN_GKCRYPT_INDEX_LOCAL,
                                       session->handshake_key, sc->ecdh_secret) != KESTRIN_ERR_SUCCESS) {
        free(local);
        KESTRIN_LOGE(sc->log, "StreamConnection failed to initialize local GKCrypt with index 2");
        return KESTRIN_ERR_UNKNOWN;
    }
    KestrinGKCrypt *remote = (KestrinGKCrypt *)calloc(1, sizeof(KestrinGKCrypt));
    if (!remote || kestrin_gkcrypt_init(remote, sc->log, GKCRYPT_KEY_BUF_CHUNKS, KESTRIN_GKCRYPT_INDEX_REMOTE,
                                        session->handshake_key, sc->ecdh_secret) != KESTRIN_ERR_SUCCESS) {
        // When the remote context fails, the already built local one is finalised and freed, so
        // nothing is half installed.
        free(remote);
        kestrin_gkcrypt_fini(local);
        free(local);
        KESTRIN_LOGE(sc->log, "StreamConnection failed to initialize remote GKCrypt with index 3");
        return KESTRIN_ERR_UNKNOWN;
    }
    // The record and Takion receive the contexts only after both have succeeded; the record keeps
    // ownership and stream_connection_free_crypt releases them.
    sc->gkcrypt_local = local;
    sc->gkcrypt_remote = remote;
    kestrin_takion_set_gkcrypt_local(&sc->takion, local);
    kestrin_takion_set_gkcrypt_remote(&sc->takion, remote);
    return KESTRIN_ERR_SUCCESS;
}

static void stream_connection_handle_bang(KestrinStreamConnection *sc, uint8_t *buf, size_t buf_size) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    if (!stream_connection_decode(sc, &msg, buf, buf_size, false))
        return;

    // Only the first stream info that arrives before BANG is saved; any later one falls through to
    // the "expected bang" warning below.
    if (msg.type == KESTRIN_TAKION_MSG_TYPE_STREAMINFO && !sc->streaminfo_early) {
        // A zero-byte message still gets a one-byte allocation, so a non-null streaminfo_early
        // always means something was saved.
        uint8_t *copy = (uint8_t *)malloc(buf_size ? buf_size : 1);
        if (!copy) {
            KESTRIN_LOGE(sc->log, "StreamConnection failed to save early streaminfo");
            return;
        }
        memcpy(copy, buf, buf_size);
        sc->streaminfo_early = copy;
        sc->streaminfo_early_size = buf_size;
        KESTRIN_LOGI(sc->log, "StreamConnection received streaminfo early, saving ...");
        return;
    }
    if (msg.type == KESTRIN_TAKION_MSG_TYPE_DISCONNECT) {
        stream_connection_handle_disconnect(sc, &msg);
        return;
    }
    // Anything else is logged and ignored without touching the state, so run keeps waiting for
    // BANG until its timeout.
    if (msg.type != KESTRIN_TAKION_MSG_TYPE_BANG || !msg.has_bang_payload) {
        KESTRIN_LOGW(sc->log, "StreamConnection expected bang payload but received something else: %d", (int)msg.type);
        kestrin_log_hexdump(sc->log, KESTRIN_LOG_WARNING, buf, buf_size);
        return;
    }

    KESTRIN_LOGI(sc->log, "BANG received");
    const TakionBangPayload &bang = msg.bang_payload;
    // The verdicts come in the order the header gives, so the first refusal found is the one
    // logged.
    switch (kestrin_stream_bang_verdict(&bang)) {
    case KESTRIN_BANG_OK:
        break;
    case KESTRIN_BANG_VERSION_REFUSED:
        KESTRIN_LOGE(sc->log, "StreamConnection bang remote didn't accept version");
        goto failed;
    case KESTRIN_BANG_KEY_REFUSED:
        KESTRIN_LOGE(sc->log, "StreamConnection bang remote didn't accept encrypted key");
        goto failed;
    case KESTRIN_BANG_NO_ECDH_PUB_KEY:
        KESTRIN_LOGE(sc->log, "StreamConnection didn't get remote ECDH pub key from bang");
        goto failed;
    case KESTRIN_BANG_NO_ECDH_SIG:
        KESTRIN_LOGE(sc->log, "StreamConnection didn't get remote ECDH sig from bang");
        goto failed;
    }

    // A second run of the same record starts from fresh keys.
    stream_connection_free_crypt(sc);
    // The secret belongs to the record and is released by stream_connection_free_crypt.
    sc->ecdh_secret = (uint8_t *)malloc(KESTRIN_ECDH_SECRET_SIZE);
    if (!sc->ecdh_secret) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to alloc ECDH secret memory");
        goto failed;
    }
    // The secret is derived from the console's public key and signature checked against the
    // handshake key; on failure the buffer is freed at once so no partial secret remains.
    if (kestrin_ecdh_derive_secret(&sc->session->ecdh, sc->ecdh_secret, bang.ecdh_pub_key.bytes,
                                   bang.ecdh_pub_key.size, sc->session->handshake_key, bang.ecdh_sig.bytes,
                                   bang.ecdh_sig.size) != KESTRIN_ERR_SUCCESS) {
        free(sc->ecdh_secret);
        sc->ecdh_secret = nullptr;
        KESTRIN_LOGE(sc->log, "StreamConnection failed to derive secret from bang");
        goto failed;
    }
    if (stream_connection_init_crypt(sc) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to init crypt after receiving bang");
        goto failed;
    }
    // Success is signalled only after both GKCrypt contexts are installed, so the stream info that
    // follows is already decrypted with them.
    sc->state_finished = true;
    kestrin_cond_signal(&sc->state_cond);
    return;

failed:
    // state_failed is set and the wait signalled, but the step never finishes, so run takes the
    // disconnect path.
    sc->state_failed = true;
    kestrin_cond_signal(&sc->state_cond);
}

// Under state_mutex, in state 3 (or right after BANG for a saved one).
static void stream_connection_handle_streaminfo(KestrinStreamConnection *sc, uint8_t *buf, size_t buf_size) {
    KestrinStreamInfoDecode decode;
    // On a decode failure nothing is held and the state is unchanged, so run keeps waiting for a
    // valid stream info.
    if (!kestrin_stream_info_decode(sc->log, buf, buf_size, &decode)) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to decode data protobuf");
        return;
    }
    TakionMessage &msg = decode.msg;

    if (msg.type == KESTRIN_TAKION_MSG_TYPE_DISCONNECT) {
        kestrin_stream_info_free(&decode);
        stream_connection_handle_disconnect(sc, &msg);
        return;
    }
    // Anything other than a stream info with its payload is logged and ignored, and run keeps
    // waiting.
    if (msg.type != KESTRIN_TAKION_MSG_TYPE_STREAMINFO || !msg.has_stream_info_payload) {
        kestrin_stream_info_free(&decode);
        KESTRIN_LOGW(sc->log, "StreamConnection expected streaminfo payload but received something else");
        kestrin_log_hexdump(sc->log, KESTRIN_LOG_WARNING, buf, buf_size);
        return;
    }

    const TakionStreamInfoPayload_audio_header_t &audio_header = msg.stream_info_payload.audio_header;
    KESTRIN_LOGI(sc->log, "StreamConnection received audio header:");
    kestrin_log_hexdump(sc->log, KESTRIN_LOG_DEBUG, audio_header.bytes, audio_header.size);
    // The audio header must be exactly one header long; anything else fails the step before either
    // receiver is configured.
    if (audio_header.size != KESTRIN_AUDIO_HEADER_SIZE) {
        kestrin_stream_info_free(&decode);
        KESTRIN_LOGE(sc->log, "StreamConnection received invalid audio header in streaminfo");
        sc->state_failed = true;
        kestrin_cond_signal(&sc->state_cond);
        return;
    }

    KestrinAudioHeader header;
    kestrin_audio_header_load(&header, audio_header.bytes);
    // The audio receiver is configured from the header first, and then the video receiver takes
    // over the decoded profiles.
    kestrin_audio_receiver_stream_info(sc->audio_receiver, &header);
    video_receiver_stream_info(sc, decode.profiles, decode.profiles_count);
    decode.profiles_count = 0;  // the video receiver owns the headers now

    // The ack, the controller connection and the microphone stream info go out in this order; only
    // the last two can fail the step, and by then both receivers are already configured.
    stream_connection_send_streaminfo_ack(sc);
    if (stream_connection_send_controller_connection(sc) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to send controller connection");
        goto failed;
    }
    if (stream_connection_enable_microphone(sc) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sc->log, "StreamConnection failed to enable microphone input");
        goto failed;
    }
    // Finishing this step lets run start the feedback sender and enter the streaming state.
    sc->state_finished = true;
    kestrin_cond_signal(&sc->state_cond);
    return;

failed:
    sc->state_failed = true;
    kestrin_cond_signal(&sc->state_cond);
}

// Under state_mutex, in states 0 and 1.
static void stream_connection_handle_streaming(KestrinStreamConnection *sc, uint8_t *buf, size_t buf_size) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    if (!stream_connection_decode(sc, &msg, buf, buf_size, true))
        return;
    KESTRIN_LOGV(sc->log, "StreamConnection received data with msg.type == %d", (int)msg.type);
    kestrin_log_hexdump(sc->log, KESTRIN_LOG_VERBOSE, buf, buf_size);

    switch (msg.type) {
    // A corrupt-frame message from the console is only logged; nothing is repaired or answered
    // here.
    case KESTRIN_TAKION_MSG_TYPE_CORRUPT_FRAME:
        if (msg.has_corrupt_payload)
            KESTRIN_LOGE(sc->log, "StreamConnection received corrupt frame from %d to %d",
                         (int)msg.corrupt_payload.start, (int)msg.corrupt_payload.end);
        break;
    case KESTRIN_TAKION_MSG_TYPE_DISCONNECT:
        stream_connection_handle_disconnect(sc, &msg);
        break;
    case KESTRIN_TAKION_MSG_TYPE_STREAMINFO_ACK:
        KESTRIN_LOGV(sc->log, "StreamConnection received streaminfo ack");
        break;
    // Connection quality messages are logged and serve as the tick for measuring the received
    // video bitrate: each one reads and resets the receiver's statistics at the profile's max_fps.
    case KESTRIN_TAKION_MSG_TYPE_CONNECTION_QUALITY: {
        const TakionConnectionQualityPayload &q = msg.connection_quality_payload;
        KESTRIN_LOGV(sc->log,
                     "StreamConnection received connection quality: target_bitrate=%d, upstream_bitrate=%d, "
                     "upstream_loss=%.4f, disable_upstream_audio=%d, rtt=%.4f, loss=%lld",
                     (int)q.target_bitrate, (int)q.upstream_bitrate, (double)q.upstream_loss,
                     (int)q.disable_upstream_audio, q.rtt, (long long)q.loss);
        // bit/s to Mbit/s: a measured 15000000 bit/s is logged as 15.0000.
        double bitrate_mbps = video_receiver_bitrate_reset(sc, sc->session->video_profile.max_fps) / 1000000.0;
        KESTRIN_LOGV(sc->log, "StreamConnection measured bitrate: %.4f MBit/s", bitrate_mbps);
        break;
    }
    // Any other message type is accepted and ignored.
    default:
        break;
    }
}

static void stream_connection_handle_protobuf(KestrinStreamConnection *sc, uint8_t *buf, size_t buf_size) {
    // The lock serialises handling with run's state changes, so each message is routed by the
    // state run has actually reached.
    kestrin_mutex_lock(&sc->state_mutex);
    switch (sc->state) {
    case KESTRIN_STREAM_CONNECTION_STATE_EXPECT_BANG:
        stream_connection_handle_bang(sc, buf, buf_size);
        break;
    case KESTRIN_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO:
        stream_connection_handle_streaminfo(sc, buf, buf_size);
        break;
    // Every state other than the two handshake steps, streaming included, takes this path.
    default:
        stream_connection_handle_streaming(sc, buf, buf_size);
        break;
    }
    kestrin_mutex_unlock(&sc->state_mutex);
}

static void stream_connection_handle_rumble(KestrinStreamConnection *sc, const uint8_t *buf, size_t buf_size) {
    // Extra bytes beyond the first three are ignored.
    if (buf_size < RUMBLE_SIZE_MIN) {
        KESTRIN_LOGE(sc->log, "StreamConnection got rumble packet with size %#llx < 3", (unsigned long long)buf_size);
        return;
    }
    KestrinEvent event;
    memset(&event, 0, sizeof(event));
    event.type = KESTRIN_EVENT_RUMBLE;
    // The three bytes go into the event as they are, without scaling.
    event.rumble.unknown = buf[0];
    event.rumble.left = buf[1];
    event.rumble.right = buf[2];
    kestrin_session_send_event(sc->session, &event);
}

static void stream_connection_handle_trigger_effects(KestrinStreamConnection *sc, const uint8_t *buf,
                                                     size_t buf_size) {
    if (buf_size < TRIGGER_EFFECTS_SIZE_MIN) {
        KESTRIN_LOGE(sc->log, "StreamConnection got trigger effects packet with size %#llx < 25",
                     (unsigned long long)buf_size);
        return;
    }
    KestrinEvent event;
    memset(&event, 0, sizeof(event));
    event.type = KESTRIN_EVENT_TRIGGER_EFFECTS;
    // Bytes 0, 3 and 4 are not read; bytes 1 and 2 give the effect types, 5 to 14 the left trigger
    // and 15 to 24 the right one.
    event.trigger_effects.type_left = buf[1];
    event.trigger_effects.type_right = buf[2];
    memcpy(event.trigger_effects.left, buf + 5, 10);
    memcpy(event.trigger_effects.right, buf + 15, 10);
    kestrin_session_send_event(sc->session, &event);
}

// Used only for log text; any value not listed comes out as "Invalid".
static const char *intensity_string(uint32_t intensity) {
    switch (intensity) {
    case KESTRIN_INTENSITY_OFF: return "Off";
    case KESTRIN_INTENSITY_STRONG: return "Strong";
    case KESTRIN_INTENSITY_MEDIUM: return "Medium";
    case KESTRIN_INTENSITY_WEAK: return "Weak";
    default: return "Invalid";
    }
}

// Only the Takion thread reads and writes the stored pad values, so they need no lock.
static void stream_connection_handle_pad_info(KestrinStreamConnection *sc, const uint8_t *buf, size_t buf_size) {
    KESTRIN_LOGV(sc->log, "Pad info packet: ");
    kestrin_log_hexdump(sc->log, KESTRIN_LOG_VERBOSE, buf, buf_size);

    KestrinPadInfo info;
    // A size that is neither layout's leaves every stored value unchanged.
    if (!kestrin_pad_info_parse(buf, buf_size, &info)) {
        KESTRIN_LOGE(sc->log, "StreamConnection got pad info with size %#llx not equal to 0x19 or 0x11",
                     (unsigned long long)buf_size);
        return;
    }
    uint8_t player_index = info.player_index;
    const uint8_t *led = info.led;
    bool motion_reset = info.motion_reset;
    uint32_t haptic_intensity = info.haptic_intensity;
    uint32_t trigger_intensity = info.trigger_intensity;

    // Each change is measured against the stored values before they are overwritten, so an event
    // fires only when a value changes: stored Strong and a packet with Weak gives one haptic
    // event, and an identical next packet gives none.
    bool haptic_changed = haptic_intensity != sc->haptic_intensity;
    bool trigger_changed = trigger_intensity != sc->trigger_intensity;
    bool led_changed = memcmp(led, sc->led_state, sizeof(sc->led_state)) != 0;
    bool player_index_changed = player_index != sc->player_index;
    sc->haptic_intensity = haptic_intensity;
    sc->trigger_intensity = trigger_intensity;
    sc->player_index = player_index;
    memcpy(sc->led_state, led, sizeof(sc->led_state));

    // The sequence number and stream time exist only in the long layout, so this log line appears
    // only for those packets.
    if (info.has_origin && motion_reset)
        KESTRIN_LOGV(sc->log,
                     "StreamConnection received motion reset request in response to feedback packet with seqnum "
                     "%hux , %u seconds after stream began",
                     info.feedback_seq_num, (unsigned)info.stream_seconds);

    KestrinEvent event;
    // Motion reset is a request rather than stored state, so it fires on every packet that carries
    // it.
    if (motion_reset) {
        KESTRIN_LOGI(sc->log, "Setting motion control origin to current position");
        // The one event record is reused and zeroed before each send, so no field from an earlier
        // event leaks into the next.
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_MOTION_RESET;
        kestrin_session_send_event(sc->session, &event);
    }
    if (haptic_changed) {
        KESTRIN_LOGI(sc->log, "Set haptic intensity to: %s", intensity_string(haptic_intensity));
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_HAPTIC_INTENSITY;
        event.intensity = haptic_intensity;
        kestrin_session_send_event(sc->session, &event);
    }
    if (trigger_changed) {
        KESTRIN_LOGI(sc->log, "Set adaptive trigger intensity to: %s", intensity_string(trigger_intensity));
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_TRIGGER_INTENSITY;
        event.intensity = trigger_intensity;
        kestrin_session_send_event(sc->session, &event);
    }
    if (led_changed) {
        KESTRIN_LOGV(sc->log, "Set LED state to - red: %x, green: %x, blue: %x", led[0], led[1], led[2]);
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_LED_COLOR;
        memcpy(event.led_state, led, sizeof(event.led_state));
        kestrin_session_send_event(sc->session, &event);
    }
    if (player_index_changed) {
        KESTRIN_LOGV(sc->log, "Set player index to - %d", (int)player_index);
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_PLAYER_INDEX;
        event.player_index = player_index;
        kestrin_session_send_event(sc->session, &event);
    }
}

// On the Takion thread, without a lock: the receivers live from before the connect to after the
// close, and the remote context is set by BANG handling on this same thread.
static void stream_connection_handle_av(KestrinStreamConnection *sc, KestrinTakionAVPacket *packet) {
    // Packets are decrypted in place once BANG has installed the remote context, and only when
    // they carry data, so the receivers always get plaintext.
    if (sc->gkcrypt_remote && packet->data_size)
        kestrin_gkcrypt_xor(sc->gkcrypt_remote, packet->key_pos + 16, packet->data, packet->data_size);
    // The video flag is checked first, then haptics; everything else counts as game audio.
    if (packet->is_video)
        video_receiver_av_packet(sc, packet);
    else if (packet->is_haptics)
        kestrin_audio_receiver_av_packet(sc->haptics_receiver, packet);
    else
        kestrin_audio_receiver_av_packet(sc->audio_receiver, packet);
}

static void stream_connection_takion_cb(KestrinTakionEvent *event, void *user) {
    KestrinStreamConnection *sc = (KestrinStreamConnection *)user;
    // Takes state_mutex for connection events and protobuf data; rumble, pad info, trigger effects
    // and A/V packets are handled without it.
    switch (event->type) {
    case KESTRIN_TAKION_EVENT_TYPE_CONNECTED:
    case KESTRIN_TAKION_EVENT_TYPE_DISCONNECT:
        kestrin_mutex_lock(&sc->state_mutex);
        if (sc->state == KESTRIN_STREAM_CONNECTION_STATE_TAKION_CONNECT) {
            // In TAKION_CONNECT exactly one of the two flags ends up true; only CONNECTED
            // satisfies run's wait.
            sc->state_finished = event->type == KESTRIN_TAKION_EVENT_TYPE_CONNECTED;
            sc->state_failed = event->type == KESTRIN_TAKION_EVENT_TYPE_DISCONNECT;
            kestrin_cond_signal(&sc->state_cond);
        } else if (sc->state == KESTRIN_STREAM_CONNECTION_STATE_IDLE &&
                   event->type == KESTRIN_TAKION_EVENT_TYPE_DISCONNECT) {
            // The transport ended (e.g. the console's port refused our datagrams).
            stream_connection_lost(sc, "Connection to the console was lost");
        }
        kestrin_mutex_unlock(&sc->state_mutex);
        break;
    case KESTRIN_TAKION_EVENT_TYPE_DATA:
        // The data types listed here are the only ones acted on; any other type is silently
        // dropped.
        switch (event->data.data_type) {
        case DATA_TYPE_PROTOBUF:
            stream_connection_handle_protobuf(sc, event->data.buf, event->data.buf_size);
            break;
        case DATA_TYPE_RUMBLE:
            stream_connection_handle_rumble(sc, event->data.buf, event->data.buf_size);
            break;
        case DATA_TYPE_PAD_INFO:
            stream_connection_handle_pad_info(sc, event->data.buf, event->data.buf_size);
            break;
        case DATA_TYPE_TRIGGER_EFFECTS:
            stream_connection_handle_trigger_effects(sc, event->data.buf, event->data.buf_size);
            break;
        default:
            break;
        }
        break;
    case KESTRIN_TAKION_EVENT_TYPE_AV:
        // A/V packets skip state_mutex entirely, so they are never held up by run or by protobuf
        // handling.
        stream_connection_handle_av(sc, event->av);
        break;
    default:
        break;
    }
}
