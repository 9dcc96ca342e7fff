#pragma once

// Opening an address in the user's default browser, the way the desktop opens a link: through
// xdg-open, which this client starts and leaves running on its own.

#include <string>

namespace orvane::platform {

// Starts xdg-open (found on PATH) with `url` as its one argument; no shell ever sees the address.
// Returns false when xdg-open is not found or cannot be started; whether a browser then shows the
// page is the desktop's business and is not reported.
bool OpenInBrowser(const std::string& url);

// As OpenInBrowser, and waits up to `verdictMs` for xdg-open's verdict: false also when it ends in
// that time with a failure (no program takes the address, the browser would not start). One still
// running by then (a browser it keeps in the foreground) counts as opened. Blocks for up to
// `verdictMs`: call it off the main thread.
bool OpenAndConfirm(const std::string& url, int verdictMs);

}  // namespace orvane::platform
