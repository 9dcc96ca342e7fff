// [SECTION] Bench mode's own picture source: a known test picture written into the surface pool 60
// times a second, as a decoder would, so that the whole picture path runs without a console.
//
// The source thread follows the pool's protocol: its queue waits (on the GPU) for the release
// fence before it overwrites a slot the renderer may still read, and signals the decode fence
// before it pushes the record. With ORVANE_BENCH_STREAM the picture goes through the test encoder
// and a real decoder instead, which then does the pool's part itself.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/app/decoder_choice.h"
#include "client/settings/log_text.h"
#include "client/video/frame_gen_bench_picture.h"
#include "client/video/test_encoder.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace pf = platform;

namespace {

// Produces a moving test picture and hands it to the surface pool on a fixed 60 Hz grid, either by
// uploading it through its own GPU queue into a pool slot or by encoding it and passing the
// bitstream to a decoder. The upload path reuses three mapped upload buffers in turn, each guarded
// by a value on the thread's own fence, and every pushed record carries the decode-fence value the
// renderer must wait for. The thread runs until benchStop is set or benchEnd comes within a
// second, then lets its last copy finish before its device objects go away.
constexpr std::uint32_t kPictureWidth = FrameGenBenchPicture::kWidth;
constexpr std::uint32_t kPictureHeight = FrameGenBenchPicture::kHeight;
// Three buffers let the CPU fill one while up to two earlier copies are still queued on the GPU.
constexpr int kUploadBuffers = 3;
constexpr double kBenchFps = 60.0;
constexpr std::int64_t kUploadWaitMs = 1000;
constexpr std::int64_t kFinalWaitMs = 2000;
// At 60 frames a second a decoder line comes every 5 seconds.
constexpr std::uint64_t kDecoderLineEvery = 300;
constexpr float kPlainDecodeMs = 0.5f;

// Rounds up to a whole multiple, e.g. RoundUp(1000, 512) is (1000 + 511) / 512 * 512 = 1024.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The encoder and decoder of the stream path, or nothing when it cannot be set up.
struct BenchStream {
  std::unique_ptr<TestEncoder> encoder;
  std::unique_ptr<VideoDecoder> decoder;
  std::vector<std::uint8_t> staging;
  std::vector<std::uint8_t> unit;
};

}  // namespace

// benchStop is cleared before the thread starts, so a true left from an earlier run does not end
// the new loop at once.
void App::StartBenchThread() {
  benchStop = false;
  benchThread = std::thread([this] { BenchSourceThread(); });
}

void App::BenchSourceThread() {
  // Goes on when Ensure succeeds or the pool already has the picture's width.
  if (!pool.Ensure(kPictureWidth, kPictureHeight, false) && pool.width() != kPictureWidth) return;
  pf::GpuDevice* device = pool.device();
  pf::GpuFence* decodeFence = pool.decodeFence();
  pf::GpuFence* releaseFence = pool.releaseFence();
  if (device == nullptr || decodeFence == nullptr || releaseFence == nullptr) return;

  // Device objects: a queue of the source's own, its fence, three upload buffers with an allocator each.
  std::unique_ptr<pf::GpuQueue> queue;
  std::unique_ptr<pf::GpuFence> fence;
  std::unique_ptr<pf::GpuCommandAllocator> allocators[kUploadBuffers];
  std::unique_ptr<pf::GpuResource> uploads[kUploadBuffers];
  std::unique_ptr<pf::GpuCommandList> list;
  pf::GpuFootprint lumaFootprint, chromaFootprint;
  std::uint64_t bufferBytes = 0;
  {
    std::lock_guard lock(pool.surfaceMutex());
    // One upload buffer holds the luma plane and then the chroma plane at an aligned offset; slot
    // 0's layout is the one used for every slot's copy and for where the picture is drawn.
    const std::uint64_t lumaBytes = pf::GpuCopyableFootprints(pool.slot(0).y->Desc(), 0, 1, 0, &lumaFootprint);
    const std::uint64_t chromaOffset = RoundUp(lumaBytes, pf::kGpuPlacementAlignment);
    bufferBytes = chromaOffset + pf::GpuCopyableFootprints(pool.slot(0).uv->Desc(), 0, 1, chromaOffset, &chromaFootprint);
  }
  if (pf::GpuFailed(device->CreateQueue(queue)) || pf::GpuFailed(device->CreateFence(0, fence))) return;
  for (int b = 0; b < kUploadBuffers; ++b) {
    if (pf::GpuFailed(device->CreateCommandAllocator(allocators[b])) ||
        pf::GpuFailed(device->CreateBuffer(pf::GpuHeapType::kUpload, bufferBytes, pf::kGpuResourceNone,
                                           pf::kGpuStateGenericRead, uploads[b]))) {
      return;
    }
  }
  // Leaves the list closed, the state the Reset before each upload expects.
  if (pf::GpuFailed(device->CreateCommandList(list)) || pf::GpuFailed(list->Reset(*allocators[0], nullptr)) ||
      pf::GpuFailed(list->Close())) {
    return;
  }
  const FrameGenBenchPicture picture;

  // The stream path, when asked for.
  BenchStream stream;
  const char* wanted = std::getenv("ORVANE_BENCH_STREAM");
  if (wanted != nullptr && wanted[0] != '\0') {
    // Reads at most 15 characters; only "hevc" selects H.265, any other non-empty value H.264.
    const std::string value(wanted, strnlen(wanted, 15));
    const bool hevc = value == "hevc";
    // Cpu mode when the choice is CPU only, HardwareCopy for the WindowsSafe setting, Hardware
    // otherwise.
    const DecoderSelection choice = ChooseDecoder(decodeCaps, settings.decoder);
    DecoderCandidate candidate;
    candidate.nvdec = choice.useNvdec;
    candidate.mode = choice.cpuOnly                                   ? DecoderMode::Cpu
                     : settings.decoder == DecoderChoice::WindowsSafe ? DecoderMode::HardwareCopy
                                                                      : DecoderMode::Hardware;
    candidate.codec = hevc ? ove::VideoCodec::H265 : ove::VideoCodec::H264;
    stream.encoder = std::make_unique<TestEncoder>();
    if (stream.encoder->Open(hevc ? 1 : 0, kPictureWidth, kPictureHeight)) {
      // A decoder is opened only once the encoder opened; without a decoder the encoder is dropped
      // and the loop takes the upload path, since it tests stream.decoder alone.
      stream.decoder = MakeDecoderOpener(pool, renderAdapter)(candidate);
    }
    if (stream.decoder) {
      // Staging is sized like an upload buffer so the same footprint offsets and pitches apply to
      // it.
      stream.staging.resize(bufferBytes);
      spdlog::info("Bench: frames go through a {} stream and {}", hevc ? "HEVC" : "H.264", stream.decoder->Name());
    } else {
      spdlog::error("Bench: the {} stream path could not be set up - showing the plain test picture", LogText(value));
      stream.encoder.reset();
    }
  }

  // Starts from the fence's completed value so each signal below goes above what the fence has
  // already reached.
  std::uint64_t decodeValue = decodeFence->CompletedValue();
  std::uint64_t ownValue = 0;
  std::uint64_t bufferValue[kUploadBuffers] = {};
  std::uint32_t slot = 0;
  const std::int64_t period = pf::SecondsToQpcTicks(1.0 / kBenchFps);
  std::int64_t deadline = pf::QpcNow();
  pf::PreciseWait wait;
  for (std::uint64_t n = 0;; ++n) {
    const std::int64_t end = benchEnd.load();
    // Stops one second before a nonzero benchEnd.
    if (benchStop.load() || (end != 0 && pf::QpcNow() >= end - pf::SecondsToQpcTicks(1.0))) break;
    // Deadlines lie on a fixed grid from the start time, so a late iteration does not shift the
    // ones after it.
    deadline += period;
    wait.WaitUntil(deadline, nullptr);

    // For example n = 4 uses buffer 1, last filled at n = 1; the CPU waits up to a second for that
    // copy's own-fence value before overwriting the mapped memory.
    const int b = static_cast<int>(n % kUploadBuffers);
    if (fence->CompletedValue() < bufferValue[b]) fence->Wait(bufferValue[b], kUploadWaitMs);
    std::uint8_t* base =
        stream.decoder ? stream.staging.data() : static_cast<std::uint8_t*>(uploads[b]->Mapped());
    // In bench mode 3 the picture moves one step per frame, otherwise two.
    picture.Draw(benchMode == 3 ? n : 2 * n, base + lumaFootprint.offset, lumaFootprint.rowPitch,
                 base + chromaFootprint.offset, chromaFootprint.rowPitch);

    if (stream.decoder) {
      stream.unit.clear();
      if (stream.encoder->Encode(base + lumaFootprint.offset, lumaFootprint.rowPitch, base + chromaFootprint.offset,
                                 chromaFootprint.rowPitch, false, stream.unit)) {
        stream.decoder->Decode(stream.unit.data(), stream.unit.size(), static_cast<std::uint64_t>(pf::QpcNow()));
      }
      if ((n + 1) % kDecoderLineEvery == 0) {
        spdlog::info("Bench decoder: {} frames, last {:.2f} ms", stream.decoder->FramesDecoded(),
                     stream.decoder->LastDecodeMs());
      }
      // The stream path skips the upload and push below; the decoder hands its pictures to the
      // pool itself.
      continue;
    }

    // Resetting allocator b relies on the wait above: the list last recorded with it has finished
    // on the GPU.
    allocators[b]->Reset();
    list->Reset(*allocators[b], nullptr);
    // The slot advances before use, so the first upload goes to slot 1.
    slot = (slot + 1) % VideoSurfacePool::kSlotCount;
    {
      std::lock_guard lock(pool.surfaceMutex());
      VideoSurfacePool::Slot& target = pool.slot(slot);
      // The pool's textures rest in the common state between producers and the renderer.
      const pf::GpuBarrier in[] = {pf::GpuBarrier::Transition(target.y.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest),
                                   pf::GpuBarrier::Transition(target.uv.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest)};
      list->ResourceBarrier(in);
      list->CopyBufferToTexture(*target.y, 0, *uploads[b], lumaFootprint);
      list->CopyBufferToTexture(*target.uv, 0, *uploads[b], chromaFootprint);
      const pf::GpuBarrier out[] = {pf::GpuBarrier::Transition(target.y.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon),
                                    pf::GpuBarrier::Transition(target.uv.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon)};
      list->ResourceBarrier(out);
    }
    list->Close();
    // A zero release value means no wait; otherwise the queue waits on the GPU for the renderer's
    // release of this slot before the copy runs.
    const std::uint64_t release = pool.slot(slot).releaseValue.load();
    if (release != 0) queue->Wait(*releaseFence, release);
    queue->Execute(*list);
    // Signalled after the copy, so a renderer waiting for decodeValue sees a complete picture; the
    // own-fence value then marks when buffer b may be refilled.
    queue->Signal(*decodeFence, ++decodeValue);
    queue->Signal(*fence, ++ownValue);
    bufferValue[b] = ownValue;

    DecodedFrame frame;
    frame.slot = slot;
    frame.decodeFenceValue = decodeValue;
    frame.sequence = n + 1;
    frame.width = kPictureWidth;
    frame.height = kPictureHeight;
    // Source and handover time are the same instant, as nothing was received or decoded.
    frame.sourceTimestamp = frame.handoverQpc = static_cast<std::uint64_t>(pf::QpcNow());
    frame.decodeMs = kPlainDecodeMs;
    pool.Push(frame);
  }

  if (stream.decoder) {
    spdlog::info("Bench decoder: {} frames decoded by {}", stream.decoder->FramesDecoded(), stream.decoder->Name());
    stream.decoder->Close();
  }
  // Lets the last copy finish, up to two seconds, before the queue, lists and upload buffers are
  // destroyed on return.
  fence->Wait(ownValue, kFinalWaitMs);
}

}  // namespace orvane
