// The post chain per frame: a 1920 x 1080 NV12 picture into a 2560 x 1440 back buffer through the
// conversion, each scaler (and sharpener) and the output pass, on an offscreen swap chain of the
// GPU layer. Counters per frame:
//   gpu_scale_ms   the scaling pass alone (time stamps 1 -> 2; Lanczos-3's rows and columns)
//   gpu_sharpen_ms the sharpening pass alone (time stamps 2 -> 3)
//   gpu_chain_ms   conversion, scaling, sharpening and the output pass (time stamps 0 -> 5)
//   cpu_record_ms  CPU time to plan, record and submit the frame (goal: under 0.3 ms)
// Anchor in the same run on the same Vulkan device (libplacebo is handed the chain's instance,
// device and queue): libplacebo (the renderer of the best-regarded open video players) scaling
// the same picture, already RGB, with its separable Lanczos filter:
//   gpu_scale_ms   its passes that scale (the label names them)
//   gpu_ms         all its passes
//   cpu_record_ms  CPU time of pl_render_image and the flush
// Ratio to report, like against like: BM_LanczosOverPlacebo/1, our scale pass's GPU time for
// Lanczos-3 over libplacebo's scaling passes with anti-ringing (ours clamps against ringing too),
// the two drawn in turn (goal: at most 1). Argument 0, libplacebo without anti-ringing, shows what
// the clamp costs.
//
// The device here is Mesa's CPU driver: absolute times say little, ratios do. Each benchmark
// draws a few frames first, so that the time stamps read are those of its own frames, then
// kTimedFrames frames per repetition: enough that repetitions agree within 10 % on a busy
// machine. Run with --benchmark_repetitions=3 and compare the medians.
//
// The ratio depends on how many threads the driver runs (LP_NUM_THREADS; pin the run to that many
// otherwise idle cores with taskset) and state that count beside it. The driver hands each
// thread one fixed share of a compute dispatch's groups, so a dispatch lasts as long as its
// slowest thread: two of its threads woken onto one core, or a core lent to another process for a
// few milliseconds, stretch the whole dispatch while the other threads idle. Its fragment path,
// which libplacebo's passes use, hands out screen tiles as threads come free and loses far less
// that way. So one thread shows the work the programs do, more threads show how well it spreads.
#include <benchmark/benchmark.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench/post_chain_stage.h"
#include "platform/gpu_vulkan_native.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using namespace orvane::post_chain;

constexpr std::uint32_t kSourceWidth = 1920, kSourceHeight = 1080;
constexpr std::uint32_t kTargetWidth = 2560, kTargetHeight = 1440;
constexpr int kWarmUpFrames = 4;
constexpr int kTimedFrames = 60;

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
    ->Iterations(kTimedFrames);

// libplacebo on the chain's own Vulkan device: the same instance, device and queue, handed over
// with the features the GPU layer enabled. Both sides take turns (each waits for its frame), so the
// queue is never used by both at once.
struct Placebo {
  explicit Placebo(GpuDevice& device) {
    log = pl_log_create(PL_API_VER, nullptr);
    const GpuVulkanDevice native = GpuVulkanDeviceOf(device);
    VkPhysicalDeviceFeatures supported{};
    vkGetPhysicalDeviceFeatures(native.physical, &supported);
    // What the GPU layer asks for when it makes the device.
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.synchronization2 = VK_TRUE;
    v13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v12.pNext = &v13;
    v12.timelineSemaphore = VK_TRUE;
    v12.hostQueryReset = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &v12;
    features.features.shaderStorageImageWriteWithoutFormat = supported.shaderStorageImageWriteWithoutFormat;
    features.features.samplerAnisotropy = supported.samplerAnisotropy;
    const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    pl_vulkan_import_params params{};
    params.instance = native.instance;
    params.get_proc_addr = vkGetInstanceProcAddr;
    params.phys_device = native.physical;
    params.device = native.device;
    params.extensions = extensions;
    params.num_extensions = 1;
    params.queue_graphics.index = static_cast<int>(native.queueFamily);
    params.queue_graphics.count = 1;
    params.queue_compute = params.queue_graphics;
    params.queue_transfer = params.queue_graphics;
    params.features = &features;
    vk = pl_vulkan_import(log, &params);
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
  // GPU time of the passes reported for the last frame: all of them, and those that scale.
  double passNs = 0, scaleNs = 0;
  std::string scalePasses;  // what the scaling passes say they do, for the label
};

// Whether a pass of libplacebo's samples its input through a scaling filter.
bool ScalesInPlacebo(const pl_render_info& info) {
  const pl_shader_res* shader = info.pass->shader;
  for (int i = 0; shader != nullptr && i < shader->num_steps; ++i) {
    const std::string step = shader->steps[i];
    if (step.find("scal") != std::string::npos || step.find("sampl") != std::string::npos) return true;
  }
  return false;
}

Placebo* ThePlacebo() {
  static Placebo p(*TheChain().presenter->device());
  return p.src == nullptr || p.dst == nullptr || p.renderer == nullptr ? nullptr : &p;
}

// libplacebo drawing the picture with its Lanczos filter, as a frame to call again and again.
class PlaceboFrame {
 public:
  PlaceboFrame(Placebo& p, bool antiringing)
      : p_(p), image_(Placebo::FrameOf(p.src)), target_(Placebo::FrameOf(p.dst)) {
    // Only the scaler: no debanding, dithering, linearisation, tone mapping or caching.
    params_.upscaler = &pl_filter_lanczos;
    params_.downscaler = &pl_filter_lanczos;
    params_.skip_anti_aliasing = true;
    params_.disable_linear_scaling = true;
    params_.skip_caching_single_frame = true;
    // Our Lanczos-3 holds each result between its four nearest source texels; libplacebo's
    // anti-ringing at full strength is the like of it.
    params_.antiringing_strength = antiringing ? 1.0f : 0.0f;
    params_.info_priv = &p;
    params_.info_callback = [](void* priv, const pl_render_info* info) {
      auto& placebo = *static_cast<Placebo*>(priv);
      const auto ns = static_cast<double>(info->pass->last);
      placebo.passNs += ns;
      if (!ScalesInPlacebo(*info)) return;
      placebo.scaleNs += ns;
      const pl_shader_res* shader = info->pass->shader;
      const std::string what = shader != nullptr && shader->description != nullptr ? shader->description : "?";
      if (placebo.scalePasses.find(what) == std::string::npos)
        placebo.scalePasses += (placebo.scalePasses.empty() ? "" : "; ") + what;
    };
    label_ = std::string("libplacebo lanczos (separable") + (antiringing ? ", anti-ringing" : "") + ")";
  }

  // One frame; returns the CPU milliseconds of pl_render_image and the flush. The pass times
  // reported during a frame (p.passNs, p.scaleNs) are those last measured, a frame or two back.
  double operator()() {
    p_.passNs = p_.scaleNs = 0;
    const double start = ThreadCpuMs();
    pl_render_image(p_.renderer, &image_, &target_, &params_);
    pl_gpu_flush(p_.gpu);
    const double cpu = ThreadCpuMs() - start;
    pl_gpu_finish(p_.gpu);
    return cpu;
  }
  std::string Label() const { return label_ + ": " + p_.scalePasses; }

 private:
  Placebo& p_;
  pl_render_params params_{};
  const pl_frame image_, target_;
  std::string label_;
};

void BM_LibplaceboLanczos(benchmark::State& state) {
  Placebo* p = ThePlacebo();
  if (p == nullptr) {
    state.SkipWithError("libplacebo could not take the chain's Vulkan device");
    return;
  }
  PlaceboFrame frame(*p, state.range(0) != 0);
  for (int i = 0; i < kWarmUpFrames; ++i) frame();
  double cpu = 0, gpu = 0, scale = 0;
  for (auto _ : state) {
    cpu += frame();
    gpu += p->passNs / 1e6;
    scale += p->scaleNs / 1e6;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetLabel(frame.Label());
  state.counters["cpu_record_ms"] = cpu / n;
  state.counters["gpu_ms"] = gpu / n;
  state.counters["gpu_scale_ms"] = scale / n;
}
BENCHMARK(BM_LibplaceboLanczos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);

// The goal's ratio: our Lanczos-3 frame and libplacebo's in turn, so that both see the same load
// on a shared machine; our scale pass's GPU time over libplacebo's scaling passes'.
void BM_LanczosOverPlacebo(benchmark::State& state) {
  Placebo* p = ThePlacebo();
  if (p == nullptr) {
    state.SkipWithError("libplacebo could not take the chain's Vulkan device");
    return;
  }
  Chain& c = TheChain();
  PostChain::FrameParams params;
  params.upscaler = kUpscalerLanczos;
  params.sharpening = kSharpeningOff;
  params.keepWorking = 1;
  PlaceboFrame placebo(*p, state.range(0) != 0);
  for (int i = 0; i < kWarmUpFrames; ++i) {
    c.Frame(params);
    placebo();
  }
  double ours = 0, theirs = 0;
  int timed = 0;
  for (auto _ : state) {
    c.Frame(params);
    placebo();
    const float s = c.presenter->TimestampMs(GpuMark::kConverted, GpuMark::kScaled);
    if (s >= 0 && p->scaleNs > 0) {
      ours += s;
      theirs += p->scaleNs / 1e6;
      ++timed;
    }
  }
  state.SetLabel("Lanczos-3 over " + placebo.Label());
  state.counters["ours_ms"] = timed > 0 ? ours / timed : -1;
  state.counters["placebo_ms"] = timed > 0 ? theirs / timed : -1;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : -1;
}
BENCHMARK(BM_LanczosOverPlacebo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);

}  // namespace
