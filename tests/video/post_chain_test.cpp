// ctest: LABELS gpu TIMEOUT 300
// The post chain on the GPU layer (lavapipe, validation layer watching): decoded planes through
// each scaler and sharpener plan and the output pass into an offscreen back buffer, read back and
// held against the double-precision reference path; reuse, the direct path, the copies for the
// effect chain, HDR output and odd inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/video/post_chain_support.h"

namespace postchaintest {
namespace {

using namespace orvane::post_chain;
using orvane::GpuMark;

constexpr double kLevel = 1.0 / 255.0;

// Bilinear resampling as a texture sampler does it (texel centres, clamped edges).
ref::Image Bilinear(const ref::Image& src, int width, int height) {
  ref::Image out(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double sx = (x + 0.5) * src.width / width - 0.5, sy = (y + 0.5) * src.height / height - 0.5;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 3; ++c) {
        out.at(x, y)[c] = (src.Clamped(x0, y0)[c] * (1 - fx) + src.Clamped(x0 + 1, y0)[c] * fx) * (1 - fy) +
                          (src.Clamped(x0, y0 + 1)[c] * (1 - fx) + src.Clamped(x0 + 1, y0 + 1)[c] * fx) * fy;
      }
    }
  return out;
}

class PostChainTest : public PostChainGpuTest {};

// Every scaler and sharpener plan of `picture` in a 96 x 72 window against the reference path:
// conversion, the working textures' 10 bits, the scaler and sharpener references, the output
// pass (8 bits with a dither of one level).
void ExpectPlansMatchTheReferencePath(PostChainGpuTest& test, const Picture& picture) {
  test.SetPicture(picture);
  const Letterbox box = ComputeLetterbox(96, 72, picture.width, picture.height);
  const int w = int(box.width), h = int(box.height);
  const ref::Image converted = ConvertReference(picture);
  const ref::Image working = Quantise10(converted);
  const float nisSharpness = 0.5f;

  struct Case {
    const char* name;
    std::uint32_t upscaler, sharpening;
    float sharpness;
    std::uint8_t keepWorking;
    ref::Image want;
    double tolerance;  // largest difference in 8-bit levels; the mean stays within 1
  };
  const ref::Image easu = Quantise10(ref::Easu(working, w, h));
  const ref::Image lanczos = Quantise10(ref::Lanczos3(working, w, h));
  const Case cases[] = {
      // The direct path samples the planes straight into the letterbox.
      {"direct", kUpscalerOff, kSharpeningOff, 0, 0, Bilinear(converted, w, h), 3},
      {"converted, bilinear output", kUpscalerOff, kSharpeningOff, 0, 1, Bilinear(working, w, h), 3},
      {"FSR 1", kUpscalerFsr1, kSharpeningOff, 0, 0, easu, 4},
      {"FSR 1 + RCAS", kUpscalerFsr1, kSharpeningRcas, 0.5f, 0, Quantise10(ref::Rcas(easu, 0.5)), 5},
      {"NIS", kUpscalerNis, kSharpeningOff, nisSharpness, 0,
       ref::Nis(working,
                orvane::NisSetup(nisSharpness, orvane::NisInput::Sdr, picture.width, picture.height, box.width,
                                 box.height),
                false),
       4},
      {"Lanczos-3", kUpscalerLanczos, kSharpeningOff, 0, 0, lanczos, 4},
      {"Lanczos-3 + CAS", kUpscalerLanczos, kSharpeningCas, 0.5f, 0, Quantise10(ref::Cas(lanczos, 0.5)), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParams params;
    params.upscaler = c.upscaler;
    params.sharpening = c.sharpening;
    params.sharpness = c.sharpness;
    params.keepWorking = c.keepWorking;
    const std::vector<std::uint8_t> pixels = test.DrawFrame(params);
    ASSERT_TRUE(test.chain_.plan().valid);
    EXPECT_EQ(test.chain_.plan().params.upscaler, c.upscaler);
    EXPECT_EQ(test.chain_.plan().letterbox.y, box.y);
    // The GPU's single precision and its sampler's interpolation move the converted picture by a
    // 10-bit code here and there; scalers with negative lobes and sharpeners enlarge that.
    const PostChainGpuTest::Difference d = test.Compare(pixels, c.want);
    EXPECT_LE(d.largest, c.tolerance * kLevel);
    EXPECT_LE(d.mean, kLevel);
    // Outside the letterbox the clear colour stays.
    for (std::uint32_t y : {0u, box.y - 1, box.y + box.height, 71u}) {
      EXPECT_EQ(test.At(pixels, 50, y), (ref::Rgb{0, 0, 1})) << y;
    }
  }
}

// 64 x 36 into a 96 x 72 window: letterbox 96 x 54 at (0, 9).
TEST_F(PostChainTest, EachPlanMatchesTheReferencePath) {
  Create(96, 72);
  ExpectPlansMatchTheReferencePath(*this, picturetest::MakePicture(64, 36, false, 3));
  EXPECT_EQ(chain_.plan().letterbox.y, 9u);
}

// Pictures the test encoder made and the decoder transform decoded, 8-bit H.264 and 10-bit HEVC.
TEST_F(PostChainTest, DecodedTestEncoderPicturesThroughEachPlan) {
  Create(96, 72);
  for (int format : {0, 3}) {
    SCOPED_TRACE(format);
    const bool tenBit = format == 3;
    auto encoder = picturetest::SoftwareEncoder(format, 64, 40);
    picturetest::TransformRunner runner(format != 0);
    std::vector<picturetest::Decoded> out;
    for (int i = 0; i < 2 && out.empty(); ++i) {
      ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, picturetest::MakePicture(64, 40, tenBit, 7), i == 0), out),
                pf::TransformResult::Ok);
    }
    ASSERT_FALSE(out.empty());
    const Picture decoded = out[0].Displayed();
    ASSERT_EQ(decoded.width, 64u);
    ASSERT_EQ(decoded.tenBit, tenBit);
    ExpectPlansMatchTheReferencePath(*this, decoded);
  }
}

// The surface pool's slots and records as the App hands them over.
TEST_F(PostChainTest, ReadsTheSurfacePoolsSlots) {
  Create(64, 36);
  orvane::VideoSurfacePool pool;
  ASSERT_TRUE(pool.Init(*presenter_->device()));
  // An 8-bit pool, then a 10-bit one (a new generation the chain must bind again).
  for (auto [tenBit, slot] : {std::pair{false, 1u}, std::pair{true, 3u}}) {
    SCOPED_TRACE(tenBit);
    const std::uint32_t w = 64, h = 36;
    ASSERT_TRUE(pool.Ensure(w, h, tenBit));
    const Picture picture = picturetest::MakePicture(w, h, tenBit, int(slot));
    Upload(*presenter_->device(), *pool.slot(slot).y, 0, picture.luma.data(), pf::kGpuStateCommon,
           pf::kGpuStateCommon);
    Upload(*presenter_->device(), *pool.slot(slot).uv, 0, picture.chroma.data(), pf::kGpuStateCommon,
           pf::kGpuStateCommon);
    orvane::DecodedFrame decoded;
    decoded.slot = slot;
    decoded.sequence = slot;
    decoded.width = w;
    decoded.height = h;
    decoded.bitDepth = tenBit ? 10 : 8;
    pool_ = PostChain::ViewOf(pool);
    frame_ = PostChain::FrameOf(decoded);
    EXPECT_EQ(pool_.generation, pool.generation());
    const std::vector<std::uint8_t> pixels = DrawFrame(FrameParams{});
    ASSERT_TRUE(chain_.plan().direct);
    EXPECT_LE(LargestDifference(pixels, ConvertReference(picture)), 3 * kLevel);
  }
  presenter_->WaitForGpu();
  pool.Release();
}

TEST_F(PostChainTest, ARepeatedFrameReusesTheWorkingTexture) {
  Create(96, 72);
  SetPicture(picturetest::MakePicture(64, 36, false, 1));
  FrameParams params;
  params.upscaler = kUpscalerLanczos;
  params.sharpening = kSharpeningRcas;
  params.sharpness = 0.3f;
  const std::vector<std::uint8_t> first = DrawFrame(params);
  EXPECT_TRUE(chain_.needsRender());
  std::uint32_t width = 0, height = 0;
  pf::GpuFormat format = pf::GpuFormat::kUnknown;
  ASSERT_TRUE(chain_.WorkingTextureInfo(width, height, format));
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(height, 54u);
  EXPECT_EQ(format, pf::GpuFormat::kRgb10a2);
  EXPECT_EQ(chain_.outputSlot(), static_cast<std::int32_t>(PostChain::kSlotSharpened));

  // The same picture with the same settings: nothing recorded but the output pass, same result
  // (the dither pattern moves with the frame counter, hence one level).
  const std::vector<std::uint8_t> again = DrawFrame(params);
  EXPECT_FALSE(chain_.needsRender());
  double largest = 0;
  for (std::uint32_t y = 9; y < 63; ++y)
    for (std::uint32_t x = 0; x < 96; ++x)
      for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(At(first, x, y)[c] - At(again, x, y)[c]));
  EXPECT_LE(largest, 1.01 * kLevel);

  // Any change of setting or picture renders again.
  params.sharpness = 0.4f;
  DrawFrame(params);
  EXPECT_TRUE(chain_.needsRender());
  ++frame_.sequence;
  DrawFrame(params);
  EXPECT_TRUE(chain_.needsRender());
  // Marks 1..3 around the passes and 12..4 around the output pass were written.
  for (int i = 0; i < 3; ++i) DrawFrame(params);
  EXPECT_GE(presenter_->TimestampMs(GpuMark::kConverted, GpuMark::kSharpened), 0.0f);
  EXPECT_GE(presenter_->TimestampMs(GpuMark::kOutputStart, GpuMark::kOutputEnd), 0.0f);
}

TEST_F(PostChainTest, TheDirectPathLeavesNoWorkingTexture) {
  Create(64, 36);
  const Picture picture = picturetest::MakePicture(64, 36, false, 2);
  SetPicture(picture);
  FrameParams params;
  params.cleanup = kCleanupDeband;
  params.cleanupStrength = 0.0f;
  const std::vector<std::uint8_t> pixels = DrawFrame(params, false);  // OutputWorking draws nothing more
  ASSERT_TRUE(chain_.plan().direct);
  std::uint32_t width = 0, height = 0;
  pf::GpuFormat format;
  EXPECT_FALSE(chain_.WorkingTextureInfo(width, height, format));
  EXPECT_EQ(chain_.outputSlot(), -1);
  // Debanding at strength 0 adds no grain but still moves each of Y, Cb, Cr by less than 0.002
  // per pass where the neighbourhood is that flat: two passes through the matrix, the dither and
  // the rounding make 5 levels at most.
  EXPECT_LE(LargestDifference(pixels, ConvertReference(picture)), 5 * kLevel);
}

TEST_F(PostChainTest, TheEffectChainCopiesOutOfAndIntoTheWorkingTexture) {
  Create(64, 36);
  SetPicture(picturetest::MakePicture(64, 36, false, 0));
  FrameParams params;
  params.keepWorking = 1;
  pf::GpuDevice& device = *presenter_->device();
  std::unique_ptr<pf::GpuResource> copy, green;
  ASSERT_EQ(device.CreateTexture({64, 36, pf::GpuFormat::kRgb10a2, pf::kGpuResourceNone}, pf::kGpuStateCopyDest, copy),
            pf::kGpuOk);
  ASSERT_EQ(device.CreateTexture({64, 36, pf::GpuFormat::kRgb10a2, pf::kGpuResourceNone}, pf::kGpuStateCommon, green),
            pf::kGpuOk);
  std::vector<std::uint32_t> greenTexels(64 * 36, 1023u << 10 | 3u << 30);
  Upload(device, *green, 0, reinterpret_cast<const std::uint8_t*>(greenTexels.data()), pf::kGpuStateCommon,
         pf::kGpuStateCopySource);

  presenter_->WaitForFrameLatency();
  pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
  std::uint32_t buffer = presenter_->backBufferIndex();
  chain_.Plan(pool_, frame_, params);
  chain_.Render(list, pool_, frame_, false);
  chain_.CopyWorkingTo(list, *copy);
  chain_.CopyIntoWorking(list, *green);
  chain_.OutputWorking(list);
  presenter_->Present(false, nullptr, 1);
  presenter_->WaitForGpu();

  std::vector<std::uint8_t> shown =
      testsupport::ReadBack(device, *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);
  EXPECT_EQ(At(shown, 10, 10), (ref::Rgb{0, 1, 0}));
  // The copy holds the converted picture.
  std::vector<std::uint8_t> copied = testsupport::ReadBack(device, *copy, pf::kGpuStateCopyDest);
  const ref::Image want = Quantise10(ConvertReference(picturetest::MakePicture(64, 36, false, 0)));
  std::uint32_t word;
  std::memcpy(&word, &copied[(5 * 64 + 7) * 4], 4);
  EXPECT_NEAR((word & 1023) / 1023.0, want.at(7, 5)[0], 1.5 / 1023.0);
}

TEST_F(PostChainTest, OddAndMismatchedPicturesPlanSafely) {
  Create(96, 72);
  // A frame whose size is not the pool's plans nothing and draws nothing.
  SetPicture(picturetest::MakePicture(64, 36, false, 0));
  frame_.width = 32;
  FrameParams params;
  params.upscaler = kUpscalerFsr1;
  std::vector<std::uint8_t> pixels = DrawFrame(params);
  EXPECT_FALSE(chain_.plan().valid);
  EXPECT_EQ(At(pixels, 48, 36), (ref::Rgb{0, 0, 1}));
  frame_.width = 64;
  frame_.slot = 9;
  DrawFrame(params);
  EXPECT_FALSE(chain_.plan().valid);

  // Tiny and odd sizes through every scaler and sharpener: the validation layer and the
  // sanitizers watch the writes.
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {5u, 3u}}) {
    SetPicture(FlatPicture(w, h, 126, 128, 128));
    for (std::uint32_t upscaler : {kUpscalerFsr1, kUpscalerNis, kUpscalerLanczos}) {
      for (std::uint32_t sharpening : {kSharpeningOff, kSharpeningRcas, kSharpeningCas}) {
        params.upscaler = upscaler;
        params.sharpening = sharpening;
        params.sharpness = 1.0f;
        pixels = DrawFrame(params);
        ASSERT_TRUE(chain_.plan().valid);
        // A flat grey stays grey (luma 126 is about 0.5).
        const auto& box = chain_.plan().letterbox;
        ref::Rgb centre = At(pixels, box.x + box.width / 2, box.y + box.height / 2);
        EXPECT_NEAR(centre[1], (126 - 16) / 219.0, 3 * kLevel) << w << "x" << h << " " << upscaler;
      }
    }
  }
}

TEST_F(PostChainTest, SdrPicturesOnAnHdr10SwapChainArePqEncoded) {
  Create(64, 36, true);
  ASSERT_EQ(presenter_->swapChain()->Format(), pf::GpuFormat::kRgb10a2);
  const Picture picture = picturetest::MakePicture(64, 36, false, 5);
  SetPicture(picture);
  FrameParams params;
  params.sdrWhiteNits = 240;
  const ref::Image converted = ConvertReference(picture);
  for (std::uint8_t keepWorking : {0, 1}) {
    params.keepWorking = keepWorking;
    const std::vector<std::uint8_t> pixels = DrawFrame(params);
    ref::Image want = converted;
    for (ref::Rgb& p : want.pixels) p = ref::SdrToHdr10(p, 240);
    // PQ is steep near black: a 10-bit working step moves it by up to a few 10-bit codes.
    EXPECT_LE(LargestDifference(pixels, want), 4.0 / 1023.0) << int(keepWorking);
  }
}

TEST_F(PostChainTest, PqPicturesOnAnSdrSwapChainRollOffToSdr) {
  // Flat 10-bit PQ pictures: PQ is so steep that the sampler's interpolation of a gradient would
  // swamp the comparison, a flat patch compares the encoding alone.
  Create(32, 16);
  const double peakNits = ref::PqDecode((723 - 64) / 876.0) * 10000.0;  // about 1000 nits
  struct Case {
    const char* name;
    int y, cb, cr;
  };
  const Case cases[] = {
      {"white at the content peak", 723, 512, 512},  // comes out as SDR white
      {"grey near 200 nits", 572, 512, 512},
      {"dark grey", 327, 512, 512},
      {"colour", 500, 420, 600},
      {"saturated colour above the knee", 650, 380, 700},
  };
  FrameParams params;
  params.contentPeakNits = static_cast<float>(peakNits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture picture = FlatPicture(32, 16, c.y, c.cb, c.cr, true);
    SetPicture(picture);
    frame_.colour.transfer = kTransferPq;
    ref::Rgb pq = ref::YcbcrToRgb(c.y / 1020.0, c.cb / 1020.0, c.cr / 1020.0, ref::YcbcrMatrix::Bt709, false);
    for (double& v : pq) v = std::clamp(v, 0.0, 1.0);
    const ref::Rgb want = ref::PqToSdr(pq, peakNits);
    for (std::uint8_t keepWorking : {0, 1}) {
      params.keepWorking = keepWorking;
      const std::vector<std::uint8_t> pixels = DrawFrame(params);
      EXPECT_TRUE(chain_.plan().hdrContent);
      // The working texture's 10 bits cost up to one more level.
      const double tolerance = (keepWorking ? 3 : 2) * kLevel;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(At(pixels, 16, 8)[k], want[k], tolerance) << int(keepWorking);
    }
    if (c.y == 723) {
      for (double v : want) EXPECT_NEAR(v, 1.0, 1e-6);
    }
  }
}

TEST_F(PostChainTest, ATransparentOverlayLeavesThePicture) {
  Create(64, 36, true);
  SetPicture(FlatPicture(64, 36, 180, 100, 150));
  FrameParams params;
  params.sdrWhiteNits = 200;
  const std::vector<std::uint8_t> plain = DrawFrame(params);

  presenter_->WaitForFrameLatency();
  pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
  std::uint32_t buffer = presenter_->backBufferIndex();
  chain_.Plan(pool_, frame_, params);
  chain_.Render(list, pool_, frame_, true);
  chain_.BeginOverlayTarget(list);
  chain_.ComposeOverlay(list, 200);
  presenter_->Present(false, nullptr, 2);
  presenter_->WaitForGpu();
  const std::vector<std::uint8_t> composed =
      testsupport::ReadBack(*presenter_->device(), *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);
  EXPECT_EQ(composed, plain);
}

}  // namespace
}  // namespace postchaintest
