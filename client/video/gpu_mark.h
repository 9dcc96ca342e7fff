#pragma once

// The GPU time-stamp marks of a frame, named for where they are written. Each is written at most
// once a frame; one not written is invalid for that frame. The values are the query indices within
// a frame's block, so they stay as they are.

#include <cstdint>

namespace orvane {

enum class GpuMark : std::uint32_t {
  kFrameStart = 0,      // App::Frame, right after Presenter::BeginFrame
  kConverted = 1,       // PostChain::Render: after colour conversion (or taking the RTX Video result)
  kScaled = 2,          // PostChain::Render: after the scaling pass
  kSharpened = 3,       // PostChain::Render: after the sharpening pass
  kOutputEnd = 4,       // the output pass: after it
  kOverlayEnd = 5,      // App::Frame: after the overlay, right before Presenter::Present
  kRtxStart = 6,        // PostChain::Plan: before the RTX Video input copy (the chain's own list)
  kRtxCopied = 7,       // PostChain::Plan: after that copy
  kRtxDone = 8,         // PostChain::Plan: after the queue waited for the RTX Video blit
  kFlowDone = 9,        // FrameGen::PushFrame: after flow estimation for the new picture
  kGenerateStart = 10,  // FrameGen::Generate: start
  kGenerateEnd = 11,    // FrameGen::Generate: end
  kOutputStart = 12,    // the output pass: start
  kUnused = 13,         // never written
};
constexpr std::uint32_t kGpuMarkCount = 14;

}  // namespace orvane
