// Block matching at one pyramid level: a sparse 13-tap template of A compared with B displaced by
// a candidate vector, mean-free so that a fade does not look like motion. The top level tries
// every vector within 4 texels; lower levels start from the coarser result and its neighbours,
// then every level refines in steps of 1, 1/2 and 1/4 texel. The smoothness term keeps flat areas
// from wandering.

#include "frame_gen.hlsli"

SamplerState sampLinear : register(s0);
Texture2D<float2> texA : register(t0);
Texture2D<float2> texB : register(t1);
Texture2D<float4> texFlow : register(t2);
FLOW_UAV(outFlow);
FLOW_PARAMS;

static const int kTaps = 13;
static const int2 kOffsets[kTaps] = {int2(0, 0),   int2(-2, 0),  int2(2, 0),  int2(0, -2), int2(0, 2),
                                     int2(-1, -1), int2(1, -1),  int2(-1, 1), int2(1, 1),  int2(-2, -2),
                                     int2(2, -2),  int2(-2, 2),  int2(2, 2)};
static const float kNoMatch = 0.35;

struct Template {
  float luma[kTaps];
  float weight[kTaps];
};

// The matching cost of v and the summed weight of the taps it used.
float Cost(Template a, float2 centre, float2 v, float2 invSize, out float weight) {
  float b[kTaps], w[kTaps];
  float sumW = 0.0, sumA = 0.0, sumB = 0.0;
  [unroll] for (int i = 0; i < kTaps; ++i) {
    const float2 texel = texB.SampleLevel(sampLinear, (centre + v + float2(kOffsets[i])) * invSize, 0);
    b[i] = texel.x;
    w[i] = a.weight[i] * texel.y;
    sumW += w[i];
    sumA += w[i] * a.luma[i];
    sumB += w[i] * texel.x;
  }
  weight = sumW;
  if (sumW < 0.5) return kNoMatch;
  const float mA = sumA / sumW, mB = sumB / sumW;
  float diff = 0.0;
  [unroll] for (int j = 0; j < kTaps; ++j) diff += w[j] * abs((a.luma[j] - mA) - (b[j] - mB));
  const float c = diff / sumW + 0.25 * abs(mA - mB);
  return kNoMatch + saturate(sumW / 3.0) * (c - kNoMatch);
}

struct Best {
  float2 v;
  float total;
  float cost;
  float weight;
};

void Try(inout Best best, Template a, float2 centre, float2 invSize, float2 v, float penalty) {
  float weight;
  const float c = Cost(a, centre, v, invSize, weight);
  const float total = c + penalty;
  if (total < best.total) {
    best.v = v;
    best.total = total;
    best.cost = c;
    best.weight = weight;
  }
}

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int2 p = int2(id.xy);
  const int2 last = int2(size) - 1;
  const float2 invSize = 1.0 / float2(size);
  const float2 centre = float2(p) + 0.5;

  Template a;
  [unroll] for (int i = 0; i < kTaps; ++i) {
    const float2 texel = texA.Load(int3(clamp(p + kOffsets[i], 0, last), 0));
    a.luma[i] = texel.x;
    a.weight[i] = texel.y;
  }

  Best best;
  best.v = float2(0.0, 0.0);
  best.total = 1e9;
  best.cost = kNoMatch;
  best.weight = 0.0;
  float2 prediction = float2(0.0, 0.0);
  if (isTop != 0) {
    for (int y = -4; y <= 4; ++y) {
      for (int x = -4; x <= 4; ++x) {
        const float2 v = float2(x, y);
        Try(best, a, centre, invSize, v, lambda * 0.25 * length(v));
      }
    }
  } else {
    const float2 coarse = centre * 0.5;
    const float2 invSrc = 1.0 / float2(srcSize);
    prediction = 2.0 * texFlow.SampleLevel(sampLinear, coarse * invSrc, 0).xy;
    Try(best, a, centre, invSize, prediction, 0.0);
    const float2 around[4] = {float2(-1, 0), float2(1, 0), float2(0, -1), float2(0, 1)};
    [unroll] for (int k = 0; k < 4; ++k) {
      const float2 v = 2.0 * texFlow.SampleLevel(sampLinear, (coarse + around[k]) * invSrc, 0).xy;
      Try(best, a, centre, invSize, v, lambda * length(v - prediction));
    }
  }

  const float2 steps[8] = {float2(-1, 0), float2(1, 0),  float2(0, -1), float2(0, 1),
                           float2(-1, -1), float2(1, -1), float2(-1, 1), float2(1, 1)};
  float step = 1.0;
  for (int round = 0; round < 3; ++round) {
    const float2 from = best.v;
    [unroll] for (int k = 0; k < 8; ++k) {
      const float2 v = from + steps[k] * step;
      Try(best, a, centre, invSize, v, lambda * length(v - prediction));
    }
    step *= 0.5;
  }

  const float confidence = saturate(best.weight / 3.0);
  outFlow[id.xy] = float4(best.v, confidence > 0.0 ? best.cost : 0.0, confidence);
}
