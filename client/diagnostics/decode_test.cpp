/*
 * Checks the video decoders against each other on synthetic streams. RunDecodeTest draws a
 * scrolling test picture for each entry of kDecodeTestStreams, encodes it with the shared
 * StreamEncoder, then gives the same units to the NVIDIA decoder (the reference, always first) and
 * to each system decoder mode through RunDecoderOnStream. Each run decodes on its own thread in
 * DecodeTestWorker, reads every output frame back from the GPU with Readback, and keeps checksums,
 * PSNR against the drawn picture, timing and the reported colour format. DecodeTestReportLine
 * turns each result into a log line and an ok flag against the reference, and the counts of those
 * flags give the return code and the verdict text.
 */
#include "client/diagnostics/decode_test.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "client/settings/log_text.h"
#include "client/video/decode_caps.h"
#include "client/video/decoder_probes.h"
#include "client/video/mf_decoder.h"
#include "client/video/mf_picture_transport.h"
#include "client/video/nvdec_decoder.h"
#include "client/video/test_encoder.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"
#include "platform/qpc_clock.h"
#include "platform/video_device.h"
#include "platform/video_encoder.h"

namespace orvane {

// Fields in order: name, codec, width, height, lostFrame, turningHdr. A turningHdr stream reopens
// the encoder with codec 2 at kSwitchPicture; a lostFrame stream has unit kLostUnit withheld from
// every decoder.
const DecodeTestStream kDecodeTestStreams[8] = {
    {"H.264 1080p", 0, 1920, 1080, false, false},
    {"HEVC 1080p", 1, 1920, 1080, false, false},
    {"HEVC 10-bit HDR 1080p", 2, 1920, 1080, false, false},
    {"H.264 720p", 0, 1280, 720, false, false},
    {"HEVC 720p", 1, 1280, 720, false, false},
    {"HEVC 10-bit, SDR turning HDR", 3, 1920, 1080, false, true},
    {"H.264 with a lost frame", 0, 1920, 1080, true, false},
    {"HEVC with a lost frame", 1, 1920, 1080, true, false},
};

namespace {

using platform::GpuDevice;

// Index of the unit the worker skips on lost-frame streams.
constexpr int kLostUnit = 30;
// Picture at which turningHdr streams switch encoder, and the only picture for which lost-frame
// streams pass true as Encode's flag.
constexpr int kSwitchPicture = 60;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
// Longest wait for one read-back copy; past it Read gives up on the frame.
constexpr std::int64_t kReadbackWaitMs = 3000;

// The test encoder: NVIDIA's where it opens, else the software encoder, so the decoders can be
// compared on any PC.
class StreamEncoder {
 public:
  // The first failed open sets software_ for good, so every later stream in this process goes
  // straight to the software encoder.
  bool Open(int codec, std::uint32_t width, std::uint32_t height) {
    if (!software_) {
      encoder_ = std::make_unique<TestEncoder>();
      if (encoder_->Open(codec, width, height)) return true;
      software_ = true;
      spdlog::info("Decode test: the test streams come from the software encoder");
    }
    encoder_ = std::make_unique<TestEncoder>([] { return platform::OpenSoftwareEncoder(); });
    return encoder_->Open(codec, width, height);
  }
  TestEncoder& operator*() { return *encoder_; }
  void Close() {
    if (encoder_) encoder_->Close();
  }

 private:
  std::unique_ptr<TestEncoder> encoder_;
  bool software_ = false;
};

// Function-local static, so the software fallback found on one stream holds for every later stream
// and later test runs.
StreamEncoder& Encoder() {
  static StreamEncoder encoder;
  return encoder;
}

std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// In ten-bit planes the 8-bit value goes into the high byte: 225 is stored as bytes 0, 225, which
// ReadSample reads back as 57600 >> 6 = 900.
void PutSample(std::vector<std::uint8_t>& plane, std::size_t index, std::uint8_t value, bool tenBit) {
  if (tenBit) {
    plane[2 * index] = 0;
    plane[2 * index + 1] = value;  // the 8-bit value times 256, little-endian
  } else {
    plane[index] = value;
  }
}

// A decoder made and opened on the pool; null when it did not open.
using DecoderMaker = std::function<std::unique_ptr<VideoDecoder>(VideoSurfacePool&, const platform::AdapterLuid&,
                                                                  int codec)>;

// Holds only references; it lives on RunDecoderOnStream's stack, which joins the worker before any
// of them go away.
struct RunContext {
  GpuDevice& device;
  VideoSurfacePool& pool;
  VideoDecoder& decoder;
  std::string modeLabel;
  const DecodeTestStream& stream;
  const std::vector<std::vector<std::uint8_t>>& units;
  const DecodeTestPicture& picture;
};

// GPU objects of one run's read-back.
struct Readback {
  std::unique_ptr<platform::GpuQueue> queue;
  std::unique_ptr<platform::GpuCommandAllocator> allocator;
  std::unique_ptr<platform::GpuCommandList> list;
  std::unique_ptr<platform::GpuFence> fence;
  std::uint64_t fenceValue = 0;
  std::unique_ptr<platform::GpuResource> buffer;
  std::uint64_t bufferBytes = 0;

  // The list is closed right after creation so that every Read, the first included, can Reset it
  // the same way.
  bool Create(GpuDevice& device) {
    using platform::GpuFailed;
    if (GpuFailed(device.CreateQueue(queue)) || GpuFailed(device.CreateCommandAllocator(allocator)) ||
        GpuFailed(device.CreateCommandList(list)) || GpuFailed(device.CreateFence(0, fence))) {
      return false;
    }
    list->Close();
    return true;
  }

  // The picture's two planes, rows packed tightly; false when the copy failed or timed out.
  bool Read(GpuDevice& device, VideoSurfacePool& pool, const DecodedFrame& frame, DecodedPlanes& planes) {
    using namespace platform;
    VideoSurfacePool::Slot& slot = pool.slot(frame.slot);
    if (!slot.y || !slot.uv) return false;
    GpuFootprint fy, fuv;
    std::uint64_t lumaBytes = GpuCopyableFootprints(slot.y->Desc(), 0, 1, 0, &fy);
    // Chroma starts at the luma size rounded up to the placement alignment; with an alignment of
    // 512, 1000 luma bytes put chroma at offset 1024.
    std::uint64_t chromaOffset = (lumaBytes + kGpuPlacementAlignment - 1) / kGpuPlacementAlignment * kGpuPlacementAlignment;
    std::uint64_t total = chromaOffset + GpuCopyableFootprints(slot.uv->Desc(), 0, 1, chromaOffset, &fuv) ;
    // The buffer is kept between frames and only made again when the needed size changes.
    if (!buffer || bufferBytes != total) {
      buffer.reset();
      if (GpuFailed(device.CreateBuffer(GpuHeapType::kReadback, total, kGpuResourceNone, kGpuStateCopyDest, buffer)))
        return false;
      bufferBytes = total;
    }
    allocator->Reset();
    list->Reset(*allocator, nullptr);
    // Both planes go to copy-source for the copy and back to common afterwards, so the decoder
    // finds its slot in the state it left it.
    for (GpuResource* t : {slot.y.get(), slot.uv.get()}) {
      list->ResourceBarrier(GpuBarrier::Transition(t, kGpuStateCommon, kGpuStateCopySource));
    }
    list->CopyTextureToBuffer(*buffer, fy, *slot.y, 0);
    list->CopyTextureToBuffer(*buffer, fuv, *slot.uv, 0);
    for (GpuResource* t : {slot.y.get(), slot.uv.get()}) {
      list->ResourceBarrier(GpuBarrier::Transition(t, kGpuStateCopySource, kGpuStateCommon));
    }
    list->Close();
    // The copy queue waits on the decoder's fence value for this frame, so the copy cannot read a
    // picture still being decoded.
    queue->Wait(*pool.decodeFence(), frame.decodeFenceValue);
    queue->Execute(*list);
    queue->Signal(*fence, ++fenceValue);
    // On a timeout the copy may still be running; RunDecoderOnStream waits for the device to go
    // idle before releasing anything.
    if (!fence->Wait(fenceValue, kReadbackWaitMs)) return false;
    const auto* mapped = static_cast<const std::uint8_t*>(buffer->Mapped());
    if (mapped == nullptr) return false;
    // Rows are packed without the footprint's padding. Two bytes per sample for 16-bit formats; a
    // chroma texel holds U and V, so a 1920-wide 8-bit picture has 1920-byte luma rows and 960
    // texels of 2 bytes per chroma row.
    std::uint32_t factor = GpuBytesPerTexel(fy.format) >= 2 ? 2 : 1;
    std::size_t lumaRow = std::size_t{fy.width} * factor;
    std::size_t chromaRow = std::size_t{fuv.width} * 2 * factor;
    planes.lumaPitch = lumaRow;
    planes.chromaPitch = chromaRow;
    planes.luma.resize(lumaRow * fy.height);
    planes.chroma.resize(chromaRow * fuv.height);
    for (std::uint32_t y = 0; y < fy.height; ++y) {
      std::memcpy(&planes.luma[y * lumaRow], mapped + fy.offset + std::size_t{y} * fy.rowPitch, lumaRow);
    }
    for (std::uint32_t y = 0; y < fuv.height; ++y) {
      std::memcpy(&planes.chroma[y * chromaRow], mapped + fuv.offset + std::size_t{y} * fuv.rowPitch, chromaRow);
    }
    return true;
  }
};

// Feeds the units in order, timing each Decode call, and after each one drains every frame the
// pool has ready; frames therefore come out in the order the decoder finishes them.
void DecodeTestWorker(DecodeTestResult& result, RunContext& run, Readback& readback) {
  const DecodeTestStream& s = run.stream;
  const bool tenBit = run.picture.tenBit();
  const std::size_t lumaSamples = std::size_t{s.width} * s.height;
  double decodeSum = 0;
  int calls = 0;
  double sumY = 0, sumU = 0, sumV = 0;
  std::uint64_t chained = kPlaneChecksumStart;
  int runTransfer = -1;
  int runCount = 0;
  DecodedPlanes got, want;
  for (int i = 0; i < static_cast<int>(run.units.size()); ++i) {
    if (s.lostFrame && i == kLostUnit) continue;
    const std::vector<std::uint8_t>& unit = run.units[static_cast<std::size_t>(i)];
    std::int64_t t0 = platform::QpcNow();
    run.decoder.Decode(unit.data(), unit.size(), static_cast<std::uint64_t>(t0));
    double d = platform::QpcTicksToMs(platform::QpcNow() - t0);
    decodeSum += d;
    // The first call is kept out of the maximum, so decoder start-up does not count as the largest
    // decode.
    if (calls++ > 0) result.largestDecodeMs = std::max(result.largestDecodeMs, d);

    DecodedFrame p;
    while (run.pool.PopOldest(p)) {
      result.bitDepth = p.bitDepth;
      result.fullRange = p.fullRange;
      result.matrix = p.matrix;
      result.transfer = p.transfer;
      result.primaries = p.primaries;
      // Consecutive frames with the same transfer value form one run; transfers 1, 1, 16 give "1
      // x2, 16 x1", and the reference comparison requires identical run text.
      if (p.transfer != runTransfer) {
        if (runCount >= 1) AppendTransferRun(result, runTransfer, runCount);
        runTransfer = p.transfer;
        runCount = 0;
      }
      ++runCount;
      // A frame of the wrong size or one that cannot be read is logged and not counted in
      // framesOut.
      if (p.width != s.width || p.height != s.height || !readback.Read(run.device, run.pool, p, got)) {
        spdlog::error("  {}: a frame came out as {}x{} or could not be read", run.modeLabel, p.width, p.height);
        continue;
      }
      ++result.framesOut;
      // chained covers every frame in order and is what normal streams compare; lastChecksum
      // covers only the latest frame and is what lost-frame streams compare.
      chained = PlaneChecksum(got, chained);
      result.lastChecksum = PlaneChecksum(got, kPlaneChecksumStart);
      // A short read-back would overrun the luma comparison, so such a frame gets checksums but no
      // PSNR.
      if (got.luma.size() < lumaSamples * (tenBit ? 2 : 1)) continue;
      // After a lost unit the sequence numbers no longer map cleanly to pictures, so the frame is
      // compared with the picture of the unit just fed and only the last-picture PSNR is kept.
      if (s.lostFrame) {
        run.picture.Draw(i, want);
        result.lastPicturePsnr = PsnrFromSse(SumSquaredError(got.luma.data(), want.luma.data(), lumaSamples, tenBit),
                                             static_cast<double>(lumaSamples), tenBit);
        continue;
      }
      // The sequence is taken as 1-based; a frame with sequence 5 popped after unit 6 shows
      // picture 4, so the decoder held back 2 pictures.
      int shown = static_cast<int>(p.sequence) - 1;
      result.heldBack = std::max(result.heldBack, i - shown);
      run.picture.Draw(shown, want);
      double sse = SumSquaredError(got.luma.data(), want.luma.data(), lumaSamples, tenBit);
      result.lastPicturePsnr = PsnrFromSse(sse, static_cast<double>(lumaSamples), tenBit);
      sumY += sse;
      if (s.width >= 2 && s.height >= 2 && got.chroma.size() >= want.chroma.size()) {
        // Chroma rows interleave U and V, so sample 2x of a row is U and 2x+1 is V.
        std::size_t rowSamples = want.chromaPitch / (tenBit ? 2 : 1);
        for (std::uint32_t y = 0; y < s.height / 2; ++y) {
          for (std::uint32_t x = 0; x < s.width / 2; ++x) {
            std::size_t at = y * rowSamples + 2 * x;
            double du = ReadSample(got.chroma.data(), at, tenBit) - ReadSample(want.chroma.data(), at, tenBit);
            double dv = ReadSample(got.chroma.data(), at + 1, tenBit) - ReadSample(want.chroma.data(), at + 1, tenBit);
            sumU += du * du;
            sumV += dv * dv;
          }
        }
      }
    }
  }
  if (runCount >= 1) AppendTransferRun(result, runTransfer, runCount);
  if (!s.lostFrame && result.framesOut > 0) {
    double samples = static_cast<double>(result.framesOut) * static_cast<double>(lumaSamples);
    result.psnrY = PsnrFromSse(sumY, samples, tenBit);
    // Chroma has half the width and half the height, hence a quarter of the luma sample count.
    result.psnrU = PsnrFromSse(sumU, samples / 4, tenBit);
    result.psnrV = PsnrFromSse(sumV, samples / 4, tenBit);
  }
  result.averageDecodeMs = calls > 0 ? decodeSum / calls : 0;
  result.checksum = chained;
}

// Starts from an empty result; available stays false when the pool, the read-back objects or the
// decoder cannot be made, and the report then calls the decoder not available.
void RunDecoderOnStream(DecodeTestResult& result, GpuDevice& device, const platform::AdapterLuid& luid,
                        const DecoderMaker& make, const std::string& label, const DecodeTestStream& stream,
                        const std::vector<std::vector<std::uint8_t>>& units, const DecodeTestPicture& picture) {
  result = DecodeTestResult{};
  result.label = label;
  VideoSurfacePool pool;
  Readback readback;
  if (!pool.Init(device) || !readback.Create(device)) {
    pool.Release();
    return;
  }
  // Codec 0 stays 0 and every other stream codec, the 10-bit kinds included, opens the decoder as
  // 1.
  std::unique_ptr<VideoDecoder> decoder = make(pool, luid, stream.codec == 0 ? 0 : 1);
  if (!decoder) {
    pool.Release();
    return;
  }
  result.label += std::string(" [") + decoder->Name() + "]";
  RunContext run{device, pool, *decoder, label, stream, units, picture};
  // The worker is joined at once; running it on its own thread keeps the decoding off the calling
  // thread, and the references it holds stay valid.
  std::thread worker([&] { DecodeTestWorker(result, run, readback); });
  worker.join();
  // The decoder is closed and destroyed before the device wait and pool release, so nothing still
  // writes into the pool when its slots go.
  decoder->Close();
  decoder.reset();
  device.WaitIdle();  // a read-back that timed out may still be running
  pool.Release();
  result.available = true;
}

DecoderMaker MakeNvdec() {
  return [](VideoSurfacePool& pool, const platform::AdapterLuid& luid, int codec) -> std::unique_ptr<VideoDecoder> {
    auto decoder = std::make_unique<NvdecDecoder>();
    if (!decoder->Open(pool, luid, codec)) return nullptr;
    return decoder;
  };
}

DecoderMaker MakeMf(int mode) {
  return [mode](VideoSurfacePool& pool, const platform::AdapterLuid& luid, int codec) -> std::unique_ptr<VideoDecoder> {
    // The transport writes into the same pool, so Readback reads system-decoder frames exactly as
    // it reads NVIDIA ones.
    auto decoder = std::make_unique<MfDecoder>(mode, std::make_unique<MfGpuPictureTransport>(pool));
    if (!decoder->Open(luid, codec)) return nullptr;
    return decoder;
  };
}

const char* YesNo(bool v) { return v ? "yes" : "no"; }

constexpr const char* kNotCompared = ", not compared (no NVIDIA reference)";

}  // namespace

// Builds a fixed background kBackgroundWidth pixels wide: a grid of values from 50 to 199, one
// every 16 pixels, from a linear congruential generator with a fixed seed, bilinearly
// interpolated, so every run and every decoder sees the same picture.
DecodeTestPicture::DecodeTestPicture(std::uint32_t width, std::uint32_t height, bool tenBit)
    : width_(width), height_(height), tenBit_(tenBit), background_(std::size_t{height} * kBackgroundWidth) {
  // Two extra grid rows leave row j + 1 inside the grid for the picture's bottom rows.
  const std::uint32_t rows = height / 16 + 2;
  constexpr std::uint32_t kColumns = 258;
  std::vector<float> grid(std::size_t{rows} * kColumns);
  std::uint32_t state = 4711;
  for (float& v : grid) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>((state >> 24) % 150 + 50);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    double gy = y / 16.0;
    auto j = static_cast<std::uint32_t>(gy);
    double fy = gy - j;
    for (std::uint32_t x = 0; x < kBackgroundWidth; ++x) {
      double gx = x / 16.0;
      auto i = static_cast<std::uint32_t>(gx);
      double fx = gx - i;
      auto at = [&](std::uint32_t c, std::uint32_t r) { return static_cast<double>(grid[std::size_t{r} * kColumns + c]); };
      double top = at(i, j) + (at(i + 1, j) - at(i, j)) * fx;
      double bottom = at(i, j + 1) + (at(i + 1, j + 1) - at(i, j + 1)) * fx;
      background_[std::size_t{y} * kBackgroundWidth + x] = Clamp8(std::floor(top + (bottom - top) * fy));
    }
  }
}

// Picture a is the background scrolled 4 pixels per picture plus a bright box whose right edge f
// moves 6 pixels left per picture, so every picture differs.
void DecodeTestPicture::Draw(int a, DecodedPlanes& planes) const {
  const std::uint32_t w = width_, h = height_;
  const std::size_t bytes = tenBit_ ? 2 : 1;
  planes.lumaPitch = w * bytes;
  planes.chromaPitch = w * bytes;
  planes.luma.assign(planes.lumaPitch * h, 0);
  planes.chroma.assign(planes.chromaPitch * (h / 2), 0);
  const std::uint32_t scroll = static_cast<std::uint32_t>(4 * a) % (kBackgroundWidth - w);
  // For a = 0 and w = 1920, f = 1920 and the box covers x 1500 to 1699 in rows h/3 to h/2; the
  // modulo needs w above 720.
  const std::uint32_t f = w - static_cast<std::uint32_t>(6 * a) % (w - 720);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &background_[std::size_t{y} * kBackgroundWidth + scroll];
    const bool boxRow = y >= h / 3 && y < h / 2;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = boxRow && x + 420 >= f && x + 221 <= f ? 225 : row[x];
      PutSample(planes.luma, std::size_t{y} * w + x, v, tenBit_);
    }
  }
  // Chroma pitch equals the width in bytes because U and V alternate at half width; U rises with x
  // (96 at x 0, 155 at x 959) and V falls with y.
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      std::size_t at = std::size_t{y} * w + 2 * x;
      PutSample(planes.chroma, at, static_cast<std::uint8_t>(96 + x / 16), tenBit_);
      PutSample(planes.chroma, at + 1, static_cast<std::uint8_t>(176 - y / 8), tenBit_);
    }
  }
}

// Produces exactly kDecodeTestPictures units, one per drawn picture, and closes the encoder on
// every path, failures included.
bool DecodeTestStream::Encode(const DecodeTestPicture& picture, std::vector<std::vector<std::uint8_t>>& units) const {
  units.assign(kDecodeTestPictures, {});
  StreamEncoder& encoder = Encoder();
  if (!encoder.Open(static_cast<int>(codec), width, height)) return false;
  DecodedPlanes planes;
  for (int i = 0; i < kDecodeTestPictures; ++i) {
    if (i == kSwitchPicture && turningHdr) {
      encoder.Close();
      if (!encoder.Open(2, width, height)) return false;
    }
    picture.Draw(i, planes);
    if (!(*encoder).Encode(planes.luma.data(), planes.lumaPitch, planes.chroma.data(), planes.chromaPitch,
                           i == kSwitchPicture && lostFrame, units[static_cast<std::size_t>(i)])) {
      encoder.Close();
      return false;
    }
  }
  encoder.Close();
  return true;
}

// FNV-style hash (xor, then multiply by the prime) over every seventh byte of luma and then
// chroma; passing an earlier result as start chains frames together.
std::uint64_t PlaneChecksum(const DecodedPlanes& planes, std::uint64_t start) {
  std::uint64_t h = start;
  for (const std::vector<std::uint8_t>* plane : {&planes.luma, &planes.chroma}) {
    for (std::size_t i = 0; i < plane->size(); i += 7) h = (h ^ (*plane)[i]) * kFnvPrime;
  }
  return h;
}

double PsnrFromSse(double sse, double samples, bool tenBit) {
  // Identical planes give 99 dB rather than the infinite value the formula would reach.
  if (sse <= 0) return 99.0;
  // Peak value squared: 1023² for ten-bit samples, 255² for 8-bit.
  const double peak2 = tenBit ? 1046529.0 : 65025.0;
  return 10.0 * std::log10(peak2 / (sse / samples));
}

int ReadSample(const std::uint8_t* plane, std::size_t index, bool tenBit) {
  if (!tenBit) return plane[index];
  // Ten-bit samples are little-endian 16-bit words with the value in the top 10 bits.
  return (plane[2 * index] | plane[2 * index + 1] << 8) >> 6;
}

double SumSquaredError(const std::uint8_t* a, const std::uint8_t* b, std::size_t samples, bool tenBit) {
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    double d = ReadSample(a, i, tenBit) - ReadSample(b, i, tenBit);
    sum += d * d;
  }
  return sum;
}

void AppendTransferRun(DecodeTestResult& result, int transfer, int count) {
  if (!result.transferRuns.empty()) result.transferRuns += ", ";
  result.transferRuns += fmt::format("{} x{}", transfer, count);
}

// Sets ok and returns the report line; the reference itself is never judged by comparison, and a
// missing reference makes a decoder pass on its own pictures.
std::string DecodeTestReportLine(const DecodeTestStream& stream, const DecodeTestResult& r, const DecodeTestResult& ref,
                                 bool isRef, bool& ok) {
  std::string suffix;
  if (stream.lostFrame) {
    bool same = ref.available && ref.lastChecksum == r.lastChecksum;
    // Without the reference there is nothing to compare with: the decoder is judged by its own
    // pictures alone, and the line says it was not compared rather than that it differs.
    ok = (isRef || same || !ref.available) && r.framesOut >= 60 && r.lastPicturePsnr > 35.0;
    if (!isRef) {
      suffix = !ref.available ? kNotCompared : same ? ", last picture = NVIDIA" : ", last picture DIFFERS from NVIDIA";
    }
  } else {
    bool same = ref.available && ref.checksum == r.checksum && ref.framesOut == r.framesOut &&
                ref.transferRuns == r.transferRuns;
    // A normal run must output every picture with nothing held back and match the reference's
    // chained checksum, frame count and transfer runs.
    ok = r.framesOut == kDecodeTestPictures && r.heldBack == 0 && (isRef || same || !ref.available);
    if (!isRef) suffix = !ref.available ? kNotCompared : same ? " = NVIDIA" : " DIFFERS from NVIDIA";
  }
  // One unit is withheld on lost-frame streams, so one picture fewer is expected.
  const int expected = stream.lostFrame ? kDecodeTestPictures - 1 : kDecodeTestPictures;
  return fmt::format(
      "  {:<42} {}/{} frames, held back {}, {:.2f} ms avg / {:.2f} max, PSNR Y {:.1f} U {:.1f} V {:.1f} dB (last "
      "picture {:.1f}), {}-bit matrix {} primaries {} {}, transfer [{}], checksum {:016x}{}  {}",
      r.label, r.framesOut, expected, r.heldBack, r.averageDecodeMs, r.largestDecodeMs, r.psnrY, r.psnrU, r.psnrV,
      r.lastPicturePsnr, r.bitDepth, r.matrix, r.primaries, r.fullRange ? "full" : "limited", r.transferRuns,
      r.checksum, suffix, ok ? "OK" : "PROBLEM");
}

// Returns 0 when every decoder agrees, 1 on any problem or without a device, and 2 when nothing
// failed but at least one stream had no reference; the verdict pointer may be null.
int RunDecodeTest(std::string* verdict) {
  using namespace platform;
  std::string ignored;
  std::string& said = verdict != nullptr ? *verdict : ignored;
  std::unique_ptr<GpuFactory> factory;
  std::unique_ptr<GpuDevice> device;
  GpuAdapterDesc adapter;
  if (GpuFailed(CreateGpuFactory(factory)) || GpuFailed(factory->EnumAdapter(0, adapter)) ||
      GpuFailed(factory->CreateDevice(0, device))) {
    spdlog::error("Decode test: no Vulkan device");
    said = "Decode test failed: no Vulkan device could be made, so nothing was decoded.";
    return 1;
  }
  // The adapter name is cut to 127 characters, and its LUID picks the same adapter for the
  // decoders and the probes.
  std::string name = adapter.description.substr(0, 127);
  AdapterLuid luid{};
  std::memcpy(luid.data(), adapter.luid, luid.size());
  DecodeCaps caps;
  caps.nvdec = ProbeNvdec();
  ProbeDecoderTransforms(luid, caps);
  spdlog::info(
      "Decode test on {}: {} frames per stream. NVIDIA decoder {}. System: H.264 {} (on this GPU {}), HEVC installed "
      "{}, on this GPU {}, 10-bit {}",
      LogText(name), kDecodeTestPictures, YesNo(caps.nvdec), YesNo(caps.h264), YesNo(caps.h264Hardware),
      YesNo(caps.hevc), YesNo(caps.hevcHardware), YesNo(caps.hevcMain10Hardware));

  struct Mode {
    int mode;
    const char* label;
  };
  static constexpr Mode kModes[] = {{MfDecoder::kModeHardware, "System, GPU"},
                                    {MfDecoder::kModeHardwareCopy, "System, GPU, copy through memory"},
                                    {MfDecoder::kModeCpu, "System, CPU"}};
  int problems = 0;
  int uncompared = 0;  // streams without the reference's result
  int unavailable = 0;  // decoders other than the reference that did not open
  int passed = 0;
  for (const DecodeTestStream& stream : kDecodeTestStreams) {
    DecodeTestPicture picture(stream.width, stream.height, stream.tenBit());
    std::vector<std::vector<std::uint8_t>> units;
    if (!stream.Encode(picture, units)) {
      spdlog::error("{}: the test stream could not be made", stream.name);
      ++problems;
      continue;
    }
    std::size_t bytes = 0;
    for (const auto& u : units) bytes += u.size();
    // The rate is worked out as if the pictures ran at 60 per second: bytes × 8 × 60 / 10⁶ /
    // pictures.
    spdlog::info("{}: {}x{}, {:.1f} Mbit/s", stream.name, stream.width, stream.height,
                 static_cast<double>(bytes) * 8 * 60 / 1000000.0 / kDecodeTestPictures);

    std::vector<DecodeTestResult> results(1);
    RunDecoderOnStream(results[0], *device, luid, MakeNvdec(), "NVIDIA", stream, units, picture);
    for (const Mode& m : kModes) {
      // The CPU mode is run on H.264 streams only.
      if (m.mode == MfDecoder::kModeCpu && stream.codec != 0) continue;
      results.emplace_back();
      RunDecoderOnStream(results.back(), *device, luid, MakeMf(m.mode), m.label, stream, units, picture);
    }
    const bool referenceMissing = !results[0].available;
    if (referenceMissing) ++uncompared;
    for (std::size_t k = 0; k < results.size(); ++k) {
      const DecodeTestResult& r = results[k];
      // A missing reference counts as a problem only when the reference is there for that stream;
      // otherwise a missing decoder is tallied as not tested.
      if (!r.available) {
        spdlog::warn("  {:<42} not available", r.label);
        // With the reference missing nothing is compared on this stream: a decoder that is not
        // there either is only not tested.
        if (referenceMissing) {
          if (k > 0) ++unavailable;
        } else {
          ++problems;
        }
        continue;
      }
      bool ok = false;
      spdlog::info("{}", DecodeTestReportLine(stream, r, results[0], k == 0, ok));
      if (ok) {
        ++passed;
      } else {
        ++problems;
      }
    }
  }
  constexpr int kStreams = static_cast<int>(std::size(kDecodeTestStreams));
  // No problems but uncompared streams give the separate "could not be compared" verdict and code
  // 2 instead of a pass.
  if (problems == 0 && uncompared > 0) {
    const std::string missing = unavailable > 0 ? fmt::format(", {} not available", unavailable) : std::string();
    spdlog::info("Decode test finished: {}", "no comparison made (no NVIDIA decoder, the reference)");
    said = fmt::format(
        "Decode test: the decoders could not be compared: the NVIDIA decoder they are compared with is not on "
        "this PC ({} of {} streams without it). Checked against the encoded pictures alone, {} decoder runs "
        "passed{}.",
        uncompared, kStreams, passed, missing);
    return 2;
  }
  spdlog::info("Decode test finished: {}", problems > 0 ? "PROBLEMS found" : "all decoders agree");
  said = problems > 0 ? fmt::format("Decode test: PROBLEMS found ({} of the report's lines); see the lines marked "
                                    "PROBLEM or not available.",
                                    problems)
                      : fmt::format("Decode test passed: all decoders agree ({} decoder runs on {} streams).", passed,
                                    kStreams);
  return problems > 0 ? 1 : 0;
}

}  // namespace orvane
