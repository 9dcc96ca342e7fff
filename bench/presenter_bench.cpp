// CPU time per presented frame through the presenter and the GPU layer, next to the same frame
// written directly against Vulkan, on a window of the same size in the same run.
//
// Frame: wait until at most one frame is queued, begin (clear to a colour), optionally a
// full-screen textured draw (the source 256 x 256, sampled bilinear, tinted by root constants),
// present without vertical sync. "CPU" is the calling thread's processor time per frame (the
// driver's own threads are not in it); overhead = presenter CPU / bare CPU - 1 (goal: < 10 %).
//
// Needs an X server: without DISPLAY it starts Xvfb with a 2560 x 1440 screen. Run with
// --benchmark_min_time=3 for stable figures; the GPU here may be Mesa's CPU driver.
#include <SDL.h>
#include <SDL_vulkan.h>
#include <benchmark/benchmark.h>
#include <vulkan/vulkan.h>

// Vulkan structures are written `VkFoo info{VK_STRUCTURE_TYPE_FOO};`, the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/bare_vulkan.h"
#include "client/video/presenter.h"
#include "platform/app_window.h"
#include "shaders/fullscreen_tex_ps.spv.h"
#include "shaders/fullscreen_tex_vs.spv.h"
#include "tests/support/gpu_test_env.h"

namespace {

using namespace orvane;
using namespace orvane::platform;

using benchsupport::BareVulkan;
using benchsupport::kSource;
using benchsupport::kTint;
using benchsupport::SourcePixels;

// One X server and SDL video for the whole run.
struct Display {
  Display() {
    if (std::getenv("DISPLAY") == nullptr) xvfb = std::make_unique<testsupport::XvfbServer>("2560x1440x24");
    std::string error;
    if (!NativeWindow::StartVideo(error)) throw std::runtime_error("SDL video: " + error);
  }
  std::unique_ptr<testsupport::XvfbServer> xvfb;
};

Display& TheDisplay() {
  static Display display;
  return display;
}

// The next frame's list; a frame whose buffer the window system did not hand out in time is
// asked for again, as the client's next frame does.
GpuCommandList* NextFrame(orvane::Presenter& presenter, const float clear[4]) {
  GpuCommandList* list = presenter.BeginFrame(clear);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); list == nullptr;) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the window system handed out no buffer in 60 s\n");
      std::abort();
    }
    list = presenter.BeginFrame(clear);
  }
  return list;
}

void BM_Presenter(benchmark::State& state) {
  TheDisplay();
  const std::uint32_t w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const bool draw = state.range(2) != 0;
  NativeWindow window;
  std::string error;
  if (!window.Create("presenter bench", 0, 0, static_cast<int>(w), static_cast<int>(h), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  window.Show();
  Presenter presenter;
  presenter.Create({window.SdlWindow(), nullptr}, w, h);
  GpuDevice& device = *presenter.device();

  // The draw's objects: root signature, pipeline for the back buffer's format, the source texture.
  GpuRootSignatureDesc rootDesc;
  rootDesc.parameters = {{GpuRootParameterType::kConstants, 4, 0, {}},
                         {GpuRootParameterType::kDescriptorTable, 0, 0, {{GpuRangeType::kShaderResource, 1, 0, 0}}}};
  rootDesc.samplers = {{GpuFilter::kLinear, 0}};
  std::unique_ptr<GpuRootSignature> root;
  device.CreateRootSignature(rootDesc, root);
  GpuGraphicsPipelineDesc pso;
  pso.rootSignature = root.get();
  pso.vertexShader = kSpv_fullscreen_tex_vs;
  pso.pixelShader = kSpv_fullscreen_tex_ps;
  pso.renderTargetFormats[0] = presenter.swapChain()->Format();
  std::unique_ptr<GpuPipeline> pipeline;
  std::unique_ptr<GpuResource> source, staging;
  std::unique_ptr<GpuDescriptorHeap> heap;
  if (GpuFailed(device.CreateGraphicsPipeline(pso, pipeline)) ||
      GpuFailed(device.CreateTexture({kSource, kSource, GpuFormat::kRgba8}, kGpuStateCopyDest, source)) ||
      GpuFailed(device.CreateDescriptorHeap(GpuDescriptorHeapType::kShaderResources, 1, heap))) {
    state.SkipWithError("could not create the draw's objects");
    return;
  }
  GpuFootprint fp;
  std::uint64_t bytes = GpuCopyableFootprints(source->Desc(), 0, 1, 0, &fp);
  device.CreateBuffer(GpuHeapType::kUpload, bytes, kGpuResourceNone, kGpuStateGenericRead, staging);
  std::vector<std::uint8_t> pixels = SourcePixels();
  for (std::uint32_t y = 0; y < kSource; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(staging->Mapped()) + y * fp.rowPitch, &pixels[y * kSource * 4], kSource * 4);
  }
  device.CreateShaderResourceView(source.get(), nullptr, {heap.get(), 0});
  const float clear[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  {
    GpuCommandList* list = NextFrame(presenter, clear);
    list->CopyBufferToTexture(*source, 0, *staging, fp);
    list->ResourceBarrier(GpuBarrier::Transition(source.get(), kGpuStateCopyDest, kGpuStatePixelShaderResource));
    presenter.Present(true, nullptr, 0);
    presenter.WaitForGpu();
  }

  std::uint64_t frame = 1;
  for (auto _ : state) {
    presenter.WaitForFrameLatency();
    GpuCommandList* list = NextFrame(presenter, clear);
    presenter.MarkTimestamp(GpuMark::kFrameStart);
    if (draw) {
      list->SetPipeline(*pipeline);
      list->SetGraphicsRootSignature(*root);
      list->SetGraphicsRootConstants(0, 4, kTint, 0);
      list->SetGraphicsRootDescriptorTable(1, {heap.get(), 0});
      list->Draw(3, 1, 0, 0);
    }
    presenter.MarkTimestamp(GpuMark::kOverlayEnd);
    presenter.Present(true, nullptr, frame++);
  }
  presenter.WaitForGpu();
  state.counters["gpu_ms"] = presenter.TimestampMs(GpuMark::kFrameStart, GpuMark::kOverlayEnd);
}


void BM_BareVulkan(benchmark::State& state) {
  TheDisplay();
  const std::uint32_t w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  NativeWindow window;
  std::string error;
  if (!window.Create("bare bench", 0, 0, static_cast<int>(w), static_cast<int>(h), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  window.Show();
  BareVulkan bare(window.SdlWindow(), w, h);
  const bool draw = state.range(2) != 0;
  for (auto _ : state) bare.Frame(draw);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int draw : {0, 1}) {
    b->Args({1920, 1080, draw});
    b->Args({2560, 1440, draw});
  }
  b->ArgNames({"w", "h", "draw"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareVulkan)->Apply(Sizes);
BENCHMARK(BM_Presenter)->Apply(Sizes);

}  // namespace
