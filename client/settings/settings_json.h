#pragma once

// The JSON form of the settings, shared by settings.json and the launcher page.
//
// Reading goes member by member onto each record's defaults: an absent key keeps its default,
// null gives the whole record's defaults, unknown keys are ignored, and a value of the wrong JSON
// type throws nlohmann::json::type_error, ending the whole read. Enumerations never fail (an
// unknown word reads as the first word of the table). Writing emits every member; the objects
// come out with their keys in ascending byte order because the JSON library keeps them sorted.

#include <nlohmann/json.hpp>

#include "client/settings/settings.h"

namespace orvane {

#define ORVANE_SETTINGS_RECORD_JSON(R)             \
  void to_json(nlohmann::json& j, const R& value); \
  void from_json(const nlohmann::json& j, R& value);

ORVANE_SETTINGS_RECORD_JSON(StreamSettings)
ORVANE_SETTINGS_RECORD_JSON(PostSettings)
ORVANE_SETTINGS_RECORD_JSON(DisplaySettings)
ORVANE_SETTINGS_RECORD_JSON(InputSettings)
ORVANE_SETTINGS_RECORD_JSON(PerfSettings)
ORVANE_SETTINGS_RECORD_JSON(AudioSettings)
ORVANE_SETTINGS_RECORD_JSON(UiSettings)
ORVANE_SETTINGS_RECORD_JSON(Hotkey)
ORVANE_SETTINGS_RECORD_JSON(HotkeySettings)
ORVANE_SETTINGS_RECORD_JSON(ConsoleFilter)
ORVANE_SETTINGS_RECORD_JSON(EffectEntry)
ORVANE_SETTINGS_RECORD_JSON(EffectsSettings)
ORVANE_SETTINGS_RECORD_JSON(GameProfile)
ORVANE_SETTINGS_RECORD_JSON(RecentGame)
ORVANE_SETTINGS_RECORD_JSON(Settings)

#undef ORVANE_SETTINGS_RECORD_JSON

// The complete JSON form of the record; reading it back gives the same record. A float that is
// not finite is written as the nearest finite one (NaN as 0): the JSON library would write it as
// null, which the reader refuses, and the whole file would be lost.
nlohmann::json SettingsToJson(const Settings& settings);

// How a number from outside (settings.json, the launcher page) is held in a float: values beyond
// float's range become the largest float of their sign, infinities too, and NaN becomes 0.
float FiniteFloat(double value);

}  // namespace orvane
