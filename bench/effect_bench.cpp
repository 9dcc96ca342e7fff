// Compiling the test effects, split where the time goes:
//
//   FrontEnd/<effect>: our kit's part: preprocessing (with the chain's macros and compatibility
//     text), parsing and the HLSL text of every entry point.
//   Bytecode/<effect>: libshaderc's part: every entry point's HLSL to SPIR-V (optimised, as the
//     chain compiles), on a parsed effect.
//
// Goal: FrontEnd under half of Bytecode for every effect.
//
// Running them, per frame at 1080p, on the Vulkan device of the GPU layer:
//
//   Frame/<effect>: a 1280 x 720 NV12 picture scaled by the post chain's Lanczos-3 into a
//     1920 x 1080 working texture, the effect applied to it (copy in, its passes, copy back), the
//     output pass. Counters per frame:
//       gpu_effect_ms   the effect, copies included
//       gpu_lanczos_ms  the whole Lanczos-3 scale (its row and column passes) in the same frame
//       effect_per_lanczos  the ratio of the two: what the report quotes
//
// The device here is Mesa's CPU driver: absolute times say little, ratios do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/post_chain_stage.h"
#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_bytecode.h"
#include "client/effects/effect_chain.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"

namespace {

namespace fs = std::filesystem;

const fs::path kEffects = fs::path(QUILLON_SOURCE_DIR) / "tests" / "effects" / "data" / "effects";
const char* const kNames[] = {"sharpen.fx", "colour_matrix.fx", "blur.fx", "image.fx", "grammar.fx"};

std::unique_ptr<orvane::codegen_dxbc> Parse(const fs::path& file) {
  fxkit::preprocessor pp;
  pp.add_macro_definition("BUFFER_WIDTH", "1920");
  pp.add_macro_definition("BUFFER_HEIGHT", "1080");
  pp.add_macro_definition("BUFFER_RCP_WIDTH", "(1.0 / BUFFER_WIDTH)");
  pp.add_macro_definition("BUFFER_RCP_HEIGHT", "(1.0 / BUFFER_HEIGHT)");
  pp.add_include_path(kEffects);
  pp.append_string(orvane::kEffectCompatibilityText);
  if (!pp.append_file(file)) return nullptr;
  auto gen = orvane::create_bytecode_generator(51, false, false, 1);
  gen->compiler.program = std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / orvane::kShaderCompilerProgram;
  fxkit::parser parser;
  if (!parser.parse(pp.output(), *gen)) return nullptr;
  return gen;
}

void FrontEnd(benchmark::State& state, const char* name) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto gen = Parse(kEffects / name);
    if (!gen) {
      state.SkipWithError("effect does not parse");
      return;
    }
    for (const auto& entry : gen->module().entry_points) {
      std::string hlsl;
      gen->entry_hlsl(entry.name, hlsl);
      bytes = hlsl.size();
      benchmark::DoNotOptimize(hlsl.data());
    }
  }
  state.counters["hlsl_bytes"] = static_cast<double>(bytes);
}

void Bytecode(benchmark::State& state, const char* name) {
  auto gen = Parse(kEffects / name);
  if (!gen) {
    state.SkipWithError("effect does not parse");
    return;
  }
  for (auto _ : state) {
    for (const auto& entry : gen->module().entry_points) {
      std::string code, listing, messages;
      if (!gen->compile_entry(entry.name, code, listing, messages)) {
        state.SkipWithError(messages.c_str());
        return;
      }
      benchmark::DoNotOptimize(code.data());
    }
  }
}

using namespace orvane::platform;
using orvane::PostChain;

constexpr std::uint32_t kPictureWidth = 1280, kPictureHeight = 720;
constexpr std::uint32_t kOutputWidth = 1920, kOutputHeight = 1080;
constexpr int kWarmUpFrames = 4;
// Marks of the frame generator, which does not run here.
constexpr orvane::GpuMark kMarkEffectStart = orvane::GpuMark::kFlowDone,
                          kMarkEffectEnd = orvane::GpuMark::kGenerateStart;
constexpr orvane::GpuMark kMarkScaleStart = orvane::GpuMark::kConverted, kMarkScaleEnd = orvane::GpuMark::kScaled;

// The post chain with a flat grey picture, and the effect chain on the test effects' folder, for
// the whole run.
struct Stage : benchsupport::PostChainStage {
  Stage() : PostChainStage(kPictureWidth, kPictureHeight, kOutputWidth, kOutputHeight) {
    Upload(std::vector<std::uint8_t>(std::size_t{kPictureWidth} * kPictureHeight, 120),
           std::vector<std::uint8_t>(std::size_t{kPictureWidth} * kPictureHeight / 2, 128));
    params.upscaler = orvane::post_chain::kUpscalerLanczos;
    params.keepWorking = 1;
    effects.Init(presenter.get(), {kEffects},
                 std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / orvane::kShaderCompilerProgram);
  }
  ~Stage() { effects.Release(); }

  // Switches the chain to `name` alone; false when it does not compile or set up.
  bool Use(const char* name) {
    settings.enabled = true;
    settings.chain = {orvane::EffectEntry{name, true, {}}};
    // Compiled in the background; set up once the picture's size has settled.
    for (int i = 0; i < 1200; ++i) {
      const bool applied = Frame();
      const orvane::EffectStatus status = effects.Status(settings)[0];
      if (status.text != "compiling" && status.text != "ready") return false;
      if (applied && status.ready == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One frame; true when the effect chain was applied.
  bool Frame() {
    presenter->WaitForFrameLatency();
    GpuCommandList* list = BeginFrame(params, false);
    std::uint32_t width = 0, height = 0;
    GpuFormat format = GpuFormat::kUnknown;
    bool applied = false;
    presenter->MarkTimestamp(kMarkEffectStart);
    if (chain.WorkingTextureInfo(width, height, format) && format == GpuFormat::kRgb10a2 &&
        effects.Update(settings, width, height, 24)) {  // 24: the 10-bit working format's number
      effects.Apply(list, chain);
      applied = true;
    }
    presenter->MarkTimestamp(kMarkEffectEnd);
    chain.OutputWorking(list);
    Present();
    presenter->WaitForGpu();
    return applied;
  }

  orvane::EffectChain effects;
  orvane::EffectsSettings settings;
  PostChain::FrameParams params;
};

Stage& TheStage() {
  static Stage stage;
  return stage;
}

void Frame(benchmark::State& state, const char* name) {
  Stage& s = TheStage();
  if (!s.Use(name)) {
    state.SkipWithError("the effect does not run");
    return;
  }
  for (int i = 0; i < kWarmUpFrames; ++i) s.Frame();
  double effect = 0, lanczos = 0;
  int timed = 0;
  for (auto _ : state) {
    s.Frame();
    // The time stamps of a frame drawn a few frames ago, with the same effect.
    const float e = s.presenter->TimestampMs(kMarkEffectStart, kMarkEffectEnd);
    const float l = s.presenter->TimestampMs(kMarkScaleStart, kMarkScaleEnd);
    if (e >= 0 && l > 0) {
      effect += e;
      lanczos += l;
      ++timed;
    }
  }
  state.counters["gpu_effect_ms"] = timed > 0 ? effect / timed : -1;
  state.counters["gpu_lanczos_ms"] = timed > 0 ? lanczos / timed : -1;
  state.counters["effect_per_lanczos"] = timed > 0 ? effect / lanczos : -1;
}

// A one-pass colour effect, a one-pass effect with a uniform matrix, a one-pass neighbourhood
// filter, and a two-pass blur through a render target of its own.
const char* const kFrameEffects[] = {"invert.fx", "colour_matrix.fx", "sharpen.fx", "blur.fx"};

const bool kRegistered = [] {
  for (const char* name : kNames) {
    benchmark::RegisterBenchmark((std::string("FrontEnd/") + name).c_str(), FrontEnd, name)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("Bytecode/") + name).c_str(), Bytecode, name)->Unit(benchmark::kMicrosecond);
  }
  for (const char* name : kFrameEffects) {
    benchmark::RegisterBenchmark((std::string("Frame/") + name).c_str(), Frame, name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(8);
  }
  return true;
}();

}  // namespace
