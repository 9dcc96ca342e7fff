// The picture at phase t after the current one: the current picture pushed further along the
// backward flow (followed twice, so the fetch lands where the motion will carry it); where the
// flow matched poorly the current picture stays.

#include "frame_gen.hlsli"

SamplerState sampLinear : register(s0);
Texture2D<float4> texCur : register(t1);
Texture2D<float4> texF10 : register(t3);
ByteAddressBuffer scene : register(t4);
OUTPUT_UAV(outFrame);
PICTURE_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const float2 uv = (float2(id.xy) + 0.5) / float2(size);
  const float3 c = texCur.SampleLevel(sampLinear, uv, 0).rgb;
  if (scene.Load(0) != 0) {
    outFrame[id.xy] = float4(c, 1.0);
    return;
  }
  const float2 f1 = texF10.SampleLevel(sampLinear, uv, 0).xy;
  const float2 u1 = uv + t * f1 * invFlowSize;
  const float4 g = texF10.SampleLevel(sampLinear, u1, 0);
  const float2 u2 = uv + t * g.xy * invFlowSize;
  const float a = saturate((confHi - g.z) / (confHi - confLo));
  outFrame[id.xy] = float4(c + a * (texCur.SampleLevel(sampLinear, u2, 0).rgb - c), 1.0);
}
