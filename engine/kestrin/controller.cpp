/*
 * Keeps and combines snapshots of one controller's input. A snapshot starts at rest through the
 * idle setter, and touches are then claimed, moved and freed by id in the fixed slots. Two
 * snapshots can be compared, with a tolerance on motion, or merged so that input pressed on either
 * side survives. A free touch slot is marked by id -1, and its position is ignored wherever it
 * would otherwise matter.
 */
#include "kestrin/controller.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Tolerance for motion values: 0.00000005 and 0 count as equal, while 0.0000002 and 0 do not.
static const float kMotionEpsilon = 1e-7f;
// Touch ids run 0..127 so that they fit the int8_t id field and leave -1 as the free mark;
// start_touch wraps its counter at this count.
static const uint8_t kTouchIdCount = 128;

static bool float_near(float a, float b) { return std::fabs(a - b) <= kMotionEpsilon; }

// True when the device reports no rotation, no acceleration on x or z, and accel_y within about
// 1e-7 of 1, the value that set_idle gives it.
static bool motion_at_rest(const KestrinControllerState *s) {
    return float_near(s->gyro_x, 0.0f) && float_near(s->gyro_y, 0.0f) && float_near(s->gyro_z, 0.0f) &&
           float_near(s->accel_x, 0.0f) && float_near(s->accel_z, 0.0f) && s->accel_y >= 0.9999999f &&
           s->accel_y <= 1.0000001f;
}

// The stick value that is further from the centre wins; b wins a tie so that the newer input
// (b by convention) is not masked by an equal-magnitude older one.
static int16_t stick_max(int16_t a, int16_t b) { return std::abs((int)a) > std::abs((int)b) ? a : b; }

void kestrin_controller_state_set_idle(KestrinControllerState *state) {
    memset(state, 0, sizeof(*state));
    // memset alone would leave each id at 0, which reads as an active touch, so every slot is
    // marked free afterwards.
    for (auto &touch : state->touches)
        touch.id = -1;
    // accel_y 1 makes the idle state pass motion_at_rest, and orient_w 1 with x, y and z at 0 is
    // the identity orientation.
    state->accel_y = 1.0f;
    state->orient_w = 1.0f;
}

// The first free slot wins, and touch_id_next only advances when a slot is actually taken; with
// both slots busy the counter stays put and -1 is returned.
int8_t kestrin_controller_state_start_touch(KestrinControllerState *state, uint16_t x, uint16_t y) {
    for (auto &touch : state->touches) {
        if (touch.id >= 0)
            continue;
        touch.id = (int8_t)state->touch_id_next;
        touch.x = x;
        touch.y = y;
        // (127 + 1) % 128 = 0, so ids wrap back to 0 and never reach the -1 free mark.
        state->touch_id_next = (uint8_t)((state->touch_id_next + 1) % kTouchIdCount);
        return touch.id;
    }
    return -1;
}

void kestrin_controller_state_stop_touch(KestrinControllerState *state, uint8_t id) {
    for (auto &touch : state->touches) {
        if (touch.id == (int8_t)id) {
            touch.id = -1;
            return;
        }
    }
}

void kestrin_controller_state_set_touch_pos(KestrinControllerState *state, uint8_t id, uint16_t x, uint16_t y) {
    // Reduced the same way as start_touch's counter, so an id of 130 addresses the touch with id
    // 2.
    id %= kTouchIdCount;
    for (auto &touch : state->touches) {
        if (touch.id == (int8_t)id) {
            touch.x = x;
            touch.y = y;
            return;
        }
    }
}

// Integer fields are compared exactly, touches slot by slot in array order, and motion within
// kMotionEpsilon; touch_id_next takes no part in the comparison.
bool kestrin_controller_state_equals(const KestrinControllerState *a, const KestrinControllerState *b) {
    if (a->buttons != b->buttons || a->l2_state != b->l2_state || a->r2_state != b->r2_state ||
        a->left_x != b->left_x || a->left_y != b->left_y || a->right_x != b->right_x || a->right_y != b->right_y)
        return false;
    for (int i = 0; i < KESTRIN_CONTROLLER_TOUCHES_MAX; i++) {
        if (a->touches[i].id != b->touches[i].id)
            return false;
        // A free slot's position is stale data and says nothing about the controller.
        if (a->touches[i].id >= 0 && (a->touches[i].x != b->touches[i].x || a->touches[i].y != b->touches[i].y))
            return false;
    }
    return float_near(a->gyro_x, b->gyro_x) && float_near(a->gyro_y, b->gyro_y) && float_near(a->gyro_z, b->gyro_z) &&
           float_near(a->accel_x, b->accel_x) && float_near(a->accel_y, b->accel_y) &&
           float_near(a->accel_z, b->accel_z) && float_near(a->orient_x, b->orient_x) &&
           float_near(a->orient_y, b->orient_y) && float_near(a->orient_z, b->orient_z) &&
           float_near(a->orient_w, b->orient_w);
}

// Buttons are ORed, each trigger takes the larger pull, and each stick axis takes the value
// further from centre, so left_x -3000 against 2000 gives -3000. Touches merge slot by slot, with
// an active touch in a ahead of one in b.
void kestrin_controller_state_or(KestrinControllerState *out, const KestrinControllerState *a,
                                 const KestrinControllerState *b) {
    // out may alias a: build the result apart and copy it at the end.
    KestrinControllerState r;
    r.buttons = a->buttons | b->buttons;
    r.l2_state = a->l2_state > b->l2_state ? a->l2_state : b->l2_state;
    r.r2_state = a->r2_state > b->r2_state ? a->r2_state : b->r2_state;
    r.left_x = stick_max(a->left_x, b->left_x);
    r.left_y = stick_max(a->left_y, b->left_y);
    r.right_x = stick_max(a->right_x, b->right_x);
    r.right_y = stick_max(a->right_y, b->right_y);
    // The merged state keeps neither side's id counter; it restarts at 0.
    r.touch_id_next = 0;
    for (int i = 0; i < KESTRIN_CONTROLLER_TOUCHES_MAX; i++) {
        if (a->touches[i].id >= 0)
            r.touches[i] = a->touches[i];
        else if (b->touches[i].id >= 0)
            r.touches[i] = b->touches[i];
        else
            r.touches[i] = KestrinControllerTouch{0, 0, -1};
    }
    // Motion is taken as one block so that gyro, accel and orientation come from the same source;
    // when both sides are at rest, b's rest values are used.
    const KestrinControllerState *motion = motion_at_rest(a) ? b : a;
    r.gyro_x = motion->gyro_x;
    r.gyro_y = motion->gyro_y;
    r.gyro_z = motion->gyro_z;
    r.accel_x = motion->accel_x;
    r.accel_y = motion->accel_y;
    r.accel_z = motion->accel_z;
    r.orient_x = motion->orient_x;
    r.orient_y = motion->orient_y;
    r.orient_z = motion->orient_z;
    r.orient_w = motion->orient_w;
    *out = r;
}
