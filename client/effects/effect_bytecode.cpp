#include "client/effects/effect_bytecode.h"

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <string_view>

namespace orvane {

namespace {

constexpr std::uint32_t kSkipOptimization = 0x4;
constexpr std::uint32_t kStrictness = 0x800;
constexpr std::uint32_t kLevel0 = 0x4000;
constexpr std::uint32_t kLevel2 = 0xC000;
constexpr std::uint32_t kLevel3 = 0x8000;  // level 2 is both bits

}  // namespace

struct codegen_dxbc::compiler {
  shaderc_compiler_t handle = shaderc_compiler_initialize();
  ~compiler() { shaderc_compiler_release(handle); }
};

codegen_dxbc::codegen_dxbc(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants,
                           std::int32_t optimization_level)
    : codegen_hlsl(shader_model, line_directives, uniforms_as_spec_constants),
      optimizationLevel(optimization_level),
      compiler_(std::make_unique<compiler>()) {}

codegen_dxbc::~codegen_dxbc() = default;

std::unique_ptr<codegen_dxbc> create_bytecode_generator(std::uint32_t shader_model, bool line_directives,
                                                        bool uniforms_as_spec_constants, std::int32_t optimization_level) {
  return std::make_unique<codegen_dxbc>(shader_model, line_directives, uniforms_as_spec_constants, optimization_level);
}

void codegen_dxbc::emit_pragma(const std::string& text) {
  if (text == "reshade nooptimization" || text == "reshade skipoptimization") optimizationLevel = -1;
  codegen_hlsl::emit_pragma(text);
}

std::string codegen_dxbc::Target(fxkit::shader_type type, std::uint32_t shader_model) {
  const char* stage = type == fxkit::shader_type::vertex ? "vs" : type == fxkit::shader_type::pixel ? "ps" : "cs";
  return std::string(stage) + "_" + std::to_string(shader_model / 10 % 10) + "_" + std::to_string(shader_model % 10);
}

std::uint32_t codegen_dxbc::Flags(std::int32_t level, std::uint32_t shader_model) {
  std::uint32_t flags = level < 0 ? kSkipOptimization : level == 0 ? kLevel0 : level == 1 ? 0 : level == 2 ? kLevel2 : kLevel3;
  if (shader_model >= 40) flags |= kStrictness;
  return flags;
}

std::string CleanCompilerMessages(std::string text) {
  std::size_t line = 0;
  for (;;) {
    const std::size_t end = text.find('\n', line);
    if (end == std::string::npos) break;  // a last line without a line feed stays
    const std::size_t len = end - line + 1;
    // The comparison covers the line feed, so only whole identical lines go.
    while (text.compare(end + 1, len, text, line, len) == 0) text.erase(end + 1, len);
    if (std::string_view(text).substr(line, len).find("X3579") != std::string_view::npos) {
      text.erase(line, len);
      continue;
    }
    line = end + 1;
  }
  return text;
}

bool codegen_dxbc::compile_entry(const std::string& name, std::string& bytecode, std::string& disassembly,
                                 std::string& messages) {
  const auto& entries = module().entry_points;
  auto entry = std::find_if(entries.begin(), entries.end(), [&name](const fxkit::entry_point& e) { return e.name == name; });
  if (entry == entries.end()) return false;
  std::string hlsl;
  if (!entry_hlsl(name, hlsl, &messages)) return false;

  const std::uint32_t flags = Flags(optimizationLevel, shader_model());
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compile_options_set_source_language(options, shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  shaderc_compile_options_set_target_spirv(options, shaderc_spirv_version_1_3);
  // libshaderc has two levels: skipped and level 0 compile unoptimised, levels 1 to 3 optimised.
  const bool unoptimised = (flags & kSkipOptimization) != 0 || (flags & kLevel2) == kLevel0;
  shaderc_compile_options_set_optimization_level(
      options, unoptimised ? shaderc_optimization_level_zero : shaderc_optimization_level_performance);
  // Registers map to the GPU layer's bindings (platform/gpu.h): s at 0, b at 8, t at 16, u at 48.
  shaderc_compile_options_set_hlsl_io_mapping(options, true);
  shaderc_compile_options_set_hlsl_offsets(options, true);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_sampler, 0);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_buffer, 8);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_texture, 16);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_image, 48);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_storage_buffer, 48);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_unordered_access_view, 48);
  shaderc_shader_kind kind = shaderc_compute_shader;
  if (entry->type == fxkit::shader_type::vertex) {
    kind = shaderc_vertex_shader;
    // Full-screen passes keep the Direct3D vertical orientation the effects are written for.
    shaderc_compile_options_set_invert_y(options, true);
  } else if (entry->type == fxkit::shader_type::pixel) {
    kind = shaderc_fragment_shader;
  }
  // libshaderc needs a source name; the entry point's tells the user which shader failed.
  shaderc_compilation_result_t result =
      shaderc_compile_into_spv(compiler_->handle, hlsl.data(), hlsl.size(), kind, name.c_str(), name.c_str(), options);
  shaderc_compile_options_release(options);

  const bool ok = shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
  const char* text = shaderc_result_get_error_message(result);
  if (text && *text) messages += CleanCompilerMessages(text);
  if (ok) {
    bytecode.assign(shaderc_result_get_bytes(result), shaderc_result_get_length(result));
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    spv_text listing = nullptr;
    spv_diagnostic diagnostic = nullptr;
    if (spvBinaryToText(context, reinterpret_cast<const std::uint32_t*>(bytecode.data()), bytecode.size() / 4,
                        SPV_BINARY_TO_TEXT_OPTION_NONE, &listing, &diagnostic) == SPV_SUCCESS && listing) {
      disassembly.assign(listing->str, listing->length);
    }
    spvTextDestroy(listing);
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
  }
  shaderc_result_release(result);
  return ok;
}

}  // namespace orvane
