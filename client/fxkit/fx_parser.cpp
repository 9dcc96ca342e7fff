#include "client/fxkit/fx_parser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>

#include "client/fxkit/fx_fold.h"
#include "client/fxkit/fx_lexer.h"
#include "client/fxkit/fx_symbols.h"

namespace fxkit {

namespace {

struct ptoken {
  token t;
  std::uint32_t file = 0;
  bool pragma = false;
};

// What the names of one function body stand for when an [unroll] loop's bounds or a call's
// arguments are worked out, as the compiler's folding sees them once it has inlined the calls: a
// parameter (its place), a local declared once and never written (its initialiser), or neither (a
// name declared twice, written after its declaration or handed to an out parameter).
struct local_names {
  std::map<std::string, int> params;
  std::map<std::string, const expr*> values;
  std::set<std::string> unknown;
};

// What a function, or an [unroll] loop in it, hands the shader compiler: `trips` times its own
// operations and those of the loops and calls nested in it, a call counting as its callee's whole
// cost (the compiler inlines every call).
struct cost_node {
  ptoken at;           // the function's name, the loop's keyword or the call's name
  double trips = 1;    // an [unroll] loop's trip count, -1 while not known; 1 for a function or a call
  double own = 0;      // operations written here, outside the nested nodes
  std::string callee;  // a call: the called function's generated name
  bool loop = false;
  std::string function;  // a loop's function (generated name)
  // A "for" loop, and a call, as parsed (the function's body keeps them), with the names of the
  // function they are in; a loop without `for_loop` ("while", "do") has no bound to read.
  const stmt* for_loop = nullptr;
  const expr* call = nullptr;
  std::shared_ptr<const local_names> scope;
  std::vector<cost_node> nested;
};

struct parse_failure {
  std::string message;
  std::uint32_t file;
  std::uint32_t line;
  std::uint32_t col;
};

const std::map<std::string, std::uint32_t>& TextureFormats() {
  namespace f = texture_format;
  static const std::map<std::string, std::uint32_t> m = {
      {"R8", f::r8},           {"R16", f::r16},         {"R16F", f::r16f},       {"R32I", f::r32i},
      {"R32U", f::r32u},       {"R32F", f::r32f},       {"RG8", f::rg8},         {"RG16", f::rg16},
      {"RG16F", f::rg16f},     {"RG32F", f::rg32f},     {"RGBA8", f::rgba8},     {"RGBA16", f::rgba16},
      {"RGBA16F", f::rgba16f}, {"RGBA32I", f::rgba32i}, {"RGBA32U", f::rgba32u}, {"RGBA32F", f::rgba32f},
      {"RGB10A2", f::rgb10a2}};
  return m;
}

// Words a pass state or a texture / sampler property may take as its value.
const std::map<std::string, std::uint32_t>& StateWords() {
  static const std::map<std::string, std::uint32_t> m = {
      {"ZERO", 0}, {"ONE", 1}, {"SRCCOLOR", 2}, {"INVSRCCOLOR", 3}, {"DESTCOLOR", 4}, {"INVDESTCOLOR", 5},
      {"SRCALPHA", 6}, {"INVSRCALPHA", 7}, {"DESTALPHA", 8}, {"INVDESTALPHA", 9},
      {"ADD", 1}, {"SUBTRACT", 2}, {"REVSUBTRACT", 3}, {"MIN", 4}, {"MAX", 5},
      {"POINTLIST", 1}, {"LINELIST", 2}, {"LINESTRIP", 3}, {"TRIANGLELIST", 4}, {"TRIANGLESTRIP", 5},
      {"CLAMP", 3}, {"WRAP", 1}, {"REPEAT", 1}, {"MIRROR", 2}, {"BORDER", 4},
      {"POINT", 0}, {"LINEAR", 1}, {"ANISOTROPIC", 5},
      {"KEEP", 1}, {"REPLACE", 3}, {"INCRSAT", 4}, {"DECRSAT", 5}, {"INVERT", 6}, {"INCR", 7}, {"DECR", 8},
      {"NEVER", 1}, {"LESS", 2}, {"EQUAL", 3}, {"LESSEQUAL", 4}, {"GREATER", 5}, {"NOTEQUAL", 6},
      {"GREATEREQUAL", 7}, {"ALWAYS", 8}};
  return m;
}

bool IsQualifier(const std::string& w) {
  static const std::set<std::string> q = {"static", "const", "uniform", "extern", "volatile", "precise", "in", "out",
                                          "inout", "linear", "centroid", "nointerpolation", "noperspective", "sample",
                                          "row_major", "column_major", "groupshared", "shared", "snorm", "unorm"};
  return q.count(w) != 0;
}

// Scalar, vector and matrix type keywords: "float", "int3", "min16float4", "float4x4", "bool2".
bool ScalarType(const std::string& w, type& t) {
  static const std::regex re("(bool|int|uint|dword|half|float|min16float|min16int|min16uint)([1-4](x[1-4])?)?");
  std::smatch m;
  if (!std::regex_match(w, m, re)) return false;
  const std::string b = m[1];
  if (b == "bool") t.base = type::t_bool;
  else if (b == "int") t.base = type::t_int;
  else if (b == "uint" || b == "dword") t.base = type::t_uint;
  else if (b == "float") t.base = type::t_float;
  else if (b == "half" || b == "min16float") t.base = type::t_min16float;
  else if (b == "min16int") t.base = type::t_min16int;
  else t.base = type::t_min16uint;
  t.rows = 1;
  t.cols = 1;
  const std::string dims = m[2];
  if (dims.size() == 1) {
    t.cols = static_cast<std::uint32_t>(dims[0] - '0');
  } else if (dims.size() == 3) {
    t.rows = static_cast<std::uint32_t>(dims[0] - '0');
    t.cols = static_cast<std::uint32_t>(dims[2] - '0');
  }
  return true;
}

std::string Mangle(const std::string& qualified) { return hlsl_name(qualified); }

class impl {
 public:
  impl(codegen& gen) : gen_(gen) {}

  // Reads the whole text into tokens first: "#line" lines move the positions that errors report,
  // "#pragma" lines stay in place for the generator, any other '#' line is ordinary tokens.
  void tokenize(const std::string& text) {
    files_.push_back("");
    lexer lex(text);
    std::int64_t delta = 0;
    std::uint32_t file = 0;
    for (token t = lex.next(); t.kind != tok::end; t = lex.next()) {
      if (t.kind == tok::newline) continue;
      if (t.line_start && t.kind == tok::punct && t.text == "#") {
        token d = lex.next();
        if (d.text == "line") {
          read_line_directive(lex, delta, file);
          continue;
        }
        if (d.text == "pragma") {
          d.text = lex.rest_of_line();
          push_token(std::move(d), delta, file, true);
          continue;
        }
        push_token(std::move(t), delta, file, false);
        t = d;
      }
      push_token(std::move(t), delta, file, false);
    }
    if (lex.unterminated()) {
      end_.t.line = static_cast<std::uint32_t>(lex.line() + delta);
      end_.file = file;
      fail_at(end_, "unterminated comment or literal");
    }
    // The end of the text is reported where the last token ends.
    end_.t.kind = tok::end;
    if (!toks_.empty()) {
      end_.t.line = toks_.back().t.line;
      end_.t.col = toks_.back().t.col + static_cast<std::uint32_t>(toks_.back().t.text.size());
      end_.file = toks_.back().file;
    }
  }

  const std::vector<std::string>& files() const { return files_; }

  void run() {
    while (peek().t.kind != tok::end) parse_top();
    check_operations();
  }

 private:
  // ---- tokens ----
  // '#line' number ["file"]: the next line is `number` of that file.
  void read_line_directive(lexer& lex, std::int64_t& delta, std::uint32_t& file) {
    token n = lex.next();
    token f = lex.next();
    std::uint64_t v = 0;
    bool u = false;
    if (f.kind == tok::string_literal) {
      std::string name = unquote(f.text);
      auto it = std::find(files_.begin(), files_.end(), name);
      file = static_cast<std::uint32_t>(it - files_.begin());
      if (it == files_.end()) files_.push_back(name);
    }
    lex.rest_of_line();
    token nl = lex.next();  // the line break; the next line is number n
    (void)nl;
    if (parse_int_literal(n.text, v, u)) delta = static_cast<std::int64_t>(v) - lex.line();
  }

  void push_token(token t, std::int64_t delta, std::uint32_t file, bool pragma) {
    ptoken p;
    p.t = std::move(t);
    p.t.line = static_cast<std::uint32_t>(p.t.line + delta);
    p.file = file;
    p.pragma = pragma;
    toks_.push_back(std::move(p));
  }

  const ptoken& peek(std::size_t k = 0) {
    while (pos_ < toks_.size() && toks_[pos_].pragma) gen_.emit_pragma(toks_[pos_++].t.text);
    std::size_t i = pos_;
    for (std::size_t n = 0; i < toks_.size(); ++i) {
      if (toks_[i].pragma) continue;
      if (n++ == k) return toks_[i];
    }
    return end_;
  }
  ptoken next() {
    const ptoken& t = peek();
    if (&t == &end_) return end_;
    return toks_[pos_++];
  }
  bool is(std::string_view p, std::size_t k = 0) {
    const token& t = peek(k).t;
    return (t.kind == tok::punct || t.kind == tok::identifier) && t.text == p;
  }
  bool accept(std::string_view p) {
    if (!is(p)) return false;
    next();
    return true;
  }
  [[noreturn]] void fail_at(const ptoken& t, const std::string& m) {
    throw parse_failure{m, t.file, t.t.line, t.t.col};
  }
  [[noreturn]] void fail(const std::string& m) { fail_at(peek(), m); }
  std::string describe(const ptoken& t) {
    if (t.t.kind == tok::end) return "end of file";
    return "'" + t.t.text + "'";
  }
  void expect(std::string_view p) {
    if (!accept(p)) fail("expected '" + std::string(p) + "' but found " + describe(peek()));
  }
  std::string expect_ident(const char* what = "a name") {
    if (peek().t.kind != tok::identifier) fail("expected " + std::string(what) + " but found " + describe(peek()));
    return next().t.text;
  }
  // "a::b::c" or "::c"
  std::string qualified_ident() {
    std::string name;
    if (accept("::")) name = "::";
    name += expect_ident();
    while (is("::") && peek(1).t.kind == tok::identifier) {
      next();
      name += "::" + next().t.text;
    }
    return name;
  }

  struct depth_guard {
    impl& p;
    explicit depth_guard(impl& i) : p(i) {
      if (++p.depth_ > parser::kMaxNesting) p.fail("nested more than " + std::to_string(parser::kMaxNesting) + " deep");
    }
    ~depth_guard() { --p.depth_; }
  };

  // ---- symbols ----
  void declare(const std::string& name, symbol s, const ptoken& at) {
    if (!symbols_.declare(name, std::move(s))) fail_at(at, "redefinition of '" + name + "'");
  }
  const symbol* lookup(const std::string& name) const { return symbols_.lookup(name); }
  std::string current_prefix() const { return symbols_.current_prefix(); }

  // ---- types ----
  bool is_type_start(std::size_t k = 0) {
    const token& t = peek(k).t;
    if (t.kind != tok::identifier) return false;
    type dummy;
    if (ScalarType(t.text, dummy) || IsQualifier(t.text)) return true;
    static const std::set<std::string> words = {"void", "vector", "matrix", "string", "texture", "texture1D", "texture2D",
                                                "texture3D", "sampler", "sampler1D", "sampler2D", "sampler3D", "storage",
                                                "storage1D", "storage2D", "storage3D", "struct"};
    if (words.count(t.text)) return true;
    if (t.text == "double") return true;
    const symbol* s = lookup(t.text);
    return s && s->kind == symbol::structure;
  }

  // Qualifiers (as printed) and the type.
  // type := qualifier* ( scalar | 'void' | 'string' | 'vector' ['<' scalar ',' n '>'] | 'matrix' [...] | struct-name )
  type parse_type(std::string& qualifiers) {
    while (peek().t.kind == tok::identifier && IsQualifier(peek().t.text)) qualifiers += next().t.text + " ";
    type t;
    const ptoken at = peek();
    std::string w = expect_ident("a type");
    if (ScalarType(w, t)) return t;
    if (w == "void") return t;
    if (w == "double") fail_at(at, "'double' is not supported");
    if (w == "string") {
      t.base = type::t_string;
      return t;
    }
    if (w == "vector" || w == "matrix") {
      t.base = type::t_float;
      t.rows = 1;
      t.cols = 4;
      if (w == "matrix") t.rows = 4;
      if (accept("<")) {
        depth_guard g(*this);  // "vector<vector<..." is refused only after the inner type is read
        std::string q;
        type b = parse_type(q);
        if (!b.is_numeric() || b.cols != 1 || b.rows != 1) fail_at(at, "'" + w + "' needs a scalar type");
        t.base = b.base;
        expect(",");
        std::uint32_t n = const_uint();
        if (w == "matrix") {
          t.rows = n;
          expect(",");
          t.cols = const_uint();
        } else {
          t.cols = n;
        }
        if (t.rows < 1 || t.rows > 4 || t.cols < 1 || t.cols > 4) fail_at(at, "vector and matrix sizes must be 1 to 4");
        if (is(">>")) fail("write '> >' between nested template arguments");
        expect(">");
      }
      return t;
    }
    if (w.rfind("texture", 0) == 0) {
      t.base = type::t_texture;
      return t;
    }
    if (w.rfind("sampler", 0) == 0) {
      t.base = type::t_sampler;
      return t;
    }
    if (w.rfind("storage", 0) == 0) {
      t.base = type::t_storage;
      return t;
    }
    const symbol* s = lookup(w);
    if (s && s->kind == symbol::structure) {
      t.base = type::t_struct;
      t.struct_name = s->hlsl;
      return t;
    }
    fail_at(at, "'" + w + "' is not a type");
  }

  // ---- constants ----
  folded_value const_value(const char* what) {
    const ptoken at = peek();
    expr_ptr e = parse_conditional();
    folded_value v;
    if (!fold(*e, symbols_, v)) fail_at(at, std::string(what) + " must be a constant expression");
    return v;
  }
  std::uint32_t const_uint() {
    const ptoken at = peek();
    folded_value v = const_value("the value");
    if (v.v.size() != 1 || v.v[0] < 0 || v.v[0] > 4294967295.0) fail_at(at, "expected a non-negative integer");
    return static_cast<std::uint32_t>(v.v[0]);
  }

  // ---- annotations ----
  // annotations := [ '<' { [type] name '=' value ';' } '>' ]
  std::vector<annotation> parse_annotations() {
    std::vector<annotation> list;
    if (!accept("<")) return list;
    while (!accept(">")) {
      annotation a;
      const ptoken at = peek();
      const bool typed = !(at.t.kind == tok::identifier && is("=", 1));
      if (typed) {
        std::string q;
        a.type = parse_type(q);
        if (!a.type.is_numeric() && a.type.base != type::t_string) fail_at(at, "annotations must have a numeric or string type");
      }
      a.name = expect_ident();
      expect("=");
      if (!typed) {
        // Without a type the value decides it: a string, or the constant's own type.
        if (peek().t.kind == tok::string_literal) {
          a.type.base = type::t_string;
        } else {
          const std::size_t save = pos_;
          folded_value v = const_value("an annotation value");
          pos_ = save;
          a.type.base = v.base == type::t_min16float ? type::t_float : v.base;
          a.type.rows = 1;
          a.type.cols = static_cast<std::uint32_t>(std::min<std::size_t>(v.v.size(), 4));
        }
      }
      if (a.type.base == type::t_string) {
        if (peek().t.kind != tok::string_literal) fail("expected a string for annotation '" + a.name + "'");
        while (peek().t.kind == tok::string_literal) a.value.string_data += unquote(next().t.text);
      } else {
        folded_value v = const_value("an annotation value");
        store_constant(a.type, v, a.value);
      }
      expect(";");
      list.push_back(std::move(a));
    }
    return list;
  }
  // ---- top level ----
  // top := ';' | 'namespace' name '{' top* '}' | struct | technique
  //      | attributes type name ( function | texture | sampler | storage | declarators | uniform )
  void parse_top() {
    if (accept(";")) return;
    if (is("namespace")) {
      depth_guard g(*this);
      next();
      symbols_.enter_namespace(expect_ident());
      expect("{");
      while (!accept("}")) {
        if (peek().t.kind == tok::end) fail("expected '}' at the end of the namespace");
        parse_top();
      }
      symbols_.leave_namespace();
      return;
    }
    if (is("struct")) {
      parse_struct();
      return;
    }
    if (is("technique")) {
      parse_technique();
      return;
    }
    std::string attrs = parse_attributes();
    std::string quals;
    const ptoken type_at = peek();
    type t = parse_type(quals);
    if (t.base == type::t_texture) return parse_texture(type_at);
    if (t.base == type::t_sampler) return parse_sampler(type_at);
    if (t.base == type::t_storage) return parse_storage(type_at);
    const ptoken name_at = peek();
    std::string name = expect_ident();
    if (is("(")) return parse_function(attrs, t, name, name_at);
    const bool is_static = quals.find("static ") != std::string::npos ||
                           (quals.find("const ") != std::string::npos && quals.find("uniform ") == std::string::npos);
    if (is_static) {
      auto v = std::make_unique<var_decl>();
      v->qualifiers = quals.find("static ") == std::string::npos ? "static " + quals : quals;
      v->ty = t;
      // Every entry point's code holds the globals, and with them what their initialisers call.
      std::set<std::string> calls;
      global_calls_ = &calls;
      cost_stack_.push_back(&globals_cost_);
      parse_declarators(*v, name, name_at, quals.find("const ") != std::string::npos);
      cost_stack_.clear();
      global_calls_ = nullptr;
      global_decl g;
      g.kind = global_decl::variable_kind;
      g.variable = std::move(v);
      g.calls = std::move(calls);
      gen_.define_global(std::move(g));
      return;
    }
    for (;;) {
      parse_uniform(t, name, name_at);
      if (!accept(",")) break;
      name = expect_ident();
    }
    expect(";");
  }

  // attributes := { '[' tokens ']' }   (kept as written)
  std::string parse_attributes() {
    std::string s;
    while (is("[") ) {
      // "[unroll]", "[loop]", "[numthreads(8, 8, 1)]": kept as written.
      s += "[";
      next();
      int depth = 1;
      while (depth > 0) {
        ptoken t = next();
        if (t.t.kind == tok::end) fail_at(t, "unterminated attribute");
        if (t.t.text == "[") ++depth;
        if (t.t.text == "]") --depth;
        s += t.t.text;
        if (depth > 0 && t.t.kind == tok::identifier && peek().t.kind == tok::identifier) s += " ";
      }
      s += " ";
    }
    return s;
  }

  // semantic := [ ':' name [ '(' tokens ')' ] ]   (register() and packoffset() are dropped)
  std::string parse_semantic() {
    if (!accept(":")) return {};
    std::string s = expect_ident("a semantic");
    if (accept("(")) {
      // register(...) and packoffset(...) are the generator's business.
      while (!accept(")")) {
        if (next().t.kind == tok::end) fail("unterminated semantic");
      }
      return {};
    }
    return s;
  }

  // array-suffix := [ '[' [ constant ] ']' ]   (0: none, -1: size left open)
  int parse_array_suffix() {
    if (!accept("[")) return 0;
    if (accept("]")) return -1;
    const ptoken at = peek();
    std::uint32_t n = const_uint();
    if (n < 1 || n > 65536) fail_at(at, "array size must be 1 to 65536");
    expect("]");
    return static_cast<int>(n);
  }

  // initializer := '{' [ initializer { ',' initializer } [','] ] '}' | assignment
  expr_ptr parse_initializer() {
    if (is("{")) {
      depth_guard g(*this);
      auto e = std::make_unique<expr>();
      e->kind = expr::init_list;
      e->line = next().t.line;
      while (!accept("}")) {
        adopt(*e, parse_initializer());
        if (!accept(",")) {
          expect("}");
          break;
        }
      }
      return e;
    }
    return parse_assignment();
  }

  // declarators := name array-suffix semantic annotations [ '=' initializer ] { ',' name ... } ';'
  void parse_declarators(var_decl& v, std::string name, ptoken name_at, bool constant) {
    for (;;) {
      declarator d;
      d.name = Mangle(current_prefix_if_global() + name);
      d.array_length = parse_array_suffix();
      d.semantic = parse_semantic();
      parse_annotations();
      if (accept("=")) d.init = parse_initializer();
      symbol s;
      s.kind = constant ? symbol::constant : symbol::variable;
      s.hlsl = d.name;
      s.ty = v.ty;
      s.ty.array_length = d.array_length;
      if (constant && d.init) {
        folded_value c;
        if (fold(*d.init, symbols_, c)) {
          s.has_value = true;
          s.value = c.v;
          if (c.v.size() == 1 && v.ty.components() > 1) s.value.assign(v.ty.components(), c.v[0]);
        }
      }
      declare(name, std::move(s), name_at);
      v.names.push_back(std::move(d));
      if (!accept(",")) break;
      name_at = peek();
      name = expect_ident();
    }
    expect(";");
  }
  std::string current_prefix_if_global() const { return symbols_.at_global_scope() ? current_prefix() : std::string(); }

  // uniform := type name array-suffix semantic annotations [ '=' constant-initializer ] ';'
  void parse_uniform(type t, const std::string& name, const ptoken& at) {
    uniform_info u;
    u.name = current_prefix() + name;
    t.array_length = parse_array_suffix();
    if (!t.is_numeric()) fail_at(at, "uniform '" + name + "' must have a numeric type");
    if (t.array_length < 0) fail_at(at, "uniform arrays need a size");
    u.type = t;
    parse_semantic();
    u.annotations = parse_annotations();
    if (accept("=")) {
      const ptoken init_at = peek();
      expr_ptr e = parse_initializer();
      folded_value v;
      if (!fold(*e, symbols_, v))
        fail_at(init_at, "the initial value of uniform '" + name + "' must be a constant expression");
      if (v.v.size() == 1 && t.components() > 1) v.v.assign(t.components(), v.v[0]);
      u.has_initializer_value = true;
      store_constant(t, v, u.initializer_value);
    }
    std::string error;
    if (!gen_.define_uniform(u, error)) fail_at(at, error);
    symbol s;
    s.kind = symbol::uniform;
    s.hlsl = Mangle(u.name);
    s.ty = t;
    declare(name, std::move(s), at);
  }

  // struct := 'struct' name '{' { type name array-suffix semantic { ',' name ... } ';' } '}' ';'
  void parse_struct() {
    const ptoken at = next();
    auto sd = std::make_unique<struct_decl>();
    const std::string name = expect_ident();
    sd->name = Mangle(current_prefix() + name);
    symbol s;
    s.kind = symbol::structure;
    s.hlsl = sd->name;
    declare(name, s, at);
    expect("{");
    while (!accept("}")) {
      if (peek().t.kind == tok::end) fail("expected '}' at the end of struct '" + name + "'");
      struct_decl::member m;
      const ptoken mt = peek();
      m.ty = parse_type(m.qualifiers);
      if (!m.ty.is_numeric() && m.ty.base != type::t_struct) fail_at(mt, "struct members must have a numeric or struct type");
      for (;;) {
        struct_decl::member each = m;
        each.name = expect_ident();
        each.array_length = parse_array_suffix();
        each.semantic = parse_semantic();
        sd->members.push_back(each);
        if (!accept(",")) break;
      }
      expect(";");
    }
    accept(";");
    global_decl g;
    g.kind = global_decl::structure_kind;
    g.structure_decl = std::move(sd);
    gen_.define_global(std::move(g));
  }

  // texture := 'texture' name semantic annotations [ '{' { property '=' value ';' } '}' ] ';'
  void parse_texture(const ptoken& at) {
    texture_info info;
    const ptoken name_at = peek();
    const std::string name = expect_ident();
    info.unique_name = current_prefix() + name;
    info.semantic = parse_semantic();
    info.annotations = parse_annotations();
    if (accept("{")) {
      while (!accept("}")) {
        const ptoken prop_at = peek();
        std::string prop = expect_ident("a texture property");
        expect("=");
        if (prop == "Format") {
          std::string f = expect_ident("a texture format");
          auto it = TextureFormats().find(f);
          if (it == TextureFormats().end()) fail_at(prop_at, "unknown texture format '" + f + "'");
          info.format = it->second;
        } else if (prop == "Width" || prop == "Height" || prop == "MipLevels" || prop == "Depth") {
          const ptoken value_at = peek();
          folded_value v = const_value("a texture size");
          if (v.v.size() != 1 || v.v[0] < 0 || v.v[0] > 1e9) fail_at(value_at, "texture " + prop + " must be a non-negative integer");
          auto n = static_cast<std::uint32_t>(v.v[0]);
          if (prop == "Width") info.width = n;
          else if (prop == "Height") info.height = n;
          else if (prop == "MipLevels") info.levels = n;
        } else {
          fail_at(prop_at, "unknown texture property '" + prop + "'");
        }
        expect(";");
      }
    }
    expect(";");
    std::string error;
    const auto index = static_cast<int>(gen_.module().textures.size());
    if (!gen_.define_texture(info, error)) fail_at(name_at, error);
    declare_resource(name, symbol::texture, info.unique_name, index, at);
  }

  std::uint32_t state_value(const char* what) {
    if (peek().t.kind == tok::identifier) {
      auto it = StateWords().find(peek().t.text);
      if (it != StateWords().end()) {
        next();
        return it->second;
      }
      if (peek().t.text == "true" || peek().t.text == "false") return next().t.text == "true" ? 1 : 0;
    }
    const ptoken at = peek();
    folded_value v = const_value(what);
    if (v.v.size() != 1) fail_at(at, std::string(what) + " must be a single value");
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(v.v[0]));
  }

  // A texture named by a sampler, a storage or a pass: its unique name in the module.
  std::string texture_ref() {
    const ptoken at = peek();
    std::string n = qualified_ident();
    const symbol* s = lookup(n);
    if (!s || s->kind != symbol::texture) fail_at(at, "'" + n + "' is not a texture");
    return gen_.module().textures[static_cast<std::size_t>(s->index)].unique_name;
  }

  // Textures, samplers and storages are found by name as the `index`th of their kind in the module.
  void declare_resource(const std::string& name, symbol::kind_t kind, const std::string& unique_name, int index,
                        const ptoken& at) {
    symbol s;
    s.kind = kind;
    s.hlsl = Mangle(unique_name);
    s.index = index;
    declare(name, std::move(s), at);
  }

  // sampler := 'sampler' name semantic annotations '{' { property '=' value ';' } '}' ';'
  void parse_sampler(const ptoken& at) {
    sampler_info info;
    const ptoken name_at = peek();
    const std::string name = expect_ident();
    info.unique_name = current_prefix() + name;
    parse_semantic();
    info.annotations = parse_annotations();
    std::uint32_t minf = 1, magf = 1, mipf = 1;
    bool aniso = false;
    expect("{");
    while (!accept("}")) {
      const ptoken prop_at = peek();
      std::string prop = expect_ident("a sampler property");
      expect("=");
      if (prop == "Texture") {
        info.texture_name = texture_ref();
      } else if (prop == "AddressU" || prop == "AddressV" || prop == "AddressW") {
        std::uint32_t v = state_value("an address mode");
        if (v < 1 || v > 5) fail_at(prop_at, "invalid address mode");
        (prop == "AddressU" ? info.address_u : prop == "AddressV" ? info.address_v : info.address_w) = v;
      } else if (prop == "MinFilter" || prop == "MagFilter" || prop == "MipFilter") {
        std::uint32_t v = state_value("a filter");
        if (v == 5) aniso = true;
        else if (v > 1) fail_at(prop_at, "invalid filter");
        (prop == "MinFilter" ? minf : prop == "MagFilter" ? magf : mipf) = v == 5 ? 1 : v;
      } else if (prop == "MinLOD" || prop == "MaxLOD" || prop == "MipLODBias") {
        folded_value v = const_value("a level of detail");
        float f = v.v.empty() ? 0.0f : static_cast<float>(v.v[0]);
        (prop == "MinLOD" ? info.min_lod : prop == "MaxLOD" ? info.max_lod : info.lod_bias) = f;
      } else if (prop == "SRGBTexture") {
        info.srgb = state_value("a flag") != 0;
      } else {
        fail_at(prop_at, "unknown sampler property '" + prop + "'");
      }
      expect(";");
    }
    expect(";");
    if (info.texture_name.empty()) fail_at(name_at, "sampler '" + name + "' has no texture");
    info.filter = aniso ? 0x55 : (minf << 4) | (magf << 2) | mipf;
    std::string error;
    const auto index = static_cast<int>(gen_.module().samplers.size());
    if (!gen_.define_sampler(info, error)) fail_at(name_at, error);
    declare_resource(name, symbol::sampler, info.unique_name, index, at);
  }

  // storage := 'storage' name '{' { ( 'Texture' | 'MipLOD' | 'MipLevel' ) '=' value ';' } '}' ';'
  void parse_storage(const ptoken& at) {
    storage_info info;
    const std::string name = expect_ident();
    info.unique_name = current_prefix() + name;
    expect("{");
    while (!accept("}")) {
      const ptoken prop_at = peek();
      std::string prop = expect_ident("a storage property");
      expect("=");
      if (prop == "Texture")
        info.texture_name = texture_ref();
      else if (prop == "MipLOD" || prop == "MipLevel") info.level = const_uint();
      else fail_at(prop_at, "unknown storage property '" + prop + "'");
      expect(";");
    }
    expect(";");
    const auto index = static_cast<int>(gen_.module().storages.size());
    gen_.define_storage(info);
    declare_resource(name, symbol::storage, info.unique_name, index, at);
  }

  // function := type name '(' [ 'void' | param { ',' param } ] ')' semantic block
  // param := qualifier* type name array-suffix semantic [ '=' initializer ]
  void parse_function(const std::string& attrs, const type& ret, const std::string& name, const ptoken& at) {
    auto fn = std::make_unique<function_decl>();
    fn->attributes = attrs;
    fn->return_type = ret;
    fn->name = Mangle(current_prefix() + name);
    symbol fs;
    fs.kind = symbol::function;
    fs.hlsl = fn->name;
    declare(name, fs, at);
    symbols_.open_scope();
    expect("(");
    if (is("void") && is(")", 1)) next();
    while (!accept(")")) {
      param_decl p;
      const ptoken pt = peek();
      p.ty = parse_type(p.qualifiers);
      if (p.ty.base == type::t_texture || p.ty.base == type::t_storage) fail_at(pt, "textures and storages cannot be parameters");
      p.is_sampler = p.ty.base == type::t_sampler;
      const ptoken pn = peek();
      p.name = expect_ident("a parameter name");
      p.array_length = parse_array_suffix();
      p.semantic = parse_semantic();
      symbol s;
      s.kind = p.is_sampler ? symbol::sampler : symbol::variable;
      s.hlsl = p.name;
      s.ty = p.ty;
      s.index = p.is_sampler ? -2 : -1;
      s.param = static_cast<int>(fn->params.size());
      declare(p.name, std::move(s), pn);
      fn->params.push_back(std::move(p));
      if (!accept(",")) {
        expect(")");
        break;
      }
    }
    fn->return_semantic = parse_semantic();
    // Which arguments a call to it writes, read before any call to it is looked at.
    auto& outs = out_params_[fn->name];
    outs.resize(std::max(outs.size(), fn->params.size()));
    for (std::size_t i = 0; i < fn->params.size(); ++i) {
      if (fn->params[i].qualifiers.find("out") != std::string::npos) outs[i] = true;
    }
    if (accept(";")) {
      symbols_.close_scope();
      return;  // a prototype: the definition follows
    }
    current_ = fn.get();
    if (!is("{")) fail("expected '{' to begin the body of function '" + name + "'");
    cost_node root;
    root.at = at;
    cost_stack_.push_back(&root);
    fn->body = parse_statement();
    cost_stack_.clear();
    set_scope(root, names_of(*fn));
    function_nodes_[fn->name].push_back(std::move(root));
    current_ = nullptr;
    symbols_.close_scope();
    global_decl g;
    g.kind = global_decl::function_kind;
    g.function = std::move(fn);
    gen_.define_global(std::move(g));
  }

  std::string function_ref(const char* stage) {
    const ptoken at = peek();
    std::string n = qualified_ident();
    const symbol* s = lookup(n);
    if (!s || s->kind != symbol::function) fail_at(at, "'" + n + "' is not a function (" + stage + ")");
    return s->hlsl;
  }

  // technique := 'technique' name annotations '{' pass* '}'
  void parse_technique() {
    next();
    technique_info tech;
    const ptoken name_at = peek();
    tech.name = expect_ident();
    tech.annotations = parse_annotations();
    expect("{");
    while (!accept("}")) tech.passes.push_back(parse_pass());
    std::string error;
    if (!gen_.define_technique(std::move(tech), error)) fail_at(name_at, error);
  }

  // pass := 'pass' [name] annotations '{' pass-state* '}'
  pass_info parse_pass() {
    if (!is("pass")) fail("expected 'pass' but found " + describe(peek()));
    const ptoken pass_at = next();
    pass_info p;
    if (peek().t.kind == tok::identifier) p.name = next().t.text;
    parse_annotations();
    expect("{");
    while (!accept("}")) parse_pass_state(p);
    if (p.cs_entry_point.empty() && (p.vs_entry_point.empty() || p.ps_entry_point.empty()))
      fail_at(pass_at, "pass needs a VertexShader and a PixelShader");
    return p;
  }

  // pass-state := name ['0'-'7'] '=' value ';'
  // A digit after a render-target state names one of the eight targets; without it the value
  // applies to all of them.
  void parse_pass_state(pass_info& p) {
    const ptoken state_at = peek();
    std::string state = expect_ident("a pass state");
    expect("=");
    int index = -1;
    static const std::regex indexed("(RenderTarget|BlendEnable|SrcBlend|DestBlend|SrcBlendAlpha|DestBlendAlpha|BlendOp|"
                                    "BlendOpAlpha|RenderTargetWriteMask|ColorWriteMask)([0-7])");
    std::smatch m;
    if (std::regex_match(state, m, indexed)) {
      index = m[2].str()[0] - '0';
      state = m[1];
    }
    if (!parse_shader_state(state, p) && !parse_target_state(state, index, state_at, p) &&
        !parse_draw_state(state, state_at, p)) {
      fail_at(state_at, "unknown pass state '" + state + "'");
    }
    expect(";");
  }

  // The pass's entry points; a compute shader may give its dispatch size as "<x, y, z>".
  bool parse_shader_state(const std::string& state, pass_info& p) {
    if (state == "VertexShader") {
      p.vs_entry_point = function_ref("vertex shader");
    } else if (state == "PixelShader") {
      p.ps_entry_point = function_ref("pixel shader");
    } else if (state == "ComputeShader") {
      p.cs_entry_point = function_ref("compute shader");
      if (accept("<")) {
        for (int i = 0; i < 3; ++i) {
          p.dispatch_size[i] = const_uint_no_compare();
          if (!accept(",")) break;
        }
        expect(">");
      }
    } else {
      return false;
    }
    return true;
  }

  static void set_targets(std::uint8_t* per_target, int index, std::uint32_t v) {
    for (int i = 0; i < 8; ++i) {
      if (index < 0 || index == i) per_target[i] = static_cast<std::uint8_t>(v);
    }
  }

  // Render targets and how the pass writes and blends into them.
  bool parse_target_state(const std::string& state, int index, const ptoken& state_at, pass_info& p) {
    if (state == "RenderTarget") {
      p.render_target_names[index < 0 ? 0 : index] = texture_ref();
    } else if (state == "ClearRenderTargets") {
      p.clear_render_targets = state_value("a flag") != 0;
    } else if (state == "SRGBWriteEnable") {
      p.srgb_write_enable = state_value("a flag") != 0;
    } else if (state == "BlendEnable") {
      set_targets(p.blend_enable, index, state_value("a flag") != 0);
    } else if (state == "SrcBlend" || state == "DestBlend" || state == "SrcBlendAlpha" || state == "DestBlendAlpha") {
      std::uint32_t v = state_value("a blend factor");
      if (v > 9) fail_at(state_at, "invalid blend factor");
      set_targets(state == "SrcBlend" ? p.src_blend : state == "DestBlend" ? p.dest_blend : state == "SrcBlendAlpha" ? p.src_blend_alpha : p.dest_blend_alpha, index, v);
    } else if (state == "BlendOp" || state == "BlendOpAlpha") {
      std::uint32_t v = state_value("a blend operation");
      if (v < 1 || v > 5) fail_at(state_at, "invalid blend operation");
      set_targets(state == "BlendOp" ? p.blend_op : p.blend_op_alpha, index, v);
    } else if (state == "RenderTargetWriteMask" || state == "ColorWriteMask") {
      set_targets(p.render_target_write_mask, index, state_value("a write mask") & 0xF);
    } else {
      return false;
    }
    return true;
  }

  // What is drawn or dispatched; depth-stencil and mip states are read and dropped.
  bool parse_draw_state(const std::string& state, const ptoken& state_at, pass_info& p) {
    if (state == "PrimitiveTopology") {
      std::uint32_t v = state_value("a topology");
      if (v < 1 || v > 5) fail_at(state_at, "invalid primitive topology");
      p.topology = v;
    } else if (state == "VertexCount") {
      p.num_vertices = state_value("a vertex count");
    } else if (state == "DispatchSizeX" || state == "DispatchSizeY" || state == "DispatchSizeZ") {
      p.dispatch_size[state.back() - 'X'] = state_value("a dispatch size");
    } else if (state == "StencilEnable" || state == "StencilPass" || state == "StencilFail" || state == "StencilZFail" ||
               state == "StencilFunc" || state == "StencilRef" || state == "StencilReadMask" ||
               state == "StencilWriteMask" || state == "GenerateMipMaps" || state == "MipLODBias") {
      state_value("a state value");  // accepted; the chain has no depth-stencil or mip chains
    } else {
      return false;
    }
    return true;
  }

  std::uint32_t const_uint_no_compare() {
    // Inside "<...>" a '>' ends the list, so only a literal or a name is read.
    const ptoken at = peek();
    if (at.t.kind == tok::int_literal || at.t.kind == tok::uint_literal) {
      std::uint64_t v = 0;
      bool u = false;
      if (parse_int_literal(next().t.text, v, u) && v <= 1024) return static_cast<std::uint32_t>(v);
    }
    fail_at(at, "expected a number");
  }

  // ---- statements ----
  // statement := attributes ( block | if | for | while | do-while | switch | 'return' [expression] ';'
  //              | 'break' ';' | 'continue' ';' | 'discard' ';' | ';' | simple-statement )
  stmt_ptr parse_statement() {
    depth_guard g(*this);
    auto s = std::make_unique<stmt>();
    s->attributes = parse_attributes();
    count_operation();
    const ptoken at = peek();
    if (accept("{")) {
      parse_block(*s);
    } else if (accept("if")) {
      parse_if(*s);
    } else if (accept("for")) {
      parse_for(*s, at);
    } else if (accept("while")) {
      s->kind = stmt::while_;
      cost_node* loop = open_loop(s->attributes, at);
      s->cond = parse_condition();
      s->body.push_back(parse_statement());
      close_loop(loop);
    } else if (accept("do")) {
      cost_node* loop = open_loop(s->attributes, at);
      parse_do_while(*s);
      close_loop(loop);
    } else if (accept("switch")) {
      parse_switch(*s);
    } else if (accept("return")) {
      s->kind = stmt::return_;
      if (!is(";")) s->value = parse_expression();
      expect(";");
    } else if (accept("break")) {
      s->kind = stmt::break_;
      expect(";");
    } else if (accept("continue")) {
      s->kind = stmt::continue_;
      expect(";");
    } else if (accept("discard")) {
      s->kind = stmt::discard;
      expect(";");
    } else if (accept(";")) {
      s->kind = stmt::empty;
    } else {
      std::string attrs = std::move(s->attributes);
      s = parse_simple_statement();
      s->attributes = std::move(attrs);
    }
    return s;
  }

  // condition := '(' expression ')'
  expr_ptr parse_condition() {
    expect("(");
    expr_ptr e = parse_expression();
    expect(")");
    return e;
  }

  // block := '{' statement* '}'   (after the '{')
  void parse_block(stmt& s) {
    s.kind = stmt::block;
    symbols_.open_scope();
    while (!accept("}")) {
      if (peek().t.kind == tok::end) fail("expected '}' but found end of file");
      s.body.push_back(parse_statement());
    }
    symbols_.close_scope();
  }

  // if := 'if' condition statement [ 'else' statement ]   (after the 'if')
  void parse_if(stmt& s) {
    s.kind = stmt::if_;
    s.cond = parse_condition();
    s.body.push_back(parse_statement());
    if (accept("else")) s.body.push_back(parse_statement());
  }

  // for := 'for' '(' [simple-statement] [expression] ';' [expression] ')' statement   (after the 'for')
  // Names the initialiser declares end with the loop.
  void parse_for(stmt& s, const ptoken& at) {
    s.kind = stmt::for_;
    symbols_.open_scope();
    expect("(");
    if (!accept(";")) s.init = parse_simple_statement();
    cost_node* loop = open_loop(s.attributes, at);  // the condition and the step run on every trip
    if (!is(";")) s.cond = parse_expression();
    expect(";");
    if (!is(")")) s.value = parse_expression();
    expect(")");
    if (loop) loop->for_loop = &s;  // its trips are worked out once every call is known
    s.body.push_back(parse_statement());
    close_loop(loop);
    symbols_.close_scope();
  }

  // ---- the work handed to the shader compiler ----
  void count_operation() {
    if (!cost_stack_.empty()) cost_stack_.back()->own += 1;
  }

  // An [unroll] loop gets a node of its own, which gathers what its body counts; other loops stay
  // as written and count once.
  cost_node* open_loop(const std::string& attributes, const ptoken& at) {
    if (cost_stack_.empty() || attributes.find("unroll") == std::string::npos) return nullptr;
    cost_node& parent = *cost_stack_.back();
    parent.nested.emplace_back();
    parent.nested.back().at = at;
    parent.nested.back().loop = true;
    if (current_) parent.nested.back().function = current_->name;
    cost_stack_.push_back(&parent.nested.back());
    return cost_stack_.back();
  }
  void close_loop(cost_node* loop) {
    if (!loop) return;
    loop->trips = -1;
    cost_stack_.pop_back();
  }

  static bool names_variable(const expr& e, const std::string& var) { return e.kind == expr::ident && e.text == var; }

  // ---- what the compiler folds before it unrolls: loop bounds and call arguments ----
  // The values an expression may take lie within [lo, hi]. `told::no`: the count cannot tell them
  // (nor, for what it follows, can the compiler); `told::not_yet`: they depend on a parameter no
  // call has given a value yet.
  enum class told { yes, not_yet, no };
  struct value_range {
    double lo = 0, hi = 0;
    bool is_float = false;
  };
  // What each function's parameters may be: the widest values its calls pass.
  struct param_range {
    double low = 0, high = 0;
    bool known = false;
    bool unknown = false;  // a call passes something the count cannot tell
    int widenings = 0;
  };
  static constexpr int kMaxLocalChain = 8;      // locals initialised from locals, followed this deep
  static constexpr int kMaxRangeSteps = 10000;  // expression nodes looked at for one value
  static constexpr int kMaxWidenings = 64;      // a parameter widened more often (a call cycle) is not told

  static told worse(told a, told b) {
    if (a == told::no || b == told::no) return told::no;
    return a == told::not_yet || b == told::not_yet ? told::not_yet : told::yes;
  }
  static bool is_float_base(type::base_t b) { return b == type::t_float || b == type::t_min16float; }

  // "a op b" over ranges: the extremes lie at the corners for the four operators followed.
  static bool combine(const std::string& op, const value_range& a, const value_range& b, value_range& out) {
    out.is_float = a.is_float || b.is_float;
    if (op == "+") {
      out.lo = a.lo + b.lo;
      out.hi = a.hi + b.hi;
    } else if (op == "-") {
      out.lo = a.lo - b.hi;
      out.hi = a.hi - b.lo;
    } else if (op == "*" || op == "/") {
      if (op == "/" && b.lo <= 0 && b.hi >= 0) return false;
      out.lo = HUGE_VAL;
      out.hi = -HUGE_VAL;
      for (double x : {a.lo, a.hi}) {
        for (double y : {b.lo, b.hi}) {
          double r = op == "*" ? x * y : x / y;
          if (op == "/" && !out.is_float) r = std::trunc(r);
          out.lo = std::min(out.lo, r);
          out.hi = std::max(out.hi, r);
        }
      }
    } else {
      return false;
    }
    return std::isfinite(out.lo) && std::isfinite(out.hi);
  }

  told range_of(const expr& e, const local_names* scope, const std::vector<param_range>* params, value_range& out,
                int chain, int& steps) const {
    if (--steps < 0) return told::no;
    switch (e.kind) {
      case expr::literal: {
        folded_value v;
        if (!fold(e, symbols_, v) || v.v.size() != 1) return told::no;
        out = {v.v[0], v.v[0], is_float_base(v.base)};
        return told::yes;
      }
      case expr::ident:
        return range_of_name(e, scope, params, out, chain, steps);
      case expr::unary: {
        if (e.text != "-" && e.text != "+") return told::no;
        const told t = range_of(*e.args[0], scope, params, out, chain, steps);
        if (e.text == "-") out = {-out.hi, -out.lo, out.is_float};
        return t;
      }
      case expr::binary: {
        value_range a, b;
        const told t = worse(range_of(*e.args[0], scope, params, a, chain, steps),
                             range_of(*e.args[1], scope, params, b, chain, steps));
        if (t != told::yes) return t;
        return combine(e.text, a, b, out) ? told::yes : told::no;
      }
      case expr::ternary: {
        value_range a, b;  // either branch
        const told t = worse(range_of(*e.args[1], scope, params, a, chain, steps),
                             range_of(*e.args[2], scope, params, b, chain, steps));
        if (t != told::yes) return t;
        out = {std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.is_float || b.is_float};
        return told::yes;
      }
      case expr::cast:
      case expr::construct: {
        if (e.args.size() != 1 || e.ty.components() != 1 || e.ty.base == type::t_bool || !e.ty.is_numeric()) {
          return told::no;
        }
        const told t = range_of(*e.args[0], scope, params, out, chain, steps);
        if (t == told::yes) as_type(e.ty, out);
        return t;
      }
      case expr::call: {
        if ((e.text != "min" && e.text != "max") || e.args.size() != 2) return told::no;
        value_range a, b;
        const told t = worse(range_of(*e.args[0], scope, params, a, chain, steps),
                             range_of(*e.args[1], scope, params, b, chain, steps));
        if (t != told::yes) return t;
        const bool lower = e.text == "min";
        out = {lower ? std::min(a.lo, b.lo) : std::max(a.lo, b.lo), lower ? std::min(a.hi, b.hi) : std::max(a.hi, b.hi),
               a.is_float || b.is_float};
        return told::yes;
      }
      default:
        return told::no;
    }
  }
  static void as_type(const type& t, value_range& r) {
    r.is_float = t.is_floating();
    if (!r.is_float) {
      r.lo = std::trunc(r.lo);
      r.hi = std::trunc(r.hi);
    }
  }
  // A name: the function's parameter or local as `scope` knows it, else a global constant.
  told range_of_name(const expr& e, const local_names* scope, const std::vector<param_range>* params,
                     value_range& out, int chain, int& steps) const {
    if (scope) {
      if (scope->unknown.count(e.text)) return told::no;
      if (auto p = scope->params.find(e.text); p != scope->params.end()) {
        const auto place = static_cast<std::size_t>(p->second);
        if (!params || place >= params->size()) return told::not_yet;
        const param_range& r = (*params)[place];
        if (r.unknown) return told::no;
        if (!r.known) return told::not_yet;
        out = {r.low, r.high, e.ty.is_floating()};
        return told::yes;
      }
      if (auto v = scope->values.find(e.text); v != scope->values.end()) {
        if (chain >= kMaxLocalChain) return told::no;
        const told t = range_of(*v->second, scope, params, out, chain + 1, steps);
        if (t == told::yes) as_type(e.ty, out);
        return t;
      }
    }
    const symbol* s = symbols_.lookup_hlsl(e.text);
    if (!s || !s->has_value || s->value.size() != 1) return told::no;
    out = {s->value[0], s->value[0], s->ty.is_floating()};
    return told::yes;
  }

  // The names of a function just read: its parameters and which of its locals keep the value they
  // were declared with.
  std::shared_ptr<local_names> names_of(const function_decl& fn) const {
    auto names = std::make_shared<local_names>();
    for (std::size_t i = 0; i < fn.params.size(); ++i) names->params[fn.params[i].name] = static_cast<int>(i);
    if (fn.body) note_statement(*fn.body, *names);
    return names;
  }
  void note_statement(const stmt& s, local_names& names) const {
    if (s.decl) {
      for (const declarator& d : s.decl->names) {
        if (names.params.count(d.name) || names.values.count(d.name) || !d.init || d.array_length != 0) {
          names.unknown.insert(d.name);
        } else {
          names.values[d.name] = d.init.get();
        }
        if (d.init) note_writes(*d.init, names);
      }
    }
    if (s.cond) note_writes(*s.cond, names);
    if (s.value) note_writes(*s.value, names);
    if (s.init) note_statement(*s.init, names);
    for (const stmt_ptr& b : s.body) note_statement(*b, names);
    for (const switch_case& c : s.cases) {
      for (const expr_ptr& l : c.labels) note_writes(*l, names);
      for (const stmt_ptr& b : c.body) note_statement(*b, names);
    }
  }
  // Every name the expression writes: assigned, stepped, or handed to an out parameter.
  void note_writes(const expr& e, local_names& names) const {
    auto written = [&names](const expr* target) {
      while (target->kind == expr::member || target->kind == expr::index) target = target->args[0].get();
      if (target->kind == expr::ident) names.unknown.insert(target->text);
    };
    if (e.kind == expr::assign || ((e.kind == expr::postfix || e.kind == expr::unary) && (e.text == "++" || e.text == "--"))) {
      written(e.args[0].get());
    } else if (e.kind == expr::call) {
      auto outs = out_params_.find(e.text);
      const bool intrinsic_out = e.text == "sincos" || e.text == "modf" || e.text == "frexp" ||
                                 e.text.rfind("Interlocked", 0) == 0 || e.text == "GetDimensions";
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        if (intrinsic_out || (outs != out_params_.end() && i < outs->second.size() && outs->second[i])) {
          written(e.args[i].get());
        }
      }
    }
    for (const expr_ptr& a : e.args) note_writes(*a, names);
  }
  static void set_scope(cost_node& node, const std::shared_ptr<const local_names>& scope) {
    node.scope = scope;
    for (cost_node& n : node.nested) set_scope(n, scope);
  }

  // The trips of "for (v = start; v op end; v += step)", -1 when it never ends or cannot be told.
  static double trips_of(double start, double end, double step, const std::string& op) {
    const double span = end - start;
    if (!std::isfinite(span) || !std::isfinite(step) || step == 0) return -1;
    if (op == "<") return span <= 0 ? 0 : step > 0 ? std::ceil(span / step) : -1;
    if (op == "<=") return span < 0 ? 0 : step > 0 ? std::floor(span / step) + 1 : -1;
    if (op == ">") return span >= 0 ? 0 : step < 0 ? std::ceil(span / step) : -1;
    if (op == ">=") return span > 0 ? 0 : step < 0 ? std::floor(span / step) + 1 : -1;
    if (op == "!=") return span == 0 ? 0 : span / step > 0 && std::fmod(span, step) == 0 ? span / step : -1;
    return -1;
  }

  // The most trips of "for (v = a; v < b; v += c)" and its variants (a declared variable; <, <=, >,
  // >=, != with the variable on either side; ++, --, +=, -=, "v = v + c"), a, b and c folded as the
  // compiler folds them once calls are inlined (constants, locals that keep their value, parameters
  // at the widest values the calls pass); -1 for anything else, a loop that never ends included.
  double trip_count(const cost_node& loop) const {
    if (!loop.for_loop) return -1;
    const stmt& s = *loop.for_loop;
    if (!s.init || !s.cond || !s.value) return -1;
    std::string var;
    const expr* start_expr = nullptr;
    if (s.init->kind == stmt::declaration) {
      const auto& names = s.init->decl->names;
      if (names.size() != 1 || !names[0].init) return -1;
      start_expr = names[0].init.get();
      var = names[0].name;
    } else if (s.init->kind == stmt::expression && s.init->value->kind == expr::assign && s.init->value->text == "=" &&
               s.init->value->args[0]->kind == expr::ident) {
      var = s.init->value->args[0]->text;
      start_expr = s.init->value->args[1].get();
    } else {
      return -1;
    }
    const expr& c = *s.cond;
    if (c.kind != expr::binary) return -1;
    std::string op = c.text;
    const expr* end_expr = nullptr;
    if (names_variable(*c.args[0], var)) {
      end_expr = c.args[1].get();
    } else if (names_variable(*c.args[1], var)) {
      end_expr = c.args[0].get();
      static const std::map<std::string, std::string> mirrored = {
          {"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}, {"!=", "!="}};
      auto it = mirrored.find(op);
      if (it == mirrored.end()) return -1;
      op = it->second;
    } else {
      return -1;
    }
    const expr& v = *s.value;
    double sign = 1;
    const expr* step_expr = nullptr;
    if ((v.kind == expr::postfix || v.kind == expr::unary) && (v.text == "++" || v.text == "--") &&
        names_variable(*v.args[0], var)) {
      sign = v.text == "++" ? 1 : -1;
    } else if (v.kind == expr::assign && (v.text == "+=" || v.text == "-=") && names_variable(*v.args[0], var)) {
      step_expr = v.args[1].get();
      sign = v.text == "-=" ? -1 : 1;
    } else if (v.kind == expr::assign && v.text == "=" && names_variable(*v.args[0], var) &&
               v.args[1]->kind == expr::binary && (v.args[1]->text == "+" || v.args[1]->text == "-") &&
               names_variable(*v.args[1]->args[0], var)) {
      step_expr = v.args[1]->args[1].get();
      sign = v.args[1]->text == "-" ? -1 : 1;
    } else {
      return -1;
    }
    auto found = param_values_.find(loop.function);
    const std::vector<param_range>* params = found == param_values_.end() ? nullptr : &found->second;
    value_range start, end, step{1, 1, false};
    int steps = kMaxRangeSteps;
    if (range_of(*start_expr, loop.scope.get(), params, start, 0, steps) != told::yes ||
        range_of(*end_expr, loop.scope.get(), params, end, 0, steps) != told::yes) {
      return -1;
    }
    if (step_expr && (range_of(*step_expr, loop.scope.get(), params, step, 0, steps) != told::yes || step.lo != step.hi)) {
      return -1;
    }
    double most = 0;
    for (double a : {start.lo, start.hi}) {
      for (double b : {end.lo, end.hi}) {
        const double trips = trips_of(a, b, sign * step.lo, op);
        if (trips < 0) return -1;
        most = std::max(most, trips);
      }
    }
    return most;
  }

  // The values each function's parameters may take, from what every call passes (constants,
  // locals, the caller's own parameters and arithmetic on them), followed through any depth of
  // calls with a work list; then every [unroll] loop's trips.
  static void add_calls(const cost_node& node, std::vector<const cost_node*>& out) {
    if (!node.callee.empty()) out.push_back(&node);
    for (const cost_node& n : node.nested) add_calls(n, out);
  }
  void find_param_values() {
    std::map<std::string, std::vector<const cost_node*>> calls_from;
    for (const auto& [name, roots] : function_nodes_) {
      for (const cost_node& root : roots) add_calls(root, calls_from[name]);
    }
    std::vector<std::string> work;
    auto widen = [&](const std::string& callee, std::size_t i, const value_range* r) {
      auto& ranges = param_values_[callee];
      if (ranges.size() <= i) ranges.resize(i + 1);
      param_range& p = ranges[i];
      if (p.unknown || (r && p.known && r->lo >= p.low && r->hi <= p.high)) return;
      if (!r || ++p.widenings > kMaxWidenings) {
        p.unknown = true;
      } else {
        p.low = p.known ? std::min(p.low, r->lo) : r->lo;
        p.high = p.known ? std::max(p.high, r->hi) : r->hi;
        p.known = true;
      }
      work.push_back(callee);
    };
    auto pass_on = [&](const cost_node& call, const std::vector<param_range>* params) {
      if (!call.call) return;
      for (std::size_t i = 0; i < call.call->args.size(); ++i) {
        value_range r;
        int steps = kMaxRangeSteps;
        const told t = range_of(*call.call->args[i], call.scope.get(), params, r, 0, steps);
        if (t != told::not_yet) widen(call.callee, i, t == told::yes ? &r : nullptr);
      }
    };
    std::vector<const cost_node*> global_calls;
    add_calls(globals_cost_, global_calls);
    for (const cost_node* call : global_calls) pass_on(*call, nullptr);
    for (const auto& [name, calls] : calls_from) work.push_back(name);
    while (!work.empty()) {
      const std::string caller = std::move(work.back());
      work.pop_back();
      auto from = calls_from.find(caller);
      if (from == calls_from.end()) continue;
      const std::vector<param_range> params = param_values_[caller];  // a copy: a call to itself widens them
      for (const cost_node* call : from->second) pass_on(*call, &params);
    }
    for (auto& [name, roots] : function_nodes_) {
      for (cost_node& root : roots) count_loops(root);
    }
  }
  void count_loops(cost_node& node) {
    if (node.loop) node.trips = trip_count(node);
    for (cost_node& n : node.nested) count_loops(n);
  }
  // An [unroll] loop the count cannot tell is refused, as the compiler cannot unroll it either
  // unless it folds what the count does not follow.
  void refuse_untold_loops(const cost_node& node, const std::string& function) {
    for (const cost_node& n : node.nested) {
      if (!n.loop) continue;
      if (n.trips < 0) {
        fail_at(n.at, "the effect kit cannot tell how many times this [unroll] loop in '" + function +
                          "' runs: its start, end and step must be constants, or be computed from constants and "
                          "from parameters that every call passes a constant for");
      }
      refuse_untold_loops(n, function);
    }
  }

  // The operations `node` hands the compiler, its calls at their callees' known costs (a callee not
  // yet known is on a call cycle, which the compiler refuses anyway, and counts nothing more).
  // Recurses only through the loops nested in one function, which the nesting limit bounds.
  double node_cost(const cost_node& node) const {
    if (!node.callee.empty()) {
      auto known = function_cost_.find(node.callee);
      return known == function_cost_.end() ? 0 : known->second;
    }
    const double trips = node.trips;
    if (trips < 0) return 1e300;  // refused before it is costed
    if (trips == 0) return 0;
    double inner = node.own;
    for (const cost_node& n : node.nested) inner += node_cost(n);
    return std::min(trips * inner, 1e300);
  }
  // A function's cost by its generated name, the largest of its overloads. Callees are costed before
  // their callers with a stack of its own, so that no length of call chain can exhaust the thread's.
  double function_cost(const std::string& name) {
    struct step {
      std::string name;
      bool callees_done = false;
    };
    std::vector<step> stack{{name}};
    std::set<std::string> visiting;  // begun and not finished: the call path being followed
    while (!stack.empty()) {
      step s = std::move(stack.back());
      stack.pop_back();
      if (function_cost_.count(s.name)) continue;
      auto it = function_nodes_.find(s.name);
      if (it == function_nodes_.end()) {
        function_cost_[s.name] = 0;
        continue;
      }
      if (s.callees_done) {
        for (const cost_node& root : it->second) refuse_untold_loops(root, s.name);
        double cost = 0;
        for (const cost_node& root : it->second) cost = std::max(cost, node_cost(root));
        function_cost_[s.name] = cost;
        visiting.erase(s.name);
        continue;
      }
      if (!visiting.insert(s.name).second) continue;  // a call cycle
      std::vector<const cost_node*> calls;
      for (const cost_node& root : it->second) add_calls(root, calls);
      stack.push_back({s.name, true});
      for (const cost_node* call : calls) {
        if (!function_cost_.count(call->callee) && !visiting.count(call->callee)) stack.push_back({call->callee});
      }
    }
    return function_cost_[name];
  }

  static std::string operations_text(double n) {
    return n < 1e15 ? std::to_string(static_cast<std::uint64_t>(n)) : std::string("more than 10^15");
  }

  // Refuses an entry point that would hand the compiler more than it may have, at the construct
  // that makes it so: from the entry point down through whichever nested call or loop alone is
  // over the limit, to the deepest such one.
  void check_operations() {
    find_param_values();
    // Every entry point's code sets the globals, and the compiler inlines what their initialisers
    // call; their constants themselves are not work for it, as before.
    std::vector<const cost_node*> global_calls;
    add_calls(globals_cost_, global_calls);
    double globals = 0;
    for (const cost_node* call : global_calls) globals += function_cost(call->callee);
    if (!gen_.module().entry_points.empty()) {
      for (const cost_node* call : global_calls) {
        if (function_cost(call->callee) > parser::kMaxShaderOperations) report_operations(call->callee);
      }
    }
    double total = 0;
    for (const entry_point& e : gen_.module().entry_points) {
      const double cost = function_cost(e.name) + globals;
      if (cost > parser::kMaxShaderOperations) {
        if (function_cost(e.name) > parser::kMaxShaderOperations) report_operations(e.name);
        // The globals make it so: named at their heaviest call.
        const cost_node* heaviest = global_calls.front();
        for (const cost_node* call : global_calls) {
          if (function_cost(call->callee) > function_cost(heaviest->callee)) heaviest = call;
        }
        fail_at(heaviest->at, "with this and the other calls in globals' initialisers, '" + e.name +
                                  "' would hand the shader compiler about " + operations_text(cost) +
                                  " operations once calls are inlined and [unroll] loops unrolled; a shader may have "
                                  "at most " + operations_text(parser::kMaxShaderOperations));
      }
      total += cost;
      auto it = function_nodes_.find(e.name);
      if (total > parser::kMaxEffectOperations && it != function_nodes_.end()) {
        fail_at(it->second.front().at, "the effect's shaders together would hand the shader compiler about " +
                                           operations_text(total) +
                                           " operations once calls are inlined and [unroll] "
                                           "loops unrolled; an effect may have at most " +
                                           operations_text(parser::kMaxEffectOperations));
      }
    }
  }
  [[noreturn]] void report_operations(std::string function) {
    const std::string limit = "; a shader may have at most " + operations_text(parser::kMaxShaderOperations);
    const cost_node* node = nullptr;
    for (const cost_node& root : function_nodes_.at(function)) {
      if (!node || node_cost(root) > node_cost(*node)) node = &root;
    }
    for (;;) {
      const cost_node* over = nullptr;
      for (const cost_node& n : node->nested) {
        if (node_cost(n) > parser::kMaxShaderOperations && (!over || node_cost(n) > node_cost(*over))) over = &n;
      }
      if (!over) break;
      if (over->callee.empty()) {
        node = over;
        continue;
      }
      function = over->callee;
      node = nullptr;
      for (const cost_node& root : function_nodes_.at(function)) {
        if (!node || node_cost(root) > node_cost(*node)) node = &root;
      }
    }
    if (!node->loop) {
      fail_at(node->at, "'" + function + "' would hand the shader compiler about " + operations_text(node_cost(*node)) +
                            " operations once its calls are inlined and its [unroll] loops unrolled" + limit);
    }
    fail_at(node->at, "this [unroll] loop in '" + function + "' would hand the shader compiler about " +
                          operations_text(node_cost(*node)) + " operations once unrolled" + limit);
  }

  // do-while := 'do' statement 'while' condition ';'   (after the 'do')
  void parse_do_while(stmt& s) {
    s.kind = stmt::do_while;
    s.body.push_back(parse_statement());
    expect("while");
    s.cond = parse_condition();
    expect(";");
  }

  // switch := 'switch' condition '{' switch-case* '}'   (after the 'switch'); the cases share one scope
  void parse_switch(stmt& s) {
    s.kind = stmt::switch_;
    s.cond = parse_condition();
    expect("{");
    symbols_.open_scope();
    while (!accept("}")) s.cases.push_back(parse_switch_case());
    symbols_.close_scope();
  }

  // switch-case := ( 'case' conditional ':' | 'default' ':' )+ statement*
  switch_case parse_switch_case() {
    switch_case c;
    bool any = false;
    for (;;) {
      if (accept("case")) {
        c.labels.push_back(parse_conditional());
        expect(":");
        any = true;
      } else if (accept("default")) {
        expect(":");
        c.labels.clear();
        any = true;
      } else {
        break;
      }
    }
    if (!any) fail("expected 'case' or 'default' but found " + describe(peek()));
    while (!is("case") && !is("default") && !is("}")) {
      if (peek().t.kind == tok::end) fail("expected '}' but found end of file");
      c.body.push_back(parse_statement());
    }
    return c;
  }

  // A declaration or an expression, with its ';'.
  // simple-statement := ( qualifier* type declarators | [ expression ] ';' )
  stmt_ptr parse_simple_statement() {
    auto s = std::make_unique<stmt>();
    if (is_type_start() && !(peek(1).t.kind == tok::punct && peek(1).t.text == "(")) {
      s->kind = stmt::declaration;
      s->decl = std::make_unique<var_decl>();
      const ptoken at = peek();
      s->decl->ty = parse_type(s->decl->qualifiers);
      if (!s->decl->ty.is_numeric() && s->decl->ty.base != type::t_struct) fail_at(at, "local variables must have a numeric or struct type");
      const ptoken name_at = peek();
      std::string name = expect_ident();
      parse_declarators(*s->decl, name, name_at, s->decl->qualifiers.find("const") != std::string::npos);
      return s;
    }
    s->kind = stmt::expression;
    s->value = parse_expression();
    expect(";");
    return s;
  }

  // ---- expressions ----
  expr_ptr make(expr::kind_t k, std::string text, std::uint32_t line) {
    count_operation();
    auto e = std::make_unique<expr>();
    e->kind = k;
    e->text = std::move(text);
    e->line = line;
    return e;
  }

  // The constant folder, the generator, the tree's destructor and the bytecode compiler all walk
  // an expression recursively, so its height is bounded here, as it is built: a 20,000-term sum
  // is a left-deep chain 20,000 nodes tall. The compiler turns "a, b, c" into a chain as well,
  // so each operand of a sequence counts as one more level.
  void adopt(expr& parent, expr_ptr child) {
    const std::size_t count = parent.args.size() + 1;
    std::size_t height = static_cast<std::size_t>(child->height) + 1;
    if (parent.kind == expr::sequence) {
      const std::size_t tallest = std::max<std::size_t>(parent.height - (count - 1), child->height);
      height = tallest + count;
    }
    parent.args.push_back(std::move(child));
    parent.height = static_cast<std::uint32_t>(std::max<std::size_t>(parent.height, height));
    if (parent.height > parser::kMaxExpressionDepth)
      fail("expression more than " + std::to_string(parser::kMaxExpressionDepth) + " operations deep");
  }

  // expression := assignment { ',' assignment }
  expr_ptr parse_expression() {
    expr_ptr e = parse_assignment();
    if (!is(",")) return e;
    auto seq = make(expr::sequence, "", e->line);
    adopt(*seq, std::move(e));
    while (accept(",")) adopt(*seq, parse_assignment());
    return seq;
  }

  // assignment := conditional [ ( '=' | '+=' | '-=' | ... | '>>=' ) assignment ]
  expr_ptr parse_assignment() {
    expr_ptr lhs = parse_conditional();
    static const std::set<std::string> ops = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
    const token& t = peek().t;
    if (t.kind == tok::punct && ops.count(t.text)) {
      auto e = make(expr::assign, next().t.text, lhs->line);
      adopt(*e, std::move(lhs));
      depth_guard g(*this);  // "a = b = c = ..." nests to the right
      adopt(*e, parse_assignment());
      return e;
    }
    return lhs;
  }

  // conditional := binary(0) [ '?' assignment ':' assignment ]
  expr_ptr parse_conditional() {
    expr_ptr c = parse_binary(0);
    if (!accept("?")) return c;
    auto e = make(expr::ternary, "", c->line);
    adopt(*e, std::move(c));
    depth_guard g(*this);  // "a ? b : c ? d : ..." nests to the right
    adopt(*e, parse_assignment());
    expect(":");
    adopt(*e, parse_assignment());
    return e;
  }

  // Precedence climbing: the recursion deepens only with operators, not with precedence levels.
  static int precedence(const token& t) {
    if (t.kind != tok::punct) return -1;
    static const std::map<std::string, int> levels = {
        {"||", 0}, {"&&", 1}, {"|", 2}, {"^", 3}, {"&", 4}, {"==", 5}, {"!=", 5}, {"<", 6}, {">", 6}, {"<=", 6},
        {">=", 6}, {"<<", 7}, {">>", 7}, {"+", 8}, {"-", 8}, {"*", 9}, {"/", 9}, {"%", 9}};
    auto it = levels.find(t.text);
    return it == levels.end() ? -1 : it->second;
  }

  // binary(level) := unary { operator-of-at-least-level binary(operator's level + 1) }
  expr_ptr parse_binary(int min_level) {
    expr_ptr lhs = parse_unary();
    for (;;) {
      const int level = precedence(peek().t);
      if (level < min_level) return lhs;
      auto e = make(expr::binary, next().t.text, lhs->line);
      adopt(*e, std::move(lhs));
      adopt(*e, parse_binary(level + 1));
      lhs = std::move(e);
    }
  }

  // unary := ( '-' | '+' | '!' | '~' | '++' | '--' ) unary | '(' type ')' unary | postfix
  expr_ptr parse_unary() {
    depth_guard g(*this);
    const ptoken at = peek();
    if (at.t.kind == tok::punct && (at.t.text == "-" || at.t.text == "+" || at.t.text == "!" || at.t.text == "~" ||
                                    at.t.text == "++" || at.t.text == "--")) {
      next();
      auto e = make(expr::unary, at.t.text, at.t.line);
      adopt(*e, parse_unary());
      return e;
    }
    if (is("(") && is_type_start(1)) {
      // A cast, "(float3)x"; a parenthesised constructor "(float3(1, 2, 3))" is not one.
      const std::size_t save = pos_;
      next();
      std::string q;
      type t = parse_type(q);
      t.array_length = parse_array_suffix();
      if (accept(")")) {
        auto e = make(expr::cast, "", at.t.line);
        e->ty = t;
        adopt(*e, parse_unary());
        return e;
      }
      pos_ = save;
    }
    return parse_postfix();
  }

  // postfix := primary { '[' expression ']' | '.' name | '++' | '--' }
  expr_ptr parse_postfix() {
    expr_ptr e = parse_primary();
    for (;;) {
      const ptoken at = peek();
      if (accept("[")) {
        auto i = make(expr::index, "", at.t.line);
        adopt(*i, std::move(e));
        adopt(*i, parse_expression());
        expect("]");
        e = std::move(i);
      } else if (accept(".")) {
        auto m = make(expr::member, expect_ident("a member name"), at.t.line);
        if (is("(")) fail("methods are not supported");
        adopt(*m, std::move(e));
        e = std::move(m);
      } else if (at.t.kind == tok::punct && (at.t.text == "++" || at.t.text == "--")) {
        auto p = make(expr::postfix, next().t.text, at.t.line);
        adopt(*p, std::move(e));
        e = std::move(p);
      } else {
        return e;
      }
    }
  }

  // arguments := '(' [ assignment { ',' assignment } ] ')'
  void parse_args(expr& call) {
    expect("(");
    while (!accept(")")) {
      adopt(call, parse_assignment());
      if (!accept(",")) {
        expect(")");
        break;
      }
    }
  }

  // primary := literal | 'true' | 'false' | '(' expression ')' | initializer | type arguments | name-or-call
  expr_ptr parse_primary() {
    const ptoken at = peek();
    const token& t = at.t;
    if (t.kind == tok::int_literal || t.kind == tok::uint_literal || t.kind == tok::float_literal) return parse_number();
    if (t.kind == tok::string_literal) fail_at(at, "strings can only be used in annotations");
    if (accept("(")) {
      expr_ptr e = parse_expression();
      expect(")");
      return e;
    }
    if (is("{")) return parse_initializer();
    if (t.kind != tok::identifier && !is("::")) fail_at(at, "expected an expression but found " + describe(at));
    if (t.text == "true" || t.text == "false") {
      next();
      auto e = make(expr::literal, t.text, t.line);
      e->ty.base = type::t_bool;
      return e;
    }
    type ty;
    if (ScalarType(t.text, ty) || t.text == "vector" || t.text == "matrix") {
      std::string q;
      ty = parse_type(q);
      auto e = make(expr::construct, "", t.line);
      e->ty = ty;
      if (!is("(")) fail("expected '(' after type '" + hlsl_type_name(ty) + "'");
      parse_args(*e);
      return e;
    }
    return parse_name_or_call();
  }

  // number := int-literal | uint-literal | float-literal | char-literal
  // As the generated code will print it: a character literal becomes its value.
  expr_ptr parse_number() {
    const ptoken at = next();
    const token& t = at.t;
    auto e = make(expr::literal, t.text, t.line);
    if (t.kind == tok::float_literal) {
      double d;
      if (!parse_float_literal(t.text, d)) fail_at(at, "invalid number '" + t.text + "'");
      e->ty.base = type::t_float;
    } else {
      std::uint64_t v;
      bool u;
      if (!parse_int_literal(t.text, v, u) || v > 0xFFFFFFFFull) fail_at(at, "invalid number '" + t.text + "'");
      if (t.text.front() == '\'') e->text = std::to_string(v);
      e->ty.base = u ? type::t_uint : type::t_int;
    }
    return e;
  }

  // name-or-call := name { '::' name } [ arguments ]
  // A call to an undeclared plain name is kept (an intrinsic); the function being parsed records
  // the functions, samplers and storages it names.
  expr_ptr parse_name_or_call() {
    const ptoken at = peek();
    const token& t = at.t;
    std::string name = qualified_ident();
    const symbol* s = lookup(name);
    if (is("(")) {
      auto e = make(expr::call, name, t.line);
      if (s && s->kind == symbol::function) {
        e->text = s->hlsl;
        if (current_) current_->calls.insert(s->hlsl);
        else if (global_calls_) global_calls_->insert(s->hlsl);
        if (!cost_stack_.empty()) {
          cost_stack_.back()->nested.emplace_back();
          cost_stack_.back()->nested.back().at = at;
          cost_stack_.back()->nested.back().callee = s->hlsl;
          // The arguments' calls are nested beside this one, so it is found again by its place.
          cost_node* parent = cost_stack_.back();
          const std::size_t place = parent->nested.size() - 1;
          parse_args(*e);
          parent->nested[place].call = e.get();
          return e;
        }
      } else if (s) {
        fail_at(at, "'" + name + "' is not a function");
      } else if (name.find("::") != std::string::npos) {
        fail_at(at, "undeclared function '" + name + "'");
      }
      parse_args(*e);
      return e;
    }
    if (!s) fail_at(at, "undeclared identifier '" + name + "'");
    if (s->kind == symbol::function || s->kind == symbol::structure) fail_at(at, "'" + name + "' is not a variable");
    if (s->kind == symbol::texture) fail_at(at, "texture '" + name + "' can only be read through a sampler");
    auto e = make(expr::ident, s->hlsl, t.line);
    e->ty = s->ty;
    if (s->kind == symbol::sampler) {
      e->sampler = s->index;
      if (current_ && s->index >= 0) current_->samplers_used.insert(static_cast<std::uint32_t>(s->index));
    }
    if (s->kind == symbol::storage) {
      e->storage = s->index;
      if (current_) current_->storages_used.insert(static_cast<std::uint32_t>(s->index));
    }
    return e;
  }

  codegen& gen_;
  std::vector<ptoken> toks_;
  ptoken end_;
  std::size_t pos_ = 0;
  std::vector<std::string> files_;
  symbol_table symbols_;
  function_decl* current_ = nullptr;
  int depth_ = 0;
  // The function being parsed and the [unroll] loops open in it; every function's cost by its
  // generated name (one node per overload), and what check_operations worked out from them.
  std::vector<cost_node*> cost_stack_;
  std::map<std::string, std::vector<cost_node>> function_nodes_;
  std::map<std::string, double> function_cost_;
  cost_node globals_cost_;  // the calls in the initialisers of the static globals
  std::map<std::string, std::vector<param_range>> param_values_;  // by function: what its parameters may be
  std::map<std::string, std::vector<bool>> out_params_;            // by function: the parameters a call writes
  std::set<std::string>* global_calls_ = nullptr;  // while a static global is read: what it calls
};

}  // namespace

bool parser::parse(const std::string& text, codegen& gen) {
  impl p(gen);
  try {
    p.tokenize(text);
    p.run();
    return true;
  } catch (const parse_failure& f) {
    const auto& files = p.files();
    const std::string file = f.file < files.size() ? files[f.file] : std::string();
    errors_ += file + "(" + std::to_string(f.line) + ", " + std::to_string(f.col) + "): error: " + f.message + "\n";
    return false;
  }
}

}  // namespace fxkit
