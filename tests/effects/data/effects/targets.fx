// One pass writes two render targets of different formats; the next joins them onto the picture
// through a write mask that keeps the picture's blue and alpha.
#include "include/common.fxh"

texture TexA { Width = BUFFER_WIDTH; Height = BUFFER_HEIGHT; Format = RGBA8; };
texture TexB { Width = BUFFER_WIDTH; Height = BUFFER_HEIGHT; Format = R8; };
sampler SamplerA { Texture = TexA; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
sampler SamplerB { Texture = TexB; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };

void SplitPS(float4 pos : SV_Position, float2 uv : TEXCOORD, out float4 a : SV_Target0, out float4 b : SV_Target1)
{
	float4 c = tex2D(BackBuffer, uv);
	a = float4(c.b, c.r, c.g, 1.0);
	b = float4(1.0 - c.g, 0.0, 0.0, 0.0);
}

float4 JoinPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return float4(tex2D(SamplerA, uv).r, tex2D(SamplerB, uv).r, 0.0, 0.0);
}

technique Targets
{
	pass { VertexShader = FullscreenVS; PixelShader = SplitPS; RenderTarget0 = TexA; RenderTarget1 = TexB; }
	pass { VertexShader = FullscreenVS; PixelShader = JoinPS; RenderTargetWriteMask = 3; }
}
