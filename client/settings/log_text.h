#pragma once

// The one place that bounds what a log line carries from outside: exception texts, answers of
// peers and servers, file contents, names from devices or the network. Every log call that formats
// such a text passes it through LogText, so no input can grow one line without limit and rotate the
// previous run's log away.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::size_t kLogTextMaxBytes = 1000;

// Control characters written as escapes ("\n", "\r", "\t", "\x1b", and "\u0085" or "\u2028" for
// the C1 controls and the Unicode line and paragraph separators), so that a name from the LAN
// cannot end the line and write a second, made-up one, nor steer a terminal that shows the log.
inline std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  auto escapeCodePoint = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned c = byte(i);
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {  // U+0080 .. U+009F
      escapeCodePoint(byte(i + 1));
      ++i;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      escapeCodePoint(0x2000 | (byte(i + 2) - 0x80));  // U+2028, U+2029
      i += 2;
    } else if (c >= 0x20 && c != 0x7F) {
      out += text[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Well-formed UTF-8 as it is; every byte that is not part of a well-formed sequence (a lone
// continuation byte, a cut sequence, an overlong form, a surrogate, a code point past U+10FFFF,
// 0xF5 to 0xFF) written as "\xNN", so that the log stays valid UTF-8 for every reader and the bytes
// can still be told apart.
inline void AppendUtf8Escaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;   // overlong below U+0800
      if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;   // overlong below U+10000
      if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
    }
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      whole = b >= (k == 1 ? low : 0x80) && b <= (k == 1 ? high : 0xBF);
    }
    if (whole) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Only this byte: what follows may start a sequence of its own.
      out += "\\x";
      out += kHex[b0 >> 4];
      out += kHex[b0 & 0xF];
      ++i;
    }
  }
}

// The text itself while it fits; otherwise its first kLogTextMaxBytes bytes (never half a UTF-8
// character) followed by " [... cut, N bytes in all]". Control characters are escaped either way.
inline std::string LogText(std::string_view text) {
  if (text.size() <= kLogTextMaxBytes) return EscapeControls(text);
  std::size_t keep = kLogTextMaxBytes;
  // Back off over continuation bytes to the start of the character that does not fit whole.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return EscapeControls(text.substr(0, keep)) + " [... cut, " + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace orvane
