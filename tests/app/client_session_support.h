// What the in-process App tests against the simulated console share: a home of their own with the
// real engine beside the App, a window on an X server of the test's own, the console's still
// picture coded as the console codes its stream, and how close a picture on screen is to another.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/host/lan_console.h"
#include "tests/support/gpu_test_env.h"
#include "tests/video/picture_support.h"

namespace sessiontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs App::Frame, as the main loop does, until `done` holds or the time is up.
inline bool FrameUntil(orvane::App& app, const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.window.PumpMessages();
    app.engine.KeepAlive();
    app.Frame();
  }
  return true;
}

// The parameter sets of an access unit, start codes included: what the console's stream
// description carries as the codec header.
inline std::vector<std::uint8_t> ParameterSets(const std::vector<std::uint8_t>& au) {
  // NAL units begin after each 00 00 01 (a four-byte start code ends the same way).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::uint8_t> header;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
    while (end > starts[n] && au[end - 1] == 0) --end;
    const int type = au[starts[n]] & 0x1f;
    if (type != 7 && type != 8) continue;
    header.insert(header.end(), {0, 0, 0, 1});
    header.insert(header.end(), au.begin() + static_cast<long>(starts[n]), au.begin() + static_cast<long>(end));
  }
  return header;
}

// BT.709 limited range to 8-bit RGB, as the picture's colour description asks.
inline std::vector<std::uint8_t> ExpectedRgb(const picturetest::Picture& p) {
  std::vector<std::uint8_t> rgb(std::size_t{p.width} * p.height * 3);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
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

inline double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A home of the test's own (settings, data, the sound file) and the real engine beside the App.
class SessionTest : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string tmpl = (fs::temp_directory_path() / "quillon-client-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (home_ / "audio.raw").c_str(), 1);
    setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    setenv("ORVANE_ENGINE", ORVANE_ENGINE_PATH, 1);
  }
  void TearDown() override {
    fs::remove_all(home_);
    GpuTest::TearDown();
  }

  // The user's choices for these tests: H.264 on the CPU decoder, the picture as it comes, and the
  // console the tests link.
  static orvane::RegisteredConsole Prepare(orvane::App& app) {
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
    sessionhost::FillKeys(ps5.regist_key.data(), ps5.rp_key.data());
    app.profile.consoles.push_back(ps5);
    return ps5;
  }

  testsupport::XvfbServer xvfb_{"640x360x24"};
  fs::path home_;
};

}  // namespace sessiontest
