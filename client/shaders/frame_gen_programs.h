#pragma once

// The frame-generation compute programs embedded as SPIR-V, in the order frame generation
// creates its pipelines (binding convention: common.hlsli; constants: frame_gen.hlsli).

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane {

enum class FrameGenProgram : std::uint8_t {
  LumaBase,      // 8 x 8: level 0 of the luma pyramid from the decoded luma plane
  LumaDown,      // 8 x 8: one further level
  FlowSearch,    // 8 x 8: block matching at one level
  FlowRefine,    // 8 x 8: edge-aware flow smoothing
  SceneCut,      // one group of 256
  Interpolate,   // 8 x 8: picture at phase t between two
  Extrapolate,   // 8 x 8: picture at phase t after the current one
  HardwareFlow,  // 8 x 8: the decoder's optical flow as a flow texture
  Quality,       // 64 threads per tile of a 32 x 18 grid
  StaticMask,    // 8 x 8: consecutive unchanged frames per pixel
  MiddleFlow,    // 8 x 8: the flow at phase t
};
inline constexpr int kFrameGenProgramCount = 11;

struct FrameGenProgramInfo {
  std::string_view name;
  std::span<const std::uint32_t> spirv;
};

const FrameGenProgramInfo& FrameGenProgramOf(FrameGenProgram program);

}  // namespace orvane
