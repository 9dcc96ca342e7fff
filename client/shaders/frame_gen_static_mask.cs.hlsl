// Counts, per pixel, the consecutive frames in which the picture stayed (nearly) unchanged.

#include "frame_gen.hlsli"

Texture2D<float4> texPrev : register(t0);
Texture2D<float4> texCur : register(t1);
MASK_UAV(ioStatic);
PICTURE_PARAMS;

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= size.x || id.y >= size.y) return;
  const int3 p = int3(id.xy, 0);
  const float3 d = abs(texPrev.Load(p).rgb - texCur.Load(p).rgb);
  const float largest = max(d.r, max(d.g, d.b));
  ioStatic[id.xy] = largest < 0.045 && reset == 0 ? min(ioStatic[id.xy] + 1.0, 64.0) : 0.0;
}
