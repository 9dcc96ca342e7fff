// ctest: LABELS display TIMEOUT 240
// The user-interface scale from ORVANE_UI_SCALE: Dear ImGui sees the display divided by the scale
// and its units reach the picture multiplied by it. A program of its own, since the variable is
// read once per process.
#include <cstdlib>

#include "tests/overlay/overlay_gpu_support.h"

namespace overlaytest {
namespace {

class ScaledOverlay : public OverlayGpu {
 protected:
  void SetUp() override {
    setenv("ORVANE_UI_SCALE", "2", 1);
    OverlayGpu::SetUp();
  }
};

TEST_F(ScaledOverlay, UnitsAreScaledToPixels) {
  auto pixels = DrawFrame([] {
    ImGui::SetNextWindowPos({10, 10});
    ImGui::SetNextWindowSize({100, 50});
    ImGui::Begin("##scaled", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
  });
  EXPECT_FLOAT_EQ(CurrentUiScale, 2.0f);
  const ImGuiIO& io = ImGui::GetIO();
  EXPECT_FLOAT_EQ(io.DisplaySize.x, kWidth / 2.0f);
  EXPECT_FLOAT_EQ(io.DisplaySize.y, kHeight / 2.0f);
  EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 2.0f);
  SaveScreenshot(pixels, "scale_2");
  // A 100 x 50 window at (10, 10) covers 200 x 100 pixels from (20, 20); the corners are rounded
  // and the edges' anti-aliasing reaches a unit (two pixels) out.
  EXPECT_GT(ChangedInside(pixels, 20, 20, 220, 120), 200u * 100u * 9 / 10);
  EXPECT_EQ(ChangedOutside(pixels, 18, 18, 222, 122), 0u);
}

}  // namespace
}  // namespace overlaytest
