// Format sizes and copyable footprints: pure arithmetic shared by every GPU back end.
#include "platform/gpu.h"

namespace orvane::platform {

namespace {

// Rounds value up to the next multiple of alignment, e.g. AlignUp(5, 4) = 8 and AlignUp(8, 4) = 8;
// alignment must be nonzero.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::uint32_t GpuPlaneCount(GpuFormat format) {
  return format == GpuFormat::kNv12 || format == GpuFormat::kP010 ? 2 : 1;
}

// Plane 0 of NV12 holds one 8-bit value per texel and plane 1 two interleaved ones; P010 does the
// same at 16 bits. Single-plane formats yield kUnknown for any plane above 0, which
// GpuBytesPerTexel then turns into 0.
GpuFormat GpuPlaneFormat(GpuFormat format, std::uint32_t plane) {
  switch (format) {
    case GpuFormat::kNv12: return plane == 0 ? GpuFormat::kR8 : GpuFormat::kRg8;
    case GpuFormat::kP010: return plane == 0 ? GpuFormat::kR16 : GpuFormat::kRg16;
    default: return plane == 0 ? format : GpuFormat::kUnknown;
  }
}

// Sizes come from the plane's own format, and unlisted formats give 0, which InitTexture uses to
// refuse a texture.
std::uint32_t GpuBytesPerTexel(GpuFormat format, std::uint32_t plane) {
  switch (GpuPlaneFormat(format, plane)) {
    case GpuFormat::kR8:
    case GpuFormat::kR8Uint: return 1;
    case GpuFormat::kRg8:
    case GpuFormat::kR16:
    case GpuFormat::kR16f: return 2;
    case GpuFormat::kRgba8:
    case GpuFormat::kBgra8:
    case GpuFormat::kRgb10a2:
    case GpuFormat::kRg16:
    case GpuFormat::kR32f:
    case GpuFormat::kRg16f:
    case GpuFormat::kRg16Sint: return 4;
    case GpuFormat::kRgba16f:
    case GpuFormat::kRg32f:
    case GpuFormat::kRgba16: return 8;
    case GpuFormat::kRgba32f:
      return 16;
    default: return 0;
  }
}

// Lays out planes first to first+count-1 one after another, each start rounded up to
// kGpuPlacementAlignment. It returns the bytes from baseOffset to the end of the last plane,
// padding included. footprints may be null to get only the size; otherwise it must hold count
// entries.
std::uint64_t GpuCopyableFootprints(const GpuTextureDesc& desc, std::uint32_t first, std::uint32_t count,
                                    std::uint64_t baseOffset, GpuFootprint* footprints) {
  std::uint64_t offset = baseOffset;
  std::uint64_t end = baseOffset;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t plane = first + i;
    GpuFootprint fp;
    fp.format = GpuPlaneFormat(desc.format, plane);
    // Chroma planes of the two-plane formats are half size, rounded up.
    fp.width = plane == 0 ? desc.width : (desc.width + 1) / 2;
    fp.height = plane == 0 ? desc.height : (desc.height + 1) / 2;
    std::uint64_t rowBytes = std::uint64_t{fp.width} * GpuBytesPerTexel(desc.format, plane);
    fp.rowPitch = static_cast<std::uint32_t>(AlignUp(rowBytes, kGpuRowPitchAlignment));
    offset = AlignUp(offset, kGpuPlacementAlignment);
    fp.offset = offset;
    // The last row needs only its own bytes, not the full pitch.
    std::uint64_t bytes = fp.height == 0 ? 0 : std::uint64_t{fp.rowPitch} * (fp.height - 1) + rowBytes;
    end = offset + bytes;
    offset = end;
    if (footprints != nullptr) footprints[i] = fp;
  }
  return end - baseOffset;
}

}  // namespace orvane::platform
