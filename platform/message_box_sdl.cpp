#include "platform/message_box.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

// About 500 pixels in the box's font: it fits the smallest screens.
constexpr std::size_t kBoxColumns = 72;

bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string WrapForBox(const std::string& text, std::size_t columns) {
  std::string out;
  std::size_t lineChars = 0;  // characters on the current output line
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      out += '\n';
      lineChars = 0;
      ++pos;
      continue;
    }
    if (text[pos] == ' ') {
      ++pos;
      if (lineChars > 0 && lineChars < columns) {
        out += ' ';
        ++lineChars;
      }
      continue;
    }
    std::size_t end = pos;
    std::size_t chars = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') {
      if (StartsCharacter(text[end])) ++chars;
      ++end;
    }
    if (lineChars > 0 && lineChars + chars > columns) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
      lineChars = 0;
    }
    // A word wider than a line is broken inside, between characters.
    for (std::size_t i = pos; i < end; ++i) {
      if (StartsCharacter(text[i])) {
        if (lineChars == columns) {
          out += '\n';
          lineChars = 0;
        }
        ++lineChars;
      }
      out += text[i];
    }
    pos = end;
  }
  return out;
}

void ShowErrorBox(const std::string& title, const std::string& text) {
  const std::string wrapped = WrapForBox(text, kBoxColumns);
  if (HasDisplay() && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), wrapped.c_str(), nullptr) == 0) {
    return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace orvane::platform
