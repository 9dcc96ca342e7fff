// What the post chain's GPU tests share: an offscreen presenter with the post chain on it, decoded
// pictures as surface-pool planes (separate luma and chroma textures, left readable by every stage
// as the pool leaves them), a frame drawn and read back, and the picture's plain conversion to RGB
// on the CPU (the start of every reference path).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "client/video/post_chain.h"
#include "client/video/presenter.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/fake_display_info.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/gpu_upload.h"
#include "tests/video/picture_support.h"
#include "tests/video/reference/picture_reference.h"

namespace postchaintest {

namespace pf = orvane::platform;
namespace ref = orvane::reference;
using orvane::PostChain;
using picturetest::Picture;

// Copies `bytes` (rows packed tightly) into plane `plane` of `texture` (in `state`, left in `after`).
inline void Upload(pf::GpuDevice& device, pf::GpuResource& texture, std::uint32_t plane, const std::uint8_t* bytes,
                   pf::GpuState state, pf::GpuState after) {
  ASSERT_TRUE(testsupport::UploadRows(device, texture, plane, bytes, state, after));
}

// One pool slot's textures holding a picture.
struct PoolSlot {
  std::unique_ptr<pf::GpuResource> luma, chroma;
};

inline PoolSlot MakeSlot(pf::GpuDevice& device, const Picture& picture) {
  PoolSlot slot;
  pf::GpuFormat lumaFormat = picture.tenBit ? pf::GpuFormat::kR16 : pf::GpuFormat::kR8;
  pf::GpuFormat chromaFormat = picture.tenBit ? pf::GpuFormat::kRg16 : pf::GpuFormat::kRg8;
  EXPECT_EQ(device.CreateTexture({picture.width, picture.height, lumaFormat, pf::kGpuResourceNone}, pf::kGpuStateCommon,
                                 slot.luma),
            pf::kGpuOk);
  EXPECT_EQ(
      device.CreateTexture({(picture.width + 1) / 2, (picture.height + 1) / 2, chromaFormat, pf::kGpuResourceNone},
                           pf::kGpuStateCommon, slot.chroma),
      pf::kGpuOk);
  if (!slot.luma || !slot.chroma) return slot;
  Upload(device, *slot.luma, 0, picture.luma.data(), pf::kGpuStateCommon, pf::kGpuStateCommon);
  Upload(device, *slot.chroma, 0, picture.chroma.data(), pf::kGpuStateCommon, pf::kGpuStateCommon);
  return slot;
}

// A picture of one colour: studio-range codes at 8 bits, or at 10 bits (tenBit, kept in the high
// bits of 16-bit samples as the pool keeps them).
inline Picture FlatPicture(std::uint32_t width, std::uint32_t height, int y, int cb, int cr, bool tenBit = false) {
  Picture p;
  p.width = width;
  p.height = height;
  p.tenBit = tenBit;
  auto put = [&](std::vector<std::uint8_t>& plane, int value) {
    if (!tenBit) {
      plane.push_back(static_cast<std::uint8_t>(value));
      return;
    }
    const auto sample = static_cast<std::uint16_t>(value << 6);
    plane.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    plane.push_back(static_cast<std::uint8_t>(sample >> 8));
  };
  for (std::uint32_t i = 0; i < width * height; ++i) put(p.luma, y);
  // (width + 1) / 2 pairs per row, as the texture holds them (Picture::Chroma assumes even widths).
  for (std::uint32_t i = 0; i < (width + 1) / 2 * ((height + 1) / 2); ++i) {
    put(p.chroma, cb);
    put(p.chroma, cr);
  }
  return p;
}

// The conversion program's arithmetic in double precision: luma at the pixel, chroma bilinear at
// the pixel's centre (clamped at the edges), BT.709 limited range, clamped to [0, 1].
inline ref::Image ConvertReference(const Picture& p, ref::YcbcrMatrix matrix = ref::YcbcrMatrix::Bt709,
                                   bool fullRange = false) {
  // The reference reads 8-bit-normalised samples (chroma centred on 128/255). Limited-range 10-bit
  // codes are four times the 8-bit ones; full-range ones span 1023.
  auto lumaSample = [&](int value) {
    if (!p.tenBit) return value / 255.0;
    return fullRange ? value / 1023.0 : value / 1020.0;
  };
  auto chromaSample = [&](int value) {
    if (!p.tenBit) return value / 255.0;
    return fullRange ? (value - 512) / 1023.0 + 128.0 / 255.0 : value / 1020.0;
  };
  const int cw = static_cast<int>((p.width + 1) / 2), ch = static_cast<int>((p.height + 1) / 2);
  auto chromaAt = [&](int x, int y, int c) {
    x = std::clamp(x, 0, cw - 1);
    y = std::clamp(y, 0, ch - 1);
    return chromaSample(p.Chroma(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c));
  };
  ref::Image out(static_cast<int>(p.width), static_cast<int>(p.height));
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const double sx = (x + 0.5) * cw / out.width - 0.5, sy = (y + 0.5) * ch / out.height - 0.5;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      double c[2];
      for (int k = 0; k < 2; ++k) {
        c[k] = (chromaAt(x0, y0, k) * (1 - fx) + chromaAt(x0 + 1, y0, k) * fx) * (1 - fy) +
               (chromaAt(x0, y0 + 1, k) * (1 - fx) + chromaAt(x0 + 1, y0 + 1, k) * fx) * fy;
      }
      ref::Rgb rgb = ref::YcbcrToRgb(lumaSample(p.Luma(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))), c[0],
                                     c[1], matrix, fullRange);
      for (double& v : rgb) v = std::clamp(v, 0.0, 1.0);
      out.at(x, y) = rgb;
    }
  return out;
}

// Rounded to the working textures' 10 bits.
inline ref::Image Quantise10(ref::Image image) {
  for (ref::Rgb& p : image.pixels)
    for (double& v : p) v = std::round(std::clamp(v, 0.0, 1.0) * 1023.0) / 1023.0;
  return image;
}

// The offscreen presenter (SDR unless the output says HDR10) with a post chain on it.
class PostChainGpuTest : public testsupport::GpuTest {
 public:
  void SetUp() override {
    GpuTest::SetUp();
    output_ = std::make_shared<pf::GpuOffscreenOutput>();
    presenter_ = std::make_unique<orvane::Presenter>(std::make_shared<testsupport::FakeDisplayInfo>());
  }
  void TearDown() override {
    chain_.Release();
    slots_.clear();
    presenter_.reset();
    GpuTest::TearDown();
  }

  void Create(std::uint32_t width, std::uint32_t height, bool hdr = false) {
    output_->hdr10 = hdr;
    ASSERT_TRUE(presenter_->Create({nullptr, output_}, width, height));
    if (hdr) {
      ASSERT_TRUE(presenter_->SetHdr(true));
    }
    ASSERT_TRUE(chain_.Create(*presenter_));
  }

  // Puts `picture` into new textures of pool slot `slot`: a new pool generation, as a pool that
  // re-creates its textures makes one.
  void SetPicture(const Picture& picture, std::uint32_t slot = 0) {
    presenter_->WaitForGpu();
    if (picture.width != pool_.width || picture.height != pool_.height || picture.tenBit != pool_.tenBit) {
      slots_.clear();
      pool_ = PostChain::PoolView{};
      pool_.width = picture.width;
      pool_.height = picture.height;
      pool_.tenBit = picture.tenBit;
    }
    pool_.generation = ++generation_;
    slots_.resize(PostChain::kPoolSlots);
    slots_[slot] = MakeSlot(*presenter_->device(), picture);
    pool_.slots[slot] = {{slots_[slot].luma.get(), 0}, {slots_[slot].chroma.get(), 0}};
    frame_.slot = slot;
    frame_.width = picture.width;
    frame_.height = picture.height;
    frame_.colour.bitDepth = picture.tenBit ? 10 : 8;
    ++frame_.sequence;
  }

  // One frame: cleared to `clear`, planned, rendered into the back buffer, presented; the back buffer read back.
  std::vector<std::uint8_t> DrawFrame(const PostChain::FrameParams& params, bool toBackBuffer = true) {
    presenter_->WaitForFrameLatency();
    pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return {};
    std::uint32_t buffer = presenter_->backBufferIndex();
    chain_.Plan(pool_, frame_, params);
    chain_.Render(list, pool_, frame_, toBackBuffer);
    if (!toBackBuffer) chain_.OutputWorking(list);
    presenter_->Present(false, nullptr, frame_.sequence);
    presenter_->WaitForGpu();
    return testsupport::ReadBack(*presenter_->device(), *presenter_->swapChain()->Buffer(buffer), pf::kGpuStateCommon);
  }

  // Colour of a back-buffer texel in 0..1 (8-bit RGBA or 10-bit).
  ref::Rgb At(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t width = presenter_->width();
    std::uint32_t word;
    std::memcpy(&word, &pixels[(std::size_t{y} * width + x) * 4], 4);
    if (presenter_->swapChain()->Format() == pf::GpuFormat::kRgb10a2) {
      return {(word & 1023) / 1023.0, ((word >> 10) & 1023) / 1023.0, ((word >> 20) & 1023) / 1023.0};
    }
    ref::Rgb c{(word & 255) / 255.0, ((word >> 8) & 255) / 255.0, ((word >> 16) & 255) / 255.0};
    if (presenter_->swapChain()->Format() == pf::GpuFormat::kBgra8) std::swap(c[0], c[2]);
    return c;
  }

  // Largest and mean channel difference between the letterbox of the back buffer and `want`
  // (letterbox size).
  struct Difference {
    double largest = 0, mean = 0;
  };
  Difference Compare(const std::vector<std::uint8_t>& pixels, const ref::Image& want) const {
    const orvane::post_chain::Letterbox& box = chain_.plan().letterbox;
    Difference d;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        ref::Rgb got = At(pixels, box.x + static_cast<std::uint32_t>(x), box.y + static_cast<std::uint32_t>(y));
        for (int c = 0; c < 3; ++c) {
          const double diff = std::abs(got[c] - want.at(x, y)[c]);
          d.largest = std::max(d.largest, diff);
          d.mean += diff;
        }
      }
    if (!want.pixels.empty()) d.mean /= 3.0 * static_cast<double>(want.pixels.size());
    return d;
  }
  double LargestDifference(const std::vector<std::uint8_t>& pixels, const ref::Image& want) const {
    return Compare(pixels, want).largest;
  }

  float clear_[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  testsupport::ClientLogCapture log_;
  std::shared_ptr<pf::GpuOffscreenOutput> output_;
  std::unique_ptr<orvane::Presenter> presenter_;
  PostChain chain_;
  std::vector<PoolSlot> slots_;
  PostChain::PoolView pool_;
  PostChain::Frame frame_;
  std::uint64_t generation_ = 0;
};

}  // namespace postchaintest
