#include "client/overlay/overlay_widgets.h"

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

}  // namespace orvane::overlayui
