// The post chain per frame: a 1920 x 1080 NV12 picture into a 2560 x 1440 back buffer through the
// conversion, each scaler (and sharpener) and the output pass, on an offscreen swap chain of the
// GPU layer. Counters per frame:
//   gpu_scale_ms   the scaling pass alone (time stamps 1 -> 2)
//   gpu_sharpen_ms the sharpening pass alone (time stamps 2 -> 3)
//   gpu_chain_ms   conversion, scaling, sharpening and the output pass (time stamps 0 -> 5)
//   cpu_record_ms  CPU time to plan, record and submit the frame (goal: under 0.3 ms)
// Anchor in the same run on the same Vulkan device: libplacebo (the renderer of the best-regarded
// open video players) scaling the same picture, already RGB, with its separable Lanczos filter:
//   gpu_ms         the sum of its passes' GPU times
//   cpu_record_ms  CPU time of pl_render_image and the flush
// Ratio to report: our gpu_scale_ms for Lanczos-3 over libplacebo's gpu_ms (goal: at most 1).
//
// The device here is Mesa's CPU driver: absolute times say little, ratios do. Each benchmark
// draws a few frames first, so that the time stamps read are those of its own frames.
#include <benchmark/benchmark.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench/post_chain_stage.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using namespace orvane::post_chain;

constexpr std::uint32_t kSourceWidth = 1920, kSourceHeight = 1080;
constexpr std::uint32_t kTargetWidth = 2560, kTargetHeight = 1440;
constexpr int kWarmUpFrames = 4;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A smooth picture with detail: luma and interleaved chroma rows.
std::vector<std::uint8_t> Plane(std::uint32_t width, std::uint32_t height, int channels, int salt) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const double v = 128 + 90 * std::sin((x + 3.0 * c + salt) / 37.0) * std::cos((y + 5.0 * c) / 23.0) +
                         ((x ^ y) & 4) * 2;
        bytes[(std::size_t{y} * width + x) * channels + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return bytes;
}

// The post chain with the picture above, for the whole run.
struct Chain : benchsupport::PostChainStage {
  Chain() : PostChainStage(kSourceWidth, kSourceHeight, kTargetWidth, kTargetHeight) {
    Upload(Plane(kSourceWidth, kSourceHeight, 1, 0), Plane(kSourceWidth / 2, kSourceHeight / 2, 2, 7));
  }

  // One frame; returns the CPU milliseconds spent planning, recording and submitting.
  double Frame(const PostChain::FrameParams& params) {
    presenter->WaitForFrameLatency();
    const double start = ThreadCpuMs();
    BeginFrame(params, true);
    Present();
    const double cpu = ThreadCpuMs() - start;
    presenter->WaitForGpu();
    return cpu;
  }
};

Chain& TheChain() {
  static Chain chain;
  return chain;
}

void BM_PostChain(benchmark::State& state) {
  Chain& c = TheChain();
  PostChain::FrameParams params;
  params.upscaler = static_cast<std::uint32_t>(state.range(0));
  params.sharpening = static_cast<std::uint32_t>(state.range(1));
  params.sharpness = 0.5f;
  params.keepWorking = 1;  // the scaler-off case converts into the working texture too
  for (int i = 0; i < kWarmUpFrames; ++i) c.Frame(params);
  double cpu = 0, scale = 0, sharpen = 0, whole = 0;
  int timed = 0;
  for (auto _ : state) {
    cpu += c.Frame(params);
    // The time stamps of the frame drawn three frames ago, with the same settings.
    const float s = c.presenter->TimestampMs(GpuMark::kConverted, GpuMark::kScaled),
                h = c.presenter->TimestampMs(GpuMark::kScaled, GpuMark::kSharpened);
    const float w = c.presenter->TimestampMs(GpuMark::kFrameStart, GpuMark::kOverlayEnd);
    if (w >= 0) {
      scale += s >= 0 ? s : 0;
      sharpen += h >= 0 ? h : 0;
      whole += w;
      ++timed;
    }
  }
  state.SetLabel(std::string(UpscalerName(params.upscaler)) +
                 (params.sharpening == kSharpeningRcas  ? " + RCAS"
                  : params.sharpening == kSharpeningCas ? " + CAS"
                                                        : ""));
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_record_ms"] = cpu / n;
  state.counters["gpu_scale_ms"] = timed > 0 ? scale / timed : -1;
  state.counters["gpu_sharpen_ms"] = timed > 0 ? sharpen / timed : -1;
  state.counters["gpu_chain_ms"] = timed > 0 ? whole / timed : -1;
}
BENCHMARK(BM_PostChain)
    ->Args({kUpscalerOff, kSharpeningOff})
    ->Args({kUpscalerFsr1, kSharpeningOff})
    ->Args({kUpscalerFsr1, kSharpeningRcas})
    ->Args({kUpscalerNis, kSharpeningOff})
    ->Args({kUpscalerLanczos, kSharpeningOff})
    ->Args({kUpscalerLanczos, kSharpeningCas})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// libplacebo on its own Vulkan device of the same (CPU) driver.
struct Placebo {
  Placebo() {
    log = pl_log_create(PL_API_VER, nullptr);
    pl_vulkan_params params = pl_vulkan_default_params;
    params.allow_software = true;
    vk = pl_vulkan_create(log, &params);
    if (vk == nullptr) return;
    gpu = vk->gpu;
    pl_fmt rgba8 = pl_find_named_fmt(gpu, "rgba8");
    pl_tex_params source{};
    source.w = kSourceWidth;
    source.h = kSourceHeight;
    source.format = rgba8;
    source.sampleable = true;
    source.host_writable = true;
    src = pl_tex_create(gpu, &source);
    pl_tex_params target{};
    target.w = kTargetWidth;
    target.h = kTargetHeight;
    target.format = rgba8;
    target.renderable = true;
    target.storable = rgba8 != nullptr && (rgba8->caps & PL_FMT_CAP_STORABLE);
    dst = pl_tex_create(gpu, &target);
    const std::vector<std::uint8_t> pixels = Plane(kSourceWidth, kSourceHeight, 4, 0);
    pl_tex_transfer_params upload{};
    upload.tex = src;
    upload.ptr = const_cast<std::uint8_t*>(pixels.data());
    pl_tex_upload(gpu, &upload);
    renderer = pl_renderer_create(log, gpu);
  }
  ~Placebo() {
    if (gpu != nullptr) {
      pl_renderer_destroy(&renderer);
      pl_tex_destroy(gpu, &src);
      pl_tex_destroy(gpu, &dst);
    }
    pl_vulkan_destroy(&vk);
    pl_log_destroy(&log);
  }
  static pl_frame FrameOf(pl_tex tex) {
    pl_frame f{};
    f.num_planes = 1;
    f.planes[0].texture = tex;
    f.planes[0].components = 4;
    for (int i = 0; i < 4; ++i) f.planes[0].component_mapping[i] = i;
    f.repr = pl_color_repr_rgb;
    f.color = pl_color_space_srgb;
    return f;
  }

  pl_log log = nullptr;
  pl_vulkan vk = nullptr;
  pl_gpu gpu = nullptr;
  pl_tex src = nullptr, dst = nullptr;
  pl_renderer renderer = nullptr;
  double passNs = 0;  // GPU time of the passes reported for the last frame
};

void BM_LibplaceboLanczos(benchmark::State& state) {
  static Placebo p;
  if (p.src == nullptr || p.dst == nullptr || p.renderer == nullptr) {
    state.SkipWithError("libplacebo could not open the Vulkan device");
    return;
  }
  // Only the scaler: no debanding, dithering, linearisation, tone mapping or caching.
  pl_render_params params{};
  params.upscaler = &pl_filter_lanczos;
  params.downscaler = &pl_filter_lanczos;
  params.skip_anti_aliasing = true;
  params.disable_linear_scaling = true;
  params.skip_caching_single_frame = true;
  params.info_priv = &p;
  params.info_callback = [](void* priv, const pl_render_info* info) {
    static_cast<Placebo*>(priv)->passNs += static_cast<double>(info->pass->last);
  };
  const pl_frame image = Placebo::FrameOf(p.src);
  const pl_frame target = Placebo::FrameOf(p.dst);
  auto frame = [&] {
    const double start = ThreadCpuMs();
    pl_render_image(p.renderer, &image, &target, &params);
    pl_gpu_flush(p.gpu);
    const double cpu = ThreadCpuMs() - start;
    pl_gpu_finish(p.gpu);
    return cpu;
  };
  for (int i = 0; i < kWarmUpFrames; ++i) frame();
  double cpu = 0, gpu = 0;
  for (auto _ : state) {
    p.passNs = 0;
    cpu += frame();
    // The pass times reported during a frame are those last measured (a frame or two back).
    gpu += p.passNs / 1e6;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetLabel("libplacebo lanczos (separable)");
  state.counters["cpu_record_ms"] = cpu / n;
  state.counters["gpu_ms"] = gpu / n;
}
BENCHMARK(BM_LibplaceboLanczos)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
