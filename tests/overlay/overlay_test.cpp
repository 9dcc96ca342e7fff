/*
 * Checks the overlay host's helpers without a GPU. These are the descriptor stack that hands out
 * paired CPU and GPU shader-resource handles from a fixed pool, the parsing and choice of the UI
 * scale and the mouse mapping it implies, and the colour table built from an accent and a theme
 * background. The last test applies that table to a real Dear ImGui context.
 */
#include "client/overlay/overlay.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "client/overlay/overlay_style.h"

namespace orvane {
namespace {

TEST(OverlayHost, DescriptorStackHandsOutInOrderAndNeverOverdraws) {
  DescriptorStack stack;
  // Handles are the base plus the slot index times the 32-byte increment, on the CPU and the GPU
  // side alike, so index 1 is 0x1020 and 0x9020.
  stack.Reset(0x1000, 0x9000, 32);
  EXPECT_EQ(stack.Alloc(), (SrvHandles{0x1000, 0x9000}));  // index 0
  SrvHandles second = stack.Alloc();
  EXPECT_EQ(second, (SrvHandles{0x1020, 0x9020}));  // index 1
  stack.Free(0x1000);
  EXPECT_EQ(stack.Alloc(), (SrvHandles{0x1000, 0x9000}));  // the freed index comes back first
  // Indexes 0 and 1 are already taken, so this drains the rest of the pool; a null handle here
  // would mean the stack ran dry early.
  for (std::uint32_t i = 2; i < DescriptorStack::kSlots; ++i) EXPECT_NE(stack.Alloc(), SrvHandles{}) << i;
  EXPECT_EQ(stack.FreeCount(), 0u);
  // The 65th request: null handles, nothing read past the stack.
  EXPECT_EQ(stack.Alloc(), SrvHandles{});
  EXPECT_EQ(stack.Alloc(), SrvHandles{});
  // Free ignores a handle that maps to no slot, so neither of these calls raises the free count.
  stack.Free(0);        // a null handle is no slot
  stack.Free(0x1000 + 64 * 32);  // past the pool
  EXPECT_EQ(stack.FreeCount(), 0u);
  stack.Free(second.cpu);
  EXPECT_EQ(stack.Alloc(), second);
}

TEST(OverlayHost, UiScale) {
  struct Case {
    const char* text;
    float value;
  } texts[] = {{"1.5", 1.5f}, {"0.4", 0.4f}, {"abc", 0.0f}, {nullptr, 0.0f}, {"2", 2.0f},
               {"1.50000000000000", 0.0f},  // sixteen characters do not fit
               {"1.5000000000000", 1.5f}, {"inf", 0.0f}};
  // Text that does not parse, is not finite, or is sixteen characters or longer gives 0, which
  // means no scale was given.
  for (const Case& c : texts) EXPECT_FLOAT_EQ(UiScaleFromText(c.text), c.value) << (c.text ? c.text : "null");
  EXPECT_FLOAT_EQ(UiScaleFor(1.5f, 72), 1.5f);
  EXPECT_FLOAT_EQ(UiScaleFor(0.4f, 96), 1.0f);   // too small: the display decides
  // With no usable scale given, the display's DPI decides: 144 DPI gives 1.5.
  EXPECT_FLOAT_EQ(UiScaleFor(0.0f, 144), 1.5f);
  EXPECT_FLOAT_EQ(UiScaleFor(0.0f, 72), 1.0f);   // never below 1 from the display
  // At scale 2 the halves are dropped toward zero (801 gives 400, -3 gives -1), while at scale 1
  // the position passes through with its fraction.
  EXPECT_EQ(RescaleMouse(800, 600, 2.0f), (std::pair<float, float>{400, 300}));
  EXPECT_EQ(RescaleMouse(801, 599, 2.0f), (std::pair<float, float>{400, 299}));
  EXPECT_EQ(RescaleMouse(-3, 5, 2.0f), (std::pair<float, float>{-1, 2}));
  EXPECT_EQ(RescaleMouse(801.5f, 3, 1.0f), (std::pair<float, float>{801.5f, 3}));
}

TEST(OverlayHost, ColoursFromTheTheme) {
  auto find = [](const std::vector<StyleColour>& table, ImGuiCol index) {
    for (const StyleColour& c : table) {
      if (c.index == index) return c.value;
    }
    return ImVec4{-1, -1, -1, -1};
  };
  const RgbColor dark32{32 / 255.0f, 32 / 255.0f, 32 / 255.0f};
  // A custom dark background does not come back as 32/255 unchanged but as the overlay's own value
  // near 0.1427.
  ImVec4 own = find(OverlayColours(kBuiltInAccent, dark32), ImGuiCol_WindowBg);
  EXPECT_NEAR(own.x, 0.1427f, 1e-3);
  EXPECT_NEAR(own.z, 0.1427f, 1e-3);
  EXPECT_FLOAT_EQ(own.w, 0.94f);
  ImVec4 builtIn = find(OverlayColours(kBuiltInAccent, std::nullopt), ImGuiCol_WindowBg);
  EXPECT_NEAR(builtIn.x, 0.0551f, 1e-3);
  EXPECT_NEAR(builtIn.y, 0.0732f, 1e-3);
  EXPECT_NEAR(builtIn.z, 0.1082f, 1e-3);
  ImVec4 check = find(OverlayColours({0.9f, 0.2f, 0.1f}, std::nullopt), ImGuiCol_CheckMark);
  EXPECT_FLOAT_EQ(check.x, 0.9f);
  // Adding or removing a style colour in the table changes this count.
  EXPECT_EQ(OverlayColours(kBuiltInAccent, std::nullopt).size(), 25u);

  UiTheme light;
  light.dark = false;
  light.hasBackground = true;
  light.background = kLightBackground;
  EXPECT_FALSE(OverlayBackground(light));  // the overlay stays dark
  UiTheme dark;
  dark.hasBackground = true;
  dark.background = dark32;
  EXPECT_EQ(OverlayBackground(dark), dark32);

  // ApplyImGuiStyle must cope with having no current context, so the test starts without one and
  // destroys the one it creates.
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  ApplyImGuiStyle(dark, dark32);  // no context: nothing happens, nothing fails
  ImGui::CreateContext();
  ApplyImGuiStyle(dark, OverlayBackground(dark));
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 0.1427f, 1e-3);
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace orvane
