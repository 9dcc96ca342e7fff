#pragma once

// The parsed form of an effect's code (structs, functions, global constants), kept close to the
// source so that a generator can print it back in a shading language. Names are already resolved:
// `name` fields hold the generated-code spelling (namespaces joined by "__").

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/fxkit/fx_module.h"

namespace fxkit {

struct expr;
using expr_ptr = std::unique_ptr<expr>;

struct expr {
  enum kind_t : std::uint8_t {
    literal,    // text: the spelling to print
    ident,      // text: variable name; sampler >= 0 when it names a sampler (global or parameter)
    unary,      // text: operator; args[0]
    postfix,    // text: "++" or "--"; args[0]
    binary,     // text: operator; args[0], args[1]
    assign,     // text: operator; args[0], args[1]
    ternary,    // args[0] ? args[1] : args[2]
    call,       // text: function name; args
    construct,  // ty: the type; args
    member,     // text: member or swizzle; args[0]
    index,      // args[0][args[1]]
    cast,       // ty; args[0]
    init_list,  // { args }
    sequence,   // args joined by ','
  };
  kind_t kind = literal;
  std::string text;
  type ty;
  std::vector<expr_ptr> args;
  // For sampler names: the global sampler index, or -2 for a sampler parameter.
  int sampler = -1;
  int storage = -1;  // global storage index for storage names
  std::uint32_t line = 0;
  std::uint32_t height = 1;  // the longest path down to a leaf; the parser bounds it
};

struct declarator {
  std::string name;
  int array_length = 0;  // 0 none, -1 unsized
  std::string semantic;
  expr_ptr init;
};

// One declaration statement or global variable: "static const float3 a = ..., b[2];"
struct var_decl {
  std::string qualifiers;  // printed before the type
  type ty;
  std::vector<declarator> names;
};

struct stmt;
using stmt_ptr = std::unique_ptr<stmt>;

struct switch_case {
  std::vector<expr_ptr> labels;  // empty for "default"
  std::vector<stmt_ptr> body;
};

struct stmt {
  enum kind_t : std::uint8_t {
    block,
    expression,
    declaration,
    if_,
    for_,
    while_,
    do_while,
    switch_,
    return_,
    break_,
    continue_,
    discard,
    empty,
  };
  kind_t kind = empty;
  std::string attributes;  // "[unroll] " and the like, printed before the statement
  std::vector<stmt_ptr> body;  // block: statements; if: then, else; loops: the body
  expr_ptr cond;
  expr_ptr value;     // expression statement, return value, for increment
  stmt_ptr init;      // for initialiser
  std::unique_ptr<var_decl> decl;
  std::vector<switch_case> cases;
};

struct param_decl {
  std::string qualifiers;  // in, out, inout, interpolation modifiers
  type ty;
  std::string name;
  int array_length = 0;
  std::string semantic;
  bool is_sampler = false;
};

struct struct_decl {
  std::string name;
  struct member {
    std::string qualifiers;
    type ty;
    std::string name;
    int array_length = 0;
    std::string semantic;
  };
  std::vector<member> members;
};

struct function_decl {
  std::string attributes;
  type return_type;
  std::string name;
  std::vector<param_decl> params;
  std::string return_semantic;
  stmt_ptr body;
  std::set<std::string> calls;             // names of called user functions
  std::set<std::uint32_t> samplers_used;   // global sampler indexes named in the body
  std::set<std::uint32_t> storages_used;
};

struct global_decl {
  enum kind_t : std::uint8_t { structure_kind, function_kind, variable_kind };
  kind_t kind = variable_kind;
  std::unique_ptr<struct_decl> structure_decl;
  std::unique_ptr<function_decl> function;
  std::unique_ptr<var_decl> variable;
  std::set<std::string> calls;  // a variable's: the user functions its initialiser calls
};

}  // namespace fxkit
