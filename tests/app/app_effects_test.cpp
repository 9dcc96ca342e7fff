// ctest: LABELS display TIMEOUT 300
// The user's effects on a live stream: the App in process, the real engine beside it, the simulated
// console on loopback. With an effect that inverts the colours in the chain the screen shows the
// console's picture inverted; with one that inverts where its image is white, the picture inverted
// on the image's white half once the image is in; with effects switched off, the picture as it comes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/effects/bytecode_exchange.h"
#include "tests/app/client_session_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/h264_parameter_sets.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sessiontest;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// The picture and the full-screen triangle both effects draw with.
const std::string kPictureAndTriangle = R"(texture BackBufferTex : COLOR;
sampler BackBuffer { Texture = BackBufferTex; };

void FullscreenVS(in uint id : SV_VertexID, out float4 position : SV_Position, out float2 texcoord : TEXCOORD)
{
	texcoord.x = (id == 2) ? 2.0 : 0.0;
	texcoord.y = (id == 1) ? 2.0 : 0.0;
	position = float4(texcoord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}
)";

const std::string kInvert = kPictureAndTriangle + R"(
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

// Inverts where the mask is white: halves.png is white on its left half, black on its right.
const std::string kMaskedInvert = kPictureAndTriangle + R"(
texture MaskTex < source = "halves.png"; > { Width = 2; Height = 1; Format = RGBA8; };
sampler Mask { Texture = MaskTex; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };

float4 MaskedPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 c = tex2D(BackBuffer, uv);
	return float4(lerp(c.rgb, 1.0 - c.rgb, tex2D(Mask, uv).r), c.a);
}

technique Masked
{
	pass { VertexShader = FullscreenVS; PixelShader = MaskedPS; }
}
)";

// The left or right half of an RGB capture.
std::vector<std::uint8_t> Half(const std::vector<std::uint8_t>& rgb, bool left) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const auto row = rgb.begin() + static_cast<std::ptrdiff_t>((y * kWidth + (left ? 0 : kWidth / 2)) * 3);
    out.insert(out.end(), row, row + kWidth / 2 * 3);
  }
  return out;
}

class AppEffects : public SessionTest {};

TEST_F(AppEffects, InvertEffectShowsTheConsolePictureInvertedAndOffShowsItPlain) {
  testsupport::ClientLogCapture log;
  // The effect where the user keeps effects: the data folder's "effects".
  const fs::path effects = home_ / "Quillon" / "effects";
  fs::create_directories(effects);
  std::ofstream(effects / "invert.fx") << kInvert;
  std::ofstream(effects / "masked_invert.fx") << kMaskedInvert;
  fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "tests" / "effects" / "data" / "effects" / "halves.png",
                effects / "halves.png");

  const picturetest::Picture source = picturetest::MakePicture(kWidth, kHeight, false, 3);
  const std::vector<std::vector<std::uint8_t>> units = StillStream(source, 40);
  const std::string address = testsupport::TestLoopbackAddress();
  sessionhost::Console console(address, true, testsupport::H264ParameterSets(units[0]));
  ASSERT_TRUE(console.Start());

  App app;
  app.effectCompiler =
      std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / kShaderCompilerProgram;  // as the entry point names it
  ASSERT_TRUE(app.Init()) << "start-up failed";
  const RegisteredConsole ps5 = Prepare(app);
  app.settings.effects.enabled = true;
  app.settings.effects.chain = {EffectEntry{"invert.fx", true, {}}};
  ASSERT_NO_FATAL_FAILURE(ConnectTo(app, ps5, address)) << log.All();

  // The console sends its picture at its pace; the App keeps showing the last one it got.
  PacedVideo video(console, units, 16ms);
  ASSERT_TRUE(FrameUntil(app, [&] {
    video.SendDue();
    return video.AllSent() && app.heldPicture && app.current.sequence >= 20;
  })) << "no pictures shown";
  // The effect compiles in the background while the loop runs.
  ASSERT_TRUE(FrameUntil(app, [&] { return app.effects.Status(app.settings.effects)[0].text != "compiling"; }));
  ASSERT_EQ(app.effects.Status(app.settings.effects)[0].text, "ready");

  const std::vector<std::uint8_t> plain = ExpectedRgb(source);
  std::vector<std::uint8_t> inverted = plain;
  for (std::uint8_t& v : inverted) v = static_cast<std::uint8_t>(255 - v);
  // A few frames so the window shows the last present, without the first picture's hint. No new
  // picture comes meanwhile: each frame repeats the last one, which must not run the effects again
  // over their own result (an odd and an even count of frames show the same).
  auto shown = [&](int frames = 3) {
    app.screens.toastText.clear();
    for (int i = 0; i < frames; ++i) app.Frame();
    app.presenter.WaitForGpu();
    return CaptureWindow(app.window.handle.SdlWindow(), kWidth, kHeight);
  };
  const std::vector<std::uint8_t> withEffect = shown();
  EXPECT_GT(Psnr(withEffect, inverted), 30.0) << "the screen does not show the picture inverted";
  EXPECT_LT(Psnr(withEffect, plain), 15.0);
  EXPECT_GT(Psnr(shown(1), inverted), 30.0) << "a repeated picture went through the effect twice";

  // The image's effect: set up while the stream runs, its image loaded beside the frames.
  app.settings.effects.chain = {EffectEntry{"masked_invert.fx", true, {}}};
  ASSERT_TRUE(FrameUntil(app, [&] { return app.effects.Status(app.settings.effects)[0].ready == 1; }))
      << app.effects.Status(app.settings.effects)[0].text;
  for (int frames : {3, 1}) {
    const std::vector<std::uint8_t> masked = shown(frames);
    EXPECT_GT(Psnr(Half(masked, true), Half(inverted, true)), 30.0) << "the image's white half is not inverted";
    EXPECT_GT(Psnr(Half(masked, false), Half(plain, false)), 30.0) << "the image's black half is not plain";
  }

  app.settings.effects.enabled = false;
  const std::vector<std::uint8_t> withoutEffect = shown();
  EXPECT_GT(Psnr(withoutEffect, plain), 30.0) << "with effects off the screen does not show the plain picture";

  app.Disconnect();
  app.Shutdown();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1);
}

}  // namespace
}  // namespace orvane
