#pragma once

// The stream's keyboard shortcuts: the packed key code, the twelve hotkey slots and the order in
// which a pressed code is matched against them, the readable names of codes, and the preset and
// statistics cycles the shortcuts step through. Pure functions: App carries out the action that
// MatchHotkey names.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/settings/settings.h"

namespace orvane {

// bits 0-7 the virtual-key code, bit 8 Ctrl, bit 9 Alt, bit 10 Shift; 0 is no key.
std::uint32_t PackHotkey(std::uint32_t vk, bool ctrl, bool alt, bool shift);

inline constexpr std::uint32_t kKeyF1 = 112;
inline constexpr std::uint32_t kKeyEscape = 27;

// Whether a stored key can ever equal a pressed code: not 0, nothing above bit 10, and a key of
// its own in bits 0-7. Keys read from settings.json may be anything.
bool IsPressableHotkey(std::int32_t key);

enum class HotkeySlot : int {
  Menu, Stats, Compare, Mute, Fullscreen, Disconnect, NextMode, Turbo, Competitive, Balanced, Story, Smooth,
};
inline constexpr int kHotkeySlotCount = 12;
const Hotkey& SlotOf(const HotkeySettings& hotkeys, HotkeySlot slot);

// What a pressed code asks for; App does it.
enum class HotkeyAction {
  None,             // not handled: the key stays with whoever had it (the launcher page)
  ToggleMenu,
  ToggleMute,
  ToggleFullscreen,
  NextStats,
  ToggleCompare,    // handled; flips compare mode only while a session exists
  Disconnect,       // handled; asks for a disconnect only while a session exists
  NextPreset,
  SelectPreset,     // the preset is in HotkeyMatch::preset
};
struct HotkeyMatch {
  HotkeyAction action = HotkeyAction::None;
  Preset preset = Preset::Custom;
  bool handled() const { return action != HotkeyAction::None; }
};

// The first rule that matches wins, in the order menu, mute, fullscreen, stats, compare,
// disconnect, next mode, turbo ... smooth; so of two slots with the same key the earlier one acts.
// The menu answers to F1 when its key is 0 or can never be pressed, whatever its on flag.
HotkeyMatch MatchHotkey(const HotkeySettings& hotkeys, std::uint32_t code, bool session, bool bench);

// The code a slot answers to, 0 when it answers to none: a slot that is off or whose key can never
// be pressed answers to nothing; the menu always answers, to F1 when its own key cannot be pressed.
std::uint32_t ActiveHotkeyCode(const HotkeySettings& hotkeys, HotkeySlot slot);
// The slot's name as the settings page shows it ("Menu", "Turbo").
const char* HotkeySlotLabel(HotkeySlot slot);

// One key acts for one slot only. When `after` makes a slot answer to a code that another slot
// already answers to (a slot whose key or on flag changed from `before`), the text that says so,
// naming the key and the slot that has it; "" when the change leaves every code with one slot.
// Clashes that `before` already held are not this change's doing and are left to the match order.
std::string HotkeyClash(const HotkeySettings& before, const HotkeySettings& after);

// What the main window does with a key press before any slot is asked.
enum class WindowKeyRoute { Ignore, CloseMenu, Hotkey };
WindowKeyRoute RouteWindowKey(std::uint32_t vk);

// "Ctrl+Alt+Shift+F3", "Ctrl+Q", "Enter", "key 255".
std::string HotkeyName(std::uint32_t code);
// "  (F8)" for a key that is on and can be pressed; "" otherwise. Menus append it to labels.
std::string HotkeyHint(std::int32_t key, bool on);
inline std::string HotkeyHint(const Hotkey& hotkey) { return HotkeyHint(hotkey.key, hotkey.on); }

// Off -> minimal -> compact -> full -> graphs -> off; anything else -> off.
PerfOverlayMode NextStatsLevel(PerfOverlayMode mode);
// Turbo -> Competitive -> Balanced -> Story -> Smooth -> Competitive; Custom -> Competitive;
// anything else -> Balanced.
Preset NextPreset(Preset preset);
// One line on what the preset does; ai: RTX Video is available and has not failed.
std::string_view PresetDescription(Preset preset, bool ai);

struct Toast {
  std::string text;
  double seconds = 0;
};
// The toast of choosing a preset; resolutionChangesLater: an internet session streams at another
// height than the preset asks for, which only the next connect can change.
Toast PresetToast(Preset preset, bool ai, bool resolutionChangesLater);
Toast CompareToast(bool compareRawNow);

}  // namespace orvane
