// ctest: LABELS gpu TIMEOUT 300
// Each picture program run on the device (lavapipe, validation layer watching) against its
// double-precision reference on small pictures. The compute programs run under the post chain's
// root signature and heap with the constants the post chain builds; the conversion and cleanup
// programs run through the post chain itself and are read back from its working texture; the
// overlay composition draws onto an HDR10 back buffer.
#include <gtest/gtest.h>

#include <cmath>

#include "client/shaders/picture_programs.h"
#include "client/video/nis_coefficients.h"
#include "client/video/scaler_constants.h"
#include "shaders/fullscreen_tex_ps.spv.h"
#include "shaders/fullscreen_tex_vs.spv.h"
#include "tests/video/post_chain_support.h"

namespace postchaintest {
namespace {

using namespace orvane::post_chain;
using orvane::PictureProgram;

constexpr double kCode = 1.0 / 1023.0;  // one step of the 10-bit textures

std::vector<std::uint32_t> Pack10(const ref::Image& image) {
  std::vector<std::uint32_t> words;
  for (const ref::Rgb& p : image.pixels) {
    std::uint32_t w = 3u << 30;
    for (int c = 0; c < 3; ++c) w |= static_cast<std::uint32_t>(std::lround(p[c] * 1023.0)) << (10 * c);
    words.push_back(w);
  }
  return words;
}

ref::Image Unpack10(const std::vector<std::uint8_t>& bytes, int width, int height) {
  ref::Image image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    std::uint32_t w;
    std::memcpy(&w, &bytes[i * 4], 4);
    for (int c = 0; c < 3; ++c) image.pixels[i][c] = ((w >> (10 * c)) & 1023) / 1023.0;
  }
  return image;
}

double Largest(const ref::Image& a, const ref::Image& b) {
  double largest = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(a.pixels[i][c] - b.pixels[i][c]));
  return largest;
}

// Edges, a gradient and fine detail: what scalers and sharpeners react to.
ref::Image TestImage(int width, int height) {
  ref::Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double ramp = (x + y) / double(width + height);
      const double edge = x < width / 2 ? 0.15 : 0.85;
      const double detail = ((x / 2 + y / 3) % 2) * 0.2;
      image.at(x, y) = {std::clamp(0.7 * ramp + 0.1 + detail, 0.0, 1.0), edge, std::clamp(0.5 + 0.4 * std::sin(x * 0.9 + y * 0.4), 0.0, 1.0)};
    }
  return Quantise10(image);
}

class PictureProgramsTest : public PostChainGpuTest {
 protected:
  static constexpr std::uint32_t kInputSlot = 150;   // then the two NIS tables
  static constexpr std::uint32_t kOutputSlot = 160;
  static constexpr std::uint32_t kLanczosTable = 154;   // {rows, input}
  static constexpr std::uint32_t kLanczosRowsUav = 161;

  void SetUp() override {
    PostChainGpuTest::SetUp();
    Create(32, 32);
  }

  // The current picture converted (and cleaned) into the working texture, read back.
  ref::Image RenderWorking(FrameParams params) {
    params.keepWorking = 1;
    ++frame_.sequence;
    std::unique_ptr<pf::GpuResource> copy;
    EXPECT_EQ(
        presenter_->device()->CreateTexture(
            {frame_.width, frame_.height, pf::GpuFormat::kRgb10a2, pf::kGpuResourceNone}, pf::kGpuStateCopyDest, copy),
        pf::kGpuOk);
    presenter_->WaitForFrameLatency();
    pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
    chain_.Plan(pool_, frame_, params);
    chain_.Render(list, pool_, frame_, false);
    chain_.CopyWorkingTo(list, *copy);
    presenter_->Present(false, nullptr, frame_.sequence);
    presenter_->WaitForGpu();
    return Unpack10(testsupport::ReadBack(*presenter_->device(), *copy, pf::kGpuStateCopyDest), int(frame_.width),
                    int(frame_.height));
  }

  // The program over `input` into a width x height texture, with the given root constants.
  template <std::size_t N>
  ref::Image RunCompute(PictureProgram program, const std::array<std::uint32_t, N>& constants, const ref::Image& input,
                        int width, int height) {
    pf::GpuDevice& device = *presenter_->device();
    std::unique_ptr<pf::GpuResource> in, out, scaler, usm;
    std::unique_ptr<pf::GpuPipeline> pipeline;
    EXPECT_EQ(device.CreateTexture({std::uint32_t(input.width), std::uint32_t(input.height), pf::GpuFormat::kRgb10a2,
                                    pf::kGpuResourceNone},
                                   pf::kGpuStateCommon, in),
              pf::kGpuOk);
    EXPECT_EQ(device.CreateTexture({std::uint32_t(width), std::uint32_t(height), pf::GpuFormat::kRgb10a2,
                                    pf::kGpuAllowUnorderedAccess},
                                   pf::kGpuStateUnorderedAccess, out),
              pf::kGpuOk);
    EXPECT_EQ(device.CreateComputePipeline(*chain_.rootSignature(), orvane::PictureProgramOf(program).spirv, pipeline),
              pf::kGpuOk);
    if (!in || !out || !pipeline) return {};
    const std::vector<std::uint32_t> words = Pack10(input);
    Upload(device, *in, 0, reinterpret_cast<const std::uint8_t*>(words.data()), pf::kGpuStateCommon,
           pf::kGpuStateAllShaderResource);
    device.CreateShaderResourceView(in.get(), nullptr, chain_.CpuHandle(kInputSlot));
    device.CreateUnorderedAccessView(out.get(), nullptr, chain_.CpuHandle(kOutputSlot));
    if (program == PictureProgram::NisSdr || program == PictureProgram::NisPq) {
      // The coefficient tables as the post chain uploads them: row = phase, 8 floats.
      const orvane::NisCoefficients& tables = orvane::NisCoefficientTables();
      for (auto [table, texture, slot] : {std::tuple{&tables.scaler, &scaler, kInputSlot + 1},
                                          std::tuple{&tables.usm, &usm, kInputSlot + 2}}) {
        EXPECT_EQ(device.CreateTexture({2, orvane::kNisPhases, pf::GpuFormat::kRgba32f, pf::kGpuResourceNone},
                                       pf::kGpuStateCommon, *texture),
                  pf::kGpuOk);
        Upload(device, **texture, 0, reinterpret_cast<const std::uint8_t*>(table->data()), pf::kGpuStateCommon,
               pf::kGpuStateAllShaderResource);
        device.CreateShaderResourceView(texture->get(), nullptr, chain_.CpuHandle(slot));
      }
    }
    // Lanczos-3 filters the rows first, into a half-float picture of the output width that the
    // second pass reads beside the input.
    std::unique_ptr<pf::GpuResource> rows;
    std::unique_ptr<pf::GpuPipeline> rowsPipeline;
    std::uint32_t table = kInputSlot;
    if (program == PictureProgram::Lanczos3) {
      EXPECT_EQ(device.CreateTexture({std::uint32_t(width), std::uint32_t(input.height), pf::GpuFormat::kRgba16f,
                                      pf::kGpuAllowUnorderedAccess},
                                     pf::kGpuStateUnorderedAccess, rows),
                pf::kGpuOk);
      EXPECT_EQ(device.CreateComputePipeline(*chain_.rootSignature(),
                                             orvane::PictureProgramOf(PictureProgram::Lanczos3Rows).spirv,
                                             rowsPipeline),
                pf::kGpuOk);
      if (!rows || !rowsPipeline) return {};
      device.CreateUnorderedAccessView(rows.get(), nullptr, chain_.CpuHandle(kLanczosRowsUav));
      device.CreateShaderResourceView(rows.get(), nullptr, chain_.CpuHandle(kLanczosTable));
      device.CreateShaderResourceView(in.get(), nullptr, chain_.CpuHandle(kLanczosTable + 1));
      table = kLanczosTable;
    }
    std::uint32_t perX = 16, perY = 16;
    if (program == PictureProgram::Lanczos3) perX = 8, perY = 32;
    if (program == PictureProgram::NisSdr || program == PictureProgram::NisPq) perX = 32, perY = 24;

    std::unique_ptr<pf::GpuCommandAllocator> allocator;
    std::unique_ptr<pf::GpuCommandList> list;
    std::unique_ptr<pf::GpuFence> fence;
    EXPECT_EQ(device.CreateCommandAllocator(allocator), pf::kGpuOk);
    EXPECT_EQ(device.CreateCommandList(list), pf::kGpuOk);
    EXPECT_EQ(device.CreateFence(0, fence), pf::kGpuOk);
    list->Reset(*allocator, nullptr);
    chain_.BindRoot(list.get());
    if (rows) {
      list->SetPipeline(*rowsPipeline);
      list->SetComputeRootConstants(0, N, constants.data(), 0);
      list->SetComputeRootDescriptorTable(1, chain_.GpuHandle(kInputSlot));
      list->SetComputeRootDescriptorTable(2, chain_.GpuHandle(kLanczosRowsUav));
      list->Dispatch(GroupCount(std::uint32_t(width), 32), GroupCount(std::uint32_t(input.height), 8), 1);
      list->ResourceBarrier(
          pf::GpuBarrier::Transition(rows.get(), pf::kGpuStateUnorderedAccess, pf::kGpuStateAllShaderResource));
    }
    list->SetPipeline(*pipeline);
    list->SetComputeRootConstants(0, N, constants.data(), 0);
    list->SetComputeRootDescriptorTable(1, chain_.GpuHandle(table));
    list->SetComputeRootDescriptorTable(2, chain_.GpuHandle(kOutputSlot));
    list->Dispatch(GroupCount(std::uint32_t(width), perX), GroupCount(std::uint32_t(height), perY), 1);
    list->Close();
    device.DirectQueue().Execute(*list);
    device.DirectQueue().Signal(*fence, 1);
    fence->Wait(1, -1);
    return Unpack10(testsupport::ReadBack(device, *out, pf::kGpuStateUnorderedAccess), width, height);
  }
};

TEST_F(PictureProgramsTest, ScalersAndSharpenersMatchTheirReferences) {
  // Input sizes that are not multiples of the group tiles, scaled up, down and not at all.
  const ref::Image small = TestImage(13, 10);
  const ref::Image large = TestImage(37, 29);
  struct Case {
    const char* name;
    double largest;  // in 10-bit codes: the output's rounding plus single precision
    ref::Image got, want;
  };
  auto lanczos = [&](const ref::Image& in, int w, int h) {
    const float sx = float(in.width) / float(w), sy = float(in.height) / float(h);
    const std::array<std::uint32_t, 8> k = {orvane::FloatBits(sx), orvane::FloatBits(sy), orvane::FloatBits(float(in.width)),
                                            orvane::FloatBits(float(in.height)), std::uint32_t(w), std::uint32_t(h), 0, 0};
    return RunCompute(PictureProgram::Lanczos3, k, in, w, h);
  };
  auto easu = [&](const ref::Image& in, int w, int h) {
    return RunCompute(PictureProgram::Easu, orvane::EasuSetup(float(in.width), float(in.height), float(w), float(h)),
                      in, w, h);
  };
  auto nis = [&](const ref::Image& in, int w, int h, bool pq, float sharpness) {
    const orvane::NisConfig config = orvane::NisSetup(sharpness, pq ? orvane::NisInput::Pq : orvane::NisInput::Sdr,
                                                      std::uint32_t(in.width), std::uint32_t(in.height),
                                                      std::uint32_t(w), std::uint32_t(h));
    return std::pair{RunCompute(pq ? PictureProgram::NisPq : PictureProgram::NisSdr, orvane::NisRootConstants(config),
                                in, w, h),
                     ref::Nis(in, config, pq)};
  };
  // Where a sampling position falls on a boundary of the 64 table phases, single and double
  // precision may pick neighbouring phases (1/64 pixel apart): those pixels are held to a looser
  // bound, the rest to the same as every program.
  for (auto [w, h, pq, sharpness] : {std::tuple{22, 17, false, 0.5f}, std::tuple{20, 14, true, 1.0f}}) {
    SCOPED_TRACE(pq ? "NIS PQ" : "NIS SDR");
    const auto [got, want] = nis(small, w, h, pq, sharpness);
    ASSERT_EQ(got.width, w);
    double inner = 0, boundary = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto onBoundary = [](double position) {
          const double phase = (position - std::floor(position)) * orvane::kNisPhases;
          return std::abs(phase - std::round(phase)) < 1e-3;
        };
        const bool edge = onBoundary((x + 0.5) * small.width / w - 0.5) || onBoundary((y + 0.5) * small.height / h - 0.5);
        for (int c = 0; c < 3; ++c) {
          (edge ? boundary : inner) = std::max(edge ? boundary : inner, std::abs(got.at(x, y)[c] - want.at(x, y)[c]));
        }
      }
    EXPECT_LE(inner, 1.5 * kCode);
    EXPECT_LE(boundary, 16 * kCode);
  }
  const Case cases[] = {
      {"Lanczos-3 up", 1.5, lanczos(small, 29, 21), ref::Lanczos3(small, 29, 21)},
      {"Lanczos-3 down", 1.5, lanczos(large, 16, 13), ref::Lanczos3(large, 16, 13)},
      {"Lanczos-3 at scale 1", 0.5, lanczos(small, 13, 10), small},
      // One source row or column through the two passes, and a picture shrunk to one pixel.
      {"Lanczos-3 from 1 x 1", 1.5, lanczos(TestImage(1, 1), 5, 3), ref::Lanczos3(TestImage(1, 1), 5, 3)},
      {"Lanczos-3 from 3 x 2", 1.5, lanczos(TestImage(3, 2), 7, 9), ref::Lanczos3(TestImage(3, 2), 7, 9)},
      {"Lanczos-3 to 1 x 1", 1.5, lanczos(small, 1, 1), ref::Lanczos3(small, 1, 1)},
      {"EASU up", 1.5, easu(small, 29, 21), ref::Easu(small, 29, 21)},
      {"EASU down", 1.5, easu(large, 16, 13), ref::Easu(large, 16, 13)},
      {"RCAS 0 stops", 1.5, RunCompute(PictureProgram::Rcas, orvane::RcasSetup(0.0f), large, 37, 29),
       ref::Rcas(large, 1.0)},
      {"RCAS 2 stops", 1.5, RunCompute(PictureProgram::Rcas, orvane::RcasSetup(2.0f), small, 13, 10),
       ref::Rcas(small, 0.25)},
      {"CAS 0.8", 1.5, RunCompute(PictureProgram::Cas, orvane::CasSetup(0.8f, 37, 29, 37, 29), large, 37, 29),
       ref::Cas(large, 0.8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.width, c.want.width);
    ASSERT_EQ(c.got.height, c.want.height);
    EXPECT_LE(Largest(c.got, c.want), c.largest * kCode);
  }
}

TEST_F(PictureProgramsTest, ConversionMatricesAndRanges) {
  // 10-bit planes, so the sampler's interpolation adds no 8-bit rounding of its own.
  const Picture picture = picturetest::MakePicture(32, 32, true, 2);
  struct Case {
    std::uint8_t code;
    ref::YcbcrMatrix matrix;
    bool full;
  };
  const Case cases[] = {{1, ref::YcbcrMatrix::Bt709, false},  {1, ref::YcbcrMatrix::Bt709, true},
                        {6, ref::YcbcrMatrix::Bt601, false},  {5, ref::YcbcrMatrix::Bt601, true},
                        {9, ref::YcbcrMatrix::Bt2020, false}, {10, ref::YcbcrMatrix::Bt2020, true},
                        {2, ref::YcbcrMatrix::Bt709, false}};  // unspecified: BT.709
  SetPicture(picture);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "matrix " << int(c.code) << (c.full ? " full" : " limited"));
    frame_.colour.matrix = c.code;
    frame_.colour.fullRange = c.full ? 1 : 0;
    const ref::Image got = RenderWorking(FrameParams{});
    const ref::Image want = ConvertReference(picture, c.matrix, c.full);
    EXPECT_LE(Largest(got, want), 1.5 * kCode);
  }
}

// Blocks of 8 x 8 with small steps between some (coding artefacts) and a large one (an edge).
TEST_F(PictureProgramsTest, DeblockingSoftensSmallBlockStepsOnly) {
  const int lumaOf[2][4] = {{100, 102, 101, 150}, {101, 104, 101, 149}};
  Picture picture = FlatPicture(32, 16, 0, 128, 128);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) picture.luma[std::size_t(y) * 32 + x] = std::uint8_t(lumaOf[y / 8][x / 8]);
  SetPicture(picture);
  for (float strength : {0.0f, 1.0f}) {
    SCOPED_TRACE(strength);
    FrameParams params;
    params.cleanup = kCleanupDeblock;
    params.cleanupStrength = strength;
    const ref::Image got = RenderWorking(params);

    // The program's rule on luma (chroma is flat here): at a block's first or last column (row),
    // a step to the neighbour across below T with the inside flat to T / 2 moves the pixel a
    // quarter of the way across.
    const double t = 0.008 + 0.03 * strength;
    auto luma = [&](int x, int y) {
      return picture.luma[std::size_t(std::clamp(y, 0, 15)) * 32 + std::size_t(std::clamp(x, 0, 31))] / 255.0;
    };
    ref::Image want(32, 16);
    int softened = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        const double c = luma(x, y);
        double out = c;
        auto axis = [&](int fx, int dx, int dy) {
          if (fx != 7 && fx != 0) return;
          const int side = fx == 0 ? -1 : 1;
          const double across = luma(x + side * dx, y + side * dy), inner = luma(x - side * dx, y - side * dy);
          if (std::abs(across - c) < t && std::abs(c - inner) < t / 2) out += (across - c) / 4;
        };
        axis(x % 8, 1, 0);
        axis(y % 8, 0, 1);
        if (out != c) ++softened;
        want.at(x, y) = ref::YcbcrToRgb(out, 128 / 255.0, 128 / 255.0, ref::YcbcrMatrix::Bt709, false);
        for (double& v : want.at(x, y)) v = std::clamp(v, 0.0, 1.0);
      }
    EXPECT_GT(softened, 0);
    EXPECT_LE(Largest(got, want), 1.5 * kCode);
    // The edge to the bright blocks stays as sharp as it was.
    EXPECT_NEAR(got.at(23, 3)[1], want.at(23, 3)[1], 1.5 * kCode);
    EXPECT_NEAR(got.at(24, 3)[1], ConvertReference(picture).at(24, 3)[1], 1.5 * kCode);
  }
}

TEST_F(PictureProgramsTest, DebandingSmoothsBandsKeepsEdgesAndAddsOnlyItsGrain) {
  // A ramp in steps of one code every 8 columns, then a hard edge.
  Picture picture = FlatPicture(64, 16, 0, 128, 128);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) picture.luma[std::size_t(y) * 64 + x] = std::uint8_t(x < 48 ? 90 + x / 8 : 200);
  SetPicture(picture);
  const ref::Image plain = Quantise10(ConvertReference(picture));
  FrameParams params;
  params.cleanup = kCleanupDeband;
  const double lumaToRgb = 255.0 / 219.0;
  // Strength 0: no grain, and each pass moves luma by less than its threshold (0.002).
  params.cleanupStrength = 0.0f;
  EXPECT_LE(Largest(RenderWorking(params), plain), 2 * 0.002 * lumaToRgb + kCode);
  // Strength 1: the threshold (0.022) takes the steps, the grain adds at most one code of luma.
  params.cleanupStrength = 1.0f;
  const ref::Image got = RenderWorking(params);
  double largest = 0;
  int moved = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) {
      const double d = std::abs(got.at(x, y)[1] - plain.at(x, y)[1]);
      largest = std::max(largest, d);
      if (d > 1.5 * kCode) ++moved;
    }
  EXPECT_GT(moved, 64);  // smoothing happened across the bands
  // Two passes within the threshold each, plus the grain.
  EXPECT_LE(largest, (2 * 0.022 + 1.0 / 255.0) * lumaToRgb + 1.5 * kCode);
  // Far from it, the bright side of the edge keeps its level up to the grain.
  for (int y = 0; y < 16; ++y) EXPECT_NEAR(got.at(60, y)[1], plain.at(60, y)[1], 1.0 / 255.0 * lumaToRgb + kCode);
}

class OverlayTest : public PostChainGpuTest {};

// A half-transparent overlay (premultiplied, as the overlay draws it) over the left half of an
// HDR10 back buffer: composed in the PQ space at the display's SDR white; the transparent right
// half leaves the picture as it was.
TEST_F(OverlayTest, ComposesInPqSpaceOverThePicture) {
  Create(32, 32, true);
  const Picture picture = FlatPicture(32, 32, 126, 110, 150);
  SetPicture(picture);
  FrameParams params;
  params.sdrWhiteNits = 200;
  const std::vector<std::uint8_t> plain = DrawFrame(params);

  pf::GpuDevice& device = *presenter_->device();
  std::unique_ptr<pf::GpuResource> white;
  ASSERT_EQ(device.CreateTexture({1, 1, pf::GpuFormat::kRgba8, pf::kGpuResourceNone}, pf::kGpuStateCommon, white),
            pf::kGpuOk);
  const std::uint8_t texel[4] = {255, 255, 255, 255};
  Upload(device, *white, 0, texel, pf::kGpuStateCommon, pf::kGpuStateAllShaderResource);
  device.CreateShaderResourceView(white.get(), nullptr, chain_.CpuHandle(150));
  pf::GpuGraphicsPipelineDesc desc;
  desc.rootSignature = chain_.rootSignature();
  desc.vertexShader = kSpv_fullscreen_tex_vs;
  desc.pixelShader = kSpv_fullscreen_tex_ps;
  desc.renderTargetFormats[0] = pf::GpuFormat::kRgba8;
  std::unique_ptr<pf::GpuPipeline> draw;
  ASSERT_EQ(device.CreateGraphicsPipeline(desc, draw), pf::kGpuOk);

  const double alpha = 0.5;
  const ref::Rgb colour = {0.8, 0.4, 0.2};
  const float tint[4] = {float(colour[0] * alpha), float(colour[1] * alpha), float(colour[2] * alpha), float(alpha)};
  presenter_->WaitForFrameLatency();
  pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
  const std::uint32_t buffer = presenter_->backBufferIndex();
  chain_.Plan(pool_, frame_, params);
  chain_.Render(list, pool_, frame_, true);
  chain_.BeginOverlayTarget(list);
  chain_.BindRoot(list);
  list->SetPipeline(*draw);
  list->SetGraphicsRootConstants(0, 4, tint, 0);
  list->SetGraphicsRootDescriptorTable(1, chain_.GpuHandle(150));
  list->SetViewport({0, 0, 16, 32, 0, 1});
  list->Draw(3, 1, 0, 0);
  chain_.ComposeOverlay(list, 200);
  presenter_->Present(false, nullptr, 9);
  presenter_->WaitForGpu();
  const std::vector<std::uint8_t> composed =
      testsupport::ReadBack(device, *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);

  // The overlay texture holds 8-bit premultiplied values.
  const double a8 = std::round(alpha * 255) / 255;
  ref::Rgb straight;
  for (int c = 0; c < 3; ++c) straight[c] = std::round(colour[c] * alpha * 255) / 255 / a8;
  const ref::Rgb overlay = ref::SdrToHdr10(straight, 200);
  const ref::Rgb under = ref::SdrToHdr10(ConvertReference(picture).at(0, 0), 200);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(At(composed, 5, 20)[c], overlay[c] * a8 + under[c] * (1 - a8), 2 * kCode) << c;
    EXPECT_NEAR(At(plain, 5, 20)[c], under[c], 2 * kCode) << c;
  }
  for (std::uint32_t x : {16u, 31u}) EXPECT_EQ(At(composed, x, 7), At(plain, x, 7));
}

}  // namespace
}  // namespace postchaintest
