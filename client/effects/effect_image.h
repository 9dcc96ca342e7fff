#pragma once

// Images that effects name as texture sources: PNG and JPEG files decoded to RGBA and scaled to
// the texture's size with an area average. Files are checked before decoding: at most
// kMaxImageFileBytes on disk and kMaxImageSide pixels on each side, so a hostile image cannot make
// the client allocate gigabytes. A progressive JPEG walks its whole picture once per scan, and a
// file may repeat scans that add nothing: more than kMaxJpegScans are refused, so the work stays a
// small multiple of the picture's size. Nothing but the picture is read: a PNG's text, Exif data
// and colour profiles (but one small one, which may tell sRGB) and a JPEG's comments are passed
// over, never inflated or kept, and a PNG is read no further than its last row. A PNG whose
// picture data could not hold its rows is refused before room is made for them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

constexpr std::uint64_t kMaxImageFileBytes = 64u << 20;
constexpr std::uint32_t kMaxImageSide = 16384;
constexpr std::uint64_t kMaxImagePixels = 8192ull * 8192ull;
// Encoders write about ten scans (one to four per colour channel and frequency band).
constexpr int kMaxJpegScans = 100;

// Where pixels go: row y starts at first + y * pitch and holds `channels` bytes a pixel, 4 for
// RGBA or 1 for the red channel alone (an R8 texture). Effects hand their upload buffer's rows
// here, so no other copy of the scaled pixels is made.
struct ImageRows {
  std::uint8_t* first = nullptr;
  std::size_t pitch = 0;
  std::uint32_t channels = 4;
};

// A decoded image file: RGBA at the file's own size.
struct DecodedImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads and decodes a PNG or JPEG file within the limits above; false for anything else, with the
// reason in `why` when given. Decoding, the longest step, looks at `cancel` (when given) before
// every row (of every pass or scan), and a PNG's before every read of its header too, and ends
// early, false, once it is set.
bool DecodeImageFile(const std::filesystem::path& path, DecodedImage& image, std::string* why = nullptr,
                     const std::atomic<bool>* cancel = nullptr);

// The image at width x height (each 1 .. kMaxImageSide), scaled when that is not its size, into `out`.
// Stops between rows once `cancel` (when given) is set: the rows are then left part written.
void WriteImageRows(const DecodedImage& image, std::uint32_t width, std::uint32_t height, const ImageRows& out,
                    const std::atomic<bool>* cancel = nullptr);

// Both steps into one RGBA vector (width * height * 4 bytes); `bytes` is left alone on failure.
bool LoadImageRgba(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes);

// Area-average scaling of RGBA pixels: every destination pixel is the mean of the source area it
// covers, partly covered source pixels weighted by their share.
void ScaleRgbaAreaAverage(const std::vector<std::uint8_t>& src, std::uint32_t srcWidth, std::uint32_t srcHeight,
                          std::uint32_t width, std::uint32_t height, const ImageRows& out,
                          const std::atomic<bool>* cancel = nullptr);
std::vector<std::uint8_t> ScaleRgbaAreaAverage(const std::vector<std::uint8_t>& src, std::uint32_t srcWidth,
                                               std::uint32_t srcHeight, std::uint32_t width, std::uint32_t height);

}  // namespace orvane
