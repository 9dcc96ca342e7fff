// The processed picture into the back buffer: encoded for the swap chain's space and dithered.
// The letterbox viewport scales it through the linear sampler.

#include "picture.hlsli"

Texture2D<float4> texRgb : register(t0);
SamplerState sampLinear : register(s0);

float4 main(VertexOut i) : SV_Target0 {
  float3 c = texRgb.SampleLevel(sampLinear, i.uv, 0).rgb;
  float3 result = encodeMode == kEncodeSame ? c : Encode(saturate(c), encodeMode);
  return Dither(result, i.position.xy);
}
