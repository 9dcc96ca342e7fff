#pragma once

// Bench mode's own picture source: a known test picture written into the surface pool 60 times a
// second, as a decoder would, so that the whole picture path runs without a console.
//
// The source runs on a thread of its own from Start until Stop (or one second before the end the
// frame loop sets), and follows the pool's protocol: its queue waits (on the GPU) for the release
// fence before it overwrites a slot the renderer may still read, and signals the decode fence
// before it pushes the record. With ORVANE_BENCH_STREAM the picture goes through the test encoder
// and a real decoder instead, which then does the pool's part itself.

#include <atomic>
#include <cstdint>
#include <thread>

#include "client/settings/settings_enums.h"
#include "client/video/decode_caps.h"
#include "client/video/video_surface_pool.h"
#include "platform/video_device.h"

namespace orvane {

class BenchSource {
 public:
  // What the source needs to know of the run; copied at Start, so the App may change its own.
  struct Config {
    int benchMode = 0;  // mode 3 moves the picture one step per picture, the others two
    DecodeCaps decodeCaps;
    DecoderChoice decoder = DecoderChoice::Auto;
    platform::AdapterLuid renderAdapter{};
  };

  explicit BenchSource(VideoSurfacePool& pool) : pool_(pool) {}
  ~BenchSource() { Stop(); }
  BenchSource(const BenchSource&) = delete;
  BenchSource& operator=(const BenchSource&) = delete;

  void Start(const Config& config);
  // Ends the source and waits for its thread; nothing when it never started.
  void Stop();
  // Counter ticks at which the run ends; the source stops one second before. 0 (the start value)
  // for no end.
  void SetEnd(std::int64_t ticks) { end_ = ticks; }
  std::int64_t End() const { return end_.load(); }

 private:
  void Run(const Config& config);

  VideoSurfacePool& pool_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> end_{0};
};

}  // namespace orvane
