// The decoder's hardware optical flow (vectors in 1/32 pixel of the decoded picture, an 8-bit
// cost) as a level-0 flow texture.

#include "frame_gen.hlsli"

Texture2D<int2> texHwFlow : register(t0);
Texture2D<uint> texHwCost : register(t1);
FLOW_UAV(outFlow);
FLOW_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int2 q = min(int2(id.xy * srcSize / size), int2(srcSize) - 1);
  const float2 v = float2(texHwFlow.Load(int3(q, 0))) * (lambda / 32.0);
  const float cost = float(texHwCost.Load(int3(q, 0))) * costScale;
  outFlow[id.xy] = float4(v, cost, 1.0);
}
