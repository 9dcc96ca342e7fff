// ctest: LABELS gpu TIMEOUT 300
// Each frame-generation program run on the device (lavapipe, validation layer watching) under the
// post chain's root signature and heap, against its double-precision reference on small pictures
// of sizes that are not multiples of the group size. Inputs are rounded to their formats first,
// so both sides read the same values; the tolerances cover the output format's rounding and
// single-precision arithmetic.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "client/shaders/frame_gen_programs.h"
#include "client/video/scaler_constants.h"
#include "tests/video/frame_gen_support.h"

namespace framegentest {
namespace {

using orvane::FloatBits;
using orvane::FrameGenProgram;
using Constants = std::array<std::uint32_t, 8>;

// One shader-resource slot of a program's table: a plane in a format, or the scene words.
struct Input {
  // The plane as already rounded to `format`; an empty plane leaves the slot without a view.
  Plane plane;
  pf::GpuFormat format = pf::GpuFormat::kUnknown;
  // When set, the slot is a raw buffer whose first words are these, instead of a texture.
  std::optional<std::array<std::uint32_t, 3>> words;
};

// Rounds the plane to the texture format before upload, so the GPU and the reference read the same
// values.
Input Texture(const Plane& plane, pf::GpuFormat format) { return {Quantised(plane, format), format, std::nullopt}; }
// The scene slot: word 0 is the cut flag and the other two are zero.
Input Scene(std::uint32_t cut) { return {Plane{}, pf::GpuFormat::kUnknown, std::array<std::uint32_t, 3>{cut, 0, 0}}; }

// Packs the eight root constants the flow programs read, with the two floats stored as their bit
// patterns in words 5 and 7.
Constants FlowConstants(std::uint32_t w, std::uint32_t h, std::uint32_t sw, std::uint32_t sh, std::uint32_t isTop,
                        float lambda, std::uint32_t cut, float costScale) {
  return {w, h, sw, sh, isTop, FloatBits(lambda), cut, FloatBits(costScale)};
}
// Unpacks the same words into reference parameters, so the reference sees exactly the
// single-precision lambda and cost scale the shader got.
ref::FlowParams FlowOf(const Constants& k) {
  return {k[0], k[1], k[2], k[3], k[4] != 0, std::bit_cast<float>(k[5]), k[6] != 0, std::bit_cast<float>(k[7])};
}
Constants PictureConstants(std::uint32_t w, std::uint32_t h, float invW, float invH, float t, float lo, float hi,
                           std::uint32_t reset) {
  return {w, h, FloatBits(invW), FloatBits(invH), FloatBits(t), FloatBits(lo), FloatBits(hi), reset};
}
// Widens each float word to double for the reference. The integer words and the reset flag are
// passed through.
ref::PictureParams PictureOf(const Constants& k) {
  auto f = [&](int i) { return double(std::bit_cast<float>(k[i])); };
  return {k[0], k[1], f(2), f(3), f(4), f(5), f(6), k[7] != 0};
}

class FrameGenProgramsTest : public postchaintest::PostChainGpuTest {
 protected:
  // Descriptor indices in the post chain's heap. Input i goes to slot 150 + i and the output to
  // 160; root parameters 1 and 2 bind tables starting at these slots.
  static constexpr std::uint32_t kInputSlot = 150;  // t0..t5
  static constexpr std::uint32_t kOutputSlot = 160;

  // A 32 x 32 post chain supplies the device, root signature and descriptor heap that every run
  // borrows.
  void SetUp() override {
    PostChainGpuTest::SetUp();
    Create(32, 32);
    device_ = presenter_->device();
  }

  // A default-heap buffer holding `words` (readable as a raw view).
  std::unique_ptr<pf::GpuResource> MakeBuffer(const std::vector<std::uint32_t>& words, pf::GpuState after) {
    std::unique_ptr<pf::GpuResource> buffer, upload;
    const std::uint64_t bytes = words.size() * 4;
    // The buffer is created as a copy destination and filled from an upload buffer. Submit waits
    // for the copy, so the upload buffer can be destroyed when this returns.
    EXPECT_EQ(device_->CreateBuffer(pf::GpuHeapType::kDefault, bytes, pf::kGpuAllowUnorderedAccess,
                                    pf::kGpuStateCopyDest, buffer),
              pf::kGpuOk);
    EXPECT_EQ(
        device_->CreateBuffer(pf::GpuHeapType::kUpload, bytes, pf::kGpuResourceNone, pf::kGpuStateGenericRead, upload),
        pf::kGpuOk);
    std::memcpy(upload->Mapped(), words.data(), bytes);
    Submit([&](pf::GpuCommandList& list) {
      list.CopyBufferRegion(*buffer, 0, *upload, 0, bytes);
      list.ResourceBarrier(pf::GpuBarrier::Transition(buffer.get(), pf::kGpuStateCopyDest, after));
    });
    return buffer;
  }

  // Copies the whole buffer to a readback buffer and reinterprets it as floats. The buffer is left
  // in the copy-source state.
  std::vector<float> ReadBuffer(pf::GpuResource& buffer, pf::GpuState state) {
    std::unique_ptr<pf::GpuResource> readback;
    EXPECT_EQ(device_->CreateBuffer(pf::GpuHeapType::kReadback, buffer.Size(), pf::kGpuResourceNone,
                                    pf::kGpuStateCopyDest, readback),
              pf::kGpuOk);
    Submit([&](pf::GpuCommandList& list) {
      list.ResourceBarrier(pf::GpuBarrier::Transition(&buffer, state, pf::kGpuStateCopySource));
      list.CopyBufferRegion(*readback, 0, buffer, 0, buffer.Size());
    });
    std::vector<float> values(buffer.Size() / 4);
    std::memcpy(values.data(), readback->Mapped(), buffer.Size());
    return values;
  }

  // Each submission gets its own allocator, list and fence and blocks until the fence reaches 1.
  // Resources the recording refers to only need to live until this returns. An ASSERT failure here
  // returns before anything is executed.
  void Submit(const std::function<void(pf::GpuCommandList&)>& record) {
    std::unique_ptr<pf::GpuCommandAllocator> allocator;
    std::unique_ptr<pf::GpuCommandList> list;
    std::unique_ptr<pf::GpuFence> fence;
    ASSERT_EQ(device_->CreateCommandAllocator(allocator), pf::kGpuOk);
    ASSERT_EQ(device_->CreateCommandList(list), pf::kGpuOk);
    ASSERT_EQ(device_->CreateFence(0, fence), pf::kGpuOk);
    list->Reset(*allocator, nullptr);
    record(*list);
    list->Close();
    device_->DirectQueue().Execute(*list);
    device_->DirectQueue().Signal(*fence, 1);
    fence->Wait(1, -1);
  }

  // The program over `inputs` (t0, t1, ...; an empty plane leaves its slot unused) into a texture
  // of `outFormat` that starts as `outInitial` (its size is the output's), or, with outFormat
  // unknown, into a raw buffer of `outWords` words; returns the texture or the buffer's floats.
  struct Output {
    Plane texture;
    std::vector<float> words;
  };
  Output Run(FrameGenProgram program, const Constants& constants, const std::vector<Input>& inputs,
             pf::GpuFormat outFormat, const Plane& outInitial, std::uint32_t outWords, std::uint32_t groupsX,
             std::uint32_t groupsY) {
    // Holds every input resource until the dispatch in Submit has finished.
    std::vector<std::unique_ptr<pf::GpuResource>> keep;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const pf::GpuDescriptor slot = chain_.CpuHandle(kInputSlot + std::uint32_t(i));
      if (inputs[i].words) {
        // The scene words are padded with zeros to 64 words and viewed as a raw buffer of 64
        // elements.
        std::vector<std::uint32_t> words(64, 0);
        std::copy(inputs[i].words->begin(), inputs[i].words->end(), words.begin());
        keep.push_back(MakeBuffer(words, pf::kGpuStateAllShaderResource));
        const pf::GpuViewDesc raw{pf::GpuFormat::kUnknown, 0, 0, 64};
        device_->CreateShaderResourceView(keep.back().get(), &raw, slot);
      } else if (inputs[i].plane.width > 0) {
        keep.push_back(MakeTexture(*device_, inputs[i].plane, inputs[i].format));
        device_->CreateShaderResourceView(keep.back().get(), nullptr, slot);
      } else {
        // A null view overwrites whatever an earlier run left in this slot.
        device_->CreateShaderResourceView(nullptr, nullptr, slot);
      }
    }
    std::unique_ptr<pf::GpuResource> out;
    pf::GpuState outState = pf::kGpuStateUnorderedAccess;
    // A texture output is created from the quantised initial plane and moved from the
    // all-shader-resource state to unordered access before the dispatch.
    if (outFormat != pf::GpuFormat::kUnknown) {
      out = MakeTexture(*device_, outInitial, outFormat, pf::kGpuAllowUnorderedAccess);
      outState = pf::kGpuStateAllShaderResource;
      device_->CreateUnorderedAccessView(out.get(), nullptr, chain_.CpuHandle(kOutputSlot));
    } else {
      // Buffer outputs start with all bits set, which reads back as NaN in any word the program
      // does not write.
      out = MakeBuffer(std::vector<std::uint32_t>(outWords, 0xFFFFFFFFu), pf::kGpuStateUnorderedAccess);
      const pf::GpuViewDesc raw{pf::GpuFormat::kUnknown, 0, 0, outWords};
      device_->CreateUnorderedAccessView(out.get(), &raw, chain_.CpuHandle(kOutputSlot));
    }
    std::unique_ptr<pf::GpuPipeline> pipeline;
    EXPECT_EQ(
        device_->CreateComputePipeline(*chain_.rootSignature(), orvane::FrameGenProgramOf(program).spirv, pipeline),
        pf::kGpuOk);
    // If creation failed, an empty output makes the caller's size checks fail instead of
    // dispatching.
    if (!out || !pipeline) return {};
    Submit([&](pf::GpuCommandList& list) {
      if (outState != pf::kGpuStateUnorderedAccess) {
        list.ResourceBarrier(pf::GpuBarrier::Transition(out.get(), outState, pf::kGpuStateUnorderedAccess));
      }
      chain_.BindRoot(&list);
      list.SetPipeline(*pipeline);
      // Eight 32-bit constants go to root parameter 0, and the input and output tables go to
      // parameters 1 and 2.
      list.SetComputeRootConstants(0, 8, constants.data(), 0);
      list.SetComputeRootDescriptorTable(1, chain_.GpuHandle(kInputSlot));
      list.SetComputeRootDescriptorTable(2, chain_.GpuHandle(kOutputSlot));
      list.Dispatch(groupsX, groupsY, 1);
    });
    if (outFormat != pf::GpuFormat::kUnknown) return {ReadPlane(*device_, *out, pf::kGpuStateUnorderedAccess), {}};
    return {Plane{}, ReadBuffer(*out, pf::kGpuStateUnorderedAccess)};
  }

  // An 8 x 8 program writing a texture of `format` and the size of `initial`.
  Plane RunTexel(FrameGenProgram program, const Constants& constants, const std::vector<Input>& inputs,
                 pf::GpuFormat format, const Plane& initial) {
    // Groups are rounded up from constant words 0 and 1, the output size: 10 x 7 needs 2 x 1
    // groups of 8 x 8, and 24 x 18 needs 3 x 3.
    return Run(program, constants, inputs, format, initial, 0, (constants[0] + 7) / 8, (constants[1] + 7) / 8).texture;
  }

  pf::GpuDevice* device_ = nullptr;
};

// Counts as "static" in the mask: whole frame counts 0..24 so the weights take every value.
Plane Counts(int width, int height, int most, std::uint32_t seed) {
  // Flooring noise taken between 0 and most + 1 gives whole counts from 0 to most.
  Plane p = Noise(width, height, 1, 0, most + 1, seed);
  for (double& v : p.values) v = std::floor(v);
  return p;
}

// B as A moved by (dx, dy): A's texel p is found at p + (dx, dy) in B.
Plane Moved(const Plane& a, int dx, int dy, std::uint32_t seed) {
  // B starts as fresh noise, so texels that come in from outside A have no match in A.
  Plane b = Noise(a.width, a.height, a.channels, 0, 1, seed);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const int sx = x - dx, sy = y - dy;
      if (sx < 0 || sy < 0 || sx >= a.width || sy >= a.height) continue;
      for (int c = 0; c < a.channels; ++c) b.at(x, y, c) = a.at(sx, sy, c);
    }
  return b;
}

// Two channels: a value and a weight. The weight is 1 unless lowestWeight is below 1, in which
// case it is noise between lowestWeight and 1.
Plane Luma(int width, int height, std::uint32_t seed, double lowestWeight = 1.0) {
  Plane p = Noise(width, height, 2, 0, 1, seed);
  Plane w = Noise(width, height, 1, lowestWeight, 1, seed + 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.at(x, y, 1) = lowestWeight >= 1.0 ? 1.0 : w.at(x, y);
  return p;
}

// Four channels. Channels 0 and 1 are motion within ±range. Channel 2 is mapped from ±range to
// 0..costLimit, and channel 3 to 0..1.
Plane Flow(int width, int height, std::uint32_t seed, double range, double costLimit) {
  Plane f = Noise(width, height, 4, -range, range, seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      f.at(x, y, 2) = (f.at(x, y, 2) + range) / (2 * range) * costLimit;
      f.at(x, y, 3) = (f.at(x, y, 3) + range) / (2 * range);
    }
  return f;
}

TEST_F(FrameGenProgramsTest, TexelProgramsMatchTheirReferences) {
  using F = pf::GpuFormat;
  const Plane lumaPlane = Noise(19, 13, 1, 0, 1, 1);
  const Plane still = Counts(10, 7, 24, 2);
  Plane finer = Luma(19, 13, 3, 0.0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) finer.at(4 + x, 6 + y, 1) = 0;  // a 2 x 2 block without weight: plain mean
  const Plane topA = Luma(14, 10, 4, 0.6);
  const Plane topB = Moved(topA, 2, -1, 5);
  const Plane lowA = Luma(20, 14, 6);
  const Plane lowB = Moved(lowA, 3, 1, 7);
  Plane coarse = Flow(10, 7, 8, 0.2, 0.1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) coarse.at(x, y, 0) += 1.5, coarse.at(x, y, 1) += 0.5;
  // A 1 x 1 zero flow fills the coarser-level slot for the top level, where isTop is 1.
  const Plane none(1, 1, 4, 0.0);
  const Plane flow = Flow(15, 11, 9, 3, 0.2);
  const Plane guide = Luma(15, 11, 10);
  Plane hwVectors = Noise(10, 6, 2, -400, 400, 11);
  // The hardware vectors are rounded to whole numbers because they are uploaded in an integer
  // format.
  for (double& v : hwVectors.values) v = std::round(v);
  const Plane hwCosts = Counts(10, 6, 255, 12);
  const Plane prev = Noise(24, 18, 3, 0, 1, 13);
  const Plane cur = Noise(24, 18, 3, 0, 1, 14);
  const Plane middle = Flow(12, 9, 15, 3, 1);
  const Plane stillPicture = Counts(24, 18, 22, 16);
  const Plane backward = Flow(12, 9, 17, 3, 0.15);
  // nearCur differs from nearPrev by at most 0.09 per channel, clamped to 0..1, so small changes
  // reach the static mask.
  Plane nearPrev = Noise(17, 11, 3, 0, 1, 18);
  Plane nearCur = nearPrev;
  const Plane change = Noise(17, 11, 3, -0.09, 0.09, 19);
  for (std::size_t i = 0; i < nearCur.values.size(); ++i)
    nearCur.values[i] = std::clamp(nearCur.values[i] + change.values[i], 0.0, 1.0);
  const Plane mask = Counts(17, 11, 64, 20);
  // The middle flow between two lumas related by a smooth motion, with both flows near it.
  Plane midA = Luma(16, 12, 21, 0.5);
  Plane midB = Moved(midA, 2, 1, 22);
  Plane f01(8, 6, 4), f10(8, 6, 4);
  const Plane jitter = Noise(8, 6, 4, -0.3, 0.3, 23);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // f01 follows the smooth field (1 + 0.1x, 0.5 - 0.05y) plus up to ±0.3 of jitter, and f10
      // follows its negative.
      f01.at(x, y, 0) = 1.0 + 0.1 * x + jitter.at(x, y, 0);
      f01.at(x, y, 1) = 0.5 - 0.05 * y + jitter.at(x, y, 1);
      f10.at(x, y, 0) = -1.0 - 0.1 * x + jitter.at(x, y, 2);
      f10.at(x, y, 1) = -0.5 + 0.05 * y + jitter.at(x, y, 3);
    }
  const Plane midLumaA = Luma(8, 6, 24, 0.5), midLumaB = Luma(8, 6, 25, 0.5);

  struct Case {
    const char* name;
    FrameGenProgram program;
    Constants constants;
    std::vector<Input> inputs;
    F format;
    Plane initial;  // the output's size and, for the static mask, its counts before
    std::function<Plane(const std::vector<Input>&, const Plane&, const Constants&)> reference;
    int channels;
    double tolerance;
  };
  // Shorthand for the rounded plane of input i.
  auto q = [](const std::vector<Input>& in, std::size_t i) -> const Plane& { return in[i].plane; };
  // Each case lists the program, its constants, its inputs by slot, the output format and size, a
  // double-precision reference, how many channels to compare and the tolerance. Luma base and luma
  // down shrink 19 x 13 to 10 x 7, which is each side halved and rounded up.
  const Case cases[] = {
      {"luma base 8-bit",
       FrameGenProgram::LumaBase,
       FlowConstants(10, 7, 19, 13, 0, 0, 0, 0),
       {Texture(lumaPlane, F::kR8), Texture(still, F::kR32f)},
       F::kRg16f,
       Plane(10, 7, 2),
       [&](auto& in, auto&, auto& k) { return ref::LumaBase(q(in, 0), q(in, 1), FlowOf(k)); },
       2,
       2e-3},
      {"luma base 16-bit",
       FrameGenProgram::LumaBase,
       FlowConstants(10, 7, 19, 13, 0, 0, 0, 0),
       {Texture(lumaPlane, F::kR16), Texture(still, F::kR32f)},
       F::kRg16f,
       Plane(10, 7, 2),
       [&](auto& in, auto&, auto& k) { return ref::LumaBase(q(in, 0), q(in, 1), FlowOf(k)); },
       2,
       2e-3},
      {"luma down",
       FrameGenProgram::LumaDown,
       FlowConstants(10, 7, 19, 13, 0, 0, 0, 0),
       {Texture(finer, F::kRg16f)},
       F::kRg16f,
       Plane(10, 7, 2),
       [&](auto& in, auto&, auto& k) { return ref::LumaDown(q(in, 0), FlowOf(k)); },
       2,
       2e-3},
      {"flow search, top level",
       FrameGenProgram::FlowSearch,
       FlowConstants(14, 10, 1, 1, 1, 0.004f, 0, 0),
       {Texture(topA, F::kRg16f), Texture(topB, F::kRg16f), Texture(none, F::kRgba16f)},
       F::kRgba16f,
       Plane(14, 10, 4),
       [&](auto& in, auto&, auto& k) { return ref::FlowSearch(q(in, 0), q(in, 1), q(in, 2), FlowOf(k)); },
       4,
       4e-3},
      {"flow search from a coarser level",
       FrameGenProgram::FlowSearch,
       FlowConstants(20, 14, 10, 7, 0, 0.004f, 0, 0),
       {Texture(lowA, F::kRg16f), Texture(lowB, F::kRg16f), Texture(coarse, F::kRgba16f)},
       F::kRgba16f,
       Plane(20, 14, 4),
       [&](auto& in, auto&, auto& k) { return ref::FlowSearch(q(in, 0), q(in, 1), q(in, 2), FlowOf(k)); },
       4,
       4e-3},
      {"flow refinement",
       FrameGenProgram::FlowRefine,
       FlowConstants(15, 11, 15, 11, 0, 0, 0, 0),
       {Texture(flow, F::kRgba16f), Texture(guide, F::kRg16f)},
       F::kRgba16f,
       Plane(15, 11, 4),
       [&](auto& in, auto&, auto& k) { return ref::FlowRefine(q(in, 0), q(in, 1), FlowOf(k)); },
       4,
       4e-3},
      {"hardware flow",
       FrameGenProgram::HardwareFlow,
       FlowConstants(13, 7, 10, 6, 0, 13.0f / 20, 0, 0.008f),
       {Texture(hwVectors, F::kRg16Sint), Texture(hwCosts, F::kR8Uint)},
       F::kRgba16f,
       Plane(13, 7, 4),
       [&](auto& in, auto&, auto& k) { return ref::HardwareFlow(q(in, 0), q(in, 1), FlowOf(k)); },
       4,
       5e-3},
      {"interpolation before the middle",
       FrameGenProgram::Interpolate,
       PictureConstants(24, 18, 1.0f / 12, 1.0f / 9, 0.3f, 0.03f, 0.1f, 0),
       {Texture(prev, F::kRgb10a2), Texture(cur, F::kRgb10a2), Texture(middle, F::kRgba16f),
        Texture(stillPicture, F::kR32f), Scene(0)},
       F::kRgb10a2,
       Plane(24, 18, 4),
       [&](auto& in, auto&, auto& k) {
         // Scene(0) in the inputs matches the false cut flag given to the reference.
         return ref::Interpolate(q(in, 0), q(in, 1), q(in, 2), q(in, 3), false, PictureOf(k));
       },
       3,
       4e-3},
      {"interpolation after the middle",
       FrameGenProgram::Interpolate,
       PictureConstants(24, 18, 1.0f / 12, 1.0f / 9, 0.7f, 0.03f, 0.1f, 0),
       {Texture(prev, F::kRgb10a2), Texture(cur, F::kRgb10a2), Texture(middle, F::kRgba16f),
        Texture(stillPicture, F::kR32f), Scene(0)},
       F::kRgb10a2,
       Plane(24, 18, 4),
       [&](auto& in, auto&, auto& k) {
         return ref::Interpolate(q(in, 0), q(in, 1), q(in, 2), q(in, 3), false, PictureOf(k));
       },
       3,
       4e-3},
      {"interpolation after a cut",
       FrameGenProgram::Interpolate,
       PictureConstants(24, 18, 1.0f / 12, 1.0f / 9, 0.7f, 0.03f, 0.1f, 0),
       {Texture(prev, F::kRgb10a2), Texture(cur, F::kRgb10a2), Texture(middle, F::kRgba16f),
        Texture(stillPicture, F::kR32f), Scene(1)},
       F::kRgb10a2,
       Plane(24, 18, 4),
       [&](auto& in, auto&, auto& k) {
         // Same inputs as the case before, except that Scene(1) sets the cut flag, and the
         // tolerance is tighter.
         return ref::Interpolate(q(in, 0), q(in, 1), q(in, 2), q(in, 3), true, PictureOf(k));
       },
       3,
       1e-3},
      {"extrapolation",
       FrameGenProgram::Extrapolate,
       PictureConstants(24, 18, 1.0f / 12, 1.0f / 9, 0.5f, 0.03f, 0.1f, 0),
       {Input{}, Texture(cur, F::kRgb10a2), Input{}, Texture(backward, F::kRgba16f), Scene(0)},
       F::kRgb10a2,
       Plane(24, 18, 4),
       [&](auto& in, auto&, auto& k) { return ref::Extrapolate(q(in, 1), q(in, 3), false, PictureOf(k)); },
       3,
       4e-3},
      {"extrapolation after a cut",
       FrameGenProgram::Extrapolate,
       PictureConstants(24, 18, 1.0f / 12, 1.0f / 9, 0.5f, 0.03f, 0.1f, 0),
       {Input{}, Texture(cur, F::kRgb10a2), Input{}, Texture(backward, F::kRgba16f), Scene(1)},
       F::kRgb10a2,
       Plane(24, 18, 4),
       [&](auto& in, auto&, auto& k) { return ref::Extrapolate(q(in, 1), q(in, 3), true, PictureOf(k)); },
       3,
       1e-3},
      {"static mask",
       FrameGenProgram::StaticMask,
       PictureConstants(17, 11, 0, 0, 0, 0, 0, 0),
       {Texture(nearPrev, F::kRgb10a2), Texture(nearCur, F::kRgb10a2)},
       F::kR32f,
       mask,
       [&](auto& in, auto& initial, auto& k) { return ref::StaticMask(q(in, 0), q(in, 1), initial, PictureOf(k)); },
       1,
       1e-6},
      {"static mask reset",
       FrameGenProgram::StaticMask,
       PictureConstants(17, 11, 0, 0, 0, 0, 0, 1),
       {Texture(nearPrev, F::kRgb10a2), Texture(nearCur, F::kRgb10a2)},
       F::kR32f,
       mask,
       [&](auto& in, auto& initial, auto& k) { return ref::StaticMask(q(in, 0), q(in, 1), initial, PictureOf(k)); },
       1,
       1e-6},
      {"middle flow",
       FrameGenProgram::MiddleFlow,
       PictureConstants(8, 6, 1.0f / 8, 1.0f / 6, 0.5f, 0, 0, 0),
       {Texture(midLumaA, F::kRg16f), Texture(midLumaB, F::kRg16f), Texture(f01, F::kRgba16f),
        Texture(f10, F::kRgba16f)},
       F::kRgba16f,
       Plane(8, 6, 4),
       [&](auto& in, auto&, auto& k) { return ref::MiddleFlow(q(in, 0), q(in, 1), q(in, 2), q(in, 3), PictureOf(k)); },
       4,
       4e-3},
      {"middle flow at a quarter",
       FrameGenProgram::MiddleFlow,
       PictureConstants(8, 6, 1.0f / 8, 1.0f / 6, 0.25f, 0, 0, 0),
       {Texture(midLumaA, F::kRg16f), Texture(midLumaB, F::kRg16f), Texture(f01, F::kRgba16f),
        Texture(f10, F::kRgba16f)},
       F::kRgba16f,
       Plane(8, 6, 4),
       [&](auto& in, auto&, auto& k) { return ref::MiddleFlow(q(in, 0), q(in, 1), q(in, 2), q(in, 3), PictureOf(k)); },
       4,
       4e-3},
  };
  // The initial plane is rounded to the output format first, so the static mask's earlier counts
  // are the same on both sides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plane initial = Quantised(c.initial, c.format);
    const Plane got = RunTexel(c.program, c.constants, c.inputs, c.format, initial);
    const Plane want = c.reference(c.inputs, initial, c.constants);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    int worstX = 0, worstY = 0, worstC = 0;
    double worst = 0;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x)
        for (int ch = 0; ch < c.channels; ++ch) {
          // Half floats keep 11 significant bits: large values are held relative to their size.
          const double scale = std::max(1.0, std::abs(want.at(x, y, ch)));
          // Error is relative to the wanted value once that value is above 1, and absolute below
          // it.
          const double e = std::abs(got.at(x, y, ch) - want.at(x, y, ch)) / scale;
          if (e > worst) worst = e, worstX = x, worstY = y, worstC = ch;
        }
    // Reports only the single worst texel and channel.
    EXPECT_LE(worst, c.tolerance) << "at (" << worstX << "," << worstY << ") channel " << worstC << ": got "
                                  << got.at(worstX, worstY, worstC) << ", want " << want.at(worstX, worstY, worstC);
  }
}

// Each case pairs a match cost with a brightness difference. The cut flag must be set only as
// listed, and only when the test is enabled through constant word 6.
TEST_F(FrameGenProgramsTest, SceneCutWritesItsFlagAndMeans) {
  struct Case {
    const char* name;
    double cost, difference;
    std::uint32_t cutEnabled;
    bool cut;
  };
  const Case cases[] = {
      {"poor match", 0.1, 0.0, 1, true},
      {"fair match and a brightness change", 0.06, 0.2, 1, true},
      {"fair match, little brightness change", 0.06, 0.1, 1, false},
      {"good match", 0.01, 0.3, 1, false},
      {"test off: means only", 0.1, 0.2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Around the stated means, so the grid's sums see more than one value.
    Plane a = Noise(9, 6, 2, 0.3, 0.5, 30);
    Plane b = a;
    // The flow's cost channel is set to the case's cost within ±10%, since spread lies between
    // -0.5 and 0.5 and is scaled by 0.2.
    Plane flow = Flow(40, 24, 31, 2, 0);
    const Plane spread = Noise(40, 24, 1, -0.5, 0.5, 32);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) b.at(x, y, 0) = a.at(x, y, 0) + ((x + y) % 2 ? 1.5 : 0.5) * c.difference;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40; ++x) flow.at(x, y, 2) = c.cost * (1 + 0.2 * spread.at(x, y));
    // Only the cut switch in word 6 varies; the sizes and other constants are fixed for every
    // case.
    const Constants k = FlowConstants(1, 1, 1, 1, 0, 0, c.cutEnabled, 0);
    const std::vector<Input> inputs = {Texture(a, pf::GpuFormat::kRg16f), Texture(b, pf::GpuFormat::kRg16f),
                                       Texture(flow, pf::GpuFormat::kRgba16f)};
    const std::vector<float> got =
        Run(orvane::FrameGenProgram::SceneCut, k, inputs, pf::GpuFormat::kUnknown, Plane{}, 64, 1, 1).words;
    ASSERT_EQ(got.size(), 64u);
    const auto want = ref::SceneCut(inputs[0].plane, inputs[1].plane, inputs[2].plane, FlowOf(k));
    // Word 0 holds the flag as integer bits, so it is read through bit_cast. Words 1 and 2 are the
    // two means, compared relatively above 1.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), c.cut ? 1u : 0u);
    EXPECT_EQ(want[0], c.cut ? 1.0 : 0.0);
    EXPECT_NEAR(got[1], want[1], 1e-4 * std::max(1.0, want[1]));
    EXPECT_NEAR(got[2], want[2], 1e-4 * std::max(1.0, want[2]));
  }
}

TEST_F(FrameGenProgramsTest, QualityGivesEachTileItsMeanSquaredError) {
  // 70 x 40 makes 2 x 2 tiles and leaves pixels outside the grid; below 32 x 18 every tile is empty.
  for (auto [width, height] : {std::pair{70, 40}, std::pair{20, 10}}) {
    SCOPED_TRACE(width);
    const Plane generated = Quantised(Noise(width, height, 3, 0, 1, 40), pf::GpuFormat::kRgb10a2);
    const Plane truth = Quantised(Noise(width, height, 3, 0, 1, 41), pf::GpuFormat::kRgb10a2);
    const Constants k = PictureConstants(std::uint32_t(width), std::uint32_t(height), 0, 0, 0, 0, 0, 0);
    const std::vector<float> got =
        Run(orvane::FrameGenProgram::Quality, k,
            {Texture(generated, pf::GpuFormat::kRgb10a2), Texture(truth, pf::GpuFormat::kRgb10a2)},
            pf::GpuFormat::kUnknown, Plane{}, 1024, 32, 18)
            .words;
    // The shader writes into 1024 words dispatched as 32 x 18 groups.
    const std::vector<double> want = ref::Quality(generated, truth, PictureOf(k));
    ASSERT_EQ(got.size(), 1024u);
    // Only the reference's tiles are compared; words beyond them are not checked.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "tile " << i;
  }
}

}  // namespace
}  // namespace framegentest
