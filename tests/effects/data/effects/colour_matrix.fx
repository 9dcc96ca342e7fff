// A colour matrix with uniforms of every kind the launcher edits.
#include "include/common.fxh"

uniform float3x3 Matrix < hidden = 1; > = float3x3(1, 0, 0, 0, 1, 0, 0, 0, 1);
uniform float3 Tint < ui_type = "color"; ui_label = "Tint"; ui_tooltip = "Multiplies every channel"; > = float3(1.0, 1.0, 1.0);
uniform float Gain < ui_type = "drag"; ui_min = 0.0; ui_max = 4.0; ui_step = 0.05; > = 1.0;
uniform int Mode < ui_type = "combo"; ui_items = "Normal\0Invert\0"; > = 0;
uniform uint Levels < ui_min = 2; > = 256u;
uniform bool Enabled < ui_label = "On"; > = true;
uniform bool Toggle < ui_type = "combo"; > = false;
uniform float2 Offset = { 0.0, 0.0 };
uniform int4 Pad;
uniform float Timer < source = "timer"; >;
uniform float Weights[2] = { 0.5, 0.5 };

static const float3 kLuma = float3(0.2126, 0.7152, 0.0722);

namespace Grade
{
	float3 Apply(float3 c)
	{
		c = mul(Matrix, c) * Tint * Gain;
		if (Mode == 1)
			c = 1.0 - c;
		c = floor(c * (Levels - 1) + 0.5) / (Levels - 1);
		return Enabled ? c : float3(dot(c, kLuma), dot(c, kLuma), dot(c, kLuma));
	}
}

float4 MatrixPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return float4(Grade::Apply(tex2D(BackBuffer, uv + Offset).rgb), 1.0);
}

technique ColourMatrix
{
	pass { VertexShader = FullscreenVS; PixelShader = MatrixPS; }
}
