// A Dear ImGui context without any backend: a 1280 x 720 display, the built-in font atlas built
// in memory, the overlay's style, frames stepped by hand and input given through io. Widgets are
// found by their identities (the hash of their label inside their window), pressed through the
// library's own remote activation, or clicked with the mouse where a scan finds them.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include "client/overlay/overlay_style.h"

namespace overlaytest {

class ImGuiHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {1280, 720};
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;  // keyboard navigation needs a map
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::StyleColorsDark();
    orvane::ApplyOverlayStyleSizes(ImGui::GetStyle());
    orvane::UiTheme theme;
    theme.accent = orvane::kBuiltInAccent;
    orvane::ApplyImGuiStyle(theme, std::nullopt);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  void Frame(const std::function<void()>& draw) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  void Frames(int n, const std::function<void()>& draw) {
    for (int i = 0; i < n; ++i) Frame(draw);
  }

  // The window if it was drawn in the last frame.
  static ImGuiWindow* Shown(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w != nullptr && w->Active ? w : nullptr;
  }
  static ImGuiID IdIn(const char* window, const char* label, const char* pushed = nullptr) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (w == nullptr) return 0;
    ImGuiID seed = w->ID;
    if (pushed != nullptr) seed = ImHashStr(pushed, 0, seed);
    return ImHashStr(label, 0, seed);
  }
  // Presses a button, checkbox or header as keyboard navigation would; takes two frames.
  void Activate(ImGuiID id, const std::function<void()>& draw) {
    ImGui::ActivateItem(id);
    Frames(2, draw);
  }
  // Finds the widget under the mouse by scanning the window, then clicks it. False when no point
  // of the window hovers it (it is not there, or it is disabled).
  bool Click(const char* window, ImGuiID id, const std::function<void()>& draw) {
    ImGuiWindow* w = Shown(window);
    if (w == nullptr) return false;
    const ImVec2 from = w->Pos, to = {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    ImGuiIO& io = ImGui::GetIO();
    for (float y = from.y + 2; y < to.y; y += 6) {
      for (float x = from.x + 2; x < to.x; x += 8) {
        io.MousePos = {x, y};
        Frame(draw);
        if (ImGui::GetCurrentContext()->HoveredId == id) {
          if (ImGui::GetCurrentContext()->HoveredIdDisabled) return false;
          io.MouseDown[0] = true;
          Frame(draw);
          io.MouseDown[0] = false;
          Frame(draw);
          return true;
        }
      }
    }
    return false;
  }
  void Type(const char* text, const std::function<void()>& draw) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    Frame(draw);
  }

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace overlaytest
