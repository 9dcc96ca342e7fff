// Blends an image over the picture.
#include "include/common.fxh"

texture Overlay < source = "overlay.png"; > { Width = 4; Height = 4; Format = RGBA8; };
sampler OverlaySampler { Texture = Overlay; AddressU = WRAP; AddressV = WRAP; };

float4 OverlayPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 o = tex2D(OverlaySampler, uv);
	return float4(lerp(tex2D(BackBuffer, uv).rgb, o.rgb, o.a * 0.5), 1.0);
}

technique Overlay
{
	pass { VertexShader = FullscreenVS; PixelShader = OverlayPS; }
}
