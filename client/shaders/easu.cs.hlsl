// FSR 1 EASU: edge-adaptive upscaling. Around each output position a 12-texel window
//        b c
//      e f g h
//      i j k l
//        n o
// (f holds the position) is read with four gathers. A luma gradient found around the four inner
// texels f g j k, weighted bilinearly, gives the edge direction and how strongly the window is an
// edge; each texel is then weighted by an approximated Lanczos-2 lobe on its distance in a space
// rotated to the edge and stretched along it, so edges stay sharp without stair steps. The result
// is held between the four inner texels (no ringing). The constants place the gathers:
// const0 maps the output pixel to the input position; const1..const3 give the gather points.

#include "common.hlsli"

Texture2D<float4> InputTexture : register(t0);
SamplerState samLinearClamp : register(s0);
OUTPUT_UAV(OutputTexture);

[[vk::push_constant]] cbuffer Const {
  uint4 const0;
  uint4 const1;
  uint4 const2;
  uint4 const3;
};

// The luma the direction analysis uses: green counts double.
float4 Luma(float4 r, float4 g, float4 b) { return b * 0.5 + (r * 0.5 + g); }

// Direction and edge length contributed by one inner texel (centre lc, up la, left lb, right ld,
// down le), weighted by its bilinear weight w.
void AccumulateDirection(inout float2 dir, inout float len, float w, float la, float lb, float lc,
                         float ld, float le) {
  float dirX = ld - lb;
  float stepX = max(abs(ld - lc), abs(lc - lb));
  float lenX = saturate(abs(dirX) / max(stepX, 1e-30));
  dir.x += dirX * w;
  len += lenX * lenX * w;

  float dirY = le - la;
  float stepY = max(abs(le - lc), abs(lc - la));
  float lenY = saturate(abs(dirY) / max(stepY, 1e-30));
  dir.y += dirY * w;
  len += lenY * lenY * w;
}

// One tap: off is the texel's position minus the sampling position.
void Tap(inout float3 aC, inout float aW, float2 off, float2 dir, float2 len2, float lob, float clp,
         float3 c) {
  float2 v = float2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
  float d2 = min(dot(v, v), clp);
  // (25/16 (2/5 d2 - 1)^2 - 9/16) (lob d2 - 1)^2: a cheap Lanczos-2-like lobe whose negative part
  // shrinks (lob) as the window becomes an edge.
  float wB = 2.0 / 5.0 * d2 - 1.0;
  float wA = lob * d2 - 1.0;
  wB *= wB;
  wA *= wA;
  wB = 25.0 / 16.0 * wB - (25.0 / 16.0 - 1.0);
  float w = wB * wA;
  aC += c * w;
  aW += w;
}

float3 Easu(uint2 ip) {
  float2 pp = float2(ip) * asfloat(const0.xy) + asfloat(const0.zw);
  float2 fp = floor(pp);
  pp -= fp;

  float2 p0 = fp * asfloat(const1.xy) + asfloat(const1.zw);
  float2 p1 = p0 + asfloat(const2.xy);
  float2 p2 = p0 + asfloat(const2.zw);
  float2 p3 = p0 + asfloat(const3.xy);

  // Gather order: x bottom-left, y bottom-right, z top-right, w top-left.
  float4 bczzR = InputTexture.GatherRed(samLinearClamp, p0);
  float4 bczzG = InputTexture.GatherGreen(samLinearClamp, p0);
  float4 bczzB = InputTexture.GatherBlue(samLinearClamp, p0);
  float4 ijfeR = InputTexture.GatherRed(samLinearClamp, p1);
  float4 ijfeG = InputTexture.GatherGreen(samLinearClamp, p1);
  float4 ijfeB = InputTexture.GatherBlue(samLinearClamp, p1);
  float4 klhgR = InputTexture.GatherRed(samLinearClamp, p2);
  float4 klhgG = InputTexture.GatherGreen(samLinearClamp, p2);
  float4 klhgB = InputTexture.GatherBlue(samLinearClamp, p2);
  float4 zzonR = InputTexture.GatherRed(samLinearClamp, p3);
  float4 zzonG = InputTexture.GatherGreen(samLinearClamp, p3);
  float4 zzonB = InputTexture.GatherBlue(samLinearClamp, p3);

  float4 bczzL = Luma(bczzR, bczzG, bczzB);
  float4 ijfeL = Luma(ijfeR, ijfeG, ijfeB);
  float4 klhgL = Luma(klhgR, klhgG, klhgB);
  float4 zzonL = Luma(zzonR, zzonG, zzonB);
  float bL = bczzL.x, cL = bczzL.y;
  float iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
  float kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w;
  float oL = zzonL.z, nL = zzonL.w;

  float2 dir = 0.0;
  float len = 0.0;
  AccumulateDirection(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
  AccumulateDirection(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
  AccumulateDirection(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
  AccumulateDirection(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

  // Normalise the direction; without a gradient use the x axis.
  float dirR = dot(dir, dir);
  bool zero = dirR < 1.0 / 32768.0;
  dir = zero ? float2(1.0, 0.0) : dir * rsqrt(dirR);

  // len 0 (flat) .. 1 (edge): stretch along the edge (by how far the direction is off an axis)
  // and shorten across it; the lobe's negative part shrinks from 0.5 towards 0.21.
  len = len * 0.5;
  len *= len;
  float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
  float2 len2 = float2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
  float clp = 1.0 / lob;

  float3 b = float3(bczzR.x, bczzG.x, bczzB.x), c = float3(bczzR.y, bczzG.y, bczzB.y);
  float3 i = float3(ijfeR.x, ijfeG.x, ijfeB.x), j = float3(ijfeR.y, ijfeG.y, ijfeB.y);
  float3 f = float3(ijfeR.z, ijfeG.z, ijfeB.z), e = float3(ijfeR.w, ijfeG.w, ijfeB.w);
  float3 k = float3(klhgR.x, klhgG.x, klhgB.x), l = float3(klhgR.y, klhgG.y, klhgB.y);
  float3 h = float3(klhgR.z, klhgG.z, klhgB.z), g = float3(klhgR.w, klhgG.w, klhgB.w);
  float3 o = float3(zzonR.z, zzonG.z, zzonB.z), n = float3(zzonR.w, zzonG.w, zzonB.w);

  float3 aC = 0.0;
  float aW = 0.0;
  Tap(aC, aW, float2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
  Tap(aC, aW, float2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
  Tap(aC, aW, float2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
  Tap(aC, aW, float2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
  Tap(aC, aW, float2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
  Tap(aC, aW, float2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
  Tap(aC, aW, float2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
  Tap(aC, aW, float2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
  Tap(aC, aW, float2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
  Tap(aC, aW, float2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
  Tap(aC, aW, float2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
  Tap(aC, aW, float2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

  float3 lo = min(min(f, g), min(j, k));
  float3 hi = max(max(f, g), max(j, k));
  return min(hi, max(lo, aC / aW));
}

[numthreads(64, 1, 1)]
void main(uint3 tid : SV_GroupThreadID, uint3 gid : SV_GroupID) {
  uint2 p = TileOrigin16(tid.x, gid.xy);
  [unroll] for (int q = 0; q < 4; ++q) {
    uint2 at = p + kTileQuadrants[q];
    if (InsideOutput(OutputTexture, at)) OutputTexture[at] = float4(Easu(at), 1.0);
  }
}
