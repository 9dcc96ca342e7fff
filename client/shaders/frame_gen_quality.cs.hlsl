// Quality measure: the mean squared RGB error between a generated and a real picture per tile of
// a 32 x 18 grid, one group per tile.

#include "frame_gen.hlsli"

Texture2D<float4> texGen : register(t0);
Texture2D<float4> texTruth : register(t1);
RWByteAddressBuffer outEval : register(u0);
PICTURE_PARAMS;

static const uint kThreads = 64, kColumns = 32, kRows = 18;
groupshared float sums[kThreads];

[numthreads(64, 1, 1)]
void main(uint3 gid : SV_GroupThreadID, uint3 tile : SV_GroupID) {
  const uint thread = gid.x;
  const uint tw = size.x / kColumns, th = size.y / kRows;
  const uint2 origin = tile.xy * uint2(tw, th);
  float sum = 0.0;
  for (uint i = thread; i < tw * th; i += kThreads) {
    const int3 p = int3(origin + uint2(i % tw, i / tw), 0);
    const float3 d = texGen.Load(p).rgb - texTruth.Load(p).rgb;
    sum += dot(d, d) / 3.0;
  }
  sums[thread] = sum;
  GroupMemoryBarrierWithGroupSync();
  for (uint half = kThreads / 2; half > 0; half >>= 1) {
    if (thread < half) sums[thread] += sums[thread + half];
    GroupMemoryBarrierWithGroupSync();
  }
  // A picture smaller than the grid has empty tiles: they count as error-free.
  if (thread == 0) outEval.Store((tile.y * kColumns + tile.x) * 4, asuint(tw * th > 0 ? sums[0] / float(tw * th) : 0.0));
}
