#pragma once

// Small drawing helpers shared by the screens: texts always go through TextUnformatted (a text
// from outside is never read as a format), plus the few calls this Dear ImGui version lacks.

#include <imgui.h>

#include <span>
#include <string>
#include <string_view>

#include "client/overlay/perf_overlay.h"
#include "client/overlay/picture_section.h"

namespace orvane::overlayui {

inline ImVec4 ToImVec4(Rgba c) { return {c.r, c.g, c.b, c.a}; }
inline Rgba FromImVec4(const ImVec4& c) { return {c.x, c.y, c.z, c.w}; }

inline constexpr Rgba kWarning{1.0f, 0.75f, 0.3f, 1.0f};
inline constexpr Rgba kGood{0.55f, 0.85f, 0.55f, 1.0f};

void Text(std::string_view text);
void TextColoured(Rgba colour, std::string_view text);
void TextDisabled(std::string_view text);
void Warning(std::string_view text);
void Line(const PanelLine& line);
// A title with a line running to the window's right edge.
void SeparatorText(const char* title);
// The accent the screens take from the style (its check-mark colour).
Rgba Accent();
// The widest content a panel can have and still show whole in the window (a window's padding and
// the display's safe area off on each side).
float PanelRoom();
// Buttons on one line (a new line where the window ends) that the keyboard works as a dialog
// box's: while the window has the focus, one of them is in the keyboard's focus with its ring
// shown (`defaultFocus` at first), Tab and Shift+Tab move the focus round the row, Enter and Space
// press the button in focus (the arrows move it as Dear ImGui moves it). The index of the button
// pressed, by the mouse too; -1 for none.
int ButtonRow(std::span<const char* const> labels, std::size_t defaultFocus);

}  // namespace orvane::overlayui
