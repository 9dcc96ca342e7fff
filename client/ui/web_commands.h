#pragma once

// The launcher page's commands: each page message is one JSON object with a text member "cmd".
// The commands change the client through the records and operations the App side hands in
// (`WebCommandHost`), refuse what must not run during a stream, and usually answer with a forced
// state push so that the page shows the outcome at once.
//
// The command table (kWebCommands in web_commands.cpp) is data: name, whether a stream refuses it,
// whether a forced push follows, and its handler. Operations the App side does not hand in yet are
// left empty; a command that needs one then changes nothing but still pushes.
//
// Main thread only, between frames.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/controllers/usboc_client.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"
#include "protocol/wire_values.h"

namespace orvane {

// The App's side of the commands.
struct WebCommandHost {
  Settings* settings = nullptr;
  ProfileData* profile = nullptr;
  CurrentGame* currentGame = nullptr;
  std::string* pendingGame = nullptr;
  bool* gameProfileChanged = nullptr;
  std::filesystem::path dataFolder;  // the settings file's folder
  std::filesystem::path exeFolder;

  std::function<bool()> hasSession;
  std::function<ove::SessionState()> sessionState;
  std::function<void(const std::string&, bool isError)> setNotice;
  std::function<void()> saveSettings;
  std::function<bool()> saveConsoles;
  std::function<bool(std::uint32_t packedKey)> onHotkey;
  std::function<void(const Settings& before)> applySettingsChange;
  std::function<void()> forgetNetworkPath;  // the launcher describes the path again on its next frame

  // Operations of App pieces that may not exist yet.
  std::function<void()> startAutoTune;
  std::function<void(const std::string& mac, bool remote, const std::string& game)> launchConsole;
  std::function<void()> cancelConnect;  // forgets the pending wake
  std::function<void()> startPsnLogin;
  std::function<void()> startPresenceLogin;
  std::function<void(const std::string& address, std::uint32_t target, std::uint32_t pin, std::uint32_t consolePin)>
      startRegistration;
  std::function<void()> cancelRegistration;
  std::function<void()> testHaptics;
  std::function<void()> toggleFullscreen;
  std::function<void()> toggleMute;
  std::function<void(bool on)> setAutostart;
  std::function<void(const std::filesystem::path& target)> openInShell;
  std::function<void(const std::string& url)> openUrl;
  std::function<void()> startUpdateCheck;
  std::function<void()> downloadUpdate;
  std::function<void()> openProductPage;
  std::function<std::filesystem::path()> sessionLogFolder;
  std::function<std::filesystem::path()> lastSessionCsv;  // empty when the last session wrote none
  std::function<bool()> overclockBusy;                    // a polling-rate job has not been taken yet
  std::function<bool()> usbControllerFound;               // the last USB status found a DualSense
  std::function<void(usboc::Op op, int hz)> startOverclockOp;
  std::function<void(const std::string& name, const std::string& titleId, bool pickedManually,
                     const std::string& imageUrl)>
      addRecentGame;
  std::function<void()> saveGameProfile;
  std::function<void(const std::string& key)> removeGameProfile;
  // The state push; force is always true from here.
  std::function<void()> pushState;

  // Where the flags the commands set live when the App keeps them itself; left null, the commands
  // keep them in their own members.
  bool* menuOpen = nullptr;
  bool* disconnectRequested = nullptr;
  bool* linkFinished = nullptr;
  bool* showSummary = nullptr;
};

// Page messages larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxPageMessageBytes = 1u << 20;
// Arrays and objects nested deeper than this are refused before they are parsed.
inline constexpr int kMaxPageMessageDepth = 64;

class WebCommands {
 public:
  explicit WebCommands(WebCommandHost host) : host(std::move(host)) {}

  // The page's message callback: refuses what is too large, too deep or not JSON, runs the command
  // and turns any error into "Launcher: message ignored ({})". Never throws.
  void OnWebMessage(const std::string& text);
  // One parsed command; throws the JSON library's type errors for a malformed message.
  void HandleWebCommand(const nlohmann::json& message);
  // The page's key callback: whether the key was taken from the page.
  bool OnWebKey(int vk, bool ctrl, bool alt, bool shift, const std::function<void(const std::string&)>& post);

  // The flags as the commands see them: the App's when the host points at them, else the members.
  bool& MenuOpen() { return host.menuOpen ? *host.menuOpen : menuOpen; }
  bool& DisconnectRequested() { return host.disconnectRequested ? *host.disconnectRequested : disconnectRequested; }
  bool& LinkFinished() { return host.linkFinished ? *host.linkFinished : linkFinished; }
  bool& ShowSummary() { return host.showSummary ? *host.showSummary : showSummary; }

  WebCommandHost host;
  bool menuOpen = false;
  bool keyCapture = false;
  bool disconnectRequested = false;
  bool linkFinished = false;
  bool showSummary = false;

  struct Row;  // one row of the command table

 private:
  void Push();
  void Notice(const std::string& text, bool isError);
};

// Readers that never throw: a missing or mistyped member reads as empty / false.
std::string JsonString(const nlohmann::json& message, const char* key);
bool JsonBool(const nlohmann::json& message, const char* key);
// The JSON pointers a preset sets: "/post/..." and five exact ones.
bool IsPresetControlledPath(const std::string& pointer);
// Removes every recent game whose normalised name equals `key`.
void ForgetRecentGame(std::vector<RecentGame>& recent, const std::string& key);

}  // namespace orvane
