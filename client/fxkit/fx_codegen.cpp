#include "client/fxkit/fx_codegen.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace fxkit {

// Replaces each "::" with "__" and copies a lone ':' as it is. For example "a::b::c" gives
// "a__b__c", and ":::" gives "__:" because the third colon has no partner.
std::string hlsl_name(const std::string& qualified) {
  std::string out;
  out.reserve(qualified.size());
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    if (qualified[i] == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
      out += "__";
      ++i;
    } else {
      out += qualified[i];
    }
  }
  return out;
}

// The scalar name comes first, then "RxC" for a matrix or the column count for a vector. rows 3,
// cols 4 gives "float3x4"; rows 1, cols 3 gives "float3". Structs print their name, array lengths
// are never part of the result, and an unknown base prints "void".
std::string hlsl_type_name(const type& t) {
  std::string s;
  switch (t.base) {
    case type::t_void: return "void";
    case type::t_bool: s = "bool"; break;
    case type::t_min16int: s = "min16int"; break;
    case type::t_int: s = "int"; break;
    case type::t_min16uint: s = "min16uint"; break;
    case type::t_uint: s = "uint"; break;
    case type::t_min16float: s = "min16float"; break;
    case type::t_float: s = "float"; break;
    case type::t_struct: return t.struct_name;
    default: return "void";
  }
  if (t.rows > 1) return s + std::to_string(t.rows) + "x" + std::to_string(t.cols);
  if (t.cols > 1) return s + std::to_string(t.cols);
  return s;
}

// ---- codegen: the module ----

codegen::~codegen() = default;

void codegen::emit_pragma(const std::string& text) {
  pragmas_.push_back(text);
}

// The base accepts every texture; limits are checked in the override, and `error` is not touched
// here.
bool codegen::define_texture(texture_info info, std::string&) {
  module_.textures.push_back(std::move(info));
  return true;
}

bool codegen::define_sampler(sampler_info info, std::string&) {
  module_.samplers.push_back(std::move(info));
  return true;
}

void codegen::define_storage(storage_info info) {
  module_.storages.push_back(std::move(info));
}

// Worked example. A float3 at running offset 8 has elem 12; 8 + 12 > 16, so it moves to 16 and the
// total becomes 28. A float at 28 fits, since 12 + 4 is not above 16, and stays at 28 (c1.w). A
// float4x4 has elem 3*16 + 16 = 64.
bool codegen::define_uniform(uniform_info info, std::string& error) {
  // Constant-buffer packing: a value never straddles a 16-byte register; arrays and matrix rows
  // start on a register and each element or row takes a whole one except the last.
  const std::uint32_t cols = info.type.cols ? info.type.cols : 1;
  const std::uint32_t rows = info.type.rows ? info.type.rows : 1;
  const std::uint32_t elem = (rows - 1) * 16 + cols * 4;
  std::uint32_t offset = module_.total_uniform_size;
  std::uint32_t size = elem;
  if (info.type.is_array() || rows > 1) {
    // Arrays and matrices always start on a register boundary, even when the value would fit in
    // the current one.
    offset = (offset + 15) & ~15u;
  } else if ((offset % 16) + size > 16) {
    offset = (offset + 15) & ~15u;
  }
  if (info.type.is_array()) {
    const std::uint32_t stride = (elem + 15) & ~15u;
    // float2[3] gives stride 16 and size 16*2 + 8 = 40, because the last element does not pad to a
    // whole register.
    size = stride * static_cast<std::uint32_t>(info.type.array_length - 1) + elem;
  }
  // The sum is taken in 64 bits so it cannot wrap. On failure nothing is recorded and
  // total_uniform_size is unchanged.
  if (static_cast<std::uint64_t>(offset) + size > codegen_hlsl::kMaxUniformBytes) {
    error = "the uniforms take more than " + std::to_string(codegen_hlsl::kMaxUniformBytes) + " bytes";
    return false;
  }
  info.offset = offset;
  info.size = size;
  module_.total_uniform_size = offset + size;
  module_.uniforms.push_back(std::move(info));
  return true;
}

// ---- codegen_hlsl ----

codegen_hlsl::codegen_hlsl(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants)
    : shader_model_(shader_model), line_directives_(line_directives), spec_constants_(uniforms_as_spec_constants) {}

codegen_hlsl::~codegen_hlsl() = default;

void codegen_hlsl::define_global(global_decl decl) {
  // functions_ keeps every declaration that shares a name. The pointer stays valid after the move
  // into globals_, because moving a unique_ptr leaves the pointed-to object where it is.
  if (decl.kind == global_decl::function_kind) functions_[decl.function->name].push_back(decl.function.get());
  // Functions called by variable initialisers are kept for every entry point, since entry_hlsl
  // prints all globals whatever the entry.
  if (decl.kind == global_decl::variable_kind) global_calls_.insert(decl.calls.begin(), decl.calls.end());
  globals_.push_back(std::move(decl));
}

bool codegen_hlsl::define_texture(texture_info info, std::string& error) {
  if (module_.textures.size() >= kMaxTextures) {
    error = "more than " + std::to_string(kMaxTextures) + " textures";
    return false;
  }
  if (info.width > kMaxTextureSize || info.height > kMaxTextureSize) {
    error = "texture '" + info.unique_name + "' is larger than " + std::to_string(kMaxTextureSize) + " x " +
            std::to_string(kMaxTextureSize);
    return false;
  }
  // A texture declared with zero levels is given one.
  if (info.levels == 0) info.levels = 1;
  return codegen::define_texture(std::move(info), error);
}

bool codegen_hlsl::define_sampler(sampler_info info, std::string& error) {
  if (module_.samplers.size() >= kMaxSamplers) {
    error = "more than " + std::to_string(kMaxSamplers) + " samplers";
    return false;
  }
  // Two samplers share a state when filter, all three address modes, the LOD range and the bias
  // are equal.
  auto same = [&info](const sampler_info& s) {
    return s.filter == info.filter && s.address_u == info.address_u && s.address_v == info.address_v &&
           s.address_w == info.address_w && s.min_lod == info.min_lod && s.max_lod == info.max_lod &&
           s.lod_bias == info.lod_bias;
  };
  auto it = std::find_if(states_.begin(), states_.end(), same);
  if (it == states_.end()) {
    if (states_.size() >= kMaxSamplerStates) {
      error = "more than " + std::to_string(kMaxSamplerStates) + " different sampler states";
      return false;
    }
    states_.push_back(info);
    it = states_.end() - 1;
  }
  // sampler_state_ is parallel to module_.samplers, because the base define_sampler always
  // succeeds after this push. Example: two samplers with equal settings, then one with another
  // filter, give {0, 0, 1}.
  sampler_state_.push_back(static_cast<std::uint32_t>(it - states_.begin()));
  return codegen::define_sampler(std::move(info), error);
}

// An iterative depth-first walk over the call sets. `out` doubles as the visited set, so recursive
// call cycles end, and it is never cleared, so repeated calls build a union. Names without a
// declaration, such as intrinsics, are still inserted but not expanded.
void codegen_hlsl::reachable(const std::string& name, std::set<std::string>& out) const {
  std::vector<std::string> todo{name};
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    if (!out.insert(n).second) continue;
    auto it = functions_.find(n);
    if (it == functions_.end()) continue;
    for (const function_decl* f : it->second) {
      for (const auto& c : f->calls) todo.push_back(c);
    }
  }
}

// For each pass, every non-empty entry point name is registered once with its shader kind, and
// using one name for two kinds is an error. The pass then binds each sampler used by any function
// reachable from its entry points.
bool codegen_hlsl::define_technique(technique_info info, std::string& error) {
  for (pass_info& p : info.passes) {
    const std::pair<const std::string*, shader_type> entries[] = {
        {&p.vs_entry_point, shader_type::vertex}, {&p.ps_entry_point, shader_type::pixel}, {&p.cs_entry_point, shader_type::compute}};
    // An ordered set, so a pass lists its bindings in ascending sampler index with no repeats.
    std::set<std::uint32_t> samplers;
    for (const auto& entry : entries) {
      const std::string* name = entry.first;
      const shader_type kind = entry.second;
      if (name->empty()) continue;
      auto it = std::find_if(module_.entry_points.begin(), module_.entry_points.end(),
                             [name](const entry_point& e) { return e.name == *name; });
      if (it == module_.entry_points.end()) {
        module_.entry_points.push_back({*name, kind});
      } else if (it->type != kind) {
        error = "function '" + *name + "' is used as two kinds of shader";
        return false;
      }
      std::set<std::string> fns;
      reachable(*name, fns);
      for (const auto& f : fns) {
        auto fit = functions_.find(f);
        if (fit == functions_.end()) continue;
        for (const function_decl* d : fit->second) samplers.insert(d->samplers_used.begin(), d->samplers_used.end());
      }
    }
    for (std::uint32_t s : samplers) {
      // The texture binding uses the global sampler index for both values, matching
      // print_resources, which declares sampler i's texture as __t<i> at register t<i>. The
      // sampler binding gives that index its shared state.
      p.texture_bindings.push_back({s, s});
      p.sampler_bindings.push_back({s, sampler_state_[s]});
    }
    for (const std::string& target : p.render_target_names) {
      if (target.empty()) continue;
      for (texture_info& t : module_.textures) {
        if (t.unique_name != target) continue;
        // Only textures without a semantic can be render targets. Every texture whose name matches
        // is marked.
        if (!t.semantic.empty()) {
          error = "texture '" + target + "' has a semantic and cannot be a render target";
          return false;
        }
        t.render_target = true;
      }
    }
  }
  module_.techniques.push_back(std::move(info));
  return true;
}

// Semantics compare case-insensitively. TEXCOORD maps to 0 and TEXCOORD plus at most two digits
// maps to that number. Any other semantic gets 16 plus the count already assigned, remembered so
// it keeps the same location everywhere: "color0" gives 16, then "NORMAL" 17, then "COLOR0" 16
// again.
std::uint32_t codegen_hlsl::location_of(const std::string& semantic) {
  std::string up;
  for (char c : semantic) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up.rfind("TEXCOORD", 0) == 0) {
    std::string digits = up.substr(8);
    if (digits.empty()) return 0;
    if (digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), ::isdigit)) return static_cast<std::uint32_t>(std::stoul(digits));
  }
  auto it = locations_.find(up);
  if (it != locations_.end()) return it->second;
  const auto loc = static_cast<std::uint32_t>(16 + locations_.size());
  locations_.emplace(up, loc);
  return loc;
}

namespace {

bool IsSystemSemantic(const std::string& s) {
  // Requires a character after the prefix, so "SV_" alone does not count; only 'S' and 'V' are
  // matched in either case.
  return s.size() > 3 && (s[0] == 'S' || s[0] == 's') && (s[1] == 'V' || s[1] == 'v') && s[2] == '_';
}

class printer {
 public:
  printer(const std::vector<std::uint32_t>& states, const module& m) : states_(states), module_(m) {}
  std::string out;
  bool too_long = false;  // printing stopped at kMaxCodeSize; `out` is incomplete

  void type_decl(const type& t) { out += hlsl_type_name(t); }

  // A global sampler (index 0 or more) names its texture __t<index> and its shared state, e.g.
  // sampler 3 with state 1 gives "__t3" and "__s1". A sampler parameter (-2) uses the "_t"/"_s"
  // pair that print_function_head declares for it.
  void sampler_pair(const expr& e, std::string& t, std::string& s) {
    if (e.sampler >= 0) {
      t = "__t" + std::to_string(e.sampler);
      s = "__s" + std::to_string(states_[static_cast<std::size_t>(e.sampler)]);
    } else {
      t = e.text + "_t";
      s = e.text + "_s";
    }
  }

  // Rewrites the tex2D family into methods on texture objects. It returns false when the name is
  // unknown or the argument count or shape does not fit, and print then prints it as an ordinary
  // call.
  bool texture_call(const expr& e) {
    static const std::set<std::string> names = {"tex2D", "tex2Dlod", "tex2Dfetch", "tex2Dsize", "tex2Dgrad", "tex2Dbias",
                                                "tex2DgatherR", "tex2DgatherG", "tex2DgatherB", "tex2DgatherA", "tex2Dstore"};
    if (!names.count(e.text) || e.args.empty()) return false;
    const expr& first = *e.args[0];
    if (e.text == "tex2Dstore") {
      // tex2Dstore needs a storage name and exactly three arguments, and becomes an assignment
      // into __u<index>[coord].
      if (first.kind != expr::ident || first.storage < 0 || e.args.size() != 3) return false;
      out += "(__u" + std::to_string(first.storage) + "[";
      print(*e.args[1]);
      out += "] = ";
      print(*e.args[2]);
      out += ")";
      return true;
    }
    // -1 means not a sampler; a sampler parameter (-2) is accepted as well as a global one.
    if (first.kind != expr::ident || first.sampler == -1) return false;
    std::string t, s;
    sampler_pair(first, t, s);
    auto arg = [&](std::size_t i) {
      out += ", ";
      print(*e.args[i]);
    };
    const std::size_t n = e.args.size();
    if (e.text == "tex2D" && (n == 2 || n == 3)) {
      out += t + ".Sample(" + s;
      for (std::size_t i = 1; i < n; ++i) arg(i);
      out += ")";
    } else if ((e.text == "tex2Dlod" || e.text == "tex2Dbias") && (n == 2 || n == 3)) {
      // The coordinate comes from .xy and the level or bias from .w of the same second argument,
      // which is therefore printed twice.
      out += t + (e.text == "tex2Dlod" ? ".SampleLevel(" : ".SampleBias(") + s + ", (";
      print(*e.args[1]);
      out += ").xy, (";
      print(*e.args[1]);
      out += ").w";
      if (n == 3) arg(2);
      out += ")";
    } else if (e.text == "tex2Dfetch" && (n == 2 || n == 3)) {
      out += t + ".Load(int3((";
      print(*e.args[1]);
      out += ").xy, ";
      // Without a third argument the mip level is 0.
      if (n == 3) print(*e.args[2]);
      else out += "0";
      out += "))";
    } else if (e.text == "tex2Dsize" && (n == 1 || n == 2)) {
      out += "__tex2Dsize(" + t + ", ";
      if (n == 2) print(*e.args[1]);
      else out += "0";
      out += ")";
    } else if (e.text == "tex2Dgrad" && (n == 4 || n == 5)) {
      out += t + ".SampleGrad(" + s;
      for (std::size_t i = 1; i < n; ++i) arg(i);
      out += ")";
    } else if (e.text.rfind("tex2Dgather", 0) == 0 && (n == 2 || n == 3)) {
      static const std::map<char, std::string> channel = {{'R', "Red"}, {'G', "Green"}, {'B', "Blue"}, {'A', "Alpha"}};
      // The last letter of the name picks the channel; the name set above only allows R, G, B and
      // A.
      out += t + ".Gather" + channel.at(e.text.back()) + "(" + s;
      for (std::size_t i = 1; i < n; ++i) arg(i);
      out += ")";
    } else {
      return false;
    }
    return true;
  }

  // Every compound expression is fully parenthesised, so the tree's grouping survives without
  // tracking precedence: a + b * c prints "(a + (b * c))". Once `out` passes kMaxCodeSize,
  // printing stops and too_long marks the text as cut short.
  void print(const expr& e) {
    if (out.size() > codegen_hlsl::kMaxCodeSize) {
      too_long = true;
      return;
    }
    switch (e.kind) {
      case expr::literal:
        out += e.text;
        break;
      case expr::ident:
        // A sampler outside a texture call prints as its texture and state separated by a comma,
        // filling both halves of a sampler parameter when passed to a user function.
        if (e.sampler != -1) {
          std::string t, s;
          sampler_pair(e, t, s);
          out += t + ", " + s;
        } else if (e.storage >= 0) {
          out += "__u" + std::to_string(e.storage);
        } else {
          out += e.text;
        }
        break;
      case expr::unary:
        out += "(" + e.text;
        print(*e.args[0]);
        out += ")";
        break;
      case expr::postfix:
        out += "(";
        print(*e.args[0]);
        out += e.text + ")";
        break;
      case expr::binary:
      case expr::assign:
        out += "(";
        print(*e.args[0]);
        out += " " + e.text + " ";
        print(*e.args[1]);
        out += ")";
        break;
      case expr::ternary:
        out += "(";
        print(*e.args[0]);
        out += " ? ";
        print(*e.args[1]);
        out += " : ";
        print(*e.args[2]);
        out += ")";
        break;
      case expr::call:
        if (texture_call(e)) break;
        out += e.text;
        list(e.args, "(", ")");
        break;
      case expr::construct:
        type_decl(e.ty);
        list(e.args, "(", ")");
        break;
      case expr::member:
        print(*e.args[0]);
        out += "." + e.text;
        break;
      case expr::index:
        print(*e.args[0]);
        out += "[";
        print(*e.args[1]);
        out += "]";
        break;
      case expr::cast:
        out += "((";
        type_decl(e.ty);
        if (e.ty.array_length > 0) out += "[" + std::to_string(e.ty.array_length) + "]";
        out += ")";
        print(*e.args[0]);
        out += ")";
        break;
      case expr::init_list:
        list(e.args, "{ ", " }");
        break;
      case expr::sequence:
        list(e.args, "(", ")");
        break;
    }
  }

  void list(const std::vector<expr_ptr>& args, const char* open, const char* close) {
    out += open;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      print(*args[i]);
    }
    out += close;
  }

  void indent(int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); }

  void declaration(const var_decl& d) {
    out += d.qualifiers;
    type_decl(d.ty);
    for (std::size_t i = 0; i < d.names.size(); ++i) {
      const declarator& n = d.names[i];
      out += i ? ", " : " ";
      out += n.name;
      if (n.array_length > 0) out += "[" + std::to_string(n.array_length) + "]";
      // An unsized declarator (-1) prints empty brackets.
      if (n.array_length < 0) out += "[]";
      if (n.init) {
        out += " = ";
        print(*n.init);
      }
    }
    out += ";";
  }

  // A global whose initialiser calls a function, declared without it: the bytecode compiler takes
  // such a call for a recursion, so the entry point sets the global first (`inits` gets the
  // assignments).
  void deferred_declaration(const var_decl& d, std::string& inits) {
    std::string qualifiers = d.qualifiers;
    // Every "const " is removed, since the entry point assigns the global later.
    for (std::size_t at; (at = qualifiers.find("const ")) != std::string::npos;) qualifiers.erase(at, 6);
    out += qualifiers;
    type_decl(d.ty);
    for (std::size_t i = 0; i < d.names.size(); ++i) {
      const declarator& n = d.names[i];
      out += i ? ", " : " ";
      out += n.name;
      if (!n.init) continue;
      // The initialiser is printed into `out` only to capture its text, then cut back off. For
      // "static const float a = f(1);" the declaration becomes "static float a;" and `inits` gets
      // "  a = f(1);".
      const std::size_t from = out.size();
      print(*n.init);
      inits += "  " + n.name + " = " + out.substr(from) + ";\n";
      out.resize(from);
    }
    out += ";";
  }

  void statement(const stmt& s, int depth) {
    if (out.size() > codegen_hlsl::kMaxCodeSize) {
      too_long = true;
      return;
    }
    // Two spaces per depth; the parts of if, loops and blocks are printed one depth deeper than
    // the statement itself.
    indent(depth);
    out += s.attributes;
    switch (s.kind) {
      case stmt::block:
        out += "{\n";
        for (const auto& b : s.body) statement(*b, depth + 1);
        indent(depth);
        out += "}\n";
        return;
      case stmt::expression:
        print(*s.value);
        out += ";\n";
        return;
      case stmt::declaration:
        declaration(*s.decl);
        out += "\n";
        return;
      case stmt::if_:
        out += "if (";
        print(*s.cond);
        out += ")\n";
        statement(*s.body[0], depth + 1);
        if (s.body.size() > 1) {
          indent(depth);
          out += "else\n";
          statement(*s.body[1], depth + 1);
        }
        return;
      case stmt::for_:
        for_statement(s, depth);
        return;
      case stmt::while_:
        out += "while (";
        print(*s.cond);
        out += ")\n";
        statement(*s.body[0], depth + 1);
        return;
      case stmt::do_while:
        out += "do\n";
        statement(*s.body[0], depth + 1);
        indent(depth);
        out += "while (";
        print(*s.cond);
        out += ");\n";
        return;
      case stmt::switch_:
        switch_statement(s, depth);
        return;
      case stmt::return_:
        out += "return";
        if (s.value) {
          out += " ";
          print(*s.value);
        }
        out += ";\n";
        return;
      case stmt::break_: out += "break;\n"; return;
      case stmt::continue_: out += "continue;\n"; return;
      case stmt::discard: out += "discard;\n"; return;
      case stmt::empty: out += ";\n"; return;
    }
  }

  void for_statement(const stmt& s, int depth) {
    out += "for (";
    // A declaration already ends with ';'; an expression initialiser or no initialiser gets one
    // here.
    if (s.init) {
      if (s.init->kind == stmt::declaration)
        declaration(*s.init->decl);
      else {
        print(*s.init->value);
        out += ";";
      }
    } else {
      out += ";";
    }
    out += " ";
    if (s.cond) print(*s.cond);
    out += "; ";
    if (s.value) print(*s.value);
    out += ")\n";
    statement(*s.body[0], depth + 1);
  }

  void switch_statement(const stmt& s, int depth) {
    out += "switch (";
    print(*s.cond);
    out += ")\n";
    indent(depth);
    out += "{\n";
    for (const auto& c : s.cases) {
      indent(depth);
      // A case with no labels prints "default:"; several labels print on one line before the body.
      if (c.labels.empty()) out += "default:";
      for (const auto& l : c.labels) {
        out += "case ";
        print(*l);
        out += ": ";
      }
      out += "\n";
      for (const auto& b : c.body) statement(*b, depth + 1);
    }
    indent(depth);
    out += "}\n";
  }

 private:
  const std::vector<std::uint32_t>& states_;
  const module& module_;
};

// The element type a shader reads from a texture of `format`.
std::string TextureElement(std::uint32_t format) {
  namespace f = texture_format;
  // Integer formats read as int4 or uint4 and every other format reads as float4, matching the
  // three __tex2Dsize overloads that entry_hlsl prints.
  if (format == f::r32i || format == f::rgba32i) return "int4";
  if (format == f::r32u || format == f::rgba32u) return "uint4";
  return "float4";
}

}  // namespace

bool codegen_hlsl::entry_hlsl(const std::string& name, std::string& hlsl, std::string* error) {
  auto entry = std::find_if(module_.entry_points.begin(), module_.entry_points.end(),
                            [&name](const entry_point& e) { return e.name == name; });
  // Returns false with no message when `name` is not a registered entry point.
  if (entry == module_.entry_points.end()) return false;
  std::set<std::string> used;
  reachable(name, used);
  // Functions called by global initialisers are kept too, because every global is printed whatever
  // the entry.
  for (const std::string& called : global_calls_) reachable(called, used);

  printer p(sampler_state_, module_);
  std::string& o = p.out;
  // One overload per texture element type that TextureElement can give.
  o += "int2 __tex2Dsize(Texture2D<float4> t, int lod) { uint w, h, l; t.GetDimensions(lod, w, h, l); return int2(w, h); }\n"
       "int2 __tex2Dsize(Texture2D<int4> t, int lod) { uint w, h, l; t.GetDimensions(lod, w, h, l); return int2(w, h); }\n"
       "int2 __tex2Dsize(Texture2D<uint4> t, int lod) { uint w, h, l; t.GetDimensions(lod, w, h, l); return int2(w, h); }\n";
  print_resources(o);
  std::string inits;  // the globals the entry point sets first, in order
  for (const global_decl& g : globals_) {
    if (g.kind == global_decl::structure_kind) {
      print_struct(*g.structure_decl, o);
    } else if (g.kind == global_decl::variable_kind) {
      const auto& names = g.variable->names;
      const bool arrays = std::any_of(names.begin(), names.end(), [](const declarator& n) { return n.array_length != 0; });
      // Only globals with a calling initialiser and no arrays are deferred; array globals keep
      // their initialiser in place.
      if (!g.calls.empty() && !arrays) {
        p.deferred_declaration(*g.variable, inits);
      } else {
        p.declaration(*g.variable);
      }
      o += "\n";
    } else {
      const function_decl& f = *g.function;
      // Functions that the entry point and global initialisers cannot reach are left out.
      if (!used.count(f.name)) continue;
      print_function_head(f, f.name == name, o);
      const std::size_t body = o.size();
      p.statement(*f.body, 0);
      // The body is a block: its "{\n" comes first.
      if (f.name == name && !inits.empty() && o.compare(body, 2, "{\n") == 0) o.insert(body + 2, inits);
    }
  }
  (void)line_directives_;
  (void)spec_constants_;
  // The flag alone is not enough, because text appended outside the printer's own checks can also
  // exceed the limit. kMaxCodeSize >> 20 gives the limit in MiB.
  if (p.too_long || o.size() > kMaxCodeSize) {
    if (error) *error += "the code of '" + name + "' is longer than " + std::to_string(kMaxCodeSize >> 20) + " MiB\n";
    return false;
  }
  hlsl = std::move(o);
  return true;
}

// The uniform block, then every sampler's texture, sampler state and storage at its register.
void codegen_hlsl::print_resources(std::string& o) const {
  // min16 types are widened in the constant buffer and matrices are declared row_major. The
  // packoffset comes from the packed offset: 28 gives c1.w, since 28/16 = 1 and (28%16)/4 = 3.
  if (!module_.uniforms.empty()) {
    o += "cbuffer __uniforms : register(b0)\n{\n";
    for (const uniform_info& u : module_.uniforms) {
      type t = u.type;
      if (t.base == type::t_min16float) t.base = type::t_float;
      if (t.base == type::t_min16int) t.base = type::t_int;
      if (t.base == type::t_min16uint) t.base = type::t_uint;
      static const char kComp[] = "xyzw";
      o += "  ";
      if (t.rows > 1) o += "row_major ";
      o += hlsl_type_name(t) + " " + hlsl_name(u.name);
      if (t.is_array()) o += "[" + std::to_string(t.array_length) + "]";
      o += " : packoffset(c" + std::to_string(u.offset / 16) + "." + kComp[(u.offset % 16) / 4] + ");\n";
    }
    o += "};\n";
  }
  // One texture object per sampler, not per texture. Its format comes from the texture with the
  // sampler's texture name, the last match winning, and defaults to rgba8 when there is none.
  for (std::size_t i = 0; i < module_.samplers.size(); ++i) {
    std::uint32_t format = texture_format::rgba8;
    for (const texture_info& t : module_.textures) {
      if (t.unique_name == module_.samplers[i].texture_name) format = t.format;
    }
    o += "Texture2D<" + TextureElement(format) + "> __t" + std::to_string(i) + " : register(t" + std::to_string(i) + ");\n";
  }
  // One SamplerState per shared state, not per sampler.
  for (std::size_t k = 0; k < states_.size(); ++k) {
    o += "SamplerState __s" + std::to_string(k) + " : register(s" + std::to_string(k) + ");\n";
  }
  for (std::size_t i = 0; i < module_.storages.size(); ++i) {
    o += "RWTexture2D<float4> __u" + std::to_string(i) + " : register(u" + std::to_string(i) + ");\n";
  }
}

// Members with a user semantic get the Vulkan location that the same semantic has everywhere.
void codegen_hlsl::print_struct(const struct_decl& s, std::string& o) {
  o += "struct " + s.name + "\n{\n";
  for (const auto& m : s.members) {
    o += "  ";
    // System semantics get no location; every user semantic does, through location_of.
    if (!m.semantic.empty() && !IsSystemSemantic(m.semantic))
      o += "[[vk::location(" + std::to_string(location_of(m.semantic)) + ")]] ";
    o += m.qualifiers + hlsl_type_name(m.ty) + " " + m.name;
    if (m.array_length > 0) o += "[" + std::to_string(m.array_length) + "]";
    if (!m.semantic.empty()) o += " : " + m.semantic;
    o += ";\n";
  }
  o += "};\n";
}

// A function's return type, name and parameters. A sampler parameter becomes its texture and its
// sampler state; the entry point's parameters with user semantics get their Vulkan locations.
void codegen_hlsl::print_function_head(const function_decl& f, bool is_entry, std::string& o) {
  o += f.attributes + hlsl_type_name(f.return_type) + " " + f.name + "(";
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    const param_decl& prm = f.params[i];
    if (i) o += ", ";
    // A sampler parameter is split into a texture and a state, matching the "_t"/"_s" names that
    // sampler_pair prints at call sites.
    if (prm.is_sampler) {
      o += "Texture2D<float4> " + prm.name + "_t, SamplerState " + prm.name + "_s";
      continue;
    }
    std::string semantic = prm.semantic;
    // VPOS in either spelling becomes SV_Position.
    if (semantic == "VPOS" || semantic == "vpos") semantic = "SV_Position";
    // Only the entry point's parameters get locations; other functions keep their semantics
    // without one.
    if (is_entry && !semantic.empty() && !IsSystemSemantic(semantic))
      o += "[[vk::location(" + std::to_string(location_of(semantic)) + ")]] ";
    o += prm.qualifiers + hlsl_type_name(prm.ty) + " " + prm.name;
    if (prm.array_length > 0) o += "[" + std::to_string(prm.array_length) + "]";
    if (!semantic.empty()) o += " : " + semantic;
  }
  o += ")";
  if (!f.return_semantic.empty()) o += " : " + f.return_semantic;
  o += "\n";
}

bool codegen_hlsl::compile_entry(const std::string& name, std::string& code, std::string&, std::string& messages) {
  // Produces HLSL text only. The third argument is not touched, and any error is appended to
  // `messages`.
  return entry_hlsl(name, code, &messages);
}

}  // namespace fxkit
