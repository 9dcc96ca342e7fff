#pragma once

// The compact in-stream menu (when the web menu is not used): the five presets as big buttons,
// saving the settings for the running game, the stats overlay, volume, mute, disconnect,
// fullscreen, the switch to the full web menu, and four collapsible sections. It reads and writes
// the live settings directly; App applies them in its frame loop and answers the rest through
// StreamMenuHost.

#include <string>

#include "client/settings/settings.h"

namespace orvane {

struct StreamMenuFacts {
  bool rtxUsable = false;  // RTX Video is available and has not failed
  bool fullscreen = false;
  CurrentGame game;
};

class StreamMenuHost {
 public:
  virtual ~StreamMenuHost() = default;
  virtual void SelectPreset(Preset preset) = 0;
  virtual void ToggleFullscreen() = 0;
  virtual bool GameProfileChanged() = 0;
  virtual void SaveGameProfile() = 0;
  virtual void RemoveGameProfile(const std::string& key) = 0;
  // The sections' contents, drawn inside their open headers.
  virtual void DrawUpscalerPanel() = 0;
  virtual void DrawGamePicker() = 0;
  virtual void DrawHapticsPanel() = 0;
  virtual void DrawAutoTunePanel() = 0;
};

// The post section and jitter mode as "Picture details" edits them; a change there makes the
// preset Custom.
bool PictureSettingsDiffer(const PostSettings& post, JitterMode jitter, const Settings& now);

// True in the frame in which "Disconnect" was pressed. The window's close button clears menuOpen.
bool DrawStreamMenu(Settings& settings, bool& menuOpen, const StreamMenuFacts& facts, StreamMenuHost& host);

}  // namespace orvane
