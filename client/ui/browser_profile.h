#pragma once

// Where the client's browsers keep their profiles (cookies, caches, the sign-in site's storage):
// under the client's data folder, in "WebView2", which the sign-in window shares. When that folder
// cannot be made or written, the run keeps them in a private temporary folder instead, says why in
// the log, and removes it when the client ends; a browser never falls back to the user's own
// browser profile. Main thread only.

#include <filesystem>

namespace orvane {

// The profile folder, joined with `sub` when that is given. Empty only when not even a temporary
// folder could be made (the browser is then not started).
std::filesystem::path BrowserProfileFolder(const std::filesystem::path& sub = {});

}  // namespace orvane
