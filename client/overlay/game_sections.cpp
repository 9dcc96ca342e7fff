/*
 * Draws the compact menu's Game and Controller feedback sections from snapshots of facts. Game
 * choices go back through GameSectionHost, while feedback settings are edited in Settings in place
 * and reported by a changed flag. Every text from outside is passed through DisplayText or
 * LabelText before drawing. The typed game name lives in a fixed buffer owned by the caller, which
 * keeps it between frames and clears it once it is used.
 */
#include "client/overlay/game_sections.h"

#include <imgui.h>

#include <cmath>
#include <cstring>

#include "client/overlay/display_text.h"
#include "client/overlay/overlay_widgets.h"
#include "client/settings/settings_store.h"

namespace orvane {
namespace {

void DrawGameDetectionPanel(const GameFacts& f, GameSectionHost& host) {
  // Detection counts as on when presence tokens are stored and the detector is not asking for a
  // sign-in (state 3); in that case only a Turn off button is offered.
  if (f.presenceSignedIn && f.detectorState != 3) {
    overlayui::TextDisabled("Game detection: on (reads your PSN \"now playing\" status).");
    ImGui::SameLine();
    if (ImGui::SmallButton("Turn off")) host.TurnOffGameDetection();
    return;
  }
  ImGui::BeginDisabled(f.signInBusy || !f.psnSignedIn);
  // The "###detect" suffix keeps one widget ID while the visible label switches between its two
  // texts.
  if (ImGui::Button(f.signInBusy ? "Signing in...###detect" : "Enable game detection (one-time PSN sign-in)###detect")) {
    host.StartPresenceLogin();
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  overlayui::TextDisabled("(lets Quillon read your \"now playing\" status)");
}

}  // namespace

void DrawGamePicker(const Settings& settings, const GameFacts& f, char (&typed)[kTypedGameNameBytes],
                    GameSectionHost& host) {
  if (!f.game.name.empty()) {
    overlayui::Text(DisplayText(f.game.name, 120) + (f.game.pickedManually ? "  (picked manually)" : ""));
  } else {
    overlayui::TextDisabled("Not detected (" + DisplayText(f.detectorStatus, 120) + ")");
  }
  DrawGameDetectionPanel(f, host);
  for (const auto& [key, profile] : settings.games) {
    // IDs come from the profile key, so two profiles with the same shown name stay distinct
    // widgets.
    ImGui::PushID(key.c_str());
    const std::string label = LabelText(profile.name, 120);
    // Picking a saved game passes its name and title id as a manual pick with no image.
    if (ImGui::Selectable(label.c_str(), key == f.game.key)) host.AddRecentGame(profile.name, profile.titleId, true, {});
    ImGui::PopID();
  }
  ImGui::SetNextItemWidth(220);
  ImGui::InputTextWithHint("##gamename", "other game name", typed, kTypedGameNameBytes);
  ImGui::SameLine();
  // strnlen stops at the buffer size, so a buffer without a terminator still yields at most 96
  // bytes.
  const std::string name(typed, strnlen(typed, kTypedGameNameBytes));
  ImGui::BeginDisabled(NormalizeGameName(name).empty());
  // A name that normalizes to empty is never added.
  if (ImGui::Button("Use") && !NormalizeGameName(name).empty()) {
    host.AddRecentGame(name, {}, true, {});
    // Clears the whole buffer so the field shows its hint again on the next frame.
    std::memset(typed, 0, kTypedGameNameBytes);
  }
  ImGui::EndDisabled();
}

std::string ConsoleFeedbackOff(int vibration, int triggers) {
  // An intensity of exactly 0 counts as off; any other value counts as on.
  if (vibration == 0 && triggers == 0) return "vibration and trigger effects";
  if (triggers == 0) return "trigger effects";
  if (vibration == 0) return "vibration";
  return {};
}

bool DrawHapticsPanel(Settings& settings, const HapticsFacts& f) {
  InputSettings& in = settings.input;
  bool changed = ImGui::Checkbox("Haptic feedback (PS5 games)", &in.haptics);
  if (in.haptics) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(160);
    // The slider works in whole percent from 0 to 200: a strength of 1.25 shows as 125 and is
    // stored back as 1.25.
    int strength = static_cast<int>(std::lround(in.hapticsStrength * 100.0f));
    if (ImGui::SliderInt("Strength", &strength, 0, 200, "%d%%")) {
      in.hapticsStrength = strength / 100.0f;
      changed = true;
    }
  }
  // |= still calls each checkbox after changed is already true, where || would skip drawing it.
  changed |= ImGui::Checkbox("Adaptive triggers", &in.adaptiveTriggers);
  changed |= ImGui::Checkbox("Rumble instead when haptics can't play (Bluetooth / other controllers)",
                             &in.hapticsRumbleFallback);
  // Without a session, only the cable note is shown; the device line and the console warning are
  // skipped.
  if (!f.session) {
    overlayui::TextDisabled("Full haptics need the DualSense on a USB cable; over Bluetooth games still rumble.");
    return changed;
  }
  if (f.deviceOpen) {
    overlayui::TextDisabled("Haptics: playing on '" + DisplayText(f.deviceName, 120) + "'.");
  } else if (in.haptics) {
    overlayui::TextDisabled(std::string("Haptics: no DualSense audio device (Bluetooth?) - ") +
                            (in.hapticsRumbleFallback ? "using rumble instead" : "off") + ".");
  }
  const std::string off = ConsoleFeedbackOff(f.vibrationIntensity, f.triggerIntensity);
  if (!off.empty()) {
    overlayui::TextColoured(overlayui::kWarning,
                            "The PS5 has " + off + " turned off (PS5 Settings > Accessories > Controllers).");
  }
  return changed;
}

const char* OverclockStartMessage(int op) {
  // Every op other than 2 gets the plain apply message.
  return op == 2 ? "Auto-tuning... approve the admin prompt; the controller will reconnect a few times (about 20 s)."
                 : "Applying... approve the admin prompt; the controller will reconnect.";
}

}  // namespace orvane
