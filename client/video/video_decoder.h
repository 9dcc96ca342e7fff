#pragma once

// An opened video decoder as a session drives it: access units in on the engine reader thread,
// counters read on the main thread. Each decoder opens in its own way (on the session's surface
// pool and render adapter); everything after that goes through here.

#include <cstddef>
#include <cstdint>

namespace orvane {

class VideoDecoder {
 public:
  // Hardware optical-flow states.
  static constexpr int kFlowOff = 0;
  static constexpr int kFlowActive = 1;
  static constexpr int kFlowNotFor10Bit = 2;
  static constexpr int kFlowUnavailable = 3;

  virtual ~VideoDecoder() = default;
  // Releases everything opening made; safe twice and on a decoder that never opened.
  virtual void Close() = 0;
  // One complete access unit; false when it could not be decoded.
  virtual bool Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) = 0;
  virtual float LastDecodeMs() const = 0;
  virtual std::uint64_t FramesDecoded() const = 0;
  virtual const char* Name() const = 0;
  // Access units the session dropped undecoded because decoding fell behind: counted with the
  // pictures dropped on the way to the screen.
  virtual void CountDroppedUnits(std::uint64_t /*count*/) {}
  // When the next Decode call's access unit reached the client (QpcNow): its pictures carry it.
  virtual void SetUnitArrival(std::int64_t /*qpc*/) {}
  virtual void SetOpticalFlowEnabled(bool) {}
  virtual int OpticalFlowStatus() const { return kFlowUnavailable; }
};

}  // namespace orvane
