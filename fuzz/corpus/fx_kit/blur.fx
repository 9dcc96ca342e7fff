// Shared by the test effects: the full-screen triangle and the picture sampler.
texture BackBufferTex : COLOR;
sampler BackBuffer { Texture = BackBufferTex; };

void FullscreenVS(in uint id : SV_VertexID, out float4 position : SV_Position, out float2 texcoord : TEXCOORD)
{
	texcoord.x = (id == 2) ? 2.0 : 0.0;
	texcoord.y = (id == 1) ? 2.0 : 0.0;
	position = float4(texcoord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}
// Two-pass box blur: horizontal into a render target, vertical back onto the picture.

texture BlurTex { Width = BUFFER_WIDTH; Height = BUFFER_HEIGHT; Format = RGBA8; };
sampler BlurSampler { Texture = BlurTex; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
sampler PointBack { Texture = BackBufferTex; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; AddressU = CLAMP; };

float3 Box(sampler s, float2 uv, float2 step)
{
	float3 sum = 0;
	[unroll]
	for (int i = -1; i <= 1; ++i)
		sum += tex2D(s, uv + step * i).rgb;
	return sum / 3.0;
}

float4 HorizontalPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return float4(Box(PointBack, uv, float2(BUFFER_RCP_WIDTH, 0)), 1);
}

float4 VerticalPS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	return float4(Box(BlurSampler, uv, float2(0, BUFFER_RCP_HEIGHT)), 1);
}

technique Blur
{
	pass Horizontal { VertexShader = FullscreenVS; PixelShader = HorizontalPS; RenderTarget = BlurTex; ClearRenderTargets = true; }
	pass Vertical { VertexShader = FullscreenVS; PixelShader = VerticalPS; }
}
