// One triangle that covers the viewport: no vertex buffer, three vertices. The viewport (and the
// scissor) cut it to the letterbox; uv runs 0..1 across the visible part.

#include "picture.hlsli"

VertexOut main(uint id : SV_VertexID) {
  VertexOut o;
  o.uv = float2((id << 1) & 2, id & 2);
  o.position = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
  return o;
}
