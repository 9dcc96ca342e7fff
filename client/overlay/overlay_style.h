#pragma once

// The look of every Dear ImGui window of the client: the style sizes and the colour table derived
// from the user's accent and, for a dark theme with a background of the user's, that background.
// The overlay is always dark; only the accent follows a light theme.

#include <imgui.h>

#include <optional>
#include <vector>

#include "client/settings/ui_theme.h"

namespace orvane {

struct StyleColour {
  ImGuiCol index;
  ImVec4 value;
};
// The entries that the theme sets; every other entry keeps its value.
std::vector<StyleColour> OverlayColours(const RgbColor& accent, const std::optional<RgbColor>& background);

// The background the overlay takes from a theme: only a dark theme's own background.
std::optional<RgbColor> OverlayBackground(const UiTheme& theme);

// Sets the colour table of the current context; does nothing without a context.
void ApplyImGuiStyle(const UiTheme& theme, const std::optional<RgbColor>& background);

// Dear ImGui's dark style with the client's rounder, roomier sizes.
void ApplyOverlayStyleSizes(ImGuiStyle& style);

}  // namespace orvane
