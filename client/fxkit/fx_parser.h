#pragma once

// The effect-language parser: reads preprocessed text (with its "#line" and "#pragma" lines) and
// hands declarations, textures, samplers, uniforms and techniques to a generator. The first error
// ends the parse; messages read "file(line, column): error: text", one per line.

#include <cstdint>
#include <string>

#include "client/fxkit/fx_codegen.h"

namespace fxkit {

class parser {
 public:
  // Blocks, parentheses and casts nested in each other.
  static constexpr int kMaxNesting = 128;
  // The height of one expression's tree (a chain "a + b + c" is as tall as it has operators).
  // Generated code keeps this nesting, and the bytecode compiler's stack must survive it.
  static constexpr std::uint32_t kMaxExpressionDepth = 256;

  bool parse(const std::string& text, codegen& gen);
  const std::string& errors() const { return errors_; }

 private:
  std::string errors_;
};

}  // namespace fxkit
