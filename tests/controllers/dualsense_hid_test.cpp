/*
 * Exercises DualSenseHid's parsing of USB and Bluetooth input reports into ove::PadState, its
 * motion calibration taken from a feature report, AnalogSendGate's rate limit, and the reader
 * thread that runs on a fake HID system. CalibrationFields and the support library's ReportFields
 * build raw reports byte by byte, and Parse feeds them through ParseInputReport. ReadCalibration
 * must run before parsing for calibrated motion values; without it the parser falls back to fixed
 * scales. The reader tests call Start, push reports or errors through a fake channel, watch the
 * sink and the log, and end with Stop.
 */
#include "client/controllers/dualsense_hid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "tests/controllers/controller_test_support.h"

using orvane::AnalogSendGate;
using orvane::DualSenseHid;
using orvane::platform::HidBusType;
using ctrltest::Collector;
using ctrltest::ReportFields;

namespace {

// The uncalibrated scale the tests expect is 1024 raw gyro units per degree per second, so raw
// 1024 comes out as this many radians per second.
constexpr float kDegToRad = 0.017453292f;

// The 41-byte calibration feature report, id first, s16 little-endian at the given offsets.
struct CalibrationFields {
  // The default values form a valid calibration; the tests below change single fields to make it
  // invalid.
  std::int16_t gyroBias[3] = {10, -5, 0};
  std::int16_t pitchPlus = 1010, pitchMinus = -990;
  std::int16_t yawPlus = 995, yawMinus = -1005;
  std::int16_t rollPlus = 1000, rollMinus = -1000;
  // The two speed values are added and multiplied by 1024 to give the gyro numerator: (540 + 540)
  // x 1024 = 1105920 on every axis.
  std::int16_t speedPlus = 540, speedMinus = 540;
  // The accelerometer range per axis is plus minus minus: x 16384, y 16400, z 16001. The bias is
  // plus minus half the range in integer arithmetic, so z gives 8000 - 16001 / 2 = 0.
  std::int16_t accelPlus[3] = {8192, 8300, 8000};
  std::int16_t accelMinus[3] = {-8192, -8100, -8001};

  // Bytes that no field covers stay zero. The accelerometer limits alternate plus and minus per
  // axis from offset 23, so z's minus limit takes bytes 33 and 34, and cutting the report to 34
  // bytes loses its high byte.
  std::vector<std::uint8_t> Build() const {
    std::vector<std::uint8_t> r(41, 0);
    r[0] = 0x05;
    // Casting through uint16_t keeps the two's complement bits, so a negative value still splits
    // into a low byte followed by a high byte.
    auto put = [&](std::size_t at, std::int16_t v) {
      r[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF);
      r[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    };
    put(1, gyroBias[0]);
    put(3, gyroBias[1]);
    put(5, gyroBias[2]);
    put(7, pitchPlus);
    put(9, pitchMinus);
    put(11, yawPlus);
    put(13, yawMinus);
    put(15, rollPlus);
    put(17, rollMinus);
    put(19, speedPlus);
    put(21, speedMinus);
    for (int i = 0; i < 3; ++i) {
      put(23 + 4 * i, accelPlus[i]);
      put(25 + 4 * i, accelMinus[i]);
    }
    return r;
  }
};

// The check is a non-fatal EXPECT, so a refused report marks the test as failed but the caller
// still gets the default state and carries on.
ove::PadState Parse(DualSenseHid& hid, const std::vector<std::uint8_t>& report) {
  ove::PadState s;
  EXPECT_TRUE(hid.ParseInputReport(report.data(), report.size(), &s));
  return s;
}

}  // namespace

// A USB report (id 0x01) needs at least 64 bytes and a Bluetooth report (id 0x31) at least 78;
// longer reports are read, and any other id is refused. A refused report must leave the caller's
// state as it was, which the 0xDEAD sentinel shows.
TEST(DualSenseReport, IdAndLengthDecideWhetherAReportIsRead) {
  struct Case {
    std::uint8_t id;
    std::size_t size;
    bool read;
  } cases[] = {
      {0x01, 64, true}, {0x01, 63, false}, {0x01, 128, true}, {0x31, 78, true},
      {0x31, 77, false}, {0x11, 78, false}, {0x00, 64, false},
  };
  for (const Case& c : cases) {
    DualSenseHid hid;
    // The layout comes from the case's id, and the id byte is overwritten afterwards, so 0x11 and
    // 0x00 are tried with otherwise valid reports.
    std::vector<std::uint8_t> report = ReportFields{}.Build(c.id == 0x31, c.size);
    report[0] = c.id;
    ove::PadState s;
    s.buttons = 0xDEAD;
    EXPECT_EQ(hid.ParseInputReport(report.data(), report.size(), &s), c.read) << int(c.id) << " " << c.size;
    if (!c.read) {
      EXPECT_EQ(s.buttons, 0xDEADu);
    }
  }
  DualSenseHid hid;
  ove::PadState s;
  EXPECT_FALSE(hid.ParseInputReport(nullptr, 0, &s));
}

TEST(DualSenseReport, SticksTriggersAndButtonsOnBothLayouts) {
  struct Case {
    const char* what;
    ReportFields fields;
    std::uint32_t buttons;
  };
  auto with = [](auto edit) {
    ReportFields f;
    edit(f);
    return f;
  };
  // The low nibble of buttons0 is a hat value going clockwise from up (0 up, 2 right, 4 down, 6
  // left); it maps to bits up 0x1, down 0x2, left 0x4, right 0x8, and 8 or 15 means released.
  // Worked through "everything": hat 4 gives 0x2, face bits 0xF0 give 0xF0,
  // L1/R1/create/options/L3/R3 give 0x3F00 and PS plus touchpad give 0xC000, a total of 0xFFF2.
  std::vector<Case> cases = {
      {"at rest", ReportFields{}, 0},
      {"d-pad up", with([](ReportFields& f) { f.buttons0 = 0; }), 0x1},
      {"d-pad up-right", with([](ReportFields& f) { f.buttons0 = 1; }), 0x9},
      {"d-pad right", with([](ReportFields& f) { f.buttons0 = 2; }), 0x8},
      {"d-pad down-right", with([](ReportFields& f) { f.buttons0 = 3; }), 0xA},
      {"d-pad down", with([](ReportFields& f) { f.buttons0 = 4; }), 0x2},
      {"d-pad down-left", with([](ReportFields& f) { f.buttons0 = 5; }), 0x6},
      {"d-pad left", with([](ReportFields& f) { f.buttons0 = 6; }), 0x4},
      {"d-pad up-left", with([](ReportFields& f) { f.buttons0 = 7; }), 0x5},
      {"d-pad 15", with([](ReportFields& f) { f.buttons0 = 0x0F; }), 0},
      {"square", with([](ReportFields& f) { f.buttons0 = 0x18; }), 0x40},
      {"cross", with([](ReportFields& f) { f.buttons0 = 0x28; }), 0x10},
      {"circle", with([](ReportFields& f) { f.buttons0 = 0x48; }), 0x20},
      {"triangle", with([](ReportFields& f) { f.buttons0 = 0x88; }), 0x80},
      {"L1 R1", with([](ReportFields& f) { f.buttons1 = 0x03; }), 0x300},
      {"unused bits", with([](ReportFields& f) { f.buttons1 = 0x0C; f.buttons2 = 0xFC; }), 0},
      {"create options", with([](ReportFields& f) { f.buttons1 = 0x30; }), 0x3000},
      {"L3 R3", with([](ReportFields& f) { f.buttons1 = 0xC0; }), 0xC00},
      {"PS", with([](ReportFields& f) { f.buttons2 = 0x01; }), 0x8000},
      {"touchpad click", with([](ReportFields& f) { f.buttons2 = 0x02; }), 0x4000},
      {"everything", with([](ReportFields& f) { f.buttons0 = 0xF4; f.buttons1 = 0xF3; f.buttons2 = 0x03; }), 0xFFF2},
  };
  // Both layouts must give the same state. A stick byte is centred at 0x80 and shifted up 8 bits
  // without inverting Y: 0x00 gives -32768, 0xFF gives 127 x 256 = 32512 and 0x81 gives 256.
  // Triggers are copied raw.
  for (bool bluetooth : {false, true}) {
    for (const Case& c : cases) {
      DualSenseHid hid;
      ove::PadState s = Parse(hid, c.fields.Build(bluetooth));
      EXPECT_EQ(s.buttons, c.buttons) << c.what << (bluetooth ? " (Bluetooth)" : " (USB)");
    }
    ReportFields f;
    f.lx = 0x00;
    f.ly = 0xFF;
    f.rx = 0x80;
    f.ry = 0x81;
    f.l2 = 7;
    f.r2 = 255;
    DualSenseHid hid;
    ove::PadState s = Parse(hid, f.Build(bluetooth));
    EXPECT_EQ(s.left_x, -32768);
    EXPECT_EQ(s.left_y, 32512);
    EXPECT_EQ(s.right_x, 0);
    EXPECT_EQ(s.right_y, 256);
    EXPECT_EQ(s.l2, 7);
    EXPECT_EQ(s.r2, 255);
  }
}

// Without calibration the gyro reads 1024 raw per degree per second, converted to radians, and the
// accelerometer reads 8192 raw per g. The sensor time is the raw counter divided by 3, so 3000
// becomes 1000 microseconds.
TEST(DualSenseReport, UncalibratedMotionSensorTimeAndNewSamples) {
  DualSenseHid hid;
  ReportFields f;
  f.gyro[0] = 1024;
  f.gyro[1] = -2048;
  f.gyro[2] = 0;
  f.accel[0] = 4096;
  f.accel[1] = 8192;
  f.accel[2] = -8192;
  f.sensorTime = 3000;
  ove::PadState s = Parse(hid, f.Build());
  EXPECT_FALSE(hid.calibration().calibrated);
  EXPECT_FLOAT_EQ(s.gyro_x, kDegToRad);
  EXPECT_FLOAT_EQ(s.gyro_y, -2 * kDegToRad);
  EXPECT_FLOAT_EQ(s.gyro_z, 0.0f);
  EXPECT_FLOAT_EQ(s.accel_x, 0.5f);
  EXPECT_FLOAT_EQ(s.accel_y, 1.0f);
  EXPECT_FLOAT_EQ(s.accel_z, -1.0f);
  EXPECT_EQ(s.sensor_time_us, 1000u);
  EXPECT_TRUE(s.has_motion);

  // The same time stamp again is no new sample, yet the state still says new motion.
  s = Parse(hid, f.Build(true));
  EXPECT_TRUE(s.has_motion);
  EXPECT_EQ(s.sensor_time_us, 1000u);

  // The 32-bit counter's wrap is not undone: the largest value and then 1.
  f.sensorTime = 0xFFFFFFFFu;
  EXPECT_EQ(Parse(hid, f.Build()).sensor_time_us, 0xFFFFFFFFu / 3);
  f.sensorTime = 1;
  EXPECT_EQ(Parse(hid, f.Build()).sensor_time_us, 0u);
}

// The raw contact number passed to TouchAt does not appear in the state. The parser gives each new
// contact its own id counting from 0, and the slot follows the contact's position in the report.
// Coordinates go through unchanged, up to 1919 x 1079 and 12-bit values such as 0x0ABC.
TEST(DualSenseReport, TouchContactsTakeSlotsAndIds) {
  DualSenseHid hid;
  ReportFields f;
  ctrltest::TouchAt(f.touch0, 3, 1919, 1079);
  ove::PadState s = Parse(hid, f.Build());
  EXPECT_EQ(s.touches[0], (ove::PadTouch{0, 1919, 1079}));
  EXPECT_EQ(s.touches[1], ove::PadTouch{});

  // The second contact takes slot 1 with the next id; contact 0 moves and keeps its id.
  ctrltest::TouchAt(f.touch0, 3, 10, 20);
  ctrltest::TouchAt(f.touch1, 4, 0x0ABC, 0x0123);
  s = Parse(hid, f.Build(true));
  EXPECT_EQ(s.touches[0], (ove::PadTouch{0, 10, 20}));
  EXPECT_EQ(s.touches[1], (ove::PadTouch{1, 0x0ABC, 0x0123}));

  // Contact 0 lifts: slot 0 empties; a new contact 0 takes slot 0 with a new id.
  f.touch0[0] = 0x80;
  s = Parse(hid, f.Build());
  EXPECT_EQ(s.touches[0], ove::PadTouch{});
  EXPECT_EQ(s.touches[1].id, 1);
  ctrltest::TouchAt(f.touch0, 5, 7, 8);
  s = Parse(hid, f.Build());
  // Ids are not reused: after ids 0 and 1 the new contact gets 2, while slot 1 keeps id 1.
  EXPECT_EQ(s.touches[0], (ove::PadTouch{2, 7, 8}));
}

TEST(DualSenseCalibration, ScalesMotionFromTheFeatureReport) {
  ctrltest::LogCapture log;
  ctrltest::FakeHidSystem system;
  auto channel = system.Add(ctrltest::DualSenseInfo("/dev/hidraw0"));
  CalibrationFields cal;
  // The fake channel answers the feature request with these bytes, so they must be set before
  // ReadCalibration.
  channel->feature = cal.Build();
  auto device = system.Open("/dev/hidraw0");
  DualSenseHid hid;
  hid.ReadCalibration(*device);
  const orvane::MotionCalibration& c = hid.calibration();
  ASSERT_TRUE(c.calibrated);
  EXPECT_EQ(c.gyroBias[0], 10);
  EXPECT_EQ(c.gyroBias[1], -5);
  // The numerator is the same for all three axes, so checking index 2 covers the speed sum and the
  // 1024 factor.
  EXPECT_EQ(c.gyroNum[2], 1080 * 1024);
  EXPECT_EQ(c.gyroDen[0], 2000);  // |1010 - 10| + |-990 - 10|
  EXPECT_EQ(c.gyroDen[1], 2000);  // |995 + 5| + |-1005 + 5|
  EXPECT_EQ(c.accelBias[1], 100);  // 8300 - 16400 / 2
  EXPECT_EQ(c.accelBias[2], 0);    // range 16001: 8000 - 8000
  EXPECT_EQ(c.accelDen[2], 16001);
  // A valid calibration logs no line that mentions calibration; only the fallbacks below warn.
  EXPECT_EQ(log.Count("calibration"), 0);

  ReportFields f;
  f.gyro[0] = 1010;  // 1000 above the bias: 1000 x 1105920 / 2000 = 552960 = 540 deg/s
  f.gyro[1] = -5;
  f.accel[1] = 8292;  // 8192 above the bias
  ove::PadState s = Parse(hid, f.Build());
  EXPECT_FLOAT_EQ(s.gyro_x, 540.0f * kDegToRad);
  EXPECT_FLOAT_EQ(s.gyro_y, 0.0f);
  // The accelerometer is first scaled to a range of 16384 and then read at 8192 per g, so 8192
  // above the bias on a 16400 range gives slightly less than 1 g.
  EXPECT_NEAR(s.accel_y, 8192.0 * 16384.0 / 16400.0 / 8192.0, 1e-6);
}

// Too short or missing data (no reply, or 34 bytes) and data with a zero range are told apart by
// their warnings. Equal accelerometer limits give an x range of 0, and yaw limits equal to the
// bias give a denominator of 0. In each case the warning is logged exactly once, and the gyro
// keeps the uncalibrated scale of 1024 per degree per second.
TEST(DualSenseCalibration, MissingOrInvalidDataLeavesMotionUncalibrated) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    const char* warning;
  };
  CalibrationFields flatX;
  flatX.accelMinus[0] = flatX.accelPlus[0];
  CalibrationFields flatGyro;
  flatGyro.yawPlus = flatGyro.gyroBias[1];
  flatGyro.yawMinus = flatGyro.gyroBias[1];
  std::vector<std::uint8_t> shortReply = CalibrationFields{}.Build();
  shortReply.resize(34);
  std::vector<Case> cases = {
      {"no reply", {}, "DualSense: no calibration data, motion will be uncalibrated"},
      {"34 bytes", shortReply, "DualSense: no calibration data, motion will be uncalibrated"},
      {"accel x flat", flatX.Build(), "DualSense: invalid calibration data, motion will be uncalibrated"},
      {"gyro yaw flat", flatGyro.Build(), "DualSense: invalid calibration data, motion will be uncalibrated"},
  };
  for (const Case& c : cases) {
    ctrltest::LogCapture log;
    ctrltest::FakeHidSystem system;
    auto channel = system.Add(ctrltest::DualSenseInfo("/dev/hidraw0"));
    channel->feature = c.reply;
    auto device = system.Open("/dev/hidraw0");
    DualSenseHid hid;
    hid.ReadCalibration(*device);
    EXPECT_FALSE(hid.calibration().calibrated) << c.what;
    EXPECT_EQ(log.Count(std::string("warning ") + c.warning), 1) << c.what;
    ReportFields f;
    f.gyro[0] = 1024;
    EXPECT_FLOAT_EQ(Parse(hid, f.Build()).gyro_x, kDegToRad) << c.what;
  }
}

TEST(AnalogSendGate, LimitsAnalogChangesButNotButtonsTriggersOrTouches) {
  // Time stamps are counted at 1e9 per second, so they are nanoseconds and kMs is one millisecond.
  constexpr double kFrequency = 1e9;
  constexpr std::int64_t kMs = 1000000;
  const std::int64_t start = 5000 * kMs;

  // A stick moving at every report of a 1000 Hz controller, limited to 250 Hz.
  AnalogSendGate gate;
  int published = 0;
  for (int i = 0; i < 1000; ++i) {
    ove::PadState s;
    s.left_x = static_cast<std::int16_t>(i + 1);
    published += gate.Offer(s, start + i * kMs, 250, kFrequency);
  }
  // 1000 reports 1 ms apart span one second; at 250 Hz only a change at least 4 ms after the last
  // publish goes out, so exactly 250 are published.
  EXPECT_EQ(published, 250);

  // A button between two analog publishes goes out at once and restarts the interval.
  gate.Reset();
  ove::PadState s;
  s.left_x = 1;
  EXPECT_TRUE(gate.Offer(s, start, 250, kFrequency));
  s.left_x = 2;
  EXPECT_FALSE(gate.Offer(s, start + 1 * kMs, 250, kFrequency));
  s.buttons = 0x10;
  EXPECT_TRUE(gate.Offer(s, start + 2 * kMs, 250, kFrequency));
  // The button publish carries the stick value that was held back at 1 ms, so the published base
  // includes it.
  EXPECT_EQ(gate.lastPublished().left_x, 2);
  s.left_x = 3;
  // The button publish at 2 ms restarted the interval, so a stick change 3 ms later is still held
  // back.
  EXPECT_FALSE(gate.Offer(s, start + 5 * kMs, 250, kFrequency));
  // A dropped change is not lost: the next report that still differs carries it.
  EXPECT_TRUE(gate.Offer(s, start + 6 * kMs, 250, kFrequency));

  // Triggers and touches count as digital changes: they are published 1 ns after the previous
  // publish, where a gyro-only change would wait.
  struct Case {
    const char* what;
    void (*edit)(ove::PadState&);
  } digital[] = {
      {"L2", [](ove::PadState& p) { p.l2 = 1; }},
      {"R2", [](ove::PadState& p) { p.r2 = 1; }},
      {"touch", [](ove::PadState& p) { p.touches[1] = {0, 1, 1}; }},
  };
  for (const Case& c : digital) {
    gate.Reset();
    ove::PadState p;
    p.gyro_x = 1;
    ASSERT_TRUE(gate.Offer(p, start, 250, kFrequency));
    c.edit(p);
    EXPECT_TRUE(gate.Offer(p, start + 1, 250, kFrequency)) << c.what;
  }

  // No limit, and an unchanged state, and the sensor time alone.
  gate.Reset();
  s = ove::PadState{};
  EXPECT_FALSE(gate.Offer(s, start, 0, kFrequency));
  s.sensor_time_us = 99;
  s.has_motion = true;
  EXPECT_FALSE(gate.Offer(s, start, 0, kFrequency));
  for (int i = 1; i <= 3; ++i) {
    s.accel_z = static_cast<float>(i);
    EXPECT_TRUE(gate.Offer(s, start + i, 0, kFrequency));
    EXPECT_TRUE(gate.Offer(ove::PadState{}, start + i, -5, kFrequency));
  }
}

// hid is declared last, so it is destroyed first, while the fake system, the collector and the log
// capture it uses still exist.
class DualSenseReaderTest : public ::testing::Test {
 protected:
  ctrltest::LogCapture log;
  ctrltest::FakeHidSystem system;
  Collector states;
  DualSenseHid hid{system};
};

// Only the Edge on hidraw3 gets opened: ds4 (product 0x09CC) and the hidraw1 entry report no
// opens. Its calibration reply is read during the open. The reader counts as connected only after
// a report it accepts, not when the device opens.
TEST_F(DualSenseReaderTest, PicksTheFirstDualSenseThatOpensAndPublishesItsReports) {
  auto ds4 = system.Add(ctrltest::DualSenseInfo("/dev/hidraw0", 0x09CC));
  auto other = system.Add(ctrltest::DualSenseInfo("/dev/hidraw1", 0x0CE6, HidBusType::Usb, 1, 2));
  system.Add(ctrltest::DualSenseInfo("/dev/hidraw2"), false);
  auto edge = system.Add(ctrltest::DualSenseInfo("/dev/hidraw3", 0x0DF2, HidBusType::Bluetooth, 0, 0));
  edge->feature = CalibrationFields{}.Build();

  hid.Start(states.Sink());
  ASSERT_TRUE(log.WaitFor("info Direct HID input: DualSense Edge (Bluetooth, direct)"));
  EXPECT_EQ(ds4->Opens(), 0);
  EXPECT_EQ(other->Opens(), 0);
  // The name is stored after the line is logged and the calibration is read.
  EXPECT_TRUE(ctrltest::WaitUntil([&] { return hid.GetStatus().name == "DualSense Edge (Bluetooth, direct)"; }));
  EXPECT_FALSE(hid.IsConnected());

  // A report of another id never connects.
  std::vector<std::uint8_t> otherId = ReportFields{}.Build();
  otherId[0] = 0x02;
  edge->Push(otherId);
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return edge->Drained(); }));
  EXPECT_FALSE(hid.IsConnected());

  ReportFields f;
  // Cross is bit 0x20 of buttons0, and hat value 8 leaves the d-pad released, so the state's
  // buttons are 0x10.
  f.buttons0 = 0x28;  // cross, d-pad released
  edge->Push(f.Build(true));
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return states.Size() == 1; }));
  EXPECT_TRUE(hid.IsConnected());
  EXPECT_TRUE(hid.GetStatus().connected);
  ove::PadState s = states.States()[0];
  EXPECT_EQ(s.buttons, 0x10u);
  EXPECT_TRUE(s.has_motion);

  // An identical report publishes nothing; silence makes the reader not connected.
  edge->Push(f.Build(true));
  f.buttons0 = 0x08;
  edge->Push(f.Build(true));
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return states.Size() == 2; }));
  EXPECT_EQ(states.States()[1].buttons, 0u);
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return !hid.IsConnected(); }));
  hid.Stop();
}

// FailNextRead makes the next read fail. The reader logs the disconnect, opens the device again
// and reads its calibration again. The loop stops at the first reopen faster than a second, or
// after five attempts.
TEST_F(DualSenseReaderTest, ReadErrorReopensAtOnceAndReadsTheCalibrationAgain) {
  auto pad = system.Add(ctrltest::DualSenseInfo("/dev/hidraw0"));
  hid.Start(states.Sink());
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return pad->Opens() == 1; }));
  // A report at rest equals the default state and is not published; l2 = 40 is the first change.
  pad->Push(ReportFields{}.Build());  // at rest: equal to the default state, nothing to publish
  ReportFields f;
  f.l2 = 40;
  pad->Push(f.Build());
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return states.Size() == 1; }));

  // Reopened at once, without the idle second between searches first. A reader that rests first
  // never reopens within that second; a busy machine may hold up one quick reopen past it, so the
  // quickest of a few reopens decides.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int attempt = 1; attempt <= 5 && quickest >= std::chrono::seconds(1); ++attempt) {
    SCOPED_TRACE(attempt);
    const auto failed = std::chrono::steady_clock::now();
    pad->FailNextRead();
    ASSERT_TRUE(ctrltest::WaitUntil([&] { return pad->Opens() == attempt + 1; }));
    quickest = std::min(quickest, std::chrono::steady_clock::now() - failed);
    ASSERT_TRUE(log.WaitFor("info Direct HID input: controller disconnected", attempt));
    // The calibration is read just after the open, on the reader's thread.
    EXPECT_TRUE(ctrltest::WaitUntil([&] { return pad->FeatureReads() == attempt + 1; }));
  }
  EXPECT_LT(quickest, std::chrono::seconds(1)) << "each reopen waited for the idle second";
  EXPECT_FALSE(hid.IsConnected());

  // The publish base starts over: the same state is sent again on the new connection.
  pad->Push(f.Build());
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return states.Size() == 2; }));
  EXPECT_EQ(states.States()[1].l2, 40);
  hid.Stop();
}

TEST_F(DualSenseReaderTest, MeasuresRatesOnceASecondAndStopsPromptly) {
  auto pad = system.Add(ctrltest::DualSenseInfo("/dev/hidraw0"));
  // A limit of 0 turns off the analog rate limit, so the single stick move is published at once.
  hid.SetAnalogSendLimit(0);
  hid.Start(states.Sink());
  // A second start keeps the first sink.
  Collector other;
  hid.Start(other.Sink());
  ReportFields f;
  f.lx = 0x90;
  // Stream repeats the same report, so the only change is the first one away from the default
  // state, and the rate figures have a steady flow of reports to measure.
  pad->Stream(f.Build());
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return hid.GetStatus().reportRateHz > 0.0f; }, 10000));
  orvane::ControllerStatus status = hid.GetStatus();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.name, "DualSense (USB, direct)");
  EXPECT_LT(status.reportRateHz, 1000.0f);  // one report per 2 ms at most
  EXPECT_GE(status.largestIntervalMs, 1.0f);
  EXPECT_GT(status.processingTimeUs, 0.0f);
  EXPECT_GE(status.reportJitterMs, 0.0f);
  // One state (the stick moved once), and one sample (the time stamp never changes after the first).
  EXPECT_EQ(states.Size(), 1u);
  EXPECT_EQ(other.Size(), 0u);
  EXPECT_TRUE(log.WaitFor("debug Direct HID: "));

  auto before = std::chrono::steady_clock::now();
  hid.Stop();
  // Stop must end the reader thread within two seconds, and the reader no longer counts as
  // connected afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(hid.IsConnected());
}
