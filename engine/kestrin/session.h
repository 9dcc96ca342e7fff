// One remote-play session with a PS4 or PS5: the library's public face and its lifecycle.
//
// The caller owns the KestrinSession record: init fills it, start runs the session thread, stop
// may be called from any thread, join waits for the thread, fini releases what init made. The
// session thread ends every session with exactly one quit event.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/audioreceiver.h"
#include "kestrin/controller.h"
#include "kestrin/ctrl.h"
#include "kestrin/ecdh.h"
#include "kestrin/error.h"
#include "kestrin/holepunch_link.h"
#include "kestrin/log.h"
#include "kestrin/rpcrypt.h"
#include "kestrin/streamconnection.h"
#include "kestrin/thread.h"

// Console target numbers: below 1000000 a PS4, from 1000000 on a PS5.
enum KestrinTarget : uint32_t {
    KESTRIN_TARGET_PS4_8 = 800,
    KESTRIN_TARGET_PS4_9 = 900,
    KESTRIN_TARGET_PS4_10 = 1000,
    KESTRIN_TARGET_PS5_UNKNOWN = 1000000,
    KESTRIN_TARGET_PS5_1 = 1000100,
};

static inline bool kestrin_target_is_ps5(uint32_t target) { return target >= KESTRIN_TARGET_PS5_UNKNOWN; }

enum KestrinQuitReason : uint32_t {
    KESTRIN_QUIT_REASON_NONE = 0,
    KESTRIN_QUIT_REASON_STOPPED = 1,
    KESTRIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN = 2,
    KESTRIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED = 3,
    KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE = 4,
    KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH = 5,
    KESTRIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH = 6,
    KESTRIN_QUIT_REASON_CTRL_UNKNOWN = 7,
    KESTRIN_QUIT_REASON_CTRL_CONNECT_FAILED = 8,
    KESTRIN_QUIT_REASON_CTRL_CONNECTION_REFUSED = 9,
    KESTRIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN = 10,
    KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED = 11,
    KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN = 12,
    KESTRIN_QUIT_REASON_PSN_REGIST_FAILED = 13,
};

// Never null; "Unknown" for KESTRIN_QUIT_REASON_NONE and every value outside the list.
const char *kestrin_quit_reason_string(KestrinQuitReason reason);
// Null for targets without a version text.
const char *kestrin_rp_version_string(uint32_t target);
// 0 (PS4) or KESTRIN_TARGET_PS5_UNKNOWN (PS5) for a text that names no known version.
uint32_t kestrin_rp_version_parse(const char *rp_version_str, bool is_ps5);
// Never null; "unknown" for codes without a text.
const char *kestrin_rp_application_reason_string(uint32_t reason);

#define KESTRIN_RP_APPLICATION_REASON_INVALID_PSN_ID 0x80108b02
#define KESTRIN_RP_APPLICATION_REASON_REGIST_FAILED 0x80108b09
#define KESTRIN_RP_APPLICATION_REASON_IN_USE 0x80108b10
#define KESTRIN_RP_APPLICATION_REASON_RP_VERSION 0x80108b11
#define KESTRIN_RP_APPLICATION_REASON_CRASH 0x80108b15
#define KESTRIN_RP_APPLICATION_REASON_UNKNOWN 0x80108bff

enum KestrinCodec : uint32_t {
    KESTRIN_CODEC_H264 = 0,
    KESTRIN_CODEC_H265 = 1,
    KESTRIN_CODEC_H265_HDR = 2,
};

const char *kestrin_codec_name(uint32_t codec);

struct KestrinConnectVideoProfile {
    uint32_t width;
    uint32_t height;
    uint32_t max_fps;
    uint32_t bitrate;  // kbit/s
    uint32_t codec;    // KestrinCodec
};

enum KestrinVideoResolutionPreset : uint32_t {
    KESTRIN_VIDEO_RESOLUTION_PRESET_360p = 1,
    KESTRIN_VIDEO_RESOLUTION_PRESET_540p = 2,
    KESTRIN_VIDEO_RESOLUTION_PRESET_720p = 3,
    KESTRIN_VIDEO_RESOLUTION_PRESET_1080p = 4,
};

// max_fps is fps only for exactly 30 or 60 (else 0); a preset outside 1..4 leaves the picture empty.
void kestrin_connect_video_profile_preset(KestrinConnectVideoProfile *profile, uint32_t preset, uint32_t fps);

// Bit of KestrinConnectInfo.audio_video_disabled that switches the picture off.
#define KESTRIN_AUDIO_VIDEO_DISABLED_VIDEO 2u

// Internet play's RUDP connection; null on the LAN.
struct KestrinRudp;
struct KestrinSenkusha;

struct KestrinConnectInfo {
    bool ps5;
    const char *host;  // LAN: address or name of the console
    uint8_t regist_key[16];
    uint8_t rp_key[16];
    KestrinConnectVideoProfile video_profile;
    bool video_profile_auto_downgrade;
    bool enable_keyboard;
    bool enable_dualsense;
    uint32_t audio_video_disabled;
    bool auto_regist;
    // Internet play: the hole-punch session and its operations. Init takes the record over, also
    // when it fails; the session finalises it.
    KestrinHolepunchSession *holepunch_session;
    const KestrinHolepunchOps *holepunch_ops;
    uint8_t psn_account_id[8];
    double packet_loss_max;
    bool enable_idr_on_fec_failure;
};

enum KestrinEventType : uint32_t {
    KESTRIN_EVENT_CONNECTED = 0,
    KESTRIN_EVENT_LOGIN_PIN_REQUEST = 1,
    KESTRIN_EVENT_HOLEPUNCH = 2,
    KESTRIN_EVENT_REGIST = 3,
    KESTRIN_EVENT_NICKNAME_RECEIVED = 4,
    KESTRIN_EVENT_KEYBOARD_OPEN = 5,
    KESTRIN_EVENT_KEYBOARD_TEXT_CHANGE = 6,
    KESTRIN_EVENT_KEYBOARD_REMOTE_CLOSE = 7,
    KESTRIN_EVENT_RUMBLE = 8,
    KESTRIN_EVENT_QUIT = 9,
    KESTRIN_EVENT_TRIGGER_EFFECTS = 10,
    KESTRIN_EVENT_MOTION_RESET = 11,
    KESTRIN_EVENT_LED_COLOR = 12,
    KESTRIN_EVENT_PLAYER_INDEX = 13,
    KESTRIN_EVENT_HAPTIC_INTENSITY = 14,
    KESTRIN_EVENT_TRIGGER_INTENSITY = 15,
    KESTRIN_EVENT_FEC_FAILURE = 16,
};

// Values of the haptic and trigger intensity events.
enum KestrinIntensity : uint32_t {
    KESTRIN_INTENSITY_OFF = 0,
    KESTRIN_INTENSITY_STRONG = 1,
    KESTRIN_INTENSITY_MEDIUM = 2,
    KESTRIN_INTENSITY_WEAK = 3,
};

#define KESTRIN_EVENT_PAYLOAD_SIZE 280

// Lives on the reporting thread's stack for the duration of the callback only; text pointers
// inside it are valid for that long too.
struct KestrinEvent {
    uint32_t type;  // KestrinEventType
    union {
        struct {
            bool pin_incorrect;
        } login_pin_request;
        struct {
            bool finished;  // false when the data hole punch starts, true when it succeeded
        } data_holepunch;
        char server_nickname[32];
        struct {
            const char *text_str;  // may be null
        } keyboard;
        struct {
            uint8_t unknown;  // first byte of the console's rumble packet
            uint8_t left;
            uint8_t right;
        } rumble;
        struct {
            uint32_t reason;           // KestrinQuitReason
            const char *reason_str;    // may be null
        } quit;
        struct {
            uint8_t type_left;
            uint8_t type_right;
            uint8_t left[10];
            uint8_t right[10];
        } trigger_effects;
        uint8_t led_state[3];  // red, green, blue
        uint8_t player_index;
        uint32_t intensity;  // KestrinIntensity
        struct {
            uint32_t frame_index;
            bool waiting_for_idr;
        } fec_failure;
        // The registered-host record of event 3 (276 bytes) and room for every other payload.
        uint8_t raw[KESTRIN_EVENT_PAYLOAD_SIZE];
    };
};

static_assert(sizeof(KestrinEvent) == 288, "KestrinEvent is a 288-byte record");
static_assert(offsetof(KestrinEvent, login_pin_request) == 8, "event payloads start at byte 8");

typedef void (*KestrinEventCallback)(KestrinEvent *event, void *user);
// frames_lost: frames given up since the previous call; false means the frame was not processed.
typedef bool (*KestrinVideoSampleCallback)(uint8_t *buf, size_t buf_size, uint32_t frames_lost, bool frame_recovered,
                                           void *user);
// true: the console stops sending the picture because the content may not be streamed.
typedef void (*KestrinDisplayCallback)(void *user, bool cant_display);

struct KestrinSession {
    KestrinLog *log;
    // Set by a successful init, cleared by fini: a second fini (after a failed init released the
    // record itself) finds nothing to release.
    bool initialized;

    bool ps5;
    uint32_t target;

    // LAN addressing: the resolved host, the entry the session request connected over, and its
    // numeric text for the Host headers.
    addrinfo *host_addrinfo;
    sockaddr_storage connect_addr;
    socklen_t connect_addr_len;
    char hostname[256];

    uint8_t regist_key[16];
    uint8_t rp_key[16];
    uint8_t device_id[32];

    KestrinConnectVideoProfile video_profile;
    bool video_profile_auto_downgrade;
    uint32_t audio_video_disabled;
    bool enable_keyboard;
    bool enable_dualsense;
    uint8_t psn_account_id[8];
    bool enable_idr_on_fec_failure;
    bool auto_regist;
    double packet_loss_max;  // handed to the stream connection

    uint8_t nonce[16];
    char session_id[80];
    KestrinRpCrypt rpcrypt;
    uint8_t handshake_key[16];
    KestrinECDH ecdh;

    // Results of the network test; the stream connection uses them.
    uint32_t mtu_in;
    uint32_t mtu_out;
    uint64_t rtt_us;
    bool dontfrag;

    uint32_t quit_reason;  // KestrinQuitReason
    char *quit_reason_str;  // owned, may be null

    KestrinEventCallback event_cb;
    void *event_cb_user;
    KestrinVideoSampleCallback video_sample_cb;
    void *video_sample_cb_user;
    KestrinDisplayCallback display_cb;
    void *display_cb_user;
    KestrinAudioSink audio_sink;
    KestrinAudioSink haptics_sink;  // its header callback may be null

    KestrinThread session_thread;

    // state_mutex guards every flag below and the login PIN. Lock order: the ctrl channel's
    // notif_mutex before state_mutex, never after.
    KestrinCond state_cond;
    KestrinMutex state_mutex;
    KestrinStopPipe stop_pipe;
    bool should_stop;
    bool ctrl_failed;
    bool ctrl_session_id_received;
    bool ctrl_login_pin_requested;
    bool login_pin_entered;
    bool psn_regist_done;
    bool stream_connection_switch_received;
    uint8_t *login_pin;
    size_t login_pin_size;

    KestrinCtrl ctrl;
    // The network test while it runs (under state_mutex), so that a stop can end it.
    KestrinSenkusha *senkusha_running;

    // Internet play: the owned hole-punch session, the RUDP connection over its control socket
    // and the punched data socket (closed by fini).
    KestrinHolepunchSession *holepunch_session;
    const KestrinHolepunchOps *holepunch_ops;
    KestrinRudp *rudp;
    kestrin_socket_t data_sock;

    KestrinStreamConnection stream_connection;

    // The latest controller input, guarded by the stream connection's feedback_sender_mutex.
    KestrinControllerState controller_state;
};

// Resolves the host (LAN) and prepares the record; on failure nothing is left to finalise. A
// hole-punch session in connect_info is the session's from this call on, whatever it returns.
KestrinErrorCode kestrin_session_init(KestrinSession *session, const KestrinConnectInfo *connect_info,
                                      KestrinLog *log);
// Null is allowed. Only after join, or when start was never called.
void kestrin_session_fini(KestrinSession *session);
KestrinErrorCode kestrin_session_start(KestrinSession *session);
KestrinErrorCode kestrin_session_stop(KestrinSession *session);
KestrinErrorCode kestrin_session_join(KestrinSession *session);

KestrinErrorCode kestrin_session_set_controller_state(KestrinSession *session, const KestrinControllerState *state);
KestrinErrorCode kestrin_session_set_login_pin(KestrinSession *session, const uint8_t *pin, size_t pin_size);
KestrinErrorCode kestrin_session_request_idr(KestrinSession *session);
void kestrin_session_send_event(KestrinSession *session, KestrinEvent *event);
KestrinErrorCode kestrin_session_set_stream_connection_switch_received(KestrinSession *session);

// Ctrl pass-throughs.
KestrinErrorCode kestrin_session_send_ctrl_message_0x50(KestrinSession *session);
KestrinErrorCode kestrin_session_toggle_microphone(KestrinSession *session, bool unmute);
KestrinErrorCode kestrin_session_connect_microphone(KestrinSession *session);
KestrinErrorCode kestrin_session_keyboard_set_text(KestrinSession *session, const char *text);
KestrinErrorCode kestrin_session_keyboard_accept(KestrinSession *session);
KestrinErrorCode kestrin_session_keyboard_reject(KestrinSession *session);
KestrinErrorCode kestrin_session_go_home(KestrinSession *session);

// The session thread and the session request (session.cpp).
void *kestrin_session_thread(void *user);
struct KestrinRegistEvent;
// Internet play: the registration over PSN reports here (user = the session).
void kestrin_session_psn_regist_cb(const KestrinRegistEvent *event, void *user);

// What the console's answer to the session request says.
struct KestrinSessionResponse {
    uint32_t error_code;  // RP-Application-Reason, 0 when absent
    const char *nonce;    // points into the parsed answer; null when absent
    const char *rp_version;
    bool success;
};

struct KestrinHttpResponse;
void kestrin_session_response_parse(KestrinSessionResponse *response, KestrinHttpResponse *http_response);
// Sets quit_reason on every failure. With server_target given, an RP-Version mismatch stores the
// console's version as a target there and returns KESTRIN_ERR_VERSION_MISMATCH.
// Called by the session thread with state_mutex held.
KestrinErrorCode kestrin_session_request(KestrinSession *session, uint32_t *server_target);
