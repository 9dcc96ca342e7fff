// The overlay on the GPU layer under an X server of the test's own: a window for the platform
// backend, a device on Mesa's CPU driver with the validation layer watching, a render-target
// texture holding a test picture, and a frame drawn over it and read back. Screenshots go into
// "overlay_screenshots" in the test's working folder (the build's tests/overlay).
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/overlay/overlay.h"
#include "platform/app_window.h"
#include "platform/gpu.h"
#include "tests/support/gpu_test_env.h"

namespace overlaytest {

using namespace orvane;
using namespace orvane::platform;

inline constexpr std::uint32_t kWidth = 960;
inline constexpr std::uint32_t kHeight = 540;

// The test picture: a smooth colour ramp with a grid, opaque.
inline std::uint32_t PictureAt(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = x * 255 / kWidth, g = y * 255 / kHeight, b = ((x / 40 + y / 40) % 2) ? 200 : 60;
  return r | g << 8 | b << 16 | 0xFFu << 24;
}

inline std::uint32_t At(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) {
  return testsupport::Rgba8At(pixels, GpuFormat::kRgba8, kWidth, x, y);
}

// Pixels inside `rect` (x0, y0, x1, y1) that differ from the test picture.
inline std::size_t ChangedInside(const std::vector<std::uint8_t>& pixels, int x0, int y0, int x1, int y1) {
  std::size_t changed = 0;
  for (int y = std::max(y0, 0); y < std::min<int>(y1, kHeight); ++y) {
    for (int x = std::max(x0, 0); x < std::min<int>(x1, kWidth); ++x) changed += At(pixels, x, y) != PictureAt(x, y);
  }
  return changed;
}
// Pixels outside `rect` that differ from the test picture.
inline std::size_t ChangedOutside(const std::vector<std::uint8_t>& pixels, int x0, int y0, int x1, int y1) {
  std::size_t changed = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool inside = int(x) >= x0 && int(x) < x1 && int(y) >= y0 && int(y) < y1;
      if (!inside) changed += At(pixels, x, y) != PictureAt(x, y);
    }
  }
  return changed;
}


class OverlayGpu : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string error;
    ASSERT_TRUE(NativeWindow::StartVideo(error)) << error;
    videoStarted_ = true;
    ASSERT_TRUE(window_.Create("Quillon overlay test", 0, 0, kWidth, kHeight, error)) << error;
    window_.Show();
    ASSERT_EQ(CreateGpuFactory(factory_), kGpuOk);
    ASSERT_EQ(factory_->CreateDevice(0, device_), kGpuOk);
    ASSERT_EQ(device_->CreateCommandAllocator(allocator_), kGpuOk);
    ASSERT_EQ(device_->CreateCommandList(list_), kGpuOk);
    ASSERT_EQ(device_->CreateFence(0, fence_), kGpuOk);
    ASSERT_EQ(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 1, rtvHeap_), kGpuOk);
    GpuTextureDesc desc{kWidth, kHeight, GpuFormat::kRgba8, kGpuAllowRenderTarget};
    ASSERT_EQ(device_->CreateTexture(desc, kGpuStateRenderTarget, target_), kGpuOk);
    device_->CreateRenderTargetView(target_.get(), nullptr, {rtvHeap_.get(), 0});
    ASSERT_TRUE(overlay_.Init(&window_, *device_, GpuFormat::kRgba8));
  }

  void TearDown() override {
    overlay_.Shutdown();
    if (device_) device_->WaitIdle();
    upload_.reset();
    target_.reset();
    rtvHeap_.reset();
    fence_.reset();
    list_.reset();
    allocator_.reset();
    device_.reset();
    factory_.reset();
    window_.Destroy();
    if (videoStarted_) NativeWindow::StopVideo();
    GpuTest::TearDown();
  }

  // Fills the target with the test picture (or, with `transparent`, clears it to nothing as the
  // overlay texture is before a frame), runs `screens` inside one overlay frame, draws it and
  // returns the target's pixels. A few frames run so that windows placed on appearing settle.
  std::vector<std::uint8_t> DrawFrame(const std::function<void()>& screens, bool transparent = false) {
    for (int frame = 0; frame < 3; ++frame) {
      WindowEvent event;
      while (window_.NextEvent(event)) {
      }
      overlay_.NewFrame();
      screens();
      const bool any = overlay_.Render();
      if (frame < 2) continue;
      EXPECT_EQ(allocator_->Reset(), kGpuOk);
      EXPECT_EQ(list_->Reset(*allocator_, nullptr), kGpuOk);
      if (transparent) {
        const float clear[4] = {0, 0, 0, 0};
        list_->ClearRenderTargetView({rtvHeap_.get(), 0}, clear);
      } else {
        UploadPicture();
      }
      if (any) overlay_.Draw(*list_, *target_);
      EXPECT_EQ(list_->Close(), kGpuOk);
      EXPECT_EQ(device_->DirectQueue().Execute(*list_), kGpuOk);
      EXPECT_EQ(device_->DirectQueue().Signal(*fence_, ++fenceValue_), kGpuOk);
      EXPECT_TRUE(fence_->Wait(fenceValue_, 10000));
    }
    return testsupport::ReadBack(*device_, *target_, kGpuStateRenderTarget);
  }

  static void SaveScreenshot(const std::vector<std::uint8_t>& pixels, const std::string& name) {
    mkdir("overlay_screenshots", 0755);
    const std::string path = "overlay_screenshots/" + name + ".png";
    EXPECT_NE(stbi_write_png(path.c_str(), kWidth, kHeight, 4, pixels.data(), kWidth * 4), 0) << path;
  }

  testsupport::XvfbServer xvfb_;
  bool videoStarted_ = false;
  NativeWindow window_;
  std::unique_ptr<GpuFactory> factory_;
  std::unique_ptr<GpuDevice> device_;
  std::unique_ptr<GpuCommandAllocator> allocator_;
  std::unique_ptr<GpuCommandList> list_;
  std::unique_ptr<GpuFence> fence_;
  std::unique_ptr<GpuDescriptorHeap> rtvHeap_;
  std::unique_ptr<GpuResource> target_;
  std::unique_ptr<GpuResource> upload_;
  std::uint64_t fenceValue_ = 0;
  Overlay overlay_;

 private:
  void UploadPicture() {
    GpuFootprint fp;
    const std::uint64_t bytes = GpuCopyableFootprints(target_->Desc(), 0, 1, 0, &fp);
    if (!upload_) {
      ASSERT_EQ(device_->CreateBuffer(GpuHeapType::kUpload, bytes, kGpuResourceNone, kGpuStateGenericRead, upload_),
                kGpuOk);
      auto* mapped = static_cast<std::uint8_t*>(upload_->Mapped());
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(mapped + fp.offset + std::size_t{y} * fp.rowPitch);
        for (std::uint32_t x = 0; x < kWidth; ++x) row[x] = PictureAt(x, y);
      }
    }
    list_->ResourceBarrier(GpuBarrier::Transition(target_.get(), kGpuStateRenderTarget, kGpuStateCopyDest));
    list_->CopyBufferToTexture(*target_, 0, *upload_, fp);
    list_->ResourceBarrier(GpuBarrier::Transition(target_.get(), kGpuStateCopyDest, kGpuStateRenderTarget));
  }
};

}  // namespace overlaytest
