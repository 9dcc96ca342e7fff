#pragma once

// Where the client keeps its files for the user. This stands in for the user's roaming
// application-data folder: $XDG_CONFIG_HOME, or ~/.config when that is unset, empty or not an
// absolute path (the XDG rule for relative values). Without $HOME the home is the one the password
// database gives the user.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::platform {

// The per-user configuration folder, or nothing when neither $XDG_CONFIG_HOME, $HOME nor the
// password database (a home folder that exists) gives one. Only computes the path; never creates
// the folder.
std::optional<std::filesystem::path> UserConfigFolder();

// The client's data folder: the configuration folder joined with "Quillon". Throws
// std::filesystem::filesystem_error when there is no configuration folder (the client refuses to
// start then, before anything asks for this).
std::filesystem::path DataFolder();

// Makes the data folder `folder` when it is missing: its missing parents as the system makes
// folders, the folder itself for the user alone. A folder that is already there keeps its mode:
// the client never changes one it did not make. True when `folder` is a folder afterwards.
bool MakeDataFolder(const std::filesystem::path& folder);

// The folder for the user's protection key: $XDG_DATA_HOME/Quillon, or ~/.local/share/Quillon when
// that is unset, not absolute, or would put the key in or under `dataFolder` (whose copies must not
// carry the key). Nothing when no such folder can be named. Only computes the path.
std::optional<std::filesystem::path> UserKeyFolder(const std::filesystem::path& dataFolder);

// The user an elevated run of the client works for: pkexec starts it as root and names the user who
// asked in PKEXEC_UID. The home comes from the password database, never from the environment (the
// environment is the asking user's to choose).
struct CallingUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::filesystem::path home;
};

// The calling user when this process is root, PKEXEC_UID is a decimal user id other than root's,
// and the password database knows that user with an absolute home; nothing otherwise.
std::optional<CallingUser> PkexecCallingUser();

// The calling user's data folder as their client finds it by default: <home>/.config/Quillon.
std::filesystem::path DataFolderOf(const CallingUser& user);

}  // namespace orvane::platform
