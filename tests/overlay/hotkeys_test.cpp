/*
 * Checks the overlay's hotkey helpers against fixed tables: how codes are packed and named, the
 * hint shown beside a key, which action a press maps to given session and bench state, clash
 * detection between settings before and after a change, and the stats and preset cycles. Each
 * table row goes through one function and streams its code or description into the failure
 * message, so a failing row names itself. A code keeps the key in its low byte, with modifiers
 * above it: Ctrl adds 0x100, Alt 0x200 and Shift 0x400, as the cases below show.
 */
#include "client/overlay/hotkeys.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Hotkeys, PackAndName) {
  // 'Q' is 81, and Ctrl adds 256, which gives 337.
  EXPECT_EQ(PackHotkey('Q', true, false, false), 337u);
  EXPECT_EQ(PackHotkey(0x172, false, false, false), 0x72u);  // only the low byte is the key
  struct Case {
    std::uint32_t code;
    const char* name;
  } cases[] = {
      {337, "Ctrl+Q"},  {0x772, "Ctrl+Alt+Shift+F3"}, {112, "F1"},        {135, "F24"}, {'7', "7"},
      {13, "Enter"},    {0x40D, "Shift+Enter"},       {255, "key 255"},    {0, "key 0"}, {0xFFFFFF72, "Ctrl+Alt+Shift+F3"},
  };
  // 0xFFFFFF72 names the same as 0x772, so bits above Shift are ignored when naming; codes with no
  // name, such as 255 or 0, fall back to "key N".
  for (const Case& c : cases) EXPECT_EQ(HotkeyName(c.code), c.name) << c.code;
}

TEST(Hotkeys, HintOnlyForKeysThatCanBePressed) {
  // The hint is two spaces and the key's name in brackets, and it appears only when the second
  // argument is true and the code could come from a real press.
  EXPECT_EQ(HotkeyHint(119, true), "  (F8)");
  EXPECT_EQ(HotkeyHint(119, false), "");
  EXPECT_EQ(HotkeyHint(0, true), "");
  EXPECT_EQ(HotkeyHint(-5, true), "");       // a stored key no press can ever make
  EXPECT_EQ(HotkeyHint(0x12345, true), "");  // bits above Shift
  EXPECT_EQ(HotkeyHint(0x100, true), "");    // Ctrl with no key
}

// When two slots share one code, the slot checked first wins (mute before stats, turbo before
// smooth), and the menu answers F1 even when its own key is cleared or unusable.
TEST(Hotkeys, RulesInOrder) {
  HotkeySettings defaults;
  HotkeySettings noMenuKey;
  noMenuKey.menu = {0, false};
  HotkeySettings badMenuKey;
  badMenuKey.menu = {-1, true};
  HotkeySettings duplicates;  // mute and stats both on F3; turbo and smooth both on T
  duplicates.mute = {114, true};
  duplicates.turbo = {'T', true};
  duplicates.smooth = {'T', true};
  duplicates.nextMode = {'N', true};
  HotkeySettings menuOnEscape;
  menuOnEscape.stats = {27, true};

  struct Case {
    const char* what;
    const HotkeySettings* keys;
    std::uint32_t code;
    bool session, bench;
    HotkeyAction action;
    // The preset defaults to Custom and is compared only in rows whose action is SelectPreset.
    Preset preset = Preset::Custom;
  } cases[] = {
      {"F1 without session keeps the key", &defaults, 112, false, false, HotkeyAction::None},
      {"F1 in a session toggles the menu", &defaults, 112, true, false, HotkeyAction::ToggleMenu},
      {"F1 in bench mode toggles the menu", &defaults, 112, false, true, HotkeyAction::ToggleMenu},
      {"menu key 0 still answers F1", &noMenuKey, 112, true, false, HotkeyAction::ToggleMenu},
      {"unpressable menu key answers F1", &badMenuKey, 112, true, false, HotkeyAction::ToggleMenu},
      {"mute works without a session", &defaults, 119, false, false, HotkeyAction::ToggleMute},
      {"fullscreen works without a session", &defaults, 122, false, false, HotkeyAction::ToggleFullscreen},
      {"Ctrl+Q in a session", &defaults, 337, true, false, HotkeyAction::Disconnect},
      {"Ctrl+Q without a session", &defaults, 337, false, false, HotkeyAction::None},
      {"F5 in bench mode is handled", &defaults, 116, false, true, HotkeyAction::ToggleCompare},
      {"F3 steps the stats", &defaults, 114, true, false, HotkeyAction::NextStats},
      {"Q without Ctrl matches nothing", &defaults, 'Q', true, false, HotkeyAction::None},
      {"duplicate: mute wins over stats", &duplicates, 114, true, false, HotkeyAction::ToggleMute},
      {"duplicate: turbo wins over smooth", &duplicates, 'T', true, false, HotkeyAction::SelectPreset,
       Preset::Turbo},
      {"next mode", &duplicates, 'N', true, false, HotkeyAction::NextPreset},
      {"slot that is off does not match", &defaults, 0, true, false, HotkeyAction::None},
  };
  for (const Case& c : cases) {
    HotkeyMatch m = MatchHotkey(*c.keys, c.code, c.session, c.bench);
    EXPECT_EQ(m.action, c.action) << c.what;
    // Other actions leave the preset without meaning, so only SelectPreset rows check it.
    if (c.action == HotkeyAction::SelectPreset) {
      EXPECT_EQ(m.preset, c.preset) << c.what;
    }
  }
  // Escape never reaches a slot, even one bound to it.
  EXPECT_EQ(RouteWindowKey(27), WindowKeyRoute::CloseMenu);
  // MatchHotkey itself does not exclude Escape; only RouteWindowKey keeps Escape away from the
  // slots.
  EXPECT_EQ(MatchHotkey(menuOnEscape, 27, true, false).action, HotkeyAction::NextStats);  // only if asked directly
  // These modifier codes, pressed on their own, route to Ignore, so they never reach the matcher.
  for (std::uint32_t modifier : {16u, 17u, 18u, 91u, 92u}) EXPECT_EQ(RouteWindowKey(modifier), WindowKeyRoute::Ignore);
  EXPECT_EQ(RouteWindowKey(112), WindowKeyRoute::Hotkey);
}

// A change that makes two slots answer to one code names the key and the slot that keeps it; a
// slot that is off or cleared answers to nothing, the menu always answers (F1 when it has no key),
// and two slots that shared a key before the change are not this change's doing.
TEST(Hotkeys, ClashesAreFoundAndNamed) {
  const HotkeySettings defaults;
  // Copies the defaults and applies one change, so each row differs from the defaults only by what
  // its description names.
  auto with = [&](auto change) {
    HotkeySettings h = defaults;
    change(h);
    return h;
  };
  // Turbo already sits on the menu's F1 here; the last row keeps this and changes only mute, so
  // the clash existed before the change and no message is expected.
  HotkeySettings oldClash = with([](HotkeySettings& h) { h.turbo = {112, true}; });
  struct Case {
    const char* what;
    HotkeySettings before, after;
    const char* clash;
  } cases[] = {
      {"Turbo recorded as the menu's F1", defaults, with([](HotkeySettings& h) { h.turbo = {112, true}; }),
       "F1 is already the key of Menu, so it was not given to Turbo. Choose another key, or clear it from Menu first."},
      {"the menu's cleared key still means F1", with([](HotkeySettings& h) { h.menu = {0, false}; }),
       with([](HotkeySettings& h) { h.menu = {0, false}, h.story = {112, true}; }),
       "F1 is already the key of Menu, so it was not given to Story. Choose another key, or clear it from Menu first."},
      {"menu moved onto the stats key", defaults, with([](HotkeySettings& h) { h.menu = {114, true}; }),
       "F3 is already the key of Performance overlay, so it was not given to Menu. Choose another key, or clear it "
       "from Performance overlay first."},
      {"a slot turned on over a key in use", with([](HotkeySettings& h) { h.smooth = {116, false}; }),
       with([](HotkeySettings& h) { h.smooth = {116, true}; }),
       "F5 is already the key of Compare with the raw picture, so it was not given to Smooth. Choose another key, or "
       "clear it from Compare with the raw picture first."},
      {"a key recorded for a slot that is off", defaults, with([](HotkeySettings& h) { h.turbo = {116, false}; }), ""},
      {"the key moved after clearing its holder", defaults,
       with([](HotkeySettings& h) { h.stats = {0, false}, h.turbo = {114, true}; }), ""},
      {"Ctrl+F1 is another code than F1", defaults, with([](HotkeySettings& h) { h.turbo = {112 | 0x100, true}; }),
       ""},
      {"a clash the file already held", oldClash, with([&](HotkeySettings& h) { h = oldClash, h.mute = {'M', true}; }),
       ""},
  };
  // HotkeyClash returns an empty string when the change adds no new clash, and otherwise the whole
  // sentence naming the key, its holder and the slot refused.
  for (const Case& c : cases) EXPECT_EQ(HotkeyClash(c.before, c.after), c.clash) << c.what;
  // A menu key of -1 that is switched off still resolves to F1.
  EXPECT_EQ(ActiveHotkeyCode(with([](HotkeySettings& h) { h.menu = {-1, false}; }), HotkeySlot::Menu), kKeyF1);
  // Turbo is off in the defaults, so it has no active code.
  EXPECT_EQ(ActiveHotkeyCode(defaults, HotkeySlot::Turbo), 0u);
}

TEST(Hotkeys, StatsAndPresetCycles) {
  PerfOverlayMode mode = PerfOverlayMode::Off;
  const PerfOverlayMode expected[] = {PerfOverlayMode::Minimal, PerfOverlayMode::Compact, PerfOverlayMode::Full,
                                      PerfOverlayMode::Graphs, PerfOverlayMode::Off};
  // Each call advances one level, and Graphs wraps round to Off.
  for (PerfOverlayMode next : expected) EXPECT_EQ(mode = NextStatsLevel(mode), next);
  // A level outside the enum also goes back to Off.
  EXPECT_EQ(NextStatsLevel(static_cast<PerfOverlayMode>(9)), PerfOverlayMode::Off);

  struct Case {
    int from;
    Preset to;
  } cases[] = {{0, Preset::Competitive}, {1, Preset::Balanced}, {2, Preset::Story},       {3, Preset::Smooth},
               {4, Preset::Competitive}, {5, Preset::Competitive}, {9, Preset::Balanced}, {-1, Preset::Balanced}};
  // Inputs outside the cycle fall back as the table shows: 5 goes to Competitive, while 9 and -1
  // go to Balanced.
  for (const Case& c : cases) EXPECT_EQ(NextPreset(static_cast<Preset>(c.from)), c.to) << c.from;
}

TEST(Hotkeys, PresetToasts) {
  Toast local = PresetToast(Preset::Balanced, true, false);
  EXPECT_EQ(local.text, "Balanced  -  AI upscaling, low latency");
  EXPECT_EQ(local.seconds, 2.5);
  EXPECT_EQ(PresetToast(Preset::Story, false, false).text, "Story  -  Best picture: FSR upscaling + sharpening");
  // With the third argument true, the toast tells of a resolution change on the next connection
  // and stays 4 seconds instead of 2.5.
  Toast internet = PresetToast(Preset::Turbo, true, true);
  EXPECT_EQ(internet.text, "Turbo  -  the stream resolution changes the next time you connect");
  EXPECT_EQ(internet.seconds, 4.0);
  // A preset value outside the enum has an empty description.
  EXPECT_EQ(PresetDescription(static_cast<Preset>(7), true), "");
  EXPECT_EQ(CompareToast(true).text, "Compare: raw stream (all processing off)");
  EXPECT_EQ(CompareToast(false).text, "Compare: processing on");
}

}  // namespace
}  // namespace orvane
