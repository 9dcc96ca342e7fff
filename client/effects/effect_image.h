#pragma once

// Images that effects name as texture sources: PNG and JPEG files decoded to RGBA and scaled to
// the texture's size with an area average. Files are checked before decoding: at most
// kMaxImageFileBytes on disk and kMaxImageSide pixels on each side, so a hostile image cannot make
// the client allocate gigabytes.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvane {

constexpr std::uint64_t kMaxImageFileBytes = 64u << 20;
constexpr std::uint32_t kMaxImageSide = 16384;
constexpr std::uint64_t kMaxImagePixels = 8192ull * 8192ull;

bool LoadImageRgba(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes);

// Area-average scaling of RGBA pixels: every destination pixel is the mean of the source area it
// covers, partly covered source pixels weighted by their share.
std::vector<std::uint8_t> ScaleRgbaAreaAverage(const std::vector<std::uint8_t>& src, std::uint32_t srcWidth,
                                               std::uint32_t srcHeight, std::uint32_t width, std::uint32_t height);

}  // namespace orvane
