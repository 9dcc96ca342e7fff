// CAS, sharpening without scaling. Over the 3x3 neighbourhood
//    a b c
//    d e f
//    g h i
// the soft minimum and maximum (cross plus whole window) give how much room the green channel has
// before it clips; the square root of that ratio sets a negative weight on b d f h, scaled by the
// peak const1.x (-1/8 gentle .. -1/5 strong). Low-contrast areas get the most sharpening, strong
// edges the least. const0 is the scaling set-up, unused without scaling.

#include "common.hlsli"

Texture2D<float4> InputTexture : register(t0);
OUTPUT_UAV(OutputTexture);

[[vk::push_constant]] cbuffer Const {
  uint4 const0;
  uint4 const1;
};

float3 Cas(int2 p, int2 maxTexel) {
  float3 t[9];
  [unroll] for (int y = 0; y < 3; ++y) {
    [unroll] for (int x = 0; x < 3; ++x) {
      t[y * 3 + x] = InputTexture.Load(int3(clamp(p + int2(x - 1, y - 1), 0, maxTexel), 0)).rgb;
    }
  }
  float3 a = t[0], b = t[1], c = t[2], d = t[3], e = t[4], f = t[5], g = t[6], h = t[7], i = t[8];

  float mnCross = min(min(min(d.g, e.g), min(f.g, b.g)), h.g);
  float mxCross = max(max(max(d.g, e.g), max(f.g, b.g)), h.g);
  float mn = mnCross + min(min(mnCross, min(a.g, c.g)), min(g.g, i.g));
  float mx = mxCross + max(max(mxCross, max(a.g, c.g)), max(g.g, i.g));
  // Room to the nearer limit (0 or 2, the soft range being doubled) over the soft maximum.
  float amp = sqrt(saturate(min(mn, 2.0 - mx) / max(mx, 1e-30)));
  float w = amp * asfloat(const1.x);
  return saturate((b * w + d * w + f * w + h * w + e) / (1.0 + 4.0 * w));
}

[numthreads(64, 1, 1)]
void main(uint3 tid : SV_GroupThreadID, uint3 gid : SV_GroupID) {
  uint w, h;
  InputTexture.GetDimensions(w, h);
  int2 maxTexel = int2(w, h) - 1;
  uint2 p = TileOrigin16(tid.x, gid.xy);
  [unroll] for (int q = 0; q < 4; ++q) {
    uint2 at = p + kTileQuadrants[q];
    if (InsideOutput(OutputTexture, at)) OutputTexture[at] = float4(Cas(int2(at), maxTexel), 1.0);
  }
}
