// One controller at one moment: buttons, triggers, sticks, two touch points and motion.
#pragma once

#include <cstdint>

#define KESTRIN_CONTROLLER_TOUCHES_MAX 2

struct KestrinControllerTouch {
    uint16_t x;
    uint16_t y;
    int8_t id;  // -1: the slot is free; 0..127: an active touch
};

struct KestrinControllerState {
    uint32_t buttons;
    uint8_t l2_state;
    uint8_t r2_state;
    int16_t left_x;
    int16_t left_y;
    int16_t right_x;
    int16_t right_y;
    uint8_t touch_id_next;  // 0..127, wraps
    KestrinControllerTouch touches[KESTRIN_CONTROLLER_TOUCHES_MAX];
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    float orient_x, orient_y, orient_z, orient_w;
};

static_assert(sizeof(KestrinControllerState) == 68, "the controller state is a 68-byte record");

// Rest: everything 0, both touches free, gravity on y and the identity orientation.
void kestrin_controller_state_set_idle(KestrinControllerState *state);
// Returns the new touch's id, or -1 when both slots are taken.
int8_t kestrin_controller_state_start_touch(KestrinControllerState *state, uint16_t x, uint16_t y);
void kestrin_controller_state_stop_touch(KestrinControllerState *state, uint8_t id);
void kestrin_controller_state_set_touch_pos(KestrinControllerState *state, uint8_t id, uint16_t x, uint16_t y);
bool kestrin_controller_state_equals(const KestrinControllerState *a, const KestrinControllerState *b);
// out may be a.
void kestrin_controller_state_or(KestrinControllerState *out, const KestrinControllerState *a,
                                 const KestrinControllerState *b);
