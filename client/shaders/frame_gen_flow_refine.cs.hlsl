// Edge-aware smoothing of a flow field: neighbours count for more when close, of similar luma,
// well matched and confident, so vectors spread along objects but not across their edges.

#include "frame_gen.hlsli"

Texture2D<float4> texFlowIn : register(t0);
Texture2D<float2> texB : register(t1);
FLOW_UAV(outFlow);
FLOW_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int2 p = int2(id.xy);
  const int2 last = int2(size) - 1;
  const float4 own = texFlowIn.Load(int3(p, 0));
  const float lumaP = texB.Load(int3(p, 0)).x;
  float2 sum = 0.0;
  float weights = 0.0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int2 q = clamp(p + int2(dx, dy), 0, last);
      const float4 flow = texFlowIn.Load(int3(q, 0));
      const float lumaN = texB.Load(int3(q, 0)).x;
      const float w = exp(-float(dx * dx + dy * dy) / 4.0) * exp(-30.0 * abs(lumaN - lumaP)) *
                      exp(-40.0 * flow.z) * (flow.w + 0.02);
      sum += w * flow.xy;
      weights += w;
    }
  }
  const float2 v = weights > 0.000001 ? sum / weights : own.xy;
  outFlow[id.xy] = float4(v, own.z, own.w);
}
