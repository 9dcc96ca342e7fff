// What the in-process App tests against the simulated console share: a home of their own with the
// real engine beside the App, a window on an X server of the test's own, the console's still
// picture coded as the console codes its stream and sent at its pace, and how close a picture on
// screen is to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/gpu_test_env.h"
#include "tests/video/picture_support.h"

struct SDL_Window;

namespace sessiontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs App::Frame, as the main loop does, until `done` holds or the time is up.
bool FrameUntil(orvane::App& app, const std::function<bool()>& done, std::chrono::seconds timeout = 60s);

// Connects `app` (started, `ps5` among its consoles) to the console at `address` and waits for the
// stream.
void ConnectTo(orvane::App& app, const orvane::RegisteredConsole& ps5, const std::string& address);

// A still picture coded as the console codes its stream, one access unit per frame.
std::vector<std::vector<std::uint8_t>> StillStream(const picturetest::Picture& source, int count);

// The console's video channel of the session that runs now.
std::unique_ptr<simconsole::SimVideoSender> VideoSender(sessionhost::Console& console);

// A stream's units on the video channel of the console's running session, sent at the console's
// pace: one whenever more than `interval` has passed since the last. After the last unit it stops
// or, with `repeat`, goes on from the second (the first is the key frame; a still picture's later
// units change nothing). Like a console it answers the client's request for a key frame, and its
// report of frames it could not use, with a key frame: the next unit sent is the first again and the
// stream goes on from there, so a frame lost on a busy machine costs a moment of picture, not the
// rest of the stream.
class PacedVideo {
 public:
  PacedVideo(sessionhost::Console& console, std::vector<std::vector<std::uint8_t>> units,
             std::chrono::milliseconds interval, bool repeat = false);

  void SendDue();
  // The stream's last unit went out and no request for a key frame waits.
  bool AllSent() const { return next_ >= units_.size(); }
  // The next unit due is lost on the way, every datagram of it.
  void LoseNext() { loseNext_ = true; }
  // Key frames sent again because the client asked or reported a loss.
  std::size_t KeyFramesResent() const { return keyFramesResent_; }

 private:
  simconsole::SimStreamServer& stream_;
  std::unique_ptr<simconsole::SimVideoSender> sender_;
  std::vector<std::vector<std::uint8_t>> units_;
  std::chrono::milliseconds interval_;
  bool repeat_;
  bool loseNext_ = false;
  std::size_t next_ = 0;  // the unit to send next
  std::size_t sent_ = 0;  // frames sent: the last frame's number
  std::size_t requestsAnswered_;
  std::size_t keyFramesResent_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now() - 1h;
};

// What the X server shows in the window's top-left `width` x `height`, as 8-bit RGB.
std::vector<std::uint8_t> CaptureWindow(SDL_Window* window, std::uint32_t width, std::uint32_t height);

// BT.709 limited range to 8-bit RGB, as the picture's colour description asks.
std::vector<std::uint8_t> ExpectedRgb(const picturetest::Picture& p);

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// A home of the test's own (settings, data, the sound file) and the real engine beside the App,
// on an X server with a screen of `screen` (width x height x depth).
class SessionTest : public testsupport::GpuTest {
 protected:
  explicit SessionTest(const char* screen = "640x360x24") : xvfb_(screen) {}

  void SetUp() override;
  void TearDown() override;

  // The user's choices for these tests: H.264 on the CPU decoder, the picture as it comes, and the
  // console the tests link.
  static orvane::RegisteredConsole Prepare(orvane::App& app);

  testsupport::XvfbServer xvfb_;
  fs::path home_;
};

}  // namespace sessiontest
