/*
 * Maps each FrameGenProgram to its name and embedded SPIR-V through a table indexed by the enum's
 * value, so the table's rows must follow the enum's order and count.
 */
#include "client/shaders/frame_gen_programs.h"

#include <array>

#include "shaders/frame_gen_extrapolate_cs.spv.h"
#include "shaders/frame_gen_flow_refine_cs.spv.h"
#include "shaders/frame_gen_flow_search_cs.spv.h"
#include "shaders/frame_gen_hw_flow_cs.spv.h"
#include "shaders/frame_gen_interpolate_cs.spv.h"
#include "shaders/frame_gen_luma_base_cs.spv.h"
#include "shaders/frame_gen_luma_down_cs.spv.h"
#include "shaders/frame_gen_middle_flow_cs.spv.h"
#include "shaders/frame_gen_quality_cs.spv.h"
#include "shaders/frame_gen_scene_cut_cs.spv.h"
#include "shaders/frame_gen_static_mask_cs.spv.h"

namespace orvane {

namespace {

// Row i belongs to the enumerator of value i: HardwareFlow, value 7, takes the frame_gen_hw_flow
// row; a twelfth row would not compile against kFrameGenProgramCount.
const std::array<FrameGenProgramInfo, kFrameGenProgramCount> kPrograms = {{
    {"frame_gen_luma_base", kSpv_frame_gen_luma_base_cs},
    {"frame_gen_luma_down", kSpv_frame_gen_luma_down_cs},
    {"frame_gen_flow_search", kSpv_frame_gen_flow_search_cs},
    {"frame_gen_flow_refine", kSpv_frame_gen_flow_refine_cs},
    {"frame_gen_scene_cut", kSpv_frame_gen_scene_cut_cs},
    {"frame_gen_interpolate", kSpv_frame_gen_interpolate_cs},
    {"frame_gen_extrapolate", kSpv_frame_gen_extrapolate_cs},
    {"frame_gen_hw_flow", kSpv_frame_gen_hw_flow_cs},
    {"frame_gen_quality", kSpv_frame_gen_quality_cs},
    {"frame_gen_static_mask", kSpv_frame_gen_static_mask_cs},
    {"frame_gen_middle_flow", kSpv_frame_gen_middle_flow_cs},
}};

}  // namespace

// No range check: `program` must be one of the declared enumerators.
const FrameGenProgramInfo& FrameGenProgramOf(FrameGenProgram program) {
  return kPrograms[static_cast<std::size_t>(program)];
}

}  // namespace orvane
