#pragma once

// Constant folding: the value of an expression the parser needs before any code runs (array and
// texture sizes, annotation and uniform initial values, pass states, the value of a "const"
// declaration). Integer or float arithmetic follows the operands' types as the shading language
// does; anything the folder cannot compute (a call, a variable without a known value, a division
// by integer zero) is "not constant" rather than an error of its own.

#include <vector>

#include "client/fxkit/fx_ast.h"
#include "client/fxkit/fx_module.h"
#include "client/fxkit/fx_symbols.h"

namespace fxkit {

// A constant's components with the base type that decides integer or float arithmetic.
struct folded_value {
  type::base_t base = type::t_int;
  std::vector<double> v;
};

// False when `e` is not a constant expression; names are read through `symbols`.
bool fold(const expr& e, const symbol_table& symbols, folded_value& out);

// Stores a folded value's components in the representation of `t`'s base type.
void store_constant(const type& t, const folded_value& v, constant& c);

}  // namespace fxkit
