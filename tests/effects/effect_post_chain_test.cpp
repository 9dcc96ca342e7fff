// ctest: LABELS gpu TIMEOUT 300
// The effect step as the client runs it: a decoded picture through the post chain, which keeps its
// 10-bit working texture; the effects run on that texture and the output pass shows their result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_chain.h"
#include "tests/video/post_chain_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

class EffectPostChain : public postchaintest::PostChainGpuTest {};

TEST_F(EffectPostChain, EffectsRunOnTheWorkingTextureBeforeTheOutput) {
  Create(64, 36);
  const picturetest::Picture picture = picturetest::MakePicture(64, 36, false, 0);
  SetPicture(picture);
  const fs::path folder = fs::temp_directory_path() / ("fx_post_chain_effects_" + std::to_string(::getpid()) + "");
  fs::remove_all(folder);
  fs::create_directories(folder / "include");
  const fs::path data = fs::path(QUILLON_TEST_DATA_DIR) / "effects";
  fs::copy_file(data / "invert.fx", folder / "invert.fx");
  fs::copy_file(data / "include" / "common.fxh", folder / "include" / "common.fxh");

  EffectChain effects;
  ASSERT_TRUE(effects.Init(presenter_.get(), {folder},
                           std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / kShaderCompilerProgram));
  EffectsSettings settings;
  settings.enabled = true;
  settings.chain = {EffectEntry{"invert.fx", true, {}}};
  for (int i = 0; i < 600 && effects.Status(settings)[0].text == "compiling"; ++i) {
    effects.Update(settings, 64, 36, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(effects.Status(settings)[0].text, "ready");

  PostChain::FrameParams params;
  params.keepWorking = 1;
  presenter_->WaitForFrameLatency();
  pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
  ASSERT_NE(list, nullptr);
  const std::uint32_t buffer = presenter_->backBufferIndex();
  chain_.Plan(pool_, frame_, params);
  chain_.Render(list, pool_, frame_, false);
  std::uint32_t width = 0, height = 0;
  pf::GpuFormat format = pf::GpuFormat::kUnknown;
  ASSERT_TRUE(chain_.WorkingTextureInfo(width, height, format));
  ASSERT_EQ(format, pf::GpuFormat::kRgb10a2);
  EXPECT_TRUE(effects.Update(settings, width, height, 24));  // 24: the 10-bit working format's number
  effects.Apply(list, chain_);
  chain_.OutputWorking(list);
  presenter_->Present(false, nullptr, frame_.sequence);
  presenter_->WaitForGpu();
  const std::vector<std::uint8_t> shown =
      testsupport::ReadBack(*presenter_->device(), *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);

  postchaintest::ref::Image want = postchaintest::Quantise10(postchaintest::ConvertReference(picture));
  for (auto& pixel : want.pixels) {
    for (double& v : pixel) v = 1.0 - v;
  }
  // The working texture's 10 bits, the output pass's dither and its 8 bits: a few levels.
  EXPECT_LE(LargestDifference(shown, want), 3.5 / 255.0);
  effects.Release();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace orvane
