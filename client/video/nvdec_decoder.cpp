/*
 * Decodes H.264 or HEVC with NVDEC on the CUDA device whose LUID matches the render adapter, and
 * writes every picture into the next slot of the shared surface pool. Open retains the device's
 * primary context, creates a stream, imports the pool's decode and release fences as external
 * semaphores and creates a parser. Decode hands one access unit to the parser, whose callbacks run
 * inside cuvidParseVideoData. OnSequence (re)creates the decoder and imports the slot textures.
 * OnDecodePicture waits for the slot's release, copies the planes, may run optical flow, signals
 * the decode fence and pushes a DecodedFrame. Each entry point pushes the context and pops it
 * before returning.
 */
#include "client/video/nvdec_decoder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/qpc_clock.h"

namespace orvane {

namespace pf = platform;

NvdecDecoder::NvdecDecoder(NvidiaDecodeLoaders loaders, OpticalFlow::Loader flowLoader)
    : loaders_(std::move(loaders)), opticalFlow_(std::move(flowLoader)) {}

NvdecDecoder::~NvdecDecoder() { DestroyInPlace(); }

void NvdecDecoder::DestroyInPlace() {
  Close();
  // Close destroys the optical flow only when a context exists, so this call covers the case where
  // that block was skipped.
  opticalFlow_.Destroy();
}

bool NvdecDecoder::Check(pf::CUresult result, const char* what) const {
  if (result == pf::kCudaSuccess) return true;
  const char* name = nullptr;
  // Falls back to "?" when no driver table is loaded or the name lookup fails.
  if (cuda_ == nullptr || cuda_->cuGetErrorName(result, &name) != pf::kCudaSuccess || name == nullptr) name = "?";
  spdlog::error("NVDEC: {} failed: {} ({})", what, name, result);
  return false;
}

void NvdecDecoder::PopContext() {
  pf::CUcontext popped = nullptr;
  cuda_->cuCtxPopCurrent(&popped);
}

bool NvdecDecoder::ImportSemaphore(pf::GpuFence* /*fence*/, pf::CUexternalSemaphore& out) {
  // The GPU layer's fences have no handle another API can open (it shares nothing across
  // devices); a driver that needs one refuses the import and the session falls back.
  pf::CudaExternalSemaphoreHandleDesc desc{};
  desc.type = pf::kCudaExternalSemaphoreTimelineFd;
  desc.handle.fd = -1;
  desc.flags = 0;
  return Check(cuda_->cuImportExternalSemaphore(&out, &desc), "cuImportExternalSemaphore");
}

bool NvdecDecoder::Open(VideoSurfacePool& pool, const pf::AdapterLuid& renderAdapter, int codec) {
  pool_ = &pool;
  // Codec 1 selects HEVC; any other value selects H.264.
  codec_ = codec == 1 ? pf::kNvdecCodecHevc : pf::kNvdecCodecH264;
  cuda_ = loaders_.cuda ? loaders_.cuda() : nullptr;
  cuvid_ = loaders_.nvdec ? loaders_.nvdec() : nullptr;
  if (!cuda_ || !cuvid_) {
    spdlog::warn("NVDEC: NVIDIA driver libraries not found");
    Close();
    return false;
  }
  // A failure here leaves the libraries loaded; Close, run by the destructor, releases them.
  if (!Check(cuda_->cuInit(0), "cuInit")) return false;

  int count = 0;
  bool found = false;
  // The first device whose 8-byte LUID equals the render adapter's is used, so decoding runs on
  // the GPU the renderer draws with. A device whose queries fail is skipped.
  if (cuda_->cuDeviceGetCount(&count) == pf::kCudaSuccess) {
    for (int i = 0; i < count && !found; ++i) {
      pf::CUdevice device = 0;
      char luid[8] = {};
      unsigned mask = 0;
      if (cuda_->cuDeviceGet(&device, i) != pf::kCudaSuccess ||
          cuda_->cuDeviceGetLuid(luid, &mask, device) != pf::kCudaSuccess ||
          std::memcmp(luid, renderAdapter.data(), sizeof(luid)) != 0) {
        continue;
      }
      device_ = device;
      found = true;
    }
  }
  if (!found) {
    spdlog::warn("NVDEC: no CUDA device matches the render adapter");
    Close();
    return false;
  }
  char name[128] = {};
  cuda_->cuDeviceGetName(name, sizeof(name), device_);
  // Terminated by hand in case the driver fills all 128 bytes; the name only feeds the log line.
  name[sizeof(name) - 1] = '\0';
  // Paired with cuDevicePrimaryCtxRelease in Close. Clearing context_ on failure makes Close skip
  // the teardown that needs a context.
  if (!Check(cuda_->cuDevicePrimaryCtxRetain(&context_, device_), "cuDevicePrimaryCtxRetain")) {
    context_ = nullptr;
    return false;
  }
  // Popped before Open returns on every path below.
  cuda_->cuCtxPushCurrent(context_);

  // Short-circuits: a failing step leaves the later handles unmade, and Close destroys only those
  // that are non-null.
  bool ok = Check(cuda_->cuStreamCreate(&stream_, pf::kCudaStreamNonBlocking), "cuStreamCreate") &&
            ImportSemaphore(pool.decodeFence(), decodeSemaphore_) &&
            ImportSemaphore(pool.releaseFence(), releaseSemaphore_);
  if (ok) {
    // The counter starts at the fence's completed value, so the first picture signals one above
    // what the renderer has already seen.
    fenceCounter_ = pool.decodeFence() != nullptr ? pool.decodeFence()->CompletedValue() : 0;
    pf::NvdecParserParams params{};
    params.CodecType = codec_;
    // A placeholder: OnSequence returns the real surface count to the parser.
    params.ulMaxNumDecodeSurfaces = 1;
    params.ulClockRate = 0;
    params.ulErrorThreshold = 0;
    params.ulMaxDisplayDelay = 0;
    params.pUserData = this;
    params.pfnSequenceCallback = &NvdecDecoder::OnSequenceThunk;
    params.pfnDecodePicture = &NvdecDecoder::OnDecodePictureThunk;
    // Pictures leave in decoding order from the decode callback; the parser's display order is unused.
    params.pfnDisplayPicture = [](void*, void*) { return 1; };
    ok = Check(cuvid_->cuvidCreateVideoParser(&parser_, &params), "cuvidCreateVideoParser");
    if (!ok) parser_ = nullptr;
  }
  if (ok) spdlog::info("NVDEC ready on {} ({})", name, codec_ == pf::kNvdecCodecHevc ? "HEVC" : "H.264");
  PopContext();
  return ok;
}

bool NvdecDecoder::Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) {
  // A null parser means Open failed or Close ran.
  if (parser_ == nullptr) return false;
  cuda_->cuCtxPushCurrent(context_);
  // Set before parsing because the callbacks that run inside the parse call read them.
  currentTimestamp_ = timestamp;
  decodeStartQpc_ = pf::QpcNow();
  pf::NvdecSourcePacket packet{};
  // Each call carries exactly one access unit, marked complete so the parser decodes it without
  // waiting for the next packet. The timestamp travels through currentTimestamp_ instead of the
  // packet.
  packet.flags = pf::kNvdecPacketEndOfPicture;
  packet.payload_size = static_cast<unsigned long>(size);
  packet.payload = data;
  packet.timestamp = 0;
  bool ok = Check(cuvid_->cuvidParseVideoData(parser_, &packet), "cuvidParseVideoData");
  PopContext();
  return ok;
}

int NvdecDecoder::OnSequenceThunk(void* user, pf::NvdecVideoFormat* format) {
  return static_cast<NvdecDecoder*>(user)->OnSequence(*format);
}

int NvdecDecoder::OnDecodePictureThunk(void* user, pf::NvdecPictureParams* picture) {
  return static_cast<NvdecDecoder*>(user)->OnDecodePicture(picture);
}

int NvdecDecoder::OnSequence(const pf::NvdecVideoFormat& format) {
  // At least 2 surfaces, even if the stream asks for fewer.
  auto surfaces = std::max<std::uint32_t>(format.min_num_decode_surfaces, 2);
  // Size comes from the display area, not the coded size: coded 1920x1088 with a display bottom of
  // 1080 gives a height of 1080.
  auto width = static_cast<std::uint32_t>(format.display_area.right - format.display_area.left);
  auto height = static_cast<std::uint32_t>(format.display_area.bottom - format.display_area.top);
  bool tenBit = format.bit_depth_luma_minus8 != 0;
  bitDepth_ = static_cast<std::uint8_t>(format.bit_depth_luma_minus8 + 8);
  fullRange_ = format.video_signal_description.video_full_range_flag;
  matrix_ = format.video_signal_description.matrix_coefficients;
  transfer_ = format.video_signal_description.transfer_characteristics;
  primaries_ = format.video_signal_description.color_primaries;

  // The decoder is kept while the size and depth are unchanged and it has enough surfaces. Its own
  // count is returned, e.g. 8 when the stream asks for 6.
  if (decoder_ != nullptr && width == width_ && height == height_ && tenBit == tenBit_ && decodeSurfaces_ >= surfaces)
    return static_cast<int>(decodeSurfaces_);
  if (decoder_ != nullptr) {
    cuvid_->cuvidDestroyDecoder(decoder_);
    decoder_ = nullptr;
    decodeSurfaces_ = 0;
  }
  pf::NvdecDecoderCreateInfo info{};
  info.ulWidth = format.coded_width;
  info.ulHeight = format.coded_height;
  info.ulMaxWidth = format.coded_width;
  info.ulMaxHeight = format.coded_height;
  info.ulNumDecodeSurfaces = surfaces;
  info.CodecType = format.codec;
  info.ChromaFormat = format.chroma_format;
  info.ulCreationFlags = pf::kNvdecCreatePreferCuvid;
  info.bitDepthMinus8 = format.bit_depth_luma_minus8;
  info.ulIntraDecodeOnly = 0;
  info.display_area = {static_cast<short>(format.display_area.left), static_cast<short>(format.display_area.top),
                       static_cast<short>(format.display_area.right), static_cast<short>(format.display_area.bottom)};
  // 10-bit streams come out as P016 (2 bytes per sample), others as NV12. The target size is the
  // display size, so the output surface holds only the displayed picture.
  info.OutputFormat = tenBit ? pf::kNvdecSurfaceP016 : pf::kNvdecSurfaceNv12;
  info.DeinterlaceMode = pf::kNvdecDeinterlaceWeave;
  info.ulTargetWidth = width;
  info.ulTargetHeight = height;
  info.ulNumOutputSurfaces = 2;
  info.vidLock = nullptr;
  info.target_rect = {0, 0, 0, 0};
  if (!Check(cuvid_->cuvidCreateDecoder(&decoder_, &info), "cuvidCreateDecoder")) {
    decoder_ = nullptr;
    // Returning 0 tells the parser the sequence failed.
    return 0;
  }
  width_ = width;
  height_ = height;
  // The output's chroma plane starts after this many luma rows (see OnDisplayPicture).
  lumaRows_ = height;
  tenBit_ = tenBit;
  decodeSurfaces_ = surfaces;
  spdlog::info("NVDEC stream: {}x{} {}-bit, matrix {}, transfer {}, {} surfaces", width_, height_, bitDepth_, matrix_,
               transfer_, surfaces);
  // Slot textures are imported again when Ensure returns true or slot 0 has no import yet.
  if (pool_->Ensure(width_, height_, tenBit_) || !slotImports_[0].Imported()) {
    ReleaseSlots();
    if (!ImportSlots()) return 0;
  }
  return static_cast<int>(surfaces);
}

int NvdecDecoder::OnDecodePicture(pf::NvdecPictureParams* picture) {
  if (decoder_ == nullptr) return 0;
  if (!Check(cuvid_->cuvidDecodePicture(decoder_, picture), "cuvidDecodePicture")) return 0;
  // The picture is handed over straight after decoding, in decoding order.
  OnDisplayPicture(picture->CurrPicIdx);
  return 1;
}

void NvdecDecoder::OnDisplayPicture(int pictureIndex) {
  std::uint32_t slot = nextSlot_;
  // Slots rotate even when the picture is skipped below, so the slot sequence stays in step with
  // the pool.
  nextSlot_ = (nextSlot_ + 1) % VideoSurfacePool::kSlotCount;
  SlotImport& target = slotImports_[slot];
  if (!target.Imported()) return;
  std::uint64_t release = pool_->slot(slot).releaseValue.load();
  // A release value of 0 means no wait is queued. Otherwise the stream waits until the renderer's
  // release fence reaches that value, so the copy cannot overwrite a slot still being read.
  if (release != 0) {
    pf::CudaExternalSemaphoreWaitParams wait{};
    wait.params.fence.value = release;
    Check(cuda_->cuWaitExternalSemaphoresAsync(&releaseSemaphore_, &wait, 1, stream_), "cuWaitExternalSemaphoresAsync");
  }
  pf::NvdecProcParams proc{};
  proc.progressive_frame = 1;
  proc.output_stream = stream_;
  unsigned long long pointer = 0;
  unsigned pitch = 0;
  // On a mapping failure nothing is signalled or pushed, but the slot index has already moved on.
  if (!Check(cuvid_->cuvidMapVideoFrame64(decoder_, pictureIndex, &pointer, &pitch, &proc), "cuvidMapVideoFrame"))
    return;

  std::size_t bytes = tenBit_ ? 2 : 1;
  pf::CudaMemcpy2D luma{};
  luma.srcMemoryType = pf::kCudaMemoryDevice;
  luma.srcDevice = pointer;
  luma.srcPitch = pitch;
  luma.dstMemoryType = pf::kCudaMemoryArray;
  luma.dstArray = target.array[kY];
  luma.WidthInBytes = width_ * bytes;
  luma.Height = height_;
  Check(cuda_->cuMemcpy2DAsync(&luma, stream_), "cuMemcpy2DAsync(luma)");
  pf::CudaMemcpy2D chroma = luma;
  // The chroma plane sits lumaRows_ rows below the luma: with a pitch of 2048 and 1080 rows it
  // starts 2211840 bytes in.
  chroma.srcDevice = pointer + std::uint64_t{pitch} * lumaRows_;
  chroma.dstArray = target.array[kUv];
  // UV samples come in pairs, so the width rounds up to even: width 1921 copies 1922 samples per
  // row and (1081 + 1) / 2 = 541 rows.
  chroma.WidthInBytes = ((width_ + 1) & ~1u) * bytes;
  chroma.Height = (height_ + 1) / 2;
  Check(cuda_->cuMemcpy2DAsync(&chroma, stream_), "cuMemcpy2DAsync(chroma)");

  bool handedOver = false;
  // Without a request, or after a failure, the flow history is dropped. A failure keeps its
  // kFlowUnavailable status instead of being reported as off.
  if (!flowRequested_.load() || flowFailed_) {
    opticalFlow_.ForgetHistory();
    if (!flowFailed_) flowStatus_.store(kFlowOff);
  } else if (tenBit_) {
    flowStatus_.store(kFlowNotFor10Bit);
  } else {
    // The flow object is recreated whenever the picture size changes. A failed creation sets
    // flowFailed_, which stops flow for the following pictures.
    if (!opticalFlow_.Exists() || opticalFlow_.width() != width_ || opticalFlow_.height() != height_) {
      if (!opticalFlow_.Create(cuda_.get(), context_, stream_, width_, height_)) {
        flowFailed_ = true;
        flowStatus_.store(kFlowUnavailable);
      }
    }
    // The upload reads the mapped frame, so it must happen before the unmap below.
    if (opticalFlow_.Exists() && opticalFlow_.UploadFrame(pointer, pitch)) {
      flowStatus_.store(kFlowActive);
      handedOver = true;
    }
  }

  // One fence step per picture, and a second one when flow runs. The frame names the value reached
  // after its copies.
  ++fenceCounter_;
  pf::CudaExternalSemaphoreSignalParams signal{};
  signal.params.fence.value = fenceCounter_;
  Check(cuda_->cuSignalExternalSemaphoresAsync(&decodeSemaphore_, &signal, 1, stream_),
        "cuSignalExternalSemaphoresAsync");
  std::uint64_t decodeFenceValue = fenceCounter_;
  // The copies and the flow upload read the mapped frame, so the stream must finish before the
  // unmap. The decode thread waits here, including for the release wait queued above.
  cuda_->cuStreamSynchronize(stream_);
  cuvid_->cuvidUnmapVideoFrame64(decoder_, pointer);

  std::uint64_t flowFenceValue = 0;
  // Flow needs two uploaded frames of history.
  if (handedOver && opticalFlow_.frames() >= 2) {
    if (opticalFlow_.ExecuteBoth(target.array[kFlow0], target.array[kCost0], target.array[kFlow1],
                                 target.array[kCost1])) {
      ++fenceCounter_;
      signal.params.fence.value = fenceCounter_;
      Check(cuda_->cuSignalExternalSemaphoresAsync(&decodeSemaphore_, &signal, 1, stream_),
            "cuSignalExternalSemaphoresAsync(flow)");
      flowFenceValue = fenceCounter_;
      // Only queried, not waited on: the renderer waits for flowFenceValue itself.
      cuda_->cuStreamQuery(stream_);
    } else {
      spdlog::warn("NVIDIA Optical Flow: execute failed - frame generation uses shader motion estimation");
      flowFailed_ = true;
      flowStatus_.store(kFlowUnavailable);
    }
  }

  DecodedFrame frame;
  frame.slot = slot;
  frame.decodeFenceValue = decodeFenceValue;
  // Sequence numbers start at 1.
  frame.sequence = framesDecoded_.fetch_add(1) + 1;
  frame.width = width_;
  frame.height = height_;
  frame.bitDepth = bitDepth_;
  frame.fullRange = fullRange_;
  frame.matrix = matrix_;
  frame.transfer = transfer_;
  frame.primaries = primaries_;
  frame.sourceTimestamp = currentTimestamp_;
  frame.arrivalQpc = static_cast<std::uint64_t>(arrivalQpc_);
  frame.decodeStartQpc = static_cast<std::uint64_t>(decodeStartQpc_);
  std::int64_t now = pf::QpcNow();
  frame.handoverQpc = static_cast<std::uint64_t>(now);
  // Measured from the start of Decode to the hand-over, so it includes the release wait and the
  // stream synchronisation.
  frame.decodeMs = static_cast<float>(pf::QpcTicksToMs(now - decodeStartQpc_));
  // A value of 0 marks a picture without flow results.
  frame.flowFenceValue = flowFenceValue;
  pool_->Push(frame);
  lastDecodeMs_.store(frame.decodeMs);
}

bool NvdecDecoder::ImportSlots() {
  // Chroma and flow textures are half size, rounded up: a width of 1921 gives 961.
  std::uint32_t halfWidth = (width_ + 1) / 2;
  std::uint32_t halfHeight = (height_ + 1) / 2;
  pf::CUarray_format planeFormat = tenBit_ ? pf::kCudaArrayUnsignedInt16 : pf::kCudaArrayUnsignedInt8;
  struct Layout {
    Texture texture;
    std::uint32_t width, height;
    pf::CUarray_format format;
    unsigned channels;
  };
  // The import order: y, uv, then each flow texture with its cost.
  const Layout layouts[] = {
      {kY, width_, height_, planeFormat, 1},
      {kUv, halfWidth, halfHeight, planeFormat, 2},
      {kFlow0, halfWidth, halfHeight, pf::kCudaArraySignedInt16, 2},
      {kCost0, halfWidth, halfHeight, pf::kCudaArrayUnsignedInt8, 1},
      {kFlow1, halfWidth, halfHeight, pf::kCudaArraySignedInt16, 2},
      {kCost1, halfWidth, halfHeight, pf::kCudaArrayUnsignedInt8, 1},
  };
  for (std::uint32_t s = 0; s < VideoSurfacePool::kSlotCount; ++s) {
    SlotImport& import = slotImports_[s];
    for (const Layout& l : layouts) {
      // The textures have no handle another API can open on this GPU layer (see ImportSemaphore).
      pf::CudaExternalMemoryHandleDesc memory{};
      memory.type = pf::kCudaExternalMemoryOpaqueFd;
      memory.handle.fd = -1;
      // Unsigned 8-bit formats take 1 byte per channel; the others take 2. The 8-bit UV plane at
      // 1920x1080 is 960 * 540 * 2 = 1036800 bytes.
      std::uint32_t texel = static_cast<std::uint32_t>(l.channels) *
                            (l.format == pf::kCudaArrayUnsignedInt8 ? 1u : 2u);
      memory.size = std::uint64_t{l.width} * l.height * texel;
      memory.flags = pf::kCudaExternalMemoryDedicated;
      // Returning here leaves the earlier imports in place; ReleaseSlots frees them on the next
      // re-import or in Close.
      if (!Check(cuda_->cuImportExternalMemory(&import.memory[l.texture], &memory), "cuImportExternalMemory")) {
        import.memory[l.texture] = nullptr;
        return false;
      }
      pf::CudaExternalMemoryMipmappedArrayDesc array{};
      array.offset = 0;
      array.arrayDesc = {l.width, l.height, 0, l.format, l.channels, 0};
      array.numLevels = 1;
      if (!Check(cuda_->cuExternalMemoryGetMappedMipmappedArray(&import.mipmapped[l.texture], import.memory[l.texture],
                                                                &array),
                 "cuExternalMemoryGetMappedMipmappedArray")) {
        import.mipmapped[l.texture] = nullptr;
        return false;
      }
      if (!Check(cuda_->cuMipmappedArrayGetLevel(&import.array[l.texture], import.mipmapped[l.texture], 0),
                 "cuMipmappedArrayGetLevel")) {
        import.array[l.texture] = nullptr;
        return false;
      }
    }
  }
  return true;
}

void NvdecDecoder::ReleaseSlots() {
  if (!cuda_) return;
  for (SlotImport& import : slotImports_) {
    for (int t = 0; t < 6; ++t) {
      // Each mipmapped array is destroyed before the external memory it maps. The level arrays
      // taken from it are not destroyed on their own.
      if (import.mipmapped[t] != nullptr) cuda_->cuMipmappedArrayDestroy(import.mipmapped[t]);
      if (import.memory[t] != nullptr) cuda_->cuDestroyExternalMemory(import.memory[t]);
    }
    import = SlotImport{};
  }
}

void NvdecDecoder::Close() {
  if (cuda_ && context_ != nullptr) {
    cuda_->cuCtxPushCurrent(context_);
    // The parser goes first, then the decoder, the flow and the imports, then the semaphores and
    // the stream, all while the context is current.
    if (parser_ != nullptr) cuvid_->cuvidDestroyVideoParser(parser_);
    if (decoder_ != nullptr) cuvid_->cuvidDestroyDecoder(decoder_);
    parser_ = nullptr;
    decoder_ = nullptr;
    opticalFlow_.Destroy();
    ReleaseSlots();
    if (decodeSemaphore_ != nullptr) cuda_->cuDestroyExternalSemaphore(decodeSemaphore_);
    if (releaseSemaphore_ != nullptr) cuda_->cuDestroyExternalSemaphore(releaseSemaphore_);
    decodeSemaphore_ = releaseSemaphore_ = nullptr;
    if (stream_ != nullptr) cuda_->cuStreamDestroy(stream_);
    stream_ = nullptr;
    PopContext();
    // Balances the retain in Open; the driver tables are reset only after this.
    cuda_->cuDevicePrimaryCtxRelease(device_);
    context_ = nullptr;
  }
  cuvid_.reset();
  cuda_.reset();
  // Zeroed sizes and surface count keep a later OnSequence from treating the old decoder as
  // reusable.
  width_ = height_ = 0;
  decodeSurfaces_ = 0;
}

}  // namespace orvane
