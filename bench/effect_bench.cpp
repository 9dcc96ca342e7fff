// Compiling the test effects, split where the time goes:
//
//   FrontEnd/<effect>: our kit's part: preprocessing (with the chain's macros and compatibility
//     text), parsing and the HLSL text of every entry point.
//   Bytecode/<effect>: libshaderc's part: every entry point's HLSL to SPIR-V (optimised, as the
//     chain compiles), on a parsed effect.
//
// Goal: FrontEnd under half of Bytecode for every effect.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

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

const bool kRegistered = [] {
  for (const char* name : kNames) {
    benchmark::RegisterBenchmark((std::string("FrontEnd/") + name).c_str(), FrontEnd, name)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("Bytecode/") + name).c_str(), Bytecode, name)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
