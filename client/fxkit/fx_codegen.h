#pragma once

// Code generators for parsed effects. `codegen` receives the parser's declarations in source
// order and keeps the module; `codegen_hlsl` prints the code of one entry point as HLSL, with the
// uniform block at b0, one texture register t<n> per sampler n and one sampler register per
// distinct sampler state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/fxkit/fx_ast.h"
#include "client/fxkit/fx_module.h"

namespace fxkit {

class codegen {
 public:
  virtual ~codegen();

  // Every "#pragma" of the effect, in order, before any entry point is compiled.
  virtual void emit_pragma(const std::string& text);

  // Declarations, in source order. The parser has checked names and constants.
  virtual void define_global(global_decl decl) = 0;
  // Returns false with `error` when the texture, sampler or uniform breaks a limit.
  virtual bool define_texture(texture_info info, std::string& error);
  virtual bool define_sampler(sampler_info info, std::string& error);
  virtual void define_storage(storage_info info);
  virtual bool define_uniform(uniform_info info, std::string& error);
  virtual bool define_technique(technique_info info, std::string& error) = 0;

  // The code of one entry point: the generator's own output in `code`; `messages` is appended to.
  virtual bool compile_entry(const std::string& name, std::string& code, std::string& disassembly,
                             std::string& messages) = 0;

  const fxkit::module& module() const { return module_; }
  std::vector<std::string> pragmas() const { return pragmas_; }

 protected:
  fxkit::module module_;
  std::vector<std::string> pragmas_;
};

class codegen_hlsl : public codegen {
 public:
  // Limits that keep an effect within what the chain can bind.
  static constexpr std::uint32_t kMaxTextures = 128;
  static constexpr std::uint32_t kMaxTextureSize = 16384;
  static constexpr std::uint32_t kMaxSamplers = 32;
  static constexpr std::uint32_t kMaxSamplerStates = 8;
  static constexpr std::uint32_t kMaxUniformBytes = 65536;
  // One entry point's generated text; an argument printed twice (tex2Dlod's coordinates) doubles
  // with each nesting, so a small file could otherwise ask for any amount.
  static constexpr std::size_t kMaxCodeSize = 4u << 20;

  codegen_hlsl(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants);
  ~codegen_hlsl() override;

  void define_global(global_decl decl) override;
  bool define_texture(texture_info info, std::string& error) override;
  bool define_sampler(sampler_info info, std::string& error) override;
  bool define_technique(technique_info info, std::string& error) override;
  // `code` receives the HLSL text.
  bool compile_entry(const std::string& name, std::string& code, std::string& disassembly,
                     std::string& messages) override;

  // The HLSL text of an entry point; false when the module has no such entry point, or when the
  // text would be longer than kMaxCodeSize (then `error`, when given, says so).
  bool entry_hlsl(const std::string& name, std::string& hlsl, std::string* error = nullptr);
  std::uint32_t shader_model() const { return shader_model_; }

 private:
  void reachable(const std::string& name, std::set<std::string>& out) const;
  std::uint32_t location_of(const std::string& semantic);
  void print_resources(std::string& o) const;
  void print_struct(const struct_decl& s, std::string& o);
  void print_function_head(const function_decl& f, bool is_entry, std::string& o);

  std::uint32_t shader_model_;
  bool line_directives_;
  bool spec_constants_;
  std::vector<global_decl> globals_;
  std::map<std::string, std::vector<const function_decl*>> functions_;
  std::set<std::string> global_calls_;  // functions the static globals' initialisers call
  std::vector<std::uint32_t> sampler_state_;  // per sampler: its s register
  std::vector<sampler_info> states_;          // one per s register
  std::map<std::string, std::uint32_t> locations_;
};

// Spelling of a type in generated code ("float3", "row_major float4x4", a struct's name).
std::string hlsl_type_name(const type& t);
// Spelling of a qualified effect name in generated code: "ns::name" becomes "ns__name".
std::string hlsl_name(const std::string& qualified);

}  // namespace fxkit
