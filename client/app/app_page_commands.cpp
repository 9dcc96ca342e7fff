// [SECTION] What the launcher page's commands do in the App: starting connections, linking, the
// sign-ins, settings changes reaching their owners, sound, window, autostart, the update jobs, the
// polling-rate helper, and opening the client's own folders and web pages.
//
// The command table itself (client/ui/web_commands.cpp) reads and checks the page's fields; nothing
// here builds a path, an address or a command line from page text. Main thread only.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <system_error>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/controllers/usboc_helper.h"
#include "client/settings/autostart.h"
#include "client/settings/log_text.h"
#include "platform/data_folder.h"
#include "platform/shell_open.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// How long xdg-open has to say that it found no program for what it was given.
constexpr int kOpenerVerdictMs = 3000;

// LaunchConsole uses this to match a discovered console's host id against the MAC it was given,
// with letter case not mattering.
bool SameIdIgnoringCase(const std::string& a, const std::string& b) { return LowerMove(a) == LowerMove(b); }

bool Running(const std::future<App::RemotePrep>& task) {
  // A task that was never started or has already finished counts as not running. wait_for with
  // zero seconds only polls and never blocks.
  return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Whether `path` is `root` itself or lies inside it; both already made canonical.
bool Within(const fs::path& path, const fs::path& root) {
  // Canonical yields an empty path on error. An empty root therefore admits nothing rather than
  // everything.
  if (root.empty()) return false;
  auto p = path.begin();
  // Compares whole path components, not characters. With root /a/b, the path /a/b/c passes, while
  // /a fails because the path runs out first. /a/bc also fails, because "bc" is not "b", although
  // a string prefix check would have let it through.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path Canonical(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  // An empty result stands for failure, and OpenOwnPath refuses an empty wanted path.
  return error ? fs::path() : result;
}

void TestHaptics(App& app) {
  // If the test cannot start, no notice is shown. The error flag is set only when no gamepad is
  // connected at all.
  if (!app.haptics.StartTest()) return;
  const bool pad = app.gamepad.connected();
  if (app.haptics.isOpen()) {
    app.SetNotice("Test sent to the controller: left side, then right.", false);
  } else if (pad && app.settings.input.hapticsRumbleFallback) {
    app.SetNotice("No DualSense on USB found: tested with plain rumble instead.", false);
  } else {
    app.SetNotice("No controller found for haptics. Plug the DualSense in with a USB cable.", !pad);
  }
}

}  // namespace

void App::WirePageCommands() {
  // Every pointer and lambda here refers to this App. The command table reaches App state only
  // through them, so each must stay valid as long as the table is used.
  WebCommandHost& host = pageCommands.host;
  host.settings = &settings;
  host.profile = &profile;
  host.currentGame = &currentGame;
  host.pendingGame = &requestedGame;  // the game Connect picks the saved profile by
  host.gameProfileChanged = &reapplyProfile;
  host.exeFolder = usboc::ExeFolder();
  host.menuOpen = &streamMenuOpen;
  host.disconnectRequested = &disconnectRequested;
  host.linkFinished = &tasks.linkFinished;
  host.showSummary = &showSummary;

  host.hasSession = [this] { return session != nullptr; };
  host.sessionState = [this] { return session ? session->state() : ove::SessionState::Idle; };
  host.setNotice = [this](const std::string& text, bool isError) { SetNotice(text, isError); };
  host.saveSettings = [this] { SaveSettings(); };
  host.saveConsoles = [this] { return SaveConsoles(); };
  host.applySettingsChange = [this](const Settings& before) { ApplySettingsChange(before); };
  host.forgetNetworkPath = [this] { lastPathTime = 0.0; };
  host.launchConsole = [this](const std::string& mac, bool remote, const std::string& game) {
    LaunchConsole(mac, remote, game);
  };
  // Cancelling drops both the pending wake and the game waiting to start.
  host.cancelConnect = [this] {
    pendingWake.reset();
    pendingGame.clear();
  };
  host.startPsnLogin = [this] { StartPsnLogin(); };
  host.startPresenceLogin = [this] { StartPresenceLogin(); };
  host.startRegistration = [this](const std::string& address, std::uint32_t target, std::uint32_t pin,
                                  std::uint32_t consolePin) {
    registration.Start(engine, address, target, profile.psn.account_id, pin, consolePin);
  };
  host.cancelRegistration = [this] { registration.Cancel(); };
  host.testHaptics = [this] { TestHaptics(*this); };
  host.toggleFullscreen = [this] { ToggleFullscreen(); };
  host.toggleMute = [this] { ToggleMute(); };
  host.onHotkey = [this](std::uint32_t code) { return OnHotkey(code); };
  host.startAutoTune = [this] { StartAutoTune(); };
  host.setAutostart = [](bool on) { SetAutostart(on); };
  host.openInShell = [this](const fs::path& target) { OpenOwnPath(target); };
  host.openUrl = [this](const std::string& url) { OpenWebPage(url); };
  host.startUpdateCheck = [this] { StartUpdateCheck(); };
  host.downloadUpdate = [this] { DownloadUpdate(); };
  host.openProductPage = [this] { OpenProductPage(); };
  host.sessionLogFolder = [] { return SessionLogFolder(); };
  host.lastSessionCsv = [this] { return lastSummary.csvPath; };
  host.overclockBusy = [this] { return tasks.pollingRateJob.valid(); };
  host.usbControllerFound = [this] { return tasks.usbStatus.controllerFound; };
  host.startOverclockOp = [this](usboc::Op op, int hz) { StartOverclockOp(op, hz); };
  host.addRecentGame = [this](const std::string& name, const std::string& titleId, bool pickedManually,
                              const std::string& imageUrl) { AddRecentGame(name, titleId, pickedManually, imageUrl); };
  host.saveGameProfile = [this] { SaveGameProfile(); };
  host.removeGameProfile = [this](const std::string& key) { RemoveGameProfile(key); };
  host.pushState = [this] { PushWebState(true); };
}

void App::LaunchConsole(const std::string& mac, bool remote, const std::string& game) {
  // Does nothing while a session, a wake or an internet preparation is under way, so a second
  // launch cannot start in parallel.
  if (session || pendingWake || Running(internetPrep)) return;
  const RegisteredConsole* found = profile.FindConsole(mac);
  if (found == nullptr) {
    SetNotice("That console isn't linked yet - link it first.", true);
    return;
  }
  // Copied, so the connect and wake calls below do not rely on the profile's console list staying
  // unchanged.
  const RegisteredConsole console = *found;
  requestedGame = game;
  pendingGame = game;
  if (remote) {
    ConnectOverInternet(console);
    return;
  }
  // On the local network, a discovered Ready console is connected directly, and a discovered
  // console in any other state is woken at its discovered address. A console not discovered is
  // woken at the last address it was seen at.
  for (const DiscoveredConsole& discovered : discovery.Consoles()) {
    if (!SameIdIgnoringCase(discovered.host_id, mac)) continue;
    if (discovered.state == ove::ConsoleState::Ready) {
      Connect(console, discovered.address, nullptr);
    } else {
      WakeConsole(console, discovered.address);
    }
    return;
  }
  WakeConsole(console, console.last_host);
}

void App::ApplySettingsChange(const Settings& before) {
  // Each owner is reapplied only when its settings differ from `before`. Feedback and volume are
  // applied every time.
  if (settings.ui.accent != before.ui.accent || settings.ui.background != before.ui.background ||
      settings.ui.theme != before.ui.theme) {
    ApplyUiTheme();
  }
  if (settings.input.directHid != before.input.directHid) gamepad.SetDirectHid(settings.input.directHid);
  if (settings.input.analogSendLimitHz != before.input.analogSendLimitHz) {
    gamepad.SetAnalogSendLimit(settings.input.analogSendLimitHz);
  }
  ApplyFeedbackSettings();
  // Window mode is applied only during a session.
  if (session && settings.display.windowMode != before.display.windowMode) {
    window.SetFullscreen(settings.display.windowMode == WindowMode::Borderless);
  }
  ApplyVolume();
}

bool App::OpenOwnPath(const fs::path& target) {
  // Only what the client itself keeps: anything in its data folder, and its licence file.
  const fs::path wanted = Canonical(target);
  // The data folder is the folder holding the settings file.
  fs::path dataFolder = Canonical(settingsPath.parent_path());
  const bool allowed = !wanted.empty() && (Within(wanted, dataFolder) ||
                                           wanted == Canonical(usboc::ExeFolder() / "LICENSE.txt"));
  // Returns false only when the path is refused. An allowed path that does not exist still returns
  // true, after showing a notice.
  if (!allowed) {
    spdlog::warn("Launcher: not opening {} (not one of Quillon's own files)", LogText(target.string()));
    return false;
  }
  std::error_code error;
  if (!fs::exists(wanted, error)) {
    SetNotice("Could not open " + wanted.string() + ": it is not there.", true);
    return true;
  }
  StartOpener(wanted.string(), "Could not open " + wanted.string() + " here: no program on this PC opened it.");
  return true;
}

void App::StartOpener(const std::string& target, std::string failedText) {
  // xdg-open tells soon whether it found a program; waiting for that is kept off the frame loop.
  try {
    // Each opener keeps its failure text beside its task, so the verdict can be reported once the
    // task finishes.
    tasks.openers.push_back(
        {std::async(std::launch::async, [target] { return platform::OpenAndConfirm(target, kOpenerVerdictMs); }),
         std::move(failedText)});
  } catch (const std::system_error&) {
    // No thread for the wait: open without a verdict.
    if (!platform::OpenInBrowser(target)) SetNotice(failedText, true);
  }
}

bool App::OpenWebPage(const std::string& url) {
  const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
    return std::iscntrl(static_cast<unsigned char>(c)) || c == ' ';
  });
  if (!web || !plain) {
    spdlog::warn("Launcher: not opening {} (not a web address)", LogText(url));
    return false;
  }
  StartOpener(url, "Could not open " + url + " here: no browser on this PC opened it.");
  return true;
}

}  // namespace orvane
