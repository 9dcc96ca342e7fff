// The bench source's thread: device objects of its own, the optional stream path, and the loop
// that draws, uploads (or encodes and decodes) and pushes one picture per period.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/app/bench_source.h"

#include "client/app/decoder_choice.h"
#include "client/app/stream_session.h"
#include "client/settings/log_text.h"
#include "client/video/frame_gen_bench_picture.h"
#include "client/video/test_encoder.h"
#include "platform/precise_wait.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace pf = platform;

namespace {

constexpr std::uint32_t kPictureWidth = FrameGenBenchPicture::kWidth;
constexpr std::uint32_t kPictureHeight = FrameGenBenchPicture::kHeight;
constexpr int kUploadBuffers = 3;
constexpr double kBenchFps = 60.0;
constexpr std::int64_t kUploadWaitMs = 1000;
constexpr std::int64_t kFinalWaitMs = 2000;
constexpr std::uint64_t kDecoderLineEvery = 300;
constexpr float kPlainDecodeMs = 0.5f;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The encoder and decoder of the stream path, or nothing when it cannot be set up.
struct BenchStream {
  std::unique_ptr<TestEncoder> encoder;
  std::unique_ptr<VideoDecoder> decoder;
  std::vector<std::uint8_t> staging;
  std::vector<std::uint8_t> unit;
};

// The source's own device objects: a queue, its fence, three upload buffers with an allocator each.
struct BenchUploader {
  std::unique_ptr<pf::GpuQueue> queue;
  std::unique_ptr<pf::GpuFence> fence;
  std::unique_ptr<pf::GpuCommandAllocator> allocators[kUploadBuffers];
  std::unique_ptr<pf::GpuResource> uploads[kUploadBuffers];
  std::unique_ptr<pf::GpuCommandList> list;
  pf::GpuFootprint lumaFootprint, chromaFootprint;
  std::uint64_t bufferBytes = 0;
  std::uint64_t ownValue = 0;
  std::uint64_t bufferValue[kUploadBuffers] = {};
  std::uint64_t decodeValue = 0;  // the last value signalled on the pool's decode fence
  std::uint32_t slot = 0;
};

// Sized after the pool's planes; false when any object cannot be made.
bool CreateBenchUploader(VideoSurfacePool& pool, pf::GpuDevice& device, BenchUploader& up) {
  {
    std::lock_guard lock(pool.surfaceMutex());
    const std::uint64_t lumaBytes = pf::GpuCopyableFootprints(pool.slot(0).y->Desc(), 0, 1, 0, &up.lumaFootprint);
    const std::uint64_t chromaOffset = RoundUp(lumaBytes, pf::kGpuPlacementAlignment);
    up.bufferBytes =
        chromaOffset + pf::GpuCopyableFootprints(pool.slot(0).uv->Desc(), 0, 1, chromaOffset, &up.chromaFootprint);
  }
  if (pf::GpuFailed(device.CreateQueue(up.queue)) || pf::GpuFailed(device.CreateFence(0, up.fence))) return false;
  for (int b = 0; b < kUploadBuffers; ++b) {
    if (pf::GpuFailed(device.CreateCommandAllocator(up.allocators[b])) ||
        pf::GpuFailed(device.CreateBuffer(pf::GpuHeapType::kUpload, up.bufferBytes, pf::kGpuResourceNone,
                                          pf::kGpuStateGenericRead, up.uploads[b]))) {
      return false;
    }
  }
  return !pf::GpuFailed(device.CreateCommandList(up.list)) &&
         !pf::GpuFailed(up.list->Reset(*up.allocators[0], nullptr)) && !pf::GpuFailed(up.list->Close());
}

// The stream path when ORVANE_BENCH_STREAM asks for it ("hevc", else H.264); left empty otherwise
// or when it cannot be set up.
void OpenBenchStream(const BenchSource::Config& config, VideoSurfacePool& pool, std::uint64_t bufferBytes,
                     BenchStream& stream) {
  const char* wanted = std::getenv("ORVANE_BENCH_STREAM");
  if (wanted == nullptr || wanted[0] == '\0') return;
  const std::string value(wanted, strnlen(wanted, 15));
  const bool hevc = value == "hevc";
  const DecoderSelection choice = ChooseDecoder(config.decodeCaps, config.decoder);
  DecoderCandidate candidate;
  candidate.nvdec = choice.useNvdec;
  candidate.mode = choice.cpuOnly                                 ? DecoderMode::Cpu
                   : config.decoder == DecoderChoice::WindowsSafe ? DecoderMode::HardwareCopy
                                                                  : DecoderMode::Hardware;
  candidate.codec = hevc ? ove::VideoCodec::H265 : ove::VideoCodec::H264;
  stream.encoder = std::make_unique<TestEncoder>();
  if (stream.encoder->Open(hevc ? 1 : 0, kPictureWidth, kPictureHeight)) {
    stream.decoder = MakeDecoderOpener(pool, config.renderAdapter)(candidate);
  }
  if (stream.decoder) {
    stream.staging.resize(bufferBytes);
    spdlog::info("Bench: frames go through a {} stream and {}", hevc ? "HEVC" : "H.264", stream.decoder->Name());
  } else {
    spdlog::error("Bench: the {} stream path could not be set up - showing the plain test picture", LogText(value));
    stream.encoder.reset();
  }
}

// The picture drawn at `base` through the encoder into the decoder, which fills the pool itself.
void SendThroughStream(BenchStream& stream, const BenchUploader& up, std::uint8_t* base, std::uint64_t n) {
  stream.unit.clear();
  if (stream.encoder->Encode(base + up.lumaFootprint.offset, up.lumaFootprint.rowPitch,
                             base + up.chromaFootprint.offset, up.chromaFootprint.rowPitch, false, stream.unit)) {
    stream.decoder->Decode(stream.unit.data(), stream.unit.size(), static_cast<std::uint64_t>(pf::QpcNow()));
  }
  if ((n + 1) % kDecoderLineEvery == 0) {
    spdlog::info("Bench decoder: {} frames, last {:.2f} ms", stream.decoder->FramesDecoded(),
                 stream.decoder->LastDecodeMs());
  }
}

// Upload buffer b into the next slot of the pool, as a decoder's output would arrive: after the
// renderer released the slot, with the decode fence signalled before the record is pushed.
void UploadIntoPool(VideoSurfacePool& pool, BenchUploader& up, int b, std::uint64_t n) {
  up.allocators[b]->Reset();
  up.list->Reset(*up.allocators[b], nullptr);
  up.slot = (up.slot + 1) % VideoSurfacePool::kSlotCount;
  {
    std::lock_guard lock(pool.surfaceMutex());
    VideoSurfacePool::Slot& target = pool.slot(up.slot);
    // The pool's textures rest in the common state between producers and the renderer.
    const pf::GpuBarrier in[] = {
        pf::GpuBarrier::Transition(target.y.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest),
        pf::GpuBarrier::Transition(target.uv.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest)};
    up.list->ResourceBarrier(in);
    up.list->CopyBufferToTexture(*target.y, 0, *up.uploads[b], up.lumaFootprint);
    up.list->CopyBufferToTexture(*target.uv, 0, *up.uploads[b], up.chromaFootprint);
    const pf::GpuBarrier out[] = {
        pf::GpuBarrier::Transition(target.y.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon),
        pf::GpuBarrier::Transition(target.uv.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon)};
    up.list->ResourceBarrier(out);
  }
  up.list->Close();
  const std::uint64_t release = pool.slot(up.slot).releaseValue.load();
  if (release != 0) up.queue->Wait(*pool.releaseFence(), release);
  up.queue->Execute(*up.list);
  up.queue->Signal(*pool.decodeFence(), ++up.decodeValue);
  up.queue->Signal(*up.fence, ++up.ownValue);
  up.bufferValue[b] = up.ownValue;

  DecodedFrame frame;
  frame.slot = up.slot;
  frame.decodeFenceValue = up.decodeValue;
  frame.sequence = n + 1;
  frame.width = kPictureWidth;
  frame.height = kPictureHeight;
  frame.sourceTimestamp = frame.handoverQpc = static_cast<std::uint64_t>(pf::QpcNow());
  frame.decodeMs = kPlainDecodeMs;
  pool.Push(frame);
}

}  // namespace

void BenchSource::Start(const Config& config) {
  Stop();
  stop_ = false;
  thread_ = std::thread([this, config] { Run(config); });
}

void BenchSource::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BenchSource::Run(const Config& config) {
  VideoSurfacePool& pool = pool_;
  if (!pool.Ensure(kPictureWidth, kPictureHeight, false) && pool.width() != kPictureWidth) return;
  pf::GpuDevice* device = pool.device();
  if (device == nullptr || pool.decodeFence() == nullptr || pool.releaseFence() == nullptr) return;
  BenchUploader up;
  if (!CreateBenchUploader(pool, *device, up)) return;
  const FrameGenBenchPicture picture;
  BenchStream stream;
  OpenBenchStream(config, pool, up.bufferBytes, stream);

  up.decodeValue = pool.decodeFence()->CompletedValue();
  const std::int64_t period = pf::SecondsToQpcTicks(1.0 / kBenchFps);
  std::int64_t deadline = pf::QpcNow();
  pf::PreciseWait wait;
  for (std::uint64_t n = 0;; ++n) {
    const std::int64_t end = end_.load();
    if (stop_.load() || (end != 0 && pf::QpcNow() >= end - pf::SecondsToQpcTicks(1.0))) break;
    deadline += period;
    wait.WaitUntil(deadline, nullptr);

    const int b = static_cast<int>(n % kUploadBuffers);
    // The buffer's allocator is reset next: its last upload must be done, and a wait (which returns at
    // once when it is) is what tells the GPU layer so. A queue that is still behind costs this picture.
    if (!up.fence->Wait(up.bufferValue[b], kUploadWaitMs)) continue;
    std::uint8_t* base = stream.decoder ? stream.staging.data() : static_cast<std::uint8_t*>(up.uploads[b]->Mapped());
    picture.Draw(config.benchMode == 3 ? n : 2 * n, base + up.lumaFootprint.offset, up.lumaFootprint.rowPitch,
                 base + up.chromaFootprint.offset, up.chromaFootprint.rowPitch);
    if (stream.decoder) {
      SendThroughStream(stream, up, base, n);
    } else {
      UploadIntoPool(pool, up, b, n);
    }
  }

  if (stream.decoder) {
    spdlog::info("Bench decoder: {} frames decoded by {}", stream.decoder->FramesDecoded(), stream.decoder->Name());
    stream.decoder->Close();
  }
  up.fence->Wait(up.ownValue, kFinalWaitMs);
}

}  // namespace orvane
