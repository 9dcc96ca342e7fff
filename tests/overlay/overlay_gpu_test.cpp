// ctest: LABELS display TIMEOUT 240
// The overlay host on the GPU layer: Dear ImGui's Vulkan renderer draws into a render target
// through the layer's command list, over a test picture, and the picture around the windows stays
// as it was; the validation layer stays silent.
#include "tests/overlay/overlay_gpu_support.h"

namespace overlaytest {
namespace {

TEST_F(OverlayGpu, WindowDrawnOverThePictureAndNothingElse) {
  auto pixels = DrawFrame([] {
    ImGui::SetNextWindowPos({100, 80});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("##box", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Overlay over the picture");
    ImGui::End();
  });
  ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4);
  SaveScreenshot(pixels, "host_window");
  EXPECT_GT(ChangedInside(pixels, 100, 80, 400, 280), 300u * 200u * 9 / 10);
  EXPECT_EQ(ChangedOutside(pixels, 100, 80, 400, 280), 0u);
  EXPECT_EQ(CurrentUiScale, 1.0f);
}

TEST_F(OverlayGpu, NothingToDrawLeavesThePicture) {
  auto pixels = DrawFrame([] {});
  EXPECT_EQ(ChangedOutside(pixels, 0, 0, 0, 0), 0u);
}

TEST_F(OverlayGpu, ShutdownTwiceAndFontSlotReturned) {
  EXPECT_EQ(overlay_.FreeDescriptorCount(), 63u);  // the font atlas holds one slot
  overlay_.Shutdown();
  EXPECT_FALSE(overlay_.Initialised());
  overlay_.Shutdown();
  EXPECT_EQ(overlay_.FreeDescriptorCount(), 64u);
}

}  // namespace
}  // namespace overlaytest
