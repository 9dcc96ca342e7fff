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

}  // namespace orvane::hostile_effects
