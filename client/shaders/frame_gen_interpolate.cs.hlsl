// The picture at phase t between the previous and the current one: both pictures fetched along
// the in-between flow and blended by how consistent the flow was from each side. Where the flow
// is poor, after a scene cut, and where pixels have been static for long, the nearer real picture
// shows instead, so fixed overlays stay sharp.

#include "frame_gen.hlsli"

SamplerState sampLinear : register(s0);
Texture2D<float4> texPrev : register(t0);
Texture2D<float4> texCur : register(t1);
Texture2D<float4> texMid : register(t2);
Texture2D<float> texStatic : register(t3);
ByteAddressBuffer scene : register(t4);
OUTPUT_UAV(outFrame);
PICTURE_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const float2 uv = (float2(id.xy) + 0.5) / float2(size);
  const float3 fallback =
      t < 0.5 ? texPrev.SampleLevel(sampLinear, uv, 0).rgb : texCur.SampleLevel(sampLinear, uv, 0).rgb;
  if (scene.Load(0) != 0) {
    outFrame[id.xy] = float4(fallback, 1.0);
    return;
  }
  const float4 m = texMid.SampleLevel(sampLinear, uv, 0);
  const float2 d = m.xy * invFlowSize;
  const float2 uvA = uv - t * d, uvB = uv + (1.0 - t) * d;
  const float3 a = texPrev.SampleLevel(sampLinear, uvA, 0).rgb;
  const float3 b = texCur.SampleLevel(sampLinear, uvB, 0).rgb;
  const float wA = m.z * (1.0 - t) * (1.0 - StaticWeight(texStatic.SampleLevel(sampLinear, uvA, 0)));
  const float wB = m.w * t * (1.0 - StaticWeight(texStatic.SampleLevel(sampLinear, uvB, 0)));
  const float3 blend = wA + wB > 0.0001 ? (a * wA + b * wB) / (wA + wB) : fallback;
  const float3 r = fallback + saturate(4.0 * max(m.z, m.w)) * (blend - fallback);

  const int2 p = int2(id.xy);
  const int2 last = int2(size) - 1;
  float around = 0.0;
  [unroll] for (int dy = -1; dy <= 1; ++dy) {
    [unroll] for (int dx = -1; dx <= 1; ++dx) {
      around = max(around, texStatic.Load(int3(clamp(p + int2(dx, dy), 0, last), 0)));
    }
  }
  const float here = texStatic.Load(int3(p, 0));
  const float k = max(StaticWeight(around), saturate((here - 3.0) / 3.0));
  outFrame[id.xy] = float4(r + k * (fallback - r), 1.0);
}
