// Pictures for the encode/decode tests: a synthetic moving picture in NV12 or P010, a driver that
// runs a decoder transform the way the Windows decoder does (a stream change answered by the first
// offered type), the displayed planes of a decoded picture, PSNR, and NAL unit types of an access
// unit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/video/test_encoder.h"
#include "platform/decoder_transform.h"
#include "platform/video_encoder.h"

namespace picturetest {

namespace pf = orvane::platform;

// One picture, planes at pitch = row bytes: luma, then interleaved chroma. tenBit: 16-bit samples
// with the 10 bits high. Values are kept 8-bit-equivalent (x 4 for 10 bits) for easy comparison.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool tenBit = false;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
  std::size_t Pitch() const { return static_cast<std::size_t>(width) * (tenBit ? 2 : 1); }
  // Sample value at 10 bits (tenBit) or 8 bits.
  int Luma(std::uint32_t x, std::uint32_t y) const { return Sample(luma.data(), x, y); }
  int Chroma(std::uint32_t x, std::uint32_t y, int c) const { return Sample(chroma.data(), 2 * x + c, y); }

 private:
  int Sample(const std::uint8_t* plane, std::uint32_t x, std::uint32_t y) const {
    if (!tenBit) return plane[y * Pitch() + x];
    const auto* row = reinterpret_cast<const std::uint16_t*>(plane + y * Pitch());
    return row[x] >> 6;
  }
};

// A smooth pattern that moves with t.
inline Picture MakePicture(std::uint32_t width, std::uint32_t height, bool tenBit, int t) {
  Picture p;
  p.width = width;
  p.height = height;
  p.tenBit = tenBit;
  p.luma.resize(p.Pitch() * height);
  p.chroma.resize(p.Pitch() * ((height + 1) / 2));
  auto put = [&](std::vector<std::uint8_t>& plane, std::size_t index, double value8) {
    if (!tenBit) {
      plane[index] = static_cast<std::uint8_t>(std::lround(value8));
      return;
    }
    auto v = static_cast<std::uint16_t>(std::lround(value8 * 4.0));
    reinterpret_cast<std::uint16_t*>(plane.data())[index] = static_cast<std::uint16_t>(v << 6);
  };
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      put(p.luma, y * width + x, 128 + 80 * std::sin((x + 2.0 * t) / 23.0) * std::cos((y + 1.0 * t) / 17.0));
  for (std::uint32_t y = 0; y < (height + 1) / 2; ++y)
    for (std::uint32_t x = 0; x < (width + 1) / 2; ++x) {
      put(p.chroma, y * width + 2 * x, 128 + 50 * std::sin((x + y + 3.0 * t) / 31.0));
      put(p.chroma, y * width + 2 * x + 1, 128 + 50 * std::cos((1.0 * x - y) / 29.0 + t / 9.0));
    }
  return p;
}

inline std::vector<std::uint8_t> Encode(orvane::TestEncoder& encoder, const Picture& p, bool forceKeyFrame) {
  std::vector<std::uint8_t> au;
  EXPECT_TRUE(encoder.Encode(p.luma.data(), p.Pitch(), p.chroma.data(), p.Pitch(), forceKeyFrame, au));
  return au;
}

// Opens the test encoder on libx264 / libx265.
inline std::unique_ptr<orvane::TestEncoder> SoftwareEncoder(int format, std::uint32_t width, std::uint32_t height) {
  auto encoder = std::make_unique<orvane::TestEncoder>([] { return pf::OpenSoftwareEncoder(); });
  EXPECT_TRUE(encoder->Open(format, width, height));
  return encoder;
}

struct Decoded {
  pf::VideoMediaType type;
  pf::VideoSample sample;
  std::vector<std::uint8_t> written;  // what the caller's buffer held after a picture went there

  const std::uint8_t* Bytes() const { return sample.inBuffer ? written.data() : sample.data.data(); }

  std::uint32_t CodedHeight() const { return *type.frameHeight; }
  pf::VideoArea Shown() const {
    return type.minimumDisplayAperture.value_or(
        pf::VideoArea{0, 0, static_cast<std::int32_t>(*type.frameWidth), static_cast<std::int32_t>(*type.frameHeight)});
  }
  // The displayed part as a Picture.
  Picture Displayed() const {
    pf::VideoArea a = Shown();
    Picture p;
    p.width = static_cast<std::uint32_t>(a.cx);
    p.height = static_cast<std::uint32_t>(a.cy);
    p.tenBit = type.subtype == pf::VideoSubtype::P010;
    std::size_t bytes = p.tenBit ? 2 : 1;
    std::size_t pitch = static_cast<std::size_t>(sample.pitch);
    const std::uint8_t* luma = Bytes() + a.y * pitch + a.x * bytes;
    const std::uint8_t* chroma = Bytes() + pitch * (CodedHeight() + a.y / 2) + a.x * bytes;
    for (std::uint32_t y = 0; y < p.height; ++y)
      p.luma.insert(p.luma.end(), luma + y * pitch, luma + y * pitch + p.Pitch());
    for (std::uint32_t y = 0; y < (p.height + 1) / 2; ++y)
      p.chroma.insert(p.chroma.end(), chroma + y * pitch, chroma + y * pitch + p.Pitch());
    return p;
  }
};

// Runs a decoder transform: each access unit in, every picture it gives out collected.
class TransformRunner {
 public:
  explicit TransformRunner(bool hevc, int threads = 1)
      : transform(pf::CreateDecoderTransform(hevc ? pf::VideoSubtype::Hevc : pf::VideoSubtype::H264, threads)) {
    EXPECT_TRUE(transform);
    transform->SetLowLatency(true);
    pf::VideoMediaType input;
    input.subtype = hevc ? pf::VideoSubtype::Hevc : pf::VideoSubtype::H264;
    input.frameWidth = 1920;
    input.frameHeight = 1080;
    input.frameRateNum = 60;
    input.frameRateDen = 1;
    EXPECT_TRUE(transform->SetInputType(input));
    EXPECT_TRUE(SelectOutputType());
    transform->BeginStreaming();
  }

  // The first NV12 or P010 type offered that the transform takes.
  bool SelectOutputType() {
    pf::VideoMediaType type;
    for (std::uint32_t i = 0; transform->GetOutputAvailableType(i, &type); ++i) {
      if (type.subtype != pf::VideoSubtype::Nv12 && type.subtype != pf::VideoSubtype::P010) continue;
      if (transform->SetOutputType(type)) return transform->GetOutputCurrentType(&current);
    }
    return false;
  }

  // The result of the input; the pictures that came out are appended to `out`.
  pf::TransformResult Feed(const std::vector<std::uint8_t>& au, std::vector<Decoded>& out) {
    pf::TransformResult r = transform->ProcessInput(au.data(), au.size(), inputs * 166667, 166667);
    if (r == pf::TransformResult::NotAccepting) {
      Drain(out);
      r = transform->ProcessInput(au.data(), au.size(), inputs * 166667, 166667);
    }
    ++inputs;
    if (r != pf::TransformResult::Ok) return r;
    return Drain(out);
  }

  pf::TransformResult Drain(std::vector<Decoded>& out) {
    for (;;) {
      Decoded d;
      d.sample.buffer = callerBuffer.empty() ? nullptr : callerBuffer.data();
      d.sample.bufferSize = callerBuffer.size();
      d.sample.bufferPitch = callerPitch;
      pf::TransformResult r = transform->ProcessOutput(&d.sample);
      if (r == pf::TransformResult::NeedMoreInput) return pf::TransformResult::Ok;
      if (r == pf::TransformResult::StreamChange) {
        ++streamChanges;
        if (!SelectOutputType()) return pf::TransformResult::Failed;
        continue;
      }
      if (r != pf::TransformResult::Ok) return r;
      d.type = current;
      if (d.sample.inBuffer) d.written = callerBuffer;
      out.push_back(std::move(d));
    }
  }

  std::unique_ptr<pf::DecoderTransform> transform;
  pf::VideoMediaType current;
  int streamChanges = 0;
  std::int64_t inputs = 0;
  // A buffer of the caller's offered with every output (none when empty), and its pitch.
  std::vector<std::uint8_t> callerBuffer;
  std::int32_t callerPitch = 0;
};

// PSNR of one plane (0 luma, 1 Cb, 2 Cr) over the picture, at the pictures' bit depth.
inline double Psnr(const Picture& a, const Picture& b, int plane) {
  double peak = a.tenBit ? 1023.0 : 255.0;
  double sum = 0;
  std::size_t n = 0;
  std::uint32_t w = plane == 0 ? a.width : (a.width + 1) / 2;
  std::uint32_t h = plane == 0 ? a.height : (a.height + 1) / 2;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      int d = plane == 0 ? a.Luma(x, y) - b.Luma(x, y) : a.Chroma(x, y, plane - 1) - b.Chroma(x, y, plane - 1);
      sum += static_cast<double>(d) * d;
      ++n;
    }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

inline void ExpectPsnrAbove(const Picture& source, const Picture& decoded, double limit, const std::string& what) {
  ASSERT_EQ(source.width, decoded.width) << what;
  ASSERT_EQ(source.height, decoded.height) << what;
  ASSERT_EQ(source.tenBit, decoded.tenBit) << what;
  for (int plane = 0; plane < 3; ++plane) EXPECT_GT(Psnr(source, decoded, plane), limit) << what << " plane " << plane;
}

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> NalTypes(const std::vector<std::uint8_t>& au, bool hevc) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      std::uint8_t header = au[i + 3];
      types.push_back(hevc ? (header >> 1) & 0x3F : header & 0x1F);
      i += 2;
    }
  }
  return types;
}

}  // namespace picturetest
