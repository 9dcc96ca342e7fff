// Stands in for App in the overlay's tests: holds the state and settings the screens use and
// records what they ask of App.
#pragma once

#include <string>
#include <vector>

#include "client/overlay/game_sections.h"
#include "client/overlay/picture_panel.h"
#include "client/overlay/stream_menu.h"
#include "client/overlay/stream_screens.h"
#include "client/settings/presets.h"

namespace overlaytest {

using namespace orvane;

// Only the name and title id are set; every other field keeps its default.
inline GameProfile Profile(std::string name, std::string titleId) {
  GameProfile p;
  p.name = std::move(name);
  p.titleId = std::move(titleId);
  return p;
}

// Plays all three host roles. The Draw calls run the real overlay drawing code on this object's
// own fields, and the action calls only record what was asked.
struct FakeApp : StreamScreenHost, StreamMenuHost, GameSectionHost {
  Settings settings;
  StreamScreenState state;
  StreamMenuFacts menuFacts;
  PictureFacts pictureFacts;
  GameFacts gameFacts;
  HapticsFacts hapticsFacts;
  // Starts zeroed, so the picker's typed name begins empty.
  char typedGame[kTypedGameNameBytes] = {};
  bool vsrCheckRequested = false;
  bool feedbackChanged = false;
  // A fixed clock; a test moves time by assigning to this field.
  double now = 100;
  bool webMenu = false;
  std::vector<std::string> pins, flashes, urls, folders, addedGames;
  int disconnects = 0, fullscreenToggles = 0, presenceLogins = 0, detectionOffs = 0;
  std::vector<Preset> selected;

  double Now() override { return now; }
  void SendLoginPin(const std::string& pin) override { pins.push_back(pin); }
  void Disconnect() override { ++disconnects; }
  // Only the text is kept; the duration is dropped.
  void FlashMessage(std::string text, double) override { flashes.push_back(std::move(text)); }
  bool UseWebMenu() override { return webMenu; }
  // Passing *this makes the menu's requests come back to this fake, where they are recorded.
  bool DrawStreamMenu() override { return orvane::DrawStreamMenu(settings, state.menuOpen, menuFacts, *this); }
  void OpenUrl(const std::string& url) override { urls.push_back(url); }
  void OpenFolder(const std::string& path) override { folders.push_back(path); }
  void SelectPreset(Preset p) override {
    selected.push_back(p);
    // The preset is also applied, so a test sees the settings change as the real app would make
    // it.
    ApplyPreset(settings, p);
  }
  void ToggleFullscreen() override { ++fullscreenToggles; }
  // Profiles never report a change, and saving and removing do nothing.
  bool GameProfileChanged() override { return false; }
  void SaveGameProfile() override {}
  void RemoveGameProfile(const std::string&) override {}
  void DrawUpscalerPanel() override { DrawPicturePanel(settings, pictureFacts, vsrCheckRequested, state.compareRaw); }
  void DrawGamePicker() override { orvane::DrawGamePicker(settings, gameFacts, typedGame, *this); }
  // The |= keeps the flag true after any frame reports a change, until the test resets it.
  void DrawHapticsPanel() override { feedbackChanged |= orvane::DrawHapticsPanel(settings, hapticsFacts); }
  // The auto-tune panel draws nothing in these tests.
  void DrawAutoTunePanel() override {}
  void AddRecentGame(const std::string& name, const std::string&, bool, const std::string&) override {
    addedGames.push_back(name);
  }
  void StartPresenceLogin() override { ++presenceLogins; }
  void TurnOffGameDetection() override { ++detectionOffs; }
};

}  // namespace overlaytest
