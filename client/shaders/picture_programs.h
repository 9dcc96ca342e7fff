#pragma once

// The picture programs embedded as SPIR-V (binding convention: common.hlsli).

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane {

enum class PictureProgram : std::uint8_t {
  Easu,                // compute, 64 threads per 16 x 16 output pixels
  Rcas,                // compute, 64 threads per 16 x 16
  Cas,                 // compute, 64 threads per 16 x 16
  Lanczos3,            // compute, 8 x 8 threads of 4 output rows: the columns pass, after Lanczos3Rows
  NisSdr,              // compute, 128 threads per 32 x 24
  NisPq,               // compute, 128 threads per 32 x 24
  Lanczos3Rows,        // compute, 8 x 8 threads of 4 columns: the source rows to the output width
  FullScreenTriangle,  // vertex
  Convert,             // pixel: graphics kind 0
  ConvertDeband,       // pixel: kind 1
  ConvertDeblock,      // pixel: kind 2
  Output,              // pixel: kind 3
  Overlay,             // pixel: kind 4
};
inline constexpr int kPictureProgramCount = 13;

enum class ShaderStage : std::uint8_t { Compute, Vertex, Pixel };

struct PictureProgramInfo {
  std::string_view name;
  ShaderStage stage;
  std::span<const std::uint32_t> spirv;
};

const PictureProgramInfo& PictureProgramOf(PictureProgram program);
// The pixel program of a graphics pipeline kind 0..4 (conversion, with debanding, with
// deblocking, RGB output, overlay composition); kinds above 4 have none.
bool PixelProgramOfKind(std::uint32_t kind, PictureProgram& program);

}  // namespace orvane
