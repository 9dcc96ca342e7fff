#pragma once

// Two sections of the compact menu: "Game" (the game being played, the games with saved
// settings, another name typed in, and game detection on or off) and "Controller feedback" (the
// DualSense haptics and adaptive-trigger settings, and why they may not reach the controller).

#include <cstdint>
#include <string>

#include "client/settings/settings.h"

namespace orvane {

struct GameFacts {
  CurrentGame game;
  std::string detectorStatus;  // GameDetector::StatusText
  int detectorState = 0;       // 3: sign-in needed
  bool presenceSignedIn = false;  // a presence refresh token is stored
  bool psnSignedIn = false;       // the account id is known
  bool signInBusy = false;        // the sign-in window is open or its task is outstanding
};

class GameSectionHost {
 public:
  virtual ~GameSectionHost() = default;
  virtual void AddRecentGame(const std::string& name, const std::string& titleId, bool pickedManually,
                             const std::string& imageUrl) = 0;
  virtual void StartPresenceLogin() = 0;
  // Forgets the presence tokens (saved at once) and stops game detection without waiting.
  virtual void TurnOffGameDetection() = 0;
};

inline constexpr std::size_t kTypedGameNameBytes = 96;

void DrawGamePicker(const Settings& settings, const GameFacts& facts, char (&typedName)[kTypedGameNameBytes],
                    GameSectionHost& host);

struct HapticsFacts {
  bool session = false;
  bool deviceOpen = false;
  std::string deviceName;
  int vibrationIntensity = 3;  // the console's; 0 = switched off there
  int triggerIntensity = 3;
};
// Returns true when a widget changed this frame; App then passes the values on.
bool DrawHapticsPanel(Settings& settings, const HapticsFacts& facts);
// "vibration", "trigger effects", "vibration and trigger effects"; empty when both are on.
std::string ConsoleFeedbackOff(int vibrationIntensity, int triggerIntensity);

// The polling-rate message shown while the elevated helper runs (op 2 is auto-tune).
const char* OverclockStartMessage(int op);

}  // namespace orvane
