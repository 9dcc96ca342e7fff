#pragma once

// The client's one central object. This is the part of App that the settings and profile store
// works with: the live settings, the data-file paths, the game-profile bookkeeping and the two
// ways of telling the user something (the in-stream toast and the status notice). The rest of
// App (window, engine, session, main loop) grows around it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/settings/settings.h"

namespace orvane {

class StreamSession;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows title and body as the in-stream toast until `seconds` from now.
  void ShowToast(std::string title, std::string body, double seconds);
  // Replaces the current status notice; an error notice is also logged at warn level.
  void SetNotice(std::string text, bool isError);

  // Monotonic clock of the toast expiry, in seconds.
  static double NowSeconds();

  // Live settings: default until Init loads settings.json, then changed in place on the main thread.
  Settings settings;
  std::filesystem::path settingsPath;
  std::filesystem::path profilePath;

  // Game-profile bookkeeping (see the game-profile code for how these move together).
  CurrentGame currentGame;
  std::uint64_t lastGameChange = 0;
  std::string appliedProfileKey;
  std::string activeProfileKey;
  bool reapplyProfile = false;
  GameProfile generalSettings;
  GameProfile generalSnapshot;
  std::string sessionConsoleMac;

  // The running stream session, null without one. Owned by the session start and stop code.
  StreamSession* session = nullptr;

  // In-stream toast.
  std::string toastTitle;
  std::string toastBody;
  double toastExpiry = 0.0;  // NowSeconds() until which the toast shows

  // Status notice.
  std::string noticeText;
  bool noticeIsError = false;
};

}  // namespace orvane
