// The constants and colour arithmetic of the conversion, output and overlay pixel programs.
// The C++ reference (picture_reference.cpp) mirrors each function here; keep the two in step.

#ifndef QUILLON_PICTURE_HLSLI
#define QUILLON_PICTURE_HLSLI

#include "common.hlsli"

// 24 root constants, 96 bytes.
[[vk::push_constant]] cbuffer Params {
  float4 row0;  // YCbCr to RGB: R = row0.xyz . (Y, Cb, Cr) + row0.w
  float4 row1;
  float4 row2;
  float4 srcTexel;  // 1 / width, 1 / height, width, height of the source planes
  uint encodeMode;  // 0 same space, 1 SDR into HDR10, 2 HDR (PQ) into SDR
  float sdrWhiteNits;
  float contentPeakNits;
  float cleanupStrength;
  float frameSeed;     // 0..1023, changes every pass
  float ditherAmount;  // 1/255 for 8-bit output, 0 otherwise
  float2 pad;
};

struct VertexOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

static const uint kEncodeSame = 0;
static const uint kEncodeSdrToHdr10 = 1;
static const uint kEncodePqToSdr = 2;

float SrgbDecode1(float c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
float SrgbEncode1(float c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055; }
float3 SrgbDecode(float3 c) { return float3(SrgbDecode1(c.r), SrgbDecode1(c.g), SrgbDecode1(c.b)); }
float3 SrgbEncode(float3 c) { return float3(SrgbEncode1(c.r), SrgbEncode1(c.g), SrgbEncode1(c.b)); }

// SMPTE ST 2084; linear 1.0 is 10000 nits.
static const float kPqM1 = 2610.0 / 16384.0;
static const float kPqM2 = 2523.0 / 32.0;
static const float kPqC1 = 3424.0 / 4096.0;
static const float kPqC2 = 2413.0 / 128.0;
static const float kPqC3 = 2392.0 / 128.0;

float PqEncode1(float y) {
  float p = pow(max(y, 0.0), kPqM1);
  return pow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqM2);
}
float PqDecode1(float e) {
  float p = pow(saturate(e), 1.0 / kPqM2);
  return pow(max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1.0 / kPqM1);
}
float3 PqEncode(float3 y) { return float3(PqEncode1(y.r), PqEncode1(y.g), PqEncode1(y.b)); }
float3 PqDecode(float3 e) { return float3(PqDecode1(e.r), PqDecode1(e.g), PqDecode1(e.b)); }

// BT.709 <-> BT.2020 primaries (ITU-R BT.2087 and its inverse); results clamped to [0, 1].
float3 Bt709To2020(float3 c) {
  return saturate(float3(dot(float3(0.627404, 0.329282, 0.0433136), c),
                         dot(float3(0.069097, 0.91954, 0.0113612), c),
                         dot(float3(0.0163916, 0.0880132, 0.895595), c)));
}
float3 Bt2020To709(float3 c) {
  return saturate(float3(dot(float3(1.660491, -0.5876411, -0.0728499), c),
                         dot(float3(-0.1245505, 1.1329, -0.0083494), c),
                         dot(float3(-0.0181508, -0.1005789, 1.11873), c)));
}

float3 SdrToHdr10(float3 c, float whiteNits) {
  return PqEncode(Bt709To2020(SrgbDecode(c) * whiteNits / 10000.0));
}

// PQ content onto an SDR display: the BT.2390 roll-off of the brightest channel towards a 203-nit
// target, all three channels scaled alike so hues hold, then BT.709 sRGB with 203 nits as white.
float3 PqToSdr(float3 c, float peakNits) {
  float3 L = PqDecode(c) * 10000.0;
  float m = max(L.r, max(L.g, L.b));
  if (m > 0.0001) {
    // A peak below 204 nits would put the knee at the top and divide by zero below.
    float pMax = PqEncode1(min(max(peakNits, 204.0), 10000.0) / 10000.0);
    float E = PqEncode1(m / 10000.0);
    float e = E / pMax;
    float maxLum = PqEncode1(203.0 / 10000.0) / pMax;
    float ks = 1.5 * maxLum - 0.5;
    float E2 = E;
    if (e > ks) {
      float t = (e - ks) / (1.0 - ks);
      float t2 = t * t;
      float t3 = t2 * t;
      float p = (2.0 * t3 - 3.0 * t2 + 1.0) * ks + (t3 - 2.0 * t2 + t) * (1.0 - ks) +
                (-2.0 * t3 + 3.0 * t2) * maxLum;
      E2 = pMax * min(p, maxLum);
    }
    E2 = saturate(E2);
    L = L * (PqDecode1(E2) * 10000.0) / m;
  }
  return SrgbEncode(Bt2020To709(L / 203.0));
}

float3 Encode(float3 c, uint mode) {
  if (mode == kEncodeSdrToHdr10) return SdrToHdr10(c, sdrWhiteNits);
  if (mode == kEncodePqToSdr) return PqToSdr(c, contentPeakNits);
  return c;
}

// A cheap position hash in [0, 1).
float Hash(float2 p) {
  float2 q = frac(p * 0.1031);
  float d = q.x * (q.y + 33.33) + q.y * (q.x + 33.33) + q.x * (q.x + 33.33);
  float a = q.x + d;
  float b = q.y + d;
  return frac(a * (a + b));
}

float4 Dither(float3 rgb, float2 pixel) {
  float n = Hash(pixel + frameSeed) - 0.5;
  return float4(rgb + n * ditherAmount, 1.0);
}

float3 YcbcrToRgb(float3 ycc) {
  return saturate(float3(dot(row0.xyz, ycc) + row0.w, dot(row1.xyz, ycc) + row1.w,
                         dot(row2.xyz, ycc) + row2.w));
}

#endif
