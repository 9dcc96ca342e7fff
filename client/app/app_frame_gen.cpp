// [SECTION] Frame generation in the frame loop: whether it runs this frame, the pace of real and
// generated outputs inside one source interval, and the generated picture's way to the screen.
//
// Main thread only. FrameGen records on the frame's command list after the post chain rendered
// into its working texture; the queue (never the CPU) waits for a hardware flow still being made.

#include <algorithm>

#include "client/app/app.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

// Every acquisition ends this soon, so a stalled stream still lets the loop run.
constexpr double kAcquireDeadlineSeconds = 0.1;

}  // namespace

void App::CreateFrameGen() {
  // A failure only switches frame generation off; FrameGen has logged why.
  frameGenAvailable = frameGen.Create(postChain);
}

bool App::FrameGenReady() {
  // The stream status pauses frame generation while the stream loses packets or stalls.
  return frameGenAvailable && settings.post.frameGen != FrameGenMode::Off && !compareRaw &&
         platform::QpcNow() >= std::max(fgResume, overlayState.frameGenStatus.pausedUntil);
}

void App::ResetFrameGen() {
  fgPacing = FgPacing{};
  frameGen.ResetPair();
}

bool App::AcquireFrameFg(DecodedFrame& out, PictureKind& kind, float& phase) {
  const std::int64_t deadline = platform::QpcNow() + platform::SecondsToQpcTicks(kAcquireDeadlineSeconds);
  bool taken = pool.TakeLatest(out);
  while (!taken) {
    const std::int64_t now = platform::QpcNow();
    std::int64_t target = deadline;
    if (fgPacing.index < fgPacing.multiplier) {
      const std::int64_t due = fgPacing.taken + platform::MsToQpcTicks(fgPacing.index * fgPacing.outputIntervalMs);
      if (now >= due) {
        const FrameOutput output = FrameGenPhase(fgPacing.index, fgPacing.multiplier, fgPacing.extrapolate);
        ++fgPacing.index;
        kind = output.kind;
        phase = output.phase;
        return false;
      }
      target = std::min(due, deadline);
    }
    if (now >= deadline) {
      kind = PictureKind::kRepeat;
      phase = 0.0f;
      return false;
    }
    pacingWait.WaitUntil(target, pool.frameEvent());
    taken = pool.TakeLatest(out);
  }

  NoteSourceFrame(out);
  fgPacing.multiplier =
      FrameGenMultiplier(settings.post.frameGenMultiplier, source.averageMs, presenter.display().refreshHz);
  fgPacing.index = 1;
  fgPacing.taken = platform::QpcNow();
  fgPacing.outputIntervalMs = PacingIntervalMs(source.averageMs) / fgPacing.multiplier;
  fgPacing.extrapolate = settings.post.frameGen == FrameGenMode::Extrapolation;
  const FrameOutput output = FrameGenPhase(0, fgPacing.multiplier, fgPacing.extrapolate);
  kind = output.kind;
  phase = output.phase;
  return true;
}

void App::RecordFrameGen(platform::GpuCommandList* list) {
  if (EffectsWanted()) ApplyEffects(list);
  if (frameChoice.newPicture) {
    frameGen.PushFrame(list, pool, current, settings.post.frameGenSceneCutDetect, settings.post.frameGenHwFlow);
    if (frameGen.hwFlowUsed()) ++loop_.stats.hwPairs;
  }
  const bool pair = frameGen.pairValid();
  if (frameChoice.kind == PictureKind::kGenerated && pair) {
    if (frameGen.hwFlowPending()) {
      // The decoder's flow for this pair may still be on its way: the queue waits, not the CPU.
      platform::GpuFence* fence = pool.decodeFence();
      const std::uint64_t value = frameGen.hwFlowFenceValue();
      if (fence != nullptr && fence->CompletedValue() < value) {
        presenter.queue()->Wait(*fence, value);
        ++loop_.stats.flowWaits;
      }
    }
    frameGen.Generate(list, frameChoice.phase, fgPacing.extrapolate);
    postChain.OutputFrom(list, frameGen.OutputDescriptor());
    lastOutputGenerated = true;
  } else if (frameChoice.kind == PictureKind::kRepeat && lastOutputGenerated && pair) {
    // Nothing new is due: the generated picture stays on screen rather than stepping back.
    postChain.OutputFrom(list, frameGen.OutputDescriptor());
    lastOutputGenerated = true;
  } else {
    postChain.OutputWorking(list);
    lastOutputGenerated = false;
  }
}

const char* App::FrameGenModeText() const {
  if (!fgWasReady) return "off";
  return settings.post.frameGen == FrameGenMode::Extrapolation ? "extrap" : "interp";
}

void App::UpdateFrameGenStage() {
  // What the status texts show of it.
  overlayState.frameGenStatus.running = fgWasReady;
  overlayState.frameGenStatus.multiplier = fgPacing.multiplier;
  overlayState.frameGenStatus.outputIntervalMs = fgPacing.outputIntervalMs;
  overlayState.frameGenStatus.extrapolating = fgPacing.extrapolate;
  overlayState.frameGenStatus.motionMs = gpuTimings.flow > 0 ? gpuTimings.flow : -1.0f;
  overlayState.frameGenStatus.generatedMs = gpuTimings.perGenerated > 0 ? gpuTimings.perGenerated : -1.0f;
  if (!fgWasReady || fgPacing.multiplier <= 0) {
    perf.ClearStage(LatencyStage::FrameGeneration);
    return;
  }
  // Interpolation holds each real picture back until the generated ones before it were shown.
  const double delay = fgPacing.extrapolate ? 0.0 : (fgPacing.multiplier - 1) * fgPacing.outputIntervalMs;
  perf.SetStage(LatencyStage::FrameGeneration, static_cast<float>(std::max(gpuTimings.flow, 0.0f) + delay));
}

}  // namespace orvane
