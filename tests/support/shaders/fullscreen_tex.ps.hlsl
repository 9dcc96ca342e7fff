// The source texture times a tint from the root constants.
Texture2D<float4> src : register(t0);
SamplerState samp : register(s0);

[[vk::push_constant]] cbuffer Params {
  float4 tint;
};

float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
  return src.SampleLevel(samp, uv, 0) * tint;
}
