#include "platform/message_box.h"

#include <cstdio>
#include <cstdlib>

#include <SDL.h>

namespace orvane::platform {

namespace {

// SDL would try the X11 and Wayland displays on its own; asking first keeps a headless run from
// spending time on connections that cannot succeed.
bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

void ShowErrorBox(const std::string& title, const std::string& text) {
  if (HasDisplay() && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr) == 0) {
    return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace orvane::platform
