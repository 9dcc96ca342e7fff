// The SDR overlay (premultiplied alpha) onto an HDR10 back buffer: un-premultiply, move to PQ at
// the display's SDR white level, premultiply again for the ONE / INV_SRC_ALPHA blend.

#include "picture.hlsli"

Texture2D<float4> texRgb : register(t0);
SamplerState sampPoint : register(s1);

float4 main(VertexOut i) : SV_Target0 {
  float4 c = texRgb.SampleLevel(sampPoint, i.uv, 0);
  if (c.a <= 0.0) discard;
  float3 rgb = saturate(c.rgb / c.a);
  return float4(SdrToHdr10(rgb, sdrWhiteNits) * c.a, c.a);
}
