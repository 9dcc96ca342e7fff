#pragma once

// The App's side of the launcher page outside and inside a stream: which page (if any) a frame
// uses, the launcher frame and the in-stream menu frame (page creation, theme and background,
// resize, background work, the network-path description, the state push and the idle wait).
// The App hands in its records and operations through `LauncherFrameHost`; nothing here reaches
// into the App. Main thread only, once per frame.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/psn/discovered_console.h"
#include "client/psn/network_path.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"
#include "client/settings/ui_theme.h"
#include "client/ui/web_commands.h"
#include "client/ui/web_state.h"
#include "client/ui/web_ui.h"

namespace orvane {

// The launcher frame describes the network path at most this often.
inline constexpr double kNetPathIntervalSeconds = 5.0;
// The launcher frame waits this long for window input while the page shows.
inline constexpr int kLauncherIdleWaitMs = 50;
// What the launcher's window says while its page has not painted yet.
inline constexpr const char* kLauncherLoadingText = "Starting the launcher...";

struct LauncherFrameHost {
  WebUi* page = nullptr;
  platform::NativeWindow* hostWindow = nullptr;
  std::filesystem::path uiFolder;  // the executable's folder plus "ui"
  WebStatePush* push = nullptr;    // its lastStateText is emptied whenever a page is created
  WebCommands* commands = nullptr; // the page's messages and keys; holds the key-capture flag
  const Settings* settings = nullptr;
  const ProfileData* profile = nullptr;

  std::function<UiTheme()> theme;
  std::function<void(bool dark, const RgbColor& background)> setCaptionStyle;
  std::function<void()> updateEffects;               // starts and collects effect compiles
  std::function<bool(int& width, int& height)> takeResize;
  std::function<void(int width, int height)> resizePresenter;
  std::function<void()> lowLatencyOff;
  std::function<void()> pollBackgroundTasks;
  std::function<void()> checkWake;
  std::function<void()> applyGameProfile;
  std::function<bool()> hasSession;
  std::function<double()> now;  // seconds
  std::function<std::vector<DiscoveredConsole>()> discovered;
  std::function<NetPathInfo(const std::string& address)> describeNetworkPath;
  NetPathInfo* netPath = nullptr;
  double* lastPathTime = nullptr;  // seconds; 0 forces a new description
  std::function<void(int timeoutMs)> waitForInput;
  // A frame of the plain background while the browser starts, so the window is not blank, with
  // `text` (when not empty) in its middle while the page is on its way.
  std::function<void(const RgbColor& background, std::string_view text)> drawPlainFrame;
};

// No stream session, no bench run, and the page has not failed.
bool UseWebLauncher(bool hasSession, int benchMode, bool pageFailed);
// A session or a bench run, the menu wanted, the full menu chosen, and the page has not failed.
bool UseWebMenu(bool hasSession, int benchMode, bool menuOpen, const std::string& streamMenu, bool pageFailed);

// The console the launcher would connect to: the first linked console found on the network,
// replaced by the selected one when it is also linked and found; else the last address of the
// first linked console; empty when there is none.
std::string LauncherConsoleAddress(const std::vector<DiscoveredConsole>& discovered, const ProfileData& profile,
                                   const std::string& selected);

// Creates the page when it has no window: empties the last state text, clears key capture and
// hands page messages and keys to the commands.
void CreatePageIfNeeded(LauncherFrameHost& host);
void WebLauncherFrame(LauncherFrameHost& host);
void WebMenuFrame(LauncherFrameHost& host);

}  // namespace orvane
