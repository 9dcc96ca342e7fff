/*
 * Exercises the controller state helpers: the idle value, equality with a tiny tolerance on motion
 * values, touch slot and id handling with 7-bit wrapping ids, and merging two controllers with
 * kestrin_controller_state_or. Idle gives each test a fresh resting state to change one field at a
 * time.
 */
#include <gtest/gtest.h>

#include "kestrin/controller.h"

namespace {

KestrinControllerState Idle() {
    KestrinControllerState s;
    kestrin_controller_state_set_idle(&s);
    return s;
}

TEST(ControllerState, IdleValue) {
    KestrinControllerState s = Idle();
    EXPECT_EQ(s.buttons, 0u);
    EXPECT_EQ(s.touches[0].id, -1);
    EXPECT_EQ(s.touches[1].id, -1);
    EXPECT_EQ(s.accel_y, 1.0f);
    EXPECT_EQ(s.orient_w, 1.0f);
    EXPECT_EQ(s.gyro_x, 0.0f);
    EXPECT_EQ(s.touch_id_next, 0);
}

// A difference of 1e-6 counts as a change but 1e-8 does not, so the tolerance lies between them.
TEST(ControllerState, EqualsToleratesOnlyTinyMotionDifferences) {
    KestrinControllerState a = Idle(), b = Idle();
    EXPECT_TRUE(kestrin_controller_state_equals(&a, &b));
    b.orient_w = 1.0f + 1e-6f;
    EXPECT_FALSE(kestrin_controller_state_equals(&a, &b));
    b.orient_w = 1.0f + 1e-8f;
    EXPECT_TRUE(kestrin_controller_state_equals(&a, &b));

    b = Idle();
    b.touches[1].x = 500;  // free slot: its position is not compared
    EXPECT_TRUE(kestrin_controller_state_equals(&a, &b));

    struct Case {
        const char *what;
        void (*change)(KestrinControllerState *);
    };
    // Each case changes one field away from idle, and each must on its own make the states
    // unequal.
    const Case cases[] = {
        {"buttons", [](KestrinControllerState *s) { s->buttons = 0x400; }},
        {"l2", [](KestrinControllerState *s) { s->l2_state = 1; }},
        {"r2", [](KestrinControllerState *s) { s->r2_state = 1; }},
        {"left_x", [](KestrinControllerState *s) { s->left_x = 1; }},
        {"right_y", [](KestrinControllerState *s) { s->right_y = -1; }},
        {"touch id", [](KestrinControllerState *s) { s->touches[0].id = 3; }},
        {"gyro", [](KestrinControllerState *s) { s->gyro_z = 0.01f; }},
        {"accel", [](KestrinControllerState *s) { s->accel_x = 0.01f; }},
    };
    for (const Case &c : cases) {
        KestrinControllerState changed = Idle();
        c.change(&changed);
        EXPECT_FALSE(kestrin_controller_state_equals(&a, &changed)) << c.what;
    }

    // An active touch's position counts.
    KestrinControllerState t1 = Idle(), t2 = Idle();
    kestrin_controller_state_start_touch(&t1, 10, 20);
    kestrin_controller_state_start_touch(&t2, 10, 21);
    EXPECT_FALSE(kestrin_controller_state_equals(&t1, &t2));
}

// There are two touch slots, so the third start gets -1. A freed slot is reused with the next id
// (2), not the id it held before.
TEST(ControllerState, TouchSlotsAndIds) {
    KestrinControllerState s = Idle();
    EXPECT_EQ(kestrin_controller_state_start_touch(&s, 1, 2), 0);
    EXPECT_EQ(kestrin_controller_state_start_touch(&s, 3, 4), 1);
    EXPECT_EQ(kestrin_controller_state_start_touch(&s, 5, 6), -1);
    EXPECT_EQ(s.touch_id_next, 2);  // a refused touch changes nothing

    kestrin_controller_state_stop_touch(&s, 0);
    EXPECT_EQ(s.touches[0].id, -1);
    EXPECT_EQ(kestrin_controller_state_start_touch(&s, 7, 8), 2);
    EXPECT_EQ(s.touches[0].id, 2);
    EXPECT_EQ(s.touches[0].x, 7);

    // The id is taken modulo 128 when moving.
    kestrin_controller_state_set_touch_pos(&s, 128 + 2, 99, 98);
    EXPECT_EQ(s.touches[0].x, 99);
    EXPECT_EQ(s.touches[0].y, 98);
    kestrin_controller_state_set_touch_pos(&s, 50, 1, 1);  // no such touch: nothing changes
    EXPECT_EQ(s.touches[0].x, 99);
    // Slot 1 still holds the second touch, started at x = 3.
    EXPECT_EQ(s.touches[1].x, 3);

    // Ids wrap after 127.
    KestrinControllerState w = Idle();
    // Starting a touch with 127 returns 127 and wraps the next id to 0.
    w.touch_id_next = 127;
    EXPECT_EQ(kestrin_controller_state_start_touch(&w, 0, 0), 127);
    EXPECT_EQ(w.touch_id_next, 0);
}

// Buttons are ORed, l2 takes the larger value, and each stick axis takes the value of larger
// magnitude. Touches come from whichever side has an active slot.
TEST(ControllerState, OrCombinesTwoControllers) {
    KestrinControllerState a = Idle(), b = Idle();
    a.buttons = 0x1;
    b.buttons = 0x8000;
    a.l2_state = 10;
    b.l2_state = 200;
    a.left_x = -30000;
    b.left_x = 20000;
    a.left_y = 100;
    b.left_y = -100;
    a.touch_id_next = 5;
    b.touches[1] = {40, 50, 7};
    b.gyro_x = 0.5f;
    b.accel_y = 0.2f;
    b.orient_x = 0.3f;

    KestrinControllerState out;
    kestrin_controller_state_or(&out, &a, &b);
    EXPECT_EQ(out.buttons, 0x8001u);
    EXPECT_EQ(out.l2_state, 200);
    EXPECT_EQ(out.left_x, -30000);
    EXPECT_EQ(out.left_y, -100);  // tie in magnitude: b's value
    // a's 5 is not carried into the result.
    EXPECT_EQ(out.touch_id_next, 0);
    EXPECT_EQ(out.touches[0].id, -1);
    EXPECT_EQ(out.touches[1].id, 7);
    EXPECT_EQ(out.touches[1].x, 40);
    EXPECT_EQ(out.gyro_x, 0.5f);  // a rests, b moves
    EXPECT_EQ(out.accel_y, 0.2f);
    EXPECT_EQ(out.orient_x, 0.3f);

    // The moving controller's motion wins whichever side it is on; out may be a.
    kestrin_controller_state_or(&b, &b, &a);
    // Even with out aliasing its first input, b keeps its own motion, and the buttons become the
    // union.
    EXPECT_EQ(b.gyro_x, 0.5f);
    EXPECT_EQ(b.orient_x, 0.3f);
    EXPECT_EQ(b.buttons, 0x8001u);
}

}  // namespace
