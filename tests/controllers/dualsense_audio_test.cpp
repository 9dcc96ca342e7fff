// The SDL audio underneath the haptics output, on SDL's disk driver: its one playback device writes
// what it plays to a file, so the test can see the 4-channel signal the controller would get.
#include "platform/dualsense_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/controllers/controller_test_support.h"

using orvane::platform::PlaybackAudioApi;
using orvane::platform::PlaybackFormat;

TEST(PlaybackAudio, FeedsAFourChannelDeviceThroughAConvertingStream) {
  std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("quillon-haptics-" + std::to_string(::getpid()) + ".raw");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  PlaybackAudioApi& api = PlaybackAudioApi::Sdl();

  std::vector<std::string> names;
  ASSERT_TRUE(api.ListPlaybackDevices(&names)) << api.Error();
  ASSERT_FALSE(names.empty());

  orvane::platform::HapticsDevice* device = api.OpenDevice(names[0], 4, 48000);
  ASSERT_NE(device, nullptr) << api.Error();
  PlaybackFormat format = api.OpenedFormat(device);
  EXPECT_EQ(format.channels, 4);
  EXPECT_EQ(format.rate, 48000);
  EXPECT_FALSE(api.StartStream(device, 0, 3000));
  ASSERT_TRUE(api.StartStream(device, 4, 3000)) << api.Error();

  // 2 s of a steady signal on channels 3 and 4 (at 3000 Hz: 6000 frames of 8 bytes); the device
  // takes it at the pace it plays.
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 6000; ++i) frames.insert(frames.end(), {0, 0, 8000, -8000});
  EXPECT_EQ(api.Queued(device), 0);
  ASSERT_TRUE(api.Put(device, frames.data(), static_cast<int>(frames.size() * 2)));
  int queued = api.Queued(device);
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, 48000);  // counted in the stream's own 8-byte frames
  EXPECT_EQ(queued % 8, 0);
  ASSERT_TRUE(api.Clear(device));
  EXPECT_EQ(api.Queued(device), 0);
  ASSERT_TRUE(api.Put(device, frames.data(), static_cast<int>(frames.size() * 2)));

  // The device plays in its own format: once the resampler has settled, channels 3 and 4 carry
  // the signal (within the resampler's rounding) and channels 1 and 2 stay silent.
  auto near = [](int v, int want) { return std::abs(v - want) <= 4; };
  auto playedSamples = [&] {
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  };
  ASSERT_TRUE(ctrltest::WaitUntil([&] {
    std::vector<std::int16_t> s = playedSamples();
    for (std::size_t i = 0; i + 3 < s.size(); i += 4) {
      if (near(s[i + 2], 8000)) return true;
    }
    return false;
  }));
  std::vector<std::int16_t> played = playedSamples();
  for (std::size_t i = 0; i + 3 < played.size(); i += 4) {
    ASSERT_EQ(played[i], 0) << i;
    ASSERT_EQ(played[i + 1], 0) << i;
    if (near(played[i + 2], 8000)) {
      EXPECT_TRUE(near(played[i + 3], -8000)) << i << " " << played[i + 3];
    }
  }
  api.CloseDevice(device);
  api.CloseDevice(nullptr);

  std::vector<orvane::platform::AudioEndpoint> endpoints;
  std::string defaultId;
  EXPECT_FALSE(api.ListEndpoints(&endpoints, &defaultId));
  EXPECT_TRUE(endpoints.empty());
  std::filesystem::remove(out);
}
