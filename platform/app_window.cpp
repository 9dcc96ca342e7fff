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
  if (client.width + frameWidth <= workArea->width && client.height + frameHeight <= workArea->height) {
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
