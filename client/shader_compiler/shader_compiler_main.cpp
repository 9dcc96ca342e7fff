// quillon-shader-compiler: one request on standard input (client/effects/bytecode_exchange.h), one
// answer on standard output: shaders already in HLSL, or a whole effect file through the kit's
// front end first. The client gives this process its limits and kills it past them, so nothing here
// needs to guard against a compile that does not end, and a crash here is that effect's error.

#include <shaderc/shaderc.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_front_end.h"
#include "client/fxkit/fx_module.h"

namespace {

using namespace orvane;

// Reads all of standard input into `out` in 64 KiB chunks; a short read ends the loop, and it
// succeeds only if that short read was end of input rather than an error.
bool ReadRequest(std::string& out) {
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    out.append(buffer, n);
    // Tested after every chunk, so an oversized request is refused without being read to its end;
    // `out` can pass the limit by at most one chunk first.
    if (out.size() > kMaxShaderExchangeBytes) return false;
    if (n < sizeof buffer) return std::ferror(stdin) == 0;
  }
}

// Compiles one HLSL shader to SPIR-V 1.3 for Vulkan 1.3, with a new compiler and options each
// call; `messages` gets any compiler text whether or not it succeeded, `bytecode` only on success.
bool Compile(fxkit::shader_type type, bool optimise, const std::string& name, const std::string& hlsl,
             std::string& bytecode, std::string& messages) {
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compile_options_set_source_language(options, shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  shaderc_compile_options_set_target_spirv(options, shaderc_spirv_version_1_3);
  shaderc_compile_options_set_optimization_level(
      options, optimise ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
  // Registers map to the GPU layer's bindings (platform/gpu.h): s at 0, b at 8, t at 16, u at 48.
  shaderc_compile_options_set_hlsl_io_mapping(options, true);
  shaderc_compile_options_set_hlsl_offsets(options, true);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_sampler, 0);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_buffer, 8);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_texture, 16);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_image, 48);
  // Images, storage buffers and unordered-access views all start at 48, so every u register shares
  // one range.
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_storage_buffer, 48);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_unordered_access_view, 48);
  // Any stage other than vertex or pixel, including an unknown number cast from the request,
  // compiles as compute.
  shaderc_shader_kind kind = shaderc_compute_shader;
  if (type == fxkit::shader_type::vertex) {
    kind = shaderc_vertex_shader;
    // Full-screen passes keep the Direct3D vertical orientation the effects are written for.
    shaderc_compile_options_set_invert_y(options, true);
  } else if (type == fxkit::shader_type::pixel) {
    kind = shaderc_fragment_shader;
  }
  // libshaderc needs a source name; the entry point's tells the user which shader failed.
  shaderc_compilation_result_t result =
      shaderc_compile_into_spv(compiler, hlsl.data(), hlsl.size(), kind, name.c_str(), name.c_str(), options);
  shaderc_compile_options_release(options);
  const bool ok = shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
  const char* text = shaderc_result_get_error_message(result);
  // An empty message leaves `messages` as the caller passed it.
  if (text && *text) messages = text;
  if (ok) bytecode.assign(shaderc_result_get_bytes(result), shaderc_result_get_length(result));
  shaderc_result_release(result);
  shaderc_compiler_release(compiler);
  return ok;
}

// Answers each shader with a status of 1 or 0, its messages and its bytecode; returns false only
// when the request is malformed, as compile failures go in the answer.
bool CompileShaders(std::string_view in, std::string& answer) {
  std::uint32_t count = 0;
  if (!TakeExchangeNumber(in, count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t stage = 0, optimise = 0;
    std::string name, hlsl;
    if (!TakeExchangeNumber(in, stage) || !TakeExchangeNumber(in, optimise) || !TakeExchangeBytes(in, name) ||
        !TakeExchangeBytes(in, hlsl)) {
      return false;
    }
    std::string bytecode, messages;
    const bool ok = Compile(static_cast<fxkit::shader_type>(stage), optimise != 0, name, hlsl, bytecode, messages);
    PutExchangeNumber(answer, ok ? 1 : 0);
    PutExchangeBytes(answer, messages);
    PutExchangeBytes(answer, bytecode);
    // The first failure ends the list, so the answer can hold fewer entries than `count` and then
    // ends with a status of 0.
    if (!ok) break;
  }
  return true;
}

// Reads the effect path, its folders and the picture size, runs the front end and compiles every
// shader it produced; the answer starts with the error text, and only when that is empty do the
// texture bytes, the module and each shader's name and bytecode follow.
bool CompileEffect(std::string_view in, std::string& answer) {
  std::string path;
  std::uint32_t folderCount = 0, width = 0, height = 0;
  if (!TakeExchangeBytes(in, path) || !TakeExchangeNumber(in, folderCount)) return false;
  std::vector<std::filesystem::path> folders;
  for (std::uint32_t i = 0; i < folderCount; ++i) {
    std::string folder;
    if (!TakeExchangeBytes(in, folder)) return false;
    folders.emplace_back(folder);
  }
  if (!TakeExchangeNumber(in, width) || !TakeExchangeNumber(in, height)) return false;
  EffectFrontEnd effect = RunEffectFrontEnd(path, folders, width, height);
  std::vector<std::string> bytecode(effect.shaders.size());
  // Stops at the first error, whether the front end's or a compile's.
  for (std::size_t i = 0; i < effect.shaders.size() && effect.error.empty(); ++i) {
    const EffectShader& shader = effect.shaders[i];
    std::string messages;
    if (!Compile(shader.type, shader.optimise, shader.name, shader.hlsl, bytecode[i], messages)) {
      effect.error = TrimCompilerMessage(CleanCompilerMessages(messages));
      // When cleaning leaves no text, the shader's name still says what failed.
      if (effect.error.empty()) effect.error = "'" + shader.name + "' could not be compiled";
    }
  }
  PutExchangeBytes(answer, effect.error);
  if (!effect.error.empty()) return true;
  // The 64-bit texture byte count goes out as two 32-bit numbers, low half first.
  PutExchangeNumber(answer, static_cast<std::uint32_t>(effect.textureBytes));
  PutExchangeNumber(answer, static_cast<std::uint32_t>(effect.textureBytes >> 32));
  PutExchangeModule(answer, effect.module);
  PutExchangeNumber(answer, static_cast<std::uint32_t>(effect.shaders.size()));
  for (std::size_t i = 0; i < effect.shaders.size(); ++i) {
    PutExchangeBytes(answer, effect.shaders[i].name);
    PutExchangeBytes(answer, bytecode[i]);
  }
  return true;
}

}  // namespace

// Exit code 2 means no usable answer: an unreadable, oversized or malformed request, an unknown
// kind, an oversized answer or a failed write; 0 means the answer was written and flushed.
int main() {
  std::string request;
  if (!ReadRequest(request)) return 2;
  std::string_view in(request);
  std::uint32_t kind = 0;
  if (!TakeExchangeNumber(in, kind)) return 2;
  std::string answer;
  const bool read = kind == kExchangeShaders   ? CompileShaders(in, answer)
                    : kind == kExchangeEffect ? CompileEffect(in, answer)
                                              : false;
  if (!read || answer.size() > kMaxShaderExchangeBytes) return 2;
  if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size()) return 2;
  return std::fflush(stdout) == 0 ? 0 : 2;
}

