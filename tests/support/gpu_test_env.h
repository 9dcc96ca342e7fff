// What every GPU test shares: the Vulkan validation layer (with synchronization validation) on for
// the whole process, its messages collected in a file the test reads; an X server of its own for
// tests that need a window; and reading a texture back to the CPU.
//
// Validation is switched on through the loader's and the layer's environment variables, before the
// first Vulkan call, so that the code under test creates its instance exactly as it does in the
// program. Each ctest case runs in a process of its own, so each has one Vulkan instance and device.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu.h"
#include "tests/support/child_end.h"
#include "tests/support/package_versions.h"

namespace testsupport {

// The device is Mesa's CPU driver, checked by the validation layer: their versions decide what
// the layer reports and what the leak checker is told to ignore (gpu_lsan.supp).
inline const bool kNamesGpuPackages =
    (NamePackagesOnFailure({"mesa-vulkan-drivers", "vulkan-validationlayers", "libvulkan1"}), true);

class GpuValidation {
 public:
  // Call before the first Vulkan call of the process (a test's SetUp does).
  static GpuValidation& Get() {
    static GpuValidation instance;
    return instance;
  }

  // Everything the layer reported since the process started (or since Clear).
  std::string Messages() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().substr(std::min(skip_, text.str().size()));
  }
  void Clear() {
    std::ifstream in(path_, std::ios::ate);
    skip_ = in ? static_cast<std::size_t>(in.tellg()) : 0;
  }

 private:
  GpuValidation() {
    char dir[] = "/tmp/quillon-gpu-validation-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/messages.txt";
    std::ofstream(path_).close();
    // The layer's settings file: every message into our file, synchronization validation on.
    std::ofstream settings(dir_ + "/vk_layer_settings.txt");
    settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << path_ << "\n"
             << "khronos_validation.report_flags = error,warn,perf\n"
             << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
    settings.close();
    setenv("VK_LAYER_SETTINGS_PATH", (dir_ + "/vk_layer_settings.txt").c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    // Only Mesa's CPU driver: the same device on every machine the tests run on.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    // Mesa's window-system probe complains on stderr without one.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 0);
    // Kept loaded when the loader lets go of them, so that the leak checker still knows which
    // library a never-freed allocation belongs to (and gpu_lsan.supp can name it).
    for (const char* library : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
      dlopen(library, RTLD_NOW | RTLD_NODELETE);
    }
  }
  ~GpuValidation() {
    if (dir_.empty()) return;
    // It is also the runtime folder, where the desktop libraries leave folders of their own.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string path_;
  std::size_t skip_ = 0;
};

// A test fixture whose cases fail on any validation message.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { GpuValidation::Get(); }
  void TearDown() override {
    std::string messages = GpuValidation::Get().Messages();
    EXPECT_TRUE(messages.empty()) << "validation layer:\n" << messages;
  }
};

// Xvfb on a display number it picks itself; DISPLAY points at it while this lives. Where the
// environment names no session bus, it names one where nobody listens: with a display and no
// bus, libdbus (which SDL's start opens) forks a launcher for one, whose child allocates before
// its exec. Under the sanitizer's allocator that child waits for good when another thread held
// the allocator's lock at the fork, and the test with it.
class XvfbServer {
 public:
  explicit XvfbServer(const char* screen = "1280x720x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // Its search for a free display number is noisy on stderr.
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    std::size_t got = 0;
    while (got < sizeof(buffer) - 1) {
      ssize_t n = read(fds[0], buffer + got, sizeof(buffer) - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buffer, '\n', got) != nullptr) break;
    }
    close(fds[0]);
    if (got > 0) {
      display_.push_back(':');
      display_.append(buffer, std::strcspn(buffer, "\n"));
      setenv("DISPLAY", display_.c_str(), 1);
      setenv("SDL_VIDEODRIVER", "x11", 1);
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus == nullptr || *bus == '\0') setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    }
  }
  ~XvfbServer() { testsupport::EndChild(pid_); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  bool Running() const { return !display_.empty(); }
  // Ends the server now with `signal`, as the end of a desktop session (SIGTERM) or a crash (SIGKILL)
  // ends it, and reaps it.
  void End(int signal) {
    if (pid_ > 0) kill(pid_, signal);
    testsupport::EndChild(pid_);
    pid_ = -1;
  }

  // Stops the server (SIGSTOP) for `span`, as a server starved on a busy machine stops answering;
  // a thread of its own lets it go on, so that a caller it holds is not held for good.
  class Stop {
  public:
      Stop(pid_t pid, std::chrono::milliseconds span) : pid_(pid) {
          stopped_ = kill(pid_, SIGSTOP) == 0;
          if (stopped_) {
              resume_ = std::thread([this, span] {
                  std::this_thread::sleep_for(span);
                  stopped_ = false;
                  kill(pid_, SIGCONT);
              });
          }
      }
      ~Stop() {
          if (resume_.joinable())
              resume_.join();
      }
      Stop(const Stop &) = delete;
      Stop &operator=(const Stop &) = delete;
      // Whether the server is still stopped.
      bool Stopped() const { return stopped_; }

  private:
      pid_t pid_;
      std::atomic<bool> stopped_{false};
      std::thread resume_;
  };
  std::unique_ptr<Stop> StopFor(std::chrono::milliseconds span) const { return std::make_unique<Stop>(pid_, span); }

  private:
  pid_t pid_ = -1;
  std::string display_;
};

// The pixels of one plane of `texture` (which is in `state` and is left in it), rows packed tightly.
inline std::vector<std::uint8_t> ReadBack(orvane::platform::GpuDevice& device, orvane::platform::GpuResource& texture,
                                          orvane::platform::GpuState state, std::uint32_t plane = 0) {
  using namespace orvane::platform;
  GpuFootprint fp;
  std::uint64_t bytes = GpuCopyableFootprints(texture.Desc(), plane, 1, 0, &fp);
  std::unique_ptr<GpuResource> buffer;
  std::unique_ptr<GpuCommandAllocator> allocator;
  std::unique_ptr<GpuCommandList> list;
  std::unique_ptr<GpuFence> fence;
  if (GpuFailed(device.CreateBuffer(GpuHeapType::kReadback, bytes, kGpuResourceNone, kGpuStateCopyDest, buffer)) ||
      GpuFailed(device.CreateCommandAllocator(allocator)) || GpuFailed(device.CreateCommandList(list)) ||
      GpuFailed(device.CreateFence(0, fence))) {
    ADD_FAILURE() << "could not create the read-back objects";
    return {};
  }
  list->Reset(*allocator, nullptr);
  if (state != kGpuStateCopySource) list->ResourceBarrier(GpuBarrier::Transition(&texture, state, kGpuStateCopySource));
  list->CopyTextureToBuffer(*buffer, fp, texture, plane);
  if (state != kGpuStateCopySource) list->ResourceBarrier(GpuBarrier::Transition(&texture, kGpuStateCopySource, state));
  list->Close();
  GpuQueue& queue = device.DirectQueue();
  queue.Execute(*list);
  queue.Signal(*fence, 1);
  fence->Wait(1, -1);
  std::uint32_t rowBytes = fp.width * GpuBytesPerTexel(fp.format);
  std::vector<std::uint8_t> pixels(std::size_t{rowBytes} * fp.height);
  const auto* mapped = static_cast<const std::uint8_t*>(buffer->Mapped());
  for (std::uint32_t y = 0; y < fp.height; ++y) {
    std::memcpy(&pixels[std::size_t{y} * rowBytes], mapped + fp.offset + std::size_t{y} * fp.rowPitch, rowBytes);
  }
  return pixels;
}

// RGBA bytes of the texel at (x, y) of an 8-bit RGBA or BGRA read-back, in RGBA order.
inline std::uint32_t Rgba8At(const std::vector<std::uint8_t>& pixels, orvane::platform::GpuFormat format,
                             std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
  std::uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
  if (format == orvane::platform::GpuFormat::kBgra8) std::swap(r, b);
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

}  // namespace testsupport
