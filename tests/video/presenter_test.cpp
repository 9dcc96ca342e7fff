// ctest: LABELS gpu TIMEOUT 240
// The presenter on an offscreen swap chain (buffers read back after presenting) and its failures,
// with the validation layer watching. The window cases are in presenter_window_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "client/video/presenter.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/fake_display_info.h"
#include "tests/support/gpu_test_env.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using testsupport::ClientLogCapture;
using testsupport::FakeDisplayInfo;

constexpr float kColours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
constexpr std::uint32_t kRgba[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};

class OffscreenPresenter : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    output_ = std::make_shared<GpuOffscreenOutput>();
    displays_ = std::make_shared<FakeDisplayInfo>();
    presenter_ = std::make_unique<Presenter>(displays_);
  }
  void TearDown() override {
    presenter_.reset();
    GpuTest::TearDown();
  }

  void Create(std::uint32_t width = 320, std::uint32_t height = 180) {
    ASSERT_TRUE(presenter_->Create({nullptr, output_}, width, height));
  }
  // One frame as the loop draws it: cleared to `colour`, marks 0 and 5 around nothing.
  void Frame(const float colour[4], std::uint64_t id) {
    presenter_->WaitForFrameLatency();
    ASSERT_NE(presenter_->BeginFrame(colour), nullptr);
    drawnInto_.push_back(presenter_->backBufferIndex());
    presenter_->MarkTimestamp(GpuMark::kFrameStart);
    presenter_->MarkTimestamp(GpuMark::kOverlayEnd);
    presenter_->Present(false, nullptr, id);
  }
  // The buffer presented `back` presents ago (0: the last one), read after the GPU finished.
  std::vector<std::uint8_t> Presented(std::uint32_t back = 0) {
    presenter_->WaitForGpu();
    std::uint32_t index = drawnInto_[drawnInto_.size() - 1 - back];
    return testsupport::ReadBack(*presenter_->device(), *presenter_->swapChain()->Buffer(index), kGpuStatePresent);
  }

  ClientLogCapture log_;
  std::shared_ptr<GpuOffscreenOutput> output_;
  std::shared_ptr<FakeDisplayInfo> displays_;
  std::unique_ptr<Presenter> presenter_;
  std::vector<std::uint32_t> drawnInto_;  // back buffer of each frame
};

TEST_F(OffscreenPresenter, PresentsClearColoursWithTimestamps) {
  Create();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Vulkan presenter ready (320x180, tearing supported)")) << log_.All();
  EXPECT_FALSE(presenter_->adapterName().empty());
  // Before any frame was collected every pair is unmeasured.
  EXPECT_EQ(presenter_->TimestampMs(GpuMark::kFrameStart, GpuMark::kOverlayEnd), -1);
  for (std::uint64_t i = 0; i < 120; ++i) Frame(kColours[i % 3], i);
  EXPECT_EQ(presenter_->LastPresentCount(), 120u);
  for (std::uint32_t back = 0; back < 3; ++back) {
    std::vector<std::uint8_t> pixels = Presented(back);
    std::uint32_t colour = kRgba[(119 - back) % 3];
    for (auto [x, y] : {std::pair{0u, 0u}, {319u, 179u}, {160u, 90u}}) {
      EXPECT_EQ(testsupport::Rgba8At(pixels, GpuFormat::kRgba8, 320, x, y), colour) << "back " << back;
    }
  }
  EXPECT_GE(presenter_->TimestampMs(GpuMark::kFrameStart, GpuMark::kOverlayEnd), 0.0f);
  EXPECT_EQ(presenter_->TimestampMs(GpuMark::kOverlayEnd, GpuMark::kFrameStart), -1);      // the later mark first
  EXPECT_EQ(presenter_->TimestampMs(GpuMark::kRtxStart, GpuMark::kRtxDone), -1);           // no stage wrote them
  EXPECT_EQ(presenter_->TimestampMs(GpuMark::kFrameStart, static_cast<GpuMark>(14)), -1);  // no such mark
  presenter_->MarkTimestamp(static_cast<GpuMark>(14));  // ignored, also outside a frame
}

TEST_F(OffscreenPresenter, ResizeIgnoresZeroAndTakesANewSize) {
  Create();
  Frame(kColours[0], 0);
  presenter_->Resize(0, 240);
  presenter_->Resize(400, 0);
  presenter_->Resize(320, 180);
  EXPECT_EQ(presenter_->width(), 320u);
  EXPECT_EQ(presenter_->swapChain()->Width(), 320u);
  EXPECT_EQ(presenter_->swapChain()->PresentCount(), 1u);

  presenter_->Resize(400, 240);
  EXPECT_EQ(presenter_->width(), 400u);
  EXPECT_EQ(presenter_->height(), 240u);
  Frame(kColours[1], 1);
  std::vector<std::uint8_t> pixels = Presented();
  ASSERT_EQ(pixels.size(), 400u * 240u * 4u);
  EXPECT_EQ(testsupport::Rgba8At(pixels, GpuFormat::kRgba8, 400, 399, 239), kRgba[1]);
}

TEST_F(OffscreenPresenter, HdrOnAnHdrDisplaySwitchesToTenBitPq) {
  output_->hdr10 = true;
  Create();
  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  ASSERT_TRUE(presenter_->display().hdr);
  EXPECT_TRUE(presenter_->SetHdr(true));
  EXPECT_TRUE(presenter_->hdrOutput());
  EXPECT_EQ(presenter_->swapChain()->Format(), GpuFormat::kRgb10a2);
  EXPECT_EQ(presenter_->swapChain()->ColorSpace(), GpuColorSpace::kHdr10);
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Swapchain output: HDR10 (PQ, BT.2020)")) << log_.All();
  log_.Clear();
  EXPECT_TRUE(presenter_->SetHdr(true));  // unchanged: nothing happens
  EXPECT_EQ(log_.All(), "");

  const float white[4] = {1, 1, 1, 1};
  Frame(white, 0);
  std::vector<std::uint8_t> pixels = Presented();
  ASSERT_EQ(pixels.size(), 320u * 180u * 4u);
  std::uint32_t texel;
  std::memcpy(&texel, pixels.data(), 4);
  EXPECT_EQ(texel, 0xFFFFFFFFu);  // 10-bit channels and 2-bit alpha all at full

  EXPECT_FALSE(presenter_->SetHdr(false));
  EXPECT_EQ(presenter_->swapChain()->Format(), GpuFormat::kRgba8);
  EXPECT_EQ(presenter_->swapChain()->ColorSpace(), GpuColorSpace::kSrgb);
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Swapchain output: SDR"));
}

TEST_F(OffscreenPresenter, HdrOnAnSdrDisplayWarnsAndStaysSdr) {
  output_->hdr10 = false;
  Create();
  EXPECT_FALSE(presenter_->SetHdr(true));
  EXPECT_FALSE(presenter_->hdrOutput());
  EXPECT_EQ(presenter_->swapChain()->Format(), GpuFormat::kRgba8);
  EXPECT_EQ(presenter_->swapChain()->ColorSpace(), GpuColorSpace::kSrgb);
  EXPECT_TRUE(log_.Has(spdlog::level::warn, "HDR10 output not supported here (0x80004005) - staying SDR"))
      << log_.All();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Swapchain output: SDR"));
  Frame(kColours[2], 0);
  EXPECT_EQ(testsupport::Rgba8At(Presented(), GpuFormat::kRgba8, 320, 10, 10), kRgba[2]);
}

TEST_F(OffscreenPresenter, DisplayQueriesAreThrottledAndReportChanges) {
  Create();
  EXPECT_FLOAT_EQ(presenter_->QuerySdrWhiteLevel("DISPLAY1"), 240);
  EXPECT_FLOAT_EQ(presenter_->QuerySdrWhiteLevel("NOWHERE"), 0);

  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Display: 144 Hz, HDR on, peak 1000 nits, SDR white 240 nits"))
      << log_.All();
  const Presenter::DisplayInfo& d = presenter_->display();
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.deviceName, "DISPLAY1");
  EXPECT_FLOAT_EQ(d.fullFramePeakNits, 600);
  int describes = displays_->describes;

  // Within two seconds on the same display: no query at all.
  EXPECT_FALSE(presenter_->UpdateDisplayInfo());
  EXPECT_EQ(displays_->describes, describes);

  // Another display: queried at once, and the change reported.
  displays_->monitor = 1;
  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  EXPECT_EQ(presenter_->display().deviceName, "DISPLAY2");
  EXPECT_FALSE(presenter_->display().hdr);
  EXPECT_FLOAT_EQ(presenter_->display().sdrWhiteNits, 200);  // the system gives none: the default stays
  EXPECT_EQ(displays_->describes, ++describes);

  // The display set changed: read again at once; only the full-frame peak differs, which is no change.
  displays_->displays[1].fullFramePeakNits = 123;
  displays_->current = false;
  int refreshes = displays_->refreshes;
  EXPECT_FALSE(presenter_->UpdateDisplayInfo());
  EXPECT_EQ(displays_->refreshes, refreshes + 1);
  EXPECT_EQ(displays_->describes, ++describes);
  EXPECT_FLOAT_EQ(presenter_->display().fullFramePeakNits, 123);

  // Two seconds later the same display is read again.
  displays_->displays[1].refreshHz = 75;
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  EXPECT_FLOAT_EQ(presenter_->display().refreshHz, 75);

  // A display no output matches: defaults, and no display line.
  log_.Clear();
  displays_->monitor = 7;
  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  EXPECT_FALSE(presenter_->display().valid);
  EXPECT_FLOAT_EQ(presenter_->display().sdrWhiteNits, 200);
  EXPECT_FLOAT_EQ(presenter_->display().refreshHz, 60);
  EXPECT_EQ(log_.Count("Display:"), 0);
}

TEST_F(OffscreenPresenter, TearingOnlyWhereTheOutputAllowsIt) {
  output_->tearing = false;
  Create();
  EXPECT_FALSE(presenter_->tearingSupported());
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Vulkan presenter ready (320x180, tearing NOT supported)")) << log_.All();
  presenter_->WaitForFrameLatency();
  presenter_->BeginFrame(kColours[0]);
  presenter_->Present(true, nullptr, 1);  // asks to tear; presents with vertical sync
  EXPECT_EQ(presenter_->LastPresentCount(), 1u);
}

TEST_F(OffscreenPresenter, DestroyIsSafeAtAnyPoint) {
  presenter_->Destroy();  // never created
  presenter_->WaitForGpu();
  EXPECT_EQ(presenter_->BeginFrame(kColours[0]), nullptr);
  Create();
  presenter_->BeginFrame(kColours[0]);  // a frame begun and never presented
  presenter_->Destroy();
  EXPECT_EQ(presenter_->LastPresentCount(), 0u);
  presenter_->Destroy();
}

// Not a fixture case: the driver must be hidden before the first Vulkan call of the process.
TEST(PresenterCreation, NoUsableGpuThrowsThePresentersText) {
  setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver.json", 1);
  testsupport::GpuValidation::Get();
  Presenter presenter(std::make_shared<FakeDisplayInfo>());
  try {
    presenter.Create({nullptr, std::make_shared<GpuOffscreenOutput>()}, 320, 180);
    FAIL() << "Create succeeded without a driver";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No GPU with Vulkan found");
  }
  presenter.Destroy();
}

TEST_F(OffscreenPresenter, ACreationStepThatFailsNamesItself) {
  try {
    presenter_->Create({nullptr, output_}, 0, 180);  // an offscreen chain has no window to take a size from
    FAIL() << "Create succeeded with width 0";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateSwapChainForHwnd failed (hr=0x80070057)");
  }
}

}  // namespace
