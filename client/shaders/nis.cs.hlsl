// NVIDIA Image Scaling: upscaling by a 6-tap polyphase filter (coefficient textures, 64 phases)
// with built-in, edge-aware unsharp masking. Per output pixel:
//   1. the 6x6 source window around the position is filtered with the scaler taps;
//   2. the luma detail (unsharp mask taps) is taken across x and across y;
//   3. the inner 4x4 window's largest luma steps decide the edge direction: a step along x more
//      than kDetectRatio times the step along y is a vertical edge, sharpened across x only (and
//      the other way round); anything else is sharpened both ways; windows whose steps stay below
//      kDetectThres are faded out, so flat noise is not amplified;
//   4. the strength and the limit rise with the luma from kSharpStartY over 1 / kSharpScaleY, and
//      the strength falls as the window's contrast ratio (kEps keeps black finite) climbs from
//      kMinContrastRatio over 1 / kRatioNorm, so strong edges do not ring;
//   5. the detail, clamped to +-limit, is added to all three channels.
// Built twice: for display-referred SDR input and for PQ input (NIS_PQ), which differ in the luma
// weights (BT.709 or BT.2020 primaries); the constants carry the remaining differences.
// 128 threads cover 32 x 24 output pixels, each thread a column of 6.

#include "common.hlsli"

Texture2D<float4> in_texture : register(t0);
Texture2D<float4> coef_scaler : register(t1);
Texture2D<float4> coef_usm : register(t2);
OUTPUT_UAV(out_texture);

[[vk::push_constant]] cbuffer cb {
  float kDetectRatio;
  float kDetectThres;
  float kMinContrastRatio;
  float kRatioNorm;
  float kContrastBoost;
  float kEps;
  float kSharpStartY;
  float kSharpScaleY;
  float kSharpStrengthMin;
  float kSharpStrengthScale;
  float kSharpLimitMin;
  float kSharpLimitScale;
  float kScaleX;
  float kScaleY;
  float kDstNormX;
  float kDstNormY;
  float kSrcNormX;
  float kSrcNormY;
  uint kInputViewportOriginX;
  uint kInputViewportOriginY;
  uint kInputViewportWidth;
  uint kInputViewportHeight;
  uint kOutputViewportOriginX;
  uint kOutputViewportOriginY;
  uint kOutputViewportWidth;
  uint kOutputViewportHeight;
  float reserved0;
  float reserved1;
};

#if NIS_PQ
static const float3 kLumaWeights = float3(0.2627, 0.6780, 0.0593);
#else
static const float3 kLumaWeights = float3(0.2126, 0.7152, 0.0722);
#endif

static const uint kPhases = 64;

void LoadTaps(Texture2D<float4> table, uint phase, out float w[6]) {
  float4 a = table.Load(int3(0, phase, 0));
  float4 b = table.Load(int3(1, phase, 0));
  w[0] = a.x; w[1] = a.y; w[2] = a.z; w[3] = a.w; w[4] = b.x; w[5] = b.y;
}

float3 Nis(uint2 dst) {
  float2 pos = (float2(dst - uint2(kOutputViewportOriginX, kOutputViewportOriginY)) + 0.5) *
               float2(kScaleX, kScaleY) - 0.5;
  float2 base = floor(pos);
  float2 f = pos - base;
  uint2 phase = min(uint2(f * kPhases), kPhases - 1);

  float sx[6], sy[6], ux[6], uy[6];
  LoadTaps(coef_scaler, phase.x, sx);
  LoadTaps(coef_scaler, phase.y, sy);
  LoadTaps(coef_usm, phase.x, ux);
  LoadTaps(coef_usm, phase.y, uy);

  int2 lo = int2(kInputViewportOriginX, kInputViewportOriginY);
  int2 hi = lo + int2(kInputViewportWidth, kInputViewportHeight) - 1;
  int2 b = int2(base) + lo;

  float3 colour = 0.0;
  float detailX = 0.0;
  float detailY = 0.0;
  float luma[6][6];
  [unroll] for (int y = 0; y < 6; ++y) {
    [unroll] for (int x = 0; x < 6; ++x) {
      float3 c = in_texture.Load(int3(clamp(b + int2(x - 2, y - 2), lo, hi), 0)).rgb;
      float l = dot(c, kLumaWeights);
      luma[y][x] = l;
      colour += c * (sx[x] * sy[y]);
      detailX += l * (ux[x] * sy[y]);
      detailY += l * (sx[x] * uy[y]);
    }
  }

  float stepX = 0.0, stepY = 0.0, minL = luma[1][1], maxL = luma[1][1];
  [unroll] for (int j = 1; j <= 4; ++j) {
    [unroll] for (int i = 1; i <= 4; ++i) {
      minL = min(minL, luma[j][i]);
      maxL = max(maxL, luma[j][i]);
      if (i < 4) stepX = max(stepX, abs(luma[j][i + 1] - luma[j][i]));
      if (j < 4) stepY = max(stepY, abs(luma[j + 1][i] - luma[j][i]));
    }
  }
  float acrossX = stepY * kDetectRatio < stepX ? 1.0 : 0.0;  // vertical edge
  float acrossY = stepX * kDetectRatio < stepY ? 1.0 : 0.0;  // horizontal edge
  if (acrossX == 0.0 && acrossY == 0.0) {
    acrossX = 1.0;
    acrossY = 1.0;
  }
  float gate = saturate(max(stepX, stepY) / kDetectThres);

  float lumaRamp = saturate((dot(colour, kLumaWeights) - kSharpStartY) * kSharpScaleY);
  float strength = kSharpStrengthMin + kSharpStrengthScale * lumaRamp;
  float limit = kSharpLimitMin + kSharpLimitScale * lumaRamp;
  float contrast = (maxL + kEps) / (max(minL, 0.0) + kEps);
  strength *= kContrastBoost * (1.0 - saturate((contrast - kMinContrastRatio) * kRatioNorm));

  float detail = clamp(strength * gate * (acrossX * detailX + acrossY * detailY), -limit, limit);
  return saturate(colour + detail);
}

[numthreads(128, 1, 1)]
void main(uint3 tid : SV_GroupThreadID, uint3 gid : SV_GroupID) {
  uint2 origin = gid.xy * uint2(32, 24) + uint2(kOutputViewportOriginX, kOutputViewportOriginY);
  uint2 column = origin + uint2(tid.x & 31u, (tid.x >> 5) * 6u);
  uint2 end = uint2(kOutputViewportOriginX + kOutputViewportWidth, kOutputViewportOriginY + kOutputViewportHeight);
  for (uint r = 0; r < 6; ++r) {
    uint2 at = column + uint2(0, r);
    if (at.x < end.x && at.y < end.y && InsideOutput(out_texture, at)) out_texture[at] = float4(Nis(at), 1.0);
  }
}
