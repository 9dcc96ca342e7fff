#pragma once

// The effect kit's front end as the chain runs it: one effect file preprocessed with the chain's
// macros and the compatibility text, parsed, checked for what the chain cannot run, and printed as
// HLSL per entry point. It runs inside quillon-shader-compiler beside libshaderc, so that the
// client can bound the whole compile of an effect in time and memory, give it up at any moment,
// and see a crash of the kit as that effect's error instead of its own. Also here: what the client
// and that program exchange about an effect.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/fxkit/fx_module.h"

namespace fxkit {
class preprocessor;
}

namespace orvane {

// The most an effect's own textures (not the picture) may take.
inline constexpr std::uint64_t kMaxEffectTextureBytes = 1ull << 30;

// The 382-byte text appended before every effect: old sampling names in terms of the current ones.
extern const char kEffectCompatibilityText[];

bool AddPredefinedMacro(fxkit::preprocessor& pp, const std::string& name, const std::string& value);
// The first three lines of a compiler's message, without the line feeds at its end.
std::string TrimCompilerMessage(const std::string& text);
// Drops repeated identical lines and lines with "X3579" (a warning that only repeats what the
// effect language already allows); a last line without a line feed stays as it is.
std::string CleanCompilerMessages(std::string text);
// The bytes one level of the texture takes in its format (an unknown format counts as the widest).
std::uint64_t TextureBytes(const fxkit::texture_info& texture);

// One entry point's code for the shader compiler.
struct EffectShader {
  std::string name;
  fxkit::shader_type type = fxkit::shader_type::pixel;
  bool optimise = true;  // false once the effect asks "#pragma reshade skipoptimization"
  std::string hlsl;
};

struct EffectFrontEnd {
  std::string error;  // empty when the effect can be compiled
  std::uint64_t textureBytes = 0;
  fxkit::module module;
  std::vector<EffectShader> shaders;
};

// Runs the front end on `path` for a picture of `width` x `height`; includes are looked for in
// `includeFolders` only.
EffectFrontEnd RunEffectFrontEnd(const std::filesystem::path& path,
                                 const std::vector<std::filesystem::path>& includeFolders, std::uint32_t width,
                                 std::uint32_t height);

// The module as bytes of the compiler exchange (client/effects/bytecode_exchange.h), and back;
// false when `in` does not hold one.
void PutExchangeModule(std::string& out, const fxkit::module& module);
bool TakeExchangeModule(std::string_view& in, fxkit::module& module);

}  // namespace orvane
