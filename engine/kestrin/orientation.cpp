/*
 * Estimates a controller's orientation as a quaternion from gyro and accelerometer samples:
 * kestrin_orientation_update integrates the gyro rate, steps against a gradient toward the
 * measured gravity direction with weight beta, renormalises, and damps tiny changes. The tracker
 * keeps the last readings, subtracts the accelerometer zero, derives each time step from
 * microsecond stamps and picks beta. console_orientation turns the quaternion into the frame
 * written into the controller state.
 */
#include "kestrin/orientation.h"

#include <cmath>

#include "kestrin/controller.h"

// x = w = 1/sqrt(2) is a 90 degree rotation about x, the starting pose.
static constexpr float kStartComponent = 0.70710677f;  // single-precision 1/sqrt(2)

void kestrin_orientation_init(KestrinOrientation *orient) {
    orient->x = kStartComponent;
    orient->y = 0.0f;
    orient->z = 0.0f;
    orient->w = kStartComponent;
}

// Tiny sensor noise would otherwise make the quaternion tremble between packets; small moves are
// damped, larger ones pass.
static float jitter_filter(float stored, float value) {
    // Each component is filtered alone, e.g. stored 0.5 and new 0.5005 (d 0.0005) give 0.500125.
    float d = std::fabs(value - stored);
    if (d < 0.00035f)
        return stored;
    if (d < 0.0007f)
        return 0.25f * value + 0.75f * stored;
    if (d < 0.0014f)
        return 0.39999998f * value + 0.6f * stored;
    return value;
}

// The square root and division run in double before rounding back to float.
static float inv_sqrt(float v) { return (float)(1.0 / std::sqrt((double)v)); }

void kestrin_orientation_update(KestrinOrientation *orient, float gx, float gy, float gz, float ax, float ay,
                                float az, float beta, float time_step_sec) {
    const float x = orient->x, y = orient->y, z = orient->z, w = orient->w;

    // Quaternion derivative for the gyro rate: half the product of the orientation and (0, gx, gy,
    // gz).
    float dw = 0.5f * (-x * gx - y * gy - z * gz);
    float dx = 0.5f * (w * gx + y * gz - z * gy);
    float dy = 0.5f * (w * gy - x * gz + z * gx);
    float dz = 0.5f * (w * gz + x * gy - y * gx);

    // An all-zero reading has no direction; the correction is skipped, which also avoids dividing
    // by zero.
    if (!(ax == 0.0f && ay == 0.0f && az == 0.0f)) {
        float norm = inv_sqrt(ax * ax + ay * ay + az * az);
        ax *= norm;
        ay *= norm;
        az *= norm;

        // Gradient of the mismatch between the gravity the orientation predicts and the normalised
        // reading.
        float sw = 4.0f * w * y * y + 2.0f * y * ax + 4.0f * w * x * x - 2.0f * x * ay;
        float sx = 4.0f * x * z * z - 2.0f * z * ax + 4.0f * w * w * x - 2.0f * w * ay - 4.0f * x + 8.0f * x * x * x +
                   8.0f * x * y * y + 4.0f * x * az;
        float sy = 4.0f * w * w * y + 2.0f * w * ax + 4.0f * y * z * z - 2.0f * z * ay - 4.0f * y + 8.0f * y * x * x +
                   8.0f * y * y * y + 4.0f * y * az;
        float sz = 4.0f * x * x * z - 2.0f * x * ax + 4.0f * y * y * z - 2.0f * y * ay;
        float sq = sw * sw + sx * sx + sy * sy + sz * sz;
        // A near-zero gradient is skipped instead of being normalised.
        if (sq > 1e-6f) {
            float n = inv_sqrt(sq);
            dw -= beta * sw * n;
            dx -= beta * sx * n;
            dy -= beta * sy * n;
            dz -= beta * sz * n;
        }
    }

    float nx = x + dx * time_step_sec;
    float ny = y + dy * time_step_sec;
    float nz = z + dz * time_step_sec;
    float nw = w + dw * time_step_sec;
    // Renormalised so the stored quaternion keeps unit length after the step.
    float n = inv_sqrt(nx * nx + ny * ny + nz * nz + nw * nw);
    nx *= n;
    ny *= n;
    nz *= n;
    nw *= n;

    orient->x = jitter_filter(orient->x, nx);
    orient->y = jitter_filter(orient->y, ny);
    orient->z = jitter_filter(orient->z, nz);
    orient->w = jitter_filter(orient->w, nw);
}

void kestrin_orientation_tracker_init(KestrinOrientationTracker *tracker) {
    tracker->gyro_x = tracker->gyro_y = tracker->gyro_z = 0.0f;
    tracker->accel_x = 0.0f;
    // Until the first sample the reading is gravity along +y.
    tracker->accel_y = 1.0f;
    tracker->accel_z = 0.0f;
    kestrin_orientation_init(&tracker->orient);
    tracker->timestamp = 0;
    tracker->sample_index = 0;
}

void kestrin_orientation_tracker_update(KestrinOrientationTracker *tracker, float gyro_x, float gyro_y, float gyro_z,
                                        float accel_x, float accel_y, float accel_z, const KestrinAccelZero *accel_zero,
                                        bool accel_zero_applied, uint32_t timestamp_us) {
    tracker->gyro_x = gyro_x;
    tracker->gyro_y = gyro_y;
    tracker->gyro_z = gyro_z;
    // A reading already corrected by its sender is not corrected twice.
    if (!accel_zero_applied) {
        accel_x -= accel_zero->accel_x;
        accel_y -= accel_zero->accel_y;
        accel_z -= accel_zero->accel_z;
    }
    tracker->accel_x = accel_x;
    tracker->accel_y = accel_y;
    tracker->accel_z = accel_z;

    tracker->sample_index++;
    // The first sample has no earlier stamp, so it only records the time.
    if (tracker->sample_index <= 1) {
        tracker->timestamp = timestamp_us;
        return;
    }
    // Unsigned subtraction carries the wrap of the 32-bit time stamp.
    float dt = (float)(uint32_t)(timestamp_us - tracker->timestamp) / 1000000.0f;
    tracker->timestamp = timestamp_us;
    // Converge fast right after start, then trust the gyro.
    float beta = tracker->sample_index < 30 ? 20.0f : 0.05f;
    kestrin_orientation_update(&tracker->orient, tracker->gyro_x, tracker->gyro_y, tracker->gyro_z, tracker->accel_x,
                               tracker->accel_y, tracker->accel_z, beta, dt);
}

// Multiplies on the left by a -90 degree rotation about x; the starting pose (x = w = 1/sqrt(2))
// comes out near (0, 0, 0, 1).
KestrinOrientation kestrin_orientation_tracker_console_orientation(const KestrinOrientationTracker *tracker) {
    const double c0 = 0.7071067811865476;
    const double c1 = 0.7071067811865475;
    const KestrinOrientation &o = tracker->orient;
    KestrinOrientation r;
    r.x = (float)(c0 * o.x - c1 * o.w);
    r.y = (float)(c0 * o.y + c1 * o.z);
    r.z = (float)(c0 * o.z - c1 * o.y);
    r.w = (float)(c1 * o.x + c0 * o.w);
    return r;
}

void kestrin_accel_zero_init(KestrinAccelZero *zero, bool with_gravity) {
    zero->accel_x = 0.0f;
    // with_gravity sets the y zero to 1, so subtracting it removes a resting reading of 1 on y.
    zero->accel_y = with_gravity ? 1.0f : 0.0f;
    zero->accel_z = 0.0f;
}

void kestrin_accel_zero_set(KestrinAccelZero *zero, float x, float y, float z, bool keep_y) {
    zero->accel_x = x;
    // Without keep_y, 1 is taken off y: a resting reading (0, 1, 0) gives zero (0, 0, 0), leaving
    // gravity in later corrected readings.
    zero->accel_y = keep_y ? y : y - 1.0f;
    zero->accel_z = z;
}

void kestrin_orientation_tracker_apply_controller_state(const KestrinOrientationTracker *tracker,
                                                        KestrinControllerState *state) {
    // The zero-corrected readings go out as stored; only the orientation is converted to the
    // console frame.
    state->gyro_x = tracker->gyro_x;
    state->gyro_y = tracker->gyro_y;
    state->gyro_z = tracker->gyro_z;
    state->accel_x = tracker->accel_x;
    state->accel_y = tracker->accel_y;
    state->accel_z = tracker->accel_z;
    KestrinOrientation o = kestrin_orientation_tracker_console_orientation(tracker);
    state->orient_x = o.x;
    state->orient_y = o.y;
    state->orient_z = o.z;
    state->orient_w = o.w;
}
