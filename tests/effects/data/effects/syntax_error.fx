// The closing parenthesis of the call is missing.
#include "include/common.fxh"

float4 BrokenPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return tex2D(BackBuffer, uv;
}

technique Broken { pass { VertexShader = FullscreenVS; PixelShader = BrokenPS; } }
