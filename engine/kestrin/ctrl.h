// The ctrl channel: the session's long-lived, encrypted control connection to the console.
//
// Its thread sends one HTTP request with RP-crypt-encrypted header values, then exchanges framed,
// encrypted messages: session id, login PIN, heartbeats, display state, keyboard and features.
// It reports to the session only through the session's flags, quit reason, display callback and
// events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"

struct KestrinSession;

#define KESTRIN_CTRL_PORT 9295
#define KESTRIN_CTRL_MESSAGE_HEADER_SIZE 8
// A message whose frame would need this many bytes or more is refused: the console never sends one.
#define KESTRIN_CTRL_MESSAGE_FRAME_MAX 513
#define KESTRIN_CTRL_RECV_BUF_SIZE 1032

enum KestrinCtrlMessageType : uint16_t {
    KESTRIN_CTRL_MESSAGE_TYPE_DISPLAY_STATE = 0x01,
    KESTRIN_CTRL_MESSAGE_TYPE_LOGIN_PIN_REQ = 0x04,
    KESTRIN_CTRL_MESSAGE_TYPE_LOGIN = 0x05,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ENABLE = 0x0d,
    KESTRIN_CTRL_MESSAGE_TYPE_DUALSENSE_FEATURES = 0x11,
    KESTRIN_CTRL_MESSAGE_TYPE_DUALSENSE_ENABLE = 0x13,
    KESTRIN_CTRL_MESSAGE_TYPE_GO_HOME = 0x14,
    KESTRIN_CTRL_MESSAGE_TYPE_CANT_DISPLAY = 0x16,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ENABLE_TOGGLE = 0x20,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_OPEN = 0x21,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_CLOSE_REMOTE = 0x22,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_SET_TEXT = 0x23,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_TEXT_CHANGE = 0x24,
    KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ACCEPT_REJECT = 0x25,
    KESTRIN_CTRL_MESSAGE_TYPE_MIC_CONNECT = 0x30,
    KESTRIN_CTRL_MESSAGE_TYPE_SESSION_ID = 0x33,
    KESTRIN_CTRL_MESSAGE_TYPE_STREAM_SWITCH_ACK = 0x34,
    KESTRIN_CTRL_MESSAGE_TYPE_MIC_TOGGLE = 0x36,
    KESTRIN_CTRL_MESSAGE_TYPE_0x50 = 0x50,
    KESTRIN_CTRL_MESSAGE_TYPE_HEARTBEAT_REQ = 0xfe,
    KESTRIN_CTRL_MESSAGE_TYPE_HEARTBEAT_REP = 0x1fe,
    KESTRIN_CTRL_MESSAGE_TYPE_ENABLE_FEATURES = 0x910,
    KESTRIN_CTRL_MESSAGE_TYPE_LOGIN_PIN_REP = 0x8004,
};

struct KestrinCtrlMessage {
    KestrinCtrlMessage *next;
    uint16_t type;
    uint8_t *payload;  // owned, may be null
    size_t payload_size;
};

struct KestrinCtrl {
    KestrinSession *session;
    KestrinThread thread;
    bool thread_started;  // the thread exists and must be joined
    bool should_stop;
    bool login_pin_entered;
    uint8_t *login_pin;
    size_t login_pin_size;
    KestrinCtrlMessage *msg_queue;
    KestrinStopPipe notif_pipe;  // aborts connect, send waits and the wait for the request's answer
    KestrinStopPipe wake_pipe;   // wakes the message loop: queued message, entered PIN, stop
    KestrinMutex notif_mutex;    // lock of this record; taken before the session's state_mutex
    bool login_pin_requested;
    bool cant_display_announced;
    bool cant_display_reported;
    kestrin_socket_t sock;
    // Set once the ctrl request has succeeded, cleared when the thread ends; guarded by
    // send_mutex so that no message goes out before the request or on a closed socket.
    bool sock_ready;
    uint8_t recv_buf[KESTRIN_CTRL_RECV_BUF_SIZE];
    size_t recv_buf_size;
    // Serialises senders: the session thread, the ctrl thread and the callers of the microphone
    // and home operations share the local counter and the TCP byte stream. Taken after
    // notif_mutex and state_mutex, never before.
    KestrinMutex send_mutex;
    uint64_t crypt_counter_local;   // guarded by send_mutex once the message loop runs
    uint64_t crypt_counter_remote;  // ctrl thread only
    uint32_t keyboard_text_counter;
};

KestrinErrorCode kestrin_ctrl_init(KestrinCtrl *ctrl, KestrinSession *session);
KestrinErrorCode kestrin_ctrl_start(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_stop(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_join(KestrinCtrl *ctrl);
void kestrin_ctrl_fini(KestrinCtrl *ctrl);

// Must not be called with the session's state_mutex held (lock order).
void kestrin_ctrl_set_login_pin(KestrinCtrl *ctrl, const uint8_t *pin, size_t pin_size);
// The ctrl thread sends queued messages in order. Must not be called with state_mutex held.
KestrinErrorCode kestrin_ctrl_queue_message(KestrinCtrl *ctrl, uint16_t type, const uint8_t *payload,
                                            size_t payload_size);
// Frames, encrypts and sends one message at once on the caller's thread.
KestrinErrorCode kestrin_ctrl_send_message(KestrinCtrl *ctrl, uint16_t type, const uint8_t *payload,
                                           size_t payload_size);

KestrinErrorCode kestrin_ctrl_set_fallback_session_id(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_enable_features(KestrinCtrl *ctrl);

KestrinErrorCode kestrin_ctrl_message_0x50(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_keyboard_set_text(KestrinCtrl *ctrl, const char *text);
KestrinErrorCode kestrin_ctrl_keyboard_accept(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_keyboard_reject(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_go_home(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_connect_microphone(KestrinCtrl *ctrl);
KestrinErrorCode kestrin_ctrl_toggle_microphone(KestrinCtrl *ctrl, bool unmute);
