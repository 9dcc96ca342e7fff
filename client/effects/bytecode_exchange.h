#pragma once

// What the client and its shader compiler program (quillon-shader-compiler, beside the client)
// exchange over the program's standard input and output: 32-bit little-endian numbers and
// length-prefixed byte strings. A request starts with its kind.
//
// kExchangeShaders: entry points already in HLSL, so that the compiler's start (most of a small
// shader's compile) is paid once for all: their count, then for each the stage (the kit's shader
// type), optimise (0 or 1), the name and the HLSL text. The answer holds, for each entry point in
// turn, success (0 or 1), the compiler's messages and the SPIR-V bytes; it ends after the first
// that failed.
//
// kExchangeEffect: a whole effect file, front end included (client/effects/effect_front_end.h):
// the file's path, the count of include folders and each, the picture's width and height. The
// answer is the error text (empty on success), then on success the bytes of the effect's own
// textures (low and high 32 bits), the module, the count of entry points and for each its name
// and SPIR-V bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr char kShaderCompilerProgram[] = "quillon-shader-compiler";
inline constexpr std::uint32_t kExchangeShaders = 1;
inline constexpr std::uint32_t kExchangeEffect = 2;
// Neither side reads more than this from the other.
inline constexpr std::size_t kMaxShaderExchangeBytes = 64u << 20;

inline void PutExchangeNumber(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void PutExchangeBytes(std::string& out, std::string_view bytes) {
  PutExchangeNumber(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

inline bool TakeExchangeNumber(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

inline bool TakeExchangeBytes(std::string_view& in, std::string& bytes) {
  std::uint32_t n = 0;
  if (!TakeExchangeNumber(in, n) || in.size() < n) return false;
  bytes.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

}  // namespace orvane
