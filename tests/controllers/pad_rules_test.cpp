// The rules both pad-state producers share, and the feedback bytes the console's effects become.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/controllers/dualsense_effects.h"
#include "client/controllers/pad_tracking.h"

using namespace orvane;

// Each case edits one field of a default state. PadStateChanged must see every edit except sensor
// time and the motion flag, while PadStateDigitalEqual only reacts to buttons, triggers and
// touches.
TEST(PadStateChanged, ComparesEveryFieldButTheSensorTimeAndTheMotionFlag) {
  struct Case {
    const char* what;
    void (*edit)(ove::PadState&);
    bool changed;
    bool digitalEqual;
  } cases[] = {
      {"nothing", [](ove::PadState&) {}, false, true},
      {"sensor time", [](ove::PadState& s) { s.sensor_time_us = 7; }, false, true},
      {"new motion", [](ove::PadState& s) { s.has_motion = true; }, false, true},
      {"button", [](ove::PadState& s) { s.buttons = 0x8000; }, true, false},
      {"L2", [](ove::PadState& s) { s.l2 = 1; }, true, false},
      {"R2", [](ove::PadState& s) { s.r2 = 1; }, true, false},
      {"touch id", [](ove::PadState& s) { s.touches[0].id = 0; }, true, false},
      {"touch x", [](ove::PadState& s) { s.touches[1].x = 1; }, true, false},
      {"touch y", [](ove::PadState& s) { s.touches[1].y = 1; }, true, false},
      {"left x", [](ove::PadState& s) { s.left_x = -1; }, true, true},
      {"left y", [](ove::PadState& s) { s.left_y = 1; }, true, true},
      {"right x", [](ove::PadState& s) { s.right_x = 1; }, true, true},
      {"right y", [](ove::PadState& s) { s.right_y = 1; }, true, true},
      {"gyro x", [](ove::PadState& s) { s.gyro_x = 0.5f; }, true, true},
      {"gyro y", [](ove::PadState& s) { s.gyro_y = 0.5f; }, true, true},
      {"gyro z", [](ove::PadState& s) { s.gyro_z = 0.5f; }, true, true},
      {"accel x", [](ove::PadState& s) { s.accel_x = 0.5f; }, true, true},
      {"accel y", [](ove::PadState& s) { s.accel_y = 0.5f; }, true, true},
      {"accel z", [](ove::PadState& s) { s.accel_z = 0.5f; }, true, true},
      {"gyro NaN", [](ove::PadState& s) { s.gyro_x = std::numeric_limits<float>::quiet_NaN(); }, true, true},
      {"-0 equals 0", [](ove::PadState& s) { s.gyro_z = -0.0f; }, false, true},
  };
  for (const Case& c : cases) {
    // Both states start default-constructed, so the edit is the only difference.
    ove::PadState last;
    ove::PadState now;
    c.edit(now);
    // Float fields behave like == on floats, as the last two cases show: -0.0f equals 0.0f, and a
    // NaN differs from 0.
    EXPECT_EQ(PadStateChanged(last, now), c.changed) << c.what;
    EXPECT_EQ(PadStateDigitalEqual(last, now), c.digitalEqual) << c.what;
  }
  // A NaN still counts as a change against itself.
  ove::PadState nan;
  nan.accel_x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(PadStateChanged(nan, nan));
}

TEST(TouchSlots, ContactsTakeFreeSlotsAndKeepTheirIds) {
  // A Touch takes a free slot and an id from a counter that starts at 0. The id stays the same
  // while the contact moves, and Lift returns the slot to a default PadTouch.
  TouchSlots touches;
  touches.Touch(0, 100, 200);
  EXPECT_EQ(touches.slot(0), (ove::PadTouch{0, 100, 200}));
  touches.Touch(1, 5, 6);
  EXPECT_EQ(touches.slot(1), (ove::PadTouch{1, 5, 6}));
  touches.Touch(0, 101, 201);  // moves, same id
  EXPECT_EQ(touches.slot(0), (ove::PadTouch{0, 101, 201}));
  touches.Lift(0);
  EXPECT_EQ(touches.slot(0), ove::PadTouch{});
  touches.Lift(0);  // lifting again changes nothing
  EXPECT_EQ(touches.slot(1), (ove::PadTouch{1, 5, 6}));
  // Slot 0 is free again, so the new contact takes it; ids 0 and 1 are already used, so it gets 2.
  touches.Touch(0, 1, 1);  // new contact: slot 0 again, next id
  EXPECT_EQ(touches.slot(0), (ove::PadTouch{2, 1, 1}));

  // Contact 1 lifts and comes back while slot 1 is the free one.
  touches.Lift(1);
  // A contact that returns counts as new: it gets the next id, 3, not its old one.
  touches.Touch(1, 9, 9);
  EXPECT_EQ(touches.slot(1), (ove::PadTouch{3, 9, 9}));
}

TEST(TouchSlots, ACounterOf7BitsWrapsAndAContactWithoutASlotWaitsForItsLift) {
  TouchSlots touches;
  // Contact 1 arrives first and takes slot 0, so each contact 0 touch below lands in slot 1.
  touches.Touch(1, 0, 0);  // holds slot 0 with id 0 for the whole test
  // 127 touch-and-lift rounds use ids 1 to 127, the largest 7-bit value.
  for (int i = 1; i <= 127; ++i) {
    touches.Touch(0, 1, 1);
    EXPECT_EQ(touches.slot(1).id, i);
    touches.Lift(0);
  }
  // The 128th id wraps to 0, so two live contacts now share id 0.
  touches.Touch(0, 2, 2);
  // The counter wrapped: the new contact's id is 0 again, as the other contact's still is.
  EXPECT_EQ(touches.slot(1).id, 0);

  // Reset clears both slots and restarts the id counter.
  touches.Reset();
  EXPECT_EQ(touches.slot(0), ove::PadTouch{});
  touches.Touch(0, 1, 1);
  EXPECT_EQ(touches.slot(0).id, 0);  // the counter restarts too
}

TEST(InputTickPeriod, OneMillisecondOnlyWhileThisPathFeedsASink) {
  struct Case {
    bool gamepadOpen, directActive, sinkSet;
    int periodMs;
  } cases[] = {
      {true, false, true, 1},     {true, false, false, 8},  {true, true, true, 8},  {false, false, true, 100},
      {false, false, false, 100}, {false, true, true, 100}, {true, true, false, 8}, {false, true, false, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InputTickPeriodMs(c.gamepadOpen, c.directActive, c.sinkSet), c.periodMs)
        << c.gamepadOpen << c.directActive << c.sinkSet;
  }
}

TEST(DualSenseIds, VendorAndProduct) {
  // Vendor 0x054C with product 0x0CE6 or 0x0DF2 matches; another product, or vendor 0x054D, does
  // not.
  EXPECT_TRUE(IsDualSense(0x054C, 0x0CE6));
  EXPECT_TRUE(IsDualSense(0x054C, 0x0DF2));
  EXPECT_FALSE(IsDualSense(0x054C, 0x09CC));
  EXPECT_FALSE(IsDualSense(0x054D, 0x0CE6));
}

TEST(DualSenseEffectBlock, MotorBytesFollowTheFirmware) {
  struct Case {
    const char* what;
    std::uint8_t left, right;
    std::uint16_t firmware, product;
    std::uint8_t byte0, byte2, byte3, byte38;
  } cases[] = {
      {"stop", 0, 0, 0x0224, 0x0CE6, 0x0C, 0, 0, 0},
      {"stop, old firmware", 0, 0, 0x0210, 0x0CE6, 0x0C, 0, 0, 0},
      {"old firmware halves", 255, 128, 0x0210, 0x0CE6, 0x0F, 64, 127, 0},
      {"firmware 2.24", 255, 128, 0x0224, 0x0CE6, 0x0E, 128, 255, 0x04},
      {"firmware unknown", 255, 128, 0, 0x0CE6, 0x0E, 128, 255, 0x04},
      {"Edge with old firmware", 255, 128, 0x0100, 0x0DF2, 0x0E, 128, 255, 0x04},
      {"right only, old firmware", 0, 1, 0x0223, 0x0CE6, 0x0F, 0, 0, 0},
  };
  for (const Case& c : cases) {
    bool enhanced = EnhancedRumble(c.firmware, c.product);
    DualSenseEffectBlock block =
        BuildDualSenseEffectBlock(static_cast<std::uint16_t>(c.left << 8 | c.right), enhanced, {}, {}, 0);
    // The default-constructed trigger effects passed above still put 5 into bytes 10 and 21, where
    // the next test places each trigger's mode.
    DualSenseEffectBlock expected{};
    expected[0] = c.byte0;
    expected[1] = 0x40;
    expected[2] = c.byte2;
    expected[3] = c.byte3;
    expected[10] = 5;
    expected[21] = 5;
    expected[38] = c.byte38;
    EXPECT_EQ(block, expected) << c.what;
  }
}

TEST(DualSenseEffectBlock, TriggersAndStrengthHaveTheirOwnBytes) {
  TriggerEffect a{0x21, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  TriggerEffect b{0x26, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA}};
  // Effect a is passed first but fills the left trigger's bytes 21 to 31, and b fills the right's
  // 10 to 20; the strength argument lands in byte 36.
  DualSenseEffectBlock block = BuildDualSenseEffectBlock(0, true, a, b, 0x63);
  DualSenseEffectBlock expected{};
  expected[0] = 0x0C;
  expected[1] = 0x40;
  expected[10] = 0x26;  // right trigger: effect B
  for (int i = 0; i < 10; ++i) expected[11 + i] = b.params[i];
  expected[21] = 0x21;  // left trigger: effect A
  for (int i = 0; i < 10; ++i) expected[22 + i] = a.params[i];
  expected[36] = 0x63;
  EXPECT_EQ(block, expected);
}

TEST(FeedbackIntensity, ConsoleLevelsToTheStrengthByte) {
  struct Case {
    int haptic, trigger;
    std::uint8_t byte;
  } cases[] = {
      {3, 3, 0x00}, {0, 0, 0xFF}, {1, 2, 0x63}, {2, 1, 0x92}, {0, 3, 0x0F},
      {3, 0, 0xF0}, {7, 9, 0x00}, {-1, -4, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedbackIntensityByte(c.haptic, c.trigger), c.byte) << c.haptic << " " << c.trigger;
  }
}
