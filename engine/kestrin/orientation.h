// Orientation tracker: turns gyro and accelerometer samples into the quaternion the console
// expects in the controller state.
#pragma once

#include <cstdint>

struct KestrinControllerState;

struct KestrinOrientation {
    float x, y, z, w;
};

struct KestrinOrientationTracker {
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    KestrinOrientation orient;
    uint32_t timestamp;
    uint64_t sample_index;
};

struct KestrinAccelZero {
    float accel_x, accel_y, accel_z;
};

void kestrin_orientation_init(KestrinOrientation *orient);
void kestrin_orientation_update(KestrinOrientation *orient, float gx, float gy, float gz, float ax, float ay,
                                float az, float beta, float time_step_sec);

void kestrin_orientation_tracker_init(KestrinOrientationTracker *tracker);
void kestrin_orientation_tracker_update(KestrinOrientationTracker *tracker, float gyro_x, float gyro_y, float gyro_z,
                                        float accel_x, float accel_y, float accel_z, const KestrinAccelZero *accel_zero,
                                        bool accel_zero_applied, uint32_t timestamp_us);
// Writes gyro, accel and the (turned) orientation into the state's motion fields.
void kestrin_orientation_tracker_apply_controller_state(const KestrinOrientationTracker *tracker,
                                                        KestrinControllerState *state);
// The console's orientation of a filter quaternion (a fixed quarter turn).
KestrinOrientation kestrin_orientation_tracker_console_orientation(const KestrinOrientationTracker *tracker);

void kestrin_accel_zero_init(KestrinAccelZero *zero, bool with_gravity);
void kestrin_accel_zero_set(KestrinAccelZero *zero, float x, float y, float z, bool keep_y);
