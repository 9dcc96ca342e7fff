// H.264 and H.265 parameter sets and slice headers as the console sends them in the stream; the
// first byte picks the codec and whether the rest is a codec header or a frame.
#include <cstdint>
#include <vector>

#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::uint32_t codec = (mode & 1) ? KESTRIN_BITSTREAM_CODEC_H265 : KESTRIN_BITSTREAM_CODEC_H264;
  KestrinBitstream bitstream;
  kestrin_bitstream_init(&bitstream, fuzz::QuietLibraryLog(), codec);
  // The input after the mode byte: a codec header, then (when the header holds) the same bytes as a
  // frame, whose first slice the receiver may also rewrite in place.
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  const bool header = kestrin_bitstream_header(&bitstream, bytes.data(), bytes.size());
  KestrinBitstreamSlice slice;
  if (kestrin_bitstream_slice(&bitstream, bytes.data(), bytes.size(), &slice) && header && (mode & 2)) {
    std::vector<std::uint8_t> frame(bytes);
    const std::size_t capacity = frame.size() + 16;
    frame.resize(capacity);
    std::size_t frame_size = bytes.size();
    kestrin_bitstream_slice_set_reference_frame(&bitstream, frame.data(), &frame_size, capacity, (mode >> 2) & 15);
  }
  return 0;
}
