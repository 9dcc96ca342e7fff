/*
 * Turns presented-frame timestamps into the overlay's frame figures. OnFrameAt stores the gap to
 * the previous frame in a 2000-entry ring and counts frames. Every 0.5 s it calls Recompute, which
 * derives the displayed and generated rates, the average frame time, the 1 % and 0.1 % lows and
 * the hitch count, and pushes one point onto each graph history. SetStage smooths the per-stage
 * latencies. ClientLatency sums them unless a measured latency is set.
 */
#include "client/diagnostics/perf_monitor.h"

#include <algorithm>
#include <functional>

#include "platform/qpc_clock.h"

namespace orvane {

namespace {

bool ValidStage(LatencyStage stage) {
  int index = static_cast<int>(stage);
  return index >= 0 && index < kLatencyStageCount;
}

// Frame rate over the slowest share of the gaps; sorted holds them longest first.
float LowFps(const std::vector<float>& sorted, std::size_t count, double share) {
  // k is at least 1. For example, 2000 gaps at 1 % average the 20 longest, while 500 gaps at 0.1 %
  // would give 0 and so take the single longest. A mean of 25 ms reports 40 fps.
  std::size_t k = std::max<std::size_t>(1, static_cast<std::size_t>(share * static_cast<double>(count)));
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum += sorted[i];
  double mean = sum / static_cast<double>(k);
  return mean > 0.0 ? static_cast<float>(1000.0 / mean) : 0.0f;
}

}  // namespace

const char* LatencyStageName(LatencyStage stage) {
  switch (stage) {
    case LatencyStage::NetworkReassembly:
      return "Network reassembly";
    case LatencyStage::Decode:
      return "Decode";
    case LatencyStage::FramePacing:
      return "Frame pacing";
    case LatencyStage::ColorCleanup:
      return "Color + cleanup (GPU)";
    case LatencyStage::FrameGeneration:
      return "Frame generation";
    case LatencyStage::UpscalePresent:
      return "Upscale + present (GPU)";
    case LatencyStage::Sharpen:
      return "Sharpen";
    case LatencyStage::Overlay:
      return "Overlay (GPU)";
    case LatencyStage::PresentToScanout:
      return "Present -> scanout";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void PerfMonitor::History::Push(float value) {
  // A history built with size 0 ignores every push, and Last keeps returning 0.
  if (values.empty()) return;
  values[writeIndex] = value;
  writeIndex = (writeIndex + 1) % values.size();
  if (count < values.size()) ++count;
}

float PerfMonitor::History::Last() const {
  if (count == 0) return 0.0f;
  // The newest value is the slot just before writeIndex; adding values.size() first keeps the
  // subtraction from wrapping below zero.
  return values[(writeIndex + values.size() - 1) % values.size()];
}

void PerfMonitor::History::MinMax(float& min, float& max) const {
  min = max = Last();
  // Until the ring has wrapped, the valid values are the first count slots.
  for (std::uint64_t i = 0; i < count; ++i) {
    min = std::min(min, values[i]);
    max = std::max(max, values[i]);
  }
}

PerfMonitor::PerfMonitor() : PerfMonitor(static_cast<std::int64_t>(platform::QpcFrequency()), platform::QpcNow()) {}

PerfMonitor::PerfMonitor(std::int64_t frequency, std::int64_t now)
    : counterFrequency(frequency), lastRecomputeTime(now), frameGaps(kGapRingSize, 0.0f) {
  sorted_.reserve(kGapRingSize);
}

void PerfMonitor::OnFrame(bool generated) { OnFrameAt(platform::QpcNow(), generated); }

void PerfMonitor::OnFrameAt(std::int64_t now, bool generated) {
  double frequency = static_cast<double>(counterFrequency);
  // The first frame has no predecessor and records no gap; 0 stands for "no frame yet".
  if (lastFrameTime != 0) {
    // Counter ticks become milliseconds: at 10 MHz, a gap of 166,667 ticks is 16.67 ms.
    frameGaps[gapWriteIndex] = static_cast<float>(static_cast<double>(now - lastFrameTime) * 1000.0 / frequency);
    gapWriteIndex = (gapWriteIndex + 1) % kGapRingSize;
    if (gapCount < kGapRingSize) ++gapCount;
  }
  lastFrameTime = now;
  ++frames;
  if (generated) ++generatedFrames;
  // The recompute only ever runs from a frame, so the figures freeze while no frames arrive.
  if (static_cast<double>(now - lastRecomputeTime) / frequency >= kRecomputeSeconds) Recompute(now);
}

void PerfMonitor::Recompute(std::int64_t now) {
  double dt = static_cast<double>(now - lastRecomputeTime) / static_cast<double>(counterFrequency);
  lastRecomputeTime = now;
  // A zero window only happens when Recompute is called twice at one instant; keep the rates then.
  if (dt > 0.0) {
    // Rates are counts over the real window length: 30 frames in 0.5 s give 60 fps.
    displayedFps = static_cast<float>(frames / dt);
    generatedFps = static_cast<float>(generatedFrames / dt);
  }
  frames = 0;
  generatedFrames = 0;

  fpsHistory.Push(displayedFps);
  // A latency of -1 ("none") goes onto the graph as 0.
  latencyHistory.Push(std::max(0.0f, ClientLatencyOrNone()));
  bitrateHistory.Push(statsValid ? bitrateNowMbps : 0.0f);
  lossHistory.Push(statsValid ? packetLossPct : 0.0f);
  pingHistory.Push(statsValid ? pingMs : 0.0f);

  if (gapCount == 0) return;
  // Only the valid gaps are copied; their order in the ring doesn't matter, because they are
  // summed and sorted.
  sorted_.assign(frameGaps.begin(), frameGaps.begin() + static_cast<std::ptrdiff_t>(gapCount));
  double sum = 0.0;
  for (float gap : sorted_) sum += gap;
  avgFrameTimeMs = static_cast<float>(sum / static_cast<double>(gapCount));

  std::sort(sorted_.begin(), sorted_.end(), std::greater<float>());
  low1Fps = LowFps(sorted_, gapCount, 0.01);
  low01Fps = LowFps(sorted_, gapCount, 0.001);

  // Because the copy is sorted longest first, counting stops at the first gap that is not over the
  // limit. With an average of 16.7 ms, gaps over 41.75 ms count.
  const float hitchLimit = 2.5f * avgFrameTimeMs;
  hitches = 0;
  for (float gap : sorted_) {
    if (!(gap > hitchLimit)) break;
    ++hitches;
  }
}

void PerfMonitor::SetStage(LatencyStage stage, float ms) {
  if (!ValidStage(stage)) return;
  auto index = static_cast<std::size_t>(stage);
  // Exponential smoothing with a 20 % weight on the new value: a stored 10 ms and a new 20 ms give
  // 12 ms. After a ClearStage, the next value is taken as it is.
  stageMs[index] = stagePresent[index] ? ms * 0.2f + stageMs[index] * 0.8f : ms;
  stagePresent[index] = true;
}

void PerfMonitor::ClearStage(LatencyStage stage) {
  if (!ValidStage(stage)) return;
  // Only the presence flag is cleared; the stale value is ignored by the sums and replaced by the
  // next SetStage.
  stagePresent[static_cast<std::size_t>(stage)] = false;
}

float PerfMonitor::ClientLatency() const {
  // A measured latency of 0 or more takes precedence over the stage sum.
  if (measuredLatencyMs >= 0.0f) return measuredLatencyMs;
  float sum = 0.0f;
  for (int i = 0; i < kLatencyStageCount; ++i)
    if (stagePresent[i]) sum += stageMs[i];
  return sum;
}

float PerfMonitor::ClientLatencyOrNone() const {
  if (measuredLatencyMs < 0.0f && std::none_of(stagePresent.begin(), stagePresent.end(), [](bool p) { return p; }))
    return -1.0f;
  return ClientLatency();
}

}  // namespace orvane
