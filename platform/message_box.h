#pragma once

// The one kind of message box the client shows: an error with no owner window, used when a run
// cannot start or must end. Without a display the text goes to standard error instead, so that a
// headless run still says why it ended.

#include <string>

namespace orvane::platform {

// Shows `text` under `title` and returns once the user has closed it. Blocks the calling thread.
void ShowErrorBox(const std::string& title, const std::string& text);

}  // namespace orvane::platform
