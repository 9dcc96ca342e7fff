#pragma once

// The stream status feed's texts and its frame-generation pause rule, as pure functions: App's
// twice-a-second status step feeds them the live values and stores what they return into the
// performance monitor.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/settings/settings.h"

namespace orvane {

// "off", "deband", "deblock"; "?" otherwise.
const char* CleanupModeName(std::int32_t mode);
// "off", "RCAS", "CAS"; "?" otherwise.
const char* SharpeningModeName(std::int32_t mode);

// "H.264", "HEVC", or "HEVC Main10" once a picture of 9 or more bits was shown.
const char* CodecText(bool hevc, bool pictureShown, std::uint32_t bitDepth);
// A shown picture carries PQ (16) or HLG (18).
bool IsHdrPicture(bool pictureShown, std::uint32_t transfer);
const char* HdrPathText(bool rtxHdrActive, bool hdr10Stream, bool hdr10Output);
// The scaler's name, with " (fallback)" when the pipeline used another scaler than the setting
// (compare mode turns every scaler off on purpose, so it never reads as a fallback).
std::string UpscalerStatusText(std::string_view usedName, UpscalerMode used, UpscalerMode setting, bool compareRaw);

// The real (decoded) frame rate from the average real frame interval: 20 above 50 ms, else
// 1000 / max(interval, 6).
double RealFrameRate(double averageIntervalMs);

struct FrameGenStatus {
  std::int32_t multiplier = 0;  // in use; below 1 while starting
  double outputIntervalMs = 0;
  bool extrapolating = false;
  bool running = false;
  std::int64_t pausedUntil = 0;  // counter ticks
  std::string pauseReason;
  float motionMs = -1;        // motion estimation per real frame
  float generatedMs = -1;     // per generated frame
};

struct FrameGenTextInput {
  FrameGenMode setting = FrameGenMode::Off;
  bool compareRaw = false;
  std::int64_t now = 0;  // counter ticks
  const FrameGenStatus* status = nullptr;
  double averageIntervalMs = 0;
  bool hardwareFlow = false;  // frame generation uses the optical-flow hardware
};
// "off", "paused (<reason>)", "starting" or "interpolation 2x (60 -> 120 fps), motion: GPU
// shaders, 1.20 ms/frame".
std::string FrameGenStatusText(const FrameGenTextInput& in);

struct FrameGenPauseInput {
  bool connected = false;
  FrameGenMode setting = FrameGenMode::Off;
  bool pauseOption = false;  // frameGenAutoDisableOnJitter
  float packetLossPct = 0;
  std::int32_t stalls = 0;  // since the last status step
  std::int64_t now = 0;
  std::int64_t ticksPerSecond = 1;
};
// Applies one status step's pause rule to `status`: loss above 2 % or two stalls pause frame
// generation for 3 s from now (a running pause is extended). Returns the info line to log when a
// new pause begins, empty otherwise.
std::string ApplyFrameGenPause(const FrameGenPauseInput& in, FrameGenStatus& status);

}  // namespace orvane
