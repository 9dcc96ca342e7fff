// Adds a quarter to every colour channel by blending, and reads an unsupported texture (depth) as
// transparent black.
#include "include/common.fxh"

texture DepthTex : DEPTH;
sampler Depth { Texture = DepthTex; };

float4 AddPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return tex2D(Depth, uv) + float4(0.25, 0.25, 0.25, 0.0);
}

technique Add
{
	pass { VertexShader = FullscreenVS; PixelShader = AddPS; BlendEnable = true; SrcBlend = ONE; DestBlend = ONE; }
}
