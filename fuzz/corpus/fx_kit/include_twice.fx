#include "common.fxh"
#include "common.fxh"
// Unsharp mask over the four direct neighbours.

uniform float Strength < ui_type = "slider"; ui_min = 0.0; ui_max = 2.0; ui_label = "Strength"; > = 0.5;

float4 SharpenPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float2 px = float2(BUFFER_RCP_WIDTH, BUFFER_RCP_HEIGHT);
	float3 c = tex2D(BackBuffer, uv).rgb;
	float3 n = tex2Doffset(BackBuffer, uv, int2(0, -1)).rgb + tex2D(BackBuffer, uv + float2(0, px.y)).rgb
	         + tex2D(BackBuffer, uv - float2(px.x, 0)).rgb + tex2D(BackBuffer, uv + float2(px.x, 0)).rgb;
	return float4(saturate(c + (c - n * 0.25) * Strength), 1.0);
}

technique Sharpen < ui_tooltip = "Sharpens the picture"; >
{
	pass
	{
		VertexShader = FullscreenVS;
		PixelShader = SharpenPS;
	}
}
