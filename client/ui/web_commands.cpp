/*
 * Turns the launcher page's JSON messages into changes of the host's settings, profile and
 * session. OnWebMessage drops oversized, too deeply nested or unparsable text. HandleWebCommand
 * then finds the command's row in kWebCommands by name, refuses rows flagged for streaming while a
 * session exists, runs the row, and pushes the state back to the page when the row asks for that
 * and ran to its end. Rows reach the application only through WebCommandHost callbacks, each
 * skipped when unset, and through keyCapture and the flag accessors. OnWebKey sends keys to the
 * page while capture is on and to the hotkey handler otherwise.
 */
#include "client/ui/web_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <spdlog/spdlog.h>

#include "client/overlay/hotkeys.h"
#include "client/settings/game_profiles.h"
#include "client/settings/log_text.h"
#include "client/settings/presets.h"
#include "client/settings/settings_json.h"
#include "client/settings/settings_store.h"
#include "client/ui/web_state.h"
#include "platform/json_nesting.h"

namespace orvane {

using json = nlohmann::json;

// [SECTION] Field readers and small rules

std::string JsonString(const json& message, const char* key) {
  // A message that is no object, a missing key and a member of another type all read as an empty
  // string, so a field the page left out and one it sent wrong look alike.
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true gives true: a missing key, a number such as 1 or the string "true" all read as
// false.
bool JsonBool(const json& message, const char* key) {
  if (!message.is_object()) return false;
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// These are the pointers a preset writes: any under /post/, plus the five exact ones. In
// SetSetting, changing one of them by hand makes the preset Custom.
bool IsPresetControlledPath(const std::string& pointer) {
  static constexpr std::array<std::string_view, 5> kExact = {"/stream/jitter", "/stream/resolution",
                                                             "/display/vrrPacing", "/display/lowLatency",
                                                             "/display/allowTearing"};
  // rfind at position 0 matches only at the start, so "/post/x" counts but "/x/post/" does not.
  if (pointer.rfind("/post/", 0) == 0) return true;
  return std::find(kExact.begin(), kExact.end(), pointer) != kExact.end();
}

// Removes every recent game whose normalized name equals key, so key must already be in normalized
// form; several entries under one key all go.
void ForgetRecentGame(std::vector<RecentGame>& recent, const std::string& key) {
  std::erase_if(recent, [&](const RecentGame& game) { return NormalizeGameName(game.name) == key; });
}

namespace {

// The text must be exactly count characters, each an ASCII digit. Signs and spaces fail, which
// keeps the later std::stoul calls from throwing.
bool AllDigits(const std::string& text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first chain entry with this file, or null.
EffectEntry* FindEffect(Settings& settings, const std::string& file) {
  for (EffectEntry& entry : settings.effects.chain) {
    if (entry.file == file) return &entry;
  }
  return nullptr;
}

// A typed "1e39" must not become infinity: it would be saved as null and the next start would
// refuse the whole settings file.
float AsFloat(const json& value, bool booleansCount) {
  // Booleans read as 1 and 0 only when booleansCount is set; strings, nulls and anything else read
  // as 0.
  if (value.is_number()) return FiniteFloat(value.get<double>());
  if (booleansCount && value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
  return 0.0f;
}

// A whole number from the page within [min, max]: a fraction is cut and a value beyond the range
// saturates (converting an out-of-range float is undefined); a missing member reads as
// `fallback`, a member of another type throws as the JSON library's value() does.
std::int64_t Whole(const json& message, const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const auto it = message.find(key);
  if (it == message.end()) return fallback;
  if (it->is_number_float()) {
    // Example with min -1 and max 1: 2.7 truncates to 2 and saturates to 1, while -0.4 truncates
    // to 0 and stays 0.
    const double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return fallback;
    if (d <= static_cast<double>(min)) return min;
    if (d >= static_cast<double>(max)) return max;
    return static_cast<std::int64_t>(d);
  }
  // An unsigned number above max gives max; one within it is read as signed, which is exact
  // because it is at most max.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() > static_cast<std::uint64_t>(max) ? max : it->get<std::int64_t>();
  // A signed integer is clamped, so -5 with min 0 gives 0. A string or other type throws
  // type_error, which OnWebMessage logs.
  return std::clamp(it->get<std::int64_t>(), min, max);  // throws for a value that is no number
}

constexpr const char* kTooManyNumbers = "An effect setting holds at most 16 numbers, so that one was not kept.";
constexpr const char* kChainTooLong = "The effect chain holds at most 1024 effects, so the change was not kept.";

// What an effects section asks beyond what the chain can use, as the page's error text; empty
// when it fits.
const char* EffectsBeyondLimits(const EffectsSettings& effects) {
  // Chain length is checked before any entry's values, so an overlong chain reports kChainTooLong
  // even when its entries also hold too many numbers.
  if (effects.chain.size() > kMaxEffectChainLength) return kChainTooLong;
  for (const EffectEntry& entry : effects.chain) {
    for (const auto& [name, numbers] : entry.values) {
      if (numbers.size() > kMaxEffectParameterValues) return kTooManyNumbers;
    }
  }
  return "";
}

// Checks the main effects section first, then each game's, keeping the first text any section
// reports; the result is empty only when every section fits.
const char* SettingsBeyondEffectLimits(const Settings& settings) {
  const char* beyond = EffectsBeyondLimits(settings.effects);
  for (const auto& [key, game] : settings.games) {
    if (*beyond == '\0') beyond = EffectsBeyondLimits(game.effects);
  }
  return beyond;
}

// One float per element, in order, each through AsFloat.
std::vector<float> Floats(const json& array, bool booleansCount) {
  std::vector<float> out;
  for (const json& v : array) out.push_back(AsFloat(v, booleansCount));
  return out;
}

}  // namespace

// [SECTION] The command table

// What follows a command that ran to its end.
enum class After { kForcedPush, kNothing };

// One command: its name as sent in "cmd", whether it is refused while a session exists, and
// whether Push follows a run that returns true.
struct WebCommands::Row {
  const char* name;
  bool refusedDuringStream;
  After after;
  // Returns false when the command stopped early without its push.
  bool (*run)(WebCommands& self, const json& message);
};

namespace {

using Cmd = WebCommands;
using Host = WebCommandHost;

// Calls a host callback only when it is set, so any unset member of WebCommandHost turns its
// command into a no-op; a return value is dropped.
template <class F, class... Args>
void Call(const F& function, Args&&... args) {
  if (function) function(std::forward<Args>(args)...);
}

// Applies one setting by editing the settings' JSON form at a JSON pointer and reading it back, so
// each value passes the same checks as the settings file. The preset command writes to "/preset"
// instead of the page's path. Returns false only when the pointer or value is unusable, which
// skips the push.
bool SetSetting(Cmd& self, const json& message, bool preset) {
  Host& host = self.host;
  // Kept to compare against for the limit and hotkey rules, and handed to applySettingsChange so
  // it can see what changed.
  const Settings before = *host.settings;
  json form = SettingsToJson(*host.settings);
  const std::string pointer = preset ? std::string("/preset") : JsonString(message, "path");
  try {
    // A pointer that does not parse throws here as well, so every bad path ends in the same
    // warning with no push.
    if (!message.is_object() || !message.contains("value")) throw std::invalid_argument("no value");
    const json::json_pointer place(pointer);
    // A place that is there, a new member of an object (a game's profile), or the end of an array:
    // an index far past the end would fill the array with nulls up to it.
    if (!place.empty() && !form.contains(place)) {
      const json::json_pointer parent = place.parent_pointer();
      const json* holder = form.contains(parent) ? &form[parent] : nullptr;
      // Example with an array of 3 at /a: "/a/3" or "/a/-" appends, while "/a/7" is refused; under
      // an existing object any new member is allowed.
      const bool appends =
          holder && holder->is_array() && (place.back() == "-" || place.back() == std::to_string(holder->size()));
      if (!appends && !(holder && holder->is_object())) throw std::invalid_argument("no such place");
    }
    // An empty pointer skips the check above and replaces the whole form with the value.
    form[place] = message["value"];
  } catch (const std::exception& error) {
    spdlog::warn("Launcher: bad setting path ({})", LogText(error.what()));
    return false;
  }
  // The form is read into a fresh Settings, so any refusal below leaves *host.settings untouched.
  Settings fresh;
  if (!TryReadSettings(form, fresh)) return true;  // the push shows the stored value again
  // Only a change that goes past the limits is refused: a file written before them still loads.
  if (const char* beyond = SettingsBeyondEffectLimits(fresh);
      *beyond != '\0' && *SettingsBeyondEffectLimits(before) == '\0') {
    // Returning true after a refusal pushes the stored, unchanged settings back to the page.
    Call(host.setNotice, std::string(beyond), true);
    return true;
  }
  // A key recorded for a second action would only ever do the first; the page shows why it stayed.
  if (const std::string clash = HotkeyClash(before.hotkeys, fresh.hotkeys); !clash.empty()) {
    spdlog::info("Launcher: hotkey not changed: {}", clash);
    Call(host.setNotice, clash, true);
    return true;
  }
  *host.settings = std::move(fresh);
  if (preset) {
    // The preset's own values are written over the freshly read settings, so for its paths the
    // preset wins over what the form held.
    ApplyPreset(*host.settings, host.settings->preset);
  } else if (IsPresetControlledPath(pointer)) {
    host.settings->preset = Preset::Custom;
  }
  // applySettingsChange gets the old settings and runs before saving; both see the final values,
  // the preset's included.
  Call(host.applySettingsChange, before);
  Call(host.saveSettings);
  return true;
}

// Effect commands other than "effectAdd": a file that no entry has ends them without save or push.
template <class Change>
bool ChangeEffect(Cmd& self, const json& message, Change change) {
  // Only the first entry with the file is changed; an empty file name matches none.
  EffectEntry* entry = FindEffect(*self.host.settings, JsonString(message, "file"));
  if (entry == nullptr) return false;
  change(*entry);
  Call(self.host.saveSettings);
  return true;
}

void Open(Cmd& self, const std::filesystem::path& target) { Call(self.host.openInShell, target); }

constexpr const char* kEngineSourcePage = "https://quillon.app/engine";
constexpr const char* kHelpPage = "https://quillon.app/help";

// HandleWebCommand searches these rows in order, and the first row with the command's name wins.
// Each lambda returns true to let its After take effect.
const WebCommands::Row kWebCommands[] = {
    {"key", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // The page's key number is clamped into the 32-bit range, so a negative or oversized value
       // becomes 0 or UINT32_MAX rather than wrapping.
       const auto key = static_cast<std::uint32_t>(Whole(m, "key", 0, 0, UINT32_MAX));
       // While keyCapture is on, the reported key is not run as a hotkey.
       if (!self.keyCapture) Call(self.host.onHotkey, key);
       return true;
     }},
    {"ready", false, After::kForcedPush, [](Cmd& self, const json&) { return !(self.keyCapture = false); }},
    {"capture", false, After::kNothing,
     [](Cmd& self, const json& m) {
       // Switches key capture, after which OnWebKey posts keys to the page instead of running
       // hotkeys; no push follows.
       self.keyCapture = JsonBool(m, "on");
       return true;
     }},
    {"autoTune", false, After::kNothing,
     [](Cmd& self, const json&) {
       // Auto-tune runs only for a connected session, and the menu is closed first; otherwise the
       // command does nothing. Each host query is checked for being set before it is called.
       if (self.host.hasSession && self.host.hasSession() && self.host.sessionState && self.host.sessionState() == ove::SessionState::Connected) {
         self.MenuOpen() = false;
         Call(self.host.startAutoTune);
       }
       return true;
     }},
    {"closeMenu", false, After::kNothing, [](Cmd& self, const json&) { return !(self.MenuOpen() = false); }},
    {"disconnect", false, After::kNothing,
     [](Cmd& self, const json&) {
       // A disconnect is requested only when a session exists; without one the flag is cleared.
       self.DisconnectRequested() = self.host.hasSession && self.host.hasSession();
       return true;
     }},
    {"pickGame", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string name = JsonString(m, "name");
       // Without a session or a name nothing is recorded, but the page is still pushed.
       if (!(self.host.hasSession && self.host.hasSession()) || name.empty()) return true;
       std::string image;
       // Matches by exact name, not normalized; with several matches the last one's image is kept.
       for (const RecentGame& game : self.host.settings->recentGames) {
         if (game.name == name) image = game.imageUrl;
       }
       Call(self.host.addRecentGame, name, std::string(), true, image);
       return true;
     }},
    {"set", false, After::kForcedPush, [](Cmd& self, const json& m) { return SetSetting(self, m, false); }},
    {"preset", false, After::kForcedPush, [](Cmd& self, const json& m) { return SetSetting(self, m, true); }},
    {"testHaptics", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.testHaptics), true; }},
    {"launch", true, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // Missing fields read as empty strings and false.
       Call(self.host.launchConsole, JsonString(m, "mac"), JsonBool(m, "remote"), JsonString(m, "game"));
       return true;
     }},
    {"cancelConnect", false, After::kForcedPush,
     [](Cmd& self, const json&) {
       Call(self.host.cancelConnect);
       // The pending game is cleared along with the connection attempt.
       if (self.host.pendingGame) self.host.pendingGame->clear();
       Call(self.host.setNotice, "Cancelled.", false);
       return true;
     }},
    {"signIn", true, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.startPsnLogin), true; }},
    {"signOut", true, After::kForcedPush,
     [](Cmd& self, const json&) {
       // The whole account, tokens included, is reset to its default and the profile is saved.
       self.host.profile->psn = PsnAccount{};
       Call(self.host.saveConsoles);
       Call(self.host.setNotice, "Signed out.", false);
       return true;
     }},
    {"gameDetection", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // Turning detection on only starts the presence sign-in; nothing is stored here.
       if (JsonBool(m, "on")) {
         Call(self.host.startPresenceLogin);
         return true;
       }
       PsnAccount& account = self.host.profile->psn;
       // Turning it off clears only the presence tokens and their expiry; the rest of the account
       // stays signed in.
       account.presence_access_token.clear();
       account.presence_refresh_token.clear();
       account.presence_token_expiry = 0;
       Call(self.host.saveConsoles);
       return true;
     }},
    {"link", true, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string pin = JsonString(m, "pin");
       const std::string consolePin = JsonString(m, "consolePin");
       const std::string address = JsonString(m, "address");
       // The target defaults to 1000100 when missing and is clamped to the 32-bit range before the
       // cast below.
       const std::int64_t target = Whole(m, "target", 1000100, 0, UINT32_MAX);
       // The pin must be exactly 8 digits and the optional console pin exactly 4, so the
       // std::stoul calls cannot throw and both fit in 32 bits (at most 99999999 and 9999).
       if (!AllDigits(pin, 8) || !(consolePin.empty() || AllDigits(consolePin, 4)) || address.empty()) {
         Call(self.host.setNotice, "Enter the 8-digit code from the console (and an optional 4-digit login PIN).", true);
         return true;
       }
       // The finished flag is cleared before the registration starts.
       self.LinkFinished() = false;
       Call(self.host.startRegistration, address, static_cast<std::uint32_t>(target),
            static_cast<std::uint32_t>(std::stoul(pin)),
            consolePin.empty() ? 0u : static_cast<std::uint32_t>(std::stoul(consolePin)));
       return true;
     }},
    {"linkCancel", false, After::kForcedPush,
     [](Cmd& self, const json&) {
       Call(self.host.cancelRegistration);
       self.LinkFinished() = false;
       return true;
     }},
    {"linkDone", false, After::kForcedPush, [](Cmd& self, const json&) { return !(self.LinkFinished() = false); }},
    {"forget", true, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // Letter case is ignored as everywhere else consoles are looked up: a console found on the LAN
       // carries its id as the console reported it.
       const std::string key = LowerMove(JsonString(m, "mac"));
       // Every registered console whose lowercased id equals the key is removed, so entries that
       // differ only in case all disappear.
       std::erase_if(self.host.profile->consoles,
                     [&](const RegisteredConsole& console) { return LowerMove(console.mac) == key; });
       Call(self.host.saveConsoles);
       // selectConsole stores the selected id lowercased, so a plain compare with the lowercased
       // key finds it.
       if (key == self.host.settings->consoles.selected) self.host.settings->consoles.selected.clear();
       Call(self.host.saveSettings);
       return true;
     }},
    {"selectConsole", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string key = LowerMove(JsonString(m, "mac"));
       ConsoleFilter& consoles = self.host.settings->consoles;
       // Selecting a console also unhides it and drops the remembered network path.
       consoles.selected = key;
       std::erase(consoles.hidden, key);
       Call(self.host.forgetNetworkPath);
       Call(self.host.saveSettings);
       return true;
     }},
    {"hideConsole", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string key = LowerMove(JsonString(m, "mac"));
       ConsoleFilter& consoles = self.host.settings->consoles;
       // Erased first so that hiding twice leaves one entry; "hidden" false or an empty key only
       // unhides.
       std::erase(consoles.hidden, key);
       if (!key.empty() && JsonBool(m, "hidden")) {
         consoles.hidden.push_back(key);
         // A hidden console cannot stay selected.
         if (key == consoles.selected) consoles.selected.clear();
       }
       Call(self.host.saveSettings);
       return true;
     }},
    {"gameMode", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string name = JsonString(m, "name");
       const std::string key = NormalizeGameName(name);
       const std::string value = JsonString(m, "value");
       // "custom" and a name that normalizes to nothing end the command without save or push.
       if (key.empty() || value == "custom") return false;
       Settings& settings = *self.host.settings;
       Preset preset;
       // A known preset key stores a profile built from a copy of the current settings with that
       // preset applied; any other value removes the game's profile.
       if (ParsePresetKey(value, preset)) {
         Settings copy = settings;
         ApplyPreset(copy, preset);
         GameProfile profile = MakeGameProfile(copy);
         profile.name = name;
         // The title id comes from the last recent game whose normalized name matches; with no
         // match the profile keeps what MakeGameProfile set.
         for (const RecentGame& game : settings.recentGames) {
           if (NormalizeGameName(game.name) == key) profile.titleId = game.titleId;
         }
         settings.games[key] = std::move(profile);
       } else {
         settings.games.erase(key);
       }
       // The host is told only when the changed profile is the running game's and it gave a flag
       // to set.
       if (self.host.currentGame && key == self.host.currentGame->key && self.host.gameProfileChanged) {
         *self.host.gameProfileChanged = true;
       }
       Call(self.host.saveSettings);
       return true;
     }},
    {"effectAdd", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string file = JsonString(m, "file");
       // An empty name or a file already in the chain adds nothing, yet settings are still saved
       // and pushed.
       if (!file.empty() && FindEffect(*self.host.settings, file) == nullptr) {
         // The limit is checked only when an entry would be added: a chain already at
         // kMaxEffectChainLength refuses one more.
         if (self.host.settings->effects.chain.size() >= kMaxEffectChainLength) {
           Call(self.host.setNotice, std::string(kChainTooLong), true);
           return true;
         }
         // New entries go to the end, switched on, with no values.
         self.host.settings->effects.chain.push_back(EffectEntry{file, true, {}});
       }
       Call(self.host.saveSettings);
       return true;
     }},
    {"effectRemove", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string file = JsonString(m, "file");
       auto& chain = self.host.settings->effects.chain;
       // Removes only the first entry with the file; no match ends the command with no save and no
       // push.
       auto it = std::find_if(chain.begin(), chain.end(), [&](const EffectEntry& e) { return e.file == file; });
       if (it == chain.end()) return false;
       chain.erase(it);
       Call(self.host.saveSettings);
       return true;
     }},
    {"effectOn", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const bool on = JsonBool(m, "on");
       return ChangeEffect(self, m, [on](EffectEntry& e) { e.on = on; });
     }},
    {"effectMove", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // dir is clamped to -1, 0 or 1: a negative dir swaps with the previous entry, a positive
       // one with the next, and 0 or an edge leaves the order but still saves.
       const std::int64_t dir = Whole(m, "dir", 0, -1, 1);
       auto& chain = self.host.settings->effects.chain;
       return ChangeEffect(self, m, [&](EffectEntry& e) {
         // The entry's index comes from its address within the chain's storage, which FindEffect
         // returned from that same vector.
         const std::size_t i = static_cast<std::size_t>(&e - chain.data());
         if (dir < 0 && i > 0) std::swap(chain[i], chain[i - 1]);
         if (dir > 0 && i + 1 < chain.size()) std::swap(chain[i], chain[i + 1]);
       });
     }},
    {"effectSet", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string name = JsonString(m, "name");
       // A value that is not an array leaves the entry as it is but still saves and pushes.
       const bool given = m.contains("value") && m["value"].is_array();
       // The size limit is reported only for a file that exists; for an unknown file ChangeEffect
       // ends the command quietly.
       if (given && m["value"].size() > kMaxEffectParameterValues &&
           FindEffect(*self.host.settings, JsonString(m, "file")) != nullptr) {
         Call(self.host.setNotice, std::string(kTooManyNumbers), true);
         return true;
       }
       return ChangeEffect(self, m, [&](EffectEntry& e) {
         // Booleans in the array count as 1 and 0, other non-numbers as 0.
         if (given) e.values[name] = Floats(m["value"], true);
       });
     }},
    {"effectReset", false, After::kForcedPush,
     [](Cmd& self, const json& m) { return ChangeEffect(self, m, [](EffectEntry& e) { e.values.clear(); }); }},
    {"effectLook", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       EffectsSettings fresh;
       fresh.enabled = true;
       // The whole chain is built before settings are touched, so a refusal or the throw for a
       // non-object entry leaves the stored effects as they were. The throw ends the command
       // without a push through OnWebMessage's handler.
       if (m.contains("chain") && m["chain"].is_array()) {
         for (const json& element : m["chain"]) {
           if (!element.is_object()) throw json::type_error::create(302, "effect entry is not an object", &element);
           const std::string file = JsonString(element, "file");
           // Entries without a file name are skipped; each kept entry is switched on.
           if (file.empty()) continue;
           EffectEntry entry{file, true, {}};
           auto values = element.find("values");
           if (values != element.end() && values->is_object()) {
             for (const auto& [name, value] : values->items()) {
               // Here booleans do not count and read as 0; values that are not arrays are skipped.
               if (value.is_array()) entry.values[name] = Floats(value, false);
             }
           }
           fresh.chain.push_back(std::move(entry));
         }
       }
       // An empty look keeps the current enabled flag instead of switching effects on.
       if (fresh.chain.empty()) fresh.enabled = self.host.settings->effects.enabled;
       if (const char* beyond = EffectsBeyondLimits(fresh); *beyond != '\0') {
         Call(self.host.setNotice, std::string(beyond), true);
         return true;
       }
       // Replaces the whole effects section, enabled flag included.
       self.host.settings->effects = std::move(fresh);
       Call(self.host.saveSettings);
       return true;
     }},
    {"openEffects", false, After::kForcedPush,
     [](Cmd& self, const json&) { return Open(self, self.host.dataFolder / "effects"), true; }},
    {"saveGame", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string name = JsonString(m, "name");
       // The game is recorded as recent only during a session and with a name that normalizes to
       // something; the profile is saved either way.
       if (self.host.hasSession && self.host.hasSession() && !NormalizeGameName(name).empty()) {
         Call(self.host.addRecentGame, name, std::string(), true, std::string());
       }
       Call(self.host.saveGameProfile);
       return true;
     }},
    {"removeGame", false, After::kForcedPush,
     [](Cmd& self, const json&) {
       // Without a current game an empty key is passed.
       Call(self.host.removeGameProfile, self.host.currentGame ? self.host.currentGame->key : std::string());
       return true;
     }},
    {"forgetGame", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       // The key is compared against normalized names, so the page must send it in normalized
       // form.
       ForgetRecentGame(self.host.settings->recentGames, JsonString(m, "key"));
       Call(self.host.saveSettings);
       return true;
     }},
    {"fullscreen", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.toggleFullscreen), true; }},
    {"mute", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.toggleMute), true; }},
    {"autostart", false, After::kForcedPush,
     [](Cmd& self, const json& m) { return Call(self.host.setAutostart, JsonBool(m, "on")), true; }},
    {"openLogs", false, After::kForcedPush,
     [](Cmd& self, const json&) {
       if (!self.host.sessionLogFolder) return true;
       const std::filesystem::path folder = self.host.sessionLogFolder();
       std::error_code ignored;
       // Creation errors are ignored; the folder is opened whether or not it could be made.
       std::filesystem::create_directories(folder, ignored);
       Open(self, folder);
       return true;
     }},
    {"checkUpdate", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.startUpdateCheck), true; }},
    {"installUpdate", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.downloadUpdate), true; }},
    {"updatePage", false, After::kForcedPush, [](Cmd& self, const json&) { return Call(self.host.openProductPage), true; }},
    {"openAppFolder", false, After::kForcedPush, [](Cmd& self, const json&) { return Open(self, self.host.dataFolder), true; }},
    {"openLink", false, After::kForcedPush,
     [](Cmd& self, const json& m) {
       const std::string id = JsonString(m, "id");
       // Each id opens at most one target; an unknown id opens nothing and the page is still
       // pushed.
       if (id == "licence") Open(self, self.host.exeFolder / "LICENSE.txt");
       if (id == "engine") Call(self.host.openUrl, std::string(kEngineSourcePage));
       if (id == "issues") Call(self.host.openUrl, std::string(kHelpPage));
       return true;
     }},
    {"openSessionLog", false, After::kForcedPush,
     [](Cmd& self, const json&) {
       if (!self.host.lastSessionCsv) return true;
       const std::filesystem::path csv = self.host.lastSessionCsv();
       // An empty path means there is no last session to show.
       if (!csv.empty()) Open(self, csv);
       return true;
     }},
    {"summary", false, After::kForcedPush, [](Cmd& self, const json& m) { return (self.ShowSummary() = JsonBool(m, "show")), true; }},
    {"overclock", true, After::kForcedPush,
     [](Cmd& self, const json& m) {
       if (!self.host.startOverclockOp) return true;
       // While an operation runs, or when no USB controller is found, the command ends without
       // changing settings, saving or pushing.
       if ((self.host.overclockBusy && self.host.overclockBusy()) ||
           !(self.host.usbControllerFound && self.host.usbControllerFound())) {
         return false;
       }
       InputSettings& input = self.host.settings->input;
       const std::string op = JsonString(m, "op");
       if (op == "enable") {
         input.overclockEnabled = true;
         // Enabling runs auto-tune or applies the manual Hz value depending on overclockAuto; the
         // enabled flag is set before the operation starts.
         self.host.startOverclockOp(input.overclockAuto ? usboc::Op::Autotune : usboc::Op::Apply, input.overclockManualHz);
       } else if (op == "disable") {
         input.overclockEnabled = false;
         self.host.startOverclockOp(usboc::Op::Clear, 0);
       } else if (op == "autotune") {
         self.host.startOverclockOp(usboc::Op::Autotune, 0);
       } else if (op == "apply") {
         self.host.startOverclockOp(usboc::Op::Apply, input.overclockManualHz);
       }
       // Saved for every op, an unknown one included, even though an unknown op changes nothing.
       Call(self.host.saveSettings);
       return true;
     }},
};

}  // namespace

// [SECTION] Dispatch

void WebCommands::OnWebMessage(const std::string& text) {
  // Checked in this order: size, then nesting depth, then the parse itself, so oversized or too
  // deeply nested text never reaches the JSON parser.
  if (text.size() > kMaxPageMessageBytes) {
    spdlog::warn("Launcher: message ignored (too large: {} bytes)", text.size());
    return;
  }
  if (platform::NestsDeeperThan(text, kMaxPageMessageDepth)) {
    spdlog::warn("Launcher: message ignored (nested deeper than {})", kMaxPageMessageDepth);
    return;
  }
  // Parsed without exceptions; a parse failure gives a discarded value instead.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    spdlog::warn("Launcher: message ignored (not JSON)");
    return;
  }
  // Anything a command throws, such as Whole's type errors or effectLook's bad entry, is logged
  // and dropped with no push; changes made before the throw stay.
  try {
    HandleWebCommand(message);
  } catch (const std::exception& error) {
    spdlog::warn("Launcher: message ignored ({})", LogText(error.what()));
  }
}

void WebCommands::HandleWebCommand(const json& message) {
  // value() throws for a message that is no object or a cmd that is not a string, and OnWebMessage
  // catches that; a missing cmd reads as empty and matches no row.
  const std::string cmd = message.value("cmd", std::string());
  const Row* match = nullptr;
  for (const Row& row : kWebCommands) {
    if (cmd == row.name) {
      match = &row;
      break;
    }
  }
  if (match == nullptr) {
    spdlog::warn("Launcher: unknown command ({})", LogText(cmd));
    // Unknown commands still push, so the page sees the current state.
    Push();
    return;
  }
  // Checked before the row runs, so a refused command never touches settings; the notice and a
  // push tell the page.
  if (match->refusedDuringStream && host.hasSession && host.hasSession()) {
    Notice("Disconnect first to change that.", true);
    Push();
    return;
  }
  // Rows marked kNothing never push, and a row that returns false skips the push either way.
  if (match->run(*this, message) && match->after == After::kForcedPush) Push();
}

bool WebCommands::OnWebKey(int vk, bool ctrl, bool alt, bool shift,
                           const std::function<void(const std::string&)>& post) {
  // These five key numbers are passed on before capture is checked, so they are never posted to
  // the page or run as hotkeys.
  if (vk == 16 || vk == 17 || vk == 18 || vk == 91 || vk == 92) return false;
  // Packs the key's low 8 bits with the modifiers at bits 8, 9 and 10: key 65 with ctrl and shift
  // gives 65 + 256 + 1024 = 1345.
  const std::uint32_t code = (static_cast<std::uint32_t>(vk) & 0xFFu) | (ctrl ? 1u << 8 : 0u) |
                             (alt ? 1u << 9 : 0u) | (shift ? 1u << 10 : 0u);
  if (keyCapture) {
    // While capturing, every other key is posted to the page as a key message and counts as
    // handled.
    post(R"({"type":"key","key":)" + std::to_string(code) + "}");
    return true;
  }
  // Outside capture these three are left to the page and are never hotkeys.
  if (vk == 9 || vk == 13 || vk == 27) return false;
  // The handler's answer says whether the key was used; with no handler, no key is.
  return host.onHotkey ? host.onHotkey(code) : false;
}

void WebCommands::Push() {
  if (host.pushState) host.pushState();
}

void WebCommands::Notice(const std::string& text, bool isError) {
  if (host.setNotice) host.setNotice(text, isError);
}

}  // namespace orvane
