/*
 * Folds an expression tree to constant components held as doubles. fold() dispatches on the node
 * kind to helpers for literals, operators and component lists, and each helper calls fold() again
 * on its operands. A folded_value's base type picks integer or float rules, and a failure at any
 * depth makes the whole expression non-constant. store_constant then converts the doubles into the
 * 32-bit storage of a constant.
 */
#include "client/fxkit/fx_fold.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "client/fxkit/fx_lexer.h"

namespace fxkit {

namespace {

bool IsFloatBase(type::base_t b) { return b == type::t_float || b == type::t_min16float; }

// A literal is read as a float only when the parser typed it float. Otherwise an integer parse
// picks int or uint from the suffix, so "7u" folds to t_uint 7 and the character 'A' folds to
// t_int 65.
bool FoldLiteral(const expr& e, folded_value& out) {
  const std::string& s = e.text;
  if (s == "true" || s == "false") {
    out.base = type::t_bool;
    out.v = {s == "true" ? 1.0 : 0.0};
    return true;
  }
  std::uint64_t iv = 0;
  bool u = false;
  double fv = 0;
  if (e.ty.base == type::t_float && parse_float_literal(s, fv)) {
    out.base = type::t_float;
    out.v = {fv};
    return true;
  }
  if (parse_int_literal(s, iv, u)) {
    out.base = u ? type::t_uint : type::t_int;
    out.v = {static_cast<double>(iv)};
    return true;
  }
  return false;
}

bool FoldUnary(const expr& e, const symbol_table& symbols, folded_value& out) {
  if (!fold(*e.args[0], symbols, out)) return false;
  // Each component is changed in place. "~" keeps a uint within 32 bits, so ~0u gives 4294967295,
  // while ~5 as an int gives -6.
  for (double& d : out.v) {
    if (e.text == "-") d = -d;
    else if (e.text == "!") d = d == 0 ? 1 : 0;
    else if (e.text == "~") d = static_cast<double>(~static_cast<std::int64_t>(d) & (out.base == type::t_uint ? 0xFFFFFFFFll : -1ll));
    else if (e.text != "+") return false;
  }
  if (e.text == "!") out.base = type::t_bool;
  return true;
}

// One component of "x op y"; false for an operator the folder does not compute or an integer
// division by zero.
bool FoldBinaryComponent(const std::string& op, bool fl, double x, double y, double& r) {
  if (op == "+") r = x + y;
  else if (op == "-") r = x - y;
  else if (op == "*") r = x * y;
  else if (op == "/") {
    // Integer division truncates toward zero, so 7/2 gives 3 and -7/2 gives -3.
    if (!fl && y == 0) return false;
    r = fl ? x / y : std::trunc(x / y);
  } else if (op == "%") {
    if (y == 0) return false;
    // fmod keeps the dividend's sign for both kinds, so -7 % 2 folds to -1.
    r = std::fmod(x, y);
  } else if (op == "<") r = x < y;
  else if (op == ">") r = x > y;
  else if (op == "<=") r = x <= y;
  else if (op == ">=") r = x >= y;
  else if (op == "==") r = x == y;
  else if (op == "!=") r = x != y;
  else if (op == "&&") r = x != 0 && y != 0;
  else if (op == "||") r = x != 0 || y != 0;
  else if (op == "<<" || op == ">>" || op == "&" || op == "|" || op == "^") {
    if (fl) return false;
    auto xi = static_cast<std::int64_t>(x), yi = static_cast<std::int64_t>(y);
    // The shift count is masked to its low five bits, so 1 << 33 folds to 2.
    r = static_cast<double>(op == "<<" ? (xi << (yi & 31)) : op == ">>" ? (xi >> (yi & 31)) : op == "&" ? (xi & yi) : op == "|" ? (xi | yi) : (xi ^ yi));
  } else return false;
  return true;
}

// A scalar operand applies to every component of the other.
bool FoldBinary(const expr& e, const symbol_table& symbols, folded_value& out) {
  folded_value a, b;
  if (!fold(*e.args[0], symbols, a) || !fold(*e.args[1], symbols, b)) return false;
  // The operands must be the same size, or one must be a scalar that is broadcast. float2(1, 2) *
  // 3 gives n = 2 and {3, 6}; a float2 with a float3 fails.
  const std::size_t n = std::max(a.v.size(), b.v.size());
  if ((a.v.size() != n && a.v.size() != 1) || (b.v.size() != n && b.v.size() != 1)) return false;
  const bool fl = IsFloatBase(a.base) || IsFloatBase(b.base);
  // Float wins over uint, and uint wins over int. Comparisons are computed under these rules, and
  // only afterwards is the result relabelled bool.
  out.base = fl ? type::t_float : (a.base == type::t_uint || b.base == type::t_uint ? type::t_uint : type::t_int);
  out.v.resize(n);
  const std::string& op = e.text;
  for (std::size_t i = 0; i < n; ++i) {
    double x = a.v[a.v.size() == 1 ? 0 : i], y = b.v[b.v.size() == 1 ? 0 : i];
    if (!FoldBinaryComponent(op, fl, x, y, out.v[i])) return false;
  }
  static const std::set<std::string> cmp = {"<", ">", "<=", ">=", "==", "!=", "&&", "||"};
  if (cmp.count(op)) out.base = type::t_bool;
  return true;
}

// Constructors, casts and initialiser lists: the arguments' components in a row; a single value
// fills a constructed vector, a cast drops what its type has no room for.
bool FoldComponents(const expr& e, const symbol_table& symbols, folded_value& out) {
  out.v.clear();
  out.base = type::t_int;
  bool any_float = false;
  for (const auto& a : e.args) {
    folded_value c;
    if (!fold(*a, symbols, c)) return false;
    any_float |= IsFloatBase(c.base);
    out.v.insert(out.v.end(), c.v.begin(), c.v.end());
  }
  // An initialiser list keeps every component, with no count check and no conversion.
  if (e.kind == expr::init_list) {
    out.base = any_float ? type::t_float : type::t_int;
    return true;
  }
  out.base = e.ty.base;
  const std::size_t n = e.ty.components();
  // float3(0.5) becomes {0.5, 0.5, 0.5}. The cast (int2)float4(1.7, 2, 3, 4) is cut to {1.7, 2}
  // and then truncated to {1, 2}. Any other size mismatch fails.
  if (out.v.size() == 1 && n > 1) out.v.assign(n, out.v[0]);
  if (e.kind == expr::cast && out.v.size() > n) out.v.resize(n);
  if (out.v.size() != n) return false;
  for (double& d : out.v) {
    if (e.ty.base == type::t_bool) d = d != 0 ? 1 : 0;
    else if (e.ty.is_integral()) d = std::trunc(d);
  }
  return true;
}

}  // namespace

bool fold(const expr& e, const symbol_table& symbols, folded_value& out) {
  switch (e.kind) {
    case expr::literal:
      return FoldLiteral(e, out);
    case expr::ident: {
      const symbol* s = symbols.lookup_hlsl(e.text);
      // A name folds only when its symbol carries a value.
      if (!s || !s->has_value) return false;
      out.base = s->ty.base;
      out.v = s->value;
      return true;
    }
    case expr::unary:
      return FoldUnary(e, symbols, out);
    case expr::binary:
      return FoldBinary(e, symbols, out);
    case expr::ternary: {
      folded_value c;
      // The condition must be a scalar. Only the chosen branch is folded, so the other branch may
      // be non-constant.
      if (!fold(*e.args[0], symbols, c) || c.v.size() != 1) return false;
      return fold(*e.args[c.v[0] != 0 ? 1 : 2], symbols, out);
    }
    case expr::construct:
    case expr::cast:
    case expr::init_list:
      return FoldComponents(e, symbols, out);
    default:
      return false;
  }
}

void store_constant(const type& t, const folded_value& v, constant& c) {
  // At most 16 components are stored, which is the capacity of a constant.
  for (std::size_t i = 0; i < v.v.size() && i < 16; ++i) {
    double d = v.v[i];
    // Signed integers saturate, so 3e9 stored as an int gives 2147483647. Unsigned values wrap
    // through int64, so -1 becomes 4294967295. Floats are tested first because is_signed also
    // covers them.
    if (t.is_floating()) c.as_float[i] = static_cast<float>(d);
    else if (t.base == type::t_bool) c.as_uint[i] = d != 0 ? 1u : 0u;
    else if (t.is_signed()) c.as_int[i] = static_cast<std::int32_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
    else c.as_uint[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(d)));
  }
}

}  // namespace fxkit
