#include "platform/data_folder.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace orvane::platform {

namespace {

std::optional<std::filesystem::path> AbsoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// True when `path` is `folder` or lies under it, compared by their absolute, normal forms.
bool WithinFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ea, eb, ec, ed;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ea), eb);
  const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ed);
  if (ea || eb || ec || ed) return true;  // cannot tell: take it for the unsafe answer
  auto it = a.begin();
  for (const auto& part : b) {
    if (part.empty()) continue;  // a trailing separator
    if (it == a.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> UserKeyFolder(const std::filesystem::path& dataFolder) {
  std::optional<std::filesystem::path> candidates[2];
  if (auto data = AbsoluteFromEnv("XDG_DATA_HOME")) candidates[0] = *data / "Quillon";
  if (auto home = AbsoluteFromEnv("HOME")) candidates[1] = *home / ".local" / "share" / "Quillon";
  for (const auto& candidate : candidates) {
    if (candidate && !WithinFolder(*candidate, dataFolder)) return candidate;
  }
  return std::nullopt;
}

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
