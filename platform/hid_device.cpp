/*
 * Finds the usage page and usage of a HID report descriptor's first collection by walking its
 * items in order, keeping the most recent Usage Page and Usage and returning them when the first
 * Collection item is reached.
 */
#include "platform/hid_device.h"

namespace orvane::platform {

bool TopLevelUsage(const std::uint8_t* descriptor, std::size_t size, std::uint16_t* usagePage,
                   std::uint16_t* usage) {
  std::uint32_t page = 0;
  std::uint32_t use = 0;
  bool havePage = false;
  bool haveUsage = false;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t prefix = descriptor[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      if (i + 1 >= size) return false;
      // A long item skips its prefix, its size byte, its tag byte and that many data bytes.
      i += 3u + descriptor[i + 1];
      continue;
    }
    // Size code 3 means four data bytes; e.g. prefix 0x05 gives type 1, tag 0 and one byte: a
    // Usage Page.
    std::size_t length = (prefix & 3u) == 3u ? 4u : (prefix & 3u);
    if (i + 1 + length > size) return false;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < length; ++k) value |= static_cast<std::uint32_t>(descriptor[i + 1 + k]) << (8 * k);
    unsigned type = (prefix >> 2) & 3u;
    unsigned tag = prefix >> 4;
    if (type == 1 && tag == 0) {  // global Usage Page
      page = value;
      havePage = true;
    } else if (type == 2 && tag == 0) {  // local Usage; a 4-byte one carries its own page
      if (length == 4) {
        page = value >> 16;
        havePage = true;
      }
      use = value & 0xFFFFu;
      haveUsage = true;
    } else if (type == 0 && tag == 0xA) {  // Collection
      // Only the first Collection counts; without both values before it the search fails instead
      // of reading further.
      if (!havePage || !haveUsage) return false;
      *usagePage = static_cast<std::uint16_t>(page);
      *usage = static_cast<std::uint16_t>(use);
      return true;
    }
    i += 1 + length;
  }
  return false;
}

}  // namespace orvane::platform
