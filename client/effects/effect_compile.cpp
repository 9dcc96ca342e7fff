// Compiling one effect file: preprocessing with the fixed macros and the compatibility text,
// parsing, the checks the chain needs, bytecode for every entry point and the launcher data of
// the uniforms.

#include <cmath>
#include <exception>

#include "client/effects/effect_bytecode.h"
#include "client/effects/effect_chain.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"

namespace orvane {

const char kEffectCompatibilityText[] =
    "#define tex2Doffset(s, coords, offset) tex2D(s, coords, offset)\n"
    "#define tex2Dlodoffset(s, coords, offset) tex2Dlod(s, coords, offset)\n"
    "#define tex2Dgather(s, t, c) tex2Dgather##c(s, t)\n"
    "#define tex2Dgatheroffset(s, t, o, c) tex2Dgather##c(s, t, o)\n"
    "#define tex2Dgather0 tex2DgatherR\n"
    "#define tex2Dgather1 tex2DgatherG\n"
    "#define tex2Dgather2 tex2DgatherB\n"
    "#define tex2Dgather3 tex2DgatherA\n";

std::uint64_t TextureBytes(const fxkit::texture_info& texture) {
  namespace f = fxkit::texture_format;
  std::uint64_t pixel = 16;
  switch (texture.format) {
    case f::r8:
      pixel = 1;
      break;
    case f::r16:
    case f::r16f:
    case f::rg8:
      pixel = 2;
      break;
    case f::r32i:
    case f::r32u:
    case f::r32f:
    case f::rg16:
    case f::rg16f:
    case f::rgba8:
    case f::rgb10a2:
      pixel = 4;
      break;
    case f::rg32f:
    case f::rgba16:
    case f::rgba16f:
      pixel = 8;
      break;
    default:
      break;  // RGBA32 formats and the unknown
  }
  return std::uint64_t{texture.width ? texture.width : 1} * (texture.height ? texture.height : 1) * pixel;
}

bool AddPredefinedMacro(fxkit::preprocessor& pp, const std::string& name, const std::string& value) {
  return pp.add_macro_definition(name, value);
}

std::string TrimCompilerMessage(const std::string& text) {
  std::string out = text;
  std::size_t cut = std::string::npos;
  std::size_t from = 1;
  for (int found = 0; found < 3; ++found) {
    cut = out.find('\n', from);
    if (cut == std::string::npos) break;
    from = cut + 1;
  }
  if (cut != std::string::npos) out.resize(cut);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const fxkit::annotation* FindAnnotation(const std::vector<fxkit::annotation>& annotations, const std::string& name) {
  for (const auto& a : annotations) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string AnnotationText(const std::vector<fxkit::annotation>& annotations, const std::string& name) {
  const fxkit::annotation* a = FindAnnotation(annotations, name);
  return a ? a->value.string_data : std::string();
}

float AnnotationNumber(const fxkit::annotation& a) {
  if (a.type.is_floating()) return a.value.as_float[0];
  if (a.type.is_signed()) return static_cast<float>(a.value.as_int[0]);
  return static_cast<float>(a.value.as_uint[0]);
}

bool MakeUniformUi(const fxkit::uniform_info& u, UniformUi& ui) {
  using fxkit::type;
  if (!AnnotationText(u.annotations, "source").empty()) return false;
  if (u.type.is_array() || !u.type.is_numeric()) return false;
  if (const fxkit::annotation* hidden = FindAnnotation(u.annotations, "hidden")) {
    if (!(AnnotationNumber(*hidden) == 0.0f)) return false;  // a NaN counts as "not 0"
  }
  ui = UniformUi{};
  ui.name = u.name;
  ui.label = AnnotationText(u.annotations, "ui_label");
  if (ui.label.empty()) ui.label = u.name;
  ui.tooltip = AnnotationText(u.annotations, "ui_tooltip");
  ui.isBool = u.type.base == type::t_bool;
  ui.isInteger = u.type.is_integral();
  ui.components = (u.type.rows ? u.type.rows : 1) * (u.type.cols ? u.type.cols : 1);
  ui.type = AnnotationText(u.annotations, "ui_type");
  if (ui.isBool) {
    if (ui.type != "combo") ui.type = "bool";
  } else if (ui.type.empty()) {
    ui.type = "input";
  }
  const fxkit::annotation* min = FindAnnotation(u.annotations, "ui_min");
  const fxkit::annotation* max = FindAnnotation(u.annotations, "ui_max");
  ui.min = min ? AnnotationNumber(*min) : 0.0f;
  ui.max = max ? AnnotationNumber(*max) : (min ? 1.0f : 0.0f);
  const fxkit::annotation* step = FindAnnotation(u.annotations, "ui_step");
  ui.step = step ? AnnotationNumber(*step) : 0.0f;
  const std::string items = AnnotationText(u.annotations, "ui_items");
  std::size_t start = 0;
  while (start < items.size()) {
    std::size_t nul = items.find('\0', start);
    if (nul == std::string::npos) nul = items.size();
    ui.items.push_back(items.substr(start, nul - start));
    start = nul + 1;
  }
  const std::uint32_t n = std::min<std::uint32_t>(ui.components, 16);
  for (std::uint32_t i = 0; i < n; ++i) {
    float v = 0.0f;
    if (u.has_initializer_value) {
      if (u.type.is_floating()) v = u.initializer_value.as_float[i];
      else if (u.type.is_signed()) v = static_cast<float>(u.initializer_value.as_int[i]);
      else v = static_cast<float>(u.initializer_value.as_uint[i]);
    }
    ui.defaults.push_back(v);
  }
  return true;
}

namespace {

// The macros an effect may test: the host it runs in and the size and format of the picture.
void AddChainMacros(fxkit::preprocessor& pp, std::uint32_t width, std::uint32_t height) {
  const std::pair<const char*, std::string> macros[] = {
      {"__RESHADE__", "60800"},
      {"__RESHADE_PERFORMANCE_MODE__", "0"},
      {"__VENDOR__", "4318"},
      {"__DEVICE__", "0"},
      {"__RENDERER__", "49152"},
      {"__APPLICATION__", "0"},
      {"BUFFER_WIDTH", std::to_string(width)},
      {"BUFFER_HEIGHT", std::to_string(height)},
      {"BUFFER_RCP_WIDTH", "(1.0 / BUFFER_WIDTH)"},
      {"BUFFER_RCP_HEIGHT", "(1.0 / BUFFER_HEIGHT)"},
      {"BUFFER_COLOR_SPACE", "1"},
      {"BUFFER_COLOR_FORMAT", "24"},
      {"BUFFER_COLOR_BIT_DEPTH", "10"},
  };
  for (const auto& [name, value] : macros) AddPredefinedMacro(pp, name, value);
}

// Why the chain cannot run a parsed effect, empty when it can; counts the bytes of the effect's
// own textures on the way.
std::string ModuleRefusal(EffectChain::Compiled& result) {
  for (const auto& technique : result.module.techniques) {
    for (const auto& pass : technique.passes) {
      if (!pass.cs_entry_point.empty()) return "uses compute passes, which are not supported";
    }
  }
  if (result.module.techniques.empty()) return "has no technique";
  for (const auto& texture : result.module.textures) {
    if (texture.semantic.empty()) result.textureBytes += TextureBytes(texture);
  }
  if (result.textureBytes > EffectChain::kMaxEffectTextureBytes) {
    return "its textures need " + std::to_string(result.textureBytes >> 20) + " MiB, more than the " +
           std::to_string(EffectChain::kMaxEffectTextureBytes >> 20) + " MiB one effect may use";
  }
  return {};
}

}  // namespace

std::shared_ptr<EffectChain::Compiled> EffectChain::Compile(std::filesystem::path path,
                                                            std::vector<std::filesystem::path> includeFolders,
                                                            std::uint32_t width, std::uint32_t height,
                                                            BytecodeCompiler compiler) {
  auto result = std::make_shared<Compiled>();
  try {
    fxkit::preprocessor pp;
    AddChainMacros(pp, width, height);
    for (const auto& folder : includeFolders) pp.add_include_path(folder);
    pp.append_string(kEffectCompatibilityText);
    if (!pp.append_file(path)) {
      result->error = TrimCompilerMessage(pp.errors());
      return result;
    }
    std::unique_ptr<codegen_dxbc> gen = create_bytecode_generator(51, false, false, 1);
    compiler.effectFile = path.string();
    gen->compiler = std::move(compiler);
    fxkit::parser parser;
    if (!parser.parse(pp.output(), *gen)) {
      result->error = TrimCompilerMessage(pp.errors() + parser.errors());
      return result;
    }
    result->module = gen->module();
    result->error = ModuleRefusal(*result);
    if (!result->error.empty()) return result;
    std::vector<std::string> names;
    for (const auto& entry : result->module.entry_points) names.push_back(entry.name);
    std::string messages;
    if (!gen->compile_entries(names, result->bytecode, messages)) {
      result->bytecode.clear();
      result->error = TrimCompilerMessage(messages);
      return result;
    }
    for (const auto& uniform : result->module.uniforms) {
      UniformUi ui;
      if (MakeUniformUi(uniform, ui)) result->uniforms.push_back(std::move(ui));
    }
  } catch (const std::exception& e) {
    result->error = e.what();
  }
  return result;
}

}  // namespace orvane
