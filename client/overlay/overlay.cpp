#include "client/overlay/overlay.h"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "client/overlay/overlay_style.h"
#include "platform/app_window.h"
#include "platform/gpu_vulkan_native.h"

// Vulkan structures are written as `VkFoo info{VK_STRUCTURE_TYPE_FOO};`, the GPU layer's way: the
// members not named are zero, which is every structure's default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {

float CurrentUiScale = 1.0f;

namespace {

// The overlay's font where the system has it; Dear ImGui's built-in font otherwise.
constexpr const char* kFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};
constexpr float kFontPixels = 18.0f;
constexpr std::size_t kMaxWaitingKeys = 64;

// Dear ImGui's renderer reports Vulkan failures through this; the first one is kept for the log.
VkResult g_rendererError = VK_SUCCESS;
void CheckRendererResult(VkResult result) {
  if (result < 0 && g_rendererError == VK_SUCCESS) g_rendererError = result;
}

float WindowDpi(platform::NativeWindow* window) {
  if (window == nullptr || window->SdlWindow() == nullptr) return 96.0f;
  float dpi = 0;
  const int display = SDL_GetWindowDisplayIndex(window->SdlWindow());
  if (display < 0 || SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) != 0 || !(dpi > 0)) return 96.0f;
  return dpi;
}

// A key's press or release, which Dear ImGui reads as the key held or not once a frame.
bool IsKeyChange(const SDL_Event& event) {
  return (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) && event.key.repeat == 0;
}

}  // namespace

float UiScaleFromText(const char* text) {
  if (text == nullptr) return 0.0f;
  // The value has sixteen characters of room; a longer one does not fit and reads as absent.
  if (std::strlen(text) >= 16) return 0.0f;
  const float value = std::strtof(text, nullptr);
  return std::isfinite(value) ? value : 0.0f;
}

float UiScaleFromEnv() { return UiScaleFromText(std::getenv("ORVANE_UI_SCALE")); }

float UiScaleFor(float envScale, float dpi) {
  if (envScale >= 0.5f) return envScale;
  return dpi < 96.0f ? 1.0f : dpi / 96.0f;
}

std::pair<float, float> RescaleMouse(float x, float y, float scale) {
  if (scale == 1.0f) return {x, y};
  return {std::trunc(x / scale), std::trunc(y / scale)};
}

void DescriptorStack::Reset(std::uint64_t cpuStart, std::uint64_t gpuStart, std::uint32_t increment) {
  cpuStart_ = cpuStart;
  gpuStart_ = gpuStart;
  increment_ = increment == 0 ? 1 : increment;
  free_.clear();
  for (std::uint32_t i = kSlots; i-- > 0;) free_.push_back(i);
}

SrvHandles DescriptorStack::Alloc() {
  if (free_.empty()) return {};
  const std::uint32_t index = free_.back();
  free_.pop_back();
  return {cpuStart_ + std::uint64_t{index} * increment_, gpuStart_ + std::uint64_t{index} * increment_};
}

void DescriptorStack::Free(std::uint64_t cpu) {
  if (cpu < cpuStart_) return;  // a null handle, or one from elsewhere
  const std::uint64_t index = (cpu - cpuStart_) / increment_;
  if (index >= kSlots || free_.size() >= kSlots) return;
  free_.push_back(static_cast<std::uint32_t>(index));
}

struct Overlay::Vulkan {
  platform::GpuDevice* device = nullptr;
  platform::GpuVulkanDevice handles;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  bool rendererStarted = false;
  std::map<std::tuple<VkImageView, std::uint32_t, std::uint32_t>, VkFramebuffer> framebuffers;
};

Overlay::Overlay() : vk_(std::make_unique<Vulkan>()) {}
Overlay::~Overlay() { Shutdown(); }

bool Overlay::Init(platform::NativeWindow* window, platform::GpuDevice& device, platform::GpuFormat targetFormat) {
  if (initialised_ || window == nullptr || window->SdlWindow() == nullptr) return false;
  window_ = window;
  vk_->device = &device;
  vk_->handles = platform::GpuVulkanDeviceOf(device);
  vk_->format = platform::GpuVulkanFormatOf(targetFormat);
  const VkDevice dev = vk_->handles.device;

  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, DescriptorStack::kSlots};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = DescriptorStack::kSlots;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (vkCreateDescriptorPool(dev, &poolInfo, nullptr, &vk_->pool) != VK_SUCCESS) {
    spdlog::error("Overlay: could not create SRV heap");
    vk_->pool = VK_NULL_HANDLE;
    return false;
  }
  // Slot handles count from 1, so that the null handle 0 is no slot.
  descriptors_.Reset(1, 1, 1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  contextCreated_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  for (const char* path : kFontPaths) {
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      if (io.Fonts->AddFontFromFileTTF(path, kFontPixels) != nullptr) break;
    }
  }
  ImGui::StyleColorsDark();
  ApplyOverlayStyleSizes(ImGui::GetStyle());
  UiTheme builtIn;
  builtIn.accent = kBuiltInAccent;
  ApplyImGuiStyle(builtIn, std::nullopt);

  platformStarted_ = ImGui_ImplSDL2_InitForVulkan(window->SdlWindow());
  fontSlot_ = descriptors_.Alloc();  // the slot of the font atlas's descriptor
  if (!platformStarted_ || !StartRenderer(targetFormat)) {
    spdlog::error("Overlay: ImGui Vulkan backend init failed");
    initialised_ = true;  // so that Shutdown takes down what was built
    Shutdown();
    return false;
  }
  initialised_ = true;
  return true;
}

bool Overlay::StartRenderer(platform::GpuFormat format) {
  const VkDevice dev = vk_->handles.device;
  vk_->format = platform::GpuVulkanFormatOf(format);
  targetFormat_ = format;
  VkAttachmentDescription colour{};
  colour.format = vk_->format;
  colour.samples = VK_SAMPLE_COUNT_1_BIT;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The GPU layer keeps a render target in this layout: the pass starts and ends in it.
  colour.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  VkSubpassDependency deps[2] = {};
  deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  deps[0].dstSubpass = 0;
  deps[1].srcSubpass = 0;
  deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  for (VkSubpassDependency& d : deps) {
    d.srcStageMask = d.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    d.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    d.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  }
  VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.attachmentCount = 1;
  rp.pAttachments = &colour;
  rp.subpassCount = 1;
  rp.pSubpasses = &subpass;
  rp.dependencyCount = 2;
  rp.pDependencies = deps;
  if (vkCreateRenderPass(dev, &rp, nullptr, &vk_->renderPass) != VK_SUCCESS) {
    vk_->renderPass = VK_NULL_HANDLE;
    return false;
  }
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = vk_->handles.instance;
  info.PhysicalDevice = vk_->handles.physical;
  info.Device = dev;
  info.QueueFamily = vk_->handles.queueFamily;
  info.Queue = vk_->handles.queue;
  info.DescriptorPool = vk_->pool;
  info.Subpass = 0;
  info.MinImageCount = 2;
  info.ImageCount = 3;  // frames in flight
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = CheckRendererResult;
  g_rendererError = VK_SUCCESS;
  vk_->rendererStarted = ImGui_ImplVulkan_Init(&info, vk_->renderPass);
  return vk_->rendererStarted && UploadFonts(*vk_->device) && g_rendererError == VK_SUCCESS;
}

void Overlay::StopRenderer() {
  if (vk_->device != nullptr) vk_->device->WaitIdle();
  if (vk_->rendererStarted) ImGui_ImplVulkan_Shutdown();
  vk_->rendererStarted = false;
  const VkDevice dev = vk_->handles.device;
  ReleaseTargets();
  if (vk_->renderPass != VK_NULL_HANDLE) vkDestroyRenderPass(dev, vk_->renderPass, nullptr);
  vk_->renderPass = VK_NULL_HANDLE;
  // The renderer leaves its font's descriptor set behind; the pool is the renderer's alone.
  if (vk_->pool != VK_NULL_HANDLE) vkResetDescriptorPool(dev, vk_->pool, 0);
}

bool Overlay::UploadFonts(platform::GpuDevice& device) {
  std::unique_ptr<platform::GpuCommandAllocator> allocator;
  std::unique_ptr<platform::GpuCommandList> list;
  std::unique_ptr<platform::GpuFence> fence;
  if (platform::GpuFailed(device.CreateCommandAllocator(allocator)) ||
      platform::GpuFailed(device.CreateCommandList(list)) || platform::GpuFailed(device.CreateFence(0, fence)) ||
      platform::GpuFailed(list->Reset(*allocator, nullptr))) {
    return false;
  }
  const VkCommandBuffer cb = platform::GpuVulkanRecordOutside(*list);
  const bool recorded = cb != VK_NULL_HANDLE && ImGui_ImplVulkan_CreateFontsTexture(cb);
  if (platform::GpuFailed(list->Close()) || !recorded) return false;
  platform::GpuQueue& queue = device.DirectQueue();
  if (platform::GpuFailed(queue.Execute(*list)) || platform::GpuFailed(queue.Signal(*fence, 1)) ||
      !fence->Wait(1, -1)) {
    return false;
  }
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  return true;
}

void Overlay::Shutdown() {
  if (!initialised_) return;
  StopRenderer();
  if (platformStarted_) ImGui_ImplSDL2_Shutdown();
  platformStarted_ = false;
  if (contextCreated_) ImGui::DestroyContext(ImGui::GetCurrentContext());
  contextCreated_ = false;
  descriptors_.Free(fontSlot_.cpu);
  fontSlot_ = {};
  waitingKeys_.clear();
  keysChangedThisFrame_.clear();
  keysLetGo_.clear();
  outOfSight_ = lastKeyDropped_ = false;
  if (vk_->pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(vk_->handles.device, vk_->pool, nullptr);
  vk_->pool = VK_NULL_HANDLE;
  initialised_ = false;
}

void Overlay::PassToImGui(const SDL_Event& event) {
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    // The modifiers as they were at this key, not as they are by now: the backend reads the
    // system's present state, which already has Shift released when Shift+Tab came as one tap.
    ImGuiIO& io = ImGui::GetIO();
    const Uint16 mod = event.key.keysym.mod;
    io.KeyShift = (mod & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mod & KMOD_CTRL) != 0;
    io.KeyAlt = (mod & KMOD_ALT) != 0;
    io.KeySuper = (mod & KMOD_GUI) != 0;
  }
}

void Overlay::ProcessEvent(const SDL_Event& event) {
  if (!platformStarted_) return;
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
    // The keys that waited belong to the keyboard the window no longer has, and with them the
    // releases the system sent as it let go: Dear ImGui lets go of every key now. Its own letting
    // go waits for the next frame, and the keyboard back before that would cancel it.
    waitingKeys_.clear();
    keysChangedThisFrame_.clear();
    PassToImGui(event);
    ImGui::GetIO().ClearInputKeys();
    return;
  }
  if (DropForScreensOutOfSight(event)) return;
  // A key the system repeats while it is held, and the text a key types, change nothing Dear ImGui
  // reads as held; they keep their place behind the keys that wait, so that a letter typed after a
  // tapped Backspace comes after it.
  const bool keyChange = IsKeyChange(event);
  if (keyChange || event.type == SDL_KEYDOWN || event.type == SDL_TEXTINPUT) {
    const int key = keyChange ? event.key.keysym.scancode : -1;
    const bool changed = keyChange && std::find(keysChangedThisFrame_.begin(), keysChangedThisFrame_.end(), key) !=
                                          keysChangedThisFrame_.end();
    if (changed || !waitingKeys_.empty()) {
      // Without frames (no swap chain) the waiting is bounded: then every key goes on in its order,
      // so that Dear ImGui ends with the keys as they are, if not every tap seen.
      if (waitingKeys_.size() < kMaxWaitingKeys) {
        waitingKeys_.push_back(event);
        return;
      }
      for (const SDL_Event& waiting : waitingKeys_) PassToImGui(waiting);
      waitingKeys_.clear();
    }
    if (keyChange && !changed) keysChangedThisFrame_.push_back(key);
  }
  PassToImGui(event);
}

bool Overlay::DropForScreensOutOfSight(const SDL_Event& event) {
  if (event.type == SDL_TEXTINPUT) return outOfSight_ || lastKeyDropped_;
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return false;
  const int key = event.key.keysym.scancode;
  const auto letGo = std::find(keysLetGo_.begin(), keysLetGo_.end(), key);
  const bool repeat = event.type == SDL_KEYDOWN && event.key.repeat != 0;
  // A key let go stays so, its repeats and the text they type dropped, until it is released or
  // pressed anew.
  lastKeyDropped_ = outOfSight_ || (repeat && letGo != keysLetGo_.end());
  if (!repeat && letGo != keysLetGo_.end()) keysLetGo_.erase(letGo);
  if (outOfSight_ && event.type == SDL_KEYDOWN && !repeat) keysLetGo_.push_back(key);
  return lastKeyDropped_;
}

void Overlay::ScreensOutOfSight() {
  if (!platformStarted_ || outOfSight_) return;
  outOfSight_ = true;
  // The keys held now, with the changes that waited: let go until they are released.
  ImGuiIO& io = ImGui::GetIO();
  std::vector<int> held;
  for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
    if (io.KeysDown[key]) held.push_back(key);
  }
  for (const SDL_Event& waiting : waitingKeys_) {
    if (!IsKeyChange(waiting)) continue;
    const int key = waiting.key.keysym.scancode;
    held.erase(std::remove(held.begin(), held.end(), key), held.end());
    if (waiting.type == SDL_KEYDOWN) held.push_back(key);
  }
  for (int key : held) {
    if (std::find(keysLetGo_.begin(), keysLetGo_.end(), key) == keysLetGo_.end()) keysLetGo_.push_back(key);
  }
  waitingKeys_.clear();
  keysChangedThisFrame_.clear();
  // A key held now would still be held when a screen shows again, its release long dropped; text
  // typed since the last frame would land in that screen's field.
  io.ClearInputKeys();
  io.ClearInputCharacters();
}

void Overlay::ReplayWaitingKeys() {
  keysChangedThisFrame_.clear();
  std::size_t passed = 0;
  for (; passed < waitingKeys_.size(); ++passed) {
    const SDL_Event& waiting = waitingKeys_[passed];
    if (IsKeyChange(waiting)) {
      const int key = waiting.key.keysym.scancode;
      if (std::find(keysChangedThisFrame_.begin(), keysChangedThisFrame_.end(), key) != keysChangedThisFrame_.end()) {
        break;
      }
      keysChangedThisFrame_.push_back(key);
    }
    PassToImGui(waiting);
  }
  waitingKeys_.erase(waitingKeys_.begin(), waitingKeys_.begin() + static_cast<std::ptrdiff_t>(passed));
}

void Overlay::NewFrame() {
  outOfSight_ = false;
  ImGui_ImplVulkan_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // The environment's scale holds for the life of the process.
  static const float envScale = UiScaleFromEnv();
  const float scale = UiScaleFor(envScale, WindowDpi(window_));
  CurrentUiScale = scale;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {io.DisplaySize.x / scale, io.DisplaySize.y / scale};
  io.DisplayFramebufferScale = {scale, scale};
  // The platform backend reads the mouse in window pixels; Dear ImGui's units are unscaled.
  if (ImGui::IsMousePosValid(&io.MousePos)) {
    auto [x, y] = RescaleMouse(io.MousePos.x, io.MousePos.y, scale);
    io.MousePos = {x, y};
  }
  ImGui::NewFrame();
}

bool Overlay::Render() {
  ImGui::Render();
  // The frame has read the keys: those that waited count from here on, for the next one.
  ReplayWaitingKeys();
  const ImDrawData* data = ImGui::GetDrawData();
  return data != nullptr && data->CmdListsCount > 0;
}

void Overlay::Draw(platform::GpuCommandList& list, platform::GpuResource& target) {
  ImDrawData* data = ImGui::GetDrawData();
  if (!initialised_ || !vk_->rendererStarted || data == nullptr || data->CmdListsCount == 0) return;
  // A window system may hand out BGRA buffers where RGBA was asked for, and a display's HDR change
  // swaps the back buffer for the overlay texture: the renderer follows the target's format.
  if (target.Desc().format != targetFormat_) {
    spdlog::debug("Overlay: renderer rebuilt for another target format");
    StopRenderer();
    if (!StartRenderer(target.Desc().format)) {
      spdlog::error("Overlay: ImGui Vulkan backend init failed");
      StopRenderer();  // nothing is drawn from now on; Shutdown takes the rest down
      return;
    }
  }
  const VkImageView view = platform::GpuVulkanViewOf(target);
  const std::uint32_t width = target.Desc().width, height = target.Desc().height;
  if (view == VK_NULL_HANDLE || width == 0 || height == 0) return;
  const auto key = std::make_tuple(view, width, height);
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (auto found = vk_->framebuffers.find(key); found != vk_->framebuffers.end()) {
    framebuffer = found->second;
  } else {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = vk_->renderPass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = width;
    info.height = height;
    info.layers = 1;
    if (vkCreateFramebuffer(vk_->handles.device, &info, nullptr, &framebuffer) != VK_SUCCESS) return;
    vk_->framebuffers[key] = framebuffer;
  }
  const VkCommandBuffer cb = platform::GpuVulkanRecordOutside(list);
  if (cb == VK_NULL_HANDLE) return;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = vk_->renderPass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{0, 0}, {width, height}};
  vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(data, cb);
  vkCmdEndRenderPass(cb);
}

void Overlay::ReleaseTargets() {
  for (auto& [key, framebuffer] : vk_->framebuffers) vkDestroyFramebuffer(vk_->handles.device, framebuffer, nullptr);
  vk_->framebuffers.clear();
}

}  // namespace orvane
