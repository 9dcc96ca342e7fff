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

// This text is preprocessed ahead of every effect file. In the gather forms the channel number is
// pasted onto the name, so tex2Dgather(s, t, 1) becomes tex2Dgather1(s, t) and then
// tex2DgatherG(s, t).
const char kEffectCompatibilityText[] =
    "#define tex2Doffset(s, coords, offset) tex2D(s, coords, offset)\n"
    "#define tex2Dlodoffset(s, coords, offset) tex2Dlod(s, coords, offset)\n"
    "#define tex2Dgather(s, t, c) tex2Dgather##c(s, t)\n"
    "#define tex2Dgatheroffset(s, t, o, c) tex2Dgather##c(s, t, o)\n"
    "#define tex2Dgather0 tex2DgatherR\n"
    "#define tex2Dgather1 tex2DgatherG\n"
    "#define tex2Dgather2 tex2DgatherB\n"
    "#define tex2Dgather3 tex2DgatherA\n";

// Gives one level's bytes: 1920 x 1080 rgba8 is 1920 * 1080 * 4 = 8,294,400. A zero width or
// height counts as 1, and the 64-bit first factor keeps the product from wrapping in 32 bits.
std::uint64_t TextureBytes(const fxkit::texture_info& texture) {
  namespace f = fxkit::texture_format;
  // Formats the switch does not list keep sixteen bytes per pixel.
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

// Keeps the text up to its third line feed, so "a\nb\nc\nd" becomes "a\nb\nc". The search starts
// at index 1, so a line feed at index 0 is not counted, and text with fewer than three line feeds
// is kept whole.
std::string TrimCompilerMessage(const std::string& text) {
  std::string out = text;
  std::size_t cut = std::string::npos;
  std::size_t from = 1;
  for (int found = 0; found < 3; ++found) {
    cut = out.find('\n', from);
    if (cut == std::string::npos) break;
    from = cut + 1;
  }
  // cut is npos only when the loop ran out of line feeds, and then nothing is cut.
  if (cut != std::string::npos) out.resize(cut);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Walks the text line by line from offset `line`. Each step first removes copies of the current
// line that follow it directly, so only adjacent repeats go: "a\na\nb" becomes "a\nb", while
// "a\nb\na\n" stays.
std::string CleanCompilerMessages(std::string text) {
  std::size_t line = 0;
  for (;;) {
    const std::size_t end = text.find('\n', line);
    if (end == std::string::npos) break;  // a last line without a line feed stays
    const std::size_t len = end - line + 1;
    // The comparison covers the line feed, so only whole identical lines go.
    while (text.compare(end + 1, len, text, line, len) == 0) text.erase(end + 1, len);
    // A matching line is erased in place and `line` is not advanced, so the line that moved up is
    // checked next.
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
  // Each value goes to the preprocessor as text. The reciprocal macros are expressions naming
  // BUFFER_WIDTH and BUFFER_HEIGHT, so they follow whatever size those are given.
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
  // The checks run in this order: compute passes, then an empty technique list, then the texture
  // budget. textureBytes is summed only when the first two pass and stays 0 otherwise.
  for (const auto& technique : result.module.techniques) {
    for (const auto& pass : technique.passes) {
      if (!pass.cs_entry_point.empty()) return "uses compute passes, which are not supported";
    }
  }
  if (result.module.techniques.empty()) return "has no technique";
  for (const auto& texture : result.module.textures) {
    // Textures with a semantic are not counted, because the chain binds them to its shared
    // textures.
    if (texture.semantic.empty()) result.textureBytes += TextureBytes(texture);
  }
  // The limit is 1 GiB. The message rounds down to MiB, so 1,200,000,000 bytes reads as 1144 MiB
  // against a limit of 1024.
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
    // The chain macros go in before the include paths, the compatibility text and the file, so the
    // effect and its includes can test any of them.
    AddChainMacros(pp, width, height);
    for (const auto& folder : includeFolders) pp.add_include_path(folder);
    pp.append_string(kEffectCompatibilityText);
    if (!pp.append_file(path)) {
      result.error = TrimCompilerMessage(pp.errors());
      return result;
    }
    // The generator has to outlive the parse, because the module and each entry point's HLSL are
    // read from it afterwards.
    auto gen = std::make_unique<ChainHlsl>();
    fxkit::parser parser;
    if (!parser.parse(pp.output(), *gen)) {
      // Parser errors are appended to what the preprocessor reported, and the joined text is cut
      // to three lines.
      result.error = TrimCompilerMessage(pp.errors() + parser.errors());
      return result;
    }
    result.module = gen->module();
    // The module is kept even when the effect is refused, so the caller gets both the reason and
    // what was parsed.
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
        // If any entry point fails, no shaders are returned, not even those built before it.
        result.shaders.clear();
        return result;
      }
      result.shaders.push_back(std::move(shader));
    }
  } catch (const std::exception& e) {
    // A standard exception thrown inside the kit becomes the effect's error text instead of
    // leaving this function.
    result.error = e.what();
  }
  return result;
}

namespace {

// Appends to `out` in one fixed order that TakeExchangeModule follows field for field. A field
// added or moved here must move there too, or every later read is shifted.
struct ModuleWriter {
  std::string& out;
  void Number(std::uint32_t v) { PutExchangeNumber(out, v); }
  void Text(const std::string& s) { PutExchangeBytes(out, s); }
  // The float's bit pattern is written, so the value round-trips exactly.
  void Float(float f) {
    std::uint32_t v = 0;
    std::memcpy(&v, &f, sizeof v);
    Number(v);
  }
  void Type(const fxkit::type& t) {
    Number(t.base);
    Number(t.rows);
    Number(t.cols);
    // A negative length is written as its 32-bit pattern, and ModuleReader::Type casts it back to
    // the same int.
    Number(static_cast<std::uint32_t>(t.array_length));
    Text(t.struct_name);
  }
  void Constant(const fxkit::constant& c) {
    // as_uint is a fixed array written without a count; the reader fills the same number of
    // elements.
    for (std::uint32_t v : c.as_uint) Number(v);
    Text(c.string_data);
  }
  void Annotation(const fxkit::annotation& a) {
    Type(a.type);
    Text(a.name);
    Constant(a.value);
  }
  template <typename T>
  void List(const std::vector<T>& list, void (ModuleWriter::*put)(const T&)) {
    Number(static_cast<std::uint32_t>(list.size()));
    for (const T& item : list) (this->*put)(item);
  }
  void Uniform(const fxkit::uniform_info& u) {
    Text(u.name);
    Type(u.type);
    Number(u.size);
    Number(u.offset);
    List(u.annotations, &ModuleWriter::Annotation);
    Number(u.has_initializer_value ? 1 : 0);
    Constant(u.initializer_value);
  }
  void Texture(const fxkit::texture_info& t) {
    Text(t.unique_name);
    Text(t.semantic);
    Number(t.width);
    Number(t.height);
    Number(t.levels);
    Number(t.format);
    Number(t.render_target ? 1 : 0);
    List(t.annotations, &ModuleWriter::Annotation);
  }
  void Sampler(const fxkit::sampler_info& s) {
    Text(s.unique_name);
    Text(s.texture_name);
    Number(s.filter);
    Number(s.address_u);
    Number(s.address_v);
    Number(s.address_w);
    Float(s.min_lod);
    Float(s.max_lod);
    Float(s.lod_bias);
    Number(s.srgb ? 1 : 0);
    List(s.annotations, &ModuleWriter::Annotation);
  }
  void Storage(const fxkit::storage_info& s) {
    Text(s.unique_name);
    Text(s.texture_name);
    Number(s.level);
  }
  template <typename Binding>
  void Bound(const Binding& b) {
    Number(b.index);
    Number(b.binding);
  }
  void Pass(const fxkit::pass_info& p) {
    Text(p.name);
    // render_target_names is a fixed array, so every slot is written, empty ones as empty texts.
    for (const auto& target : p.render_target_names) Text(target);
    Text(p.vs_entry_point);
    Text(p.ps_entry_point);
    Text(p.cs_entry_point);
    Number(p.clear_render_targets ? 1 : 0);
    Number(p.srgb_write_enable ? 1 : 0);
    Array(p.blend_enable);
    Array(p.src_blend);
    Array(p.dest_blend);
    Array(p.src_blend_alpha);
    Array(p.dest_blend_alpha);
    Array(p.blend_op);
    Array(p.blend_op_alpha);
    Array(p.render_target_write_mask);
    Number(p.topology);
    Number(p.num_vertices);
    Number(p.viewport_width);
    Number(p.viewport_height);
    Array(p.dispatch_size);
    // Texture and sampler bindings both go through Bound, which writes index and binding, so one
    // least size serves both when reading.
    List(p.texture_bindings, &ModuleWriter::Bound<fxkit::texture_binding>);
    List(p.sampler_bindings, &ModuleWriter::Bound<fxkit::sampler_binding>);
  }
  void Technique(const fxkit::technique_info& t) {
    Text(t.name);
    List(t.annotations, &ModuleWriter::Annotation);
    List(t.passes, &ModuleWriter::Pass);
  }
  void EntryPoint(const fxkit::entry_point& e) {
    Text(e.name);
    Number(static_cast<std::uint32_t>(e.type));
  }
  template <std::size_t N, typename T>
  void Array(const T (&a)[N]) {
    for (const T& v : a) Number(v);
  }
};

// The fewest bytes an item takes in the exchange: the item with every text and list empty.
template <typename T>
std::size_t LeastBytes(void (ModuleWriter::*put)(const T&)) {
  // A default-made item writes only zero-length texts, zero counts and its fixed numbers; Count
  // uses this size as its floor.
  std::string out;
  ModuleWriter w{out};
  (w.*put)(T{});
  return out.size();
}

struct LeastSizes {
  std::size_t annotation, uniform, texture, sampler, storage, binding, pass, technique, entryPoint;
};

const LeastSizes& Least() {
  // The sizes are computed once, on first use; a function-local static is initialised only once,
  // even with concurrent callers.
  static const LeastSizes sizes{LeastBytes(&ModuleWriter::Annotation),
                                LeastBytes(&ModuleWriter::Uniform),
                                LeastBytes(&ModuleWriter::Texture),
                                LeastBytes(&ModuleWriter::Sampler),
                                LeastBytes(&ModuleWriter::Storage),
                                LeastBytes(&ModuleWriter::Bound<fxkit::texture_binding>),
                                LeastBytes(&ModuleWriter::Pass),
                                LeastBytes(&ModuleWriter::Technique),
                                LeastBytes(&ModuleWriter::EntryPoint)};
  return sizes;
}

// Reads what ModuleWriter wrote; `ok` turns false at the first thing missing and stays so.
struct ModuleReader {
  // This is a reference, so every take advances the caller's view and TakeExchangeModule leaves
  // `in` just past the module.
  std::string_view& in;
  bool ok = true;
  std::uint32_t Number() {
    std::uint32_t v = 0;
    // After the first failure nothing more is taken: later numbers come back as 0 and texts as
    // empty.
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
    // A base beyond the last type kind marks the input bad, but the value is still stored.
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
  // A count of things still to come, each at least `least` bytes in the exchange: a count the rest
  // cannot hold is refused before anything is made for it. An item takes a few times its least
  // size in memory (an empty text, four bytes here, is a whole string there), so the module read
  // stays within a small multiple of the answer's bytes.
  std::uint32_t Count(std::size_t least) {
    const std::uint32_t n = Number();
    // With 40 bytes left and a least size of 8, at most 5 items can follow. A larger count fails
    // and 0 is returned, so no vector is sized from it.
    if (n > in.size() / least) ok = false;
    return ok ? n : 0;
  }
  std::vector<fxkit::annotation> Annotations() {
    // The list is sized first and then filled in place; items read after a failure get zeros and
    // empty texts.
    std::vector<fxkit::annotation> list(Count(Least().annotation));
    for (auto& a : list) {
      a.type = Type();
      a.name = Text();
      a.value = Constant();
    }
    return list;
  }
  std::vector<fxkit::uniform_info> Uniforms() {
    std::vector<fxkit::uniform_info> list(Count(Least().uniform));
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
    // Each value is narrowed to the element type by the cast, without a range check.
    for (T& v : a) v = static_cast<T>(Number());
  }
};

}  // namespace

void PutExchangeModule(std::string& out, const fxkit::module& m) {
  ModuleWriter w{out};
  // The order of these lists is the order in which TakeExchangeModule reads them back.
  w.List(m.textures, &ModuleWriter::Texture);
  w.List(m.samplers, &ModuleWriter::Sampler);
  w.List(m.storages, &ModuleWriter::Storage);
  w.List(m.uniforms, &ModuleWriter::Uniform);
  w.List(m.spec_constants, &ModuleWriter::Uniform);
  w.List(m.techniques, &ModuleWriter::Technique);
  w.List(m.entry_points, &ModuleWriter::EntryPoint);
  w.Number(m.total_uniform_size);
}

bool TakeExchangeModule(std::string_view& in, fxkit::module& m) {
  ModuleReader r{in};
  // The module is reset first so no value from an earlier module survives. On failure `m` holds
  // what was read up to that point with the rest defaulted, and the false return is the only
  // signal.
  m = fxkit::module{};
  m.textures.resize(r.Count(Least().texture));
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
  m.samplers.resize(r.Count(Least().sampler));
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
  m.storages.resize(r.Count(Least().storage));
  for (auto& s : m.storages) {
    s.unique_name = r.Text();
    s.texture_name = r.Text();
    s.level = r.Number();
  }
  m.uniforms = r.Uniforms();
  m.spec_constants = r.Uniforms();
  m.techniques.resize(r.Count(Least().technique));
  for (auto& t : m.techniques) {
    t.name = r.Text();
    t.annotations = r.Annotations();
    t.passes.resize(r.Count(Least().pass));
    for (auto& p : t.passes) {
      p.name = r.Text();
      // Every fixed render target slot is read, just as the writer wrote every one.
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
      p.texture_bindings.resize(r.Count(Least().binding));
      for (auto& b : p.texture_bindings) {
        b.index = r.Number();
        b.binding = r.Number();
      }
      p.sampler_bindings.resize(r.Count(Least().binding));
      for (auto& b : p.sampler_bindings) {
        b.index = r.Number();
        b.binding = r.Number();
      }
    }
  }
  m.entry_points.resize(r.Count(Least().entryPoint));
  for (auto& e : m.entry_points) {
    e.name = r.Text();
    e.type = static_cast<fxkit::shader_type>(r.Number());
  }
  m.total_uniform_size = r.Number();
  // Bytes after total_uniform_size are left in `in`; only a shortage or a bad value makes this
  // false.
  return r.ok;
}

}  // namespace orvane
