/*
 * Runs the video processor, which lives on its own device, as one stage of the renderer's frame.
 * Init opens that device for the renderer's adapter and shares one fence with it. Prepare builds
 * the per-size textures and the processor for a configuration. CopyInput records the picture copy,
 * and Blit runs the processor between two fence values on the renderer's queue. Prepare needs a
 * successful Init, and Blit and SelfTest need a successful Prepare; Release, also called by Init
 * and the destructor, drops everything.
 */
#include "client/video/rtx_video.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace orvane {

using namespace platform;
using post_chain::RtxConfig;

namespace {

VideoProcessorGuid ToGuid(const rtx_video::Guid& g) { return {g.data1, g.data2, g.data3, g.data4}; }

}  // namespace

RtxVideo::RtxVideo(Opener open) : open_(std::move(open)) {}

RtxVideo::~RtxVideo() { Release(); }

bool RtxVideo::Init(GpuDevice& device, const GpuAdapterDesc& adapter) {
  // Releasing first lets a second Init start from nothing. device_ is set even if the vendor check
  // then fails, but ready_ stays false.
  Release();
  device_ = &device;
  if (!rtx_video::VendorCheck(adapter.vendorId)) return false;
  AdapterLuid luid{};
  std::copy(std::begin(adapter.luid), std::end(adapter.luid), luid.begin());
  video_ = open_ ? open_(luid) : nullptr;
  if (!video_) {
    spdlog::warn("RTX Video: D3D11 video device unavailable");
    return false;
  }
  video_->RaiseGpuPriority();
  // A new fence starts at 0, below every value NextBlitFences hands out, since those begin at 1
  // and only grow.
  if (GpuFailed(device.CreateFence(0, fence_))) {
    video_.reset();
    return false;
  }
  GpuStatus opened = video_->OpenSharedFence(device, *fence_);
  // On failure both device objects are dropped, so ready_ stays false and Prepare answers
  // NotReady.
  if (GpuFailed(opened)) {
    spdlog::warn("RTX Video: could not share a fence with D3D11 (0x{:08x})", opened);
    video_.reset();
    fence_.reset();
    return false;
  }
  ready_ = true;
  spdlog::info("RTX Video: D3D11 video processor bridge ready");
  return true;
}

bool RtxVideo::Prepare(const RtxConfig& config) {
  switch (rtx_video::DecidePrepare(ready_, prepared_, config_, config)) {
    case rtx_video::PrepareStep::NotReady:
      return false;
    case rtx_video::PrepareStep::Nothing:
      return true;
    case rtx_video::PrepareStep::ReapplyExtensions:
      config_ = config;
      SetExtensions();
      return true;
    case rtx_video::PrepareStep::Recreate:
      break;
  }
  // The new configuration is kept even if creation fails. With prepared_ false, the next Prepare
  // with the same configuration decides Recreate and tries again.
  config_ = config;
  // The old per-size objects go first, so prepared_ is false during creation and a failure never
  // leaves old and new objects mixed.
  ReleaseSizeObjects();
  if (rtx_video::HasAllSizes(config_) && CreateTextures() && CreateProcessor()) {
    SetExtensions();
    prepared_ = true;
    return true;
  }
  spdlog::error(rtx_video::SetupFailedLine(config_));
  // Drops whatever was made before the failing step, for example the textures when CreateProcessor
  // fails.
  ReleaseSizeObjects();
  return false;
}

bool RtxVideo::CreateTextures() {
  const GpuFormat inputFormat = config_.tenBit ? GpuFormat::kP010 : GpuFormat::kNv12;
  if (GpuFailed(video_->CreateSharedInput(*device_, config_.sourceWidth, config_.sourceHeight, inputFormat, input_)) ||
      !input_) {
    return false;
  }
  outputFormat_ = config_.outputHdr ? GpuFormat::kRgb10a2 : GpuFormat::kRgba8;
  GpuTextureDesc desc{config_.outputWidth, config_.outputHeight, outputFormat_, kGpuAllowRenderTarget};
  if (GpuFailed(device_->CreateTexture(desc, kGpuStateCommon, output_))) return false;
  // Bumped as soon as a new output texture exists, before it is shared, so a holder of a wrapper
  // around the old texture sees a different generation.
  ++outputGeneration_;
  return !GpuFailed(video_->OpenSharedOutput(*output_));
}

bool RtxVideo::CreateProcessor() {
  return !GpuFailed(
      video_->CreateProcessor(config_.sourceWidth, config_.sourceHeight, config_.outputWidth, config_.outputHeight));
}

void RtxVideo::SetExtensions() {
  video_->SetColorSpaces(rtx_video::InputColorSpace(config_), rtx_video::OutputColorSpace(config_.outputHdr != 0));
  const auto sr = rtx_video::SuperResolutionData(config_.superResolution != 0);
  const auto hdr = rtx_video::RtxHdrData(config_.rtxHdr != 0);
  const GpuStatus srStatus = video_->SetStreamExtension(ToGuid(rtx_video::kSuperResolutionExtension), sr);
  const GpuStatus hdrStatus = video_->SetStreamExtension(ToGuid(rtx_video::kRtxHdrExtension), hdr);
  spdlog::info(rtx_video::ExtensionsLine(config_, srStatus, hdrStatus));
}

void RtxVideo::CopyInput(GpuCommandList& list, GpuResource& luma, std::uint32_t lumaPlane, GpuResource& chroma,
                         std::uint32_t chromaPlane) {
  if (!input_) return;
  // The pool keeps its planes in the common state; they are copy sources only for the copy.
  std::vector<GpuBarrier> before = {GpuBarrier::Transition(input_.get(), kGpuStateCommon, kGpuStateCopyDest),
                                    GpuBarrier::Transition(&luma, kGpuStateCommon, kGpuStateCopySource)};
  // Luma and chroma may be two planes of one resource; that resource then gets one transition
  // instead of two.
  if (&chroma != &luma) before.push_back(GpuBarrier::Transition(&chroma, kGpuStateCommon, kGpuStateCopySource));
  list.ResourceBarrier(before);
  list.CopyTexturePlane(*input_, 0, luma, lumaPlane);
  list.CopyTexturePlane(*input_, 1, chroma, chromaPlane);
  std::vector<GpuBarrier> after;
  // Each barrier is reversed (after back to before), which returns the input and the source planes
  // to the common state.
  for (const GpuBarrier& b : before) after.push_back(GpuBarrier::Transition(b.resource, b.after, b.before));
  list.ResourceBarrier(after);
}

bool RtxVideo::Blit(GpuQueue& queue) {
  if (!prepared_) return false;
  const rtx_video::BlitFences f = rtx_video::NextBlitFences(fenceValue_);
  queue.Signal(*fence_, f.inputReady);
  video_->WaitFence(f.inputReady);
  const GpuStatus blit = video_->Blit();
  // outputReady is signalled whatever the blit returned, so the queue's wait below has a matching
  // signal on the failure path too.
  video_->SignalFence(f.outputReady);
  video_->Flush();
  queue.Wait(*fence_, f.outputReady);
  if (GpuFailed(blit)) {
    spdlog::warn("RTX Video: VideoProcessorBlt failed (0x{:08x})", blit);
    return false;
  }
  return true;
}

float RtxVideo::MeasureBlit(bool superResolution, std::vector<std::uint32_t>& pixels) {
  video_->SetStreamExtension(ToGuid(rtx_video::kSuperResolutionExtension),
                             rtx_video::SuperResolutionData(superResolution));
  double best = 1e9;
  // There are four timed passes; the first is discarded and the result is the fastest of the rest.
  // For example, 2.1, 1.4, 1.5 and 1.3 ms give 1.3.
  for (int pass = 0; pass < 4; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    video_->BlitToScratchAndWait();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (pass > 0) best = std::min(best, ms);  // the first pass warms up
  }
  pixels = video_->ReadScratch();
  // Pads with zeros or truncates to output width times height, so both runs hold the same number
  // of pixel words.
  pixels.resize(std::size_t{config_.outputWidth} * config_.outputHeight, 0u);
  return static_cast<float>(best);
}

RtxVideo::SelfTestResult RtxVideo::SelfTest() {
  SelfTestResult result;
  // A default result with ran false means no test took place: either nothing is prepared or the
  // scratch target could not be made.
  if (!prepared_ || GpuFailed(video_->CreateScratch())) return result;
  std::vector<std::uint32_t> off, on;
  result.blitMsOff = MeasureBlit(false, off);
  result.blitMsOn = MeasureBlit(true, on);
  // MeasureBlit left super resolution on; reapplying the configured extensions restores the stream
  // to what Prepare set.
  SetExtensions();
  const std::uint32_t format =
      outputFormat_ == GpuFormat::kRgb10a2 ? rtx_video::kFormatR10G10B10A2 : rtx_video::kFormatR8G8B8A8;
  const rtx_video::PixelComparison cmp = rtx_video::ComparePixels(off, on, format);
  result.ran = true;
  result.meanLevels = cmp.meanLevels;
  result.changedPercent = cmp.changedPercent;
  spdlog::info(rtx_video::SelfTestLine(result));
  video_->ReleaseScratch();
  return result;
}

void RtxVideo::ReleaseSizeObjects() {
  if (video_) video_->ReleaseSizeObjects();
  output_.reset();
  input_.reset();
  // With prepared_ false, the next Prepare always decides Recreate.
  prepared_ = false;
}

void RtxVideo::Release() {
  if (video_) video_->ClearState();
  ReleaseSizeObjects();
  video_.reset();
  fence_.reset();
  device_ = nullptr;
  ready_ = false;
}

}  // namespace orvane
