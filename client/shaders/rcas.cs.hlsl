// FSR 1 RCAS: robust contrast-adaptive sharpening. A five-tap cross
//      b
//    d e f
//      h
// is sharpened by a negative lobe on b d f h whose weight is the largest one that keeps the result
// inside the range of the cross (so it never clips or rings), limited to 0.1875 and scaled by the
// sharpness. const0.x is the sharpness as a float (1 strongest, halved per stop).

#include "common.hlsli"

Texture2D<float4> InputTexture : register(t0);
OUTPUT_UAV(OutputTexture);

[[vk::push_constant]] cbuffer Const {
  uint4 const0;
};

static const float kLobeLimit = 0.25 - 1.0 / 16.0;

float3 Rcas(int2 p, int2 maxTexel) {
  float3 b = InputTexture.Load(int3(clamp(p + int2(0, -1), 0, maxTexel), 0)).rgb;
  float3 d = InputTexture.Load(int3(clamp(p + int2(-1, 0), 0, maxTexel), 0)).rgb;
  float3 e = InputTexture.Load(int3(p, 0)).rgb;
  float3 f = InputTexture.Load(int3(clamp(p + int2(1, 0), 0, maxTexel), 0)).rgb;
  float3 h = InputTexture.Load(int3(clamp(p + int2(0, 1), 0, maxTexel), 0)).rgb;

  float3 mn4 = min(min(b, d), min(f, h));
  float3 mx4 = max(max(b, d), max(f, h));
  // The lobe w that brings e + 4 w (neighbours - e) to 0 at the darkest and to 1 at the brightest
  // neighbour; the guards keep black or white crosses from dividing by zero (they get no lobe).
  float3 hitMin = min(mn4, e) / max(4.0 * mx4, 1e-30);
  float3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, -1e-30);
  float3 lobeRgb = max(-hitMin, hitMax);
  float lobe = max(-kLobeLimit, min(max(lobeRgb.r, max(lobeRgb.g, lobeRgb.b)), 0.0)) * asfloat(const0.x);
  return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

[numthreads(64, 1, 1)]
void main(uint3 tid : SV_GroupThreadID, uint3 gid : SV_GroupID) {
  uint w, h;
  InputTexture.GetDimensions(w, h);
  int2 maxTexel = int2(w, h) - 1;
  uint2 p = TileOrigin16(tid.x, gid.xy);
  [unroll] for (int q = 0; q < 4; ++q) {
    uint2 at = p + kTileQuadrants[q];
    if (InsideOutput(OutputTexture, at)) OutputTexture[at] = float4(Rcas(int2(at), maxTexel), 1.0);
  }
}
