#pragma once

// The "Picture details" section of the compact menu: upscaler (with the RTX VSR self-check),
// artifact cleanup, sharpening, HDR, frame generation with multiplier and motion estimation,
// frame pacing and the compare checkbox. Every widget writes the live settings; next to each
// choice it says what the choice costs here and why it may not take effect.

#include <cstdint>

#include "client/overlay/picture_section.h"
#include "client/overlay/status_texts.h"
#include "client/settings/settings.h"

namespace orvane {

// What App knows of the running picture path (its frame loop's figures).
struct PictureFacts {
  bool session = false;
  bool connected = false;  // a session in state 2
  bool rtxAvailable = false;
  bool rtxFailed = false;
  bool rtxVsrActive = false;
  bool rtxVsrLooksOff = false;
  float cleanupMs = -1, upscaleMs = -1, sharpenMs = -1, rtxVideoMs = -1, measuredVsrMs = -1;
  VsrCheckResult vsrCheck;
  bool windowsHdr = false;
  float peakNits = 0, sdrWhiteNits = 0;
  bool usesNvdec = false;
  bool hdrDecodeAllowed = false;
  bool pcHasNvidiaDecoder = false;
  bool hasDecoder = false;
  std::uint32_t opticalFlowStatus = 0;
  std::uint32_t gpuVendorId = 0;
  double averageIntervalMs = 0;
  float refreshHz = 60;
  FrameGenStatus frameGen;
  std::int64_t now = 0;  // in the unit of frameGen.pausedUntil
  bool wantsHdrStream = false;
  bool sessionHdr = false;
  bool rtxUsable() const { return rtxAvailable && !rtxFailed; }
};

void DrawPicturePanel(Settings& settings, const PictureFacts& facts, bool& vsrCheckRequested, bool& compareRaw);

}  // namespace orvane
