// An SDL virtual controller for the tests that need a controller without hardware.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/controllers/controller_test_support.h"

namespace ctrltest {

// One SDL virtual controller with every button and axis the gamepad path reads, the touchpad
// button included (SDL's automatic mapping for virtual controllers leaves it out).
class VirtualPad {
 public:
  VirtualPad(const char* name, std::uint16_t vendor, std::uint16_t product) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // Six axes and 21 buttons match the mapping below, a0-a5 and b0-b20, so button 20 can carry
    // the touchpad.
    desc.naxes = 6;
    desc.nbuttons = 21;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    // The callbacks cast this pointer back. The mutex member makes the class non-copyable and
    // non-movable, so the pointer stays valid for the object's life.
    desc.userdata = this;
    desc.Rumble = &VirtualPad::OnRumble;
    desc.SendEffect = &VirtualPad::OnEffect;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    char guid[64];
    // The mapping is keyed by this device's GUID, so it applies to the pad just attached.
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
    std::string mapping = std::string(guid) + "," + name +
                          ",a:b0,b:b1,x:b2,y:b3,back:b4,guide:b5,start:b6,leftstick:b7,rightstick:b8,"
                          "leftshoulder:b9,rightshoulder:b10,dpup:b11,dpdown:b12,dpleft:b13,dpright:b14,"
                          "touchpad:b20,leftx:a0,lefty:a1,rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,";
    EXPECT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    // The instance id is kept because the device index can change, and Detach finds the device by
    // this id.
    id_ = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() { Detach(); }

  void Button(int button, bool down) { SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0); }
  void Axis(int axis, std::int16_t value) { SDL_JoystickSetVirtualAxis(joystick_, axis, value); }
  // The null check makes Detach safe to call again, including from the destructor. The joystick is
  // closed first, and then the index that still carries this instance id is detached.
  void Detach() {
    if (joystick_ == nullptr) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
      if (SDL_JoystickGetDeviceInstanceID(index) == id_) SDL_JoystickDetachVirtual(index);
    }
  }
  SDL_JoystickID id() const { return id_; }

  // Returns a copy under the lock that the callbacks append under, so callers never read the live
  // vector.
  std::vector<std::vector<std::uint8_t>> Effects() {
    std::lock_guard<std::mutex> lock(lock_);
    return effects_;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Rumbles() {
    std::lock_guard<std::mutex> lock(lock_);
    return rumbles_;
  }
  std::size_t EffectCount() { return Effects().size(); }
  // Waits for an effect block that pred accepts among those from `from` on.
  bool WaitForEffect(const std::function<bool(const std::vector<std::uint8_t>&)>& pred, std::size_t from = 0) {
    return WaitUntil([&] {
      auto all = Effects();
      // The start is clamped to the current count, so a `from` beyond it checks nothing until more
      // effects arrive.
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), pred);
    });
  }

 private:
  static int SDLCALL OnRumble(void* user, Uint16 low, Uint16 high) {
    auto* self = static_cast<VirtualPad*>(user);
    std::lock_guard<std::mutex> lock(self->lock_);
    self->rumbles_.emplace_back(low, high);
    return 0;
  }
  static int SDLCALL OnEffect(void* user, const void* data, int size) {
    auto* self = static_cast<VirtualPad*>(user);
    std::lock_guard<std::mutex> lock(self->lock_);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copies all size bytes, since the block is copied here rather than kept by pointer.
    self->effects_.emplace_back(bytes, bytes + size);
    return 0;
  }

  SDL_Joystick* joystick_ = nullptr;
  SDL_JoystickID id_ = -1;
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> effects_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> rumbles_;
};

}  // namespace ctrltest
