#pragma once

// Presets: named balances between latency and picture quality, each setting a fixed group of
// stream, picture and display settings at once. Custom stands for the user's own values.

#include <string_view>

#include "client/settings/settings.h"

namespace orvane {

// Sets settings.preset, then the preset's group; custom changes nothing else.
void ApplyPreset(Settings& settings, Preset preset);

// The title shown to the user ("Turbo" ... "Custom"); "?" for a value outside the table.
std::string_view PresetDisplayName(Preset preset);

// The word the launcher page uses ("turbo" ... "custom"); "custom" for a value outside the table.
std::string_view PresetKey(Preset preset);

// Only the six words of PresetKey, exactly; the aliases settings.json accepts are not known here.
// `preset` is written only on success.
bool ParsePresetKey(std::string_view key, Preset& preset);

}  // namespace orvane
