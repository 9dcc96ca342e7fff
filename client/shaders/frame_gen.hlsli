// Shared by the frame-generation programs: their two constant layouts (both 8 root constants)
// and the texture formats they write.
//
// A luma texel is (luma, reliability weight); a flow texel is (x, y, cost, confidence) in texels
// of its level; the static mask counts the consecutive frames a pixel stayed unchanged.

#ifndef QUILLON_FRAME_GEN_HLSLI
#define QUILLON_FRAME_GEN_HLSLI

#include "common.hlsli"

// Programs that build the pyramid and estimate motion.
#define FLOW_PARAMS                 \
  [[vk::push_constant]] cbuffer Params { \
    uint2 size;                     \
    uint2 srcSize;                  \
    uint isTop;                     \
    float lambda;                   \
    uint cutEnabled;                \
    float costScale;                \
  }

// Programs that work at picture size or on the in-between flow.
#define PICTURE_PARAMS              \
  [[vk::push_constant]] cbuffer Params { \
    uint2 size;                     \
    float2 invFlowSize;             \
    float t;                        \
    float confLo;                   \
    float confHi;                   \
    uint reset;                     \
  }

#define LUMA_UAV(name) [[spv::format_rg16f]] RWTexture2D<float2> name : register(u0)
#define FLOW_UAV(name) [[spv::format_rgba16f]] RWTexture2D<float4> name : register(u0)
#define MASK_UAV(name) [[spv::format_r32f]] RWTexture2D<float> name : register(u0)

// Pixels unchanged for 12 frames start to count as static, fully so from 18 on.
float StaticWeight(float count) { return saturate((count - 12.0) / 6.0); }

#endif
