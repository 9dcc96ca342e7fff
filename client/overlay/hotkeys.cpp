/*
 * Builds packed hotkey codes and decides which action a pressed code triggers. A code holds the
 * virtual key in its low byte and Ctrl, Alt and Shift in bits 8 to 10. MatchHotkey and
 * ActiveHotkeyCode both rely on IsPressableHotkey, so the menu's F1 fallback is the same in
 * matching and in clash checks. HotkeyClash builds on ActiveHotkeyCode, HotkeySlotLabel and
 * HotkeyName to explain a refused key, and the remaining helpers step through the preset and
 * statistics cycles and build toasts.
 */
#include "client/overlay/hotkeys.h"

#include <array>

#include "client/settings/presets.h"

namespace orvane {
namespace {

constexpr std::uint32_t kCtrlBit = 1u << 8;
constexpr std::uint32_t kAltBit = 1u << 9;
constexpr std::uint32_t kShiftBit = 1u << 10;

// Names of the virtual keys that are neither F-keys, letters nor digits, as a keyboard labels
// them. A key missing here is shown as "key <n>".
struct KeyName {
  std::uint8_t vk;
  const char* name;
};
// Searched linearly by StaticKeyName. F-keys, letters and digits are absent because HotkeyName
// spells them itself.
constexpr KeyName kKeyNames[] = {
    {8, "Backspace"},    {9, "Tab"},          {12, "Clear"},       {13, "Enter"},        {19, "Pause"},
    {20, "Caps Lock"},   {27, "Esc"},         {32, "Space"},       {33, "Page Up"},      {34, "Page Down"},
    {35, "End"},         {36, "Home"},        {37, "Left"},        {38, "Up"},           {39, "Right"},
    {40, "Down"},        {44, "Print Screen"}, {45, "Insert"},     {46, "Delete"},       {93, "Menu"},
    {96, "Num 0"},       {97, "Num 1"},       {98, "Num 2"},       {99, "Num 3"},        {100, "Num 4"},
    {101, "Num 5"},      {102, "Num 6"},      {103, "Num 7"},      {104, "Num 8"},       {105, "Num 9"},
    {106, "Num *"},      {107, "Num +"},      {109, "Num -"},      {110, "Num Del"},     {111, "Num /"},
    {144, "Num Lock"},   {145, "Scroll Lock"}, {186, ";"},         {187, "="},           {188, ","},
    {189, "-"},          {190, "."},          {191, "/"},          {192, "`"},           {219, "["},
    {220, "\\"},         {221, "]"},          {222, "'"},          {226, "\\ (102nd key)"},
};

const char* StaticKeyName(std::uint32_t vk) {
  for (const KeyName& k : kKeyNames) {
    if (k.vk == vk) return k.name;
  }
  return nullptr;
}

bool Matches(const Hotkey& slot, std::uint32_t code) {
  // Compares the whole code, modifiers included, so a slot set to Q does not fire on Ctrl+Q.
  return slot.on && slot.key != 0 && static_cast<std::uint32_t>(slot.key) == code;
}

}  // namespace

std::uint32_t PackHotkey(std::uint32_t vk, bool ctrl, bool alt, bool shift) {
  // Keeps only the low byte of vk; for example, vk 81 with Ctrl and Shift gives 81 | 256 | 1024 =
  // 1361.
  return (vk & 0xFFu) | (ctrl ? kCtrlBit : 0u) | (alt ? kAltBit : 0u) | (shift ? kShiftBit : 0u);
}

bool IsPressableHotkey(std::int32_t key) {
  // Rejects negative keys, any bit above bit 10, and modifiers without a key. For example, 256
  // (Ctrl alone) has a zero low byte and is refused, while 1361 passes.
  return key > 0 && (static_cast<std::uint32_t>(key) & ~0x7FFu) == 0 && (key & 0xFF) != 0;
}

const Hotkey& SlotOf(const HotkeySettings& h, HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Menu: return h.menu;
    case HotkeySlot::Stats: return h.stats;
    case HotkeySlot::Compare: return h.compare;
    case HotkeySlot::Mute: return h.mute;
    case HotkeySlot::Fullscreen: return h.fullscreen;
    case HotkeySlot::Disconnect: return h.disconnect;
    case HotkeySlot::NextMode: return h.nextMode;
    case HotkeySlot::Turbo: return h.turbo;
    case HotkeySlot::Competitive: return h.competitive;
    case HotkeySlot::Balanced: return h.balanced;
    case HotkeySlot::Story: return h.story;
    case HotkeySlot::Smooth: return h.smooth;
  }
  // Reached only for a value outside the enum, which falls back to the menu slot.
  return h.menu;
}

HotkeyMatch MatchHotkey(const HotkeySettings& h, std::uint32_t code, bool session, bool bench) {
  // A menu key that can never be pressed would leave the compact menu unreachable from the
  // keyboard; it falls back to F1 like an unset one.
  const std::uint32_t menuKey = IsPressableHotkey(h.menu.key) ? static_cast<std::uint32_t>(h.menu.key) : kKeyF1;
  if (code == menuKey) {
    // The menu key is taken only during a session or bench; otherwise it is left unhandled for the
    // launcher page.
    if (!session && !bench) return {};
    return {HotkeyAction::ToggleMenu};
  }
  // Mute and fullscreen work without a session; every rule after the next check needs a session or
  // bench.
  if (Matches(h.mute, code)) return {HotkeyAction::ToggleMute};
  if (Matches(h.fullscreen, code)) return {HotkeyAction::ToggleFullscreen};
  if (!session && !bench) return {};
  if (Matches(h.stats, code)) return {HotkeyAction::NextStats};
  if (Matches(h.compare, code)) return {HotkeyAction::ToggleCompare};
  if (Matches(h.disconnect, code)) return {HotkeyAction::Disconnect};
  if (Matches(h.nextMode, code)) return {HotkeyAction::NextPreset};
  // Tried in this order, so when two preset slots share a key, the earlier one in this list acts.
  const std::pair<const Hotkey*, Preset> presets[] = {
      {&h.turbo, Preset::Turbo}, {&h.competitive, Preset::Competitive}, {&h.balanced, Preset::Balanced},
      {&h.story, Preset::Story}, {&h.smooth, Preset::Smooth},
  };
  for (const auto& [slot, preset] : presets) {
    if (Matches(*slot, code)) return {HotkeyAction::SelectPreset, preset};
  }
  return {};
}

std::uint32_t ActiveHotkeyCode(const HotkeySettings& h, HotkeySlot slot) {
  const Hotkey& hotkey = SlotOf(h, slot);
  // The menu ignores its on flag, in line with MatchHotkey's F1 fallback.
  if (slot == HotkeySlot::Menu) return IsPressableHotkey(hotkey.key) ? static_cast<std::uint32_t>(hotkey.key) : kKeyF1;
  return hotkey.on && IsPressableHotkey(hotkey.key) ? static_cast<std::uint32_t>(hotkey.key) : 0u;
}

const char* HotkeySlotLabel(HotkeySlot slot) {
  static const char* const kLabels[kHotkeySlotCount] = {
      "Menu",       "Performance overlay", "Compare with the raw picture", "Mute", "Full screen", "Disconnect",
      "Next game mode", "Turbo", "Competitive", "Balanced", "Story", "Smooth",
  };
  const auto i = static_cast<int>(slot);
  // Values outside the table give "?" instead of reading past it.
  return i >= 0 && i < kHotkeySlotCount ? kLabels[i] : "?";
}

std::string HotkeyClash(const HotkeySettings& before, const HotkeySettings& after) {
  // Each pair of slots is compared once, b after a; the first clashing pair found is the one
  // reported.
  for (int a = 0; a < kHotkeySlotCount; ++a) {
    const auto first = static_cast<HotkeySlot>(a);
    const std::uint32_t code = ActiveHotkeyCode(after, first);
    if (code == 0) continue;
    for (int b = a + 1; b < kHotkeySlotCount; ++b) {
      const auto second = static_cast<HotkeySlot>(b);
      if (ActiveHotkeyCode(after, second) != code) continue;
      const bool firstHadIt = ActiveHotkeyCode(before, first) == code;
      const bool secondHadIt = ActiveHotkeyCode(before, second) == code;
      // A clash that both slots already had before the change is left to the match order.
      if (firstHadIt && secondHadIt) continue;
      // The slot that had the key keeps it; of two newcomers, the first in the slot list.
      const HotkeySlot holder = secondHadIt ? second : first;
      const HotkeySlot refused = holder == first ? second : first;
      return HotkeyName(code) + " is already the key of " + HotkeySlotLabel(holder) + ", so it was not given to " +
             HotkeySlotLabel(refused) + ". Choose another key, or clear it from " + HotkeySlotLabel(holder) +
             " first.";
    }
  }
  return {};
}

WindowKeyRoute RouteWindowKey(std::uint32_t vk) {
  switch (vk) {
    // Presses of a modifier or Windows key on their own are dropped; a combination is routed only
    // when its main key arrives.
    case 16: case 17: case 18:  // Shift, Ctrl, Alt on their own
    case 91: case 92:           // the two Windows keys
      return WindowKeyRoute::Ignore;
    case kKeyEscape:
      return WindowKeyRoute::CloseMenu;
    default:
      return WindowKeyRoute::Hotkey;
  }
}

std::string HotkeyName(std::uint32_t code) {
  std::string name;
  if (code & kCtrlBit) name += "Ctrl+";
  if (code & kAltBit) name += "Alt+";
  if (code & kShiftBit) name += "Shift+";
  const std::uint32_t k = code & 0xFFu;
  // Virtual keys 112 to 135 are F1 to F24; for example, 114 - 111 gives "F3". Letters and digits
  // are written as their own ASCII characters.
  if (k >= 112 && k <= 135) {
    name += 'F';
    name += std::to_string(k - 111);
  } else if ((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')) {
    name += static_cast<char>(k);
  } else if (const char* known = StaticKeyName(k)) {
    name += known;
  } else {
    name += "key ";
    name += std::to_string(k);
  }
  return name;
}

std::string HotkeyHint(std::int32_t key, bool on) {
  if (!on || !IsPressableHotkey(key)) return {};
  return "  (" + HotkeyName(static_cast<std::uint32_t>(key)) + ")";
}

PerfOverlayMode NextStatsLevel(PerfOverlayMode mode) {
  constexpr std::array<PerfOverlayMode, 5> kCycle = {PerfOverlayMode::Minimal, PerfOverlayMode::Compact,
                                                     PerfOverlayMode::Full, PerfOverlayMode::Graphs,
                                                     PerfOverlayMode::Off};
  const auto i = static_cast<std::uint32_t>(mode);
  // The entry at a mode's numeric value is the mode that follows it; values past the five entries
  // give Off.
  return i < kCycle.size() ? kCycle[i] : PerfOverlayMode::Off;
}

Preset NextPreset(Preset preset) {
  constexpr std::array<Preset, 6> kNext = {Preset::Competitive, Preset::Balanced, Preset::Story,
                                           Preset::Smooth,      Preset::Competitive, Preset::Competitive};
  const auto i = static_cast<std::uint32_t>(preset);
  // The entry at a preset's numeric value is the preset that follows it; values past the six
  // entries give Balanced.
  return i < kNext.size() ? kNext[i] : Preset::Balanced;
}

std::string_view PresetDescription(Preset preset, bool ai) {
  switch (preset) {
    case Preset::Turbo: return "Fastest response: 720p stream, softer picture";
    case Preset::Competitive: return "Lowest latency at full resolution: nothing buffered, fast FSR upscale";
    case Preset::Balanced: return ai ? "AI upscaling, low latency" : "FSR upscaling, steady frame pacing";
    case Preset::Story:
      return ai ? "Best picture: AI upscaling + sharpening" : "Best picture: FSR upscaling + sharpening";
    case Preset::Smooth: return "Frame generation: 60 fps becomes 120";
    case Preset::Custom: return "Your own picture settings";
  }
  // Reached only for a value outside the enum.
  return "";
}

Toast PresetToast(Preset preset, bool ai, bool resolutionChangesLater) {
  Toast toast;
  std::string_view description;
  // A pending resolution change replaces the preset's description and keeps the toast up longer: 4
  // s instead of 2.5 s.
  if (resolutionChangesLater) {
    description = "the stream resolution changes the next time you connect";
    toast.seconds = 4.0;
  } else {
    description = PresetDescription(preset, ai);
    toast.seconds = 2.5;
  }
  toast.text = std::string(PresetDisplayName(preset)) + "  -  " + std::string(description);
  return toast;
}

Toast CompareToast(bool compareRawNow) {
  return {compareRawNow ? "Compare: raw stream (all processing off)" : "Compare: processing on", 2.0};
}

}  // namespace orvane
