// Wall time per 1080p H.264 picture through the client's whole decoder path (Windows' decoder in
// its CPU mode: the libavcodec decoder transform, the picture into the upload buffer, the GPU copy
// into a surface-pool slot, the decode-fence signal and the hand-over record), next to bare
// libavcodec decoding of the same access units with the same threading, in the same run.
//
// Goal: the whole path costs at most 1.15 x bare libavcodec (BM_PathOverBare's "ratio", which
// times both on the same access units in turn). Both sides use slice threads only
// (frame threads would hold pictures back) and the low-delay flag; "threads" is the slice-thread
// count; "route" 1 keeps pictures out of the upload buffer (see CopyingTransport). Streams (made
// once at start-up, 120 pictures of a moving, noisy picture):
//   stream 0: x264 through libavcodec at 15 Mbit/s CBR, preset veryfast (CABAC, deblocking, four
//             slices), no B-frames, one IDR, parameter sets repeated: the shape of a console stream;
//   stream 1: the test encoder's own stream (x264 ultrafast, its fixed 30 Mbit/s target), which
//             decodes much faster and so shows the fixed per-picture costs at their largest.
// The GPU is whatever Vulkan device comes first (Mesa's CPU driver on a machine without one), so
// the copy into the slot costs processor time here that a GPU would take off it.
// Every repetition decodes the stream twice over (240 pictures): a count that is not a whole number
// of passes would weigh the IDR and the busier pictures differently from run to run. Run with
// --benchmark_repetitions=3 and compare the medians.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/video/mf_decoder.h"
#include "client/video/mf_picture_transport.h"
#include "client/video/test_encoder.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"
#include "platform/video_encoder.h"

namespace {

using namespace orvane;
namespace pf = orvane::platform;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 120;

// A moving pattern with noise on it, so that the encoder has to spend its bits.
void FillPicture(int t, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v) {
  std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(t + 1);
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 26) - 32;
  };
  y.resize(std::size_t{kWidth} * kHeight);
  u.resize(std::size_t{kWidth / 2} * (kHeight / 2));
  v.resize(u.size());
  for (int row = 0; row < kHeight; ++row)
    for (int x = 0; x < kWidth; ++x) {
      int value = ((x + 3 * t) ^ (row + t)) % 200 + 28 + noise();
      y[std::size_t(row) * kWidth + x] = static_cast<std::uint8_t>(value);
    }
  for (int row = 0; row < kHeight / 2; ++row)
    for (int x = 0; x < kWidth / 2; ++x) {
      u[std::size_t(row) * (kWidth / 2) + x] = static_cast<std::uint8_t>(128 + ((x + t) % 64) - 32 + noise());
      v[std::size_t(row) * (kWidth / 2) + x] = static_cast<std::uint8_t>(128 + ((row - t) % 48) + noise());
    }
}

std::vector<std::vector<std::uint8_t>> ConsoleLikeStream() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (c == nullptr) throw std::runtime_error("no libx264");
  c->width = kWidth;
  c->height = kHeight;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 60};
  c->framerate = AVRational{60, 1};
  c->max_b_frames = 0;
  c->bit_rate = 15'000'000;
  c->rc_max_rate = 15'000'000;
  c->rc_buffer_size = 15'000'000 / 4;
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "x264-params", "keyint=infinite:scenecut=0:bframes=0:repeat-headers=1:slices=4", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("libx264 did not open");
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = c->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> y, u, v;
  auto drain = [&] {
    while (avcodec_receive_packet(c, packet) == 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int t = 0; t < kPictures; ++t) {
    FillPicture(t, y, u, v);
    av_frame_make_writable(frame);
    for (int row = 0; row < kHeight; ++row)
      std::memcpy(frame->data[0] + row * frame->linesize[0], &y[std::size_t(row) * kWidth], kWidth);
    for (int row = 0; row < kHeight / 2; ++row) {
      std::memcpy(frame->data[1] + row * frame->linesize[1], &u[std::size_t(row) * (kWidth / 2)], kWidth / 2);
      std::memcpy(frame->data[2] + row * frame->linesize[2], &v[std::size_t(row) * (kWidth / 2)], kWidth / 2);
    }
    frame->pts = t;
    avcodec_send_frame(c, frame);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return units;
}

std::vector<std::vector<std::uint8_t>> TestEncoderStream() {
  TestEncoder encoder([] { return pf::OpenSoftwareEncoder(); });
  if (!encoder.Open(0, kWidth, kHeight)) throw std::runtime_error("test encoder did not open");
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> y, u, v, nv12(std::size_t{kWidth} * (kHeight / 2));
  for (int t = 0; t < kPictures; ++t) {
    FillPicture(t, y, u, v);
    for (std::size_t i = 0; i < u.size(); ++i) {
      nv12[2 * i] = u[i];
      nv12[2 * i + 1] = v[i];
    }
    std::vector<std::uint8_t> au;
    if (!encoder.Encode(y.data(), kWidth, nv12.data(), kWidth, false, au)) throw std::runtime_error("encode failed");
    units.push_back(std::move(au));
  }
  return units;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const std::vector<std::vector<std::uint8_t>>& Stream(int kind) {
  static const auto console = ConsoleLikeStream();
  static const auto testEncoder = TestEncoderStream();
  return kind == 0 ? console : testEncoder;
}

void Describe(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& units) {
  std::size_t bytes = 0;
  for (const auto& au : units) bytes += au.size();
  state.counters["Mbit_s_at_60"] = static_cast<double>(bytes) * 8 * 60 / units.size() / 1e6;
}

void BM_BareLibavcodec(benchmark::State& state) {
  const auto& units = Stream(static_cast<int>(state.range(1)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = static_cast<int>(state.range(0));
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(c, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t next = 0;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    const auto& au = units[next];
    next = (next + 1) % units.size();
    av_new_packet(packet, static_cast<int>(au.size()));
    std::memcpy(packet->data, au.data(), au.size());
    avcodec_send_packet(c, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(c, frame) == 0) {
      ++pictures;
      av_frame_unref(frame);
    }
  }
  if (pictures != state.iterations()) state.SkipWithError("not one picture per access unit");
  Describe(state, units);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
}

struct Gpu {
  Gpu() {
    if (pf::GpuFailed(pf::CreateGpuFactory(factory)) || pf::GpuFailed(factory->CreateDevice(0, device)))
      throw std::runtime_error("no GPU device");
  }
  std::unique_ptr<pf::GpuFactory> factory;
  std::unique_ptr<pf::GpuDevice> device;
};

Gpu& TheGpu() {
  static Gpu gpu;
  return gpu;
}

void BM_WindowsDecoderToPool(benchmark::State& state) {
  const auto& units = Stream(static_cast<int>(state.range(1)));
  Gpu& gpu = TheGpu();
  VideoSurfacePool pool;
  if (!pool.Init(*gpu.device)) {
    state.SkipWithError("pool");
    return;
  }
  {
    MfGpuPictureTransport transport(pool);
    MfDecoder decoder(MfDecoder::kModeCpu, transport);
    decoder.SetCpuThreads(static_cast<int>(state.range(0)));
    if (!decoder.Open(pf::AdapterLuid{}, 0)) {
      state.SkipWithError("decoder");
      return;
    }
    std::size_t next = 0;
    DecodedFrame frame;
    for (auto _ : state) {
      const auto& au = units[next];
      next = (next + 1) % units.size();
      decoder.Decode(au.data(), au.size(), next);
      // The frame loop takes the picture; the slot is free again at once.
      pool.TakeLatest(frame);
    }
    if (decoder.FramesDecoded() != static_cast<std::uint64_t>(state.iterations()))
      state.SkipWithError("not one picture per access unit");
    Describe(state, units);
    decoder.Close();
  }
  gpu.device->WaitIdle();
  pool.Release();
}

// The shipped transport with the transform's pictures kept out of its upload buffer: every picture
// goes through the sample's own memory and is copied into the buffer, as before the transform
// could write there. Shows what writing straight into the buffer saves.
class CopyingTransport final : public MfPictureTransport {
 public:
  explicit CopyingTransport(VideoSurfacePool& pool) : inner_(pool) {}
  bool CreateCopyQueue() override { return inner_.CreateCopyQueue(); }
  void StartFences() override { inner_.StartFences(); }
  bool EnsureSurfaces(MfPictureState& state) override { return inner_.EnsureSurfaces(state); }
  bool UploadPlanes(MfPictureState& state, const std::uint8_t* luma, std::int64_t lumaPitch, const std::uint8_t* chroma,
                    std::int64_t chromaPitch) override {
    return inner_.UploadPlanes(state, luma, lumaPitch, chroma, chromaPitch);
  }
  bool Stopped() const override { return inner_.Stopped(); }
  void Close() override { inner_.Close(); }

 private:
  MfGpuPictureTransport inner_;
};

// Both sides on the same access unit in turn, so that both see the same load on a shared machine:
// the ratio is the figure the goal is about.
void BM_PathOverBare(benchmark::State& state) {
  const auto& units = Stream(static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(0));
  Gpu& gpu = TheGpu();
  VideoSurfacePool pool;
  if (!pool.Init(*gpu.device)) {
    state.SkipWithError("pool");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = threads;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(c, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double bareSeconds = 0, pathSeconds = 0, bareCpu = 0, pathCpu = 0;
  {
    std::unique_ptr<MfPictureTransport> transport;
    if (state.range(2) == 0)
      transport = std::make_unique<MfGpuPictureTransport>(pool);
    else
      transport = std::make_unique<CopyingTransport>(pool);
    MfDecoder decoder(MfDecoder::kModeCpu, *transport);
    decoder.SetCpuThreads(threads);
    if (!decoder.Open(pf::AdapterLuid{}, 0)) {
      state.SkipWithError("decoder");
      return;
    }
    std::size_t next = 0;
    DecodedFrame record;
    for (auto _ : state) {
      const auto& au = units[next];
      next = (next + 1) % units.size();
      const double c0 = ProcessCpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      av_new_packet(packet, static_cast<int>(au.size()));
      std::memcpy(packet->data, au.data(), au.size());
      avcodec_send_packet(c, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(c, frame) == 0) av_frame_unref(frame);
      auto t1 = std::chrono::steady_clock::now();
      const double c1 = ProcessCpuSeconds();
      decoder.Decode(au.data(), au.size(), next);
      pool.TakeLatest(record);
      auto t2 = std::chrono::steady_clock::now();
      const double c2 = ProcessCpuSeconds();
      bareSeconds += std::chrono::duration<double>(t1 - t0).count();
      pathSeconds += std::chrono::duration<double>(t2 - t1).count();
      bareCpu += c1 - c0;
      pathCpu += c2 - c1;
    }
    decoder.Close();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bareSeconds * 1000 / n;
  state.counters["path_ms"] = pathSeconds * 1000 / n;
  state.counters["ratio"] = pathSeconds / bareSeconds;
  // Processor time of every thread (the decoder's slice threads, the Vulkan driver's), which
  // waiting for a busy machine's scheduler does not inflate as it does the wall times above.
  state.counters["bare_cpu_ms"] = bareCpu * 1000 / n;
  state.counters["path_cpu_ms"] = pathCpu * 1000 / n;
  state.counters["cpu_ratio"] = pathCpu / bareCpu;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  gpu.device->WaitIdle();
  pool.Release();
}

void Arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "stream"});
  for (int stream : {0, 1})
    for (int threads : {1, 4}) b->Args({threads, stream});
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2 * kPictures);
}

BENCHMARK(BM_BareLibavcodec)->Apply(Arguments);
BENCHMARK(BM_WindowsDecoderToPool)->Apply(Arguments);
// route 0: as shipped, the transform writing into the upload buffer; 1: through the sample's memory.
BENCHMARK(BM_PathOverBare)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "stream", "route"});
  for (int route : {0, 1})
    for (int stream : {0, 1})
      for (int threads : {1, 4}) b->Args({threads, stream, route});
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2 * kPictures);
});

}  // namespace
