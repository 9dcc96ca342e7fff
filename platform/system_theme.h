#pragma once

// Whether the user's desktop asks applications for a light look: the launcher page, the window
// caption and the in-stream screens follow it when the user's theme setting is "system".

namespace orvane::platform {

// True only when the desktop's setting could be read and asks for a light theme; a desktop that
// says nothing counts as dark.
bool SystemUsesLightTheme();

}  // namespace orvane::platform
