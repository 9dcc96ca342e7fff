// Moves the picture by whole pixels through one of four samplers that differ in their address mode.
#include "include/common.fxh"

uniform float2 Shift < ui_type = "drag"; > = float2(0.0, 0.0);
uniform int Mode < ui_type = "combo"; ui_items = "Wrap\0Mirror\0Clamp\0Border\0"; > = 0;

sampler Wrapped { Texture = BackBufferTex; AddressU = WRAP; AddressV = WRAP; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
sampler Mirrored { Texture = BackBufferTex; AddressU = MIRROR; AddressV = MIRROR; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
sampler Clamped { Texture = BackBufferTex; AddressU = CLAMP; AddressV = CLAMP; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
sampler Bordered { Texture = BackBufferTex; AddressU = BORDER; AddressV = BORDER; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };

float4 ShiftPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float2 at = uv + Shift * float2(BUFFER_RCP_WIDTH, BUFFER_RCP_HEIGHT);
	if (Mode == 0)
		return tex2D(Wrapped, at);
	if (Mode == 1)
		return tex2D(Mirrored, at);
	if (Mode == 2)
		return tex2D(Clamped, at);
	return tex2D(Bordered, at);
}

technique Address
{
	pass { VertexShader = FullscreenVS; PixelShader = ShiftPS; }
}
