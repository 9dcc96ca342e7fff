#pragma once

// Game controllers in the shape of SDL3's gamepad calls: controllers are named by a joystick id
// that stays the same for as long as the controller is attached, events carry that id, and the
// button and axis values are SDL3's. SDL2's game-controller layer does the work underneath; the
// differences (device indices in SDL2's added event, sensor time stamps in microseconds, the hint
// names) are taken care of here.
//
// Like SDL itself, all of this is meant for one thread at a time, the one that pumps the events.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::platform {

using JoystickId = std::uint32_t;

// An open controller.
struct Gamepad;

// SDL3's values, which are also SDL2's for every button and axis listed.
enum class GamepadButton : int {
  South = 0,
  East = 1,
  West = 2,
  North = 3,
  Back = 4,
  Guide = 5,
  Start = 6,
  LeftStick = 7,
  RightStick = 8,
  LeftShoulder = 9,
  RightShoulder = 10,
  DpadUp = 11,
  DpadDown = 12,
  DpadLeft = 13,
  DpadRight = 14,
  Touchpad = 20,
};

enum class GamepadAxis : int {
  LeftX = 0,
  LeftY = 1,
  RightX = 2,
  RightY = 3,
  LeftTrigger = 4,
  RightTrigger = 5,
};

enum class SensorType : int { Accel, Gyro };

enum class GamepadEventType {
  GamepadAdded,
  GamepadRemoved,
  TouchpadDown,
  TouchpadMotion,
  TouchpadUp,
  SensorUpdate,
  Other,  // any event the gamepad code does not handle
};

struct GamepadEvent {
  GamepadEventType type = GamepadEventType::Other;
  JoystickId which = 0;
  // Touchpad events: pad and finger index, normalised position 0..1.
  int touchpad = 0;
  int finger = 0;
  float x = 0.0f;
  float y = 0.0f;
  // Sensor events: gyroscope in rad/s, accelerometer in m/s²; time stamp in nanoseconds.
  SensorType sensor = SensorType::Accel;
  float data[3] = {0.0f, 0.0f, 0.0f};
  std::uint64_t sensorTimestampNs = 0;
};

// Stores a hint for SDL. "SDL_JOYSTICK_ENHANCED_REPORTS" turns on the full reports (motion,
// touchpad, effects) of PlayStation controllers.
void SetGamepadHint(const char* name, const char* value);

// Starts and stops SDL's gamepad subsystem (with its joystick and event parts); counted, so each
// successful init needs one quit. False with GamepadError() set on failure.
bool InitGamepadSubsystem();
void QuitGamepadSubsystem();
// Frees what SDL keeps for the calling thread (its error text); the last gamepad call of a thread
// that SDL did not create.
void EndGamepadThread();
std::string GamepadError();

// Takes the next event from SDL's queue, pumping the controllers when the queue is empty.
bool PollGamepadEvent(GamepadEvent* event);

// Ids of the attached controllers that SDL knows as gamepads, in SDL's order.
std::vector<JoystickId> GetGamepads();

// Null when the id is gone or the open fails.
Gamepad* OpenGamepad(JoystickId id);
void CloseGamepad(Gamepad* gamepad);
JoystickId GetGamepadID(Gamepad* gamepad);
// Null when SDL has no name for it.
const char* GetGamepadName(Gamepad* gamepad);
std::uint16_t GetGamepadVendor(Gamepad* gamepad);
std::uint16_t GetGamepadProduct(Gamepad* gamepad);
// 0 when the controller does not report one.
std::uint16_t GetGamepadFirmwareVersion(Gamepad* gamepad);

bool GamepadHasSensor(Gamepad* gamepad, SensorType type);
bool SetGamepadSensorEnabled(Gamepad* gamepad, SensorType type, bool enabled);

bool GetGamepadButton(Gamepad* gamepad, GamepadButton button);
// Sticks -32768..32767, triggers 0..32767.
std::int16_t GetGamepadAxis(Gamepad* gamepad, GamepadAxis axis);

// Hands a controller-specific effect block to the controller (for a PlayStation 5 controller the
// effect section of its output report).
bool SendGamepadEffect(Gamepad* gamepad, const void* data, int size);
// Runs the two motors (0..0xFFFF) for durationMs, after which SDL stops them.
bool RumbleGamepad(Gamepad* gamepad, std::uint16_t low, std::uint16_t high, std::uint32_t durationMs);

}  // namespace orvane::platform
