// What the frame-generation GPU tests share: textures made from reference planes in the programs'
// formats (half floats, 10-bit colour, 8-bit luma, signed and unsigned integers), rounded to what
// the format keeps so the references read exactly what the GPU reads, and read back as planes.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/video/post_chain_support.h"
#include "tests/video/reference/frame_gen_reference.h"

namespace framegentest {

namespace pf = orvane::platform;
namespace ref = orvane::reference;
using ref::Plane;

// Converts a float to half-precision bits by rebiasing the exponent from 127 to 15 and rounding
// the 23-bit mantissa to 10 bits, ties to even. For example, 1.0f has exponent 127, which becomes
// 15, giving 0x3C00. Exponents landing at 31 or above return infinity of the same sign.
inline std::uint16_t ToHalf(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (exponent <= 0) {
    // Below the smallest subnormal the result is a signed zero. Otherwise the implicit leading bit
    // is restored and shifted so that the result counts units of 2^-24; exponent 0 shifts by 14.
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1), middle = 1u << (shift - 1);
    if (rest > middle || (rest == middle && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (std::uint32_t(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  // Normal values keep the top 10 mantissa bits, and 0x1000 is exactly half of the 13 dropped
  // bits. A carry out of 0x3FF lands in the exponent field, which still gives the next
  // representable value, up to infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// Inverse of ToHalf. Subnormals are the mantissa times 2^-24, and exponent 31 maps to float
// infinity or NaN with the mantissa moved up. Normal exponents are rebiased by 112 (127 - 15), so
// 0x3C00 gives exponent 127, which is 1.0f.
inline float FromHalf(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  const int exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(float(mantissa), -24);
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | (std::uint32_t(exponent + 112) << 23) | (mantissa << 13));
}

// Every format not listed, including kRgba16f and kRgb10a2, counts as four channels.
inline int ChannelsOf(pf::GpuFormat format) {
  switch (format) {
    case pf::GpuFormat::kR8:
    case pf::GpuFormat::kR16:
    case pf::GpuFormat::kR32f:
    case pf::GpuFormat::kR8Uint:
      return 1;
    case pf::GpuFormat::kRg16f:
    case pf::GpuFormat::kRg16Sint:
      return 2;
    default:
      return 4;
  }
}

// One value as the format stores it, and back.
inline double Stored(pf::GpuFormat format, int channel, double v) {
  // Rounds to the nearest level the format holds, so the references see what the GPU reads. For
  // kR8, 0.5 becomes round(127.5) = 128, read back as 128/255. kRgb10a2 alpha has 2 bits and so
  // four levels. Formats not listed are treated as integers: they are rounded but not clamped.
  switch (format) {
    case pf::GpuFormat::kR8:
      return std::round(std::clamp(v, 0.0, 1.0) * 255) / 255;
    case pf::GpuFormat::kR16:
      return std::round(std::clamp(v, 0.0, 1.0) * 65535) / 65535;
    case pf::GpuFormat::kRgb10a2:
      return channel == 3 ? std::round(std::clamp(v, 0.0, 1.0) * 3) / 3
                          : std::round(std::clamp(v, 0.0, 1.0) * 1023) / 1023;
    case pf::GpuFormat::kR32f:
      return double(float(v));
    case pf::GpuFormat::kRg16f:
    case pf::GpuFormat::kRgba16f:
      return double(FromHalf(ToHalf(float(v))));
    default:
      return std::round(v);
  }
}

// The plane as the format keeps it (channels beyond the plane's read as 0, alpha of colour as 1).
inline Plane Quantised(const Plane& plane, pf::GpuFormat format) {
  // The result has the format's channel count, not the plane's, so a one-channel plane stored as
  // kRgba16f comes out as (v, 0, 0, 1).
  Plane out(plane.width, plane.height, ChannelsOf(format));
  for (int y = 0; y < plane.height; ++y)
    for (int x = 0; x < plane.width; ++x)
      for (int c = 0; c < out.channels; ++c) {
        double v = c < plane.channels ? plane.at(x, y, c) : (c == 3 ? 1.0 : 0.0);
        out.at(x, y, c) = Stored(format, c, v);
      }
  return out;
}

inline std::vector<std::uint8_t> Pack(const Plane& plane, pf::GpuFormat format) {
  // Quantising first makes every scaled value an exact code (128/255 * 255 gives back 128), so
  // lround only removes floating-point error.
  const Plane q = Quantised(plane, format);
  // Texels are written row by row with no row padding.
  std::vector<std::uint8_t> bytes(std::size_t(q.width) * q.height * pf::GpuBytesPerTexel(format));
  std::uint8_t* out = bytes.data();
  for (int y = 0; y < q.height; ++y)
    for (int x = 0; x < q.width; ++x) {
      auto put = [&](auto value) {
        std::memcpy(out, &value, sizeof(value));
        out += sizeof(value);
      };
      switch (format) {
        case pf::GpuFormat::kR8:
          put(std::uint8_t(std::lround(q.at(x, y) * 255)));
          break;
        case pf::GpuFormat::kR16:
          put(std::uint16_t(std::lround(q.at(x, y) * 65535)));
          break;
        case pf::GpuFormat::kR8Uint:
          put(std::uint8_t(std::lround(q.at(x, y))));
          break;
        case pf::GpuFormat::kR32f:
          put(float(q.at(x, y)));
          break;
        case pf::GpuFormat::kRg16Sint:
          for (int c = 0; c < 2; ++c) put(std::int16_t(std::lround(q.at(x, y, c))));
          break;
        case pf::GpuFormat::kRg16f:
        case pf::GpuFormat::kRgba16f:
          for (int c = 0; c < q.channels; ++c) put(ToHalf(float(q.at(x, y, c))));
          break;
        case pf::GpuFormat::kRgb10a2: {
          // Red, green and blue go in bits 0-9, 10-19 and 20-29, and the 2-bit alpha in bits
          // 30-31. Opaque pure red packs as 1023 | 3 << 30.
          std::uint32_t w = std::uint32_t(std::lround(q.at(x, y, 3) * 3)) << 30;
          for (int c = 0; c < 3; ++c) w |= std::uint32_t(std::lround(q.at(x, y, c) * 1023)) << (10 * c);
          put(w);
          break;
        }
        default:
          // An unsupported format records a non-fatal failure and returns the buffer with its
          // unwritten bytes still zero.
          ADD_FAILURE() << "no packing for this format";
          return bytes;
      }
    }
  return bytes;
}

// Reads texels in the order Pack writes them, but only for kR32f, the half-float formats and
// kRgb10a2.
inline Plane Unpack(const std::vector<std::uint8_t>& bytes, pf::GpuFormat format, int width, int height) {
  Plane out(width, height, ChannelsOf(format));
  const std::uint8_t* in = bytes.data();
  auto take = [&](auto value) {
    std::memcpy(&value, in, sizeof(value));
    in += sizeof(value);
    return value;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      switch (format) {
        case pf::GpuFormat::kR32f:
          out.at(x, y) = take(float{});
          break;
        case pf::GpuFormat::kRg16f:
        case pf::GpuFormat::kRgba16f:
          for (int c = 0; c < out.channels; ++c) out.at(x, y, c) = FromHalf(take(std::uint16_t{}));
          break;
        case pf::GpuFormat::kRgb10a2: {
          const std::uint32_t w = take(std::uint32_t{});
          for (int c = 0; c < 3; ++c) out.at(x, y, c) = ((w >> (10 * c)) & 1023) / 1023.0;
          out.at(x, y, 3) = (w >> 30) / 3.0;
          break;
        }
        default:
          ADD_FAILURE() << "no unpacking for this format";
          return out;
      }
    }
  return out;
}

// A texture holding the plane (left readable by every stage).
inline std::unique_ptr<pf::GpuResource> MakeTexture(pf::GpuDevice& device, const Plane& plane, pf::GpuFormat format,
                                                    pf::GpuResourceFlags flags = pf::kGpuResourceNone) {
  // The non-fatal check lets the test go on, so on failure the caller gets an empty pointer.
  std::unique_ptr<pf::GpuResource> texture;
  EXPECT_EQ(device.CreateTexture({std::uint32_t(plane.width), std::uint32_t(plane.height), format, flags},
                                 pf::kGpuStateCommon, texture),
            pf::kGpuOk);
  if (!texture) return texture;
  const std::vector<std::uint8_t> bytes = Pack(plane, format);
  // The texture starts in the common state it was created in and is left in the
  // all-shader-resource state.
  postchaintest::Upload(device, *texture, 0, bytes.data(), pf::kGpuStateCommon, pf::kGpuStateAllShaderResource);
  return texture;
}

// `state` must be the state the texture is in now. Size and format come from its descriptor, and
// the format must be one that Unpack handles.
inline Plane ReadPlane(pf::GpuDevice& device, pf::GpuResource& texture, pf::GpuState state) {
  const pf::GpuTextureDesc& desc = texture.Desc();
  return Unpack(testsupport::ReadBack(device, texture, state), desc.format, int(desc.width), int(desc.height));
}

// Uniform noise in [lo, hi), the same on every run.
inline Plane Noise(int width, int height, int channels, double lo, double hi, std::uint32_t seed) {
  // The fixed seed gives the same sequence, so values fill the plane's storage in the same order
  // each run.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  Plane p(width, height, channels);
  for (double& v : p.values) v = value(random);
  return p;
}

// Largest absolute difference over the first `channels` channels, iterating over a's size. b must
// be at least that big, and an empty plane gives 0.
inline double Largest(const Plane& a, const Plane& b, int channels) {
  double largest = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < channels; ++c) largest = std::max(largest, std::abs(a.at(x, y, c) - b.at(x, y, c)));
  return largest;
}

}  // namespace framegentest
