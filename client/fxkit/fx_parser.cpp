#include "client/fxkit/fx_parser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <deque>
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
// arguments are worked out, as the compiler's folding sees them once it has inlined the calls: its
// parameters (their places; those it writes are not followed) and its locals, with what gives each
// its value (its initialiser, or a plain assignment that always runs) and how often it is written.
struct local_names {
  struct local {
    const expr* init = nullptr;
    const expr* assigned = nullptr;  // the first unconditional "name = value;"
    int declarations = 0;            // more than one for a name declared twice or an array
    int writes = 0;
  };
  std::map<std::string, int> params;
  std::set<std::string> written_params;
  std::map<std::string, local> locals;
};

// The values an expression may take lie within [lo, hi], in its type. `told::not_yet`: they
// depend on a parameter no call has given a value yet; `told::unread`: the count does not follow
// them, though the compiler may fold them; `told::runtime`: they are known only once the shader
// runs (a uniform, a shader input, a texture read), so no compiler can unroll a loop they bound.
enum class told { yes, not_yet, unread, runtime };
struct value_range {
  double lo = 0, hi = 0;
  type::base_t base = type::t_int;  // t_bool, t_int, t_uint or t_float
  bool exact() const { return lo == hi; }
};
// The counters of the [unroll] loops around an expression, innermost first: the values they take,
// all of them or the one of the trip being counted.
struct counter_env {
  const std::string* name = nullptr;
  value_range value;
  const counter_env* outer = nullptr;
};
// A loop as the count reads it: "var op end" for each bound (a condition "a && b" has several),
// the counter's start and its step (1 when stepped by ++ or --): added, or applied with `op`
// ("*", "/", "<<" or ">>").
struct loop_shape {
  std::string var;
  type::base_t base = type::t_int;
  const expr* start = nullptr;
  std::vector<std::pair<std::string, const expr*>> bounds;
  const expr* step = nullptr;
  double sign = 1;
  std::string op = "+";
  bool at_least_once = false;  // a "do" loop
  bool body_writes = false;    // a "for" whose body writes the counter too: its header's count is a guess
};
// What the count found for a loop: `trips` when `state` is yes and it ends, with the values its
// counter takes and how it steps through them.
struct loop_count {
  told state = told::yes;
  bool endless = false;
  double trips = 0;
  std::string var;
  value_range start;  // in the type the counter is compared in
  double stride = 0;
  std::vector<double> values;  // a counter that multiplies, divides or shifts: its value on each trip
  type::base_t counter_base = type::t_int;
  value_range counter;
  bool has_counter = false;
};

// What a function, or an [unroll] loop in it, hands the shader compiler: `trips` times its own
// operations and those of the loops and calls nested in it, a call counting as its callee's whole
// cost (the compiler inlines every call).
struct cost_node {
  ptoken at;           // the function's name, the loop's keyword or the call's name
  double trips = 1;    // an [unroll] loop's trips as costed, -1 when refused; 1 for a function or a call
  double own = 0;      // operations written here, outside the nested nodes
  std::string callee;  // a call: the called function's generated name
  bool loop = false;
  std::string function;  // a loop's function (generated name)
  // A loop statement, and a call, as parsed (the function's body keeps them), with the names of the
  // function they are in and the node they are nested in.
  const stmt* loop_stmt = nullptr;
  const expr* call = nullptr;
  std::shared_ptr<const local_names> scope;
  const cost_node* parent = nullptr;
  // A loop's count with the counters around it at all their values; those counters, and the same
  // with this loop's own counter added for what is nested in it.
  loop_count counted;
  const counter_env* env_outside = nullptr;
  const counter_env* env_inside = nullptr;
  counter_env own_env;
  // The loop as read (its counter, start, bounds and step), and whether a loop nested in it is
  // bounded by its counter, which makes it cost trip by trip.
  loop_shape shape;
  bool shape_read = false;
  bool counter_bounds_inner = false;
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
      if (constant && d.init && symbols_.at_global_scope()) global_inits_[d.name] = d.init.get();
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
    runtime_names_.insert(s.hlsl);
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
    structs_[sd->name] = sd->members;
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
    runtime_names_.insert(s.hlsl);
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
    std::shared_ptr<const local_names> names = names_of(*fn);
    set_scope(root, names, nullptr);
    function_nodes_[fn->name].push_back(std::move(root));
    function_decls_[fn->name].push_back({fn.get(), names});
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
      if (loop) loop->loop_stmt = s.get();
      s->cond = parse_condition();
      s->body.push_back(parse_statement());
      close_loop(loop);
    } else if (accept("do")) {
      cost_node* loop = open_loop(s->attributes, at);
      if (loop) loop->loop_stmt = s.get();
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
    if (loop) loop->loop_stmt = &s;  // its trips are worked out once every call is known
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
  // The values an expression may take lie within [lo, hi], in its type. `told::not_yet`: they
  // depend on a parameter no call has given a value yet; `told::unread`: the count does not follow
  // them, though the compiler may fold them; `told::runtime`: they are known only once the shader
  // runs (a uniform, a shader input, a texture read), so no compiler can unroll a loop they bound.
  // What each function's parameters may be: the widest values its calls pass.
  struct param_range {
    double low = 0, high = 0;
    type::base_t base = type::t_int;
    bool known = false;
    told state = told::yes;  // unread or runtime once a call passes what the count cannot tell
    int widenings = 0;
  };
  struct fold_ctx {
    const local_names* scope = nullptr;
    const std::vector<param_range>* params = nullptr;
    const counter_env* env = nullptr;
    int chain = 0;
    int* steps = nullptr;
    std::set<const std::string*>* counters_used = nullptr;  // the counters of `env` it read
  };
  static constexpr int kMaxLocalChain = 8;      // locals, constants and helpers followed this deep
  static constexpr int kMaxRangeSteps = 10000;  // expression nodes looked at for one value
  static constexpr int kMaxWidenings = 64;      // a parameter widened more often (a call cycle) is not told
  // Work for counting nested loops trip by trip; past it the widest values of the counters count.
  static constexpr int kMaxPerTripSteps = 200000;
  // A counter multiplied by 2 or more or shifted ends within 33 trips, or comes back to a value.
  static constexpr std::size_t kMaxAppliedTrips = 64;
  static constexpr double kIntMin = -2147483648.0, kIntMax = 2147483647.0, kUintMax = 4294967295.0;

  static told worse(told a, told b) { return std::max(a, b); }

  // ---- the 32-bit arithmetic the compiler folds with ----
  static type::base_t scalar_base(type::base_t b) {
    switch (b) {
      case type::t_bool:
        return type::t_bool;
      case type::t_min16int:
      case type::t_int:
        return type::t_int;
      case type::t_min16uint:
      case type::t_uint:
        return type::t_uint;
      default:
        return type::t_float;
    }
  }
  static double type_min(type::base_t b) { return b == type::t_int ? kIntMin : 0; }
  static double type_max(type::base_t b) { return b == type::t_int ? kIntMax : b == type::t_uint ? kUintMax : 1; }
  static bool fits(const value_range& r) { return r.lo >= type_min(r.base) && r.hi <= type_max(r.base); }
  static void whole_type(value_range& r) {
    r.lo = type_min(r.base);
    r.hi = type_max(r.base);
  }
  // An integer value (within 32 bits of either sign) as the compiler's 32 bits hold it.
  static std::uint32_t bits_of(double v) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(v)); }
  static double from_bits(std::uint32_t bits, type::base_t b) {
    return b == type::t_int ? static_cast<double>(static_cast<std::int32_t>(bits)) : static_cast<double>(bits);
  }
  static type::base_t common_base(type::base_t a, type::base_t b) {
    if (a == type::t_float || b == type::t_float) return type::t_float;
    return a == type::t_uint || b == type::t_uint ? type::t_uint : type::t_int;
  }

  // `r` converted to `to` as the compiler converts: integers keep their 32 bits, floats are cut
  // toward zero. A range that only partly wraps, or a float out of the integer's range, becomes the
  // whole type: the count cannot follow where it lands.
  static value_range convert(value_range r, type::base_t to) {
    to = scalar_base(to);
    if (to == type::t_float) {
      r.base = to;
      return r;
    }
    if (to == type::t_bool) {
      const bool all_zero = r.lo == 0 && r.hi == 0, no_zero = r.lo > 0 || r.hi < 0;
      return {all_zero ? 0.0 : no_zero ? 1.0 : 0.0, all_zero ? 0.0 : 1.0, type::t_bool};
    }
    value_range out{r.lo, r.hi, to};
    if (r.base == type::t_float) {
      out.lo = std::trunc(r.lo);
      out.hi = std::trunc(r.hi);
      if (!fits(out)) whole_type(out);
      return out;
    }
    if (fits(out)) return out;
    if (r.exact()) {
      out.lo = out.hi = from_bits(bits_of(r.lo), to);
      return out;
    }
    const double shift = to == type::t_uint ? 4294967296.0 : -4294967296.0;
    out = {r.lo + shift, r.hi + shift, to};
    if (!fits(out)) whole_type(out);
    return out;
  }

  // "x op y" on two integer constants of type `b`, in 32 bits.
  static bool exact_integer(const std::string& op, type::base_t b, double xd, double yd, double& r) {
    const std::uint32_t x = bits_of(xd), y = bits_of(yd);
    const bool is_signed = b == type::t_int;
    std::uint32_t out = 0;
    if (op == "+") {
      out = x + y;
    } else if (op == "-") {
      out = x - y;
    } else if (op == "*") {
      out = x * y;
    } else if (op == "/" || op == "%") {
      if (y == 0) return false;
      if (is_signed) {
        const auto sx = static_cast<std::int32_t>(x), sy = static_cast<std::int32_t>(y);
        if (sx == INT32_MIN && sy == -1)
          out = op == "/" ? x : 0;
        else
          out = static_cast<std::uint32_t>(op == "/" ? sx / sy : sx % sy);
      } else {
        out = op == "/" ? x / y : x % y;
      }
    } else if (op == "&") {
      out = x & y;
    } else if (op == "|") {
      out = x | y;
    } else if (op == "^") {
      out = x ^ y;
    } else if (op == "<<") {
      out = x << (y & 31);
    } else if (op == ">>") {
      out = is_signed ? static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> (y & 31)) : x >> (y & 31);
    } else {
      return false;
    }
    r = from_bits(out, b);
    return true;
  }

  // "a op b" over ranges, every operator of the language; false for what the count does not fold.
  static bool combine(const std::string& op, value_range a, value_range b, value_range& out) {
    if (op == "&&" || op == "||") {
      const value_range x = convert(a, type::t_bool), y = convert(b, type::t_bool);
      out = op == "&&" ? value_range{std::min(x.lo, y.lo), std::min(x.hi, y.hi), type::t_bool}
                       : value_range{std::max(x.lo, y.lo), std::max(x.hi, y.hi), type::t_bool};
      return true;
    }
    const bool shift = op == "<<" || op == ">>";
    const type::base_t base = shift ? common_base(a.base, type::t_int) : common_base(a.base, b.base);
    a = convert(a, base);
    b = convert(b, shift ? type::t_uint : base);  // a shift's count keeps its low five bits
    if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=") {
      bool can_true = false, can_false = false;
      const bool overlap = a.lo <= b.hi && b.lo <= a.hi, same = a.exact() && b.exact() && a.lo == b.lo;
      if (op == "<")
        can_true = a.lo < b.hi, can_false = a.hi >= b.lo;
      else if (op == "<=")
        can_true = a.lo <= b.hi, can_false = a.hi > b.lo;
      else if (op == ">")
        can_true = a.hi > b.lo, can_false = a.lo <= b.hi;
      else if (op == ">=")
        can_true = a.hi >= b.lo, can_false = a.lo < b.hi;
      else if (op == "==")
        can_true = overlap, can_false = !same;
      else
        can_true = !same, can_false = overlap;
      out = {can_false ? 0.0 : 1.0, can_true ? 1.0 : 0.0, type::t_bool};
      return true;
    }
    out.base = base;
    if (base == type::t_float) {
      if (shift || op == "&" || op == "|" || op == "^") return false;
      if (op == "%") {
        if (!a.exact() || !b.exact() || b.lo == 0) return false;
        out.lo = out.hi = std::fmod(a.lo, b.lo);
        return true;
      }
    } else if ((op == "/" || op == "%") && b.lo <= 0 && b.hi >= 0) {
      // An integer divided by zero folds to a value of the compiler's choosing (the largest, for
      // some): a bound made of one may be any value of its type.
      whole_type(out);
      return true;
    } else if (a.exact() && b.exact()) {
      if (!exact_integer(op, base, a.lo, b.lo, out.lo)) return false;
      out.hi = out.lo;
      return true;
    }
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
          if (op == "/" && base != type::t_float) r = std::trunc(r);
          out.lo = std::min(out.lo, r);
          out.hi = std::max(out.hi, r);
        }
      }
    } else if (op == "%") {
      if (!b.exact() || b.lo == 0 || a.lo < 0) return false;
      out.lo = 0;
      out.hi = std::min(a.hi, std::fabs(b.lo) - 1);
    } else if (op == "&" || op == "|" || op == "^") {
      if (a.lo < 0 || b.lo < 0) return false;
      out.lo = 0;
      out.hi = 1;
      while (out.hi <= std::max(a.hi, b.hi)) out.hi *= 2;
      out.hi = op == "&" ? std::min(a.hi, b.hi) : out.hi - 1;
    } else if (shift) {
      if (!b.exact() || (op == "<<" && a.lo < 0)) return false;
      const int n = static_cast<int>(bits_of(b.lo) & 31);
      out.lo = std::floor(std::ldexp(a.lo, op == "<<" ? n : -n));
      out.hi = std::floor(std::ldexp(a.hi, op == "<<" ? n : -n));
    } else {
      return false;
    }
    if (base == type::t_float) return std::isfinite(out.lo) && std::isfinite(out.hi);
    if (!fits(out)) whole_type(out);  // it wraps somewhere in the range
    return true;
  }

  static bool unary_value(const std::string& op, value_range a, value_range& out) {
    if (op == "!") {
      const value_range x = convert(a, type::t_bool);
      out = {1 - x.hi, 1 - x.lo, type::t_bool};
      return true;
    }
    if (a.base == type::t_bool) a = convert(a, type::t_int);
    out = a;
    if (op == "+") return true;
    if (op == "-") {
      if (a.base == type::t_float) {
        out = {-a.hi, -a.lo, a.base};
      } else if (a.exact()) {
        out.lo = out.hi = from_bits(0u - bits_of(a.lo), a.base);
      } else {
        const double wrap = a.base == type::t_uint ? 4294967296.0 : 0;
        out = {wrap - a.hi, wrap - a.lo, a.base};
        if (!fits(out)) whole_type(out);
      }
      return true;
    }
    if (op == "~" && a.base != type::t_float) {
      out = a.base == type::t_uint ? value_range{kUintMax - a.hi, kUintMax - a.lo, a.base}
                                   : value_range{-a.hi - 1, -a.lo - 1, a.base};
      return true;
    }
    return false;
  }

  // The intrinsics the compiler folds on constants; the monotone ones on ranges too.
  static bool intrinsic_value(const std::string& f, std::vector<value_range> args, value_range& out) {
    for (value_range& a : args) {
      if (a.base == type::t_bool) a = convert(a, type::t_int);
    }
    if (args.size() == 1) {
      const value_range a = args[0];
      if (f == "abs") {
        out = a;
        if (a.base == type::t_uint || a.lo >= 0) return true;
        out = a.hi <= 0 ? value_range{-a.hi, -a.lo, a.base} : value_range{0, std::max(-a.lo, a.hi), a.base};
        if (a.base == type::t_int && out.hi > kIntMax) {
          if (a.exact())
            out.lo = out.hi = kIntMin;  // its negation wraps to itself
          else
            whole_type(out);
        }
        return true;
      }
      if (f == "sign") {
        auto s = [](double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0; };
        out = {s(a.lo), s(a.hi), type::t_int};
        return true;
      }
      static const std::map<std::string, double (*)(double)> rising = {
          {"floor", [](double v) { return std::floor(v); }},
          {"ceil", [](double v) { return std::ceil(v); }},
          {"round", [](double v) { return std::nearbyint(v); }},
          {"trunc", [](double v) { return std::trunc(v); }},
          {"saturate", [](double v) { return std::clamp(v, 0.0, 1.0); }},
          {"sqrt", [](double v) { return std::sqrt(v); }},
          {"exp", [](double v) { return std::exp(v); }},
          {"exp2", [](double v) { return std::exp2(v); }},
          {"log", [](double v) { return std::log(v); }},
          {"log2", [](double v) { return std::log2(v); }},
          {"log10", [](double v) { return std::log10(v); }}};
      auto it = rising.find(f);
      if (it == rising.end()) return false;
      out = {it->second(a.lo), it->second(a.hi), type::t_float};
      return std::isfinite(out.lo) && std::isfinite(out.hi);
    }
    if (args.size() == 2 && (f == "min" || f == "max")) {
      const type::base_t base = common_base(args[0].base, args[1].base);
      const value_range a = convert(args[0], base), b = convert(args[1], base);
      const bool lower = f == "min";
      out = {lower ? std::min(a.lo, b.lo) : std::max(a.lo, b.lo), lower ? std::min(a.hi, b.hi) : std::max(a.hi, b.hi),
             base};
      return true;
    }
    if (args.size() == 2 && f == "pow" && args[0].exact() && args[1].exact()) {
      out.lo = out.hi = std::pow(args[0].lo, args[1].lo);
      out.base = type::t_float;
      return std::isfinite(out.lo);
    }
    if (args.size() == 3 && f == "clamp") {
      value_range low;
      return intrinsic_value("min", {args[0], args[2]}, low) && intrinsic_value("max", {low, args[1]}, out);
    }
    if (args.size() == 3 && f == "mad") {
      value_range product;
      return combine("*", args[0], args[1], product) && combine("+", product, args[2], out);
    }
    return false;
  }

  // ---- the values of expressions ----
  told range_of(const expr& e, const fold_ctx& c, value_range& out) const {
    if (--*c.steps < 0) return told::unread;
    switch (e.kind) {
      case expr::literal: {
        folded_value v;
        if (!fold(e, symbols_, v) || v.v.size() != 1) return told::unread;
        type::base_t b = scalar_base(v.base);
        if (b == type::t_int && v.v[0] > kIntMax) b = type::t_uint;
        out = {v.v[0], v.v[0], b};
        return told::yes;
      }
      case expr::ident:
        return range_of_name(e, c, out);
      case expr::unary: {
        value_range a;
        const told t = range_of(*e.args[0], c, a);
        if (t != told::yes) return t;
        return unary_value(e.text, a, out) ? told::yes : told::unread;
      }
      case expr::binary: {
        value_range a, b;
        const told t = worse(range_of(*e.args[0], c, a), range_of(*e.args[1], c, b));
        if (t != told::yes) return t;
        return combine(e.text, a, b, out) ? told::yes : told::unread;
      }
      case expr::ternary: {
        value_range k, a, b;
        if (range_of(*e.args[0], c, k) == told::yes) {
          k = convert(k, type::t_bool);
          if (k.exact()) return range_of(*e.args[k.lo != 0 ? 1 : 2], c, out);
        }
        const told t = worse(range_of(*e.args[1], c, a), range_of(*e.args[2], c, b));
        if (t != told::yes) return t;
        const type::base_t base = common_base(a.base, b.base);
        a = convert(a, base);
        b = convert(b, base);
        out = {std::min(a.lo, b.lo), std::max(a.hi, b.hi), base};
        return told::yes;
      }
      case expr::cast:
      case expr::construct: {
        if (e.args.size() != 1 || e.ty.components() != 1 || !e.ty.is_numeric() || e.ty.is_array()) return rest_of(e, c);
        const told t = range_of(*e.args[0], c, out);
        if (t == told::yes) out = convert(out, e.ty.base);
        return t;
      }
      case expr::call:
        return range_of_call(e, c, out);
      case expr::member:
      case expr::index:
        return range_of_element(e, c, out);
      default:
        return rest_of(e, c);
    }
  }
  // An expression the count does not fold: known only at run time when a part of it is.
  told rest_of(const expr& e, const fold_ctx& c) const {
    told t = told::unread;
    for (const expr_ptr& a : e.args) {
      value_range ignored;
      t = worse(t, range_of(*a, c, ignored));
    }
    return t;
  }

  // A name: a loop counter around it, the function's parameter or local, else a global.
  told range_of_name(const expr& e, const fold_ctx& c, value_range& out) const {
    for (const counter_env* k = c.env; k; k = k->outer) {
      if (*k->name == e.text) {
        if (c.counters_used) c.counters_used->insert(k->name);
        out = k->value;
        return told::yes;
      }
    }
    if (c.scope) {
      if (auto p = c.scope->params.find(e.text); p != c.scope->params.end()) {
        if (c.scope->written_params.count(e.text)) return told::unread;
        const auto place = static_cast<std::size_t>(p->second);
        if (!c.params || place >= c.params->size()) return told::not_yet;
        const param_range& r = (*c.params)[place];
        if (r.state != told::yes) return r.state;
        if (!r.known) return told::not_yet;
        out = convert({r.low, r.high, r.base}, e.ty.base);
        return told::yes;
      }
      if (auto l = c.scope->locals.find(e.text); l != c.scope->locals.end()) {
        const expr* v = value_of(l->second, 0);
        if (!v || c.chain >= kMaxLocalChain) return told::unread;
        fold_ctx inner = c;
        ++inner.chain;
        const told t = range_of(*v, inner, out);
        if (t == told::yes) out = convert(out, e.ty.base);
        return t;
      }
    }
    if (runtime_names_.count(e.text)) return told::runtime;
    const symbol* s = symbols_.lookup_hlsl(e.text);
    if (!s || s->kind != symbol::constant || s->ty.components() != 1 || s->ty.is_array()) return told::unread;
    // A global constant: its initialiser folded in 32 bits (a helper's value included), else the
    // value the folder gave it.
    auto init = global_inits_.find(e.text);
    if (init != global_inits_.end() && c.chain < kMaxLocalChain) {
      fold_ctx inner{nullptr, nullptr, nullptr, c.chain + 1, c.steps};
      if (range_of(*init->second, inner, out) == told::yes) {
        out = convert(out, s->ty.base);
        return told::yes;
      }
    }
    if (!s->has_value || s->value.size() != 1) return told::unread;
    out = convert({s->value[0], s->value[0], type::t_float}, s->ty.base);
    return told::yes;
  }

  // A member, element or component of a global constant (a struct's member, an array's element).
  told range_of_element(const expr& e, const fold_ctx& c, value_range& out) const {
    const std::vector<double>* values = nullptr;
    std::size_t offset = 0;
    type t;
    if (!element_of(e, c, values, offset, t, 0) || t.is_array() || t.base == type::t_struct || t.components() != 1 ||
        !t.is_numeric() || offset >= values->size()) {
      return rest_of(e, c);
    }
    out = convert({(*values)[offset], (*values)[offset], type::t_float}, t.base);
    return told::yes;
  }
  bool element_of(const expr& e, const fold_ctx& c, const std::vector<double>*& values, std::size_t& offset, type& t,
                  int depth) const {
    if (depth > kMaxLocalChain * 4) return false;
    if (e.kind == expr::ident) {
      for (const counter_env* k = c.env; k; k = k->outer) {
        if (*k->name == e.text) return false;
      }
      if (c.scope && (c.scope->params.count(e.text) || c.scope->locals.count(e.text))) return false;
      const symbol* s = symbols_.lookup_hlsl(e.text);
      if (!s || !s->has_value) return false;
      values = &s->value;
      offset = 0;
      t = s->ty;
      return true;
    }
    if (e.kind == expr::member) {
      if (!element_of(*e.args[0], c, values, offset, t, depth + 1) || t.is_array()) return false;
      if (t.base == type::t_struct) {
        auto st = structs_.find(t.struct_name);
        if (st == structs_.end()) return false;
        for (const struct_decl::member& m : st->second) {
          type mt = m.ty;
          mt.array_length = m.array_length;
          if (m.name == e.text) {
            t = mt;
            return true;
          }
          offset += flat_size(mt, 0);
        }
        return false;
      }
      static const std::string letters = "xyzwrgba";
      const std::size_t at = letters.find(e.text);
      if (e.text.size() != 1 || at == std::string::npos || t.rows != 1 || at % 4 >= t.cols) return false;
      offset += at % 4;
      t.cols = 1;
      return true;
    }
    if (e.kind == expr::index) {
      if (!element_of(*e.args[0], c, values, offset, t, depth + 1)) return false;
      value_range i;
      if (range_of(*e.args[1], c, i) != told::yes || !i.exact() || i.lo < 0) return false;
      const auto place = static_cast<std::size_t>(i.lo);
      if (t.is_array()) {
        if (t.array_length > 0 && place >= static_cast<std::size_t>(t.array_length)) return false;
        t.array_length = 0;
        offset += place * flat_size(t, 0);
        return true;
      }
      if (t.rows == 1 && t.cols > 1 && place < t.cols) {
        offset += place;
        t.cols = 1;
        return true;
      }
    }
    return false;
  }
  // How many folded components a value of type `t` has.
  std::size_t flat_size(const type& t, int depth) const {
    std::size_t one = t.components();
    if (t.base == type::t_struct) {
      one = 0;
      auto st = structs_.find(t.struct_name);
      if (st != structs_.end() && depth < parser::kMaxNesting) {
        for (const struct_decl::member& m : st->second) {
          type mt = m.ty;
          mt.array_length = m.array_length;
          one += flat_size(mt, depth + 1);
        }
      }
    }
    return t.array_length > 0 ? one * static_cast<std::size_t>(t.array_length) : one;
  }

  // A call: an intrinsic on constants, or a function of the effect that returns one expression of
  // its parameters, as the compiler folds it once inlined.
  told range_of_call(const expr& e, const fold_ctx& c, value_range& out) const {
    std::vector<value_range> args(e.args.size());
    std::vector<told> states(e.args.size());
    told all = told::yes;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      states[i] = range_of(*e.args[i], c, args[i]);
      all = worse(all, states[i]);
    }
    auto fn = function_decls_.find(e.text);
    if (fn == function_decls_.end()) {
      // min, max and clamp bound an integer the count cannot tell (a uniform's, say) by the others:
      // "min(Count, 8)" is at most 8, as a compiler unrolling it knows.
      const bool bounding = e.text == "min" || e.text == "max" || e.text == "clamp";
      for (std::size_t i = 0; bounding && i < e.args.size(); ++i) {
        const type::base_t b = scalar_base(e.args[i]->ty.base);
        if (states[i] == told::yes || states[i] == told::not_yet || e.args[i]->ty.components() != 1 ||
            (b != type::t_int && b != type::t_uint)) {
          continue;
        }
        args[i].base = b;
        whole_type(args[i]);
        states[i] = told::yes;
      }
      if (bounding && !states.empty()) all = *std::max_element(states.begin(), states.end());
      if (all != told::yes) return all;
      return intrinsic_value(e.text, args, out) ? told::yes : told::unread;
    }
    if (c.chain >= kMaxLocalChain) return told::unread;
    std::vector<param_range> passed(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      passed[i].state = states[i] == told::not_yet ? told::yes : states[i];
      passed[i].known = states[i] == told::yes;
      passed[i].low = args[i].lo;
      passed[i].high = args[i].hi;
      passed[i].base = args[i].base;
    }
    bool any = false;
    for (const function_entry& f : fn->second) {
      if (f.decl->params.size() != args.size()) continue;
      const expr* returned = single_return(*f.decl);
      if (!returned || f.decl->return_type.components() != 1 || !f.decl->return_type.is_numeric()) return told::unread;
      fold_ctx inner{f.scope.get(), &passed, nullptr, c.chain + 1, c.steps};
      value_range r;
      const told t = range_of(*returned, inner, r);
      if (t != told::yes) return t;
      r = convert(r, f.decl->return_type.base);
      if (any) r = {std::min(r.lo, out.lo), std::max(r.hi, out.hi), r.base};
      out = r;
      any = true;
    }
    return any ? told::yes : told::unread;
  }
  // The expression a function returns when its body is only declarations and that return.
  static const expr* single_return(const function_decl& fn) {
    if (!fn.body) return nullptr;
    const stmt* last = fn.body.get();
    if (last->kind == stmt::block) {
      if (last->body.empty()) return nullptr;
      for (std::size_t i = 0; i + 1 < last->body.size(); ++i) {
        if (last->body[i]->kind != stmt::declaration && last->body[i]->kind != stmt::empty) return nullptr;
      }
      last = last->body.back().get();
    }
    return last->kind == stmt::return_ && last->value ? last->value.get() : nullptr;
  }

  // ---- the names of a function body ----
  // The value a local has where it is read: its initialiser, or its one plain assignment that runs
  // unconditionally; `loop_writes` more writes are a loop's own steps of it.
  static const expr* value_of(const local_names::local& l, int loop_writes) {
    if (l.declarations != 1) return nullptr;
    if (l.init) return l.writes == loop_writes ? l.init : nullptr;
    return l.assigned && l.writes == loop_writes + 1 ? l.assigned : nullptr;
  }
  std::shared_ptr<local_names> names_of(const function_decl& fn) const {
    auto names = std::make_shared<local_names>();
    for (std::size_t i = 0; i < fn.params.size(); ++i) names->params[fn.params[i].name] = static_cast<int>(i);
    if (fn.body) note_statement(*fn.body, *names, false);
    return names;
  }
  void note_statement(const stmt& s, local_names& names, bool conditional) const {
    if (s.decl) {
      for (const declarator& d : s.decl->names) {
        local_names::local& l = names.locals[d.name];
        l.declarations += d.array_length != 0 || names.params.count(d.name) ? 2 : 1;
        if (names.params.count(d.name)) names.written_params.insert(d.name);
        l.init = d.init.get();
        if (d.init) note_writes(*d.init, names);
      }
    }
    if (s.kind == stmt::expression && s.value && !conditional && s.value->kind == expr::assign &&
        s.value->text == "=" && s.value->args[0]->kind == expr::ident) {
      auto l = names.locals.find(s.value->args[0]->text);
      if (l != names.locals.end() && !l->second.assigned) l->second.assigned = s.value->args[1].get();
    }
    if (s.cond) note_writes(*s.cond, names);
    if (s.value) note_writes(*s.value, names);
    const bool inner = conditional || s.kind == stmt::if_ || s.kind == stmt::for_ || s.kind == stmt::while_ ||
                       s.kind == stmt::do_while || s.kind == stmt::switch_;
    if (s.init) note_statement(*s.init, names, inner);
    for (const stmt_ptr& b : s.body) note_statement(*b, names, inner);
    for (const switch_case& c : s.cases) {
      for (const expr_ptr& l : c.labels) note_writes(*l, names);
      for (const stmt_ptr& b : c.body) note_statement(*b, names, true);
    }
  }
  void note_writes(const expr& e, local_names& names) const {
    for_each_write(e, [&names](const std::string& name) {
      if (names.params.count(name)) names.written_params.insert(name);
      auto l = names.locals.find(name);
      if (l != names.locals.end()) ++l->second.writes;
    });
  }
  // Calls `f` with every name the expression writes: assigned, stepped, or handed to an out parameter.
  template <typename F>
  void for_each_write(const expr& e, const F& f) const {
    auto written = [&f](const expr* target) {
      while (target->kind == expr::member || target->kind == expr::index) target = target->args[0].get();
      if (target->kind == expr::ident) f(target->text);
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
    for (const expr_ptr& a : e.args) for_each_write(*a, f);
  }
  int writes_in(const stmt& s, const std::string& var) const {
    int n = 0;
    auto count = [&n, &var](const std::string& name) { n += name == var ? 1 : 0; };
    for (const expr* e : {s.cond.get(), s.value.get()}) {
      if (e) for_each_write(*e, count);
    }
    if (s.decl) {
      for (const declarator& d : s.decl->names) {
        if (d.init) for_each_write(*d.init, count);
      }
    }
    if (s.init) n += writes_in(*s.init, var);
    for (const stmt_ptr& b : s.body) n += writes_in(*b, var);
    for (const switch_case& c : s.cases) {
      for (const stmt_ptr& b : c.body) n += writes_in(*b, var);
    }
    return n;
  }
  static void set_scope(cost_node& node, const std::shared_ptr<const local_names>& scope, const cost_node* parent) {
    node.scope = scope;
    node.parent = parent;  // the loop around it, if any
    for (cost_node& n : node.nested) set_scope(n, scope, node.loop ? &node : parent);
  }

  // ---- the trips of an [unroll] loop ----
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
  // The trips of a loop whose counter is multiplied, divided or shifted by `step` and compared with
  // `end` by `op`: its values followed as the compiler folds them, in 32 bits, until the condition
  // fails for every end the bound may have; `seen` gets the value of each trip. -1 when it never ends
  // (it comes back to a value it had while the condition surely held: a multiply by 1 or 0, a shift by
  // 0), -2 when it cannot be told: it is still going at the cap, or a step leaves what the count follows.
  static double applied_trips(const loop_shape& shape, value_range v, const value_range& step, const value_range& end,
                              const std::string& op, std::vector<double>& seen) {
    bool surely = true;  // the condition held for every end at every value seen
    while (seen.size() <= kMaxAppliedTrips) {
      value_range holds;
      if (!combine(op, v, end, holds)) return -2;
      if (holds.hi == 0) return static_cast<double>(seen.size());
      surely = surely && holds.lo == 1;
      if (std::find(seen.begin(), seen.end(), v.lo) != seen.end()) return surely ? -1 : -2;
      seen.push_back(v.lo);
      value_range next;
      if (!combine(shape.op, v, step, next)) return -2;
      v = convert(next, shape.base);
      if (!v.exact()) return -2;  // an integer divided by zero
      if (v.base == type::t_float) {
        if (!(std::fabs(v.lo) <= FLT_MAX)) return -2;
        v.lo = v.hi = static_cast<float>(v.lo);  // a float counter keeps a float's precision
      }
    }
    return -2;
  }
  // "v++", "++v", "v--", "v += c", "v -= c", "v = v + c", "v = v - c": one step of the counter;
  // also "v *= c", "v /= c", "v <<= c", "v >>= c" and "v = v op c" with those operators.
  static bool read_step(const expr& v, const std::string& var, double& sign, std::string& op, const expr*& step) {
    static const std::set<std::string> applied = {"*", "/", "<<", ">>"};
    step = nullptr;
    sign = 1;
    op = "+";
    if ((v.kind == expr::postfix || v.kind == expr::unary) && (v.text == "++" || v.text == "--") &&
        names_variable(*v.args[0], var)) {
      sign = v.text == "++" ? 1 : -1;
      return true;
    }
    if (v.kind == expr::assign && (v.text == "+=" || v.text == "-=") && names_variable(*v.args[0], var)) {
      step = v.args[1].get();
      sign = v.text == "-=" ? -1 : 1;
      return true;
    }
    if (v.kind == expr::assign && v.text.size() > 1 && v.text.back() == '=' &&
        applied.count(v.text.substr(0, v.text.size() - 1)) && names_variable(*v.args[0], var)) {
      step = v.args[1].get();
      op = v.text.substr(0, v.text.size() - 1);
      return true;
    }
    if (v.kind == expr::assign && v.text == "=" && names_variable(*v.args[0], var) && v.args[1]->kind == expr::binary &&
        (v.args[1]->text == "+" || v.args[1]->text == "-" || applied.count(v.args[1]->text)) &&
        names_variable(*v.args[1]->args[0], var)) {
      step = v.args[1]->args[1].get();
      if (applied.count(v.args[1]->text))
        op = v.args[1]->text;
      else
        sign = v.args[1]->text == "-" ? -1 : 1;
      return true;
    }
    return false;
  }
  // The step among "a, b, c": exactly one part steps the counter and no other writes it.
  bool read_steps(const expr& v, const std::string& var, loop_shape& shape) const {
    if (v.kind != expr::sequence) return read_step(v, var, shape.sign, shape.op, shape.step);
    int found = 0;
    for (const expr_ptr& part : v.args) {
      double sign = 1;
      std::string op;
      const expr* step = nullptr;
      if (read_step(*part, var, sign, op, step)) {
        ++found;
        shape.sign = sign;
        shape.op = op;
        shape.step = step;
        continue;
      }
      bool writes = false;
      for_each_write(*part, [&](const std::string& name) { writes |= name == var; });
      if (writes) return false;
    }
    return found == 1;
  }
  static void split_and(const expr& e, std::vector<const expr*>& parts) {
    if (e.kind == expr::binary && e.text == "&&") {
      split_and(*e.args[0], parts);
      split_and(*e.args[1], parts);
    } else {
      parts.push_back(&e);
    }
  }
  // "v op end" or "end op v", as "v op end".
  static bool read_bound(const expr& c, const std::string& var, std::string& op, const expr*& end) {
    static const std::map<std::string, std::string> mirrored = {
        {"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}, {"!=", "!="}};
    if (c.kind != expr::binary || !mirrored.count(c.text)) return false;
    if (names_variable(*c.args[0], var)) {
      op = c.text;
      end = c.args[1].get();
      return true;
    }
    if (names_variable(*c.args[1], var)) {
      op = mirrored.at(c.text);
      end = c.args[0].get();
      return true;
    }
    return false;
  }

  // The counter, its start, its step and the bounds of a "for", "while" or "do" loop: a "for"
  // whose header declares or sets the counter and steps it, which its body does not write; a
  // "while" or "do" whose counter is a local that keeps its value until the loop, stepped by one
  // statement of the body. False for any other shape.
  bool read_shape(const cost_node& loop, loop_shape& shape) const {
    const stmt& s = *loop.loop_stmt;
    if (!s.cond || s.body.empty()) return false;
    std::vector<const expr*> parts;
    split_and(*s.cond, parts);
    if (s.kind == stmt::for_) {
      if (!s.init || !s.value) return false;
      if (s.init->kind == stmt::declaration) {
        const auto& names = s.init->decl->names;
        if (names.size() != 1 || !names[0].init) return false;
        shape.start = names[0].init.get();
        shape.var = names[0].name;
        shape.base = scalar_base(s.init->decl->ty.base);
      } else if (s.init->kind == stmt::expression && s.init->value->kind == expr::assign &&
                 s.init->value->text == "=" && s.init->value->args[0]->kind == expr::ident) {
        shape.var = s.init->value->args[0]->text;
        shape.start = s.init->value->args[1].get();
        shape.base = scalar_base(s.init->value->args[0]->ty.base);
      } else {
        return false;
      }
      if (!read_steps(*s.value, shape.var, shape)) return false;
      shape.body_writes = writes_in(*s.body[0], shape.var) != 0;
    } else {
      if (!loop.scope) return false;
      for (const expr* part : parts) {
        if (part->kind != expr::binary) continue;
        for (const expr_ptr& side : part->args) {
          if (shape.var.empty() && side->kind == expr::ident && loop.scope->locals.count(side->text)) {
            shape.var = side->text;
            shape.base = scalar_base(side->ty.base);
          }
        }
      }
      if (shape.var.empty()) return false;
      // The body's one write of the counter is a statement of its own at the body's top.
      const stmt& body = *s.body[0];
      int steps = 0;
      auto look = [&](const stmt& b) {
        if (b.kind == stmt::expression && b.value && read_steps(*b.value, shape.var, shape)) ++steps;
      };
      if (body.kind == stmt::block) {
        for (const stmt_ptr& b : body.body) look(*b);
      } else {
        look(body);
      }
      if (steps != 1 || writes_in(body, shape.var) != 1) return false;
      if (!(shape.start = value_of(loop.scope->locals.at(shape.var), 1))) return false;
      shape.at_least_once = s.kind == stmt::do_while;
    }
    for (const expr* part : parts) {
      std::string op;
      const expr* end = nullptr;
      if (read_bound(*part, shape.var, op, end)) shape.bounds.emplace_back(op, end);
    }
    return !shape.bounds.empty();
  }

  const std::vector<param_range>* params_of(const std::string& function) const {
    auto found = param_values_.find(function);
    return found == param_values_.end() ? nullptr : &found->second;
  }

  // The loop's trips with the counters around it at `env`: the tightest bound the count can tell
  // (a condition "a && b" ends at the first of them); never ending; or not told.
  loop_count count_loop(const cost_node& loop, const counter_env* env, int& steps,
                        std::set<const std::string*>* counters_used = nullptr) const {
    loop_count r;
    const loop_shape& shape = loop.shape;
    fold_ctx c{loop.scope.get(), params_of(loop.function), env, 0, &steps, counters_used};
    if (!loop.shape_read) {
      r.state = loop.loop_stmt && loop.loop_stmt->cond ? rest_of(*loop.loop_stmt->cond, c) : told::unread;
      if (r.state == told::not_yet) r.state = told::unread;
      return r;
    }
    value_range start, step{1, 1, type::t_int};
    told t = range_of(*shape.start, c, start);
    if (shape.step) t = worse(t, range_of(*shape.step, c, step));
    if (t == told::yes && !step.exact()) t = told::unread;
    if (t != told::yes) {
      r.state = t == told::not_yet ? told::unread : t;
      return r;
    }
    start = convert(start, shape.base);
    const bool applied = shape.op != "+";
    if (applied && !start.exact()) {
      r.state = told::unread;
      return r;
    }
    const value_range applied_step = step;  // converted as the operator converts it
    step = convert(step, shape.base);
    double stride = applied ? 0 : shape.sign * step.lo;
    // A uint counter steps modulo 2^32: "i += uint(-1)" counts down by one.
    if (shape.base == type::t_uint && stride > kIntMax) stride -= 4294967296.0;
    if (shape.base == type::t_uint && stride < kIntMin) stride += 4294967296.0;
    told untold = told::yes;
    bool counted = false, endless = false;
    value_range domain_start;
    for (const auto& [op, end_expr] : shape.bounds) {
      value_range end;
      const told bt = range_of(*end_expr, c, end);
      if (bt != told::yes) {
        untold = worse(untold, bt == told::not_yet ? told::unread : bt);
        continue;
      }
      if (applied) {
        std::vector<double> seen;
        const double trips = applied_trips(shape, start, applied_step, end, op, seen);
        if (trips == -2) {
          untold = worse(untold, told::unread);
        } else if (trips < 0) {
          endless = true;
        } else {
          if (!counted || trips < r.trips) {
            r.trips = trips;
            r.values = std::move(seen);
          }
          counted = true;
        }
        continue;
      }
      // Compared in the type both convert to; the counter steps in 32 bits, so a value past the
      // type's end wraps: such a loop is taken as never ending.
      const type::base_t domain = common_base(shape.base, end.base);
      const value_range a = convert(start, domain), b = convert(end, domain);
      double most = 0;
      bool ends = true;
      for (double x : {a.lo, a.hi}) {
        for (double y : {b.lo, b.hi}) {
          double trips = trips_of(x, y, stride, op);
          bool wraps = domain != type::t_float &&
                       (x + trips * stride < type_min(domain) || x + trips * stride > type_max(domain));
          if (trips < 0 && domain == type::t_uint && stride < 0 && (op == "<" || op == "<=") && x >= 0) {
            // "for (uint i = n - 1; i < n; i--)": down to zero, then the step past it wraps to a
            // value the condition refuses, which ends the loop.
            trips = std::floor(x / -stride) + 1;
            const double past = x + trips * stride + 4294967296.0;
            wraps = false;
            if (op == "<" ? past < y : past <= y) trips = -1;
          }
          if (trips < 0 || wraps) ends = false;
          most = std::max(most, trips);
        }
      }
      if (!ends) {
        endless = true;
        continue;
      }
      if (!counted || most < r.trips) {
        r.trips = most;
        domain_start = a;
      }
      counted = true;
    }
    if (shape.body_writes) {
      // The body's own steps may end it sooner or later than its header says: costed as a loop the
      // count cannot read, but never below what the header alone runs, so that a header of a
      // million trips is not handed to the compiler as a guess of a few.
      r.state = counted ? (r.trips > parser::kUncountedUnrollTrips ? told::yes : told::unread)
                        : (untold == told::runtime ? told::runtime : told::unread);
      return r;
    }
    if (!counted) {
      r.state = endless ? told::yes : untold;
      r.endless = endless;
      return r;
    }
    if (shape.at_least_once) r.trips = std::max(r.trips, 1.0);
    r.var = shape.var;
    r.start = domain_start;
    r.stride = stride;
    r.counter_base = shape.base;
    if (applied) {
      // Its values in its own type, one per trip (a "do" loop's one trip runs at the start).
      r.start = start;
      if (r.values.empty() && r.trips > 0) r.values.push_back(start.lo);
      if (r.trips > 0) {
        const auto [low, high] = std::minmax_element(r.values.begin(), r.values.end());
        r.counter = {*low, *high, shape.base};
        r.has_counter = true;
      }
      return r;
    }
    if (r.trips > 0) {
      const double last = (r.trips - 1) * stride;
      r.counter = convert({std::min(domain_start.lo, domain_start.lo + last),
                           std::max(domain_start.hi, domain_start.hi + last), domain_start.base},
                          shape.base);
      r.has_counter = true;
    }
    return r;
  }
  // The N of "[unroll(N)]", -1 without one.
  static double unroll_limit(const std::string& attributes) {
    static const std::regex re("\\[unroll\\(([0-9A-Fa-fxXuU]+)\\)\\]");
    std::smatch m;
    std::uint64_t n = 0;
    bool u = false;
    if (!std::regex_search(attributes, m, re) || !parse_int_literal(m[1].str(), n, u)) return -1;
    return static_cast<double>(n);
  }
  // The trips the loop is costed at: counted (at most N with [unroll(N)]); N when it is not
  // counted; the fixed guess for a loop the count cannot read, which the compiler unrolls under
  // its limits; -1, refused, for one no compiler can unroll.
  static double trips_to_cost(const cost_node& loop, const loop_count& lc) {
    const double limit = unroll_limit(loop.loop_stmt ? loop.loop_stmt->attributes : std::string());
    if (lc.state == told::yes && !lc.endless) return limit >= 0 ? std::min(lc.trips, limit) : lc.trips;
    if (limit >= 0) return limit;
    if (lc.endless || lc.state == told::runtime) return -1;
    return parser::kUncountedUnrollTrips;
  }

  // The values each function's parameters may take, from what every call passes (constants,
  // locals, loop counters, the caller's own parameters and arithmetic on them), followed through
  // any depth of calls with a work list; an entry point's parameters are the shader's inputs. Then
  // every [unroll] loop's trips.
  static void add_calls(const cost_node& node, std::vector<const cost_node*>& out) {
    if (!node.callee.empty()) out.push_back(&node);
    for (const cost_node& n : node.nested) add_calls(n, out);
  }
  void read_shapes(cost_node& node) {
    if (node.loop && node.loop_stmt) node.shape_read = read_shape(node, node.shape);
    for (cost_node& n : node.nested) read_shapes(n);
  }
  void find_param_values() {
    std::map<std::string, std::vector<const cost_node*>> calls_from;
    for (auto& [name, roots] : function_nodes_) {
      for (cost_node& root : roots) {
        read_shapes(root);
        add_calls(root, calls_from[name]);
      }
    }
    std::vector<std::string> work;
    for (const entry_point& e : gen_.module().entry_points) {
      auto fn = function_decls_.find(e.name);
      if (fn == function_decls_.end()) continue;
      auto& ranges = param_values_[e.name];
      for (const function_entry& f : fn->second) ranges.resize(std::max(ranges.size(), f.decl->params.size()));
      for (param_range& p : ranges) p.state = told::runtime;
    }
    auto widen = [&](const std::string& callee, std::size_t i, told t, const value_range& r) {
      auto& ranges = param_values_[callee];
      if (ranges.size() <= i) ranges.resize(i + 1);
      param_range& p = ranges[i];
      if (t == told::not_yet) return;
      if (t != told::yes) {
        if (worse(p.state, t) == p.state) return;
        p.state = t;
      } else if (p.state != told::yes || (p.known && r.lo >= p.low && r.hi <= p.high)) {
        return;
      } else if (++p.widenings > kMaxWidenings) {
        p.state = told::unread;
      } else {
        p.low = p.known ? std::min(p.low, r.lo) : r.lo;
        p.high = p.known ? std::max(p.high, r.hi) : r.hi;
        p.base = p.known ? common_base(p.base, r.base) : r.base;
        p.known = true;
      }
      work.push_back(callee);
    };
    auto pass_on = [&](const cost_node& call, const std::vector<param_range>* params) {
      if (!call.call) return;
      // The counters of the loops around the call, outermost first.
      std::vector<const cost_node*> loops;
      for (const cost_node* p = call.parent; p; p = p->parent) {
        if (p->loop) loops.insert(loops.begin(), p);
      }
      std::deque<counter_env> env;
      std::deque<std::string> names;
      int steps = kMaxRangeSteps;
      for (const cost_node* l : loops) {
        const loop_count lc = count_loop(*l, env.empty() ? nullptr : &env.back(), steps);
        if (!lc.has_counter || lc.state != told::yes || lc.endless) continue;
        names.push_back(lc.var);
        env.push_back({&names.back(), lc.counter, env.empty() ? nullptr : &env.back()});
      }
      for (std::size_t i = 0; i < call.call->args.size(); ++i) {
        value_range r;
        steps = kMaxRangeSteps;
        fold_ctx c{call.scope.get(), params, env.empty() ? nullptr : &env.back(), 0, &steps};
        widen(call.callee, i, range_of(*call.call->args[i], c, r), r);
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
      for (cost_node& root : roots) {
        std::set<const std::string*> used;
        count_loops(root, nullptr, used);
      }
    }
  }
  // Each loop's trips with the counters around it at all the values they take; `used` gathers the
  // counters the loops in `node` read.
  void count_loops(cost_node& node, const counter_env* outside, std::set<const std::string*>& used) {
    node.env_outside = node.env_inside = outside;
    if (node.loop) {
      int steps = kMaxRangeSteps;
      node.counted = count_loop(node, outside, steps, &used);
      node.trips = trips_to_cost(node, node.counted);
      if (node.counted.has_counter && node.trips == node.counted.trips) {
        node.own_env = {&node.counted.var, node.counted.counter, outside};
        node.env_inside = &node.own_env;
      }
    }
    std::set<const std::string*> inner;
    for (cost_node& n : node.nested) count_loops(n, node.env_inside, inner);
    node.counter_bounds_inner = node.env_inside != outside && inner.count(&node.counted.var);
    used.insert(inner.begin(), inner.end());
  }
  // An [unroll] loop no compiler can unroll is refused: one that never ends, or whose bound is
  // known only when the shader runs, without an [unroll(N)] that says how far to unroll it.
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
    auto memo = default_costs_.find(&node);
    if (memo != default_costs_.end()) return memo->second;
    int work = kMaxPerTripSteps;
    const double cost = node_cost_at(node, node.counted, node.trips, node.env_outside, node.env_inside, work);
    default_costs_[&node] = cost;
    return cost;
  }
  // A loop with loops nested in it is costed trip by trip, its counter at each trip's value, so
  // that a nested loop bounded by it (a triangle) counts what it runs on that trip. Past a fixed
  // amount of that work, the counters' widest values count instead, which is never less.
  double node_cost_at(const cost_node& node, const loop_count& lc, double trips, const counter_env* outside,
                      const counter_env* inside, int& work) const {
    if (trips < 0) return 1e300;  // refused before it is costed
    if (trips == 0) return 0;
    if (node.loop && node.counter_bounds_inner && lc.has_counter && trips == lc.trips && lc.start.exact() &&
        trips <= parser::kMaxEffectOperations && work > trips) {
      double sum = 0;
      bool done = true;
      for (double k = 0; k < trips && done; ++k) {
        const double v = lc.values.empty() ? lc.start.lo + k * lc.stride : lc.values[static_cast<std::size_t>(k)];
        const counter_env at{&lc.var, convert({v, v, lc.start.base}, lc.counter_base), outside};
        sum += node.own;
        for (const cost_node& n : node.nested) sum += nested_cost(n, &at, work);
        done = --work >= 0;
      }
      if (done) return std::min(sum, 1e300);
    }
    double inner = node.own;
    for (const cost_node& n : node.nested) inner += nested_cost(n, inside, work);
    return std::min(trips * inner, 1e300);
  }
  // A node nested in a loop, with the counters around it at `env`.
  double nested_cost(const cost_node& n, const counter_env* env, int& work) const {
    if (!n.loop || env == n.env_outside || work < 0) return node_cost(n);
    const loop_count lc = count_loop(n, env, work);
    if (work < 0 || lc.state != told::yes || lc.endless) return node_cost(n);
    const double trips = trips_to_cost(n, lc);
    counter_env own{&lc.var, lc.counter, env};
    return node_cost_at(n, lc, trips, env, lc.has_counter && trips == lc.trips ? &own : env, work);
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
  // Each function as parsed (one entry per overload) with the names of its body; the structs'
  // members; the global constants' initialisers: what the count folds calls and names through.
  struct function_entry {
    const function_decl* decl;
    std::shared_ptr<const local_names> scope;
  };
  std::map<std::string, std::vector<function_entry>> function_decls_;
  std::map<std::string, std::vector<struct_decl::member>> structs_;
  std::map<std::string, const expr*> global_inits_;
  std::set<std::string> runtime_names_;  // uniforms, samplers and storages: known when the shader runs
  mutable std::map<const cost_node*, double> default_costs_;  // node_cost's answers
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
