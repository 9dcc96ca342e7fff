#pragma once

// The effect-language parser: reads preprocessed text (with its "#line" and "#pragma" lines) and
// hands declarations, textures, samplers, uniforms and techniques to a generator. The first error
// ends the parse; messages read "file(line, column): error: text", one per line.

#include <string>

#include "client/fxkit/fx_codegen.h"

namespace fxkit {

class parser {
 public:
  static constexpr int kMaxNesting = 128;

  bool parse(const std::string& text, codegen& gen);
  const std::string& errors() const { return errors_; }

 private:
  std::string errors_;
};

}  // namespace fxkit
