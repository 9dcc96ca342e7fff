#include "platform/sdl_gamepad.h"

#include <SDL.h>

#include <cstring>

namespace orvane::platform {

namespace {

constexpr const char* kEnhancedReportsHint = "SDL_JOYSTICK_ENHANCED_REPORTS";

SDL_GameController* Native(Gamepad* gamepad) { return reinterpret_cast<SDL_GameController*>(gamepad); }

SDL_SensorType NativeSensor(SensorType type) {
  return type == SensorType::Gyro ? SDL_SENSOR_GYRO : SDL_SENSOR_ACCEL;
}

// SDL2's added event names a device index, which can shift as controllers come and go; the id of
// the device at that index right now is the best translation there is.
JoystickId IdOfDeviceIndex(int index) {
  SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
  return id < 0 ? 0 : static_cast<JoystickId>(id);
}

// The client's window and its gamepad input share SDL's one event queue but run on different
// threads: the input thread takes only the joystick and controller events (and never pumps the
// window system, which belongs to the window's thread), the window's thread takes everything else.
constexpr Uint32 kFirstGamepadEvent = SDL_JOYAXISMOTION;
constexpr Uint32 kLastGamepadEvent = SDL_FINGERDOWN - 1;

bool TakeGamepadEvent(SDL_Event* e) {
  return SDL_PeepEvents(e, 1, SDL_GETEVENT, kFirstGamepadEvent, kLastGamepadEvent) == 1;
}

}  // namespace

void SetGamepadHint(const char* name, const char* value) {
  if (std::strcmp(name, kEnhancedReportsHint) == 0) {
    // SDL2 ties the full reports of PlayStation controllers to its "rumble" hints: with them off it
    // leaves the controller in its simple report mode, without motion, touchpad or effects.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS4_RUMBLE, value);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, value);
    return;
  }
  SDL_SetHint(name, value);
}

bool InitGamepadSubsystem() { return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0; }

void QuitGamepadSubsystem() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

void EndGamepadThread() { SDL_TLSCleanup(); }

std::string GamepadError() { return SDL_GetError(); }

bool PollGamepadEvent(GamepadEvent* event) {
  SDL_Event e;
  if (!TakeGamepadEvent(&e)) {
    // Finds added and removed controllers and reads the open ones, queueing their events.
    SDL_GameControllerUpdate();
    if (!TakeGamepadEvent(&e)) return false;
  }
  *event = GamepadEvent{};
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED:
      event->type = GamepadEventType::GamepadAdded;
      event->which = IdOfDeviceIndex(e.cdevice.which);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      event->type = GamepadEventType::GamepadRemoved;
      event->which = static_cast<JoystickId>(e.cdevice.which);
      break;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
      event->type = e.type == SDL_CONTROLLERTOUCHPADDOWN     ? GamepadEventType::TouchpadDown
                    : e.type == SDL_CONTROLLERTOUCHPADMOTION ? GamepadEventType::TouchpadMotion
                                                             : GamepadEventType::TouchpadUp;
      event->which = static_cast<JoystickId>(e.ctouchpad.which);
      event->touchpad = e.ctouchpad.touchpad;
      event->finger = e.ctouchpad.finger;
      event->x = e.ctouchpad.x;
      event->y = e.ctouchpad.y;
      break;
    case SDL_CONTROLLERSENSORUPDATE:
      event->type = GamepadEventType::SensorUpdate;
      event->which = static_cast<JoystickId>(e.csensor.which);
      event->sensor = e.csensor.sensor == SDL_SENSOR_GYRO ? SensorType::Gyro : SensorType::Accel;
      if (e.csensor.sensor != SDL_SENSOR_GYRO && e.csensor.sensor != SDL_SENSOR_ACCEL) {
        event->type = GamepadEventType::Other;  // the left and right Joy-Con halves' own sensors
      }
      std::memcpy(event->data, e.csensor.data, sizeof event->data);
      event->sensorTimestampNs = e.csensor.timestamp_us * 1000u;
      break;
    default:
      event->type = GamepadEventType::Other;
      break;
  }
  return true;
}

std::vector<JoystickId> GetGamepads() {
  std::vector<JoystickId> ids;
  int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (SDL_IsGameController(index) == SDL_TRUE) ids.push_back(IdOfDeviceIndex(index));
  }
  return ids;
}

Gamepad* OpenGamepad(JoystickId id) {
  int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (SDL_JoystickGetDeviceInstanceID(index) == static_cast<SDL_JoystickID>(id)) {
      if (SDL_IsGameController(index) != SDL_TRUE) {
        SDL_SetError("joystick %u is not a gamepad", id);
        return nullptr;
      }
      return reinterpret_cast<Gamepad*>(SDL_GameControllerOpen(index));
    }
  }
  SDL_SetError("no joystick with id %u", id);
  return nullptr;
}

void CloseGamepad(Gamepad* gamepad) {
  if (gamepad != nullptr) SDL_GameControllerClose(Native(gamepad));
}

JoystickId GetGamepadID(Gamepad* gamepad) {
  SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(Native(gamepad)));
  return id < 0 ? 0 : static_cast<JoystickId>(id);
}

const char* GetGamepadName(Gamepad* gamepad) { return SDL_GameControllerName(Native(gamepad)); }

std::uint16_t GetGamepadVendor(Gamepad* gamepad) { return SDL_GameControllerGetVendor(Native(gamepad)); }

std::uint16_t GetGamepadProduct(Gamepad* gamepad) { return SDL_GameControllerGetProduct(Native(gamepad)); }

std::uint16_t GetGamepadFirmwareVersion(Gamepad* gamepad) {
  return SDL_GameControllerGetFirmwareVersion(Native(gamepad));
}

bool GamepadHasSensor(Gamepad* gamepad, SensorType type) {
  return SDL_GameControllerHasSensor(Native(gamepad), NativeSensor(type)) == SDL_TRUE;
}

bool SetGamepadSensorEnabled(Gamepad* gamepad, SensorType type, bool enabled) {
  return SDL_GameControllerSetSensorEnabled(Native(gamepad), NativeSensor(type),
                                            enabled ? SDL_TRUE : SDL_FALSE) == 0;
}

bool GetGamepadButton(Gamepad* gamepad, GamepadButton button) {
  return SDL_GameControllerGetButton(Native(gamepad), static_cast<SDL_GameControllerButton>(button)) != 0;
}

std::int16_t GetGamepadAxis(Gamepad* gamepad, GamepadAxis axis) {
  return SDL_GameControllerGetAxis(Native(gamepad), static_cast<SDL_GameControllerAxis>(axis));
}

bool SendGamepadEffect(Gamepad* gamepad, const void* data, int size) {
  return SDL_GameControllerSendEffect(Native(gamepad), data, size) == 0;
}

bool RumbleGamepad(Gamepad* gamepad, std::uint16_t low, std::uint16_t high, std::uint32_t durationMs) {
  return SDL_GameControllerRumble(Native(gamepad), low, high, durationMs) == 0;
}

}  // namespace orvane::platform
