// ctest: LABELS gpu;slow TIMEOUT 300
// A whole LAN session (the real engine, the simulated console on loopback) started with the real
// decoder opener: the console's H.264 comes out as pictures in the surface pool, the same pictures
// the decoder transform gives on its own, with the validation layer watching.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/app/stream_session.h"
#include "client/engine_link/engine_client.h"
#include "picture_support.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/loopback.h"
#include "tests/support/video_fixtures.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace orvane::platform;

// Game audio goes nowhere.
class SilentAudio final : public AudioStreamApi {
 public:
  void SetHint(const char*, const char*) override {}
  AudioDeviceStream* OpenDeviceStream(int, int) override { return reinterpret_cast<AudioDeviceStream*>(this); }
  void Destroy(AudioDeviceStream*) override {}
  bool ResumeDevice(AudioDeviceStream*) override { return true; }
  bool SetGain(AudioDeviceStream*, float) override { return true; }
  bool Put(AudioDeviceStream*, const void*, int) override { return true; }
  int Queued(AudioDeviceStream*) override { return 0; }
  bool Clear(AudioDeviceStream*) override { return true; }
  std::string Error() override { return "none"; }
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class StreamSessionDecode : public testsupport::GpuTest {};

TEST_F(StreamSessionDecode, ConsoleVideoBecomesPoolPictures) {
  testsupport::ClientLogCapture log(testsupport::ClientLogCapture::KeptSink{});
  std::unique_ptr<GpuFactory> factory;
  std::unique_ptr<GpuDevice> device;
  ASSERT_EQ(CreateGpuFactory(factory), kGpuOk);
  ASSERT_EQ(factory->CreateDevice(0, device), kGpuOk);
  VideoSurfacePool pool;
  ASSERT_TRUE(pool.Init(*device));

  video_fixtures::StreamParams params;
  params.width = 320;
  params.height = 180;
  params.frames = 6;
  video_fixtures::EncodedStream coded = video_fixtures::MakeH264Stream(params);
  std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, coded.header);
  ASSERT_TRUE(console.Start());
  EngineClient engine;
  ASSERT_TRUE(engine.Start(ORVANE_ENGINE_PATH));
  SilentAudio audio;
  {
    StreamSession session(audio);
    Settings settings;
    settings.stream.codec = Codec::H264;
    settings.stream.resolution = 720;
    settings.decoder = DecoderChoice::Auto;
    RegisteredConsole ps5;
    ps5.nickname = "Living room";
    ps5.target = 1000100;
    sessionhost::FillKeys(ps5.regist_key.data(), ps5.rp_key.data());
    // NVDEC is tried first and cannot start here (no NVIDIA driver, or no texture it can share).
    DecodeCaps caps;
    caps.nvdec = true;
    caps.h264 = true;
    caps.hevc = true;
    ASSERT_TRUE(session.Start(engine, ps5, address, "AQIDBAUGBwg=", settings, caps, MakeDecoderOpener(pool, {}),
                              false, nullptr));
    EXPECT_EQ(log.CountExact("The NVIDIA decoder did not start - using the system decoder"), 1) << log.All();
    EXPECT_STREQ(session.DecoderName(), "System decoder (CPU)");
    ASSERT_TRUE(WaitUntil([&] { return session.state() != ove::SessionState::Connecting; }));
    ASSERT_EQ(session.state(), ove::SessionState::Connected) << session.ErrorText();

    simconsole::SimBig big = console.stream.Big();
    std::vector<std::uint8_t> secret = console.stream.Secret();
    simconsole::SimVideoConfig video;
    video.payload_per_unit = 300;
    simconsole::TakionServer* takion = &console.stream.Takion();
    simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                      [takion](const std::vector<std::uint8_t>& d) { takion->SendRaw(d); });
    // The reference: the same units through the decoder transform alone.
    picturetest::TransformRunner reference(false);
    std::vector<picturetest::Decoded> expected;
    reference.Feed(coded.header, expected);
    for (std::size_t i = 0; i < coded.frames.size(); i++) {
      reference.Feed(coded.frames[i].data, expected);
      sender.SendFrame(static_cast<std::uint16_t>(i + 1), coded.frames[i].data);
      // The frame loop's part: take the newest record, wait for it on the GPU, read it, release it.
      DecodedFrame f;
      ASSERT_TRUE(WaitUntil([&] { return pool.TakeLatest(f); })) << "picture " << i;
      EXPECT_EQ(f.sequence, i + 1);
      EXPECT_EQ(f.width, 320u);
      EXPECT_EQ(f.height, 180u);
      ASSERT_EQ(expected.size(), i + 1);
      GpuQueue& queue = device->DirectQueue();
      queue.Wait(*pool.decodeFence(), f.decodeFenceValue);
      picturetest::Picture shown;
      shown.width = f.width;
      shown.height = f.height;
      shown.luma = testsupport::ReadBack(*device, *pool.slot(f.slot).y, kGpuStateCommon);
      shown.chroma = testsupport::ReadBack(*device, *pool.slot(f.slot).uv, kGpuStateCommon);
      queue.Signal(*pool.releaseFence(), i + 1);
      pool.slot(f.slot).releaseValue.store(i + 1);
      picturetest::ExpectPsnrAbove(expected[i].Displayed(), shown, 98.0, "picture " + std::to_string(i));
    }
    EXPECT_EQ(pool.dropped(), 0u);
    session.Stop();
  }
  engine.Stop();
  device->WaitIdle();
  pool.Release();
}

}  // namespace
}  // namespace orvane
