/*
 * Stores and resolves effect names on a stack of scopes whose bottom entry is the global scope,
 * where names are keyed with their namespace path. declare adds the current namespace prefix only
 * at global scope, and lookup searches the open inner scopes first, then the namespace prefixes
 * from the innermost outward.
 */
#include "client/fxkit/fx_symbols.h"

namespace fxkit {

std::string symbol_table::current_prefix() const {
  std::string s;
  for (const auto& n : namespaces_) s += n + "::";
  return s;
}

const symbol* symbol_table::lookup(const std::string& name) const {
  // A leading "::" skips both searches: the rest of the name is looked up, without any prefix, in
  // the global scope only.
  if (name.rfind("::", 0) == 0) {
    auto it = scopes_[0].find(name.substr(2));
    return it == scopes_[0].end() ? nullptr : &it->second;
  }
  if (name.find("::") == std::string::npos) {
    for (std::size_t i = scopes_.size(); i-- > 1;) {
      auto it = scopes_[i].find(name);
      if (it != scopes_[i].end()) return &it->second;
    }
  }
  // Tries prefixes from the full namespace path down to none. Inside a::b, "x" is tried as
  // "a::b::x", then "a::x", then "x". A qualified name such as "a::x" skips the scope loop and is
  // only looked for here.
  for (std::size_t n = namespaces_.size() + 1; n-- > 0;) {
    std::string prefix;
    for (std::size_t k = 0; k < n; ++k) prefix += namespaces_[k] + "::";
    auto it = scopes_[0].find(prefix + name);
    if (it != scopes_[0].end()) return &it->second;
  }
  return nullptr;
}

const symbol* symbol_table::lookup_hlsl(const std::string& hlsl) const {
  for (std::size_t i = scopes_.size(); i-- > 0;) {
    for (const auto& [k, s] : scopes_[i]) {
      if (s.hlsl == hlsl && (s.kind == symbol::constant || s.kind == symbol::variable)) return &s;
    }
  }
  return nullptr;
}

bool symbol_table::declare(const std::string& name, symbol s) {
  auto& scope = scopes_.back();
  const std::string key = at_global_scope() ? current_prefix() + name : name;
  auto it = scope.find(key);
  // A repeated function declaration overwrites the earlier entry. Any other repeat in the same
  // scope is refused, and the existing symbol is kept.
  if (it != scope.end() && !(it->second.kind == symbol::function && s.kind == symbol::function)) return false;
  scope[key] = std::move(s);
  return true;
}

}  // namespace fxkit
