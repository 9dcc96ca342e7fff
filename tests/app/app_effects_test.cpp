// ctest: LABELS display TIMEOUT 300
// The user's effects on a live stream: the App in process, the real engine beside it, the simulated
// console on loopback. With an effect that inverts the colours in the chain the screen shows the
// console's picture inverted; with effects switched off, the picture as it comes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/app/client_session_support.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sessiontest;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

constexpr char kInvert[] = R"(texture BackBufferTex : COLOR;
sampler BackBuffer { Texture = BackBufferTex; };

void FullscreenVS(in uint id : SV_VertexID, out float4 position : SV_Position, out float2 texcoord : TEXCOORD)
{
	texcoord.x = (id == 2) ? 2.0 : 0.0;
	texcoord.y = (id == 1) ? 2.0 : 0.0;
	position = float4(texcoord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

float4 InvertPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 c = tex2D(BackBuffer, uv);
	return float4(1.0 - c.rgb, c.a);
}

technique Invert
{
	pass { VertexShader = FullscreenVS; PixelShader = InvertPS; }
}
)";

// What the X server shows in the window's area, as 8-bit RGB (at the end: it needs Xlib).
std::vector<std::uint8_t> CaptureWindow(SDL_Window* window);

class AppEffects : public SessionTest {};

TEST_F(AppEffects, InvertEffectShowsTheConsolePictureInvertedAndOffShowsItPlain) {
  testsupport::ClientLogCapture log;
  // The effect where the user keeps effects: the data folder's "effects".
  const fs::path effects = home_ / "Quillon" / "effects";
  fs::create_directories(effects);
  std::ofstream(effects / "invert.fx") << kInvert;

  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 3);
  std::unique_ptr<TestEncoder> encoder = picturetest::SoftwareEncoder(0, kWidth, kHeight);
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < 40; ++i) units.push_back(picturetest::Encode(*encoder, source, i == 0));
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());

  App app;
  ASSERT_TRUE(app.Init()) << "start-up failed";
  const RegisteredConsole ps5 = Prepare(app);
  app.settings.effects.enabled = true;
  app.settings.effects.chain = {EffectEntry{"invert.fx", true, {}}};
  app.Connect(ps5, address, nullptr);
  ASSERT_NE(app.session, nullptr) << app.noticeText;
  ASSERT_TRUE(FrameUntil(app, [&] { return app.session->state() != ove::SessionState::Connecting; }));
  ASSERT_EQ(app.session->state(), ove::SessionState::Connected) << app.session->ErrorText() << "\n" << log.All();

  // The console sends its picture at its pace; the App keeps showing the last one it got.
  simconsole::SimBig big = console.stream.Big();
  std::vector<std::uint8_t> secret = console.stream.Secret();
  simconsole::SimVideoConfig video;
  video.payload_per_unit = 1000;
  simconsole::TakionServer* takion = &console.stream.Takion();
  simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                    [takion](const std::vector<std::uint8_t>& d) { takion->SendRaw(d); });
  std::size_t sent = 0;
  auto lastSend = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(FrameUntil(app, [&] {
    if (sent < units.size() && std::chrono::steady_clock::now() - lastSend > 16ms) {
      sender.SendFrame(static_cast<std::uint16_t>(sent + 1), units[sent]);
      ++sent;
      lastSend = std::chrono::steady_clock::now();
    }
    return sent == units.size() && app.heldPicture && app.current.sequence >= 20;
  })) << "no pictures shown";
  // The effect compiles in the background while the loop runs.
  ASSERT_TRUE(FrameUntil(app, [&] { return app.effects.Status(app.settings.effects)[0].text != "compiling"; }));
  ASSERT_EQ(app.effects.Status(app.settings.effects)[0].text, "ready");

  const std::vector<std::uint8_t> plain = ExpectedRgb(source);
  std::vector<std::uint8_t> inverted = plain;
  for (std::uint8_t& v : inverted) v = static_cast<std::uint8_t>(255 - v);
  // A few frames so the window shows the last present, without the first picture's hint.
  auto shown = [&] {
    app.screens.toastText.clear();
    for (int i = 0; i < 3; ++i) app.Frame();
    app.presenter.WaitForGpu();
    return CaptureWindow(app.window.handle.SdlWindow());
  };
  const std::vector<std::uint8_t> withEffect = shown();
  EXPECT_GT(Psnr(withEffect, inverted), 30.0) << "the screen does not show the picture inverted";
  EXPECT_LT(Psnr(withEffect, plain), 15.0);

  app.settings.effects.enabled = false;
  const std::vector<std::uint8_t> withoutEffect = shown();
  EXPECT_GT(Psnr(withoutEffect, plain), 30.0) << "with effects off the screen does not show the plain picture";

  app.Disconnect();
  app.Shutdown();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1);
}

}  // namespace
}  // namespace orvane

// Xlib after everything else: its macros (None, Status, Bool) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane {
namespace {

std::vector<std::uint8_t> CaptureWindow(SDL_Window* window) {
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, kWidth, kHeight, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> rgb;
  if (image != nullptr) {
    rgb.resize(std::size_t{kWidth} * kHeight * 3);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
      for (std::uint32_t col = 0; col < kWidth; ++col) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        std::uint8_t* out = &rgb[(std::size_t{row} * kWidth + col) * 3];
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

}  // namespace
}  // namespace orvane
