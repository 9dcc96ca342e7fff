// Scene-cut test in one group: the mean matching cost of the forward flow and the mean luma
// difference of the coarse levels over a fixed grid. Either a very poor match, or a poor match
// together with a large change of brightness, means the two pictures show different scenes.

#include "frame_gen.hlsli"

Texture2D<float2> texA : register(t0);
Texture2D<float2> texB : register(t1);
Texture2D<float4> texFlow : register(t2);
RWByteAddressBuffer outScene : register(u0);
FLOW_PARAMS;

static const uint kGridX = 64, kGridY = 36, kThreads = 256;
groupshared float costs[kThreads];
groupshared float diffs[kThreads];

int2 TexelOf(float2 uv, uint2 dims) { return min(int2(uv * float2(dims)), int2(dims) - 1); }

[numthreads(256, 1, 1)]
void main(uint3 gid : SV_GroupThreadID) {
  const uint thread = gid.x;
  uint lumaW, lumaH, flowW, flowH;
  texA.GetDimensions(lumaW, lumaH);
  texFlow.GetDimensions(flowW, flowH);
  float cost = 0.0, diff = 0.0;
  for (uint i = thread; i < kGridX * kGridY; i += kThreads) {
    const float2 uv = (float2(i % kGridX, i / kGridX) + 0.5) / float2(kGridX, kGridY);
    cost += texFlow.Load(int3(TexelOf(uv, uint2(flowW, flowH)), 0)).z;
    const int2 q = TexelOf(uv, uint2(lumaW, lumaH));
    diff += abs(texA.Load(int3(q, 0)).x - texB.Load(int3(q, 0)).x);
  }
  costs[thread] = cost;
  diffs[thread] = diff;
  GroupMemoryBarrierWithGroupSync();
  for (uint half = kThreads / 2; half > 0; half >>= 1) {
    if (thread < half) {
      costs[thread] += costs[thread + half];
      diffs[thread] += diffs[thread + half];
    }
    GroupMemoryBarrierWithGroupSync();
  }
  if (thread == 0) {
    const float sc = costs[0], sd = diffs[0];
    const bool cut = cutEnabled != 0 && (sc > 207.36 || (sc > 115.2 && sd > 414.72));
    const float points = float(kGridX * kGridY);
    outScene.Store3(0, uint3(cut ? 1u : 0u, asuint(sc / points), asuint(sd / points)));
  }
}
