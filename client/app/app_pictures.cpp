// [SECTION] The picture path of the frame loop: which picture to show (from the surface pool, at
// the pace the jitter setting asks for), recording it through the post chain, and handing its slot
// back to the decoder once it was presented.
//
// Main thread only. The GPU queue, never the CPU, waits for a picture's decode fence.

#include <algorithm>
#include <mutex>

#include "client/app/app.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

// AcquireFrame waits at most this long, 100 ms, for a picture before giving up for this frame.
constexpr double kAcquireDeadlineSeconds = 0.1;

// Converts the QPC frequency to ticks per millisecond. A frequency of 10,000,000 gives 10,000.
double TicksPerMs() { return platform::QpcFrequency() / 1000.0; }

}  // namespace

void App::ClearPictures() {
  pool.Clear();
  heldPicture = false;
}

void App::ResetStreamFrameState() {
  // Clears the per-stream pacing and frame-generation memory, so the first picture of a new stream
  // is not paced against the old stream's times.
  fgState.wasReady = false;
  fgState.lastOutputGenerated = false;
  heldPicture = false;
  loop_.scanoutMeasured = false;
  pictureBook_.lastTaken = 0;
  source.previousHandover = 0;
  ResetFrameGen();
}

void App::NoteSourceFrame(const DecodedFrame& frame) {
  NoteSourceInterval(source, static_cast<std::int64_t>(frame.handoverQpc), TicksPerMs());
  // lastTaken is the moment of taking, not of handover. PacedDue measures the next picture's pace
  // from it.
  pictureBook_.lastTaken = platform::QpcNow();
}

bool App::AcquireFrame(DecodedFrame& out) {
  const std::int64_t deadline = platform::QpcNow() + platform::SecondsToQpcTicks(kAcquireDeadlineSeconds);
  const JitterMode mode = settings.stream.jitter;
  for (;;) {
    std::int64_t target = deadline;
    // With jitter off, the newest picture is taken at once if there is one, with no pacing.
    if (mode == JitterMode::Off) {
      if (pool.TakeLatest(out)) {
        NoteSourceFrame(out);
        return true;
      }
    } else {
      DecodedFrame oldest;
      // With two or more pictures queued, an oldest one that PassOverOldest judges too late is
      // popped and counted as dropped. The loop then runs again, so one call can skip several
      // stale pictures.
      if (pool.PendingCount() >= 2 && pool.PeekOldest(oldest) &&
          PassOverOldest(source.averageMs, static_cast<std::int64_t>(oldest.handoverQpc), platform::QpcNow(),
                         TicksPerMs()) &&
          pool.PopOldest(oldest)) {
        pool.CountDropped(1);
        continue;
      }
      if (pool.PeekOldest(oldest)) {
        const std::int64_t due = PacedDue(mode, source.averageMs, pictureBook_.lastTaken,
                                          static_cast<std::int64_t>(oldest.handoverQpc), TicksPerMs());
        // A backlog of two or more is taken at once, without waiting for its due time.
        if (platform::QpcNow() >= due || pool.PendingCount() >= 2) {
          const bool taken = pool.PopOldest(out);
          if (taken) NoteSourceFrame(out);
          return taken;
        }
        // Waits until the due time or the deadline, whichever comes first. The pool's frame event
        // can wake the wait earlier.
        target = std::min(due, deadline);
      }
    }
    if (platform::QpcNow() >= deadline) return false;
    pacingWait.WaitUntil(target, pool.frameEvent());
  }
}

PostChain::PoolView App::CurrentPoolView() {
  PostChain::PoolView view;
  // The lock is held while the slot textures are read, so the view matches one pool generation.
  std::lock_guard lock(pool.surfaceMutex());
  view.generation = pool.generation();
  view.width = pool.width();
  view.height = pool.height();
  view.tenBit = pool.tenBit();
  for (std::uint32_t k = 0; k < PostChain::kPoolSlots; ++k) {
    VideoSurfacePool::Slot& slot = pool.slot(k);
    view.slots[k] = {{slot.y.get(), 0}, {slot.uv.get(), 0}};
  }
  return view;
}

void App::PostFrameParams(PostChain::FrameParams& params) const {
  params.upscaler = static_cast<std::uint32_t>(settings.post.upscaler);
  params.cleanup = static_cast<std::uint32_t>(settings.post.cleanup);
  params.cleanupStrength = settings.post.cleanupStrength;
  params.sharpening = static_cast<std::uint32_t>(settings.post.sharpening);
  params.sharpness = settings.post.sharpness;
  params.rtxHdr = settings.post.hdr == HdrMode::RtxHdr ? 1 : 0;
  params.compareRaw = compareRaw ? 1 : 0;
  // Starts at 0 here. RecordPicture sets it once it knows whether the working texture is needed.
  params.keepWorking = 0;
  params.sdrWhiteNits = presenter.display().sdrWhiteNits;
  params.contentPeakNits = settings.post.hdrContentPeakNits;
}

bool App::RecordPicture(platform::GpuCommandList* list) {
  // The queue, not the CPU, waits until the decoder's copy of this picture is done.
  if (current.decodeFenceValue > pictureBook_.lastDecodeWaited) {
    platform::GpuFence* fence = pool.decodeFence();
    if (fence != nullptr && fence->CompletedValue() < current.decodeFenceValue) {
      presenter.queue()->Wait(*fence, current.decodeFenceValue);
    }
    pictureBook_.lastDecodeWaited = current.decodeFenceValue;
  }

  PostChain::FrameParams params;
  PostFrameParams(params);
  // Effects, frame generation and the quality bench read the working texture when they run,
  // otherwise the post chain may take its direct path.
  const bool quality = benchMode == 3;
  // The working texture is kept when the quality bench, frame generation or any effect needs it.
  // Only otherwise may the post chain take its direct path.
  const bool needPost = quality || frameChoice.fgReady || EffectsWanted();
  params.keepWorking = needPost ? 1 : 0;

  const PostChain::PoolView view = CurrentPoolView();
  PostChain::Frame frame;
  frame.slot = current.slot;
  frame.sequence = current.sequence;
  frame.width = current.width;
  frame.height = current.height;
  frame.colour = {current.bitDepth, current.fullRange, current.matrix, current.transfer, current.primaries};
  postChain.Plan(view, frame, params);
  // A requested RTX self-test runs only after a plan that takes the RTX path. When RTX is
  // unavailable, the stored result is the default one.
  if (rtxSelfTestRequested && postChain.plan().rtxPath) {
    rtxSelfTestRequested = false;
    rtxSelfTestResult = postChain.rtxAvailable() ? postChain.rtx().SelfTest() : RtxVideo::SelfTestResult{};
  }
  postChain.Render(list, view, frame, !needPost);
  // The quality bench takes precedence over frame generation, and frame generation over the plain
  // effect step.
  if (quality) {
    RecordFgQuality(list);
  } else if (frameChoice.fgReady) {
    RecordFrameGen(list);
  } else if (needPost) {
    EffectStep(list);
  }
  return true;
}

void App::ReleasePicture() {
  platform::GpuFence* fence = pool.releaseFence();
  // Nothing is signalled when there is no release fence or when the current slot lies outside the
  // pool.
  if (fence == nullptr || current.slot >= VideoSurfacePool::kSlotCount) return;
  ++pictureBook_.releaseCounter;
  // The counter rises by one per release. The slot records the value the queue signals after this
  // frame's work.
  presenter.queue()->Signal(*fence, pictureBook_.releaseCounter);
  pool.slot(current.slot).releaseValue.store(pictureBook_.releaseCounter);
}

void App::InvalidatePicturePlan() { postChain.ForgetLastResult(); }

bool App::PlanUsesRtx() const { return postChain.plan().rtxPath; }

bool App::PlanIsDirect() const { return postChain.plan().direct; }

std::uint64_t App::PicturesDropped() const { return pool.dropped(); }

std::uint64_t App::DecodeFenceCompleted() const {
  platform::GpuFence* fence = pool.decodeFence();
  // Reads 0 when the pool has no decode fence.
  return fence != nullptr ? fence->CompletedValue() : 0;
}

}  // namespace orvane
