#pragma once

// The effect chain's bytecode generator: the kit's HLSL generator extended so that one entry point
// of a parsed effect is compiled to shader bytecode (SPIR-V through libshaderc, for the GPU layer),
// with the compiler's messages cleaned for the user and an optimisation level that the effect can
// lower with "#pragma reshade skipoptimization".
//
// libshaderc runs in a child process, quillon-shader-compiler from beside the client. Its
// optimiser's time and memory grow faster than the code it is given, so however much the effect
// kit lets through, a compile can always be given up: past its limits, or when the chain no
// longer wants it (the client is closing). A thread could not be stopped while it holds memory
// that keeps growing; a process is killed and gives it all back.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/effects/effect_front_end.h"
#include "client/fxkit/fx_codegen.h"

namespace orvane {

// Where and within what an entry point's bytecode is compiled.
struct BytecodeCompiler {
  std::filesystem::path program;  // quillon-shader-compiler
  std::string effectFile;         // named in the errors of a compile that was stopped
  unsigned cpuSeconds = 30;
  unsigned wallSeconds = 60;  // the same compile on a machine busy with other work
  unsigned long long residentBytes = 1ull << 30;
  std::shared_ptr<const std::atomic<bool>> cancelled;  // set: the compile is given up at once
};

class codegen_dxbc : public fxkit::codegen_hlsl {
 public:
  codegen_dxbc(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants, std::int32_t optimization_level);
  ~codegen_dxbc() override;

  void emit_pragma(const std::string& text) override;
  // `bytecode` receives the SPIR-V words as bytes; `messages` is appended to, never replaced.
  bool compile_entry(const std::string& name, std::string& bytecode, std::string& disassembly,
                     std::string& messages) override;
  // Several entry points in one compiler process; false at the first that fails, with `messages`
  // appended to.
  bool compile_entries(const std::vector<std::string>& names, std::map<std::string, std::string>& bytecode,
                       std::string& messages);

  std::int32_t optimizationLevel;
  BytecodeCompiler compiler;

  // The target and flag word the entry point is compiled with (the flag values of the usual
  // effect compiler: 0x4 skip optimisation, 0x4000 / 0 / 0xC000 / 0x8000 levels 0 to 3, 0x800
  // strictness from shader model 4.0 on).
  static std::string Target(fxkit::shader_type type, std::uint32_t shader_model);
  static std::uint32_t Flags(std::int32_t optimization_level, std::uint32_t shader_model);
};

std::unique_ptr<codegen_dxbc> create_bytecode_generator(std::uint32_t shader_model, bool line_directives,
                                                        bool uniforms_as_spec_constants, std::int32_t optimization_level);

// Runs one request (client/effects/bytecode_exchange.h) through a compiler process within `c`'s
// limits and returns its answer (`what` names what it compiles, for the user); false with
// `failure` (a text for the user, naming the effect file) when there is none: the process could
// not start, was stopped at a limit or by `cancelled`, crashed or ended without answering.
// `stoppedAtLimit`, when given, says whether it was stopped at its time or memory limit or crashed.
bool RunShaderCompiler(const BytecodeCompiler& c, const std::string& what, const std::string& request,
                       std::string& answer, std::string& failure, bool* stoppedAtLimit = nullptr);

}  // namespace orvane
