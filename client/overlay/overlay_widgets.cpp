#include "client/overlay/overlay_widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

namespace orvane::overlayui {

void Text(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void TextColoured(Rgba colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ToImVec4(colour));
  Text(text);
  ImGui::PopStyleColor();
}

void TextDisabled(std::string_view text) {
  TextColoured(FromImVec4(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]), text);
}

void Warning(std::string_view text) { TextColoured(kWarning, text); }

void Line(const PanelLine& line) {
  switch (line.style) {
    case LineStyle::Normal: Text(line.text); break;
    case LineStyle::Disabled: TextDisabled(line.text); break;
    case LineStyle::Warning: Warning(line.text); break;
    case LineStyle::Good: TextColoured(kGood, line.text); break;
  }
}

void SeparatorText(const char* title) {
  ImGui::TextUnformatted(title);
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float y = at.y + ImGui::GetTextLineHeight() * 0.5f;
  // The right edge of the column it is in, in a table, else of the window.
  const float right = ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
  if (right > at.x) {
    ImGui::GetWindowDrawList()->AddLine({at.x, y}, {right, y}, ImGui::GetColorU32(ImGuiCol_Separator));
  }
  ImGui::NewLine();
}

Rgba Accent() { return FromImVec4(ImGui::GetStyle().Colors[ImGuiCol_CheckMark]); }

float PanelRoom() {
  const ImGuiStyle& style = ImGui::GetStyle();
  return ImGui::GetMainViewport()->WorkSize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
}

int ButtonRow(std::span<const char* const> labels, std::size_t defaultFocus) {
  if (labels.empty()) return -1;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  std::vector<ImGuiID> ids;
  for (const char* label : labels) ids.push_back(ImGui::GetID(label));
  const bool focused = ImGui::IsWindowFocused();
  if (focused) {
    // This Dear ImGui moves the focus only with the arrows and gives Tab to text fields alone.
    const auto at = std::find(ids.begin(), ids.end(), g.NavId);
    std::size_t next =
        at != ids.end() ? static_cast<std::size_t>(at - ids.begin()) : std::min(defaultFocus, ids.size() - 1);
    if (at != ids.end() && !g.IO.KeyCtrl && ImGui::IsKeyPressedMap(ImGuiKey_Tab)) {
      next = (next + (g.IO.KeyShift ? ids.size() - 1 : 1)) % ids.size();
      // Its own tabbing would put the focus back where it was at the end of the frame.
      ImGui::NavMoveRequestCancel();
    }
    if (at == ids.end() || ids[next] != g.NavId) {
      // Dear ImGui would otherwise put the focus on the window's first item as it appears.
      g.NavInitRequest = false;
      g.NavInitResultId = 0;
      ImGui::SetNavID(ids[next], ImGuiNavLayer_Main, window->DC.NavFocusScopeIdCurrent, window->NavRectRel[0]);
    }
  }
  // Dear ImGui's own activation (Space) needs the ring shown; Enter it gives to text fields only.
  const bool keyPressed =
      focused && !g.IO.KeyCtrl && !g.IO.KeyAlt &&
      (ImGui::IsKeyPressedMap(ImGuiKey_Enter, false) || ImGui::IsKeyPressedMap(ImGuiKey_KeyPadEnter, false) ||
       ImGui::IsKeyPressedMap(ImGuiKey_Space, false));
  int pressed = -1;
  const ImGuiStyle& style = ImGui::GetStyle();
  float lineWidth = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const float width = ImGui::CalcTextSize(labels[i], nullptr, true).x + 2 * style.FramePadding.x;
    if (i > 0 && lineWidth + style.ItemSpacing.x + width <= PanelRoom()) {
      ImGui::SameLine();
      lineWidth += style.ItemSpacing.x;
    } else {
      lineWidth = 0;
    }
    lineWidth += width;
    const bool clicked = ImGui::Button(labels[i]);
    if (clicked || (keyPressed && ids[i] == g.NavId)) pressed = static_cast<int>(i);
  }
  // The ring stays shown, also after a click has put the focus on a button.
  if (focused) g.NavDisableHighlight = false;
  return pressed;
}

}  // namespace orvane::overlayui
