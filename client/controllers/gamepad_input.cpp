/*
 * Runs one input thread that drives the gamepad subsystem: each tick drains its events, opens the
 * first listed controller if none is open, builds a pad state from buttons, axes, tracked touches
 * and the latest motion sample, and publishes it through PublishPadState only when it differs from
 * the last one published. The same tick sends pending rumble and trigger-effect changes to the
 * open controller, gathers per-window timing figures into the status record and then waits for the
 * next tick. Setters called on other threads only store values and raise dirty flags, which the
 * tick consumes. The direct DualSense reader publishes through the same PublishPadState, and while
 * it is active the tick builds no state of its own.
 */
#include "client/controllers/gamepad_input.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/precise_wait.h"
#include "platform/qpc_clock.h"
#include "platform/sdl_gamepad.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

using platform::GamepadAxis;
using platform::GamepadButton;
using platform::GamepadEvent;
using platform::GamepadEventType;
using platform::SensorType;

// Dividing the accelerometer's m/s² by this gives g, so 9.80665 becomes 1.0 and a resting
// controller reads about 1 on one axis.
constexpr float kStandardGravity = 9.80665f;
// Touch positions arrive normalised to 0..1 and are scaled to 0..1919 across and 0..1079 down.
constexpr float kTouchMaxX = 1919.0f;
constexpr float kTouchMaxY = 1079.0f;
// Duration passed with each rumble command; a command is sent only when the rumble value was set
// again or a controller was just opened.
constexpr std::uint32_t kRumbleDurationMs = 5000;
// After this much time the means, rate and largest gap are written to the status record and the
// counters start over.
constexpr double kStatusWindowMs = 1000.0;
// The loop's figures go to the log when its tick changes and otherwise at most this often: a line
// each status window would fill the user's log with the same words all day.
constexpr double kStatusLineEveryMs = 60000.0;

// Pairs a gamepad button with the pad-state bit that Tick ORs in while that button is held.
struct ButtonMap {
  GamepadButton button;
  std::uint32_t bit;
};
constexpr ButtonMap kButtons[] = {
    {GamepadButton::DpadUp, ove::kPadDpadUp},     {GamepadButton::DpadDown, ove::kPadDpadDown},
    {GamepadButton::DpadLeft, ove::kPadDpadLeft}, {GamepadButton::DpadRight, ove::kPadDpadRight},
    {GamepadButton::South, ove::kPadCross},       {GamepadButton::East, ove::kPadCircle},
    {GamepadButton::West, ove::kPadSquare},       {GamepadButton::North, ove::kPadTriangle},
    {GamepadButton::LeftShoulder, ove::kPadL1},   {GamepadButton::RightShoulder, ove::kPadR1},
    {GamepadButton::LeftStick, ove::kPadL3},      {GamepadButton::RightStick, ove::kPadR3},
    {GamepadButton::Back, ove::kPadCreate},       {GamepadButton::Start, ove::kPadOptions},
    {GamepadButton::Touchpad, ove::kPadTouchpad}, {GamepadButton::Guide, ove::kPadPs},
};

// SDL keeps the position within 0..1; a value outside (or NaN) must still not reach the
// conversion to an integer, which would be undefined for it.
std::uint16_t TouchCoordinate(float normalised, float max) {
  // Example: 0.5 × 1919 = 959.5, stored as 959; 1.2 gives 2302.8, clamped to 1919.
  float scaled = normalised * max;
  // The negated test also catches NaN, since every comparison with NaN is false, so NaN, zero and
  // negatives all give 0.
  if (!(scaled > 0.0f)) return 0;
  if (scaled > max) scaled = max;
  return static_cast<std::uint16_t>(scaled);  // truncates toward zero
}

// Negative values are clamped to 0, and the shift by 7 maps 0..32767 to 0..255: 16384 gives 128
// and 32767 gives 255.
std::uint8_t TriggerByte(std::int16_t axis) { return static_cast<std::uint8_t>(std::max<int>(axis, 0) >> 7); }

}  // namespace

// The input thread's own state, on its stack.
struct GamepadInput::LoopState {
  // Null while no controller is open; Tick tries to open one on every tick until it succeeds.
  platform::Gamepad* gamepad = nullptr;
  platform::PreciseWait wait;
  // The comparison base for change detection; only states that differ from it are published.
  ove::PadState lastPublished;
  TouchSlots touches;
  float gyro[3] = {0.0f, 0.0f, 0.0f};
  // Held between sensor events; before the first accelerometer sample it reads 1 g on the y axis.
  float accel[3] = {0.0f, 1.0f, 0.0f};
  std::uint64_t sensorTimeUs = 0;
  // Set by each gyro sample and cleared after a publish, so has_motion is true only on the first
  // state published after a new sample.
  bool newMotion = false;
  // Statistics window.
  std::int64_t windowStart = 0;
  // Time of the previous tick's statistics point; each gap runs from there to this tick's point
  // and so includes the previous tick's wait.
  std::int64_t lastStatsTime = 0;
  int ticks = 0;
  double gapSumMs = 0.0;
  double largestGapMs = 0.0;
  double pumpSumMs = 0.0;
  double waitSumMs = 0.0;
  // The tick the loop last waited for, and what the last status line said of it (0: no line yet).
  int tickPeriodMs = 0;
  int linePeriodMs = 0;
  std::int64_t lineTime = 0;
};

GamepadInput::GamepadInput() : GamepadInput(platform::HidSystem::System()) {}

GamepadInput::GamepadInput(platform::HidSystem& hid) : hid_(hid) {}

// Stop also stops the direct reader and joins the input thread before the members go away.
GamepadInput::~GamepadInput() { Stop(); }

void GamepadInput::Start(bool directHid) {
  // The exchange makes a second Start while running a no-op, so only one thread is ever created.
  if (running_.exchange(true)) return;
  try {
    stopEvent_ = std::make_unique<platform::WaitEvent>(platform::WaitEvent::Mode::Manual);
  } catch (const std::system_error&) {
    stopEvent_.reset();  // the sleeps then end at their deadlines
  }
  try {
    // On failure running_ is cleared again, so a later Start can retry.
    thread_ = std::thread(&GamepadInput::InputThread, this);
  } catch (...) {
    running_.store(false);
    throw;
  }
  // The direct reader is switched only after the input thread exists.
  SetDirectHid(directHid);
}

void GamepadInput::Stop() {
  // A thread cannot join itself; doing so would block forever.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  hid_.Stop();
  // Only the caller that flips running_ from true joins, so repeated or concurrent Stop calls join
  // at most once.
  bool wasRunning = running_.exchange(false);
  // Setting the event ends a plain sleep early, so the join need not wait out the remaining tick
  // period.
  if (stopEvent_) stopEvent_->Set();
  if (wasRunning && thread_.joinable()) thread_.join();
  // Released only after the join, when the thread can no longer be sleeping on it.
  stopEvent_.reset();
}

void GamepadInput::SetDirectHid(bool on) {
  directHid_.store(on);
  if (on) {
    // The reader publishes through PublishPadState, so its states share the sink lock with the
    // gamepad path's.
    hid_.Start([this](const ove::PadState& state) { PublishPadState(state); });
  } else {
    hid_.Stop();
  }
}

void GamepadInput::SetPadStateSink(PadStateSink sink) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  sink_ = std::move(sink);
}

void GamepadInput::PublishPadState(const ove::PadState& state) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  // The call runs under the sink lock, so SetPadStateSink cannot swap the sink mid-call; this is
  // why an old sink is never called once the swap returns.
  if (sink_) sink_(state);
}

// Tick uses this to choose its period and whether to poll on time.
bool GamepadInput::SinkSet() {
  std::lock_guard<std::mutex> lock(sinkLock_);
  return static_cast<bool>(sink_);
}

ControllerStatus GamepadInput::GetStatus() const {
  // The gamepad path's record is returned whenever the direct reader is off or has had no recent
  // report.
  if (directHid_.load() && hid_.IsConnected()) return hid_.GetStatus();
  std::lock_guard<std::mutex> lock(statusLock_);
  return status_;
}

std::string GamepadInput::ControllerName() const {
  std::lock_guard<std::mutex> lock(sinkLock_);
  return controllerName_;
}

void GamepadInput::SetRumble(std::uint8_t left, std::uint8_t right) {
  // Both motors share one 16-bit atomic, so the input thread always reads a matching pair: left
  // 0x80 and right 0x40 give 0x8040.
  rumble_.store(static_cast<std::uint16_t>(left << 8 | right));
  // Stored after the value, so a tick that takes the flag then loads at least this value.
  rumbleDirty_.store(true);
}

void GamepadInput::SetTriggerEffects(std::uint8_t typeA, const std::array<std::uint8_t, 10>& paramsA,
                                     std::uint8_t typeB, const std::array<std::uint8_t, 10>& paramsB) {
  {
    std::lock_guard<std::mutex> lock(effectsLock_);
    effectA_ = TriggerEffect{typeA, paramsA};
    effectB_ = TriggerEffect{typeB, paramsB};
  }
  // Raised after the lock is released; ApplyFeedback copies the effects under the same lock.
  effectsDirty_.store(true);
}

void GamepadInput::SetEffectIntensity(std::uint8_t intensity) {
  {
    std::lock_guard<std::mutex> lock(effectsLock_);
    intensity_ = intensity;
  }
  effectsDirty_.store(true);
}

void GamepadInput::ClearTriggerEffects() {
  SetTriggerEffects(TriggerEffect::kOff, {}, TriggerEffect::kOff, {});
}

void GamepadInput::InputThread() {
  // Raising a thread above normal priority needs privileges here; the precise wait's spin tail
  // keeps the tick on time without it.
  pthread_setname_np(pthread_self(), "Quillon input");
  // Both hints are set before the subsystem starts; background events keep controller input
  // arriving while the window lacks focus.
  platform::SetGamepadHint("SDL_JOYSTICK_ENHANCED_REPORTS", "1");
  platform::SetGamepadHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  if (!platform::InitGamepadSubsystem()) {
    spdlog::error("SDL gamepad init failed: {}", LogText(platform::GamepadError()));
    platform::EndGamepadThread();
    return;
  }
  {
    LoopState loop;
    loop.windowStart = platform::QpcNow();
    loop.lastStatsTime = loop.windowStart;
    while (running_.load()) Tick(loop, platform::QpcNow());
    // The open controller is closed before the subsystem quits, and connected is cleared so
    // callers stop seeing a controller.
    if (loop.gamepad != nullptr) platform::CloseGamepad(loop.gamepad);
    connected_.store(false);
  }
  platform::QuitGamepadSubsystem();
  platform::EndGamepadThread();
}

// The deadline is t0 plus the period, so time spent in the tick counts toward the period rather
// than adding to it.
void GamepadInput::Tick(LoopState& loop, std::int64_t t0) {
  // There is no per-thread window message queue to drain on this platform; SDL's event queue is
  // the only one this thread serves.
  HandleEvents(loop);
  // Also covers controllers present before the thread started, and those whose earlier open
  // failed.
  if (loop.gamepad == nullptr) {
    std::vector<platform::JoystickId> ids = platform::GetGamepads();
    if (!ids.empty()) OpenGamepad(loop, ids.front());
  }
  std::int64_t t1 = platform::QpcNow();
  // Time spent on events and opening, reported as the processing time.
  double pumpMs = platform::QpcTicksToMs(t1 - t0);

  // The direct path takes over only when the open controller is a DualSense, the direct reader is
  // switched on and it has had a report within 0.25 s; otherwise this path publishes.
  bool directActive = dualSense_.load() && directHid_.load() && hid_.IsConnected();
  if (loop.gamepad != nullptr && !directActive) {
    ove::PadState state;
    for (const ButtonMap& b : kButtons) {
      if (platform::GetGamepadButton(loop.gamepad, b.button)) state.buttons |= b.bit;
    }
    state.l2 = TriggerByte(platform::GetGamepadAxis(loop.gamepad, GamepadAxis::LeftTrigger));
    state.r2 = TriggerByte(platform::GetGamepadAxis(loop.gamepad, GamepadAxis::RightTrigger));
    state.left_x = platform::GetGamepadAxis(loop.gamepad, GamepadAxis::LeftX);
    state.left_y = platform::GetGamepadAxis(loop.gamepad, GamepadAxis::LeftY);
    state.right_x = platform::GetGamepadAxis(loop.gamepad, GamepadAxis::RightX);
    state.right_y = platform::GetGamepadAxis(loop.gamepad, GamepadAxis::RightY);
    state.touches[0] = loop.touches.slot(0);
    state.touches[1] = loop.touches.slot(1);
    state.gyro_x = loop.gyro[0];
    state.gyro_y = loop.gyro[1];
    state.gyro_z = loop.gyro[2];
    state.accel_x = loop.accel[0];
    state.accel_y = loop.accel[1];
    state.accel_z = loop.accel[2];
    state.sensor_time_us = loop.sensorTimeUs;
    if (PadStateChanged(loop.lastPublished, state)) {
      // has_motion is set only after the change test and only for states that get published.
      state.has_motion = loop.newMotion;
      PublishPadState(state);
      loop.newMotion = false;
      loop.lastPublished = state;
    }
  }

  // Feedback goes to the open controller even while the direct path publishes the input.
  if (loop.gamepad != nullptr) ApplyFeedback(loop);

  std::int64_t statsNow = platform::QpcNow();
  double gapMs = platform::QpcTicksToMs(statsNow - loop.lastStatsTime);
  loop.lastStatsTime = statsNow;
  loop.largestGapMs = std::max(loop.largestGapMs, gapMs);
  ++loop.ticks;
  loop.gapSumMs += gapMs;
  loop.pumpSumMs += pumpMs;
  double windowMs = platform::QpcTicksToMs(statsNow - loop.windowStart);
  // Example: 250 ticks over 1000.4 ms give a rate of 249.9 Hz; jitter is always 0 on this path.
  if (windowMs >= kStatusWindowMs) {
    double meanGap = loop.gapSumMs / loop.ticks;
    double meanPump = loop.pumpSumMs / loop.ticks;
    double meanWait = loop.waitSumMs / loop.ticks;
    {
      std::lock_guard<std::mutex> lock(statusLock_);
      status_.connected = loop.gamepad != nullptr;
      // ControllerName takes the sink lock while the status lock is held, which is the documented
      // lock order.
      status_.name = loop.gamepad != nullptr ? ControllerName() + " (SDL)" : std::string();
      status_.reportRateHz = static_cast<float>(loop.ticks * 1000.0 / windowMs);
      status_.reportJitterMs = 0.0f;
      status_.largestIntervalMs = static_cast<float>(loop.largestGapMs);
      status_.processingTimeUs = static_cast<float>(meanPump * 1000.0);
    }
    // A line is written for the first window, whenever the tick period differs from the one last
    // logged, and otherwise once every 60 s.
    if (loop.linePeriodMs == 0 || loop.linePeriodMs != loop.tickPeriodMs ||
        platform::QpcTicksToMs(statsNow - loop.lineTime) >= kStatusLineEveryMs) {
      spdlog::debug("SDL input loop: {} ms tick, {:.2f} ms avg gap, {:.2f} ms max, {:.3f} ms pump, {:.3f} ms wait "
                    "(sleep overshoot {:.2f} ms)",
                    loop.tickPeriodMs, meanGap, loop.largestGapMs, meanPump, meanWait,
                    loop.wait.OversleepEstimateMs());
      loop.linePeriodMs = loop.tickPeriodMs;
      loop.lineTime = statsNow;
    }
    loop.ticks = 0;
    loop.gapSumMs = loop.largestGapMs = loop.pumpSumMs = loop.waitSumMs = 0.0;
    loop.windowStart = statsNow;
  }

  const bool sinkSet = SinkSet();
  // The period depends on whether a controller is open, the direct path is active and a sink is
  // set.
  int periodMs = InputTickPeriodMs(loop.gamepad != nullptr, directActive, sinkSet);
  loop.tickPeriodMs = periodMs;
  std::int64_t waitStart = platform::QpcNow();
  // Only a controller read here for a session needs its tick on time; otherwise there is nothing
  // to poll but the subsystem's events, and a plain sleep lets the thread rest.
  const bool polling = loop.gamepad != nullptr && !directActive && sinkSet;
  if (polling) {
    // The precise wait is given no stop event, so only a plain sleep is ended early by Stop.
    loop.wait.WaitUntil(t0 + platform::MsToQpcTicks(periodMs), nullptr);
  } else {
    loop.wait.SleepUntil(t0 + platform::MsToQpcTicks(periodMs), stopEvent_.get());
  }
  // Added after this tick's window may have been reset, so each wait counts toward the next
  // window's mean.
  loop.waitSumMs += platform::QpcTicksToMs(platform::QpcNow() - waitStart);
}

void GamepadInput::HandleEvents(LoopState& loop) {
  GamepadEvent event;
  // Drains every queued event before the tick reads the controller.
  while (platform::PollGamepadEvent(&event)) {
    switch (event.type) {
      case GamepadEventType::GamepadAdded:
        // Only one controller is kept open; others are ignored until it is removed, and then
        // Tick's scan opens the first listed one.
        if (loop.gamepad == nullptr) OpenGamepad(loop, event.which);
        break;
      case GamepadEventType::GamepadRemoved:
        // Removal of any controller other than the open one is ignored.
        if (loop.gamepad != nullptr && platform::GetGamepadID(loop.gamepad) == event.which) {
          platform::CloseGamepad(loop.gamepad);
          loop.gamepad = nullptr;
          connected_.store(false);
          spdlog::info("Controller disconnected");
        }
        break;
      case GamepadEventType::TouchpadDown:
      case GamepadEventType::TouchpadMotion:
        // Only the first touchpad and fingers 0 and 1 are tracked, matching the two touch slots
        // Tick reads.
        if (event.touchpad == 0 && (event.finger == 0 || event.finger == 1)) {
          loop.touches.Touch(event.finger, TouchCoordinate(event.x, kTouchMaxX),
                             TouchCoordinate(event.y, kTouchMaxY));
        }
        break;
      case GamepadEventType::TouchpadUp:
        if (event.touchpad == 0 && (event.finger == 0 || event.finger == 1)) loop.touches.Lift(event.finger);
        break;
      case GamepadEventType::SensorUpdate:
        if (event.sensor == SensorType::Accel) {
          // Converts to g; only the gyro branch stamps the time and marks new motion, so an
          // accelerometer-only update never sets has_motion.
          for (int i = 0; i < 3; ++i) loop.accel[i] = event.data[i] / kStandardGravity;
        } else {
          for (int i = 0; i < 3; ++i) loop.gyro[i] = event.data[i];
          // Sensor nanoseconds become microseconds, for example 5,000,000 ns to 5000 us.
          loop.sensorTimeUs = event.sensorTimestampNs / 1000u;
          loop.newMotion = true;
        }
        break;
      case GamepadEventType::Other:
        break;
    }
  }
}

void GamepadInput::OpenGamepad(LoopState& loop, std::uint32_t joystickId) {
  platform::Gamepad* gamepad = platform::OpenGamepad(joystickId);
  if (gamepad == nullptr) return;  // tried again on the next tick
  // Only sensors the controller has are enabled, so SensorUpdate events arrive for those alone.
  if (platform::GamepadHasSensor(gamepad, SensorType::Gyro)) {
    platform::SetGamepadSensorEnabled(gamepad, SensorType::Gyro, true);
  }
  if (platform::GamepadHasSensor(gamepad, SensorType::Accel)) {
    platform::SetGamepadSensorEnabled(gamepad, SensorType::Accel, true);
  }
  std::string name;
  {
    const char* sdlName = platform::GetGamepadName(gamepad);
    // Written under the sink lock, which is the lock ControllerName reads under; a null name
    // becomes "Gamepad".
    std::lock_guard<std::mutex> lock(sinkLock_);
    controllerName_ = sdlName != nullptr ? sdlName : "Gamepad";
    name = controllerName_;
  }
  std::uint16_t vendor = platform::GetGamepadVendor(gamepad);
  std::uint16_t product = platform::GetGamepadProduct(gamepad);
  // Decides both the feedback path and whether the direct reader may take over input.
  dualSense_.store(IsDualSense(vendor, product));
  enhancedRumble_ = EnhancedRumble(platform::GetGamepadFirmwareVersion(gamepad), product);
  loop.gamepad = gamepad;
  // Raising both flags makes the next tick send the current rumble and effects to the new
  // controller.
  effectsDirty_.store(true);
  rumbleDirty_.store(true);
  connected_.store(true);
  spdlog::info("Controller connected: {}", LogText(name));
}

void GamepadInput::ApplyFeedback(LoopState& loop) {
  // Both flags are taken at once, so each change is consumed exactly once even if another arrives
  // during this call.
  bool rumbleDirty = rumbleDirty_.exchange(false);
  bool effectsDirty = effectsDirty_.exchange(false);
  std::uint16_t rumble = rumble_.load();
  if (dualSense_.load()) {
    // On a DualSense either change sends one block carrying the rumble, both triggers and the
    // intensity together.
    if (!rumbleDirty && !effectsDirty) return;
    TriggerEffect a;
    TriggerEffect b;
    std::uint8_t intensity;
    {
      std::lock_guard<std::mutex> lock(effectsLock_);
      a = effectA_;
      b = effectB_;
      intensity = intensity_;
    }
    DualSenseEffectBlock block = BuildDualSenseEffectBlock(rumble, enhancedRumble_, a, b, intensity);
    platform::SendGamepadEffect(loop.gamepad, block.data(), static_cast<int>(block.size()));
    return;
  }
  if (rumbleDirty) {
    // Multiplying by 257 spreads 0..255 over 0..65535: 255 gives 65535 and 128 gives 32896.
    // Trigger-effect changes are consumed here with nothing sent.
    auto left = static_cast<std::uint16_t>((rumble >> 8) * 257);
    auto right = static_cast<std::uint16_t>((rumble & 0xFF) * 257);
    platform::RumbleGamepad(loop.gamepad, left, right, kRumbleDurationMs);
  }
}

}  // namespace orvane
