// The kit's front end for one effect of the chain, and the effect's module as exchange bytes.

#include "client/effects/effect_front_end.h"

#include <cstring>
#include <exception>
#include <memory>

#include "client/effects/bytecode_exchange.h"
#include "client/fxkit/fx_codegen.h"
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
std::string ModuleRefusal(EffectFrontEnd& result) {
  for (const auto& technique : result.module.techniques) {
    for (const auto& pass : technique.passes) {
      if (!pass.cs_entry_point.empty()) return "uses compute passes, which are not supported";
    }
  }
  if (result.module.techniques.empty()) return "has no technique";
  for (const auto& texture : result.module.textures) {
    if (texture.semantic.empty()) result.textureBytes += TextureBytes(texture);
  }
  if (result.textureBytes > kMaxEffectTextureBytes) {
    return "its textures need " + std::to_string(result.textureBytes >> 20) + " MiB, more than the " +
           std::to_string(kMaxEffectTextureBytes >> 20) + " MiB one effect may use";
  }
  return {};
}

// The HLSL generator with the one pragma the chain acts on.
class ChainHlsl : public fxkit::codegen_hlsl {
 public:
  ChainHlsl() : codegen_hlsl(51, false, false) {}
  void emit_pragma(const std::string& text) override {
    if (text == "reshade nooptimization" || text == "reshade skipoptimization") optimise = false;
    codegen_hlsl::emit_pragma(text);
  }
  bool optimise = true;
};

}  // namespace

EffectFrontEnd RunEffectFrontEnd(const std::filesystem::path& path,
                                 const std::vector<std::filesystem::path>& includeFolders, std::uint32_t width,
                                 std::uint32_t height) {
  EffectFrontEnd result;
  try {
    fxkit::preprocessor pp;
    AddChainMacros(pp, width, height);
    for (const auto& folder : includeFolders) pp.add_include_path(folder);
    pp.append_string(kEffectCompatibilityText);
    if (!pp.append_file(path)) {
      result.error = TrimCompilerMessage(pp.errors());
      return result;
    }
    auto gen = std::make_unique<ChainHlsl>();
    fxkit::parser parser;
    if (!parser.parse(pp.output(), *gen)) {
      result.error = TrimCompilerMessage(pp.errors() + parser.errors());
      return result;
    }
    result.module = gen->module();
    result.error = ModuleRefusal(result);
    if (!result.error.empty()) return result;
    for (const auto& entry : result.module.entry_points) {
      EffectShader shader;
      shader.name = entry.name;
      shader.type = entry.type;
      shader.optimise = gen->optimise;
      std::string messages;
      if (!gen->entry_hlsl(entry.name, shader.hlsl, &messages)) {
        result.error = TrimCompilerMessage(messages);
        result.shaders.clear();
        return result;
      }
      result.shaders.push_back(std::move(shader));
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

namespace {

struct ModuleWriter {
  std::string& out;
  void Number(std::uint32_t v) { PutExchangeNumber(out, v); }
  void Text(const std::string& s) { PutExchangeBytes(out, s); }
  void Float(float f) {
    std::uint32_t v = 0;
    std::memcpy(&v, &f, sizeof v);
    Number(v);
  }
  void Type(const fxkit::type& t) {
    Number(t.base);
    Number(t.rows);
    Number(t.cols);
    Number(static_cast<std::uint32_t>(t.array_length));
    Text(t.struct_name);
  }
  void Constant(const fxkit::constant& c) {
    for (std::uint32_t v : c.as_uint) Number(v);
    Text(c.string_data);
  }
  void Annotations(const std::vector<fxkit::annotation>& list) {
    Number(static_cast<std::uint32_t>(list.size()));
    for (const auto& a : list) {
      Type(a.type);
      Text(a.name);
      Constant(a.value);
    }
  }
  void Uniforms(const std::vector<fxkit::uniform_info>& list) {
    Number(static_cast<std::uint32_t>(list.size()));
    for (const auto& u : list) {
      Text(u.name);
      Type(u.type);
      Number(u.size);
      Number(u.offset);
      Annotations(u.annotations);
      Number(u.has_initializer_value ? 1 : 0);
      Constant(u.initializer_value);
    }
  }
  template <std::size_t N, typename T>
  void Array(const T (&a)[N]) {
    for (const T& v : a) Number(v);
  }
};

// Reads what ModuleWriter wrote; `ok` turns false at the first thing missing and stays so.
struct ModuleReader {
  std::string_view& in;
  bool ok = true;
  std::uint32_t Number() {
    std::uint32_t v = 0;
    if (ok && !TakeExchangeNumber(in, v)) ok = false;
    return v;
  }
  std::string Text() {
    std::string s;
    if (ok && !TakeExchangeBytes(in, s)) ok = false;
    return s;
  }
  float Float() {
    const std::uint32_t v = Number();
    float f = 0;
    std::memcpy(&f, &v, sizeof f);
    return f;
  }
  fxkit::type Type() {
    fxkit::type t;
    const std::uint32_t base = Number();
    if (base > fxkit::type::t_storage) ok = false;
    t.base = static_cast<fxkit::type::base_t>(base);
    t.rows = Number();
    t.cols = Number();
    t.array_length = static_cast<int>(Number());
    t.struct_name = Text();
    return t;
  }
  fxkit::constant Constant() {
    fxkit::constant c;
    for (std::uint32_t& v : c.as_uint) v = Number();
    c.string_data = Text();
    return c;
  }
  // A count of things still to come: each takes at least four bytes, so a count the rest cannot
  // hold is refused before anything is made for it.
  std::uint32_t Count() {
    const std::uint32_t n = Number();
    if (n > in.size() / 4) ok = false;
    return ok ? n : 0;
  }
  std::vector<fxkit::annotation> Annotations() {
    std::vector<fxkit::annotation> list(Count());
    for (auto& a : list) {
      a.type = Type();
      a.name = Text();
      a.value = Constant();
    }
    return list;
  }
  std::vector<fxkit::uniform_info> Uniforms() {
    std::vector<fxkit::uniform_info> list(Count());
    for (auto& u : list) {
      u.name = Text();
      u.type = Type();
      u.size = Number();
      u.offset = Number();
      u.annotations = Annotations();
      u.has_initializer_value = Number() != 0;
      u.initializer_value = Constant();
    }
    return list;
  }
  template <std::size_t N, typename T>
  void Array(T (&a)[N]) {
    for (T& v : a) v = static_cast<T>(Number());
  }
};

}  // namespace

void PutExchangeModule(std::string& out, const fxkit::module& m) {
  ModuleWriter w{out};
  w.Number(static_cast<std::uint32_t>(m.textures.size()));
  for (const auto& t : m.textures) {
    w.Text(t.unique_name);
    w.Text(t.semantic);
    w.Number(t.width);
    w.Number(t.height);
    w.Number(t.levels);
    w.Number(t.format);
    w.Number(t.render_target ? 1 : 0);
    w.Annotations(t.annotations);
  }
  w.Number(static_cast<std::uint32_t>(m.samplers.size()));
  for (const auto& s : m.samplers) {
    w.Text(s.unique_name);
    w.Text(s.texture_name);
    w.Number(s.filter);
    w.Number(s.address_u);
    w.Number(s.address_v);
    w.Number(s.address_w);
    w.Float(s.min_lod);
    w.Float(s.max_lod);
    w.Float(s.lod_bias);
    w.Number(s.srgb ? 1 : 0);
    w.Annotations(s.annotations);
  }
  w.Number(static_cast<std::uint32_t>(m.storages.size()));
  for (const auto& s : m.storages) {
    w.Text(s.unique_name);
    w.Text(s.texture_name);
    w.Number(s.level);
  }
  w.Uniforms(m.uniforms);
  w.Uniforms(m.spec_constants);
  w.Number(static_cast<std::uint32_t>(m.techniques.size()));
  for (const auto& t : m.techniques) {
    w.Text(t.name);
    w.Annotations(t.annotations);
    w.Number(static_cast<std::uint32_t>(t.passes.size()));
    for (const auto& p : t.passes) {
      w.Text(p.name);
      for (const auto& target : p.render_target_names) w.Text(target);
      w.Text(p.vs_entry_point);
      w.Text(p.ps_entry_point);
      w.Text(p.cs_entry_point);
      w.Number(p.clear_render_targets ? 1 : 0);
      w.Number(p.srgb_write_enable ? 1 : 0);
      w.Array(p.blend_enable);
      w.Array(p.src_blend);
      w.Array(p.dest_blend);
      w.Array(p.src_blend_alpha);
      w.Array(p.dest_blend_alpha);
      w.Array(p.blend_op);
      w.Array(p.blend_op_alpha);
      w.Array(p.render_target_write_mask);
      w.Number(p.topology);
      w.Number(p.num_vertices);
      w.Number(p.viewport_width);
      w.Number(p.viewport_height);
      w.Array(p.dispatch_size);
      w.Number(static_cast<std::uint32_t>(p.texture_bindings.size()));
      for (const auto& b : p.texture_bindings) {
        w.Number(b.index);
        w.Number(b.binding);
      }
      w.Number(static_cast<std::uint32_t>(p.sampler_bindings.size()));
      for (const auto& b : p.sampler_bindings) {
        w.Number(b.index);
        w.Number(b.binding);
      }
    }
  }
  w.Number(static_cast<std::uint32_t>(m.entry_points.size()));
  for (const auto& e : m.entry_points) {
    w.Text(e.name);
    w.Number(static_cast<std::uint32_t>(e.type));
  }
  w.Number(m.total_uniform_size);
}

bool TakeExchangeModule(std::string_view& in, fxkit::module& m) {
  ModuleReader r{in};
  m = fxkit::module{};
  m.textures.resize(r.Count());
  for (auto& t : m.textures) {
    t.unique_name = r.Text();
    t.semantic = r.Text();
    t.width = r.Number();
    t.height = r.Number();
    t.levels = r.Number();
    t.format = r.Number();
    t.render_target = r.Number() != 0;
    t.annotations = r.Annotations();
  }
  m.samplers.resize(r.Count());
  for (auto& s : m.samplers) {
    s.unique_name = r.Text();
    s.texture_name = r.Text();
    s.filter = r.Number();
    s.address_u = r.Number();
    s.address_v = r.Number();
    s.address_w = r.Number();
    s.min_lod = r.Float();
    s.max_lod = r.Float();
    s.lod_bias = r.Float();
    s.srgb = r.Number() != 0;
    s.annotations = r.Annotations();
  }
  m.storages.resize(r.Count());
  for (auto& s : m.storages) {
    s.unique_name = r.Text();
    s.texture_name = r.Text();
    s.level = r.Number();
  }
  m.uniforms = r.Uniforms();
  m.spec_constants = r.Uniforms();
  m.techniques.resize(r.Count());
  for (auto& t : m.techniques) {
    t.name = r.Text();
    t.annotations = r.Annotations();
    t.passes.resize(r.Count());
    for (auto& p : t.passes) {
      p.name = r.Text();
      for (auto& target : p.render_target_names) target = r.Text();
      p.vs_entry_point = r.Text();
      p.ps_entry_point = r.Text();
      p.cs_entry_point = r.Text();
      p.clear_render_targets = r.Number() != 0;
      p.srgb_write_enable = r.Number() != 0;
      r.Array(p.blend_enable);
      r.Array(p.src_blend);
      r.Array(p.dest_blend);
      r.Array(p.src_blend_alpha);
      r.Array(p.dest_blend_alpha);
      r.Array(p.blend_op);
      r.Array(p.blend_op_alpha);
      r.Array(p.render_target_write_mask);
      p.topology = r.Number();
      p.num_vertices = r.Number();
      p.viewport_width = r.Number();
      p.viewport_height = r.Number();
      r.Array(p.dispatch_size);
      p.texture_bindings.resize(r.Count());
      for (auto& b : p.texture_bindings) {
        b.index = r.Number();
        b.binding = r.Number();
      }
      p.sampler_bindings.resize(r.Count());
      for (auto& b : p.sampler_bindings) {
        b.index = r.Number();
        b.binding = r.Number();
      }
    }
  }
  m.entry_points.resize(r.Count());
  for (auto& e : m.entry_points) {
    e.name = r.Text();
    e.type = static_cast<fxkit::shader_type>(r.Number());
  }
  m.total_uniform_size = r.Number();
  return r.ok;
}

}  // namespace orvane
