#pragma once

// The client's controller input and feedback. One thread, "Quillon input", runs the gamepad
// subsystem, keeps one controller open, turns its state into pad states and publishes each changed
// state to the one pad-state sink; the same thread applies the console's rumble, trigger effects and
// strength levels to that controller. The direct DualSense reader owned here publishes through the
// same sink instead while it is switched on and has reports; the gamepad path then stays quiet.
//
// Threads and locks:
// - input thread: the only user of the gamepad functions and the open controller; sole writer of
//   the connected, DualSense and enhanced-rumble flags and of the gamepad path's status;
// - reader thread of the direct DualSense reader: publishes through PublishPadState;
// - any thread (the engine reader for the session's feedback): the feedback setters, which touch
//   only atomics and the effects lock;
// - main thread: Start, Stop, SetDirectHid, SetPadStateSink, GetStatus, ControllerName.
// Lock order: status lock, then sink lock (the sink itself then takes the session's pad lock and the
// engine's write lock). The effects lock is held only to copy the effect bytes and takes no other.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/controllers/dualsense_effects.h"
#include "client/controllers/dualsense_hid.h"
#include "client/controllers/pad_tracking.h"
#include "platform/hid_device.h"
#include "platform/precise_timer.h"
#include "protocol/pad_state.h"

namespace orvane {

namespace platform {
struct Gamepad;
}

class GamepadInput {
 public:
  GamepadInput();
  explicit GamepadInput(platform::HidSystem& hid);  // hid outlives the input
  ~GamepadInput();
  GamepadInput(const GamepadInput&) = delete;
  GamepadInput& operator=(const GamepadInput&) = delete;

  // Starts the input thread and then switches the direct reader by directHid. A second call while
  // running does nothing, its argument included. Throws std::system_error when the thread cannot be
  // created.
  void Start(bool directHid);
  // Stops the direct reader and then ends and joins the input thread. Throws std::system_error
  // (deadlock) when called from the input thread.
  void Stop();
  // On starts the direct reader publishing here (one that runs keeps running); off stops it.
  void SetDirectHid(bool on);
  // Hz for the direct reader's analog changes; 0 or below means no limit.
  void SetAnalogSendLimit(int hz) { hid_.SetAnalogSendLimit(hz); }

  // Replaces the sink; an empty function removes it. The old sink is never called after this
  // returns.
  void SetPadStateSink(PadStateSink sink);
  // Calls the sink (when set) with the state under the sink lock; both paths publish only here.
  void PublishPadState(const ove::PadState& state);

  // The direct reader's status while it is switched on and connected, else the gamepad path's.
  ControllerStatus GetStatus() const;
  // The last opened controller's name; it stays after the controller is removed.
  std::string ControllerName() const;

  // Feedback: stored here and applied by the input thread on its next tick to the open controller.
  // left is the strong (low-frequency) motor, right the weak one.
  void SetRumble(std::uint8_t left, std::uint8_t right);
  // A is the left trigger (L2), B the right trigger (R2).
  void SetTriggerEffects(std::uint8_t typeA, const std::array<std::uint8_t, 10>& paramsA, std::uint8_t typeB,
                         const std::array<std::uint8_t, 10>& paramsB);
  void SetEffectIntensity(std::uint8_t intensity);
  void ClearTriggerEffects();

  // True while a controller is open on the gamepad path.
  bool connected() const { return connected_.load(); }

 private:
  struct LoopState;

  void InputThread();
  void Tick(LoopState& loop, std::int64_t t0);
  void HandleEvents(LoopState& loop);
  void OpenGamepad(LoopState& loop, std::uint32_t joystickId);
  void ApplyFeedback(LoopState& loop);
  bool SinkSet();

  std::thread thread_;
  std::atomic<bool> running_{false};
  // Ends the input thread's sleep at Stop; null when the system had no event to give.
  std::unique_ptr<platform::WaitEvent> stopEvent_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint16_t> rumble_{0};
  std::atomic<bool> rumbleDirty_{false};
  std::mutex effectsLock_;
  TriggerEffect effectA_;
  TriggerEffect effectB_;
  std::uint8_t intensity_ = 0;
  std::atomic<bool> effectsDirty_{false};
  std::atomic<bool> directHid_{true};
  std::atomic<bool> dualSense_{false};
  bool enhancedRumble_ = true;
  DualSenseHid hid_;
  mutable std::mutex statusLock_;
  ControllerStatus status_;
  mutable std::mutex sinkLock_;
  PadStateSink sink_;
  std::string controllerName_;
};

}  // namespace orvane
