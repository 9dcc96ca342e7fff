// ctest: LABELS gpu TIMEOUT 180
// The GPU layer on Mesa's CPU driver, with the validation layer watching every case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/gpu.h"
#include "platform/gpu_spirv.h"
#include "shaders/fullscreen_tex_ps.spv.h"
#include "shaders/fullscreen_tex_vs.spv.h"
#include "shaders/gpu_probe_cs.spv.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"

namespace {

using namespace orvane::platform;
using testsupport::GpuValidation;
using testsupport::ReadBack;

// Each case checks the plane layout against hand-worked numbers: rows are padded to a 256-byte
// pitch, a later plane starts on a 512-byte boundary, and the total ends with the last row's real
// bytes rather than a full pitch. For 100 x 3 Rgba8 a row is 400 bytes, padded to 512, so two
// pitches plus 400 give 1424.
TEST(GpuFootprints, RowPitchAndPlanePlacement) {
  struct Case {
    GpuTextureDesc desc;
    std::vector<GpuFootprint> planes;
    std::uint64_t total;
  };
  // For 33 x 5 NV12 the luma plane ends at 256 * 4 + 33 = 1057, so chroma starts at 1536; chroma
  // is 17 x 3 Rg8 texels of 2 bytes, 34 bytes a row. For P010 the 3840-byte rows are already a
  // pitch multiple, and 3840 * 1080 = 4147200 is itself a multiple of 512.
  const Case cases[] = {
      {{100, 3, GpuFormat::kRgba8}, {{0, GpuFormat::kRgba8, 100, 3, 512}}, 512 * 2 + 400},
      {{64, 2, GpuFormat::kR8}, {{0, GpuFormat::kR8, 64, 2, 256}}, 256 + 64},
      // Chroma at half size rounded up; its plane starts on a 512-byte boundary.
      {{33, 5, GpuFormat::kNv12},
       {{0, GpuFormat::kR8, 33, 5, 256}, {1536, GpuFormat::kRg8, 17, 3, 256}},
       1536 + 256 * 2 + 34},
      {{1920, 1080, GpuFormat::kP010},
       {{0, GpuFormat::kR16, 1920, 1080, 3840}, {4147200, GpuFormat::kRg16, 960, 540, 3840}},
       4147200 + 3840 * 540},
  };
  for (const Case& c : cases) {
    std::vector<GpuFootprint> got(c.planes.size());
    // The fourth argument is the base offset, zero here. The plane count comes from the expected
    // vector, so only the planes the format has are asked for.
    std::uint64_t total = GpuCopyableFootprints(c.desc, 0, static_cast<std::uint32_t>(got.size()), 0, got.data());
    EXPECT_EQ(total, c.total) << c.desc.width << "x" << c.desc.height;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.planes[i].offset) << "plane " << i;
      EXPECT_EQ(got[i].format, c.planes[i].format) << "plane " << i;
      EXPECT_EQ(got[i].width, c.planes[i].width) << "plane " << i;
      EXPECT_EQ(got[i].height, c.planes[i].height) << "plane " << i;
      EXPECT_EQ(got[i].rowPitch, c.planes[i].rowPitch) << "plane " << i;
    }
  }
  // A base offset moves the first plane to the next placement boundary.
  GpuFootprint fp;
  // With a base offset of 100 the plane cannot start at 100 and moves up to 512, the next
  // placement boundary.
  GpuCopyableFootprints({8, 8, GpuFormat::kRgba8}, 0, 1, 100, &fp);
  EXPECT_EQ(fp.offset, 512u);
}

// Reflection of the probe compute program must report each resource at set 0, with its binding
// moved into the range for its register kind, and must report the push-constant block the program
// reads.
TEST(GpuSpirv, ReflectsBindingsOfTheRegisterConvention) {
  SpirvInterface iface;
  std::string error;
  ASSERT_TRUE(ReflectSpirv(kSpv_gpu_probe_cs, iface, error)) << error;
  EXPECT_TRUE(iface.pushConstants);
  std::vector<SpirvBinding> expected = {
      {0, kGpuShaderResourceBinding + 0, SpirvBindingKind::kSampledImage, false},
      {0, kGpuUnorderedAccessBinding + 0, SpirvBindingKind::kStorageImage, false},
      {0, kGpuUnorderedAccessBinding + 1, SpirvBindingKind::kStorageBuffer, true},   // t1, read-only
      {0, kGpuUnorderedAccessBinding + 2, SpirvBindingKind::kStorageBuffer, false},  // u2
  };
  EXPECT_EQ(iface.bindings, expected);

  // A five-word header (magic, version, generator, bound, schema) and then one instruction whose
  // upper 16 bits claim 255 words while only that word is left; reflection must fail instead of
  // reading past the vector.
  std::vector<std::uint32_t> broken = {0x07230203, 0x10000, 0, 10, 0, 0x00FF0047};  // count runs past the end
  EXPECT_FALSE(ReflectSpirv(broken, iface, error));
}

// Each test gets a fresh factory, a device on adapter 0, one allocator, one list and a fence
// starting at 0; Run, Upload and the tests all record on this one list and allocator.
class GpuLayer : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(CreateGpuFactory(factory_), kGpuOk);
    ASSERT_EQ(factory_->CreateDevice(0, device_), kGpuOk);
    ASSERT_EQ(device_->CreateCommandAllocator(allocator_), kGpuOk);
    ASSERT_EQ(device_->CreateCommandList(list_), kGpuOk);
    ASSERT_EQ(device_->CreateFence(0, fence_), kGpuOk);
  }
  void TearDown() override {
    // Waits for all queued work before the base teardown, so nothing the device still uses is
    // destroyed under it.
    if (device_) device_->WaitIdle();
    GpuTest::TearDown();
  }

  // Executes the recorded list and waits for it.
  void Run() {
    // Close comes first because the queue refuses a list that is still recording.
    ASSERT_EQ(list_->Close(), kGpuOk);
    ASSERT_EQ(device_->DirectQueue().Execute(*list_), kGpuOk);
    // fenceValue_ only grows, so each Run waits for the value of its own signal, which the queue
    // reaches after the list just submitted.
    ASSERT_EQ(device_->DirectQueue().Signal(*fence_, ++fenceValue_), kGpuOk);
    ASSERT_TRUE(fence_->Wait(fenceValue_, 10000));
    // The allocator backs the list's recorded commands, so it is reset only after the fence shows
    // they ran.
    ASSERT_EQ(allocator_->Reset(), kGpuOk);
  }

  // A texture filled with `bytes` (tightly packed rows per plane) and left in `state`.
  std::unique_ptr<GpuResource> Upload(const GpuTextureDesc& desc, const std::vector<std::vector<std::uint8_t>>& planes,
                                      GpuState state) {
    std::unique_ptr<GpuResource> texture, staging;
    // NV12 and P010 give two planes here, every other format one.
    std::uint32_t count = GpuPlaneCount(desc.format);
    std::vector<GpuFootprint> fps(count);
    // The returned total sizes the staging buffer to hold every plane at its padded pitch.
    std::uint64_t bytes = GpuCopyableFootprints(desc, 0, count, 0, fps.data());
    EXPECT_EQ(device_->CreateTexture(desc, kGpuStateCopyDest, texture), kGpuOk);
    EXPECT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, bytes, kGpuResourceNone, kGpuStateGenericRead, staging),
              kGpuOk);
    // A failed creation was already reported by the EXPECTs above; returning null lets callers
    // stop with ASSERT_TRUE.
    if (!texture || !staging) return nullptr;
    auto* mapped = static_cast<std::uint8_t*>(staging->Mapped());
    for (std::uint32_t p = 0; p < count; ++p) {
      // Rows arrive tightly packed but go into staging at the padded pitch: a 37-texel Rgba8 row
      // is 148 bytes, written at every 256th byte.
      std::uint32_t row = fps[p].width * GpuBytesPerTexel(fps[p].format);
      for (std::uint32_t y = 0; y < fps[p].height; ++y) {
        std::memcpy(mapped + fps[p].offset + std::size_t{y} * fps[p].rowPitch, &planes[p][std::size_t{y} * row], row);
      }
    }
    list_->Reset(*allocator_, nullptr);
    for (std::uint32_t p = 0; p < count; ++p) list_->CopyBufferToTexture(*texture, p, *staging, fps[p]);
    // When the requested state is the copy state the texture stays as it is, so no transition from
    // a state to itself is recorded.
    if (state != kGpuStateCopyDest) list_->ResourceBarrier(GpuBarrier::Transition(texture.get(), kGpuStateCopyDest, state));
    // Run waits for the copies, so the staging buffer can be destroyed when this function returns.
    Run();
    return texture;
  }

  // A full-screen textured draw of `texture` into `target` (8 x 8) at half brightness.
  struct TexturedDraw {
    // Parameter 0 carries four constants, the tint, and parameter 1 a table with one
    // shader-resource view; Build and Record must agree on these indices and on the heap slot.
    std::unique_ptr<GpuRootSignature> root;
    std::unique_ptr<GpuPipeline> pipeline;
    std::unique_ptr<GpuDescriptorHeap> srv, rtv;
    void Build(GpuDevice& device, GpuResource& texture, GpuResource& target) {
      GpuRootSignatureDesc rootDesc;
      rootDesc.parameters = {
          {GpuRootParameterType::kConstants, 4, 0, {}},
          {GpuRootParameterType::kDescriptorTable, 0, 0, {{GpuRangeType::kShaderResource, 1, 0, 0}}},
      };
      // A static point sampler at register 0, so each target pixel takes exactly one source texel
      // with no blending between them.
      rootDesc.samplers = {{GpuFilter::kPoint, 0}};
      ASSERT_EQ(device.CreateRootSignature(rootDesc, root), kGpuOk);
      GpuGraphicsPipelineDesc pso;
      pso.rootSignature = root.get();
      pso.vertexShader = kSpv_fullscreen_tex_vs;
      pso.pixelShader = kSpv_fullscreen_tex_ps;
      pso.renderTargetFormats[0] = GpuFormat::kRgba8;
      ASSERT_EQ(device.CreateGraphicsPipeline(pso, pipeline), kGpuOk);
      ASSERT_EQ(device.CreateDescriptorHeap(GpuDescriptorHeapType::kShaderResources, 4, srv), kGpuOk);
      ASSERT_EQ(device.CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 1, rtv), kGpuOk);
      // The view goes into slot 2 of the four-slot heap; Record binds the table starting at that
      // same slot, so moving one without the other binds an empty descriptor.
      device.CreateShaderResourceView(&texture, nullptr, {srv.get(), 2});
      device.CreateRenderTargetView(&target, nullptr, {rtv.get(), 0});
    }
    // Clears to opaque black first, so any pixel the draw failed to cover would read as black.
    void Record(GpuCommandList& list) const {
      const float black[4] = {0, 0, 0, 1};
      list.ClearRenderTargetView({rtv.get(), 0}, black);
      list.SetRenderTarget({rtv.get(), 0});
      // Viewport and scissor both cover the whole 8 x 8 target; a different target size needs both
      // changed.
      list.SetViewport({0, 0, 8, 8, 0, 1});
      list.SetScissor({0, 0, 8, 8});
      list.SetPipeline(*pipeline);
      list.SetGraphicsRootSignature(*root);
      const float tint[4] = {0.5f, 0.5f, 0.5f, 1.0f};
      // The tint scales the sampled colour in the expected results: red, green and blue are halved
      // while alpha stays whole.
      list.SetGraphicsRootConstants(0, 4, tint, 0);
      list.SetGraphicsRootDescriptorTable(1, {srv.get(), 2});
      // Three vertices with no vertex buffer bound; the positions come from the vertex program.
      list.Draw(3, 1, 0, 0);
    }
  };

  // Members are destroyed in reverse order, so the fence, list and allocator go before the device
  // that made them, and the device before the factory.
  std::unique_ptr<GpuFactory> factory_;
  std::unique_ptr<GpuDevice> device_;
  std::unique_ptr<GpuCommandAllocator> allocator_;
  std::unique_ptr<GpuCommandList> list_;
  std::unique_ptr<GpuFence> fence_;
  // The last value signalled on fence_; every submission through Run or a present advances it by
  // one.
  std::uint64_t fenceValue_ = 0;
};

// Mesa's CPU driver must appear at index 0 as an ordinary adapter, not one flagged as software.
TEST_F(GpuLayer, CpuDriverIsAnOrdinaryAdapter) {
  GpuAdapterDesc desc;
  ASSERT_EQ(factory_->EnumAdapter(0, desc), kGpuOk);
  EXPECT_FALSE(desc.software);
  EXPECT_NE(desc.description.find("llvmpipe"), std::string::npos) << desc.description;
  // Counts adapters from index 1 on; the loop stops at the first index that fails, and the next
  // check requires that failure to be kGpuNotFound rather than another error.
  std::uint32_t count = 1;
  while (factory_->EnumAdapter(count, desc) == kGpuOk) ++count;
  EXPECT_EQ(factory_->EnumAdapter(count, desc), kGpuNotFound);
  EXPECT_GT(device_->DirectQueue().TimestampFrequency(), 0.0);
}

// Each format uses an odd size, 37 x 21, so rows need pitch padding and the halved chroma planes
// of NV12 and P010 round up to 19 x 11.
TEST_F(GpuLayer, EveryFormatRoundTripsThroughUploadAndReadBack) {
  const GpuFormat formats[] = {GpuFormat::kRgba8, GpuFormat::kRgb10a2, GpuFormat::kRgba16f, GpuFormat::kR8,
                               GpuFormat::kRg8,   GpuFormat::kR16,     GpuFormat::kRg16,    GpuFormat::kR32f,
                               GpuFormat::kRg16f, GpuFormat::kNv12,    GpuFormat::kP010};
  for (GpuFormat format : formats) {
    GpuTextureDesc desc{37, 21, format, kGpuResourceNone};
    std::uint32_t count = GpuPlaneCount(format);
    std::vector<GpuFootprint> fps(count);
    GpuCopyableFootprints(desc, 0, count, 0, fps.data());
    std::vector<std::vector<std::uint8_t>> planes;
    for (std::uint32_t p = 0; p < count; ++p) {
      // Each plane's data is tightly packed and sized from its own footprint and texel size. The
      // pattern mixes byte index and plane number, so a swapped plane or a shifted row shows up as
      // a mismatch.
      std::vector<std::uint8_t> bytes(std::size_t{fps[p].width} * fps[p].height * GpuBytesPerTexel(fps[p].format));
      // Bit patterns every format keeps as they are (no NaNs in the float formats).
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + p * 3) & 0x3F);
      planes.push_back(bytes);
    }
    // The texture rests in a shader-resource state, and ReadBack is told that same state.
    auto texture = Upload(desc, planes, kGpuStateAllShaderResource);
    ASSERT_TRUE(texture);
    for (std::uint32_t p = 0; p < count; ++p) {
      EXPECT_EQ(ReadBack(*device_, *texture, kGpuStateAllShaderResource, p), planes[p])
          << "format " << static_cast<int>(format) << " plane " << p;
    }
  }
}

// Parameter 0 has room for eight constants, parameter 1 is a table of two shader-resource views
// and parameter 2 a table of three unordered-access views; the heap slots below are placed to
// match the table starts.
TEST_F(GpuLayer, ComputeReadsTablesAndConstantsAndWritesUnorderedViews) {
  GpuRootSignatureDesc rootDesc;
  rootDesc.parameters = {
      {GpuRootParameterType::kConstants, 8, 0, {}},
      {GpuRootParameterType::kDescriptorTable, 0, 0, {{GpuRangeType::kShaderResource, 2, 0, 0}}},
      {GpuRootParameterType::kDescriptorTable, 0, 0, {{GpuRangeType::kUnorderedAccess, 3, 0, 0}}},
  };
  std::unique_ptr<GpuRootSignature> root;
  ASSERT_EQ(device_->CreateRootSignature(rootDesc, root), kGpuOk);
  std::unique_ptr<GpuPipeline> pipeline;
  ASSERT_EQ(device_->CreateComputePipeline(*root, kSpv_gpu_probe_cs, pipeline), kGpuOk);

  const std::uint32_t w = 19, h = 11;
  std::vector<std::uint8_t> source(w * h * 4);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i % 200);
  auto input = Upload({w, h, GpuFormat::kRgba8}, {source}, kGpuStateNonPixelShaderResource);
  ASSERT_TRUE(input);
  std::unique_ptr<GpuResource> output, extra, counter;
  // A half-float output, so sums above 1.0 survive: alpha reaches about 1.5.
  ASSERT_EQ(device_->CreateTexture({w, h, GpuFormat::kRgba16f, kGpuAllowUnorderedAccess}, kGpuStateUnorderedAccess,
                                   output),
            kGpuOk);
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, 256, kGpuResourceNone, kGpuStateGenericRead, extra), kGpuOk);
  // The 0.5 stored in extra's first word is the final + 0.5 term of every expected value below.
  float half = 0.5f;
  std::memcpy(extra->Mapped(), &half, 4);
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kDefault, 256, kGpuAllowUnorderedAccess, kGpuStateUnorderedAccess,
                                  counter),
            kGpuOk);

  std::unique_ptr<GpuDescriptorHeap> heap;
  ASSERT_EQ(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kShaderResources, 16, heap), kGpuOk);
  // Slots 4 and 5 are the two entries of table 1, which starts at slot 4; slots 8 and 10 are the
  // first and third entries of table 2, which starts at 8, leaving slot 9 empty.
  device_->CreateShaderResourceView(input.get(), nullptr, {heap.get(), 4});
  GpuViewDesc raw;
  raw.elementCount = 64;
  // The same 64-element description serves both 256-byte buffers.
  device_->CreateShaderResourceView(extra.get(), &raw, {heap.get(), 5});
  device_->CreateUnorderedAccessView(output.get(), nullptr, {heap.get(), 8});
  device_->CreateUnorderedAccessView(counter.get(), &raw, {heap.get(), 10});

  list_->Reset(*allocator_, pipeline.get());
  list_->SetComputeRootSignature(*root);
  struct {
    float add[4];
    std::uint32_t size[2];
  } constants{{0.25f, 0, 0, 1}, {w, h}};
  // Six of the eight declared constants are set: the four floats of add, then the two 32-bit
  // sizes, matching the struct's layout.
  list_->SetComputeRootConstants(0, 6, &constants, 0);
  list_->SetComputeRootDescriptorTable(1, {heap.get(), 4});
  list_->SetComputeRootDescriptorTable(2, {heap.get(), 8});
  // Rounds up to whole 8 x 8 groups: 19 x 11 needs 3 x 2 groups, 24 x 16 threads.
  list_->Dispatch((w + 7) / 8, (h + 7) / 8, 1);
  // The counter leaves the unordered-access state after the dispatch and before the copy reads it,
  // all in the same list.
  list_->ResourceBarrier(GpuBarrier::Transition(counter.get(), kGpuStateUnorderedAccess, kGpuStateCopySource));
  std::unique_ptr<GpuResource> counterOut;
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kReadback, 256, kGpuResourceNone, kGpuStateCopyDest, counterOut),
            kGpuOk);
  // Only the first four bytes, the marker word, go to the readback buffer.
  list_->CopyBufferRegion(*counterOut, 0, *counter, 0, 4);
  Run();

  std::uint32_t marker = 0;
  std::memcpy(&marker, counterOut->Mapped(), 4);
  // The value the probe program writes into the counter buffer, bound as the third entry of table
  // 2.
  EXPECT_EQ(marker, 0x5157u);
  std::vector<std::uint8_t> pixels = ReadBack(*device_, *output, kGpuStateUnorderedAccess);
  // Four 2-byte halves per texel, 8 bytes.
  ASSERT_EQ(pixels.size(), std::size_t{w} * h * 8);
  // Decodes a half by hand: exponent 0 is subnormal, otherwise 1 + mantissa / 1024 scaled by 2 to
  // the power exponent - 15; 0x3C00 has exponent 15 and mantissa 0, giving 1.0. Infinity and NaN
  // are not handled, as every expected value is finite.
  auto halfToFloat = [](std::uint16_t v) {
    int exponent = (v >> 10) & 0x1F;
    float mantissa = static_cast<float>(v & 0x3FF);
    float value = exponent == 0 ? mantissa / 1024.0f * std::ldexp(1.0f, -14)
                                : (1.0f + mantissa / 1024.0f) * std::ldexp(1.0f, exponent - 15);
    return (v & 0x8000) ? -value : value;
  };
  // The first texel, an interior one and the last, index 208.
  for (std::uint32_t i : {0u, 5u, w * h - 1}) {
    for (int c = 0; c < 4; ++c) {
      std::uint16_t bits = 0;
      std::memcpy(&bits, &pixels[i * 8 + c * 2], 2);
      // Texel 0, channel 0: source 0 plus 0.25 plus 0.5 gives 0.75; channel 3 of texel 0 is 3 /
      // 255 + 1 + 0.5, about 1.512. The 0.01 tolerance is well above half precision near 1.5, a
      // step of about 0.001.
      float expected = source[i * 4 + c] / 255.0f + constants.add[c] + 0.5f;
      EXPECT_NEAR(halfToFloat(bits), expected, 0.01) << "texel " << i << " channel " << c;
    }
  }
}

TEST_F(GpuLayer, FullScreenTexturedDrawWithStaticSampler) {
  // 2 x 2 source: red, green / blue, white; drawn over 8 x 8 with point sampling, at half brightness.
  std::vector<std::uint8_t> source = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  // Uploaded straight into the pixel-shader state the draw samples it in.
  auto texture = Upload({2, 2, GpuFormat::kRgba8}, {source}, kGpuStatePixelShaderResource);
  ASSERT_TRUE(texture);
  std::unique_ptr<GpuResource> target;
  ASSERT_EQ(device_->CreateTexture({8, 8, GpuFormat::kRgba8, kGpuAllowRenderTarget}, kGpuStateRenderTarget, target),
            kGpuOk);
  TexturedDraw draw;
  // Build's ASSERTs only return from Build itself, so this wrapper is what stops the test when one
  // of them fails.
  ASSERT_NO_FATAL_FAILURE(draw.Build(*device_, *texture, *target));
  list_->Reset(*allocator_, nullptr);
  draw.Record(*list_);
  Run();

  std::vector<std::uint8_t> pixels = ReadBack(*device_, *target, kGpuStateRenderTarget);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return testsupport::Rgba8At(pixels, GpuFormat::kRgba8, 8, x, y); };
  // Rgba8At puts red in the low byte and alpha in the top one: half of 255 stores as 0x80, alpha
  // 1.0 times 1.0 stays 0xFF. Each source texel covers a 4 x 4 quadrant, and (1, 1) lies in the
  // top-left one.
  EXPECT_EQ(at(1, 1), 0xFF000080u);  // red, top left
  EXPECT_EQ(at(6, 1), 0xFF008000u);  // green, top right
  EXPECT_EQ(at(1, 6), 0xFF800000u);  // blue, bottom left
  EXPECT_EQ(at(6, 6), 0xFF808080u);
}

// A decoder thread moves a texture into the copy state and back in its own list while the renderer
// records a draw that samples it: the renderer's list must see the state the texture rests in, not
// the producer's half-recorded one.
TEST_F(GpuLayer, ListsOfTwoThreadsDoNotSeeEachOthersOpenTransitions) {
  // The texture is all 0xFF and rests in the common state; the staging bytes of 0x80 are what the
  // producer later copies in.
  std::vector<std::uint8_t> source(16, 0xFF);
  auto texture = Upload({2, 2, GpuFormat::kRgba8}, {source}, kGpuStateCommon);
  ASSERT_TRUE(texture);
  std::unique_ptr<GpuResource> target, staging;
  ASSERT_EQ(device_->CreateTexture({8, 8, GpuFormat::kRgba8, kGpuAllowRenderTarget}, kGpuStateRenderTarget, target),
            kGpuOk);
  GpuFootprint fp;
  const std::uint64_t bytes = GpuCopyableFootprints(texture->Desc(), 0, 1, 0, &fp);
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, bytes, kGpuResourceNone, kGpuStateGenericRead, staging),
            kGpuOk);
  std::memset(staging->Mapped(), 0x80, bytes);
  TexturedDraw draw;
  ASSERT_NO_FATAL_FAILURE(draw.Build(*device_, *texture, *target));
  std::unique_ptr<GpuCommandAllocator> producerAllocator;
  std::unique_ptr<GpuCommandList> producer;
  ASSERT_EQ(device_->CreateCommandAllocator(producerAllocator), kGpuOk);
  ASSERT_EQ(device_->CreateCommandList(producer), kGpuOk);

  ASSERT_EQ(producer->Reset(*producerAllocator, nullptr), kGpuOk);
  producer->ResourceBarrier(GpuBarrier::Transition(texture.get(), kGpuStateCommon, kGpuStateCopyDest));
  list_->Reset(*allocator_, nullptr);
  draw.Record(*list_);  // the producer's list is still open here
  // This draw runs while the producer's transition is still open, so it must sample the texture in
  // its resting common state.
  Run();
  producer->CopyBufferToTexture(*texture, 0, *staging, fp);
  producer->ResourceBarrier(GpuBarrier::Transition(texture.get(), kGpuStateCopyDest, kGpuStateCommon));
  ASSERT_EQ(producer->Close(), kGpuOk);
  // The producer gets no fence of its own; the Run below signals fence_ later on the same queue,
  // and its wait is what the final readback relies on for the copy.
  ASSERT_EQ(device_->DirectQueue().Execute(*producer), kGpuOk);
  list_->Reset(*allocator_, nullptr);
  draw.Record(*list_);
  Run();

  std::vector<std::uint8_t> pixels = ReadBack(*device_, *target, kGpuStateRenderTarget);
  // After the copy every channel is 0x80; the tint halves red, green and blue to 0x40 and keeps
  // alpha at 0x80, giving 0x80404040.
  EXPECT_EQ(testsupport::Rgba8At(pixels, GpuFormat::kRgba8, 8, 4, 4), 0x80404040u);
}

TEST_F(GpuLayer, FencesOrderTheQueueAndTheCpu) {
  std::unique_ptr<GpuFence> gate, done;
  ASSERT_EQ(device_->CreateFence(0, gate), kGpuOk);
  ASSERT_EQ(device_->CreateFence(5, done), kGpuOk);
  // A fence created with 5 reports 5 as completed at once.
  EXPECT_EQ(done->CompletedValue(), 5u);
  GpuQueue& queue = device_->DirectQueue();
  // The queue waits for gate to reach 1 before it signals done to 6, so no queue work can release
  // it.
  ASSERT_EQ(queue.Wait(*gate, 1), kGpuOk);
  ASSERT_EQ(queue.Signal(*done, 6), kGpuOk);
  // Held back by the gate, which only the CPU opens.
  EXPECT_FALSE(done->Wait(6, 50));
  EXPECT_EQ(done->CompletedValue(), 5u);
  // Only this CPU-side signal releases the queue's wait.
  ASSERT_EQ(gate->Signal(1), kGpuOk);
  EXPECT_TRUE(done->Wait(6, 30000));
  EXPECT_EQ(done->CompletedValue(), 6u);
}

TEST_F(GpuLayer, TimestampsComeBackInOrder) {
  std::unique_ptr<GpuQueryHeap> queries;
  // Four query slots resolve to four 8-byte values, the whole 32-byte readback buffer; only slots
  // 0 and 2 are written.
  ASSERT_EQ(device_->CreateTimestampQueryHeap(4, queries), kGpuOk);
  std::unique_ptr<GpuResource> results, target;
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kReadback, 32, kGpuResourceNone, kGpuStateCopyDest, results), kGpuOk);
  ASSERT_EQ(device_->CreateTexture({256, 256, GpuFormat::kRgba8, kGpuAllowRenderTarget}, kGpuStateRenderTarget, target),
            kGpuOk);
  std::unique_ptr<GpuDescriptorHeap> rtv;
  ASSERT_EQ(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 1, rtv), kGpuOk);
  device_->CreateRenderTargetView(target.get(), nullptr, {rtv.get(), 0});
  // A known pattern, so untouched slots can be told apart from resolved ones.
  std::memset(results->Mapped(), 0xEE, 32);
  for (int round = 0; round < 2; ++round) {  // the resolve leaves the queries ready for the next round
    list_->Reset(*allocator_, nullptr);
    list_->EndTimestamp(*queries, 0);
    const float colour[4] = {1, 0, 0, 1};
    // A 256 x 256 clear puts real work between the two timestamps.
    list_->ClearRenderTargetView({rtv.get(), 0}, colour);
    list_->EndTimestamp(*queries, 2);
    list_->ResolveTimestamps(*queries, 0, 4, *results, 0);
    Run();
    std::uint64_t t[4];
    std::memcpy(t, results->Mapped(), sizeof(t));
    EXPECT_GT(t[0], 0u);
    // The later timestamp must not be earlier than the first.
    EXPECT_GE(t[2], t[0]);
    // Never-written queries are left alone.
    EXPECT_EQ(t[1], 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(t[3], 0xEEEEEEEEEEEEEEEEull);
  }
}

TEST_F(GpuLayer, OffscreenSwapChainRotatesAndModelsItsOutput) {
  // Shared with the chain, so setting hdr10 below changes what the chain sees after creation.
  auto output = std::make_shared<GpuOffscreenOutput>();
  std::unique_ptr<GpuSwapChain> chain;
  ASSERT_EQ(factory_->CreateOffscreenSwapChain(*device_, {64, 32, GpuFormat::kRgba8, 3, 1}, output, chain), kGpuOk);
  EXPECT_EQ(chain->BufferCount(), 3u);
  EXPECT_EQ(chain->Format(), GpuFormat::kRgba8);
  // Four presents over three buffers wrap the index from 2 back to 0.
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chain->CurrentBackBufferIndex(), i % 3);
    ASSERT_EQ(chain->Present(1, false), kGpuOk);
    EXPECT_TRUE(chain->WaitForFrameLatency(30000));
  }
  EXPECT_EQ(chain->PresentCount(), 4u);
  // Kept to show the resize reuses the same object.
  GpuResource* first = chain->Buffer(0);

  // PQ output needs a display in HDR mode and 10-bit buffers.
  EXPECT_FALSE(chain->CheckColorSpaceSupport(GpuColorSpace::kHdr10));
  output->hdr10 = true;
  // A display in HDR mode alone is not enough while the buffers are Rgba8.
  EXPECT_FALSE(chain->CheckColorSpaceSupport(GpuColorSpace::kHdr10));
  ASSERT_EQ(chain->ResizeBuffers(3, 80, 40, GpuFormat::kRgb10a2), kGpuOk);
  EXPECT_TRUE(chain->CheckColorSpaceSupport(GpuColorSpace::kHdr10));
  EXPECT_EQ(chain->SetColorSpace(GpuColorSpace::kHdr10), kGpuOk);
  EXPECT_EQ(chain->ColorSpace(), GpuColorSpace::kHdr10);
  EXPECT_EQ(chain->Buffer(0), first);  // the same object, new content
  EXPECT_EQ(chain->Buffer(0)->Desc().width, 80u);
  EXPECT_EQ(chain->Buffer(0)->Desc().format, GpuFormat::kRgb10a2);
  // The resize restarts the rotation at 0, though the four presents had left it at 1.
  EXPECT_EQ(chain->CurrentBackBufferIndex(), 0u);
  output->hdr10 = false;
  // Once the output leaves HDR mode, setting the colour space fails even with 10-bit buffers.
  EXPECT_NE(chain->SetColorSpace(GpuColorSpace::kHdr10), kGpuOk);
}

TEST_F(GpuLayer, FrameListAndFenceTravelWithThePresent) {
  std::unique_ptr<GpuSwapChain> chain;
  ASSERT_EQ(factory_->CreateOffscreenSwapChain(*device_, {64, 32, GpuFormat::kRgba8, 3, 1},
                                               std::make_shared<GpuOffscreenOutput>(), chain),
            kGpuOk);
  std::unique_ptr<GpuDescriptorHeap> rtv;
  ASSERT_EQ(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 1, rtv), kGpuOk);
  const float colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  for (std::uint32_t frame = 0; frame < 3; ++frame) {
    GpuResource* buffer = chain->Buffer(chain->CurrentBackBufferIndex());
    // The one render-target slot is rewritten each frame to point at the current back buffer.
    device_->CreateRenderTargetView(buffer, nullptr, {rtv.get(), 0});
    list_->Reset(*allocator_, nullptr);
    // Back buffers rest in the present state between frames, so each frame leaves them in it
    // again.
    list_->ResourceBarrier(GpuBarrier::Transition(buffer, kGpuStatePresent, kGpuStateRenderTarget));
    list_->ClearRenderTargetView({rtv.get(), 0}, colours[frame]);
    list_->ResourceBarrier(GpuBarrier::Transition(buffer, kGpuStateRenderTarget, kGpuStatePresent));
    ASSERT_EQ(list_->Close(), kGpuOk);
    GpuCommandList* lists[] = {list_.get()};
    ASSERT_EQ(chain->ExecuteForPresent(lists, *fence_, ++fenceValue_), kGpuOk);
    ASSERT_EQ(chain->Present(1, false), kGpuOk);
    // The frame's fence passes once its list has run, and the present waited for the same work.
    ASSERT_TRUE(fence_->Wait(fenceValue_, 10000));
    ASSERT_TRUE(chain->WaitForFrameLatency(0));
    // Reset only once the fence has shown the frame's list ran.
    ASSERT_EQ(allocator_->Reset(), kGpuOk);
  }
  EXPECT_EQ(chain->PresentCount(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Buffer i holds frame i's colour, since the index went 0, 1, 2.
    std::vector<std::uint8_t> pixels = ReadBack(*device_, *chain->Buffer(i), kGpuStatePresent);
    ASSERT_FALSE(pixels.empty());
    // A full channel reads back as 255 and an empty one as 0; only red and green are compared.
    EXPECT_EQ(pixels[0], static_cast<int>(colours[i][0] * 255)) << "buffer " << i;
    EXPECT_EQ(pixels[1], static_cast<int>(colours[i][1] * 255)) << "buffer " << i;
  }
  // A list still recording is refused and leaves the next present as it would be without it.
  list_->Reset(*allocator_, nullptr);
  GpuCommandList* open[] = {list_.get()};
  EXPECT_EQ(chain->ExecuteForPresent(open, *fence_, fenceValue_ + 1), kGpuInvalidArgument);
  EXPECT_EQ(list_->Close(), kGpuOk);
  EXPECT_EQ(chain->Present(1, false), kGpuOk);
  EXPECT_TRUE(chain->WaitForFrameLatency(10000));
  // The completed value equals the last frame's value, not fenceValue_ + 1, so the refused call
  // signalled nothing.
  EXPECT_EQ(fence_->CompletedValue(), fenceValue_);
}

TEST_F(GpuLayer, BadRequestsFailWithoutHarm) {
  std::unique_ptr<GpuResource> texture;
  // Zero width, an unknown format and a zero-size buffer are each refused as invalid arguments.
  EXPECT_EQ(device_->CreateTexture({0, 16, GpuFormat::kRgba8}, kGpuStateCommon, texture), kGpuInvalidArgument);
  EXPECT_EQ(device_->CreateTexture({16, 16, GpuFormat::kUnknown}, kGpuStateCommon, texture), kGpuInvalidArgument);
  EXPECT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, 0, kGpuResourceNone, kGpuStateGenericRead, texture),
            kGpuInvalidArgument);
  // A list still recording is not executed.
  list_->Reset(*allocator_, nullptr);
  EXPECT_EQ(device_->DirectQueue().Execute(*list_), kGpuInvalidArgument);
  // A refused list can still be closed normally.
  EXPECT_EQ(list_->Close(), kGpuOk);
  // A compute program whose root signature lacks the constants it reads.
  std::unique_ptr<GpuRootSignature> root;
  // An empty root signature is accepted on its own; the mismatch only shows when it is paired with
  // a program that reads constants.
  ASSERT_EQ(device_->CreateRootSignature({}, root), kGpuOk);
  std::unique_ptr<GpuPipeline> pipeline;
  EXPECT_NE(device_->CreateComputePipeline(*root, kSpv_gpu_probe_cs, pipeline), kGpuOk);
  // Two blocks of root constants are more than push constants can carry.
  GpuRootSignatureDesc two;
  two.parameters = {{GpuRootParameterType::kConstants, 4, 0, {}}, {GpuRootParameterType::kConstants, 4, 0, {}}};
  EXPECT_EQ(device_->CreateRootSignature(two, root), kGpuInvalidArgument);
}

// A failure says which call failed and why where it happened, once; the caller can name the status.
TEST_F(GpuLayer, FailuresNameTheCallAndTheResult) {
  struct Case {
    GpuTextureDesc desc;
    const char* call;
    const char* result;
  };
  // The first case asks for 1 << 20 = 1048576 texels per row; the second has zero height.
  const Case cases[] = {
      // No device makes a texture a million texels wide: refused before Vulkan would be misused.
      {{1u << 20, 16, GpuFormat::kRgba8}, "vkCreateImage", "VK_ERROR_FORMAT_NOT_SUPPORTED"},
      {{16, 0, GpuFormat::kRgba8}, "CreateTexture", "invalid argument"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so line counts start at zero.
    testsupport::ClientLogCapture log;
    std::unique_ptr<GpuResource> texture;
    GpuStatus status = device_->CreateTexture(c.desc, kGpuStateCommon, texture);
    EXPECT_TRUE(GpuFailed(status)) << c.call;
    EXPECT_STREQ(GpuStatusName(status), c.result);
    // Exactly one line that names both the call and the result.
    EXPECT_EQ(log.CountLeveled(std::string("error GPU: ") + c.call + " failed: " + c.result), 1) << c.call;
    // The same failure again is not a second error line.
    device_->CreateTexture(c.desc, kGpuStateCommon, texture);
    // Counts every error line: the repeat must leave the total at one.
    EXPECT_EQ(log.CountLeveled("error GPU: "), 1) << c.call;
  }
  // Names of codes the cases above do not produce.
  EXPECT_STREQ(GpuStatusName(kGpuDeviceLost), "VK_ERROR_DEVICE_LOST");
  EXPECT_STREQ(GpuStatusName(kGpuOutOfMemory), "VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_STREQ(GpuStatusName(kGpuOk), "ok");
}

#ifndef NDEBUG
// A list recorded in a way that cannot work stops a Debug build, saying what was wrong.
TEST_F(GpuLayer, MisusedListStopsDebugBuildsWithTheReason) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking a
  // process that may already run driver threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<GpuResource> texture;
  // NV12 has planes 0 and 1 only, so plane 2 is the missing one asked for below.
  ASSERT_EQ(device_->CreateTexture({8, 8, GpuFormat::kNv12}, kGpuStateCopyDest, texture), kGpuOk);
  list_->Reset(*allocator_, nullptr);
  // Reset with no pipeline leaves none bound for the draw.
  EXPECT_DEATH(list_->Draw(3, 1, 0, 0), "draw without a graphics pipeline");
  EXPECT_DEATH(list_->CopyTexturePlane(*texture, 2, *texture, 0), "plane the texture lacks");
  std::unique_ptr<GpuRootSignature> root;
  ASSERT_EQ(device_->CreateRootSignature({}, root), kGpuOk);
  list_->SetComputeRootSignature(*root);
  // The root signature has no parameters at all, so index 3 does not exist.
  EXPECT_DEATH(list_->SetComputeRootDescriptorTable(3, {}), "root parameter the signature lacks");
  // The death statements ran in child processes, so this list is still open here and closes
  // normally.
  EXPECT_EQ(list_->Close(), kGpuOk);
}
#endif

// The check itself: a write and a read of the same texture without a barrier between them must be
// reported, or silence in the other cases would prove nothing.
TEST_F(GpuLayer, ValidationReportsAMissingBarrier) {
  std::unique_ptr<GpuResource> texture, upload, readback;
  ASSERT_EQ(device_->CreateTexture({16, 16, GpuFormat::kRgba8}, kGpuStateCommon, texture), kGpuOk);
  GpuFootprint fp;
  std::uint64_t bytes = GpuCopyableFootprints(texture->Desc(), 0, 1, 0, &fp);
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, bytes, kGpuResourceNone, kGpuStateGenericRead, upload), kGpuOk);
  ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kReadback, bytes, kGpuResourceNone, kGpuStateCopyDest, readback),
            kGpuOk);
  list_->Reset(*allocator_, nullptr);
  // The copy writes the texture, and the next copy reads it with no barrier between them.
  list_->CopyBufferToTexture(*texture, 0, *upload, fp);
  // Missing here: a barrier from the copy's write to the copy's read.
  list_->CopyTextureToBuffer(*readback, fp, *texture, 0);
  // The run itself succeeds; the hazard only shows up in the validation messages.
  Run();
  std::string messages = GpuValidation::Get().Messages();
  EXPECT_NE(messages.find("SYNC-HAZARD-READ-AFTER-WRITE"), std::string::npos) << messages;
  // Clears the messages so this deliberate hazard is not left among those collected.
  GpuValidation::Get().Clear();
}

}  // namespace
