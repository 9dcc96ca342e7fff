/*
 * Copies the six profile members between Settings and GameProfile, and compares two profiles
 * member by member.
 */
#include "client/settings/game_profiles.h"

namespace orvane {

GameProfile MakeGameProfile(const Settings& settings) {
  GameProfile profile;
  profile.preset = settings.preset;
  profile.post = settings.post;
  profile.jitter = settings.stream.jitter;
  profile.vrrPacing = settings.display.vrrPacing;
  profile.resolution = settings.stream.resolution;
  profile.effects = settings.effects;
  return profile;
}

void ApplyGameProfileToSettings(Settings& settings, const GameProfile& profile) {
  settings.preset = profile.preset;
  settings.post = profile.post;
  settings.stream.jitter = profile.jitter;
  settings.display.vrrPacing = profile.vrrPacing;
  settings.effects = profile.effects;
  // Example: a stored 1440 or 0 is applied as 1080.
  settings.stream.resolution = profile.resolution == 720 ? 720 : 1080;
}

// Resolution is compared as stored, so 1440 and 1080 differ here even though both apply as 1080.
bool SameProfileSettings(const GameProfile& a, const GameProfile& b) {
  return a.preset == b.preset && a.post == b.post && a.jitter == b.jitter && a.vrrPacing == b.vrrPacing &&
         a.resolution == b.resolution && a.effects == b.effects;
}

}  // namespace orvane
