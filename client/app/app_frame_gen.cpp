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
  fgState.available = frameGen.Create(postChain);
}

bool App::FrameGenReady() {
  // The stream status pauses frame generation while the stream loses packets or stalls.
  return fgState.available && settings.post.frameGen != FrameGenMode::Off && !compareRaw &&
         platform::QpcNow() >= overlayState.frameGenStatus.pausedUntil;
}

void App::ResetFrameGen() {
  fgState.pacing = FgPacing{};
  frameGen.ResetPair();
}

bool App::AcquireFrameFg(DecodedFrame& out, PictureKind& kind, float& phase) {
  const std::int64_t deadline = platform::QpcNow() + platform::SecondsToQpcTicks(kAcquireDeadlineSeconds);
  bool taken = pool.TakeLatest(out);
  while (!taken) {
    const std::int64_t now = platform::QpcNow();
    std::int64_t target = deadline;
    if (fgState.pacing.index < fgState.pacing.multiplier) {
      const std::int64_t due =
          fgState.pacing.taken + platform::MsToQpcTicks(fgState.pacing.index * fgState.pacing.outputIntervalMs);
      if (now >= due) {
        const FrameOutput output =
            FrameGenPhase(fgState.pacing.index, fgState.pacing.multiplier, fgState.pacing.extrapolate);
        ++fgState.pacing.index;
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
  fgState.pacing.multiplier =
      FrameGenMultiplier(settings.post.frameGenMultiplier, source.averageMs, presenter.display().refreshHz);
  fgState.pacing.index = 1;
  fgState.pacing.taken = platform::QpcNow();
  fgState.pacing.outputIntervalMs = PacingIntervalMs(source.averageMs) / fgState.pacing.multiplier;
  fgState.pacing.extrapolate = settings.post.frameGen == FrameGenMode::Extrapolation;
  const FrameOutput output = FrameGenPhase(0, fgState.pacing.multiplier, fgState.pacing.extrapolate);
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
    frameGen.Generate(list, frameChoice.phase, fgState.pacing.extrapolate);
    postChain.OutputFrom(list, frameGen.OutputDescriptor());
    fgState.lastOutputGenerated = true;
  } else if (frameChoice.kind == PictureKind::kRepeat && fgState.lastOutputGenerated && pair) {
    // Nothing new is due: the generated picture stays on screen rather than stepping back.
    postChain.OutputFrom(list, frameGen.OutputDescriptor());
    fgState.lastOutputGenerated = true;
  } else {
    postChain.OutputWorking(list);
    fgState.lastOutputGenerated = false;
    // Without a pair nothing was generated: the picture itself is shown, and counted as what it is.
    if (frameChoice.kind == PictureKind::kGenerated) {
      frameChoice.kind = frameChoice.newPicture ? PictureKind::kReal : PictureKind::kRepeat;
    }
  }
}

const char* App::FrameGenModeText() const {
  if (!fgState.wasReady) return "off";
  return settings.post.frameGen == FrameGenMode::Extrapolation ? "extrap" : "interp";
}

void App::UpdateFrameGenStage() {
  // What the status texts show of it.
  overlayState.frameGenStatus.running = fgState.wasReady;
  overlayState.frameGenStatus.multiplier = fgState.pacing.multiplier;
  overlayState.frameGenStatus.outputIntervalMs = fgState.pacing.outputIntervalMs;
  overlayState.frameGenStatus.extrapolating = fgState.pacing.extrapolate;
  overlayState.frameGenStatus.motionMs = gpuTimings.flow > 0 ? gpuTimings.flow : -1.0f;
  overlayState.frameGenStatus.generatedMs = gpuTimings.perGenerated > 0 ? gpuTimings.perGenerated : -1.0f;
  if (!fgState.wasReady || fgState.pacing.multiplier <= 0) {
    perf.ClearStage(LatencyStage::FrameGeneration);
    return;
  }
  // Interpolation holds each real picture back until the generated ones before it were shown.
  const double delay =
      fgState.pacing.extrapolate ? 0.0 : (fgState.pacing.multiplier - 1) * fgState.pacing.outputIntervalMs;
  perf.SetStage(LatencyStage::FrameGeneration, static_cast<float>(std::max(gpuTimings.flow, 0.0f) + delay));
}

}  // namespace orvane
