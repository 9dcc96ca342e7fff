// Two passes onto the picture: the second inverts what the first drew, giving the input back.
#include "include/common.fxh"

float4 InvertPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 c = tex2D(BackBuffer, uv);
	return float4(1.0 - c.rgb, c.a);
}

technique InvertTwice
{
	pass { VertexShader = FullscreenVS; PixelShader = InvertPS; }
	pass { VertexShader = FullscreenVS; PixelShader = InvertPS; }
}
