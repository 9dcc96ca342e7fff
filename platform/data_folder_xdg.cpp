#include "platform/data_folder.h"

#include <cstdlib>
#include <string_view>

namespace orvane::platform {

namespace {

std::optional<std::filesystem::path> AbsoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> UserConfigFolder() {
  if (auto config = AbsoluteFromEnv("XDG_CONFIG_HOME")) return config;
  if (auto home = AbsoluteFromEnv("HOME")) return *home / ".config";
  return std::nullopt;
}

std::filesystem::path DataFolder() {
  if (auto config = UserConfigFolder()) return *config / "Quillon";
  return std::filesystem::current_path();
}

}  // namespace orvane::platform
