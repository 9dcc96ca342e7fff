// A message of the launcher page, as any script in the page can send it: refused or run as a
// command against the client's records, followed by the state push the page reads back.
#include <nlohmann/json.hpp>

#include "client/settings/settings_store.h"
#include "client/ui/web_commands.h"
#include "client/ui/web_state.h"
#include "fuzz/fuzz_support.h"

namespace {

// The records a session with one linked console and a selected game holds.
struct Records {
  orvane::Settings settings;
  orvane::ProfileData profile;
  orvane::CurrentGame currentGame;
  std::string pendingGame;
  bool gameProfileChanged = false;

  Records() {
    orvane::RegisteredConsole console;
    console.nickname = "Living room";
    console.mac = "a1b2c3d4e5f6";
    profile.consoles = {console};
    profile.psn.account_id = "AAAAAAAAAAA=";
    settings.consoles.selected = "a1b2c3d4e5f6";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  Records r;
  orvane::WebCommandHost host;
  host.settings = &r.settings;
  host.profile = &r.profile;
  host.currentGame = &r.currentGame;
  host.pendingGame = &r.pendingGame;
  host.gameProfileChanged = &r.gameProfileChanged;
  // Folders the commands may name; nothing is opened or written through the callbacks below.
  host.dataFolder = fuzz::ScratchFolder() / "data";
  host.exeFolder = fuzz::ScratchFolder() / "exe";
  host.hasSession = [] { return false; };
  host.sessionState = [] { return ove::SessionState::Idle; };
  host.saveConsoles = [] { return true; };
  host.onHotkey = [](std::uint32_t) { return false; };
  host.sessionLogFolder = [] { return fuzz::ScratchFolder() / "logs"; };
  host.lastSessionCsv = [] { return std::filesystem::path(); };
  host.overclockBusy = [] { return false; };
  host.usbControllerFound = [] { return true; };
  // The App hands in every operation; here they do nothing.
  host.setNotice = [](const std::string&, bool) {};
  host.saveSettings = [] {};
  host.applySettingsChange = [](const orvane::Settings&) {};
  host.forgetNetworkPath = [] {};
  host.startAutoTune = [] {};
  host.launchConsole = [](const std::string&, bool, const std::string&) {};
  host.cancelConnect = [] {};
  host.startPsnLogin = [] {};
  host.startPresenceLogin = [] {};
  host.startRegistration = [](const std::string&, std::uint32_t, std::uint32_t, std::uint32_t) {};
  host.cancelRegistration = [] {};
  host.testHaptics = [] {};
  host.toggleFullscreen = [] {};
  host.toggleMute = [] {};
  host.setAutostart = [](bool) {};
  host.openInShell = [](const std::filesystem::path&) {};
  host.openUrl = [](const std::string&) {};
  host.startUpdateCheck = [] {};
  host.downloadUpdate = [] {};
  host.openProductPage = [] {};
  host.startOverclockOp = [](orvane::usboc::Op, int) {};
  host.addRecentGame = [](const std::string&, const std::string&, bool, const std::string&) {};
  host.saveGameProfile = [] {};
  host.removeGameProfile = [](const std::string&) {};
  bool pushed = false;
  host.pushState = [&pushed] { pushed = true; };
  orvane::WebCommands commands(std::move(host));
  commands.OnWebMessage(std::string(fuzz::AsText(data, size)));
  if (pushed) {
    // What the commands left in the records must still make a state the page can read.
    orvane::WebStateInput in;
    in.settings = &r.settings;
    in.profile = &r.profile;
    bool profileChanged = false;
    (void)orvane::StateText(orvane::BuildWebState(in, profileChanged));
  }
  return 0;
}
