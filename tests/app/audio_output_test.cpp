#include "client/app/audio_output.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_log_capture.h"

namespace orvane {
namespace {

using platform::AudioDeviceStream;

// Records what AudioOutput asks of the device stream; the waiting audio is a byte count the test
// can set, so the cap can be checked at its exact edge.
class FakeAudioApi final : public platform::AudioStreamApi {
 public:
  struct Stream {
    int channels = 0;
    int rate = 0;
    std::string hintAtOpen;
    bool resumed = false;
    bool destroyed = false;
    std::vector<float> gains;
    int queued = 0;
    int clears = 0;
    std::vector<int> puts;
  };

  void SetHint(const char* name, const char* value) override { hints[name] = value; }
  AudioDeviceStream* OpenDeviceStream(int channels, int rate) override {
    if (failOpen) return nullptr;
    auto stream = std::make_unique<Stream>();
    stream->channels = channels;
    stream->rate = rate;
    stream->hintAtOpen = hints["SDL_AUDIO_DEVICE_SAMPLE_FRAMES"];
    streams.push_back(std::move(stream));
    return reinterpret_cast<AudioDeviceStream*>(streams.back().get());
  }
  void Destroy(AudioDeviceStream* stream) override { Of(stream).destroyed = true; }
  bool ResumeDevice(AudioDeviceStream* stream) override { return Of(stream).resumed = true; }
  bool SetGain(AudioDeviceStream* stream, float gain) override {
    Of(stream).gains.push_back(gain);
    return true;
  }
  bool Put(AudioDeviceStream* stream, const void*, int bytes) override {
    Of(stream).puts.push_back(bytes);
    Of(stream).queued += bytes;
    return true;
  }
  int Queued(AudioDeviceStream* stream) override { return Of(stream).queued; }
  bool Clear(AudioDeviceStream* stream) override {
    Of(stream).queued = 0;
    ++Of(stream).clears;
    return true;
  }
  std::string Error() override { return "no playback device"; }

  Stream& Of(AudioDeviceStream* stream) {
    Stream& s = *reinterpret_cast<Stream*>(stream);
    EXPECT_FALSE(s.destroyed) << "call on a destroyed stream";
    return s;
  }
  Stream& last() { return *streams.back(); }

  bool failOpen = false;
  std::map<std::string, std::string> hints;
  std::vector<std::unique_ptr<Stream>> streams;
};

class AudioOutputTest : public ::testing::Test {
 protected:
  FakeAudioApi api;
  testsupport::ClientLogCapture log{spdlog::level::info};
  AudioOutput audio{api};
  std::vector<std::int16_t> pcm = std::vector<std::int16_t>(48000 * 8);
};

TEST_F(AudioOutputTest, SameFormatKeepsStreamAndItsAudioOtherFormatReplacesIt) {
  ASSERT_TRUE(audio.Open(2, 48000));
  audio.Put(pcm.data(), 480);
  ASSERT_TRUE(audio.Open(2, 48000));
  ASSERT_EQ(api.streams.size(), 1u);
  EXPECT_EQ(api.last().queued, 1920);
  EXPECT_EQ(api.last().clears, 0);
  EXPECT_EQ(log.CountLeveled("info Audio: 2 ch @ 48000 Hz"), 1);

  // Rate alone, then channels alone, each make a new stream and close the old one.
  ASSERT_TRUE(audio.Open(2, 44100));
  ASSERT_TRUE(audio.Open(6, 44100));
  ASSERT_EQ(api.streams.size(), 3u);
  EXPECT_TRUE(api.streams[0]->destroyed);
  EXPECT_TRUE(api.streams[1]->destroyed);
  EXPECT_FALSE(api.streams[2]->destroyed);
  EXPECT_EQ(api.last().channels, 6);
  EXPECT_EQ(api.last().rate, 44100);
  EXPECT_EQ(log.CountLeveled("info Audio: 6 ch @ 44100 Hz"), 1);
  for (auto& stream : api.streams) {
    EXPECT_TRUE(stream->resumed);
    EXPECT_EQ(stream->hintAtOpen, "256");
  }
}

TEST_F(AudioOutputTest, BacklogBeyondCapIsDroppedWholeBeforeNewSamples) {
  struct Case {
    int channels;
    int rate;
    int waiting;  // bytes already queued when the put arrives
    std::size_t frames;
    bool cleared;
    float queuedMs;  // 0 where the format is too slow to be measured
  };
  const Case cases[] = {
      {2, 48000, 11520, 480, false, 70.0f},  // exactly 60 ms waiting: kept
      {2, 48000, 11521, 480, true, 10.0f},   // one byte more: only the new packet waits
      {2, 48000, 0, 9600, false, 200.0f},    // a single large packet is never cut
      {1, 8000, 961, 80, true, 10.0f},       // 16 bytes per ms, cap 960 bytes
      {6, 48000, 34561, 480, true, 10.0f},
      {1, 500, 61, 5, true, 10.0f},          // 1000 bytes/s, the slowest that is capped
      {1, 499, 100000, 5, false, 0.0f},      // 998 bytes/s: neither capped nor measured
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch @ " << c.rate << " Hz, " << c.waiting);
    FakeAudioApi caseApi;
    AudioOutput output(caseApi);
    ASSERT_TRUE(output.Open(c.channels, c.rate));
    caseApi.last().queued = c.waiting;
    output.Put(pcm.data(), c.frames);
    EXPECT_EQ(caseApi.last().clears, c.cleared ? 1 : 0);
    ASSERT_EQ(caseApi.last().puts.size(), 1u);
    EXPECT_EQ(caseApi.last().puts[0], static_cast<int>(c.frames) * c.channels * 2);
    EXPECT_FLOAT_EQ(output.queuedMs(), c.queuedMs);
  }
}

TEST_F(AudioOutputTest, GainIsKeptAcrossCloseAndAppliedAtOpen) {
  audio.SetGain(0.25f);  // closed: stored only
  ASSERT_TRUE(audio.Open(2, 48000));
  EXPECT_EQ(api.last().gains, (std::vector<float>{0.25f}));
  audio.SetGain(0.0f);  // muted while open: at once
  audio.SetGain(0.8f);
  EXPECT_EQ(api.last().gains, (std::vector<float>{0.25f, 0.0f, 0.8f}));

  audio.Close();
  EXPECT_TRUE(api.last().destroyed);
  audio.SetGain(0.5f);
  ASSERT_TRUE(audio.Open(2, 48000));  // the same format after a close opens anew
  ASSERT_EQ(api.streams.size(), 2u);
  EXPECT_EQ(api.last().gains, (std::vector<float>{0.5f}));
}

TEST_F(AudioOutputTest, SamplesWhileClosedAreDroppedSilently) {
  audio.Put(pcm.data(), 480);  // before any format
  ASSERT_TRUE(audio.Open(2, 48000));
  audio.Close();
  audio.Close();  // a second close changes nothing
  audio.Put(pcm.data(), 480);
  EXPECT_TRUE(api.last().puts.empty());
  EXPECT_EQ(log.CountLeveled("error"), 0);
}

TEST_F(AudioOutputTest, FailedOpenReportsDropsSamplesAndNextFormatRetries) {
  ASSERT_TRUE(audio.Open(2, 48000));
  api.failOpen = true;
  EXPECT_FALSE(audio.Open(2, 44100));
  EXPECT_TRUE(api.last().destroyed);  // the old format's stream is gone as well
  EXPECT_EQ(log.CountLeveled("error Audio output failed: no playback device"), 1);
  audio.Put(pcm.data(), 480);
  EXPECT_TRUE(api.last().puts.empty());

  api.failOpen = false;
  ASSERT_TRUE(audio.Open(2, 44100));
  audio.Put(pcm.data(), 441);
  EXPECT_EQ(api.last().puts, (std::vector<int>{1764}));
}

TEST_F(AudioOutputTest, EmptyOrMissingSamplesQueueNothing) {
  ASSERT_TRUE(audio.Open(2, 48000));
  audio.Put(pcm.data(), 0);  // an odd-sized payload of one byte holds no frame
  audio.Put(nullptr, 0);
  audio.Put(nullptr, 480);
  EXPECT_EQ(api.last().queued, 0);
  EXPECT_FLOAT_EQ(audio.queuedMs(), 0.0f);
}

TEST(ApplyGainS16Test, ScalesRoundsAndClips) {
  struct Case {
    float gain;
    std::vector<std::int16_t> in;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {1.0f, {0, 1, -1, 32767, -32768}, {0, 1, -1, 32767, -32768}},
      {0.5f, {1000, -1000, 3, -3, 32767, -32768}, {500, -500, 2, -2, 16384, -16384}},
      {0.0f, {1234, -32768, 32767}, {0, 0, 0}},
      {2.0f, {16000, 16384, -16384, -16385, 32767, -32768}, {32000, 32767, -32768, -32768, 32767, -32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    std::vector<std::int16_t> samples = c.in;
    platform::ApplyGainS16(samples.data(), samples.size(), c.gain);
    EXPECT_EQ(samples, c.out);
  }
}

// The real SDL path, on SDL's "dummy" driver: a device that takes audio at the real rate and
// plays it nowhere.
class SdlAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::AudioInit()) << platform::AudioError();
  }
  void TearDown() override { platform::AudioQuit(); }

  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::vector<std::int16_t> pcm = std::vector<std::int16_t>(48000 * 2 * 3, 1000);
};

TEST_F(SdlAudioTest, PausedStreamCountsQueuedBytesUntilClearedAndDrainsWhenResumed) {
  platform::AudioDeviceStream* stream = platform::OpenAudioDeviceStream(2, 48000);
  ASSERT_NE(stream, nullptr) << platform::AudioError();
  ASSERT_TRUE(platform::PutAudioStreamData(stream, pcm.data(), 1920));
  ASSERT_TRUE(platform::PutAudioStreamData(stream, pcm.data(), 1920));
  EXPECT_EQ(platform::GetAudioStreamQueued(stream), 3840);
  EXPECT_FALSE(platform::PutAudioStreamData(stream, pcm.data(), 3));  // not whole frames
  EXPECT_EQ(platform::GetAudioStreamQueued(stream), 3840);
  ASSERT_TRUE(platform::ClearAudioStream(stream));
  EXPECT_EQ(platform::GetAudioStreamQueued(stream), 0);

  EXPECT_TRUE(platform::SetAudioStreamGain(stream, 0.5f));
  EXPECT_FALSE(platform::SetAudioStreamGain(stream, -1.0f));
  ASSERT_TRUE(platform::PutAudioStreamData(stream, pcm.data(), 19200));
  ASSERT_TRUE(platform::ResumeAudioStreamDevice(stream));
  EXPECT_TRUE(WaitFor([&] { return platform::GetAudioStreamQueued(stream) < 19200; }));
  platform::DestroyAudioStream(stream);
}

TEST_F(SdlAudioTest, UnplayableFormatsAreRefusedWithAReason) {
  const struct {
    int channels;
    int rate;
  } cases[] = {{0, 48000}, {-1, 48000}, {9, 48000}, {2, 0}, {2, -48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch @ " << c.rate);
    EXPECT_EQ(platform::OpenAudioDeviceStream(c.channels, c.rate), nullptr);
    EXPECT_FALSE(platform::AudioError().empty());
  }
}

TEST_F(SdlAudioTest, OutputPlaysAndCapsABacklogOnTheDevice) {
  testsupport::ClientLogCapture log{spdlog::level::info};
  AudioOutput audio;
  audio.SetGain(0.5f);
  ASSERT_TRUE(audio.Open(2, 48000));
  EXPECT_EQ(log.CountLeveled("info Audio: 2 ch @ 48000 Hz"), 1);
  // Three seconds at once: far more than the device can take before the next packet.
  audio.Put(pcm.data(), pcm.size() / 2);
  EXPECT_GT(audio.queuedMs(), 1000.0f);
  audio.Put(pcm.data(), 480);
  EXPECT_LE(audio.queuedMs(), 10.0f);
  // A new format replaces the stream; the waiting time is measured in the new format.
  ASSERT_TRUE(audio.Open(5, 44100));
  audio.Put(pcm.data(), 44100);
  EXPECT_GT(audio.queuedMs(), 500.0f);
  EXPECT_LE(audio.queuedMs(), 1000.0f);
  audio.Close();
}

TEST(SdlAudioWithoutSubsystemTest, OpenFailsWithSdlsReasonAndSamplesAreDropped) {
  testsupport::ClientLogCapture log{spdlog::level::info};
  AudioOutput audio;
  EXPECT_FALSE(audio.Open(2, 48000));
  EXPECT_EQ(log.CountLeveled("error Audio output failed: "), 1);
  EXPECT_GT(log.AllLeveled().size(), std::string("error Audio output failed: \n").size());
  audio.Put(std::vector<std::int16_t>(960).data(), 480);
  EXPECT_FLOAT_EQ(audio.queuedMs(), 0.0f);
}

}  // namespace
}  // namespace orvane
