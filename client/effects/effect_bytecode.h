#pragma once

// The effect chain's bytecode generator: the kit's HLSL generator extended so that one entry point
// of a parsed effect is compiled to shader bytecode (SPIR-V through libshaderc, for the GPU layer),
// with the compiler's messages cleaned for the user and an optimisation level that the effect can
// lower with "#pragma reshade skipoptimization".

#include <cstdint>
#include <memory>
#include <string>

#include "client/fxkit/fx_codegen.h"

namespace orvane {

class codegen_dxbc : public fxkit::codegen_hlsl {
 public:
  codegen_dxbc(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants, std::int32_t optimization_level);
  ~codegen_dxbc() override;

  void emit_pragma(const std::string& text) override;
  // `bytecode` receives the SPIR-V words as bytes; `messages` is appended to, never replaced.
  bool compile_entry(const std::string& name, std::string& bytecode, std::string& disassembly,
                     std::string& messages) override;

  std::int32_t optimizationLevel;

  // The target and flag word the entry point is compiled with (the flag values of the usual
  // effect compiler: 0x4 skip optimisation, 0x4000 / 0 / 0xC000 / 0x8000 levels 0 to 3, 0x800
  // strictness from shader model 4.0 on).
  static std::string Target(fxkit::shader_type type, std::uint32_t shader_model);
  static std::uint32_t Flags(std::int32_t optimization_level, std::uint32_t shader_model);

 private:
  struct compiler;
  std::unique_ptr<compiler> compiler_;
};

std::unique_ptr<codegen_dxbc> create_bytecode_generator(std::uint32_t shader_model, bool line_directives,
                                                        bool uniforms_as_spec_constants, std::int32_t optimization_level);

// Drops repeated identical lines and lines with "X3579" (a warning that only repeats what the
// effect language already allows); a last line without a line feed stays as it is.
std::string CleanCompilerMessages(std::string text);

}  // namespace orvane
