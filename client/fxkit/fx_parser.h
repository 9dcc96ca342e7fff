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
  // What one entry point may hand the shader compiler: operations (the tree's expressions and
  // statements) counted after every call is inlined and every [unroll] loop unrolled, as the
  // compiler's optimiser does. Its time grows faster than the count (14 levels of a function calling
  // the one below twice never finished), so the count, not the file's length, bounds the compile:
  // at this limit the slowest shapes measured (unrolled loops, doubling calls, long chains of
  // branches) compile in about two seconds on a busy machine. The effect's entry points together
  // may have four times as much.
  static constexpr double kMaxShaderOperations = 10000;
  static constexpr double kMaxEffectOperations = 4 * kMaxShaderOperations;
  // An [unroll] loop is counted at the most trips its bounds allow once the compiler has folded
  // them (constants, locals that keep their value, helpers that return a constant, parameters at
  // the widest constants the calls pass, the counters of the loops around it, and arithmetic on
  // these in 32 bits). One whose bound is known only when the shader runs, or that never ends, is
  // refused unless "[unroll(N)]" says how far to unroll it. One the kit cannot read counts as this
  // many trips: the compiler unrolls it under its limits of time and memory.
  static constexpr double kUncountedUnrollTrips = 32;

  bool parse(const std::string& text, codegen& gen);
  const std::string& errors() const { return errors_; }

 private:
  std::string errors_;
};

}  // namespace fxkit
