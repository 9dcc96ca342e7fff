#include "platform/app_window.h"

#include <algorithm>

namespace orvane::platform {

std::optional<WindowRect> FitFramedWindow(const WindowRect& client, const WindowFrame& frame,
                                          std::optional<WindowRect> workArea) {
  if (!workArea || workArea->width <= 0 || workArea->height <= 0) return std::nullopt;
  const int frameWidth = frame.left + frame.right;
  const int frameHeight = frame.top + frame.bottom;
  if (frame.left < 0 || frame.right < 0 || frame.top < 0 || frame.bottom < 0 || frameWidth + frameHeight == 0) {
    return std::nullopt;
  }
  // The framed window as it lies: it may fit in size and still reach out on one side (a window placed
  // by its client area, its title bar above the work area's top).
  if (client.x - frame.left >= workArea->x && client.y - frame.top >= workArea->y &&
      client.x + client.width + frame.right <= workArea->x + workArea->width &&
      client.y + client.height + frame.bottom <= workArea->y + workArea->height) {
    return std::nullopt;
  }
  WindowRect fit;
  fit.width = std::max(1, std::min(client.width, workArea->width - frameWidth));
  fit.height = std::max(1, std::min(client.height, workArea->height - frameHeight));
  fit.x = workArea->x + (workArea->width - (fit.width + frameWidth)) / 2 + frame.left;
  fit.y = workArea->y + (workArea->height - (fit.height + frameHeight)) / 2 + frame.top;
  return fit;
}

}  // namespace orvane::platform
