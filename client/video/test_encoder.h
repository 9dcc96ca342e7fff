#pragma once

// Turns synthetic pictures into an H.264 or HEVC stream the way the console's stream looks (no
// B-frames, one key frame at the start and then only when forced, parameter sets repeated, constant
// bit rate, lowest latency), one access unit per picture, synchronously: the source of every
// decoder measurement without a console. One thread at a time; no lock.
//
// The encoder is NVIDIA's (NVENC) by default; OpenSoftwareEncoder (libx264 / libx265) gives the
// same contract on any PC.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/video_encoder.h"

namespace orvane {

class TestEncoder {
 public:
  using Loader = std::function<std::unique_ptr<platform::EncoderApi>()>;

  TestEncoder();
  explicit TestEncoder(Loader loader);
  ~TestEncoder() { Close(); }
  TestEncoder(const TestEncoder&) = delete;
  TestEncoder& operator=(const TestEncoder&) = delete;

  // format 0 H.264 8-bit, 1 HEVC 8-bit (both BT.709), 2 HEVC Main10 with BT.2020 primaries and
  // matrix and the PQ transfer, 3 HEVC Main10 with BT.709.
  bool Open(int format, std::uint32_t width, std::uint32_t height);
  // One picture: the luma plane, then the interleaved chroma plane; rows of width bytes, or of
  // width x 2 bytes of 16-bit samples with the 10 bits high for the 10-bit formats. Appends the
  // access unit to out.
  bool Encode(const std::uint8_t* luma, std::size_t lumaPitch, const std::uint8_t* chroma, std::size_t chromaPitch,
              bool forceKeyFrame, std::vector<std::uint8_t>& out);
  void Close();

 private:
  Loader loader_;
  std::unique_ptr<platform::EncoderApi> api_;
  bool device_ = false;
  platform::EncodeSession encoder_ = nullptr;
  platform::EncodeInputBuffer inputBuffer_ = nullptr;
  platform::EncodeOutputBuffer bitstreamBuffer_ = nullptr;
  platform::EncodeBufferFormat bufferFormat_ = platform::EncodeBufferFormat::Nv12;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool tenBit_ = false;
  bool hdr_ = false;
  std::uint32_t frameIndex_ = 0;
};

}  // namespace orvane
