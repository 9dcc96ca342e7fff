#pragma once

// The overlay host: Dear ImGui inside the client's window over the streamed picture. It owns the
// Dear ImGui context, the SDL2 platform backend and the Vulkan renderer backend (recording through
// the GPU layer's command lists into the overlay texture, or straight into an SDR back buffer),
// the 64-slot descriptor pool the renderer takes its texture descriptors from, the font, the look
// of every window and the user-interface scale. Everything else that draws with Dear ImGui only
// adds windows between NewFrame and Render; nothing else touches a backend.
//
// Main thread only.
//
// What differs from a Windows host: Dear ImGui 1.86's Vulkan backend has no descriptor callbacks;
// it allocates its font descriptor from the pool given to it, so the slot stack here accounts for
// that pool (the font takes the first slot) and keeps it from ever being overdrawn. Its render
// pass is the overlay's own, loading and storing the target in the render-target state.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "client/settings/ui_theme.h"
#include "platform/gpu.h"

union SDL_Event;

namespace orvane {

namespace platform {
class NativeWindow;
}

// The scale the last Overlay::NewFrame applied (1 at start); the window's mouse path reads it.
extern float CurrentUiScale;

// ORVANE_UI_SCALE read as a number; 0 when absent, not a number, or 16 characters or longer.
float UiScaleFromEnv();
float UiScaleFromText(const char* text);
// The environment's scale when it is 0.5 or more, else the display's dots per inch over 96
// (never below 1).
float UiScaleFor(float envScale, float dpi);
// A mouse position in window pixels to Dear ImGui's unscaled units: divided and truncated.
std::pair<float, float> RescaleMouse(float x, float y, float scale);

// Address-like handles of one descriptor slot; both 0 for none.
struct SrvHandles {
  std::uint64_t cpu = 0;
  std::uint64_t gpu = 0;
  bool operator==(const SrvHandles&) const = default;
};

// The free slots of a fixed 64-slot descriptor pool, as a stack: after Reset the first slot handed
// out is 0, then 1, ...; a freed slot is the next one handed out.
class DescriptorStack {
 public:
  static constexpr std::uint32_t kSlots = 64;
  void Reset(std::uint64_t cpuStart, std::uint64_t gpuStart, std::uint32_t increment);
  // Null handles when every slot is handed out: the pool never grows.
  SrvHandles Alloc();
  void Free(std::uint64_t cpu);
  std::size_t FreeCount() const { return free_.size(); }

 private:
  std::vector<std::uint32_t> free_;
  std::uint64_t cpuStart_ = 0, gpuStart_ = 0;
  std::uint32_t increment_ = 1;
};

class Overlay {
 public:
  Overlay();
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // `targetFormat` is the format Draw renders into (the overlay texture's, or an SDR back buffer's).
  // False (after logging why) when something could not be built; nothing is left half-built.
  bool Init(platform::NativeWindow* window, platform::GpuDevice& device,
            platform::GpuFormat targetFormat = platform::GpuFormat::kRgba8);
  void Shutdown();
  bool Initialised() const { return initialised_; }

  // For the window's event path; mouse motion is rescaled in NewFrame. Dear ImGui reads each key
  // as held or not once a frame, so a key's second change since the last frame (a tap's release
  // that came with its press) waits for the next frame, and the keys and typed text after it in
  // their order: no tap is lost between two frames, and no letter overtakes a key.
  void ProcessEvent(const SDL_Event& event);
  // None of the app's screens is in sight from now until the next NewFrame (the launcher's page
  // covers the window): the keys that waited and the keys held are let go, and keys and typed text
  // that come meanwhile are dropped, not kept to press buttons on whichever screen shows next. A
  // key held then or pressed meanwhile stays let go, its repeats dropped, until it is released.
  void ScreensOutOfSight();

  void NewFrame();
  // Ends the Dear ImGui frame; true when there is something to draw.
  bool Render();
  // Records the frame's draw data into `list` over `target`, which must be in the render-target
  // state and is left in it. A target of another format than the last one rebuilds the renderer
  // for it (the GPU is idle then). The picture under the windows stays as it is.
  void Draw(platform::GpuCommandList& list, platform::GpuResource& target);
  // Forgets the framebuffers of earlier targets (after a swap chain re-created its buffers and the
  // GPU is idle).
  void ReleaseTargets();

  // The renderer's descriptor slots (see the header comment).
  SrvHandles AllocSrvDescriptor() { return descriptors_.Alloc(); }
  void FreeSrvDescriptor(SrvHandles handles) { descriptors_.Free(handles.cpu); }
  std::size_t FreeDescriptorCount() const { return descriptors_.FreeCount(); }

 private:
  struct Vulkan;
  // The render pass for targets of `format`, Dear ImGui's renderer on it, and the font uploaded.
  bool StartRenderer(platform::GpuFormat format);
  void StopRenderer();
  bool UploadFonts(platform::GpuDevice& device);

  void PassToImGui(const SDL_Event& event);
  // Between two frames: hands Dear ImGui the keys that waited, up to a key's second change.
  void ReplayWaitingKeys();
  // Whether `event` is a key change, repeat or text that goes nowhere (see ScreensOutOfSight).
  bool DropForScreensOutOfSight(const SDL_Event& event);

  std::unique_ptr<Vulkan> vk_;
  DescriptorStack descriptors_;
  std::vector<SDL_Event> waitingKeys_;     // in their order, a bounded number
  std::vector<int> keysChangedThisFrame_;  // scan codes
  std::vector<int> keysLetGo_;             // scan codes, see ScreensOutOfSight
  bool outOfSight_ = false;                // see ScreensOutOfSight
  bool lastKeyDropped_ = false;            // and with it the text it typed
  SrvHandles fontSlot_;
  platform::GpuFormat targetFormat_ = platform::GpuFormat::kUnknown;
  platform::NativeWindow* window_ = nullptr;
  bool initialised_ = false;
  bool contextCreated_ = false;
  bool platformStarted_ = false;
};

}  // namespace orvane
