// The flow at phase t: for each in-between texel the candidate vector (from the forward and the
// negated backward flow, followed to a fixed point, and from four neighbours) whose two ends agree
// best with both flows and whose luma matches best. Its two consistencies go along as the
// per-side confidences the interpolation blends with.

#include "frame_gen.hlsli"

SamplerState sampLinear : register(s0);
Texture2D<float2> lumPrev : register(t0);
Texture2D<float2> lumCur : register(t1);
Texture2D<float4> texF01 : register(t2);
Texture2D<float4> texF10 : register(t3);
FLOW_UAV(outMid);
PICTURE_PARAMS;

float2 F01(float2 q) { return texF01.SampleLevel(sampLinear, q * invFlowSize, 0).xy; }
float2 F10(float2 q) { return texF10.SampleLevel(sampLinear, q * invFlowSize, 0).xy; }

struct Best {
  float2 v;
  float cost;
  float cA, cB;
};

void Try(inout Best best, float2 p, float2 v) {
  const float s = 1.0 + 0.12 * length(v);
  const float2 ea = F01(p - t * v) - v;
  const float2 eb = F10(p + (1.0 - t) * v) + v;
  const float cA = exp(-dot(ea, ea) / (s * s));
  const float cB = exp(-dot(eb, eb) / (s * s));
  const float2 offsets[5] = {float2(0, 0), float2(-1.5, -1.5), float2(1.5, -1.5), float2(-1.5, 1.5),
                             float2(1.5, 1.5)};
  float sum = 0.0, weights = 0.0;
  [unroll] for (int i = 0; i < 5; ++i) {
    const float2 a = lumPrev.SampleLevel(sampLinear, (p - t * v + offsets[i]) * invFlowSize, 0);
    const float2 b = lumCur.SampleLevel(sampLinear, (p + (1.0 - t) * v + offsets[i]) * invFlowSize, 0);
    const float w = a.y * b.y;
    sum += w * abs(a.x - b.x);
    weights += w;
  }
  const float e = weights > 0.25 ? sum / weights : 0.0;
  const float cost = cA * cB * e + 0.1 * (2.0 - cA - cB);
  if (cost < best.cost) {
    best.v = v;
    best.cost = cost;
    best.cA = cA;
    best.cB = cB;
  }
}

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const float2 p = float2(id.xy) + 0.5;
  Best best;
  best.v = float2(0.0, 0.0);
  best.cost = 1e9;
  best.cA = 0.0;
  best.cB = 0.0;

  float2 forward = F01(p);
  [unroll] for (int i = 0; i < 2; ++i) forward = F01(p - t * forward);
  Try(best, p, forward);
  float2 backward = -F10(p);
  [unroll] for (int j = 0; j < 2; ++j) backward = -F10(p + (1.0 - t) * backward);
  Try(best, p, backward);
  Try(best, p, F01(p));
  Try(best, p, -F10(p));
  const float2 around[4] = {float2(-6, 0), float2(6, 0), float2(0, -6), float2(0, 6)};
  [unroll] for (int k = 0; k < 4; ++k) {
    Try(best, p, F01(p + around[k]));
    Try(best, p, -F10(p + around[k]));
  }
  outMid[id.xy] = float4(best.v, best.cA, best.cB);
}
