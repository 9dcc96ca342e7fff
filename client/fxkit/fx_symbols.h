#pragma once

// The names an effect declares, scope by scope: what each one is, how the generated code spells
// it and, for a constant the parser could fold, its value. The global scope keys a name by the
// namespaces it was declared in ("a::b::name"); function bodies, blocks and loops open scopes of
// plain names above it.

#include <map>
#include <string>
#include <vector>

#include "client/fxkit/fx_module.h"

namespace fxkit {

struct symbol {
  enum kind_t { variable, constant, uniform, texture, sampler, storage, function, structure };
  kind_t kind = variable;
  std::string hlsl;
  type ty;
  // Textures, samplers and storages: their place in the module; -2 for a sampler parameter.
  int index = -1;
  int param = -1;  // a parameter of the function being read: its place in the list
  bool has_value = false;
  std::vector<double> value;
};

class symbol_table {
 public:
  symbol_table() { scopes_.emplace_back(); }

  void open_scope() { scopes_.emplace_back(); }
  void close_scope() { scopes_.pop_back(); }
  bool at_global_scope() const { return scopes_.size() == 1; }

  void enter_namespace(const std::string& name) { namespaces_.push_back(name); }
  void leave_namespace() { namespaces_.pop_back(); }
  // "a::b::" inside "namespace a { namespace b {", empty outside any.
  std::string current_prefix() const;

  // A name as written: "::x" is global only; a plain name is looked for in the open scopes, then
  // in the namespaces from the innermost out; "a::x" only in those namespaces.
  const symbol* lookup(const std::string& name) const;
  // The constant or variable the generated code calls `hlsl`, innermost scope first: the folder
  // reads values through it, as expressions carry generated names.
  const symbol* lookup_hlsl(const std::string& hlsl) const;
  // False when the innermost scope has the name already; a function may be declared again (its
  // prototype, then its definition).
  bool declare(const std::string& name, symbol s);

 private:
  std::vector<std::map<std::string, symbol>> scopes_;
  std::vector<std::string> namespaces_;
};

}  // namespace fxkit
