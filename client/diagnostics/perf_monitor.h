#pragma once

// The client's frame statistics: the gaps between presented frames turned into frame rate, lows
// and hitches twice a second, the client latency split into stages, the graph histories, and the
// snapshot of stream, network, controller, video and display facts that the status feed and the
// frame loop store here for the performance overlay.
//
// Main thread only: the frame loop, the steps it calls and App::Init write it, the overlay reads
// it. It has no lock; other threads' figures reach it through the status feed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/controllers/controller_status.h"

namespace orvane {

enum class LatencyStage : int {
  NetworkReassembly = 0,
  Decode = 1,
  FramePacing = 2,
  ColorCleanup = 3,
  FrameGeneration = 4,
  UpscalePresent = 5,
  Sharpen = 6,
  Overlay = 7,
  PresentToScanout = 8,
};
inline constexpr int kLatencyStageCount = 9;

// The stage's display name; "?" for a value outside the nine stages.
const char* LatencyStageName(LatencyStage stage);

class PerfMonitor {
 public:
  static constexpr std::size_t kGapRingSize = 2000;
  static constexpr std::size_t kHistorySize = 120;
  // How often the frame figures are recomputed, in seconds.
  static constexpr double kRecomputeSeconds = 0.5;

  // A ring of values for the graphs; never emptied.
  struct History {
    std::vector<float> values;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;  // valid values, at most values.size()

    explicit History(std::size_t size = kHistorySize) : values(size, 0.0f) {}
    void Push(float value);
    // The newest value; 0 when empty.
    float Last() const;
    // Both start at the newest value and cover every valid one.
    void MinMax(float& min, float& max) const;
  };

  // Video texts of the stream session.
  struct TextsB {
    bool valid = false;  // the stream session is connected
    std::string console;
    std::string codec;    // "H.264", "HEVC" or "HEVC Main10"
    std::string decoder;  // may be empty
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float streamFps = 0.0f;
    float decodedFps = 0.0f;
    bool hdr = false;  // the last picture carries the PQ or HLG transfer function
  };

  // Picture texts of the post chain.
  struct TextsA {
    bool valid = false;  // the post chain had a valid plan for the last frame
    std::string upscaler;
    std::string cleanup;
    std::string sharpening;
    std::string hdrPath;
    std::string frameGen;
    std::string notice;  // an extra line; empty for none
    bool compareRaw = false;
  };

  // Reads the clock.
  PerfMonitor();
  // With a given counter frequency and construction time; the clock the frame loop uses is
  // QpcNow, so counter values passed to OnFrameAt and Recompute must come from the same counter.
  PerfMonitor(std::int64_t counterFrequency, std::int64_t now);

  // Once per presented frame, after presenting; generated: frame generation made the picture.
  void OnFrame(bool generated);
  void OnFrameAt(std::int64_t now, bool generated);
  // The twice-a-second recompute; OnFrameAt runs it once 0.5 s have passed since the last one.
  void Recompute(std::int64_t now);

  // Stages outside 0..8 are ignored.
  void SetStage(LatencyStage stage, float ms);
  void ClearStage(LatencyStage stage);

  // The measured latency when it is 0 or more, else the sum of the present stages (0 for none).
  float ClientLatency() const;
  // -1 when there is neither a measured latency nor a stage, else ClientLatency().
  float ClientLatencyOrNone() const;

  std::int64_t counterFrequency;
  std::int64_t lastFrameTime = 0;  // 0 until the first frame
  std::int64_t lastRecomputeTime;
  std::vector<float> frameGaps;  // ms, ring of kGapRingSize
  std::uint64_t gapWriteIndex = 0;
  std::uint64_t gapCount = 0;
  std::uint32_t generatedFrames = 0;  // since the last recompute
  std::uint32_t frames = 0;           // since the last recompute
  float displayedFps = 0.0f;
  float avgFrameTimeMs = 0.0f;
  float low1Fps = 0.0f;
  float low01Fps = 0.0f;
  float generatedFps = 0.0f;
  std::uint32_t hitches = 0;  // gaps longer than 2.5 x the average frame time
  std::array<float, kLatencyStageCount> stageMs{};
  std::array<bool, kLatencyStageCount> stagePresent{};
  History fpsHistory;
  History latencyHistory;
  History bitrateHistory;
  History lossHistory;
  History pingHistory;

  // Written by the stream-status feed every 0.5 s.
  bool statsValid = false;  // the session was connected at the last update
  float bitrateNowMbps = 0.0f;
  float bitrateAvgMbps = 0.0f;
  float packetLossPct = 0.0f;
  float jitterMs = 0.0f;
  float pingMs = 0.0f;
  std::uint32_t fecRecoveries = 0;
  std::uint32_t recoveryFramesRequested = 0;
  bool localNetwork = true;
  std::int32_t wifiSignal = -1;  // percent; -1 when the path is not Wi-Fi or not described
  TextsB video;

  // Written by the frame loop on every rendered stream frame.
  bool tearingSupported = false;
  bool tearingOn = false;
  bool composed = true;
  bool vrrActive = false;
  const char* lowLatencyText = "Off";
  TextsA picture;
  std::string gpuName;  // UTF-8, set once at start-up
  std::uint32_t outputWidth = 0;
  std::uint32_t outputHeight = 0;
  ControllerStatus controller;
  float measuredLatencyMs = -1.0f;  // receive to screen; -1 for none
  std::uint64_t framesSkipped = 0;

 private:
  // The recompute's sorted copy of the gaps, kept so that a recompute does not allocate.
  std::vector<float> sorted_;
};

}  // namespace orvane
