#pragma once

// The RTX Video bridge's decisions that need no device: the colour spaces and formats it asks the
// video processor for, what a new configuration requires of the per-size objects, the NVIDIA
// stream-extension blocks, the shared-fence values of one blit and the self-test's comparison of
// the pictures with super resolution off and on. RtxVideo (which holds the devices) calls these.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/video/post_chain_plan.h"

namespace orvane::rtx_video {

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;

// DXGI colour-space numbers.
inline constexpr std::uint32_t kRgbFullG22NoneP709 = 0;
inline constexpr std::uint32_t kYcbcrStudioG22LeftP601 = 6;
inline constexpr std::uint32_t kYcbcrStudioG22LeftP709 = 8;
inline constexpr std::uint32_t kYcbcrStudioG22LeftP2020 = 10;
inline constexpr std::uint32_t kRgbFullG2084NoneP2020 = 12;
inline constexpr std::uint32_t kYcbcrStudioG2084LeftP2020 = 13;

// DXGI format numbers.
inline constexpr std::uint32_t kFormatR10G10B10A2 = 24;
inline constexpr std::uint32_t kFormatR8G8B8A8 = 28;
inline constexpr std::uint32_t kFormatNv12 = 103;
inline constexpr std::uint32_t kFormatP010 = 104;

// The full-range variant of each studio YCbCr space is the next number.
std::uint32_t InputColorSpace(const post_chain::RtxConfig& config);
std::uint32_t OutputColorSpace(bool outputHdr);
std::uint32_t OutputFormat(bool outputHdr);
std::uint32_t InputFormat(bool tenBit);

// The adapter check at the start of Init: no description, or another vendor's GPU, ends it (the
// latter with the info line). True when the bridge may go on to its Direct3D 11 device.
bool VendorCheck(std::optional<std::uint32_t> adapterVendorId);

enum class PrepareStep {
  NotReady,           // Init did not succeed: fail
  Nothing,            // the same configuration: keep everything
  ReapplyExtensions,  // only colour description or the RTX switches changed
  Recreate,           // sizes, input format or output format changed: new per-size objects
};
PrepareStep DecidePrepare(bool ready, bool prepared, const post_chain::RtxConfig& stored,
                          const post_chain::RtxConfig& next);
// Per-size objects need all four sizes.
bool HasAllSizes(const post_chain::RtxConfig& config);

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::array<std::uint8_t, 8> data4;
};
extern const Guid kSuperResolutionExtension;  // {D43CE1B3-1F4B-48AC-BAEE-C3C25375E6F7}
extern const Guid kRtxHdrExtension;           // {FDD62BB4-620B-4FD7-9AB3-1E59D0D544B3}
// The 12 bytes of each extension: three little-endian u32.
std::array<std::uint8_t, 12> SuperResolutionData(bool enable);
std::array<std::uint8_t, 12> RtxHdrData(bool enable);

// The shared fence around one blit: Direct3D 12 signals inputReady after the input copy and
// Direct3D 11 waits for it; Direct3D 11 signals outputReady after the blit and Direct3D 12 waits.
struct BlitFences {
  std::uint64_t inputReady;
  std::uint64_t outputReady;
};
BlitFences NextBlitFences(std::uint64_t& fenceValue);

struct SelfTestResult {
  bool ran = false;
  float meanLevels = 0.0f;
  float changedPercent = 0.0f;
  float blitMsOff = 0.0f;
  float blitMsOn = 0.0f;
};

struct PixelComparison {
  float meanLevels = 0.0f;      // mean absolute difference per colour channel, in 8-bit levels
  float changedPercent = 0.0f;  // pixels with a channel more than one level apart
};
// a and b: width x height pixel words of the output format (10-bit channels compared by their
// upper 8 bits). Pictures of different sizes compare over the shorter one.
PixelComparison ComparePixels(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                              std::uint32_t outputFormat);
bool SelfTestActive(float changedPercent);

std::string SelfTestLine(const SelfTestResult& result);
std::string ExtensionsLine(const post_chain::RtxConfig& config, std::uint32_t superResolutionHr,
                           std::uint32_t rtxHdrHr);
std::string SetupFailedLine(const post_chain::RtxConfig& config);

}  // namespace orvane::rtx_video
