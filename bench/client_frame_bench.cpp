// The client's whole picture path, from Msg::VideoFrame arriving at the client to the frame
// presented: the App driven in process as its main loop drives it (the real orvane-engine beside
// it, the simulated console on loopback sending an H.264 stream made by the test encoder at 60
// pictures a second, Windows' decoder in its CPU mode writing into the surface pool on the engine
// reader thread, the post chain and the output pass, present on a window of an X server of the
// run's own). Settings: jitter off (newest picture shown), no scaler or sharpening, so the path
// is the one every picture takes. Each case runs one session; the figures are counters of that
// single iteration.
//
//   cpu_ms_per_frame   processor time of the main thread per presented frame (reading the pool,
//                      recording, submitting, pacing and presenting; decoding runs on the reader
//                      thread and is not in it). Goal at 1080p: under 1 ms. Mesa's CPU driver does
//                      the GPU's work on threads of its own; the software present's copy into the
//                      X server is in this figure.
//   bare_frame_cpu_ms  the same for the anchor's bare Vulkan frame (below) on a window of the same
//                      size: what the driver and the software present cost the calling thread
//   cpu_ms_over_bare   cpu_ms_per_frame - bare_frame_cpu_ms: the client's own part
//   cpu_ms_per_picture the same per new picture shown (a frame without one repeats the held picture)
//   window_w           the window's width (the screen's, at most 1600): the output size
//   decode_ms, bare_decode_ms, decode_ratio
//                      the decoder's own time per picture (access unit in to picture handed over
//                      in the pool, GPU copy included) next to bare libavcodec with the same
//                      threading on the same access units, in the same run. Goal: ratio <= 1.15.
//   gpu_ms             the frame's GPU time between the presenter's first and last time stamps
//   presented, loop_ms frames presented while measuring, and the wall time per frame
//   shown, sent, pool_dropped, lost
//                      pictures presented, sent by the console, replaced in the pool before they
//                      were shown, and neither (the stream's loss, or still in flight at the end)
//   latency_ms, p99_ms the engine's time stamp on the message (taken as it writes it, on the same
//                      clock) to Present having returned, median and 99th percentile
//   bare_latency_ms    anchor in the same run: the same access units at the same pace, each decoded
//                      by bare libavcodec and shown by a bare Vulkan frame (a textured draw and
//                      present) on a window of the same size, from arrival to present returned;
//                      anchor_decode_ms is its decoding part
//   latency_ratio      latency_ms / bare_latency_ms. Goal at 640 x 360, 60 fps: at most 1.5.
//   first10_p50_ms, first10_p99_ms, last10_p50_ms, last10_p99_ms
//                      the same latency over the first and the last 10 s of the measured span:
//                      the picture must not fall further behind the longer the stream runs (a
//                      client that cannot show every picture drops some). Goal: last10_p99_ms not
//                      above first10_p99_ms beyond noise.
//   age_first10_p50_ms, age_first10_p99_ms, age_last10_p50_ms, age_last10_p99_ms, age_max_ms
//                      the age of the picture on screen after every frame, from the console's send
//                      of it: each picture carries its number in a band of bars across the middle,
//                      read back from the X server, and the console keeps each send time. Goal:
//                      within the bound the client states (README), and the last 10 s no worse
//                      than the first.
//   loop_max_ms        the longest frame of the loop, for the bound
//
// Run: bench_client_frame_bench (about 4 minutes). The Vulkan device is whatever the loader offers
// first, Mesa's CPU driver on a machine without a GPU. The client runs with the engine built for
// tests, its discovery searches aimed at the bench's loopback address and the update check off:
// nothing leaves the machine.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_vulkan.h"
#include "client/app/app.h"
#include "client/video/test_encoder.h"
#include "platform/app_window.h"
#include "platform/qpc_clock.h"
#include "platform/video_encoder.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/h264_parameter_sets.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// Outside the ranges the test programs use, so the benchmark can run beside them.
constexpr char kAddress[] = "127.0.0.246";
constexpr int kUnits = 600;  // ten seconds of stream, sent round and round
constexpr int kKeyInterval = 60;  // a key frame each second
constexpr int kCounterBits = 16;
constexpr std::uint32_t kBandRows = 32;  // the counter's band of bars across the picture's middle
constexpr auto kInterval = std::chrono::microseconds(16667);
constexpr double kWarmUpSeconds = 1.0;
constexpr double kEdgeSeconds = 10.0;  // the latency's first and last stretch compared
constexpr int kAnchorFrames = 600;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

// The access unit without its parameter sets and SEI: the console sends them once, in the stream
// description, and its frames hold only slices (the engine finds key frames by the first slice).
std::vector<std::uint8_t> SlicesOnly(const std::vector<std::uint8_t>& au) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  auto nextStart = [&au](std::size_t from) {
    for (std::size_t k = from; k + 3 <= au.size(); ++k)
      if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
    return au.size();
  };
  i = nextStart(0);
  while (i < au.size()) {
    const std::size_t next = nextStart(i + 3);
    std::size_t end = next;
    while (end > i + 3 && au[end - 1] == 0) --end;  // the next unit's four-byte start code
    const int type = au[i + 3] & 0x1f;
    if (type != 6 && type != 7 && type != 8) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), au.begin() + static_cast<long>(i + 3), au.begin() + static_cast<long>(end));
    }
    i = next;
  }
  return out;
}

// A moving picture coded as the console codes its stream, a key frame each second (where a
// console sends one when the engine asks for it after a loss). First the parameter sets.
std::vector<std::vector<std::uint8_t>> Stream(std::uint32_t width, std::uint32_t height) {
  TestEncoder encoder([] { return platform::OpenSoftwareEncoder(); });
  if (!encoder.Open(0, width, height)) return {};
  std::vector<std::uint8_t> luma(std::size_t{width} * height), chroma(std::size_t{width} * (height / 2));
  std::vector<std::vector<std::uint8_t>> units;
  for (int t = 0; t < kUnits; ++t) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        luma[std::size_t{y} * width + x] = static_cast<std::uint8_t>(((x + 4 * t) ^ (y + 2 * t)) % 200 + 28);
    for (std::size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<std::uint8_t>(128 + ((i / 2 + t) % 64) - 32);
    // The picture's number: white bars for set bits, the lowest on the left, grey chroma.
    for (std::uint32_t y = height / 2 - kBandRows / 2; y < height / 2 + kBandRows / 2; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        luma[std::size_t{y} * width + x] = (t >> (x * kCounterBits / width)) & 1 ? 235 : 16;
        chroma[std::size_t{y / 2} * width + x] = 128;
      }
    }
    std::vector<std::uint8_t> au;
    if (!encoder.Encode(luma.data(), width, chroma.data(), width, t % kKeyInterval == 0, au)) return {};
    if (units.empty()) units.push_back(testsupport::H264ParameterSets(au));
    units.push_back(SlicesOnly(au));
  }
  return units;
}

// The user's folders, audio device and engine for one in-process client.
class ClientHome {
 public:
  ClientHome() {
    std::string tmpl = (fs::temp_directory_path() / "quillon-frame-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) home_ = tmpl;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The engine built for tests sends its searches to the bench's address, where nothing answers,
    // instead of broadcasting on the machine's network.
    setenv("ORVANE_ENGINE", ORVANE_ENGINE_TEST_PATH, 1);
    setenv("ORVANE_TEST_DISCOVERY_TARGET", (std::string(kAddress) + ":19987:19302").c_str(), 1);
    fs::create_directories(home_ / "Quillon");
    std::ofstream(home_ / "Quillon" / "settings.json") << R"({"checkUpdates": false})";
  }
  ~ClientHome() {
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

 private:
  fs::path home_;
};

RegisteredConsole Prepare(App& app, std::uint32_t height) {
  app.settings.stream.codec = Codec::H264;
  app.settings.stream.resolution = height >= 1080 ? 1080 : 720;
  app.settings.decoder = DecoderChoice::Software;
  app.settings.stream.jitter = JitterMode::Off;
  app.settings.post.upscaler = UpscalerMode::Off;
  app.settings.post.sharpening = SharpeningMode::Off;
  app.settings.display.windowMode = WindowMode::Windowed;
  app.profile.psn.account_id = "AQIDBAUGBwg=";  // the account the simulated console was linked with
  RegisteredConsole ps5;
  ps5.nickname = "Bench";
  ps5.mac = "a1b2c3d4e5f6";
  ps5.target = 1000100;
  sessionhost::FillKeys(ps5.regist_key.data(), ps5.rp_key.data());
  app.profile.consoles.push_back(ps5);
  return ps5;
}

// The number of the picture the window shows, read from one row across its middle.
int CounterOnWindow(SDL_Window* window, int width, int height) {
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  int counter = 0;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y + height / 2, static_cast<unsigned>(width), 1,
                            AllPlanes, ZPixmap);
  if (image == nullptr) counter = -1;
  for (int bit = 0; image != nullptr && bit < kCounterBits; ++bit) {
    const unsigned long pixel = XGetPixel(image, (2 * bit + 1) * width / (2 * kCounterBits), 0);
    if (((pixel >> 8) & 0xff) > 128) counter |= 1 << bit;
  }
  if (image != nullptr) XDestroyImage(image);
  XCloseDisplay(display);
  return counter;
}

void MainLoopOnce(App& app) {
  app.window.PumpMessages();
  app.engine.KeepAlive();
  app.Frame();
}

// Bare libavcodec H.264 decoding, threaded as the client's CPU decoder is (slice threads, as many
// as libavcodec picks, low delay).
class BareDecoder {
 public:
  // header: the parameter sets, as the stream description gives them.
  explicit BareDecoder(const std::vector<std::uint8_t>& header) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = 0;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    Decode(header);
  }
  ~BareDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool Decode(const std::vector<std::uint8_t>& au) {
    av_new_packet(packet_, static_cast<int>(au.size()));
    std::memcpy(packet_->data, au.data(), au.size());
    avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    bool got = false;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      got = true;
      av_frame_unref(frame_);
    }
    return got;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

struct Anchor {
  double latencyMs = -1;
  double decodeMs = -1;
  double frameCpuMs = -1;  // the calling thread's processor time per bare Vulkan frame
};

// The same access units at the same pace through bare libavcodec and a bare Vulkan frame.
Anchor RunAnchor(const std::vector<std::uint8_t>& header, const std::vector<std::vector<std::uint8_t>>& units,
                 std::uint32_t width, std::uint32_t height) {
  Anchor anchor;
  std::string error;
  if (!platform::NativeWindow::StartVideo(error)) return anchor;
  {
    platform::NativeWindow window;
    if (!window.Create("anchor", 0, 0, static_cast<int>(width), static_cast<int>(height), error)) return anchor;
    window.Show();
    benchsupport::BareVulkan bare(window.SdlWindow(), width, height);
    BareDecoder decoder(header);
    std::vector<double> latencies, decodes;
    double frameCpu = 0;
    auto next = Clock::now();
    for (int i = 0; i < kAnchorFrames; ++i) {
      std::this_thread::sleep_until(next);
      next += kInterval;
      const auto arrived = Clock::now();
      decoder.Decode(units[static_cast<std::size_t>(i) % units.size()]);
      const auto decoded = Clock::now();
      const double cpuBefore = ThreadCpuSeconds();
      bare.Frame(true);
      frameCpu += ThreadCpuSeconds() - cpuBefore;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - arrived).count());
      decodes.push_back(std::chrono::duration<double, std::milli>(decoded - arrived).count());
    }
    anchor.latencyMs = Percentile(latencies, 0.5);
    double sum = 0;
    for (double d : decodes) sum += d;
    anchor.decodeMs = sum / double(decodes.size());
    anchor.frameCpuMs = frameCpu * 1000 / kAnchorFrames;
  }
  SDL_Quit();
  return anchor;
}

void BM_ClientFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto seconds = static_cast<double>(state.range(2));
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  testsupport::XvfbServer xvfb(screen.c_str());
  ClientHome home;
  std::vector<std::vector<std::uint8_t>> units = Stream(width, height);
  if (!xvfb.Running() || units.empty()) {
    state.SkipWithError("no X server or no test encoder");
    return;
  }
  const std::vector<std::uint8_t> header = units.front();
  units.erase(units.begin());
  sessionhost::Console console(kAddress, true, header);
  if (!console.Start()) {
    state.SkipWithError("the simulated console did not start");
    return;
  }

  for (auto _ : state) {
    App app;
    if (!app.Init()) {
      state.SkipWithError("the client did not start");
      break;
    }
    app.Connect(Prepare(app, height), kAddress, nullptr);
    const auto connectDeadline = Clock::now() + std::chrono::seconds(30);
    while (app.session && app.session->state() == ove::SessionState::Connecting && Clock::now() < connectDeadline) {
      MainLoopOnce(app);
    }
    if (!app.session || app.session->state() != ove::SessionState::Connected) {
      state.SkipWithError("the session did not connect");
      app.Shutdown();
      break;
    }

    // The console sends at its pace on a thread of its own while the main loop shows what arrives.
    simconsole::SimBig big = console.stream.Big();
    std::vector<std::uint8_t> secret = console.stream.Secret();
    simconsole::SimVideoConfig video;
    video.payload_per_unit = 1200;
    simconsole::TakionServer* takion = &console.stream.Takion();
    simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                      [takion](const std::vector<std::uint8_t>& d) { takion->SendRaw(d); });
    const int total = static_cast<int>(std::lround(seconds * 60));
    std::atomic<int> sent{0};
    std::vector<Clock::time_point> sendTimes(static_cast<std::size_t>(total));
    std::thread source([&] {
      auto next = Clock::now();
      for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(next);
        next += kInterval;
        sendTimes[static_cast<std::size_t>(i)] = Clock::now();
        sender.SendFrame(static_cast<std::uint16_t>(i + 1), units[static_cast<std::size_t>(i) % units.size()]);
        sent = i + 1;
      }
    });
    // The console's latest send of the picture numbered `counter` at or before `at`.
    auto sentAt = [&](int counter, Clock::time_point at, Clock::time_point& out) {
      for (int i = sent.load() - 1; i >= 0; --i) {
        const auto t = sendTimes[static_cast<std::size_t>(i)];
        if (i % kUnits == counter && t <= at) {
          out = t;
          return true;
        }
      }
      return false;
    };

    std::vector<double> latencies, decodes;
    std::vector<double> shownAt;  // seconds since the start of the span measured, per latency
    std::vector<double> ages, agesAt;  // the picture on screen from the console's send, per frame
    double loopMax = 0;
    double cpuSeconds = 0, gpuSum = 0;
    std::uint64_t presented = 0, gpuFrames = 0, lastFrameId = app.frameId;
    std::uint64_t droppedAtStart = 0;
    bool measuring = false;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds + 0.5);
    while (Clock::now() < end && app.session) {
      const double before = ThreadCpuSeconds();
      const auto loopStart = Clock::now();
      MainLoopOnce(app);
      const double cpu = ThreadCpuSeconds() - before;
      const auto onScreenAt = Clock::now();
      if (measuring) loopMax = std::max(loopMax, std::chrono::duration<double, std::milli>(onScreenAt - loopStart).count());
      int counter = -1;
      if (measuring && app.heldPicture) {
        int w = 0, h = 0;
        app.window.handle.ClientSize(w, h);
        counter = CounterOnWindow(app.window.handle.SdlWindow(), w, h);
      }
      Clock::time_point sentTime;
      if (counter >= 0 && counter < kUnits && sentAt(counter, onScreenAt, sentTime)) {
        ages.push_back(std::chrono::duration<double, std::milli>(onScreenAt - sentTime).count());
        agesAt.push_back(std::chrono::duration<double>(onScreenAt - start).count() - kWarmUpSeconds);
      }
      if (!measuring && Clock::now() - start > std::chrono::duration<double>(kWarmUpSeconds)) {
        measuring = true;
        droppedAtStart = app.pool.dropped();
      }
      if (!measuring) {
        lastFrameId = app.frameId;
        continue;
      }
      cpuSeconds += cpu;
      ++presented;
      const float gpu = app.presenter.TimestampMs(orvane::GpuMark::kFrameStart, orvane::GpuMark::kOverlayEnd);
      if (gpu >= 0) {
        gpuSum += gpu;
        ++gpuFrames;
      }
      if (app.frameId != lastFrameId) {
        lastFrameId = app.frameId;
        latencies.push_back(platform::QpcTicksToMs(platform::QpcNow() - static_cast<std::int64_t>(app.current.sourceTimestamp)));
        shownAt.push_back(std::chrono::duration<double>(Clock::now() - start).count() - kWarmUpSeconds);
        decodes.push_back(app.current.decodeMs);
      }
    }
    source.join();
    const std::uint64_t poolDropped = app.pool.dropped() - droppedAtStart;
    int windowWidth = 0, windowHeight = 0;
    app.window.handle.ClientSize(windowWidth, windowHeight);
    const bool connected = app.session && app.session->state() == ove::SessionState::Connected;
    app.Disconnect();
    app.Shutdown();
    if (!connected) {
      state.SkipWithError("the session ended early");
      break;
    }

    // Bare libavcodec on the same access units, once round, for the decode ratio.
    double bareDecode = 0;
    {
      BareDecoder decoder(header);
      const auto t0 = Clock::now();
      for (const auto& au : units) decoder.Decode(au);
      bareDecode = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(units.size());
    }
    const Anchor anchor =
        RunAnchor(header, units, static_cast<std::uint32_t>(windowWidth), static_cast<std::uint32_t>(windowHeight));

    double decodeSum = 0;
    for (double d : decodes) decodeSum += d;
    const double decodeMs = decodes.empty() ? -1 : decodeSum / double(decodes.size());
    const double latency = Percentile(latencies, 0.5);
    // Pictures sent while measuring: the warm-up second's 60 are left out.
    const double sentMeasured = std::max(0.0, double(sent.load()) - kWarmUpSeconds * 60);
    const double cpuPerFrame = presented ? cpuSeconds * 1000 / double(presented) : -1;
    state.counters["cpu_ms_per_frame"] = cpuPerFrame;
    state.counters["bare_frame_cpu_ms"] = anchor.frameCpuMs;
    state.counters["cpu_ms_over_bare"] = cpuPerFrame - anchor.frameCpuMs;
    state.counters["cpu_ms_per_picture"] = latencies.empty() ? -1 : cpuSeconds * 1000 / double(latencies.size());
    state.counters["window_w"] = windowWidth;
    state.counters["decode_ms"] = decodeMs;
    state.counters["bare_decode_ms"] = bareDecode;
    state.counters["decode_ratio"] = decodeMs / bareDecode;
    state.counters["anchor_decode_ms"] = anchor.decodeMs;
    state.counters["gpu_ms"] = gpuFrames ? gpuSum / double(gpuFrames) : -1;
    state.counters["presented"] = double(presented);
    state.counters["loop_ms"] = presented ? (seconds + 0.5 - kWarmUpSeconds) * 1000 / double(presented) : -1;
    state.counters["shown"] = double(latencies.size());
    state.counters["sent"] = sentMeasured;
    state.counters["pool_dropped"] = double(poolDropped);
    state.counters["lost"] = std::max(0.0, sentMeasured - double(latencies.size()) - double(poolDropped));
    state.counters["latency_ms"] = latency;
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["bare_latency_ms"] = anchor.latencyMs;
    state.counters["latency_ratio"] = latency / anchor.latencyMs;
    // The first and the last 10 s of the span measured.
    const double span = seconds + 0.5 - kWarmUpSeconds;
    std::vector<double> first, last;
    for (std::size_t i = 0; i < latencies.size(); ++i) {
      if (shownAt[i] < kEdgeSeconds) first.push_back(latencies[i]);
      if (shownAt[i] >= span - kEdgeSeconds) last.push_back(latencies[i]);
    }
    std::vector<double> ageFirst, ageLast;
    for (std::size_t i = 0; i < ages.size(); ++i) {
      if (agesAt[i] < kEdgeSeconds) ageFirst.push_back(ages[i]);
      if (agesAt[i] >= span - kEdgeSeconds) ageLast.push_back(ages[i]);
    }
    state.counters["age_first10_p50_ms"] = Percentile(ageFirst, 0.5);
    state.counters["age_first10_p99_ms"] = Percentile(ageFirst, 0.99);
    state.counters["age_last10_p50_ms"] = Percentile(ageLast, 0.5);
    state.counters["age_last10_p99_ms"] = Percentile(ageLast, 0.99);
    state.counters["age_max_ms"] = ages.empty() ? -1 : *std::max_element(ages.begin(), ages.end());
    state.counters["loop_max_ms"] = loopMax;
    state.counters["first10_p50_ms"] = Percentile(first, 0.5);
    state.counters["first10_p99_ms"] = Percentile(first, 0.99);
    state.counters["last10_p50_ms"] = Percentile(last, 0.5);
    state.counters["last10_p99_ms"] = Percentile(last, 0.99);
  }
}

BENCHMARK(BM_ClientFrame)
    ->ArgNames({"w", "h", "s"})
    ->Args({1920, 1080, 60})
    ->Args({640, 360, 60})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
