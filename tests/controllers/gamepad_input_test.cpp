// The gamepad path against SDL's own virtual controllers: the test attaches them, moves their
// buttons and axes, pushes touchpad and sensor events for them, and records the effect blocks and
// rumble SDL hands back to them.
#include "client/controllers/gamepad_input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/controllers/controller_test_support.h"
#include "tests/controllers/virtual_pad.h"

using orvane::GamepadInput;
using ctrltest::Collector;
using ctrltest::VirtualPad;
using ctrltest::WaitUntil;

namespace {

void PushTouch(Uint32 type, SDL_JoystickID which, int touchpad, int finger, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.ctouchpad.which = which;
  e.ctouchpad.touchpad = touchpad;
  e.ctouchpad.finger = finger;
  e.ctouchpad.x = x;
  e.ctouchpad.y = y;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

void PushSensor(SDL_JoystickID which, SDL_SensorType sensor, float a, float b, float c, Uint64 timestampUs) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERSENSORUPDATE;
  e.csensor.which = which;
  e.csensor.sensor = sensor;
  e.csensor.data[0] = a;
  e.csensor.data[1] = b;
  e.csensor.data[2] = c;
  e.csensor.timestamp_us = timestampUs;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

constexpr std::uint16_t kOtherVendor = 0x1234;

// CPU seconds the named thread of this process has used so far (user and system), or -1.
double ThreadCpuSeconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the name in parentheses: state is field 3, utime and stime are 14 and 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1.0;
}

class GamepadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the test's own virtual controllers: keep SDL away from any HID device of the machine.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  void TearDown() override {
    input.reset();  // the controllers' callbacks reach the pads until the input closes them
    pads.clear();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  VirtualPad& Attach(const char* name, std::uint16_t vendor = kOtherVendor, std::uint16_t product = 0x0001) {
    pads.push_back(std::make_unique<VirtualPad>(name, vendor, product));
    return *pads.back();
  }

  // Waits until the loop has closed `windows` more status windows: each one sets new figures (the
  // same three figures twice over would only make this wait one window longer).
  bool StatusWindowsPass(int windows) {
    auto figures = [&] {
      const orvane::ControllerStatus s = input->GetStatus();
      return std::tuple(s.reportRateHz, s.largestIntervalMs, s.processingTimeUs);
    };
    for (int i = 0; i < windows; ++i) {
      const auto before = figures();
      if (!WaitUntil([&] { return figures() != before; })) return false;
    }
    return true;
  }

  ctrltest::LogCapture log;
  ctrltest::FakeHidSystem hid;
  Collector states;
  std::vector<std::unique_ptr<VirtualPad>> pads;
  std::unique_ptr<GamepadInput> input = std::make_unique<GamepadInput>(hid);
};

TEST_F(GamepadInputTest, EveryButtonAndAxisReachesTheSinkAsItsOwnField) {
  VirtualPad& pad = Attach("Virtual Pad");
  input->SetPadStateSink(states.Sink());
  input->Start(false);
  ASSERT_TRUE(log.WaitFor("info Controller connected: Virtual Pad"));
  EXPECT_TRUE(input->connected());
  EXPECT_EQ(input->ControllerName(), "Virtual Pad");

  struct ButtonCase {
    int sdlButton;
    std::uint32_t bit;
  } buttons[] = {
      {11, 0x0001}, {12, 0x0002}, {13, 0x0004}, {14, 0x0008}, {0, 0x0010}, {1, 0x0020},
      {2, 0x0040},  {3, 0x0080},  {9, 0x0100},  {10, 0x0200}, {7, 0x0400}, {8, 0x0800},
      {4, 0x1000},  {6, 0x2000},  {20, 0x4000}, {5, 0x8000},
  };
  for (const ButtonCase& c : buttons) {
    std::size_t from = states.Size();
    pad.Button(c.sdlButton, true);
    ASSERT_TRUE(states.WaitFor([&](const ove::PadState& s) { return s.buttons == c.bit; }, from)) << c.sdlButton;
    pad.Button(c.sdlButton, false);
    ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0; }, from + 1)) << c.sdlButton;
  }

  // Virtual trigger axes span the whole range: -32768 reads as released, 0 as half, 32767 as full.
  struct AxisCase {
    int axis;
    std::int16_t raw;
    std::function<bool(const ove::PadState&)> expect;
  } axes[] = {
      {4, 32767, [](const ove::PadState& s) { return s.l2 == 255; }},
      {4, 0, [](const ove::PadState& s) { return s.l2 == 127; }},
      {4, -32768, [](const ove::PadState& s) { return s.l2 == 0; }},
      {5, 32767, [](const ove::PadState& s) { return s.r2 == 255 && s.l2 == 0; }},
      {0, -32768, [](const ove::PadState& s) { return s.left_x == -32768; }},
      {1, 32767, [](const ove::PadState& s) { return s.left_y == 32767; }},
      {2, 1234, [](const ove::PadState& s) { return s.right_x == 1234; }},
      {3, -4321, [](const ove::PadState& s) { return s.right_y == -4321 && s.right_x == 1234; }},
  };
  for (const AxisCase& c : axes) {
    std::size_t from = states.Size();
    pad.Axis(c.axis, c.raw);
    ASSERT_TRUE(states.WaitFor(c.expect, from)) << c.axis << " " << c.raw << " last l2 " << int(states.Last().l2)
                                                << " r2 " << int(states.Last().r2) << " n " << states.Size();
  }
  ove::PadState last = states.Last();
  EXPECT_FALSE(last.has_motion);
  EXPECT_EQ(last.touches[0].id, 255);
  EXPECT_FLOAT_EQ(last.accel_y, 1.0f);

  // A controller at rest publishes nothing more.
  std::size_t settled = states.Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.Size(), settled);

  // Once a second the loop reports itself.
  ASSERT_TRUE(WaitUntil([&] { return input->GetStatus().connected; }));
  orvane::ControllerStatus status = input->GetStatus();
  EXPECT_EQ(status.name, "Virtual Pad (SDL)");
  EXPECT_GT(status.reportRateHz, 0.0f);
  EXPECT_EQ(status.reportJitterMs, 0.0f);
  EXPECT_EQ(status.sentStateRateHz, 0.0f);
  EXPECT_TRUE(log.WaitFor("debug SDL input loop: "));
}

// The loop's figures go to the log when its tick changes, not with every status window: a line a
// second would push the rest of the user's log away.
TEST_F(GamepadInputTest, LoopFiguresAreLoggedWhenTheTickChanges) {
  Attach("Virtual Pad");
  input->Start(false);
  ASSERT_TRUE(log.WaitFor("debug SDL input loop: "));
  ASSERT_TRUE(StatusWindowsPass(3));
  EXPECT_EQ(log.Count("debug SDL input loop: "), 1);
  EXPECT_EQ(log.Count("debug SDL input loop: 8 ms tick, "), 1);
  // A sink reads the controller for a session, on a shorter tick.
  input->SetPadStateSink(states.Sink());
  EXPECT_TRUE(log.WaitFor("debug SDL input loop: 1 ms tick, "));
  ASSERT_TRUE(StatusWindowsPass(2));
  EXPECT_EQ(log.Count("debug SDL input loop: "), 2);
}

TEST_F(GamepadInputTest, TouchpadAndMotionEvents) {
  VirtualPad& pad = Attach("Virtual Pad");
  input->SetPadStateSink(states.Sink());
  input->Start(false);
  ASSERT_TRUE(log.WaitFor("Controller connected"));

  std::size_t from = states.Size();
  PushTouch(SDL_CONTROLLERTOUCHPADDOWN, pad.id(), 0, 0, 0.5f, 1.0f);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.touches[0] == ove::PadTouch{0, 959, 1079}; }, from));
  // Another touchpad and a third finger are ignored; finger 1 takes slot 1 with the next id.
  PushTouch(SDL_CONTROLLERTOUCHPADDOWN, pad.id(), 1, 1, 0.1f, 0.1f);
  PushTouch(SDL_CONTROLLERTOUCHPADDOWN, pad.id(), 0, 2, 0.2f, 0.2f);
  PushTouch(SDL_CONTROLLERTOUCHPADDOWN, pad.id(), 0, 1, 0.0f, 0.25f);
  from = states.Size();
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.touches[1] == ove::PadTouch{1, 0, 269}; }, from));
  PushTouch(SDL_CONTROLLERTOUCHPADMOTION, pad.id(), 0, 0, 1.0f, 0.0f);
  PushTouch(SDL_CONTROLLERTOUCHPADUP, pad.id(), 0, 1, 0.0f, 0.0f);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) {
    return s.touches[0] == ove::PadTouch{0, 1919, 0} && s.touches[1].id == 255;
  }, from));
  PushTouch(SDL_CONTROLLERTOUCHPADUP, pad.id(), 0, 0, 0.0f, 0.0f);
  PushTouch(SDL_CONTROLLERTOUCHPADDOWN, pad.id(), 0, 1, 0.5f, 0.5f);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) {
    return s.touches[0] == ove::PadTouch{2, 959, 539} && s.touches[1].id == 255;
  }, from));
  PushTouch(SDL_CONTROLLERTOUCHPADUP, pad.id(), 0, 1, 0.0f, 0.0f);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.touches[0].id == 255; }, from));

  // Gravity alone equals the resting state: nothing to send. A gyro sample is sent with its time.
  from = states.Size();
  PushSensor(pad.id(), SDL_SENSOR_ACCEL, 0.0f, 9.80665f, 0.0f, 0);
  PushSensor(pad.id(), SDL_SENSOR_GYRO, 1.0f, -2.0f, 0.5f, 5000);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.gyro_y == -2.0f; }, from));
  ove::PadState moved = states.Last();
  EXPECT_EQ(states.Size(), from + 1);
  EXPECT_TRUE(moved.has_motion);
  EXPECT_EQ(moved.sensor_time_us, 5000u);
  EXPECT_FLOAT_EQ(moved.accel_y, 1.0f);
  EXPECT_FLOAT_EQ(moved.gyro_z, 0.5f);

  // A new sample with the same values sends nothing, but the next change carries its flag and time.
  PushSensor(pad.id(), SDL_SENSOR_GYRO, 1.0f, -2.0f, 0.5f, 6000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.Size(), from + 1);
  pad.Button(0, true);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x10; }, from + 1));
  EXPECT_TRUE(states.Last().has_motion);
  EXPECT_EQ(states.Last().sensor_time_us, 6000u);
  pad.Button(0, false);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0; }, from + 2));
  EXPECT_FALSE(states.Last().has_motion);
}

TEST_F(GamepadInputTest, FeedbackReachesADualSenseAsOneEffectBlock) {
  VirtualPad& pad = Attach("Virtual DualSense", 0x054C, 0x0CE6);
  input->Start(false);
  // Opening sends the current feedback at once: nothing yet, so both triggers off and no motors.
  ASSERT_TRUE(pad.WaitForEffect([](const std::vector<std::uint8_t>& b) { return b.size() == 47; }));
  std::vector<std::uint8_t> first = pad.Effects().front();
  std::vector<std::uint8_t> expected(47, 0);
  expected[0] = 0x0C;
  expected[1] = 0x40;
  expected[10] = 5;
  expected[21] = 5;
  EXPECT_EQ(first, expected);

  input->SetRumble(255, 128);  // firmware 0: full-resolution motors
  ASSERT_TRUE(pad.WaitForEffect([](const std::vector<std::uint8_t>& b) { return b[0] == 0x0E; }, 1));
  std::vector<std::uint8_t> block = pad.Effects().back();
  EXPECT_EQ(block[2], 128);
  EXPECT_EQ(block[3], 255);
  EXPECT_EQ(block[38], 0x04);

  std::array<std::uint8_t, 10> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::array<std::uint8_t, 10> b{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  std::size_t from = pad.EffectCount();
  input->SetTriggerEffects(0x21, a, 0x26, b);
  input->SetEffectIntensity(0x63);
  ASSERT_TRUE(pad.WaitForEffect([](const std::vector<std::uint8_t>& e) { return e[36] == 0x63 && e[21] == 0x21; }, from));
  block = pad.Effects().back();
  EXPECT_EQ(block[10], 0x26);
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 11, block.begin() + 21), std::vector<std::uint8_t>(b.begin(), b.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 22, block.begin() + 32), std::vector<std::uint8_t>(a.begin(), a.end()));
  EXPECT_EQ(block[3], 255);  // the motors ride along with every block

  from = pad.EffectCount();
  input->ClearTriggerEffects();
  input->SetRumble(0, 0);
  ASSERT_TRUE(pad.WaitForEffect([](const std::vector<std::uint8_t>& e) { return e[0] == 0x0C && e[21] == 5; }, from));
  // Back to the opening block but for the strength byte: motors stopped, triggers off.
  expected[36] = 0x63;
  EXPECT_EQ(pad.Effects().back(), expected);
  EXPECT_TRUE(pad.Rumbles().empty());
}

TEST_F(GamepadInputTest, OtherControllersGetRumbleOnlyAndPendingFeedbackOnOpen) {
  // Set before any controller is open: applied when one opens.
  input->SetRumble(255, 1);
  input->SetTriggerEffects(0x21, {1}, 0x21, {1});
  VirtualPad& pad = Attach("Virtual Pad");
  input->Start(false);
  ASSERT_TRUE(WaitUntil([&] { return !pad.Rumbles().empty(); }));
  EXPECT_EQ(pad.Rumbles().front(), (std::pair<std::uint16_t, std::uint16_t>{0xFFFF, 0x0101}));
  input->SetRumble(0, 128);
  ASSERT_TRUE(WaitUntil([&] { return pad.Rumbles().back() == std::pair<std::uint16_t, std::uint16_t>{0, 128 * 257}; }));
  EXPECT_TRUE(pad.Effects().empty());
}

TEST_F(GamepadInputTest, OnlyOneControllerIsOpenAndTheNextTakesOverOnRemoval) {
  // Different product ids: SDL keeps one mapping per vendor and product of a virtual controller.
  VirtualPad& first = Attach("Pad A", kOtherVendor, 0x0001);
  VirtualPad& second = Attach("Pad B", kOtherVendor, 0x0002);
  input->SetPadStateSink(states.Sink());
  input->Start(false);
  ASSERT_TRUE(log.WaitFor("Controller connected: Pad A"));
  second.Button(0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.Size(), 0u);

  first.Detach();
  ASSERT_TRUE(log.WaitFor("info Controller disconnected"));
  ASSERT_TRUE(log.WaitFor("Controller connected: Pad B"));
  EXPECT_EQ(input->ControllerName(), "Pad B");
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x10; }));

  second.Detach();
  ASSERT_TRUE(log.WaitFor("info Controller disconnected", 2));
  ASSERT_TRUE(WaitUntil([&] { return !input->connected(); }));
  EXPECT_EQ(input->ControllerName(), "Pad B");  // kept after removal
  EXPECT_EQ(log.Count("Controller connected"), 2);
}

TEST_F(GamepadInputTest, SinkChangesAndStatesPublishedWithoutOne) {
  VirtualPad& pad = Attach("Virtual Pad");
  input->Start(false);
  ASSERT_TRUE(log.WaitFor("Controller connected"));
  // Published to no sink, but remembered: a sink installed later does not get it again. Two more
  // status windows after the press mean at least one whole tick has seen it.
  pad.Button(0, true);
  ASSERT_TRUE(StatusWindowsPass(2));
  input->SetPadStateSink(states.Sink());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.Size(), 0u);
  pad.Button(1, true);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x30; }));
  input->SetPadStateSink({});
  std::size_t before = states.Size();
  pad.Button(1, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.Size(), before);
}

TEST_F(GamepadInputTest, WithoutAControllerNothingIsPublishedAndASecondStartIsIgnored) {
  input->SetPadStateSink(states.Sink());
  input->Start(false);
  input->Start(true);  // ignored, its direct-HID argument too
  ASSERT_TRUE(WaitUntil([&] { return input->GetStatus().reportRateHz > 0.0f; }));
  orvane::ControllerStatus status = input->GetStatus();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.name, "");
  EXPECT_LE(status.reportRateHz, 130.0f);  // 8 ms ticks
  EXPECT_EQ(states.Size(), 0u);
  EXPECT_EQ(hid.Enumerations(), 0);
  EXPECT_EQ(input->ControllerName(), "");
  input->Stop();
  input->Stop();  // harmless
}

// With nothing to read for a session (no controller, or a controller but no stream to feed), the
// input thread sleeps between its ticks instead of spinning towards them.
TEST_F(GamepadInputTest, IdleInputThreadRests) {
  struct Case {
    const char* name;
    bool controller;
    bool sink;
  };
  const Case cases[] = {{"no controller", false, true}, {"controller but no stream", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input = std::make_unique<GamepadInput>(hid);
    if (c.controller) Attach("Pad A");
    if (c.sink) input->SetPadStateSink(states.Sink());
    input->Start(false);
    ASSERT_TRUE(WaitUntil([&] { return ThreadCpuSeconds("Quillon input") >= 0.0; }));
    if (c.controller) {
      ASSERT_TRUE(WaitUntil([&] { return input->connected(); }));
    }
    const double cpuBefore = ThreadCpuSeconds("Quillon input");
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = ThreadCpuSeconds("Quillon input") - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // A spinning tail costs a quarter of a core or more; a resting thread a percent or so.
    EXPECT_LT(cpu / wall, 0.10) << cpu << " CPU seconds in " << wall << " s";
    input->Stop();
    input.reset();
    pads.clear();
  }
}

TEST_F(GamepadInputTest, DirectReaderPublishesWhileItHasReportsAndSdlStillAppliesFeedback) {
  VirtualPad& pad = Attach("Virtual DualSense", 0x054C, 0x0CE6);
  auto channel = hid.Add(ctrltest::DualSenseInfo("/dev/hidraw0"));
  ctrltest::ReportFields f;
  f.buttons0 = 0x88;  // triangle
  channel->Stream(f.Build());
  input->SetPadStateSink(states.Sink());
  input->Start(true);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x80; }));
  ASSERT_TRUE(log.WaitFor("Controller connected: Virtual DualSense"));
  orvane::ControllerStatus status = input->GetStatus();
  EXPECT_EQ(status.name, "DualSense (USB, direct)");

  // The SDL side of the same controller publishes nothing while the reader has reports ...
  pad.Button(0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (const ove::PadState& s : states.States()) EXPECT_EQ(s.buttons, 0x80u);
  // ... but it still carries the feedback.
  std::size_t effects = pad.EffectCount();
  input->SetRumble(10, 20);
  ASSERT_TRUE(pad.WaitForEffect([](const std::vector<std::uint8_t>& b) { return b[2] == 20 && b[3] == 10; }, effects));

  // Reports stop: after 0.25 s the SDL path takes over from its own last published state.
  channel->Stream({});
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x10; }));
  EXPECT_EQ(input->GetStatus().name.find("direct"), std::string::npos);

  // Switching the reader off stops it; switching it on again lets it publish again.
  input->SetDirectHid(false);
  channel->Stream(f.Build());
  std::size_t from = states.Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(states.Size(), from);
  input->SetDirectHid(true);
  ASSERT_TRUE(states.WaitFor([](const ove::PadState& s) { return s.buttons == 0x80; }, from));
}

}  // namespace
