// Inverts the colour.
#include "include/common.fxh"

float4 InvertPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 c = tex2D(BackBuffer, uv);
	return float4(1.0 - c.rgb, c.a);
}

technique Invert
{
	pass { VertexShader = FullscreenVS; PixelShader = InvertPS; }
}
