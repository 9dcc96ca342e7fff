// Splits one fuzz input into the datagrams a peer sends: each is a big-endian 16-bit length and
// that many bytes; the last one takes what is left when its length runs past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

inline std::vector<std::vector<std::uint8_t>> SplitDatagrams(const std::uint8_t* data, std::size_t size,
                                                             std::size_t max_count) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (pos + 2 <= size && out.size() < max_count) {
    std::size_t length = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    out.emplace_back(data + pos, data + pos + length);
    pos += length;
  }
  return out;
}

}  // namespace fuzz
