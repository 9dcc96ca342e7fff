// Level 0 of the luma pyramid: the decoded luma plane averaged over 2 x 2, with a weight that
// fades out pixels which have been static for long (they carry no motion and would pull the
// search towards zero).

#include "frame_gen.hlsli"

SamplerState sampLinear : register(s0);
Texture2D<float> texY : register(t0);
Texture2D<float> texStill : register(t1);
LUMA_UAV(outLuma);
FLOW_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int2 last = int2(srcSize) - 1;
  const int2 base = int2(id.xy) * 2;
  float sum = 0.0;
  [unroll] for (int dy = 0; dy < 2; ++dy) {
    [unroll] for (int dx = 0; dx < 2; ++dx) {
      sum += texY.Load(int3(clamp(base + int2(dx, dy), 0, last), 0));
    }
  }
  const float still = texStill.SampleLevel(sampLinear, (float2(id.xy) + 0.5) / float2(size), 0);
  outLuma[id.xy] = float2(sum * 0.25, 1.0 - StaticWeight(still));
}
