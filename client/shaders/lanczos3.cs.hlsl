// Separable Lanczos-3 (6 x 6 taps) with the result held between the four nearest source texels,
// which removes the ringing that the negative lobes put next to hard edges.

#include "common.hlsli"

Texture2D<float4> InputTexture : register(t0);
OUTPUT_UAV(OutputTexture);

[[vk::push_constant]] cbuffer Const {
  float2 scale;    // source size / destination size
  float2 srcSize;
  uint2 dstSize;
  float2 pad;
};

static const float kPi = 3.14159265358979;

float Lanczos3(float d) {
  float a = abs(d);
  if (a < 0.00001) return 1.0;
  if (a >= 3.0) return 0.0;
  float x = kPi * d;
  return 3.0 * sin(x) * sin(x / 3.0) / (x * x);
}

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= dstSize.x || id.y >= dstSize.y) return;
  float2 s = (float2(id.xy) + 0.5) * scale - 0.5;
  float2 base = floor(s);
  float2 f = s - base;
  int2 maxTexel = int2(srcSize) - 1;

  float wx[6];
  float wy[6];
  float sumX = 0.0;
  float sumY = 0.0;
  [unroll] for (int i = 0; i < 6; ++i) {
    wx[i] = Lanczos3(f.x - float(i - 2));
    wy[i] = Lanczos3(f.y - float(i - 2));
    sumX += wx[i];
    sumY += wy[i];
  }

  int2 b = int2(base);
  float3 acc = 0.0;
  [unroll] for (int y = 0; y < 6; ++y) {
    int ty = clamp(b.y + y - 2, 0, maxTexel.y);
    float3 row = 0.0;
    [unroll] for (int x = 0; x < 6; ++x) {
      int tx = clamp(b.x + x - 2, 0, maxTexel.x);
      row += InputTexture.Load(int3(tx, ty, 0)).rgb * wx[x];
    }
    acc += row * wy[y];
  }
  float3 c = acc / (sumX * sumY);

  float3 n00 = InputTexture.Load(int3(clamp(b, 0, maxTexel), 0)).rgb;
  float3 n10 = InputTexture.Load(int3(clamp(b + int2(1, 0), 0, maxTexel), 0)).rgb;
  float3 n01 = InputTexture.Load(int3(clamp(b + int2(0, 1), 0, maxTexel), 0)).rgb;
  float3 n11 = InputTexture.Load(int3(clamp(b + int2(1, 1), 0, maxTexel), 0)).rgb;
  float3 lo = min(min(n00, n10), min(n01, n11));
  float3 hi = max(max(n00, n10), max(n01, n11));
  OutputTexture[id.xy] = float4(clamp(c, lo, hi), 1.0);
}
