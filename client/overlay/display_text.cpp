#include "client/overlay/display_text.h"

#include <algorithm>
#include <cstdint>

namespace orvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "...";

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one (overlong forms,
// surrogates and values above U+10FFFF are not valid).
std::size_t SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string DisplayText(std::string_view text, std::size_t maxBytes) {
  if (maxBytes < kEllipsis.size()) maxBytes = kEllipsis.size();
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  // Where the text is cut when what follows does not fit with the ellipsis.
  std::size_t cutAt = 0;
  bool cut = false;
  while (!text.empty()) {
    std::size_t n = SequenceLength(text);
    std::string_view glyph;
    std::string blank;
    if (n == 0) {
      glyph = kReplacement;
      n = 1;
    } else if (n == 1 && (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7F)) {
      glyph = " ";
    } else {
      glyph = text.substr(0, n);
    }
    if (out.size() + glyph.size() + kEllipsis.size() <= maxBytes) cutAt = out.size() + glyph.size();
    if (out.size() + glyph.size() > maxBytes) {
      cut = true;
      break;
    }
    out.append(glyph);
    text.remove_prefix(n);
  }
  if (cut) {
    out.resize(cutAt);
    out.append(kEllipsis);
  }
  return out;
}

std::string LabelText(std::string_view text, std::size_t maxBytes) {
  std::string out = DisplayText(text, maxBytes);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // Breaking up with a blank keeps the text readable and the byte count.
    if (out[i] == '#' && out[i + 1] == '#') out[i + 1] = ' ';
  }
  return out;
}

}  // namespace orvane
