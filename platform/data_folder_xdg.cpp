#include "platform/data_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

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

// The password database's entry for `uid`, with an absolute home; nothing when it has none.
std::optional<CallingUser> PasswordEntry(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  std::filesystem::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return CallingUser{static_cast<uint32_t>(found->pw_uid), static_cast<uint32_t>(found->pw_gid), home};
}

// $HOME, or, when a service manager or `env -i` started the run without one, the home the password
// database gives this process's user, as long as that folder is there (system users are often given
// one that is not, such as /nonexistent).
std::optional<std::filesystem::path> UserHome() {
  if (auto home = AbsoluteFromEnv("HOME")) return home;
  const std::optional<CallingUser> self = PasswordEntry(getuid());
  std::error_code error;
  if (!self || !std::filesystem::is_directory(self->home, error)) return std::nullopt;
  return self->home;
}

}  // namespace

std::optional<std::filesystem::path> UserKeyFolder(const std::filesystem::path& dataFolder) {
  std::optional<std::filesystem::path> candidates[2];
  if (auto data = AbsoluteFromEnv("XDG_DATA_HOME")) candidates[0] = *data / "Quillon";
  if (auto home = UserHome()) candidates[1] = *home / ".local" / "share" / "Quillon";
  for (const auto& candidate : candidates) {
    if (candidate && !WithinFolder(*candidate, dataFolder)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> UserConfigFolder() {
  if (auto config = AbsoluteFromEnv("XDG_CONFIG_HOME")) return config;
  if (auto home = UserHome()) return *home / ".config";
  return std::nullopt;
}

std::optional<CallingUser> PkexecCallingUser() {
  if (geteuid() != 0) return std::nullopt;
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  const auto uid = static_cast<uid_t>(value);
  // Root asking for itself is no other user; the all-ones id is "no user" to the system calls.
  if (uid == 0 || uid == static_cast<uid_t>(-1)) return std::nullopt;
  return PasswordEntry(uid);
}

std::filesystem::path DataFolderOf(const CallingUser& user) { return user.home / ".config" / "Quillon"; }

std::filesystem::path DataFolder() {
  if (auto config = UserConfigFolder()) return *config / "Quillon";
  // Never the working folder: a run started from / would take that for its own.
  throw std::filesystem::filesystem_error("no home folder for the data folder",
                                          std::make_error_code(std::errc::no_such_file_or_directory));
}

bool MakeDataFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (mkdir(folder.c_str(), S_IRWXU) == 0) {
    // Made here, so ours to set: exactly the user's alone, whatever the umask took away.
    chmod(folder.c_str(), S_IRWXU);
    return true;
  }
  return errno == EEXIST && std::filesystem::is_directory(folder, error);
}

}  // namespace orvane::platform
