// ctest: LABELS display TIMEOUT 300
// The client's main road, driven in process as the launcher page drives it: App starts (the real
// orvane-engine beside it, a window on an X server of the test's own, Mesa's CPU Vulkan driver),
// connects to the simulated console on loopback, and the console's picture appears on the screen,
// its sound reaches the audio device (SDL's disk driver), a controller's button press reaches the
// console, and a disconnect and shutdown leave nothing running.
#include <SDL.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/app/app.h"
#include "client/video/frame_gen_bench_picture.h"
#include "platform/qpc_clock.h"
#include "tests/app/client_session_support.h"
#include "tests/controllers/virtual_pad.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_paced_video.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/h264_parameter_sets.h"
#include "tests/support/loopback.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sessiontest;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// A 440 Hz tone in 10 ms Opus frames, and the PCM the same frames decode to.
struct Tone {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::int16_t> decoded;  // interleaved stereo
};
Tone MakeTone(std::size_t count) {
  Tone tone;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<std::int16_t> pcm(480 * 2), out(480 * 2);
  for (std::size_t n = 0; n < count; ++n) {
    for (std::size_t i = 0; i < 480; ++i) {
      auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(n * 480 + i) / 48000));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::vector<std::uint8_t> frame(255);
    const int size = opus_encode(enc, pcm.data(), 480, frame.data(), static_cast<opus_int32>(frame.size()));
    frame.resize(static_cast<std::size_t>(std::max(size, 0)));
    const int got = opus_decode(dec, frame.data(), static_cast<opus_int32>(frame.size()), out.data(), 480, 0);
    if (got > 0) tone.decoded.insert(tone.decoded.end(), out.begin(), out.begin() + got * 2);
    tone.frames.push_back(std::move(frame));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  return tone;
}

// The console's feedback-history bodies (packet type 1, decrypted), as the console receives them.
class FeedbackTap {
 public:
  explicit FeedbackTap(sessionhost::Console& console) : console_(console) {
    console_.stream.Takion().SetOtherPacketHandler([this](const std::vector<std::uint8_t>& packet) { Take(packet); });
  }
  ~FeedbackTap() { console_.stream.Takion().SetOtherPacketHandler(nullptr); }

  bool WaitForEvent(const std::vector<std::uint8_t>& event, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
      for (const auto& body : bodies_) {
        if (std::search(body.begin(), body.end(), event.begin(), event.end()) != body.end()) return true;
      }
      return false;
    });
  }

 private:
  void Take(const std::vector<std::uint8_t>& packet) {
    if (packet.size() <= 12 || packet[0] != 1) return;
    simconsole::SimBig big = console_.stream.Big();
    std::vector<std::uint8_t> secret = console_.stream.Secret();
    if (big.handshake_key.size() != 16 || secret.size() != 32) return;
    simconsole::SimGKCrypt crypt(2, big.handshake_key.data(), secret.data());
    std::vector<std::uint8_t> body(packet.begin() + 12, packet.end());
    crypt.Xor(simconsole::ReadBe32(packet.data() + 4) + 16ull, body.data(), body.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(std::move(body));
    }
    cond_.notify_all();
  }

  sessionhost::Console& console_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::vector<std::uint8_t>> bodies_;
};

// Our own child processes running the engine binary these tests start (see SessionTest::SetUp).
std::vector<pid_t> EngineChildren() {
  std::vector<pid_t> pids;
  const fs::path engine = fs::canonical(ORVANE_ENGINE_TEST_PATH);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != engine) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    long ppid = 0;
    stat >> pid >> name >> state >> ppid;
    if (ppid == getpid()) pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return pids;
}

class ClientSession : public SessionTest {};

// Halves a picture by averaging each 2 x 2 block, as the output pass's bilinear filter does at
// exactly half the size.
std::vector<std::uint8_t> HalfSize(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> half(std::size_t{width / 2} * (height / 2) * 3);
  for (std::uint32_t y = 0; y < height / 2; ++y)
    for (std::uint32_t x = 0; x < width / 2; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx) sum += rgb[((2 * y + dy) * std::size_t{width} + 2 * x + dx) * 3 + c];
        half[(std::size_t{y} * (width / 2) + x) * 3 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
  return half;
}

TEST_F(ClientSession, ConsolePictureSoundAndControllerEndToEnd) {
  testsupport::ClientLogCapture log;
  // The console's stream: one still picture, coded as the console codes its stream.
  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 3);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 90);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());
  FeedbackTap tap(console);
  Tone tone;

  {
    App app;
    ASSERT_TRUE(app.Init()) << "start-up failed";
    EXPECT_EQ(EngineChildren().size(), 1u);
    int w = 0, h = 0;
    app.window.handle.ClientSize(w, h);
    ASSERT_EQ(w, int(kWidth));
    ASSERT_EQ(h, int(kHeight));
    const RegisteredConsole ps5 = Prepare(app);
    app.Connect(ps5, address, nullptr);
    ASSERT_NE(app.session, nullptr) << app.noticeText;
    EXPECT_EQ(app.noticeText, "Connecting to Living room...");
    EXPECT_FALSE(app.sessionLog.active());
    ASSERT_TRUE(FrameUntil(app, [&] { return app.session->state() != ove::SessionState::Connecting; }));
    ASSERT_EQ(app.session->state(), ove::SessionState::Connected) << app.session->ErrorText() << "\n" << log.All();
    // The stream runs: its session log is open until the disconnect.
    FrameUntil(app, [&] { return app.sessionLog.active(); }, 5s);
    EXPECT_TRUE(app.sessionLog.active());

    // Picture: the console sends at its pace while the loop shows what arrives.
    PacedVideo video(console, units, 16ms);
    ASSERT_TRUE(FrameUntil(app, [&] {
      video.SendDue();
      return app.heldPicture && app.current.sequence >= 30;
    })) << "no pictures shown";
    // A few more frames so the window shows the last present, without the first picture's hint.
    app.screens.toastText.clear();
    for (int i = 0; i < 3; ++i) app.Frame();
    app.presenter.WaitForGpu();
    const double psnr = Psnr(CaptureWindow(app.window.handle.SdlWindow(), kWidth, kHeight), ExpectedRgb(source));
    EXPECT_GT(psnr, 30.0) << "the screen does not show the console's picture";

    // Sound: the console's Opus frames, decoded by the engine, played on the audio device.
    // Sent at the console's pace: the client drops audio that waits too long.
    tone = MakeTone(100);
    const auto soundStart = std::chrono::steady_clock::now();
    std::size_t soundSent = 0;
    FrameUntil(app, [&] {
      const auto due = static_cast<std::size_t>((std::chrono::steady_clock::now() - soundStart) / 10ms);
      for (; soundSent < std::min(due, tone.frames.size()); ++soundSent) {
        console.stream.SendAudio(static_cast<std::uint16_t>(soundSent + 1), tone.frames[soundSent], false);
      }
      return soundSent == tone.frames.size();
    });
    const auto soundUntil = std::chrono::steady_clock::now() + 500ms;
    FrameUntil(app, [&] { return std::chrono::steady_clock::now() > soundUntil; });

    // A controller: a press of the D-pad's up button reaches the console's feedback history.
    SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
    {
      ctrltest::VirtualPad pad("Virtual Pad", 0x1234, 0x0001);
      ASSERT_TRUE(FrameUntil(app, [&] { return app.gamepad.connected(); }, 30s));
      pad.Button(11, true);
      bool arrived = false;
      FrameUntil(app, [&] { return arrived = tap.WaitForEvent({0x80, 0x80, 0xff}, 10ms); }, 30s);
      EXPECT_TRUE(arrived) << "the button press did not reach the console";
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);

    app.Disconnect();
    EXPECT_EQ(app.session, nullptr);
    EXPECT_FALSE(app.sessionLog.active());
    EXPECT_EQ(app.noticeText, "Disconnected.");
    EXPECT_EQ(app.pool.PendingCount(), 0u);
    app.Shutdown();
    EXPECT_TRUE(EngineChildren().empty());
    EXPECT_EQ(log.Count("Quillon exited cleanly"), 1);
  }

  // The sound file holds the console's PCM as the engine decoded it.
  std::ifstream raw(home_ / "audio.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> played(bytes.size() / 2);
  std::memcpy(played.data(), bytes.data(), played.size() * 2);
  // What the device played is, millisecond by millisecond, the console's sound as decoded. The
  // device plays silence while nothing waits, and the client drops audio that waited too long, so
  // the pieces need not follow each other: a piece that straddles such a seam may not match.
  constexpr std::size_t kPiece = 96;  // samples: 1 ms of stereo at 48 kHz
  std::size_t pieces = 0, matched = 0;
  for (std::size_t at = 0; at + kPiece <= played.size();) {
    const auto from = played.begin() + static_cast<long>(at);
    if (std::count(from, from + static_cast<long>(kPiece), std::int16_t{0}) > 4) {
      ++at;
      continue;
    }
    ++pieces;
    if (std::search(tone.decoded.begin(), tone.decoded.end(), from, from + static_cast<long>(kPiece)) !=
        tone.decoded.end()) {
      ++matched;
    }
    at += kPiece;
  }
  EXPECT_GE(pieces, 50u) << "too little sound reached the audio device";
  EXPECT_GE(matched * 10, pieces * 9) << matched << " of " << pieces << " ms are the console's sound";
}

// The engine dying in the middle of a session ends the stream with a clear notice, the loop goes on
// (a window resized meanwhile included), the engine is started again, and nothing hangs.
TEST_F(ClientSession, EngineDyingMidSessionEndsTheStreamAndComesBack) {
  testsupport::ClientLogCapture log;
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true);
  ASSERT_TRUE(console.Start());
  App app;
  ASSERT_TRUE(app.Init());
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));

  // Resized and minimised to nothing: the loop follows, and ignores a size of 0.
  SDL_SetWindowSize(app.window.handle.SdlWindow(), 320, 180);
  ASSERT_TRUE(FrameUntil(app, [&] { return app.presenter.width() == 320; }, 30s));
  app.presenter.Resize(0, 0);
  for (int i = 0; i < 3; ++i) app.Frame();
  EXPECT_EQ(app.presenter.width(), 320u);

  const std::vector<pid_t> engines = EngineChildren();
  ASSERT_EQ(engines.size(), 1u);
  kill(engines[0], SIGKILL);
  ASSERT_TRUE(FrameUntil(app, [&] { return app.session == nullptr; }, 30s)) << "the stream did not end";
  EXPECT_EQ(app.noticeText, "Stream ended: the connection engine stopped unexpectedly");
  EXPECT_TRUE(app.noticeIsError);
  // The main loop starts the engine again.
  ASSERT_TRUE(FrameUntil(app, [&] { return app.engine.IsRunning(); }, 30s));
  app.Shutdown();
  EXPECT_TRUE(EngineChildren().empty());
}

// Frame generation in the running loop. At a fixed multiplier of 2 each picture received is shown
// twice, once generated; switched off, once. Switching it on again starts a new pair (the first
// frame shows no generated picture); when the stream pauses, an extrapolated picture stays on the
// screen and looks like the real one; a disconnect forgets the pair.
TEST_F(ClientSession, FrameGenerationShowsMorePicturesThanReceived) {
  testsupport::ClientLogCapture log;
  // A small stream keeps Mesa's CPU driver quick enough for the loop to show every output.
  constexpr std::uint32_t kStreamWidth = 320, kStreamHeight = 180;
  const picturetest::Picture source = picturetest::MakePicture(kStreamWidth, kStreamHeight, false, 3);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 40);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());

  App app;
  ASSERT_TRUE(app.Init()) << "start-up failed";
  ASSERT_TRUE(app.fgState.available) << log.All();
  const RegisteredConsole ps5 = Prepare(app);
  app.settings.post.frameGen = FrameGenMode::FlowInterp;
  app.settings.post.frameGenMultiplier = 2;
  app.settings.post.frameGenHwFlow = false;
  // The console below paces its pictures by the loop, a second and more apart: on a loaded machine
  // two handed over less than a second apart read as a stalling stream, and generation would pause
  // for seconds (as it should on a real stream; that pause is tested on its own).
  app.settings.post.frameGenAutoDisableOnJitter = false;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, ps5, address));

  // The console sends on a thread of its own, a picture a second at the most and never before the
  // loop has shown every output of the last picture's interval: on a loaded machine generating a
  // picture on Mesa's CPU driver can take longer than a whole interval.
  std::unique_ptr<simconsole::SimVideoSender> sender = VideoSender(console);
  std::atomic<bool> stop{false};
  // The frame id counts the pictures taken; this one is the last whose every output was shown.
  std::atomic<std::uint64_t> intervalsShown{0};
  auto frameUntil = [&](const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    return FrameUntil(app, [&] {
      if (!app.FrameGenReady() || app.fgState.pacing.index >= app.fgState.pacing.multiplier) intervalsShown = app.frameId;
      return done();
    }, timeout);
  };
  std::thread consolePace([&] {
    for (std::size_t n = 0; n < units.size() && !stop; ++n) {
      const std::uint64_t before = intervalsShown;
      sender->SendFrame(static_cast<std::uint16_t>(n + 1), units[n]);
      const auto earliest = std::chrono::steady_clock::now() + 1s;
      const auto latest = earliest + 20s;
      while (!stop && std::chrono::steady_clock::now() < latest &&
             (std::chrono::steady_clock::now() < earliest || intervalsShown <= before))
        std::this_thread::sleep_for(10ms);
    }
  });
  // Presents by kind while `pictures` more real pictures are taken, from just after a frame that
  // took one, so that whole source intervals are counted.
  struct Shown {
    int real = 0;
    int generated = 0;
  };
  auto measure = [&](std::uint64_t pictures) {
    Shown shown;
    std::uint64_t start = app.frameId;
    EXPECT_TRUE(frameUntil([&] { return app.frameId != start; }, 60s));
    start = app.frameId;
    bool first = true;  // asked before the first frame too
    EXPECT_TRUE(frameUntil([&] {
      if (!first && app.frameChoice.kind == PictureKind::kReal) ++shown.real;
      if (!first && app.frameChoice.kind == PictureKind::kGenerated && app.fgState.lastOutputGenerated) ++shown.generated;
      first = false;
      return app.frameId == start + pictures;
    }, 120s));
    return shown;
  };
  // Past the stream's first pictures, which may come bunched while the decoder starts.
  ASSERT_TRUE(frameUntil([&] { return app.frameId >= 3; })) << "no pictures shown";

  // Each picture shows generated at once and real half an interval later. On a loaded machine a
  // picture may still come late enough to meet the next one, which then replaces its real output.
  constexpr int kPictures = 5;
  const Shown on = measure(kPictures);
  EXPECT_EQ(on.generated, kPictures) << log.All();
  EXPECT_GE(on.real, kPictures - 1) << log.All();
  EXPECT_LE(on.real, kPictures) << log.All();

  app.settings.post.frameGen = FrameGenMode::Off;
  const Shown off = measure(kPictures);
  EXPECT_FALSE(app.frameGen.pairValid());
  EXPECT_EQ(off.real, kPictures);
  EXPECT_EQ(off.generated, 0);
  app.presenter.WaitForGpu();
  const std::vector<std::uint8_t> realOnScreen = CaptureWindow(app.window.handle.SdlWindow(), kWidth, kHeight);

  app.settings.post.frameGen = FrameGenMode::Extrapolation;
  app.window.PumpMessages();
  app.Frame();
  EXPECT_FALSE(app.fgState.lastOutputGenerated) << "a generated picture from before the switch";
  const bool pushedAtSwitch = app.frameChoice.newPicture;
  // Extrapolating, each real picture comes first and its generated one after it. The first picture
  // after the switch starts a new pair: its interval shows none.
  const Shown extrapolated = measure(3);
  EXPECT_EQ(extrapolated.real, 3) << log.All();
  EXPECT_GE(extrapolated.generated, pushedAtSwitch ? 2 : 1) << log.All();
  EXPECT_LE(extrapolated.generated, pushedAtSwitch ? 3 : 2) << log.All();

  // The stream pauses: after its real picture the loop shows the extrapolated one and keeps it.
  stop = true;
  consolePace.join();
  // A picture sent just before the stop may still be on its way; a slow loop takes a while to
  // show both of its outputs.
  const auto settle = std::chrono::steady_clock::now() + 1s;
  EXPECT_TRUE(frameUntil([&] {
    return std::chrono::steady_clock::now() > settle && intervalsShown == app.frameId && app.fgState.lastOutputGenerated;
  }, 30s)) << "no extrapolated picture after the last real one";
  const auto pause = std::chrono::steady_clock::now() + 500ms;
  frameUntil([&] { return std::chrono::steady_clock::now() > pause; });
  EXPECT_TRUE(app.fgState.lastOutputGenerated);
  app.presenter.WaitForGpu();
  const double psnr = Psnr(CaptureWindow(app.window.handle.SdlWindow(), kWidth, kHeight), realOnScreen);
  EXPECT_GT(psnr, 30.0) << "the generated picture on the screen is not the console's";

  app.Disconnect();
  EXPECT_FALSE(app.frameGen.pairValid());
  app.Shutdown();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1);
}

// The user changes the resolution setting during a session on the local network: after a second
// the stream is stopped and started again at the new height, once.
TEST_F(ClientSession, ResolutionSettingChangeRestartsTheStream) {
  testsupport::ClientLogCapture log;
  const std::string address = testsupport::TestLoopbackAddress();
  auto console = std::make_unique<sessionhost::Console>(address, true);
  ASSERT_TRUE(console->Start());
  App app;
  ASSERT_TRUE(app.Init());
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));
  ASSERT_EQ(app.session->height(), 720u);

  app.settings.stream.resolution = 1080;
  ASSERT_TRUE(FrameUntil(app, [&] { return app.Restarting(); }, 10s));
  EXPECT_EQ(log.Count("Stream resolution 720p -> 1080p: restarting the stream"), 1);
  // The old stream ends; the console takes a new one, as a console does (the simulated console
  // serves one stream per start).
  ASSERT_TRUE(FrameUntil(app, [&] { return app.session && app.session->state() == ove::SessionState::Ended; }, 30s));
  EXPECT_TRUE(app.Restarting());
  console.reset();
  console = std::make_unique<sessionhost::Console>(address, true);
  ASSERT_TRUE(console->Start());
  ASSERT_TRUE(FrameUntil(app, [&] {
    return !app.Restarting() && app.session && app.session->state() == ove::SessionState::Connected;
  }, 60s)) << log.All();
  EXPECT_EQ(app.session->height(), 1080u);
  // The new stream runs at the wanted height: no further restart.
  const auto settle = std::chrono::steady_clock::now() + 2s;
  FrameUntil(app, [&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(log.Count("Stream resolution"), 1);
  EXPECT_NE(app.session, nullptr);
  app.Shutdown();
}

// The window is resized while pictures arrive: the swap chain follows, and the picture goes on,
// scaled to the new size.
TEST_F(ClientSession, WindowResizedMidStreamKeepsShowingThePicture) {
  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 5);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 120);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());
  App app;
  ASSERT_TRUE(app.Init());
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));
  PacedVideo video(console, units, 16ms);
  ASSERT_TRUE(FrameUntil(app, [&] {
    video.SendDue();
    return app.heldPicture && app.current.sequence >= 10;
  })) << "no pictures shown";

  SDL_SetWindowSize(app.window.handle.SdlWindow(), kWidth / 2, kHeight / 2);
  ASSERT_TRUE(FrameUntil(app, [&] {
    video.SendDue();
    return app.presenter.width() == kWidth / 2;
  }, 30s));
  const std::uint64_t atResize = app.current.sequence;
  ASSERT_TRUE(FrameUntil(app, [&] {
    video.SendDue();
    return app.current.sequence >= atResize + 10;
  })) << "the pictures stopped after the resize";
  // The window shows the last present without the first picture's hint.
  app.screens.toastText.clear();
  for (int i = 0; i < 3; ++i) app.Frame();
  app.presenter.WaitForGpu();
  const double psnr = Psnr(CaptureWindow(app.window.handle.SdlWindow(), kWidth / 2, kHeight / 2),
                           HalfSize(ExpectedRgb(source), kWidth, kHeight));
  EXPECT_GT(psnr, 30.0) << "the resized window does not show the console's picture";
  app.Shutdown();
}

// A frame lost on the way mid-stream (as on a busy machine) stops the pictures until a key frame
// comes: the client asks for one, the console sends it, and the stream's picture is shown again.
TEST_F(ClientSession, AFrameLostMidStreamIsFollowedByTheAskedForKeyFrame) {
  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 6);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 60);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());
  App app;
  ASSERT_TRUE(app.Init());
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));
  PacedVideo video(console, units, 16ms, true);
  ASSERT_TRUE(FrameUntil(app, [&] {
    video.SendDue();
    return app.heldPicture && app.current.sequence >= 5;
  })) << "no pictures shown";

  video.LoseNext();
  const std::uint64_t atLoss = app.current.sequence;
  ASSERT_TRUE(FrameUntil(app,
                         [&] {
                           video.SendDue();
                           return video.KeyFramesResent() > 0 && app.current.sequence >= atLoss + 10;
                         }))
      << "no pictures after the lost frame; key frames sent again: " << video.KeyFramesResent();
  app.screens.toastText.clear();
  for (int i = 0; i < 3; ++i) app.Frame();
  app.presenter.WaitForGpu();
  EXPECT_GT(Psnr(CaptureWindow(app.window.handle.SdlWindow(), kWidth, kHeight), ExpectedRgb(source)), 30.0)
      << "the screen does not show the console's picture after the lost frame";
  app.Shutdown();
}

// The engine hands over pictures faster than the loop shows them: the loop shows the newest that
// reached the pool, the older ones are dropped and counted, and nothing queues up. A picture decoded
// while the copy of the one before still runs on the GPU is dropped by the decoder and counted the
// same way (the next picture replaces it), so the newest shown is at most that far behind.
TEST_F(ClientSession, FramesFasterThanShownShowTheNewestAndCountTheRest) {
  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 7);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 41);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());
  App app;
  ASSERT_TRUE(app.Init());
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));
  std::unique_ptr<simconsole::SimVideoSender> sender = VideoSender(console);
  sender->SendFrame(1, units[0]);
  ASSERT_TRUE(FrameUntil(app, [&] { return app.heldPicture; })) << "the first picture was not shown";
  ASSERT_EQ(app.current.sequence, 1u);
  const std::uint64_t droppedBefore = app.pool.dropped();

  // Forty pictures while the loop is busy elsewhere.
  for (std::uint16_t i = 1; i < units.size(); ++i) {
    sender->SendFrame(static_cast<std::uint16_t>(i + 1), units[i]);
    std::this_thread::sleep_for(2ms);  // the console's own spacing of back-to-back frames
  }
  // Every picture is accounted for once: waiting in the pool or dropped.
  const std::uint64_t sent = units.size() - 1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (app.pool.dropped() - droppedBefore + app.pool.PendingCount() < sent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const std::size_t pending = app.pool.PendingCount();
  EXPECT_LE(pending, VideoSurfacePool::kMaxPending);
  ASSERT_GE(pending, 1u) << "no picture of the forty reached the pool";
  app.Frame();
  EXPECT_GT(app.current.sequence, 1u) << "not a picture of the forty";
  EXPECT_EQ(app.pool.dropped() - droppedBefore, sent - 1) << "every picture but the one shown is counted once";
  EXPECT_EQ(app.pool.PendingCount(), 0u);
  if (app.current.sequence != units.size()) {
    // The newest was dropped by the decoder while the copy of the one before ran: the one shown is
    // the newest the decoder handed on.
    std::printf("newest shown %llu of %zu (the decoder dropped the rest while a copy ran)\n",
                static_cast<unsigned long long>(app.current.sequence), units.size());
  }
  app.Shutdown();
}

// A picture that carries its number: 16 bars across the picture, white for a set bit (the lowest
// on the left), black for a clear one. Neutral chroma.
picturetest::Picture CounterPicture(std::uint32_t width, std::uint32_t height, std::uint32_t counter) {
  picturetest::Picture p;
  p.width = width;
  p.height = height;
  p.luma.resize(std::size_t{width} * height);
  p.chroma.assign(std::size_t{width} * (height / 2), 128);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      p.luma[std::size_t{y} * width + x] = (counter >> (x * 16 / width)) & 1 ? 235 : 16;
  return p;
}

// A device whose queue is busy for a given time with every frame: the frame's submission waits for
// a fence the test signals that long after the frame begins, so everything queued behind it, the
// decoder's copies into the pool's slots included, waits too, as on a slow device with one queue.
class SlowQueue {
 public:
  SlowQueue(platform::GpuDevice& device, platform::GpuQueue& queue, std::chrono::milliseconds busy)
      : queue_(queue), busy_(busy) {
    EXPECT_EQ(device.CreateFence(0, fence_), platform::kGpuOk);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fence_->CompletedValue() < value_) fence_->Signal(value_);
  }

  // Before App::Frame: the frame's work starts only `busy` from now.
  void HoldNextFrame() {
    queue_.Wait(*fence_, ++value_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due_.push_back({value_, std::chrono::steady_clock::now() + busy_});
    }
    wake_.notify_all();
  }

 private:
  struct Due {
    std::uint64_t value;
    std::chrono::steady_clock::time_point at;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Due next = due_.front();
      if (wake_.wait_until(lock, next.at, [&] { return stop_; })) break;
      due_.erase(due_.begin());
      fence_->Signal(next.value);
    }
  }

  platform::GpuQueue& queue_;
  std::chrono::milliseconds busy_;
  std::unique_ptr<platform::GpuFence> fence_;
  std::uint64_t value_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Due> due_;
  bool stop_ = false;
  std::thread thread_;
};

// The validation layer's timeline tracking gives up after a while, "most likely a validation bug"
// in its own words, and stalls the threads that wait on the queue meanwhile, when a queue waits
// for long on a value the host signals from another thread, as SlowQueue makes it: these cases run
// without the layer; every other GPU test keeps it.
class ClientSessionSlowDevice : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    const char* layers = getenv("VK_INSTANCE_LAYERS");
    layers_ = layers != nullptr ? layers : "";
    unsetenv("VK_INSTANCE_LAYERS");
  }
  void TearDown() override {
    if (!layers_.empty()) setenv("VK_INSTANCE_LAYERS", layers_.c_str(), 1);
    SessionTest::TearDown();
  }

 private:
  std::string layers_;
};

// The number of the counter picture on screen, read from one row of the window.
std::uint32_t CounterOnWindow(SDL_Window* window) {
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  std::uint32_t counter = 0;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y + static_cast<int>(kHeight / 2), kWidth, 1,
                            AllPlanes, ZPixmap);
  if (image != nullptr) {
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>((2 * bit + 1) * kWidth / 32), 0);
      if (((pixel >> 8) & 0xff) > 128) counter |= 1u << bit;
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return counter;
}

// The console sends 60 numbered pictures a second (a key frame every half second, as a console's
// stream has them) while the device takes 250 ms, then 800 ms, for every frame: the decoder's
// copies into the pool's slots wait behind those frames. Each picture must be recent when it first
// reaches the screen, measured from the engine's hand-over to the client (what comes before is not
// the client's to keep up with), all but one in ten (a loaded machine can hold a single one up for
// seconds): at most the bound the client states,
// the backlog allowed before decoding drops (StreamSession::kMaxBacklogMs), the wait for the next
// key frame and two of the loop's frames (the longest of the last three, as measured here; longer
// than the device's time on a loaded machine), with 100 ms for the network and a source interval.
// A picture may stay on screen longer only while nothing newer has been decoded: on a loaded
// machine the engine or the console's sender can go silent for seconds, and then the client has
// nothing else to show; a frame that shows the same picture again while a newer one waited in the
// pool is a client falling behind.
// After 12, 16 and 20 s of streaming the console's pictures count as a new scene: its first picture
// must reach the screen within the same bound, for all but one of the three (a picture held up for
// seconds on a loaded machine holds up a scene that starts then; scenes 4 s apart are not both held
// up by one such picture), and that one at most 4 s past the bound. Pictures that cannot be shown
// are dropped and counted, and the latency figure grows while a picture stays on screen.
TEST_F(ClientSessionSlowDevice, SlowPresentsDropPicturesAndKeepTheShownPictureRecent) {
  testsupport::ClientLogCapture log;
  constexpr const char* kGaveNoBuffer = "gave no buffer to draw into in time";
  constexpr const char* kBuffersAgain = "buffers to draw into come again";
  constexpr int kFps = 60;
  constexpr int kKeyInterval = kFps / 2;
  constexpr int kSceneSeconds = 20;  // the last new scene
  constexpr int kSceneEvery = 4;
  constexpr std::size_t kScenes = 3;
  constexpr int kSeconds = kSceneSeconds + 4;
  // On a loaded machine a frame of the loop can take seconds: the stream then goes on (up to this
  // long) until the loop has shown enough pictures and the new scenes to judge.
  constexpr int kLongestSeconds = 60;
  constexpr std::uint32_t kEnoughPictures = 10;
  std::unique_ptr<TestEncoder> encoder = picturetest::SoftwareEncoder(0, kWidth, kHeight);
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < kFps * (kLongestSeconds + 1); ++i) {
    units.push_back(picturetest::Encode(*encoder, CounterPicture(kWidth, kHeight, static_cast<std::uint32_t>(i)),
                                        i % kKeyInterval == 0));
  }
  const double keyWaitMs = 1000.0 * kKeyInterval / kFps;
  const std::string address = testsupport::TestLoopbackAddress();

  for (const auto busy : {250ms, 800ms}) {
    SCOPED_TRACE(testing::Message() << "frames of " << busy.count() << " ms");
    sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
    ASSERT_TRUE(console.Start());
    // The presenter says when the window system first gave it no buffer in time, and when buffers
    // came again: between the two, frames are skipped. Counted from before this client's presenter
    // exists (a stretch can start while it connects).
    const auto noBufferYet = [&log, gaveNone = log.Count(kGaveNoBuffer), cameAgain = log.Count(kBuffersAgain)] {
      return log.Count(kGaveNoBuffer) - gaveNone > log.Count(kBuffersAgain) - cameAgain;
    };
    App app;
    ASSERT_TRUE(app.Init());
    ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address));
    app.settings.stream.jitter = JitterMode::Adaptive;  // the setting's default
    const std::uint64_t droppedBefore = app.pool.dropped();
    auto slow = std::make_unique<SlowQueue>(*app.presenter.device(), *app.presenter.queue(), busy);
    std::unique_ptr<simconsole::SimVideoSender> sender = VideoSender(console);
    simconsole::SimPacedVideo video(*sender, units, std::chrono::microseconds(1000000 / kFps));
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t sceneStarts[kScenes];
    for (std::size_t k = 0; k < kScenes; ++k) {
      sceneStarts[k] =
          static_cast<std::uint32_t>((kSceneSeconds - kSceneEvery * static_cast<int>(kScenes - 1 - k)) * kFps);
    }
    double sceneMs[kScenes] = {-1.0, -1.0, -1.0}, sceneBoundMs[kScenes] = {};
    std::uint32_t lateScenes = 0;

    double largestAgeMs = 0.0, boundAtLargest = 0.0;
    std::uint32_t judged = 0, late = 0;
    std::vector<double> loopMs;
    std::uint32_t shownPictures = 0, lastCounter = 0, repeats = 0;
    float lastFigureMs = 0.0f;
    std::optional<std::chrono::steady_clock::time_point> firstShown;
    std::vector<std::string> recent;
    std::string worst;
    std::uint32_t newestShown = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(kSeconds) ||
           ((shownPictures <= kEnoughPictures || sceneMs[kScenes - 1] < 0) &&
            std::chrono::steady_clock::now() - start < std::chrono::seconds(kLongestSeconds))) {
      const auto frameStart = std::chrono::steady_clock::now();
      app.window.PumpMessages();
      app.engine.KeepAlive();
      slow->HoldNextFrame();
      // A picture waiting here is one the frame must show (or a newer one).
      const std::size_t waiting = app.pool.PendingCount();
      const std::uint64_t presentsBefore = app.presenter.LastPresentCount();
      app.Frame();
      // The present shows on the X server once the device has done the frame.
      app.presenter.WaitForFrameLatency();
      const auto shownAt = std::chrono::steady_clock::now();
      const std::int64_t shownQpc = platform::QpcNow();
      loopMs.push_back(std::chrono::duration<double, std::milli>(shownAt - frameStart).count());
      if (!app.heldPicture) continue;
      // A frame the window system gave no buffer for in time is skipped (the client waits for one
      // only so long, and a loaded machine can outlast that): the screen still shows the frame
      // before, which is not a picture shown again. Any other frame that presents nothing while a
      // picture waits leaves it out.
      if (app.presenter.LastPresentCount() == presentsBefore) {
        EXPECT_TRUE(waiting == 0 || noBufferYet())
            << "a frame presented nothing while " << waiting
            << " newer decoded pictures waited, and the window system had given it a buffer";
        continue;
      }
      const std::uint32_t counter = CounterOnWindow(app.window.handle.SdlWindow());
      simconsole::SimPacedVideo::Clock::time_point sent;
      if (!video.SendTime(counter, sent)) continue;
      // The latency figure is the age of the picture on screen: a picture shown again is older.
      const float figureMs = app.perf.measuredLatencyMs;
      const bool repeated = counter == lastCounter && counter != 0;
      if (repeated) {
        ++repeats;
        EXPECT_GT(figureMs, lastFigureMs) << "the latency figure left out the time a picture stayed on screen";
        EXPECT_EQ(waiting, 0u) << "picture " << counter << " was shown again while " << waiting
                               << " newer decoded pictures waited";
      }
      lastFigureMs = figureMs;
      if (counter != lastCounter) ++shownPictures;
      newestShown = std::max(newestShown, counter);
      lastCounter = counter;
      // The picture's way, for the message of a failure: engine stamp to arrival at the client, the
      // decode queue, decoding and hand-over, and from there to the screen.
      const DecodedFrame& c = app.current;
      // What counts is the client's part: from the moment the engine handed the picture over (its
      // stamp) to the screen. The simulated console and the engine are other processes and threads
      // that a busy machine can hold up for seconds before the picture reaches the engine; pictures
      // the engine delivers late come late to any client, however fast it shows them.
      const double sinceSentMs = std::chrono::duration<double, std::milli>(shownAt - sent).count();
      const double ageMs =
          c.sourceTimestamp != 0
              ? platform::QpcTicksToMs(shownQpc - static_cast<std::int64_t>(c.sourceTimestamp))
              : sinceSentMs;
      const double beforeEngineMs = std::max(0.0, sinceSentMs - ageMs);
      const auto stage = [](std::uint64_t from, std::uint64_t to) {
        return from != 0 && to != 0 ? platform::QpcTicksToMs(static_cast<std::int64_t>(to - from)) : -1.0;
      };
      char line[256];
      std::snprintf(line, sizeof(line),
                    "t %.2f s picture %u age %.0f (since sent %.0f) loop %.0f | engine->client %.0f, queue %.0f, "
                    "decode %.0f, hand-over->screen %.0f ms%s\n",
                    std::chrono::duration<double>(shownAt - start).count(), counter, ageMs, sinceSentMs, loopMs.back(),
                    stage(c.sourceTimestamp, c.arrivalQpc), stage(c.arrivalQpc, c.decodeStartQpc),
                    stage(c.decodeStartQpc, c.handoverQpc),
                    stage(c.handoverQpc, static_cast<std::uint64_t>(shownQpc)),
                    repeated ? " (shown again)" : "");
      recent.push_back(line);
      if (recent.size() > 6) recent.erase(recent.begin());
      const std::size_t n = loopMs.size();
      const double loopFrameMs = *std::max_element(loopMs.begin() + static_cast<long>(n - std::min<std::size_t>(n, 3)),
                                                   loopMs.end());
      const double boundMs = StreamSession::kMaxBacklogMs + keyWaitMs + 2 * loopFrameMs + 100.0;
      for (std::size_t k = 0; k < kScenes; ++k) {
        simconsole::SimPacedVideo::Clock::time_point sceneSent;
        if (sceneMs[k] >= 0 || counter < sceneStarts[k] || !video.SendTime(sceneStarts[k], sceneSent)) continue;
        // Less the time the shown picture took to reach the engine, as for the age.
        sceneMs[k] = std::chrono::duration<double, std::milli>(shownAt - sceneSent).count() - beforeEngineMs;
        sceneBoundMs[k] = boundMs;
        if (sceneMs[k] >= boundMs) ++lateScenes;
      }
      // The first seconds after the first picture settle the session (its first decode makes the
      // surfaces, which takes seconds on a loaded machine); from then on every present counts.
      if (!firstShown) firstShown = shownAt;
      if (shownAt - *firstShown < 3s || repeated) continue;
      ++judged;
      if (ageMs >= boundMs) ++late;
      if (ageMs - boundMs > largestAgeMs - boundAtLargest || largestAgeMs == 0.0) {
        largestAgeMs = ageMs;
        boundAtLargest = boundMs;
        worst.clear();
        for (const std::string& r : recent) worst += r;
      }
    }
    std::printf(
        "frames of %lld ms: %zu frames, %u pictures shown, largest age when first shown %.0f ms (bound then %.0f ms), "
        "%u of %u past their bound, new scenes after %.0f, %.0f, %.0f ms, %llu pictures dropped of %u sent, %u frames "
        "repeated a picture\n",
        static_cast<long long>(busy.count()), loopMs.size(), shownPictures, largestAgeMs, boundAtLargest, late, judged,
        sceneMs[0], sceneMs[1], sceneMs[2], static_cast<unsigned long long>(app.pool.dropped() - droppedBefore),
        video.Sent(), repeats);
    slow.reset();  // the queue goes on at once
    EXPECT_GT(shownPictures, kEnoughPictures) << log.All();
    std::printf("the frames up to the largest age:\n%s", worst.c_str());
    // A client that falls behind shows ever older pictures; one picture held up on its way (a loaded
    // machine can stall the decoder's thread for seconds in a single decode) is not that.
    EXPECT_LE(late, std::max(1u, judged / 10)) << late << " of " << judged
                                               << " pictures reached the screen late: the client fell behind\n"
                                               << log.All();
    for (std::size_t k = 0; k < kScenes; ++k) EXPECT_GE(sceneMs[k], 0.0) << "a new scene never reached the screen";
    EXPECT_LE(lateScenes, 1u) << lateScenes << " of " << kScenes << " new scenes reached the screen late";
    // A stall that holds a scene up by more than the time to the next scene past the bound holds that
    // one up too, and two late scenes fail above; the last scene has no next one to tell, so no scene
    // may be later than that. Otherwise a client that shows nothing new for many seconds from the
    // last scene on would pass.
    for (std::size_t k = 0; k < kScenes; ++k) {
      EXPECT_LT(sceneMs[k], sceneBoundMs[k] + kSceneEvery * 1000.0)
          << "new scene " << k << " reached the screen after " << std::lround(sceneMs[k])
          << " ms, later than a stall that holds up a single scene explains";
    }
    // Every picture up to the newest shown has reached the client (the ones after it may still be on
    // their way on a loaded machine): those not shown are counted, bar a few lost on the way.
    EXPECT_GT(app.pool.dropped() - droppedBefore, newestShown / 2) << "the pictures not shown are counted";
    app.Shutdown();
  }
}

// Bench mode runs without a console: its own source writes the known test picture into the pool,
// 60 times a second, and the loop shows it.
TEST_F(ClientSession, BenchModeShowsItsOwnTestPicture) {
  testsupport::ClientLogCapture log;
  App app;
  app.benchMode = 0;
  ASSERT_TRUE(app.Init());
  EXPECT_EQ(log.Count("FG bench: mode 0 for 10 s"), 1);
  ASSERT_TRUE(FrameUntil(app, [&] { return app.heldPicture && app.current.sequence >= 10; })) << "no bench picture";
  EXPECT_EQ(app.current.width, FrameGenBenchPicture::kWidth);
  EXPECT_EQ(app.current.height, FrameGenBenchPicture::kHeight);

  // The source stopped, its last picture is in its slot exactly as drawn.
  app.benchSource.Stop();
  DecodedFrame last;
  if (!app.pool.TakeLatest(last)) last = app.current;
  app.presenter.device()->WaitIdle();
  std::vector<std::uint8_t> expected(std::size_t{FrameGenBenchPicture::kWidth} * FrameGenBenchPicture::kHeight);
  std::vector<std::uint8_t> chroma(expected.size() / 2);
  FrameGenBenchPicture().Draw(2 * (last.sequence - 1), expected.data(), FrameGenBenchPicture::kWidth, chroma.data(),
                              FrameGenBenchPicture::kWidth);
  const std::vector<std::uint8_t> luma =
      testsupport::ReadBack(*app.presenter.device(), *app.pool.slot(last.slot).y, platform::kGpuStateCommon);
  EXPECT_TRUE(luma == expected) << "slot " << last.slot << " does not hold picture " << last.sequence;
  app.Shutdown();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1);
}

}  // namespace
}  // namespace orvane
