// What the post chain's benches share: the presenter on an offscreen swap chain of the GPU layer,
// the post chain on it and one pool slot holding an NV12 picture, for a whole run. No validation
// layer here: the benches measure speed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/video/post_chain.h"
#include "client/video/presenter.h"
#include "tests/support/fake_display_info.h"
#include "tests/support/gpu_upload.h"

namespace benchsupport {

struct PostChainStage {
  // A `width` x `height` picture (its planes filled by Upload) into an output of `outputWidth` x
  // `outputHeight`.
  PostChainStage(std::uint32_t width, std::uint32_t height, std::uint32_t outputWidth, std::uint32_t outputHeight) {
    using namespace orvane::platform;
    auto output = std::make_shared<GpuOffscreenOutput>();
    presenter = std::make_unique<orvane::Presenter>(std::make_shared<testsupport::FakeDisplayInfo>());
    presenter->Create({nullptr, output}, outputWidth, outputHeight);
    chain.Create(*presenter);
    GpuDevice& device = *presenter->device();
    device.CreateTexture({width, height, GpuFormat::kR8, kGpuResourceNone}, kGpuStateCommon, luma);
    device.CreateTexture({width / 2, height / 2, GpuFormat::kRg8, kGpuResourceNone}, kGpuStateCommon, chroma);
    pool.generation = 1;
    pool.width = width;
    pool.height = height;
    pool.slots[0] = {{luma.get(), 0}, {chroma.get(), 0}};
    frame.width = width;
    frame.height = height;
  }
  ~PostChainStage() {
    chain.Release();
    luma.reset();
    chroma.reset();
    presenter.reset();
  }

  // The picture's luma rows and interleaved chroma rows, packed.
  void Upload(const std::vector<std::uint8_t>& lumaBytes, const std::vector<std::uint8_t>& chromaBytes) {
    using orvane::platform::kGpuStateCommon;
    testsupport::UploadRows(*presenter->device(), *luma, 0, lumaBytes.data(), kGpuStateCommon, kGpuStateCommon);
    testsupport::UploadRows(*presenter->device(), *chroma, 0, chromaBytes.data(), kGpuStateCommon, kGpuStateCommon);
  }

  // Begins a frame with a new picture (nothing is reused: the chain runs whole) and records the
  // chain, into the back buffer or the working texture. Time stamp 0 marks the frame's start.
  orvane::platform::GpuCommandList* BeginFrame(const orvane::PostChain::FrameParams& params, bool toBackBuffer) {
    const float clear[4] = {0, 0, 0, 1};
    orvane::platform::GpuCommandList* list = presenter->BeginFrame(clear);
    presenter->MarkTimestamp(orvane::GpuMark::kFrameStart);
    ++frame.sequence;
    chain.Plan(pool, frame, params);
    chain.Render(list, pool, frame, toBackBuffer);
    return list;
  }

  // Time stamp 5 marks the frame's end; then it is presented.
  void Present() {
      presenter->MarkTimestamp(orvane::GpuMark::kOverlayEnd);
      presenter->Present(false, nullptr, frame.sequence);
  }

  std::unique_ptr<orvane::Presenter> presenter;
  orvane::PostChain chain;
  std::unique_ptr<orvane::platform::GpuResource> luma, chroma;
  orvane::PostChain::PoolView pool;
  orvane::PostChain::Frame frame;
};

}  // namespace benchsupport
