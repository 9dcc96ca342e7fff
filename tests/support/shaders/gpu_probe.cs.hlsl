// Reads a texture, a raw buffer and the root constants; writes a storage image and a raw buffer.
Texture2D<float4> src : register(t0);
ByteAddressBuffer extra : register(t1);
RWTexture2D<float4> dst : register(u0);
RWByteAddressBuffer counter : register(u2);

[[vk::push_constant]] cbuffer Params {
  float4 add;
  uint2 size;
};

[numthreads(8, 8, 1)] void main(uint3 id : SV_DispatchThreadID) {
  if (any(id.xy >= size)) return;
  dst[id.xy] = src.Load(int3(id.xy, 0)) + add + asfloat(extra.Load(0)).xxxx;
  if (all(id.xy == 0)) counter.Store(0, 0x5157u);
}
