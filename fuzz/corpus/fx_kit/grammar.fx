// Shared by the test effects: the full-screen triangle and the picture sampler.
texture BackBufferTex : COLOR;
sampler BackBuffer { Texture = BackBufferTex; };

void FullscreenVS(in uint id : SV_VertexID, out float4 position : SV_Position, out float2 texcoord : TEXCOORD)
{
	texcoord.x = (id == 2) ? 2.0 : 0.0;
	texcoord.y = (id == 1) ? 2.0 : 0.0;
	position = float4(texcoord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}
// The statement and expression grammar as effects use it; compiled, never run.

#ifndef SAMPLES
	#define SAMPLES 4
#endif
#define SQUARE(x) ((x) * (x))

texture NoiseTex { Width = 8; Height = 8; Format = R8; };
sampler Noise { Texture = NoiseTex; AddressU = REPEAT; AddressV = REPEAT; MinFilter = POINT; MagFilter = POINT; };

uniform float Amount < ui_type = "slider"; > = 0.5;
uniform float2 Pair = float2(1, 2);
uniform int Steps = SAMPLES;

struct Result
{
	float3 colour;
	float weight;
};

static const float kWeights[3] = { 0.25, 0.5, 0.25 };

float Luma(float3 c) { return dot(c, float3(0.2126, 0.7152, 0.0722)); }

Result Accumulate(sampler s, float2 uv, inout float total)
{
	Result r;
	r.colour = 0;
	r.weight = 0;
	[unroll]
	for (int i = 0; i < 3; i++)
	{
		float w = kWeights[i];
		r.colour += tex2Dlod(s, float4(uv + float2(i - 1, 0) * BUFFER_RCP_WIDTH, 0, 0)).rgb * w;
		r.weight += w;
	}
	total += r.weight;
	return r;
}

float4 GrammarPS(float4 vpos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float total = 0.0;
	Result r = Accumulate(BackBuffer, uv, total);
	float3 c = r.colour / max(r.weight, 1e-5);
	int2 size = tex2Dsize(BackBuffer);
	int2 texel = int2(uv * size);
	float n = tex2Dfetch(Noise, texel % 8).r;
	float4 g = tex2Dgather(BackBuffer, uv, 1) + tex2DgatherR(Noise, uv);
	c += tex2Dgrad(BackBuffer, uv, ddx(uv), ddy(uv)).rgb * 0.0;
	c += tex2Dbias(BackBuffer, float4(uv, 0, 1)).rgb * 0.0;
	c += tex2Dlodoffset(BackBuffer, float4(uv, 0, 0), int2(1, 0)).rgb * 0.0;
	int k = 0;
	while (k < Steps && k < 8) { k++; if (k == 3) continue; }
	do { k--; } while (k > 0);
	switch (Steps)
	{
		case 1: c *= 1.0; break;
		case 2:
		case 3: c = c.bgr; break;
		default: c = c.rgb; break;
	}
	bool bright = Luma(c) > 0.5 ? true : false;
	c = bright ? saturate(c) : (float3)Luma(c);
	c.rg = c.gr;
	c *= SQUARE(Amount) + n * 0.0 + g.x * 0.0 + Pair.x * 0.0;
	uint bits = asuint(c.r) >> 1u;
	c.b += (bits & 1u) * 0.0;
	const float3x3 m = float3x3(1, 0, 0, 0, 1, 0, 0, 0, 1);
	c = mul(m, c);
	if (total < 0)
		discard;
	return float4(c, 1.0);
}

technique Grammar < ui_label = "Grammar"; >
{
	pass
	{
		VertexShader = FullscreenVS;
		PixelShader = GrammarPS;
	}
}
