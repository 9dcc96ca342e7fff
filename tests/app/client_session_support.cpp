/*
 * Helpers for the client session tests. They run App frames until a condition holds and connect to
 * a simulated console. They also encode a still picture into a stream, which PacedVideo feeds
 * through the console's video sender at a fixed pace, and they compare the window's pixels with
 * the expected RGB by PSNR. SessionTest gives each test a scratch config home, disk audio and a
 * loopback discovery target, and removes the home afterwards. Prepare then fills App with settings
 * and one registered console.
 */
#include "tests/app/client_session_support.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "tests/support/loopback.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sessiontest {

// done is checked before each frame, so a condition that already holds returns at once with no
// frame run. Each round pumps window messages, keeps the engine alive and runs one frame; the
// helper returns false once the deadline passes.
bool FrameUntil(orvane::App& app, const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.window.PumpMessages();
    app.engine.KeepAlive();
    app.Frame();
  }
  return true;
}

// The ASSERTs return only from this helper, so callers see a failure through the test's
// fatal-failure state.
void ConnectTo(orvane::App& app, const orvane::RegisteredConsole& ps5, const std::string& address) {
  app.Connect(ps5, address, nullptr);
  ASSERT_NE(app.session, nullptr) << app.noticeText;
  ASSERT_TRUE(FrameUntil(app, [&] { return app.session->state() != ove::SessionState::Connecting; }));
  ASSERT_EQ(app.session->state(), ove::SessionState::Connected) << app.session->ErrorText();
}

std::vector<std::vector<std::uint8_t>> StillStream(const picturetest::Picture& source, int count) {
  std::unique_ptr<orvane::TestEncoder> encoder = picturetest::SoftwareEncoder(0, source.width, source.height);
  std::vector<std::vector<std::uint8_t>> units;
  // The third argument is true only for unit 0, the unit PacedVideo restarts from when a key frame
  // is asked for.
  for (int i = 0; i < count; ++i) units.push_back(picturetest::Encode(*encoder, source, i == 0));
  return units;
}

std::unique_ptr<simconsole::SimVideoSender> VideoSender(sessionhost::Console& console) {
  simconsole::SimBig big = console.stream.Big();
  std::vector<std::uint8_t> secret = console.stream.Secret();
  simconsole::SimVideoConfig video;
  video.payload_per_unit = 1000;
  simconsole::TakionServer* takion = &console.stream.Takion();
  // The lambda keeps a pointer to the console's Takion server, so the console must outlive the
  // sender.
  return std::make_unique<simconsole::SimVideoSender>(
      video, big.handshake_key.data(), secret.data(), [takion](const std::vector<std::uint8_t>& d) { takion->SendRaw(d); });
}

namespace {

// What the client sent that a console answers with a key frame.
std::size_t KeyFrameRequests(simconsole::SimStreamServer& stream) {
  // Both IDR requests and corrupt-frame reports are summed, since either one rewinds the pacer to
  // unit 0.
  return stream.MessageCount(simconsole::kSimStreamIdrRequest) +
         stream.MessageCount(simconsole::kSimStreamCorruptFrame);
}

}  // namespace

PacedVideo::PacedVideo(sessionhost::Console& console, std::vector<std::vector<std::uint8_t>> units,
                       std::chrono::milliseconds interval, bool repeat)
    : stream_(console.stream),
      sender_(VideoSender(console)),
      units_(std::move(units)),
      interval_(interval),
      repeat_(repeat),
      // A request from before the stream starts is answered by its first unit.
      requestsAnswered_(KeyFrameRequests(console.stream)) {}

void PacedVideo::SendDue() {
  // At most one unit is sent per call, and only once more than the interval has passed since the
  // last send.
  if (std::chrono::steady_clock::now() - last_ <= interval_) return;
  const std::size_t requests = KeyFrameRequests(stream_);
  // Any number of new requests since the last answer cause a single rewind and are counted as one
  // resend.
  if (requests > requestsAnswered_) {
    requestsAnswered_ = requests;
    next_ = 0;
    ++keyFramesResent_;
  }
  // Past the end, a one-shot stream stops for good. A repeating stream resumes at unit 1, so unit
  // 0 goes out again only on request.
  if (next_ >= units_.size()) {
    if (!repeat_) return;
    next_ = 1;
  }
  std::set<std::uint32_t> drop;
  // Every piece the sender would cut this unit into is marked for dropping, so the whole frame is
  // lost. The flag clears after one use.
  if (loseNext_) {
    for (std::uint32_t i = 0; i < sender_->Cut(units_[next_]).units.size(); ++i) drop.insert(i);
    loseNext_ = false;
  }
  // Frame numbers count sends from 1 and wrap through the 16-bit cast, so a resent unit gets a new
  // number.
  sender_->SendFrame(static_cast<std::uint16_t>(sent_ + 1), units_[next_], drop);
  ++next_;
  ++sent_;
  last_ = std::chrono::steady_clock::now();
}

// Reads the window's area from the X root window, capturing what is on screen there. The result is
// empty if the display or the image cannot be read.
std::vector<std::uint8_t> CaptureWindow(SDL_Window* window, std::uint32_t width, std::uint32_t height) {
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> rgb;
  if (image != nullptr) {
    rgb.resize(std::size_t{width} * height * 3);
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t col = 0; col < width; ++col) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        std::uint8_t* out = &rgb[(std::size_t{row} * width + col) * 3];
        // Assumes red, green and blue sit in bits 16-23, 8-15 and 0-7 of each pixel.
        out[0] = static_cast<std::uint8_t>((pixel >> 16) & 0xff);
        out[1] = static_cast<std::uint8_t>((pixel >> 8) & 0xff);
        out[2] = static_cast<std::uint8_t>(pixel & 0xff);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return rgb;
}

std::vector<std::uint8_t> ExpectedRgb(const picturetest::Picture& p) {
  std::vector<std::uint8_t> rgb(std::size_t{p.width} * p.height * 3);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      // Limited-range BT.709 YCbCr goes to full-range RGB, with each chroma sample covering a 2x2
      // block. For example, Y 235 with Cb = Cr = 128 gives 1.0, which is 255 in all three
      // channels.
      const double Y = (p.Luma(x, y) - 16) / 219.0;
      const double cb = (p.Chroma(x / 2, y / 2, 0) - 128) / 224.0;
      const double cr = (p.Chroma(x / 2, y / 2, 1) - 128) / 224.0;
      const double rgbValues[3] = {Y + 1.5748 * cr, Y - 0.1873 * cb - 0.4681 * cr, Y + 1.8556 * cb};
      for (int c = 0; c < 3; ++c) {
        rgb[(std::size_t{y} * p.width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(rgbValues[c] * 255.0), 0L, 255L));
      }
    }
  }
  return rgb;
}

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Mismatched or empty inputs score 0, and identical ones are capped at 99. Otherwise the score
  // is 10 * log10(255^2 / MSE), so an MSE of 65.025 gives 30 dB.
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void SessionTest::SetUp() {
  GpuTest::SetUp();
  ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
  // Config, data, the disk audio file and the settings file all live under this fresh directory,
  // so TearDown's remove_all clears them.
  std::string tmpl = (fs::temp_directory_path() / "quillon-client-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  home_ = tmpl;
  setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  // The disk driver writes playback to a file instead of a device.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (home_ / "audio.raw").c_str(), 1);
  // Controller events reach the app even when its window lacks focus.
  setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
  // The engine built for tests, its discovery aimed at ports of the test's own loopback address
  // where nothing answers: the client searches as it always does, and no search leaves the machine.
  setenv("ORVANE_ENGINE", ORVANE_ENGINE_TEST_PATH, 1);
  setenv("ORVANE_TEST_DISCOVERY_TARGET", (testsupport::TestLoopbackAddress() + ":19872:19873").c_str(), 1);
  // No daily update check: it would ask the update site on the internet.
  fs::create_directories(home_ / "Quillon");
  std::ofstream(home_ / "Quillon" / "settings.json") << R"({"checkUpdates": false})";
}

void SessionTest::TearDown() {
  // Only the discovery target is unset; the next SetUp overwrites the other variables.
  unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
  fs::remove_all(home_);
  GpuTest::TearDown();
}

// Software H.264 decoding at 720 in a window, with jitter, upscaling and sharpening off, keeps the
// session path simple; the returned console is what ConnectTo takes.
orvane::RegisteredConsole SessionTest::Prepare(orvane::App& app) {
  using namespace orvane;
  app.settings.stream.codec = Codec::H264;
  app.settings.decoder = DecoderChoice::Software;
  app.settings.stream.jitter = JitterMode::Off;
  app.settings.post.upscaler = UpscalerMode::Off;
  app.settings.post.sharpening = SharpeningMode::Off;
  app.settings.display.windowMode = WindowMode::Windowed;
  app.settings.stream.resolution = 720;
  app.profile.psn.account_id = "AQIDBAUGBwg=";  // the account the console was linked with
  RegisteredConsole ps5;
  ps5.nickname = "Living room";
  ps5.mac = "a1b2c3d4e5f6";
  ps5.target = 1000100;
  // FillKeys writes both keys in place into the console's key arrays.
  sessionhost::FillKeys(ps5.regist_key.data(), ps5.rp_key.data());
  app.profile.consoles.push_back(ps5);
  return ps5;
}

}  // namespace sessiontest
