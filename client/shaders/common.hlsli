// Shared by every picture and frame-generation program.
//
// Binding convention: the build turns registers into bindings of descriptor set 0 as the GPU layer
// expects (cmake/QuillonShaders.cmake, platform/gpu.h): s<n> at n, b<n> at 8 + n, t<n> at 16 + n,
// u<n> at 48 + n. The post chain's tables are the shader resources t0..t5, the unordered access u0,
// the linear clamp sampler s0 and the point clamp sampler s1.
//   - the 32 root constants (b0) are the push-constant range, offset 0, visible to all stages;
//     a program declares them as one `[[vk::push_constant]] cbuffer` without a register (a
//     register would give the block a binding, which Vulkan forbids on push constants);
//   - storage images state their format: every compute output is R10G10B10A2_UNORM.
// Register annotations are kept next to each binding so a program reads like its resource table.

#ifndef QUILLON_COMMON_HLSLI
#define QUILLON_COMMON_HLSLI


// The compute programs' output texture.
#define OUTPUT_UAV(name) [[spv::format_rgb10a2]] RWTexture2D<float4> name : register(u0)

// Compute programs that cover a 16 x 16 tile with 64 threads run each thread over four pixels of
// an 8 x 8 quadrant pattern: (x, y), (x + 8, y), (x + 8, y + 8), (x, y + 8).
static const uint2 kTileQuadrants[4] = {uint2(0, 0), uint2(8, 0), uint2(8, 8), uint2(0, 8)};
uint2 TileOrigin16(uint threadIndex, uint2 groupId) {
  return uint2(threadIndex & 7u, threadIndex >> 3) + groupId * 16u;
}

// Output textures are not padded to the group size; writes outside would be undefined.
bool InsideOutput(RWTexture2D<float4> target, uint2 p) {
  uint w, h;
  target.GetDimensions(w, h);
  return p.x < w && p.y < h;
}

#endif
