#pragma once

// The client's one central object. This is the part of App that the settings and profile store
// works with: the live settings, the data-file paths, the game-profile bookkeeping and the two
// ways of telling the user something (the in-stream toast and the status notice). The rest of
// App (window, engine, session, main loop) grows around it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/app/engine_client.h"
#include "client/app/main_window.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"
#include "platform/single_instance.h"

namespace orvane {

class GameDetector;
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

  // Saves profile to profilePath; on failure tells the user and returns false.
  bool SaveConsoles();

  // Game profiles and recent games; main thread only.
  void AddRecentGame(std::string name, std::string titleId, bool pickedManually, std::string imageUrl);
  void ApplyGameProfile();
  void SaveGameProfile();
  void RemoveGameProfile(const std::string& key);
  bool GameProfileChanged() const;
  // Writes settings.json with the general values for what a game profile in force has replaced.
  void SaveSettings();

  // Live settings: default until Init loads settings.json, then changed in place on the main thread.
  Settings settings;
  std::filesystem::path settingsPath;
  std::filesystem::path profilePath;
  ProfileData profile;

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
  // Game detection while it runs, null otherwise. Owned by the PSN side.
  GameDetector* gameDetector = nullptr;

  // In-stream toast.
  std::string toastTitle;
  std::string toastBody;
  double toastExpiry = 0.0;  // NowSeconds() until which the toast shows

  // Status notice.
  std::string noticeText;
  bool noticeIsError = false;

  // Run, start-up, main loop and shutdown; the window, the engine link and the bench parameters.
  // Runs the client on the calling (main) thread: 0 after a run, 1 when start-up failed.
  int Run();
  // Start-up in its fixed order; false after telling the user why.
  bool Init();
  // Teardown in its fixed order; accepts whatever Init left half-built.
  void Shutdown();
  // Bench mode from the command line: -1 a normal run, 0 plain, 1 "interp", 2 "extrap", 3 "quality".
  int benchMode = -1;
  double benchDuration = 10.0;    // seconds
  std::int64_t benchEnd = 0;      // counter ticks; the loop ends past it in bench mode
  // Held for the whole of a normal run; empty in bench mode. Released before the installer starts.
  platform::SingleInstance instanceLock;
  bool quitRequested = false;     // set once the installer has been started
  std::int64_t startTime = 0;     // counter ticks at the end of Init
  EngineClient engine;
  AppWindow window;
};

}  // namespace orvane
