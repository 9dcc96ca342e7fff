// YCbCr planes to RGB, encoded for the target and dithered. Built three ways: plain, with
// debanding (DEBAND) and with deblocking (DEBLOCK); the cleanup works on Y, Cb, Cr before the
// matrix so it treats luma and chroma steps alike.

#include "picture.hlsli"

Texture2D<float4> texY : register(t0);
Texture2D<float4> texUV : register(t1);
SamplerState sampLinear : register(s0);

float3 SamplePlanes(float2 uv) {
  return float3(texY.SampleLevel(sampLinear, uv, 0).r, texUV.SampleLevel(sampLinear, uv, 0).rg);
}

#if DEBAND
// Flat areas that the encoder quantised into steps: a pixel close to the average of four points
// at a random distance and angle takes that average. Two passes, the second twice as far.
float3 DebandPass(float3 c, float2 uv, float2 px, float radius, float2 distSalt, float2 angleSalt,
                  float threshold) {
  float distance = radius * Hash(px + distSalt);
  float angle = 6.28318530718 * Hash(px + angleSalt);
  float2 o = distance * float2(cos(angle), sin(angle)) * srcTexel.xy;
  float3 avg = (SamplePlanes(uv + o) + SamplePlanes(uv - o) + SamplePlanes(uv + float2(-o.y, o.x)) +
                SamplePlanes(uv + float2(o.y, -o.x))) * 0.25;
  float3 r;
  r.x = abs(c.x - avg.x) < threshold ? avg.x : c.x;
  r.y = abs(c.y - avg.y) < threshold ? avg.y : c.y;
  r.z = abs(c.z - avg.z) < threshold ? avg.z : c.z;
  return r;
}
#endif

#if DEBLOCK
// Soften the step across an 8x8 block edge when it is small (a coding artefact, not an edge):
// the step itself below T and the inside of the block flat to T / 2.
float3 DeblockAxis(float3 c, float3 across, float3 inner, float threshold) {
  float3 delta = 0;
  [unroll] for (int i = 0; i < 3; ++i) {
    if (abs(across[i] - c[i]) < threshold && abs(c[i] - inner[i]) < threshold * 0.5)
      delta[i] = (across[i] - c[i]) * 0.25;
  }
  return delta;
}
float3 SampleTexel(float2 p) { return SamplePlanes((p + 0.5) * srcTexel.xy); }
#endif

float4 main(VertexOut i) : SV_Target0 {
  float3 ycc = SamplePlanes(i.uv);
#if DEBAND
  {
    float2 px = i.uv * srcTexel.zw;
    float threshold = 0.002 + 0.02 * cleanupStrength;
    float radius = 8.0 + 16.0 * cleanupStrength;
    ycc = DebandPass(ycc, i.uv, px, radius, float2(17, 3), float2(5, 31), threshold);
    ycc = DebandPass(ycc, i.uv, px, 2.0 * radius, float2(34, 3), float2(5, 62), threshold);
    ycc.x += (Hash(px + frameSeed) - 0.5) * cleanupStrength * (2.0 / 255.0);
  }
#endif
#if DEBLOCK
  {
    float2 p = floor(i.uv * srcTexel.zw);
    float threshold = 0.008 + 0.03 * cleanupStrength;
    float fx = frac(p.x / 8.0);
    float fy = frac(p.y / 8.0);
    float3 c = ycc;
    if (fx == 0.875 || fx == 0.0) {
      float side = fx == 0.0 ? -1.0 : 1.0;
      ycc += DeblockAxis(c, SampleTexel(p + float2(side, 0)), SampleTexel(p - float2(side, 0)), threshold);
    }
    if (fy == 0.875 || fy == 0.0) {
      float side = fy == 0.0 ? -1.0 : 1.0;
      ycc += DeblockAxis(c, SampleTexel(p + float2(0, side)), SampleTexel(p - float2(0, side)), threshold);
    }
  }
#endif
  return Dither(Encode(YcbcrToRgb(ycc), encodeMode), i.position.xy);
}
