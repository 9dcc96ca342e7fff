// One further pyramid level: a weighted 2 x 2 mean, so unreliable texels do not smear into the
// coarser levels; the weight carries on as the mean weight.

#include "frame_gen.hlsli"

Texture2D<float2> texA : register(t0);
LUMA_UAV(outLuma);
FLOW_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int2 last = int2(srcSize) - 1;
  const int2 base = int2(id.xy) * 2;
  float weights = 0.0, weighted = 0.0, plain = 0.0;
  [unroll] for (int dy = 0; dy < 2; ++dy) {
    [unroll] for (int dx = 0; dx < 2; ++dx) {
      const float2 texel = texA.Load(int3(clamp(base + int2(dx, dy), 0, last), 0));
      weights += texel.y;
      weighted += texel.x * texel.y;
      plain += texel.x;
    }
  }
  const float luma = weights > 0.01 ? weighted / weights : plain * 0.25;
  outLuma[id.xy] = float2(luma, weights * 0.25);
}
