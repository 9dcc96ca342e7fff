#pragma once

// The one look shared by the launcher page, the window caption and the in-stream screens,
// derived from the ui section of the settings and from whether Windows apps use the light theme.

#include <array>
#include <string_view>

#include "client/settings/settings.h"

namespace orvane {

using RgbColor = std::array<float, 3>;  // red, green, blue, 0 to 1

struct UiTheme {
  RgbColor accent{};
  RgbColor background{};
  bool hasAccent = false;      // accent comes from ui.accent
  bool hasBackground = false;  // background comes from ui.background
  bool dark = true;

  bool operator==(const UiTheme&) const = default;
};

inline constexpr RgbColor kBuiltInAccent{0.12f, 0.55f, 1.0f};
inline constexpr RgbColor kDarkBackground{0.043f, 0.055f, 0.078f};
inline constexpr RgbColor kLightBackground{0.933f, 0.949f, 0.973f};

// A background colour of the user's decides dark or light by its own brightness, whatever the
// theme word says.
UiTheme ResolveUiTheme(const UiSettings& ui, bool systemUsesLightTheme);

// Exactly "#" and six hex digits; `color` is written only on success.
bool ParseHexColor(std::string_view text, RgbColor& color);

// Relative luminance of an sRGB colour.
float RelativeLuminance(const RgbColor& color);

}  // namespace orvane
