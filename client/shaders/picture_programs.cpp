/*
 * Maps each PictureProgram to its name, pipeline stage and embedded SPIR-V through a table indexed
 * by the enum's value, and turns a graphics pipeline kind number into the pixel program that draws
 * it.
 */
#include "client/shaders/picture_programs.h"

#include <array>

#include "shaders/cas_cs.spv.h"
#include "shaders/convert_deband_ps.spv.h"
#include "shaders/convert_deblock_ps.spv.h"
#include "shaders/convert_plain_ps.spv.h"
#include "shaders/easu_cs.spv.h"
#include "shaders/fullscreen_vs.spv.h"
#include "shaders/lanczos3_columns_cs.spv.h"
#include "shaders/lanczos3_rows_cs.spv.h"
#include "shaders/nis_pq_cs.spv.h"
#include "shaders/nis_sdr_cs.spv.h"
#include "shaders/output_ps.spv.h"
#include "shaders/overlay_ps.spv.h"
#include "shaders/rcas_cs.spv.h"

namespace orvane {

namespace {

// Rows follow the enum's order, not grouping by pass: Lanczos3Rows, value 6, comes after the NIS
// rows.
const std::array<PictureProgramInfo, kPictureProgramCount> kPrograms = {{
    {"easu", ShaderStage::Compute, kSpv_easu_cs},
    {"rcas", ShaderStage::Compute, kSpv_rcas_cs},
    {"cas", ShaderStage::Compute, kSpv_cas_cs},
    {"lanczos3", ShaderStage::Compute, kSpv_lanczos3_columns_cs},
    {"nis_sdr", ShaderStage::Compute, kSpv_nis_sdr_cs},
    {"nis_pq", ShaderStage::Compute, kSpv_nis_pq_cs},
    {"lanczos3_rows", ShaderStage::Compute, kSpv_lanczos3_rows_cs},
    {"fullscreen", ShaderStage::Vertex, kSpv_fullscreen_vs},
    {"convert_plain", ShaderStage::Pixel, kSpv_convert_plain_ps},
    {"convert_deband", ShaderStage::Pixel, kSpv_convert_deband_ps},
    {"convert_deblock", ShaderStage::Pixel, kSpv_convert_deblock_ps},
    {"output", ShaderStage::Pixel, kSpv_output_ps},
    {"overlay", ShaderStage::Pixel, kSpv_overlay_ps},
}};

}  // namespace

// No range check: `program` must be a declared enumerator.
const PictureProgramInfo& PictureProgramOf(PictureProgram program) {
  return kPrograms[static_cast<std::size_t>(program)];
}

// Kinds are offsets from Convert, value 8, so the five pixel programs must stay together in that
// order after it: kind 3 gives 8 + 3 = 11, Output; `program` is left untouched when false.
bool PixelProgramOfKind(std::uint32_t kind, PictureProgram& program) {
  if (kind > 4) return false;
  program = static_cast<PictureProgram>(static_cast<std::uint32_t>(PictureProgram::Convert) + kind);
  return true;
}

}  // namespace orvane
