#pragma once

// Game profiles: the picture settings of one game, put in force while that game is played. The
// App side (following the current game, applying and restoring profiles, the recent-games list
// and saving settings.json with the general values) is in client/app/app_game_profiles.cpp.
//
// The profile members are preset, the whole post section, stream.jitter, display.vrrPacing,
// stream.resolution and effects; profiles never touch any other setting.

#include "client/settings/settings.h"

namespace orvane {

// At most this many recent games are kept, newest first.
inline constexpr size_t kMaxRecentGames = 20;

// The live profile members, with an empty name and title id.
GameProfile MakeGameProfile(const Settings& settings);

// Writes the profile members into settings; a resolution other than 720 is put in as 1080.
void ApplyGameProfileToSettings(Settings& settings, const GameProfile& profile);

// Whether two profiles hold the same settings: every profile member compared, name and title id
// not. Floats compare as floats (a NaN equals nothing).
bool SameProfileSettings(const GameProfile& a, const GameProfile& b);

}  // namespace orvane
