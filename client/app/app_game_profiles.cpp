// The App side of game profiles: following the current game, applying and restoring profiles,
// the recent-games list and saving settings.json with the general values.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/psn/game_detector.h"
#include "client/settings/game_profiles.h"
#include "client/settings/log_text.h"
#include "client/settings/presets.h"
#include "client/settings/profile.h"
#include "client/settings/settings_store.h"

namespace orvane {
namespace {

constexpr double kToastSeconds = 4.0;
constexpr const char* kSettingsNotSaved = "Could not save your settings.";

std::int64_t NowUnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void App::AddRecentGame(std::string name, std::string titleId, bool pickedManually, std::string imageUrl) {
  std::string key = name.empty() ? std::string() : NormalizeGameName(name);
  currentGame = CurrentGame{key, name, titleId, pickedManually};
  if (name.empty()) return;

  // A game picked again without a picture keeps the one it had.
  if (imageUrl.empty()) {
    const auto& recent = settings.recentGames;
    const auto known = std::find_if(recent.begin(), recent.end(), [&](const RecentGame& g) {
      return !g.imageUrl.empty() && NormalizeGameName(g.name) == key;
    });
    if (known != recent.end()) imageUrl = known->imageUrl;
  }
  std::erase_if(settings.recentGames, [&](const RecentGame& g) { return NormalizeGameName(g.name) == key; });
  settings.recentGames.insert(settings.recentGames.begin(),
                              RecentGame{std::move(name), std::move(titleId), sessionConsoleMac,
                                         NowUnixSeconds(), std::move(imageUrl)});
  if (settings.recentGames.size() > kMaxRecentGames) settings.recentGames.resize(kMaxRecentGames);
}

void App::ApplyGameProfile() {
  if (gameDetector != nullptr) {
    // Presence tokens refreshed by the detector belong in profile.dat, but only for the account
    // that is signed in now.
    PsnAccount refreshed;
    if (gameDetector->TakeRefreshedAccount(refreshed) && refreshed.account_id == profile.psn.account_id) {
      profile.psn.presence_access_token = refreshed.presence_access_token;
      profile.psn.presence_refresh_token = refreshed.presence_refresh_token;
      profile.psn.presence_token_expiry = refreshed.presence_token_expiry;
      SaveConsoles();
    }

    if (session != nullptr) {
      std::uint64_t changes = 0;
      DetectedGame detected = gameDetector->CurrentGame(&changes);
      if (changes != lastGameChange) {
        lastGameChange = changes;
        // A detected game replaces even one picked by hand; "no game" only clears a detected one.
        if (!detected.titleName.empty() || !currentGame.pickedManually) {
          AddRecentGame(std::move(detected.titleName), std::move(detected.titleId), false,
                        std::move(detected.imageUrl));
        }
      }
    }
  }

  const std::string key = settings.gameProfiles && session != nullptr ? currentGame.key : std::string();
  if (key == appliedProfileKey && !reapplyProfile) return;
  appliedProfileKey = key;
  reapplyProfile = false;

  const auto found = key.empty() ? settings.games.end() : settings.games.find(key);
  if (found != settings.games.end()) {
    const GameProfile gameProfile = found->second;
    if (activeProfileKey.empty()) generalSettings = MakeGameProfile(settings);
    ApplyGameProfileToSettings(settings, gameProfile);
    activeProfileKey = key;
    ShowToast(gameProfile.name,
              "Saved settings applied  -  " + std::string(PresetDisplayName(settings.preset)), kToastSeconds);
    spdlog::info("Game profile applied: {}", LogText(gameProfile.name));
    return;
  }

  if (!activeProfileKey.empty()) {
    ApplyGameProfileToSettings(settings, generalSettings);
    activeProfileKey.clear();
    if (session != nullptr) {
      ShowToast(currentGame.name.empty() ? "No game running" : currentGame.name,
                "General settings  -  " + std::string(PresetDisplayName(settings.preset)), kToastSeconds);
    }
    spdlog::info("Game profile: back to the general settings");
  }
  generalSnapshot = MakeGameProfile(settings);
}

void App::SaveGameProfile() {
  if (currentGame.key.empty()) return;
  GameProfile gameProfile = MakeGameProfile(settings);
  gameProfile.name = currentGame.name;
  gameProfile.titleId = currentGame.titleId;
  settings.games[currentGame.key] = std::move(gameProfile);
  // The general values are those from before this game's settings were tuned.
  if (activeProfileKey.empty()) generalSettings = generalSnapshot;
  appliedProfileKey = currentGame.key;
  activeProfileKey = currentGame.key;
  SaveSettings();
  ShowToast(currentGame.name, "Settings saved for this game", kToastSeconds);
  spdlog::info("Game profile saved: {}", LogText(currentGame.name));
}

void App::RemoveGameProfile(const std::string& key) {
  // The key may be one of the map's own keys, which erasing frees.
  const std::string removed = key;
  settings.games.erase(removed);
  if (removed == currentGame.key) reapplyProfile = true;
  SaveSettings();
}

bool App::GameProfileChanged() const {
  const auto found = settings.games.find(currentGame.key);
  if (found == settings.games.end()) return false;
  return !SameProfileSettings(found->second, MakeGameProfile(settings));
}

bool App::SaveSettings() {
  // A bench run tunes the settings for its own measurement; they never reach the user's file.
  if (benchMode >= 0) {
    spdlog::info("Settings not saved: a bench run never saves the settings it changed");
    return false;
  }
  // The file there could not be read: saving over it could cost the user every setting in it.
  if (!settingsKept.empty()) {
    spdlog::warn("Settings not saved: {} is left as it was found at the start", LogText(settingsPath.string()));
    SetNotice(settingsKept, true);
    return false;
  }
  Settings onDisk = settings;
  if (!activeProfileKey.empty()) ApplyGameProfileToSettings(onDisk, generalSettings);
  // The details are in the log already.
  const SettingsSave result = WriteSettingsFile(onDisk, settingsPath, ReplaceFile);
  if (result == SettingsSave::kSaved) {
    savedSettings = settings;
    savedGeneralSettings = generalSettings;
    return true;
  }
  // A file that cannot be written keeps the live settings as they are; one too large for the
  // next start to read loses the change that made it so.
  if (result == SettingsSave::kTooLarge && savedSettings &&
      (settings != *savedSettings || generalSettings != savedGeneralSettings)) {
    settings = *savedSettings;
    generalSettings = savedGeneralSettings;
    spdlog::warn("Settings: the change that made them too large to save is undone");
  }
  SetNotice(kSettingsNotSaved, true);
  return false;
}

}  // namespace orvane
