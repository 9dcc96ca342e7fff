// Compiling one effect file: the kit's front end and the bytecode of every entry point, both in
// the shader compiler's process (client/effects/effect_front_end.h), and the launcher data of the
// uniforms.

#include <cmath>
#include <string_view>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_bytecode.h"
#include "client/effects/effect_chain.h"
#include "client/effects/effect_front_end.h"

namespace orvane {

// Returns the first annotation with this name, or null; any later one with the same name is never
// seen.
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

// Reads element 0 as a float through whichever view the type marks (float, signed or unsigned); a
// signed -3 gives -3.0f.
float AnnotationNumber(const fxkit::annotation& a) {
  if (a.type.is_floating()) return a.value.as_float[0];
  if (a.type.is_signed()) return static_cast<float>(a.value.as_int[0]);
  return static_cast<float>(a.value.as_uint[0]);
}

bool MakeUniformUi(const fxkit::uniform_info& u, UniformUi& ui) {
  using fxkit::type;
  // Uniforms with a "source" annotation are filled by the chain each frame, so the launcher does
  // not show them; arrays and non-numeric types are not shown either.
  if (!AnnotationText(u.annotations, "source").empty()) return false;
  if (u.type.is_array() || !u.type.is_numeric()) return false;
  // A "hidden" annotation hides the uniform unless its number is exactly 0.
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
  // A zero row or column count counts as 1; rows 4 and cols 0 give 4 components.
  ui.components = (u.type.rows ? u.type.rows : 1) * (u.type.cols ? u.type.cols : 1);
  ui.type = AnnotationText(u.annotations, "ui_type");
  // Bools become a "bool" control unless they ask for a combo; other types without a ui_type get
  // "input".
  if (ui.isBool) {
    if (ui.type != "combo") ui.type = "bool";
  } else if (ui.type.empty()) {
    ui.type = "input";
  }
  const fxkit::annotation* min = FindAnnotation(u.annotations, "ui_min");
  const fxkit::annotation* max = FindAnnotation(u.annotations, "ui_max");
  ui.min = min ? AnnotationNumber(*min) : 0.0f;
  // With ui_min but no ui_max the range becomes min..1; with neither it is 0..0.
  ui.max = max ? AnnotationNumber(*max) : (min ? 1.0f : 0.0f);
  const fxkit::annotation* step = FindAnnotation(u.annotations, "ui_step");
  ui.step = step ? AnnotationNumber(*step) : 0.0f;
  const std::string items = AnnotationText(u.annotations, "ui_items");
  std::size_t start = 0;
  // ui_items holds entries split by NUL characters: "a\0b" gives "a" and "b", a trailing NUL adds
  // no empty entry, and two NULs in a row give an empty one.
  while (start < items.size()) {
    std::size_t nul = items.find('\0', start);
    if (nul == std::string::npos) nul = items.size();
    ui.items.push_back(items.substr(start, nul - start));
    start = nul + 1;
  }
  // At most 16 defaults are read, one per component; without an initializer each is 0.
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

std::shared_ptr<EffectChain::Compiled> EffectChain::Compile(std::filesystem::path path,
                                                            std::vector<std::filesystem::path> includeFolders,
                                                            std::uint32_t width, std::uint32_t height,
                                                            BytecodeCompiler compiler) {
  // A result is always returned, never null; any failure is carried in its error text.
  auto result = std::make_shared<Compiled>();
  std::string request;
  PutExchangeNumber(request, kExchangeEffect);
  PutExchangeBytes(request, path.string());
  PutExchangeNumber(request, static_cast<std::uint32_t>(includeFolders.size()));
  for (const auto& folder : includeFolders) PutExchangeBytes(request, folder.string());
  PutExchangeNumber(request, width);
  PutExchangeNumber(request, height);
  // The size limit is checked before the sources are noted or a compiler process is started.
  if (request.size() > kMaxShaderExchangeBytes) {
    result->error = path.string() + ": too many include folders";
    return result;
  }
  // What the compiler will read, as it is before it starts, to know later whether a stopped
  // compile read the files as they are then.
  result->sources = NoteEffectSources(path, includeFolders, compiler.cancelled.get());
  compiler.effectFile = path.string();
  std::string answer, failure;
  // The run may set stoppedAtLimit through the pointer, and the noted sources stay in the result
  // beside the error.
  if (!RunShaderCompiler(compiler, "the effect", request, answer, failure, &result->stoppedAtLimit)) {
    result->error = TrimCompilerMessage(failure);
    return result;
  }
  std::string_view in(answer);
  std::uint32_t low = 0, high = 0, count = 0;
  // The answer opens with an error text; a non-empty one is the compile's own error and ends the
  // reading there.
  if (!TakeExchangeBytes(in, result->error)) {
    result->error = path.string() + ": the shader compiler's answer could not be read";
    return result;
  }
  if (!result->error.empty()) return result;
  bool read = TakeExchangeNumber(in, low) && TakeExchangeNumber(in, high) && TakeExchangeModule(in, result->module) &&
              TakeExchangeNumber(in, count);
  // Pairs of entry point name and code follow the module, count of them.
  for (std::uint32_t i = 0; read && i < count; ++i) {
    std::string name, code;
    read = TakeExchangeBytes(in, name) && TakeExchangeBytes(in, code);
    result->bytecode[name] = std::move(code);
  }
  if (!read) {
    *result = Compiled{};
    result->error = path.string() + ": the shader compiler's answer could not be read";
    return result;
  }
  // The texture byte count arrives as two 32-bit halves: low 0 and high 1 give 4294967296 bytes.
  result->textureBytes = std::uint64_t{high} << 32 | low;
  // Only uniforms the launcher shows are kept, in module order.
  for (const auto& uniform : result->module.uniforms) {
    UniformUi ui;
    if (MakeUniformUi(uniform, ui)) result->uniforms.push_back(std::move(ui));
  }
  return result;
}

}  // namespace orvane
