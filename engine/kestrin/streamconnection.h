// The stream connection: the last phase of a session. Opens Takion to the console, sends big
// with the LaunchSpec and the client's ECDH key, takes BANG with the console's key and sets up
// the two GKCrypt contexts, takes the stream info for the receivers, then keeps the stream alive
// with heartbeats while it routes the console's AV packets and data messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/congestion_control.h"
#include "kestrin/error.h"
#include "kestrin/feedback.h"
#include "kestrin/log.h"
#include "kestrin/packet_stats.h"
#include "kestrin/socket.h"
#include "kestrin/takion.h"
#include "kestrin/thread.h"

struct KestrinSession;
struct KestrinGKCrypt;
struct KestrinAudioReceiver;
struct KestrinVideoReceiver;

#define KESTRIN_STREAM_CONNECTION_PORT 9296
#define KESTRIN_STREAM_CONNECTION_WAIT_MS 5000
#define KESTRIN_STREAM_CONNECTION_HEARTBEAT_MS 1000
// A running console answers every heartbeat; this long without a datagram means it is gone.
#define KESTRIN_STREAM_CONNECTION_SILENCE_MS 15000
#define KESTRIN_STREAM_CONNECTION_VIDEO_PROFILES_MAX 8
// Zero bytes behind every video profile header, so that bitstream readers may run past its end.
#define KESTRIN_VIDEO_PROFILE_HEADER_PADDING 64
#define KESTRIN_LAUNCHSPEC_SIZE 1024
// What big's pieces leave of the MTU for the IP, UDP and Takion headers: the first piece holds
// MTU - 76 bytes; later pieces carry no data-type byte and hold one byte more.
#define KESTRIN_STREAM_CONNECTION_BIG_FIRST_OVERHEAD 76
#define KESTRIN_STREAM_CONNECTION_BIG_CONT_OVERHEAD 75

enum KestrinStreamConnectionState : uint32_t {
    KESTRIN_STREAM_CONNECTION_STATE_IDLE = 0,  // also: streaming
    KESTRIN_STREAM_CONNECTION_STATE_TAKION_CONNECT = 1,
    KESTRIN_STREAM_CONNECTION_STATE_EXPECT_BANG = 2,
    KESTRIN_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO = 3,
};

// One profile of the stream info. header holds header_size bytes followed by 64 zero bytes that
// header_size does not count; whoever holds the profile owns header.
struct KestrinVideoProfile {
    uint32_t width;
    uint32_t height;
    size_t header_size;
    uint8_t *header;
};

struct KestrinStreamConnection {
    KestrinSession *session;
    KestrinLog *log;
    KestrinTakion takion;
    uint8_t *ecdh_secret;  // 32 bytes once BANG was handled
    KestrinGKCrypt *gkcrypt_local;   // index 2
    KestrinGKCrypt *gkcrypt_remote;  // index 3

    // A stream info that came before BANG was handled, kept for right after it.
    uint8_t *streaminfo_early;
    size_t streaminfo_early_size;

    KestrinPacketStats packet_stats;

    // Made at the start of a run and freed at its end, under state_mutex.
    KestrinAudioReceiver *audio_receiver;
    KestrinVideoReceiver *video_receiver;
    KestrinAudioReceiver *haptics_receiver;

    double packet_loss_max;
    uint64_t silence_timeout_ms;  // KESTRIN_STREAM_CONNECTION_SILENCE_MS after init

    // What the console reported last through pad info; events fire on changes only.
    uint8_t led_state[3];
    uint8_t player_index;
    uint32_t haptic_intensity;
    uint32_t trigger_intensity;

    KestrinFeedbackSender feedback_sender;
    KestrinCongestionControl congestion_control;
    // feedback_sender_mutex guards feedback_sender_active, the sender's start and end and the
    // hand-over of controller states from the session.
    bool feedback_sender_active;
    KestrinMutex feedback_sender_mutex;

    // state_mutex guards state, the four flags below and the receivers' creation and destruction.
    // The run's thread changes state; the Takion thread's handlers set finished/failed for it.
    KestrinCond state_cond;
    KestrinMutex state_mutex;
    uint32_t state;  // KestrinStreamConnectionState
    bool state_finished;
    bool state_failed;
    bool should_stop;  // never cleared
    bool remote_disconnected;
    char *remote_disconnect_reason;  // owned; read by the session thread after the run
};

KestrinErrorCode kestrin_stream_connection_init(KestrinStreamConnection *sc, KestrinSession *session,
                                                double packet_loss_max);
void kestrin_stream_connection_fini(KestrinStreamConnection *sc);
// Runs the whole stream on the caller's thread: KESTRIN_ERR_SUCCESS or KESTRIN_ERR_CANCELED after a
// stop request, KESTRIN_ERR_DISCONNECTED after the console disconnected, any other code on failure.
// punched_sock: internet play's data socket, or KESTRIN_INVALID_SOCKET to open one to the console's
// port 9296.
KestrinErrorCode kestrin_stream_connection_run(KestrinStreamConnection *sc, kestrin_socket_t punched_sock);
// Any thread, also when no run is active: the next run then stops at its first wait.
KestrinErrorCode kestrin_stream_connection_stop(KestrinStreamConnection *sc);
KestrinErrorCode kestrin_stream_connection_request_idr(KestrinStreamConnection *sc);
KestrinErrorCode kestrin_stream_connection_report_corrupt_frames(KestrinStreamConnection *sc, uint16_t first,
                                                                 uint16_t last);

// Pieces of the stream's set-up, exposed for tests.

// Formats the LaunchSpec JSON text into buf (KESTRIN_LAUNCHSPEC_SIZE bytes); its length in *len.
// KESTRIN_ERR_BUF_TOO_SMALL when the text would need 1024 bytes or more.
KestrinErrorCode kestrin_launchspec_format(char *buf, size_t *len, uint32_t target, uint32_t width, uint32_t height,
                                           uint32_t max_fps, uint32_t codec, uint32_t bitrate_kbps, uint32_t mtu,
                                           uint32_t rtt_ms, const uint8_t *handshake_key);

// How big's encoding of total bytes is cut for an MTU: the first piece holds at most MTU - 76
// bytes, every later one MTU - 75. Writes the piece sizes (at most max_pieces) and returns
// their count; 0 when the MTU leaves no room or max_pieces is too small.
size_t kestrin_stream_connection_big_pieces(size_t total, uint32_t mtu, size_t *pieces, size_t max_pieces);

// Whether the console has been silent for timeout_ms: last_recv_ms is the receiving thread's clock at
// its last datagram, now_ms this thread's, read after it. A datagram that lands after now_ms was read
// (the receiving thread's clock then runs ahead of it) is not silence.
bool kestrin_stream_connection_silent(uint64_t last_recv_ms, uint64_t now_ms, uint64_t timeout_ms);
