// Shared by every picture and frame-generation program.
//
// Binding convention (the GPU layer builds its descriptor-set layout and pipeline layout to match):
//   - one descriptor set, set 0; bindings follow the register order of the post chain's root
//     signature: the shader-resource table t0..t5 is bindings 0..5, the unordered-access table u0
//     is binding 6, the linear clamp sampler s0 binding 7, the point clamp sampler s1 binding 8;
//   - the 32 root constants (b0) are the push-constant range, offset 0, visible to all stages;
//     a program declares them as one `[[vk::push_constant]] cbuffer` without a register (a
//     register would give the block a binding, which Vulkan forbids on push constants);
//   - storage images state their format: every compute output is R10G10B10A2_UNORM.
// Register annotations are kept next to each binding so a program reads like its resource table.

#ifndef QUILLON_COMMON_HLSLI
#define QUILLON_COMMON_HLSLI

#define BINDING_T0 [[vk::binding(0, 0)]]
#define BINDING_T1 [[vk::binding(1, 0)]]
#define BINDING_T2 [[vk::binding(2, 0)]]
#define BINDING_T3 [[vk::binding(3, 0)]]
#define BINDING_T4 [[vk::binding(4, 0)]]
#define BINDING_T5 [[vk::binding(5, 0)]]
#define BINDING_U0 [[vk::binding(6, 0)]]
#define BINDING_S0 [[vk::binding(7, 0)]]
#define BINDING_S1 [[vk::binding(8, 0)]]

// The compute programs' output texture.
#define OUTPUT_UAV(name) BINDING_U0 [[spv::format_rgb10a2]] RWTexture2D<float4> name : register(u0)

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
