#pragma once

// Opening an address in the user's default browser, the way the desktop opens a link: through
// xdg-open, which this client starts and leaves running on its own.

#include <string>

namespace orvane::platform {

// Starts xdg-open (found on PATH) with `url` as its one argument; no shell ever sees the address.
// Returns false when xdg-open is not found or cannot be started; whether a browser then shows the
// page is the desktop's business and is not reported.
bool OpenInBrowser(const std::string& url);

}  // namespace orvane::platform
