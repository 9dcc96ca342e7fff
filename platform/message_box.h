#pragma once

// The one kind of message box the client shows: an error with no owner window, used when a run
// cannot start or must end. Without a display the text goes to standard error instead, so that a
// headless run still says why it ended.

#include <cstddef>
#include <string>

namespace orvane::platform {

// Shows `text` under `title` and returns once the user has closed it. Blocks the calling thread.
void ShowErrorBox(const std::string& title, const std::string& text);

// The box makes itself as wide as the text's longest line and never wraps it: `text` with its
// lines broken at spaces to at most `columns` characters (UTF-8 counted as characters), and a
// word longer than that (a path) broken inside. The text's own line breaks stay.
std::string WrapForBox(const std::string& text, std::size_t columns);

}  // namespace orvane::platform
