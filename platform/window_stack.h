#pragma once

// The stacking order between the client's window and the top-level windows of another program of
// the client's: the browser that stands in for a view inside the client's window shows its page in
// windows of its own, which must stay above the client's window the way a child view is always
// drawn over its parent. Main thread only (it speaks to the window system through the host
// window's own connection).

#include "platform/app_window.h"

namespace orvane::platform {

// Raises every shown top-level window of process `processId` that lies below `host` to just above
// it, and marks it as belonging to `host` (so that a window manager keeps it there by itself).
// Returns how many windows it raised: 0 also when the window system cannot tell (no window yet,
// a window system other than X11).
int RaiseProcessWindowsAbove(const NativeWindow& host, int processId);

}  // namespace orvane::platform
