// The haptics output against a made-up set of playback devices and endpoints, with a clock the
// test moves.
#include "client/controllers/haptics_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <vector>

#include "platform/qpc_clock.h"
#include "tests/controllers/controller_test_support.h"
#include "tests/controllers/fake_playback_audio.h"

using ctrltest::FakeAudio;
using orvane::HapticsOutput;
using orvane::platform::AudioEndpoint;
using orvane::platform::HapticsDevice;
using orvane::platform::PlaybackFormat;

namespace {

// Stereo s16le frames from (left, right) pairs.
std::vector<std::uint8_t> Frames(const std::vector<std::pair<int, int>>& frames) {
  // Each value is written low byte first; masking gives two's complement for negatives, so -2000
  // becomes 0x30, 0xF8.
  std::vector<std::uint8_t> bytes;
  for (auto [l, r] : frames) {
    for (int v : {l, r}) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  return bytes;
}

// Fields are built in order, so `haptics` is constructed after the `audio` it uses and destroyed
// before it. Its clock is `now`, which moves only through `Advance`.
class HapticsOutputTest : public ::testing::Test {
 protected:
  std::int64_t now = 1000;
  // Moves the fake clock forward by the tick count that `SecondsToQpcTicks` gives for the seconds
  // passed.
  void Advance(double seconds) { now += orvane::platform::SecondsToQpcTicks(seconds); }

  ctrltest::LogCapture log;
  FakeAudio audio;
  HapticsOutput haptics{audio, [this] { return now; }};
  std::vector<std::pair<int, int>> rumble;
  // Every motor pair the fallback sends is recorded in `rumble`, in order.
  void UseFallback(bool enabled = true) {
    haptics.SetRumbleFallback([this](std::uint8_t l, std::uint8_t r) { rumble.emplace_back(l, r); }, enabled);
  }
};

// The 2-channel "Wireless Controller" is warned about and passed over. The first 4-channel device
// in list order is the one opened.
TEST_F(HapticsOutputTest, OpensTheFirstControllerDeviceWithFourChannels) {
  audio.devices = {"Speakers", "Wireless Controller", "DualSense Wireless Controller", "DualSense (2)"};
  audio.channels = {{"Speakers", 2}, {"Wireless Controller", 2}, {"DualSense Wireless Controller", 4}};
  haptics.Update(true);
  EXPECT_EQ(log.Count("warning Haptics: 'Wireless Controller' has 2 channels (needs 4) - set it to 4-channel / "
                      "quadraphonic in the system's sound settings"),
            1);
  EXPECT_EQ(audio.openedName, "DualSense Wireless Controller");
  EXPECT_TRUE(haptics.isOpen());
  EXPECT_EQ(haptics.DeviceName(), "DualSense Wireless Controller");
  EXPECT_EQ(log.Count("info Haptics: playing on 'DualSense Wireless Controller' (4 ch, 48000 Hz)"), 1);

  // A device whose format cannot be read is taken as it is.
  haptics.Close();
  EXPECT_FALSE(haptics.isOpen());
  EXPECT_EQ(haptics.DeviceName(), "DualSense Wireless Controller");  // kept after a close
  // `closes` is 1 afterwards because `Close` released the first handle. "DualSense (2)" has no
  // entry in `channels`, so its format read fails.
  audio.devices = {"DualSense (2)"};
  haptics.Update(true);  // a close makes the next update search at once
  EXPECT_EQ(audio.openedName, "DualSense (2)");
  EXPECT_EQ(audio.closes, 1);
}

// The list is read once by the first update. The update at 2.9 s does not list again, while the
// one at 3.1 s does and finds the device gone.
TEST_F(HapticsOutputTest, ChecksEveryThreeSecondsAndNoticesADeviceGoingAway) {
  audio.devices = {"DualSense Wireless Controller"};
  haptics.Update(true);
  ASSERT_TRUE(haptics.isOpen());
  audio.devices.clear();
  Advance(2.9);
  haptics.Update(true);
  EXPECT_TRUE(haptics.isOpen());
  EXPECT_EQ(audio.lists, 1);
  Advance(0.2);
  haptics.Update(true);
  EXPECT_FALSE(haptics.isOpen());
  EXPECT_EQ(log.Count("info Haptics: 'DualSense Wireless Controller' went away"), 1);
  EXPECT_EQ(audio.closes, 1);

  // Closing reset the check: the next update searches at once, and says once that none is there.
  haptics.Update(true);
  // Three lists: the opening search, the check at 3.1 s, and the immediate search after the close.
  EXPECT_EQ(audio.lists, 3);
  Advance(3.0);
  haptics.Update(true);
  std::string none = "info Haptics: no DualSense audio device (Bluetooth or not connected) - using rumble instead";
  // Two searches found nothing, the immediate one and the one 3 s later, yet the line appears
  // once.
  EXPECT_EQ(log.Count(none), 1);

  // After a device has been open in between, the line comes again.
  audio.devices = {"DualSense Wireless Controller"};
  Advance(3.0);
  haptics.Update(true);
  ASSERT_TRUE(haptics.isOpen());
  // `Update(false)` closes the open device, and the close again lets the next update search at
  // once.
  haptics.Update(false);
  EXPECT_FALSE(haptics.isOpen());
  audio.devices.clear();
  haptics.Update(true);
  EXPECT_EQ(log.Count(none), 2);

  // No list at all: nothing happens.
  audio.listFails = true;
  Advance(3.0);
  haptics.Update(true);
  EXPECT_EQ(log.Count(none), 2);
}

TEST_F(HapticsOutputTest, OpenAndStreamFailuresAreRetriedAtTheNextCheck) {
  audio.devices = {"DualSense Wireless Controller"};
  audio.failOpen = true;
  haptics.Update(true);
  EXPECT_EQ(log.Count("warning Haptics: could not open 'DualSense Wireless Controller': no such luck"), 1);
  EXPECT_FALSE(haptics.isOpen());
  haptics.Update(true);  // within 3 s: no new attempt
  EXPECT_EQ(audio.lists, 1);

  audio.failOpen = false;
  audio.failStream = true;
  Advance(3.0);
  haptics.Update(true);
  EXPECT_EQ(log.Count("warning Haptics: could not start a stream on 'DualSense Wireless Controller': no such luck"), 1);
  // The failed open never counted in `opens`, so 1 is this attempt's open. Its handle was closed
  // when the stream failed to start.
  EXPECT_EQ(audio.opens, 1);
  EXPECT_EQ(audio.closes, 1);
  EXPECT_FALSE(haptics.isOpen());

  audio.failStream = false;
  Advance(3.0);
  haptics.Update(true);
  EXPECT_TRUE(haptics.isOpen());
}

TEST_F(HapticsOutputTest, QueuedFramesGoToChannelsThreeAndFour) {
  audio.devices = {"DualSense Wireless Controller"};
  haptics.Update(true);
  ASSERT_TRUE(haptics.isOpen());

  std::vector<std::uint8_t> one = Frames({{1000, -2000}});
  // Two bytes are half of one 4-byte stereo frame, so nothing is put.
  haptics.Queue(one.data(), 2);  // less than one frame
  EXPECT_EQ(audio.Puts(), 0u);
  haptics.Queue(one.data(), one.size());
  ASSERT_EQ(audio.Puts(), 1u);
  // The stereo input fills channels 3 and 4 of each four-channel output frame; channels 1 and 2
  // stay zero.
  EXPECT_EQ(audio.puts[0], (std::vector<std::int16_t>{0, 0, 1000, -2000}));

  struct Case {
    const char* what;
    float user, console;
    std::pair<int, int> in;
    std::pair<int, int> out;
  } cases[] = {
      {"half, truncated", 0.5f, 1.0f, {1001, -1001}, {500, -500}},
      {"double, clamped", 2.0f, 1.0f, {20000, -20000}, {32767, -32768}},
      {"console off", 1.0f, 0.0f, {20000, -20000}, {0, 0}},
      {"user off", 0.0f, 1.0f, {20000, -20000}, {0, 0}},
  };
  // Traced numbers: 1001 × 0.5 = 500.5 truncates to 500, and 20000 × 2 = 40000 clamps to 32767
  // while -40000 clamps to -32768. Either gain at zero silences the output.
  for (const Case& c : cases) {
    haptics.SetUserGain(c.user);
    haptics.SetConsoleGain(c.console);
    std::vector<std::uint8_t> in = Frames({c.in, c.in});
    haptics.Queue(in.data(), in.size());
    EXPECT_EQ(audio.puts.back(),
              (std::vector<std::int16_t>{0, 0, static_cast<std::int16_t>(c.out.first),
                                         static_cast<std::int16_t>(c.out.second), 0, 0,
                                         static_cast<std::int16_t>(c.out.first),
                                         static_cast<std::int16_t>(c.out.second)}))
        << c.what;
  }
  haptics.SetUserGain(1.0f);
  haptics.SetConsoleGain(1.0f);

  // 300 frames: only the first 256 go out.
  std::vector<std::pair<int, int>> many(300, {7, 8});
  std::vector<std::uint8_t> big = Frames(many);
  haptics.Queue(big.data(), big.size());
  // 256 frames × 4 channels = 1024 samples in the one put.
  EXPECT_EQ(audio.puts.back().size(), 256u * 4);

  // A backlog above 960 input bytes is dropped before the new frames; 960 itself is kept.
  audio.queued = 960;
  haptics.Queue(one.data(), one.size());
  EXPECT_EQ(audio.clears, 0);
  EXPECT_EQ(audio.queued, 968);
  haptics.Queue(one.data(), one.size());
  EXPECT_EQ(audio.clears, 1);
  EXPECT_EQ(audio.queued, 8);
}

TEST_F(HapticsOutputTest, WithoutADeviceTheSignalStrengthDrivesTheMotors) {
  UseFallback();
  auto queue = [&](const std::vector<std::pair<int, int>>& frames) {
    std::vector<std::uint8_t> bytes = Frames(frames);
    haptics.Queue(bytes.data(), bytes.size());
  };
  // The full-scale square on the left only gives left 255, right 0.
  std::vector<std::pair<int, int>> square = {{32767, 0}, {-32767, 0}, {32767, 0}, {-32767, 0}};
  std::vector<std::pair<int, int>> silence(4, {0, 0});
  queue(square);
  ASSERT_EQ(rumble, (std::vector<std::pair<int, int>>{{255, 0}}));
  queue(square);  // the same pair is not sent again
  EXPECT_EQ(rumble.size(), 1u);
  queue(silence);
  queue(silence);
  EXPECT_EQ(rumble.size(), 1u);
  queue(silence);  // the third quiet call in a row stops the motors
  ASSERT_EQ(rumble.size(), 2u);
  EXPECT_EQ(rumble.back(), (std::pair<int, int>{0, 0}));
  queue(silence);
  EXPECT_EQ(rumble.size(), 2u);

  // The expected levels fit the peak divided by 128: 12800 gives 100, 6400 gives 50, 12800 × 0.5
  // gives 50, and 600 gives about 4.7, raised to 8.
  struct Case {
    const char* what;
    std::pair<int, int> frame;
    float gain;
    std::pair<int, int> motors;
  } cases[] = {
      {"below 100 is off", {49, -49}, 1.0f, {0, 0}},
      {"weak is raised to 8", {50, 600}, 1.0f, {8, 8}},
      {"middle", {-12800, 6400}, 1.0f, {100, 50}},
      {"gain scales the level", {12800, 12800}, 0.5f, {50, 50}},
  };
  for (const Case& c : cases) {
    queue({{1, 1}});  // a different pair first, so that every case is sent
    haptics.SetUserGain(c.gain);
    queue({c.frame});
    haptics.SetUserGain(1.0f);
    if (c.motors == std::pair<int, int>{0, 0}) continue;  // off needs three quiet calls; shown above
    EXPECT_EQ(rumble.back(), c.motors) << c.what;
  }

  // Switched off: nothing reaches the motors.
  UseFallback(false);
  std::size_t before = rumble.size();
  queue({{32767, 32767}});
  EXPECT_EQ(rumble.size(), before);
}

TEST_F(HapticsOutputTest, EndpointVolumeIsRaisedUnlessItIsTheDefaultOutput) {
  audio.devices = {"DualSense Wireless Controller"};
  audio.endpointsReadable = true;
  struct Case {
    AudioEndpoint endpoint;
    bool isDefault;
    bool raised;
    const char* line;
  } cases[] = {
      {{"c", "DualSense Wireless Controller", 0.5f, false}, false, true,
       "info Haptics: the controller's system volume was 50% - set to 100% (it scales the haptics too)"},
      {{"c", "DualSense Wireless Controller", 0.5f, false}, true, false,
       "info Haptics: the controller is the default sound output at 50% volume; haptics play at that strength"},
      {{"c", "Wireless Controller", 0.8f, true}, true, true,
       "info Haptics: the controller's system volume was 80%, muted - set to 100% (it scales the haptics too)"},
      {{"c", "DualSense Wireless Controller", 0.005f, false}, true, true,
       "info Haptics: the controller's system volume was 0% - set to 100% (it scales the haptics too)"},
      {{"c", "DualSense Wireless Controller", 1.0f, false}, false, false, nullptr},
      {{"s", "Speakers", 0.1f, false}, false, false, nullptr},
  };
  for (const Case& c : cases) {
    ctrltest::LogCapture caseLog;
    audio.endpoints = {c.endpoint};
    // When the case is not the default output, the default is set to an id that matches no
    // endpoint.
    audio.defaultEndpoint = c.isDefault ? c.endpoint.id : "other";
    audio.fullVolume.clear();
    // Closing first makes the update search and open at once, so each case reads the endpoints
    // afresh.
    haptics.Close();
    haptics.Update(true);
    // Traced cases: the default output at 50% and unmuted is left alone. Muted or near 0% (0.005
    // shows as 0%), it is raised even as default. At 100%, or for an endpoint that is not the
    // controller, nothing changes.
    EXPECT_EQ(audio.fullVolume.size(), c.raised ? 1u : 0u) << c.endpoint.name << " " << c.endpoint.volume;
    if (c.line != nullptr) {
      EXPECT_EQ(caseLog.Count(c.line), 1) << c.line;
    } else {
      EXPECT_EQ(caseLog.Count("system volume"), 0);
      EXPECT_EQ(caseLog.Count("default sound output"), 0);
    }
  }
}

// The first update starts a five-second window. At 4 s no line appears; at 5 s the two queued
// frames are reported, with -32768 as the 100% peak.
TEST_F(HapticsOutputTest, StatisticsLineEveryFiveSecondsWithData) {
  UseFallback();
  std::vector<std::uint8_t> loud = Frames({{-32768, 100}});
  haptics.Update(true);  // opens the window
  haptics.Queue(loud.data(), loud.size());
  haptics.Queue(loud.data(), loud.size());
  Advance(4.0);
  haptics.Update(true);
  EXPECT_EQ(log.Count("Haptics: 2 frames"), 0);
  Advance(1.0);
  haptics.Update(true);
  EXPECT_EQ(log.Count("debug Haptics: 2 frames in 5 s, peak 100%, on rumble"), 1);
  Advance(5.0);
  haptics.Update(true);  // a window without data says nothing
  EXPECT_EQ(log.Count("frames in"), 1);
}

TEST_F(HapticsOutputTest, TestSignalPlaysLeftThenRightAndRefusesASecondStart) {
  audio.devices = {"DualSense Wireless Controller"};
  // Traced: 75 puts of 30 frames at 3000 Hz make 0.75 s. The left side plays in chunks 0–29, five
  // chunks of silence follow, then the right side in chunks 35–64, then ten silent chunks.
  ASSERT_TRUE(haptics.StartTest());
  EXPECT_TRUE(haptics.isOpen());  // opened at once by the test's own update
  EXPECT_FALSE(haptics.StartTest());
  ASSERT_TRUE(ctrltest::WaitUntil([&] { return audio.Puts() == 75; }));

  // Held while reading `puts`, which the output's thread filled.
  std::lock_guard<std::mutex> guard(audio.lock);
  auto expected = [](int k) {
    return static_cast<std::int16_t>(std::sin(k / 3000.0 * 65.0 * 2.0 * std::numbers::pi) * 7200.0);
  };
  for (int chunk = 0; chunk < 75; ++chunk) {
    const std::vector<std::int16_t>& put = audio.puts[chunk];
    ASSERT_EQ(put.size(), 30u * 4);
    for (int i = 0; i < 30; ++i) {
      int k = chunk * 30 + i;
      std::int16_t left = chunk < 30 ? expected(k) : 0;
      std::int16_t right = chunk >= 35 && chunk < 65 ? expected(k) : 0;
      ASSERT_EQ(put[i * 4 + 2], left) << chunk << " " << i;
      ASSERT_EQ(put[i * 4 + 3], right) << chunk << " " << i;
      ASSERT_EQ(put[i * 4], 0);
      ASSERT_EQ(put[i * 4 + 1], 0);
    }
  }
  EXPECT_EQ(audio.puts[0][1 * 4 + 2], 977);  // sin(2π·65/3000) x 7200 = 977.16, truncated
}

}  // namespace
