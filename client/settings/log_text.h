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

// The text itself while it fits; otherwise its first kLogTextMaxBytes bytes (never half a UTF-8
// character) followed by " [... cut, N bytes in all]".
inline std::string LogText(std::string_view text) {
  if (text.size() <= kLogTextMaxBytes) return std::string(text);
  std::size_t keep = kLogTextMaxBytes;
  // Back off over continuation bytes to the start of the character that does not fit whole.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + " [... cut, " + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace orvane
