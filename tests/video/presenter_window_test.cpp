// ctest: LABELS display TIMEOUT 240
// The presenter on a real SDL window under an X server of the test's own (Xvfb), with the
// validation layer watching: what the window's buffers hold is read back inside the frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "client/video/presenter.h"
#include "platform/app_window.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using testsupport::ClientLogCapture;

class WindowPresenter : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string error;
    ASSERT_TRUE(NativeWindow::StartVideo(error)) << error;
    videoStarted_ = true;
    ASSERT_TRUE(window_.Create("Quillon presenter test", 0, 0, 320, 180, error)) << error;
    window_.Show();
    presenter_ = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter_->Create({window_.SdlWindow(), nullptr}, 320, 180));
  }
  void TearDown() override {
    presenter_.reset();
    window_.Destroy();
    if (videoStarted_) NativeWindow::StopVideo();
    GpuTest::TearDown();
  }

  // Draws one frame cleared to `colour`; with `capture`, also copies the back buffer out before it
  // is presented and returns the RGBA of the texel at (x, y).
  std::uint32_t Frame(const float colour[4], bool allowTearing, bool capture = false, std::uint32_t x = 0,
                      std::uint32_t y = 0) {
    WindowEvent event;
    while (window_.NextEvent(event)) {
    }
    presenter_->WaitForFrameLatency();
    // A busy machine can keep a buffer longer than a frame waits for it; the frame then asks again,
    // as the main loop's next one does.
    GpuCommandList* list = nullptr;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         list == nullptr && std::chrono::steady_clock::now() < until;) {
      list = presenter_->BeginFrame(colour);
    }
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return 0;
    presenter_->MarkTimestamp(GpuMark::kFrameStart);
    std::unique_ptr<GpuResource> readback;
    GpuFootprint fp;
    GpuResource* buffer = presenter_->backBuffer();
    if (capture) {
      std::uint64_t bytes = GpuCopyableFootprints(buffer->Desc(), 0, 1, 0, &fp);
      EXPECT_EQ(presenter_->device()->CreateBuffer(GpuHeapType::kReadback, bytes, kGpuResourceNone, kGpuStateCopyDest,
                                                   readback),
                kGpuOk);
      list->ResourceBarrier(GpuBarrier::Transition(buffer, kGpuStateRenderTarget, kGpuStateCopySource));
      list->CopyTextureToBuffer(*readback, fp, *buffer, 0);
      list->ResourceBarrier(GpuBarrier::Transition(buffer, kGpuStateCopySource, kGpuStateRenderTarget));
    }
    presenter_->MarkTimestamp(GpuMark::kOverlayEnd);
    presenter_->Present(allowTearing, nullptr, ++frameId_);
    if (!capture || !readback) return 0;
    presenter_->WaitForGpu();
    const auto* bytes = static_cast<const std::uint8_t*>(readback->Mapped()) + fp.offset + y * fp.rowPitch + x * 4;
    std::vector<std::uint8_t> texel(bytes, bytes + 4);
    return testsupport::Rgba8At(texel, fp.format, 1, 0, 0);
  }

  // One frame as the main loop draws it; false when it was skipped for want of a buffer.
  bool LoopFrame(const float colour[4]) {
    WindowEvent event;
    while (window_.NextEvent(event)) {
    }
    presenter_->WaitForFrameLatency();
    GpuCommandList* list = presenter_->BeginFrame(colour);
    if (list == nullptr) return false;
    presenter_->Present(false, nullptr, ++frameId_);
    return true;
  }

  testsupport::XvfbServer xvfb_;
  bool videoStarted_ = false;
  NativeWindow window_;
  ClientLogCapture log_;
  std::unique_ptr<Presenter> presenter_;
  std::uint64_t frameId_ = 0;
};

constexpr float kRed[4] = {1, 0, 0, 1};
constexpr float kGreen[4] = {0, 1, 0, 1};
constexpr float kBlue[4] = {0, 0, 1, 1};

TEST_F(WindowPresenter, PresentsClearColoursForAHundredAndTwentyFrames) {
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Vulkan presenter ready (320x180, tearing supported)")) << log_.All();
  GpuSwapChain* chain = presenter_->swapChain();
  EXPECT_EQ(chain->Width(), 320u);
  EXPECT_GE(chain->BufferCount(), 3u);
  const float* colours[3] = {kRed, kGreen, kBlue};
  for (int i = 0; i < 118; ++i) Frame(colours[i % 3], /*allowTearing=*/i >= 60);
  EXPECT_EQ(Frame(kGreen, true, true, 0, 0), 0xFF00FF00u);
  EXPECT_EQ(Frame(kBlue, false, true, 319, 179), 0xFFFF0000u);
  EXPECT_EQ(presenter_->LastPresentCount(), 120u);
  EXPECT_GE(presenter_->TimestampMs(GpuMark::kFrameStart, GpuMark::kOverlayEnd), 0.0f);
}

TEST_F(WindowPresenter, FollowsTheWindowThroughResizes) {
  Frame(kRed, false);
  // The window grows under the swap chain: the buffers no longer fit and are made again.
  SDL_SetWindowSize(window_.SdlWindow(), 400, 240);
  for (int i = 0; i < 4; ++i) Frame(kGreen, false);
  EXPECT_GE(presenter_->swapChain()->Recreations(), 1u);
  EXPECT_EQ(presenter_->swapChain()->Width(), 400u);

  presenter_->Resize(0, 240);
  presenter_->Resize(400, 0);
  EXPECT_EQ(presenter_->width(), 320u);
  presenter_->Resize(400, 240);
  EXPECT_EQ(presenter_->width(), 400u);
  EXPECT_EQ(presenter_->height(), 240u);
  EXPECT_EQ(presenter_->backBuffer()->Desc().width, 400u);
  EXPECT_EQ(Frame(kBlue, false, true, 399, 239), 0xFFFF0000u);
}

TEST_F(WindowPresenter, HdrFallsBackWhereTheSurfaceHasNoPqFormat) {
  EXPECT_FALSE(presenter_->SetHdr(true));
  EXPECT_TRUE(log_.Has(spdlog::level::warn, "HDR10 output not supported here (0x80004005) - staying SDR"))
      << log_.All();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Swapchain output: SDR"));
  EXPECT_NE(presenter_->swapChain()->Format(), GpuFormat::kRgb10a2);
  EXPECT_EQ(Frame(kRed, false, true, 5, 5), 0xFF0000FFu);
}

TEST_F(WindowPresenter, DisplayInfoComesFromTheWindowSystem) {
  EXPECT_TRUE(presenter_->UpdateDisplayInfo());
  const Presenter::DisplayInfo& d = presenter_->display();
  EXPECT_TRUE(d.valid);
  EXPECT_FALSE(d.hdr);
  EXPECT_FALSE(d.deviceName.empty());
  EXPECT_GT(d.refreshHz, 1.0f);
  EXPECT_EQ(log_.Count("Display: "), 1) << log_.All();
  EXPECT_FALSE(presenter_->UpdateDisplayInfo());
  EXPECT_TRUE(presenter_->IsWindowSmallerThanOutput());  // 320 x 180 on a 1280 x 720 screen
}

// An X server that stops answering for a while (stopped here; a starved one on a busy machine
// behaves alike) must not hold the loop for that while: frames go on, skipped while no buffer
// comes, and presenting takes up again once it answers.
TEST_F(WindowPresenter, FramesGoOnWhileTheXServerDoesNotAnswer) {
  ASSERT_TRUE(LoopFrame(kRed));
  using Clock = std::chrono::steady_clock;
  int ended = 0, skipped = 0;
  {
    auto stop = xvfb_.StopFor(std::chrono::seconds(4));
    ASSERT_TRUE(stop->Stopped());
    for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
      const bool drawn = LoopFrame(kGreen);
      if (!stop->Stopped()) break;
      ++ended;
      if (!drawn) ++skipped;
    }
  }
  // Frames that ended while the server was stopped; a loop held by it has none before it goes on.
  EXPECT_GE(ended, 3) << skipped << " of them skipped\n" << log_.All();
  EXPECT_GE(skipped, 1);
  // Presenting takes up again: a few frames in a row drawn and presented.
  const std::uint64_t before = presenter_->LastPresentCount();
  int inARow = 0;
  for (auto until = Clock::now() + std::chrono::seconds(60); inARow < 5 && Clock::now() < until;) {
    inARow = LoopFrame(kBlue) ? inARow + 1 : 0;
  }
  EXPECT_EQ(inARow, 5) << log_.All();
  EXPECT_GE(presenter_->LastPresentCount(), before + 5);
  EXPECT_EQ(Frame(kBlue, false, true, 5, 5), 0xFFFF0000u);
  // Said once when the frames start to be skipped, and once when buffers come again.
  EXPECT_EQ(log_.Count("frames are skipped until it does"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Window: buffers to draw into come again after"), 1) << log_.All();
}

}  // namespace
