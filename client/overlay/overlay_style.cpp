/*
 * Sets the look of the client's Dear ImGui windows. OverlayColours builds a partial colour table:
 * it blends a base background towards a tint for the window and frame shades, and takes the accent
 * at various alphas for the highlights. ApplyImGuiStyle writes those entries into the current
 * context's style, and ApplyOverlayStyleSizes sets its rounding and spacing. OverlayBackground
 * decides which background reaches OverlayColours.
 */
#include "client/overlay/overlay_style.h"

namespace orvane {
namespace {

// Linear blend per channel, where k = 0 gives x and k = 1 gives y. For example, x = 0.045, y = 1
// and k = 0.02 give 0.045 + 0.955 × 0.02 ≈ 0.064; alpha is set directly rather than blended.
ImVec4 Mix(const RgbColor& x, const RgbColor& y, float k, float alpha) {
  return {x[0] + (y[0] - x[0]) * k, x[1] + (y[1] - x[1]) * k, x[2] + (y[2] - x[2]) * k, alpha};
}
ImVec4 Rgb(const RgbColor& c, float alpha) { return {c[0], c[1], c[2], alpha}; }

}  // namespace

std::vector<StyleColour> OverlayColours(const RgbColor& a, const std::optional<RgbColor>& background) {
  // Without a user background, a fixed dark base is lifted towards a pale blue. With one, the
  // user's colour is lifted towards white, so its shades stay close to it.
  const RgbColor b = background.value_or(RgbColor{0.045f, 0.06f, 0.09f});
  const RgbColor t = background ? RgbColor{1.0f, 1.0f, 1.0f} : RgbColor{0.55f, 0.72f, 1.0f};
  const RgbColor w{1.0f, 1.0f, 1.0f};
  return {
      {ImGuiCol_WindowBg, Mix(b, t, 0.02f, 0.94f)},
      {ImGuiCol_ChildBg, {0, 0, 0, 0}},
      {ImGuiCol_PopupBg, Mix(b, t, 0.05f, 0.97f)},
      {ImGuiCol_Border, {1, 1, 1, 0.08f}},
      {ImGuiCol_FrameBg, Mix(b, t, 0.11f, 1)},
      {ImGuiCol_FrameBgHovered, Mix(b, t, 0.17f, 1)},
      {ImGuiCol_FrameBgActive, Mix(b, t, 0.23f, 1)},
      {ImGuiCol_TitleBg, Mix(b, t, 0.03f, 1)},
      {ImGuiCol_TitleBgActive, Mix(b, t, 0.08f, 1)},
      {ImGuiCol_CheckMark, Rgb(a, 1)},
      {ImGuiCol_SliderGrab, Rgb(a, 1)},
      {ImGuiCol_SliderGrabActive, Mix(a, w, 0.18f, 1)},
      {ImGuiCol_Button, Mix(b, t, 0.16f, 1)},
      {ImGuiCol_ButtonHovered, Rgb(a, 0.35f)},
      {ImGuiCol_ButtonActive, Rgb(a, 1)},
      {ImGuiCol_Header, Rgb(a, 0.35f)},
      {ImGuiCol_HeaderHovered, Rgb(a, 0.5f)},
      {ImGuiCol_HeaderActive, Rgb(a, 1)},
      {ImGuiCol_Separator, {1, 1, 1, 0.08f}},
      {ImGuiCol_PlotLines, Mix(a, w, 0.18f, 1)},
      {ImGuiCol_PlotHistogram, Rgb(a, 1)},
      {ImGuiCol_TableHeaderBg, Mix(b, t, 0.09f, 1)},
      {ImGuiCol_TableRowBgAlt, {1, 1, 1, 0.025f}},
      {ImGuiCol_TextSelectedBg, Rgb(a, 0.35f)},
      // This version's name for the keyboard-navigation cursor.
      {ImGuiCol_NavHighlight, Rgb(a, 1)},
  };
}

std::optional<RgbColor> OverlayBackground(const UiTheme& theme) {
  if (theme.dark && theme.hasBackground) return theme.background;
  return std::nullopt;
}

void ApplyImGuiStyle(const UiTheme& theme, const std::optional<RgbColor>& background) {
  if (ImGui::GetCurrentContext() == nullptr) return;
  ImGuiStyle& style = ImGui::GetStyle();
  for (const StyleColour& c : OverlayColours(theme.accent, background)) style.Colors[c.index] = c.value;
}

void ApplyOverlayStyleSizes(ImGuiStyle& style) {
  style.WindowRounding = 10;
  style.WindowBorderSize = 0;
  style.PopupRounding = 8;
  style.FramePadding = {9, 5};
  style.FrameRounding = 7;
  style.ItemSpacing = {9, 7};
  style.ScrollbarRounding = 8;
  style.GrabRounding = 7;
  style.TabRounding = 7;
}

}  // namespace orvane
