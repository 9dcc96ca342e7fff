/*
 * Pure helpers for the RTX Video bridge. They map a stream configuration to colour-space and
 * format numbers, decide how much per-size state a new configuration needs, and build the 12-byte
 * extension blocks and each blit's fence values. They also measure how far two read-back pictures
 * differ. None of them touches a device, so RtxVideo can call them in any order.
 */
#include "client/video/rtx_video_logic.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace orvane::rtx_video {

std::uint32_t InputColorSpace(const post_chain::RtxConfig& config) {
  // PQ pictures are always described as studio range: that is the only PQ YCbCr space there is.
  if (config.transfer == post_chain::kTransferPq) return kYcbcrStudioG2084LeftP2020;
  // The full-range space is the studio one plus 1, so matrix 9 with full range gives 10 + 1 = 11.
  // Matrix codes other than 5, 6, 9 and 10 fall back to the 709 space.
  const std::uint32_t full = config.fullRange ? 1u : 0u;
  if (config.matrix == 5 || config.matrix == 6) return kYcbcrStudioG22LeftP601 + full;
  if (config.matrix == 9 || config.matrix == 10) return kYcbcrStudioG22LeftP2020 + full;
  return kYcbcrStudioG22LeftP709 + full;
}

std::uint32_t OutputColorSpace(bool outputHdr) { return outputHdr ? kRgbFullG2084NoneP2020 : kRgbFullG22NoneP709; }
std::uint32_t OutputFormat(bool outputHdr) { return outputHdr ? kFormatR10G10B10A2 : kFormatR8G8B8A8; }
std::uint32_t InputFormat(bool tenBit) { return tenBit ? kFormatP010 : kFormatNv12; }

bool VendorCheck(std::optional<std::uint32_t> adapterVendorId) {
  // An absent vendor id ends the check without logging; only a known vendor other than NVIDIA
  // writes the info line.
  if (!adapterVendorId) return false;
  if (*adapterVendorId != kVendorNvidia) {
    spdlog::info("RTX Video: not an NVIDIA GPU - unavailable");
    return false;
  }
  return true;
}

PrepareStep DecidePrepare(bool ready, bool prepared, const post_chain::RtxConfig& stored,
                          const post_chain::RtxConfig& next) {
  if (!ready) return PrepareStep::NotReady;
  // A changed source width, or nothing prepared yet, always needs new objects. Only a prepared
  // state with the same width is examined further.
  if (prepared && next.sourceWidth == stored.sourceWidth) {
    if (next == stored) return PrepareStep::Nothing;
    const bool sameObjects = next.sourceHeight == stored.sourceHeight && next.tenBit == stored.tenBit &&
                             next.outputWidth == stored.outputWidth && next.outputHeight == stored.outputHeight;
    // Example: same sizes and bit depth with only superResolution toggled gives ReapplyExtensions;
    // flipping outputHdr as well gives Recreate.
    if (sameObjects) {
      // The output texture's format follows the HDR-output flag.
      return next.outputHdr == stored.outputHdr ? PrepareStep::ReapplyExtensions : PrepareStep::Recreate;
    }
  }
  return PrepareStep::Recreate;
}

bool HasAllSizes(const post_chain::RtxConfig& c) {
  return c.sourceWidth != 0 && c.sourceHeight != 0 && c.outputWidth != 0 && c.outputHeight != 0;
}

const Guid kSuperResolutionExtension = {0xD43CE1B3, 0x1F4B, 0x48AC, {0xBA, 0xEE, 0xC3, 0xC2, 0x53, 0x75, 0xE6, 0xF7}};
const Guid kRtxHdrExtension = {0xFDD62BB4, 0x620B, 0x4FD7, {0x9A, 0xB3, 0x1E, 0x59, 0xD0, 0xD5, 0x44, 0xB3}};

namespace {

std::array<std::uint8_t, 12> ThreeWords(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::array<std::uint8_t, 12> out{};
  const std::uint32_t words[3] = {a, b, c};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) out[w * 4 + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  return out;
}

}  // namespace

std::array<std::uint8_t, 12> SuperResolutionData(bool enable) { return ThreeWords(1, 2, enable ? 1 : 0); }
std::array<std::uint8_t, 12> RtxHdrData(bool enable) { return ThreeWords(4, 3, enable ? 1 : 0); }

BlitFences NextBlitFences(std::uint64_t& fenceValue) {
  BlitFences f;
  // Each call advances the shared counter by two. Starting from 0 it returns 1 and 2 and leaves 2,
  // and the next call returns 3 and 4, so the values grow with every blit.
  f.inputReady = ++fenceValue;
  f.outputReady = ++fenceValue;
  return f;
}

PixelComparison ComparePixels(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                              std::uint32_t outputFormat) {
  const std::size_t count = std::min(a.size(), b.size());
  PixelComparison r;
  // Empty input leaves both measures at zero rather than dividing by a zero count.
  if (count == 0) return r;
  // Channel positions: the upper 8 bits of each 10-bit channel, or the three colour bytes.
  const int shifts10[3] = {2, 12, 22};
  const int shifts8[3] = {0, 8, 16};
  const int* shifts = outputFormat == kFormatR10G10B10A2 ? shifts10 : shifts8;
  std::uint64_t sum = 0;
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int largest = 0;
    for (int c = 0; c < 3; ++c) {
      const int va = static_cast<int>((a[i] >> shifts[c]) & 0xFF);
      const int vb = static_cast<int>((b[i] >> shifts[c]) & 0xFF);
      const int d = std::abs(va - vb);
      sum += static_cast<std::uint64_t>(d);
      largest = std::max(largest, d);
    }
    // A pixel counts as changed when one channel differs by 2 or more levels. For 8-bit,
    // 0x00102030 against 0x00102232 differs by 2, 2 and 0, adding 4 to sum and 1 to changed; alpha
    // is never read.
    if (largest > 1) ++changed;
  }
  // The mean runs over every compared channel, three per pixel, so a sum of 4 over one pixel gives
  // 4 / 3 ≈ 1.33 levels.
  r.meanLevels = static_cast<float>(static_cast<double>(sum) / (3.0 * static_cast<double>(count)));
  r.changedPercent = static_cast<float>(static_cast<double>(changed) * 100.0 / static_cast<double>(count));
  return r;
}

// More than half a percent of changed pixels counts as super resolution being active.
bool SelfTestActive(float changedPercent) { return changedPercent > 0.5f; }

std::string SelfTestLine(const SelfTestResult& r) {
  return fmt::format("RTX VSR self-test: {} - {:.1f}% of pixels changed (mean {:.2f} levels), blit {:.3f} ms off / "
                     "{:.3f} ms on",
                     SelfTestActive(r.changedPercent) ? "ACTIVE" : "NOT active", r.changedPercent, r.meanLevels,
                     r.blitMsOff, r.blitMsOn);
}

std::string ExtensionsLine(const post_chain::RtxConfig& c, std::uint32_t superResolutionHr, std::uint32_t rtxHdrHr) {
  return fmt::format("RTX Video: {}x{} -> {}x{} {}, super resolution {} (0x{:08x}), RTX HDR {} (0x{:08x})",
                     c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight, c.outputHdr ? "HDR10" : "SDR",
                     c.superResolution ? "on" : "off", superResolutionHr, c.rtxHdr ? "on" : "off", rtxHdrHr);
}

std::string SetupFailedLine(const post_chain::RtxConfig& c) {
  return fmt::format("RTX Video: could not set up {}x{} -> {}x{}", c.sourceWidth, c.sourceHeight, c.outputWidth,
                     c.outputHeight);
}

}  // namespace orvane::rtx_video
