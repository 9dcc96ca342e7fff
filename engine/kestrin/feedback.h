// Feedback packets: the controller state the console reads (sticks, motion, orientation) and the
// history of button, trigger and touch events; and the sender thread that produces both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/controller.h"
#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/thread.h"

struct KestrinTakion;

#define KESTRIN_FEEDBACK_STATE_V9_SIZE 25
#define KESTRIN_FEEDBACK_STATE_V12_SIZE 28
#define KESTRIN_FEEDBACK_HISTORY_EVENT_MAX 5
#define KESTRIN_FEEDBACK_HISTORY_CAPACITY 16
#define KESTRIN_FEEDBACK_HISTORY_REPEAT 4
#define KESTRIN_FEEDBACK_HISTORY_PACKET_SIZE 768
#define KESTRIN_FEEDBACK_HISTORY_QUEUE 64

// Trigger pseudo-bits of the history events.
#define KESTRIN_FEEDBACK_BUTTON_L2 0x10000ULL
#define KESTRIN_FEEDBACK_BUTTON_R2 0x20000ULL

struct KestrinFeedbackState {
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    float orient_x, orient_y, orient_z, orient_w;
    int16_t left_x, left_y, right_x, right_y;
};

struct KestrinFeedbackHistoryEvent {
    uint8_t buf[KESTRIN_FEEDBACK_HISTORY_EVENT_MAX];
    size_t len;
};

// Events are kept newest first.
struct KestrinFeedbackHistoryBuffer {
    KestrinFeedbackHistoryEvent *events;
    size_t size;  // capacity
    size_t begin; // index of the newest event
    size_t len;   // number of events
};

uint32_t kestrin_feedback_quaternion_pack(float x, float y, float z, float w);
void kestrin_feedback_state_format_v9(uint8_t *buf, const KestrinFeedbackState *state);
void kestrin_feedback_state_format_v12(uint8_t *buf, const KestrinFeedbackState *state);

KestrinErrorCode kestrin_feedback_history_event_set_button(KestrinFeedbackHistoryEvent *event, uint64_t button,
                                                           uint8_t state);
void kestrin_feedback_history_event_set_touchpad(KestrinFeedbackHistoryEvent *event, bool down, uint8_t pointer_id,
                                                 uint16_t x, uint16_t y);

KestrinErrorCode kestrin_feedback_history_buffer_init(KestrinFeedbackHistoryBuffer *buffer, size_t size);
void kestrin_feedback_history_buffer_fini(KestrinFeedbackHistoryBuffer *buffer);
void kestrin_feedback_history_buffer_push(KestrinFeedbackHistoryBuffer *buffer, KestrinFeedbackHistoryEvent *event);
// buf_size: room in, length out (unchanged on failure).
KestrinErrorCode kestrin_feedback_history_buffer_format(KestrinFeedbackHistoryBuffer *buffer, uint8_t *buf,
                                                        size_t *buf_size);

struct KestrinFeedbackHistoryPacket {
    uint8_t buf[KESTRIN_FEEDBACK_HISTORY_PACKET_SIZE];
    size_t len;
};

// Turns controller states into state packets (at least every 200 ms, and at once when a stick or a
// motion value changes) and history packets (one per change of buttons, triggers or touches).
struct KestrinFeedbackSender {
    KestrinLog *log;
    KestrinTakion *takion;
    KestrinThread thread;

    uint16_t state_seq_num;
    uint16_t history_seq_num;
    KestrinFeedbackHistoryBuffer history_buf;

    // Ring of history packets waiting for the thread; the oldest is replaced when it is full.
    KestrinFeedbackHistoryPacket history_packets[KESTRIN_FEEDBACK_HISTORY_QUEUE];
    size_t history_packets_begin;
    size_t history_packets_count;

    bool should_stop;
    KestrinControllerState controller_state_prev;     // last sent in a state packet
    KestrinControllerState controller_state_history;  // reference of the last history computation
    KestrinControllerState controller_state;          // current
    bool controller_state_changed;
    bool history_changed;

    KestrinMutex state_mutex;
    KestrinCond state_cond;
};

KestrinErrorCode kestrin_feedback_sender_init(KestrinFeedbackSender *sender, KestrinTakion *takion);
void kestrin_feedback_sender_fini(KestrinFeedbackSender *sender);
KestrinErrorCode kestrin_feedback_sender_set_controller_state(KestrinFeedbackSender *sender,
                                                              const KestrinControllerState *state);
