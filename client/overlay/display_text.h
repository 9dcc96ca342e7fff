#pragma once

// Texts from outside (console nicknames, game titles, controller and effect names, engine
// messages) reach the screen only through these: they are never used as a format, invalid UTF-8
// becomes U+FFFD, control characters become blanks, and a text longer than its room is cut at a
// character boundary with "..." so one long name cannot push a window off the screen.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::size_t kDisplayTextBytes = 200;

// Valid UTF-8 of at most maxBytes bytes (the "..." included).
std::string DisplayText(std::string_view text, std::size_t maxBytes = kDisplayTextBytes);

// For a widget label: DisplayText, with every "#" pair broken up, since the widget library reads
// "##" as the start of the widget's hidden identity.
std::string LabelText(std::string_view text, std::size_t maxBytes = kDisplayTextBytes);

}  // namespace orvane
