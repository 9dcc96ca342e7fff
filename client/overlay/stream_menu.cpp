/*
 * Draws the compact in-stream menu window. It has preset buttons, the per-game profile row, stream
 * controls (stats overlay, volume, mute, disconnect, fullscreen, full menu), then collapsible
 * sections whose contents come from `StreamMenuHost`. Simple controls write `settings` directly,
 * while actions that reach beyond the settings go through host calls. The picture section
 * snapshots the picture settings before the host draws its panel, and switches the preset to
 * Custom when anything moved. The disconnect press is returned to the caller instead of being
 * acted on here.
 */
#include "client/overlay/stream_menu.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "client/overlay/display_text.h"
#include "client/overlay/hotkeys.h"
#include "client/overlay/overlay_widgets.h"
#include "client/overlay/screen_texts.h"
#include "client/settings/presets.h"

namespace orvane {
namespace {

// Gives collapsing headers the frame colours. All three pushes are popped right after the header,
// keeping the style stack balanced whatever it returns.
bool Section(const char* title) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushStyleColor(ImGuiCol_Header, style.Colors[ImGuiCol_FrameBg]);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, style.Colors[ImGuiCol_FrameBgHovered]);
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, style.Colors[ImGuiCol_FrameBgActive]);
  const bool open = ImGui::CollapsingHeader(title);
  ImGui::PopStyleColor(3);
  return open;
}

}  // namespace

bool PictureSettingsDiffer(const PostSettings& post, JitterMode jitter, const Settings& now) {
  // Floats compare exactly: only a widget that moved changes them.
  return now.stream.jitter != jitter || !(now.post == post);
}

bool DrawStreamMenu(Settings& settings, bool& menuOpen, const StreamMenuFacts& facts, StreamMenuHost& host) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Placed 24 pixels from the top-right of the work area when it appears, with pivot (1, 0)
  // anchoring its right edge there; after that the user can move it.
  ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x - 24, vp->WorkPos.y + 24}, ImGuiCond_Appearing, {1.0f, 0.0f});
  ImGui::SetNextWindowSize({600, 0}, ImGuiCond_Always);
  // Fixed 600-pixel width. Height fits the content up to the work area minus 48, so a long menu
  // scrolls instead of running off-screen.
  ImGui::SetNextWindowSizeConstraints({600, 0}, {600, std::max(vp->WorkSize.y - 48, 0.0f)});
  ImGui::SetNextWindowBgAlpha(0.93f);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_NoSavedSettings;
  static_assert(kFlags == 290);
  // ImGui needs End even when Begin reports the window collapsed or hidden, so both paths call it.
  if (!ImGui::Begin("Quillon###streammenu", &menuOpen, kFlags)) {
    ImGui::End();
    return false;
  }
  ImGui::PushTextWrapPos(0.0f);
  const Rgba accent = overlayui::Accent();
  const Rgba lightAccent = MixTowardsWhite(accent, 0.5f);
  const Rgba onAccent = TextOnAccent(accent);
  const HotkeySettings& keys = settings.hotkeys;

  overlayui::SeparatorText("Mode");
  const ImGuiStyle& style = ImGui::GetStyle();
  // Five buttons share the row, so the width subtracts four item gaps before dividing by 5.
  const float w = (ImGui::GetContentRegionAvail().x - 4 * style.ItemSpacing.x) / 5;
  const HotkeySlot presetSlots[] = {HotkeySlot::Turbo, HotkeySlot::Competitive, HotkeySlot::Balanced,
                                    HotkeySlot::Story, HotkeySlot::Smooth};
  for (int p = 0; p < 5; ++p) {
    if (p > 0) ImGui::SameLine();
    // Relies on presets 0 to 4 being the five modes in the same order as `presetSlots`, whose
    // entries give each button's hotkey.
    const auto preset = static_cast<Preset>(p);
    const bool current = settings.preset == preset;
    if (current) {
      ImGui::PushStyleColor(ImGuiCol_Button, overlayui::ToImVec4(accent));
      ImGui::PushStyleColor(ImGuiCol_Text, overlayui::ToImVec4(onAccent));
    }
    const std::string label(PresetDisplayName(preset));
    if (ImGui::Button(label.c_str(), {w, 38}) && !current) host.SelectPreset(preset);
    // `current` was taken before the click, so the pop matches the push even when SelectPreset
    // changes `settings.preset`.
    if (current) ImGui::PopStyleColor(2);
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      overlayui::Text(std::string(PresetDescription(preset, facts.rtxUsable)) +
                      HotkeyHint(SlotOf(keys, presetSlots[p])));
      ImGui::EndTooltip();
    }
  }
  overlayui::TextDisabled(PresetLine(settings.preset, facts.rtxUsable));

  if (settings.gameProfiles && !facts.game.key.empty()) {
    const bool saved = settings.games.count(facts.game.key) != 0;
    const std::string name = DisplayText(facts.game.name, 80);
    // An unchanged saved profile shows a note; a new or changed one shows the save button.
    if (saved && !host.GameProfileChanged()) {
      overlayui::TextColoured(lightAccent, "Saved for " + name + ": applied whenever it starts.");
    } else {
      const std::string label = (saved ? "Save changes for " : "Save these settings for ") + LabelText(name) +
                                "###savegame";
      if (ImGui::Button(label.c_str())) host.SaveGameProfile();
    }
    if (saved) {
      ImGui::SameLine();
      if (ImGui::SmallButton("Remove")) host.RemoveGameProfile(facts.game.key);
    }
  }

  overlayui::SeparatorText("Stream");
  ImGui::SetNextItemWidth(280);
  // A stored mode outside 0–4 is clamped so that the five-item combo still shows a valid entry.
  int mode = std::clamp(static_cast<int>(settings.perf.mode), 0, 4);
  const std::string statsLabel = "Stats overlay" + HotkeyHint(keys.stats) + "###stats";
  if (ImGui::Combo(statsLabel.c_str(), &mode, "Off\0Minimal\0Compact\0Full\0Graphs\0")) {
    settings.perf.mode = static_cast<PerfOverlayMode>(mode);
  }
  ImGui::SetNextItemWidth(280);
  // Volume is stored as 0–1 and edited as a rounded percentage, so 0.456 shows as 46 % and writes
  // back 0.46 only when the slider moves.
  int volume = static_cast<int>(std::lround(settings.audio.volume * 100.0f));
  if (ImGui::SliderInt("Volume", &volume, 0, 100, "%d%%")) settings.audio.volume = volume / 100.0f;
  ImGui::SameLine();
  const std::string muteLabel = "Mute" + HotkeyHint(keys.mute) + "###mute";
  ImGui::Checkbox(muteLabel.c_str(), &settings.audio.muted);
  const std::string disconnectLabel = "Disconnect" + HotkeyHint(keys.disconnect) + "###disconnect";
  const bool disconnect = ImGui::Button(disconnectLabel.c_str(), {200, 0});
  ImGui::SameLine();
  const std::string fullscreenLabel =
      std::string(facts.fullscreen ? "Windowed" : "Fullscreen") + HotkeyHint(keys.fullscreen) + "###fullscreen";
  if (ImGui::Button(fullscreenLabel.c_str(), {170, 0})) host.ToggleFullscreen();
  ImGui::SameLine();
  if (ImGui::Button("Full menu", {130, 0})) settings.ui.streamMenu = "full";
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Show the whole app on F1 instead of this compact menu");
  ImGui::Spacing();

  if (Section("Picture details")) {
    // Copies taken before the host panel draws, so that afterwards PictureSettingsDiffer can tell
    // whether any picture widget changed them.
    const PostSettings post = settings.post;
    const JitterMode jitter = settings.stream.jitter;
    host.DrawUpscalerPanel();
    if (PictureSettingsDiffer(post, jitter, settings)) settings.preset = Preset::Custom;
  }
  if (settings.gameProfiles && Section("Game")) host.DrawGamePicker();
  if (Section("Controller feedback")) host.DrawHapticsPanel();
  if (Section("Auto-tune")) host.DrawAutoTunePanel();

  ImGui::PopTextWrapPos();
  ImGui::End();
  // True only on the frame the Disconnect button was pressed.
  return disconnect;
}

}  // namespace orvane
