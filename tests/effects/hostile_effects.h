#pragma once

// Effect sources shaped to make the shader compiler's work grow without end, shared by the kit's
// and the chain's tests.

#include <string>

namespace orvane::hostile_effects {

inline const std::string kHead = "#include \"common.fxh\"\n";
inline const std::string kTechnique = "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n";

// `levels` functions, each calling the one below twice: the compiler inlines 2^levels copies.
inline std::string Doubling(int levels) {
  std::string s = kHead + "float f1(float x) { return x * 1.5 + 0.25; }\n";
  for (int i = 2; i <= levels; ++i) {
    s += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) + f" +
         std::to_string(i - 1) + "(x * 0.5); }\n";
  }
  return s + "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return f" +
         std::to_string(levels) + "(uv.x); }\n" + kTechnique;
}

// `count` functions, each calling the one before once: a chain as long as the file allows, which
// the kit must follow without a frame of its own stack per call.
inline std::string CallChain(int count) {
  std::string s = kHead + "float f0(float x) { return x; }\n";
  s.reserve(s.size() + static_cast<std::size_t>(count) * 40);
  for (int i = 1; i < count; ++i) {
    s += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x); }\n";
  }
  return s + "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return f" +
         std::to_string(count - 1) + "(uv.x); }\n" + kTechnique;
}

// A loop bound that becomes the constant `trips` only once the calls are inlined: a parameter
// passed on in an expression, which the kit folds as the compiler does.
inline std::string HiddenBound(int trips) {
  return kHead +
         "float Heavy(float v, int n) { [unroll] for (int i = 0; i < n; i++) v = v * 0.99 + sin(v + i); return v; }\n"
         "float Twice(float v, int n) { return Heavy(v, n * 2); }\n"
         "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return Twice(uv.x, " +
         std::to_string(trips / 2) + "); }\n" + kTechnique;
}

}  // namespace orvane::hostile_effects
