// ctest: LABELS gpu TIMEOUT 300
// Frame generation on the device (lavapipe, validation layer watching) in the loop's order: a
// picture into a surface-pool slot, the post chain into its working texture, the push, the
// generated picture drawn by the output pass and read back from the back buffer. The true middle
// picture goes the same way, so both sides carry the same conversion and output rounding.
#include "client/video/frame_gen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "tests/video/post_chain_support.h"

namespace framegentest {
namespace {

namespace pf = orvane::platform;
namespace ref = orvane::reference;
using orvane::DecodedFrame;
using orvane::FrameGen;
using orvane::PostChain;
using picturetest::Picture;

constexpr std::uint32_t kWidth = 160, kHeight = 90;

// A smooth static background with a textured square at (sx, sy) (32 x 32); `seed` changes the
// background's pattern entirely.
Picture Scene(double sx, double sy, int seed = 0) {
  Picture p = postchaintest::FlatPicture(kWidth, kHeight, 16, 128, 128);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      double v = 110 + 50 * std::sin((x + 13.0 * seed) / (6.0 + seed)) * std::cos((y + 7.0 * seed) / (5.0 + 2 * seed));
      const double dx = x - sx, dy = y - sy;
      if (dx >= 0 && dx < 32 && dy >= 0 && dy < 32) v = 150 + 60 * std::sin(dx / 3.0) * std::cos(dy / 4.0);
      p.luma[y * kWidth + x] = static_cast<std::uint8_t>(std::lround(v));
    }
  return p;
}

// Another scene after a cut: bright, with detail everywhere, unrelated to any Scene.
Picture Noise(unsigned seed) {
  Picture p = postchaintest::FlatPicture(kWidth, kHeight, 16, 128, 128);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(140, 235);
  for (std::uint8_t& v : p.luma) v = static_cast<std::uint8_t>(value(random));
  return p;
}

struct Error {
  double meanSquared = 0;
  double Psnr() const { return meanSquared > 1e-12 ? 10 * std::log10(1 / meanSquared) : 99; }
};

Error ErrorOf(const ref::Image& a, const ref::Image& b) {
  Error e;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) e.meanSquared += std::pow(a.pixels[i][c] - b.pixels[i][c], 2) / 3;
  e.meanSquared /= double(a.pixels.size());
  return e;
}

ref::Image Blend(const ref::Image& a, const ref::Image& b) {
  ref::Image out = a;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) out.pixels[i][c] = (a.pixels[i][c] + b.pixels[i][c]) / 2;
  return out;
}

class FrameGenTest : public postchaintest::PostChainGpuTest {
 protected:
  void SetUp() override {
    PostChainGpuTest::SetUp();
    Create(kWidth, kHeight);
    ASSERT_TRUE(surfaces_.Init(*presenter_->device()));
    ASSERT_TRUE(surfaces_.Ensure(kWidth, kHeight, false));
    ASSERT_TRUE(frameGen_.Create(chain_));
  }
  void TearDown() override {
    frameGen_.Release();
    surfaces_.Release();
    PostChainGpuTest::TearDown();
  }

  // What one loop iteration does with a new picture.
  struct Step {
    bool push = true;
    bool sceneCutDetect = true;
    bool hardwareFlow = false;
    std::uint64_t flowFenceValue = 0;
    std::optional<float> t;  // generate at this phase
    bool extrapolate = false;
    bool truth = false;     // keep it as the quality bench's true picture
    bool evaluate = false;  // evaluate the generated picture against the true one

    Step& NotPushed() { return push = false, *this; }
    Step& WithoutCutTest() { return sceneCutDetect = false, *this; }
    Step& Hardware(bool allowed, std::uint64_t fence) { return hardwareFlow = allowed, flowFenceValue = fence, *this; }
    Step& At(float phase, bool after = false) { return t = phase, extrapolate = after, *this; }
    Step& Truth() { return truth = true, *this; }
    Step& Evaluate() { return evaluate = true, *this; }
    Step& InSlot(std::uint32_t s) { return slot = s, *this; }
    std::optional<std::uint32_t> slot;  // the record names this slot instead of the picture's
  };

  // The picture as the next sequence number into the next pool slot; returns what the window
  // shows afterwards: the generated picture when one was asked for, else the picture itself.
  ref::Image Frame(const Picture& picture, const Step& step) {
    ++sequence_;
    DecodedFrame frame;
    frame.slot = std::uint32_t(sequence_ % orvane::VideoSurfacePool::kSlotCount);
    frame.sequence = sequence_;
    frame.width = picture.width;
    frame.height = picture.height;
    frame.flowFenceValue = step.flowFenceValue;
    pf::GpuDevice& device = *presenter_->device();
    postchaintest::Upload(device, *surfaces_.slot(frame.slot).y, 0, picture.luma.data(), pf::kGpuStateCommon,
                          pf::kGpuStateCommon);
    postchaintest::Upload(device, *surfaces_.slot(frame.slot).uv, 0, picture.chroma.data(), pf::kGpuStateCommon,
                          pf::kGpuStateCommon);
    if (step.hardwareFlow) UploadHardwareFlow(frame.slot);

    PostChain::FrameParams params;
    params.keepWorking = 1;
    const PostChain::PoolView view = PostChain::ViewOf(surfaces_);
    presenter_->WaitForFrameLatency();
    pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
    const std::uint32_t buffer = presenter_->backBufferIndex();
    chain_.Plan(view, PostChain::FrameOf(frame), params);
    chain_.Render(list, view, PostChain::FrameOf(frame), false);
    if (step.truth) frameGen_.CaptureTruth(list);
    DecodedFrame record = frame;
    if (step.slot) record.slot = *step.slot;
    if (step.push) frameGen_.PushFrame(list, surfaces_, record, step.sceneCutDetect, step.hardwareFlow);
    hwPendingAfterPush_ = frameGen_.hwFlowPending();
    const bool generated = step.t.has_value() && frameGen_.pairValid();
    if (generated) frameGen_.Generate(list, *step.t, step.extrapolate);
    if (step.evaluate) frameGen_.EvaluateQuality(list);
    if (generated) {
      chain_.OutputFrom(list, frameGen_.OutputDescriptor());
    } else {
      chain_.OutputWorking(list);
    }
    presenter_->Present(false, nullptr, sequence_);
    presenter_->WaitForGpu();
    const std::vector<std::uint8_t> pixels =
        testsupport::ReadBack(device, *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);
    ref::Image shown{int(presenter_->width()), int(presenter_->height())};
    for (int y = 0; y < shown.height; ++y)
      for (int x = 0; x < shown.width; ++x) shown.at(x, y) = At(pixels, std::uint32_t(x), std::uint32_t(y));
    return shown;
  }

  // The decoder's optical flow for the square moving from (56, 28) to (64, 32): (8, 4) pixels
  // forward where it was, the opposite backward where it is, 0 elsewhere; at the pool's half size
  // in 1/32 pixel, with cost 0.
  void UploadHardwareFlow(std::uint32_t slot) {
    const std::uint32_t w = (kWidth + 1) / 2, h = (kHeight + 1) / 2;
    for (int d = 0; d < 2; ++d) {
      if (!surfaces_.slot(slot).flow[d]) continue;
      const int left = d == 0 ? 28 : 32, top = d == 0 ? 14 : 16;
      std::vector<std::int16_t> vectors(std::size_t(w) * h * 2, 0);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          if (int(x) < left || int(x) >= left + 16 || int(y) < top || int(y) >= top + 16) continue;
          vectors[(std::size_t(y) * w + x) * 2] = std::int16_t((d == 0 ? 8 : -8) * 32);
          vectors[(std::size_t(y) * w + x) * 2 + 1] = std::int16_t((d == 0 ? 4 : -4) * 32);
        }
      std::vector<std::uint8_t> costs(std::size_t(w) * h, 0);
      pf::GpuDevice& device = *presenter_->device();
      postchaintest::Upload(device, *surfaces_.slot(slot).flow[d], 0,
                            reinterpret_cast<const std::uint8_t*>(vectors.data()), pf::kGpuStateCommon,
                            pf::kGpuStateCommon);
      postchaintest::Upload(device, *surfaces_.slot(slot).cost[d], 0, costs.data(), pf::kGpuStateCommon,
                            pf::kGpuStateCommon);
    }
  }

  orvane::VideoSurfacePool surfaces_;
  FrameGen frameGen_;
  std::uint64_t sequence_ = 0;
  bool hwPendingAfterPush_ = false;
};

TEST_F(FrameGenTest, MovingSquareIsInterpolatedToTheMiddle) {
  // The square moves (8, 4) pixels per picture; the true middle picture has it half-way.
  const ref::Image truth = Frame(Scene(60, 30), Step().NotPushed());
  const ref::Image before = Frame(Scene(56, 28), Step().NotPushed());
  const ref::Image after = Frame(Scene(64, 32), Step().NotPushed());

  Frame(Scene(56, 28), Step().At(0.5f));
  EXPECT_FALSE(frameGen_.pairValid()) << "one picture makes no pair";
  for (bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware flow" : "shader flow");
    if (hardware) Frame(Scene(56, 28), Step());
    const ref::Image generated = Frame(Scene(64, 32), Step().Hardware(hardware, hardware ? 1 : 0).At(0.5f));
    ASSERT_TRUE(frameGen_.pairValid());
    EXPECT_EQ(hwPendingAfterPush_, hardware);
    EXPECT_EQ(frameGen_.hwFlowUsed(), hardware);
    const Error got = ErrorOf(generated, truth);
    const Error repeat = ErrorOf(before, truth), blend = ErrorOf(Blend(before, after), truth);
    std::printf("%s: generated %.2f dB, repeat %.2f dB, blend %.2f dB\n", hardware ? "hardware" : "shader", got.Psnr(),
                repeat.Psnr(), blend.Psnr());
    EXPECT_GT(got.Psnr(), std::max(repeat.Psnr(), blend.Psnr()) + 3.0);
    EXPECT_GT(got.Psnr(), 34.0);

    // Half a step beyond the current picture the square is a quarter further on. Extrapolation
    // only fetches the current picture along the backward flow, so a leading edge cannot move
    // ahead: with exact flow it still beats repeating the picture; with the searched flow it at
    // least stays close to the current picture.
    const ref::Image ahead = Frame(Scene(68, 34), Step().NotPushed());
    const ref::Image extrapolated = Frame(Scene(64, 32), Step().NotPushed().At(0.5f, true));
    const Error still = ErrorOf(after, ahead), moved = ErrorOf(extrapolated, ahead);
    std::printf("extrapolated %.2f dB, repeat %.2f dB\n", moved.Psnr(), still.Psnr());
    if (hardware) {
      EXPECT_GT(moved.Psnr(), still.Psnr() + 2.0);
    }
    EXPECT_GT(ErrorOf(extrapolated, after).Psnr(), 20.0);
  }
}

TEST_F(FrameGenTest, SceneCutShowsTheNearerPictureUnblended) {
  const ref::Image first = Frame(Scene(20, 20, 0), Step());
  for (auto [t, nearer] : {std::pair{0.3f, 0}, std::pair{0.7f, 1}}) {
    SCOPED_TRACE(t);
    // Each round pushes the first picture again, then an unrelated one.
    Frame(Scene(20, 20, 0), Step());
    const ref::Image second = Frame(Noise(4), Step().NotPushed());
    const ref::Image generated = Frame(Noise(4), Step().At(t));
    EXPECT_GT(ErrorOf(generated, nearer == 0 ? first : second).Psnr(), 45.0);
  }
  // With the test off, the same pair is blended along its (poor) flow instead.
  Frame(Scene(20, 20, 0), Step().WithoutCutTest());
  const ref::Image blended = Frame(Noise(4), Step().WithoutCutTest().At(0.3f));
  EXPECT_LT(ErrorOf(blended, first).Psnr(), 45.0);
}

TEST_F(FrameGenTest, StaticPictureStaysIdentical) {
  const ref::Image still = Frame(Scene(40, 40), Step().NotPushed());
  ref::Image generated;
  // Pushes without a generation between them run the scene test on the same buffer twice.
  for (int i = 0; i < 3; ++i) Frame(Scene(40, 40), Step());
  generated = Frame(Scene(40, 40), Step().At(0.5f));
  EXPECT_GT(ErrorOf(generated, still).Psnr(), 50.0);
  const ref::Image extrapolated = Frame(Scene(40, 40), Step().At(0.5f, true));
  EXPECT_GT(ErrorOf(extrapolated, still).Psnr(), 50.0);
}

TEST_F(FrameGenTest, QualityIsReadOncePerEvaluation) {
  std::array<float, FrameGen::kQualityTiles> tiles{};
  EXPECT_FALSE(frameGen_.ReadQuality(tiles)) << "nothing evaluated yet";
  Frame(Scene(56, 28), Step());
  Frame(Scene(60, 30), Step().NotPushed().Truth());
  const ref::Image generated = Frame(Scene(64, 32), Step().At(0.5f).Evaluate());
  ASSERT_TRUE(frameGen_.ReadQuality(tiles));
  EXPECT_FALSE(frameGen_.ReadQuality(tiles)) << "one result per evaluation";
  double sum = 0;
  for (float e : tiles) {
    EXPECT_GE(e, 0.0f);
    sum += e;
  }
  // The grid's tiles are 5 x 5 pixels and cover the picture: their mean is the whole picture's
  // error, which the output pass's 8-bit rounding and dither change only slightly.
  const ref::Image truth = Frame(Scene(60, 30), Step().NotPushed());
  const double whole = ErrorOf(generated, truth).meanSquared;
  EXPECT_NEAR(sum / tiles.size(), whole, 0.05 * whole);
  EXPECT_GT(sum, 0.0);
}

TEST_F(FrameGenTest, HardwareFlowOnlyForConsecutivePicturesThatHaveIt) {
  struct Case {
    const char* name;
    bool allowed;
    std::uint64_t fence;
    std::uint64_t skip;   // sequence numbers left out before the picture
    bool noFlowTextures;  // the picture's pool slot lacks them
    bool pending;
  };
  const Case cases[] = {
      {"consecutive with flow", true, 1, 0, false, true},         {"not allowed", false, 1, 0, false, false},
      {"no flow for the picture", true, 0, 0, false, false},      {"a picture was skipped", true, 1, 1, false, false},
      {"the slot has no flow textures", true, 1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame(Scene(10, 10), Step());
    sequence_ += c.skip;
    if (c.noFlowTextures) surfaces_.slot(std::uint32_t((sequence_ + 1) % 4)).flow[1].reset();
    Frame(Scene(12, 11), Step().Hardware(c.allowed, c.fence).At(0.5f));
    EXPECT_EQ(hwPendingAfterPush_, c.pending);
    EXPECT_TRUE(frameGen_.pairValid());
    EXPECT_FALSE(frameGen_.hwFlowPending()) << "converted by the generation";
  }
}

TEST_F(FrameGenTest, RecordWithoutAPictureOrAResetStartsANewPair) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Frame(Scene(10, 10), Step());
    Frame(Scene(12, 11), Step());
    ASSERT_TRUE(frameGen_.pairValid());
    if (round == 0) {
      Frame(Scene(14, 12), Step().InSlot(orvane::VideoSurfacePool::kSlotCount));
    } else if (round == 1) {
      const std::uint32_t empty = std::uint32_t((sequence_ + 2) % orvane::VideoSurfacePool::kSlotCount);
      surfaces_.slot(empty).y.reset();
      Frame(Scene(14, 12), Step().InSlot(empty));
      ASSERT_TRUE(surfaces_.Ensure(kWidth, kHeight + 2, false));  // every slot anew
      ASSERT_TRUE(surfaces_.Ensure(kWidth, kHeight, false));
    } else {
      frameGen_.ResetPair();
    }
    EXPECT_FALSE(frameGen_.pairValid());
    Frame(Scene(16, 13), Step());
    EXPECT_FALSE(frameGen_.pairValid()) << "the first picture after it makes no pair";
  }
}

TEST_F(FrameGenTest, AnySizeGetsItsPyramidAndAFreshPair) {
  struct Case {
    std::uint32_t width, height;
    const char* line;
  };
  const Case cases[] = {
      {33, 17, "Frame generation: flow 17x9 (5 levels), frames 33x17"},
      {1, 1, "Frame generation: flow 1x1 (5 levels), frames 1x1"},
      {kWidth, kHeight, "Frame generation: flow 80x45 (5 levels), frames 160x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(surfaces_.Ensure(c.width, c.height, false));
    const Picture picture = postchaintest::FlatPicture(c.width, c.height, 120, 110, 150);
    const ref::Image shown = Frame(picture, Step().At(0.5f));
    EXPECT_FALSE(frameGen_.pairValid()) << "a new size starts a new pair";
    EXPECT_EQ(log_.CountExact(c.line), 1);
    EXPECT_GT(ErrorOf(Frame(picture, Step().At(0.5f)), shown).Psnr(), 50.0);
    EXPECT_TRUE(frameGen_.pairValid());
  }
}

}  // namespace
}  // namespace framegentest
