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

// Control characters written as escapes ("\n", "\r", "\t", "\x1b"), so that a name from the LAN
// cannot end the line and write a second, made-up one.
inline std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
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
